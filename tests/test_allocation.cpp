// Sector allocation: data blocks and directory tables from the free area, and the FSCI that
// records how far the free area has been used.
#include "tests/support/test_support.h"

#include <cstring>
#include <functional>
#include <unistd.h>

using namespace quib_test;

namespace {

// Runs get_free_sectors and get_free_sectors_table against a freshly formatted image and checks
// what they answer, the FSCI held in p_control and the FSCI read back from the image. Both calls
// draw on one counter, next_free_sector, which a block moves by 8 and a table by 16. The
// controller is global state, so the fixture loads a new image before each test and resets the
// controller afterwards. Cases that need an unusual free area edit the FSCI on the image and load
// it again. Refusals are checked against copies taken beforehand.
constexpr int EINVAL_RESULT = -22;

class Allocation : public ::testing::Test {
protected:
    void SetUp() override { fresh(); }
    void TearDown() override { reset_controller(); }

    // A newly formatted 16 MiB disk image, loaded.
    void fresh()
    {
        format_and_load(image_);
        // A fatal assertion leaves only the function it fails in, so a failure inside a helper has
        // to be looked for here; otherwise master_ would be read from a controller that never
        // loaded.
        ASSERT_FALSE(HasFatalFailure());
        master_ = p_control.fsci.master_table_index;
    }

    // Changes the FSCI on the image by hand, then loads the image afresh.
    void rewrite_fsci_and_reload(const std::function<void(FSCI&)>& change)
    {
        FSCI fsci = read_fsci_from_image();
        change(fsci);
        // Read while the image is still loaded, because the reset on the next line comes before
        // the sector is used.
        const quib_sector_offset sector = p_control.fsci_sector;
        reset_controller();
        write_bytes(image_, sector * SECTOR_SIZE, &fsci, sizeof fsci);
        // The change reaches p_control only through this load. Callers test HasFatalFailure()
        // afterwards, since a failure here does not stop them.
        ASSERT_EQ(open_and_load(image_), 1);
    }

    // Must stay declared before image_, whose initialiser uses it: members are initialised in
    // declaration order.
    Temp_Dir dir_;
    std::string image_ = dir_ / "Korvel.img";
    quib_sector_offset master_ = 0;
};

// Compares raw bytes, so every field counts, including ones a test does not name, and so would any
// padding.
bool same_fsci(const FSCI& a, const FSCI& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST_F(Allocation, FirstGrantsStartRightAfterTheMasterTable)
{
    struct Case {
        const char* what;
        bool table;
        uint64_t advance;
    };
    for (const Case& c : {Case{"data block", false, 8}, Case{"directory table", true, 16}}) {
        SCOPED_TRACE(c.what);
        // SetUp has already formatted once; formatting again per case gives the second case an
        // untouched counter as well.
        fresh();
        const quib_sector_offset first_free = master_ + TABLE_SECTORS;
        ASSERT_EQ(p_control.fsci.next_free_sector, first_free);
        // A field changed in memory since the last save travels with the whole record.
        p_control.fsci.next_uniqe_id = 77;

        if (c.table) {
            EXPECT_EQ(get_free_sectors_table(), static_cast<int64_t>(first_free));
        } else {
            // Zero marks an empty slot, so the array has to start zeroed for the grant to land in
            // slot 0.
            quib_sector_offset slots[DATA_POINTERS] = {};
            ASSERT_EQ(get_free_sectors(1, slots), 0);
            EXPECT_EQ(slots[0], first_free);
            for (uint32_t i = 1; i < DATA_POINTERS; ++i)
                EXPECT_EQ(slots[i], 0u) << "slot " << i;
        }
        const FSCI on_image = read_fsci_from_image();
        EXPECT_EQ(on_image.next_free_sector, first_free + c.advance);
        EXPECT_EQ(on_image.next_uniqe_id, 77u);
        // Catches a save that writes only the counter, or that leaves memory and image with
        // different records.
        EXPECT_TRUE(same_fsci(on_image, p_control.fsci));
    }
}

TEST_F(Allocation, ConsecutiveGrantsFollowEachOther)
{
    quib_sector_offset a[DATA_POINTERS] = {};
    quib_sector_offset b[DATA_POINTERS] = {};
    ASSERT_EQ(get_free_sectors(1, a), 0);
    ASSERT_EQ(get_free_sectors(1, b), 0);
    EXPECT_EQ(b[0], a[0] + 8);

    quib_sector_offset c[DATA_POINTERS] = {};
    quib_sector_offset d[DATA_POINTERS] = {};
    ASSERT_EQ(get_free_sectors(1, c), 0);
    const int64_t table = get_free_sectors_table();
    ASSERT_EQ(get_free_sectors(1, d), 0);
    // Blocks and tables share one counter: if c[0] is 1000, the block ends at 1008, the table
    // takes 1008 to 1023 and d[0] is 1024, which is c[0] + 24.
    EXPECT_EQ(table, static_cast<int64_t>(c[0] + 8));
    EXPECT_EQ(d[0], c[0] + 24);
    EXPECT_EQ(read_fsci_from_image().next_free_sector, d[0] + 8);
}

TEST_F(Allocation, OnlyTheLowestEmptySlotIsFilled)
{
    quib_sector_offset slots[DATA_POINTERS] = {};
    slots[0] = 5000;
    slots[1] = 6000;
    // The last slot is in use while 2 to 25 are empty, so a search that continued after the
    // highest used slot would fail here.
    slots[26] = 7000;
    quib_sector_offset expected[DATA_POINTERS];
    std::memcpy(expected, slots, sizeof slots);
    const quib_sector_offset next = p_control.fsci.next_free_sector;
    expected[2] = next;

    ASSERT_EQ(get_free_sectors(1, slots), 0);
    for (uint32_t i = 0; i < DATA_POINTERS; ++i)
        EXPECT_EQ(slots[i], expected[i]) << "slot " << i;
    EXPECT_EQ(read_fsci_from_image().next_free_sector, next + 8);
}

// The free area's bound is exact: a request that ends on it is granted, one sector less room
// is refused, and a refusal changes nothing in memory or on the image.
TEST_F(Allocation, FreeAreaBoundIsExact)
{
    struct Case {
        const char* what;
        bool table;
        int64_t room; // sectors from next_free_sector to last_sector_index_on_partition
        bool granted;
    };
    const Case cases[] = {
        {"block, exact fit", false, 8, true},
        {"block, one sector short", false, 7, false},
        {"block, no room at all", false, 0, false},
        {"table, exact fit", true, 16, true},
        {"table, one sector short", true, 15, false},
        {"table, room for a block only", true, 8, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        rewrite_fsci_and_reload([&](FSCI& f) {
            // Only the bound moves. With next_free_sector at N and room 8, the bound is N + 8: a
            // block ends exactly on it, while a table would need N + 16.
            f.last_sector_index_on_partition = f.next_free_sector + static_cast<uint64_t>(c.room);
        });
        ASSERT_FALSE(HasFatalFailure());
        const FSCI before = p_control.fsci;
        const std::vector<char> image_before = read_file(image_);

        quib_sector_offset slots[DATA_POINTERS] = {};
        const int64_t result = c.table ? get_free_sectors_table() : get_free_sectors(1, slots);
        if (c.granted) {
            // The two calls answer differently: a table's sector is the return value, whereas a
            // block call returns 0 and delivers its sector through the slot array.
            EXPECT_EQ(result, c.table ? static_cast<int64_t>(before.next_free_sector) : 0);
            if (!c.table) {
                EXPECT_EQ(slots[0], before.next_free_sector);
            }
            EXPECT_EQ(p_control.fsci.next_free_sector, before.last_sector_index_on_partition);
            EXPECT_EQ(read_fsci_from_image().next_free_sector,
                      before.last_sector_index_on_partition);
        } else {
            EXPECT_EQ(result, EINVAL_RESULT);
            // Says something only for block cases; the table call never receives the array.
            EXPECT_EQ(slots[0], 0u);
            EXPECT_TRUE(same_fsci(p_control.fsci, before));
            EXPECT_TRUE(read_file(image_) == image_before) << "the image changed";
        }
    }
}

// A counter already past the bound (a damaged FSCI) must not wrap around into a grant.
TEST_F(Allocation, CounterNearTheTopOfTheRangeIsRefused)
{
    for (bool table : {false, true}) {
        SCOPED_TRACE(table ? "table" : "block");
        fresh();
        // Adding 8 to this value wraps to 4 and adding 16 wraps to 12. Both lie below the bound,
        // so a check that compares only the sum would grant the request.
        rewrite_fsci_and_reload([](FSCI& f) { f.next_free_sector = UINT64_MAX - 3; });
        ASSERT_FALSE(HasFatalFailure());
        const std::vector<char> image_before = read_file(image_);
        quib_sector_offset slots[DATA_POINTERS] = {};
        EXPECT_EQ(table ? get_free_sectors_table() : get_free_sectors(1, slots), EINVAL_RESULT);
        EXPECT_EQ(slots[0], 0u);
        EXPECT_EQ(p_control.fsci.next_free_sector, UINT64_MAX - 3);
        EXPECT_TRUE(read_file(image_) == image_before);
    }
}

TEST_F(Allocation, RequestsThatFindTooFewEmptySlotsChangeNothing)
{
    struct Case {
        const char* what;
        int empty_slot; // -1: none
        int wanted;
    };
    // In the second case slot 13 could take one block but two are wanted, so a call that fills
    // slots before counting them would leave a partial result.
    for (const Case& c : {Case{"all 27 slots in use", -1, 1}, Case{"one slot for two blocks", 13, 2}}) {
        SCOPED_TRACE(c.what);
        fresh();
        quib_sector_offset slots[DATA_POINTERS];
        // Any non-zero value counts as in use; these run from 100000 to 100208.
        for (uint32_t i = 0; i < DATA_POINTERS; ++i)
            slots[i] = 100000 + i * 8;
        if (c.empty_slot >= 0)
            slots[c.empty_slot] = 0;
        quib_sector_offset expected[DATA_POINTERS];
        std::memcpy(expected, slots, sizeof slots);
        const FSCI before = p_control.fsci;
        const std::vector<char> image_before = read_file(image_);

        EXPECT_EQ(get_free_sectors(c.wanted, slots), EINVAL_RESULT);
        EXPECT_EQ(std::memcmp(slots, expected, sizeof slots), 0) << "the slot array changed";
        EXPECT_TRUE(same_fsci(p_control.fsci, before));
        EXPECT_TRUE(read_file(image_) == image_before) << "the image changed";
    }
}

TEST_F(Allocation, ContinuesFromTheStoredCounterAfterAReload)
{
    quib_sector_offset slots[DATA_POINTERS] = {};
    ASSERT_EQ(get_free_sectors(1, slots), 0);
    const int64_t table = get_free_sectors_table();
    // Must hold before the cast to an unsigned sector below, where a negative error code would
    // turn into a huge number.
    ASSERT_GT(table, 0);
    const quib_sector_offset counter = p_control.fsci.next_free_sector;

    reset_controller();
    ASSERT_EQ(open_and_load(image_), 1);
    EXPECT_EQ(p_control.fsci.next_free_sector, counter);
    quib_sector_offset later[DATA_POINTERS] = {};
    ASSERT_EQ(get_free_sectors(1, later), 0);
    EXPECT_EQ(later[0], counter);
    // Neither earlier grant may overlap the new block: it has to start at or after the end of
    // both.
    EXPECT_GE(later[0], static_cast<quib_sector_offset>(table) + TABLE_SECTORS);
    EXPECT_GE(later[0], slots[0] + BLOCK_SECTORS);
    EXPECT_EQ(get_free_sectors_table(), static_cast<int64_t>(counter + 8));
}

// A free area that lies beyond what 32 bits can count: tables keep their full 64-bit index,
// and the tree built on them resolves. The image is sparse, so it costs no disk space.
TEST_F(Allocation, FreeAreaBeyondThirtyTwoBitSectorIndexes)
{
    // The first base no longer fits a signed 32-bit integer; the second no longer fits an unsigned
    // one and would be cut down to 100.
    for (uint64_t base : {(uint64_t{1} << 31) + 100, (uint64_t{1} << 32) + 100}) {
        SCOPED_TRACE(base);
        fresh();
        // Leaves 64 sectors, enough for the 16 of the directory's table and the 8 of the file's
        // block.
        const uint64_t last = base + 64;
        // Extends the file's length first, so that the sectors granted near base lie inside the
        // image.
        ASSERT_EQ(::truncate(image_.c_str(), static_cast<off_t>(last * SECTOR_SIZE)), 0);
        rewrite_fsci_and_reload([&](FSCI& f) {
            f.next_free_sector = base;
            f.last_sector_index_on_partition = last;
            f.maximum_sectors_on_disk = last;
        });
        ASSERT_FALSE(HasFatalFailure());

        ASSERT_EQ(quiet([] { return quib_disk_create_entry("/far", ENTRY_DIRECTORY); }), 0);
        quib_file dir{};
        ASSERT_EQ(quiet([&] { return quib_disk_getattr(&dir, "/far"); }), 1);
        // A directory's first data pointer is the sector of its own table, here the first grant
        // from the moved free area.
        EXPECT_EQ(dir.data_pointer[0], base);
        EXPECT_EQ(read_fsci_from_image().next_free_sector, base + 16);

        ASSERT_EQ(quiet([] { return quib_disk_create_entry("/far/inner", ENTRY_FILE); }), 0);
        quib_file inner{};
        ASSERT_EQ(quiet([&] { return quib_disk_getattr(&inner, "/far/inner"); }), 1);
        EXPECT_EQ(inner.entry_kind, ENTRY_FILE);
        // The entry for "inner" sits in the first sector of the table of /far, hence base itself,
        // while its data block follows the 16 table sectors.
        EXPECT_EQ(inner.table_entry_sector_index, base);
        EXPECT_EQ(inner.data_pointer[0], base + 16);
        // Reads just this entry: at over a terabyte, the image is too long for the whole-file
        // comparison used in other tests.
        const Table_Entry stored = read_entry_from_image(base);
        EXPECT_STREQ(stored.filename, "inner");
        EXPECT_EQ(stored.table_entry_sector_index, base);
        EXPECT_EQ(read_fsci_from_image().next_free_sector, base + 24);
        reset_controller();
    }
}

} // namespace
