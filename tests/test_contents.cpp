// File contents at the disk-controller level and through the file callbacks: reads, writes,
// truncation, the 27-block limit, a full image, and open files that share one state.
#include "tests/support/test_support.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <fcntl.h>

#include "disk/internal.h"
#include "mount/quib_fuse.h"

using namespace quib_test;

namespace {

constexpr uint64_t B = BLOCK_SIZE;
constexpr uint64_t LIMIT = MAX_FILE_SIZE; // 27 blocks

bool all_zero(const std::string& s)
{
    return s.find_first_not_of('\0') == std::string::npos;
}

class Contents : public testing::Test {
protected:
    void SetUp() override { format_and_load(image_); }
    void TearDown() override { reset_controller(); }

    // A fresh handle on `path` from the image.
    quib_file look(const char* path)
    {
        quib_file f{};
        EXPECT_EQ(quiet([&] { return quib_disk_getattr(&f, path); }), 1) << path;
        return f;
    }

    quib_file create(const char* path)
    {
        EXPECT_EQ(quiet([&] { return quib_disk_create_entry(path, ENTRY_FILE); }), 0) << path;
        return look(path);
    }

    quib_file make_file(const char* path, const std::string& content)
    {
        quib_file f = create(path);
        if (!content.empty()) {
            EXPECT_EQ(write(f, 0, content), static_cast<int>(content.size()));
        }
        return f;
    }

    static int write(quib_file& f, size_t pos, const std::string& bytes)
    {
        return quib_disk_write_data_to_file(&f, static_cast<int>(bytes.size()), bytes.data(), pos);
    }

    // Reads through `f`; the result holds exactly the bytes the read answered.
    static std::string read(quib_file& f, size_t pos, size_t len)
    {
        std::string out(len, '\x7f');
        const int n = quib_disk_read_data_from_file(&f, static_cast<int>(len), out.data(), pos);
        EXPECT_GE(n, 0);
        out.resize(n < 0 ? 0 : static_cast<size_t>(n));
        return out;
    }

    // What a fresh lookup of `path` reads: the whole file as the image holds it.
    std::string contents(const char* path)
    {
        quib_file f = look(path);
        return read(f, 0, f.size + 100);
    }

    std::string block_on_image(quib_sector_offset block)
    {
        const std::vector<char> b = read_bytes(image_, block * SECTOR_SIZE, B);
        return std::string(b.begin(), b.end());
    }

    std::string sector_on_image(quib_sector_offset sector)
    {
        const std::vector<char> b = read_bytes(image_, sector * SECTOR_SIZE, SECTOR_SIZE);
        return std::string(b.begin(), b.end());
    }

    Temp_Dir dir_;
    std::string image_ = dir_ / "Korvel.img";
};

// ------------------------------------------------------------------ reads and writes by position

TEST_F(Contents, ReadsAnswerTheBytesOfTheirRange)
{
    const std::string content = pattern(2 * B + 1000, 1);
    quib_file f = make_file("/f", content);
    struct Case {
        size_t pos, len;
    } cases[] = {
        {B - 6, 20},          // across the end of block 0
        {B, 10},              // from the first byte of block 1
        {2 * B, 1000},        // the partial last block, whole
        {0, content.size()},  // the whole file
        {100, 3 * B},         // asks for more than the file holds: up to the end
        {content.size() - 1, 10},
        {content.size(), 10}, // at the end: nothing
        {LIMIT + 5, 10},      // far past the end: nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "pos " << c.pos << " len " << c.len);
        const size_t from = std::min(c.pos, content.size());
        EXPECT_EQ(read(f, c.pos, c.len), content.substr(from, c.len));
    }
}

// Every write lands at its position; the rest of the file keeps its bytes; the size is the
// larger of the old size and the write's end.
TEST_F(Contents, WritesKeepTheRestOfTheFile)
{
    struct Case {
        const char* what;
        size_t old_size, pos, len;
    } cases[] = {
        {"across a boundary, two full blocks", 2 * B, B - 6, 20},
        {"across a boundary, one full block", B, B - 6, 20},
        {"at a block's first byte, block 1", 2 * B, B, 10},
        {"at the file's first byte", 2 * B, 0, 10},
        {"inside block 0", 2 * B, 100, 10},
        {"first byte of a partial last block", B + 904, B, 10},
        {"appending at a boundary", 2 * B, 2 * B, 10},
        {"appending inside a block", 5000, 5000, 300},
        {"several whole blocks from inside one", 3 * B, 10, 2 * B + 50},
        {"empty file", 0, 0, 3 * B + 1},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = "/w" + std::to_string(n++);
        const std::string old = pattern(c.old_size, 2);
        quib_file f = make_file(path.c_str(), old);
        const std::string data = pattern(c.len, 3);
        ASSERT_EQ(write(f, c.pos, data), static_cast<int>(c.len));
        const std::string model = overwrite(old, c.pos, data);
        EXPECT_EQ(f.size, model.size());
        EXPECT_EQ(read_entry_from_image(f.table_entry_sector_index).file_size, model.size());
        EXPECT_EQ(contents(path.c_str()), model);
    }
}

TEST_F(Contents, WriteAcrossABoundaryFillsANewBlockWithZerosBehindTheData)
{
    const std::string old = pattern(B, 4);
    quib_file f = make_file("/f", old);
    ASSERT_EQ(f.data_pointer[1], 0u);
    const std::string data = pattern(20, 5);
    ASSERT_EQ(write(f, B - 6, data), 20);
    EXPECT_EQ(f.size, B + 14);
    ASSERT_NE(f.data_pointer[1], 0u);
    const std::string block0 = block_on_image(f.data_pointer[0]);
    const std::string block1 = block_on_image(f.data_pointer[1]);
    EXPECT_EQ(block0.substr(0, B - 6), old.substr(0, B - 6));
    EXPECT_EQ(block0.substr(B - 6), data.substr(0, 6));
    EXPECT_EQ(block1.substr(0, 14), data.substr(6));
    EXPECT_TRUE(all_zero(block1.substr(14)));
}

TEST_F(Contents, WriteAtABlockBoundaryLeavesEarlierBlocksUntouched)
{
    quib_file f = make_file("/f", pattern(2 * B, 6));
    const std::string block0 = block_on_image(f.data_pointer[0]);
    ASSERT_EQ(write(f, B, "xyz"), 3);
    EXPECT_EQ(block_on_image(f.data_pointer[0]), block0);
    EXPECT_EQ(block_on_image(f.data_pointer[1]).substr(0, 3), "xyz");
}

TEST_F(Contents, WritePastTheLastBlockAllocatesThePassedOverSlots)
{
    quib_file f = create("/f");
    ASSERT_NE(f.data_pointer[0], 0u);
    ASSERT_EQ(f.data_pointer[1], 0u);
    const uint64_t next_free = p_control.fsci.next_free_sector;
    const std::string data = pattern(100, 7);
    ASSERT_EQ(write(f, 2 * B, data), 100);

    EXPECT_EQ(f.size, 2 * B + 100);
    EXPECT_EQ(f.data_pointer[1], next_free);
    EXPECT_EQ(f.data_pointer[2], next_free + BLOCK_SECTORS);
    EXPECT_EQ(f.data_pointer[3], 0u);
    EXPECT_EQ(read_fsci_from_image().next_free_sector, next_free + 2 * BLOCK_SECTORS);
    const Table_Entry entry = read_entry_from_image(f.table_entry_sector_index);
    EXPECT_EQ(entry.file_size, 2 * B + 100);
    EXPECT_EQ(entry.data_pointer[1], f.data_pointer[1]);
    EXPECT_EQ(entry.data_pointer[2], f.data_pointer[2]);
    EXPECT_EQ(contents("/f"), std::string(2 * B, '\0') + data);
}

// ------------------------------------------------------------------ times

TEST_F(Contents, ReadSetsOnlyTheAccessTime)
{
    quib_file f = make_file("/f", "abc");
    for (size_t pos : {size_t{0}, size_t{3}, size_t{100}}) { // within, at and past the end
        f.access_time = 0;
        f.modification_time = 0;
        const uint64_t before = static_cast<uint64_t>(time(nullptr));
        read(f, pos, 10);
        EXPECT_GE(f.access_time, before);
        EXPECT_LE(f.access_time, static_cast<uint64_t>(time(nullptr)));
        EXPECT_EQ(f.modification_time, 0u);
    }
}

TEST_F(Contents, WriteSetsBothTimesToNow)
{
    quib_file f = make_file("/f", "abc");
    f.access_time = 0;
    f.modification_time = 1;
    const uint64_t before = static_cast<uint64_t>(time(nullptr));
    ASSERT_EQ(write(f, 1, "zz"), 2);
    EXPECT_GE(f.modification_time, before);
    EXPECT_LE(f.modification_time, static_cast<uint64_t>(time(nullptr)));
    EXPECT_EQ(f.access_time, f.modification_time);
}

TEST_F(Contents, TruncateAnswersTheStampItSet)
{
    quib_file f = make_file("/f", pattern(5000));
    f.access_time = 0;
    f.modification_time = 1;
    const time_t before = time(nullptr);
    const time_t stamp = quib_disk_truncate_file(&f, 10);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, time(nullptr));
    EXPECT_EQ(f.access_time, static_cast<uint64_t>(stamp));
    EXPECT_EQ(f.modification_time, static_cast<uint64_t>(stamp));
    EXPECT_EQ(read_entry_from_image(f.table_entry_sector_index).file_size, 10u);
}

// ------------------------------------------------------------------ 1: size after a write

TEST_F(Contents, WriteInsideAFileKeepsTheLargerSize)
{
    const std::string old = pattern(10000, 8);
    quib_file f = make_file("/f", old);
    struct Case {
        size_t pos;
        std::string data;
        uint64_t size_after;
    } cases[] = {
        {100, "0123456789", 10000},
        {0, "x", 10000},
        {9995, "0123456789", 10005},
        {50, "", 10005},    // empty write inside: no change
        {20000, "", 10005}, // empty write past the end: no change either
    };
    std::string model = old;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "pos " << c.pos << " len " << c.data.size());
        ASSERT_EQ(write(f, c.pos, c.data), static_cast<int>(c.data.size()));
        if (!c.data.empty())
            model = overwrite(model, c.pos, c.data);
        EXPECT_EQ(f.size, c.size_after);
        EXPECT_EQ(read_entry_from_image(f.table_entry_sector_index).file_size, c.size_after);
        EXPECT_EQ(contents("/f"), model);
    }
}

// ------------------------------------------------------------------ 2: partial blocks

TEST_F(Contents, PartialWriteAtABlocksFirstByteKeepsItsLaterBytes)
{
    const std::string old = pattern(2 * B + 1808, 9); // last block partly used
    quib_file f = make_file("/f", old);
    std::string model = old;
    for (size_t pos : {size_t{0}, size_t{B}, size_t{2 * B}}) {
        SCOPED_TRACE(pos);
        ASSERT_EQ(write(f, pos, "ABCDEFGHIJ"), 10);
        model = overwrite(model, pos, "ABCDEFGHIJ");
        EXPECT_EQ(contents("/f"), model);
        EXPECT_EQ(f.size, old.size());
    }
}

// ------------------------------------------------------------------ 3: stale bytes past the end

// A file of 5 bytes whose two blocks once held bytes past its end: earlier data, written and
// then truncated (the truncation zeroes them on the image before its entry records the
// smaller size), or stale bytes put there by hand, as an image of an earlier version may hold
// them. Every way of growing it shows zeros between the old end and the new data; a growth
// that finds stale bytes behind the end in the block it reads syncs its zeros before the
// entry that shows them.
TEST_F(Contents, GrowingAFileNeverShowsStaleBytes)
{
    enum class Stale { truncated, hand_written };
    enum class Grow { truncate, write };
    struct Case {
        const char* what;
        Grow how;
        size_t to;       // new size, or the write's position
    } cases[] = {
        {"truncate to two blocks", Grow::truncate, 2 * B},
        {"truncate inside block 1", Grow::truncate, 6000},
        {"truncate inside block 0", Grow::truncate, 3000},
        {"write inside block 0", Grow::write, 3000},
        {"write at block 1's first byte", Grow::write, B},
        {"write inside block 1", Grow::write, 6000},
        {"write right at the end", Grow::write, 5},
    };
    int n = 0;
    for (Stale stale : {Stale::truncated, Stale::hand_written}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message()
                         << c.what << (stale == Stale::truncated ? ", truncated" : ", by hand"));
            const std::string path = "/s" + std::to_string(n++);
            quib_file f = make_file(path.c_str(), pattern(2 * B, 10));
            ASSERT_GE(quib_disk_truncate_file(&f, 5), 0);
            ASSERT_EQ(f.size, 5u);
            for (int k : {0, 1}) {
                const std::vector<char> block =
                    read_bytes(image_, f.data_pointer[k] * SECTOR_SIZE, B);
                EXPECT_TRUE(all_zero(std::string(block.begin() + (k == 0 ? 5 : 0), block.end())))
                    << "block " << k << " keeps bytes cut away";
            }
            if (stale == Stale::hand_written) {
                const std::string junk(2 * B, '\xEE');
                write_bytes(image_, f.data_pointer[0] * SECTOR_SIZE + 5, junk.data(), B - 5);
                write_bytes(image_, f.data_pointer[1] * SECTOR_SIZE, junk.data(), B);
            }
            quib_file g = look(path.c_str());
            std::string model = pattern(5, 10);
            const uint64_t syncs = quib_detail::sync_generation();
            if (c.how == Grow::truncate) {
                ASSERT_GE(quib_disk_truncate_file(&g, static_cast<off_t>(c.to)), 0);
                model.resize(c.to, '\0');
            } else {
                ASSERT_EQ(write(g, c.to, "XY"), 2);
                model = overwrite(model, c.to, "XY");
            }
            EXPECT_EQ(contents(path.c_str()), model);
            EXPECT_EQ(quib_detail::sync_generation() - syncs,
                      stale == Stale::hand_written ? 1u : 0u);
            // Growing further over what is left of the blocks shows zeros too.
            ASSERT_GE(quib_disk_truncate_file(&g, 2 * B), 0);
            model.resize(2 * B, '\0');
            EXPECT_EQ(contents(path.c_str()), model);
        }
    }
}

// ------------------------------------------------------------------ 4: holes

TEST_F(Contents, HolesReadAsZerosAndReadsWithinTheSizeAreComplete)
{
    // Grown by truncate beyond its only block.
    quib_file f = make_file("/f", "abc");
    ASSERT_GE(quib_disk_truncate_file(&f, 3 * B + 50), 0);
    EXPECT_EQ(contents("/f"), std::string("abc") + std::string(3 * B + 47, '\0'));
    EXPECT_EQ(read(f, 2 * B, B + 50), std::string(B + 50, '\0'));
    EXPECT_EQ(read(f, 2000, 9000).size(), 9000u);

    // A hole in the middle: slot 1 emptied by hand on the image.
    const std::string data = pattern(3 * B, 11);
    quib_file g = make_file("/g", data);
    const uint64_t zero = 0;
    // Through the loaded image's handle, so that the tables it holds see the change too.
    ASSERT_EQ(disk->write_at(g.table_entry_sector_index * SECTOR_SIZE +
                                 offsetof(Table_Entry, data_pointer) + 8,
                             std::as_bytes(std::span(&zero, 1))),
              8);
    const quib_sector_offset old_block1 = g.data_pointer[1];
    std::string model = data.substr(0, B) + std::string(B, '\0') + data.substr(2 * B);
    EXPECT_EQ(contents("/g"), model);

    // Writing into the hole gives it a new block, of which only the written bytes show.
    quib_file h = look("/g");
    ASSERT_EQ(write(h, B + 904, "Q"), 1);
    EXPECT_NE(h.data_pointer[1], 0u);
    EXPECT_NE(h.data_pointer[1], old_block1);
    model[B + 904] = 'Q';
    EXPECT_EQ(contents("/g"), model);
}

// ------------------------------------------------------------------ 5: the 27-block limit

TEST_F(Contents, NothingGoesPastTheTwentySeventhBlock)
{
    quib_file f = create("/big");
    quib_file neighbour = make_file("/next", "neighbour");
    const std::string neighbour_sector = sector_on_image(neighbour.table_entry_sector_index);
    const uint64_t next_free = p_control.fsci.next_free_sector;

    // Reaching past the limit: what fits is stored and counted.
    const std::string data = pattern(2 * B, 12);
    ASSERT_EQ(write(f, LIMIT - B, data), static_cast<int>(B));
    EXPECT_EQ(f.size, LIMIT);
    for (uint32_t i = 0; i < DATA_POINTERS; ++i)
        EXPECT_NE(f.data_pointer[i], 0u) << "slot " << i;
    EXPECT_EQ(read_fsci_from_image().next_free_sector, next_free + 26 * BLOCK_SECTORS);
    EXPECT_EQ(read_entry_from_image(f.table_entry_sector_index).file_size, LIMIT);

    // Starting at or past the limit: nothing fits.
    const std::string entry_before = sector_on_image(f.table_entry_sector_index);
    for (size_t pos : {size_t{LIMIT}, size_t{LIMIT + 100}, size_t{10 * LIMIT}}) {
        SCOPED_TRACE(pos);
        EXPECT_EQ(write(f, pos, "x"), -EFBIG);
        EXPECT_EQ(quib_disk_truncate_file(&f, static_cast<off_t>(pos + 1)), -EFBIG);
    }
    EXPECT_EQ(f.size, LIMIT);
    EXPECT_EQ(sector_on_image(f.table_entry_sector_index), entry_before);
    EXPECT_EQ(read_fsci_from_image().next_free_sector, next_free + 26 * BLOCK_SECTORS);
    EXPECT_EQ(contents("/big").substr(LIMIT - B), data.substr(0, B));

    // Exactly at the limit is allowed.
    EXPECT_GE(quib_disk_truncate_file(&f, LIMIT - 10), 0);
    EXPECT_GE(quib_disk_truncate_file(&f, LIMIT), 0);
    EXPECT_EQ(sector_on_image(neighbour.table_entry_sector_index), neighbour_sector);
    EXPECT_EQ(contents("/next"), "neighbour");

    // Truncate beyond the limit through the callback: EFBIG, the entry stays.
    const std::string entry_now = sector_on_image(f.table_entry_sector_index);
    EXPECT_EQ(quiet([] { return quib_truncate("/big", LIMIT + 1); }), -EFBIG);
    EXPECT_EQ(sector_on_image(f.table_entry_sector_index), entry_now);
}

TEST_F(Contents, ReadOfAnOversizedEntryStopsAtTheLimit)
{
    quib_file f = make_file("/f", pattern(B, 13));
    ASSERT_GE(quib_disk_truncate_file(&f, LIMIT), 0);
    // An image whose entry claims more than 27 blocks.
    const uint64_t size = LIMIT + 5000;
    ASSERT_EQ(disk->write_at(f.table_entry_sector_index * SECTOR_SIZE +
                                 offsetof(Table_Entry, file_size),
                             std::as_bytes(std::span(&size, 1))),
              8);
    quib_file g = look("/f");
    ASSERT_EQ(g.size, size);
    EXPECT_EQ(read(g, LIMIT - 100, 10000), std::string(100, '\0'));
    EXPECT_EQ(read(g, LIMIT, 10), "");
    EXPECT_EQ(write(g, LIMIT, "x"), -EFBIG);
}

// ------------------------------------------------------------------ 6: a full image

TEST_F(Contents, FullImageAnswersEnospcOrThePartThatWasStored)
{
    create("/f");
    create("/g");
    // Shrink the free area to one block and load the image again.
    FSCI fsci = p_control.fsci;
    fsci.last_sector_index_on_partition = fsci.next_free_sector + BLOCK_SECTORS;
    ASSERT_EQ(write_data_to_disk(p_control.fsci_sector, 1, &fsci), int{SECTOR_SIZE});
    ASSERT_EQ(open_and_load(image_), 1);

    // /g needs slots 1 and 2 for a write at 2 blocks: the last free block goes to slot 1,
    // slot 2 gets none, nothing is stored.
    quib_file g = look("/g");
    EXPECT_EQ(write(g, 2 * B, pattern(100)), -ENOSPC);
    EXPECT_EQ(read_fsci_from_image().next_free_sector, fsci.last_sector_index_on_partition);
    EXPECT_EQ(read_entry_from_image(g.table_entry_sector_index).file_size, 0u);
    EXPECT_EQ(contents("/g"), "");

    // /f has one block: a two-block write stores the first block and says so.
    quib_file f = look("/f");
    const std::string data = pattern(2 * B, 14);
    EXPECT_EQ(write(f, 0, data), static_cast<int>(B));
    EXPECT_EQ(read_entry_from_image(f.table_entry_sector_index).file_size, B);
    EXPECT_EQ(contents("/f"), data.substr(0, B));
    EXPECT_EQ(write(f, B, "x"), -ENOSPC);
    EXPECT_EQ(read_entry_from_image(f.table_entry_sector_index).file_size, B);
    // Writes into blocks the file has still work.
    EXPECT_EQ(write(f, 100, "inside"), 6);
    EXPECT_EQ(contents("/f"), overwrite(data.substr(0, B), 100, "inside"));
}

// ------------------------------------------------------------------ 8: errors of the callbacks

TEST_F(Contents, CallbacksAnswerErrnoForMissingHandlesAndPaths)
{
    char buf[16] = {};
    EXPECT_EQ(quib_disk_read_data_from_file(nullptr, 16, buf, 0), -EBADF);
    EXPECT_EQ(quib_disk_write_data_to_file(nullptr, 3, "abc", 0), -EBADF);

    ASSERT_EQ(quiet([] { return quib_disk_create_entry("/dir", ENTRY_DIRECTORY); }), 0);
    make_file("/f", "abc");

    fuse_file_info fi{};
    fi.flags = O_RDWR;
    EXPECT_EQ(quiet([&] { return quib_open("/missing", &fi); }), -ENOENT);
    EXPECT_EQ(fi.fh, 0u);
    EXPECT_EQ(quiet([&] { return quib_open("/dir/missing", &fi); }), -ENOENT);
    EXPECT_EQ(fi.fh, 0u);
    for (int flags : {O_WRONLY, O_RDWR}) {
        fi.flags = flags;
        EXPECT_EQ(quiet([&] { return quib_open("/dir", &fi); }), -EISDIR);
        EXPECT_EQ(fi.fh, 0u);
    }

    for (uint64_t fh : {uint64_t{0}, uint64_t{0x1234560}}) { // none, and one open never made
        fi.fh = fh;
        EXPECT_EQ(quib_read("/f", buf, sizeof buf, 0, &fi), -EBADF);
        EXPECT_EQ(quib_write("/f", "xyz", 3, 0, &fi), -EBADF);
    }
    EXPECT_EQ(contents("/f"), "abc");

    EXPECT_EQ(quiet([] { return quib_truncate("/missing", 0); }), -ENOENT);
    EXPECT_EQ(quiet([] { return quib_truncate("/dir", 0); }), -EISDIR);
    EXPECT_EQ(quiet([] { return quib_truncate("/f", -1); }), -EINVAL);
    EXPECT_EQ(contents("/f"), "abc");
}

// ------------------------------------------------------------------ 9, 10: release and fsync

TEST_F(Contents, ReleaseGivesTheHandleBack)
{
    make_file("/f", "abc");
    for (int round = 0; round < 3; ++round) {
        fuse_file_info a{}, b{};
        ASSERT_EQ(quiet([&] { return quib_open("/f", &a); }), 0);
        ASSERT_EQ(quiet([&] { return quib_open("/f", &b); }), 0);
        ASSERT_NE(a.fh, 0u);
        ASSERT_NE(a.fh, b.fh);
        ASSERT_EQ(quib_write("/f", "xyz", 3, 1, &a), 3);
        EXPECT_EQ(quib_release("/f", &a), 0);
        EXPECT_EQ(a.fh, 0u);
        EXPECT_FALSE(quib_detail::open_files().empty()); // b is still open
        EXPECT_EQ(quib_release("/f", &b), 0);
        EXPECT_TRUE(quib_detail::open_files().empty());
    }
    EXPECT_EQ(contents("/f"), "axyz");
    // A release with no handle is harmless.
    fuse_file_info none{};
    EXPECT_EQ(quib_release("/f", &none), 0);
}

TEST_F(Contents, FsyncIsFilledAndAnswersZero)
{
    EXPECT_EQ(quib_oper.fsync, &quib_fsync);
    make_file("/f", "abc");
    fuse_file_info fi{};
    ASSERT_EQ(quiet([&] { return quib_open("/f", &fi); }), 0);
    ASSERT_EQ(quib_write("/f", "d", 1, 3, &fi), 1);
    EXPECT_EQ(quib_fsync("/f", 0, &fi), 0);
    EXPECT_EQ(quib_fsync("/f", 1, &fi), 0);
    EXPECT_EQ(quib_release("/f", &fi), 0);
}

// ------------------------------------------------------------------ 7: one file, one state

class Open_Files : public Contents {
protected:
    void TearDown() override
    {
        for (fuse_file_info* fi : {&a_, &b_})
            if (fi->fh)
                quib_release("/", fi);
        Contents::TearDown();
    }

    void open(const char* path, fuse_file_info& fi)
    {
        fi.flags = O_RDWR;
        ASSERT_EQ(quiet([&] { return quib_open(path, &fi); }), 0) << path;
    }

    static int put(fuse_file_info& fi, off_t pos, const std::string& data)
    {
        return quib_write("", data.data(), data.size(), pos, &fi);
    }

    static std::string get(fuse_file_info& fi, off_t pos, size_t len)
    {
        std::string out(len, '\x7f');
        const int n = quib_read("", out.data(), len, pos, &fi);
        EXPECT_GE(n, 0);
        out.resize(n < 0 ? 0 : static_cast<size_t>(n));
        return out;
    }

    std::string master_table_on_image()
    {
        const std::vector<char> t = read_bytes(
            image_, p_control.fsci.master_table_index * SECTOR_SIZE, DIRECTORY_SIZE);
        return std::string(t.begin(), t.end());
    }

    fuse_file_info a_{}, b_{};
};

TEST_F(Open_Files, WritesThroughOneHandleAreSeenThroughTheOther)
{
    make_file("/f", "");
    open("/f", a_);
    open("/f", b_);
    ASSERT_EQ(put(a_, 0, "first"), 5);
    EXPECT_EQ(get(b_, 0, 100), "first");
    // b's later write must not put back b's older idea of the file.
    ASSERT_EQ(put(b_, 3 * B, "second"), 6);
    ASSERT_EQ(put(a_, 2, "X"), 1);
    const std::string model = overwrite(overwrite("first", 3 * B, "second"), 2, "X");
    EXPECT_EQ(get(a_, 0, 4 * B), model);
    EXPECT_EQ(get(b_, 0, 4 * B), model);
    EXPECT_EQ(contents("/f"), model);
}

TEST_F(Open_Files, TruncateByPathIsSeenByOpenHandles)
{
    // The order of `printf hi > file`: open, truncate by path, write through the handle.
    make_file("/f", pattern(5000, 15));
    open("/f", a_);
    ASSERT_EQ(quiet([] { return quib_truncate("/f", 0); }), 0);
    EXPECT_EQ(get(a_, 0, 100), "");
    ASSERT_EQ(put(a_, 0, "hi"), 2);
    EXPECT_EQ(contents("/f"), "hi");
    // Growing by path shows zeros through the handle, not the old bytes.
    ASSERT_EQ(quiet([] { return quib_truncate("/f", 3000); }), 0);
    EXPECT_EQ(get(a_, 0, 5000), std::string("hi") + std::string(2998, '\0'));
}

TEST_F(Open_Files, RenameWhileOpenKeepsWritingUnderTheNewName)
{
    make_file("/a", "old data");
    open("/a", a_);
    const quib_sector_offset old_sector = look("/a").table_entry_sector_index;
    ASSERT_EQ(quiet([] { return quib_rename("/a", "/b"); }), 0);
    ASSERT_EQ(put(a_, 4, "DATA more"), 9);
    ASSERT_EQ(quib_release("/b", &a_), 0);

    quib_file gone{};
    EXPECT_EQ(quiet([&] { return quib_disk_getattr(&gone, "/a"); }), 0);
    EXPECT_TRUE(all_zero(sector_on_image(old_sector)));
    EXPECT_EQ(contents("/b"), "old DATA more");
}

TEST_F(Open_Files, RenameOntoAnOpenFileLeavesThatHandleWithItsOldFile)
{
    make_file("/t", "target");
    make_file("/s", "source");
    open("/t", a_);
    ASSERT_EQ(quiet([] { return quib_rename("/s", "/t"); }), 0);
    EXPECT_EQ(get(a_, 0, 100), "target");
    ASSERT_EQ(put(a_, 0, "T"), 1);
    EXPECT_EQ(get(a_, 0, 100), "Target");
    EXPECT_EQ(contents("/t"), "source");
}

TEST_F(Open_Files, UnlinkWhileOpenNeverBringsTheEntryBack)
{
    make_file("/keep", "kept");
    make_file("/gone", "soon gone");
    open("/gone", a_);
    ASSERT_EQ(quiet([] { return quib_unlink("/gone"); }), 0);
    const std::string table_after_unlink = master_table_on_image();

    // The open file goes on working from memory.
    EXPECT_EQ(get(a_, 0, 100), "soon gone");
    ASSERT_EQ(put(a_, 5, "GONE and longer"), 15);
    ASSERT_EQ(put(a_, 2 * B, "far"), 3);
    EXPECT_EQ(get(a_, 0, 20), "soon GONE and longer");
    EXPECT_EQ(master_table_on_image(), table_after_unlink);

    // A new file takes the freed slot; the old handle must not touch it.
    make_file("/new", "new file");
    const std::string table_with_new = master_table_on_image();
    ASSERT_EQ(put(a_, 0, "x"), 1);
    ASSERT_EQ(quiet([] { return quib_truncate("/new", 3); }), 0);
    ASSERT_EQ(put(a_, 1, "y"), 1);
    EXPECT_EQ(get(a_, 0, 4), "xyon");
    ASSERT_EQ(quib_release("/gone", &a_), 0);

    quib_file f{};
    EXPECT_EQ(quiet([&] { return quib_disk_getattr(&f, "/gone"); }), 0);
    EXPECT_EQ(contents("/keep"), "kept");
    EXPECT_EQ(contents("/new"), "new");
    std::string expected = table_with_new;
    const uint64_t three = 3;
    const quib_sector_offset slot = look("/new").table_entry_pointer;
    std::memcpy(expected.data() + slot * SECTOR_SIZE + offsetof(Table_Entry, file_size), &three,
                sizeof three);
    EXPECT_EQ(master_table_on_image(), expected);
    EXPECT_TRUE(quib_detail::open_files().empty());
}

} // namespace
