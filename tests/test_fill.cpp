// Filling a directory with a whole tree in one pass: the image comes out byte for byte as when
// every entry is created and every file written one after another; refusals, and a fill that
// is never committed, leave the tree and the counters as they were.
#include "tests/support/test_support.h"

#include <cerrno>

#include "disk/fill.h"
#include "disk/internal.h"
#include "rescue/check.h"

using namespace quib_test;

namespace {

// Sizes around a block border are written with it: B - 1 and B fit in one block, B + 1 needs a
// second.
constexpr uint64_t B = BLOCK_SIZE;

// An entry to be made, shared by the reference and the fill so that both build the same tree.
// `size` counts for files only and `children` for directories only; a file's bytes are not kept
// here but come from content_of.
struct Node {
    std::string name;
    bool directory = false;
    uint64_t size = 0;
    std::vector<Node> children;
};

Node file(std::string name, uint64_t size) { return {std::move(name), false, size, {}}; }
Node dir(std::string name, std::vector<Node> children)
{
    return {std::move(name), true, 0, std::move(children)};
}

// The seed comes from the path, so both ways of building the tree give a file the same bytes,
// while files at different paths get different seeds and a mix-up of their data can show.
std::string content_of(const std::string& path, uint64_t size)
{
    return pattern(size, static_cast<unsigned>(std::hash<std::string>{}(path)));
}

// The reference: each entry created by path, each file written through its handle.
void create_one_by_one(const std::string& parent, const std::vector<Node>& nodes)
{
    // Depth first, a directory before its children: add_to_fill walks in the same order, which the
    // byte-for-byte comparison relies on.
    for (const Node& n : nodes) {
        // The root contributes nothing before the slash, so "d" in "/" becomes "/d" and not "//d";
        // "a" in "/d" becomes "/d/a".
        const std::string path = (parent == "/" ? "" : parent) + "/" + n.name;
        ASSERT_EQ(quiet([&] {
                      return quib_disk_create_entry(path.c_str(),
                                                    n.directory ? ENTRY_DIRECTORY : ENTRY_FILE);
                  }),
                  0)
            << path;
        if (n.directory) {
            create_one_by_one(path, n.children);
            continue;
        }
        // Creating the entry is all an empty file needs; no write call is made for it.
        if (n.size == 0)
            continue;
        quib_file f{};
        // Fills the handle the write needs. Success is 1 here, where quib_disk_create_entry
        // answers 0.
        ASSERT_EQ(quiet([&] { return quib_disk_getattr(&f, path.c_str()); }), 1) << path;
        const std::string bytes = content_of(path, n.size);
        ASSERT_EQ(quib_disk_write_data_to_file(&f, static_cast<int>(bytes.size()), bytes.data(), 0),
                  static_cast<int>(bytes.size()));
    }
}

// The fill takes bare names and keeps its own current directory: add_directory steps into the new
// one, leave_directory back out. `parent` only serves content_of and the messages, so it must be
// the path given to begin, or the contents differ from the reference.
void add_to_fill(Quib_Fill& fill, const std::string& parent, const std::vector<Node>& nodes)
{
    for (const Node& n : nodes) {
        const std::string path = (parent == "/" ? "" : parent) + "/" + n.name;
        if (n.directory) {
            ASSERT_EQ(fill.add_directory(n.name), 0) << path;
            add_to_fill(fill, path, n.children);
            ASSERT_EQ(fill.leave_directory(), 0) << path;
            continue;
        }
        // Lives for this turn of the loop only, so the span passed on is valid no longer than
        // that.
        const std::string bytes = content_of(path, n.size);
        ASSERT_EQ(fill.add_file(n.name, std::as_bytes(std::span(bytes))), 0) << path;
    }
}

// An image as a case starts it: a few entries, one of them removed (a free slot among used
// ones, and the two blocks of its file unreachable), and with `junk`, every byte of the free
// area 0xEE and two free slots of /d still holding the names "new" and "last".
constexpr uint64_t PREPARED_UNREACHABLE = 2 * BLOCK_SECTORS;

// Leaves the image loaded in the global controller, so that the caller can begin a fill or change
// p_control at once; the caller has to call reset_controller when done.
void prepare(const std::string& image, bool junk)
{
    format_and_load(image, '1', 8);
    create_one_by_one("/", {dir("d", {file("a", 100), file("gone", 5000), file("c", 0)}),
                            file("top", 3 * B)});
    quib_file gone{};
    ASSERT_EQ(quiet([&] { return quib_disk_getattr(&gone, "/d/gone"); }), 1);
    // The first sector of the table of /d, as the entry's sector less its slot number: slot 1 in
    // sector 41 would give 40. Taken from the handle before the entry is deleted.
    const quib_sector_offset d_table = gone.table_entry_sector_index - gone.table_entry_pointer;
    ASSERT_EQ(quib_disk_delete_entry(&gone), 1);
    if (junk) {
        // Both slots are marked empty, so the names they hold are not in use: adding "new" and
        // "last" to /d later must succeed, not answer -EEXIST.
        put_entry(d_table, 9, "new", ENTRY_EMPTY);
        put_entry(d_table, 12, "last", ENTRY_EMPTY);
    }
    if (junk) {
        // Comes last, since creating entries moves next_free_sector and the junk must start behind
        // everything in use. With 100 as next free sector and 110 as last index, sectors 100 to
        // 109 are overwritten. A fill that leaves bytes unwritten where the reference clears them
        // then shows up as 0xEE.
        const FSCI& f = p_control.fsci;
        const std::string bytes((f.last_sector_index_on_partition - f.next_free_sector) *
                                    SECTOR_SIZE,
                                '\xEE');
        write_bytes(image, f.next_free_sector * SECTOR_SIZE, bytes.data(), bytes.size());
    }
}

std::vector<Node> files_of_every_length()
{
    // Named f0 to f7 by their position. An empty file comes first and last, so that one is added
    // both before and after files that take blocks.
    std::vector<Node> files;
    for (uint64_t size : {uint64_t{0}, uint64_t{1}, B - 1, B, B + 1, MAX_FILE_SIZE - 1,
                          MAX_FILE_SIZE, uint64_t{0}})
        files.push_back(file("f" + std::to_string(files.size()), size));
    return files;
}

// Sixteen entries are what a new directory holds; RefusalsTakeNothing checks that a 17th is
// refused.
std::vector<Node> sixteen(const std::string& prefix, uint64_t size)
{
    std::vector<Node> files;
    for (int i = 0; i < 16; ++i)
        files.push_back(file(prefix + std::to_string(i), size));
    return files;
}

} // namespace

TEST(Fill, GivesTheSameImageAsCreatingEachEntry)
{
    // Built from the inside out: l6 is wrapped round the file first and l1 last, which gives
    // /l1/l2/l3/l4/l5/l6/bottom.
    Node deep = file("bottom", 7000);
    for (int level = 6; level >= 1; --level)
        deep = dir("l" + std::to_string(level), {deep});
    // In the last case, directory "a" alone brings 16 files of 110592 bytes, 1769472 bytes in all.
    struct Case {
        const char* what;
        const char* start;
        bool junk;
        std::vector<Node> tree;
    } cases[] = {
        {"files of every length, empty ones included", "/", false, files_of_every_length()},
        {"a full directory and a chain six deep", "/", false,
         {dir("full", sixteen("e", 1)), deep, dir("empty", {})}},
        {"into a directory with free slots, named ones too, over a free area of junk", "/d", true,
         {file("new", 2 * B + 3), dir("sub", files_of_every_length()), file("last", 0)}},
        {"more than one transfer holds", "/", true,
         {dir("a", sixteen("x", MAX_FILE_SIZE)), dir("b", {dir("c", sixteen("y", 9000))}),
          file("z", 5)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Temp_Dir dir_;
        const std::string one = dir_ / "one.img", fill_image = dir_ / "fill.img";
        prepare(one, c.junk);
        create_one_by_one(c.start, c.tree);
        // The controller is global and serves one image at a time, so the first image is let go
        // before the second is prepared.
        reset_controller();

        prepare(fill_image, c.junk);
        Quib_Fill fill;
        ASSERT_EQ(quiet([&] { return fill.begin(c.start); }), 0);
        add_to_fill(fill, c.start, c.tree);
        ASSERT_EQ(fill.commit(), 0);
        reset_controller();

        const std::vector<char> expected = read_file(one), got = read_file(fill_image);
        // Must stop the test on a mismatch: the loop below indexes both vectors with the bound of
        // one.
        ASSERT_EQ(got.size(), expected.size());
        size_t first = 0;
        while (first < got.size() && got[first] == expected[first])
            ++first;
        EXPECT_EQ(first, got.size()) << "first different byte in sector " << first / SECTOR_SIZE;
    }
}

// Every refused call answers its reason and takes no sector and no id: the fill goes on, and
// what it commits is a sound image.
TEST(Fill, RefusalsTakeNothing)
{
    // One byte over a block, so that a file of it takes two. The span only views the string, which
    // has to outlive the cases using it.
    const std::string chunk(B + 1, 'c');
    const auto two_blocks = std::as_bytes(std::span(chunk));
    // Uses the overload that hands back room for the contents. The room is left unfilled, as these
    // cases look at the status and the counters, not at file data.
    auto add = [](Quib_Fill& f, const std::string& name, uint64_t size) {
        std::span<std::byte> room;
        return f.add_file(name, size, room);
    };
    // A free area of three blocks, two of them taken by a file.
    auto one_block_left = [&](Quib_Fill& f) {
        // Only the loaded counters are changed. The loop has already called begin by then, so
        // begin is called again to start from the new limit. Of the three blocks "first" takes
        // two; the one left is too little for a table or for a second file of two blocks.
        p_control.fsci.last_sector_index_on_partition =
            p_control.fsci.next_free_sector + 3 * BLOCK_SECTORS;
        ASSERT_EQ(quiet([&] { return f.begin("/d"); }), 0);
        ASSERT_EQ(f.add_file("first", two_blocks), 0);
    };
    struct Case {
        const char* what;
        // May be empty, in which case the loop skips it.
        std::function<void(Quib_Fill&)> before; // successful calls first
        std::function<int(Quib_Fill&)> refused;
        int expected;
    } cases[] = {
        {"a name in use in the starting directory", {}, [&](Quib_Fill& f) { return add(f, "a", 1); },
         -EEXIST},
        {"a name in use in a new directory",
         [&](Quib_Fill& f) {
             ASSERT_EQ(f.add_directory("n"), 0);
             // A file takes the name that is then refused to a directory: both kinds share one set
             // of names.
             ASSERT_EQ(add(f, "x", 1), 0);
         },
         [](Quib_Fill& f) { return f.add_directory("x"); }, -EEXIST},
        {"an empty name", {}, [&](Quib_Fill& f) { return add(f, "", 1); }, -EINVAL},
        {"a dot", {}, [](Quib_Fill& f) { return f.add_directory("."); }, -EINVAL},
        {"two dots", {}, [&](Quib_Fill& f) { return add(f, "..", 1); }, -EINVAL},
        {"a slash", {}, [&](Quib_Fill& f) { return add(f, "x/y", 1); }, -EINVAL},
        {"a NUL", {}, [](Quib_Fill& f) { return f.add_directory(std::string("x\0y", 3)); },
         -EINVAL},
        {"a name of 256 bytes", {},
         [&](Quib_Fill& f) { return add(f, std::string(MAX_NAME + 1, 'n'), 1); }, -ENAMETOOLONG},
        {"a file of 110593 bytes", {}, [&](Quib_Fill& f) { return add(f, "big", MAX_FILE_SIZE + 1); },
         -EFBIG},
        {"a 17th entry in a new directory",
         [&](Quib_Fill& f) {
             ASSERT_EQ(f.add_directory("n"), 0);
             for (int i = 0; i < 16; ++i)
                 ASSERT_EQ(add(f, std::to_string(i), 0), 0);
         },
         [&](Quib_Fill& f) { return add(f, "17", 0); }, -ENOSPC},
        {"the starting directory full (two entries and 14 new ones)",
         [&](Quib_Fill& f) {
             // "a" and "c" are still in /d and the slot of "gone" is free again, so 2 + 14 entries
             // make the 16 it holds.
             for (int i = 0; i < 14; ++i)
                 ASSERT_EQ(add(f, std::to_string(i), 10), 0);
         },
         [](Quib_Fill& f) { return f.add_directory("one_more"); }, -ENOSPC},
        {"the ids used up",
         [&](Quib_Fill& f) {
             // "one" and "two" use up UINT64_MAX - 2 and UINT64_MAX - 1; the third file would need
             // UINT64_MAX itself and is refused. begin runs again so that the fill counts from the
             // changed id.
             p_control.fsci.next_uniqe_id = UINT64_MAX - 2;
             ASSERT_EQ(quiet([&] { return f.begin("/d"); }), 0);
             ASSERT_EQ(add(f, "one", 1), 0);
             ASSERT_EQ(add(f, "two", 1), 0);
         },
         [&](Quib_Fill& f) { return add(f, "three", 1); }, -ENOSPC},
        {"no room for a table",
         one_block_left,
         [](Quib_Fill& f) { return f.add_directory("t"); }, -ENOSPC},
        {"no room for a file's blocks",
         one_block_left,
         [&](Quib_Fill& f) { return f.add_file("second", two_blocks); }, -ENOSPC},
        {"leaving the starting directory", {}, [](Quib_Fill& f) { return f.leave_directory(); },
         -EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Temp_Dir d;
        const std::string image = d / "k.img";
        prepare(image, false);
        Quib_Fill fill;
        ASSERT_EQ(quiet([&] { return fill.begin("/d"); }), 0);
        if (c.before)
            c.before(fill);
        // Taken after the successful calls, so that the comparison below measures the refused call
        // alone.
        const uint64_t sectors = fill.sectors_taken(), ids = fill.ids_taken();
        EXPECT_EQ(c.refused(fill), c.expected);
        EXPECT_EQ(fill.sectors_taken(), sectors);
        EXPECT_EQ(fill.ids_taken(), ids);
        ASSERT_EQ(fill.commit(), 0);
        reset_controller();
        ASSERT_EQ(open_and_load(image), 1) << "the counters cover the tree";
        Check_Report report;
        EXPECT_EQ(quib_disk_check(report), 0) << report.problems.front().what;
        // Just the two blocks of /d/gone: a sector taken by a refused call and then dropped would
        // add to this count.
        EXPECT_EQ(report.unreachable_sectors, PREPARED_UNREACHABLE);
        reset_controller();
    }
}

TEST(Fill, BeginNeedsAnExistingDirectory)
{
    Temp_Dir d;
    prepare(d / "k.img", false);
    // "/top/x" fails because a file stands where a directory is needed. "/d/../d" is not resolved
    // to /d: ".." is looked up like a name, and no entry has it.
    const struct {
        const char* path;
        int expected;
    } cases[] = {{"/missing", -ENOENT}, {"/top", -ENOTDIR}, {"/top/x", -ENOTDIR}, {"/d/../d", -ENOENT}};
    for (const auto& c : cases) {
        Quib_Fill fill;
        EXPECT_EQ(quiet([&] { return fill.begin(c.path); }), c.expected) << c.path;
        EXPECT_EQ(fill.commit(), 0) << "a fill that never began writes nothing";
    }
    reset_controller();
}

// A fill that is never committed, also one that wrote full transfers already, leaves every
// byte up to the next free sector as it was: the tree and the counters are unchanged.
TEST(Fill, WithoutCommitTheTreeStaysAsItWas)
{
    Temp_Dir d;
    const std::string image = d / "k.img";
    prepare(image, false);
    // Copied now, because the controller is reset before the value is used.
    const uint64_t next_free = p_control.fsci.next_free_sector;
    const std::vector<char> before = read_file(image);
    {
        // The inner scope destroys the fill before the controller is reset, with no commit on the
        // way.
        Quib_Fill fill;
        ASSERT_EQ(quiet([&] { return fill.begin("/"); }), 0);
        add_to_fill(fill, "/", {dir("a", sixteen("x", MAX_FILE_SIZE)), file("b", 10)});
        ASSERT_GT(disk->counts().writes, 0u) << "the case must write before it stops";
    }
    reset_controller();
    const std::vector<char> after = read_file(image);
    ASSERT_EQ(after.size(), before.size());
    // Covers sectors 0 to next_free - 1, which hold the tree and the counters; what lies behind
    // may differ.
    const size_t used = next_free * SECTOR_SIZE;
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + static_cast<long>(used), after.begin()));
    EXPECT_NE(before, after) << "the free area holds the new bytes";
    ASSERT_EQ(open_and_load(image), 1);
    Check_Report report;
    EXPECT_EQ(quib_disk_check(report), 0);
    // The abandoned data lies behind the next free sector, so it does not count as unreachable;
    // only the blocks of /d/gone do, as before the fill.
    EXPECT_EQ(report.unreachable_sectors, PREPARED_UNREACHABLE);
    reset_controller();
}
