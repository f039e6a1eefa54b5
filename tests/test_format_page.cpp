// The format's manual page, doc/quib.5.scd, against the code, so that the two cannot drift
// apart: every record's size and every field's offset and size that the page states must be
// the ones the records' static assertions in disk/records.h state, field for field; the
// banner's bytes must be the ones formatting writes; and every message of the check and of
// the load must stand on the page word for word: each piece of message text in the code is
// part of a message the page quotes, and damaged images make the programs print every message
// the page quotes, each line matching one of them.
#include "tests/support/test_support.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>

using namespace quib_test;

namespace {

struct Field {
    std::string name;
    uint64_t offset = 0;
    uint64_t size = 0;
};

struct Record {
    uint64_t size = 0;
    std::vector<Field> fields; // in offset order
};

using Layout = std::map<std::string, Record>;

// The layout that records.h asserts: `static_assert(sizeof(R) == N)` and
// `static_assert(offsetof(R, f) == N)`, records named through `using A = R;` under R. A
// field's size is the distance to the next field's offset, or to the end of the record:
// the records are packed.
Layout asserted_layout(const std::string& header)
{
    std::map<std::string, std::string> alias;
    const std::regex using_line(R"(using\s+(\w+)\s*=\s*(\w+)\s*;)");
    for (std::sregex_iterator it(header.begin(), header.end(), using_line), end; it != end; ++it)
        alias[(*it)[1]] = (*it)[2];
    auto full = [&alias](const std::string& name) {
        auto it = alias.find(name);
        return it == alias.end() ? name : it->second;
    };

    Layout layout;
    const std::regex size_line(R"(static_assert\(sizeof\((\w+)\)\s*==\s*(\d+)\))");
    for (std::sregex_iterator it(header.begin(), header.end(), size_line), end; it != end; ++it)
        layout[full((*it)[1])].size = std::stoull((*it)[2]);
    const std::regex offset_line(R"(static_assert\(offsetof\((\w+),\s*(\w+)\)\s*==\s*(\d+)\))");
    for (std::sregex_iterator it(header.begin(), header.end(), offset_line), end; it != end; ++it)
        layout[full((*it)[1])].fields.push_back({(*it)[2], std::stoull((*it)[3]), 0});
    for (auto it = layout.begin(); it != layout.end();) {
        Record& r = it->second;
        if (r.fields.empty()) { // a type without a layout of its own
            it = layout.erase(it);
            continue;
        }
        std::sort(r.fields.begin(), r.fields.end(),
                  [](const Field& a, const Field& b) { return a.offset < b.offset; });
        for (size_t i = 0; i < r.fields.size(); ++i)
            r.fields[i].size = (i + 1 < r.fields.size() ? r.fields[i + 1].offset : r.size) -
                               r.fields[i].offset;
        ++it;
    }
    return layout;
}

// The layout that the page states: inside its literal blocks, a line "RECORD (N bytes)"
// followed by rows "OFFSET SIZE FIELD" or "OFFSET SIZE FIELD[COUNT]".
Layout stated_layout(const std::string& page)
{
    Layout layout;
    const std::regex title(R"(^(\w+) \((\d+) bytes\)$)");
    const std::regex row(R"(^\s*(\d+)\s+(\d+)\s+(\w+)(\[\d+\])?\s*$)");
    std::istringstream lines(page);
    bool literal = false;
    Record* current = nullptr;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("```", 0) == 0) {
            literal = !literal;
            current = nullptr;
            continue;
        }
        if (!literal)
            continue;
        std::smatch m;
        if (std::regex_match(line, m, title)) {
            current = &layout[m[1]];
            current->size = std::stoull(m[2]);
        } else if (current && std::regex_match(line, m, row)) {
            current->fields.push_back({m[3], std::stoull(m[1]), std::stoull(m[2])});
        }
    }
    return layout;
}

// Every difference between what the code asserts and what the page states, one line each.
std::vector<std::string> differences(const Layout& asserted, const Layout& stated)
{
    std::vector<std::string> found;
    for (const auto& [name, record] : asserted) {
        auto it = stated.find(name);
        if (it == stated.end()) {
            found.push_back(name + ": not on the page");
            continue;
        }
        const Record& page = it->second;
        if (page.size != record.size)
            found.push_back(name + ": " + std::to_string(page.size) + " bytes on the page, " +
                            std::to_string(record.size) + " in the code");
        for (size_t i = 0; i < std::max(record.fields.size(), page.fields.size()); ++i) {
            if (i >= record.fields.size()) {
                found.push_back(name + "." + page.fields[i].name + ": only on the page");
                continue;
            }
            const Field& want = record.fields[i];
            if (i >= page.fields.size()) {
                found.push_back(name + "." + want.name + ": missing from the page");
                continue;
            }
            const Field& got = page.fields[i];
            if (got.name != want.name || got.offset != want.offset || got.size != want.size)
                found.push_back(name + "." + want.name + " at " + std::to_string(want.offset) +
                                ", " + std::to_string(want.size) + " bytes: the page states " +
                                got.name + " at " + std::to_string(got.offset) + ", " +
                                std::to_string(got.size) + " bytes");
        }
    }
    for (const auto& [name, record] : stated)
        if (!asserted.count(name))
            found.push_back(name + ": on the page, but records.h asserts no such record");
    return found;
}

std::string page_text() { return slurp(source_dir() + "/doc/quib.5.scd"); }
std::string header_text() { return slurp(source_dir() + "/disk/records.h"); }

} // namespace

TEST(FormatPage, StatesEveryRecordAndFieldAsTheCodeAssertsThem)
{
    const Layout asserted = asserted_layout(header_text());
    // The parse of the header sees every record the format stores, and what the compiler
    // knows of them.
    ASSERT_EQ(asserted.size(), 7u);
    EXPECT_EQ(asserted.at("File_System_Control_Information").fields.size(), 10u);
    EXPECT_EQ(asserted.at("Table_Entry").fields.back().offset, offsetof(Table_Entry, data_pointer));
    EXPECT_EQ(asserted.at("Table_Entry").fields.back().size, sizeof(Table_Entry::data_pointer));
    EXPECT_EQ(asserted.at("Volume_Boot_record").fields[4].size, sizeof(Volume_Boot_record::not_used));

    const std::vector<std::string> found = differences(asserted, stated_layout(page_text()));
    for (const std::string& d : found)
        ADD_FAILURE() << d;
}

// The comparison notices every kind of edit to one of the page's maps.
TEST(FormatPage, AnEditedMapIsCaught)
{
    struct Case {
        const char* what;
        const char* from;
        const char* to;
        const char* reported;
    };
    const Case cases[] = {
        {"an offset moved", "   272     8  next_free_sector", "   273     8  next_free_sector",
         "File_System_Control_Information.next_free_sector at 272"},
        {"a size changed", "   280     4  number_sectors", "   280     8  number_sectors",
         "Table_Entry.number_sectors at 280, 4 bytes"},
        {"a row dropped", "   454     8  vbr_LBA_address\n", "",
         "Volume_Boot_record.vbr_LBA_address"},
        {"a field renamed", "     4     1  partition_type", "     4     1  partition_kind",
         "Partition_Entry.partition_type"},
        {"a record's size", "Directory_Table (8192 bytes)", "Directory_Table (8194 bytes)",
         "Directory_Table: 8194 bytes on the page"},
        {"a record's name", "Master_Boot_record (512 bytes)", "Master_Boot_Record (512 bytes)",
         "Master_Boot_record: not on the page"},
    };
    const Layout asserted = asserted_layout(header_text());
    const std::string page = page_text();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t at = page.find(c.from);
        ASSERT_NE(at, std::string::npos) << "the page no longer holds: " << c.from;
        std::string edited = page;
        edited.replace(at, std::string(c.from).size(), c.to);
        const std::vector<std::string> found = differences(asserted, stated_layout(edited));
        ASSERT_FALSE(found.empty());
        EXPECT_NE(found.front().find(c.reported), std::string::npos) << found.front();
    }
}

TEST(FormatPage, StatesTheBannerFormattingWrites)
{
    // The rows of the banner's table, up to the end of its literal block: an offset, then up
    // to 16 bytes in hex.
    const std::regex row(R"(^\s*(\d+)  ((?:[0-9a-f]{2} )*[0-9a-f]{2})(  |$))");
    std::istringstream lines(page_text());
    std::string bytes;
    bool table = false;
    for (std::string line; std::getline(lines, line);) {
        table = table ? line.rfind("```", 0) != 0 : line.find("offset  bytes") != std::string::npos;
        std::smatch m;
        if (!table || !std::regex_search(line, m, row))
            continue;
        EXPECT_EQ(std::stoull(m[1]), bytes.size()) << line;
        std::istringstream hex(m[2]);
        for (unsigned byte; hex >> std::hex >> byte;)
            bytes += static_cast<char>(byte);
    }
    EXPECT_EQ(bytes, std::string(QUIB_BANNER, sizeof QUIB_BANNER)) << "the banner and its NUL";
}

namespace {

// The section of the page from the heading `heading` to the next heading of its level.
std::string page_section(const std::string& page, const std::string& heading)
{
    const size_t start = page.find("\n" + heading + "\n");
    if (start == std::string::npos)
        return "";
    const size_t end = page.find("\n# ", start + 1);
    return page.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The messages the page quotes in CHECKS: every paragraph that begins with a quote at the
// start of a line, up to the line that ends with one, its lines joined by a space; scdoc's
// escaped backslashes unescaped.
std::vector<std::string> quoted_messages(const std::string& page)
{
    std::vector<std::string> messages;
    std::istringstream lines(page_section(page, "# CHECKS"));
    std::string message;
    bool inside = false;
    for (std::string line; std::getline(lines, line);) {
        if (!inside && (line.empty() || line[0] != '"'))
            continue;
        message += (inside ? " " : "") + line;
        inside = message.size() < 2 || message.back() != '"';
        if (inside)
            continue;
        std::string text = message.substr(1, message.size() - 2);
        for (size_t at = 0; (at = text.find("\\\\", at)) != std::string::npos; ++at)
            text.erase(at, 1);
        messages.push_back(text);
        message.clear();
    }
    return messages;
}

// What each placeholder of the page stands for.
const std::map<std::string, std::string> PLACEHOLDERS = {
    {"N", "[0-9]+"}, {"M", "[0-9]+"}, {"K", "[0-9]+"}, {"S", "[0-9]+"}, {"T", "[0-9]+"},
    {"E", "[0-9]+"}, {"B", "[0-9]+"}, {"C", "[0-9]+"}, {"X", "[0-9]+"}, {"Y", "[0-9]+"},
    {"Z", "[0-9]+"}, {"N+1", "[0-9]+"}, {"PATH", ".+"}, {"DIRECTORY", ".+"}, {"OWNER", ".+"},
    {"ANCESTOR", ".+"}, {"EARLIER", ".+"}, {"IMAGE", ".+"}, {"PROBLEM", ".+"}, {"reason", ".+"},
};
const std::regex PLACEHOLDER(R"(_([A-Z][A-Z0-9+]*|reason)_)");

// The message as a pattern a printed line must match whole; `unknown` receives placeholders
// the table above does not know.
std::regex pattern_of(const std::string& message, std::vector<std::string>& unknown)
{
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    std::string pattern;
    size_t at = 0;
    for (std::sregex_iterator it(message.begin(), message.end(), PLACEHOLDER), end; it != end;
         ++it) {
        pattern += std::regex_replace(message.substr(at, it->position() - at), special, "\\$&");
        const auto known = PLACEHOLDERS.find((*it)[1]);
        if (known == PLACEHOLDERS.end())
            unknown.push_back((*it)[0]);
        pattern += known == PLACEHOLDERS.end() ? "" : "(" + known->second + ")";
        at = it->position() + it->length();
    }
    pattern += std::regex_replace(message.substr(at), special, "\\$&");
    return std::regex(pattern);
}

// The counts the programs print in the singular, as the page names them, and their plurals.
const std::pair<const char*, const char*> SINGULARS[] = {
    {"1 file", "1 files"},       {"1 directory", "1 directories"}, {"1 data block", "1 data blocks"},
    {"1 warning", "1 warnings"}, {"1 problem", "1 problems"},      {"1 block lay", "1 blocks lay"},
    {"1 more problem", "1 more problems"},
};

// A printed line with its counts of one made plural, as the page quotes every message.
std::string in_plural(std::string line)
{
    for (const auto& [one, many] : SINGULARS) {
        const std::string word(one);
        for (size_t at = 0; (at = line.find(word, at)) != std::string::npos; at += word.size()) {
            const size_t after = at + word.size();
            const bool whole = (at == 0 || !std::isdigit(static_cast<unsigned char>(line[at - 1]))) &&
                               (after == line.size() || !std::isalpha(static_cast<unsigned char>(line[after])));
            if (whole) {
                line.replace(at, word.size(), many);
                at += std::string(many).size() - word.size();
            }
        }
    }
    return line;
}

// The string literals of C++ source text, with adjacent ones joined and escapes undone;
// comments, character literals and #include lines are passed over.
std::vector<std::string> string_literals(const std::string& code)
{
    std::vector<std::string> literals;
    size_t last_end = std::string::npos;
    for (size_t i = 0; i < code.size();) {
        if (code.compare(i, 2, "//") == 0 || code.compare(i, 8, "#include") == 0) {
            i = code.find('\n', i);
            if (i == std::string::npos)
                break;
            continue;
        }
        if (code.compare(i, 2, "/*") == 0) {
            i = code.find("*/", i);
            i = i == std::string::npos ? code.size() : i + 2;
            continue;
        }
        const char quote = code[i];
        if (quote != '"' && quote != '\'') {
            ++i;
            continue;
        }
        std::string text;
        size_t j = i + 1;
        for (; j < code.size() && code[j] != quote; ++j) {
            if (code[j] != '\\') {
                text += code[j];
                continue;
            }
            const char next = code[++j];
            text += next == 'n' ? '\n' : next == 't' ? '\t' : next == '0' ? '\0' : next;
        }
        if (quote == '"') {
            const bool adjacent =
                last_end != std::string::npos &&
                code.find_first_not_of(" \t\n", last_end) == i;
            if (adjacent)
                literals.back() += text;
            else
                literals.push_back(text);
            last_end = j + 1;
        }
        i = j + 1;
    }
    return literals;
}

// The part of `text` from `from` on to the end of the function that begins there.
std::string function_from(const std::string& text, const std::string& from)
{
    const size_t start = text.find(from);
    if (start == std::string::npos)
        return "";
    const size_t end = text.find("\n}\n", start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The load in disk/image.cpp: from the texts its refusals begin with to its end.
std::string load_of(const std::string& image)
{
    const size_t start = image.find("const std::string NOT_QUIB");
    const size_t end = image.find("\n}\n", image.find("int quib_disk_load_disk("));
    return start == std::string::npos || end == std::string::npos ? ""
                                                                  : image.substr(start, end - start);
}

} // namespace

// Every piece of message text in the code of the check, the load, the check's summary and
// quibfs's refusal of a damaged image is part of a message that the page quotes.
TEST(FormatPage, QuotesEveryPieceOfMessageTextInTheCode)
{
    const std::vector<std::string> messages = quoted_messages(page_text());
    ASSERT_GT(messages.size(), 50u) << "the page's messages were not found";
    const auto source = [](const char* file) { return slurp(source_dir() + "/" + file); };
    const std::string image = source("disk/image.cpp");
    const std::string check_commands = source("tools/check_commands.cpp");
    const std::pair<std::string, std::string> regions[] = {
        {"rescue/check.cpp", source("rescue/check.cpp")},
        {"the load in disk/image.cpp", load_of(image)},
        {"find_counter_conflict in disk/lookup.cpp",
         function_from(source("disk/lookup.cpp"), "int find_counter_conflict(")},
        {"the summary in tools/check_commands.cpp",
         function_from(check_commands, "std::string plural(") +
             function_from(check_commands, "void print_summary(") +
             function_from(check_commands, "void print_warnings(")},
        {"damage_found in mount/program.cpp, with the way out it and the load name",
         function_from(source("mount/program.cpp"), "std::string damage_found(") +
             function_from(image, "std::string quib_disk_damage_way_out(")},
    };
    size_t pieces = 0;
    for (const auto& [where, code] : regions) {
        SCOPED_TRACE(where);
        const std::vector<std::string> literals = string_literals(code);
        EXPECT_GT(literals.size(), 3u) << "the code was not found";
        for (const std::string& piece : literals) {
            if (piece.find('%') != std::string::npos || piece == "/")
                continue; // a printf format, or the separator paths are joined with
            ++pieces;
            const bool quoted = std::any_of(messages.begin(), messages.end(), [&](const std::string& m) {
                return m.find(piece) != std::string::npos;
            });
            EXPECT_TRUE(quoted) << "not in any message the page quotes: \"" << piece << "\"";
        }
    }
    EXPECT_GT(pieces, 100u);
}

namespace {

// /a (file), /b (file), /d (directory) holding /d/x (file), on a 4 MiB disk image: the
// control sector at 4096, the master table at 4097; /a's block at 4113, /b's at 4121, /d's
// table at 4129, /d/x's block at 4145; next free sector 4153, next id 5.
void make_tree(const std::string& image)
{
    format_and_load(image, '1', 4);
    for (const char* p : {"/a", "/b", "/d"})
        ASSERT_EQ(quib_disk_create_entry(p, p[1] == 'd' ? ENTRY_DIRECTORY : ENTRY_FILE), 0);
    ASSERT_EQ(quib_disk_create_entry("/d/x", ENTRY_FILE), 0);
}

// Rewrites the entry that `path` names through `change`.
void change_entry(const char* path, const std::function<void(Table_Entry&)>& change)
{
    quib_file f{};
    ASSERT_EQ(quib_disk_getattr(&f, path), 1) << path;
    Table_Entry e = read_entry_from_image(f.table_entry_sector_index);
    change(e);
    ASSERT_EQ(write_data_to_disk(f.table_entry_sector_index, 1, &e), 512);
}

// Writes the control sector with `change` made to it.
void change_fsci(const std::function<void(FSCI&)>& change)
{
    FSCI f = p_control.fsci;
    change(f);
    ASSERT_EQ(write_data_to_disk(p_control.fsci_sector, 1, &f), 512);
}

// The messages a damaged image makes the programs print: the check's lines (problems,
// warnings, the summary) or its refusal, the refusal of an open for writing, and (with
// `mount`) quibfs's refusal.
struct Damage {
    const char* what;
    std::function<void(const std::string& image)> spoil; // on the loaded image
    bool mount = false;
};

std::vector<std::string> printed_for(const Damage& d)
{
    Temp_Dir dir;
    const std::string image = dir / "Korvel.img";
    std::vector<std::string> lines;
    quib_print_table_index = false; // the lookup's lines of every table read
    make_tree(image);
    d.spoil(image);
    reset_controller();
    quib_print_table_index = true;
    std::string problem;
    if (open_and_load(image, &problem) != 1 && !problem.empty())
        lines.push_back(problem);
    reset_controller();

    Tool_Runner tool(dir);
    const int status = tool({"check", "Korvel.img"});
    EXPECT_TRUE(status == 0 || status == 4 || status == 8) << status << tool.err;
    std::istringstream out(tool.out);
    for (std::string line; std::getline(out, line);)
        lines.push_back(line);
    const std::string refused = "volume_prep_tool: Korvel.img: ";
    if (!tool.err.empty()) {
        EXPECT_EQ(tool.err.rfind(refused, 0), 0u) << tool.err;
        lines.push_back(tool.err.substr(refused.size(), tool.err.size() - refused.size() - 1));
    }
    if (d.mount) {
        std::filesystem::create_directories(dir / "mnt");
        EXPECT_EQ(run_program({quibfs_binary(), "-f", dir / "mnt"}, dir.path(), dir / "out",
                              dir / "err", 20),
                  1);
        const std::string err = slurp(dir / "err");
        const std::string prefix = "quibfs: Korvel.img: ";
        EXPECT_EQ(err.rfind(prefix, 0), 0u) << err;
        lines.push_back(err.substr(prefix.size(), err.size() - prefix.size() - 1));
    }
    return lines;
}

void resize(const std::string& image, uint64_t sectors)
{
    std::filesystem::resize_file(image, sectors * SECTOR_SIZE);
}

} // namespace

// Damaged images make the programs print every message the page quotes, and nothing else.
TEST(FormatPage, QuotesEveryMessageTheChecksAndTheLoadPrint)
{
    const Damage damages[] = {
        {"none", [](const std::string&) {}},
        {"counters and the partition's end past the image, the partition entry past it too",
         [](const std::string& image) {
             change_fsci([](FSCI& f) {
                 f.this_partition_offset_on_disk = 77;
                 f.last_sector_index_on_partition = 9000;
                 f.next_free_sector = 8200;
                 f.next_uniqe_id = 3;
             });
             const uint32_t past = 8192 - 2048 + 100;
             write_bytes(image, 446 + offsetof(Partition_Entry, number_of_sectors), &past, 4);
         }},
        {"a master_table_index four sectors on",
         [](const std::string&) { change_fsci([](FSCI& f) { f.master_table_index = 4101; }); }},
        {"sector size, the partition's end below the tree",
         [](const std::string&) {
             change_fsci([](FSCI& f) {
                 f.sector_size_on_disk = 4096;
                 f.last_sector_index_on_partition = 4140;
             });
         }},
        {"next free sector inside a table",
         [](const std::string&) { change_fsci([](FSCI& f) { f.next_free_sector = 4130; }); }},
        {"next free sector inside a block",
         [](const std::string&) { change_fsci([](FSCI& f) { f.next_free_sector = 4150; }); }},
        {"every id 0, and the next one",
         [](const std::string&) {
             for (const char* p : {"/a", "/b", "/d", "/d/x"})
                 change_entry(p, [](Table_Entry& e) { e.file_id = 0; });
             change_fsci([](FSCI& f) { f.next_uniqe_id = 0; });
         }},
        {"the image ends inside the master table",
         [](const std::string& image) { resize(image, 4100); }},
        {"next free sector inside the master table",
         [](const std::string&) { change_fsci([](FSCI& f) { f.next_free_sector = 4100; }); }},
        {"cut short before a table", [](const std::string& image) { resize(image, 4140); }},
        {"cut short before a block", [](const std::string& image) { resize(image, 4150); }},
        {"no partition of type 0x18",
         [](const std::string& image) {
             const uint8_t other = 0x83;
             write_bytes(image, 446 + offsetof(Partition_Entry, partition_type), &other, 1);
         }},
        {"an empty file", [](const std::string& image) { resize(image, 0); }},
        {"100 bytes",
         [](const std::string& image) { std::filesystem::resize_file(image, 100); }},
        {"no control sector",
         [](const std::string&) {
             change_fsci([](FSCI& f) {
                 f.sector_size_on_disk = 4096;
                 f.this_partition_offset_on_disk = 77;
                 f.master_table_index = 4101;
             });
         }},
        {"blocks outside and shared, a directory's size and pointers, a file too large",
         [](const std::string&) {
             change_entry("/a", [](Table_Entry& e) { e.data_pointer[3] = 9000; });
             change_entry("/b", [](Table_Entry& e) { e.data_pointer[0] = 4113; });
             change_entry("/d", [](Table_Entry& e) {
                 e.file_size = 12;
                 e.data_pointer[4] = 4200;
             });
             change_entry("/d/x", [](Table_Entry& e) { e.file_size = MAX_FILE_SIZE + 1; });
         },
         true},
        {"a table over a file's block",
         [](const std::string&) {
             change_entry("/b", [](Table_Entry& e) { e.data_pointer[1] = 4133; });
         }},
        {"a table outside the allocated area",
         [](const std::string&) {
             change_entry("/d", [](Table_Entry& e) { e.data_pointer[0] = 100; });
         }},
        {"a shared table and a cycle",
         [](const std::string&) {
             ASSERT_EQ(quib_disk_create_entry("/e", ENTRY_DIRECTORY), 0);
             change_entry("/e", [](Table_Entry& e) { e.data_pointer[0] = 4129; });
             change_entry("/b", [](Table_Entry& e) {
                 e.entry_kind = ENTRY_DIRECTORY;
                 e.file_size = DIRECTORY_SIZE;
                 e.data_pointer[0] = 4097;
             });
         }},
        {"a rename cut short, an unknown kind, a wrong own sector",
         [](const std::string&) {
             Table_Entry a = read_entry_from_image(4097);
             std::strcpy(a.filename, "a2");
             a.table_entry_sector_index = 4097 + 4;
             ASSERT_EQ(write_data_to_disk(4097 + 4, 1, &a), 512);
             change_entry("/d/x", [](Table_Entry& e) { e.entry_kind = 7; });
             change_entry("/b", [](Table_Entry& e) { e.table_entry_sector_index = 5; });
         }},
        {"names: empty, \"..\", without NUL, twice",
         [](const std::string&) {
             ASSERT_EQ(quib_disk_create_entry("/c", ENTRY_FILE), 0);
             change_entry("/a", [](Table_Entry& e) { std::memset(e.filename, 0, NAME_FIELD); });
             change_entry("/b", [](Table_Entry& e) { std::strcpy(e.filename, ".."); });
             change_entry("/d/x", [](Table_Entry& e) { std::memset(e.filename, 'n', NAME_FIELD); });
             change_entry("/c", [](Table_Entry& e) { std::strcpy(e.filename, "d"); });
         }},
        {"an id twice, free slots with names",
         [](const std::string&) {
             change_entry("/b", [](Table_Entry& e) { e.file_id = 3; });
             put_entry(4097, 7, "a", ENTRY_EMPTY);
             put_entry(4097, 9, "gone", ENTRY_EMPTY);
         }},
    };
    std::vector<std::pair<std::string, std::string>> printed; // damage, line
    for (const Damage& d : damages)
        for (const std::string& line : printed_for(d))
            printed.emplace_back(d.what, line);
    // Errors of the image file itself, as the load meets them.
    {
        Temp_Dir dir;
        write_file(dir / "k.img", std::vector<char>(4 << 20, '\0'));
        std::string problem;
        reset_controller();
        disk = Image_File::adopt(::open((dir / "k.img").c_str(), O_WRONLY | O_CLOEXEC), true);
        EXPECT_NE(quib_disk_load_disk(&problem), 1);
        printed.emplace_back("an image that cannot be read", problem);
        reset_controller();
        disk = Image_File::adopt(-1, false);
        EXPECT_NE(quib_disk_load_disk(&problem), 1);
        printed.emplace_back("an image that cannot be sized", problem);
        reset_controller();
    }

    const std::vector<std::string> messages = quoted_messages(page_text());
    std::vector<std::regex> patterns;
    for (const std::string& m : messages) {
        std::vector<std::string> unknown;
        patterns.push_back(pattern_of(m, unknown));
        for (const std::string& u : unknown)
            ADD_FAILURE() << "a placeholder this test does not know: " << u << " in " << m;
    }
    std::vector<bool> met(messages.size(), false);
    for (const auto& [what, line] : printed) {
        const std::string plural = in_plural(line);
        bool matched = false;
        for (size_t i = 0; i < messages.size(); ++i)
            if (std::regex_match(plural, patterns[i]))
                matched = met[i] = true;
        EXPECT_TRUE(matched) << what << ": the page quotes no such message: " << line;
    }
    // Only a read error of a sector inside the file prints these.
    const std::set<std::string> unmet_allowed = {
        "cannot read the control sector", "cannot read the master table",
        "_PATH_: cannot read its table at sector _N_"};
    for (size_t i = 0; i < messages.size(); ++i) {
        if (unmet_allowed.count(messages[i]))
            continue;
        EXPECT_TRUE(met[i]) << "no damage printed: " << messages[i];
    }
    for (const std::string& m : unmet_allowed)
        EXPECT_NE(std::find(messages.begin(), messages.end(), m), messages.end())
            << "no longer on the page: " << m;
    // The page names the singular forms the comparison above makes plural.
    std::string flowing = page_section(page_text(), "# CHECKS");
    flowing = std::regex_replace(flowing, std::regex("\\s+"), " ");
    for (const auto& [one, many] : SINGULARS)
        EXPECT_NE(flowing.find("\"" + std::string(one)), std::string::npos)
            << "the page does not name the singular \"" << one << "\"";
}

