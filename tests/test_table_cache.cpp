// The table cache on its own: what it answers after writes that overlap its tables in every
// way, after failed writes and a change of length, and which table it drops when full; then
// through an image handle, where a write of any kind reaches the tables it holds.
#include "tests/support/test_support.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/uio.h>
#include <vector>

#include "disk/internal.h"

using namespace quib_test;

namespace {

constexpr uint64_t T = Table_Cache::TABLE_BYTES;

std::vector<std::byte> bytes(uint64_t n, unsigned salt)
{
    const std::string p = pattern(n, salt);
    std::vector<std::byte> out(n);
    std::memcpy(out.data(), p.data(), n);
    return out;
}

// A model file of three tables' bytes, with the cache holding the tables at T and 2T (but
// not the one at 0); each case writes into both and must find the cache agreeing with them.
TEST(TableCache, WritesReachEveryHeldTableTheyOverlap)
{
    struct Case {
        const char* what;
        uint64_t at, length;
    } cases[] = {
        {"inside one table", T + 512, 512},
        {"the first byte of a table", T, 1},
        {"the last byte of a table", 2 * T - 1, 1},
        {"across two held tables", 2 * T - 700, 1400},
        {"from a table not held into one held", T - 100, 300},
        {"over two whole tables and more", T - 1, 2 * T + 2},
        {"past the last held table", 3 * T, 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::byte> file = bytes(4 * T, 1);
        Table_Cache cache;
        cache.keep(T, {file.data() + T, T});
        cache.keep(2 * T, {file.data() + 2 * T, T});
        const std::vector<std::byte> data = bytes(c.length, 2);
        std::memcpy(file.data() + c.at, data.data(), c.length);
        cache.write_through(c.at, data);
        std::vector<std::byte> got(T);
        for (uint64_t table : {T, 2 * T}) {
            ASSERT_TRUE(cache.fetch(table, got));
            EXPECT_EQ(std::memcmp(got.data(), file.data() + table, T), 0) << "table at " << table;
        }
        EXPECT_FALSE(cache.fetch(0, got));
        // An entry inside a held table comes from it; a run crossing its end does not.
        std::vector<std::byte> entry(512);
        ASSERT_TRUE(cache.fetch(T + 1536, entry));
        EXPECT_EQ(std::memcmp(entry.data(), file.data() + T + 1536, 512), 0);
        EXPECT_FALSE(cache.fetch(3 * T - 256, entry));
    }
}

// A write of unknown outcome drops exactly the tables it overlaps; a change of length all.
TEST(TableCache, UnknownWritesDropWhatTheyOverlap)
{
    const std::vector<std::byte> file = bytes(4 * T, 3);
    Table_Cache cache;
    for (uint64_t t : {0 * T, 1 * T, 2 * T})
        cache.keep(t, {file.data() + t, T});
    std::vector<std::byte> got(T);
    cache.forget(T + 10, 10);
    EXPECT_TRUE(cache.fetch(0, got));
    EXPECT_FALSE(cache.fetch(T, got));
    EXPECT_TRUE(cache.fetch(2 * T, got));
    cache.forget(UINT64_MAX - 5, 100); // a run that would end past 2^64
    EXPECT_EQ(cache.held(), 2u);
    cache.clear();
    EXPECT_FALSE(cache.fetch(0, got));
    EXPECT_EQ(cache.held(), 0u);
}

// When full, the table used longest ago goes; a table fetched recently stays.
TEST(TableCache, DropsTheLeastRecentlyUsedTable)
{
    const std::vector<std::byte> table = bytes(T, 4);
    Table_Cache cache;
    std::vector<std::byte> got(T);
    for (uint64_t i = 0; i < Table_Cache::CAPACITY; ++i)
        cache.keep(i * T, table);
    ASSERT_TRUE(cache.fetch(0, got)); // table 0 is now the most recent
    cache.keep(Table_Cache::CAPACITY * T, table);
    EXPECT_EQ(cache.held(), Table_Cache::CAPACITY);
    EXPECT_TRUE(cache.fetch(0, got));
    EXPECT_FALSE(cache.fetch(T, got)) << "table 1 was the least recently used";
    EXPECT_TRUE(cache.fetch(Table_Cache::CAPACITY * T, got));
}

// Through an image handle: a table read once is answered from memory, and every write the
// handle makes, by whatever call, reaches it; a write refused (read-only handle, write limit)
// changes nothing, and a change of the file's length drops what the cache holds.
TEST(TableCache, ImageHandleKeepsItsTablesTrue)
{
    Temp_Dir dir;
    const std::string path = dir / "file";
    write_file(path, std::vector<char>(4 * T, 'a'));
    auto image = Image_File::open(path.c_str(), O_RDWR);
    ASSERT_TRUE(image);
    std::vector<std::byte> table(T);
    auto read_table = [&] {
        EXPECT_EQ(image->read_table_at(T, table), static_cast<int64_t>(T));
        return std::string(reinterpret_cast<const char*>(table.data()), T);
    };
    auto on_disk = [&] {
        const std::vector<char> b = read_bytes(path, T, T);
        return std::string(b.begin(), b.end());
    };
    read_table();
    image->reset_counts();
    EXPECT_EQ(read_table(), on_disk());
    EXPECT_EQ(image->counts().reads, 0u);
    EXPECT_EQ(image->counts().cached_reads, 1u);

    const std::vector<std::byte> one = bytes(600, 5);
    ASSERT_EQ(image->write_at(T + 100, one), 600);
    EXPECT_EQ(read_table(), on_disk());
    const std::vector<std::byte> two = bytes(2 * T, 6);
    const iovec parts[] = {{const_cast<std::byte*>(two.data()), 1000},
                           {const_cast<std::byte*>(two.data() + 1000), 2 * T - 1000}};
    ASSERT_EQ(image->write_gather_at(T / 2, parts), static_cast<int64_t>(2 * T));
    EXPECT_EQ(read_table(), on_disk());

    image->set_write_limit(T + 10);
    EXPECT_EQ(image->write_at(T, one), -1);
    EXPECT_EQ(read_table(), on_disk());
    image->reset_counts();
    const std::string before = on_disk();
    ASSERT_EQ(image->resize(T + 512), 0);
    EXPECT_EQ(image->read_table_at(T, table), 512) << "the table was not read again";
    EXPECT_EQ(std::memcmp(table.data(), before.data(), 512), 0);

    // A table cut short by the end of the file is never held: it answers short every time.
    image->reset_counts();
    EXPECT_EQ(image->read_table_at(512, table), static_cast<int64_t>(T));
    EXPECT_EQ(image->read_table_at(512, table), static_cast<int64_t>(T));
    EXPECT_EQ(image->counts().cached_reads, 1u);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(image->read_table_at(1024, table), static_cast<int64_t>(T - 512));
    EXPECT_EQ(image->counts().cached_reads, 1u);

    // A read-only handle keeps tables too.
    auto reader = Image_File::open(path.c_str(), O_RDONLY);
    ASSERT_TRUE(reader);
    ASSERT_EQ(reader->read_table_at(0, table), static_cast<int64_t>(T));
    EXPECT_EQ(reader->write_at(0, one), -1);
    EXPECT_EQ(errno, EROFS);
    reader->reset_counts();
    ASSERT_EQ(reader->read_table_at(0, table), static_cast<int64_t>(T));
    EXPECT_EQ(reader->counts().cached_reads, 1u);
}

} // namespace
