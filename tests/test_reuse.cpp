// Reuse of freed sectors: which runs come back, when (two syncs after the freeing write, at
// once for runs found at the start), in what order (lowest first), that they read as zeros,
// and that with reuse off nothing changes; then the tool's --reuse and its figures.
#include "tests/support/test_support.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <sys/stat.h>
#include <span>
#include <vector>

#include "disk/internal.h"
#include "rescue/check.h"
#include "rescue/unreferenced.h"

using namespace quib_test;

namespace {

constexpr uint64_t B = BLOCK_SIZE;

class Reuse : public testing::Test {
protected:
    void SetUp() override { format_and_load(image_); }
    void TearDown() override { reset_controller(); }

    quib_file look(const std::string& path)
    {
        quib_file f{};
        EXPECT_EQ(quiet([&] { return quib_disk_getattr(&f, path.c_str()); }), 1) << path;
        return f;
    }

    // A file of `bytes` bytes of a pattern (its first block taken at creation).
    quib_file make_file(const std::string& path, size_t bytes, unsigned salt = 1)
    {
        EXPECT_EQ(quiet([&] { return quib_disk_create_entry(path.c_str(), ENTRY_FILE); }), 0)
            << path;
        quib_file f = look(path);
        if (bytes > 0) {
            const std::string data = pattern(bytes, salt);
            EXPECT_EQ(quib_disk_write_data_to_file(&f, static_cast<int>(bytes), data.data(), 0),
                      static_cast<int>(bytes));
        }
        return f;
    }

    void make_dir(const std::string& path)
    {
        EXPECT_EQ(quiet([&] { return quib_disk_create_entry(path.c_str(), ENTRY_DIRECTORY); }), 0)
            << path;
    }

    // The sectors a file's or directory's entry names, as runs of 8 (blocks) or 16 (a table).
    static std::set<quib_sector_offset> space_of(const quib_file& f)
    {
        std::set<quib_sector_offset> s;
        for (quib_sector_offset p : f.data_pointer)
            if (p != 0)
                s.insert(p);
        return s;
    }

    // Closes and reloads the image (what a new session finds).
    void reload()
    {
        reset_controller();
        ASSERT_EQ(open_and_load(image_), 1);
    }

    void enable()
    {
        ASSERT_EQ(quib_disk_enable_reuse(), 0);
        ASSERT_TRUE(quib_disk_reuse_enabled());
    }

    // Two syncs: everything freed so far becomes reusable.
    static void settle()
    {
        ASSERT_EQ(quib_disk_sync(), 0);
        ASSERT_EQ(quib_disk_sync(), 0);
        EXPECT_EQ(quib_disk_reuse_figures().waiting, 0u);
    }

    // One new block, as a file's write takes it.
    static quib_sector_offset take_block()
    {
        quib_sector_offset slots[DATA_POINTERS] = {};
        EXPECT_EQ(get_free_sectors(1, slots), 0);
        return slots[0];
    }

    bool zeros_on_image(quib_sector_offset first, uint32_t sectors)
    {
        const std::vector<char> bytes = read_bytes(image_, first * SECTOR_SIZE, sectors * SECTOR_SIZE);
        return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
    }

    static uint64_t unreferenced()
    {
        uint64_t n = 0;
        EXPECT_EQ(quib_disk_count_unreferenced(n), 0);
        return n;
    }

    static bool clean()
    {
        Check_Report report;
        const int rc = quib_disk_check(report);
        for (const Check_Problem& p : report.problems)
            ADD_FAILURE() << p.line([](std::string_view s) { return std::string(s); });
        return rc == 0;
    }

    Temp_Dir dir_;
    std::string image_ = dir_ / "Korvel.img";
};

TEST_F(Reuse, RunsFoundAtTheStartAreReusableAtOnceLowestFirstAndReadAsZeros)
{
    // Left behind by a session without reuse: a two-block file, a directory's table and a
    // one-block file, with live files between them.
    const auto a = space_of(make_file("/a", 2 * B, 1)); // 2 blocks, following one another
    make_file("/keep1", 10, 2);
    make_dir("/d");
    const auto d_table = look("/d").data_pointer[0];
    make_file("/keep2", 10, 3);
    const auto c = space_of(make_file("/c", 100, 4));
    quib_file fa = look("/a"), fc = look("/c");
    ASSERT_EQ(quib_disk_delete_entry(&fa), 1);
    ASSERT_EQ(quib_disk_delete_entry(&fc), 1);
    ASSERT_EQ(quiet([] { return quib_disk_delete_directory("/d"); }), 0);
    reload();
    EXPECT_EQ(unreferenced(), 16u + 16u + 8u);
    EXPECT_FALSE(zeros_on_image(*a.begin(), 16)) << "the deleted file's bytes are still there";

    const uint64_t next_free = p_control.fsci.next_free_sector;
    enable();
    EXPECT_EQ(quib_disk_reuse_figures().reusable, 40u);
    EXPECT_EQ(quib_disk_reuse_figures().waiting, 0u);
    // A table needs 16 sectors in one run: the lowest such run is the old file's two blocks.
    EXPECT_EQ(get_free_sectors_table(), static_cast<int64_t>(*a.begin()));
    EXPECT_TRUE(zeros_on_image(*a.begin(), 16));
    // Blocks: the lowest runs first, then the free area.
    EXPECT_EQ(take_block(), d_table);
    EXPECT_EQ(take_block(), d_table + 8);
    EXPECT_EQ(take_block(), *c.begin());
    EXPECT_TRUE(zeros_on_image(d_table, 16));
    EXPECT_TRUE(zeros_on_image(*c.begin(), 8));
    EXPECT_EQ(p_control.fsci.next_free_sector, next_free) << "the free area was not touched";
    EXPECT_EQ(take_block(), next_free);
    EXPECT_EQ(read_fsci_from_image().next_free_sector, next_free + 8);
    EXPECT_EQ(read_fsci_from_image().next_sector_reuse_pointer, 0u);
}

TEST_F(Reuse, FreedBlocksComeBackOnlyAfterTwoSyncsZeroedAfterTheFirst)
{
    enable();
    quib_file x = make_file("/x", 100);
    const quib_sector_offset block = x.data_pointer[0];
    ASSERT_EQ(quib_disk_delete_entry(&x), 1);
    EXPECT_EQ(quib_disk_reuse_figures().waiting, 8u);
    EXPECT_EQ(quib_disk_reuse_figures().reusable, 0u);
    EXPECT_FALSE(zeros_on_image(block, 8)) << "nothing is zeroed before the freeing is synced";
    // The tick syncs at most once a second: not right after the start.
    quib_disk_reuse_tick();
    EXPECT_FALSE(zeros_on_image(block, 8));
    EXPECT_NE(take_block(), block);

    ASSERT_EQ(quib_disk_sync(), 0);
    EXPECT_TRUE(zeros_on_image(block, 8));
    EXPECT_EQ(quib_disk_reuse_figures().waiting, 8u) << "the zeros are not durable yet";
    EXPECT_NE(take_block(), block);

    ASSERT_EQ(quib_disk_sync(), 0);
    EXPECT_EQ(quib_disk_reuse_figures().reusable, 8u);
    EXPECT_EQ(take_block(), block);
    EXPECT_EQ(quib_disk_reuse_figures().reusable, 0u);
}

// Every way a file or directory gives up its space, each on a fresh image with reuse on: what
// is freed (nothing while a file is still open), and that exactly those runs come back.
TEST_F(Reuse, EachFreeingPathFreesExactlyTheSpaceNoLongerReferenced)
{
    using Blocks = std::set<quib_sector_offset>;
    auto table_of = [this](const std::string& dir) {
        const quib_sector_offset t = look(dir).data_pointer[0];
        return Blocks{t, t + 8};
    };
    struct Case {
        const char* what;
        // Makes the tree and does the freeing; answers the blocks (8-sector runs) that must
        // come back. `later` receives what must happen first (a last close), when anything.
        std::function<Blocks(std::function<void()>& later)> act;
    };
    std::vector<quib_file> held; // open files of a case
    const std::vector<Case> cases = {
        {"unlink of a closed file",
         [&](auto&) {
             quib_file f = make_file("/f", 3 * B);
             const Blocks s = space_of(f);
             EXPECT_EQ(quib_disk_delete_entry(&f), 1);
             return s;
         }},
        {"unlink of an open file: at its last close",
         [&](auto& later) {
             quib_file f = make_file("/f", 3 * B);
             held.assign(2, look("/f"));
             for (quib_file& h : held)
                 EXPECT_EQ(quib_disk_open_file(&h), 0);
             EXPECT_EQ(quib_disk_delete_entry(&f), 1);
             quib_disk_close_file(&held[0]);
             later = [&] { quib_disk_close_file(&held[1]); };
             return space_of(f);
         }},
        {"truncation that shrinks: the slots wholly past the end",
         [&](auto&) {
             quib_file f = make_file("/f", 3 * B);
             EXPECT_GE(quib_disk_truncate_file(&f, B + 1), 0);
             const Table_Entry e = read_entry_from_image(f.table_entry_sector_index);
             EXPECT_EQ(e.file_size, B + 1);
             EXPECT_NE(e.data_pointer[1], 0u);
             EXPECT_EQ(e.data_pointer[2], 0u) << "the slot past the end is cleared on the image";
             return Blocks{f.data_pointer[0] + 16};
         }},
        {"truncation of an open file whose entry is gone: at once",
         [&](auto&) {
             quib_file f = make_file("/f", 3 * B);
             held.assign(1, look("/f"));
             EXPECT_EQ(quib_disk_open_file(&held[0]), 0);
             EXPECT_EQ(quib_disk_delete_entry(&f), 1);
             EXPECT_GE(quib_disk_truncate_file(&held[0], 0), 0);
             quib_disk_close_file(&held[0]);
             return space_of(f);
         }},
        {"rename over a closed file",
         [&](auto&) {
             make_file("/a", 2 * B, 1);
             const Blocks b = space_of(make_file("/b", 3 * B, 2));
             EXPECT_EQ(quiet([] { return quib_disk_rename_file("/a", "/b"); }), 0);
             return b;
         }},
        {"rename over an open file: at its last close",
         [&](auto& later) {
             make_file("/a", 2 * B, 1);
             const Blocks b = space_of(make_file("/b", 3 * B, 2));
             held.assign(1, look("/b"));
             EXPECT_EQ(quib_disk_open_file(&held[0]), 0);
             EXPECT_EQ(quiet([] { return quib_disk_rename_file("/a", "/b"); }), 0);
             later = [&] { quib_disk_close_file(&held[0]); };
             return b;
         }},
        {"rename over an empty directory",
         [&](auto&) {
             make_dir("/d1");
             make_dir("/d2");
             const Blocks t = table_of("/d2");
             EXPECT_EQ(quiet([] { return quib_disk_rename_file("/d1", "/d2"); }), 0);
             return t;
         }},
        {"rmdir",
         [&](auto&) {
             make_dir("/d");
             const Blocks t = table_of("/d");
             EXPECT_EQ(quiet([] { return quib_disk_delete_directory("/d"); }), 0);
             return t;
         }},
        {"rename to a new name takes nothing and frees nothing",
         [&](auto&) {
             make_dir("/d");
             make_file("/d/f", 10);
             const FSCI before = p_control.fsci;
             EXPECT_EQ(quiet([] { return quib_disk_rename_file("/d", "/e"); }), 0);
             EXPECT_EQ(quiet([] { return quib_disk_rename_file("/e/f", "/g"); }), 0);
             EXPECT_EQ(p_control.fsci.next_free_sector, before.next_free_sector);
             EXPECT_EQ(p_control.fsci.next_uniqe_id, before.next_uniqe_id);
             EXPECT_EQ(look("/g").file_id, 2u);
             return Blocks{};
         }},
        {"replacing a file's contents: the old blocks",
         [&](auto&) {
             quib_file f = make_file("/f", 3 * B);
             const Blocks old = space_of(f);
             const std::string data = pattern(100, 9);
             EXPECT_EQ(quib_disk_replace_file_contents(&f, std::as_bytes(std::span(data))), 0);
             EXPECT_EQ(look("/f").size, 100u);
             return old;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        format_and_load(image_);
        enable();
        std::function<void()> later;
        const Blocks expected = c.act(later);
        if (later) {
            EXPECT_EQ(quib_disk_reuse_figures().waiting, 0u) << "freed while still open";
            later();
        }
        held.clear();
        EXPECT_EQ(quib_disk_reuse_figures().waiting, expected.size() * 8);
        EXPECT_EQ(unreferenced(), expected.size() * 8);
        EXPECT_TRUE(clean());
        settle();
        Blocks back;
        while (quib_disk_reuse_figures().reusable > 0)
            back.insert(take_block());
        EXPECT_EQ(back, expected);
    }
}

// A write that fails after taking blocks gives them back, and its handle forgets them.
TEST_F(Reuse, BlocksOfAFailedWriteAreFreed)
{
    make_file("/old", 2 * B);
    quib_file old = look("/old");
    ASSERT_EQ(quib_disk_delete_entry(&old), 1);
    make_file("/f", 0);
    reload();
    enable();
    quib_file f = look("/f");
    // Writes past the reused blocks' start fail; the allocator's own state needs no write.
    disk->set_write_limit(old.data_pointer[0] * SECTOR_SIZE);
    const std::string data = pattern(3 * B);
    EXPECT_LT(quib_disk_write_data_to_file(&f, static_cast<int>(data.size()), data.data(), 0), 0);
    disk->set_write_limit(UINT64_MAX);
    EXPECT_EQ(f.data_pointer[1], 0u);
    EXPECT_EQ(read_entry_from_image(f.table_entry_sector_index).data_pointer[1], 0u);
    EXPECT_EQ(quib_disk_reuse_figures().waiting, 16u);
    settle();
    EXPECT_EQ(quib_disk_reuse_figures().reusable, 16u);
    EXPECT_TRUE(clean());
}

// With the free area used up, space still waiting for its syncs is had by forcing them.
TEST_F(Reuse, AFullFreeAreaForcesTheSyncsInsteadOfFailing)
{
    enable();
    quib_file f = make_file("/f", 4 * B);
    make_dir("/d");
    // The free area ends here.
    p_control.fsci.last_sector_index_on_partition = p_control.fsci.next_free_sector;
    ASSERT_EQ(quib_disk_delete_entry(&f), 1);
    ASSERT_EQ(quiet([] { return quib_disk_delete_directory("/d"); }), 0);
    ASSERT_EQ(quib_disk_reuse_figures().waiting, 48u);
    make_dir("/e"); // its table
    quib_file g = make_file("/g", 4 * B);
    EXPECT_EQ(g.size, 4 * B);
    EXPECT_EQ(quib_disk_reuse_figures().reusable + quib_disk_reuse_figures().waiting, 0u);
    EXPECT_EQ(quiet([] { return quib_disk_create_entry("/h", ENTRY_DIRECTORY); }), -ENOSPC);
    EXPECT_TRUE(clean());
}

// One sequence of operations over every freeing path. With reuse off it writes exactly the
// bytes it wrote before reuse existed (the hash of the image those builds made), but for the
// bytes that truncations cut away, which are zeros now; with reuse on it checks clean and
// takes less of the free area.
uint64_t run_sequence(const std::string& image, bool reuse)
{
    auto look = [](const char* p) {
        quib_file f{};
        EXPECT_EQ(quib_disk_getattr(&f, p), 1) << p;
        return f;
    };
    auto wr = [](quib_file& f, size_t pos, size_t n, char c) {
        const std::string d(n, c);
        EXPECT_EQ(quib_disk_write_data_to_file(&f, static_cast<int>(n), d.data(), pos),
                  static_cast<int>(n));
    };
    reset_controller();
    EXPECT_EQ(create_file_system(image.c_str(), "1", 4), 0);
    EXPECT_EQ(open_and_load(image), 1);
    if (reuse) {
        EXPECT_EQ(quib_disk_enable_reuse(), 0);
    }
    quiet([&] {
        quib_disk_create_entry("/a", ENTRY_FILE);
        quib_file a = look("/a");
        wr(a, 0, 3 * 4096 + 10, 'a');
        quib_disk_truncate_file(&a, 100);
        wr(a, 9000, 50, 'x');
        quib_disk_create_entry("/d", ENTRY_DIRECTORY);
        quib_disk_create_entry("/d/b", ENTRY_FILE);
        quib_file b = look("/d/b");
        wr(b, 0, 5000, 'b');
        quib_file open_b = look("/d/b");
        quib_disk_open_file(&open_b);
        EXPECT_EQ(quib_disk_rename_file("/a", "/d/b"), 0);
        wr(open_b, 6000, 10, 'o');
        quib_disk_close_file(&open_b);
        EXPECT_EQ(quib_disk_rename_file("/d/b", "/e"), 0);
        // Two syncs: what was freed so far can come back (they write nothing).
        EXPECT_EQ(quib_disk_sync(), 0);
        EXPECT_EQ(quib_disk_sync(), 0);
        quib_disk_create_entry("/d2", ENTRY_DIRECTORY);
        EXPECT_EQ(quib_disk_rename_file("/d2", "/d"), 0);
        quib_file e = look("/e");
        const std::string n(7000, 'n');
        EXPECT_EQ(quib_disk_replace_file_contents(&e, std::as_bytes(std::span(n))), 0);
        quib_file e2 = look("/e");
        quib_disk_open_file(&e2);
        quib_disk_delete_entry(&e2);
        wr(e2, 0, 20000, 'z');
        quib_disk_truncate_file(&e2, 10);
        quib_disk_close_file(&e2);
        EXPECT_EQ(quib_disk_delete_directory("/d"), 0);
        quib_disk_create_entry("/f", ENTRY_FILE);
        quib_file f = look("/f");
        wr(f, 0, 4096 * 5, 'f');
        return 0;
    });
    EXPECT_EQ(quib_disk_sync(), 0);
    const uint64_t next_free = p_control.fsci.next_free_sector;
    reset_controller();
    uint64_t h = 1469598103934665603ull; // FNV-1a
    for (char c : read_file(image)) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;
    }
    return reuse ? next_free : h;
}

TEST_F(Reuse, WithReuseOffEveryByteIsAsBefore)
{
    EXPECT_EQ(run_sequence(image_, false), 0x139d2d0d32aa23d3ull);
    const uint64_t next_without = [&] {
        EXPECT_EQ(open_and_load(image_), 1);
        return p_control.fsci.next_free_sector;
    }();
    const uint64_t next_with = run_sequence(image_, true);
    EXPECT_LT(next_with, next_without);
    ASSERT_EQ(open_and_load(image_), 1);
    EXPECT_TRUE(clean());
}

// ---------------------------------------------------------------- the tool

class Tool_Reuse : public testing::Test {
public:
    void SetUp() override
    {
        ASSERT_EQ(tool({"format", "t.img", "--size-mb", "4"}), 0) << tool.err;
        ASSERT_EQ(put(dir_ / "f1", pattern(3 * B + 5, 1)), 0);
        ASSERT_EQ(put(dir_ / "f2", pattern(2 * B, 2)), 0);
        ASSERT_EQ(put(dir_ / "s", "small"), 0);
        ASSERT_EQ(::mkdir((dir_ / "tree").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((dir_ / "tree/sub").c_str(), 0755), 0);
        ASSERT_EQ(put(dir_ / "tree/x", pattern(B + 1, 3)), 0);
        ASSERT_EQ(put(dir_ / "tree/sub/y", pattern(5 * B, 4)), 0);
    }

    FSCI fsci()
    {
        EXPECT_EQ(open_and_load(image_), 1);
        const FSCI f = p_control.fsci;
        reset_controller();
        return f;
    }

    void expect_clean()
    {
        EXPECT_EQ(tool({"check", "t.img"}), 0) << tool.out << tool.err;
    }

    std::string content(const std::string& path)
    {
        EXPECT_EQ(tool({"get", "t.img", path, "-"}), 0) << tool.err;
        return tool.out;
    }

    Temp_Dir dir_;
    std::string image_ = dir_ / "t.img";
    Tool_Runner tool{dir_};
};

// Each writing verb with --reuse takes space that removed or replaced entries left, lowest
// first, and frees what it replaces; the image checks clean and reads back.
TEST_F(Tool_Reuse, WritingVerbsReuseFreedSpace)
{
    struct Case {
        const char* what;
        std::vector<std::vector<std::string>> before; // without --reuse
        std::vector<std::string> command;             // run with --reuse
        uint64_t grows;                               // sectors taken from the free area
        uint64_t left;                                // unreferenced sectors afterwards
        std::function<void(Tool_Reuse&)> verify;
    };
    const std::vector<Case> cases = {
        {"put of a new file",
         {{"put", "t.img", "f1", "/a"}, {"rm", "t.img", "/a"}},
         {"put", "t.img", "f2", "/b"},
         0,
         16,
         [](Tool_Reuse& t) { EXPECT_EQ(t.content("/b"), pattern(2 * B, 2)); }},
        {"put of a file into blocks that lie apart",
         {{"put", "t.img", "s", "/a"},
          {"put", "t.img", "s", "/k1"},
          {"put", "t.img", "s", "/b"},
          {"put", "t.img", "s", "/k2"},
          {"rm", "t.img", "/a"},
          {"rm", "t.img", "/b"}},
         {"put", "t.img", "f2", "/c"},
         0,
         0,
         [](Tool_Reuse& t) { EXPECT_EQ(t.content("/c"), pattern(2 * B, 2)); }},
        {"put over an existing file frees its old blocks",
         {{"put", "t.img", "f1", "/a"}},
         {"put", "t.img", "f2", "/a"},
         16,
         32,
         [](Tool_Reuse& t) { EXPECT_EQ(t.content("/a"), pattern(2 * B, 2)); }},
        {"put -r of a tree",
         {{"put", "-r", "t.img", "tree", "/"}, {"rm", "-r", "t.img", "/tree"}},
         {"put", "-r", "t.img", "tree", "/"},
         0,
         0,
         [](Tool_Reuse& t) {
             EXPECT_EQ(t.content("/tree/x"), pattern(B + 1, 3));
             EXPECT_EQ(t.content("/tree/sub/y"), pattern(5 * B, 4));
         }},
        {"mkdir -p",
         {{"mkdir", "-p", "t.img", "/d/e"}, {"rmdir", "t.img", "/d/e"}, {"rmdir", "t.img", "/d"}},
         {"mkdir", "-p", "t.img", "/p/q"},
         0,
         0,
         [](Tool_Reuse&) {}},
        {"mv over a file frees the replaced file's blocks",
         {{"put", "t.img", "f1", "/a"}, {"put", "t.img", "f2", "/b"}},
         {"mv", "t.img", "/b", "/a"},
         0,
         32,
         [](Tool_Reuse& t) { EXPECT_EQ(t.content("/a"), pattern(2 * B, 2)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(tool({"format", "--force", "t.img", "--size-mb", "4"}), 0) << tool.err;
        for (const auto& args : c.before)
            ASSERT_EQ(tool(args), 0) << tool.err;
        const FSCI before = fsci();
        std::vector<std::string> args = c.command;
        args.insert(args.begin() + 1, "--reuse");
        ASSERT_EQ(tool(args), 0) << tool.err;
        const FSCI after = fsci();
        EXPECT_EQ(after.next_free_sector, before.next_free_sector + c.grows);
        expect_clean();
        c.verify(*this);
        // What a replacing verb freed is left for the next session.
        ASSERT_EQ(open_and_load(image_), 1);
        uint64_t left = 0;
        EXPECT_EQ(quib_disk_count_unreferenced(left), 0);
        reset_controller();
        EXPECT_EQ(left, c.left);
    }
}

// A refused command with --reuse changes no byte: on an image the check finds damaged (two
// entries share a block), and for an ordinary refusal on an image with space to reuse.
TEST_F(Tool_Reuse, RefusalsChangeNoByte)
{
    ASSERT_EQ(tool({"put", "t.img", "f1", "/a"}), 0) << tool.err;
    ASSERT_EQ(tool({"put", "t.img", "f2", "/gone"}), 0) << tool.err;
    ASSERT_EQ(tool({"rm", "t.img", "/gone"}), 0) << tool.err;
    const std::vector<char> sound = read_file(image_);
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "damaged image" : "ordinary refusal");
        write_file(image_, sound);
        if (damaged) {
            ASSERT_EQ(open_and_load(image_), 1);
            quib_file a{};
            ASSERT_EQ(quiet([&] { return quib_disk_getattr(&a, "/a"); }), 1);
            put_entry(p_control.fsci.master_table_index, 5, "b", ENTRY_FILE, 10, a.data_pointer[0]);
            reset_controller();
        }
        const std::vector<char> start = read_file(image_);
        const std::vector<std::vector<std::string>> commands = {
            {"put", "--reuse", "t.img", "f2", damaged ? "/c" : "/a/"},
            {"mkdir", "--reuse", "t.img", damaged ? "/d" : "/a"},
            {"mv", "--reuse", "t.img", "/a", damaged ? "/e" : "/no/such/dir"},
            {"put", "-r", "--reuse", "t.img", "tree", damaged ? "/" : "/a"},
        };
        for (const auto& args : commands) {
            EXPECT_EQ(tool(args), 1) << args[0];
            if (damaged) {
                EXPECT_NE(tool.err.find("damaged"), std::string::npos) << tool.err;
            }
            EXPECT_TRUE(read_file(image_) == start) << args[0] << ": bytes changed";
        }
    }
}

// Without --reuse, a refusal for lack of room that the reusable space could serve says how
// much there is and the two ways out; one it could not serve, or with nothing reusable, says
// nothing of it. Each refusal changes no byte.
TEST_F(Tool_Reuse, RefusalsForLackOfRoomNameTheReusableSpace)
{
    ASSERT_EQ(tool({"put", "t.img", "f1", "/a"}), 0) << tool.err; // 4 blocks, freed below
    ASSERT_EQ(tool({"put", "t.img", "f2", "/b"}), 0) << tool.err;
    ASSERT_EQ(tool({"mkdir", "t.img", "/dir"}), 0) << tool.err;
    ASSERT_EQ(tool({"rm", "t.img", "/a"}), 0) << tool.err;
    // No free area left: only the 32 sectors /a held can serve anything.
    const auto shrink = [this] {
        ASSERT_EQ(open_and_load(image_), 1);
        p_control.fsci.last_sector_index_on_partition = p_control.fsci.next_free_sector;
        ASSERT_EQ(write_data_to_disk(p_control.fsci_sector, 1, &p_control.fsci), int{SECTOR_SIZE});
        reset_controller();
    };
    shrink();
    expect_clean();
    const std::string hint = "; 16.0 KiB is reusable: add --reuse, or run volume_prep_tool "
                             "compact t.img\n";
    struct Case {
        std::vector<std::string> args;
        std::string message; // after "volume_prep_tool: "
    };
    const Case cases[] = {
        {{"put", "t.img", "f2", "/c"}, "/c: not enough room in t.img for 8192 bytes" + hint},
        {{"put", "t.img", "f1", "/b"}, "/b: not enough room in t.img for 12293 bytes" + hint},
        {{"mkdir", "t.img", "/d"}, "/d: no room left in the image" + hint},
        {{"mkdir", "-p", "t.img", "/d/e"}, "/d/e: no room left in the image" + hint},
        // A directory moved to a new name takes a new table (a file needs no block).
        {{"mv", "t.img", "/dir", "/moved"}, "/moved: no room left in the image" + hint},
        // 44 KiB: more than the reusable space and the free area hold together.
        {{"put", "-r", "t.img", "tree", "/"}, "tree: needs 44 KiB; t.img has 0 KiB free\n"},
    };
    const std::vector<char> start = read_file(image_);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_EQ(tool(c.args), 1);
        EXPECT_EQ(tool.err, "volume_prep_tool: " + c.message);
        EXPECT_TRUE(read_file(image_) == start) << "a refusal changed the image";
    }
    // The way out it names works.
    ASSERT_EQ(tool({"put", "--reuse", "t.img", "f2", "/c"}), 0) << tool.err;
    EXPECT_EQ(content("/c"), pattern(2 * B, 2));

    // Nothing reusable: the refusal is as it always was.
    ASSERT_EQ(tool({"compact", "t.img"}), 0) << tool.err;
    shrink();
    EXPECT_EQ(tool({"put", "t.img", "f2", "/e"}), 1);
    EXPECT_EQ(tool.err, "volume_prep_tool: /e: not enough room in t.img for 8192 bytes\n");
    EXPECT_EQ(tool({"mkdir", "t.img", "/d"}), 1);
    EXPECT_EQ(tool.err, "volume_prep_tool: /d: no room left in the image\n");
}

// Space in runs too short for a table is not room for one: mkdir and put -r with --reuse are
// refused before writing anything, though the sectors would add up.
TEST_F(Tool_Reuse, TablesNeedRunsOfSixteenSectors)
{
    for (const char* name : {"/a", "/k1", "/b", "/k2", "/c", "/k3"})
        ASSERT_EQ(tool({"put", "t.img", "s", name}), 0) << tool.err;
    for (const char* name : {"/a", "/b", "/c"})
        ASSERT_EQ(tool({"rm", "t.img", name}), 0) << tool.err;
    // One block's room left in the free area: 32 free sectors, none 16 in a row.
    ASSERT_EQ(open_and_load(image_), 1);
    p_control.fsci.last_sector_index_on_partition = p_control.fsci.next_free_sector + 8;
    ASSERT_EQ(write_data_to_disk(p_control.fsci_sector, 1, &p_control.fsci), int{SECTOR_SIZE});
    reset_controller();
    expect_clean();
    ASSERT_EQ(::mkdir((dir_ / "empty").c_str(), 0755), 0);
    const std::vector<char> start = read_file(image_);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"mkdir", "--reuse", "t.img", "/d"},
          {"mkdir", "-p", "--reuse", "t.img", "/d/e"},
          {"put", "-r", "--reuse", "t.img", "empty", "/"}}) {
        EXPECT_EQ(tool(args), 1) << args[0];
        EXPECT_TRUE(tool.err.find("no room left") != std::string::npos ||
                    tool.err.find("in pieces too small") != std::string::npos)
            << tool.err;
        EXPECT_TRUE(read_file(image_) == start) << args[0] << ": bytes changed";
    }
    // Blocks fit them: four one-block files.
    for (const char* name : {"/w", "/x", "/y", "/z"})
        EXPECT_EQ(tool({"put", "--reuse", "t.img", "s", name}), 0) << tool.err;
    EXPECT_EQ(tool({"put", "--reuse", "t.img", "s", "/full"}), 1);
    expect_clean();
}

} // namespace
