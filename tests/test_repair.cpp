// check --repair and undo: one hand-damaged image per kind of problem, interrupted repairs,
// and randomly damaged records.
#include "tests/support/test_support.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>

#include "rescue/check.h"
#include "rescue/digest.h"
#include "rescue/repair.h"

using namespace quib_test;

namespace {

// A 4 MiB disk image: /a (5000 bytes), /b (9000 bytes), /d holding /d/x (3000 bytes), and
// the empty directory /e. Returns every file's contents.
std::map<std::string, std::string> make_base(const std::string& path)
{
    format_and_load(path, '1', 4);
    std::map<std::string, std::string> contents;
    quiet([&] {
        for (const char* p : {"/a", "/b", "/d", "/d/x", "/e"})
            EXPECT_EQ(quib_disk_create_entry(p, p[2] == '\0' && (p[1] == 'd' || p[1] == 'e')
                                                    ? ENTRY_DIRECTORY
                                                    : ENTRY_FILE),
                      0);
        unsigned salt = 0;
        for (auto [p, size] : {std::pair{"/a", 5000}, std::pair{"/b", 9000}, std::pair{"/d/x", 3000}}) {
            quib_file f{};
            EXPECT_EQ(quib_disk_getattr(&f, p), 1);
            contents[p] = pattern(static_cast<size_t>(size), ++salt);
            EXPECT_EQ(quib_disk_write_data_to_file(&f, size, contents[p].data(), 0), size);
        }
        return 0;
    });
    reset_controller();
    return contents;
}

// Opens an image read-only (no counter walk) and loads it.
bool open_read_only(const std::string& path)
{
    reset_controller();
    quib_print_table_index = false;
    return quib_disk_open_image(path.c_str(), Image_Access::read_only) == 0 &&
           quib_disk_load_disk() == 1;
}

// The contents of `path` in the image, or "<missing>".
std::string read_back(const std::string& image, const std::string& path)
{
    std::string bytes = "<missing>";
    if (open_read_only(image)) {
        quib_file f{};
        if (quib_disk_getattr(&f, path.c_str()) == 1 && f.entry_kind == ENTRY_FILE) {
            bytes.assign(f.size, '\0');
            quib_disk_read_data_from_file(&f, static_cast<int>(f.size), bytes.data(), 0);
        }
    }
    reset_controller();
    quib_print_table_index = true;
    return bytes;
}

// Rewrites the entry that `path` names through `change`.
void damage(const char* path, const std::function<void(Table_Entry&)>& change)
{
    quib_file f{};
    ASSERT_EQ(quiet([&] { return quib_disk_getattr(&f, path); }), 1) << path;
    Table_Entry e = read_entry_from_image(f.table_entry_sector_index);
    change(e);
    ASSERT_EQ(write_data_to_disk(f.table_entry_sector_index, 1, &e), 512);
}

quib_sector_offset pointer_of(const char* path, int k = 0)
{
    quib_file f{};
    EXPECT_EQ(quiet([&] { return quib_disk_getattr(&f, path); }), 1) << path;
    return f.data_pointer[k];
}

void save_counters(void (*change)(FSCI&))
{
    change(p_control.fsci);
    ASSERT_EQ(write_data_to_disk(p_control.fsci_sector, 1, &p_control.fsci), 512);
}

// Copies the base image to `image` and spoils it through the controller.
void spoil(const std::string& base, const std::string& image, const std::function<void()>& how)
{
    write_file(image, read_file(base));
    ASSERT_EQ(open_and_load(image), 1);
    how();
    reset_controller();
}

// The repaired `img` checks clean, and its undo file gives back `damaged` exactly (and goes).
void expect_clean_then_undone(Tool_Runner& tool, const std::string& img,
                              const std::vector<char>& damaged)
{
    EXPECT_EQ(tool({"check", img}), 0) << tool.out;
    const size_t repaired_length = read_file(img).size();
    ASSERT_EQ(tool({"undo", img, img + ".undo"}), 0) << tool.err;
    EXPECT_EQ(read_file(img), damaged);
    // The report says so when the undo changed the image's length (a cut image lengthened).
    const std::string length = "; its length set back to " + std::to_string(damaged.size()) + " bytes";
    EXPECT_EQ(tool.out.find(length) != std::string::npos, repaired_length != damaged.size())
        << tool.out;
    std::remove((img + ".undo").c_str());
}

struct Case {
    const char* name;
    std::function<void()> how;
    std::string check_line;          // a line `check` prints
    std::string fix_line;            // a line `check --repair` prints
    std::vector<std::string> touched; // files whose contents the damage may change
};

std::vector<Case> cases()
{
    return {
        {"block outside the partition",
         [] { damage("/b", [](Table_Entry& e) { e.data_pointer[2] = 9000; }); },
         "/b block 2: sector 9000 lies outside the allocated area",
         "/b block 2: sector 9000 lies outside the allocated area: pointer cleared; size cut "
         "from 9000 to 8192 bytes",
         {"/b"}},
        {"block on the control sector, file keeps its other block",
         [] { damage("/a", [](Table_Entry& e) { e.data_pointer[0] = 4096; }); },
         "/a block 0: sector 4096 lies outside the allocated area",
         "/a block 0: sector 4096 lies outside the allocated area: pointer cleared",
         {"/a"}},
        {"block shared by two files",
         [] {
             const quib_sector_offset a0 = pointer_of("/a");
             damage("/b", [a0](Table_Entry& e) { e.data_pointer[0] = a0; });
         },
         "/b block 0: shares sector 4113 with /a block 0",
         "/b block 0: shares sector 4113 with /a block 0: given a copy at sector 4193",
         {"/b"}},
        {"table shared by two directories, and the blocks below it",
         [] {
             const quib_sector_offset d = pointer_of("/d");
             damage("/e", [d](Table_Entry& e) { e.data_pointer[0] = d; });
         },
         "/e table: shares sector 4129 with /d table",
         "/e table: shares sector 4129 with /d table: given a copy at sector 4193",
         {}},
        {"table outside the allocated area",
         [] { damage("/e", [](Table_Entry& e) { e.data_pointer[0] = 100; }); },
         "/e: table at sector 100 lies outside the allocated area",
         "/e: table at sector 100 lies outside the allocated area: entry removed (its table is "
         "lost)",
         {}},
        {"the highest id on an entry that goes",
         [] {
             damage("/e", [](Table_Entry& e) {
                 e.file_id = UINT64_MAX - 1;
                 e.data_pointer[0] = 100;
             });
         },
         "/e: table at sector 100 lies outside the allocated area",
         "/e: table at sector 100 lies outside the allocated area: entry removed (its table is "
         "lost)",
         {}},
        {"directory cycle",
         [] {
             ASSERT_EQ(quiet([] { return quib_disk_create_entry("/d/c", ENTRY_DIRECTORY); }), 0);
             const quib_sector_offset d = pointer_of("/d");
             damage("/d/c", [d](Table_Entry& e) { e.data_pointer[0] = d; });
         },
         "/d/c: directory cycle: its table is that of /d",
         "/d/c: directory cycle: its table is that of /d: entry removed",
         {}},
        {"duplicate names",
         [] { damage("/b", [](Table_Entry& e) { std::strcpy(e.filename, "a"); }); },
         "/a (slot 1): name appears twice in its directory; the lower slot hides it",
         "/a (slot 1): name appears twice in its directory; the lower slot hides it: renamed "
         "to a.1",
         {"/b"}},
        {"name without NUL",
         [] { damage("/a", [](Table_Entry& e) { std::memset(e.filename, 'n', NAME_FIELD); }); },
         "/" + std::string(NAME_FIELD, 'n') + " (slot 0): name is not NUL-terminated",
         "/" + std::string(NAME_FIELD, 'n') +
             " (slot 0): name is not NUL-terminated: renamed to #0",
         {"/a"}},
        {"names with a slash, empty, \".\" and \"..\"",
         [] {
             damage("/b", [](Table_Entry& e) { std::strcpy(e.filename, "b/c"); });
             damage("/d/x", [](Table_Entry& e) { std::strcpy(e.filename, ".."); });
             damage("/e", [](Table_Entry& e) { std::memset(e.filename, 0, NAME_FIELD); });
         },
         "/b/c (slot 1): name cannot be reached by any path",
         "/ slot 3: entry in use without a name: renamed to #3",
         {"/b", "/d/x"}},
        {"unknown kind",
         [] { damage("/b", [](Table_Entry& e) { e.entry_kind = 9; }); },
         "/b (slot 1): unknown entry kind 9", "/b (slot 1): unknown entry kind 9: slot cleared",
         {"/b"}},
        {"free slot holding a live name",
         [] { put_entry(4097, 12, "a", ENTRY_EMPTY); },
         "/a (slot 12): free slot holds the name of a live entry",
         "/a (slot 12): free slot holds the name of a live entry: slot cleared",
         {}},
        {"own sector, directory size and directory pointers",
         [] {
             damage("/d/x", [](Table_Entry& e) { e.table_entry_sector_index = 7; });
             damage("/d", [](Table_Entry& e) {
                 e.file_size = 0;
                 e.data_pointer[3] = 4113;
             });
         },
         "/d/x (slot 0): records its own sector as 7 but lies at 4129",
         "/d: directory size is 0, not 8192: set to 8192",
         {}},
        {"file size over the largest file",
         [] { damage("/b", [](Table_Entry& e) { e.file_size = uint64_t{1} << 40; }); },
         "/b: size 1099511627776 exceeds the largest file (110592 bytes)",
         "/b: size 1099511627776 exceeds the largest file (110592 bytes): size set to 12288 "
         "(the end of its last block)",
         {"/b"}},
        {"ids 0 and twice",
         [] {
             damage("/a", [](Table_Entry& e) { e.file_id = 0; });
             damage("/e", [](Table_Entry& e) { e.file_id = 2; });
         },
         "/e (slot 3): id 2 is used twice", "/a (slot 0): id 0 is never handed out: given id 6",
         {}},
        {"counters below what the tree uses",
         [] {
             save_counters([](FSCI& f) {
                 f.next_free_sector = 4150;
                 f.next_uniqe_id = 3;
             });
         },
         "control sector: next free sector 4150 lies below sector 4192, in use by /b block 2",
         "control sector: next id 3 is not above id 5, in use by /e: raised to 6",
         {}},
        {"partition end below what the tree uses: raised to the image's end, nothing cut",
         [] { save_counters([](FSCI& f) { f.last_sector_index_on_partition = 4096 + 57; }); },
         "control sector: the partition's end 4153 lies below sector 4192, in use by /b block 2",
         "control sector: the partition's end 4153 lies below sector 4192, in use by /b block "
         "2: partition end set to 8192",
         {}},
        {"partition end past the image, not in the shape of a cut",
         [] { save_counters([](FSCI& f) { f.last_sector_index_on_partition = 9001; }); },
         "control sector: the partition's end 9001 lies past the end of the image (8192 sectors)",
         "control sector: the partition's end 9001 lies past the end of the image (8192 "
         "sectors): partition end set to 8192",
         {}},
        {"partition end past the image, on a disk image whose partition entry ends inside it",
         [] {
             Master_Boot_record mbr{};
             ASSERT_EQ(read_data_from_disk(0, 1, &mbr), 512);
             mbr.partitions[0].number_of_sectors = 5000;
             ASSERT_EQ(write_data_to_disk(0, 1, &mbr), 512);
             save_counters([](FSCI& f) { f.last_sector_index_on_partition = 9001; });
         },
         "control sector: the partition's end 9001 lies past the end of the image (8192 sectors)",
         "control sector: the partition's end 9001 lies past the end of the image (8192 "
         "sectors): partition end set to 7048",
         {}},
        {"master table recorded inside itself",
         [] { save_counters([](FSCI& f) { f.master_table_index = 4101; }); },
         "control sector: records the master table at sector 4101 but it lies at sector 4097",
         "control sector: records the master table at sector 4101 but it lies at sector 4097: "
         "set to 4097",
         {}},
        {"sector size other than 512",
         [] { save_counters([](FSCI& f) { f.sector_size_on_disk = 4096; }); },
         "control sector: records a sector size of 4096, not 512",
         "control sector: records a sector size of 4096, not 512: set to 512",
         {}},
        {"a directory table over a file's first block, met before the file",
         [] {
             const quib_sector_offset x = pointer_of("/d/x");
             damage("/e", [x](Table_Entry& e) { e.data_pointer[0] = x; });
         },
         "/e table: lies over sector 4145 of /d/x block 0",
         "/e table: lies over sector 4145 of /d/x block 0: given an empty table at sector 4193 "
         "(the block holds no table)",
         {}},
        {"control sector naming another place, free area past the end",
         [] {
             save_counters([](FSCI& f) {
                 f.this_partition_offset_on_disk = 77;
                 f.next_free_sector = 9000;
             });
         },
         "control sector: records its own place as sector 77 but lies at sector 4096",
         "control sector: next free sector 9000 lies past the partition's end 8192: set to 8192",
         {}},
    };
}

} // namespace

TEST(Repair, EveryKindOfDamageIsFixedAndUndone)
{
    Temp_Dir dir;
    Tool_Runner tool(dir);
    const std::string base = dir / "base.img";
    const auto contents = make_base(base);
    const std::string img = dir / "k.img";
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        spoil(base, img, c.how);
        const std::vector<char> damaged = read_file(img);

        ASSERT_EQ(tool({"check", img}), 4) << tool.out << tool.err;
        EXPECT_NE(tool.out.find(c.check_line + "\n"), std::string::npos) << tool.out;
        EXPECT_EQ(read_file(img), damaged) << "check changed the image";
        ASSERT_EQ(tool({"check", img, "--dry-run"}), 4) << tool.out << tool.err;
        EXPECT_NE(tool.out.find(c.fix_line + "\n"), std::string::npos) << tool.out;
        EXPECT_EQ(read_file(img), damaged) << "a dry run changed the image";

        ASSERT_EQ(tool({"check", "--repair", img}), 1) << tool.out << tool.err;
        EXPECT_NE(tool.out.find(c.fix_line + "\n"), std::string::npos) << tool.out;
        EXPECT_NE(tool.out.find(" 0 left; undo with"), std::string::npos) << tool.out;
        EXPECT_EQ(tool({"check", img}), 0) << tool.out;
        EXPECT_EQ(tool({"check", "-y", img}), 0) << "nothing left to fix: " << tool.out;
        // Ids are left to hand out: the counter is raised only above ids that stay.
        ASSERT_TRUE(open_read_only(img));
        EXPECT_LT(p_control.fsci.next_uniqe_id, uint64_t{1} << 32);
        reset_controller();

        const std::vector<char> repaired = read_file(img);
        ASSERT_EQ(repaired.size(), damaged.size());
        EXPECT_TRUE(std::equal(damaged.begin(), damaged.begin() + 4096 * 512, repaired.begin()))
            << "a write landed in front of the control sector";
        for (const auto& [path, bytes] : contents) {
            if (std::find(c.touched.begin(), c.touched.end(), path) == c.touched.end()) {
                EXPECT_EQ(read_back(img, path), bytes) << path;
            }
        }

        ASSERT_EQ(tool({"undo", img, img + ".undo"}), 0) << tool.err;
        EXPECT_EQ(read_file(img), damaged) << "undo did not restore the damaged image";
        std::remove((img + ".undo").c_str());
    }
}

TEST(Repair, SharedBlockGetsACopyOfItsBytes)
{
    Temp_Dir dir;
    Tool_Runner tool(dir);
    const std::string base = dir / "base.img";
    const auto contents = make_base(base);
    const std::string img = dir / "k.img";
    spoil(base, img, cases()[2].how);
    ASSERT_EQ(tool({"check", "-y", img}), 1) << tool.out;
    // /b's first block now holds a copy of /a's first block; the rest of /b is its own.
    const std::string b = read_back(img, "/b");
    ASSERT_EQ(b.size(), 9000u);
    EXPECT_EQ(b.substr(0, 4096), contents.at("/a").substr(0, 4096));
    EXPECT_EQ(b.substr(4096), contents.at("/b").substr(4096));
    EXPECT_EQ(read_back(img, "/a"), contents.at("/a"));
}

TEST(Repair, InterruptedRepairIsFinishedByASecondAndUndoStillRestores)
{
    Temp_Dir dir;
    Tool_Runner tool(dir);
    const std::string base = dir / "base.img";
    const auto contents = make_base(base);
    const std::string img = dir / "k.img";
    // A shared table, a shared block and a low counter: copies, the control sector and entries
    // all change.
    auto how = [] {
        const quib_sector_offset d = pointer_of("/d");
        damage("/e", [d](Table_Entry& e) { e.data_pointer[0] = d; });
        const quib_sector_offset a0 = pointer_of("/a");
        damage("/b", [a0](Table_Entry& e) { e.data_pointer[1] = a0; });
        save_counters([](FSCI& f) { f.next_uniqe_id = 2; });
    };
    spoil(base, img, how);
    const std::vector<char> damaged = read_file(img);
    uint64_t total = 0;
    {
        ASSERT_TRUE(open_read_only(img));
        Repair_Plan plan;
        quib_disk_repair_plan(plan);
        EXPECT_TRUE(plan.left.empty());
        total = plan.sectors.size();
        reset_controller();
    }
    ASSERT_GT(total, 10u);
    for (uint64_t k : {uint64_t{0}, uint64_t{1}, uint64_t{8}, total / 2, total - 1}) {
        SCOPED_TRACE("stopped after " + std::to_string(k) + " writes");
        write_file(img, damaged);
        ASSERT_TRUE(open_read_only(img));
        Repair_Plan plan;
        quib_disk_repair_plan(plan);
        // The repair's own writable handle, as the tool opens it.
        ASSERT_EQ(quib_disk_open_image(img.c_str(), Image_Access::read_write), 0);
        std::string problem;
        ASSERT_EQ(quib_disk_repair_apply(plan, img + ".undo", problem, k), 0) << problem;
        reset_controller();
        // The interrupted repair can be taken back as it stands (on copies, here).
        write_file(dir / "copy.img", read_file(img));
        write_file(dir / "copy.undo", read_file(img + ".undo"));
        EXPECT_EQ(tool({"undo", dir / "copy.img", dir / "copy.undo"}), k == 0 ? 1 : 0) << tool.err;
        EXPECT_EQ(read_file(dir / "copy.img"), damaged);

        // Copies of empty slots into zeroed free space are no writes, so the last k may
        // already be the whole repair.
        const int rc = tool({"check", "--repair", img});
        EXPECT_TRUE(rc == 1 || (rc == 0 && k > 0)) << rc << tool.out << tool.err;
        for (const char* path : {"/a", "/d/x"})
            EXPECT_EQ(read_back(img, path), contents.at(path)) << path;
        EXPECT_EQ(read_back(img, "/e/x"), contents.at("/d/x"));
        expect_clean_then_undone(tool, img, damaged);
    }
}

TEST(Repair, RefusalsAndOperationalErrors)
{
    Temp_Dir dir;
    Tool_Runner tool(dir);
    const std::string img = dir / "Korvel.img";
    make_base(img);
    EXPECT_EQ(tool({"check", dir / "missing.img"}), 8);
    EXPECT_NE(tool.err.find("missing.img: No such file"), std::string::npos) << tool.err;
    write_file(dir / "short.img", {'x'});
    EXPECT_EQ(tool({"check", dir / "short.img"}), 8);
    EXPECT_EQ(tool({"check", "--repair", dir / "short.img"}), 8);
    std::vector<char> foreign(4096 * 512, '\0');
    foreign[510] = '\x55';
    foreign[511] = '\xAA';
    write_file(dir / "foreign.img", foreign);
    EXPECT_EQ(tool({"check", dir / "foreign.img"}), 8);
    EXPECT_NE(tool.err.find("no partition of type 0x18"), std::string::npos) << tool.err;

    // A mounted image is not repaired or undone; plain check and info still read it. (Damaged,
    // it can only be mounted read-only, whose shared lock shuts writers out all the same.)
    spoil(img, img, [] { damage("/b", [](Table_Entry& e) { e.entry_kind = 9; }); });
    const std::vector<char> damaged = read_file(img);
    {
        Mounted_Image m(dir.path(), {"-o", "ro"});
        ASSERT_TRUE(m.mount());
        EXPECT_EQ(tool({"check", "--repair", img}), 8);
        EXPECT_NE(tool.err.find("in use by another process"), std::string::npos) << tool.err;
        EXPECT_EQ(tool({"check", img}), 4);
        EXPECT_EQ(tool({"check", "--dry-run", img}), 4);
        EXPECT_EQ(tool({"info", img}), 0) << tool.err;
        write_file(dir / "some.undo", {});
        EXPECT_EQ(tool({"undo", img, dir / "some.undo"}), 1);
        EXPECT_EQ(m.unmount(), 0);
    }
    EXPECT_EQ(read_file(img), damaged);
    EXPECT_FALSE(std::filesystem::exists(img + ".undo"));

    // An undo file that belongs to something else is refused, and so is a repair that would
    // append to it.
    write_file(dir / "bad.undo", std::vector<char>(100, 'z'));
    EXPECT_EQ(tool({"undo", img, dir / "bad.undo"}), 1);
    EXPECT_NE(tool.err.find("not an undo file"), std::string::npos) << tool.err;
    // A repair keeps such a file aside instead of stopping at it.
    write_file(img + ".undo", std::vector<char>(100, 'z'));
    EXPECT_EQ(tool({"check", "--repair", img}), 1) << tool.out << tool.err;
    EXPECT_NE(tool.out.find("earlier undo file is kept as " + img + ".undo.1"), std::string::npos)
        << tool.out;
    EXPECT_EQ(read_file(img + ".undo.1"), std::vector<char>(100, 'z'));
    EXPECT_EQ(tool({"undo", img, img + ".undo"}), 0) << tool.err;
    EXPECT_EQ(read_file(img), damaged);
}

// A hostile tree: every slot of each level's table is a directory on the next level's one
// table. Each table is copied once (the copy holds all the table holds); further sharers get
// empty tables. Copied whole, the tree would grow by 16 a level until the image was full.
TEST(Repair, ATableSharedByEverySlotIsCopiedOnce)
{
    Temp_Dir dir;
    Tool_Runner tool(dir);
    const std::string img = dir / "k.img";
    constexpr int LEVELS = 5;
    format_and_load(img, '1', 64);
    quiet([] {
        std::string level = "/a";
        EXPECT_EQ(quib_disk_create_entry(level.c_str(), ENTRY_DIRECTORY), 0);
        for (int k = 0; k < LEVELS; ++k) {
            for (int s = 0; s < static_cast<int>(TABLE_ENTRIES); ++s)
                EXPECT_EQ(quib_disk_create_entry((level + "/d" + std::to_string(s)).c_str(),
                                                 ENTRY_DIRECTORY),
                          0);
            level += "/d0";
        }
        return 0;
    });
    std::string level = "/a";
    for (int k = 0; k < LEVELS; ++k, level += "/d0") {
        const quib_sector_offset next = pointer_of((level + "/d0").c_str());
        for (int s = 1; s < static_cast<int>(TABLE_ENTRIES); ++s)
            damage((level + "/d" + std::to_string(s)).c_str(),
                   [next](Table_Entry& e) { e.data_pointer[0] = next; });
    }
    reset_controller();

    ASSERT_EQ(tool({"check", "-y", img}), 1) << tool.err;
    size_t fixes = 0;
    for (size_t at = 0; (at = tool.out.find(" table: shares sector ", at)) != std::string::npos; ++at)
        ++fixes;
    // Level k's table is shared by 15 entries of each of the (at most 2) tables above it.
    EXPECT_GT(fixes, 0u);
    EXPECT_LE(fixes, size_t{LEVELS} * 2 * TABLE_ENTRIES) << tool.out;
    EXPECT_EQ(tool({"check", img}), 0) << tool.out;
}

// An image cut inside a sector that the repair then writes (a copy placed in the space the
// cut took): undo puts back the bytes up to the cut and the length, exactly.
TEST(Undo, TheSectorAnImageWasCutInsideIsPutBack)
{
    Temp_Dir dir;
    Tool_Runner tool(dir);
    const std::string base = dir / "base.img";
    make_base(base);
    const std::string img = dir / "k.img";
    constexpr uint64_t copy_at = 4193; // where the repair places its copy of the shared block
    for (const uint64_t cut : {copy_at * 512, copy_at * 512 + 100, copy_at * 512 + 511}) {
        SCOPED_TRACE(cut);
        spoil(base, img, cases()[2].how); // /b's first block is /a's
        std::vector<char> bytes = read_file(img);
        std::fill(bytes.begin() + copy_at * 512, bytes.end(), 'q'); // the free area holds junk
        bytes.resize(cut);
        write_file(img, bytes);
        ASSERT_EQ(tool({"check", "-y", img}), 1) << tool.out << tool.err;
        EXPECT_NE(tool.out.find("given a copy at sector " + std::to_string(copy_at)),
                  std::string::npos)
            << tool.out;
        expect_clean_then_undone(tool, img, bytes);
    }
}

// What stands at the undo file's name beside (IMAGE.undo.new) is replaced, never followed: a
// symbolic link there cannot make the repair write over another file.
TEST(Undo, ALinkBesideTheUndoFileIsNotFollowed)
{
    Temp_Dir dir;
    Tool_Runner tool(dir);
    const std::string base = dir / "base.img";
    make_base(base);
    const std::string img = dir / "k.img";
    spoil(base, img, cases()[2].how);
    const std::vector<char> damaged = read_file(img);
    write_file(dir / "victim", {'k', 'e', 'e', 'p'});
    std::filesystem::create_symlink(dir / "victim", img + ".undo.new");
    ASSERT_EQ(tool({"check", "-y", img}), 1) << tool.out << tool.err;
    EXPECT_EQ(read_file(dir / "victim"), (std::vector<char>{'k', 'e', 'e', 'p'}));
    EXPECT_FALSE(std::filesystem::is_symlink(img + ".undo"));
    ASSERT_EQ(tool({"undo", img, img + ".undo"}), 0) << tool.err;
    EXPECT_EQ(read_file(img), damaged);
}

// ---------------------------------------------------------------- undo files

// The digest undo files record is SHA-256: the standard's own examples, fed whole and in
// pieces that straddle its 64-byte blocks.
TEST(Undo, Sha256GivesTheStandardsAnswers)
{
    const auto hex = [](const Sha256::Digest& d) {
        std::string out;
        for (uint8_t b : d) {
            char two[3];
            std::snprintf(two, sizeof two, "%02x", b);
            out += two;
        }
        return out;
    };
    const struct {
        std::string message, digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        Sha256 whole;
        whole.update(c.message.data(), c.message.size());
        EXPECT_EQ(hex(whole.finish()), c.digest) << c.message.size() << " bytes";
        Sha256 pieces;
        for (size_t at = 0, n = 1; at < c.message.size(); at += n, n = n % 97 + 13)
            pieces.update(c.message.data() + at, std::min(n, c.message.size() - at));
        EXPECT_EQ(hex(pieces.finish()), c.digest) << c.message.size() << " bytes in pieces";
    }
}

namespace {

// Why undo refuses an image other than the one the undo file's repair left, behind its name.
const std::string NOT_LEFT = " is not the image this undo file's repair left: it has changed "
                             "since, or the undo file belongs to another image";

// Damage that a repair mends without removing anything: a low id counter (the control
// sector changes) and a directory size (an entry changes).
void damage_counters_and_size(const std::string& img, const char* dir)
{
    spoil(img, img, [dir] {
        save_counters([](FSCI& f) { f.next_uniqe_id = 1; });
        damage(dir, [](Table_Entry& e) { e.file_size = 5; });
    });
}

} // namespace

TEST(Undo, OnlyTheLatestRepairOfThisImageIsTakenBack)
{
    Temp_Dir dir;
    Tool_Runner tool(dir);
    const std::string img = dir / "k.img", undo = img + ".undo";
    write_file(dir / "one", {'1'});

    // Two images of one size at one path: the first one's undo file is kept aside and fits
    // nothing of the second.
    ASSERT_EQ(tool({"format", img, "--kind", "partition", "--size-mb", "4"}), 0) << tool.err;
    ASSERT_EQ(tool({"mkdir", img, "/d"}), 0) << tool.err;
    ASSERT_EQ(tool({"put", img, dir / "one", "/a.txt"}), 0) << tool.err;
    damage_counters_and_size(img, "/d");
    ASSERT_EQ(tool({"check", "-y", img}), 1) << tool.out;
    std::remove(img.c_str());
    ASSERT_EQ(tool({"format", img, "--kind", "partition", "--size-mb", "4"}), 0) << tool.err;
    ASSERT_EQ(tool({"put", img, dir / "one", "/b.txt"}), 0) << tool.err;
    ASSERT_EQ(tool({"mkdir", img, "/d"}), 0) << tool.err;
    damage_counters_and_size(img, "/d");
    const std::vector<char> second_damaged = read_file(img);
    ASSERT_EQ(tool({"check", "-y", img}), 1) << tool.out;
    EXPECT_NE(tool.out.find("kept as " + undo + ".1"), std::string::npos) << tool.out;
    const std::vector<char> second_repaired = read_file(img);
    EXPECT_EQ(tool({"undo", img, undo + ".1"}), 1);
    EXPECT_NE(tool.err.find(img + NOT_LEFT), std::string::npos) << tool.err;
    // Forced, the sectors it restores are still compared: they differ.
    EXPECT_EQ(tool({"undo", "--force", img, undo + ".1"}), 1);
    EXPECT_NE(tool.err.find("does not match the image"), std::string::npos) << tool.err;
    EXPECT_EQ(read_file(img), second_repaired);
    ASSERT_EQ(tool({"undo", img, undo}), 0) << tool.err;
    EXPECT_EQ(read_file(img), second_damaged);
    EXPECT_EQ(read_back(img, "/b.txt"), "1");
    EXPECT_EQ(read_back(img, "/a.txt"), "<missing>");
    EXPECT_EQ(tool({"undo", img, undo}), 1) << "an undo file works once";
    EXPECT_NE(tool.err.find("was already applied"), std::string::npos) << tool.err;

    // One image: repair, undo, repair, more work, damage, repair, undo gives the last
    // damaged state, never a state from before an earlier repair.
    ASSERT_EQ(tool({"check", "-y", img}), 1) << tool.out;
    ASSERT_EQ(tool({"undo", img, undo}), 0) << tool.err;
    ASSERT_EQ(tool({"check", "-y", img}), 1) << tool.out;
    ASSERT_EQ(tool({"put", img, dir / "one", "/two"}), 0) << tool.err;
    damage_counters_and_size(img, "/d");
    const std::vector<char> later_damaged = read_file(img);
    ASSERT_EQ(tool({"check", "-y", img}), 1) << tool.out;
    ASSERT_EQ(tool({"undo", img, undo}), 0) << tool.err;
    EXPECT_EQ(read_file(img), later_damaged);
    EXPECT_EQ(read_back(img, "/two"), "1");

    // Two repairs in a row: their undo files apply newest first only.
    ASSERT_EQ(tool({"check", "-y", img}), 1) << tool.out;
    const std::vector<char> first_repaired = read_file(img);
    spoil(img, img, [] { damage("/b.txt", [](Table_Entry& e) { e.file_id = 0; }); });
    const std::vector<char> damaged_again = read_file(img);
    ASSERT_EQ(tool({"check", "-y", img}), 1) << tool.out;
    const std::string older = tool.out.substr(tool.out.find("kept as ") + 8,
                                              tool.out.find('\n', tool.out.find("kept as ")) -
                                                  tool.out.find("kept as ") - 8);
    const std::vector<char> twice_repaired = read_file(img);
    EXPECT_EQ(tool({"undo", img, older}), 1) << "out of order";
    EXPECT_EQ(read_file(img), twice_repaired);
    ASSERT_EQ(tool({"undo", img, undo}), 0) << tool.err;
    EXPECT_EQ(read_file(img), damaged_again);
    spoil(img, img, [] { damage("/b.txt", [](Table_Entry& e) { e.file_id = 1; }); });
    EXPECT_EQ(read_file(img), first_repaired);
    ASSERT_EQ(tool({"undo", img, older}), 0) << tool.err;
    EXPECT_EQ(read_file(img), later_damaged);
}

TEST(Undo, AFileCutAlteredOrForeignIsRefusedWhole)
{
    Temp_Dir dir;
    Tool_Runner tool(dir);
    const std::string img = dir / "k.img", undo = img + ".undo";
    make_base(img);
    damage_counters_and_size(img, "/d");
    const std::vector<char> damaged = read_file(img);
    ASSERT_EQ(tool({"check", "-y", img}), 1) << tool.out;
    const std::vector<char> repaired = read_file(img), good = read_file(undo);
    ASSERT_EQ((good.size() - 152) % 1032, 0u) << "a header and whole records";
    // Another image of the same size, with one entry more. (An image whose sectors all
    // hold what a repair left there is that repair's image as far as undo can tell.)
    const std::string other = dir / "other.img";
    make_base(other);
    spoil(other, other, [] { ASSERT_EQ(quiet([] { return quib_disk_create_entry("/z", ENTRY_FILE); }), 0); });
    spoil(other, other, [] { damage("/a", [](Table_Entry& e) { e.data_pointer[5] = 7; }); });
    ASSERT_EQ(tool({"check", "-y", other}), 1) << tool.out;
    const std::vector<char> foreign = read_file(other + ".undo");

    auto cut = [&](size_t n) { return std::vector<char>(good.begin(), good.end() - long(n)); };
    auto flip = [&](size_t at) {
        std::vector<char> v = good;
        v[at] ^= 1;
        return v;
    };
    std::vector<char> longer = good;
    longer.push_back('\0');
    const struct {
        const char* name;
        std::vector<char> file;
        std::string why;
    } refused[] = {
        {"cut by one byte", cut(1), "is cut short"},
        {"cut by one record", cut(1032), "is cut short"},
        {"cut by 528 bytes", cut(528), "is cut short"},
        {"cut inside its header", cut(good.size() - 40), "is cut short"},
        {"a byte added", longer, "is too long"},
        {"a record's old bytes altered", flip(152 + 8 + 100), "its records are damaged"},
        {"its header altered", flip(30), "its header is damaged"},
        {"another image's", foreign, img + NOT_LEFT},
        {"not an undo file", std::vector<char>(2000, 'u'), "not an undo file"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        write_file(dir / "try.undo", c.file);
        EXPECT_EQ(tool({"undo", img, dir / "try.undo"}), 1);
        EXPECT_NE(tool.err.find(std::string("nothing undone: ") + dir / "try.undo: " + c.why),
                  std::string::npos)
            << tool.err;
        EXPECT_EQ(read_file(img), repaired);
    }
    // An undo file of the version before digests: refused, unless forced; then its sectors
    // are compared, and it applies.
    std::vector<char> old_format(good.begin(), good.begin() + 80);
    old_format[8] = 2; // the version
    uint64_t check = 14695981039346656037ull; // FNV-1a over the header's fields
    for (char c : old_format)
        check = (check ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    old_format.insert(old_format.end(), reinterpret_cast<const char*>(&check),
                      reinterpret_cast<const char*>(&check) + 8);
    old_format.insert(old_format.end(), good.begin() + 152, good.end());
    write_file(dir / "try.undo", old_format);
    EXPECT_EQ(tool({"undo", img, dir / "try.undo"}), 1);
    EXPECT_NE(tool.err.find("try.undo: holds no digest of the image its repair left"),
              std::string::npos)
        << tool.err;
    EXPECT_EQ(read_file(img), repaired);
    EXPECT_EQ(tool({"undo", "--force", img, dir / "try.undo"}), 0) << tool.err;
    EXPECT_EQ(read_file(img), damaged);
    EXPECT_EQ(tool({"undo", "--force", img, dir / "try.undo"}), 1) << "it works once";
    EXPECT_NE(tool.err.find("was already applied"), std::string::npos) << tool.err;

    // The repaired image written out whole, its holes now zeros on disk: the same image.
    write_file(img, repaired);
    write_file(undo, good);
    EXPECT_EQ(tool({"undo", img, undo}), 0) << tool.err;
    EXPECT_EQ(read_file(img), damaged);

    // The image changed by one byte after the repair, in a sector the undo file does not
    // name (a block of /a): refused, however well its sectors match. Forced, it applies
    // and the byte stays.
    write_file(img, repaired);
    write_file(undo, good);
    ASSERT_TRUE(open_read_only(img));
    const uint64_t a_block = pointer_of("/a") * 512;
    reset_controller();
    write_bytes(img, a_block + 7, "z", 1);
    std::vector<char> changed = read_file(img);
    EXPECT_EQ(tool({"undo", img, undo}), 1);
    EXPECT_NE(tool.err.find("nothing undone: " + undo + ": " + img + NOT_LEFT), std::string::npos)
        << tool.err;
    EXPECT_EQ(read_file(img), changed);
    EXPECT_EQ(tool({"undo", "--force", img, undo}), 0) << tool.err;
    std::vector<char> expected = damaged;
    expected[a_block + 7] = 'z';
    EXPECT_EQ(read_file(img), expected);

    // In a sector it names: refused, and forced still, naming the sector.
    write_file(img, repaired);
    write_file(undo, good);
    write_bytes(img, 4099 * 512 + 300, "zz", 2);
    changed = read_file(img);
    EXPECT_EQ(tool({"undo", img, undo}), 1);
    EXPECT_NE(tool.err.find(img + NOT_LEFT), std::string::npos) << tool.err;
    EXPECT_EQ(tool({"undo", "--force", img, undo}), 1);
    EXPECT_NE(tool.err.find("sector 4099 no longer holds what the repair left"), std::string::npos)
        << tool.err;
    EXPECT_EQ(read_file(img), changed);
}

// Two images of one shape, repaired: neither's undo file applies to the other, also where it
// restores no sector (an image cut short is only lengthened) or every sector it restores holds
// the same bytes in both (the same damage, other contents); each one's own restores it.
TEST(Undo, AnotherImagesUndoFileIsRefusedWhereItsSectorsMatch)
{
    Temp_Dir dir;
    Tool_Runner tool(dir);
    const std::string base = dir / "base.img";
    make_base(base);
    ASSERT_TRUE(open_read_only(base));
    const uint64_t inside_b = pointer_of("/b", 1) * 512 + 1000; // inside /b's second block
    const uint64_t a_block = pointer_of("/a") * 512;
    reset_controller();
    const std::vector<char> whole = read_file(base);
    const auto cut_at = [&](uint64_t n) {
        return std::vector<char>(whole.begin(), whole.begin() + static_cast<long>(n));
    };
    damage_counters_and_size(base, "/d");
    const std::vector<char> spoiled = read_file(base);
    std::vector<char> spoiled_other = spoiled;
    spoiled_other[a_block + 7] ^= 1;
    const struct {
        const char* name;
        std::vector<char> first, second; // the two images before their repairs
    } pairs[] = {
        {"cut inside a file's block, and cut 300 bytes short", cut_at(inside_b),
         cut_at(whole.size() - 300)},
        {"the same damage, /a differing by one byte", spoiled, spoiled_other},
    };
    const std::string a = dir / "a.img", b = dir / "b.img";
    for (const auto& p : pairs) {
        SCOPED_TRACE(p.name);
        write_file(a, p.first);
        write_file(b, p.second);
        std::remove((a + ".undo").c_str());
        std::remove((b + ".undo").c_str());
        ASSERT_EQ(tool({"check", "--repair", a}), 1) << tool.out << tool.err;
        ASSERT_EQ(tool({"check", "--repair", b}), 1) << tool.out << tool.err;
        const std::vector<char> a_repaired = read_file(a), b_repaired = read_file(b);
        EXPECT_EQ(tool({"undo", b, a + ".undo"}), 1);
        EXPECT_NE(tool.err.find("nothing undone: " + a + ".undo: " + b + NOT_LEFT),
                  std::string::npos)
            << tool.err;
        EXPECT_EQ(read_file(b), b_repaired);
        EXPECT_EQ(tool({"undo", a, b + ".undo"}), 1);
        EXPECT_EQ(read_file(a), a_repaired);
        ASSERT_EQ(tool({"undo", a, a + ".undo"}), 0) << tool.err;
        EXPECT_EQ(read_file(a), p.first);
        ASSERT_EQ(tool({"undo", b, b + ".undo"}), 0) << tool.err;
        EXPECT_EQ(read_file(b), p.second);
    }
}

// ---------------------------------------------------------------- randomly damaged records

namespace {

// Spoils `count` places in the sectors holding records: single bytes, or 64-bit fields set to
// plausible-looking or absurd sector numbers, as the damaged-image test does.
void corrupt(std::vector<char>& image, const std::vector<quib_sector_offset>& sectors,
             std::mt19937_64& rng, int count)
{
    const uint64_t interesting[] = {0, 1, 2047, 4095, 4096, 4097, 4113, 4129, 4145, 4193,
                                    8191, 8192, UINT32_MAX, UINT64_MAX, 110592, 110593};
    for (int i = 0; i < count; ++i) {
        const size_t base = static_cast<size_t>(sectors[rng() % sectors.size()] * 512);
        if (rng() % 3 == 0) {
            image[base + rng() % 512] = static_cast<char>(rng());
            continue;
        }
        const size_t offsets[] = {256, 264, 272, 280, 284, 288, 296, 304, 312};
        const size_t offset = offsets[rng() % std::size(offsets)];
        const uint64_t value = interesting[rng() % std::size(interesting)] + rng() % 3;
        std::memcpy(image.data() + base + offset, &value, offset == 284 ? 1 : 8);
    }
}

} // namespace

TEST(Repair, RandomlyDamagedRecordsEndCleanOrListWhatIsLeft)
{
    Temp_Dir dir;
    const std::string base = dir / "base.img";
    make_base(base);
    std::vector<char> clean = read_file(base);
    // Non-zero bytes between the master boot record and the control sector and in the free
    // area, so that a stray write shows.
    const std::string fill = pattern(clean.size(), 5);
    std::copy(fill.begin() + 512, fill.begin() + 4096 * 512, clean.begin() + 512);
    std::copy(fill.begin() + 4193 * 512, fill.end(), clean.begin() + 4193 * 512);
    std::vector<quib_sector_offset> sectors;
    for (quib_sector_offset s = 4096; s < 4113; ++s)
        sectors.push_back(s);
    for (int i = 0; i < 5; ++i)
        for (quib_sector_offset s = 4097; s < 4102; ++s)
            sectors.push_back(s); // the entries in use, many times over
    for (quib_sector_offset s = 4129; s < 4131; ++s)
        sectors.insert(sectors.end(), 5, s);
    const std::string img = dir / "k.img";
    int loaded = 0, repaired = 0;
    for (uint64_t seed = 1; seed <= 120; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937_64 rng(seed);
        std::vector<char> damaged = clean;
        corrupt(damaged, sectors, rng, 1 + static_cast<int>(rng() % 5));
        write_file(img, damaged);
        std::remove((img + ".undo").c_str());
        if (!open_read_only(img))
            continue; // refused by the load: an operational error, nothing to repair
        ++loaded;
        Repair_Plan plan;
        quib_disk_repair_plan(plan);
        ASSERT_EQ(quib_disk_open_image(img.c_str(), Image_Access::read_write), 0);
        disk->set_write_limit(damaged.size());
        std::string problem;
        ASSERT_EQ(quib_disk_repair_apply(plan, img + ".undo", problem), 0) << problem;
        const quib_sector_offset fsci = p_control.fsci_sector;
        reset_controller();

        const std::vector<char> after = read_file(img);
        ASSERT_EQ(after.size(), damaged.size());
        EXPECT_TRUE(std::equal(after.begin(), after.begin() + static_cast<long>(fsci * 512),
                               damaged.begin()))
            << "a write landed in front of the control sector";
        ASSERT_TRUE(open_read_only(img));
        Check_Report report;
        quib_disk_check(report);
        reset_controller();
        if (plan.left.empty()) {
            EXPECT_TRUE(report.problems.empty()) << report.problems[0].line([](std::string_view s) {
                return std::string(s);
            });
            EXPECT_TRUE(report.warnings.empty());
            repaired += !plan.fixed.empty();
        } else {
            EXPECT_FALSE(report.problems.empty()) << "problems said to be left are gone";
        }
        if (!plan.sectors.empty()) {
            ASSERT_EQ(quib_disk_open_image(img.c_str(), Image_Access::read_write), 0);
            uint64_t restored = 0;
            ASSERT_EQ(quib_disk_undo(img + ".undo", img, false, restored, problem), 0) << problem;
            reset_controller();
            EXPECT_EQ(read_file(img), damaged) << "undo did not restore the damaged image";
        }
        if (testing::Test::HasFailure())
            break;
    }
    quib_print_table_index = true;
    EXPECT_GT(loaded, 60) << "most damage leaves an image that still loads";
    EXPECT_GT(repaired, 40);
    std::printf("%d of 120 damaged images loaded, %d repaired\n", loaded, repaired);
}

// ---------------------------------------------------------------- an image cut short

TEST(Repair, ImageCutShortIsReportedAndExtendedNamingWhatWasLost)
{
    Temp_Dir dir;
    Tool_Runner tool(dir);
    const std::string img = dir / "k.img";
    const auto contents = make_base(img);
    // /tail's first block ends at the cut, its other two lie behind it; so does /far's table.
    const std::string tail = pattern(3 * 4096, 9);
    spoil(img, img, [&] {
        save_counters([](FSCI& f) { f.next_free_sector = 6136; });
        quiet([&] {
            EXPECT_EQ(quib_disk_create_entry("/tail", ENTRY_FILE), 0);
            quib_file f{};
            EXPECT_EQ(quib_disk_getattr(&f, "/tail"), 1);
            EXPECT_EQ(quib_disk_write_data_to_file(&f, int(tail.size()), tail.data(), 0),
                      int(tail.size()));
            return quib_disk_create_entry("/far", ENTRY_DIRECTORY);
        });
    });
    std::vector<char> cut = read_file(img);
    cut.resize(6144 * 512);
    write_file(img, cut);

    const std::string lines[] = {
        "control sector: records an image of 8192 sectors (4194304 bytes), but the image holds "
        "6144 (3145728 bytes): it was cut short",
        "/tail: 2 blocks lay past the end of the image, from block 1 (sector 6144)",
        "/far table: lay past the end of the image (sector 6160): its entries are lost",
    };
    ASSERT_EQ(tool({"check", img}), 4) << tool.out << tool.err;
    for (const std::string& line : lines)
        EXPECT_NE(tool.out.find(line + "\n"), std::string::npos) << tool.out;
    // A writing command is refused with the cause; the intact files still read.
    EXPECT_EQ(tool({"mkdir", img, "/new"}), 1);
    EXPECT_NE(tool.err.find("the image is cut short: it holds 6144 sectors, its control sector "
                            "records 8192. Read its files with ls, get or tree, or mend it first "
                            "with `volume_prep_tool check --repair " + img + "`"),
              std::string::npos)
        << tool.err;
    EXPECT_EQ(read_back(img, "/a"), contents.at("/a"));
    EXPECT_EQ(read_file(img), cut);

    ASSERT_EQ(tool({"check", "--repair", img}), 1) << tool.out << tool.err;
    EXPECT_NE(tool.out.find(lines[0] + ": image extended to 8192 sectors\n"), std::string::npos)
        << tool.out;
    EXPECT_NE(tool.out.find(lines[1] + ": lost: they read as zeros now\n"), std::string::npos)
        << tool.out;
    EXPECT_NE(tool.out.find(lines[2] + ": lost: the directory is empty now\n"), std::string::npos)
        << tool.out;
    EXPECT_EQ(read_file(img).size(), 8192u * 512);
    EXPECT_EQ(tool({"check", img}), 0) << tool.out;
    for (const auto& [path, bytes] : contents)
        EXPECT_EQ(read_back(img, path), bytes) << path;
    EXPECT_EQ(read_back(img, "/tail"), tail.substr(0, 4096) + std::string(8192, '\0'));

    // Undo gives the cut image back, length and bytes; repaired again, it takes new work.
    ASSERT_EQ(tool({"undo", img, img + ".undo"}), 0) << tool.err;
    EXPECT_EQ(read_file(img), cut);
    ASSERT_EQ(tool({"check", "-y", img}), 1) << tool.out;
    EXPECT_EQ(tool({"mkdir", img, "/far/again"}), 0) << tool.err;
    EXPECT_EQ(tool({"check", img}), 0) << tool.out;
}
