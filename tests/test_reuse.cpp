// Reuse of freed sectors: which runs come back, when (two syncs after the freeing write, at
// once for runs found at the start), in what order (lowest first), that they read as zeros,
// and that with reuse off nothing changes; then the tool's --reuse and its figures.
#include "tests/support/test_support.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <set>

#include "disk/check.h"
#include "disk/internal.h"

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

} // namespace
