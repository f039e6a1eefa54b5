// File contents through a real mount: the kernel's ways of opening, truncating, writing and
// closing files, ordinary tools, persistence, and a randomized comparison with a host file.
#include "tests/support/test_support.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace quib_test;

namespace {

// Held as off_t, like LIMIT, so that offsets such as 20 * B + 5 stay signed and compare directly
// with st_size and with the positions given to pread and pwrite.
constexpr off_t B = BLOCK_SIZE;
constexpr off_t LIMIT = static_cast<off_t>(MAX_FILE_SIZE); // 27 blocks

// Writes `data` as the whole content of `path` through open/write/close; false on any error.
bool spit(const std::string& path, const std::string& data)
{
    // When the open fails nothing else is called before the return, so errno still holds its
    // reason; the full-directory test reads ENOSPC after a failed spit.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    // A short write counts as a failure as well. The result is kept rather than returned here,
    // because the descriptor must be closed in either case.
    const bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    // close comes first in the condition: with ok in front, a failed write would skip the close
    // and leave the descriptor open on the mount.
    return ::close(fd) == 0 && ok;
}

// The result is a set, so neither the order of the entries nor a name listed twice can be seen
// through it. A directory that cannot be opened gives the same empty set as one without entries.
std::set<std::string> names_in(const std::string& dir)
{
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

// FUSE sends the release of a closed file after close(2) returns, and a name made or freed
// may show a moment later. Waits until `dir` lists exactly `expected`.
bool wait_for_names(const std::string& dir, const std::set<std::string>& expected)
{
    // The names are compared before the clock is read, so a listing that already matches returns
    // without any sleep, and even a slow first listing gets its one comparison. A mismatch is
    // polled about every 20 ms for 10 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (names_in(dir) != expected) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Joins the names for failure messages, each followed by a space; an empty set gives an empty
// string.
std::string show(const std::set<std::string>& names)
{
    std::string s;
    for (const std::string& n : names)
        s += n + " ";
    return s;
}

// Gives -1 when fstat fails, a value no file size can have, so a comparison with an expected size
// then fails instead of passing by chance.
off_t size_of_fd(int fd)
{
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_size : -1;
}

// Asks again after a short pread until len bytes are there, and stops at end of file or on an
// error, which look alike to the caller: both give a shorter string. Passing a len beyond the
// expected size therefore also shows bytes that should not be there.
std::string pread_all(int fd, off_t pos, size_t len)
{
    std::string out(len, '\0');
    size_t got = 0;
    while (got < len) {
        const ssize_t n = ::pread(fd, out.data() + got, len - got, pos + static_cast<off_t>(got));
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    out.resize(got);
    return out;
}

// The 16 entries of the root table as the image holds them (the image must not be mounted).
Directory_Table root_table(const std::string& image)
{
    Directory_Table table{};
    // An EXPECT, because the ASSERT macros return without a value and so compile only in functions
    // returning void.
    EXPECT_EQ(open_and_load(image), 1);
    read_data_from_disk(p_control.fsci.master_table_index, TABLE_SECTORS, &table);
    // Must follow the read, which takes the table's place from the loaded p_control. It also lets
    // go of the image in this process before a test mounts it.
    reset_controller();
    return table;
}

// Compares byte for byte instead of field by field, so a single leftover byte in a cleared slot
// makes it differ from Table_Entry{}.
bool same_entry(const Table_Entry& a, const Table_Entry& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Each test gets its own instance and with it a new temporary directory and a newly formatted
// image. A test mounts that image through Mounted_Image, and works on it directly through the
// controller or the check tool only while it is not mounted.
class Mount_Files : public testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes googletest skip the test body, so no test runs on an
        // image that was not formatted.
        ASSERT_EQ(run_program({tool_binary(), "format", image_}, dir_.path()), 0);
    }

    // Builds the image through the disk controller: files with their contents, in order.
    void make_image(const std::vector<std::pair<std::string, std::string>>& files)
    {
        // Formats image_ again in place of the one from SetUp, so this has to run before any
        // mount. The files go into the root in the order given, and tests that look at table slots
        // count on files[i] being entry i.
        format_and_load(image_);
        // A failed ASSERT leaves only this lambda, so reset_controller() below still runs. The
        // capture keeps the controller's printed lines out of the test's own output.
        capture_stdout([&] {
            for (const auto& [path, content] : files) {
                ASSERT_EQ(quib_disk_create_entry(path.c_str(), ENTRY_FILE), 0) << path;
                quib_file f{};
                ASSERT_EQ(quib_disk_getattr(&f, path.c_str()), 1);
                // The write takes the quib_file that the getattr above filled in, not a path,
                // which is why each new entry is looked up first.
                ASSERT_EQ(quib_disk_write_data_to_file(&f, static_cast<int>(content.size()),
                                                       content.data(), 0),
                          static_cast<int>(content.size()));
            }
        });
        reset_controller();
    }

    // A path beside the mount, on the host's own file system: for source files, for copies to
    // compare with, and for the daemon's quibfs.err.
    std::string host(const std::string& name) const { return dir_ / name; }

    // Has to be declared before image_, whose initializer uses it: members are initialized in the
    // order of their declaration. Mounted_Image is given only this directory, so the image must
    // keep the file name it expects there.
    Temp_Dir dir_;
    std::string image_ = dir_ / "Korvel.img";
};

// ------------------------------------------------------------------ one file, one state

TEST_F(Mount_Files, RedirectingOverALongerFileLeavesExactlyTheNewBytes)
{
    Mounted_Image m(dir_.path());
    ASSERT_TRUE(m.mount());
    // Both files start with 5000 bytes. If the truncation got lost, "hi" would replace the first
    // two bytes and the other 4998 would still follow.
    ASSERT_TRUE(spit(m / "shell", pattern(5000)));
    ASSERT_TRUE(spit(m / "calls", pattern(5000)));

    ASSERT_EQ(run_program({"/bin/sh", "-c", "printf hi > '" + (m / "shell") + "'"}, dir_.path()),
              0);
    EXPECT_EQ(slurp(m / "shell"), "hi");

    {
        // No O_CREAT here: the file exists, and the open itself has to cut it to zero. The size is
        // then asked while the descriptor is still open, before any close could have put it right.
        Fd fd(::open((m / "calls").c_str(), O_WRONLY | O_TRUNC));
        ASSERT_GE(fd.get(), 0) << strerror(errno);
        ASSERT_EQ(::write(fd.get(), "hi", 2), 2);
        EXPECT_EQ(size_of_fd(fd.get()), 2);
    }
    EXPECT_EQ(slurp(m / "calls"), "hi");

    // The same object mounts again after the unmount, so the second pair of reads depends on what
    // reached the image, not on what the first daemon or the kernel held in memory.
    EXPECT_EQ(m.unmount(), 0) << slurp(host("quibfs.err"));
    ASSERT_TRUE(m.mount());
    EXPECT_EQ(slurp(m / "shell"), "hi");
    EXPECT_EQ(slurp(m / "calls"), "hi");
    EXPECT_EQ(m.unmount(), 0) << slurp(host("quibfs.err"));
}

TEST_F(Mount_Files, TwoDescriptorsWritingAtDifferentOffsetsBothSurvive)
{
    Mounted_Image m(dir_.path());
    ASSERT_TRUE(m.mount());
    const std::string path = m / "f";
    std::string model;
    {
        Fd a(::open(path.c_str(), O_RDWR | O_CREAT, 0644));
        Fd b(::open(path.c_str(), O_RDWR));
        ASSERT_GE(a.get(), 0);
        ASSERT_GE(b.get(), 0);
        ASSERT_EQ(::pwrite(a.get(), "AAAA", 4, 0), 4);
        ASSERT_EQ(::pwrite(b.get(), "BBBB", 4, 8000), 4);
        ASSERT_EQ(::pwrite(a.get(), "CC", 2, 9000), 2);
        ASSERT_EQ(::pwrite(b.get(), "D", 1, 2), 1);
        // The expected bytes: "AADA" at 0 (the D lands on the third A), "BBBB" at 8000 and "CC" at
        // 9000, with zeros in the gaps. That makes 9002 bytes, the size both descriptors must
        // report, although each made only some of the writes.
        model = overwrite(overwrite(overwrite(overwrite("", 0, "AAAA"), 8000, "BBBB"), 9000, "CC"),
                          2, "D");
        EXPECT_EQ(size_of_fd(a.get()), 9002);
        EXPECT_EQ(size_of_fd(b.get()), 9002);
        EXPECT_EQ(pread_all(b.get(), 0, 20000), model);
    }
    EXPECT_EQ(slurp(path), model);
    EXPECT_EQ(m.unmount(), 0) << slurp(host("quibfs.err"));
    ASSERT_TRUE(m.mount());
    EXPECT_EQ(slurp(path), model);
    EXPECT_EQ(m.unmount(), 0) << slurp(host("quibfs.err"));
}

TEST_F(Mount_Files, FileRenamedWhileOpenIsWrittenUnderItsNewName)
{
    // /a takes slot 0 of the root table and /other slot 1; the checks after the unmount rely on
    // these positions.
    make_image({{"/a", "12345"}, {"/other", "other"}});
    const Directory_Table before = root_table(image_);
    {
        Mounted_Image m(dir_.path());
        ASSERT_TRUE(m.mount());
        {
            Fd fd(::open((m / "a").c_str(), O_RDWR));
            ASSERT_GE(fd.get(), 0);
            ASSERT_EQ(::rename((m / "a").c_str(), (m / "b").c_str()), 0);
            // Eleven bytes at offset 3 turn "12345" into "123XY and more", 14 bytes, the size
            // later expected in the table. The handle was opened under the name a, so a write that
            // went back to that name would fail or bring the old entry back.
            ASSERT_EQ(::pwrite(fd.get(), "XY and more", 11, 3), 11);
        }
        EXPECT_EQ(slurp(m / "b"), "123XY and more");
        EXPECT_TRUE(wait_for_names(m.mnt(), {"b", "other"})) << show(names_in(m.mnt()));
        EXPECT_EQ(m.unmount(), 0) << slurp(host("quibfs.err"));
    }
    const Directory_Table after = root_table(image_);
    // The new name is expected in slot 2, the first one free while a still held slot 0. Slot 0
    // must then be all zeros, and the neighbour in slot 1 must not have changed by a byte.
    EXPECT_TRUE(same_entry(after.entries[0], Table_Entry{})) << "the old slot is not empty";
    EXPECT_TRUE(same_entry(after.entries[1], before.entries[1])) << "another entry changed";
    EXPECT_STREQ(after.entries[2].filename, "b");
    EXPECT_EQ(after.entries[2].file_size, 14u);
}

// A removed open file is served by its handle until its last close: its name is gone at once,
// its slot is free for a new file, and nothing of it comes back.
TEST_F(Mount_Files, FileRemovedWhileOpenDoesNotComeBack)
{
    // The victim sits in slot 1 between two kept files, so damage to either neighbouring entry
    // shows when the tables are compared at the end.
    make_image({{"/keep1", "first kept"}, {"/victim", pattern(6000)}, {"/keep2", "second kept"}});
    const Directory_Table before = root_table(image_);
    {
        Mounted_Image m(dir_.path());
        ASSERT_TRUE(m.mount());
        {
            Fd fd(::open((m / "victim").c_str(), O_RDWR));
            ASSERT_GE(fd.get(), 0);
            ASSERT_EQ(::unlink((m / "victim").c_str()), 0) << strerror(errno);
            EXPECT_EQ(::access((m / "victim").c_str(), F_OK), -1);
            ASSERT_EQ(::pwrite(fd.get(), "written after unlink", 20, 5000), 20) << strerror(errno);
            // Starts beyond the old end of 6000 bytes, so a file that no longer has a name must
            // still be able to grow; the size becomes 3 * B + 3.
            ASSERT_EQ(::pwrite(fd.get(), "far", 3, 3 * B), 3);
            EXPECT_EQ(pread_all(fd.get(), 5000, 20), "written after unlink");
            // Its size through the descriptor (lseek asks by handle; fstat asks by the name
            // the file no longer has, and libfuse answers ESTALE).
            EXPECT_EQ(::lseek(fd.get(), 0, SEEK_END), 3 * B + 3);
            // A new file takes the freed slot; the open file must leave it alone.
            ASSERT_TRUE(spit(m / "new", "new file"));
            // Slot 1 now belongs to "new". If this write or the truncation still saved the open
            // file's size or blocks into its old slot, it would overwrite the entry of "new".
            ASSERT_EQ(::pwrite(fd.get(), "again", 5, 0), 5);
            ASSERT_EQ(::ftruncate(fd.get(), 100), 0);
        }
        EXPECT_TRUE(wait_for_names(m.mnt(), {"keep1", "keep2", "new"})) << show(names_in(m.mnt()));
        EXPECT_EQ(slurp(m / "keep1"), "first kept");
        EXPECT_EQ(slurp(m / "keep2"), "second kept");
        EXPECT_EQ(slurp(m / "new"), "new file");
        EXPECT_EQ(m.unmount(), 0) << slurp(host("quibfs.err"));
    }
    const Directory_Table after = root_table(image_);
    // The first free slot was the victim's, so "new" is expected in slot 1 with the 8 bytes of
    // "new file"; the loop below then holds slots 0 and 2 to their former bytes and the rest to
    // zeros.
    EXPECT_STREQ(after.entries[1].filename, "new");
    EXPECT_EQ(after.entries[1].file_size, 8u);
    for (uint32_t i = 0; i < TABLE_ENTRIES; ++i) {
        SCOPED_TRACE(i);
        if (i == 0 || i == 2) {
            EXPECT_TRUE(same_entry(after.entries[i], before.entries[i]));
        } else if (i != 1) {
            EXPECT_TRUE(same_entry(after.entries[i], Table_Entry{}));
        }
    }
}

// With every slot of the directory in use, an open file is removed all the same (no hidden
// name needs a slot), stays usable through its descriptor, and nothing else changes.
TEST_F(Mount_Files, RemovingAnOpenFileFromAFullDirectoryLosesNothing)
{
    std::vector<std::pair<std::string, std::string>> files;
    // The braces in int{TABLE_ENTRIES} compile only if the constant fits an int, and they keep the
    // comparison with i signed.
    for (int i = 0; i < int{TABLE_ENTRIES}; ++i)
        files.push_back({"/f" + std::to_string(i), "content " + std::to_string(i)});
    make_image(files);
    const Directory_Table before = root_table(image_);
    // Kept outside the mount's scope because the table checks after the unmount need it. A refused
    // unlink fails the test but does not end it: the later branches then check that f7 is still
    // there whole.
    int unlink_result = 0;
    {
        Mounted_Image m(dir_.path());
        ASSERT_TRUE(m.mount());
        std::set<std::string> others;
        for (int i = 0; i < int{TABLE_ENTRIES}; ++i)
            if (i != 7)
                others.insert("f" + std::to_string(i));
        {
            Fd fd(::open((m / "f7").c_str(), O_RDWR));
            ASSERT_GE(fd.get(), 0);
            unlink_result = ::unlink((m / "f7").c_str()) == 0 ? 0 : errno;
            EXPECT_EQ(unlink_result, 0) << std::strerror(unlink_result);
            ASSERT_EQ(::pwrite(fd.get(), "SEVEN", 5, 0), 5);
            // "content 7" with its first five bytes replaced gives "SEVENnt 7". That is 9 bytes,
            // the same size that the last branch of the test expects in the table if the unlink
            // was refused.
            EXPECT_EQ(pread_all(fd.get(), 0, 100), "SEVENnt 7");
        }
        std::set<std::string> expected = others;
        if (unlink_result != 0)
            expected.insert("f7");
        EXPECT_TRUE(wait_for_names(m.mnt(), expected)) << show(names_in(m.mnt()));
        for (int i = 0; i < int{TABLE_ENTRIES}; ++i) {
            if (i != 7) {
                EXPECT_EQ(slurp(m / ("f" + std::to_string(i))), "content " + std::to_string(i));
            }
        }
        if (unlink_result != 0) {
            EXPECT_EQ(slurp(m / "f7"), "SEVENnt 7");
        }
        EXPECT_EQ(m.unmount(), 0) << slurp(host("quibfs.err"));
    }
    const Directory_Table after = root_table(image_);
    for (uint32_t i = 0; i < TABLE_ENTRIES; ++i) {
        SCOPED_TRACE(i);
        // The other entries must be the same bytes as before the mount. Slot 7 must be all zeros
        // after a successful unlink, so the writes made through the descriptor afterwards may not
        // have put anything back.
        if (i != 7)
            EXPECT_TRUE(same_entry(after.entries[i], before.entries[i]));
        else if (unlink_result == 0)
            EXPECT_TRUE(same_entry(after.entries[i], Table_Entry{}));
        else
            EXPECT_EQ(after.entries[i].file_size, 9u);
    }
}

// A name of libfuse 2's hidden form (".fuse_hidden" and 16 hex digits) is an ordinary name: an
// open file renamed onto such a name, or to it in a full directory, keeps its new contents,
// is looked up, read and opened again (also through /proc/PID/fd), renamed again, and the
// same name in two directories names two files.
TEST_F(Mount_Files, NamesOfLibfuseHiddenFormAreOrdinaryNames)
{
    const std::string H = ".fuse_hidden00000000000000a1";
    // Both names exist from the start, so the first rename replaces a file that already has the
    // special form of name.
    make_image({{"/" + H, "old\n"}, {"/a", "new-contents\n"}});
    {
        Mounted_Image m(dir_.path());
        ASSERT_TRUE(m.mount());
        // Renamed onto an existing name of that form while open, then closed.
        {
            Fd fd(::open((m / "a").c_str(), O_RDONLY));
            ASSERT_GE(fd.get(), 0);
            ASSERT_EQ(::rename((m / "a").c_str(), (m / H).c_str()), 0) << std::strerror(errno);
        }
        // The descriptor is closed by now. A driver that took the name for a leftover of a removed
        // file would have deleted it at that close.
        EXPECT_EQ(slurp(m / H), "new-contents\n");

        // Renamed to that form in a full directory: the slot stays taken, a 17th name is
        // refused, and the file outlives its last close.
        ASSERT_EQ(::mkdir((m / "d").c_str(), 0755), 0);
        for (int i = 0; i < int{TABLE_ENTRIES}; ++i)
            ASSERT_TRUE(spit(m / ("d/f" + std::to_string(i)), "content " + std::to_string(i)));
        {
            Fd fd(::open((m / "d/f1").c_str(), O_RDONLY));
            ASSERT_GE(fd.get(), 0);
            // All 16 slots are in use, so there is no free one to put the new name in: the rename
            // has to succeed without needing a 17th. The spit that follows must then fail, as the
            // renamed file still counts.
            ASSERT_EQ(::rename((m / "d/f1").c_str(), (m / ("d/" + H)).c_str()), 0);
            EXPECT_FALSE(spit(m / "d/new", "intruder"));
            EXPECT_EQ(errno, ENOSPC);
        }
        EXPECT_EQ(names_in(m / "d").count(H), 1u);
        EXPECT_EQ(names_in(m / "d").size(), size_t{TABLE_ENTRIES});

        // Looked up, read and opened again while open under that name; written through the
        // first descriptor, renamed again, and the same name in another directory.
        ASSERT_EQ(::mkdir((m / "e").c_str(), 0755), 0);
        ASSERT_TRUE(spit(m / "e/b", "bee"));
        // Stays open across the checks that follow, up to the reset near the end of the block, so
        // the file is looked up, read, written and renamed while a handle from its first name is
        // in use.
        Fd fd(::open((m / "e/b").c_str(), O_RDWR));
        ASSERT_GE(fd.get(), 0);
        ASSERT_EQ(::rename((m / "e/b").c_str(), (m / ("e/" + H)).c_str()), 0);
        struct stat st {};
        ASSERT_EQ(::stat((m / ("e/" + H)).c_str(), &st), 0) << std::strerror(errno);
        EXPECT_EQ(st.st_size, 3);
        EXPECT_EQ(slurp(m / ("e/" + H)), "bee");
        {
            // Opening through /proc leads to the file behind the descriptor, not to the name it
            // was opened with, so this open must work although e/b is gone.
            Fd again(::open(("/proc/self/fd/" + std::to_string(fd.get())).c_str(), O_RDONLY));
            ASSERT_GE(again.get(), 0) << std::strerror(errno);
            EXPECT_EQ(pread_all(again.get(), 0, 3), "bee");
        }
        ASSERT_EQ(::pwrite(fd.get(), "BEE", 3, 0), 3);
        EXPECT_EQ(slurp(m / ("e/" + H)), "BEE");
        // From here two files with the same last name part, d/H and e/H, are open at once. The
        // write of "!" after the next rename must reach only e/c, and this descriptor must still
        // read "content 1".
        Fd other(::open((m / ("d/" + H)).c_str(), O_RDONLY));
        ASSERT_GE(other.get(), 0);
        ASSERT_EQ(::rename((m / ("e/" + H)).c_str(), (m / "e/c").c_str()), 0)
            << std::strerror(errno);
        ASSERT_EQ(::pwrite(fd.get(), "!", 1, 3), 1);
        EXPECT_EQ(pread_all(other.get(), 0, 9), "content 1");
        EXPECT_EQ(::access((m / ("e/" + H)).c_str(), F_OK), -1);
        // Both descriptors are closed before the unmount, since an open file keeps a mount busy.
        fd.reset();
        other.reset();
        EXPECT_EQ(m.unmount(), 0) << slurp(host("quibfs.err"));
    }
    Mounted_Image m(dir_.path());
    ASSERT_TRUE(m.mount());
    // A new mount shows what the image itself holds: three names in the root, "BEE!" under e/c,
    // and no trace of the names left behind by the renames.
    EXPECT_EQ(names_in(m.mnt()), (std::set<std::string>{H, "d", "e"}));
    EXPECT_EQ(slurp(m / H), "new-contents\n");
    EXPECT_EQ(slurp(m / ("d/" + H)), "content 1");
    EXPECT_EQ(slurp(m / "e/c"), "BEE!");
    EXPECT_EQ(names_in(m / "e"), std::set<std::string>{"c"});
    EXPECT_EQ(m.unmount(), 0);
    EXPECT_EQ(run_program({tool_binary(), "check", image_}, dir_.path()), 0);
}

TEST_F(Mount_Files, TruncateByPathIsSeenThroughAnOpenDescriptor)
{
    Mounted_Image m(dir_.path());
    ASSERT_TRUE(m.mount());
    const std::string path = m / "f";
    const std::string old = pattern(10000, 1);
    ASSERT_TRUE(spit(path, old));
    Fd fd(::open(path.c_str(), O_RDWR));
    ASSERT_GE(fd.get(), 0);

    // The cut is made by path while fd stays open, so the handle may not go on using a size it
    // remembered from its open.
    ASSERT_EQ(::truncate(path.c_str(), 100), 0);
    EXPECT_EQ(size_of_fd(fd.get()), 100);
    EXPECT_EQ(pread_all(fd.get(), 0, 1000), old.substr(0, 100));

    // Growing from 100 to 5000 bytes must show 4900 zeros. The old bytes from 100 on were there
    // before the cut, so leaving them in a kept block and only raising the size would bring them
    // back.
    ASSERT_EQ(::truncate(path.c_str(), 5000), 0);
    EXPECT_EQ(size_of_fd(fd.get()), 5000);
    EXPECT_EQ(pread_all(fd.get(), 0, 10000), old.substr(0, 100) + std::string(4900, '\0'));

    // Begins 1000 bytes past the end at 5000. Bytes 100 to 5999 are then zeros, 5900 of them, and
    // "end" brings the size to 6003.
    ASSERT_EQ(::pwrite(fd.get(), "end", 3, 6000), 3);
    ASSERT_EQ(fd.reset(), 0);
    EXPECT_EQ(slurp(path), old.substr(0, 100) + std::string(5900, '\0') + "end");
    EXPECT_EQ(m.unmount(), 0) << slurp(host("quibfs.err"));
}

// ------------------------------------------------------------------ ordinary tools

TEST_F(Mount_Files, CopiedFilesReadBackIdentical)
{
    Mounted_Image m(dir_.path());
    ASSERT_TRUE(m.mount());
    const std::string big = pattern(100000, 2);
    // The source files lie beside the mount, so each copy crosses between the host's file system
    // and this one, and cat and the copy back check the reading side on its own.
    ASSERT_TRUE(spit(host("big"), big));
    ASSERT_TRUE(spit(host("small"), "small file\n"));

    ASSERT_EQ(run_program({"/bin/cp", host("big"), m / "big"}, dir_.path()), 0);
    ASSERT_EQ(run_program({"/bin/cat", m / "big"}, dir_.path(), host("cat.out")), 0);
    EXPECT_EQ(slurp(host("cat.out")), big);
    ASSERT_EQ(run_program({"/bin/cp", m / "big", host("back")}, dir_.path()), 0);
    EXPECT_EQ(slurp(host("back")), big);

    // Copying a short file over a long one leaves only the short one's bytes.
    ASSERT_EQ(run_program({"/bin/cp", host("small"), m / "big"}, dir_.path()), 0);
    EXPECT_EQ(slurp(m / "big"), "small file\n");
    // And back over it with the long one.
    ASSERT_EQ(run_program({"/bin/cp", host("big"), m / "big"}, dir_.path()), 0);
    EXPECT_EQ(slurp(m / "big"), big);
    EXPECT_EQ(m.unmount(), 0) << slurp(host("quibfs.err"));
}

TEST_F(Mount_Files, AppendsAddToTheEnd)
{
    Mounted_Image m(dir_.path());
    ASSERT_TRUE(m.mount());
    const std::string path = m / "log";
    std::string model;
    for (const char* text : {"one\n", "two\n", "three\n"}) {
        // The shell gets a real line break inside the single quotes, and printf takes the text as
        // its format, so a text added here must not hold a quote or a percent sign.
        const std::string command = std::string("printf '") + text + "' >> '" + path + "'";
        ASSERT_EQ(run_program({"/bin/sh", "-c", command}, dir_.path()), 0);
        model += text;
    }
    EXPECT_EQ(slurp(path), model);
    // Appends through O_APPEND that cross block boundaries, with reopening in between.
    for (int round = 0; round < 4; ++round) {
        Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND));
        ASSERT_GE(fd.get(), 0);
        // The chunks are 3000, 3007, 3014 and 3021 bytes, each followed by one "!". After the 14
        // bytes from the shell the file ends at 12060 bytes, and the appends start at uneven
        // offsets.
        const std::string chunk = pattern(3000 + 7 * static_cast<size_t>(round), round);
        ASSERT_EQ(::write(fd.get(), chunk.data(), chunk.size()),
                  static_cast<ssize_t>(chunk.size()));
        // On Linux, pwrite on an O_APPEND descriptor ignores the offset, so this 0 must not touch
        // the first byte.
        ASSERT_EQ(::pwrite(fd.get(), "!", 1, 0), 1); // O_APPEND: goes to the end as well
        model += chunk + "!";
    }
    EXPECT_EQ(slurp(path), model);
    EXPECT_EQ(m.unmount(), 0) << slurp(host("quibfs.err"));
}

TEST_F(Mount_Files, WritesAtArbitraryOffsetsKeepTheRest)
{
    Mounted_Image m(dir_.path());
    ASSERT_TRUE(m.mount());
    const std::string path = m / "f";
    // The cases run on one file and build on each other: {9999, 5} takes it from 10000 to 10004
    // bytes, and {12000, 10} then leaves a gap of 1996 zeros. Changing the order changes what the
    // later ones cover.
    std::string model = pattern(10000, 3);
    ASSERT_TRUE(spit(path, model));
    struct Case {
        off_t pos;
        size_t len;
    } cases[] = {{0, 1},     {4095, 2}, {4096, 4096}, {100, 9000},     {9999, 5},
                 {12000, 10}, {8192, 1}, {3 * B - 1, 1}, {20 * B + 5, 4000}};
    unsigned salt = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "pos " << c.pos << " len " << c.len);
        // A different salt for each case gives each write its own bytes, so data landing at the
        // wrong place does not match by accident.
        const std::string data = pattern(c.len, salt++);
        Fd fd(::open(path.c_str(), O_WRONLY));
        ASSERT_GE(fd.get(), 0);
        ASSERT_EQ(::pwrite(fd.get(), data.data(), data.size(), c.pos),
                  static_cast<ssize_t>(data.size()));
        ASSERT_EQ(fd.reset(), 0);
        model = overwrite(model, static_cast<size_t>(c.pos), data);
        EXPECT_EQ(slurp(path), model);
    }
    // dd into the middle of the file without truncating it.
    const std::string patch = pattern(3000, 99);
    ASSERT_TRUE(spit(host("patch"), patch));
    // seek counts in blocks of bs, so the 3000 bytes go to offset 7 * 1000, in three writes;
    // without conv=notrunc dd would cut off everything behind that point first.
    ASSERT_EQ(run_program({"/usr/bin/dd", "if=" + host("patch"), "of=" + path, "bs=1000", "seek=7",
                           "conv=notrunc", "status=none"},
                          dir_.path()),
              0);
    model = overwrite(model, 7000, patch);
    EXPECT_EQ(slurp(path), model);
    EXPECT_EQ(m.unmount(), 0) << slurp(host("quibfs.err"));
}

TEST_F(Mount_Files, WritingPastTheLimitFailsWithEfbig)
{
    Mounted_Image m(dir_.path());
    ASSERT_TRUE(m.mount());
    const std::string path = m / "f";
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT, 0644));
    ASSERT_GE(fd.get(), 0);
    const std::string data = pattern(200, 4);
    // Of 200 bytes starting 100 below the limit, half fit. The call must report those 100 as a
    // short write, and only a write for which nothing fits is an error.
    EXPECT_EQ(::pwrite(fd.get(), data.data(), 200, LIMIT - 100), 100); // what fits
    EXPECT_EQ(size_of_fd(fd.get()), LIMIT);
    // errno is cleared before each failing call, so that an EFBIG left by an earlier one cannot
    // satisfy the check.
    errno = 0;
    EXPECT_EQ(::pwrite(fd.get(), "x", 1, LIMIT), -1);
    EXPECT_EQ(errno, EFBIG);
    errno = 0;
    EXPECT_EQ(::pwrite(fd.get(), "x", 1, LIMIT + 5 * B), -1);
    EXPECT_EQ(errno, EFBIG);
    errno = 0;
    EXPECT_EQ(::truncate(path.c_str(), LIMIT + 1), -1);
    EXPECT_EQ(errno, EFBIG);
    errno = 0;
    EXPECT_EQ(::ftruncate(fd.get(), LIMIT + 1), -1);
    EXPECT_EQ(errno, EFBIG);
    // The refused writes and truncations may not have moved the end of the file, neither up to the
    // requested size nor down.
    EXPECT_EQ(size_of_fd(fd.get()), LIMIT);
    ASSERT_EQ(fd.reset(), 0);
    // The file was created by a single write near its end, so all the bytes in front of that must
    // read as zeros.
    EXPECT_EQ(slurp(path), std::string(LIMIT - 100, '\0') + data.substr(0, 100));
    EXPECT_EQ(m.unmount(), 0) << slurp(host("quibfs.err"));
}

TEST_F(Mount_Files, FsyncSucceeds)
{
    Mounted_Image m(dir_.path());
    ASSERT_TRUE(m.mount());
    Fd fd(::open((m / "f").c_str(), O_RDWR | O_CREAT, 0644));
    ASSERT_GE(fd.get(), 0);
    ASSERT_EQ(::write(fd.get(), "data", 4), 4);
    EXPECT_EQ(::fsync(fd.get()), 0) << strerror(errno);
    EXPECT_EQ(::fdatasync(fd.get()), 0) << strerror(errno);
    ASSERT_EQ(fd.reset(), 0);
    EXPECT_EQ(m.unmount(), 0) << slurp(host("quibfs.err"));
}

// The kernel may drop the release of files closed right before the unmount; their handles
// must still be given back (the sanitizer build's daemon fails its exit status on a leak).
TEST_F(Mount_Files, FilesClosedRightBeforeUnmountLeaveNothingBehind)
{
    Mounted_Image m(dir_.path());
    ASSERT_TRUE(m.mount());
    ASSERT_TRUE(spit(m / "f", "data"));
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 20; ++i) {
            // Each Fd closes at the end of its loop pass, and the unmount follows the twentieth
            // close directly. A wait in between would give the releases time to arrive, and the
            // case would no longer be tested.
            Fd fd(::open((m / "f").c_str(), O_RDWR));
            ASSERT_GE(fd.get(), 0);
            ASSERT_EQ(::pwrite(fd.get(), "D", 1, 0), 1);
        }
        EXPECT_EQ(m.unmount(), 0) << slurp(host("quibfs.err"));
        ASSERT_TRUE(m.mount());
    }
    EXPECT_EQ(slurp(m / "f"), "Data");
    EXPECT_EQ(m.unmount(), 0) << slurp(host("quibfs.err"));
}

// ------------------------------------------------------------------ persistence

TEST_F(Mount_Files, ContentsSurviveUnmountAndRemount)
{
    // The contents range from no byte at all over exactly one block to exactly LIMIT. The order
    // matters: expected[3] below has to stay the entry "more", whose content is shortened after
    // the writes.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"empty", ""},
        {"one", "1"},
        {"block", pattern(B, 5)},
        {"more", pattern(5000, 6)},
        {"largest", pattern(LIMIT, 7)},
        {"dir/inner", pattern(12345, 8)},
        {"dir/sub/deep", "deep\n"},
    };
    Mounted_Image m(dir_.path());
    ASSERT_TRUE(m.mount());
    ASSERT_EQ(::mkdir((m / "dir").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((m / "dir/sub").c_str(), 0755), 0);
    for (const auto& [name, content] : files)
        ASSERT_TRUE(spit(m / name, content)) << name;
    // Changes after the first writes: a shortened file and a sparse one.
    ASSERT_EQ(::truncate((m / "more").c_str(), 4100), 0);
    ASSERT_TRUE(spit(m / "sparse", ""));
    // Extends an empty file to three blocks without writing data. The three bytes that follow go
    // into the middle block only, so the first and last must read as zeros without ever having
    // been written.
    ASSERT_EQ(::truncate((m / "sparse").c_str(), 3 * B), 0);
    {
        Fd fd(::open((m / "sparse").c_str(), O_WRONLY));
        ASSERT_EQ(::pwrite(fd.get(), "mid", 3, B + 10), 3);
    }
    std::vector<std::pair<std::string, std::string>> expected = files;
    expected[3].second.resize(4100);
    expected.push_back({"sparse", overwrite(std::string(3 * B, '\0'), B + 10, "mid")});

    // The first pass reads the files under the mount that wrote them, then remounts at its end;
    // the second pass repeats the same checks on what the image kept.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "before unmount" : "after remount");
        for (const auto& [name, content] : expected) {
            EXPECT_EQ(slurp(m / name), content) << name;
            struct stat st {};
            ASSERT_EQ(::stat((m / name).c_str(), &st), 0);
            EXPECT_EQ(st.st_size, static_cast<off_t>(content.size())) << name;
        }
        if (round == 0) {
            ASSERT_EQ(m.unmount(), 0) << slurp(host("quibfs.err"));
            ASSERT_TRUE(m.mount());
        }
    }
    EXPECT_EQ(m.unmount(), 0) << slurp(host("quibfs.err"));
}

// ------------------------------------------------------------------ randomized model

// The same random operations on one file in the mount and one file on the host, with two
// descriptors on each; after every operation the sizes, and regularly the bytes, must agree.
struct Model_Case {
    // Fixes the whole sequence of operations and is part of the test's name, so a failing run can
    // be repeated by selecting that test.
    uint64_t seed;
    bool direct_io; // every read, write and size query reaches the driver: no kernel caches
    bool reuse;     // the default: truncations free blocks and later writes take them again;
                    // false mounts with -o noreuse
};

std::ostream& operator<<(std::ostream& os, const Model_Case& c)
{
    return os << "seed " << c.seed << (c.direct_io ? " direct_io" : "")
              << (c.reuse ? " reuse" : "");
}

// Takes over the fixture's directory and formatted image. WithParamInterface adds only the
// parameter; TestWithParam would bring in a second testing::Test base besides the one from
// Mount_Files.
class Mount_Model : public Mount_Files, public testing::WithParamInterface<Model_Case> {};

// Small, portable generator, so that a seed names the same run everywhere.
class Rng {
public:
    // The state must not be 0, since the shifts and XORs in next() would then return 0 forever;
    // the + 1 gives seed 0 the state 1. Multiplying by an odd number keeps different seeds at
    // different states.
    explicit Rng(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint64_t next()
    {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return state_;
    }
    // Uniform enough in [lo, hi].
    int64_t in(int64_t lo, int64_t hi)
    {
        // Requires lo <= hi: with hi one below lo the divisor would be 0. For in(0, 2) the divisor
        // is 3 and the remainders 0, 1 and 2 are the results.
        return lo + static_cast<int64_t>(next() % static_cast<uint64_t>(hi - lo + 1));
    }

private:
    uint64_t state_;
};

constexpr int MODEL_OPERATIONS = 5000;

TEST_P(Mount_Model, RandomOperationsMatchAHostFile)
{
    const Model_Case param = GetParam();
    std::vector<std::string> options;
    if (param.direct_io)
        options = {"-o", "direct_io,attr_timeout=0,entry_timeout=0"}; // sizes from the driver too
    // Appended, not assigned, because seeds 4 to 6 need the direct_io options as well as this one.
    if (!param.reuse)
        options.insert(options.end(), {"-o", "noreuse"});
    if (param.reuse) {
        // An image of 253 free blocks: the file's truncations and growth soon take all of
        // them, and from then on every block comes from space the file freed before.
        ASSERT_EQ(run_program({tool_binary(), "format", image_, "--size-mb", "3", "--force"},
                              dir_.path()),
                  0);
    }
    Mounted_Image m(dir_.path(), options);
    ASSERT_TRUE(m.mount());
    const std::string paths[2] = {m / "model", host("model")}; // [0] mount, [1] host
    // Indexed by side first, then by descriptor. An operation picks one k and uses it on both
    // sides, so the two files see the same calls in the same order.
    Fd fds[2][2];
    for (int side = 0; side < 2; ++side)
        for (int k = 0; k < 2; ++k) {
            fds[side][k].reset(::open(paths[side].c_str(), O_RDWR | O_CREAT, 0644));
            ASSERT_GE(fds[side][k].get(), 0) << paths[side];
        }

    Rng rng(param.seed);
    // A position: anywhere, near the current end, or near a block boundary.
    auto position = [&](off_t size) -> off_t {
        // Results are held to LIMIT - 1 at most, so at least one byte always fits behind a chosen
        // position and the write length below never becomes 0.
        switch (rng.in(0, 2)) {
        case 0: return rng.in(0, LIMIT - 1);
        case 1: return std::clamp<off_t>(size + rng.in(-5000, 5000), 0, LIMIT - 1);
        default: return std::clamp<off_t>(rng.in(0, 27) * B + rng.in(-10, 10), 0, LIMIT - 1);
        }
    };
    auto length = [&]() -> size_t {
        switch (rng.in(0, 2)) {
        case 0: return static_cast<size_t>(rng.in(1, 100));
        case 1: return static_cast<size_t>(rng.in(1, 9000));
        default: return static_cast<size_t>(rng.in(1, 30000));
        }
    };
    auto new_size = [&]() -> off_t {
        // One size in four lies anywhere up to the limit, the others within three blocks. Most
        // truncations thus cut the file short, which frees blocks for later growth to take.
        return rng.in(0, 3) == 0 ? rng.in(0, LIMIT) : rng.in(0, 3 * B);
    };

    for (int op = 0; op < MODEL_OPERATIONS; ++op) {
        // Taken from the host file, which serves as the reference, so the arguments of an
        // operation do not depend on a size the mount might report wrongly.
        const off_t size = size_of_fd(fds[1][0].get());
        const int k = static_cast<int>(rng.in(0, 1));
        // Out of 100 values, 40 write, 25 read, 10 truncate by descriptor, 5 truncate by path, 8
        // reopen, 6 append and 6 compare the whole files.
        const int kind = static_cast<int>(rng.in(0, 99));
        std::ostringstream what;
        ssize_t result[2] = {0, 0};
        int error[2] = {0, 0};
        std::string read_back[2];
        if (kind < 40) {
            const off_t pos = position(size);
            // Cut at LIMIT because the host file does not have this limit: past it the two sides
            // would differ even with a correct driver.
            const size_t len = std::min<size_t>(length(), static_cast<size_t>(LIMIT - pos));
            const std::string data = pattern(len, static_cast<unsigned>(op));
            what << "pwrite fd" << k << " pos " << pos << " len " << len;
            for (int side = 0; side < 2; ++side) {
                // Cleared for each side, so that after a successful call both errors compare as 0
                // and a leftover value from the other side cannot count.
                errno = 0;
                result[side] = ::pwrite(fds[side][k].get(), data.data(), len, pos);
                error[side] = errno;
            }
        } else if (kind < 65) {
            // Reaches up to 5000 bytes past the end, so some reads are cut short by the end of the
            // file and some get nothing at all; both sides must return the same count.
            const off_t pos = rng.in(0, size + 5000);
            const size_t len = static_cast<size_t>(rng.in(1, 20000));
            what << "pread fd" << k << " pos " << pos << " len " << len;
            for (int side = 0; side < 2; ++side) {
                read_back[side].assign(len, '\0');
                errno = 0;
                result[side] = ::pread(fds[side][k].get(), read_back[side].data(), len, pos);
                error[side] = errno;
                // Cut to the bytes really read: a failed or empty read compares as an empty
                // string, not as the zeros the buffer was filled with.
                read_back[side].resize(result[side] > 0 ? static_cast<size_t>(result[side]) : 0);
            }
        } else if (kind < 75) {
            const off_t to = new_size();
            what << "ftruncate fd" << k << " to " << to;
            for (int side = 0; side < 2; ++side) {
                errno = 0;
                result[side] = ::ftruncate(fds[side][k].get(), to);
                error[side] = errno;
            }
        } else if (kind < 80) {
            const off_t to = new_size();
            what << "truncate to " << to;
            for (int side = 0; side < 2; ++side) {
                errno = 0;
                // Goes by path while both descriptors stay open; the size check after the
                // operation then asks each of them for the new size.
                result[side] = ::truncate(paths[side].c_str(), to);
                error[side] = errno;
            }
        } else if (kind < 88) {
            what << "close and reopen fd" << k;
            for (int side = 0; side < 2; ++side) {
                errno = 0;
                // The argument is evaluated first, so the file is opened anew before the old
                // descriptor closes, and the result compared is that of the close. A failed open
                // is marked with -2 instead.
                result[side] = fds[side][k].reset(::open(paths[side].c_str(), O_RDWR));
                error[side] = errno;
                if (fds[side][k].get() < 0)
                    result[side] = -2;
            }
        } else if (kind < 94) {
            // At most 5000 bytes, and no more than still fit below the limit. With the file
            // already at LIMIT this gives 0, and an empty write returns 0 on both sides.
            const size_t len =
                std::min<size_t>(length() % 5000 + 1, static_cast<size_t>(LIMIT - size));
            const std::string data = pattern(len, static_cast<unsigned>(op) + 7);
            what << "append len " << len;
            for (int side = 0; side < 2; ++side) {
                Fd fd(::open(paths[side].c_str(), O_WRONLY | O_APPEND));
                errno = 0;
                result[side] = fd.get() < 0 ? -2 : ::write(fd.get(), data.data(), len);
                error[side] = errno;
                // The close comes after errno was saved, so only the write's error is compared; a
                // failing close shows as -3, apart from the -2 of a failed open.
                if (fd.reset() != 0)
                    result[side] = -3;
            }
        } else {
            what << "compare whole files";
            for (int side = 0; side < 2; ++side) {
                read_back[side] = pread_all(fds[side][k].get(), 0, static_cast<size_t>(LIMIT) + 10);
                result[side] = static_cast<ssize_t>(read_back[side].size());
            }
        }
        ASSERT_EQ(result[0], result[1]) << param << ", operation " << op << ": " << what.str()
                                        << " (errno " << error[0] << " vs " << error[1] << ")";
        ASSERT_EQ(error[0], error[1]) << param << ", operation " << op << ": " << what.str();
        // Compared inside ASSERT_TRUE, since ASSERT_EQ would print both strings on a mismatch, up
        // to a whole file of pattern bytes each.
        ASSERT_TRUE(read_back[0] == read_back[1])
            << param << ", operation " << op << ": " << what.str() << ": bytes differ";
        // Asks both descriptors after every operation, also the one that took no part in it, so a
        // size remembered per handle is noticed at the operation that made it stale.
        for (int kk = 0; kk < 2; ++kk)
            ASSERT_EQ(size_of_fd(fds[0][kk].get()), size_of_fd(fds[1][kk].get()))
                << param << ", operation " << op << " (" << what.str() << "): size seen by fd"
                << kk;
    }
    // Read from the host before its descriptors are closed, and used twice: against the live mount
    // now and against the remounted image below.
    const std::string expected = pread_all(fds[1][0].get(), 0, static_cast<size_t>(LIMIT) + 10);
    EXPECT_TRUE(pread_all(fds[0][0].get(), 0, static_cast<size_t>(LIMIT) + 10) == expected)
        << param << ": final contents differ";
    for (int side = 0; side < 2; ++side)
        for (int k = 0; k < 2; ++k)
            ASSERT_EQ(fds[side][k].reset(), 0);
    ASSERT_EQ(m.unmount(), 0) << slurp(host("quibfs.err"));
    ASSERT_TRUE(m.mount());
    EXPECT_TRUE(slurp(paths[0]) == expected) << param << ": contents differ after remount";
    EXPECT_EQ(m.unmount(), 0) << slurp(host("quibfs.err"));
    EXPECT_EQ(run_program({tool_binary(), "check", image_}, dir_.path()), 0) << param;
    if (param.reuse) {
        // The run handed out every block the image never used: the rest came from freed ones.
        ASSERT_EQ(open_and_load(image_), 1);
        // Copied before reset_controller(), which gives up the loaded image. The image may be
        // loaded here because the unmount above has ended the daemon's use of it.
        const FSCI f = p_control.fsci;
        reset_controller();
        // Fewer sectors than one block between the next free sector and the last one mean that no
        // whole unused block was left. Had truncations not given blocks back for reuse, this image
        // would have run out during the run.
        EXPECT_LT(f.last_sector_index_on_partition - f.next_free_sector, BLOCK_SECTORS) << param;
    }
}

// Seeds 1 to 3 run cached and 4 to 6 with direct_io, both without reuse; 7 and 8 run cached and 9
// and 10 with direct_io, both with reuse.
INSTANTIATE_TEST_SUITE_P(Seeds, Mount_Model,
                         testing::Values(Model_Case{1, false, false}, Model_Case{2, false, false},
                                         Model_Case{3, false, false}, Model_Case{4, true, false},
                                         Model_Case{5, true, false}, Model_Case{6, true, false},
                                         Model_Case{7, false, true}, Model_Case{8, false, true},
                                         Model_Case{9, true, true}, Model_Case{10, true, true}),
                         [](const testing::TestParamInfo<Model_Case>& info) {
                             // googletest wants unique names made of letters, digits and
                             // underscores, so the stream output with its spaces cannot serve.
                             // Seed 9 becomes seed9_direct_io_reuse, seed 1 seed1_cached.
                             return "seed" + std::to_string(info.param.seed) +
                                    (info.param.direct_io ? "_direct_io" : "_cached") +
                                    (info.param.reuse ? "_reuse" : "");
                         });

} // namespace
