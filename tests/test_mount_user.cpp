// quibfs as a Linux user meets it: the image argument, refusals at start, exclusive use,
// read-only mounts, df / stat -f / du, chmod and chown, removed open files in full
// directories, everyday tools inside the mount, the FUSE options added by default, help.
#include "tests/support/test_support.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <sys/file.h>
#include <sys/mount.h>
// <sys/mount.h> defines BLOCK_SIZE as 1024; here it names the image's 4096-byte block.
#undef BLOCK_SIZE
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

using namespace quib_test;
namespace fs = std::filesystem;

namespace {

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

// Waits until `dir` lists exactly `expected` (the release of a closed file reaches the
// driver after close(2) returns).
bool wait_for_names(const std::string& dir, const std::set<std::string>& expected)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (names_in(dir) != expected) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// Runs a program in `cwd` and collects its output.
Outcome run(const std::vector<std::string>& argv, const std::string& cwd, int timeout_s = 60)
{
    Temp_Dir outputs;
    const int status = run_program(argv, cwd, outputs / "out", outputs / "err", timeout_s);
    return {status, slurp(outputs / "out"), slurp(outputs / "err")};
}

// Runs a shell command line in `cwd`.
Outcome sh(const std::string& command, const std::string& cwd, int timeout_s = 120)
{
    return run({"/bin/sh", "-c", command}, cwd, timeout_s);
}

// Formats `path` as an empty image of `size_mb` MiB (kind '1' disk, '2' partition).
void format_image(const std::string& path, char kind = '1', uint64_t size_mb = 16)
{
    format_and_load(path, kind, size_mb);
    reset_controller();
}

// The FSCI as the image file holds it now.
FSCI fsci_of(const std::string& image)
{
    EXPECT_EQ(open_and_load(image), 1);
    const FSCI f = p_control.fsci;
    reset_controller();
    return f;
}

// The text of a file read to its end (files under /proc report no size).
std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

size_t count(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// True when another process holds the image's lock.
bool image_locked(const std::string& image)
{
    Fd fd(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return false;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
        return false;
    return errno == EWOULDBLOCK;
}

dev_t device_of(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

// The line of /proc/mounts for `mount_point`, or "".
std::string mounts_line(const std::string& mount_point)
{
    const std::string mounts = read_text("/proc/mounts");
    size_t start = 0;
    while (start < mounts.size()) {
        size_t end = mounts.find('\n', start);
        if (end == std::string::npos)
            end = mounts.size();
        const std::string line = mounts.substr(start, end - start);
        if (line.find(" " + mount_point + " ") != std::string::npos)
            return line;
        start = end + 1;
    }
    return "";
}

// The open(2) flags with which process `pid` holds `path`, or -1.
int open_flags_of(pid_t pid, const std::string& path)
{
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fd_dir, ec)) {
        std::error_code link_ec;
        if (fs::read_symlink(e.path(), link_ec) != fs::path(path))
            continue;
        const std::string info = read_text("/proc/" + std::to_string(pid) + "/fdinfo/" +
                                       e.path().filename().string());
        const size_t at = info.find("flags:");
        if (at != std::string::npos)
            return static_cast<int>(std::stol(info.substr(at + 6), nullptr, 8));
    }
    return -1;
}

// The PID of the foreground quibfs serving `mnt`: the process whose descriptor holds `image`.
pid_t server_of(const std::string& image)
{
    std::error_code ec;
    for (const auto& p : fs::directory_iterator("/proc", ec)) {
        const std::string name = p.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid != getpid() && open_flags_of(pid, image) >= 0)
            return pid;
    }
    return -1;
}

} // namespace

// `quibfs IMAGE MOUNTPOINT` from another folder, with a relative image path, in the
// background (libfuse then changes to "/"): the image is served, df and mount name it, the
// root shows the load time, and the daemon ends and lets the image go at unmount.
TEST(MountUser, RelativeImageArgumentWorksInTheBackground)
{
    Temp_Dir dir;
    fs::create_directories(dir / "images");
    fs::create_directories(dir / "mnt");
    const std::string image = dir / "images/disk.img";
    format_image(image);
    const std::string mnt = dir / "mnt";
    const time_t before = time(nullptr);
    const dev_t parent = device_of(dir.path());
    Outcome started = run({quibfs_binary(), "images/disk.img", "mnt"}, dir.path(), 30);
    // Unmounted in all cases: the daemon ends by itself once its tree is gone.
    struct Unmount {
        std::string mnt;
        ~Unmount() { ::umount2(mnt.c_str(), MNT_DETACH); }
    } guard{mnt};
    ASSERT_EQ(started.status, 0) << started.err;
    ASSERT_NE(device_of(mnt), parent) << "nothing is mounted at " << mnt;
    const time_t after = time(nullptr);

    EXPECT_EQ(put(dir / "mnt/hello", "served from a relative path"), 0);
    EXPECT_EQ(slurp(dir / "mnt/hello"), "served from a relative path");
    const std::string line = mounts_line(mnt);
    EXPECT_EQ(line.rfind(image + " " + mnt + " fuse.quibfs ", 0), 0u) << line;
    struct stat root {};
    ASSERT_EQ(::stat(mnt.c_str(), &root), 0);
    EXPECT_GE(root.st_mtime, before);
    EXPECT_LE(root.st_mtime, after);
    EXPECT_EQ(root.st_uid, getuid());
    EXPECT_TRUE(image_locked(image));

    ASSERT_EQ(::umount2(mnt.c_str(), 0), 0) << std::strerror(errno);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (image_locked(image) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(image_locked(image)) << "the daemon did not end after the unmount";

    ASSERT_EQ(open_and_load(image), 1);
    quib_file f{};
    EXPECT_EQ(quiet([&] { return quib_disk_getattr(&f, "/hello"); }), 1);
    EXPECT_EQ(f.size, 27u);
    reset_controller();
}

// Every refusal at start exits 1 with "quibfs: SUBJECT: reason", mounts nothing and leaves
// the image as it was.
TEST(MountUser, RefusalsAtStartNameTheImageAndExitOne)
{
    struct Case {
        const char* what;
        std::function<void(const Temp_Dir&)> prepare;
        std::vector<std::string> args; // after the program name
        const char* expected_stderr;
        const char* expected_stdout;
    };
    const auto fresh = [](const Temp_Dir& d) { format_image(d / "x.img"); };
    const Case cases[] = {
        {"missing image", [](const Temp_Dir&) {}, {"-f", "x.img", "mnt"},
         "quibfs: x.img: No such file or directory\n", ""},
        {"no QUIB partition",
         [](const Temp_Dir& d) {
             std::vector<char> bytes(1 << 20, 0);
             bytes[510] = 0x55;
             bytes[511] = static_cast<char>(0xAA);
             bytes[446 + 4] = 0x83;
             write_file(d / "x.img", bytes);
         },
         {"-f", "x.img", "mnt"}, "quibfs: x.img: not a QUIB image",
         "[ERROR] - Correct file format not found \n"},
        {"too short for an image",
         [](const Temp_Dir& d) { write_file(d / "x.img", std::vector<char>(1 << 20, 0)); },
         {"-f", "x.img", "mnt"},
         "quibfs: x.img: not a QUIB image: the file holds 1048576 bytes, too few for a control "
         "sector at byte 1048576\n",
         ""},
        {"damaged image",
         [](const Temp_Dir& d) {
             format_image(d / "x.img");
             const uint64_t past_end = uint64_t{1} << 40;
             write_bytes(d / "x.img", 4096 * 512 + 296, &past_end, sizeof past_end);
         },
         {"-f", "x.img", "mnt"}, "quibfs: x.img: damaged: the free area ends at sector", ""},
        {"directory as image", [](const Temp_Dir& d) { fs::create_directories(d / "x.img"); },
         {"-f", "x.img", "mnt"}, "quibfs: x.img: Is a directory\n", ""},
        // A read-only open of a FIFO would wait for a writer for ever.
        {"FIFO as image",
         [](const Temp_Dir& d) { ASSERT_EQ(::mkfifo((d / "x.img").c_str(), 0644), 0); },
         {"-f", "-o", "ro", "x.img", "mnt"}, "quibfs: x.img: not a regular file or block device\n",
         ""},
        {"missing mount point", fresh, {"-f", "x.img", "nowhere"},
         "quibfs: nowhere: No such file or directory\n", ""},
        {"no mount point", fresh, {"-f"}, "quibfs: no mount point given\n", ""},
        {"three arguments", fresh, {"x.img", "mnt", "extra"}, "quibfs: too many arguments", ""},
        {"mask not octal", fresh, {"-f", "-o", "allow_other,fmask=0139", "x.img", "mnt"},
         "quibfs: option 'fmask' needs an octal mask of at most 0777, not '0139'\n", ""},
        {"reuse, mount point missing",
         [](const Temp_Dir& d) {
             // A removed file's bytes: space that reuse takes and zeroes.
             format_and_load(d / "x.img");
             EXPECT_TRUE(quiet([] {
                 quib_file f{};
                 const std::string bytes = pattern(5000);
                 return quib_disk_create_entry("/gone", ENTRY_FILE) == 0 &&
                        quib_disk_getattr(&f, "/gone") == 1 &&
                        quib_disk_write_data_to_file(&f, 5000, bytes.data(), 0) == 5000 &&
                        quib_disk_delete_entry(&f) >= 0;
             }));
             reset_controller();
         },
         {"-f", "-o", "reuse", "x.img", "nowhere"}, "quibfs: nowhere: No such file or directory\n",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Temp_Dir dir;
        fs::create_directories(dir / "mnt");
        c.prepare(dir);
        std::vector<char> before;
        if (fs::is_regular_file(dir / "x.img"))
            before = read_file(dir / "x.img");
        std::vector<std::string> argv = {quibfs_binary()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const Outcome r = run(argv, dir.path(), 20);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind(c.expected_stderr, 0), 0u) << r.err;
        EXPECT_EQ(r.out, c.expected_stdout);
        EXPECT_EQ(mounts_line(dir / "mnt"), "");
        if (!before.empty()) {
            EXPECT_EQ(read_file(dir / "x.img"), before);
        }
    }
}

// The mount holds the image exclusively: a second quibfs is refused and changes nothing;
// once the first is unmounted, the image mounts again.
TEST(MountUser, SecondMountOfAMountedImageIsRefused)
{
    Temp_Dir dir;
    format_image(dir / "Korvel.img");
    fs::create_directories(dir / "mnt2");
    {
        Mounted_Image m(dir.path());
        ASSERT_TRUE(m.mount());
        ASSERT_EQ(put(m / "kept", "first mount"), 0);
        const std::vector<char> before = read_file(dir / "Korvel.img");
        for (const std::vector<std::string>& options :
             {std::vector<std::string>{}, std::vector<std::string>{"-o", "ro"}}) {
            std::vector<std::string> argv = {quibfs_binary(), "-f", "Korvel.img", "mnt2"};
            argv.insert(argv.end(), options.begin(), options.end());
            const Outcome second = run(argv, dir.path(), 20);
            EXPECT_EQ(second.status, 1);
            EXPECT_EQ(second.err, "quibfs: Korvel.img: in use by another process (PID " +
                                      std::to_string(m.pid()) + ")\n");
            EXPECT_EQ(mounts_line(dir / "mnt2"), "");
        }
        EXPECT_EQ(read_file(dir / "Korvel.img"), before);
        EXPECT_EQ(m.unmount(), 0);
    }
    Mounted_Image again(dir.path());
    ASSERT_TRUE(again.mount());
    EXPECT_EQ(slurp(again / "kept"), "first mount");
    EXPECT_EQ(again.unmount(), 0);
}

// -o ro: reads work, every kind of change answers EROFS, the image is held without write
// access and not one byte of it changes; an image without write permission mounts this way.
TEST(MountUser, ReadOnlyMountReadsAndRefusesEveryChange)
{
    Temp_Dir dir;
    const std::string image = dir / "Korvel.img";
    format_and_load(image, '1', 4);
    ASSERT_EQ(quib_disk_create_entry("/file", ENTRY_FILE), 0);
    ASSERT_EQ(quib_disk_create_entry("/dir", ENTRY_DIRECTORY), 0);
    ASSERT_EQ(quib_disk_create_entry("/dir/inner", ENTRY_FILE), 0);
    {
        quib_file f{};
        ASSERT_EQ(quiet([&] { return quib_disk_getattr(&f, "/file"); }), 1);
        ASSERT_EQ(quib_disk_write_data_to_file(&f, 11, "read me too", 0), 11);
    }
    reset_controller();
    ASSERT_EQ(::chmod(image.c_str(), 0444), 0);
    const std::vector<char> before = read_file(image);

    Mounted_Image m(dir.path(), {"-o", "ro"});
    ASSERT_TRUE(m.mount());
    EXPECT_EQ(slurp(m / "file"), "read me too");
    EXPECT_EQ(names_in(m / "dir"), (std::set<std::string>{"inner"}));
    struct statvfs vfs {};
    EXPECT_EQ(::statvfs(m.mnt().c_str(), &vfs), 0);
    EXPECT_TRUE(vfs.f_flag & ST_RDONLY);
    const int flags = open_flags_of(server_of(image), image);
    ASSERT_GE(flags, 0) << "no process holds the image";
    EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);

    struct Change {
        const char* what;
        std::function<int()> call;
    };
    const timeval times[2] = {{1, 0}, {2, 0}};
    const Change changes[] = {
        {"create", [&] { return put(m / "new", "x"); }},
        {"mkdir", [&] { return error_of(::mkdir((m / "newdir").c_str(), 0755)); }},
        {"open for writing", [&] { return error_of(::open((m / "file").c_str(), O_WRONLY) < 0 ? -1 : 0); }},
        {"truncate", [&] { return error_of(::truncate((m / "file").c_str(), 0)); }},
        {"unlink", [&] { return error_of(::unlink((m / "file").c_str())); }},
        {"rmdir", [&] { return error_of(::rmdir((m / "dir").c_str())); }},
        {"rename", [&] { return error_of(::rename((m / "file").c_str(), (m / "moved").c_str())); }},
        {"chmod", [&] { return error_of(::chmod((m / "file").c_str(), 0600)); }},
        {"chown", [&] { return error_of(::chown((m / "file").c_str(), 1, 1)); }},
        {"utimes", [&] { return error_of(::utimes((m / "file").c_str(), times)); }},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        errno = 0;
        EXPECT_EQ(c.call(), EROFS);
    }
    EXPECT_EQ(m.unmount(), 0);
    EXPECT_EQ(read_file(image), before);
}

// Without -o ro, an image the user may not write is refused with a hint (the user is
// "nobody", since root may write any file).
TEST(MountUser, ImageWithoutWritePermissionIsRefusedWithAHint)
{
    Temp_Dir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string image = dir / "Korvel.img";
    format_image(image);
    ASSERT_EQ(::chmod(image.c_str(), 0444), 0);
    fs::create_directories(dir / "mnt");
    const std::vector<char> before = read_file(image);
    const Outcome r = run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                       quibfs_binary(), "-f", image, dir / "mnt"},
                      dir.path(), 20);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quibfs: " + image + ": Permission denied (mount it with -o ro)\n");
    EXPECT_EQ(read_file(image), before);
}

// chmod, chown and utimes are accepted and change nothing: the image stores no modes,
// owners or times.
TEST(MountUser, ChmodChownAndTimesAreAcceptedAndChangeNothing)
{
    Temp_Dir dir;
    format_image(dir / "Korvel.img");
    Mounted_Image m(dir.path());
    ASSERT_TRUE(m.mount());
    ASSERT_EQ(put(m / "f", "data"), 0);
    ASSERT_EQ(::mkdir((m / "d").c_str(), 0700), 0);
    struct stat file_before {}, dir_before {};
    ASSERT_EQ(::stat((m / "f").c_str(), &file_before), 0);
    ASSERT_EQ(::stat((m / "d").c_str(), &dir_before), 0);
    const timeval times[2] = {{1000, 0}, {2000, 0}};
    for (const char* name : {"f", "d"}) {
        SCOPED_TRACE(name);
        const std::string path = m / name;
        EXPECT_EQ(::chmod(path.c_str(), 0600), 0) << std::strerror(errno);
        EXPECT_EQ(::chown(path.c_str(), getuid() + 1, getgid() + 1), 0) << std::strerror(errno);
        EXPECT_EQ(::utimes(path.c_str(), times), 0) << std::strerror(errno);
    }
    struct stat file_after {}, dir_after {};
    ASSERT_EQ(::stat((m / "f").c_str(), &file_after), 0);
    ASSERT_EQ(::stat((m / "d").c_str(), &dir_after), 0);
    EXPECT_EQ(file_after.st_mode, static_cast<mode_t>(S_IFREG | 0777));
    EXPECT_EQ(dir_after.st_mode, static_cast<mode_t>(S_IFDIR | 0755));
    EXPECT_EQ(file_after.st_uid, getuid());
    EXPECT_EQ(file_after.st_mtime, file_before.st_mtime);
    EXPECT_EQ(slurp(m / "f"), "data");
    EXPECT_EQ(::chmod((m / "missing").c_str(), 0600), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(m.unmount(), 0);
}

// df, stat -f and du show what the control sector and the entries imply, on a fresh image
// and after files and a directory took blocks.
TEST(MountUser, DfStatAndDuShowTheImageFigures)
{
    for (char kind : {'1', '2'}) {
        SCOPED_TRACE(kind);
        Temp_Dir dir;
        const std::string image = dir / "Korvel.img";
        format_image(image, kind, 8);
        Mounted_Image m(dir.path());
        ASSERT_TRUE(m.mount());
        // The partition: from 1 MiB into a disk image (its MBR track), the whole of a
        // partition image; its boot-record area counts as used.
        const uint64_t total = (8u << 20) / BLOCK_SIZE - (kind == '1' ? 256 : 0);
        auto expect_figures = [&](const std::string& when) {
            SCOPED_TRACE(when);
            const FSCI f = fsci_of(image);
            const uint64_t free_blocks =
                (f.last_sector_index_on_partition - f.next_free_sector) / BLOCK_SECTORS;
            const Outcome st = sh("stat -f -c '%S %b %f %a %c %d %l' mnt", dir.path());
            EXPECT_EQ(st.out, "4096 " + std::to_string(total) + " " + std::to_string(free_blocks) +
                                  " " + std::to_string(free_blocks) + " 0 0 255\n")
                << st.err;
            const Outcome df = sh("df -B4096 --output=size,used,avail mnt | tail -n 1", dir.path());
            std::istringstream words(df.out);
            uint64_t size = 0, used = 0, avail = 0;
            words >> size >> used >> avail;
            EXPECT_EQ(size, total) << df.out << df.err;
            EXPECT_EQ(used, total - free_blocks);
            EXPECT_EQ(avail, free_blocks);
            return free_blocks;
        };
        const uint64_t fresh_free = expect_figures("fresh");

        ASSERT_EQ(put(m / "small", "x"), 0);
        ASSERT_EQ(put(m / "big", std::string(5 * BLOCK_SIZE + 1, 'b')), 0);
        ASSERT_EQ(put(m / "empty", ""), 0);
        ASSERT_EQ(::mkdir((m / "dir").c_str(), 0755), 0);
        // A new file takes its first block at once; a directory takes its 16-sector table.
        EXPECT_EQ(expect_figures("filled"), fresh_free - 1 - 6 - 1 - 2);
        struct Du {
            const char* name;
            uint64_t sectors;
        };
        for (const Du& d : {Du{"small", 8}, Du{"big", 48}, Du{"empty", 8}, Du{"dir", 16}}) {
            SCOPED_TRACE(d.name);
            struct stat st {};
            ASSERT_EQ(::stat((m / d.name).c_str(), &st), 0);
            EXPECT_EQ(static_cast<uint64_t>(st.st_blocks), d.sectors);
            EXPECT_EQ(st.st_blksize, BLOCK_SIZE);
            const Outcome du = sh(std::string("du -s -B512 mnt/") + d.name, dir.path());
            EXPECT_EQ(du.out, std::to_string(d.sectors) + "\tmnt/" + d.name + "\n") << du.err;
        }
        EXPECT_EQ(m.unmount(), 0);
    }
}

// Renaming inside a full directory reuses the old slot; creating or renaming into a full
// directory answers ENOSPC; an existing name EEXIST; a non-empty directory ENOTEMPTY.
TEST(MountUser, FullDirectoriesAndExistingNamesAnswerPosixErrors)
{
    Temp_Dir dir;
    format_image(dir / "Korvel.img");
    Mounted_Image m(dir.path());
    ASSERT_TRUE(m.mount());
    ASSERT_EQ(::mkdir((m / "full").c_str(), 0755), 0);
    std::set<std::string> names;
    for (int i = 0; i < 16; ++i) {
        names.insert("f" + std::to_string(i));
        ASSERT_EQ(put(m / ("full/f" + std::to_string(i)), "content " + std::to_string(i)), 0) << i;
    }
    ASSERT_EQ(put(m / "outside", "from outside"), 0);

    struct Case {
        const char* what;
        std::function<int()> call;
        int expected_errno;
    };
    const Case cases[] = {
        {"17th file", [&] { return put(m / "full/f16", "x"); }, ENOSPC},
        {"17th directory", [&] { return error_of(::mkdir((m / "full/d").c_str(), 0755)); }, ENOSPC},
        {"rename into a full directory",
         [&] { return error_of(::rename((m / "outside").c_str(), (m / "full/o").c_str())); },
         ENOSPC},
        {"rmdir of a non-empty directory", [&] { return error_of(::rmdir((m / "full").c_str())); },
         ENOTEMPTY},
        {"mkdir of an existing name", [&] { return error_of(::mkdir((m / "outside").c_str(), 0755)); },
         EEXIST},
        {"exclusive create of an existing name",
         [&] {
             const int fd = ::open((m / "full/f3").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
             return fd < 0 ? errno : (::close(fd), 0);
         },
         EEXIST},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        errno = 0;
        EXPECT_EQ(c.call(), c.expected_errno) << std::strerror(c.expected_errno);
        EXPECT_EQ(names_in(m / "full"), names);
    }

    ASSERT_EQ(::rename((m / "full/f5").c_str(), (m / "full/five").c_str()), 0) << std::strerror(errno);
    names.erase("f5");
    names.insert("five");
    EXPECT_EQ(names_in(m / "full"), names);
    EXPECT_EQ(slurp(m / "full/five"), "content 5");
    EXPECT_EQ(m.unmount(), 0);
}

// A file removed while open, in a full directory: its size, reads and writes through the open
// descriptor work until the last close, no hidden name is ever listed, and the slot is free
// at once. Repeated, since a race here once failed a few rounds in a hundred.
TEST(MountUser, OpenFileRemovedFromAFullDirectoryStaysUsableUntilClosed)
{
    Temp_Dir dir;
    format_image(dir / "Korvel.img");
    Mounted_Image m(dir.path());
    ASSERT_TRUE(m.mount());
    ASSERT_EQ(::mkdir((m / "full").c_str(), 0755), 0);
    std::set<std::string> all;
    for (int i = 0; i < 16; ++i) {
        all.insert("f" + std::to_string(i));
        ASSERT_EQ(put(m / ("full/f" + std::to_string(i)), "content " + std::to_string(i)), 0);
    }
    std::set<std::string> without_f7 = all;
    without_f7.erase("f7");
    const std::string victim = m / "full/f7";
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        Fd fd(::open(victim.c_str(), O_RDWR));
        ASSERT_GE(fd.get(), 0) << std::strerror(errno);
        ASSERT_EQ(::unlink(victim.c_str()), 0) << std::strerror(errno);
        ASSERT_EQ(names_in(m / "full"), without_f7);
        ASSERT_EQ(::pwrite(fd.get(), "SEVEN", 5, 0), 5) << std::strerror(errno);
        ASSERT_EQ(::pwrite(fd.get(), "tail", 4, BLOCK_SIZE), 4) << std::strerror(errno);
        char back[16] = {};
        ASSERT_EQ(::pread(fd.get(), back, 9, 0), 9) << std::strerror(errno);
        ASSERT_EQ(std::string(back, 9), "SEVENnt 7");
        // The size by handle (fstat asks by the name the file no longer has: ESTALE).
        ASSERT_EQ(::lseek(fd.get(), 0, SEEK_END), BLOCK_SIZE + 4) << std::strerror(errno);
        ASSERT_EQ(::ftruncate(fd.get(), 3), 0) << std::strerror(errno);
        ASSERT_EQ(::lseek(fd.get(), 0, SEEK_END), 3);
        // The freed slot takes a new file while the old one is still open.
        ASSERT_EQ(put(victim, "content 7"), 0);
        ASSERT_EQ(::pread(fd.get(), back, 16, 0), 3);
        fd.close();
        ASSERT_TRUE(wait_for_names(m / "full", all)) << names_in(m / "full").size();
        ASSERT_EQ(slurp(victim), "content 7");
    }

    // A rename onto an open file: the replaced file stays readable through its descriptor.
    {
        Fd fd(::open((m / "full/f3").c_str(), O_RDONLY));
        ASSERT_GE(fd.get(), 0);
        ASSERT_EQ(::rename((m / "full/f4").c_str(), (m / "full/f3").c_str()), 0)
            << std::strerror(errno);
        char back[16] = {};
        EXPECT_EQ(::pread(fd.get(), back, sizeof back, 0), 9);
        EXPECT_EQ(std::string(back, 9), "content 3");
        std::set<std::string> after = all;
        after.erase("f4");
        EXPECT_EQ(names_in(m / "full"), after);
        EXPECT_EQ(slurp(m / "full/f3"), "content 4");
    }

    EXPECT_EQ(m.unmount(), 0);
}

// cp -a, rsync -a, tar x and git init && git commit work inside the mount, while the kernel
// checks permissions: for root, and for an unprivileged owner (uid= and gid= name a second
// user), whose tools' chmod, chown to itself and utimes are accepted and change nothing.
TEST(MountUser, EverydayToolsWorkInsideTheMount)
{
    Other_User other;
    ASSERT_TRUE(other.made()) << "useradd failed: no second user";
    for (const bool by_other : {false, true}) {
        SCOPED_TRACE(by_other ? "owner " + other.name() : "root");
        Temp_Dir dir;
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        format_image(dir / "Korvel.img");
        fs::create_directories(dir / "src/sub/deeper");
        write_file(dir / "src/readme", std::vector<char>{'h', 'i', '\n'});
        const std::string big = pattern(100000, 3);
        write_file(dir / "src/sub/big.bin", std::vector<char>(big.begin(), big.end()));
        write_file(dir / "src/sub/deeper/empty", {});
        ASSERT_EQ(::chmod((dir / "src/readme").c_str(), 0640), 0);
        const std::string owner =
            std::to_string(other.uid()) + ":" + std::to_string(other.gid());
        if (by_other) {
            ASSERT_EQ(sh("chown -R " + owner + " src", dir.path()).status, 0);
        }
        ASSERT_EQ(sh("tar cf src.tar src", dir.path()).status, 0);

        std::vector<std::string> options;
        if (by_other)
            options = {"-o", "allow_other,uid=" + std::to_string(other.uid()) +
                                 ",gid=" + std::to_string(other.gid())};
        Mounted_Image m(dir.path(), options);
        ASSERT_TRUE(m.mount());
        // A shell command line as the user who owns the mount.
        const auto owners_sh = [&](const std::string& command) {
            return by_other ? run(other.command({"/bin/sh", "-c", command}), dir.path(), 120)
                            : sh(command, dir.path());
        };
        struct Tool {
            const char* command;
            const char* copy; // the copy of src it makes, under mnt
        };
        const Tool tools[] = {
            {"cp -a src mnt/cp", "mnt/cp"},
            {"rsync -a src/ mnt/rsync/", "mnt/rsync"},
            {"mkdir mnt/tar && tar xf src.tar -C mnt/tar", "mnt/tar/src"},
        };
        for (const Tool& t : tools) {
            SCOPED_TRACE(t.command);
            const Outcome r = owners_sh(t.command);
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(r.err, "");
            const Outcome diff = sh(std::string("diff -r src ") + t.copy, dir.path());
            EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
        }

        const std::string git = "HOME=" + dir.path() +
                                " GIT_CONFIG_NOSYSTEM=1 git -c user.name=t -c user.email=t@example.org"
                                " -c init.defaultBranch=main";
        const Outcome commit = owners_sh(
            "mkdir mnt/repo && cd mnt/repo && " + git + " init -q && " +
            "printf 'first\\n' > notes && " + git + " add notes && " + git +
            " commit -q -m first && printf 'second\\n' >> notes && " + git +
            " commit -q -am second && " + git + " log --format=%s && " + git +
            " status --porcelain && " + git + " fsck --no-progress");
        EXPECT_EQ(commit.status, 0) << commit.out << commit.err;
        EXPECT_EQ(commit.out, "second\nfirst\n") << commit.err;

        if (by_other) {
            // cp -a passes over a refused chown in silence: the owner's own chown is checked here.
            const std::string file = m / "cp/readme";
            const uid_t uid = other.uid();
            const gid_t gid = other.gid();
            EXPECT_EQ(other.as_user([&] { return error_of(::chown(file.c_str(), uid, gid)); }), 0);
            struct stat st {};
            ASSERT_EQ(::stat(file.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, uid);
            EXPECT_EQ(st.st_gid, gid);
        }
        EXPECT_EQ(m.unmount(), 0);
    }
}

// quibfs adds max_write=131072 (and big_writes on libfuse 2) and kernel_cache: a 108 KiB
// write reaches the driver as one write request, and a file read back after it is served
// from the page cache. A user's own -o max_write wins.
TEST(MountUser, DefaultFuseOptionsReachLibfuseAndTheUsersOptionsWin)
{
    struct Case {
        std::vector<std::string> options;
        size_t writes;
        const char* init_line;
    };
    const Case cases[] = {
        {{"-d"}, 1, "max_write=0x00020000"},
        {{"-d", "-o", "max_write=4096"}, 27, "max_write=0x00001000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.writes);
        Temp_Dir dir;
        format_image(dir / "Korvel.img");
        Mounted_Image m(dir.path(), c.options);
        ASSERT_TRUE(m.mount());
        const std::string data = pattern(MAX_FILE_SIZE, 5);
        const size_t writes_before = count(slurp(dir / "quibfs.err"), "opcode: WRITE");
        {
            Fd fd(::open((m / "whole").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
            ASSERT_GE(fd.get(), 0);
            ASSERT_EQ(::write(fd.get(), data.data(), data.size()),
                      static_cast<ssize_t>(data.size()));
        }
        const std::string log = slurp(dir / "quibfs.err");
        EXPECT_EQ(count(log, "opcode: WRITE") - writes_before, c.writes);
        EXPECT_NE(log.find(c.init_line), std::string::npos);
        const size_t reads_before = count(log, "opcode: READ ");
        EXPECT_EQ(slurp(m / "whole"), data);
        EXPECT_EQ(count(slurp(dir / "quibfs.err"), "opcode: READ "), reads_before)
            << "the read did not come from the page cache";
        EXPECT_EQ(m.unmount(), 0);
    }
}

// --help exits 0 with quibfs's usage first, then FUSE's options; --version prints the
// project version, the same as volume_prep_tool's.
TEST(MountUser, HelpAndVersion)
{
    Temp_Dir dir;
    for (const char* flag : {"--help", "-h"}) {
        SCOPED_TRACE(flag);
        const Outcome help = run({quibfs_binary(), flag}, dir.path());
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.out.rfind("Usage: quibfs [IMAGE] MOUNTPOINT [options]\n", 0), 0u) << help.out;
        const size_t ours = help.out.find("-o ro");
        const size_t fuse = help.out.find("-o allow_other");
        EXPECT_NE(ours, std::string::npos);
        EXPECT_NE(fuse, std::string::npos);
        EXPECT_LT(ours, fuse);
    }
    const Outcome version = run({quibfs_binary(), "--version"}, dir.path());
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind(std::string("quibfs version ") + QUIB_VERSION + "\n", 0), 0u)
        << version.out;
    EXPECT_NE(version.out.find("FUSE library version"), std::string::npos);
    const Outcome tool = run({tool_binary(), "--version"}, dir.path());
    EXPECT_EQ(tool.status, 0);
    EXPECT_NE(tool.out.find(QUIB_VERSION), std::string::npos) << tool.out << tool.err;
}
