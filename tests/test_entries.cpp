// Entry management on the image: creating, removing and renaming entries, and saving a
// handle back into its entry. Every refusal must leave the image exactly as it was.
#include "tests/support/test_support.h"
#include "tests/support/tree_calls.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <sys/stat.h>

#include "mount/quib_fuse.h"

using namespace quib_test;

namespace {

// These GoogleTest cases drive entry creation, removal, renaming and saving on a freshly formatted
// image, then check both the in-memory FSCI in p_control and the sectors on the image. The Entries
// fixture holds the successful paths and reads entries back by sector, with master_ as the first
// slot of the root table. The Refusals fixture builds a fixed tree and runs one row of a case
// table per test, comparing the whole image before and after the call. Both fixtures share the
// global p_control, so an image must be loaded before a call and the controller reset afterwards.
// This helper counts a path as present only when look_up answers 1.
bool exists(const std::string& path)
{
    quib_file f{};
    return look_up(path, f) == 1;
}

// Deletes through a handle, so the path has to be looked up first. A failed lookup gives -1000,
// which no test here expects as a result, so a wrong path can't pass for an answer of the delete
// call. Success is 1 here, while remove_directory answers 0 on success.
int remove_entry(const std::string& path)
{
    quib_file f{};
    if (look_up(path, f) != 1)
        return -1000;
    return quib_disk_delete_entry(&f);
}

// The names of a directory's entries, in slot order, empty slots left out.
std::vector<std::string> names_in(const std::string& dir)
{
    std::unique_ptr<Directory_Table> table;
    capture_stdout([&] { table = quib_find_directory(dir.c_str(), false); });
    std::vector<std::string> names;
    // A directory that can't be found gives one marker name instead of an empty list, so a check
    // for an empty directory fails when the directory is missing.
    if (!table)
        return {"<no table>"};
    // A slot counts as empty when its name starts with a NUL. The length is capped at NAME_FIELD,
    // so a name without a terminator can't run the read past its field.
    for (const Table_Entry& e : table->entries)
        if (e.filename[0] != '\0')
            names.emplace_back(e.filename, strnlen(e.filename, NAME_FIELD));
    return names;
}

// Reads the sector through the disk layer rather than through a loaded table, so the answer
// reflects what was written. One entry fills one sector, which is why a single sector is enough to
// show that a slot was cleared.
bool sector_is_zero(quib_sector_offset sector)
{
    char bytes[SECTOR_SIZE];
    read_data_from_disk(sector, 1, bytes);
    static const char zeros[SECTOR_SIZE] = {};
    return std::memcmp(bytes, zeros, SECTOR_SIZE) == 0;
}

// Gives each test its own formatted image, loaded into p_control. Since an entry takes one sector,
// slot n of the root table is sector master_ + n, and the tests rely on that to name slots
// directly.
class Entries : public ::testing::Test {
protected:
    void SetUp() override
    {
        format_and_load(image_);
        // A fatal assertion inside a helper only returns from that helper, so the failure has to
        // be checked here before p_control is read.
        ASSERT_FALSE(HasFatalFailure());
        master_ = p_control.fsci.master_table_index;
    }
    void TearDown() override { reset_controller(); }

    // Narrows the free area to `room` sectors behind the counter, in memory and on the image.
    void leave_room(uint64_t room)
    {
        // The limit is set relative to the counter, so the tests needn't know the image's size.
        // With the counter at 1000, a room of 7 puts the limit at 1007, one sector too few for a
        // file's 8-sector block.
        p_control.fsci.last_sector_index_on_partition = p_control.fsci.next_free_sector + room;
        // The image copy must match memory: a later reload would otherwise bring back the old
        // limit, and comparisons with the FSCI on the image would start from a difference.
        ASSERT_EQ(write_data_to_disk(p_control.fsci_sector, 1, &p_control.fsci), 512);
    }

    // Must stay declared before image_, whose initializer uses it; members are initialized in
    // declaration order.
    Temp_Dir dir_;
    std::string image_ = dir_ / "Korvel.img";
    quib_sector_offset master_ = 0;
};

// On a fresh image the first id handed out is 1, and the entry records its own sector, which for
// slot zero is master_. The next id, 2, must be the same in memory and on the image.
TEST_F(Entries, FirstEntryTakesSlotZeroAndIdOne)
{
    ASSERT_EQ(create("/first", ENTRY_FILE), 0);
    const Table_Entry e = read_entry_from_image(master_);
    EXPECT_STREQ(e.filename, "first");
    EXPECT_EQ(e.file_id, 1u);
    EXPECT_EQ(e.entry_kind, ENTRY_FILE);
    EXPECT_EQ(e.table_entry_sector_index, master_);
    EXPECT_EQ(read_fsci_from_image().next_uniqe_id, 2u);
    EXPECT_EQ(p_control.fsci.next_uniqe_id, 2u);
}

TEST_F(Entries, NewEntryShapeByKind)
{
    struct Case {
        const char* path;
        Table_Entry_Kind kind;
        uint64_t size;
        // Sectors the counter moves by for one creation. A file gets a first block of 8 sectors
        // (4096 bytes) although its size is 0; a directory gets 16 sectors, matching its recorded
        // size of 16 * 512 = 8192 bytes.
        uint64_t sectors_taken;
    };
    const Case cases[] = {
        {"/file", ENTRY_FILE, 0, 8},
        {"/dir", ENTRY_DIRECTORY, 8192, 16},
    };
    // Ids are shared between kinds and follow creation order, so on this fresh image the file gets
    // 1 and the directory gets 2.
    uint64_t id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const uint64_t next_before = p_control.fsci.next_free_sector;
        ASSERT_EQ(create(c.path, c.kind), 0);
        const uint64_t next_after = p_control.fsci.next_free_sector;
        EXPECT_EQ(next_after, next_before + c.sectors_taken);
        EXPECT_EQ(read_fsci_from_image().next_free_sector, next_after);

        quib_file f{};
        ASSERT_EQ(look_up(c.path, f), 1);
        const Table_Entry e = read_entry_from_image(f.table_entry_sector_index);
        EXPECT_EQ(e.entry_kind, c.kind);
        EXPECT_EQ(e.file_id, id++);
        EXPECT_EQ(e.file_size, c.size);
        // A file's first block is where the counter stood; a directory's table is the 16
        // sectors right below the new counter.
        EXPECT_EQ(e.data_pointer[0], next_after - c.sectors_taken);
        EXPECT_EQ(e.data_pointer[0], next_before);
        for (uint32_t i = 1; i < DATA_POINTERS; ++i)
            EXPECT_EQ(e.data_pointer[i], 0u) << "pointer " << i;
        EXPECT_EQ(e.ext_file_data, 0u);
        EXPECT_EQ(e.number_sectors, 0u);
        // Combining the three fields with OR makes one check fail if a bit is set in any of them.
        EXPECT_EQ(e.extra_control_bits1 | e.extra_control_bits2 | e.extra_control_bits3, 0);
    }
    EXPECT_TRUE(names_in("/dir").empty());
    // names_in looks only at names, so it would miss leftover bytes elsewhere in a slot. Counting
    // NULs over the whole table proves that the new directory's sectors were cleared.
    std::vector<char> table(DIRECTORY_SIZE);
    quib_file dir{};
    ASSERT_EQ(look_up("/dir", dir), 1);
    read_data_from_disk(dir.data_pointer[0], TABLE_SECTORS, table.data());
    EXPECT_EQ(std::count(table.begin(), table.end(), '\0'), static_cast<long>(DIRECTORY_SIZE));
}

// Slots 0, 1 and 2 hold a, b and d with ids 1, 2 and 3. Removing a and d clears slots 0 and 2, and
// the next creation takes the lowest free slot, 0. Its id is 4, because ids keep counting up even
// when slots are reused, so the listing becomes c, b.
TEST_F(Entries, RemovedSlotsReadAsZerosAndAreReusedWithANewId)
{
    ASSERT_EQ(create("/a", ENTRY_FILE), 0);
    ASSERT_EQ(create("/b", ENTRY_FILE), 0);
    ASSERT_EQ(create("/d", ENTRY_DIRECTORY), 0);
    const uint64_t counter = p_control.fsci.next_free_sector;
    // Keeps the raw FSCI sector as well as the counter, so a removal that rewrote it with any
    // changed byte would be noticed.
    const std::vector<char> fsci_before = read_bytes(image_, p_control.fsci_sector * 512, 512);

    EXPECT_EQ(remove_entry("/a"), 1);
    EXPECT_EQ(remove_directory("/d"), 0);
    EXPECT_TRUE(sector_is_zero(master_));
    EXPECT_TRUE(sector_is_zero(master_ + 2));
    EXPECT_FALSE(exists("/a"));
    EXPECT_FALSE(exists("/d"));
    // Removal gives nothing back and does not touch the FSCI.
    EXPECT_EQ(p_control.fsci.next_free_sector, counter);
    EXPECT_TRUE(read_bytes(image_, p_control.fsci_sector * 512, 512) == fsci_before);

    ASSERT_EQ(create("/c", ENTRY_FILE), 0);
    const Table_Entry c = read_entry_from_image(master_);
    EXPECT_STREQ(c.filename, "c");
    EXPECT_EQ(c.file_id, 4u);
    EXPECT_EQ(c.table_entry_sector_index, master_);
    EXPECT_EQ(names_in("/"), (std::vector<std::string>{"c", "b"}));
}

TEST_F(Entries, DirectoryHoldingOnlyRemovedEntriesIsEmpty)
{
    ASSERT_EQ(create("/d", ENTRY_DIRECTORY), 0);
    ASSERT_EQ(create("/d/x", ENTRY_FILE), 0);
    ASSERT_EQ(create("/d/y", ENTRY_DIRECTORY), 0);
    // Answer 1 means the directory still has entries and was left alone. Both children must go
    // before the second attempt can answer 0, although their cleared slots are still part of the
    // table.
    EXPECT_EQ(remove_directory("/d"), 1);
    EXPECT_EQ(remove_entry("/d/x"), 1);
    EXPECT_EQ(remove_directory("/d/y"), 0);
    EXPECT_EQ(remove_directory("/d"), 0);
    EXPECT_TRUE(sector_is_zero(master_));
}

// Fills the root table first and then the table of /sub, alternating kinds so that the limit is
// shown to cover files and directories together. The seventeenth entry is refused for either kind.
TEST_F(Entries, SixteenEntriesFitInEveryTable)
{
    ASSERT_EQ(create("/sub", ENTRY_DIRECTORY), 0);
    // The empty string stands for the root as a prefix, so that dir + "/e1" gives "/e1" and not
    // "//e1". Calls that need a real directory path replace it with "/".
    for (const std::string dir : {"", "/sub"}) {
        SCOPED_TRACE(dir.empty() ? "/" : dir);
        const int first = dir.empty() ? 1 : 0; // the root holds "sub" already
        for (int i = first; i < 16; ++i)
            ASSERT_EQ(create(dir + "/e" + std::to_string(i), i % 2 ? ENTRY_FILE : ENTRY_DIRECTORY), 0)
                << i;
        const uint64_t id = p_control.fsci.next_uniqe_id;
        EXPECT_EQ(create(dir + "/one_more", ENTRY_FILE), -ENOSPC);
        EXPECT_EQ(create(dir + "/one_more", ENTRY_DIRECTORY), -ENOSPC);
        // A refused creation must not use up an id, so the table has to be checked for a free slot
        // before the counter moves for good.
        EXPECT_EQ(p_control.fsci.next_uniqe_id, id);
        EXPECT_EQ(names_in(dir.empty() ? "/" : dir).size(), 16u);
    }
}

// The name field has 256 bytes, so 255 characters plus the terminator fill it exactly. The bytes
// are compared by explicit length and the last byte separately, because a string comparison alone
// would run on if the NUL were lost. Creation and renaming are both tested, as each has to store
// the name.
TEST_F(Entries, NameOfExactly255BytesKeepsItsNulInTheLastByte)
{
    const std::string long_name(255, 'n');
    ASSERT_EQ(create("/" + long_name, ENTRY_DIRECTORY), 0);
    const Table_Entry e = read_entry_from_image(master_);
    EXPECT_EQ(std::string(e.filename, 255), long_name);
    EXPECT_EQ(e.filename[255], '\0');
    // The long component also works as a directory on the way.
    ASSERT_EQ(create("/" + long_name + "/inner", ENTRY_FILE), 0);
    EXPECT_TRUE(exists("/" + long_name + "/inner"));

    const std::string other(255, 'm');
    // Moving from the long directory to the root puts one 255-byte name on the way in the old path
    // and another in the last component of the new path.
    ASSERT_EQ(rename_entry("/" + long_name + "/inner", "/" + other), 0);
    quib_file moved{};
    ASSERT_EQ(look_up("/" + other, moved), 1);
    const Table_Entry m = read_entry_from_image(moved.table_entry_sector_index);
    EXPECT_EQ(std::string(m.filename, 255), other);
    EXPECT_EQ(m.filename[255], '\0');
}

// A file whose first block does not fit is still made, without a block; the id that it
// took reaches the image, so no later entry gets the same id.
TEST_F(Entries, FileWithoutRoomForItsFirstBlock)
{
    ASSERT_EQ(create("/before", ENTRY_FILE), 0);
    // One sector less than a file's first block needs.
    leave_room(7);
    ASSERT_FALSE(HasFatalFailure());
    const FSCI before = p_control.fsci;

    ASSERT_EQ(create("/nobody", ENTRY_FILE), 0);
    quib_file f{};
    ASSERT_EQ(look_up("/nobody", f), 1);
    const Table_Entry e = read_entry_from_image(f.table_entry_sector_index);
    EXPECT_EQ(e.data_pointer[0], 0u);
    EXPECT_EQ(e.file_size, 0u);
    EXPECT_EQ(e.file_id, before.next_uniqe_id);
    const FSCI on_image = read_fsci_from_image();
    EXPECT_EQ(on_image.next_uniqe_id, before.next_uniqe_id + 1);
    EXPECT_EQ(on_image.next_free_sector, before.next_free_sector);

    // Reloading drops the in-memory counters, so the next id can come only from the image. If the
    // id of the file without a block had stayed in memory alone, the file made next would get the
    // same one.
    reset_controller();
    ASSERT_EQ(open_and_load(image_), 1);
    ASSERT_EQ(create("/after", ENTRY_FILE), 0);
    quib_file after{};
    ASSERT_EQ(look_up("/after", after), 1);
    EXPECT_EQ(after.file_id, e.file_id + 1);
}

// The directory entry is cleared but its 16 table sectors are not handed out again: the next
// directory's table starts at the unchanged counter, not at the old table.
TEST_F(Entries, RemovingAnEmptyDirectoryLeavesItsTableAllocated)
{
    ASSERT_EQ(create("/d", ENTRY_DIRECTORY), 0);
    quib_file d{};
    ASSERT_EQ(look_up("/d", d), 1);
    const uint64_t counter = p_control.fsci.next_free_sector;
    EXPECT_EQ(remove_directory("/d"), 0);
    EXPECT_TRUE(sector_is_zero(d.table_entry_sector_index));
    EXPECT_EQ(p_control.fsci.next_free_sector, counter);
    ASSERT_EQ(create("/e", ENTRY_DIRECTORY), 0);
    quib_file e{};
    ASSERT_EQ(look_up("/e", e), 1);
    EXPECT_EQ(e.data_pointer[0], counter);
}

TEST_F(Entries, SaveWritesNameSizeAndPointersOnly)
{
    // Put in slot 0 so that the file under test sits in slot 1, and a save that wrote to the start
    // of the table would miss it.
    ASSERT_EQ(create("/x", ENTRY_DIRECTORY), 0);
    ASSERT_EQ(create("/f", ENTRY_FILE), 0);
    quib_file f{};
    ASSERT_EQ(look_up("/f", f), 1);
    const Table_Entry before = read_entry_from_image(f.table_entry_sector_index);
    f.size = 9000;
    // Only a recognizable value that differs from zero; no block is allocated for it.
    f.data_pointer[2] = f.data_pointer[0] + 8;
    f.file_id = 999;                 // not stored
    f.entry_kind = ENTRY_DIRECTORY;  // not stored
    // Changed on purpose as well: the saved entry is still expected in the sector given by
    // table_entry_sector_index, with its own sector number unaltered.
    f.table_entry_pointer = 7;
    EXPECT_EQ(save_modified_file_information(&f), 0);
    const Table_Entry after = read_entry_from_image(f.table_entry_sector_index);
    EXPECT_EQ(after.file_size, 9000u);
    EXPECT_EQ(after.data_pointer[2], f.data_pointer[2]);
    EXPECT_EQ(after.file_id, before.file_id);
    EXPECT_EQ(after.entry_kind, ENTRY_FILE);
    EXPECT_EQ(after.table_entry_sector_index, before.table_entry_sector_index);
    EXPECT_STREQ(after.filename, "f");
}

// ------------------------------------------------------------------------------- renaming

TEST_F(Entries, RenameWithinADirectory)
{
    ASSERT_EQ(create("/a", ENTRY_FILE), 0);
    ASSERT_EQ(create("/x", ENTRY_DIRECTORY), 0);
    put_text("/a", "hello, Korvel");
    quib_file old{};
    ASSERT_EQ(look_up("/a", old), 1);
    const FSCI before = p_control.fsci;

    ASSERT_EQ(rename_entry("/a", "/b"), 0);
    EXPECT_TRUE(sector_is_zero(master_));
    EXPECT_EQ(names_in("/"), (std::vector<std::string>{"x", "b"}));
    const Table_Entry b = read_entry_from_image(master_ + 2);
    EXPECT_STREQ(b.filename, "b");
    EXPECT_EQ(b.entry_kind, ENTRY_FILE);
    EXPECT_EQ(b.table_entry_sector_index, master_ + 2);
    EXPECT_EQ(b.file_id, old.file_id);
    EXPECT_EQ(b.file_size, 13u);
    EXPECT_EQ(std::memcmp(b.data_pointer, old.data_pointer, sizeof b.data_pointer), 0);
    EXPECT_EQ(text_of("/b"), "hello, Korvel");
    // The new name's creation took an id and a block that nothing uses afterwards.
    EXPECT_EQ(p_control.fsci.next_free_sector, before.next_free_sector + 8);
    EXPECT_EQ(p_control.fsci.next_uniqe_id, before.next_uniqe_id + 1);
    EXPECT_EQ(read_fsci_from_image().next_uniqe_id, before.next_uniqe_id + 1);
}

// The entry keep holds slot 0 of /d2, so the moved file comes second in the listing. The 5000
// bytes run past the first block's 4096, so the read-back also covers data beyond that block.
TEST_F(Entries, RenameAcrossDirectories)
{
    ASSERT_EQ(create("/d1", ENTRY_DIRECTORY), 0);
    ASSERT_EQ(create("/d2", ENTRY_DIRECTORY), 0);
    ASSERT_EQ(create("/d2/keep", ENTRY_FILE), 0);
    ASSERT_EQ(create("/d1/f", ENTRY_FILE), 0);
    put_text("/d1/f", std::string(5000, 'q'));
    quib_file old{};
    ASSERT_EQ(look_up("/d1/f", old), 1);

    ASSERT_EQ(rename_entry("/d1/f", "/d2/g"), 0);
    EXPECT_TRUE(names_in("/d1").empty());
    EXPECT_EQ(names_in("/d2"), (std::vector<std::string>{"keep", "g"}));
    EXPECT_TRUE(sector_is_zero(old.table_entry_sector_index));
    quib_file g{};
    ASSERT_EQ(look_up("/d2/g", g), 1);
    EXPECT_EQ(g.file_id, old.file_id);
    EXPECT_EQ(text_of("/d2/g"), std::string(5000, 'q'));
}

// The target's slot, sector and name stay, while id, size and pointers come from the source, and
// the source slot is cleared. The size of 12 is that of "source bytes". As the target entry
// already exists, no creation is needed and the FSCI sector must stay unchanged byte for byte.
TEST_F(Entries, RenameOntoAnExistingFile)
{
    ASSERT_EQ(create("/src", ENTRY_FILE), 0);
    ASSERT_EQ(create("/dst", ENTRY_FILE), 0);
    put_text("/src", "source bytes");
    put_text("/dst", "old target");
    quib_file src{}, dst{};
    ASSERT_EQ(look_up("/src", src), 1);
    ASSERT_EQ(look_up("/dst", dst), 1);
    const FSCI before = p_control.fsci;
    const std::vector<char> fsci_before = read_bytes(image_, p_control.fsci_sector * 512, 512);

    ASSERT_EQ(rename_entry("/src", "/dst"), 0);
    EXPECT_FALSE(exists("/src"));
    EXPECT_TRUE(sector_is_zero(src.table_entry_sector_index));
    const Table_Entry e = read_entry_from_image(dst.table_entry_sector_index);
    EXPECT_STREQ(e.filename, "dst");
    EXPECT_EQ(e.table_entry_sector_index, dst.table_entry_sector_index);
    EXPECT_EQ(e.entry_kind, ENTRY_FILE);
    EXPECT_EQ(e.file_id, src.file_id);
    EXPECT_EQ(e.file_size, 12u);
    EXPECT_EQ(std::memcmp(e.data_pointer, src.data_pointer, sizeof e.data_pointer), 0);
    EXPECT_EQ(text_of("/dst"), "source bytes");
    // Nothing was allocated and no id was used.
    EXPECT_EQ(p_control.fsci.next_free_sector, before.next_free_sector);
    EXPECT_EQ(p_control.fsci.next_uniqe_id, before.next_uniqe_id);
    EXPECT_TRUE(read_bytes(image_, p_control.fsci_sector * 512, 512) == fsci_before);
}

// The moved entry points to the same table as before, so children at any depth stay reachable
// without being rewritten.
TEST_F(Entries, RenameADirectoryWithContents)
{
    ASSERT_EQ(create("/d", ENTRY_DIRECTORY), 0);
    ASSERT_EQ(create("/d/f", ENTRY_FILE), 0);
    ASSERT_EQ(create("/d/sub", ENTRY_DIRECTORY), 0);
    ASSERT_EQ(create("/d/sub/g", ENTRY_FILE), 0);
    ASSERT_EQ(create("/other", ENTRY_DIRECTORY), 0);
    put_text("/d/sub/g", "deep");
    quib_file d{};
    ASSERT_EQ(look_up("/d", d), 1);
    const uint64_t counter = p_control.fsci.next_free_sector;

    ASSERT_EQ(rename_entry("/d", "/other/e"), 0);
    EXPECT_FALSE(exists("/d"));
    EXPECT_EQ(names_in("/other/e"), (std::vector<std::string>{"f", "sub"}));
    EXPECT_EQ(text_of("/other/e/sub/g"), "deep");
    quib_file e{};
    ASSERT_EQ(look_up("/other/e", e), 1);
    EXPECT_EQ(e.entry_kind, ENTRY_DIRECTORY);
    EXPECT_EQ(e.data_pointer[0], d.data_pointer[0]);
    EXPECT_EQ(e.file_id, d.file_id);
    // Creating the new name allocated a 16-sector table, but the entry ends up pointing to the old
    // one; the counter is not set back.
    EXPECT_EQ(p_control.fsci.next_free_sector, counter + 16);
}

// The empty target keeps its slot and name but takes over the source's table pointer and id.
// Unlike a rename to a new name, this allocates nothing, so both counters stay where they were.
TEST_F(Entries, RenameADirectoryOntoAnEmptyDirectory)
{
    ASSERT_EQ(create("/d", ENTRY_DIRECTORY), 0);
    ASSERT_EQ(create("/d/f", ENTRY_FILE), 0);
    ASSERT_EQ(create("/empty", ENTRY_DIRECTORY), 0);
    quib_file d{}, target{};
    ASSERT_EQ(look_up("/d", d), 1);
    ASSERT_EQ(look_up("/empty", target), 1);
    const FSCI before = p_control.fsci;

    ASSERT_EQ(rename_entry("/d", "/empty"), 0);
    EXPECT_FALSE(exists("/d"));
    EXPECT_EQ(names_in("/empty"), (std::vector<std::string>{"f"}));
    const Table_Entry e = read_entry_from_image(target.table_entry_sector_index);
    EXPECT_STREQ(e.filename, "empty");
    EXPECT_EQ(e.data_pointer[0], d.data_pointer[0]);
    EXPECT_EQ(e.file_id, d.file_id);
    EXPECT_EQ(p_control.fsci.next_free_sector, before.next_free_sector);
    EXPECT_EQ(p_control.fsci.next_uniqe_id, before.next_uniqe_id);
}

// ------------------------------------------------------------------------------- refusals

// Every refused request: the answer, and an image that is byte-for-byte what it was, with
// both FSCI counters where they stood.
struct Refusal {
    // Also becomes the suffix of the test's name, so it has to be unique in the table and made of
    // letters, digits and underscores, as GoogleTest demands.
    const char* name;
    int expected;
    // Deferred on purpose: the table is built before any test runs, when no image is loaded, so
    // the request may run only inside the test body.
    std::function<int()> call;
    uint64_t room = UINT64_MAX; // when set, the free area is narrowed to this many sectors
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// Refusal. Without it a failing parameter would be printed as raw bytes.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

// One byte longer than the longest name that fits, which is 255.
const std::string NAME_256(256, 'z');

// These wrappers call the FUSE callbacks themselves, so the case table can check the codes that
// they return as well as those of the functions beneath. The two layers can differ: a non-empty
// directory gives 1 from remove_directory but -39 from quib_rmdir.
int unlink_cb(const char* p) { return quiet([&] { return quib_unlink(p); }); }
int rmdir_cb(const char* p) { return quiet([&] { return quib_rmdir(p); }); }
int rename_cb(const char* a, const char* b) { return quiet([&] { return quib_rename(a, b); }); }
int rename_flags_cb(const char* a, const char* b, unsigned int flags)
{
    return quiet([&] { return quib_rename(a, b, flags); });
}
int mknod_cb(const char* p, mode_t m) { return quiet([&] { return quib_mknod(p, m, 0); }); }
int mkdir_cb(const char* p) { return quiet([&] { return quib_mkdir(p, 0755); }); }

// Expected values are negated Linux errno numbers, such as -17 for EEXIST, -28 for ENOSPC and -39
// for ENOTEMPTY. Two kinds of row are not errors in that sense: remove_directory's 1, and the 0
// for renaming an entry onto itself, which must succeed without writing. A room of 15 is one
// sector short of a directory's table. Some rows also fix which check wins: a FIFO in a full table
// gives -1, not -28, so the node type is judged before the free slot. Paths refer to the tree
// built in Refusals::SetUp.
const Refusal REFUSALS[] = {
    // creation
    {"CreateExistingFile", -17, [] { return create("/file", ENTRY_FILE); }},
    {"CreateExistingNameAsOtherKind", -17, [] { return create("/dir", ENTRY_FILE); }},
    {"CreateNestedExisting", -17, [] { return create("/dir/sub/g", ENTRY_DIRECTORY); }},
    {"CreateFileInFullTable", -28, [] { return create("/full/x", ENTRY_FILE); }},
    {"CreateDirectoryInFullTable", -28, [] { return create("/full/x", ENTRY_DIRECTORY); }},
    {"CreateUnknownKind", -22, [] { return create("/new", ENTRY_EMPTY); }},
    {"CreateNameOf256Bytes", -36, [] { return create("/" + NAME_256, ENTRY_FILE); }},
    {"CreateDirectoryNameOf256Bytes", -36, [] { return create("/dir/" + NAME_256, ENTRY_DIRECTORY); }},
    {"CreateUnderMissingParent", -2, [] { return create("/nope/x", ENTRY_FILE); }},
    {"CreateUnderMissingDeepParent", -2, [] { return create("/dir/nope/x", ENTRY_DIRECTORY); }},
    {"CreateThroughAFile", -2, [] { return create("/file/x", ENTRY_FILE); }},
    {"CreateRoot", -22, [] { return create("/", ENTRY_DIRECTORY); }},
    {"CreateDot", -22, [] { return create("/.", ENTRY_FILE); }},
    {"CreateDotDotInADirectory", -22, [] { return create("/dir/..", ENTRY_DIRECTORY); }},
    {"CreateDirectoryWithoutRoomForItsTable", -28,
     [] { return create("/newdir", ENTRY_DIRECTORY); }, 15},
    // removal of directories
    {"RemoveDirectoryNotEmpty", 1, [] { return remove_directory("/dir"); }},
    {"RemoveDirectoryMissing", -2, [] { return remove_directory("/nope"); }},
    {"RemoveDirectoryUnderMissingParent", -2, [] { return remove_directory("/nope/x"); }},
    {"RemoveDirectoryThatIsAFile", -20, [] { return remove_directory("/file"); }},
    // renaming
    {"RenameOldMissing", -2, [] { return rename_entry("/nope", "/new"); }},
    {"RenameNewParentMissing", -2, [] { return rename_entry("/file", "/nope/new"); }},
    {"RenameNewParentIsAFile", -2, [] { return rename_entry("/file", "/dir/f/new"); }},
    {"RenameIntoFullTable", -28, [] { return rename_entry("/file", "/full/new"); }},
    {"RenameDirectoryIntoFullTable", -28, [] { return rename_entry("/empty", "/full/new"); }},
    {"RenameDirectoryOntoNonEmptyDirectory", -39, [] { return rename_entry("/empty", "/dir"); }},
    {"RenameFileOntoDirectory", -21, [] { return rename_entry("/file", "/empty"); }},
    {"RenameDirectoryOntoFile", -20, [] { return rename_entry("/empty", "/file"); }},
    {"RenameDirectoryIntoItself", -22, [] { return rename_entry("/dir", "/dir/x"); }},
    {"RenameDirectoryIntoItsSubtree", -22, [] { return rename_entry("/dir", "/dir/sub/x"); }},
    {"RenameToNameOf256Bytes", -36, [] { return rename_entry("/file", "/" + NAME_256); }},
    {"RenameToDot", -22, [] { return rename_entry("/file", "/dir/."); }},
    {"RenameToDotDot", -22, [] { return rename_entry("/file", "/.."); }},
    {"RenameDirectoryToDotDot", -22, [] { return rename_entry("/empty", "/dir/sub/.."); }},
    {"RenameDirectoryWithoutRoomForATable", -28,
     [] { return rename_entry("/empty", "/moved"); }, 15},
    {"RenameOntoItself", 0, [] { return rename_entry("/file", "/file"); }},
    {"RenameNestedOntoItself", 0, [] { return rename_entry("/dir/sub", "/dir//sub/"); }},
    // the namespace callbacks
    {"UnlinkMissing", -2, [] { return unlink_cb("/nope"); }},
    {"UnlinkUnderMissingParent", -2, [] { return unlink_cb("/nope/x"); }},
    {"UnlinkDirectory", -21, [] { return unlink_cb("/dir"); }},
    {"UnlinkEmptyDirectory", -21, [] { return unlink_cb("/empty"); }},
    {"RmdirNotEmpty", -39, [] { return rmdir_cb("/dir"); }},
    {"RmdirMissing", -2, [] { return rmdir_cb("/nope"); }},
    {"RmdirFile", -20, [] { return rmdir_cb("/dir/f"); }},
    {"MknodExisting", -17, [] { return mknod_cb("/file", S_IFREG | 0644); }},
    {"MknodFifoInFullTable", -1, [] { return mknod_cb("/full/fifo", S_IFIFO | 0644); }},
    {"MknodFifo", -1, [] { return mknod_cb("/fifo", S_IFIFO | 0644); }},
    {"MknodCharacterDevice", -1, [] { return mknod_cb("/tty", S_IFCHR | 0600); }},
    {"MknodSocket", -1, [] { return mknod_cb("/sock", S_IFSOCK | 0600); }},
    {"MknodNameOf256Bytes", -36, [] { return mknod_cb(("/" + NAME_256).c_str(), S_IFREG); }},
    {"MkdirExisting", -17, [] { return mkdir_cb("/empty"); }},
    {"MkdirInFullTable", -28, [] { return mkdir_cb("/full/d"); }},
    {"MkdirWithoutRoomForItsTable", -28, [] { return mkdir_cb("/newdir"); }, 15},
    {"CallbackRenameOldMissing", -2, [] { return rename_cb("/nope", "/x"); }},
    {"CallbackRenameOntoNonEmptyDirectory", -39, [] { return rename_cb("/empty", "/dir"); }},
    {"CallbackRenameIntoSubtree", -22, [] { return rename_cb("/dir", "/dir/sub/d"); }},
    {"CallbackRenameNoreplaceOntoExisting", -17,
     [] { return rename_flags_cb("/file", "/dir/f", RENAME_NOREPLACE); }},
    {"CallbackRenameExchange", -22, [] { return rename_flags_cb("/file", "/dir/f", RENAME_EXCHANGE); }},
    {"CallbackRenameWhiteout", -22, [] { return rename_flags_cb("/file", "/new", RENAME_WHITEOUT); }},
    {"CallbackRenameIntoFullTable", -28, [] { return rename_cb("/dir/f", "/full/f"); }},
};

class Refusals : public ::testing::TestWithParam<Refusal> {
protected:
    // /file, /dir/{f, sub/g}, /empty/ and /full/ with 16 entries.
    void SetUp() override
    {
        format_and_load(image_, '1', 4);
        ASSERT_FALSE(HasFatalFailure());
        // Parents come before their children, since creation under a missing parent is refused.
        // The root ends up with four entries, so a refusal for a new name there can't be caused by
        // a full table.
        for (const char* d : {"/dir", "/dir/sub", "/empty", "/full"})
            ASSERT_EQ(create(d, ENTRY_DIRECTORY), 0) << d;
        for (const char* f : {"/file", "/dir/f", "/dir/sub/g"})
            ASSERT_EQ(create(f, ENTRY_FILE), 0) << f;
        // Sixteen entries fill the table exactly, which the rows that expect -28 under /full
        // depend on.
        for (int i = 0; i < 16; ++i)
            ASSERT_EQ(create("/full/n" + std::to_string(i), i % 2 ? ENTRY_FILE : ENTRY_DIRECTORY), 0);
        put_text("/file", "file contents");
        ASSERT_FALSE(HasFatalFailure());
    }
    void TearDown() override { reset_controller(); }

    Temp_Dir dir_;
    std::string image_ = dir_ / "Korvel.img";
};

TEST_P(Refusals, AnswerAndNothingWritten)
{
    const Refusal& r = GetParam();
    // Narrowing writes to the image, so it has to come before the snapshots; otherwise the test's
    // own write would show up as a change.
    if (r.room != UINT64_MAX) {
        p_control.fsci.last_sector_index_on_partition = p_control.fsci.next_free_sector + r.room;
        ASSERT_EQ(write_data_to_disk(p_control.fsci_sector, 1, &p_control.fsci), 512);
    }
    const FSCI before = p_control.fsci;
    const std::vector<char> image_before = read_file(image_);
    // An unreadable image would give two empty buffers that compare equal, and the test would pass
    // without having compared anything.
    ASSERT_FALSE(image_before.empty());

    EXPECT_EQ(r.call(), r.expected);
    EXPECT_EQ(p_control.fsci.next_uniqe_id, before.next_uniqe_id);
    EXPECT_EQ(p_control.fsci.next_free_sector, before.next_free_sector);
    const std::vector<char> image_after = read_file(image_);
    // Fatal, because the loop below indexes both buffers with the size of one.
    ASSERT_EQ(image_after.size(), image_before.size());
    // Starts at the image size, which no index reaches, so that value means no difference was
    // found. Otherwise it holds the first differing byte, and the message divides it into a
    // sector: byte 1030 lies in sector 1030 / 512 = 2.
    size_t first_difference = image_after.size();
    for (size_t i = 0; i < image_after.size(); ++i) {
        if (image_after[i] != image_before[i]) {
            first_difference = i;
            break;
        }
    }
    EXPECT_EQ(first_difference, image_after.size())
        << "the image changed in sector " << first_difference / SECTOR_SIZE;
    // Runs after the comparison, so reading the file can't influence the image check. It shows
    // that the file is still reachable by path with its contents intact.
    EXPECT_EQ(text_of("/file"), "file contents");
}

INSTANTIATE_TEST_SUITE_P(Entries, Refusals, ::testing::ValuesIn(REFUSALS),
                         [](const ::testing::TestParamInfo<Refusal>& info) {
                             // Uses the row's name in place of the default running index, so a
                             // failing case can be recognized and selected by filter.
                             return std::string(info.param.name);
                         });

} // namespace
