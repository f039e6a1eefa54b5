// The consistency check: damaged images and the exact report each one gets.
#include "tests/support/test_support.h"

#include <cstring>

#include "disk/check.h"

using namespace quib_test;

namespace {

// Rewrites the entry that `path` names through `change`.
void damage(const char* path, void (*change)(Table_Entry&))
{
    quib_file f{};
    ASSERT_EQ(quib_disk_getattr(&f, path), 1);
    Table_Entry e = read_entry_from_image(f.table_entry_sector_index);
    change(e);
    ASSERT_EQ(write_data_to_disk(f.table_entry_sector_index, 1, &e), 512);
}

// /a (file), /b (file), /d (directory) holding /d/x (file), on a 4 MiB disk image.
void make_tree(const Temp_Dir& dir)
{
    format_and_load(dir / "Korvel.img", '1', 4);
    for (const char* p : {"/a", "/b", "/d"})
        ASSERT_EQ(quib_disk_create_entry(p, p[1] == 'd' ? ENTRY_DIRECTORY : ENTRY_FILE), 0);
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
    EXPECT_EQ(report.directories, 1u);
    EXPECT_EQ(report.blocks, 3u);
    EXPECT_EQ(report.tables, 2u);
    reset_controller();
}

TEST(Check, DamagedImagesAreReported)
{
    // Formatted disk image of 4 MiB: FSCI 4096, master table 4097..4112, first free 4113.
    // Creation order: /a block 4113, /b block 4121, /d table 4129, /d/x block 4145; next 4153.
    struct Case {
        const char* name;
        void (*spoil)();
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
         {"/d table: shares sector 4133 with /b block 1"}},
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
        {"id never handed out and id used twice",
         [] {
             damage("/a", [](Table_Entry& e) { e.file_id = 99; });
             damage("/b", [](Table_Entry& e) { e.file_id = 3; });
         },
         {"/a (slot 0): id 99 was never handed out (next id is 5)",
          "/d (slot 2): id 3 is used twice"}},
        {"size over the largest file",
         [] { damage("/a", [](Table_Entry& e) { e.file_size = MAX_FILE_SIZE + 1; }); },
         {"/a: size 110593 exceeds the largest file (110592 bytes)"}},
        {"name without NUL and name with a slash",
         [] {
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Temp_Dir dir;
        capture_stdout([&] {
            make_tree(dir);
            c.spoil();
        });
        Check_Report report;
        EXPECT_EQ(quib_disk_check(report), 1);
        EXPECT_EQ(report.problems, c.expected);
        reset_controller();
    }
}
