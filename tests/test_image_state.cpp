// One process, two images: each image's state (file, control sector, open files, durability,
// reuse) travels with it when it is set aside and brought back, and closing forgets it whole.
// Links the disk library alone.
#include "tests/support/test_support.h"

#include <cerrno>
#include <string>
#include <vector>

#include "disk/durability.h"
#include "disk/image_state.h"
#include "disk/reuse.h"

using namespace quib_test;

namespace {

quib_file look(const std::string& path)
{
    quib_file f{};
    EXPECT_EQ(quiet([&] { return quib_disk_getattr(&f, path.c_str()); }), 1) << path;
    return f;
}

bool exists(const std::string& path)
{
    quib_file f{};
    return quiet([&] { return quib_disk_getattr(&f, path.c_str()); }) == 1;
}

// Creates `path` holding `bytes` bytes of a pattern.
void make_file(const std::string& path, size_t bytes)
{
    ASSERT_EQ(quiet([&] { return quib_disk_create_entry(path.c_str(), ENTRY_FILE); }), 0) << path;
    quib_file f = look(path);
    const std::string data = pattern(bytes);
    ASSERT_EQ(quib_disk_write_data_to_file(&f, static_cast<int>(bytes), data.data(), 0),
              static_cast<int>(bytes));
}

TEST(Image_State, TwoImagesInOneProcessKeepTheirOwnState)
{
    Temp_Dir dir;
    const std::string a_path = dir / "a.img", b_path = dir / "b.img";

    // Image A: a disk image with reuse on, a file, and an open file whose entry is gone.
    format_and_load(a_path, '1', 16);
    ASSERT_EQ(quib_disk_enable_reuse({}), 0);
    make_file("/a.txt", 3 * BLOCK_SIZE);
    make_file("/gone", BLOCK_SIZE);
    quib_file gone = look("/gone");
    ASSERT_EQ(quib_disk_open_file(&gone), 0);
    ASSERT_EQ(quiet([&] { return quib_disk_delete_entry(&gone); }), 1);
    ASSERT_EQ(quib_disk_sync(), 0);
    const FSCI a_fsci = p_control.fsci;
    const quib_sector_offset a_control = p_control.fsci_sector;
    const uint64_t a_syncs = quib_detail::sync_generation();

    Quib_Image parked;
    quib_disk_switch_image(parked);
    EXPECT_FALSE(disk);
    EXPECT_FALSE(quib_disk_reuse_enabled());
    EXPECT_EQ(quib_disk_reuse_refusal(), -EBADF);

    // Image B: a partition image, reuse off, files of its own and several syncs.
    format_and_load(b_path, '2', 8);
    EXPECT_NE(p_control.fsci_sector, a_control);
    EXPECT_FALSE(quib_disk_reuse_enabled());
    EXPECT_EQ(quib_disk_reuse_refusal(), 0) << "B sees A's open file";
    EXPECT_FALSE(exists("/a.txt"));
    make_file("/b.txt", 2 * BLOCK_SIZE);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(quib_disk_sync(), 0);
    EXPECT_NE(quib_disk_damage_way_out().find(b_path), std::string::npos);
    const FSCI b_fsci = p_control.fsci;

    // Back to A: everything as it was left, none of B's changes.
    quib_disk_switch_image(parked);
    ASSERT_TRUE(disk);
    EXPECT_EQ(p_control.fsci_sector, a_control);
    EXPECT_EQ(p_control.fsci.next_free_sector, a_fsci.next_free_sector);
    EXPECT_EQ(p_control.fsci.next_uniqe_id, a_fsci.next_uniqe_id);
    EXPECT_EQ(quib_detail::sync_generation(), a_syncs);
    EXPECT_TRUE(quib_disk_reuse_enabled());
    EXPECT_NE(quib_disk_damage_way_out().find(a_path), std::string::npos);
    EXPECT_TRUE(exists("/a.txt"));
    EXPECT_FALSE(exists("/b.txt"));
    // The open file's last close frees its block in A, where it waits for two syncs.
    EXPECT_EQ(quib_disk_reuse_figures().waiting, 0u);
    quib_disk_close_file(&gone);
    EXPECT_EQ(quib_disk_reuse_figures().waiting, uint64_t{BLOCK_SECTORS});
    ASSERT_EQ(quib_disk_sync(), 0);
    ASSERT_EQ(quib_disk_sync(), 0);
    EXPECT_EQ(quib_disk_reuse_figures().reusable, uint64_t{BLOCK_SECTORS});
    make_file("/again", BLOCK_SIZE);
    EXPECT_EQ(p_control.fsci.next_free_sector, a_fsci.next_free_sector) << "the freed block served";

    // Closing A forgets it whole; B, set aside meanwhile, is untouched.
    quib_disk_close_image();
    EXPECT_FALSE(disk);
    EXPECT_FALSE(quib_disk_reuse_enabled());
    quib_disk_switch_image(parked);
    ASSERT_TRUE(disk);
    EXPECT_EQ(p_control.fsci.next_free_sector, b_fsci.next_free_sector);
    EXPECT_FALSE(quib_disk_reuse_enabled());
    EXPECT_TRUE(exists("/b.txt"));
    EXPECT_FALSE(exists("/again"));
    quib_disk_close_image();

    // What each image holds on its disk is its own.
    ASSERT_EQ(open_and_load(a_path), 1);
    EXPECT_TRUE(exists("/a.txt") && exists("/again"));
    EXPECT_FALSE(exists("/gone") || exists("/b.txt"));
    ASSERT_EQ(open_and_load(b_path), 1);
    EXPECT_TRUE(exists("/b.txt"));
    EXPECT_FALSE(exists("/a.txt") || exists("/again"));
    reset_controller();
}

} // namespace
