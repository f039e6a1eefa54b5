// Boot-code installation at the disk-controller level: the MBR code area of sector 0 and the
// 1 MiB volume boot record area in front of the FSCI, on disk and partition images.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "tests/support/test_support.h"

using namespace quib_test;

namespace {

constexpr uint64_t AREA_BYTES = uint64_t{VBR_AREA_SECTORS} * SECTOR_SIZE; // 1 MiB

// Recognisable contents without zeros, so that zero padding behind them shows.
std::vector<char> pattern(size_t size, int seed)
{
    std::vector<char> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(1 + (i * 7 + static_cast<size_t>(seed)) % 251);
    return bytes;
}

void put_u64(std::vector<char>& bytes, size_t at, uint64_t value)
{
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

// The VBR area that installing `file` must leave, for an FSCI at sector `fsci`.
std::vector<char> expected_area(const std::vector<char>& file, uint64_t fsci)
{
    std::vector<char> area(file);
    area.resize(AREA_BYTES, 0);
    put_u64(area, 446, file.size());
    put_u64(area, 454, fsci - VBR_AREA_SECTORS);
    put_u64(area, 462, fsci);
    area[510] = 0x18;
    area[511] = 0x18;
    return area;
}

std::string vbr_lines(uint64_t size, uint64_t lba, uint64_t fsci)
{
    return "VBR size: " + std::to_string(size) + "\nVBR lba address: " + std::to_string(lba) +
           "\nVBR FSCI: " + std::to_string(fsci) + "\n";
}

// Offset of the first differing byte, or -1; keeps failure messages short on 16 MiB images.
long first_difference(const std::vector<char>& a, const std::vector<char>& b)
{
    if (a.size() != b.size())
        return static_cast<long>(std::min(a.size(), b.size()));
    auto [pa, pb] = std::mismatch(a.begin(), a.end(), b.begin());
    return pa == a.end() ? -1 : static_cast<long>(pa - a.begin());
}

} // namespace

// ---------------------------------------------------------------- volume boot record

struct Vbr_Case {
    const char* name;
    char kind;       // '1' disk image, '2' partition image
    uint64_t size;   // VBR file size
    int result;
};

class Install_Vbr : public testing::TestWithParam<Vbr_Case> {};

// The whole image after installation equals the image before with the VBR area replaced
// (file bytes, zeros behind them, the four fields) and, on a disk image, entry 0 active.
TEST_P(Install_Vbr, WritesTheWholeAreaAndMarksEntryZeroActive)
{
    const Vbr_Case& c = GetParam();
    Temp_Dir dir;
    const std::string image = dir / "Korvel.img";
    format_and_load(image, c.kind);
    const uint64_t fsci = c.kind == '1' ? 4096 : 2048;
    const uint64_t area_start = (fsci - VBR_AREA_SECTORS) * SECTOR_SIZE;

    // An earlier, larger VBR fills the area: what lies beyond the new file must become zero.
    const std::vector<char> old_vbr(AREA_BYTES, static_cast<char>(0xEE));
    write_bytes(image, area_start, old_vbr.data(), old_vbr.size());
    std::vector<char> expected = read_file(image);
    const std::vector<char> file = pattern(c.size, 3);
    write_file(dir / "vbr.bin", file);

    int rc = 1;
    const std::string out = capture_stdout([&] { rc = quib_disk_install_vbr((dir / "vbr.bin").c_str()); });
    EXPECT_EQ(rc, c.result);
    EXPECT_EQ(out, vbr_lines(c.size, fsci - VBR_AREA_SECTORS, fsci));

    const std::vector<char> area = expected_area(file, fsci);
    std::copy(area.begin(), area.end(), expected.begin() + static_cast<long>(area_start));
    if (c.kind == '1')
        expected[446] = static_cast<char>(0x80); // partitions[0].active_falg
    EXPECT_EQ(first_difference(read_file(image), expected), -1);

    if (c.kind == '2') {
        // Sector 0 is now the VBR: its signature, and no active flag over vbr_size_in_bytes.
        const std::vector<char> s0 = read_bytes(image, 0, SECTOR_SIZE);
        EXPECT_EQ(s0[510], 0x18);
        EXPECT_EQ(s0[511], 0x18);
    } else {
        Master_Boot_record mbr{};
        ASSERT_EQ(read_data_from_disk(0, 1, &mbr), 512);
        EXPECT_EQ(mbr.partitions[0].active_falg, 0x80);
        EXPECT_EQ(mbr.partitions[0].partition_type, 0x18);
        EXPECT_EQ(mbr.mbr_signature, MBR_SIGNATURE);
    }
    // The image stays mountable with its FSCI where it was.
    EXPECT_EQ(open_and_load(image), 1);
    EXPECT_EQ(p_control.fsci_sector, fsci);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, Install_Vbr,
    testing::Values(Vbr_Case{"DiskUnderOneSector", '1', 300, 0},
                    Vbr_Case{"DiskOneSector", '1', 512, 0},
                    Vbr_Case{"DiskJustUnderOneMiB", '1', AREA_BYTES - 1, 0},
                    Vbr_Case{"DiskExactlyOneMiB", '1', AREA_BYTES, 0},
                    Vbr_Case{"PartitionUnderOneSector", '2', 300, -EINVAL},
                    Vbr_Case{"PartitionExactlyOneMiB", '2', AREA_BYTES, -EINVAL}),
    [](const testing::TestParamInfo<Vbr_Case>& info) { return info.param.name; });

// ---------------------------------------------------------------- boot code

struct Mbr_Case {
    const char* name;
    char kind;
    uint64_t size; // boot-code file size
};

class Install_Bootloader : public testing::TestWithParam<Mbr_Case> {};

// Bytes 0..445 of sector 0 become the file's first 446 bytes (zeros behind a shorter file);
// bytes 446..511 and every other sector stay as they were.
TEST_P(Install_Bootloader, ReplacesOnlyTheCodeArea)
{
    const Mbr_Case& c = GetParam();
    Temp_Dir dir;
    const std::string image = dir / "Korvel.img";
    format_and_load(image, c.kind);
    if (c.kind == '2') {
        // Sector 0 of a partition image is the VBR: its fields and signature must survive.
        write_file(dir / "vbr.bin", pattern(512, 9));
        int rc = 0;
        capture_stdout([&] { rc = quib_disk_install_vbr((dir / "vbr.bin").c_str()); });
        ASSERT_EQ(rc, -EINVAL);
    }
    // Old code in the area: a shorter file must not leave any of it behind.
    const std::vector<char> old_code(446, static_cast<char>(0xEE));
    write_bytes(image, 0, old_code.data(), old_code.size());
    std::vector<char> expected = read_file(image);

    const std::vector<char> file = pattern(c.size, 5);
    write_file(dir / "boot.bin", file);
    EXPECT_EQ(quib_disk_install_bootloader((dir / "boot.bin").c_str()), 0);

    for (size_t i = 0; i < 446; ++i)
        expected[i] = i < file.size() ? file[i] : 0;
    EXPECT_EQ(first_difference(read_file(image), expected), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Files, Install_Bootloader,
    testing::Values(Mbr_Case{"DiskShortFile", '1', 100}, Mbr_Case{"DiskExactCodeArea", '1', 446},
                    Mbr_Case{"DiskWholeSectorFile", '1', 512}, Mbr_Case{"DiskLongFile", '1', 5000},
                    Mbr_Case{"OneByte", '1', 1}, Mbr_Case{"PartitionImage", '2', 200}),
    [](const testing::TestParamInfo<Mbr_Case>& info) { return info.param.name; });

// An all-zero sector 0 gets code and stays without the MBR signature.
TEST(Install_Bootloader_Zero_Sector, GivesCodeWithoutSignature)
{
    Temp_Dir dir;
    const std::string image = dir / "Korvel.img";
    format_and_load(image, '2');
    write_file(dir / "boot.bin", pattern(446, 1));
    ASSERT_EQ(quib_disk_install_bootloader((dir / "boot.bin").c_str()), 0);
    const std::vector<char> s0 = read_bytes(image, 0, SECTOR_SIZE);
    EXPECT_TRUE(std::equal(s0.begin(), s0.begin() + 446, pattern(446, 1).begin()));
    EXPECT_TRUE(std::all_of(s0.begin() + 446, s0.end(), [](char b) { return b == 0; }));
}

// ---------------------------------------------------------------- refusals

struct Refusal_Case {
    const char* name;
    int result;
    // Sets up the input in `dir` and calls the operation on the loaded image `image`.
    int (*run)(const Temp_Dir& dir, const std::string& image);
};

class Refused : public testing::TestWithParam<Refusal_Case> {};

// A refused installation answers a negative errno, prints nothing and leaves every byte of the
// image as it was.
TEST_P(Refused, LeavesTheImageByteIdentical)
{
    const Refusal_Case& c = GetParam();
    Temp_Dir dir;
    const std::string image = dir / "Korvel.img";
    format_and_load(image, '1');
    const std::vector<char> before = read_file(image);
    int rc = 0;
    const std::string out = capture_stdout([&] { rc = c.run(dir, image); });
    EXPECT_EQ(rc, c.result);
    EXPECT_EQ(out, "");
    EXPECT_EQ(first_difference(read_file(image), before), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, Refused,
    testing::Values(
        Refusal_Case{"VbrOneByteOverOneMiB", -EFBIG,
                     [](const Temp_Dir& dir, const std::string&) {
                         write_file(dir / "vbr.bin", pattern(AREA_BYTES + 1, 2));
                         return quib_disk_install_vbr((dir / "vbr.bin").c_str());
                     }},
        // Empty boot code (an assembler run that produced nothing) would make an image
        // that cannot boot.
        Refusal_Case{"VbrFileEmpty", -ENODATA,
                     [](const Temp_Dir& dir, const std::string&) {
                         write_file(dir / "vbr.bin", {});
                         return quib_disk_install_vbr((dir / "vbr.bin").c_str());
                     }},
        Refusal_Case{"BootCodeFileEmpty", -ENODATA,
                     [](const Temp_Dir& dir, const std::string&) {
                         write_file(dir / "boot.bin", {});
                         return quib_disk_install_bootloader((dir / "boot.bin").c_str());
                     }},
        Refusal_Case{"VbrFileMissing", -ENOENT,
                     [](const Temp_Dir& dir, const std::string&) {
                         return quib_disk_install_vbr((dir / "missing.bin").c_str());
                     }},
        Refusal_Case{"VbrFileIsADirectory", -EISDIR,
                     [](const Temp_Dir& dir, const std::string&) {
                         return quib_disk_install_vbr(dir.path().c_str());
                     }},
        Refusal_Case{"VbrWithoutLoadedFsci", -ENODEV,
                     [](const Temp_Dir& dir, const std::string& image) {
                         write_file(dir / "vbr.bin", pattern(512, 2));
                         reset_controller();
                         if (quib_disk_open_image(image.c_str()) != 0)
                             return 1;
                         return quib_disk_install_vbr((dir / "vbr.bin").c_str());
                     }},
        Refusal_Case{"BootCodeFileMissing", -ENOENT,
                     [](const Temp_Dir& dir, const std::string&) {
                         return quib_disk_install_bootloader((dir / "missing.bin").c_str());
                     }},
        Refusal_Case{"BootCodeFileIsADirectory", -EISDIR,
                     [](const Temp_Dir& dir, const std::string&) {
                         return quib_disk_install_bootloader(dir.path().c_str());
                     }}),
    [](const testing::TestParamInfo<Refusal_Case>& info) { return info.param.name; });

// ---------------------------------------------------------------- read-only inputs

// The input files are only read: a file that refuses to be opened for writing is accepted.
// Permission bits do not stop root, so the file is also a running program's executable,
// which no one may open for writing (ETXTBSY).
TEST(Read_Only_Inputs, AreAccepted)
{
    Temp_Dir dir;
    const std::string image = dir / "Korvel.img";
    format_and_load(image, '1');
    const std::string input = dir / "busy_input";
    write_file(input, read_file("/bin/sleep"));
    ASSERT_GT(read_file(input).size(), 446u);
    ASSERT_LE(read_file(input).size(), AREA_BYTES) << "/bin/sleep no longer fits a VBR area";
    ASSERT_EQ(chmod(input.c_str(), 0555), 0);
    const pid_t pid = start_program({input, "60"}, dir.path());
    ASSERT_GT(pid, 0);

    bool refuses_writers = false;
    for (int i = 0; i < 200 && !refuses_writers; ++i) {
        const int fd = ::open(input.c_str(), O_RDWR);
        if (fd >= 0)
            ::close(fd);
        refuses_writers = fd < 0;
        if (!refuses_writers)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    int mbr_rc = 1, vbr_rc = 1;
    if (refuses_writers) {
        mbr_rc = quib_disk_install_bootloader(input.c_str());
        capture_stdout([&] { vbr_rc = quib_disk_install_vbr(input.c_str()); });
    }
    stop_program(pid);
    ASSERT_TRUE(refuses_writers) << "could not make an input file that refuses O_RDWR opens";
    EXPECT_EQ(mbr_rc, 0);
    EXPECT_EQ(vbr_rc, 0);
    const std::vector<char> file = read_file(input);
    const std::vector<char> s0 = read_bytes(image, 0, 446);
    EXPECT_TRUE(std::equal(s0.begin(), s0.end(), file.begin()));
    EXPECT_EQ(read_bytes(image, 2048ull * SECTOR_SIZE + 512, 512),
              std::vector<char>(file.begin() + 512, file.begin() + 1024));
}
