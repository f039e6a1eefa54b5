// volume_prep_tool stat: every stored field of one entry (the root: the control sector), as
// text and as JSON, on sound and damaged images.
#include "tests/support/test_support.h"
#include "tests/support/tree_calls.h"

#include <cstring>
#include <functional>
#include <sstream>
#include <nlohmann/json.hpp>

using namespace quib_test;

namespace {

// Images are 4 MiB disk images: the control sector at 4096, the master table at 4097..4112,
// the free area from 4113 on.
constexpr quib_sector_offset MASTER = 4097;
constexpr quib_sector_offset FIRST_FREE = 4113;

// Rewrites the stored entry of `path` in the loaded image through `edit`.
void edit_entry(const std::string& path, const std::function<void(Table_Entry&)>& edit)
{
    quib_file f{};
    ASSERT_EQ(look_up(path, f), 1) << path;
    Table_Entry e = read_entry_from_image(f.table_entry_sector_index);
    edit(e);
    ASSERT_EQ(write_data_to_disk(f.table_entry_sector_index, 1, &e), int{SECTOR_SIZE});
}

// /f: 100 bytes, then grown by truncation to 3 blocks and 10 bytes: its first block is the
// one it got at creation, blocks 1 to 3 are holes.
void file_with_holes()
{
    ASSERT_EQ(create("/f", ENTRY_FILE), 0);
    put_text("/f", std::string(100, 'x'));
    quib_file f{};
    ASSERT_EQ(look_up("/f", f), 1);
    ASSERT_GE(quib_disk_truncate_file(&f, 3 * 4096 + 10), 0);
}

// /d holds 16 files.
void full_directory()
{
    ASSERT_EQ(create("/d", ENTRY_DIRECTORY), 0);
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(create("/d/" + std::to_string(i), ENTRY_FILE), 0);
}

// /bad: a file whose reserved fields are set, whose own-sector field is wrong and whose
// block 2 lies past the image.
void damaged_file()
{
    ASSERT_EQ(create("/bad", ENTRY_FILE), 0);
    edit_entry("/bad", [](Table_Entry& e) {
        e.file_size = 3 * 4096;
        e.ext_file_data = 7;
        e.number_sectors = 3;
        e.extra_control_bits1 = 0x5a;
        e.extra_control_bits3 = 0xff;
        e.table_entry_sector_index = 99;
        e.data_pointer[2] = 1u << 30;
    });
}

// /u: an entry of a kind this project never writes; what its pointers reach is not known.
void unknown_kind()
{
    ASSERT_EQ(create("/u", ENTRY_FILE), 0);
    edit_entry("/u", [](Table_Entry& e) { e.entry_kind = 7; });
}

// /dd: a directory whose table pointer lies outside the allocated area; /dd/x cannot be
// reached.
void damaged_directory()
{
    ASSERT_EQ(create("/dd", ENTRY_DIRECTORY), 0);
    edit_entry("/dd", [](Table_Entry& e) { e.data_pointer[0] = 5; });
}

// The control sector names the wrong place for itself, and its banner holds a byte that is
// not UTF-8 and an escape sequence.
void damaged_control_sector()
{
    ASSERT_EQ(create("/a", ENTRY_FILE), 0);
    FSCI f = read_fsci_from_image();
    f.this_partition_offset_on_disk = 77;
    std::memset(f.filesystem_information, 0, sizeof f.filesystem_information);
    std::memcpy(f.filesystem_information, "\xff\x1b[31m", 6);
    ASSERT_EQ(write_data_to_disk(4096, 1, &f), int{SECTOR_SIZE});
}

// A directory named "é" holding a file whose name holds a tab, an escape sequence and a
// byte that is not UTF-8.
const std::string HOSTILE = "a\tb\x1b[31m\xff";
void hostile_names()
{
    ASSERT_EQ(create("/\xc3\xa9", ENTRY_DIRECTORY), 0);
    ASSERT_EQ(create("/\xc3\xa9/" + HOSTILE, ENTRY_FILE), 0);
}

struct Case {
    const char* what;
    void (*make)();
    std::string path;
    int status;
    // JSON pointer -> value the --json output must hold there.
    std::vector<std::pair<std::string, nlohmann::json>> json;
    // Lines or parts of lines the text output must hold.
    std::vector<std::string> text;
};

const Case CASES[] = {
    {"a file with holes", file_with_holes, "/f", 0,
     {{"/kind", "file"},
      {"/entry_kind", 1},
      {"/file_size", 12298},
      {"/file_id", 1},
      {"/entry_sector", MASTER},
      {"/slot", 0},
      {"/table_entry_sector_index", MASTER},
      {"/data_pointer/0/sector", FIRST_FREE},
      {"/data_pointer/0/last_sector", FIRST_FREE + 7},
      {"/data_pointer/0/first_byte", 0},
      {"/data_pointer/0/last_byte", 4095},
      {"/data_pointer/1/sector", 0},
      {"/data_pointer/1/hole", true},
      {"/data_pointer/1/first_byte", 4096},
      {"/data_pointer/3/hole", true},
      {"/data_pointer/3/last_byte", 12297},
      {"/data_pointer/4", {{"sector", 0}}},
      {"/data_pointer/26", {{"sector", 0}}},
      {"/problems", nlohmann::json::array()}},
     {"data_pointer[0]: " + std::to_string(FIRST_FREE) + ": sectors 4113-4120, bytes 0-4095\n",
      "data_pointer[1]: 0: a hole, bytes 4096-8191 read as zeros\n",
      "data_pointer[3]: 0: a hole, bytes 12288-12297 read as zeros\n",
      "data_pointer[26]: 0\n", "entry_kind: 1 (file)\n"}},
    {"a full directory", full_directory, "/d", 0,
     {{"/kind", "directory"},
      {"/file_size", 8192},
      {"/directory_table/first_sector", FIRST_FREE},
      {"/directory_table/last_sector", FIRST_FREE + 15},
      {"/directory_table/slots_in_use", 16},
      {"/data_pointer/0/sector", FIRST_FREE},
      {"/data_pointer/1", {{"sector", 0}}}},
     {"directory table: sectors 4113-4128, 16 of 16 slots in use\n",
      "data_pointer[0]: 4113: its table, sectors 4113-4128\n"}},
    {"the root", full_directory, "/", 0,
     {{"/fsci/sector", 4096},
      {"/fsci/master_table_index", MASTER},
      {"/fsci/this_partition_offset_on_disk", 4096},
      // /d's table, then one block for each of its 16 files.
      {"/fsci/next_free_sector", FIRST_FREE + 16 + 16 * 8},
      {"/fsci/next_uniqe_id", 18},
      {"/fsci/sector_size_on_disk", 512},
      {"/master_table/first_sector", MASTER},
      {"/master_table/slots_in_use", 1},
      {"/problems", nlohmann::json::array()}},
     {"control sector:", "next_uniqe_id:", "master table:", "sectors 4097-4112, 1 of 16 slots in use\n"}},
    {"a damaged file entry", damaged_file, "/bad", 0,
     {{"/ext_file_data", 7},
      {"/number_sectors", 3},
      {"/extra_control_bits1", 0x5a},
      {"/extra_control_bits2", 0},
      {"/extra_control_bits3", 0xff},
      {"/table_entry_sector_index", 99},
      {"/entry_sector", MASTER},
      {"/data_pointer/2/sector", 1u << 30},
      {"/data_pointer/2/problem", "sector 1073741824 lies outside the allocated area"},
      {"/problems/0", "/bad (slot 0): records its own sector as 99 but lies at 4097"},
      {"/problems/1", "/bad block 2: sector 1073741824 lies outside the allocated area"}},
     {"extra_control_bits1: 0x5a\n", "extra_control_bits3: 0xff\n",
      "table_entry_sector_index: 99 (not its own sector)\n",
      "bytes 8192-12287; sector 1073741824 lies outside the allocated area\n",
      "problem: /bad (slot 0): records its own sector as 99 but lies at 4097\n"}},
    {"an entry of unknown kind", unknown_kind, "/u", 0,
     {{"/entry_kind", 7},
      {"/kind", "unknown"},
      {"/data_pointer/0", {{"sector", FIRST_FREE}}},
      {"/problems/0", "/u (slot 0): unknown entry kind 7"}},
     {"entry_kind: 7 (unknown)\n", "data_pointer[0]: 4113\n"}},
    {"a directory whose table pointer is damaged", damaged_directory, "/dd", 0,
     {{"/kind", "directory"},
      {"/directory_table/first_sector", 5},
      {"/directory_table/unread",
       "not read: it lies outside the allocated area or cannot be read"},
      {"/problems/0", "/dd: table at sector 5 lies outside the allocated area"}},
     {"directory table: sectors 5-20, not read: it lies outside the allocated area"}},
    {"a path through a damaged directory", damaged_directory, "/dd/x", 1, {}, {}},
    {"a missing path", damaged_directory, "/nothing", 1, {}, {}},
    {"the root of a damaged control sector", damaged_control_sector, "/", 0,
     {{"/fsci/this_partition_offset_on_disk", 77},
      {"/fsci/filesystem_information", "\xef\xbf\xbd\x1b[31m"}, // U+FFFD for the stray byte
      {"/problems/0", "control sector: records its own place as sector 77 but lies at sector 4096"}},
     {"this_partition_offset_on_disk: 77\n", "filesystem_information: \\377\\033[31m\n",
      "problem: control sector: records its own place"}},
    {"names with escapes", hostile_names, "/\xc3\xa9/" + HOSTILE, 0,
     {{"/path", "/\xc3\xa9/a\\tb\\033[31m\\377"}, {"/filename", "a\\tb\\033[31m\\377"}},
     {"filename: a\\tb\\033[31m\\377\n", "path: /\xc3\xa9/a\\tb\\033[31m\\377\n"}},
};

} // namespace

TEST(ToolStat, ShowsEveryStoredFieldAsTextAndJson)
{
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.what);
        Temp_Dir dir;
        const std::string img = dir / "k.img";
        format_and_load(img, '1', 4);
        c.make();
        reset_controller();
        if (testing::Test::HasFatalFailure())
            return;

        Tool_Runner tool(dir);
        ASSERT_EQ(tool({"stat", img, c.path, "--json"}), c.status) << tool.err;
        if (c.status != 0) {
            EXPECT_EQ(tool.out, "");
            EXPECT_EQ(tool.err.rfind("volume_prep_tool: " + c.path + ": ", 0), 0u) << tool.err;
            continue;
        }
        const nlohmann::json j = nlohmann::json::parse(tool.out);
        for (const auto& [pointer, value] : c.json)
            EXPECT_EQ(j.value(nlohmann::json::json_pointer(pointer), nlohmann::json()), value)
                << pointer;
        if (c.path != "/") {
            EXPECT_EQ(j["data_pointer"].size(), DATA_POINTERS);
        }

        ASSERT_EQ(tool({"stat", img, c.path}), 0) << tool.err;
        // Values are aligned in one column; compared with one space after each label.
        std::string text;
        std::istringstream lines(tool.out);
        for (std::string line; std::getline(lines, line);) {
            const size_t colon = line.find(':');
            const size_t value = line.find_first_not_of(' ', colon + 1);
            text += colon == std::string::npos || value == std::string::npos
                        ? line
                        : line.substr(0, colon + 1) + " " + line.substr(value);
            text += '\n';
        }
        for (const std::string& part : c.text)
            EXPECT_NE(text.find(part), std::string::npos) << part << "\nin:\n" << tool.out;
        // A name can never drive the terminal.
        EXPECT_EQ(tool.out.find('\x1b'), std::string::npos);
    }
}
