// Entry management: creating, removing and renaming entries, and saving a handle's entry.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "disk/internal.h"

using namespace quib_detail;

namespace {

bool table_is_empty(const Directory_Table& table)
{
    for (const Table_Entry& e : table.entries)
        if (e.entry_kind != ENTRY_EMPTY)
            return false;
    return true;
}

// Reads the own table of a directory entry: 0, or -EIO for a damaged pointer.
int read_directory_table(const Table_Entry& dir, Directory_Table& table)
{
    const quib_sector_offset first = dir.data_pointer[0];
    if (!run_in_allocated_area(first, TABLE_SECTORS))
        return -EIO;
    return read_table_from_disk(first, table) == int{DIRECTORY_SIZE} ? 0 : -EIO;
}

// A parent path that does not lead through existing directories, because a component is
// missing or names a file, leaves nowhere to create: ENOENT either way.
int missing_parent(int rc) { return rc == -ENOTDIR ? -ENOENT : rc; }

int zero_entry(quib_sector_offset sector)
{
    static const Table_Entry zeros{};
    return write_entry(sector, zeros);
}

// Clears the free slots of the table at `table_sector` whose name field still holds `name`
// (left by other programs): once `name` is live in the table, such a slot would repeat it.
// Clean tables have none, and nothing is written. 0 or -EIO.
int clear_stale_names(quib_sector_offset table_sector, const Directory_Table& table,
                      std::string_view name)
{
    for (uint32_t i = 0; i < TABLE_ENTRIES; ++i) {
        const Table_Entry& e = table.entries[i];
        if (e.entry_kind == ENTRY_EMPTY && name_equals(e.filename, name) &&
            zero_entry(table_sector + i) != 0)
            return -EIO;
    }
    return 0;
}

// A name that no entry may bear: ".", ".." (they name directories in every path). Longer
// names than the field holds are refused by their own result.
int check_new_name(std::string_view name)
{
    if (name.size() > MAX_NAME)
        return -ENAMETOOLONG;
    return reserved_name(name) ? -EINVAL : 0;
}

// A new entry for slot `slot` of the table at `table_sector`: takes the next id and a data
// block (a file) or a table (a directory); the FSCI with both counters is saved by then.
// The entry is not written. 0, -ENOSPC (ids run out; no room for a directory's table), -EIO.
// A file without room for its first block is still made, without a block: its first write
// asks again.
int new_entry(quib_sector_offset table_sector, int slot, std::string_view name,
              Table_Entry_Kind kind, Table_Entry& entry)
{
    const uint64_t id = p_control.fsci.next_uniqe_id;
    // The last id would leave the counter at 0: every id after it would repeat one in use.
    if (id == UINT64_MAX)
        return -ENOSPC;
    const quib_sector_offset own_sector = table_sector + static_cast<quib_sector_offset>(slot);
    // A free slot is rebuilt from zeros, whatever a damaged image left in it.
    entry = Table_Entry{};
    std::memcpy(entry.filename, name.data(), name.size());
    entry.entry_kind = kind;
    entry.table_entry_sector_index = own_sector;
    entry.file_id = id;
    p_control.fsci.next_uniqe_id = id + 1;

    if (kind == ENTRY_DIRECTORY) {
        const uint64_t next_free = p_control.fsci.next_free_sector;
        const int64_t table = get_free_sectors_table();
        if (table < 0) {
            p_control.fsci.next_uniqe_id = id;
            return table == -EIO ? -EIO : -ENOSPC;
        }
        // A reused table leaves the counter as it was: the id still has to be saved.
        if (p_control.fsci.next_free_sector == next_free && save_fsci() != 0) {
            give_back(static_cast<quib_sector_offset>(table), TABLE_SECTORS);
            p_control.fsci.next_uniqe_id = id;
            return -EIO;
        }
        // A new table is 16 free slots whatever bytes the free area held (a hole of the
        // file needs no write).
        if (clear_table_on_disk(static_cast<quib_sector_offset>(table)) < 0) {
            p_control.fsci.next_uniqe_id = id;
            return -EIO;
        }
        entry.data_pointer[0] = static_cast<quib_sector_offset>(table);
        entry.file_size = DIRECTORY_SIZE;
        return 0;
    }
    entry.file_size = 0;
    // The id taken must reach the image even without a block, so that it is never handed
    // out twice: the allocator saves it with a counter that moved, and else it is saved here.
    // The record is packed: its pointers are filled through an aligned copy.
    quib_sector_offset pointers[DATA_POINTERS] = {};
    const uint64_t next_free = p_control.fsci.next_free_sector;
    const bool saved =
        get_free_sectors(1, pointers) == 0 && p_control.fsci.next_free_sector != next_free;
    if (!saved && save_fsci() != 0) {
        give_back(pointers[0], BLOCK_SECTORS);
        p_control.fsci.next_uniqe_id = id;
        return -EIO;
    }
    entry.data_pointer[0] = pointers[0];
    return 0;
}

} // namespace

namespace {

// Where a new entry named by the last of `parts` goes: `parent` receives its directory's
// table, `slot` a free slot there. 0, -EINVAL (no name), -EEXIST, -ENOSPC (a full
// directory), -ENAMETOOLONG, or the lookup's errors (-ENOENT for a missing parent).
int place_new_entry(const Path_Parts& parts, Descent& parent, int& slot)
{
    if (parts.size() == 0)
        return -EINVAL;
    const std::string_view name = parts[parts.size() - 1];
    if (int rc = check_new_name(name); rc != 0)
        return rc;
    // One walk serves the existence test and the creation: both look at the same table.
    if (int rc = descend_path(parts, parts.size() - 1, parent); rc != 0)
        return missing_parent(rc);
    if (find_slot(*parent.table, name) >= 0)
        return -EEXIST;
    slot = first_free_slot(*parent.table);
    return slot < 0 ? -ENOSPC : 0;
}

// Creates the entry `path` names; `entry` and `table_sector` receive the entry written and
// the table that holds it. The results of quib_disk_create_entry.
int create_entry(const char* path, Table_Entry_Kind entry_kind, Table_Entry& entry,
                 quib_sector_offset& table_sector)
{
    if (entry_kind != ENTRY_FILE && entry_kind != ENTRY_DIRECTORY)
        return -EINVAL;
    Path_Parts parts(path);
    Descent parent;
    int slot = -1;
    if (int rc = place_new_entry(parts, parent, slot); rc != 0)
        return rc;
    const std::string_view name = parts[parts.size() - 1];
    if (int rc = new_entry(parent.sector, slot, name, entry_kind, entry); rc != 0)
        return rc;
    if (clear_stale_names(parent.sector, *parent.table, name) != 0) {
        release_entry_space(entry); // named by nothing: the entry was not written
        return -EIO;
    }
    table_sector = parent.sector;
    if (int rc = write_entry(entry.table_entry_sector_index, entry); rc != 0)
        return rc;
    note_entry_born(entry.table_entry_sector_index);
    return 0;
}

} // namespace

int quib_disk_create_entry(const char* path, Table_Entry_Kind entry_kind)
{
    Table_Entry entry{};
    quib_sector_offset table_sector = 0;
    return create_entry(path, entry_kind, entry, table_sector);
}

int quib_disk_create_file(const char* path, quib_file* made)
{
    auto entry = std::make_shared<Table_Entry>();
    quib_sector_offset table_sector = 0;
    if (int rc = create_entry(path, ENTRY_FILE, *entry, table_sector); rc != 0)
        return rc;
    const Table_Entry& written = *entry;
    fill_file(made, written, table_sector,
              static_cast<uint32_t>(written.table_entry_sector_index - table_sector),
              std::shared_ptr<const void>(std::move(entry), written.filename));
    return 0;
}

int quib_disk_delete_entry(quib_file* file)
{
    // Only an open file needs the entry's last state: it lives on in memory. Other entries
    // are cleared unread.
    // With reuse on, the entry is read so that its space is freed as the image holds it.
    const quib_sector_offset sector = file->table_entry_sector_index;
    const bool open = open_files().count(sector) > 0;
    Table_Entry current{};
    if ((open || reuse_active) && read_entry(sector, current) != 0)
        return -EIO;
    if (zero_entry(sector) != 0)
        return -EIO;
    // An open file keeps its blocks until its last close.
    if (open)
        detach_open_file(sector, current);
    else
        release_entry_space(current);
    return 1;
}

int quib_disk_delete_directory(const char* path)
{
    Path_Parts parts(path);
    if (parts.size() == 0)
        return -EBUSY; // the root has no entry to remove
    Descent parent;
    if (int rc = descend_path(parts, parts.size() - 1, parent); rc != 0)
        return rc;
    const int slot = find_slot(*parent.table, parts[parts.size() - 1]);
    if (slot < 0)
        return -ENOENT;
    if (parent.table->entries[slot].entry_kind != ENTRY_DIRECTORY)
        return -ENOTDIR;
    const quib_sector_offset entry_sector = parent.sector + static_cast<quib_sector_offset>(slot);
    // A table pointer outside the allocated area (-EIO), or one that leads back to a table on
    // the way here (-ELOOP), names no table of this directory's own: its entry is removed
    // unread, so that a damaged directory can always be removed.
    const int rc = descent_step(parent, parts[parts.size() - 1]);
    if (rc == 0 && !table_is_empty(*parent.table))
        return 1;
    if (rc != 0 && rc != -EIO && rc != -ELOOP)
        return rc;
    if (zero_entry(entry_sector) != 0)
        return -EIO;
    // Only a table that was read as this directory's own is freed: a damaged pointer may
    // name another directory's.
    if (rc == 0)
        release_run(parent.sector, TABLE_SECTORS);
    return 0;
}

namespace {

bool same_components(const Path_Parts& a, const Path_Parts& b)
{
    if (a.size() != b.size())
        return false;
    for (uint32_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i])
            return false;
    return true;
}

// True when `inner` lies strictly below `outer`.
bool strictly_below(const Path_Parts& inner, const Path_Parts& outer)
{
    if (inner.size() <= outer.size())
        return false;
    for (uint32_t i = 0; i < outer.size(); ++i)
        if (inner[i] != outer[i])
            return false;
    return true;
}

// How many leading components the parent paths of `a` and `b` share.
uint32_t shared_parent_components(const Path_Parts& a,
                                  const Path_Parts& b)
{
    const uint32_t limit = std::min(a.size(), b.size()) - 1;
    uint32_t k = 0;
    while (k < limit && a[k] == b[k])
        ++k;
    return k;
}

// Whether an existing `target` can be replaced by `from`: 0, -EISDIR, -ENOTDIR, -ENOTEMPTY.
int replaceable(const Table_Entry& from, const Table_Entry& target)
{
    const bool from_dir = from.entry_kind == ENTRY_DIRECTORY;
    const bool target_dir = target.entry_kind == ENTRY_DIRECTORY;
    if (!from_dir && target_dir)
        return -EISDIR;
    if (from_dir && !target_dir)
        return -ENOTDIR;
    if (target_dir) {
        Directory_Table table{};
        if (int rc = read_directory_table(target, table); rc != 0)
            return rc;
        if (!table_is_empty(table))
            return -ENOTEMPTY;
    }
    return 0;
}

// Open files of the entry at `from` follow it to `to`.
void move_open_file(quib_sector_offset from, quib_sector_offset to)
{
    auto& files = open_files();
    if (auto it = files.find(from); it != files.end()) {
        auto state = it->second;
        files.erase(it);
        state->entry_sector = to;
        files[to] = state;
    }
}

} // namespace

int quib_disk_rename_file(const char* old_filename, const char* new_filename)
{
    Path_Parts old_parts(old_filename);
    Path_Parts new_parts(new_filename);
    for (uint32_t i = 0; i < new_parts.size(); ++i)
        if (new_parts[i].size() > MAX_NAME)
            return -ENAMETOOLONG;
    if (new_parts.size() > 0 && reserved_name(new_parts[new_parts.size() - 1]))
        return -EINVAL;
    if (old_parts.size() == 0)
        return -ENOENT; // the root has no entry to move

    // Both parent tables are reached in one pass: the walk of the old path is copied where
    // the two parent paths part, so that every table on the way is read once.
    const uint32_t old_depth = old_parts.size() - 1;
    const uint32_t new_depth = new_parts.size() > 0 ? new_parts.size() - 1 : 0;
    const uint32_t shared =
        new_parts.size() > 0 ? shared_parent_components(old_parts, new_parts) : 0;
    Descent old_parent;
    int rc = descend_path(old_parts, shared, old_parent);
    const bool same_parent_path = shared == old_depth && shared == new_depth;
    Descent new_parent;
    if (rc == 0 && !same_parent_path && new_parts.size() > 0)
        new_parent = descent_copy(old_parent);
    if (rc == 0)
        rc = descend_more(old_parts, shared, old_depth, old_parent);
    if (rc == -ENOENT || rc == -ENOTDIR)
        return -ENOENT;
    if (rc != 0)
        return rc;
    const int old_slot = find_slot(*old_parent.table, old_parts[old_depth]);
    if (old_slot < 0)
        return -ENOENT;
    const Table_Entry from = old_parent.table->entries[old_slot];
    const quib_sector_offset from_sector =
        old_parent.sector + static_cast<quib_sector_offset>(old_slot);

    if (same_components(old_parts, new_parts))
        return 0;
    if (new_parts.size() == 0)
        return -EINVAL;
    if (from.entry_kind == ENTRY_DIRECTORY && strictly_below(new_parts, old_parts))
        return -EINVAL;

    Descent* target_parent = &old_parent;
    if (!same_parent_path) {
        if (int step = descend_more(new_parts, shared, new_depth, new_parent); step != 0)
            return missing_parent(step);
        target_parent = &new_parent;
    }
    const Directory_Table& table = *target_parent->table;
    const std::string_view new_name = new_parts[new_depth];
    const int target_slot = find_slot(table, new_name);
    Table_Entry moved{};
    Table_Entry replaced{};
    quib_sector_offset target_sector = 0;
    if (target_slot >= 0) {
        target_sector = target_parent->sector + static_cast<quib_sector_offset>(target_slot);
        if (target_sector == from_sector)
            return 0; // two paths to one entry
        replaced = table.entries[target_slot];
        if (int check = replaceable(from, replaced); check != 0)
            return check;
        moved = replaced;
    } else {
        const int free_slot = first_free_slot(table);
        if (free_slot < 0) {
            if (target_parent->sector != old_parent.sector)
                return -ENOSPC;
            // A full directory: the entry keeps its slot and only its name changes.
            if (clear_stale_names(old_parent.sector, table, new_name) != 0)
                return -EIO;
            Table_Entry renamed = from;
            std::memset(renamed.filename, 0, NAME_FIELD);
            std::memcpy(renamed.filename, new_name.data(), new_name.size());
            return write_entry(from_sector, renamed);
        }
        const Table_Entry_Kind kind =
            from.entry_kind == ENTRY_DIRECTORY ? ENTRY_DIRECTORY : ENTRY_FILE;
        if (reuse_active) {
            // The moved entry keeps its id and space: with reuse on, no id, block or table is
            // taken only to be left unused.
            moved = Table_Entry{};
            std::memcpy(moved.filename, new_name.data(), new_name.size());
            moved.entry_kind = kind;
            moved.table_entry_sector_index =
                target_parent->sector + static_cast<quib_sector_offset>(free_slot);
        } else if (int made = new_entry(target_parent->sector, free_slot, new_name, kind, moved);
                   made != 0) {
            return made;
        }
        if (clear_stale_names(target_parent->sector, table, new_name) != 0)
            return -EIO;
        target_sector = moved.table_entry_sector_index;
    }

    // The new entry takes the old one's id, size and data; then the old slot is cleared.
    // Between the two writes both names lead to the data, never neither.
    moved.file_id = from.file_id;
    moved.file_size = from.file_size;
    std::memcpy(moved.data_pointer, from.data_pointer, sizeof moved.data_pointer);
    if (write_entry(target_sector, moved) != 0)
        return -EIO;
    if (target_slot < 0)
        note_entry_born(target_sector);

    // An open file that was replaced keeps what it had until its last close; the space of
    // one that was not is free. One that moved follows its entry.
    if (target_slot >= 0 && !detach_open_file(target_sector, replaced))
        release_entry_space(replaced);
    move_open_file(from_sector, target_sector);
    // The new entry is made durable before the old slot is cleared where a power cut could
    // otherwise leave the entry under neither name. A failed sync still lets the move finish,
    // and is reported.
    const bool synced = rename_barrier(from_sector) == 0;
    return zero_entry(from_sector) == 0 && synced ? 0 : -EIO;
}

Space_Shortage quib_disk_space_shortage(const char* path)
{
    Resolved_Table parent;
    if (quib_resolve_directory(path, true, false, parent) == 0 &&
        std::none_of(std::begin(parent.table->entries), std::end(parent.table->entries),
                     [](const Table_Entry& e) { return e.entry_kind == ENTRY_EMPTY; }))
        return Space_Shortage::directory_full;
    if (p_control.fsci.next_uniqe_id == UINT64_MAX)
        return Space_Shortage::ids_used_up;
    return Space_Shortage::free_area;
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
