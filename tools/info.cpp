// volume_prep_tool's info and stat: what an image is and holds, and every stored field of one
// entry or of the control sector, for people (aligned) or scripts (JSON, keyed by the field
// names of quib(5)).
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "disk/names.h"
#include "rescue/check.h"
#include "rescue/unreferenced.h"
#include "tools/commands.h"
#include "tools/tool_support.h"

namespace {

// Builds two read-only reports: one on a whole image, one on a single entry or the root. Each
// command loads the image into the driver's shared state (`disk`, `p_control`), runs the check
// into a Check_Report, gathers and prints, and closes the image last. That order matters because
// the helpers read the shared state, some of them while printing. Figures go first into plain
// structs such as this one, Table_View and Pointer_View, and the text and the JSON are both made
// from those, so the two forms agree.
struct Image_Info {
    std::string kind;           // "disk" or "partition"
    uint64_t partition_first = 0;
    uint64_t partition_sectors = 0;
    uint64_t image_bytes = 0;
    uint64_t bytes_total = 0;   // behind the control sector, up to the partition's end
    uint64_t bytes_handed_out = 0;
    uint64_t bytes_free = 0;
};

// Combines the loaded control sector with the partition table in sector 0. Free space is a
// high-water figure: every sector below next_free_sector counts as handed out, even one that no
// entry references any more. Those are reported apart, by reusable_sectors.
Image_Info describe_image()
{
    Image_Info info;
    const int64_t size = disk->size();
    // A negative size would turn into a huge number in the unsigned field, so it is stored as 0.
    info.image_bytes = size > 0 ? static_cast<uint64_t>(size) : 0;
    const uint64_t image_sectors = info.image_bytes / SECTOR_SIZE;
    const quib_sector_offset fsci = p_control.fsci_sector;
    // The load found the control sector 2048 sectors into the partition.
    info.partition_first = fsci - VBR_AREA_SECTORS;
    Master_Boot_record mbr{};
    read_data_from_disk(0, 1, &mbr);
    // A bare partition is the assumption, with the whole image as its length, until a partition
    // table proves otherwise.
    info.kind = "partition";
    info.partition_sectors = image_sectors;
    if (mbr.mbr_signature == MBR_SIGNATURE) {
        // The signature alone does not make the image a disk, since the boot sector of a bare
        // partition can end in the same bytes. An entry of the quib type is needed too, and the
        // first one found supplies the length.
        for (const Partition_Entry& e : mbr.partitions)
            if (e.partition_type == QUIB_PARTITION_TYPE) {
                info.kind = "disk";
                info.partition_sectors = e.number_of_sectors;
                break;
            }
    }
    const FSCI& f = p_control.fsci;
    // Counts the sectors after the control sector and before `end`, which is itself not counted.
    // With the control sector at 2048 and `end` at 2148 that is 2148 - 2048 - 1 = 99. An `end` at
    // or before the first sector behind the control sector gives 0, where the plain subtraction
    // could wrap.
    auto behind = [fsci](uint64_t end) { return end > fsci + 1 ? end - fsci - 1 : 0; };
    const uint64_t last = f.last_sector_index_on_partition;
    info.bytes_total = behind(last) * SECTOR_SIZE;
    // A damaged next_free_sector may lie past the partition's end; capping it at `last` keeps the
    // sectors handed out from exceeding the total that they are subtracted from below.
    info.bytes_handed_out = behind(std::min(f.next_free_sector, last)) * SECTOR_SIZE;
    info.bytes_free = info.bytes_total - info.bytes_handed_out;
    return info;
}

// The banner up to its NUL (at most the 256 bytes of the field).
std::string banner()
{
    const char* text = p_control.fsci.filesystem_information;
    return std::string(text, strnlen(text, sizeof p_control.fsci.filesystem_information));
}

// The control sector's numeric fields, in the order of the record.
std::vector<std::pair<const char*, uint64_t>> fsci_numbers()
{
    // Text and JSON both walk this list, so a field added here shows up in both. The names double
    // as JSON keys, which scripts depend on.
    const FSCI& f = p_control.fsci;
    return {{"master_table_index", f.master_table_index},
            {"this_partition_offset_on_disk", f.this_partition_offset_on_disk},
            {"next_free_sector", f.next_free_sector},
            {"next_uniqe_id", f.next_uniqe_id},
            {"next_sector_reuse_pointer", f.next_sector_reuse_pointer},
            {"last_sector_index_on_partition", f.last_sector_index_on_partition},
            {"maximum_sectors_on_disk", f.maximum_sectors_on_disk},
            {"sector_size_on_disk", f.sector_size_on_disk}};
}

// Every field of the control sector and where it lies, as JSON.
nlohmann::ordered_json fsci_json()
{
    // ordered_json keeps keys in the order of insertion, so the document follows the record; the
    // plain json type would sort them by name.
    nlohmann::ordered_json j;
    j["sector"] = p_control.fsci_sector;
    j["filesystem_information"] = banner();
    for (const auto& [name, value] : fsci_numbers())
        j[name] = value;
    return j;
}

// Prints one JSON document. Names and the banner are bytes: any that are not UTF-8 show as
// U+FFFD rather than break the document.
void print_document(const nlohmann::ordered_json& j)
{
    // Indents by two spaces and leaves valid non-ASCII characters unescaped. Under the default
    // error handler, dump would throw at the first byte that is not UTF-8.
    std::printf("%s\n", j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}

using Rows = std::vector<std::pair<std::string, std::string>>;

// The same as rows of text: where it lies, then every field, the banner escaped.
void add_fsci_rows(Rows& rows)
{
    rows.emplace_back("control sector", std::to_string(p_control.fsci_sector));
    rows.emplace_back("filesystem_information", shown_text(banner()));
    for (const auto& [name, value] : fsci_numbers())
        rows.emplace_back(name, std::to_string(value));
}

// "label:  value" lines, every value in the same column.
void print_rows(const Rows& rows)
{
    // The longest label must be known before the first line is printed, hence two passes over the
    // rows.
    size_t width = 0;
    for (const auto& [label, value] : rows)
        width = std::max(width, label.size());
    // The colon is padded together with the label, which is why the width grows by one. If the
    // longest label has 10 characters, each label takes 11, two spaces follow, and the values
    // start in column 14.
    for (const auto& [label, value] : rows)
        std::printf("%-*s  %s\n", static_cast<int>(width + 1), (label + ":").c_str(),
                    value.c_str());
}

// Sectors below the next free sector that no entry references: what --reuse and a reusing
// mount (the default) hand out again.
uint64_t reusable_sectors()
{
    uint64_t sectors = 0;
    // If the count fails, whatever was summed so far is dropped and 0 is shown, so the rest of the
    // report still prints.
    return quib_disk_count_unreferenced(sectors) == 0 ? sectors : 0;
}

// Needs the image still open: fsci_json and reusable_sectors read the loaded state, not the
// arguments.
void print_json(const std::string& image, const Image_Info& info, const Check_Report& report)
{
    nlohmann::ordered_json j;
    j["image"] = image;
    j["kind"] = info.kind;
    j["image_bytes"] = info.image_bytes;
    j["partition"] = {{"first_sector", info.partition_first},
                      {"sectors", info.partition_sectors}};
    j["fsci"] = fsci_json();
    j["bytes"] = {{"total", info.bytes_total},
                  {"handed_out", info.bytes_handed_out},
                  {"free", info.bytes_free}};
    j["files"] = report.files;
    j["directories"] = report.directories;
    j["deepest_path"] = report.deepest_path;
    j["deepest_depth"] = report.deepest;
    j["unreachable_sectors"] = report.unreachable_sectors;
    j["reusable_sectors"] = reusable_sectors();
    // Here `problems` is a number, whereas the document of stat holds an array of texts under the
    // same key.
    j["problems"] = report.problems.size();
    j["warnings"] = report.warnings.size();
    print_document(j);
}

// Shows the same figures as print_json, except for the number of warnings, which has no row here.
// It too needs the image still open.
void print_human(const std::string& image, const Image_Info& info, const Check_Report& report)
{
    auto n = [](uint64_t v) { return std::to_string(v); };
    // The exact count, and from 1 KiB on the same in the unit that fits, as df -h shows it.
    auto bytes = [&n](uint64_t v) {
        return n(v) + " bytes" + (v < 1024 ? "" : " (" + shown_size(v) + ")");
    };
    Rows rows = {
        {"image", shown_name(image)},
        {"kind", info.kind},
        {"image size", bytes(info.image_bytes)},
        {"partition first sector", n(info.partition_first)},
        {"partition sectors", n(info.partition_sectors)},
    };
    add_fsci_rows(rows);
    // Kept apart from the first rows because the control sector's fields go in between. A deepest
    // level of 0 means there is no path to show, so a dash takes its place.
    const Rows figures = {
        {"bytes total", bytes(info.bytes_total)},
        {"bytes handed out", bytes(info.bytes_handed_out)},
        {"bytes free", bytes(info.bytes_free)},
        {"files", n(report.files)},
        {"directories", n(report.directories)},
        {"deepest path", report.deepest == 0 ? "-"
                                             : shown_name(report.deepest_path) + " (" +
                                                   n(report.deepest) + " levels)"},
        {"unreachable sectors", n(report.unreachable_sectors)},
        {"reusable with --reuse", bytes(reusable_sectors() * SECTOR_SIZE)},
        {"problems", n(report.problems.size()) +
                         (report.problems.empty() ? "" : " (see volume_prep_tool check)")},
    };
    rows.insert(rows.end(), figures.begin(), figures.end());
    print_rows(rows);
}

// ---------------------------------------------------------------- stat

const char* kind_name(uint8_t kind)
{
    // A damaged record can hold any byte here, so other values get a name as well; stat prints the
    // stored number beside it.
    switch (kind) {
    case ENTRY_EMPTY: return "free";
    case ENTRY_FILE: return "file";
    case ENTRY_DIRECTORY: return "directory";
    default: return "unknown";
    }
}

// Both ends are inclusive, so callers pass first + count - 1: 8 sectors from 100 on print as
// 100-107.
std::string range(uint64_t first, uint64_t last)
{
    return std::to_string(first) + "-" + std::to_string(last);
}

// What the check found in the entry whose own sector is `sector`; sector 0: in the control
// sector and the master table.
std::vector<const Check_Problem*> problems_of(const Check_Report& report, quib_sector_offset sector)
{
    // The result points into report.problems, so the report must outlive it and stay unchanged.
    std::vector<const Check_Problem*> found;
    for (const Check_Problem& p : report.problems) {
        // A problem belongs to the root if it has no path, or if its path is / and it names no
        // entry sector. Without the second condition, a problem filed under / but tied to an entry
        // would be shown for the root instead of for that entry.
        const bool root = p.path.empty() || (p.path == "/" && p.entry_sector == 0);
        if (sector == 0 ? root : !root && p.entry_sector == sector)
            found.push_back(&p);
    }
    return found;
}

// A problem's text without the path it is about: what follows "PATH WHERE: ".
std::string what_of(const Check_Problem& p)
{
    // The prefix is measured on the path as shown_name prints it, because the line was made with
    // the same function and escaping can change the length.
    const std::string line = p.line(shown_name);
    const size_t prefix = (p.path.empty() ? std::string("control sector") : shown_name(p.path)).size() +
                          p.where.size() + 2;
    // substr throws when its start lies past the end, so the start is capped at the line's length.
    return line.substr(std::min(prefix, line.size()));
}

// A directory table as it was read: where it lies and how many slots are in use, or why it
// was not read.
struct Table_View {
    quib_sector_offset first = 0;
    // Stays 0 for a table that was not read, so `unread` has to be tested before this is taken for
    // an empty directory.
    uint32_t in_use = 0;
    std::string unread; // empty when it was read
};

// The table is resolved through its path; `first` is only recorded, to show where the table lies.
// A failure becomes text in the view instead of an error, so stat can still print the other fields
// of a damaged directory.
Table_View table_of(const std::string& path, quib_sector_offset first)
{
    Table_View view;
    view.first = first;
    Resolved_Table resolved;
    const int rc = quib_resolve_directory(path.c_str(), false, false, resolved);
    if (rc == -EIO)
        view.unread = "not read: it lies outside the allocated area or cannot be read";
    else if (rc == -ELOOP)
        view.unread = "not read: it is the table of a directory on its own path";
    else if (rc != 0)
        view.unread = "not read: " + tool_reason(rc);
    else
        for (const Table_Entry& e : resolved.table->entries)
            view.in_use += e.entry_kind != ENTRY_EMPTY;
    return view;
}

// The location is printed in either case, so the pointer's target can be looked up even if the
// table could not be read.
std::string table_text(const Table_View& t)
{
    const std::string where = "sectors " + range(t.first, t.first + TABLE_SECTORS - 1);
    if (!t.unread.empty())
        return where + ", " + t.unread;
    return where + ", " + std::to_string(t.in_use) + " of " + std::to_string(TABLE_ENTRIES) +
           " slots in use";
}

// Exactly one of slots_in_use and unread is present, which lets a script tell an unread table from
// an empty one.
nlohmann::ordered_json table_json(const Table_View& t)
{
    nlohmann::ordered_json j;
    j["first_sector"] = t.first;
    j["last_sector"] = t.first + TABLE_SECTORS - 1;
    if (t.unread.empty())
        j["slots_in_use"] = t.in_use;
    else
        j["unread"] = t.unread;
    return j;
}

// One data pointer and what it reaches: a block's sectors, a directory's table, and for a
// file the bytes of the file it holds (a hole when the pointer is 0).
struct Pointer_View {
    uint64_t sector = 0;
    uint64_t last_sector = 0;  // 0: it reaches nothing
    bool of_file = false;      // the entry is a file
    bool in_file = false;      // it covers bytes below the file's size
    // Both inclusive, and meaningful only while in_file is set.
    uint64_t first_byte = 0, last_byte = 0;
    // Null for a file, and for a directory's pointer that is 0.
    const char* role = nullptr; // what a directory's pointer is
    std::string problem;
};

// Derives everything from the record and the check's findings without reading the block itself, so
// a pointer to nowhere can be described as well.
Pointer_View pointer_of(const Table_Entry& e, uint32_t k, const std::vector<const Check_Problem*>& problems)
{
    Pointer_View v;
    v.sector = e.data_pointer[k];
    if (e.entry_kind == ENTRY_FILE) {
        v.of_file = true;
        // A damaged size beyond the largest possible file is cut to that limit before byte ranges
        // are worked out from it.
        const uint64_t size = std::min<uint64_t>(e.file_size, MAX_FILE_SIZE);
        v.first_byte = uint64_t{k} * BLOCK_SIZE;
        v.in_file = v.first_byte < size;
        // Take a file one block plus 100 bytes long. Pointer 0 covers the whole first block,
        // pointer 1 starts at BLOCK_SIZE and ends at BLOCK_SIZE + 99, and pointer 2 starts past
        // the size and is not in the file. The 1 is taken off only inside the file, since for an
        // empty file 0 - 1 would wrap.
        v.last_byte = std::min<uint64_t>(v.first_byte + BLOCK_SIZE, size) - (v.in_file ? 1 : 0);
        if (v.sector != 0)
            v.last_sector = v.sector + BLOCK_SECTORS - 1;
    } else if (e.entry_kind == ENTRY_DIRECTORY && v.sector != 0) {
        // Only pointer 0 leads a directory to its table. A non-zero value in another pointer is
        // shown, but without a sector range.
        v.role = k == 0 ? "its table" : "not used by a directory";
        if (k == 0)
            v.last_sector = v.sector + TABLE_SECTORS - 1;
    }
    // Only these two kinds are matched by pointer number. If several concern pointer k, the last
    // in the report is kept here; stat_entry still lists them all.
    for (const Check_Problem* p : problems)
        if ((p->kind == Problem_Kind::block_outside || p->kind == Problem_Kind::shared_block) &&
            p->pointer == k)
            v.problem = what_of(*p);
    return v;
}

// With blocks of 8 sectors, pointer 500 at the start of a 100-byte file gives "500: sectors
// 500-507, bytes 0-99", and a pointer of 0 there gives "0: a hole, bytes 0-99 read as zeros".
std::string pointer_text(const Pointer_View& v)
{
    std::string text = std::to_string(v.sector);
    if (v.role)
        text += std::string(": ") + v.role;
    // A role has already put the colon after the number, so the sectors then follow a comma.
    if (v.last_sector != 0)
        text += (v.role ? ", sectors " : ": sectors ") + range(v.sector, v.last_sector);
    // A pointer of 0 behind the file's end matches neither branch and prints as a bare 0.
    if (v.in_file)
        text += v.sector == 0 ? ": a hole, bytes " + range(v.first_byte, v.last_byte) + " read as zeros"
                              : ", bytes " + range(v.first_byte, v.last_byte);
    else if (v.sector != 0 && v.of_file)
        text += ", behind the end of the file";
    if (!v.problem.empty())
        text += "; " + v.problem;
    return text;
}

// A missing key means that it does not apply: without last_sector the pointer reaches nothing,
// without first_byte it holds no bytes of the file. `hole` is written only when true.
nlohmann::ordered_json pointer_json(const Pointer_View& v)
{
    nlohmann::ordered_json j;
    j["sector"] = v.sector;
    if (v.last_sector != 0)
        j["last_sector"] = v.last_sector;
    if (v.in_file) {
        j["first_byte"] = v.first_byte;
        j["last_byte"] = v.last_byte;
        if (v.sector == 0)
            j["hole"] = true;
    }
    if (!v.problem.empty())
        j["problem"] = v.problem;
    return j;
}

std::string hex_byte(uint8_t b)
{
    // "0x", two digits and the NUL take 5 of the 8 bytes. The digits are zero-padded, so 5 becomes
    // 0x05.
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", b);
    return text;
}

// The root has no entry record of its own, so the control sector and the master table are shown in
// its place. Problems are listed but do not change the exit status.
int stat_root(const Check_Report& report, bool json)
{
    const Table_View master = table_of("/", quib_master_table_sector());
    const auto problems = problems_of(report, 0);
    if (json) {
        nlohmann::ordered_json j;
        j["path"] = "/";
        j["fsci"] = fsci_json();
        j["master_table"] = table_json(master);
        j["problems"] = nlohmann::ordered_json::array();
        for (const Check_Problem* p : problems)
            j["problems"].push_back(p->line(shown_name));
        print_document(j);
        return 0;
    }
    Rows rows = {{"path", "/"}};
    add_fsci_rows(rows);
    rows.emplace_back("master table", table_text(master));
    for (const Check_Problem* p : problems)
        rows.emplace_back("problem", p->line(shown_name));
    print_rows(rows);
    return 0;
}

// Uses the driver's lookup only to learn where the entry lies, then shows the record as read from
// that sector. Failures return at once, leaving it to command_stat to close the image.
int stat_entry(const std::string& path, const Check_Report& report, bool json)
{
    quib_file found{};
    // Zero is not success here: it means that no such entry exists. Negative values are errno
    // codes, and with anything above zero `found` is filled in.
    const int rc = find(path, found);
    if (rc == 0)
        return tool_fail_at(path, tool_reason(-ENOENT));
    if (rc == -EIO)
        return tool_fail_at(path, "cannot be reached: a directory on the way has a damaged table pointer");
    if (rc == -ELOOP)
        return tool_fail_at(path, "cannot be reached: a directory on the way leads back to a table passed before");
    if (rc < 0)
        return tool_fail_at(path, tool_reason(rc));
    // The record as stored: the lookup's handle keeps only what the driver uses of it.
    const quib_sector_offset own = found.table_entry_sector_index;
    // Each entry takes one sector and a table's entries lie in a row, so own - slot is the table's
    // first sector: entry sector 2055 in slot 6 gives a table at 2049.
    const auto slot = static_cast<uint32_t>(found.table_entry_pointer);
    Table_Entry e{};
    // The read returns a number of bytes, so both an error and a short read fail this comparison.
    if (read_data_from_disk(own, 1, &e) != int{SECTOR_SIZE})
        return tool_fail_at(path, "cannot read its entry at sector " + std::to_string(own));
    const std::string name = shown_name(entry_name(e));
    const auto problems = problems_of(report, own);
    std::vector<Pointer_View> pointers;
    for (uint32_t k = 0; k < DATA_POINTERS; ++k)
        pointers.push_back(pointer_of(e, k, problems));
    const bool directory = e.entry_kind == ENTRY_DIRECTORY;
    // For anything but a directory this stays at its defaults, and neither output uses it.
    Table_View table;
    if (directory)
        table = table_of(path, e.data_pointer[0]);

    if (json) {
        nlohmann::ordered_json j;
        j["path"] = shown_text(path);
        j["entry_sector"] = own;
        j["table_sector"] = own - slot;
        j["slot"] = slot;
        j["filename"] = shown_text(entry_name(e));
        j["file_id"] = e.file_id;
        j["file_size"] = e.file_size;
        // The stored number goes out along with its name, so a value that kind_name calls unknown
        // can still be identified.
        j["entry_kind"] = e.entry_kind;
        j["kind"] = kind_name(e.entry_kind);
        j["ext_file_data"] = e.ext_file_data;
        j["number_sectors"] = e.number_sectors;
        j["extra_control_bits1"] = e.extra_control_bits1;
        j["extra_control_bits2"] = e.extra_control_bits2;
        j["extra_control_bits3"] = e.extra_control_bits3;
        // The record stores its own sector number. The text marks a mismatch, while a script has
        // to compare this key with entry_sector.
        j["table_entry_sector_index"] = e.table_entry_sector_index;
        if (directory)
            j["directory_table"] = table_json(table);
        j["data_pointer"] = nlohmann::ordered_json::array();
        for (const Pointer_View& v : pointers)
            j["data_pointer"].push_back(pointer_json(v));
        j["problems"] = nlohmann::ordered_json::array();
        for (const Check_Problem* p : problems)
            j["problems"].push_back(p->line(shown_name));
        print_document(j);
        return 0;
    }
    const auto n = [](uint64_t v) { return std::to_string(v); };
    Rows rows = {
        {"path", shown_name(path)},
        {"entry sector", n(own) + " (slot " + n(slot) + " of the table at sector " + n(own - slot) + ")"},
        {"filename", name},
        {"file_id", n(e.file_id)},
        {"file_size", n(e.file_size)},
        {"entry_kind", n(e.entry_kind) + " (" + kind_name(e.entry_kind) + ")"},
        {"ext_file_data", n(e.ext_file_data)},
        {"number_sectors", n(e.number_sectors)},
        {"extra_control_bits1", hex_byte(e.extra_control_bits1)},
        {"extra_control_bits2", hex_byte(e.extra_control_bits2)},
        {"extra_control_bits3", hex_byte(e.extra_control_bits3)},
        {"table_entry_sector_index",
         n(e.table_entry_sector_index) + (e.table_entry_sector_index == own ? "" : " (not its own sector)")},
    };
    if (directory)
        rows.emplace_back("directory table", table_text(table));
    for (uint32_t k = 0; k < DATA_POINTERS; ++k)
        rows.emplace_back("data_pointer[" + n(k) + "]", pointer_text(pointers[k]));
    for (const Check_Problem* p : problems)
        rows.emplace_back("problem", p->line(shown_name));
    print_rows(rows);
    return 0;
}

} // namespace

// The whole image is checked even for a single entry, because the problems shown are picked from
// that report.
int command_stat(const std::string& image, const std::string& path, bool json)
{
    if (int rc = tool_open_and_load(image, Image_Access::read_only); rc != 0)
        return rc;
    Check_Report report;
    quib_disk_check(report);
    // The root test and the lookup both use the converted path, not the argument as typed.
    const std::string p = image_path(path);
    // The status is held until after the close, so an entry that cannot be found or read does not
    // leave the image open.
    const int rc = is_root(p) ? stat_root(report, json) : stat_entry(p, report, json);
    quib_disk_close_image();
    return rc;
}

// Returns 0 once the image has loaded, however many problems are counted; the status that reports
// a damaged image belongs to command_check.
int command_info(const std::string& image, bool json)
{
    if (int rc = tool_open_and_load(image, Image_Access::read_only); rc != 0)
        return rc;
    Check_Report report;
    quib_disk_check(report);
    const Image_Info info = describe_image();
    if (json)
        print_json(image, info, report);
    else
        print_human(image, info, report);
    quib_disk_close_image();
    return 0;
}

// `status` is captured by reference and written only when a subcommand's callback runs, so it has
// to outlive the parsing of the command line.
void add_info_command(CLI::App& app, int& status)
{
    struct Args {
        std::string image, path;
        bool json = false;
    };
    // The options store into this object and the callbacks read it, all after this function has
    // returned. Each callback holds a copy of the shared_ptr, which keeps the object alive; plain
    // locals would be gone by then.
    auto args = std::make_shared<Args>();
    auto* info = app.add_subcommand(
        "info", "Describe the image: kind, partition, every control-sector field, space, "
                "files and directories, deepest path, unreachable sectors, the space reuse would "
                "hand out again. Read-only");
    info->add_option("IMAGE", args->image, "Image file")->required();
    info->add_flag("--json", args->json, "Print one JSON object instead of aligned text");
    info->callback([args, &status] { status = command_info(args->image, args->json); });

    auto* stat = app.add_subcommand(
        "stat", "Show every stored field of one entry: name, id, size, kind, its own sector, the "
                "reserved fields, all 27 data pointers and the blocks they reach, a directory's "
                "table, and what check finds wrong in it. / shows the control sector and the "
                "master table. Read-only; works on damaged images");
    // `image` and `json` are the same members that info binds, while `path` is used by stat alone.
    stat->add_option("IMAGE", args->image, "Image file")->required();
    stat->add_option("PATH", args->path, "Entry inside the image (/ the root)")->required();
    stat->add_flag("--json", args->json,
                   "Print one JSON object, keyed by the field names of quib(5)");
    stat->callback([args, &status] { status = command_stat(args->image, args->path, args->json); });
}
