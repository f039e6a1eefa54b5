// volume_prep_tool info: the human form and the JSON form of a small filled image.
#include "tests/support/test_support.h"

#include <nlohmann/json.hpp>

using namespace quib_test;

namespace {

} // namespace

// One image is built by a fixed series of commands, and both output forms are checked against
// sector numbers worked out by hand. Another command before the info calls, or a different file
// size, shifts nearly all the figures below.
TEST(Info, JsonAndHumanFormsDescribeAFilledImage)
{
    Temp_Dir dir;
    Tool_Runner tool(dir);
    const std::string img = dir / "k.img";
    ASSERT_EQ(tool({"format", img, "--size-mb", "4"}), 0) << tool.err;
    // 5000 bytes is more than one block of 8 sectors (4096 bytes), so each copy put into the image
    // takes two blocks, 16 sectors.
    write_file(dir / "f", std::vector<char>(5000, 'x'));
    ASSERT_EQ(tool({"mkdir", img, "/d/e", "-p"}), 0) << tool.err;
    ASSERT_EQ(tool({"put", img, dir / "f", "/d/e/f"}), 0) << tool.err;
    ASSERT_EQ(tool({"put", img, dir / "f", "/gone"}), 0) << tool.err;
    ASSERT_EQ(tool({"rm", img, "/gone"}), 0) << tool.err;
    // A name that would drive a terminal: escaped in the text form, a JSON string as it is.
    ASSERT_EQ(tool({"mkdir", img, "/d/e/\x1b[31mred"}), 0) << tool.err;

    ASSERT_EQ(tool({"info", img, "--json"}), 0) << tool.err;
    const nlohmann::json j = nlohmann::json::parse(tool.out);
    EXPECT_EQ(j["kind"], "disk");
    EXPECT_EQ(j["partition"]["first_sector"], 2048);
    // The control sector lies 2048 sectors into the partition: 2048 + 2048 = 4096. The master
    // table follows it at 4097.
    EXPECT_EQ(j["fsci"]["sector"], 4096);
    EXPECT_EQ(j["fsci"]["master_table_index"], 4097);
    EXPECT_EQ(j["fsci"]["this_partition_offset_on_disk"], 4096);
    EXPECT_EQ(j["fsci"]["last_sector_index_on_partition"], 8192);
    EXPECT_EQ(j["fsci"]["sector_size_on_disk"], 512);
    // /d, /d/e and the red directory: 3 tables of 16 sectors; /d/e/f and /gone: 2 blocks
    // each; /gone's blocks are unreachable now.
    const uint64_t handed_out = 16 + 3 * 16 + 2 * 2 * 8;
    // 16 + 48 + 32 = 96 sectors, so the next free one is 4097 + 96 = 4193. The red directory was
    // made after /gone was removed; had its table taken those 16 freed sectors, the sum would be
    // 80.
    EXPECT_EQ(j["fsci"]["next_free_sector"], 4097 + handed_out);
    // Five entries were created, /gone among them: removing it does not give its number back.
    EXPECT_EQ(j["fsci"]["next_uniqe_id"], 6);
    EXPECT_EQ(j["bytes"]["handed_out"], handed_out * 512);
    // The total starts at the master table and leaves the control sector out: 4095 sectors,
    // 2096640 bytes.
    EXPECT_EQ(j["bytes"]["total"], (8192 - 4097) * 512);
    EXPECT_EQ(j["bytes"]["free"], (8192 - 4097 - handed_out) * 512);
    EXPECT_EQ(j["files"], 1);
    EXPECT_EQ(j["directories"], 3);
    EXPECT_EQ(j["deepest_depth"], 3);
    EXPECT_EQ(j["unreachable_sectors"], 16);
    // Unreachable sectors are reported on their own and do not count as a problem.
    EXPECT_EQ(j["problems"], 0);
    // The file and the red directory are both at depth 3, so either may be named.
    EXPECT_TRUE(j["deepest_path"] == "/d/e/f" || j["deepest_path"] == "/d/e/\x1b[31mred")
        << j["deepest_path"];
    EXPECT_NE(j["fsci"]["filesystem_information"].get<std::string>().find("QUIB"),
              std::string::npos);
    EXPECT_EQ(j["reusable_sectors"], 16);
    // Scripts read these keys: the document keeps its shape.
    std::vector<std::string> keys;
    // nlohmann::json iterates an object in sorted key order, hence the alphabetical list. Nested
    // keys are not covered by it.
    for (const auto& [key, value] : j.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"bytes", "deepest_depth", "deepest_path",
                                              "directories", "files", "fsci", "image",
                                              "image_bytes", "kind", "partition", "problems",
                                              "reusable_sectors", "unreachable_sectors",
                                              "warnings"}));

    ASSERT_EQ(tool({"info", img}), 0) << tool.err;
    EXPECT_EQ(tool.out.find('\x1b'), std::string::npos) << "an escape byte reached the output";
    // Every value starts in the same column.
    size_t column = std::string::npos;
    std::istringstream lines(tool.out);
    for (std::string line; std::getline(lines, line);) {
        // The first colon ends the label, so a value may hold colons itself. The first line sets
        // the column for the rest.
        const size_t colon = line.find(':');
        ASSERT_NE(colon, std::string::npos) << line;
        const size_t value = line.find_first_not_of(' ', colon + 1);
        if (column == std::string::npos)
            column = value;
        EXPECT_EQ(value, column) << line;
    }
    EXPECT_NE(tool.out.find("kind:"), std::string::npos);
    EXPECT_NE(tool.out.find("  disk\n"), std::string::npos) << tool.out;
    // The two leading spaces and the newline pin the whole value: 116 or 160 would not match.
    EXPECT_NE(tool.out.find("  16\n"), std::string::npos) << "unreachable sectors\n" << tool.out;
    // Exact byte counts, and the same in the unit that fits, as df -h shows them.
    for (const char* value : {"  4194304 bytes (4.0 MiB)\n", "  2096640 bytes (2.0 MiB)\n",
                              "  49152 bytes (48.0 KiB)\n", "  8192 bytes (8.0 KiB)\n"})
        EXPECT_NE(tool.out.find(value), std::string::npos) << value << "\n" << tool.out;
}

TEST(Info, PartitionImagesAndErrors)
{
    Temp_Dir dir;
    Tool_Runner tool(dir);
    const std::string img = dir / "p.img";
    ASSERT_EQ(tool({"format", img, "--kind", "partition", "--size-mb", "2"}), 0) << tool.err;
    ASSERT_EQ(tool({"info", img, "--json"}), 0) << tool.err;
    const nlohmann::json j = nlohmann::json::parse(tool.out);
    EXPECT_EQ(j["kind"], "partition");
    // A partition image has no partition in front of it to skip: it starts at sector 0, and 2 MiB
    // / 512 gives 4096 sectors.
    EXPECT_EQ(j["partition"]["first_sector"], 0);
    EXPECT_EQ(j["partition"]["sectors"], 4096);
    EXPECT_EQ(j["fsci"]["sector"], 2048);
    EXPECT_EQ(j["files"], 0);
    EXPECT_EQ(j["deepest_path"], "");
    ASSERT_EQ(tool({"info", img}), 0) << tool.err;
    // Zero is printed without the bracketed unit that larger counts carry.
    EXPECT_NE(tool.out.find("  0 bytes\n"), std::string::npos) << "nothing reusable\n" << tool.out;

    EXPECT_EQ(tool({"info", dir / "missing.img"}), 1);
    // A single byte cannot hold a control sector, so info must refuse the file with a message, not
    // just an exit status.
    write_file(dir / "short.img", {'x'});
    EXPECT_EQ(tool({"info", dir / "short.img"}), 1);
    EXPECT_NE(tool.err.find("volume_prep_tool: "), std::string::npos) << tool.err;
}
