// volume_prep_tool install-mbr / install-vbr, run as a program: outcomes, exit statuses and
// refusals that leave the image byte-identical.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/test_support.h"

using namespace quib_test;

namespace {

// Runs the tool's boot code commands on freshly formatted 16 MiB images and compares exit status,
// both output streams and image bytes with what is expected. Each test makes its own Temp_Dir,
// formats Korvel.img in it, writes an input file beside it and passes both to tool(), which
// returns the results as a Tool_Run. Outcomes and refusals are tables of cases fed to one
// parameterised test each, so a new case is mostly a new row. The last test covers the volume
// header, the part of a VBR's first sector that the tool fills in itself.
constexpr uint64_t AREA_BYTES = uint64_t{VBR_AREA_SECTORS} * SECTOR_SIZE; // 1 MiB

std::string text(const std::string& path)
{
    const std::vector<char> bytes = read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

std::vector<char> filled(size_t size, char value) { return std::vector<char>(size, value); }

// A VBR file of `size` bytes of `value` that leaves bytes 446-511 of its first sector zero,
// as one made for this format does.
std::vector<char> vbr_file(size_t size, char value)
{
    // The size must be at least 446, or the fill would start past the end. The upper bound stops
    // at the file's end or at 512, whichever comes first: with 700 bytes, 446 to 511 become zero
    // and 512 to 699 keep the value.
    std::vector<char> bytes = filled(size, value);
    std::fill(bytes.begin() + 446, bytes.begin() + std::min<size_t>(size, 512), '\0');
    return bytes;
}

// Holds copies of the output, so one run's result stays valid after a later run has reused the
// same output files.
struct Tool_Run {
    int status;
    std::string out;
    std::string err;
};

Tool_Run tool(const Temp_Dir& dir, std::vector<std::string> args)
{
    // The tool runs inside dir, so arguments may be full paths or bare names; the tests of the
    // header warning use bare names to get a short, fixed message.
    args.insert(args.begin(), tool_binary());
    const int status = run_program(args, dir.path(), dir / "tool.out", dir / "tool.err", 60);
    return {status, text(dir / "tool.out"), text(dir / "tool.err")};
}

// Formats dir/Korvel.img with the tool: kind "disk" or "partition".
void format(const Temp_Dir& dir, const std::string& kind)
{
    // ASSERT_EQ leaves only this helper, not the test that called it. Callers therefore wrap the
    // call in ASSERT_NO_FATAL_FAILURE, so as not to go on with an image that was never made.
    const Tool_Run r = tool(dir, {"format", dir / "Korvel.img", "--kind", kind, "--size-mb", "16"});
    ASSERT_EQ(r.status, 0) << r.err;
}

} // namespace

// ---------------------------------------------------------------- outcomes

TEST(Tool_Install_Mbr, PutsTheCodeIntoSectorZeroOfADiskImage)
{
    Temp_Dir dir;
    ASSERT_NO_FATAL_FAILURE(format(dir, "disk"));
    const std::string image = dir / "Korvel.img";
    // Taken before the install, because the partition table and signature in bytes 446 to 511 must
    // come through unchanged.
    const std::vector<char> before = read_bytes(image, 0, SECTOR_SIZE);
    // A full 512-byte sector is accepted, but only its first 446 bytes are code to install. The
    // other 66 hold 0x5A as well, so copying them by mistake would show in the comparison below.
    write_file(dir / "boot.bin", filled(512, 0x5A));
    const Tool_Run r = tool(dir, {"install-mbr", image, dir / "boot.bin"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<char> s0 = read_bytes(image, 0, SECTOR_SIZE);
    EXPECT_EQ(std::vector<char>(s0.begin(), s0.begin() + 446), filled(446, 0x5A));
    EXPECT_EQ(std::vector<char>(s0.begin() + 446, s0.end()),
              std::vector<char>(before.begin() + 446, before.end()));
}

// On a partition image sector 0 is the VBR's: only --force installs there, and then only the
// code area changes.
TEST(Tool_Install_Mbr, PartitionImageNeedsForce)
{
    Temp_Dir dir;
    ASSERT_NO_FATAL_FAILURE(format(dir, "partition"));
    const std::string image = dir / "Korvel.img";
    write_file(dir / "boot.bin", filled(446, 0x5A));
    // The whole image is kept, not just sector 0, so that a stray write anywhere in it is caught
    // in both runs below.
    const std::vector<char> before = read_file(image);

    const Tool_Run refused = tool(dir, {"install-mbr", image, dir / "boot.bin"});
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.err.find("--force"), std::string::npos) << refused.err;
    EXPECT_TRUE(read_file(image) == before) << "a refused install-mbr changed the image";

    const Tool_Run forced = tool(dir, {"install-mbr", "--force", image, dir / "boot.bin"});
    ASSERT_EQ(forced.status, 0) << forced.err;
    // Built from the untouched image with only the code area replaced. This works because the
    // refused run before it has been shown to change nothing.
    std::vector<char> expected = before;
    std::fill(expected.begin(), expected.begin() + 446, 0x5A);
    EXPECT_TRUE(read_file(image) == expected) << "--force changed more than bytes 0..445";
}

// lines is the complete standard output, compared for equality, so a changed word or an added line
// in the tool's report fails the test.
struct Vbr_Outcome {
    const char* name;
    const char* kind;
    const char* lines;
};

class Tool_Install_Vbr : public testing::TestWithParam<Vbr_Outcome> {};

// A partition image has no MBR to mark: that is the expected outcome there, not a failure.
TEST_P(Tool_Install_Vbr, ReportsTheOutcomeAndSucceeds)
{
    const Vbr_Outcome& c = GetParam();
    Temp_Dir dir;
    ASSERT_NO_FATAL_FAILURE(format(dir, c.kind));
    // vbr_file leaves the header bytes zero, so there is nothing to warn about and standard error
    // must be empty.
    write_file(dir / "vbr.bin", vbr_file(700, 0x33));
    const Tool_Run r = tool(dir, {"install-vbr", dir / "Korvel.img", dir / "vbr.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.lines);
    EXPECT_EQ(r.err, "");
}

// The sector numbers follow from where the partition starts: 2048 on the disk image, 0 on the
// partition image. The control sector lies 2048 sectors behind that, at 4096 or 2048. The names
// become test name suffixes and so must be plain letters or digits.
INSTANTIATE_TEST_SUITE_P(
    Images, Tool_Install_Vbr,
    testing::Values(Vbr_Outcome{"DiskImage", "disk",
                                "VBR size: 700 bytes\nVBR start sector (LBA): 2048\n"
                                "VBR control sector (FSCI): 4096\n"
                                "VBR installed; partition entry 0 marked active\n"},
                    Vbr_Outcome{"PartitionImage", "partition",
                                "VBR size: 700 bytes\nVBR start sector (LBA): 0\n"
                                "VBR control sector (FSCI): 2048\n"
                                "VBR installed; no master boot record to mark active\n"}),
    [](const testing::TestParamInfo<Vbr_Outcome>& info) { return info.param.name; });

// ---------------------------------------------------------------- refusals

struct Tool_Refusal {
    // Used as the test's name suffix, so it must be unique in the table and free of spaces and
    // punctuation.
    const char* name;
    const char* kind;
    // Prepares the input files in `dir` and returns the tool's arguments.
    std::vector<std::string> (*setup)(const Temp_Dir& dir);
    // Text the error message must contain; a leading "@" stands for "volume_prep_tool: FILE: ",
    // FILE the input file's path, and then what follows it is the whole message.
    const char* message;
};

class Tool_Refuses : public testing::TestWithParam<Tool_Refusal> {};

TEST_P(Tool_Refuses, ExitsNonZeroNamesTheCauseAndLeavesTheImage)
{
    const Tool_Refusal& c = GetParam();
    Temp_Dir dir;
    ASSERT_NO_FATAL_FAILURE(format(dir, c.kind));
    // The setup has to run before the image is read: MbrOnForeignDisk changes the image itself,
    // and that change must not be taken for one made by the tool.
    const std::vector<std::string> args = c.setup(dir);
    const std::vector<char> before = read_file(dir / "Korvel.img");
    const Tool_Run r = tool(dir, args);
    EXPECT_NE(r.status, 0);
    std::string message = c.message;
    // The path is taken from args.back(), so a case whose message starts with "@" must put the
    // input file last on its command line.
    if (message.rfind('@', 0) == 0) { // "volume_prep_tool: FILE: reason", FILE the one given last
        const std::string reason = message.substr(1);
        message = "volume_prep_tool: " + args.back() + ": " + reason;
        // A bare "@" checks only the prefix and leaves the reason open, as for a file that doesn't
        // exist. With a reason after it, status, standard error and standard output must all match
        // exactly.
        if (!reason.empty()) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, message + "\n") << "nothing but the refusal, no warning before it";
            EXPECT_EQ(r.out, "");
        }
    }
    // The one check of the text for messages without "@" and for a bare "@", where the expected
    // string is just a part of what is printed.
    EXPECT_NE(r.err.find(message), std::string::npos) << "stderr: " << r.err;
    EXPECT_TRUE(read_file(dir / "Korvel.img") == before) << "a refused install changed the image";
}

// The setups are lambdas without captures, which is what lets them convert to the plain function
// pointer in Tool_Refusal. Whatever a setup needs must come through dir.
INSTANTIATE_TEST_SUITE_P(
    Inputs, Tool_Refuses,
    testing::Values(
        Tool_Refusal{"MbrBootCodeMissing", "disk",
                     [](const Temp_Dir& dir) -> std::vector<std::string> {
                         return {"install-mbr", dir / "Korvel.img", dir / "no-such-boot.bin"};
                     },
                     "@"},
        Tool_Refusal{"VbrFileMissing", "disk",
                     [](const Temp_Dir& dir) -> std::vector<std::string> {
                         return {"install-vbr", dir / "Korvel.img", dir / "no-such-vbr.bin"};
                     },
                     "@"},
        // Its header bytes hold 0x33: the size is refused before any warning about them.
        Tool_Refusal{"VbrOverOneMiB", "disk",
                     [](const Temp_Dir& dir) -> std::vector<std::string> {
                         // One byte over the limit: 2048 sectors of 512 bytes are 1048576, so the
                         // file has 1048577.
                         write_file(dir / "big.bin", filled(AREA_BYTES + 1, 0x33));
                         return {"install-vbr", dir / "Korvel.img", dir / "big.bin"};
                     },
                     "@1048577 bytes; a volume boot record must be 1 to 1048576 bytes (the 1 "
                     "MiB area in front of the control sector)"},
        Tool_Refusal{"FormatVbrOverOneMiB", "disk",
                     [](const Temp_Dir& dir) -> std::vector<std::string> {
                         write_file(dir / "big.bin", filled(AREA_BYTES + 1, 0x33));
                         // --force permits overwriting the image, yet it must stay as it was. The
                         // VBR file therefore has to be judged before format writes its first
                         // byte.
                         return {"format", "--force", dir / "Korvel.img", "--vbr", dir / "big.bin"};
                     },
                     "@1048577 bytes; a volume boot record must be 1 to 1048576 bytes (the 1 "
                     "MiB area in front of the control sector)"},
        // An assembler run that produced nothing: no unbootable image and no green exit.
        Tool_Refusal{"MbrBootCodeEmpty", "disk",
                     [](const Temp_Dir& dir) -> std::vector<std::string> {
                         write_file(dir / "empty.bin", {});
                         return {"install-mbr", dir / "Korvel.img", dir / "empty.bin"};
                     },
                     "@empty; boot code must be 1 to 446 bytes"},
        Tool_Refusal{"VbrFileEmpty", "partition",
                     [](const Temp_Dir& dir) -> std::vector<std::string> {
                         write_file(dir / "empty.bin", {});
                         return {"install-vbr", dir / "Korvel.img", dir / "empty.bin"};
                     },
                     "@empty; a volume boot record must be 1 to 1048576 bytes (the 1 MiB area "
                     "in front of the control sector)"},
        Tool_Refusal{"FormatMbrEmpty", "disk",
                     [](const Temp_Dir& dir) -> std::vector<std::string> {
                         write_file(dir / "empty.bin", {});
                         // The same order matters for --mbr: an empty boot code file must stop
                         // format before it replaces the existing image.
                         return {"format", "--force", dir / "Korvel.img", "--mbr", dir / "empty.bin"};
                     },
                     "@empty; boot code must be 1 to 446 bytes"},
        Tool_Refusal{"FormatVbrEmpty", "disk",
                     [](const Temp_Dir& dir) -> std::vector<std::string> {
                         write_file(dir / "empty.bin", {});
                         return {"format", "--force", dir / "Korvel.img", "--vbr", dir / "empty.bin"};
                     },
                     "@empty; a volume boot record must be 1 to 1048576 bytes (the 1 MiB area "
                     "in front of the control sector)"},
        Tool_Refusal{"VbrOverOneMiBOnPartitionImage", "partition",
                     [](const Temp_Dir& dir) -> std::vector<std::string> {
                         // A partition image has the same 1 MiB boot area in front of its control
                         // sector, so the same size is too large here, though the area starts at
                         // sector 0.
                         write_file(dir / "big.bin", filled(AREA_BYTES + 1, 0x33));
                         return {"install-vbr", dir / "Korvel.img", dir / "big.bin"};
                     },
                     "1 MiB"},
        // A master boot record without a partition of this format: the code would find no
        // partition to boot.
        Tool_Refusal{"MbrOnForeignDisk", "disk",
                     [](const Temp_Dir& dir) -> std::vector<std::string> {
                         // Overwrites the type byte of partition entry 0, at 446 + 4 = 450, where
                         // format had put 0x18. The boot code file is a valid one, so the
                         // partition type is the only cause left for the refusal.
                         const unsigned char other_type = 0x83;
                         write_bytes(dir / "Korvel.img", 446 + 4, &other_type, 1);
                         write_file(dir / "boot.bin", filled(446, 0x5A));
                         return {"install-mbr", dir / "Korvel.img", dir / "boot.bin"};
                     },
                     "no partition of type 0x18"}),
    [](const testing::TestParamInfo<Tool_Refusal>& info) { return info.param.name; });

// ---------------------------------------------------------------- the volume header

// A VBR file that holds anything but zeros (or the value written) where the volume header
// goes gets one warning naming the bytes the header replaces (bytes 470-509 stay the file's
// own and are never named); the installation goes on. format --vbr says the same.
TEST(Tool_Install_Vbr_Header, BytesTheHeaderReplacesAreNamed)
{
    // Each case is a set of single bytes placed in an otherwise clean VBR file, along with the
    // part of the warning that names the ranges.
    struct Case {
        const char* name;
        std::vector<std::pair<size_t, char>> bytes; // set in a file that leaves them zero
        const char* warning;                        // empty: none
    };
    // One nonzero byte is enough for its whole field to be named. The last case sets 446, 461 and
    // 469, one byte in each of three fields, at their first or last positions, so a range that is
    // off by one there would show. The bytes 470 and 509 are the two ends of the part that stays
    // the file's own. 0xAA needs the cast because it doesn't fit a signed char inside braces.
    const Case cases[] = {
        {"header left free", {}, ""},
        {"own bytes between", {{470, 'x'}, {509, 'y'}}, ""},
        {"signature already there", {{510, 0x18}, {511, 0x18}}, ""},
        {"PC boot signature",
         {{510, 0x55}, {511, static_cast<char>(0xAA)}},
         "bytes 510-511 by the signature 0x1818"},
        {"code running into the header",
         {{446, 1}, {461, 1}, {469, 1}},
         "bytes 446-453 by the file's size, bytes 454-461 by the VBR's own sector, bytes "
         "462-469 by the control sector's position"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Temp_Dir dir;
        std::vector<char> vbr = vbr_file(600, 0x33);
        for (const auto& [at, value] : c.bytes)
            vbr[at] = value;
        write_file(dir / "vbr.bin", vbr);
        // An empty warning text means that standard error must be empty too. Otherwise the one
        // line is expected in full, so a second warning would fail the comparison.
        const std::string expected =
            *c.warning ? "volume_prep_tool: vbr.bin: warning: not zero where the volume header "
                         "goes; replaced: " +
                             std::string(c.warning) + "\n"
                       : "";
        ASSERT_NO_FATAL_FAILURE(format(dir, "disk"));
        Tool_Run r = tool(dir, {"install-vbr", "Korvel.img", "vbr.bin"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, expected);
        // Sector 2048 is the start of the partition on a disk image, so this is the first sector
        // of the installed VBR.
        const std::vector<char> sector = read_bytes(dir / "Korvel.img", 2048 * 512, 512);
        // The signature must be in place in each case, also where the file brought 0x55, 0xAA
        // there, since the header replaces those bytes. The range compared below, 470 up to but
        // not including 510, must still equal the file's.
        EXPECT_EQ(static_cast<unsigned char>(sector[510]), 0x18);
        EXPECT_EQ(static_cast<unsigned char>(sector[511]), 0x18);
        EXPECT_TRUE(std::equal(sector.begin() + 470, sector.begin() + 510, vbr.begin() + 470));

        // Takes the other route to the same installation, in a new image. The warning must be
        // identical and must appear in spite of -q.
        r = tool(dir, {"format", "-q", "--force", "new.img", "--vbr", "vbr.bin"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, expected);
    }
    // The folders of the loop are gone by now, and the help needs one only to run in and to hold
    // its output.
    Temp_Dir dir;
    const Tool_Run help = tool(dir, {"install-vbr", "--help"});
    // The help must name the same ranges as the warnings, so that someone writing a VBR can learn
    // which bytes to leave free.
    for (const char* part : {"bytes 446-453", "bytes 454-461", "bytes 462-469", "0x1818"})
        EXPECT_NE(help.out.find(part), std::string::npos) << part << " missing from:\n" << help.out;
}
