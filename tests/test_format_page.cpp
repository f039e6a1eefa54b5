// The format's manual page, doc/quib.5.scd, against disk/records.h: every record's size and
// every field's offset and size that the page states must be the ones the records' static
// assertions state, field for field, so that the page and the code cannot drift apart.
#include "tests/support/test_support.h"

#include <algorithm>
#include <map>
#include <regex>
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
