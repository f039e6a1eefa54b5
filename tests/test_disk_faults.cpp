// Faults of the disk controller on damaged or unusual images: free slots that still carry a
// name, damaged and cyclic directory tables, counters that the tree contradicts, ids that
// run out, deep trees, full directories, and how many transfers the common requests cost.
#include "rescue/check.h"
#include "tests/support/test_support.h"
#include "tests/support/tree_calls.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace quib_test;

namespace {

// The lookup's result for `path`.
int lookup_result(const std::string& path)
{
    quib_file f{};
    return look_up(path, f);
}

// The sector of the entry `path` names (0 when missing).
quib_sector_offset entry_sector(const std::string& path)
{
    quib_file f{};
    return look_up(path, f) == 1 ? f.table_entry_sector_index : 0;
}

// The table a directory entry names.
quib_sector_offset table_of(const std::string& path)
{
    quib_file f{};
    return look_up(path, f) == 1 ? f.data_pointer[0] : 0;
}

// Rewrites a stored entry: `change` edits the record in its sector.
void edit_entry(quib_sector_offset sector, const std::function<void(Table_Entry&)>& change)
{
    Table_Entry e = read_entry_from_image(sector);
    change(e);
    ASSERT_EQ(write_data_to_disk(sector, 1, &e), 512);
}

class Faults : public testing::Test {
protected:
    void SetUp() override
    {
        format_and_load(image_, '2', 4);
        ASSERT_FALSE(HasFatalFailure());
        master_ = p_control.fsci.master_table_index;
    }
    void TearDown() override { reset_controller(); }

    // Writes the FSCI of p_control to the image, as the allocator would.
    void store_fsci() { ASSERT_EQ(write_data_to_disk(p_control.fsci_sector, 1, &p_control.fsci), 512); }

    Temp_Dir dir_;
    std::string image_ = dir_ / "Korvel.img";
    quib_sector_offset master_ = 0;
};

// ------------------------------------------------------------------ free slots with a name

// Other programs may clear only the kind of an entry and leave its name: such a slot is free.
TEST_F(Faults, FreeSlotWithANameIsNeverMatched)
{
    ASSERT_EQ(create("/a", ENTRY_FILE), 0); // slot 0
    put_text("/a", "precious");
    ASSERT_FALSE(HasFatalFailure());
    put_entry(master_, 0, "ghost", ENTRY_EMPTY); // slot 0 freed, its name kept
    put_entry(master_, 1, "a", ENTRY_EMPTY);     // a second one...
    ASSERT_EQ(create("/a", ENTRY_FILE), 0);      // ...that creation takes back: slot 0
    ASSERT_EQ(entry_sector("/a"), master_);
    put_text("/a", "precious");
    ASSERT_FALSE(HasFatalFailure());
    put_entry(master_, 3, "ghost", ENTRY_EMPTY);
    put_entry(master_, 4, "gdir", ENTRY_EMPTY, 8192, master_);

    EXPECT_EQ(lookup_result("/ghost"), 0);
    EXPECT_EQ(lookup_result("/gdir/a"), 0);
    // A rename onto the free slot's name makes a new entry (in the lowest free slot, 1) and
    // keeps the data under it.
    ASSERT_EQ(rename_entry("/a", "/ghost"), 0);
    EXPECT_EQ(lookup_result("/a"), 0);
    EXPECT_EQ(entry_sector("/ghost"), master_ + 1);
    EXPECT_EQ(text_of("/ghost"), "precious");
    // The next creations take the freed slots and leave the moved file alone.
    ASSERT_EQ(create("/new", ENTRY_FILE), 0);
    ASSERT_EQ(create("/ghost2", ENTRY_DIRECTORY), 0);
    EXPECT_EQ(entry_sector("/new"), master_);
    EXPECT_EQ(text_of("/ghost"), "precious");
    // Creating the name of a free slot is no clash either.
    ASSERT_EQ(create("/gdir", ENTRY_DIRECTORY), 0);
    EXPECT_EQ(entry_sector("/gdir"), master_ + 3);
    EXPECT_EQ(text_of("/ghost"), "precious");
    // A free slot left holding a name that became live again would repeat it: creation and
    // rename clear such slots, so the check finds no damage.
    Check_Report report;
    EXPECT_EQ(quib_disk_check(report), 0);
    EXPECT_TRUE(report.problems.empty()) << report.problems.front().path;
    EXPECT_EQ(read_entry_from_image(master_ + 4).filename[0], '\0');
}

// ------------------------------------------------------------------ damaged directories

TEST_F(Faults, DirectoryWithADamagedTablePointerCanBeRemoved)
{
    struct Case {
        const char* name;
        std::function<quib_sector_offset(Faults&)> pointer;
    };
    const Case cases[] = {
        {"past the free area", [](Faults&) { return p_control.fsci.next_free_sector + 64; }},
        {"in front of the control sector", [](Faults&) { return quib_sector_offset{100}; }},
        {"zero", [](Faults&) { return quib_sector_offset{0}; }},
        {"the master table", [](Faults&) { return p_control.fsci.master_table_index; }},
        {"huge", [](Faults&) { return UINT64_MAX - 3; }},
        {"its parent's table", [](Faults&) { return table_of("/p"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_controller();
        format_and_load(image_, '2', 4);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(create("/p", ENTRY_DIRECTORY), 0);
        ASSERT_EQ(create("/p/keep", ENTRY_FILE), 0);
        ASSERT_EQ(create("/p/bad", ENTRY_DIRECTORY), 0);
        const quib_sector_offset sector = entry_sector("/p/bad");
        const quib_sector_offset pointer = c.pointer(*this);
        edit_entry(sector, [&](Table_Entry& e) { e.data_pointer[0] = pointer; });
        ASSERT_FALSE(HasFatalFailure());
        const FSCI before = p_control.fsci;

        EXPECT_EQ(remove_directory("/p/bad"), 0);
        EXPECT_EQ(lookup_result("/p/bad"), 0);
        const Table_Entry cleared = read_entry_from_image(sector);
        EXPECT_EQ(cleared.entry_kind, ENTRY_EMPTY);
        EXPECT_EQ(cleared.filename[0], '\0');
        EXPECT_EQ(lookup_result("/p/keep"), 1);
        EXPECT_EQ(std::memcmp(&before, &p_control.fsci, sizeof before), 0);
    }
}

TEST_F(Faults, NonEmptyDirectoryWithASoundTableStaysRefused)
{
    ASSERT_EQ(create("/p", ENTRY_DIRECTORY), 0);
    ASSERT_EQ(create("/p/f", ENTRY_FILE), 0);
    EXPECT_EQ(remove_directory("/p"), 1);
    EXPECT_EQ(lookup_result("/p/f"), 1);
}

// A table that leads back to a table on its own path: lookups stop with ELOOP instead of
// going round; the entries themselves are still found.
TEST_F(Faults, CyclesAnswerEloop)
{
    ASSERT_EQ(create("/d", ENTRY_DIRECTORY), 0);
    ASSERT_EQ(create("/d/e", ENTRY_DIRECTORY), 0);
    ASSERT_EQ(create("/d/e/f", ENTRY_FILE), 0);
    put_entry(master_, 5, "root_again", ENTRY_DIRECTORY, 8192, master_);
    put_entry(table_of("/d"), 5, "self", ENTRY_DIRECTORY, 8192, table_of("/d"));
    put_entry(table_of("/d/e"), 5, "up", ENTRY_DIRECTORY, 8192, table_of("/d"));

    struct Case {
        const char* path;
        int expected;
    };
    for (const Case& c : {Case{"/root_again", 1}, Case{"/root_again/d", -ELOOP},
                          Case{"/root_again/x", -ELOOP}, Case{"/d/self", 1},
                          Case{"/d/self/e", -ELOOP}, Case{"/d/e/up", 1},
                          Case{"/d/e/up/e/f", -ELOOP}, Case{"/d/e/f", 1}}) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(lookup_result(c.path), c.expected);
    }
    Resolved_Table table;
    EXPECT_EQ(quiet([&] { return quib_resolve_directory("/d/e/up", false, false, table); }),
              -ELOOP);
    EXPECT_EQ(create("/d/self/new", ENTRY_FILE), -ELOOP);
    EXPECT_EQ(rename_entry("/d/e/f", "/d/self/g"), -ELOOP);
    EXPECT_EQ(lookup_result("/d/e/f"), 1);
    // The alias entries themselves can be removed; the tables they named stay in use.
    EXPECT_EQ(remove_directory("/d/e/up"), 0);
    EXPECT_EQ(remove_directory("/d/self"), 0);
    EXPECT_EQ(remove_directory("/root_again"), 0);
    EXPECT_EQ(lookup_result("/d/e/f"), 1);
}

TEST_F(Faults, TreeTwoHundredLevelsDeep)
{
    std::string path;
    for (int level = 0; level < 200; ++level) {
        path += "/l" + std::to_string(level);
        ASSERT_EQ(create(path, ENTRY_DIRECTORY), 0) << level;
    }
    ASSERT_EQ(create(path + "/f", ENTRY_FILE), 0);
    put_text(path + "/f", "bottom");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(text_of(path + "/f"), "bottom");
    ASSERT_EQ(rename_entry(path + "/f", path + "/g"), 0);
    EXPECT_EQ(text_of(path + "/g"), "bottom");
    quib_file g{};
    ASSERT_EQ(look_up(path + "/g", g), 1);
    EXPECT_EQ(quib_disk_delete_entry(&g), 1);
    EXPECT_EQ(remove_directory(path), 0);
    EXPECT_EQ(lookup_result(path), 0);
}

// ------------------------------------------------------------------ ids and full tables

TEST_F(Faults, IdsRunningOutRefuseCreationInsteadOfWrapping)
{
    ASSERT_EQ(create("/keep", ENTRY_FILE), 0);
    ASSERT_EQ(create("/other", ENTRY_FILE), 0);
    p_control.fsci.next_uniqe_id = UINT64_MAX - 1;
    store_fsci();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(create("/last", ENTRY_DIRECTORY), 0);
    quib_file last{};
    ASSERT_EQ(look_up("/last", last), 1);
    EXPECT_EQ(last.file_id, UINT64_MAX - 1);
    EXPECT_EQ(read_fsci_from_image().next_uniqe_id, UINT64_MAX);

    const std::vector<char> before = read_file(image_);
    EXPECT_EQ(create("/one_more", ENTRY_FILE), -ENOSPC);
    EXPECT_EQ(create("/one_more", ENTRY_DIRECTORY), -ENOSPC);
    EXPECT_EQ(rename_entry("/keep", "/last/moved"), -ENOSPC);
    EXPECT_EQ(p_control.fsci.next_uniqe_id, UINT64_MAX);
    EXPECT_TRUE(read_file(image_) == before) << "a refused request changed the image";
    // Replacing an existing name needs no id.
    EXPECT_EQ(rename_entry("/keep", "/other"), 0);
}

TEST_F(Faults, RenameInsideAFullDirectoryReusesTheSlot)
{
    ASSERT_EQ(create("/full", ENTRY_DIRECTORY), 0);
    ASSERT_EQ(create("/elsewhere", ENTRY_DIRECTORY), 0);
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(create("/full/n" + std::to_string(i), i == 3 ? ENTRY_DIRECTORY : ENTRY_FILE), 0);
    ASSERT_EQ(create("/full/n3/inner", ENTRY_FILE), 0);
    put_text("/full/n5", "five");
    ASSERT_FALSE(HasFatalFailure());

    struct Case {
        const char* from;
        const char* to;
    };
    for (const Case& c : {Case{"/full/n5", "/full/renamed"}, Case{"/full/n3", "/full/dir"}}) {
        SCOPED_TRACE(c.from);
        quib_file from{};
        ASSERT_EQ(look_up(c.from, from), 1);
        const Table_Entry old_record = read_entry_from_image(from.table_entry_sector_index);
        const FSCI fsci_before = p_control.fsci;
        disk->reset_counts();
        ASSERT_EQ(rename_entry(c.from, c.to), 0);
        EXPECT_EQ(disk->counts().writes, 1u) << "the name is changed in one write";
        EXPECT_EQ(lookup_result(c.from), 0);
        EXPECT_EQ(entry_sector(c.to), from.table_entry_sector_index);
        Table_Entry expected = old_record;
        std::memset(expected.filename, 0, NAME_FIELD);
        std::strcpy(expected.filename, std::string(c.to).substr(6).c_str());
        const Table_Entry now = read_entry_from_image(from.table_entry_sector_index);
        EXPECT_EQ(std::memcmp(&now, &expected, sizeof now), 0);
        EXPECT_EQ(std::memcmp(&fsci_before, &p_control.fsci, sizeof fsci_before), 0);
    }
    EXPECT_EQ(text_of("/full/renamed"), "five");
    EXPECT_EQ(lookup_result("/full/dir/inner"), 1);
    // Into a full directory from another one there is still no room.
    ASSERT_EQ(create("/elsewhere/x", ENTRY_FILE), 0);
    EXPECT_EQ(rename_entry("/elsewhere/x", "/full/x"), -ENOSPC);
    EXPECT_EQ(rename_entry("/full/renamed", "/elsewhere/renamed"), 0);
    EXPECT_EQ(text_of("/elsewhere/renamed"), "five");
}

// ------------------------------------------------------------------ transfers per request

TEST_F(Faults, RequestsReadEachTableOnce)
{
    // /a/b/c/d with files at the bottom; /a/x beside.
    ASSERT_EQ(create("/a", ENTRY_DIRECTORY), 0);
    ASSERT_EQ(create("/a/b", ENTRY_DIRECTORY), 0);
    ASSERT_EQ(create("/a/b/c", ENTRY_DIRECTORY), 0);
    ASSERT_EQ(create("/a/x", ENTRY_DIRECTORY), 0);
    ASSERT_EQ(create("/a/b/c/f", ENTRY_FILE), 0);
    put_text("/a/b/c/f", "contents");
    ASSERT_FALSE(HasFatalFailure());

    struct Case {
        const char* what;
        std::function<int()> call;
        int result;
        uint64_t tables_read;
        uint64_t writes;
    };
    const Case cases[] = {
        {"attributes at depth 4", [] { return lookup_result("/a/b/c/f"); }, 1, 4, 0},
        {"attributes of a missing name", [] { return lookup_result("/a/b/c/nope"); }, 0, 4, 0},
        {"creation at depth 4", [] { return create("/a/b/c/g", ENTRY_FILE); }, 0, 4, 2},
        // FSCI, the new entry, the old slot cleared.
        {"rename within a directory at depth 4",
         [] { return rename_entry("/a/b/c/f", "/a/b/c/h"); }, 0, 4, 3},
        // Master, a, b, c on the old side; x from where the paths part.
        {"rename across directories", [] { return rename_entry("/a/b/c/h", "/a/x/h"); }, 0, 5, 3},
        {"rename onto an existing file", [] { return rename_entry("/a/b/c/g", "/a/x/h"); }, 0, 5, 2},
        // The directory's own table is read to see that it is empty.
        {"removal of an empty directory", [] { return remove_directory("/a/b/c"); }, 0, 4, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        disk->reset_counts();
        EXPECT_EQ(c.call(), c.result);
        const Image_Io_Counts counts = disk->counts();
        // Each table once: from the table cache when it holds it (all but /a/x's, met first
        // by the rename across directories), else from the image.
        EXPECT_EQ(counts.reads + counts.cached_reads, c.tables_read);
        EXPECT_EQ(counts.bytes_read, counts.reads * DIRECTORY_SIZE);
        EXPECT_LE(counts.reads, 1u);
        EXPECT_EQ(counts.writes, c.writes);
    }
    EXPECT_EQ(text_of("/a/x/h"), "");
}

// ------------------------------------------------------------------ counters at load

// A formatted image holding /d (a directory) and /d/f (a file with two blocks); `damage`
// edits the FSCI on the image afterwards.
struct Counter_Case {
    const char* name;
    std::function<void(FSCI&, const Table_Entry& d, const Table_Entry& f)> damage;
    bool refused;
};

class Counters : public testing::TestWithParam<Counter_Case> {
protected:
    void TearDown() override { reset_controller(); }
    Temp_Dir dir_;
    std::string image_ = dir_ / "Korvel.img";
};

TEST_P(Counters, WritableLoadRefusesCountersTheTreeContradicts)
{
    format_and_load(image_, '2', 4);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(create("/d", ENTRY_DIRECTORY), 0);
    ASSERT_EQ(create("/d/f", ENTRY_FILE), 0);
    put_text("/d/f", std::string(5000, 'f'));
    ASSERT_FALSE(HasFatalFailure());
    const Table_Entry d = read_entry_from_image(entry_sector("/d"));
    const Table_Entry f = read_entry_from_image(entry_sector("/d/f"));
    FSCI fsci = p_control.fsci;
    const quib_sector_offset fsci_sector = p_control.fsci_sector;
    GetParam().damage(fsci, d, f);
    reset_controller();
    write_bytes(image_, fsci_sector * 512, &fsci, sizeof fsci);
    const std::vector<char> before = read_file(image_);

    std::string problem;
    const int rc = open_and_load(image_, &problem);
    if (GetParam().refused) {
        EXPECT_EQ(rc, -EINVAL);
        EXPECT_NE(problem.find("-o ro"), std::string::npos) << problem;
        EXPECT_NE(problem.find("volume_prep_tool check"), std::string::npos) << problem;
        EXPECT_NE(problem.find("/d"), std::string::npos) << problem;
    } else {
        EXPECT_EQ(rc, 1) << problem;
    }
    // A read-only open loads the image all the same, for reading and checking; what lies
    // behind the counter answers EIO there.
    reset_controller();
    ASSERT_EQ(quib_disk_open_image(image_.c_str(), Image_Access::read_only), 0);
    EXPECT_EQ(quib_disk_load_disk(), 1);
    EXPECT_EQ(disk->counts().reads, 3u) << "a read-only load walks no tree";
    EXPECT_EQ(lookup_result("/d"), 1);
    EXPECT_TRUE(read_file(image_) == before);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Counters,
    testing::Values(
        Counter_Case{"Sound", [](FSCI&, const Table_Entry&, const Table_Entry&) {}, false},
        Counter_Case{"NextFreeInsideTheLastBlock",
                     [](FSCI& s, const Table_Entry&, const Table_Entry& f) {
                         s.next_free_sector = f.data_pointer[1] + 7;
                     },
                     true},
        Counter_Case{"NextFreeAtTheLastBlock",
                     [](FSCI& s, const Table_Entry&, const Table_Entry& f) {
                         s.next_free_sector = f.data_pointer[1];
                     },
                     true},
        Counter_Case{"NextFreeInsideADirectoryTable",
                     [](FSCI& s, const Table_Entry& d, const Table_Entry&) {
                         s.next_free_sector = d.data_pointer[0] + 15;
                     },
                     true},
        Counter_Case{"NextIdOfTheLastEntry",
                     [](FSCI& s, const Table_Entry&, const Table_Entry& f) {
                         s.next_uniqe_id = f.file_id;
                     },
                     true},
        Counter_Case{"NextIdZero", [](FSCI& s, const Table_Entry&, const Table_Entry&) {
                         s.next_uniqe_id = 0;
                     },
                     true},
        // Space and ids above what the tree uses are never a contradiction.
        Counter_Case{"CountersAhead",
                     [](FSCI& s, const Table_Entry&, const Table_Entry&) {
                         s.next_free_sector += 800;
                         s.next_uniqe_id += 1000;
                     },
                     false}),
    [](const testing::TestParamInfo<Counter_Case>& info) { return info.param.name; });

// Pointers that lie outside the partition are answered with EIO where they are used; they are
// not the counters' fault, so the load still accepts the image. Cycles are walked once.
TEST_F(Faults, LoadWalkIgnoresPointersOutsideThePartitionAndCutsCycles)
{
    ASSERT_EQ(create("/d", ENTRY_DIRECTORY), 0);
    ASSERT_EQ(create("/d/e", ENTRY_DIRECTORY), 0);
    ASSERT_EQ(create("/d/f", ENTRY_FILE), 0);
    const quib_sector_offset end = p_control.fsci.last_sector_index_on_partition;
    edit_entry(entry_sector("/d/f"), [&](Table_Entry& e) {
        e.data_pointer[1] = end - 4; // straddles the partition's end
        e.data_pointer[2] = end + 100;
        e.data_pointer[3] = 7; // in front of the control sector
    });
    put_entry(table_of("/d/e"), 0, "up", ENTRY_DIRECTORY, 8192, table_of("/d"));
    put_entry(table_of("/d/e"), 1, "root", ENTRY_DIRECTORY, 8192, master_);
    edit_entry(table_of("/d/e"), [](Table_Entry& e) { e.file_id = 2; });
    edit_entry(table_of("/d/e") + 1, [](Table_Entry& e) { e.file_id = 3; });
    ASSERT_FALSE(HasFatalFailure());

    reset_controller();
    std::string problem;
    ASSERT_EQ(quib_disk_open_image(image_.c_str()), 0);
    ASSERT_EQ(quib_disk_load_disk(&problem), 1) << problem;
    // Sector 0, the FSCI and the master table, then one read of each of the 3 tables: the
    // master table is held since the load read it.
    EXPECT_EQ(disk->counts().reads, 3u + 2u);
    EXPECT_EQ(disk->counts().cached_reads, 1u);
    EXPECT_EQ(disk->counts().writes, 0u);
}

TEST_F(Faults, LoadWalkReadsEveryTableOnceInAWideTree)
{
    for (int i = 0; i < 16; ++i) {
        const std::string d = "/d" + std::to_string(i);
        ASSERT_EQ(create(d, ENTRY_DIRECTORY), 0);
        for (int j = 0; j < 4; ++j)
            ASSERT_EQ(create(d + "/s" + std::to_string(j), ENTRY_DIRECTORY), 0);
    }
    reset_controller();
    ASSERT_EQ(open_and_load(image_), 1);
    EXPECT_EQ(disk->counts().reads, 3u + 16u + 64u);
    EXPECT_EQ(disk->counts().cached_reads, 1u); // the master table, held since the load
}

} // namespace
