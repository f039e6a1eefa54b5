// The one walk of an image's directory tree that every volume_prep_tool command shares.
// Iterative (a tree of any depth costs heap, never stack) and safe on damaged images: a
// directory whose table lies on the current path (a cycle) or was entered already (a shared
// table), or whose table pointer is damaged, is reported and not entered.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "disk/disk_controller.h"

enum class Walk_Kind : char { file = '-', directory = 'd', unknown = '?' };

// One entry in use (a slot of kind 0 is free whatever its name field holds).
struct Walk_Entry {
    std::string_view path;           // absolute path inside the image, raw bytes
    std::string_view name;           // the last component (up to the NUL, at most 256 bytes)
    const Table_Entry& entry;        // the record as read from its table
    Walk_Kind kind;
    quib_sector_offset table_sector; // first sector of the table that holds the entry
    uint32_t slot;                   // 0..15; the entry's own sector is table_sector + slot
    uint32_t depth = 0;              // 1 for the entries of the directory the walk starts at
    bool last = false;               // no entry in use follows it in its table, in walk order

    quib_sector_offset own_sector() const { return table_sector + slot; }
};

// Why a directory was not entered.
enum class Walk_Problem {
    cycle,           // its table is that of a directory on the current path
    shared_table,    // its table was entered already through another directory
    damaged_pointer, // its table pointer lies outside the allocated area
    unreadable,      // its table could not be read
};

enum class Walk_Step { enter, skip, stop };

enum class Walk_Order {
    // Each entry, then (for a directory entered) everything below it: tree --slot-order,
    // rm -r, get -r.
    depth_first,
    // The same with the entries of each table taken by name, byte by byte as strcmp orders
    // them (entries of one name in slot order): tree.
    depth_first_by_name,
    // All entries of a table, then each of its directories in slot order: ls -R.
    table_by_table,
};

// What a walk calls. `visit` sees every entry in use, in the walk's order (slot order unless
// it goes by name), and answers enter (a
// directory is walked into; the same as skip for other kinds), skip, or stop (the walk ends).
// Entries are valid only during the call.
class Tree_Visitor {
public:
    virtual ~Tree_Visitor() = default;
    virtual Walk_Step visit(const Walk_Entry& entry) = 0;
    // A directory that was entered, once everything below it was visited (depth_first only:
    // in table_by_table order it comes once its own table was visited).
    virtual void leave(const Walk_Entry& /*directory*/) {}
    // A directory `visit` asked to enter that is not entered, and why. `other` is the path of
    // the directory whose table it is (cycle, shared_table), else empty.
    virtual void blocked(const Walk_Entry& /*directory*/, Walk_Problem /*why*/,
                         std::string_view /*other*/)
    {
    }
};

// Walks the directory `start` (an absolute path inside the loaded image; "/" the root).
// 0 when the walk ran (to its end or until the visitor stopped it); -ENOENT, -ENOTDIR,
// -ENAMETOOLONG, -EIO (damaged table pointer on the way) when `start` cannot be walked.
int walk_tree(const std::string& start, Walk_Order order, Tree_Visitor& visitor);

// The reason text of a blocked directory, names escaped: "directory cycle: its table is that
// of /a", "its table is also that of /x (not entered twice)", "damaged table pointer (sector N
// lies outside the allocated area)", "cannot read its table".
std::string walk_problem_text(const Walk_Entry& directory, Walk_Problem why,
                              std::string_view other);

// The kind the walk shows for a record: '-', 'd' or '?' (unknown kinds).
Walk_Kind kind_of(const Table_Entry& entry);

// A read handle on a walked file, without a lookup: size and data pointers of its record.
quib_file handle_of(const Walk_Entry& entry);
