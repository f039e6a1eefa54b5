// A real boot: MBR code and a VBR assembled from tests/boot/*.asm are installed into a freshly
// formatted disk image with volume_prep_tool, and the image is booted in qemu. The MBR code
// must find the active type-0x18 partition entry and load the VBR from the partition's first
// sector; the VBR reads the FSCI at its vbr_LBA_FSCI_position and prints the banner's first
// line on the serial port.
#include <gtest/gtest.h>

#include <unistd.h>

#include "tests/support/test_support.h"

using namespace quib_test;

namespace {

const std::string NASM = "/usr/bin/nasm";
const std::string QEMU = "/usr/bin/qemu-system-x86_64";
constexpr int BOOT_TIMEOUT_S = 60;
const std::string BANNER_LINE = "QUIB v1.0.0-a1\r\n";

class Boot_In_Qemu : public testing::Test {
protected:
    void SetUp() override
    {
        // Both are part of the test suite's requirements (scripts/install-deps installs them).
        ASSERT_EQ(access(NASM.c_str(), X_OK), 0) << NASM << " is missing: install nasm";
        ASSERT_EQ(access(QEMU.c_str(), X_OK), 0) << QEMU << " is missing: install qemu-system-x86";
        ASSERT_NO_FATAL_FAILURE(assemble("mbr"));
        ASSERT_NO_FATAL_FAILURE(assemble("vbr"));
        ASSERT_EQ(read_file(dir / "mbr.bin").size(), 446u);
        ASSERT_EQ(read_file(dir / "vbr.bin").size(), 512u);
        ASSERT_EQ(tool({"format", image, "--size-mb", "16"}), 0) << text(dir / "tool.err");
        ASSERT_EQ(tool({"install-mbr", image, dir / "mbr.bin"}), 0) << text(dir / "tool.err");
    }

    void assemble(const std::string& name)
    {
        const std::string source = source_dir() + "/tests/boot/" + name + ".asm";
        const std::string include = source_dir() + "/tests/boot/";
        const int rc = run_program({NASM, "-f", "bin", "-I", include, "-o",
                                    dir / (name + ".bin"), source},
                                   dir.path(), dir / "nasm.out", dir / "nasm.err", 60);
        ASSERT_EQ(rc, 0) << "nasm failed on " << source << ": " << text(dir / "nasm.err");
    }

    int tool(std::vector<std::string> args)
    {
        args.insert(args.begin(), tool_binary());
        return run_program(args, dir.path(), dir / "tool.out", dir / "tool.err", 60);
    }

    static std::string text(const std::string& path)
    {
        const std::vector<char> bytes = read_file(path);
        return std::string(bytes.begin(), bytes.end());
    }

    // Boots the image until the serial port shows `expected` (or the timeout); returns all
    // that the serial port carried.
    std::string boot(const std::string& expected)
    {
        return run_until_output({QEMU, "-nographic", "-no-reboot", "-m", "32", "-nic", "none",
                                 "-drive", "file=" + image + ",format=raw,if=ide", "-serial",
                                 "stdio", "-monitor", "none"},
                                dir.path(), dir / "serial.out",
                                [&](const std::string& serial) { return shows(serial, expected); },
                                BOOT_TIMEOUT_S, dir / "qemu.err");
    }

    // Whether the serial output shows `line`. The firmware writes its own boot line
    // ("Booting from Hard Disk...") to the serial port lazily: on a busy machine its last dots
    // and its line end come out in the middle of what the boot code prints. So both sides are
    // compared without dots and line ends.
    static bool shows(const std::string& serial, const std::string& line)
    {
        auto plain = [](std::string s) {
            std::erase_if(s, [](char c) { return c == '.' || c == '\r' || c == '\n'; });
            return s;
        };
        return plain(serial).find(plain(line)) != std::string::npos;
    }

    Temp_Dir dir;
    std::string image = dir / "Korvel.img";
};

} // namespace

TEST_F(Boot_In_Qemu, InstalledVbrPrintsTheBannerLine)
{
    ASSERT_EQ(tool({"install-vbr", image, dir / "vbr.bin"}), 0) << text(dir / "tool.err");
    EXPECT_EQ(text(dir / "tool.out"),
              "VBR size: 512 bytes\nVBR start sector (LBA): 2048\n"
              "VBR control sector (FSCI): 4096\n"
              "VBR installed; partition entry 0 marked active\n");

    const std::string serial = boot(BANNER_LINE);
    EXPECT_TRUE(shows(serial, BANNER_LINE))
        << "serial output:\n" << serial << "\nqemu stderr:\n" << text(dir / "qemu.err");
    EXPECT_FALSE(shows(serial, "MBR:")) << serial;
    EXPECT_FALSE(shows(serial, "VBR:")) << serial;
}

// Without an installed VBR the MBR code stops with its error and nothing prints the banner:
// the banner above comes from the VBR the installer wrote, not from anything else.
struct Unbootable_Case {
    const char* name;
    bool mark_active;       // set entry 0's active flag by hand, leaving the VBR area zero
    const char* mbr_error;
};

class Unbootable : public Boot_In_Qemu, public testing::WithParamInterface<Unbootable_Case> {};

TEST_P(Unbootable, MbrReportsAndNoBannerAppears)
{
    const Unbootable_Case& c = GetParam();
    if (c.mark_active) {
        const unsigned char active = 0x80;
        write_bytes(image, 446, &active, 1);
    }
    const std::string serial = boot(c.mbr_error);
    EXPECT_TRUE(shows(serial, c.mbr_error))
        << "serial output:\n" << serial << "\nqemu stderr:\n" << text(dir / "qemu.err");
    EXPECT_FALSE(shows(serial, "QUIB v1.0.0-a1")) << serial;
}

INSTANTIATE_TEST_SUITE_P(
    WithoutVbr, Unbootable,
    testing::Values(Unbootable_Case{"NoActiveEntry", false, "MBR: no active partition of type 0x18"},
                    Unbootable_Case{"ActiveEntryZeroArea", true,
                                    "MBR: no volume boot record (signature 0x1818 missing)"}),
    [](const testing::TestParamInfo<Unbootable_Case>& info) { return info.param.name; });
