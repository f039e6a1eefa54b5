// Path resolution: descending through directory tables, looking up one entry, and the walk
// over the whole tree that the load uses to test the FSCI's counters.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <deque>
#include <unistd.h>
#include <unordered_set>

#include "disk/internal.h"
#include "text/shown_text.h"

using namespace quib_detail;

bool quib_print_table_index = true;

namespace {

// Prints "Table index: N \n". Every lookup prints it for every table it reads, so the line
// is put together by hand instead of by printf's format parser.
void print_table_index(quib_sector_offset sector)
{
    static constexpr std::string_view LEAD = "Table index: ";
    char line[LEAD.size() + 24];
    std::memcpy(line, LEAD.data(), LEAD.size());
    char* end = std::to_chars(line + LEAD.size(), line + sizeof line - 2, sector).ptr;
    *end++ = ' ';
    *end++ = '\n';
    std::fwrite(line, 1, static_cast<size_t>(end - line), stdout);
}

// Reads the table at `sector` into `table`, printing its diagnostic line when asked to.
int read_table(quib_sector_offset sector, bool print, Directory_Table& table)
{
    if (print && quib_print_table_index)
        print_table_index(sector);
    return read_table_from_disk(sector, table) == int{DIRECTORY_SIZE} ? 0 : -EIO;
}

// Descends from the master table through the first `count` components of `parts`.
int descend(const Path_Parts& parts, uint32_t count, bool print, Descent& walk)
{
    walk.print = print;
    return descend_path(parts, count, walk);
}

uint32_t descents(uint32_t components, bool drop_filename)
{
    return drop_filename && components > 0 ? components - 1 : components;
}

} // namespace

namespace quib_detail {

void fill_file(quib_file* file, const Table_Entry& entry, quib_sector_offset table_sector,
               uint32_t slot, std::shared_ptr<const void> name_owner)
{
    file->file_id = entry.file_id;
    file->table_entry_pointer = slot;
    file->entry_kind = static_cast<Table_Entry_Kind>(entry.entry_kind);
    file->filename = entry.filename;
    file->owner_id = quib_running_user();
    file->size = entry.file_size;
    file->creation_date = static_cast<uint64_t>(timestamp_loading);
    file->access_time = static_cast<uint64_t>(timestamp_loading);
    file->modification_time = static_cast<uint64_t>(timestamp_loading);
    file->number_sectors = 1;
    // The entry's place is where it was found; the stored copy of that index is not trusted,
    // so a damaged entry can never steer a write to another sector.
    file->table_entry_sector_index = table_sector + quib_sector_offset{slot};
    std::memcpy(file->data_pointer, entry.data_pointer, sizeof file->data_pointer);
    file->name_owner = std::move(name_owner);
}

int first_free_slot(const Directory_Table& table)
{
    for (uint32_t i = 0; i < TABLE_ENTRIES; ++i)
        if (table.entries[i].entry_kind == ENTRY_EMPTY)
            return static_cast<int>(i);
    return -1;
}

int descent_start(Descent& walk)
{
    // The read fills every byte (zeros past the end of the image): nothing to clear first.
    walk.table = std::make_unique_for_overwrite<Directory_Table>();
    walk.sector = quib_master_table_sector();
    // Room for the tables of an ordinary path at once, instead of growing table by table.
    walk.passed.reserve(16);
    walk.passed.assign(1, walk.sector);
    return read_table(walk.sector, walk.print, *walk.table);
}

int descent_step(Descent& walk, std::string_view name)
{
    const int slot = find_slot(*walk.table, name);
    if (slot < 0)
        return -ENOENT;
    const Table_Entry& entry = walk.table->entries[slot];
    if (entry.entry_kind != ENTRY_DIRECTORY)
        return -ENOTDIR;
    const quib_sector_offset next = entry.data_pointer[0];
    // A table that leads back to one already passed (the master table included) would make
    // the path go round forever.
    if (std::find(walk.passed.begin(), walk.passed.end(), next) != walk.passed.end())
        return -ELOOP;
    if (!run_in_allocated_area(next, TABLE_SECTORS))
        return -EIO;
    walk.sector = next;
    walk.passed.push_back(next);
    return read_table(next, walk.print, *walk.table);
}

int descend_path(const Path_Parts& parts, uint32_t count, Descent& walk)
{
    for (uint32_t i = 0; i < parts.size(); ++i)
        if (parts[i].size() > MAX_NAME)
            return -ENAMETOOLONG;
    if (int rc = descent_start(walk); rc != 0)
        return rc;
    return descend_more(parts, 0, count, walk);
}

int descend_more(const Path_Parts& parts, uint32_t from, uint32_t to, Descent& walk)
{
    for (uint32_t c = from; c < to; ++c)
        if (int rc = descent_step(walk, parts[c]); rc != 0)
            return rc;
    return 0;
}

Descent descent_copy(const Descent& walk)
{
    Descent copy;
    copy.table = std::make_unique<Directory_Table>(*walk.table);
    copy.sector = walk.sector;
    copy.passed = walk.passed;
    copy.print = walk.print;
    return copy;
}

int find_counter_conflict(std::string& problem)
{
    const FSCI& f = p_control.fsci;
    // A run counts when it lies inside the partition, behind the control sector; pointers
    // elsewhere are answered with EIO whenever they are used and never steer an allocation.
    auto inside = [&](quib_sector_offset first, uint32_t sectors) {
        return first > p_control.fsci_sector && first <= f.last_sector_index_on_partition &&
               f.last_sector_index_on_partition - first >= sectors;
    };
    // Paths are raw bytes; the message shows them escaped, as every message does.
    auto path_of = [](const std::string& dir, const Table_Entry& e) {
        return dir + "/" + std::string(entry_name(e));
    };
    // True (and `problem` set) when the run is in use above the next free sector.
    auto beyond_free = [&](quib_sector_offset first, uint32_t sectors, const std::string& dir,
                           const Table_Entry& e, const char* what) {
        if (!inside(first, sectors) || first + sectors <= f.next_free_sector)
            return false;
        problem = "the next free sector (" + std::to_string(f.next_free_sector) +
                  ") lies below the end of " + what + " of " + shown_name(path_of(dir, e)) +
                  " (sectors " + std::to_string(first) + " to " + std::to_string(first + sectors - 1) +
                  "): new space would overwrite it";
        return true;
    };

    const quib_sector_offset master = quib_master_table_sector();
    std::unordered_set<quib_sector_offset> seen{master};
    std::deque<std::pair<quib_sector_offset, std::string>> pending{{master, ""}};
    Directory_Table table{};
    while (!pending.empty()) {
        const auto [sector, dir] = std::move(pending.front());
        pending.pop_front();
        // A table that cannot be read is answered with EIO wherever it is used.
        if (read_table(sector, false, table) != 0)
            continue;
        for (const Table_Entry& e : table.entries) {
            if (e.entry_kind == ENTRY_EMPTY)
                continue;
            if (e.file_id >= f.next_uniqe_id) {
                problem = "the next id (" + std::to_string(f.next_uniqe_id) +
                          ") is not above id " + std::to_string(e.file_id) + " of " +
                          shown_name(path_of(dir, e)) + ": new entries would repeat ids in use";
                return 1;
            }
            if (e.entry_kind == ENTRY_FILE) {
                for (uint32_t k = 0; k < DATA_POINTERS; ++k)
                    if (e.data_pointer[k] != 0 &&
                        beyond_free(e.data_pointer[k], BLOCK_SECTORS, dir, e, "a data block"))
                        return 1;
            } else if (e.entry_kind == ENTRY_DIRECTORY) {
                const quib_sector_offset t = e.data_pointer[0];
                if (beyond_free(t, TABLE_SECTORS, dir, e, "the table"))
                    return 1;
                if (run_in_allocated_area(t, TABLE_SECTORS) && seen.insert(t).second)
                    pending.emplace_back(t, path_of(dir, e));
            }
        }
    }
    return 0;
}

} // namespace quib_detail

int quib_resolve_directory(const char* path, bool drop_filename, bool print, Resolved_Table& out)
{
    Path_Parts parts(path);
    Descent walk;
    if (int rc = descend(parts, descents(parts.size(), drop_filename), print, walk); rc != 0)
        return rc;
    out.table = std::move(walk.table);
    out.sector = walk.sector;
    return 0;
}

std::unique_ptr<Directory_Table> quib_find_directory(const char* path, bool drop_filename)
{
    Resolved_Table resolved;
    if (quib_resolve_directory(path, drop_filename, true, resolved) != 0)
        return nullptr;
    return std::move(resolved.table);
}

int quib_disk_getattr(quib_file* find_file, const char* path)
{
    Path_Parts parts(path);
    if (parts.size() == 0)
        return 0;
    Descent parent;
    const int rc = descend(parts, parts.size() - 1, true, parent);
    if (rc == -ENOENT || rc == -ENOTDIR)
        return 0;
    if (rc != 0)
        return rc;
    const int slot = find_slot(*parent.table, parts[parts.size() - 1]);
    if (slot < 0)
        return 0;

    std::shared_ptr<Directory_Table> table(std::move(parent.table));
    const Table_Entry& entry = table->entries[slot];
    fill_file(find_file, entry, parent.sector, static_cast<uint32_t>(slot),
              std::shared_ptr<const void>(std::move(table), entry.filename));
    return 1;
}

uint32_t quib_running_user()
{
    static const uint32_t user = static_cast<uint32_t>(getuid());
    return user;
}
