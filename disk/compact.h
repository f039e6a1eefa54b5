// Compaction: a copy of the loaded image whose allocated area holds only its reachable tree.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "disk/disk_controller.h"

// What compaction found and did.
struct Compact_Summary {
    uint64_t files = 0;
    uint64_t directories = 0;
    uint64_t blocks = 0;               // data blocks referenced by files
    uint64_t tables = 0;               // directory tables, the master table included
    uint64_t old_next_free_sector = 0;
    uint64_t new_next_free_sector = 0;
    // Every table and block already lies where compaction puts it and nothing lies behind
    // them: the copy was abandoned half-made and must not replace the image.
    bool unchanged = false;
};

// One directory table of the reachable tree, in breadth-first order (the master table first).
struct Compact_Table {
    quib_sector_offset old_sector = 0;
    quib_sector_offset new_sector = 0;
    std::unique_ptr<Directory_Table> table;
    // For each slot holding a directory: the index of its table in the plan's list.
    uint32_t child[TABLE_ENTRIES] = {};
};

// The reachable tree of the loaded image: every directory table, read whole; file contents
// stay on the image and are copied block by block when the new layout is written.
struct Compact_Plan {
    std::vector<Compact_Table> tables;
    Compact_Summary summary;
};

// Reports work done: `entries` more entries (files and directories) and `bytes` more bytes of
// file data written into the new layout.
using Compact_Progress = std::function<void(uint64_t entries, uint64_t bytes)>;

// Reads the tree of the loaded image (`disk`, p_control) into `plan`, read-only.
// 0, or -EIO when a table pointer, a data pointer or an entry kind is damaged, a table is
// reached twice or cannot be read. Meant for images the consistency check finds clean.
int quib_disk_compact_plan(Compact_Plan& plan);

// Writes a compacted copy of the loaded image into `target`, a new, empty file opened
// read-write, through the disk controller's allocator and sector transfers: the target gets
// the image's length, everything in front of and including the master table and everything
// behind the partition byte for byte; then, from the sector behind the master table on, the
// tables and each file's blocks (one contiguous run, holes kept as holes) in breadth-first
// order, slot by slot; then the control sector with only next_free_sector changed. Entries
// keep their names, ids, kinds, sizes and contents; only own sectors and pointers change.
// `plan` is consumed (its tables receive the new pointers). `disk` and p_control are the
// loaded image's again on return. `target` is not synced.
// 0 (summary filled; see Compact_Summary::unchanged), -ENOSPC (the tree does not fit behind
// the master table), -EIO or -errno when the image cannot be read or the target written.
int quib_disk_compact_write(Compact_Plan& plan, std::unique_ptr<Image_File>& target,
                            const Compact_Progress& progress = {});
