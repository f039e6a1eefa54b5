// Path resolution, lookup, attributes and listings on a small hand-made tree.
#include "tests/support/test_support.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "mount/quib_fuse.h"

using namespace quib_test;

namespace {

// The tree, written entry by entry into a formatted disk image:
//
//   master  0 docs/ (dir, table T1)   1 readme (file, 1234 bytes, 27 pointers)
//           2 empty/ (dir, table T2)  4 dup (size 4)   5 dup (size 5, bytes behind its NUL)
//           6 <256 x 'n', no NUL>     7 odd (kind 7)   9 bad/ (dir, pointer set per test)
//   T1      1 b (file)   3 a (file, 10 bytes)   5 sub/ (dir, table T3)   7 <255 x 'L'>
//   T3      0 deep (file)
class Lookup : public testing::Test {
protected:
    void SetUp() override
    {
        format_and_load(dir / "Korvel.img", '1', 16);
        master = p_control.fsci.master_table_index;
        t1 = table();
        t2 = table();
        t3 = table();

        put_entry(master, 0, "docs", ENTRY_DIRECTORY, 8192, t1);
        Table_Entry readme{};
        std::strcpy(readme.filename, "readme");
        readme.file_id = 31;
        readme.file_size = 1234;
        readme.entry_kind = ENTRY_FILE;
        readme.table_entry_sector_index = master + 1;
        for (int i = 0; i < 27; ++i)
            readme.data_pointer[i] = 90000 + 8 * static_cast<uint64_t>(i);
        ASSERT_EQ(write_data_to_disk(master + 1, 1, &readme), 512);
        put_entry(master, 2, "empty", ENTRY_DIRECTORY, 8192, t2);
        put_entry(master, 4, "dup", ENTRY_FILE, 4);
        put_entry(master, 5, "dup", ENTRY_FILE, 5);
        // Bytes behind the second name's NUL: the name is still "dup".
        Table_Entry dup = read_entry_from_image(master + 5);
        std::memcpy(dup.filename + 4, "junk", 4);
        ASSERT_EQ(write_data_to_disk(master + 5, 1, &dup), 512);

        // A name field filled to its last byte, followed by printable bytes that an overrun
        // would pick up.
        Table_Entry unterminated{};
        std::memset(unterminated.filename, 'n', NAME_FIELD);
        std::memset(&unterminated.file_id, 'A', sizeof unterminated.file_id);
        std::memset(&unterminated.file_size, 'B', sizeof unterminated.file_size);
        unterminated.entry_kind = ENTRY_FILE;
        unterminated.table_entry_sector_index = master + 6;
        ASSERT_EQ(write_data_to_disk(master + 6, 1, &unterminated), 512);

        put_entry(master, 7, "odd", static_cast<Table_Entry_Kind>(7));
        put_entry(master, 9, "bad", ENTRY_DIRECTORY, 8192, t3);

        put_entry(t1, 1, "b", ENTRY_FILE);
        put_entry(t1, 3, "a", ENTRY_FILE, 10);
        put_entry(t1, 5, "sub", ENTRY_DIRECTORY, 8192, t3);
        put_entry(t1, 7, std::string(255, 'L'), ENTRY_FILE, 255);
        put_entry(t3, 0, "deep", ENTRY_FILE, 3);
    }
    void TearDown() override { reset_controller(); }

    static quib_sector_offset table()
    {
        const int64_t t = get_free_sectors_table();
        EXPECT_GT(t, 0);
        return static_cast<quib_sector_offset>(t);
    }
    static std::string line(quib_sector_offset sector)
    {
        return "Table index: " + std::to_string(sector) + " \n";
    }
    // Runs a lookup, returning its result and what it printed.
    static std::pair<int, std::string> look(quib_file& handle, const std::string& path)
    {
        int rc = 99;
        std::string out = capture_stdout([&] { rc = quib_disk_getattr(&handle, path.c_str()); });
        return {rc, out};
    }
    static void expect_untouched(const quib_file& h)
    {
        EXPECT_EQ(h.file_id, 0u);
        EXPECT_EQ(h.table_entry_pointer, 0u);
        EXPECT_EQ(h.entry_kind, ENTRY_EMPTY);
        EXPECT_EQ(h.filename, nullptr);
        EXPECT_EQ(h.owner_id, 0u);
        EXPECT_EQ(h.size, 0u);
        EXPECT_EQ(h.creation_date, 0u);
        EXPECT_EQ(h.access_time, 0u);
        EXPECT_EQ(h.modification_time, 0u);
        EXPECT_EQ(h.number_sectors, 0u);
        EXPECT_EQ(h.table_entry_sector_index, 0u);
        for (quib_sector_offset p : h.data_pointer)
            EXPECT_EQ(p, 0u);
        EXPECT_EQ(h.name_owner, nullptr);
    }

    Temp_Dir dir;
    quib_sector_offset master = 0, t1 = 0, t2 = 0, t3 = 0;
};

TEST_F(Lookup, DepthOneSearchesTheMasterTableAndFillsTheHandle)
{
    quib_file h{};
    auto [rc, out] = look(h, "/readme");
    ASSERT_EQ(rc, 1);
    EXPECT_EQ(out, line(master));
    EXPECT_EQ(h.file_id, 31u);
    EXPECT_EQ(h.table_entry_pointer, 1u);
    EXPECT_EQ(h.entry_kind, ENTRY_FILE);
    EXPECT_STREQ(h.filename, "readme");
    EXPECT_EQ(h.owner_id, getuid());
    EXPECT_EQ(h.size, 1234u);
    EXPECT_EQ(h.creation_date, static_cast<uint64_t>(timestamp_loading));
    EXPECT_EQ(h.access_time, static_cast<uint64_t>(timestamp_loading));
    EXPECT_EQ(h.modification_time, static_cast<uint64_t>(timestamp_loading));
    EXPECT_EQ(h.number_sectors, 1u);
    EXPECT_EQ(h.table_entry_sector_index, master + 1);
    for (int i = 0; i < 27; ++i)
        EXPECT_EQ(h.data_pointer[i], 90000 + 8 * static_cast<uint64_t>(i)) << "pointer " << i;
}

TEST_F(Lookup, DeeperPathsPrintOneLinePerTableRead)
{
    quib_file a{};
    auto [rc, out] = look(a, "/docs/a");
    ASSERT_EQ(rc, 1);
    EXPECT_EQ(out, line(master) + line(t1));
    EXPECT_EQ(a.table_entry_pointer, 3u);
    EXPECT_EQ(a.table_entry_sector_index, t1 + 3);
    EXPECT_EQ(a.size, 10u);

    quib_file deep{};
    std::tie(rc, out) = look(deep, "/docs/sub/deep");
    ASSERT_EQ(rc, 1);
    EXPECT_EQ(out, line(master) + line(t1) + line(t3));
    EXPECT_EQ(deep.table_entry_sector_index, t3);

    // A directory is found like a file.
    quib_file docs{};
    std::tie(rc, out) = look(docs, "/docs");
    ASSERT_EQ(rc, 1);
    EXPECT_EQ(out, line(master));
    EXPECT_EQ(docs.entry_kind, ENTRY_DIRECTORY);
    EXPECT_EQ(docs.data_pointer[0], t1);

    // Redundant slashes do not change the path.
    quib_file again{};
    EXPECT_EQ(look(again, "//docs//a/").first, 1);
    EXPECT_EQ(again.table_entry_sector_index, t1 + 3);
}

TEST_F(Lookup, DescentReturnsTheTableOfTheNamedDirectory)
{
    std::unique_ptr<Directory_Table> root;
    std::string out = capture_stdout([&] { root = quib_find_directory("/", false); });
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(out, line(master));
    EXPECT_STREQ(root->entries[0].filename, "docs");

    std::unique_ptr<Directory_Table> docs;
    out = capture_stdout([&] { docs = quib_find_directory("/docs", false); });
    ASSERT_NE(docs, nullptr);
    EXPECT_EQ(out, line(master) + line(t1));
    EXPECT_STREQ(docs->entries[3].filename, "a");

    std::unique_ptr<Directory_Table> holder;
    out = capture_stdout([&] { holder = quib_find_directory("/docs/sub/deep", true); });
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(out, line(master) + line(t1) + line(t3));
    EXPECT_STREQ(holder->entries[0].filename, "deep");

    out = capture_stdout([&] { holder = quib_find_directory("/readme", true); });
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(out, line(master));
    EXPECT_STREQ(holder->entries[1].filename, "readme");
}

TEST_F(Lookup, NamesMatchExactlyOrNotAtAll)
{
    for (const char* path : {"/README", "/Readme", "/read", "/readm", "/readme2", "/readme ",
                             "/DOCS/a", "/docs/A", "/docs/ab", "/docs/", "/du", "/dupe",
                             "/missing"}) {
        SCOPED_TRACE(path);
        quib_file h{};
        auto [rc, out] = look(h, path);
        // "/docs/" names docs itself.
        if (std::string(path) == "/docs/") {
            EXPECT_EQ(rc, 1);
            continue;
        }
        EXPECT_EQ(rc, 0);
        expect_untouched(h);
    }
}

TEST_F(Lookup, LowerSlotWinsForDuplicateNames)
{
    quib_file h{};
    ASSERT_EQ(look(h, "/dup").first, 1);
    EXPECT_EQ(h.table_entry_pointer, 4u);
    EXPECT_EQ(h.size, 4u);
}

TEST_F(Lookup, NameFieldWithoutNulIsNeverOverrun)
{
    // Its 255-byte prefix is a different name.
    quib_file h{};
    EXPECT_EQ(look(h, "/" + std::string(255, 'n')).first, 0);
    expect_untouched(h);
    // A component of 256 bytes is longer than any name can be.
    EXPECT_EQ(look(h, "/" + std::string(256, 'n')).first, -ENAMETOOLONG);
    expect_untouched(h);
    // The longest name there is, 255 bytes, is found.
    quib_file longest{};
    ASSERT_EQ(look(longest, "/docs/" + std::string(255, 'L')).first, 1);
    EXPECT_EQ(std::string(longest.filename), std::string(255, 'L'));
}

TEST_F(Lookup, PathThroughAFileOrAMissingDirectoryResolvesToNothing)
{
    for (const char* path : {"/readme/x", "/missing/x", "/docs/b/x", "/docs/nothing/deep",
                             "/odd/x"}) {
        SCOPED_TRACE(path);
        quib_file h{};
        EXPECT_EQ(look(h, path).first, 0);
        expect_untouched(h);
        struct stat st {};
        capture_stdout([&] { EXPECT_EQ(quib_getattr(path, &st), -ENOENT); });
    }
    std::unique_ptr<Directory_Table> none;
    capture_stdout([&] { none = quib_find_directory("/readme", false); });
    EXPECT_EQ(none, nullptr);
}

TEST_F(Lookup, TooLongNameAnswersEnametoolong)
{
    const std::string long_name(256, 'x');
    for (const std::string& path : {"/" + long_name, "/docs/" + long_name, "/" + long_name + "/a",
                                    "/docs/" + std::string(1000, 'y')}) {
        struct stat st {};
        capture_stdout([&] { EXPECT_EQ(quib_getattr(path.c_str(), &st), -36); });
    }
}

// ---------------------------------------------------------------- attributes

struct stat zero_stat()
{
    struct stat st;
    std::memset(&st, 0, sizeof st);
    return st;
}

testing::AssertionResult same_stat(const struct stat& actual, const struct stat& expected)
{
    if (std::memcmp(&actual, &expected, sizeof actual) == 0)
        return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << "mode " << std::oct << actual.st_mode << " (expected " << expected.st_mode << ")"
           << std::dec << ", nlink " << actual.st_nlink << " (" << expected.st_nlink << "), size "
           << actual.st_size << " (" << expected.st_size << "), uid " << actual.st_uid << " ("
           << expected.st_uid << "), gid " << actual.st_gid << " (" << expected.st_gid
           << "), atime " << actual.st_atim.tv_sec << " (" << expected.st_atim.tv_sec
           << "), mtime " << actual.st_mtim.tv_sec << " (" << expected.st_mtim.tv_sec
           << "), ctime " << actual.st_ctim.tv_sec << ", ino " << actual.st_ino << ", blocks "
           << actual.st_blocks << ", blksize " << actual.st_blksize;
}

struct stat attributes_of(const char* path, int expected_rc, std::string* printed = nullptr)
{
    struct stat st;
    std::memset(&st, 0xEE, sizeof st); // every field must be set or cleared
    std::string out = capture_stdout([&] { EXPECT_EQ(quib_getattr(path, &st), expected_rc); });
    if (printed)
        *printed = out;
    return st;
}

// The root has no entry: it shows as a directory of the driver's user, with its table's size
// and the load time like every other entry.
TEST_F(Lookup, RootAttributesComeWithoutReadingTheImage)
{
    std::string printed;
    struct stat expected = zero_stat();
    expected.st_mode = S_IFDIR | 0755;
    expected.st_nlink = 2;
    expected.st_size = 8192;
    expected.st_blocks = 16;
    expected.st_blksize = 4096;
    expected.st_uid = getuid();
    expected.st_gid = getuid();
    expected.st_atim.tv_sec = timestamp_loading;
    expected.st_mtim.tv_sec = timestamp_loading;
    expected.st_ctim.tv_sec = timestamp_loading;
    EXPECT_TRUE(same_stat(attributes_of("/", 0, &printed), expected));
    EXPECT_EQ(printed, "");
}

TEST_F(Lookup, FileAndDirectoryAttributes)
{
    std::string printed;
    struct stat file = zero_stat();
    file.st_mode = S_IFREG | 0777;
    file.st_nlink = 1;
    file.st_size = 1234;
    file.st_uid = getuid();
    file.st_gid = getuid();
    file.st_atim.tv_sec = timestamp_loading;
    file.st_mtim.tv_sec = timestamp_loading;
    file.st_ctim.tv_sec = timestamp_loading;
    file.st_blksize = 4096;
    file.st_blocks = 27 * 8; // 512-byte units of the 27 blocks it holds
    EXPECT_TRUE(same_stat(attributes_of("/readme", 0, &printed), file));
    EXPECT_EQ(printed, line(master));

    struct stat directory = file;
    directory.st_mode = S_IFDIR | 0755;
    directory.st_nlink = 2;
    directory.st_size = 8192;
    directory.st_blocks = 16; // its table
    EXPECT_TRUE(same_stat(attributes_of("/docs/sub", 0, &printed), directory));
    EXPECT_EQ(printed, line(master) + line(t1));

    attributes_of("/missing", -ENOENT);
    attributes_of("/docs/missing", -ENOENT);
    attributes_of("/odd", -EIO); // an entry of no known kind: listed, so it answers, as damage
}

// ---------------------------------------------------------------- listings

// A listing's names, and the attributes that came with each.
struct Listed {
    std::vector<std::string> names;
    std::vector<std::optional<struct stat>> attributes;
    std::vector<off_t> offsets; // the offset each entry gave for the next
    size_t full_after = 0;      // the buffer is full after this many names (0: never)
};

int record_name(void* buf, const char* name, const struct stat* st, off_t offset)
{
    auto* listed = static_cast<Listed*>(buf);
    if (listed->full_after && listed->names.size() == listed->full_after)
        return 1; // full: the entry is not taken
    listed->names.emplace_back(name);
    listed->attributes.push_back(st ? std::optional<struct stat>(*st) : std::nullopt);
    listed->offsets.push_back(offset);
    return 0;
}

Listed list_of(const char* path, int expected_rc = 0, off_t offset = 0, size_t full_after = 0)
{
    Listed listed;
    listed.full_after = full_after;
    capture_stdout([&] {
        EXPECT_EQ(quib_readdir(path, &listed, record_name, offset, nullptr), expected_rc);
    });
    return listed;
}

std::vector<std::string> listing(const char* path, int expected_rc = 0)
{
    return list_of(path, expected_rc).names;
}

using Names = std::vector<std::string>;

TEST_F(Lookup, ListingFollowsSlotOrder)
{
    EXPECT_EQ(listing("/docs"), (Names{".", "..", "b", "a", "sub", std::string(255, 'L')}));
    EXPECT_EQ(listing("/docs/sub"), (Names{".", "..", "deep"}));
    EXPECT_EQ(listing("/empty"), (Names{".", ".."}));
}

TEST_F(Lookup, RootListingShowsEveryNamedSlotAndNoMoreThanTheNameField)
{
    EXPECT_EQ(listing("/"), (Names{".", "..", "docs", "readme", "empty", "dup", "dup",
                                   std::string(256, 'n'), "odd", "bad"}));
}

// Each listed entry carries the attributes a lookup of its name answers (readdirplus), so
// that the kernel needs no lookup per entry; "." and "..", an entry of no known kind, the
// second slot of a name and a name too long for a lookup carry none.
TEST_F(Lookup, ListingCarriesTheAttributesALookupAnswers)
{
    for (const std::string dir : {"/", "/docs"}) {
        SCOPED_TRACE(dir);
        const Listed listed = list_of(dir.c_str());
        std::set<std::string> seen;
        size_t with_attributes = 0;
        for (size_t i = 0; i < listed.names.size(); ++i) {
            const std::string& name = listed.names[i];
            SCOPED_TRACE(name);
            const std::string path = (dir == "/" ? "" : dir) + "/" + name;
            struct stat st {};
            const bool found = name != "." && name != ".." && seen.insert(name).second &&
                               quiet([&] { return quib_getattr(path.c_str(), &st); }) == 0;
            ASSERT_EQ(listed.attributes[i].has_value(), found);
            if (!found)
                continue;
            ++with_attributes;
            const struct stat& got = *listed.attributes[i];
            EXPECT_EQ(got.st_mode, st.st_mode);
            EXPECT_EQ(got.st_size, st.st_size);
            EXPECT_EQ(got.st_blocks, st.st_blocks);
            EXPECT_EQ(got.st_nlink, st.st_nlink);
            EXPECT_EQ(got.st_uid, st.st_uid);
        }
        EXPECT_GE(with_attributes, 3u);
    }
}

// A listing whose buffer fills goes on from the offset of its last entry, and lists every
// name once, in slot order.
TEST_F(Lookup, ListingGoesOnFromTheOffsetOfItsLastEntry)
{
    const Names all = listing("/");
    for (size_t chunk = 1; chunk <= 4; ++chunk) {
        SCOPED_TRACE(chunk);
        Names names;
        off_t offset = 0;
        for (int call = 0; call < 20; ++call) {
            const Listed part = list_of("/", 0, offset, chunk);
            if (part.names.empty())
                break;
            names.insert(names.end(), part.names.begin(), part.names.end());
            EXPECT_TRUE(std::is_sorted(part.offsets.begin(), part.offsets.end()));
            EXPECT_GT(part.offsets.front(), offset);
            offset = part.offsets.back();
        }
        EXPECT_EQ(names, all);
    }
}

TEST_F(Lookup, ListingOfAFileOrAMissingDirectoryHoldsOnlyDotAndDotDot)
{
    for (const char* path : {"/readme", "/missing", "/docs/b", "/missing/deeper"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(listing(path), (Names{".", ".."}));
    }
}

// ---------------------------------------------------------------- handle lifetime

TEST_F(Lookup, HandleNameStaysValidAfterLaterLookups)
{
    quib_file first{};
    ASSERT_EQ(look(first, "/docs/a").first, 1);
    const char* name = first.filename;
    for (int i = 0; i < 50; ++i) {
        quib_file other{};
        look(other, i % 2 ? "/readme" : "/docs/b");
        listing("/docs");
    }
    EXPECT_EQ(first.filename, name);
    EXPECT_STREQ(first.filename, "a");
}

TEST_F(Lookup, HandleKeepsItsBufferAliveOnItsOwn)
{
    // The copy outlives the handle that the lookup filled; the sanitizer reports any use of
    // a freed buffer, and the leak checker any buffer that is never given back.
    auto copy = std::make_unique<quib_file>();
    {
        auto original = std::make_unique<quib_file>();
        ASSERT_EQ(look(*original, "/docs/sub/deep").first, 1);
        *copy = *original;
    }
    EXPECT_STREQ(copy->filename, "deep");
    // The name field is the whole 256-byte field of the entry.
    EXPECT_EQ(copy->filename[NAME_FIELD - 1], '\0');
    // The entry on the image changing does not move the handle's name.
    put_entry(t3, 0, "renamed", ENTRY_FILE, 3);
    EXPECT_STREQ(copy->filename, "deep");
}

// ---------------------------------------------------------------- damaged directory pointers

class Damaged : public Lookup, public testing::WithParamInterface<const char*> {};

TEST_P(Damaged, DirectoryPointerOutsideTheAllocatedAreaIsAnError)
{
    const std::string which = GetParam();
    const FSCI& f = p_control.fsci;
    quib_sector_offset pointer = 0;
    if (which == "fsci")
        pointer = p_control.fsci_sector;
    else if (which == "before-fsci")
        pointer = 100;
    else if (which == "master-table")
        pointer = master + 3;
    else if (which == "next-free")
        pointer = f.next_free_sector;
    else if (which == "straddles-next-free")
        pointer = f.next_free_sector - 8;
    else if (which == "past-end")
        pointer = f.last_sector_index_on_partition + 100;
    else if (which == "huge")
        pointer = UINT64_MAX - 3;
    put_entry(master, 9, "bad", ENTRY_DIRECTORY, 8192, pointer);

    quib_file h{};
    EXPECT_EQ(look(h, "/bad/x").first, -EIO);
    expect_untouched(h);
    attributes_of("/bad/x", -EIO);
    EXPECT_EQ(listing("/bad", -EIO), (Names{".", ".."}));
    std::unique_ptr<Directory_Table> table;
    capture_stdout([&] { table = quib_find_directory("/bad", false); });
    EXPECT_EQ(table, nullptr);
    // The entry itself is still found: only descending into it fails.
    EXPECT_EQ(look(h, "/bad").first, 1);
}

INSTANTIATE_TEST_SUITE_P(Pointers, Damaged,
                         testing::Values("fsci", "before-fsci", "master-table", "next-free",
                                         "straddles-next-free", "past-end", "huge", "zero"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             for (char& c : name)
                                 if (c == '-')
                                     c = '_';
                             return name;
                         });

} // namespace
