// Path resolution: descending through directory tables and looking up one entry.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <unistd.h>

#include "disk/internal.h"
#include "text/quib_string.h"

bool quib_print_table_index = true;

namespace {

// Reads the table at `sector` into `table`, printing its diagnostic line when asked to.
int read_table(quib_sector_offset sector, bool print, Directory_Table& table)
{
    if (print && quib_print_table_index)
        std::printf("Table index: %" PRIu64 " \n", sector);
    return read_data_from_disk(sector, TABLE_SECTORS, &table) == int{DIRECTORY_SIZE} ? 0 : -EIO;
}

// The lowest slot whose name equals `name`, or -1.
int find_slot(const Directory_Table& table, std::string_view name)
{
    for (uint32_t i = 0; i < TABLE_ENTRIES; ++i)
        if (quib_detail::name_equals(table.entries[i].filename, name))
            return static_cast<int>(i);
    return -1;
}

bool any_too_long(const Quib_String_Array_Owner& parts)
{
    for (uint32_t i = 0; i < parts.size(); ++i)
        if (parts[i].size() > MAX_NAME)
            return true;
    return false;
}

// Descends from the master table through the first `count` components of `parts`.
int descend(const Quib_String_Array_Owner& parts, uint32_t count, bool print, Resolved_Table& out)
{
    if (any_too_long(parts))
        return -ENAMETOOLONG;
    auto table = std::make_unique<Directory_Table>();
    quib_sector_offset sector = p_control.fsci.master_table_index;
    if (int rc = read_table(sector, print, *table); rc != 0)
        return rc;
    for (uint32_t c = 0; c < count; ++c) {
        const int slot = find_slot(*table, parts[c]);
        if (slot < 0)
            return -ENOENT;
        const Table_Entry& entry = table->entries[slot];
        if (entry.entry_kind != ENTRY_DIRECTORY)
            return -ENOTDIR;
        const quib_sector_offset next = entry.data_pointer[0];
        if (!quib_detail::run_in_allocated_area(next, TABLE_SECTORS))
            return -EIO;
        sector = next;
        if (int rc = read_table(sector, print, *table); rc != 0)
            return rc;
    }
    out.table = std::move(table);
    out.sector = sector;
    return 0;
}

uint32_t descents(uint32_t components, bool drop_filename)
{
    return drop_filename && components > 0 ? components - 1 : components;
}

} // namespace

int quib_resolve_directory(const char* path, bool drop_filename, bool print, Resolved_Table& out)
{
    Quib_String_Array_Owner parts(quib_string_split_c(path, '/', false));
    return descend(parts, descents(parts.size(), drop_filename), print, out);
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
    Quib_String_Array_Owner parts(quib_string_split_c(path, '/', false));
    if (parts.size() == 0)
        return 0;
    Resolved_Table parent;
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
    find_file->file_id = entry.file_id;
    find_file->table_entry_pointer = static_cast<quib_sector_offset>(slot);
    find_file->entry_kind = static_cast<Table_Entry_Kind>(entry.entry_kind);
    find_file->filename = entry.filename;
    find_file->owner_id = static_cast<uint32_t>(getuid());
    find_file->size = entry.file_size;
    find_file->creation_date = static_cast<uint64_t>(timestamp_loading);
    find_file->access_time = static_cast<uint64_t>(timestamp_loading);
    find_file->modification_time = static_cast<uint64_t>(timestamp_loading);
    find_file->number_sectors = 1;
    // The entry's place is where it was found; the stored copy of that index is not trusted,
    // so a damaged entry can never steer a write to another sector.
    find_file->table_entry_sector_index = parent.sector + static_cast<quib_sector_offset>(slot);
    std::memcpy(find_file->data_pointer, entry.data_pointer, sizeof find_file->data_pointer);
    find_file->name_owner = std::shared_ptr<const void>(table, entry.filename);
    return 1;
}
