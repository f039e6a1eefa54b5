// The consistency check: damaged images and the exact report each one gets.
#include "tests/support/test_support.h"

#include <cstring>
#include <tuple>

#include "rescue/check.h"

using namespace quib_test;

namespace {

// Runs the consistency check on small images with a known layout and compares its verdict, its
// counters and its report lines with exact expectations. A test builds a tree through the disk
// controller, changes entries on the image or fields of the loaded control sector, calls
// quib_disk_check, and turns the problems found into text. The loaded image is global state
// (`disk`, `p_control`), so a test formats and loads first and calls reset_controller last. The
// expected sectors, slots and ids follow from the order in which make_tree creates its entries.
std::string raw(std::string_view path) { return std::string(path); }

// Formats with `raw`, which hands a path back unchanged, so the expected strings can hold paths as
// they stand. Report order is kept and is therefore part of each comparison.
std::vector<std::string> lines(const std::vector<Check_Problem>& problems)
{
    std::vector<std::string> out;
    for (const Check_Problem& p : problems)
        out.push_back(p.line(raw));
    return out;
}

// Rewrites the entry that `path` names through `change`.
void damage(const char* path, void (*change)(Table_Entry&))
{
    quib_file f{};
    // The path must still resolve here, so a case that renames several entries looks each one up
    // under its old name. A failed ASSERT leaves only this function; the calling test goes on.
    ASSERT_EQ(quib_disk_getattr(&f, path), 1);
    Table_Entry e = read_entry_from_image(f.table_entry_sector_index);
    change(e);
    // An entry fills exactly one sector, so this replaces one slot and leaves its neighbours in
    // the table alone.
    ASSERT_EQ(write_data_to_disk(f.table_entry_sector_index, 1, &e), 512);
}

// /a (file), /b (file), /d (directory) holding /d/x (file), on a 4 MiB disk image.
void make_tree(const Temp_Dir& dir)
{
    format_and_load(dir / "Korvel.img", '1', 4);
    // The order fixes what the cases quote: /a, /b and /d take slots 0, 1 and 2 of the master
    // table and ids 1, 2 and 3.
    for (const char* p : {"/a", "/b", "/d"})
        ASSERT_EQ(quib_disk_create_entry(p, p[1] == 'd' ? ENTRY_DIRECTORY : ENTRY_FILE), 0);
    // Must follow /d, whose table it goes into: slot 0 there, sector 4129, with id 4.
    ASSERT_EQ(quib_disk_create_entry("/d/x", ENTRY_FILE), 0);
}

} // namespace

TEST(Check, CleanImageHasNoProblems)
{
    Temp_Dir dir;
    capture_stdout([&] { make_tree(dir); });
    Check_Report report;
    EXPECT_EQ(quib_disk_check(report), 0);
    EXPECT_TRUE(report.problems.empty());
    EXPECT_EQ(report.files, 3u);
    // The root has no entry of its own and is not counted here, while its table is counted in
    // `tables`: root and /d make 2.
    EXPECT_EQ(report.directories, 1u);
    // A new file gets its first block at creation, so three empty files already hold three blocks.
    EXPECT_EQ(report.blocks, 3u);
    EXPECT_EQ(report.tables, 2u);
    EXPECT_EQ(report.unreachable_sectors, 0u);
    EXPECT_EQ(report.deepest_path, "/d/x");
    EXPECT_EQ(report.deepest, 2u);
    reset_controller();
}

TEST(Check, NamedFreeSlotIsAWarningAndRemovedSpaceIsUnreachable)
{
    Temp_Dir dir;
    capture_stdout([&] { make_tree(dir); });
    // A free slot left with a name by another program is free: only a warning.
    put_entry(4097, 9, "gone", ENTRY_EMPTY);
    quib_file f{};
    ASSERT_EQ(quiet([&] { return quib_disk_getattr(&f, "/b"); }), 1);
    ASSERT_EQ(quib_disk_delete_entry(&f), 1);
    Check_Report report;
    EXPECT_EQ(quib_disk_check(report), 0);
    EXPECT_TRUE(report.problems.empty());
    EXPECT_EQ(lines(report.warnings),
              std::vector<std::string>{"/gone (slot 9): free slot still holds a name"});
    // One block is 8 sectors. They stay below the next free sector but no entry leads to them any
    // more, which is neither a problem nor a warning.
    EXPECT_EQ(report.unreachable_sectors, 8u) << "the removed file's block";
    reset_controller();
}

TEST(Check, DeepAndWideTreesAreWalkedOnce)
{
    // 200 levels, each with a file: no recursion, and every table is read exactly once.
    Temp_Dir dir;
    // Each level takes a table of 16 sectors and a block of 8, so 200 levels need 4800 sectors,
    // more than the 4079 that make_tree's 4 MiB image has free after formatting.
    format_and_load(dir / "Korvel.img", '2', 8);
    std::string path;
    quiet([&] {
        for (int level = 0; level < 200; ++level) {
            path += "/l";
            EXPECT_EQ(quib_disk_create_entry(path.c_str(), ENTRY_DIRECTORY), 0);
            EXPECT_EQ(quib_disk_create_entry((path + "/f").c_str(), ENTRY_FILE), 0);
        }
        return 0;
    });
    // Building the tree reads tables too, so the counters start again just before the check.
    disk->reset_counts();
    Check_Report report;
    EXPECT_EQ(quib_disk_check(report), 0);
    // 200 directories and the root.
    EXPECT_EQ(report.tables, 201u);
    // 2 + 201 = 203. A table read a second time, or a read of any file block, would raise the
    // count.
    EXPECT_EQ(disk->counts().reads, 203u)
        << "the master boot record (for the source, then for its partition entry's length), "
           "then each table once";
    EXPECT_EQ(report.deepest, 201u);
    EXPECT_EQ(report.deepest_path, path + "/f");
    reset_controller();
}

TEST(Check, DamagedImagesAreReported)
{
    // Formatted disk image of 4 MiB: FSCI 4096, master table 4097..4112, first free 4113.
    // Creation order: /a block 4113, /b block 4121, /d table 4129, /d/x block 4145; next 4153.
    struct Case {
        const char* name;
        void (*spoil)();
        // The complete report in order, so a follow-on message that the damage should not cause
        // fails the case as well.
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"block outside the allocated area",
         [] { damage("/a", [](Table_Entry& e) { e.data_pointer[3] = 9000; }); },
         {"/a block 3: sector 9000 lies outside the allocated area"}},
        {"block pointing at the control sector",
         [] { damage("/a", [](Table_Entry& e) { e.data_pointer[0] = 4096; }); },
         {"/a block 0: sector 4096 lies outside the allocated area"}},
        {"two files sharing a block",
         [] { damage("/b", [](Table_Entry& e) { e.data_pointer[0] = 4113; }); },
         {"/b block 0: shares sector 4113 with /a block 0"}},
        {"block overlapping a directory table",
         [] { damage("/b", [](Table_Entry& e) { e.data_pointer[1] = 4133; }); },
         {"/d table: lies over sector 4133 of /b block 1"}},
        {"blocks that follow one another reaching over others' sectors",
         [] {
             damage("/a", [](Table_Entry& e) {
                 // This is /b's only block, 4121..4128. /a is walked first and claims it, so the
                 // report blames /b.
                 e.data_pointer[0] = 4121;
                 // First sector of /d's table, directly behind the block above; the two claims
                 // adjoin, yet each clash must get its own line.
                 e.data_pointer[1] = 4129;
             });
         },
         {"/b block 0: shares sector 4121 with /a block 0",
          "/d table: lies over sector 4129 of /a block 1"}},
        {"blocks that follow one another, the first inside a table",
         [] {
             damage("/d/x", [](Table_Entry& e) {
                 // The table of /d covers 4129..4144, so this block lies over its second half,
                 // 4137..4144.
                 e.data_pointer[0] = 4137;
                 // The block /d/x had from the start, now in slot 1. It clashes with nothing, so
                 // only block 0 is reported.
                 e.data_pointer[1] = 4145;
             });
         },
         {"/d/x block 0: shares sector 4137 with /d table"}},
        {"directory table outside the allocated area",
         [] { damage("/d", [](Table_Entry& e) { e.data_pointer[0] = 100; }); },
         {"/d: table at sector 100 lies outside the allocated area"}},
        {"duplicate name",
         [] { damage("/b", [](Table_Entry& e) { std::strcpy(e.filename, "a"); }); },
         {"/a (slot 1): name appears twice in its directory; the lower slot hides it"}},
        {"unknown kind",
         [] { damage("/b", [](Table_Entry& e) { e.entry_kind = 7; }); },
         {"/b (slot 1): unknown entry kind 7"}},
        {"wrong own sector",
         [] { damage("/d/x", [](Table_Entry& e) { e.table_entry_sector_index = 5; }); },
         {"/d/x (slot 0): records its own sector as 5 but lies at 4129"}},
        {"id beyond the counter and id used twice",
         [] {
             // 99 is above the next id 5, which is reported once for the highest id, after the
             // entries.
             damage("/a", [](Table_Entry& e) { e.file_id = 99; });
             // 3 belongs to /d. /b sits in the lower slot and is met first, so the line names /d.
             damage("/b", [](Table_Entry& e) { e.file_id = 3; });
         },
         {"/d (slot 2): id 3 is used twice",
          "control sector: next id 5 is not above id 99, in use by /a"}},
        {"a file and a directory under a second name, as a rename cut short leaves them",
         [] {
             // Slots 4 and 5 are free in make_tree's master table, so the copies overwrite
             // nothing.
             for (const auto& [from, to, slot] :
                  {std::tuple{"/a", "a2", 4}, std::tuple{"/d", "d2", 5}}) {
                 quib_file f{};
                 ASSERT_EQ(quib_disk_getattr(&f, from), 1);
                 Table_Entry e = read_entry_from_image(f.table_entry_sector_index);
                 std::strcpy(e.filename, to);
                 // The copy has to record its new place, 4101 or 4102; otherwise the wrong own
                 // sector would be reported too. Id and data pointers stay equal, which marks the
                 // pair as a cut-short rename instead of as shared blocks.
                 e.table_entry_sector_index = 4097 + slot;
                 ASSERT_EQ(write_data_to_disk(4097 + slot, 1, &e), 512);
             }
         },
         {"/a2 (slot 4): a rename cut short: same id and blocks as /a (slot 0)",
          "/d2 (slot 5): a rename cut short: same id and blocks as /d (slot 2)"}},
        {"id 0",
         [] { damage("/d/x", [](Table_Entry& e) { e.file_id = 0; }); },
         {"/d/x (slot 0): id 0 is never handed out"}},
        {"directory cycle through the root and through a parent",
         [] {
             damage("/b", [](Table_Entry& e) {
                 e.entry_kind = ENTRY_DIRECTORY;
                 // The size has to be that of a directory, or the size check would add a line of
                 // its own.
                 e.file_size = DIRECTORY_SIZE;
                 // The master table, so /b leads back to the root.
                 e.data_pointer[0] = 4097;
             });
             damage("/d/x", [](Table_Entry& e) {
                 e.entry_kind = ENTRY_DIRECTORY;
                 e.file_size = DIRECTORY_SIZE;
                 // The table that holds /d/x itself, so the entry is its own parent.
                 e.data_pointer[0] = 4129;
             });
         },
         {"/b: directory cycle: its table is that of /",
          "/d/x: directory cycle: its table is that of /d"}},
        {"two directories sharing a table",
         [] {
             quib_disk_create_entry("/e", ENTRY_DIRECTORY);
             // /d is no ancestor of /e, so this counts as sharing and not as a cycle. /d/x is not
             // reported a second time through /e.
             damage("/e", [](Table_Entry& e) { e.data_pointer[0] = 4129; });
         },
         {"/e table: shares sector 4129 with /d table"}},
        {"directory size and a directory with file blocks",
         [] {
             damage("/d", [](Table_Entry& e) {
                 e.file_size = 12;
                 // This is /a's block, but only the pointer's presence is reported; a directory's
                 // extra pointers do not claim sectors.
                 e.data_pointer[4] = 4113;
             });
         },
         {"/d: directory size is 12, not 8192", "/d: directory has a data pointer in slot 4"}},
        {"empty name, \".\" and \"..\"",
         [] {
             // The kind stays that of a file, so the slot is in use though no path can name it.
             damage("/a", [](Table_Entry& e) { std::memset(e.filename, 0, NAME_FIELD); });
             damage("/b", [](Table_Entry& e) { std::strcpy(e.filename, ".."); });
             damage("/d/x", [](Table_Entry& e) { std::strcpy(e.filename, "."); });
         },
         {"/ slot 0: entry in use without a name",
          "/.. (slot 1): name cannot be reached by any path",
          "/d/. (slot 0): name cannot be reached by any path"}},
        {"free slot holding the name of a live entry",
         [] { put_entry(4097, 7, "b", ENTRY_EMPTY); },
         {"/b (slot 7): free slot holds the name of a live entry"}},
        {"next free sector below blocks and tables in use",
         [] {
             // Both /d's table and /d/x's block reach past 4130. A single line names the highest
             // sector in use, 4145 + 8 - 1 = 4152.
             p_control.fsci.next_free_sector = 4130;
             // The check judges the control sector as loaded in p_control, so the cases below that
             // only change the fields in memory are reported as well.
             ASSERT_EQ(write_data_to_disk(4096, 1, &p_control.fsci), 512);
         },
         {"control sector: next free sector 4130 lies below sector 4152, in use by /d/x block 0"}},
        {"next free sector past the partition's end",
         [] { p_control.fsci.next_free_sector = 8200; },
         {"control sector: next free sector 8200 lies past the partition's end 8192"}},
        {"next id not above every id",
         [] { p_control.fsci.next_uniqe_id = 4; },
         {"control sector: next id 4 is not above id 4, in use by /d/x"}},
        {"size over the largest file",
         [] { damage("/a", [](Table_Entry& e) { e.file_size = MAX_FILE_SIZE + 1; }); },
         {"/a: size 110593 exceeds the largest file (110592 bytes)"}},
        {"name without NUL and name with a slash",
         [] {
             // Fills the whole field and leaves no NUL, so the report has to stop at NAME_FIELD
             // bytes by itself.
             damage("/a", [](Table_Entry& e) { std::memset(e.filename, 'n', NAME_FIELD); });
             damage("/b", [](Table_Entry& e) { std::strcpy(e.filename, "b/c"); });
         },
         {"/" + std::string(NAME_FIELD, 'n') + " (slot 0): name is not NUL-terminated",
          "/b/c (slot 1): name cannot be reached by any path"}},
        {"control sector that names another place",
         [] {
             p_control.fsci.this_partition_offset_on_disk = 2048;
         },
         {"control sector: records its own place as sector 2048 but lies at sector 4096"}},
        // The tree is walked from where the master table lies: only the field is wrong.
        {"control sector that records the master table four sectors on",
         [] { p_control.fsci.master_table_index = 4101; },
         {"control sector: records the master table at sector 4101 but it lies at sector 4097"}},
        {"sector size 0", [] { p_control.fsci.sector_size_on_disk = 0; },
         {"control sector: records a sector size of 0, not 512"}},
        {"partition end below the tree, and the next free sector above it",
         [] { p_control.fsci.last_sector_index_on_partition = 4140; },
         {"control sector: the partition's end 4140 lies below sector 4152, in use by /d/x "
          "block 0"}},
    };
    // Each case gets a fresh directory and image, so damage does not carry over to the next one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Temp_Dir dir;
        capture_stdout([&] {
            make_tree(dir);
            c.spoil();
        });
        Check_Report report;
        // The result is 1 for a damaged image however many lines the report has.
        EXPECT_EQ(quib_disk_check(report), 1);
        EXPECT_EQ(lines(report.problems), c.expected);
        reset_controller();
    }
}
