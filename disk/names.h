// Entry names: how long a name field is, whether it holds a given name, the names no entry may
// bear, and which slot of a table a name leads to.
#pragma once

#include <cstring>
#include <string_view>

#include "disk/records.h"

// Length of a name field: up to its NUL, at most the 256 bytes of the field.
inline size_t name_length(const char* field) { return strnlen(field, NAME_FIELD); }

// Whether the name field holds exactly `name`. The field is compared, not measured first:
// a name field is as long as 256 bytes, and most fields differ in their first bytes.
inline bool name_equals(const char* field, std::string_view name)
{
    const size_t n = name.size();
    return n <= NAME_FIELD && std::memcmp(field, name.data(), n) == 0 &&
           (n == NAME_FIELD || field[n] == '\0') && std::memchr(name.data(), '\0', n) == nullptr;
}

// "." and ".." name the directory itself and its parent in every path: no entry may bear them.
inline bool reserved_name(std::string_view name) { return name == "." || name == ".."; }

// The name an entry bears: its name field up to the NUL.
inline std::string_view entry_name(const Table_Entry& e) { return {e.filename, name_length(e.filename)}; }

// The lowest slot in use (kind not ENTRY_EMPTY) whose name equals `name`, or -1: the slot a
// lookup of the name finds. A free slot never matches, whatever its name field holds.
inline int find_slot(const Directory_Table& table, std::string_view name)
{
    for (uint32_t i = 0; i < TABLE_ENTRIES; ++i) {
        const Table_Entry& e = table.entries[i];
        if (e.entry_kind != ENTRY_EMPTY && name_equals(e.filename, name))
            return static_cast<int>(i);
    }
    return -1;
}
