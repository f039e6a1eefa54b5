// Loading an image: finding the partition, the checks on the control sector, and the
// sector transfers with a byte offset.
#include "tests/support/test_support.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "rescue/check.h"

using namespace quib_test;
namespace fs = std::filesystem;

namespace {

// A control sector that a load accepts: master table right behind it, free area to `end`.
FSCI valid_fsci(quib_sector_offset f, uint64_t end, uint64_t id)
{
    // Lays out a partition with its control sector at `f`: the master table takes the 16 sectors
    // `f + 1` to `f + 16`, so the free area starts at `f + 17`. For `f` = 2048 that gives 2049 and
    // 2065, the same numbers a formatted image shows. `{}` zeroes every field not set here.
    FSCI fsci{};
    std::strcpy(fsci.filesystem_information, "hand-made");
    fsci.this_partition_offset_on_disk = f;
    fsci.master_table_index = f + 1;
    fsci.next_free_sector = f + 17;
    fsci.next_uniqe_id = id;
    // The bound is exclusive: it is the number of the first sector past the free area. An image of
    // 32768 sectors therefore records 32768, although its last sector is 32767.
    fsci.last_sector_index_on_partition = end;
    fsci.maximum_sectors_on_disk = end;
    fsci.sector_size_on_disk = 512;
    return fsci;
}

// A sparse file of `sectors` sectors with records written at chosen sectors.
struct Hand_Image {
    // Holds only the path and the size; each put goes straight to the file, so a test must finish
    // its puts before it loads the image.
    std::string path;
    uint64_t sectors;

    Hand_Image(std::string p, uint64_t s) : path(std::move(p)), sectors(s)
    {
        // `resize_file` needs an existing file, so an empty one is written first. The extension
        // reads as zeros, which is why sectors that no put touches look like empty records.
        write_file(path, {});
        fs::resize_file(path, sectors * 512);
    }
    // Copies `size` bytes from `record`, so with the default of 512 the record must be at least
    // one full sector long.
    void put(quib_sector_offset sector, const void* record, size_t size = 512) const
    {
        write_bytes(path, sector * 512, record, size);
    }
    // Writes a valid FSCI at `f`, a master table whose slot 0 is named `name`.
    void put_partition(quib_sector_offset f, uint64_t id, const std::string& name) const
    {
        // The free area runs to the end of the whole file wherever `f` lies, so the bound matches
        // the file size exactly.
        const FSCI fsci = valid_fsci(f, sectors, id);
        put(f, &fsci);
        // Only the first sector of the table is written; the rest stays zero. The entry records
        // the sector it lies in itself, `f + 1`, the value a lookup of the name is expected to
        // return.
        Table_Entry entry{};
        std::strcpy(entry.filename, name.c_str());
        entry.entry_kind = ENTRY_FILE;
        entry.table_entry_sector_index = f + 1;
        put(f + 1, &entry);
    }
};

// Slots that are not named stay all zero, hence type 0. The slot number indexes the array
// unchecked, so it must be a valid partition slot. The signature is set even when no entry has
// type 0x18, which the test of that case relies on.
Master_Boot_record mbr_with(std::initializer_list<std::pair<int, Partition_Entry>> entries)
{
    Master_Boot_record mbr{};
    for (const auto& [slot, entry] : entries)
        mbr.partitions[slot] = entry;
    mbr.mbr_signature = MBR_SIGNATURE;
    return mbr;
}

Partition_Entry partition(uint8_t type, uint32_t first)
{
    Partition_Entry e{};
    e.partition_type = type;
    e.LBA_abs_first_sector = first;
    // The count is the same for every partition and ends before the control sector, which lies
    // 2048 sectors in. For a start at 100 the entry covers sectors 100 to 1099, yet the load is
    // expected to find the control sector at 2148: the position comes from the first sector alone.
    e.number_of_sectors = 1000;
    return e;
}

// Looks at raw bytes, padding included, so it also holds whole structures to the zero state.
bool all_zero(const void* data, size_t size)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i)
        if (bytes[i] != 0)
            return false;
    return true;
}

// The loaded state is the global `p_control`, so each test resets it at its end, also after a
// failed ASSERT; otherwise the next test would start with this one's image. `dir` must stay
// declared before `image`, whose initializer uses it.
class Load : public testing::Test {
protected:
    void TearDown() override { reset_controller(); }
    Temp_Dir dir;
    std::string image = dir / "Korvel.img";
};

// The foreign type stands in slot 0, so a loader that took the first slot without looking at the
// type would search at 5000 + 2048, where the file holds zeros. The right answer is 100 + 2048 =
// 2148.
TEST_F(Load, FindsTheType18EntryInAnyPartitionSlot)
{
    Hand_Image img(image, 32768);
    const Master_Boot_record mbr =
        mbr_with({{0, partition(0x83, 5000)}, {2, partition(0x18, 100)}});
    img.put(0, &mbr);
    img.put_partition(100 + 2048, 42, "in-slot-2");

    ASSERT_EQ(open_and_load(image), 1);
    EXPECT_EQ(p_control.fsci_sector, 2148u);
    EXPECT_EQ(p_control.fsci.next_uniqe_id, 42u);
    EXPECT_STREQ(p_control.master_table.entries[0].filename, "in-slot-2");
}

// Earlier means the lower slot, not the lower position on disk: slot 1 starts at 300, behind slot
// 3's 100. Both partitions are valid and differ in id and name, so the result shows which one was
// taken: 300 + 2048 = 2348.
TEST_F(Load, EarlierOfTwoType18EntriesWins)
{
    Hand_Image img(image, 32768);
    const Master_Boot_record mbr =
        mbr_with({{1, partition(0x18, 300)}, {3, partition(0x18, 100)}});
    img.put(0, &mbr);
    img.put_partition(300 + 2048, 7, "first");
    img.put_partition(100 + 2048, 9, "second");

    ASSERT_EQ(open_and_load(image), 1);
    EXPECT_EQ(p_control.fsci_sector, 2348u);
    EXPECT_EQ(p_control.fsci.next_uniqe_id, 7u);
    EXPECT_STREQ(p_control.master_table.entries[0].filename, "first");
}

TEST_F(Load, PartitionBeyondFourGibIsFoundAtItsFullPosition)
{
    // First sector past 2^23 sectors (4 GiB): a 32-bit byte position would wrap to 5 KiB.
    const uint32_t first = (1u << 23) + 10;
    const uint64_t f = uint64_t{first} + 2048;
    // Room for the control sector, the 16-sector master table and 64 free sectors. The file is
    // over 4 GiB long but sparse, so where the file system supports holes it takes up little
    // space.
    Hand_Image img(image, f + 17 + 64);
    const Master_Boot_record mbr = mbr_with({{0, partition(0x18, first)}});
    img.put(0, &mbr);
    img.put_partition(f, 77, "far-away");

    ASSERT_EQ(open_and_load(image), 1);
    EXPECT_EQ(p_control.fsci_sector, f);
    EXPECT_EQ(p_control.fsci.next_uniqe_id, 77u);
    EXPECT_STREQ(p_control.master_table.entries[0].filename, "far-away");

    // Lookups read the master table at its full position as well.
    quib_file found{};
    // The lookup prints the table index to stdout; capturing it keeps the test output readable.
    capture_stdout([&] { EXPECT_EQ(quib_disk_getattr(&found, "/far-away"), 1); });
    EXPECT_EQ(found.table_entry_sector_index, f + 1);
}

TEST_F(Load, SignatureWithoutType18EntryAnswersZeroAndLoadsNothing)
{
    Hand_Image img(image, 32768);
    const Master_Boot_record mbr =
        mbr_with({{0, partition(0x83, 2048)}, {1, partition(0x07, 4096)}});
    img.put(0, &mbr);
    // A valid control sector where a type-0x18 partition at 2048 would have it: not used.
    img.put_partition(4096, 5, "not-mine");

    // Opening and loading are called one by one here: opening must succeed with 0, and only the
    // load answers that there is no partition. The state must still be zero after both.
    reset_controller();
    ASSERT_EQ(quib_disk_open_image(image.c_str()), 0);
    EXPECT_EQ(quib_disk_load_disk(), 0);
    EXPECT_TRUE(all_zero(&p_control, sizeof p_control));

    // Whatever the state held before stays as it was.
    std::memset(&p_control.fsci, 0x3C, sizeof p_control.fsci);
    std::string problem;
    EXPECT_EQ(quib_disk_load_disk(&problem), 0);
    EXPECT_EQ(problem, "not a QUIB image: its partition table names no partition of type 0x18");
    // A second load on the still open image runs over a state filled with 0x3C. Comparing with the
    // same fill shows that a load answering 0 neither fills nor clears the control sector, which a
    // check for zeros could not tell apart.
    FSCI pattern;
    std::memset(&pattern, 0x3C, sizeof pattern);
    EXPECT_EQ(std::memcmp(&p_control.fsci, &pattern, sizeof pattern), 0);
    EXPECT_TRUE(all_zero(&p_control.master_table, sizeof p_control.master_table));
}

TEST_F(Load, ImageWithoutSignatureIsAPartitionImage)
{
    // 16 MiB are 32768 sectors. The master table at 2049 takes 16 sectors, so the first free one
    // is 2065.
    format_and_load(image, '2', 16);
    EXPECT_EQ(p_control.fsci_sector, 2048u);
    EXPECT_EQ(p_control.fsci.master_table_index, 2049u);
    EXPECT_EQ(p_control.fsci.next_free_sector, 2065u);

    // Sector 0 holding something other than the signature changes nothing.
    const unsigned char not_signature[2] = {0x55, 0xAB};
    // Bytes 510 and 511 are where an MBR keeps its signature 0x55 0xAA; here only the second byte
    // is off. The junk below fills bytes 0 to 399 and leaves these two alone.
    write_bytes(image, 510, not_signature, 2);
    const std::vector<char> junk(400, 'j');
    write_bytes(image, 0, junk.data(), junk.size());
    ASSERT_EQ(open_and_load(image), 1);
    EXPECT_EQ(p_control.fsci_sector, 2048u);
}

// The master table lies right behind the control sector. A master_table_index that says
// otherwise is one damaged field: a read-only open reads the table where it lies and the
// check reports the field; an open for writing is refused, so that no entry is ever written
// where the field points.
TEST_F(Load, MasterTableIsReadBehindTheControlSectorWhateverItsIndexSays)
{
    // `near` lies in the true table and has an id below the control sector's next id of 2, so the
    // wrong index is the one problem left for the check. `far` sits in the third sector of a table
    // read from 3000, where only a loader that follows the field would find it.
    Hand_Image img(image, 32768);
    Table_Entry near{}, far{};
    std::strcpy(near.filename, "near");
    near.entry_kind = ENTRY_FILE;
    near.file_id = 1;
    near.table_entry_sector_index = 2049;
    std::strcpy(far.filename, "far");
    far.entry_kind = ENTRY_FILE;
    img.put(2049, &near);
    img.put(3000 + 2, &far);
    // Values far off, just in front of and just behind the true 2049, and two that overflow: 2^62
    // sectors times 512 bytes do not fit in 64 bits, and UINT64_MAX + 1 wraps to 0.
    const uint64_t recorded[] = {3000, 0, 2044, 2048, 2050, uint64_t{1} << 62, UINT64_MAX};
    for (const uint64_t index : recorded) {
        SCOPED_TRACE(index);
        FSCI fsci = valid_fsci(2048, 32768, 2);
        fsci.master_table_index = index;
        img.put(2048, &fsci);

        std::string problem;
        EXPECT_EQ(open_and_load(image, &problem), -EINVAL);
        EXPECT_EQ(problem, "damaged: its control sector records the master table at sector " +
                               std::to_string(index) +
                               " but it lies at sector 2049. Mount it read-only with -o ro, "
                               "or mend it first with `volume_prep_tool check --repair " +
                               image + "`");
        EXPECT_TRUE(all_zero(&p_control, sizeof p_control));

        // The same image is opened again, now read-only, after a reset, so what is seen below
        // comes from this load and not from the refused one.
        reset_controller();
        ASSERT_EQ(quib_disk_open_image(image.c_str(), Image_Access::read_only), 0);
        ASSERT_EQ(quib_disk_load_disk(&problem), 1) << problem;
        EXPECT_EQ(p_control.fsci.master_table_index, index) << "the field is kept as it is";
        EXPECT_STREQ(p_control.master_table.entries[0].filename, "near");
        quib_file found{};
        const std::string out =
            capture_stdout([&] { EXPECT_EQ(quib_disk_getattr(&found, "/near"), 1); });
        EXPECT_EQ(out, "Table index: 2049 \n");
        // Not found for every recorded value, 3000 included, so lookups do not follow the field
        // either.
        capture_stdout([&] { EXPECT_EQ(quib_disk_getattr(&found, "/far"), 0); });
        Check_Report report;
        EXPECT_EQ(quib_disk_check(report), 1);
        ASSERT_EQ(report.problems.size(), 1u);
        EXPECT_EQ(report.problems[0].line([](std::string_view p) { return std::string(p); }),
                  "control sector: records the master table at sector " +
                      std::to_string(index) + " but it lies at sector 2049");
        // The next round expects an all-zero state after its refused open, so this round's loaded
        // state must go first.
        reset_controller();
    }
}

// A formatted 16 MiB partition image (FSCI at 2048, 32768 sectors) spoiled one way: either
// no longer an image of this format at all, or one that contradicts itself.
struct Refusal_Case {
    // `name` becomes the end of the test's name, so it must be unique and hold only letters,
    // digits and underscores. `reason` is compared as a prefix, and its beginning also decides
    // which error code is expected.
    const char* name;
    std::function<void(const std::string& image)> damage;
    const char* reason; // how the refusal begins
};

void set_fsci_field(const std::string& image, size_t offset, uint64_t value)
{
    // Writes eight bytes straight into the file, past the control sector's structure. For example
    // NEXT_FREE lands at byte 2048 * 512 + 272 = 1048848.
    write_bytes(image, 2048 * 512 + offset, &value, sizeof value);
}

// Byte offsets of the fields within the control sector. They must follow the layout of FSCI: if a
// field moves, the cases below would damage something else.
constexpr size_t MASTER = 256, OWN_PLACE = 264, NEXT_FREE = 272, LAST = 296, SECTOR_BYTES = 312;
constexpr const char* NOT_QUIB = "not a QUIB image: ";
constexpr const char* DAMAGED = "damaged: ";

class Refusal : public testing::TestWithParam<Refusal_Case> {
protected:
    void TearDown() override { reset_controller(); }
};

TEST_P(Refusal, SpoiledImageIsRefusedWithItsCause)
{
    Temp_Dir dir;
    const std::string image = dir / "Korvel.img";
    format_and_load(image, '2', 16);
    // The damage is done to the file after the formatted image's state is dropped, so the all-zero
    // check at the end speaks about the refused load alone.
    reset_controller();
    GetParam().damage(image);

    std::string problem;
    const int loaded = open_and_load(image, &problem);
    EXPECT_LT(loaded, 0);
    // `rfind(text, 0)` matches only at position 0, so this is a test for a prefix.
    EXPECT_EQ(problem.rfind(GetParam().reason, 0), 0u) << problem;
    // Holds in both directions: an image that is not of this format must give -EMEDIUMTYPE, and a
    // damaged one must give some other negative code.
    EXPECT_EQ(loaded == -EMEDIUMTYPE, std::string(GetParam().reason).rfind(NOT_QUIB, 0) == 0)
        << loaded;
    EXPECT_TRUE(all_zero(&p_control, sizeof p_control));
}

// Every case starts from the same image: control sector at 2048, master table in 2049 to 2064,
// free area from 2065 up to 32768. A case changes only what its name says, and the last argument
// turns that name into the test's name.
INSTANTIATE_TEST_SUITE_P(
    Table, Refusal,
    testing::Values(
        Refusal_Case{"EmptyFile", [](const std::string& i) { fs::resize_file(i, 0); },
                     "not a QUIB image: the file is empty"},
        Refusal_Case{"ShorterThanOneSector", [](const std::string& i) { fs::resize_file(i, 100); },
                     "not a QUIB image: the file holds 100 bytes, too few for a control sector "
                     "at byte 1048576"},
        Refusal_Case{"EndsRightBeforeTheFsci",
                     [](const std::string& i) { fs::resize_file(i, 2048 * 512); }, NOT_QUIB},
        Refusal_Case{"EndsInsideTheFsci",
                     [](const std::string& i) { fs::resize_file(i, 2048 * 512 + 300); }, NOT_QUIB},
        Refusal_Case{"DiskImageFsciBeyondEnd",
                     [](const std::string& i) {
                         // The control sector would lie at 40000 + 2048 = 42048, past the image's
                         // 32768 sectors.
                         const Master_Boot_record mbr = mbr_with({{0, partition(0x18, 40000)}});
                         write_bytes(i, 0, &mbr, sizeof mbr);
                     },
                     NOT_QUIB},
        Refusal_Case{"RandomBytesWhereTheFsciGoes",
                     [](const std::string& i) {
                         const std::string noise = pattern(512, 7);
                         write_bytes(i, 2048 * 512, noise.data(), noise.size());
                     },
                     NOT_QUIB},
        // Two of its sector size, its own position and the master table right behind it
        // wrong: no control sector. One wrong is a damaged field (the check's part).
        Refusal_Case{"SectorSizeAndOwnPlaceWrong",
                     [](const std::string& i) {
                         set_fsci_field(i, SECTOR_BYTES, 4096);
                         set_fsci_field(i, OWN_PLACE, 4096);
                     },
                     "not a QUIB image: sector 2048 holds no control sector (sector size 4096, "
                     "not 512; own position 4096, not 2048)"},
        Refusal_Case{"OwnPlaceAndMasterTableWrong",
                     [](const std::string& i) {
                         set_fsci_field(i, OWN_PLACE, 0);
                         set_fsci_field(i, MASTER, 3000);
                     },
                     NOT_QUIB},
        // From here on the control sector is one, and the image contradicts itself.
        Refusal_Case{"ImageEndsInsideTheMasterTable",
                     [](const std::string& i) { fs::resize_file(i, (2049 + 8) * 512); },
                     "damaged: the master table (sector 2049) lies beyond the end of the image "
                     "(2057 sectors)"},
        // With no free area left the master table must still lie in the allocated area.
        Refusal_Case{"MasterTableBeyondNextFreeOnAFullImage",
                     [](const std::string& i) {
                         // Equal bounds mean an empty free area, which is allowed in itself. But
                         // 2060 lies inside the master table, whose last sector is 2064, so the
                         // table would reach out of the allocated area.
                         set_fsci_field(i, NEXT_FREE, 2060);
                         set_fsci_field(i, LAST, 2060);
                     },
                     DAMAGED},
        Refusal_Case{"MasterTablePastThePartitionEnd",
                     [](const std::string& i) { set_fsci_field(i, LAST, 2060); }, DAMAGED},
        Refusal_Case{"NextFreeInFrontOfTheControlSector",
                     [](const std::string& i) { set_fsci_field(i, NEXT_FREE, 2000); }, DAMAGED},
        Refusal_Case{"NextFreeInsideTheMasterTable",
                     [](const std::string& i) { set_fsci_field(i, NEXT_FREE, 2049 + 15); },
                     DAMAGED},
        Refusal_Case{"FreeAreaReachesPastEnd",
                     [](const std::string& i) { set_fsci_field(i, LAST, 32769); },
                     "damaged: the free area ends at sector 32769, past the end of the image "
                     "(32768 sectors)"},
        Refusal_Case{"FreeAreaBoundHuge",
                     [](const std::string& i) { set_fsci_field(i, LAST, UINT64_MAX); }, DAMAGED}),
    [](const testing::TestParamInfo<Refusal_Case>& info) { return info.param.name; });

TEST_F(Load, FreeAreaMayEndExactlyAtTheEndOrBeEmpty)
{
    format_and_load(image, '2', 16);
    EXPECT_EQ(p_control.fsci.last_sector_index_on_partition, 32768u);
    reset_controller();
    // Next free equals the bound, so no free sector is left. That is a full image, not a damaged
    // one; with a bound of 32769 the load is refused.
    set_fsci_field(image, NEXT_FREE, 32768);
    EXPECT_EQ(open_and_load(image), 1);
}

class Transfers : public testing::Test {
protected:
    void SetUp() override
    {
        // The bytes are written to the file directly, after the load, so the reads under test are
        // compared with data that did not pass through the transfer functions.
        format_and_load(image, '1', 16);
        for (size_t i = 0; i < pattern.size(); ++i)
            pattern[i] = static_cast<char>(i * 7 + 3);
        write_bytes(image, 10 * 512, pattern.data(), pattern.size());
    }
    void TearDown() override { reset_controller(); }
    Temp_Dir dir;
    std::string image = dir / "Korvel.img";
    // The size is given in parentheses because braces would make a list holding one element.
    std::vector<char> pattern = std::vector<char>(3 * 512);
};

TEST_F(Transfers, ReadWithOffsetStartsInsideTheFirstSector)
{
    // The `#` filling marks what a read did not touch: the byte right behind the expected end must
    // still be `#`.
    std::vector<char> buffer(1024, '#');
    EXPECT_EQ(read_data_from_disk_off(10, 1, buffer.data(), 100), 412);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 412, pattern.begin() + 100));
    EXPECT_EQ(buffer[412], '#') << "read more than asked";

    std::fill(buffer.begin(), buffer.end(), '#');
    // The count is all sectors asked for less the offset: 2 * 512 - 700 = 324. The offset may thus
    // skip the whole first sector, as long as it stays within the transfer.
    EXPECT_EQ(read_data_from_disk_off(10, 2, buffer.data(), 700), 324);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 324, pattern.begin() + 700));
    EXPECT_EQ(buffer[324], '#');

    EXPECT_EQ(read_data_from_disk_off(10, 1, buffer.data(), 0), 512);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 512, pattern.begin()));
}

TEST_F(Transfers, WriteWithOffsetChangesOnlyItsBytes)
{
    const std::vector<char> data(412, 'w');
    EXPECT_EQ(write_data_to_disk_off(10, 1, data.data(), 100), 412);
    // Reads back all three sectors from the file, so bytes lost in front of the offset or changed
    // in the sectors behind would show as well.
    const std::vector<char> now = read_bytes(image, 10 * 512, 3 * 512);
    std::vector<char> expected = pattern;
    std::fill(expected.begin() + 100, expected.begin() + 512, 'w');
    EXPECT_EQ(now, expected);
}

TEST_F(Transfers, OffsetOutsideTheSectorsIsRefused)
{
    std::vector<char> buffer(2048, '#');
    const std::vector<char> before = read_file(image);
    // Just below the range, just above it for one sector, and the smallest int, which has no
    // positive counterpart. The offset 512 further down is still accepted and moves 0 bytes.
    for (int offset : {-1, 513, INT32_MIN}) {
        SCOPED_TRACE(offset);
        EXPECT_EQ(read_data_from_disk_off(10, 1, buffer.data(), offset), -1);
        EXPECT_EQ(write_data_to_disk_off(10, 1, buffer.data(), offset), -1);
    }
    // The buffer is also the source of the refused writes, so its filling shows that no refused
    // read stored anything.
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), '#'), 2048);
    // An offset at the very end moves nothing.
    EXPECT_EQ(read_data_from_disk_off(10, 1, buffer.data(), 512), 0);
    EXPECT_EQ(write_data_to_disk_off(10, 1, buffer.data(), 512), 0);
    EXPECT_EQ(read_file(image), before);
}

TEST_F(Transfers, WritesAfterLoadCannotGrowTheImage)
{
    const uint64_t sectors = 16 * 2048;
    const std::vector<char> data(1024, 'x');
    const std::vector<char> last_before = read_bytes(image, (sectors - 1) * 512, 512);
    EXPECT_EQ(write_data_to_disk(sectors, 1, data.data()), -1);
    // The first of the two sectors would fit. The write must be refused as a whole, and the
    // comparison of the last sector below shows that no part of it was done.
    EXPECT_EQ(write_data_to_disk(sectors - 1, 2, data.data()), -1);
    EXPECT_EQ(write_data_to_disk_off(sectors - 1, 2, data.data(), 100), -1);
    // UINT64_MAX / 512 is 2^55 - 1, so the start byte 2^64 - 512 still fits in 64 bits, but adding
    // the length of 512 wraps to 0. A bound check on that sum would let the write through.
    EXPECT_EQ(write_data_to_disk(UINT64_MAX / 512, 1, data.data()), -1);
    EXPECT_EQ(fs::file_size(image), sectors * 512);
    EXPECT_EQ(read_bytes(image, (sectors - 1) * 512, 512), last_before);

    // The last sector itself can be written.
    EXPECT_EQ(write_data_to_disk(sectors - 1, 1, data.data()), 512);
    EXPECT_EQ(read_bytes(image, (sectors - 1) * 512, 512), std::vector<char>(512, 'x'));
}

} // namespace
