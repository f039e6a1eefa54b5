// The README's build example, taken from README.md itself so that the two cannot drift: it
// runs under `set -e`, twice in a row, and gives the same image both times.
#include "tests/support/test_support.h"

#include <filesystem>
#include <fstream>
#include <string>

using namespace quib_test;
namespace fs = std::filesystem;

namespace {

// The first indented block below the heading `heading` of README.md, without its indent.
std::string indented_block_after(const std::string& heading)
{
    std::ifstream readme(source_dir() + "/README.md");
    std::string line, block;
    bool under = false;
    while (std::getline(readme, line)) {
        if (!under) {
            under = line == heading;
            continue;
        }
        if (line.rfind("    ", 0) == 0)
            block += line.substr(4) + "\n";
        else if (!block.empty())
            break;
    }
    return block;
}

TEST(Readme, BuildExampleRunsTwiceAndGivesTheSameImage)
{
    const std::string script = indented_block_after("## Filling images from a build script");
    ASSERT_EQ(script.rfind("set -e\n", 0), 0u) << "the example must stop at its first failure:\n"
                                                << script;
    ASSERT_NE(script.find("qemu-system-x86_64"), std::string::npos) << script;

    Temp_Dir dir;
    std::ofstream(dir / "example.sh") << script;
    // The example's boot code: the sources the boot test assembles, copied as the README says.
    fs::create_directories(dir / "boot");
    for (const char* name : {"mbr.asm", "vbr.asm", "serial.inc"})
        fs::copy_file(source_dir() + "/tests/boot/" + name, dir / ("boot/" + std::string(name)));
    // The emulator only records that it was asked to boot the image: booting it is the boot
    // test's part, and a guest that halts would never end the script.
    fs::create_directories(dir / "bin");
    std::ofstream(dir / "bin/qemu-system-x86_64") << "#!/bin/sh\necho \"$@\" >>qemu.args\n";
    fs::permissions(dir / "bin/qemu-system-x86_64", fs::perms::owner_all);
    const std::string tool_dir = fs::path(tool_binary()).parent_path();
    const std::string run = "PATH='" + dir / "bin" + ":" + tool_dir +
                            "':/usr/local/bin:/usr/bin:/bin bash example.sh";

    std::vector<char> first;
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(run_program({"/bin/sh", "-c", run}, dir.path(), dir / "out", dir / "err", 120), 0)
            << slurp(dir / "out") << slurp(dir / "err");
        EXPECT_EQ(slurp(dir / "err"), "") << "no warning about the example's boot code";
        const std::vector<char> image = read_file(dir / "build/Korvel.img");
        EXPECT_EQ(image.size(), 8u << 20);
        if (round == 1)
            first = image;
        else
            EXPECT_TRUE(image == first) << "the second run gave another image";
    }
    const std::string boot = "-drive file=build/Korvel.img,format=raw\n";
    EXPECT_EQ(slurp(dir / "qemu.args"), boot + boot);
}

} // namespace
