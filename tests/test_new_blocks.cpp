// Blocks a file takes on an image whose free area holds junk (0xEE bytes): whatever the free
// area held never shows in a file, whether the block is written whole, in part, passed over
// by a write further on, or taken for a hole inside the file's size.
#include "tests/support/test_support.h"

#include <cerrno>

#include "disk/internal.h"

using namespace quib_test;

namespace {

constexpr uint64_t B = BLOCK_SIZE;

class New_Blocks : public testing::Test {
protected:
    void SetUp() override
    {
        format_and_load(image_, '2', 2);
        const FSCI& f = p_control.fsci;
        const std::string junk((f.last_sector_index_on_partition - f.next_free_sector) *
                                   SECTOR_SIZE,
                               '\xEE');
        write_bytes(image_, f.next_free_sector * SECTOR_SIZE, junk.data(), junk.size());
    }
    void TearDown() override { reset_controller(); }

    quib_file look(const char* path)
    {
        quib_file f{};
        EXPECT_EQ(quiet([&] { return quib_disk_getattr(&f, path); }), 1) << path;
        return f;
    }

    std::string contents(const char* path)
    {
        quib_file f = look(path);
        std::string out(f.size, '\x7f');
        EXPECT_EQ(quib_disk_read_data_from_file(&f, static_cast<int>(out.size()), out.data(), 0),
                  static_cast<int>(out.size()));
        return out;
    }

    // Where the file's bytes first differ from `model`, so that a failure names a position
    // instead of printing two files; npos when they agree.
    size_t first_difference(const char* path, const std::string& model)
    {
        const std::string got = contents(path);
        const size_t n = std::min(got.size(), model.size());
        for (size_t i = 0; i < n; ++i) {
            if (got[i] != model[i]) {
                ADD_FAILURE() << path << ": byte " << i << " is 0x" << std::hex
                              << (static_cast<unsigned>(got[i]) & 0xFF) << ", expected 0x"
                              << (static_cast<unsigned>(model[i]) & 0xFF);
                return i;
            }
        }
        EXPECT_EQ(got.size(), model.size()) << path;
        return got.size() == model.size() ? std::string::npos : n;
    }

    Temp_Dir dir_;
    std::string image_ = dir_ / "Korvel.img";
};

// Each case: a new file grown by a truncate to `grown` (0: not grown), then one write.
TEST_F(New_Blocks, JunkInTheFreeAreaNeverShows)
{
    struct Case {
        const char* what;
        uint64_t grown, pos, len;
    } cases[] = {
        {"a partial write of a new block", 0, B + 100, 10},
        {"passed-over blocks", 0, 3 * B + 5, 10},
        {"the block taken at creation, written at an offset", 0, 100, 10},
        {"holes inside the size, filled by a later write", 5 * B + 50, 3 * B + 7, 10},
        {"a hole filled by a write from its first byte", 4 * B, 2 * B, 100},
        {"a hole passed over by a write further in", 6 * B, 5 * B + 1, 3},
        {"a write ending inside the grown size", 3 * B, 0, 5},
        {"a write across holes", 4 * B, B - 3, 2 * B + 9},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = "/f" + std::to_string(n++);
        ASSERT_EQ(quiet([&] { return quib_disk_create_entry(path.c_str(), ENTRY_FILE); }), 0);
        quib_file f = look(path.c_str());
        std::string model;
        if (c.grown > 0) {
            ASSERT_GE(quib_disk_truncate_file(&f, static_cast<off_t>(c.grown)), 0);
            model.resize(c.grown, '\0');
        }
        const std::string data = pattern(c.len, 1);
        ASSERT_EQ(quib_disk_write_data_to_file(&f, static_cast<int>(c.len), data.data(), c.pos),
                  static_cast<int>(c.len));
        model = overwrite(model, c.pos, data);
        EXPECT_EQ(first_difference(path.c_str(), model), std::string::npos);
        // Growing over what the blocks hold behind the end shows zeros too.
        ASSERT_GE(quib_disk_truncate_file(&f, static_cast<off_t>(MAX_FILE_SIZE)), 0);
        model.resize(MAX_FILE_SIZE, '\0');
        EXPECT_EQ(first_difference(path.c_str(), model), std::string::npos);
    }
}

// A write that the free area cannot hold whole stores what fits; the blocks it took, stored
// or not, hold zeros where they hold no written byte.
TEST_F(New_Blocks, AWriteCutShortByAFullImageShowsNoJunk)
{
    ASSERT_EQ(quiet([&] { return quib_disk_create_entry("/f", ENTRY_FILE); }), 0);
    quib_file f = look("/f");
    FSCI& fsci = p_control.fsci;
    // Room for three more blocks.
    fsci.last_sector_index_on_partition = fsci.next_free_sector + 3 * BLOCK_SECTORS;
    const std::string data = pattern(2 * B, 2);
    EXPECT_EQ(quib_disk_write_data_to_file(&f, static_cast<int>(data.size()), data.data(), 2 * B + 10),
              static_cast<int>(2 * B - 10));
    const std::string model = std::string(2 * B + 10, '\0') + data.substr(0, 2 * B - 10);
    EXPECT_EQ(first_difference("/f", model), std::string::npos);
    EXPECT_EQ(fsci.next_free_sector, fsci.last_sector_index_on_partition);

    // No room at all: nothing is stored, and the file reads as it did.
    EXPECT_EQ(quib_disk_write_data_to_file(&f, 5, "abcde", MAX_FILE_SIZE - 5), -ENOSPC);
    EXPECT_EQ(first_difference("/f", model), std::string::npos);
}

} // namespace
