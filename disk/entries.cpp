// Entry management: creating, removing and renaming entries, and saving a handle's entry.
#include <cerrno>

#include "disk/internal.h"
#include "text/quib_string.h"

using namespace quib_detail;

namespace {

int first_free_slot(const Directory_Table& table)
{
    for (uint32_t i = 0; i < TABLE_ENTRIES; ++i)
        if (table.entries[i].entry_kind == ENTRY_EMPTY)
            return static_cast<int>(i);
    return -1;
}

bool table_is_empty(const Directory_Table& table)
{
    for (const Table_Entry& e : table.entries)
        if (e.entry_kind != ENTRY_EMPTY)
            return false;
    return true;
}

// Reads the own table of a directory entry: 0, or -EIO for a damaged pointer.
int read_directory_table(const quib_file& dir, Directory_Table& table)
{
    const quib_sector_offset first = dir.data_pointer[0];
    if (!run_in_allocated_area(first, TABLE_SECTORS))
        return -EIO;
    return read_data_from_disk(first, TABLE_SECTORS, &table) == int{DIRECTORY_SIZE} ? 0 : -EIO;
}

// A parent path that does not lead through existing directories, because a component is
// missing or names a file, leaves nowhere to create: ENOENT either way.
int missing_parent(int rc) { return rc == -ENOTDIR ? -ENOENT : rc; }

int zero_entry(quib_sector_offset sector)
{
    static const Table_Entry zeros{};
    return write_entry(sector, zeros);
}

} // namespace

namespace quib_detail {

std::map<quib_sector_offset, std::shared_ptr<Open_File_State>>& open_files()
{
    static std::map<quib_sector_offset, std::shared_ptr<Open_File_State>> files;
    return files;
}

void detach_open_file(quib_sector_offset sector, const Table_Entry& entry)
{
    auto& files = open_files();
    auto it = files.find(sector);
    if (it == files.end())
        return;
    it->second->detached = true;
    it->second->entry = entry;
    files.erase(it);
}

} // namespace quib_detail

int quib_disk_create_entry(const char* path, Table_Entry_Kind entry_kind)
{
    if (entry_kind != ENTRY_FILE && entry_kind != ENTRY_DIRECTORY)
        return -EINVAL;
    Quib_String_Array_Owner parts(quib_string_split_c(path, '/', false));
    if (parts.size() == 0)
        return -EINVAL;
    const std::string_view name = parts[parts.size() - 1];
    if (name.size() > MAX_NAME)
        return -ENAMETOOLONG;

    quib_file existing{};
    if (int found = quib_disk_getattr(&existing, path); found != 0)
        return found == 1 ? -EINVAL : found;

    Resolved_Table parent;
    if (int rc = quib_resolve_directory(path, true, false, parent); rc != 0)
        return missing_parent(rc);
    const int slot = first_free_slot(*parent.table);
    if (slot < 0)
        return -EINVAL;
    const quib_sector_offset own_sector = parent.sector + static_cast<quib_sector_offset>(slot);

    // A free slot is rebuilt from zeros, whatever a damaged image left in it.
    Table_Entry entry{};
    std::memcpy(entry.filename, name.data(), name.size());
    entry.entry_kind = entry_kind;
    entry.table_entry_sector_index = own_sector;
    const uint64_t id = p_control.fsci.next_uniqe_id;
    entry.file_id = id;
    p_control.fsci.next_uniqe_id = id + 1;

    if (entry_kind == ENTRY_DIRECTORY) {
        const int64_t table = get_free_sectors_table();
        if (table < 0) {
            p_control.fsci.next_uniqe_id = id;
            return table == -EIO ? -EIO : -EINVAL;
        }
        entry.data_pointer[0] = static_cast<quib_sector_offset>(table);
        entry.file_size = DIRECTORY_SIZE;
    } else {
        entry.file_size = 0;
        // A file without room for its first block is still made; its first write asks
        // again. The id it took must reach the image all the same, so that it is never
        // handed out twice.
        // The record is packed: its pointers are filled through an aligned copy.
        quib_sector_offset pointers[DATA_POINTERS] = {};
        if (get_free_sectors(1, pointers) != 0 && save_fsci() != 0) {
            p_control.fsci.next_uniqe_id = id;
            return -EIO;
        }
        entry.data_pointer[0] = pointers[0];
    }
    return write_entry(own_sector, entry);
}

int quib_disk_delete_entry(quib_file* file)
{
    Table_Entry current{};
    if (read_entry(file->table_entry_sector_index, current) != 0)
        return -EIO;
    if (zero_entry(file->table_entry_sector_index) != 0)
        return -EIO;
    detach_open_file(file->table_entry_sector_index, current);
    return 1;
}

int quib_disk_delete_directory(const char* path)
{
    Resolved_Table own;
    if (int rc = quib_resolve_directory(path, false, true, own); rc != 0)
        return rc;
    if (own.sector == p_control.fsci.master_table_index)
        return -EBUSY; // the root has no entry to remove
    if (!table_is_empty(*own.table))
        return 1;
    quib_file dir{};
    if (int found = quib_disk_getattr(&dir, path); found != 1)
        return found == 0 ? -ENOENT : found;
    return zero_entry(dir.table_entry_sector_index) == 0 ? 0 : -EIO;
}

namespace {

bool same_components(const Quib_String_Array_Owner& a, const Quib_String_Array_Owner& b)
{
    if (a.size() != b.size())
        return false;
    for (uint32_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i])
            return false;
    return true;
}

// True when `inner` lies strictly below `outer`.
bool strictly_below(const Quib_String_Array_Owner& inner, const Quib_String_Array_Owner& outer)
{
    if (inner.size() <= outer.size())
        return false;
    for (uint32_t i = 0; i < outer.size(); ++i)
        if (inner[i] != outer[i])
            return false;
    return true;
}

// Checks that `new_filename` can take the entry `from`; creates it when missing.
int prepare_target(const quib_file& from, const char* new_filename, quib_file& target)
{
    const int found = quib_disk_getattr(&target, new_filename);
    if (found < 0)
        return found;
    if (found == 1) {
        if (from.entry_kind != ENTRY_DIRECTORY && target.entry_kind == ENTRY_DIRECTORY)
            return -EISDIR;
        if (from.entry_kind == ENTRY_DIRECTORY && target.entry_kind != ENTRY_DIRECTORY)
            return -ENOTDIR;
        if (target.entry_kind == ENTRY_DIRECTORY) {
            Directory_Table table{};
            if (int rc = read_directory_table(target, table); rc != 0)
                return rc;
            if (!table_is_empty(table))
                return -ENOTEMPTY;
        }
        return 0;
    }
    Resolved_Table parent;
    if (int rc = quib_resolve_directory(new_filename, true, false, parent); rc != 0)
        return missing_parent(rc);
    if (first_free_slot(*parent.table) < 0)
        return -EINVAL;
    const Table_Entry_Kind kind = from.entry_kind == ENTRY_DIRECTORY ? ENTRY_DIRECTORY : ENTRY_FILE;
    if (int rc = quib_disk_create_entry(new_filename, kind); rc != 0)
        return rc;
    target = quib_file{};
    return quib_disk_getattr(&target, new_filename) == 1 ? 0 : -EIO;
}

} // namespace

int quib_disk_rename_file(const char* old_filename, const char* new_filename)
{
    Quib_String_Array_Owner old_parts(quib_string_split_c(old_filename, '/', false));
    Quib_String_Array_Owner new_parts(quib_string_split_c(new_filename, '/', false));
    if (new_parts.size() > 0 && new_parts[new_parts.size() - 1].size() > MAX_NAME)
        return -ENAMETOOLONG;

    quib_file from{};
    if (int found = quib_disk_getattr(&from, old_filename); found != 1)
        return found == 0 ? -ENOENT : found;
    if (same_components(old_parts, new_parts))
        return 0;
    if (new_parts.size() == 0)
        return -EINVAL;
    if (from.entry_kind == ENTRY_DIRECTORY && strictly_below(new_parts, old_parts))
        return -EINVAL;

    quib_file target{};
    if (int rc = prepare_target(from, new_filename, target); rc != 0)
        return rc;

    // The new entry takes the old one's id, size and data; then the old slot is cleared.
    // Between the two writes both names lead to the data, never neither.
    Table_Entry replaced{};
    if (read_entry(target.table_entry_sector_index, replaced) != 0)
        return -EIO;
    Table_Entry moved = replaced;
    moved.file_id = from.file_id;
    moved.file_size = from.size;
    std::memcpy(moved.data_pointer, from.data_pointer, sizeof moved.data_pointer);
    if (write_entry(target.table_entry_sector_index, moved) != 0)
        return -EIO;

    // An open file that was replaced keeps what it had; one that moved follows its entry.
    detach_open_file(target.table_entry_sector_index, replaced);
    auto& files = open_files();
    if (auto it = files.find(from.table_entry_sector_index); it != files.end()) {
        auto state = it->second;
        files.erase(it);
        state->entry_sector = target.table_entry_sector_index;
        files[target.table_entry_sector_index] = state;
    }
    return zero_entry(from.table_entry_sector_index) == 0 ? 0 : -EIO;
}

int save_modified_file_information(quib_file* file)
{
    Table_Entry entry{};
    if (read_entry(file->table_entry_sector_index, entry) != 0)
        return -EIO;
    if (file->filename)
        std::memcpy(entry.filename, file->filename, NAME_FIELD);
    entry.file_size = file->size;
    std::memcpy(entry.data_pointer, file->data_pointer, sizeof entry.data_pointer);
    return write_entry(file->table_entry_sector_index, entry);
}
