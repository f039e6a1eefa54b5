// Freed space handed out again through a real mount (the default; -o noreuse turns it off):
// df's free figure, files rewritten in place and saved as editors save them, an image emptied
// after it ran full, and a tree rewritten far more often than the image could hold it.
#include "tests/support/test_support.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

#include "mount/options.h"
#include "text/shown_text.h"

using namespace quib_test;
namespace fs = std::filesystem;

namespace {

// The control sector as the image file holds it now; the image may be mounted (it is only
// read).
FSCI fsci_now(const std::string& image)
{
    reset_controller();
    EXPECT_EQ(quib_disk_open_image(image.c_str(), Image_Access::read_only), 0);
    EXPECT_EQ(quiet([] { return quib_disk_load_disk(); }), 1);
    const FSCI f = p_control.fsci;
    reset_controller();
    return f;
}

struct Space {
    uint64_t total = 0; // blocks of 4096 bytes
    uint64_t free = 0;
    uint64_t used() const { return total - free; }
};

Space space_of(const Mounted_Image& m)
{
    struct statvfs st {};
    EXPECT_EQ(::statvfs(m.mnt().c_str(), &st), 0);
    return {st.f_blocks, st.f_bfree};
}

// Bytes that tell where they belong: every line names the round, the file and its own offset,
// so a block of another file, or of an earlier round, never reads as this one.
std::string content_of(int round, int file, size_t size)
{
    std::string s;
    char line[64];
    while (s.size() < size) {
        const int n = std::snprintf(line, sizeof line, "round %d file %d at %zu\n", round, file,
                                    s.size());
        s.append(line, static_cast<size_t>(n));
    }
    s.resize(size);
    return s;
}

// Writes `data` through open(O_CREAT|O_TRUNC), write (going on after a short write, as cp
// does), fsync when asked, close: 0 or the errno of the failing call.
int rewrite(const std::string& path, const std::string& data, bool fsync_after = false)
{
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    if (fd.get() < 0)
        return errno;
    for (size_t done = 0; done < data.size();) {
        const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
        if (n <= 0)
            return n < 0 ? errno : EIO;
        done += static_cast<size_t>(n);
    }
    if (fsync_after && ::fsync(fd.get()) != 0)
        return errno;
    return error_of(fd.reset());
}

// fsync on a file of the mount: the driver syncs the image, which moves freed space one
// stage on towards reuse.
void sync_image(const Mounted_Image& m)
{
    Fd fd(::open((m / ".sync").c_str(), O_WRONLY | O_CREAT, 0644));
    ASSERT_GE(fd.get(), 0);
    ASSERT_EQ(::fsync(fd.get()), 0);
}

int check_image(const Temp_Dir& dir)
{
    return run_program({tool_binary(), "check", dir / "Korvel.img"}, dir.path());
}

// A mount reuses freed space unless told -o noreuse; -o reuse says so explicitly, the last of
// the two wins, and a read-only mount takes either (it allocates nothing). quibfs's own
// options, log=FILE among them (a comma escaped in its name), never reach libfuse.
TEST(MountReuse, OptionsSayWhetherAMountReuses)
{
    struct Case {
        std::vector<const char*> words;
        bool reuse;
        std::string log;
        std::string to_libfuse; // after quibfs's defaults, joined by spaces
    };
    const Case cases[] = {
        {{"a.img", "mnt"}, true, "", "mnt"},
        {{"a.img", "mnt", "-o", "noreuse"}, false, "", "mnt"},
        {{"-o", "noreuse,reuse", "a.img", "mnt"}, true, "", "mnt"},
        {{"a.img", "mnt", "-o", "reuse", "-onoreuse,ro"}, false, "", "mnt -oro"},
        {{"a.img", "mnt", "-o", "ro,reuse"}, true, "", "mnt -o ro"},
        {{"a.img", "mnt", "-o", "log=my\\,refusals.log,noreuse,max_read=4096"}, false,
         "my,refusals.log", "mnt -o max_read=4096"},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv = {"quibfs"};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        std::string shown;
        for (const char* w : c.words)
            shown += std::string(w) + " ";
        SCOPED_TRACE(shown);
        const Mount_Command_Line line =
            quib_parse_command_line(static_cast<int>(argv.size()), argv.data());
        ASSERT_EQ(line.error, "");
        EXPECT_EQ(line.reuse, c.reuse);
        EXPECT_EQ(line.log_file, c.log);
        std::string rest;
        for (size_t i = 3; i < line.fuse_arguments.size(); ++i)
            rest += (rest.empty() ? "" : " ") + line.fuse_arguments[i];
        EXPECT_EQ(rest, c.to_libfuse);
    }
}

// Removing a tree gives its blocks and tables back to df's free figure at once, and the same
// tree made again takes them instead of new sectors: after the syncs that make them reusable,
// or after a remount, which finds them unreferenced. With -o noreuse the space stays used
// until `compact`.
TEST(MountReuse, RemovedSpaceIsFreeAgainUnlessNoreuse)
{
    struct Case {
        const char* what;
        std::vector<std::string> options;
        bool comes_back;
        bool remount; // between the removal and the second fill
    };
    const Case cases[] = {
        {"noreuse", {"-o", "noreuse"}, false, false},
        {"by default, synced twice", {}, true, false},
        {"reuse asked for, remounted", {"-o", "reuse"}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Temp_Dir dir;
        const std::string image = dir / "Korvel.img";
        format_and_load(image);
        reset_controller();
        Mounted_Image m(dir.path(), c.options);
        ASSERT_TRUE(m.mount());
        auto fill = [&] {
            for (int d = 0; d < 3; ++d) {
                const std::string sub = m / ("d" + std::to_string(d));
                ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
                for (int f = 0; f < 8; ++f)
                    ASSERT_EQ(rewrite(sub + "/f" + std::to_string(f),
                                      content_of(0, f, static_cast<size_t>(f * 13000 + 1))),
                              0);
            }
        };
        ASSERT_NO_FATAL_FAILURE(sync_image(m)); // the sync file, before the first figures
        const Space fresh = space_of(m);
        ASSERT_NO_FATAL_FAILURE(fill());
        const Space filled = space_of(m);
        const uint64_t filled_next = fsci_now(image).next_free_sector;
        // 3 tables of 2 blocks, 8 files of 1, 4, 7, 10, 13, 16, 20 and 23 blocks each.
        constexpr uint64_t TREE_BLOCKS = 3 * (2 + 94);
        EXPECT_EQ(fresh.free - filled.free, TREE_BLOCKS);

        for (int d = 0; d < 3; ++d)
            fs::remove_all(m / ("d" + std::to_string(d)));
        EXPECT_EQ(space_of(m).free, c.comes_back ? fresh.free : filled.free);
        if (c.remount) {
            ASSERT_EQ(m.unmount(), 0) << slurp(dir / "quibfs.err");
            ASSERT_TRUE(m.mount());
            EXPECT_EQ(space_of(m).free, fresh.free);
        } else {
            ASSERT_NO_FATAL_FAILURE(sync_image(m));
            ASSERT_NO_FATAL_FAILURE(sync_image(m));
        }

        ASSERT_NO_FATAL_FAILURE(fill());
        EXPECT_EQ(space_of(m).free, filled.free - (c.comes_back ? 0 : TREE_BLOCKS));
        EXPECT_EQ(fsci_now(image).next_free_sector,
                  filled_next + (c.comes_back ? 0 : TREE_BLOCKS * BLOCK_SECTORS))
            << "the second fill took new sectors";
        EXPECT_EQ(slurp(m / "d2/f7"), content_of(0, 7, 7 * 13000 + 1));
        EXPECT_EQ(m.unmount(), 0) << slurp(dir / "quibfs.err");
        EXPECT_EQ(check_image(dir), 0);
    }
}

// A file rewritten with O_TRUNC: with -o noreuse its blocks stay with it and are written over;
// with reuse the truncation frees them and the rewrite takes blocks again. Saved the way
// editors save (fsync after the write), the file keeps to a few copies' worth of sectors;
// rewritten as fast as it goes, it may take new sectors until the syncs catch up, and on an
// image too small for 100 copies every rewrite still succeeds.
TEST(MountReuse, FileRewrittenWithTruncationStaysWithinABound)
{
    constexpr size_t SIZE = 10 * BLOCK_SIZE;
    constexpr uint64_t COPY = 10 * BLOCK_SECTORS;
    constexpr uint64_t ANY = UINT64_MAX; // up to the partition's end
    struct Case {
        const char* what;
        std::vector<std::string> options;
        uint64_t size_mb;
        bool fsync_each;
        uint64_t most_new_sectors; // next_free_sector's growth over the 100 rewrites
    };
    const Case cases[] = {
        {"noreuse", {"-o", "noreuse"}, 16, false, 0},
        {"by default, each rewrite synced", {}, 16, true, 3 * COPY},
        {"reuse asked for, on an image that holds 25 copies", {"-o", "reuse"}, 3, false, ANY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Temp_Dir dir;
        const std::string image = dir / "Korvel.img";
        format_and_load(image, '1', c.size_mb);
        reset_controller();
        Mounted_Image m(dir.path(), c.options);
        ASSERT_TRUE(m.mount());
        ASSERT_EQ(rewrite(m / "f", content_of(0, 0, SIZE), c.fsync_each), 0);
        const FSCI before = fsci_now(image);
        for (int round = 1; round <= 100; ++round)
            ASSERT_EQ(rewrite(m / "f", content_of(round, 0, SIZE), c.fsync_each), 0)
                << "round " << round;
        EXPECT_EQ(slurp(m / "f"), content_of(100, 0, SIZE));
        const FSCI after = fsci_now(image);
        EXPECT_LE(after.next_free_sector - before.next_free_sector, c.most_new_sectors);
        EXPECT_LE(after.next_free_sector, after.last_sector_index_on_partition);
        EXPECT_EQ(m.unmount(), 0) << slurp(dir / "quibfs.err");
        EXPECT_EQ(check_image(dir), 0);
    }
}

// The long run: a tree of 100 files in 10 directories rewritten 200 times, in turn by
// removing and making it again, by rewriting every file with O_TRUNC, by writing a new copy
// beside each file and renaming it over the old one, and by removing and creating each file
// (one of each directory still open while it is removed), on a 16 MiB image that holds a
// small fraction of the 200 copies. Every rewrite must succeed, the last one must read back
// exactly, and the space used at the end stays within 1.2 times what the tree itself holds.
TEST(MountReuse, TreeRewrittenTwoHundredTimesStaysWithinItsSpace)
{
    constexpr int DIRS = 10, FILES = 10, ROUNDS = 200;
    Temp_Dir dir;
    format_and_load(dir / "Korvel.img");
    reset_controller();
    Mounted_Image m(dir.path());
    ASSERT_TRUE(m.mount());
    const Space fresh = space_of(m);

    // 1 to 12000 bytes, different in every round: files shrink and grow between rounds.
    auto size_of = [](int round, int file) {
        return static_cast<size_t>((round * 7919u + static_cast<unsigned>(file) * 104729u) %
                                       12000u +
                                   1);
    };
    auto path_of = [&](int d, int f) {
        return m / ("d" + std::to_string(d) + "/f" + std::to_string(f));
    };
    auto blocks_of = [](size_t size) { return (size + BLOCK_SIZE - 1) / BLOCK_SIZE; };
    uint64_t copy_blocks = 0;
    for (int f = 0; f < DIRS * FILES; ++f)
        copy_blocks += blocks_of(size_of(0, f));
    ASSERT_GT(ROUNDS * copy_blocks, fresh.free) << "the image must not hold the copies";

    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int way = round == 0 ? 0 : round % 4;
        for (int d = 0; d < DIRS; ++d) {
            const std::string sub = m / ("d" + std::to_string(d));
            if (way == 0) {
                fs::remove_all(sub);
                ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
            }
            Fd held; // the open file removed in the fourth way, closed after its successor
            for (int f = 0; f < FILES; ++f) {
                const int file = d * FILES + f;
                const std::string path = path_of(d, f);
                const std::string data = content_of(round, file, size_of(round, file));
                if (way == 2) {
                    ASSERT_EQ(rewrite(path + ".new", data), 0) << path;
                    ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0) << path;
                    continue;
                }
                if (way == 3) {
                    if (f == 0)
                        held.reset(::open(path.c_str(), O_RDONLY));
                    ASSERT_EQ(::unlink(path.c_str()), 0) << path;
                }
                ASSERT_EQ(rewrite(path, data), 0) << path;
            }
        }
    }

    const uint64_t table_blocks = DIRS * (TABLE_SECTORS / BLOCK_SECTORS);
    uint64_t file_blocks = 0;
    for (int d = 0; d < DIRS; ++d)
        for (int f = 0; f < FILES; ++f) {
            const int file = d * FILES + f;
            const size_t size = size_of(ROUNDS - 1, file);
            file_blocks += blocks_of(size);
            ASSERT_EQ(slurp(path_of(d, f)), content_of(ROUNDS - 1, file, size)) << path_of(d, f);
        }
    ::sync();
    const uint64_t used = space_of(m).used() - fresh.used();
    RecordProperty("used_blocks", std::to_string(used));
    RecordProperty("file_blocks", std::to_string(file_blocks));
    RecordProperty("copies_the_image_holds", std::to_string(fresh.free / copy_blocks));
    EXPECT_LE(used * 10, file_blocks * 12 + table_blocks * 10)
        << used << " blocks used for files of " << file_blocks << " blocks and "
        << table_blocks << " blocks of tables";
    ASSERT_EQ(m.unmount(), 0) << slurp(dir / "quibfs.err");
    EXPECT_EQ(check_image(dir), 0);
}

// A default mount and one with -o noreuse, for the tests that show what reuse changes.
struct Reuse_Case {
    const char* what;
    std::vector<std::string> options;
    bool reuses;
};
const Reuse_Case DEFAULT_AND_NOREUSE[] = {
    {"by default", {}, true},
    {"noreuse", {"-o", "noreuse"}, false},
};

// Runs `body` on a mount of a fresh 16 MiB image in memory (some figures take a thousand
// syncs), once by default and once with -o noreuse; then unmounts it and checks the image.
template <typename Body>
void each_way(Body&& body)
{
    for (const Reuse_Case& c : DEFAULT_AND_NOREUSE) {
        SCOPED_TRACE(c.what);
        Temp_Dir dir(Temp_Place::memory);
        format_and_load(dir / "Korvel.img");
        reset_controller();
        Mounted_Image m(dir.path(), c.options);
        ASSERT_TRUE(m.mount());
        body(c, dir, m);
        EXPECT_EQ(m.unmount(), 0) << slurp(dir / "quibfs.err");
        EXPECT_EQ(check_image(dir), 0);
    }
}

// The line a mount without reuse writes when the image is full although removed files left
// space: how much, and the two ways to have it.
std::string full_line(const std::string& reusable, const std::string& image)
{
    return "quibfs: the image is full; " + reusable +
           " is reusable: mount it again with -o reuse, or unmount it and run "
           "volume_prep_tool compact " + image + "\n";
}

// An editor saves one 50 KB file a thousand times: the new text into a temporary file,
// fsync, then a rename over the old file. On a 16 MiB image, which holds about 300 copies,
// every save succeeds by default and the space used stays a few copies' worth; with -o
// noreuse the saves run out of room (the image holds the old copies), and the refusal says
// how much space is reusable and how to get it.
TEST(MountReuse, EditorSavesOfOneFileNeverFillTheImage)
{
    constexpr size_t SIZE = 50000;
    constexpr uint64_t COPY_BLOCKS = (SIZE + BLOCK_SIZE - 1) / BLOCK_SIZE;
    constexpr int SAVES = 1000;
    each_way([&](const Reuse_Case& c, const Temp_Dir& dir, const Mounted_Image& m) {
        const Space fresh = space_of(m);
        int saved = 0, error = 0;
        for (; saved < SAVES; ++saved) {
            error = rewrite(m / ".text.swp", content_of(saved, 0, SIZE), true);
            if (error == 0 && ::rename((m / ".text.swp").c_str(), (m / "text").c_str()) != 0)
                error = errno;
            if (error != 0)
                break;
        }
        if (c.reuses) {
            EXPECT_EQ(saved, SAVES) << std::strerror(error);
            EXPECT_EQ(slurp(m / "text"), content_of(SAVES - 1, 0, SIZE));
            // The file, its temporary copy, and the copies whose blocks wait for their syncs.
            EXPECT_LE(space_of(m).used() - fresh.used(), 4 * COPY_BLOCKS);
            EXPECT_EQ(slurp(dir / "quibfs.err"), "");
            return;
        }
        EXPECT_EQ(error, ENOSPC);
        EXPECT_GT(saved, 200);
        EXPECT_LT(saved, 400);
        EXPECT_EQ(slurp(m / "text"), content_of(saved - 1, 0, SIZE));
        const std::string err = slurp(dir / "quibfs.err");
        const std::string line = "quibfs: the image is full; ";
        ASSERT_NE(err.find(line), std::string::npos) << err;
        const size_t at = err.find(line) + line.size();
        const std::string reusable = err.substr(at, err.find(" is reusable", at) - at);
        EXPECT_NE(err.find(full_line(reusable, dir / "Korvel.img")), std::string::npos) << err;
        EXPECT_EQ(reusable.substr(reusable.size() - 4), " MiB") << reusable;
    });
}

// A 16 MiB image filled with files of 100 KiB until a write is refused, then emptied with
// rm -r: by default df shows the space free within 3 seconds (at once, in fact) and new
// directories and files take it; with -o noreuse df keeps it used, mkdir and a write answer
// ENOSPC, and the refusal names the reusable space (all the files held) and the ways to it.
TEST(MountReuse, FullImageEmptiedByRmIsFreeAgain)
{
    constexpr size_t FILE_SIZE = 100 * 1024;
    each_way([&](const Reuse_Case& c, const Temp_Dir& dir, const Mounted_Image& m) {
        const std::string image = dir / "Korvel.img";
        const Space fresh = space_of(m);
        const FSCI formatted = fsci_now(image);
        int files = 0, error = 0;
        for (int d = 0; error == 0; ++d) {
            const std::string sub = m / ("d" + std::to_string(d));
            if (::mkdir(sub.c_str(), 0755) != 0) {
                error = errno;
                break;
            }
            for (int f = 0; f < 15 && error == 0; ++f, ++files)
                error = rewrite(sub + "/f" + std::to_string(f), content_of(d, f, FILE_SIZE));
        }
        ASSERT_EQ(error, ENOSPC);
        ASSERT_GT(files, 130);
        EXPECT_LT(space_of(m).free, fresh.free / 50) << "the image is not full";
        const uint64_t filled_next = fsci_now(image).next_free_sector;

        for (const auto& entry : fs::directory_iterator(m.mnt()))
            fs::remove_all(entry.path());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (c.reuses && space_of(m).free < fresh.free &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const Space emptied = space_of(m);
        const int made = ::mkdir((m / "again").c_str(), 0755) == 0 ? 0 : errno;
        const int written = put(m / (made == 0 ? "again/x" : "x"), "x");
        if (c.reuses) {
            EXPECT_EQ(emptied.free, fresh.free);
            EXPECT_EQ(made, 0);
            EXPECT_EQ(written, 0);
            EXPECT_EQ(rewrite(m / "again/big", content_of(0, 0, FILE_SIZE)), 0);
            // The fill's refusal names no reusable space: there was none.
            EXPECT_EQ(slurp(dir / "quibfs.err").find("reusable"), std::string::npos);
            return;
        }
        EXPECT_LT(emptied.free, fresh.free / 50);
        EXPECT_EQ(made, ENOSPC);
        EXPECT_EQ(written, ENOSPC);
        // Everything between the master table and the next free sector was the files'.
        const uint64_t freed = filled_next - formatted.next_free_sector;
        EXPECT_NE(slurp(dir / "quibfs.err").find(full_line(shown_size(freed * SECTOR_SIZE), image)),
                  std::string::npos)
            << slurp(dir / "quibfs.err");
    });
}

// A file removed while open is read and written through its descriptor after the removal; its
// blocks stay in use until the last close and are free then (reuse is the default), and a new
// file takes them instead of new sectors.
TEST(MountReuse, FileRemovedWhileOpenGivesItsSpaceBackAtTheLastClose)
{
    Temp_Dir dir;
    const std::string image = dir / "Korvel.img";
    format_and_load(image);
    reset_controller();
    Mounted_Image m(dir.path());
    ASSERT_TRUE(m.mount());
    ASSERT_NO_FATAL_FAILURE(sync_image(m)); // the sync file, before the first figures
    const Space fresh = space_of(m);
    const std::string victim = m / "victim";
    const std::string data = content_of(0, 0, 2 * BLOCK_SIZE);
    ASSERT_EQ(rewrite(victim, data), 0);
    Fd fd(::open(victim.c_str(), O_RDWR));
    ASSERT_GE(fd.get(), 0);
    ASSERT_EQ(::unlink(victim.c_str()), 0);
    EXPECT_EQ(::access(victim.c_str(), F_OK), -1);
    ASSERT_EQ(::pwrite(fd.get(), "tail", 4, 2 * BLOCK_SIZE), 4) << std::strerror(errno);
    std::string back(2 * BLOCK_SIZE + 4, '\0');
    ASSERT_EQ(::pread(fd.get(), back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
    EXPECT_EQ(back, data + "tail");
    EXPECT_EQ(space_of(m).free, fresh.free - 3) << "the open file's blocks are in use";
    const uint64_t next_free = fsci_now(image).next_free_sector;
    fd.reset();
    // The release reaches quibfs after close(2) returns.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (space_of(m).free != fresh.free && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(space_of(m).free, fresh.free);
    ASSERT_NO_FATAL_FAILURE(sync_image(m));
    ASSERT_NO_FATAL_FAILURE(sync_image(m));
    ASSERT_EQ(rewrite(m / "new", content_of(1, 0, 3 * BLOCK_SIZE)), 0);
    EXPECT_EQ(fsci_now(image).next_free_sector, next_free) << "the new file took new sectors";
    EXPECT_EQ(slurp(m / "new"), content_of(1, 0, 3 * BLOCK_SIZE));
    EXPECT_EQ(m.unmount(), 0) << slurp(dir / "quibfs.err");
    EXPECT_EQ(check_image(dir), 0);
}

} // namespace
