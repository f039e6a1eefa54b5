// Helpers shared by the disk controller's own files; not part of its interface.
#pragma once

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "disk/disk_controller.h"
#include "disk/durability.h"
#include "disk/image_state.h"
#include "disk/names.h"

namespace quib_detail {

// The components of a path: its non-empty runs between slashes, as views into the path
// (which must outlive them). Paths of up to 16 components need no allocation.
class Path_Parts {
public:
    explicit Path_Parts(const char* path)
    {
        const std::string_view p(path);
        size_t i = 0;
        while (i < p.size()) {
            const size_t slash = p.find('/', i);
            const size_t end = slash == std::string_view::npos ? p.size() : slash;
            if (end > i)
                push(p.substr(i, end - i));
            i = end + 1;
        }
    }
    uint32_t size() const { return count_; }
    std::string_view operator[](uint32_t i) const
    {
        return i < INLINE ? inline_[i] : more_[i - INLINE];
    }

private:
    static constexpr uint32_t INLINE = 16;
    void push(std::string_view part)
    {
        if (count_ < INLINE)
            inline_[count_] = part;
        else
            more_.push_back(part);
        ++count_;
    }
    std::string_view inline_[INLINE];
    std::vector<std::string_view> more_;
    uint32_t count_ = 0;
};

// Saves the FSCI of p_control at the sector it was loaded from: 0 or -EIO.
int save_fsci();

// Reads / writes one entry's sector: 0 or -EIO.
int read_entry(quib_sector_offset sector, Table_Entry& entry);
int write_entry(quib_sector_offset sector, const Table_Entry& entry);

// Fills a handle from `entry`, found in slot `slot` of the table at `table_sector`;
// `name_owner` keeps the entry's name field alive as long as the handle.
void fill_file(quib_file* file, const Table_Entry& entry, quib_sector_offset table_sector,
               uint32_t slot, std::shared_ptr<const void> name_owner);

// The lowest free slot of `table` (kind 0, whatever its name field holds), or -1 when full.
int first_free_slot(const Directory_Table& table);

// A walk down the tree: the table reached, where it lies, and the sectors of every table
// read on the way (the master table first). A table met twice on one walk is a cycle.
struct Descent {
    std::unique_ptr<Directory_Table> table;
    quib_sector_offset sector = 0;
    std::vector<quib_sector_offset> passed;
    bool print = true; // prints "Table index: N" for every table read
};

// Reads the master table into `walk`: 0 or -EIO.
int descent_start(Descent& walk);
// Descends from the current table into the directory `name`, reading its table (one read):
// 0, -ENOENT (no such entry), -ENOTDIR (not a directory), -EIO (damaged table pointer),
// -ELOOP (the table was already passed on this walk).
int descent_step(Descent& walk, std::string_view name);
// Walks from the master table through components [0, count) of `parts`: 0, -ENAMETOOLONG
// (any component of `parts` longer than a name can be) or the errors of descent_step.
int descend_path(const Path_Parts& parts, uint32_t count, Descent& walk);
// Continues `walk` through components [from, to) of `parts`.
int descend_more(const Path_Parts& parts, uint32_t from, uint32_t to, Descent& walk);
// The same walk, holding its own copy of the current table.
Descent descent_copy(const Descent& walk);

// Walks the whole tree once (each table read at most once, cycles cut) and tests the FSCI's
// counters of p_control against it: every block or table in use inside the partition must
// end at or below next_free_sector, and every id in use must lie below next_uniqe_id.
// 0 consistent, or 1 with the first contradiction described in `problem`, names escaped as
// shown_name does. Tables that cannot be read are passed over: every use of them answers EIO.
int find_counter_conflict(std::string& problem);

// ---------------------------------------------------------------- open files (open_files.cpp)

// The state of every open file of the loaded image, by the sector of its entry.
std::map<quib_sector_offset, std::shared_ptr<Open_File_State>>& open_files();
// An entry is going away or being replaced: open files of it keep `entry` in memory. True
// when it was open (its space is then freed at its last close).
bool detach_open_file(quib_sector_offset sector, const Table_Entry& entry);
// Open files of the loaded image whose entry is gone.
uint64_t& detached_open_files();

// ---------------------------------------------------------------- reuse (reuse.cpp)

// True while reuse is on for the loaded image: the one test the hot paths make.
extern bool& reuse_active;
// The run of `sectors` sectors at `first` is no longer referenced (the write that made it so
// has been made): it becomes reusable after two syncs. A no-op while reuse is off; clipped to
// the allocated area; a run over the control sector or the master table is ignored, and so
// are the parts of it already free.
void release_run(quib_sector_offset first, uint32_t sectors);
// Releases every block of a file entry, or the table of a directory entry.
void release_entry_space(const Table_Entry& entry);
// How many pieces of `sectors` sectors the reusable runs can hand out now.
uint64_t reusable_units(uint32_t sectors);
// Takes `sectors` sectors from the start of the lowest reusable run that holds them (zeros
// on the disk, named by no entry): the first, or 0 when no run can.
quib_sector_offset take_reusable(uint32_t sectors);
// Puts sectors that take_reusable handed out, and that were not written, back.
void give_back(quib_sector_offset first, uint32_t sectors);
// Turns reuse off and forgets every run.
void reuse_forget();
// Whether `needs` (0: a table; n > 0: n blocks) can be taken in this order from the reusable
// runs, lowest first, and then from `free_area` sectors of the free area. Changes nothing.
bool reuse_dry_run(std::span<const uint32_t> needs, uint64_t free_area);
// Data blocks allocation can hand out now: the free area's, and the reusable ones.
uint64_t allocatable_blocks();

} // namespace quib_detail
