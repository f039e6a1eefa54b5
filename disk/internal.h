// Helpers shared by the disk controller's own files; not part of its interface.
#pragma once

#include <cstring>
#include <string_view>

#include "disk/disk_controller.h"

namespace quib_detail {

// Length of a name field: up to its NUL, at most the 256 bytes of the field.
inline size_t name_length(const char* field) { return strnlen(field, NAME_FIELD); }

inline bool name_equals(const char* field, std::string_view name)
{
    return name_length(field) == name.size() && std::memcmp(field, name.data(), name.size()) == 0;
}

// True when the run of `sectors` sectors at `first` lies in the allocated part of the
// partition: behind the FSCI, below next_free_sector, clear of the FSCI and the master table.
bool run_in_allocated_area(quib_sector_offset first, uint32_t sectors);

// Saves the FSCI of p_control at the sector it was loaded from: 0 or -EIO.
int save_fsci();

// Reads / writes one entry's sector: 0 or -EIO.
int read_entry(quib_sector_offset sector, Table_Entry& entry);
int write_entry(quib_sector_offset sector, const Table_Entry& entry);

// The state of every open file, by the sector of its entry.
std::map<quib_sector_offset, std::shared_ptr<Open_File_State>>& open_files();
// An entry is going away or being replaced: open files of it keep `entry` in memory.
void detach_open_file(quib_sector_offset sector, const Table_Entry& entry);

} // namespace quib_detail
