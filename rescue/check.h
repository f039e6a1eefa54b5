// Consistency check of a loaded image: the control sector and every reachable entry.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "disk/disk_controller.h"

// What is wrong, precisely enough for the repair to pick its fix.
enum class Problem_Kind : uint8_t {
    fsci_own_place,        // this_partition_offset_on_disk is not the FSCI's own sector
    fsci_master_place,     // master_table_index is not the sector right behind the FSCI
    fsci_end_past_image,   // last_sector_index_on_partition lies behind the image's end
    fsci_end_below_use,    // last_sector_index_on_partition lies below a block or table in use
    fsci_sector_size,      // sector_size_on_disk is not 512
    image_cut_short,       // the image ends before the length its control sector records
    beyond_cut,            // a file's blocks or a directory's table lay behind the cut
    fsci_next_free_past_end, // next_free_sector lies behind last_sector_index_on_partition
    next_free_too_low,     // a block or table in use lies at or behind next_free_sector
    next_id_too_low,       // next_uniqe_id is not above every id in use
    unreadable_table,      // a directory table could not be read
    block_outside,         // a file's data pointer outside the allocated area
    table_outside,         // a directory's table outside the allocated area
    shared_block,          // a data block that overlaps something an earlier owner uses
    shared_table,          // a directory table that overlaps something an earlier owner uses
    table_on_file,         // a directory table that overlaps a file's block: the table yields
    cycle,                 // a directory whose table is that of itself or an ancestor
    name_empty,            // an entry in use without a name
    name_unterminated,     // a name field without its NUL
    name_unreachable,      // a name holding '/', or "." / ".."
    name_duplicate,        // a name a lower slot of the same table already has
    kind_unknown,          // an entry kind other than 0, 1 or 2
    named_free_slot,       // a free slot whose name field is not empty
    own_sector,            // table_entry_sector_index is not the entry's own sector
    directory_size,        // a directory whose size is not 8192
    directory_pointer,     // a directory with data pointers behind its table pointer
    file_too_large,        // a file size over 110592 bytes
    id_invalid,            // id 0 or 2^64-1, which are never handed out
    id_duplicate,          // an id an earlier entry already has
    rename_cut,            // a second name of an earlier entry: same id, kind, size and blocks,
                           // as a rename cut between writing the new entry and clearing the old
    partition_past_end,    // the partition entry (slot: its index) ends past the image's end
};

// One finding. Paths are raw bytes from the image; `line` shows them through the caller's
// escaping so that a hostile name cannot reach the terminal as it is.
struct Check_Problem {
    Problem_Kind kind;
    bool warning = false;       // worth knowing, not damage
    std::string path;           // the entry's path ("/" for the root; empty for the FSCI)
    std::string where;          // what follows the path: " (slot 3)", " block 2", " table"
    std::string what;           // what is wrong
    std::string other;          // a second path named at the end of `what`, or empty
    std::string other_where;    // what follows `other`
    std::string done;           // what the repair did about it; empty in a plain check
    quib_sector_offset entry_sector = 0; // the entry's own sector (0: the FSCI)
    uint32_t slot = 0;          // the entry's slot in its table
    uint32_t pointer = 0;       // the data pointer concerned

    // "PATH WHERE: WHAT[ OTHER OTHER_WHERE][: DONE]", every path passed through `show`.
    std::string line(const std::function<std::string(std::string_view)>& show) const;
};

struct Check_Report {
    std::vector<Check_Problem> problems; // damage: the image is not clean
    std::vector<Check_Problem> warnings; // free slots that still hold a name, a partition
                                         // entry that ends past the image
    uint64_t files = 0;
    uint64_t directories = 0;
    uint64_t unknown = 0;               // entries of unknown kind
    uint64_t blocks = 0;                // data blocks referenced by files
    uint64_t tables = 0;                // directory tables read, the master table included
    uint64_t unreachable_sectors = 0;   // handed out, but used by nothing reachable
    uint64_t in_use_end = 0;            // one past the last sector a sound block or table uses
    quib_file_id highest_id = 0;        // largest sound id in use (0: none)
    quib_sector_offset partition_end = 0; // the sound allocation bound (see Check_Source)
    uint64_t recorded_sectors = 0;      // an image cut short: the length it should have
    uint32_t deepest = 0;               // components of the deepest path
    std::string deepest_path;           // raw bytes; empty for an empty tree

    // The first problem, as `show` shows names, and how many follow ("... (and 2 more
    // problems)"); empty when there is none.
    std::string first_problem(const std::function<std::string(std::string_view)>& show) const;
};

// What a check walks: the control sector's values, where it lies, the image's length, the
// end of the partition entry that names it on a disk image (0: none), and a reader of whole
// sectors (true when all of them could be read; sectors behind the image's end read as zeros).
// The allocation bound the check holds the control sector to follows from the image: its
// length, or the partition entry's end where that lies inside it, raised to what the tree
// uses. An image whose control sector records a larger length in both of its size fields is
// taken as cut short: it is judged at that length, and its lost part reads as zeros.
struct Check_Source {
    FSCI fsci{};
    quib_sector_offset fsci_sector = 0;
    uint64_t image_sectors = 0;
    quib_sector_offset partition_entry_end = 0;
    std::function<bool(quib_sector_offset first, uint32_t count, void* out)> read;
};

// Reads sectors of the loaded image; those behind its end read as zeros. False on an error.
bool quib_disk_read_or_zeros(quib_sector_offset first, uint32_t count, void* out);

// The loaded image (p_control, `disk`) as a check source.
Check_Source quib_disk_check_source();

// Walks the image read-only, breadth-first from the master table, reading each table once:
// time and memory linear in the number of entries. 0 when no problem was found (warnings
// allowed), 1 otherwise.
int quib_disk_check(Check_Report& report);
int quib_disk_check(const Check_Source& source, Check_Report& report);

// The same check of the loaded image; `unclaimed` receives, lowest first, the runs of sectors
// from the end of the master table up to next_free_sector (and the partition's end) that no
// block or table of the tree uses.
int quib_disk_check(Check_Report& report, std::vector<Sector_Run>& unclaimed);
