// Repair of a damaged image: the smallest fix for every problem the check reports, planned on
// the checker's own walk, and undo files that take a repair back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "disk/check.h"

// What a repair will do. Planning reads the image and writes nothing.
struct Repair_Plan {
    std::vector<Check_Problem> fixed; // in the order the fixes were made, each with `done`
    std::vector<Check_Problem> left;  // problems no fix mends: the image stays damaged
    // The new contents of every sector the repair changes.
    std::map<quib_sector_offset, std::array<std::byte, SECTOR_SIZE>> sectors;
    quib_sector_offset old_next_free = 0; // next_free_sector before the repair
};

// Plans the repair of the loaded image (p_control, `disk`, which may be read-only): checks it,
// fixes what was found in a planned copy of the changed sectors, and checks again until
// nothing more can be fixed. Fixes that only show once others are made (a copied table whose
// entries share blocks, say) are planned in the later rounds.
void quib_disk_repair_plan(Repair_Plan& plan);

// Writes a plan into the loaded image; `disk` must be writable. First the old bytes of every
// sector that changes go to the undo file `undo_path` (appended when it already holds an
// earlier, unfinished or finished, repair of this image, so that it always restores the state
// before the first), which is synced; then copies into fresh space, the control sector and
// the entries are written, in that order, so that a repair cut short leaves an image a second
// repair finishes; then the image is synced. `stop_after` ends the work after that many
// sector writes, as a repair killed midway would (tests). Nothing outside the sectors behind
// the master boot record and VBR area is written.
// 0, or -errno with the reason in `problem` (nothing written to the image when the undo file
// cannot be made).
int quib_disk_repair_apply(const Repair_Plan& plan, const std::string& undo_path,
                           std::string& problem, uint64_t stop_after = UINT64_MAX);

// Puts back the bytes an undo file holds into the image open in `disk` (writable), the
// newest record first, so that the oldest bytes of every sector win; then syncs.
// The number of sectors written in `restored`. 0, or -EINVAL (not an undo file of an image of
// this length, or a damaged record) / -errno, with the reason in `problem`; nothing is written
// unless the whole file checks out.
int quib_disk_undo(const std::string& undo_path, uint64_t& restored, std::string& problem);
