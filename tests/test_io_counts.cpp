// Image I/O per request, counted on the image handle: what one write, one read and one offline
// put cost in transfers, and that runs of blocks lying one after another move in one transfer.
#include "tests/support/test_support.h"

#include <cerrno>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sys/stat.h>

#include "disk/internal.h"
#include "mount/quib_fuse.h"
#include "tools/commands.h"

using namespace quib_test;

// Shown with every failed count.
static std::ostream& operator<<(std::ostream& os, const Image_Io_Counts& c)
{
    return os << c.reads << " reads (" << c.bytes_read << " bytes), " << c.writes << " writes ("
              << c.bytes_written << " bytes), " << c.cached_reads << " reads from held tables";
}


namespace {

constexpr uint64_t B = BLOCK_SIZE;
constexpr uint64_t S = SECTOR_SIZE;

class Io_Counts : public testing::Test {
protected:
    void SetUp() override { format_and_load(image_); }
    void TearDown() override
    {
        for (fuse_file_info& fi : open_)
            quib_release("", &fi);
        reset_controller();
    }

    // Creates `path` holding `content` through the disk controller.
    void make_file(const char* path, const std::string& content)
    {
        ASSERT_EQ(quiet([&] { return quib_disk_create_entry(path, ENTRY_FILE); }), 0) << path;
        if (content.empty())
            return;
        quib_file f{};
        ASSERT_EQ(quiet([&] { return quib_disk_getattr(&f, path); }), 1);
        ASSERT_EQ(quib_disk_write_data_to_file(&f, static_cast<int>(content.size()),
                                               content.data(), 0),
                  static_cast<int>(content.size()));
    }

    // Opens `path` through the mount's callbacks, as the kernel does before reads and writes.
    fuse_file_info& open(const char* path)
    {
        open_.emplace_back();
        EXPECT_EQ(quiet([&] { return quib_open(path, &open_.back()); }), 0) << path;
        return open_.back();
    }

    // The transfers `f` makes.
    template <typename F>
    Image_Io_Counts count(F&& f)
    {
        disk->reset_counts();
        f();
        return disk->counts();
    }

    std::string contents(const char* path)
    {
        quib_file f{};
        EXPECT_EQ(quiet([&] { return quib_disk_getattr(&f, path); }), 1) << path;
        std::string out(f.size, '\0');
        EXPECT_EQ(quib_disk_read_data_from_file(&f, static_cast<int>(out.size()), out.data(), 0),
                  static_cast<int>(out.size()));
        return out;
    }

    Temp_Dir dir_;
    std::string image_ = dir_ / "Korvel.img";
    std::deque<fuse_file_info> open_;
};

// A write through an open file reads its entry once (from its table, which the lookup left in
// the table cache), then stores its blocks, the FSCI when it allocates and the entry: blocks
// that lie one after another go in one transfer, and a block is read first only when it holds
// bytes of the file that the write keeps.
TEST_F(Io_Counts, WritesThroughAnOpenFile)
{
    struct Case {
        const char* what;
        uint64_t old_size, pos, len;
        uint64_t reads, writes, bytes_written;
    } cases[] = {
        {"appending one whole new block", B, B, B, 0, 3, S + B + S},
        {"appending part of a new block", B, B, 100, 0, 3, S + B + S},
        {"a new block after a passed-over one", B, 2 * B, B, 0, 3, S + 2 * B + S},
        {"into the block an empty file got at creation", 0, 0, 100, 0, 2, B + S},
        {"a whole file in one request", 0, 0, MAX_FILE_SIZE, 0, 3, S + MAX_FILE_SIZE + S},
        {"appending inside the last block", 5000, 5000, 100, 1, 2, B + S},
        {"over the middle of a block", 3 * B, 100, 10, 1, 2, B + S},
        {"over two whole blocks", 3 * B, 0, 2 * B, 0, 2, 2 * B + S},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = "/f" + std::to_string(n++);
        const std::string old = pattern(c.old_size, 1);
        make_file(path.c_str(), old);
        fuse_file_info& fi = open(path.c_str());
        const std::string data = pattern(c.len, 2);
        int written = 0;
        const Image_Io_Counts io = count(
            [&] { written = quib_write("", data.data(), data.size(), static_cast<off_t>(c.pos), &fi); });
        ASSERT_EQ(written, static_cast<int>(c.len));
        EXPECT_EQ(io.reads, c.reads) << io;
        EXPECT_EQ(io.cached_reads, 1u) << io;
        EXPECT_EQ(io.writes, c.writes) << io;
        EXPECT_EQ(io.bytes_written, c.bytes_written) << io;
        EXPECT_EQ(contents(path.c_str()), overwrite(old, c.pos, data));
    }
}

// A read through an open file reads its entry (from the table cache), then each run of blocks
// in one transfer.
TEST_F(Io_Counts, ReadsThroughAnOpenFile)
{
    const std::string content = pattern(MAX_FILE_SIZE - 10, 3);
    make_file("/f", content);
    struct Case {
        const char* what;
        uint64_t pos, len;
    } cases[] = {
        {"one block", B, B},
        {"part of one block", 100, 10},
        {"across a block boundary", B - 6, 20},
        {"the whole file", 0, MAX_FILE_SIZE},
        {"the partial last block", MAX_FILE_SIZE - B, B},
    };
    fuse_file_info& fi = open("/f");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out(c.len, '\0');
        int got = 0;
        const Image_Io_Counts io = count(
            [&] { got = quib_read("", out.data(), out.size(), static_cast<off_t>(c.pos), &fi); });
        const std::string want = content.substr(c.pos, c.len);
        ASSERT_EQ(got, static_cast<int>(want.size()));
        EXPECT_EQ(out.substr(0, want.size()), want);
        EXPECT_EQ(io.reads, 1u) << io;
        EXPECT_EQ(io.cached_reads, 1u) << io;
        EXPECT_EQ(io.writes, 0u) << io;
    }
}

// The mount's callbacks around one file at depth 4 (/a/b/c/NAME): creating and opening in
// one request reads each table on the way once and writes the FSCI and the entry; the
// attributes of an open file come from its entry alone; a closed file's entry is cleared
// unread, an open file's is read once so that the file lives on in memory. Every one of
// these tables and entries comes from the table cache: none is read from the image again.
TEST_F(Io_Counts, FileCallbacksAtDepthFour)
{
    for (const char* d : {"/a", "/a/b", "/a/b/c"})
        ASSERT_EQ(quiet([&] { return quib_disk_create_entry(d, ENTRY_DIRECTORY); }), 0);
    make_file("/a/b/c/closed", pattern(3000, 1));
    make_file("/a/b/c/open", pattern(6000, 2));
    fuse_file_info& kept = open("/a/b/c/open");
    fuse_file_info& made = open_.emplace_back();
    fuse_file_info again{};
    fuse_file_info excl{};
    excl.flags = O_WRONLY | O_CREAT | O_EXCL;
    again.flags = O_WRONLY | O_CREAT | O_TRUNC;
    struct stat st {};

    struct Case {
        const char* what;
        std::function<int()> call;
        int result;
        uint64_t tables, entries, writes;
    } cases[] = {
        {"create and open", [&] { return quib_create("/a/b/c/new", S_IFREG | 0644, &made); }, 0,
         4, 0, 2},
        {"attributes of the open new file", [&] { return quib_fgetattr("/a/b/c/new", &st, &made); },
         0, 0, 1, 0},
        {"create of an existing name with O_EXCL",
         [&] { return quib_create("/a/b/c/open", S_IFREG | 0644, &excl); }, -EEXIST, 4, 0, 0},
        // The creation finds the name, the open looks it up, the truncate reads its entry;
        // it writes zeros over the block the file keeps, then the entry.
        {"create of an existing name with O_TRUNC",
         [&] { return quib_create("/a/b/c/closed", S_IFREG | 0644, &again); }, 0, 8, 1, 2},
        {"removal of a missing name", [&] { return quib_unlink("/a/b/c/none"); }, -ENOENT, 4, 0,
         0},
        {"removal of an open file", [&] { return quib_unlink("/a/b/c/open"); }, 0, 4, 1, 1},
        {"attributes of an open file whose entry is gone",
         [&] { return quib_fgetattr("/a/b/c/open", &st, &kept); }, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int rc = 0;
        const Image_Io_Counts io = count([&] { rc = quiet(c.call); });
        ASSERT_EQ(rc, c.result);
        EXPECT_EQ(io.cached_reads, c.tables + c.entries) << io;
        EXPECT_EQ(io.reads, 0u) << io;
        EXPECT_EQ(io.writes, c.writes) << io;
    }
    // The open file keeps its bytes and size once its entry is gone; the truncated one is empty.
    EXPECT_EQ(st.st_size, 6000);
    std::string out(6000, '\0');
    EXPECT_EQ(quib_read("", out.data(), out.size(), 0, &kept), 6000);
    EXPECT_EQ(out, pattern(6000, 2));
    quib_release("", &again);
    EXPECT_EQ(contents("/a/b/c/closed"), "");

    // The attributes of an open file follow writes through another handle and a rename.
    const std::string data = pattern(5000, 3);
    fuse_file_info& other = open("/a/b/c/new");
    ASSERT_EQ(quib_write("", data.data(), data.size(), 0, &other), 5000);
    ASSERT_EQ(quiet([] { return quib_rename("/a/b/c/new", "/a/moved"); }), 0);
    Image_Io_Counts io = count([&] { EXPECT_EQ(quiet([&] { return quib_fgetattr("/x", &st, &made); }), 0); });
    EXPECT_EQ(st.st_size, 5000);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_blocks, 2 * BLOCK_SECTORS);
    EXPECT_EQ(io.cached_reads, 1u) << io;
    EXPECT_EQ(io.reads, 0u) << io;

    // A closed file's entry is cleared without being read.
    io = count([&] { EXPECT_EQ(quiet([] { return quib_unlink("/a/b/c/closed"); }), 0); });
    EXPECT_EQ(io.cached_reads, 4u) << io;
    EXPECT_EQ(io.reads, 0u) << io;
    EXPECT_EQ(io.writes, 1u) << io;
    EXPECT_EQ(quiet([&] { return quib_getattr("/a/b/c/closed", &st); }), -ENOENT);
}

// A new directory's table must read as 16 free slots. Where the image holds a hole (a freshly
// formatted image's free area), it does already: mkdir writes the FSCI and the entry only.
// Where the free area holds bytes, zeros or not, they are overwritten. Either way the new
// table is held, so that the lookups that follow a mkdir read nothing from the image.
TEST_F(Io_Counts, MkdirWritesANewTableOnlyWhereTheImageHoldsBytes)
{
    struct Case {
        const char* what;
        char fill; // what the free area holds at the new table; 0 with `hole`: nothing
        bool hole;
        uint64_t writes, bytes_written;
    } cases[] = {
        {"a hole", 0, true, 2, 2 * S},
        {"written zeros", 0, false, 3, 2 * S + DIRECTORY_SIZE},
        {"junk", '\x5a', false, 3, 2 * S + DIRECTORY_SIZE},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string d = "/d" + std::to_string(n++);
        const quib_sector_offset table = p_control.fsci.next_free_sector;
        if (!c.hole) {
            const std::string bytes(DIRECTORY_SIZE, c.fill);
            write_bytes(image_, table * S, bytes.data(), bytes.size());
        }
        const Image_Io_Counts io =
            count([&] { ASSERT_EQ(quiet([&] { return quib_mkdir(d.c_str(), 0755); }), 0); });
        EXPECT_EQ(io.writes, c.writes) << io;
        EXPECT_EQ(io.bytes_written, c.bytes_written) << io;
        EXPECT_EQ(io.reads, 0u) << io;
        EXPECT_EQ(read_bytes(image_, table * S, DIRECTORY_SIZE), std::vector<char>(DIRECTORY_SIZE))
            << "the new table does not read as zeros";
        // The new directory is empty, and looking into it reads nothing from the image.
        struct stat st {};
        const std::string inside = d + "/none";
        const Image_Io_Counts lookup = count(
            [&] { EXPECT_EQ(quiet([&] { return quib_getattr(inside.c_str(), &st); }), -ENOENT); });
        EXPECT_EQ(lookup.reads, 0u) << lookup;
        quib_file made{};
        EXPECT_EQ(quiet([&] { return quib_disk_create_entry((d + "/f").c_str(), ENTRY_FILE); }), 0);
        EXPECT_EQ(quiet([&] { return quib_disk_getattr(&made, (d + "/f").c_str()); }), 1);
        EXPECT_EQ(made.table_entry_sector_index, table) << "the new file took slot 0";
    }
}

// A lookup reads each table on its path from the image the first time only, also on a
// read-only open, which walks no tree at the load; more tables than the cache holds are read
// again when they come back, and the cache never holds more than its bound.
TEST_F(Io_Counts, LookupsReadEachTableFromTheImageOnce)
{
    for (const char* d : {"/a", "/a/b", "/a/b/c"})
        ASSERT_EQ(quiet([&] { return quib_disk_create_entry(d, ENTRY_DIRECTORY); }), 0);
    make_file("/a/b/c/f", "x");
    reset_controller();
    ASSERT_EQ(quib_disk_open_image(image_.c_str(), Image_Access::read_only), 0);
    ASSERT_EQ(quib_disk_load_disk(), 1);
    struct stat st {};
    const uint64_t first[] = {3, 0}; // a, b and c; the load read the master table
    for (uint64_t tables : first) {
        const Image_Io_Counts io =
            count([&] { ASSERT_EQ(quiet([&] { return quib_getattr("/a/b/c/f", &st); }), 0); });
        EXPECT_EQ(io.reads, tables) << io;
        EXPECT_EQ(io.cached_reads, 4 - tables) << io;
    }
    reset_controller();

    // More directories than the cache holds tables, each looked up twice in a row, then all
    // again: the second lookup is answered from memory, the round after reads them again.
    ASSERT_EQ(open_and_load(image_), 1);
    const size_t dirs = Table_Cache::CAPACITY + 8;
    for (size_t i = 0; i < dirs; ++i) {
        const std::string d = "/a/d" + std::to_string(i % 15) + "/" + std::to_string(i / 15);
        if (i < 15) {
            const std::string parent = "/a/d" + std::to_string(i);
            ASSERT_EQ(quiet([&] { return quib_mkdir(parent.c_str(), 0755); }), 0);
        }
        ASSERT_EQ(quiet([&] { return quib_mkdir(d.c_str(), 0755); }), 0);
    }
    for (int round = 0; round < 2; ++round) {
        uint64_t from_image = 0;
        for (size_t i = 0; i < dirs; ++i) {
            const std::string d =
                "/a/d" + std::to_string(i % 15) + "/" + std::to_string(i / 15) + "/none";
            for (int again = 0; again < 2; ++again) {
                const Image_Io_Counts io = count(
                    [&] { ASSERT_EQ(quiet([&] { return quib_getattr(d.c_str(), &st); }), -ENOENT); });
                if (again) {
                    EXPECT_EQ(io.reads, 0u) << d << ": " << io;
                }
                from_image += io.reads;
            }
            EXPECT_LE(disk->table_cache().held(), Table_Cache::CAPACITY);
        }
        EXPECT_GE(from_image, dirs - Table_Cache::CAPACITY) << "round " << round;
    }
}

// Blocks of files written in turns do not lie one after another: each run gets its own
// transfer, and the bytes land in the right blocks.
TEST_F(Io_Counts, ScatteredBlocksMoveRunByRun)
{
    make_file("/a", "");
    make_file("/b", "");
    fuse_file_info& a = open("/a");
    fuse_file_info& b = open("/b");
    for (uint64_t k = 1; k < 4; ++k) {
        const std::string block(B, static_cast<char>('a' + k));
        ASSERT_EQ(quib_write("", block.data(), B, static_cast<off_t>(k * B), &a), int{B});
        ASSERT_EQ(quib_write("", block.data(), B, static_cast<off_t>(k * B), &b), int{B});
    }
    const std::string whole = pattern(4 * B, 4);
    int written = 0;
    Image_Io_Counts io =
        count([&] { written = quib_write("", whole.data(), whole.size(), 0, &a); });
    ASSERT_EQ(written, static_cast<int>(whole.size()));
    // Each of a's blocks lies apart from the next: one of b's came between them.
    EXPECT_EQ(io.writes, 4u + 1u) << io;
    EXPECT_EQ(io.bytes_written, 4 * B + S) << io;
    EXPECT_EQ(contents("/a"), whole);

    std::string out(4 * B, '\0');
    io = count([&] { written = quib_read("", out.data(), out.size(), 0, &a); });
    EXPECT_EQ(written, static_cast<int>(out.size()));
    EXPECT_EQ(out, whole);
    EXPECT_EQ(io.reads, 4u) << io;
    EXPECT_EQ(io.cached_reads, 1u) << io;
}

// The offline put of a file makes the same few transfers whatever its size, its data going
// in one transfer; put -r of a tree makes the same number whatever its files' sizes: its new
// tables and blocks go out together, the control sector is saved once, and the directory it
// lands in gets its entry in one write.
TEST_F(Io_Counts, OfflinePutWritesItsDataInOneTransfer)
{
    reset_controller();
    auto writes_of_put = [&](uint64_t blocks, bool tree) {
        Temp_Dir host;
        const std::string image = host / "k.img";
        EXPECT_EQ(create_file_system(image.c_str(), "1", 4), 0);
        std::string source = host / "file";
        if (tree) {
            source = host / "tree";
            for (const char* d : {"tree/x", "tree/x/y", "tree/z"})
                std::filesystem::create_directories(host / d);
            for (const char* f : {"tree/1", "tree/x/2", "tree/x/y/3", "tree/x/y/4", "tree/z/5"}) {
                const std::string bytes = pattern(blocks * B - 7, 5);
                write_file(host / f, {bytes.begin(), bytes.end()});
            }
        } else {
            const std::string bytes = pattern(blocks * B, 5);
            write_file(source, {bytes.begin(), bytes.end()});
        }
        int rc = 0;
        capture_stdout([&] { rc = command_put(image, source, "/", tree); });
        EXPECT_EQ(rc, 0);
        const Image_Io_Counts io = disk ? disk->counts() : Image_Io_Counts{};
        reset_controller();
        return io;
    };
    for (bool tree : {false, true}) {
        SCOPED_TRACE(tree ? "put -r" : "put");
        const Image_Io_Counts two = writes_of_put(2, tree);
        for (uint64_t blocks : {3u, 14u, 27u}) {
            SCOPED_TRACE(testing::Message() << blocks << " blocks");
            const Image_Io_Counts io = writes_of_put(blocks, tree);
            EXPECT_EQ(io.writes, two.writes) << io;
            EXPECT_EQ(io.bytes_written - two.bytes_written,
                      (blocks - 2) * B * (tree ? 5 : 1)) << io;
        }
        // The data (a tree's tables and blocks, under 1 MiB, lie one after another), then the
        // control sector, then the one new entry of the directory copied into.
        EXPECT_EQ(two.writes, 3u) << two;
    }
}

} // namespace
