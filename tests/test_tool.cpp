// volume_prep_tool's command line: help, format and its refusals.
#include "tests/support/test_support.h"

#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

using namespace quib_test;
namespace fs = std::filesystem;

namespace {

// Runs the tool as a separate program and judges it by exit status, printed text and the bytes
// left in the image. A test of the fixture calls tool() in a fresh temp folder, reads the captured
// output through out() and err(), then looks at the image raw or loads it with open_and_load.
// Loading fills the global p_control, which outlives a single test, so the fixture resets it after
// each one. Refusals are checked from both sides: the message must be right, and an existing file
// must keep its bytes or a new one must not appear.
constexpr uint64_t MiB = uint64_t{1} << 20;

std::string text_of(const std::string& path)
{
    const std::vector<char> bytes = read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

// Reads a little-endian number by starting at its highest byte and shifting down to the lowest:
// 0x55, 0xAA at 510 with width 2 gives 0xAA, then 0xAA55. The cast to uint8_t keeps a byte of 0x80
// or more from being sign-extended into the upper bits. Width may be at most 8, and the bytes must
// lie inside the vector.
uint64_t le(const std::vector<char>& bytes, size_t position, int width)
{
    uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i)
        value = (value << 8) | static_cast<uint8_t>(bytes[position + static_cast<size_t>(i)]);
    return value;
}

// TearDown runs before the members are destroyed, so the controller is reset while dir still
// exists, even when an ASSERT ended the test early.
class Tool : public testing::Test {
protected:
    void TearDown() override { reset_controller(); }

    // Runs the tool in the temp folder; its output lands in out / err.
    int tool(std::vector<std::string> args)
    {
        // The program's own path goes first, as argv[0]; callers pass only what follows it.
        args.insert(args.begin(), tool_binary());
        return run_program(args, dir.path(), dir / "out", dir / "err");
    }
    // Both read the files as they are at the time of the call, so they must be called after the
    // run they are about and before the next one.
    std::string out() const { return text_of(dir / "out"); }
    std::string err() const { return text_of(dir / "err"); }

    Temp_Dir dir;
    // Must stay below dir: members are initialised in the order they are declared, and this one is
    // built from dir. Since the tool runs in that folder, a plain "Korvel.img" on its command line
    // names the same file.
    std::string image = dir / "Korvel.img";
};

TEST_F(Tool, HelpDescribesTheFormatCommand)
{
    EXPECT_EQ(tool({"--help"}), 0);
    EXPECT_NE(out().find("format"), std::string::npos) << out();

    EXPECT_EQ(tool({"format", "--help"}), 0);
    for (const char* word : {"IMAGE", "--kind", "--size-mb", "--force", "disk", "partition"})
        EXPECT_NE(out().find(word), std::string::npos) << word << " missing from:\n" << out();
    // What the fixed areas take, and so what --size-mb leaves usable.
    for (const char* part : {"They take 2056.5 KiB of a disk image and 1032.5 KiB of a partition "
                             "image", "--size-mb 4 leaves 2039.5 KiB on a disk image and 3063.5 "
                             "KiB on a partition image"})
        EXPECT_NE(out().find(part), std::string::npos) << part << " missing from:\n" << out();
}

// format says how much of the image holds files: exactly its free area.
TEST_F(Tool, FormatPrintsTheUsableSpace)
{
    struct Case {
        const char* kind;
        const char* size_mb;
        const char* line;
    };
    // The byte counts are the image size less the fixed areas. For the 4 MiB disk: 4194304 -
    // 2056.5 * 1024 = 2088448, which rounds to 2.0 MiB. The partition of 2 MiB keeps 2097152 -
    // 1032.5 * 1024 = 1039872 bytes, below 1 MiB and therefore printed in KiB.
    const Case cases[] = {
        {"disk", "16", "formatted Korvel.img: disk image of 16 MiB; usable: 14.0 MiB (14671360 bytes)\n"},
        {"disk", "4", "formatted Korvel.img: disk image of 4 MiB; usable: 2.0 MiB (2088448 bytes)\n"},
        {"partition", "2", "formatted Korvel.img: partition image of 2 MiB; usable: 1015.5 KiB "
                           "(1039872 bytes)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // From the second case on the image already has content, so without --force the tool would
        // refuse it.
        ASSERT_EQ(tool({"format", "--force", "Korvel.img", "--kind", c.kind, "--size-mb", c.size_mb}), 0)
            << err();
        EXPECT_EQ(out(), c.line);
        ASSERT_EQ(open_and_load(image), 1);
        // last_sector_index_on_partition is the end of the range, one past the last sector, so the
        // plain difference is the free count. On the 4 MiB disk that is 8192 - 4113 = 4079
        // sectors, or 2088448 bytes.
        const uint64_t free_bytes =
            (p_control.fsci.last_sector_index_on_partition - p_control.fsci.next_free_sector) * 512;
        EXPECT_NE(out().find("(" + std::to_string(free_bytes) + " bytes)"), std::string::npos);
        // The next round formats the same path again, so the loaded state must go now; TearDown
        // would come only after the last case.
        reset_controller();
    }
}

TEST_F(Tool, FormatDefaultsToA16MibDiskImage)
{
    ASSERT_EQ(tool({"format", "Korvel.img"}), 0) << err();
    EXPECT_EQ(fs::file_size(image), 16 * MiB);
    const std::vector<char> mbr = read_bytes(image, 0, 512);
    // Partition entry 0 starts at byte 446 of the master boot record, with its type at +4, first
    // sector at +8 and length in sectors at +12.
    EXPECT_EQ(le(mbr, 446 + 4, 1), 0x18u);
    EXPECT_EQ(le(mbr, 446 + 8, 4), 2048u);
    EXPECT_EQ(le(mbr, 446 + 12, 4), 16u * 2048 - 2048); // ends at the image's last sector
    EXPECT_EQ(le(mbr, 510, 2), 0xAA55u);

    ASSERT_EQ(open_and_load(image), 1);
    // The partition starts at sector 2048 and the 1 MiB boot area takes 2048 sectors more, so the
    // control sector is at 4096.
    EXPECT_EQ(p_control.fsci_sector, 4096u);
    EXPECT_EQ(p_control.fsci.last_sector_index_on_partition, 16u * 2048);
    EXPECT_EQ(std::strncmp(p_control.fsci.filesystem_information, "QUIB v1.0.0-a1\r\n", 16), 0);
}

TEST_F(Tool, FormatAPartitionImageOfAChosenSize)
{
    ASSERT_EQ(tool({"format", image, "--kind", "partition", "--size-mb", "20"}), 0) << err();
    EXPECT_EQ(fs::file_size(image), 20 * MiB);
    // A partition image has no master boot record, and no VBR was given, so sector 0 stays zero.
    // With no partition start to add, the control sector comes right after the boot area, at 2048.
    EXPECT_EQ(read_bytes(image, 0, 512), std::vector<char>(512, 0));
    ASSERT_EQ(open_and_load(image), 1);
    EXPECT_EQ(p_control.fsci_sector, 2048u);
    EXPECT_EQ(p_control.fsci.last_sector_index_on_partition, 20u * 2048);
}

TEST_F(Tool, RefusesToOverwriteANonEmptyFileWithoutForce)
{
    const std::vector<char> before(5000, 'k');
    write_file(image, before);
    EXPECT_NE(tool({"format", image}), 0);
    EXPECT_EQ(read_file(image), before);
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(err().rfind("volume_prep_tool: ", 0), 0u) << err();
    EXPECT_NE(err().find("--force"), std::string::npos) << err();

    ASSERT_EQ(tool({"format", image, "--force"}), 0) << err();
    EXPECT_EQ(fs::file_size(image), 16 * MiB);
    EXPECT_EQ(open_and_load(image), 1);
}

TEST_F(Tool, AnEmptyExistingFileIsFormattedWithoutForce)
{
    // A file of zero length has nothing to lose, so it doesn't count as one to protect. The run
    // also shows that the default of 16 MiB holds for a partition image.
    write_file(image, {});
    ASSERT_EQ(tool({"format", image, "--kind", "partition"}), 0) << err();
    EXPECT_EQ(fs::file_size(image), 16 * MiB);
}

struct Size_Case {
    const char* kind;
    const char* size_mb;
    bool accepted;
};

class ToolSize : public Tool, public testing::WithParamInterface<Size_Case> {};

TEST_P(ToolSize, SmallestSizeHoldsOneDataBlockAndSmallerIsRefused)
{
    // The limit follows from the fixed areas: 4113 sectors on a disk image, 2065 on a partition
    // image. A disk of 2 MiB has 4096 sectors and can't hold them, while 3 MiB has 6144 and leaves
    // 2031.
    const Size_Case& c = GetParam();
    const int status = tool({"format", image, "--kind", c.kind, "--size-mb", c.size_mb});
    if (!c.accepted) {
        EXPECT_NE(status, 0);
        EXPECT_FALSE(fs::exists(image)) << "nothing may be written";
        EXPECT_FALSE(err().empty());
        // A size refused as a failure names the image, as every failure does.
        if (status == 1)
            EXPECT_EQ(err().rfind("volume_prep_tool: " + image + ": ", 0), 0u) << err();
        return;
    }
    ASSERT_EQ(status, 0) << err();
    ASSERT_EQ(open_and_load(image), 1);
    // Space is proved by asking the loaded volume for one block's sectors, where 0 means success,
    // not by trusting the tool's exit status.
    quib_sector_offset slots[27] = {};
    EXPECT_EQ(get_free_sectors(1, slots), 0) << "the image has no room for one data block";
}

// The last value is 2^43 MiB, which is 2^63 bytes: one more than a signed 64-bit file size can
// express.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ToolSize,
    testing::Values(Size_Case{"disk", "1", false}, Size_Case{"disk", "2", false},
                    Size_Case{"disk", "3", true}, Size_Case{"partition", "1", false},
                    Size_Case{"partition", "2", true}, Size_Case{"disk", "0", false},
                    Size_Case{"disk", "-4", false}, Size_Case{"disk", "abc", false},
                    // Too large to describe in bytes: refused before anything is made.
                    Size_Case{"disk", "99999999999999999", false},
                    Size_Case{"disk", "8796093022208", false}),
    [](const testing::TestParamInfo<Size_Case>& info) {
        // GoogleTest accepts only letters, digits and underscores in these names, so "-4" becomes
        // "_4". The index keeps names apart that would otherwise turn out equal; disk with -4 is
        // named "disk__4_6".
        std::string name = std::string(info.param.kind) + "_" + info.param.size_mb;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name + "_" + std::to_string(info.index);
    });

TEST_F(Tool, TooSmallSizeWithForceLeavesAnExistingFileAlone)
{
    // --force allows overwriting, but the size must still be judged before the old content is
    // touched: 2 MiB is too small for a disk image.
    const std::vector<char> before(700, 'q');
    write_file(image, before);
    EXPECT_NE(tool({"format", image, "--size-mb", "2", "--force"}), 0);
    EXPECT_EQ(read_file(image), before);
}

TEST_F(Tool, SizeTheHostCannotHoldLeavesAnExistingFileAlone)
{
    // 1 PiB is more than the largest file of ext4 (16 TiB); probe whether this folder's
    // file system agrees.
    const std::string probe = dir / "probe";
    // truncate needs an existing file. MiB << 30 is 2^50 bytes, and growing a file this way writes
    // no data, so the probe is cheap even where it succeeds.
    write_file(probe, {});
    const bool holds = truncate(probe.c_str(), static_cast<off_t>(MiB << 30)) == 0;
    fs::remove(probe);
    if (holds)
        GTEST_SKIP() << "this file system holds a 1 PiB file";
    const std::vector<char> before(3000, 'z');
    write_file(image, before);
    // 2^30 MiB is the probe's 1 PiB, so the failure comes from the host's file system and not from
    // the tool's own limits on the number.
    EXPECT_NE(tool({"format", image, "--size-mb", std::to_string(uint64_t{1} << 30), "--force"}), 0);
    EXPECT_EQ(read_file(image), before);
    EXPECT_EQ(err().rfind("volume_prep_tool: ", 0), 0u) << err();
    // With no earlier file to keep, a failed format must also remove or never create its target.
    EXPECT_NE(tool({"format", dir / "new.img", "--size-mb", std::to_string(uint64_t{1} << 30)}), 0);
    EXPECT_FALSE(fs::exists(dir / "new.img"));
}

TEST_F(Tool, BadCommandLinesFailWithAMessage)
{
    // The empty list runs the tool with no command at all. The cases that do name the image make
    // sure that a bad option or extra argument is noticed before the file is created.
    const std::vector<std::vector<std::string>> bad = {
        {"frobnicate", image},
        {},
        {"format"},
        {"format", image, "--kind", "floppy"},
        {"format", image, "--kind"},
        {"format", image, "--unknown-option"},
        {"format", image, "extra-argument"},
    };
    for (const auto& args : bad) {
        std::string shown;
        for (const auto& a : args)
            shown += a + " ";
        SCOPED_TRACE(shown);
        EXPECT_NE(tool(args), 0);
        EXPECT_FALSE(err().empty());
        EXPECT_FALSE(fs::exists(image));
    }
}

TEST_F(Tool, UnwritableLocationFailsWithTheReason)
{
    EXPECT_NE(tool({"format", dir / "missing-folder/Korvel.img"}), 0);
    EXPECT_EQ(err().rfind("volume_prep_tool: ", 0), 0u) << err();
    EXPECT_NE(err().find("No such file or directory"), std::string::npos) << err();
}

// The partition entry ends at the image's last sector, as partitioning tools expect; check
// warns about one that runs past the end (an image made before this was so) and the repair
// shortens it.
TEST_F(Tool, PartitionEntryEndsWithTheImage)
{
    ASSERT_EQ(tool({"format", "Korvel.img", "--size-mb", "16"}), 0) << err();
    // command -v exits with 0 only if the shell finds the program, so the test still runs on hosts
    // without it.
    const bool have_sfdisk = run_program({"/bin/sh", "-c", "command -v sfdisk"}, dir.path()) == 0;
    // Both streams are joined so that the search doesn't depend on which one carries a message.
    // The exit status must be 0 even for the overlong entry, which sfdisk only warns about.
    auto sfdisk_verify = [&] {
        EXPECT_EQ(run_program({"/bin/sh", "-c", "sfdisk --verify Korvel.img"}, dir.path(),
                              dir / "sfdisk.out", dir / "sfdisk.err"),
                  0);
        return text_of(dir / "sfdisk.out") + text_of(dir / "sfdisk.err");
    };
    if (have_sfdisk) {
        const std::string verdict = sfdisk_verify();
        EXPECT_NE(verdict.find("No errors detected"), std::string::npos) << verdict;
        EXPECT_EQ(verdict.find("greater than"), std::string::npos) << verdict;
    } else {
        std::printf("sfdisk is not installed: the entry is checked by its bytes only\n");
    }

    std::vector<char> bytes = read_file(image);
    // Puts the sector count of the whole image into the length field. As the partition starts at
    // 2048, it now ends at 2048 + 32768 = 34816, which is 2048 sectors past the end.
    const uint32_t whole_image = 16 * 2048;
    std::memcpy(&bytes[446 + 12], &whole_image, sizeof whole_image);
    write_file(image, bytes);
    // An overlong entry is only a warning, so check still exits with 0.
    EXPECT_EQ(tool({"check", "Korvel.img"}), 0) << out();
    EXPECT_EQ(out().rfind("warning: master boot record: partition entry 0 ends at sector 34816, "
                          "past the end of the image (32768 sectors)\n",
                          0),
              0u)
        << out();
    if (have_sfdisk) {
        EXPECT_NE(sfdisk_verify().find("greater than"), std::string::npos);
    }

    // A run that repairs something exits with 1, unlike the plain check before and after it. The
    // new length is what fits behind the start: 32768 - 2048 = 30720.
    EXPECT_EQ(tool({"check", "--repair", "Korvel.img"}), 1) << out();
    EXPECT_NE(out().find("partition entry 0 ends at sector 34816, past the end of the image "
                         "(32768 sectors): length set to 30720\n"),
              std::string::npos)
        << out();
    EXPECT_EQ(le(read_bytes(image, 0, 512), 446 + 12, 4), 30720u);
    EXPECT_EQ(tool({"check", "Korvel.img"}), 0);
    EXPECT_EQ(out().find("warning"), std::string::npos) << out();
    if (have_sfdisk) {
        EXPECT_EQ(sfdisk_verify().find("greater than"), std::string::npos);
    }
}

} // namespace
