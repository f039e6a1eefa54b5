// Repair of a damaged image: the smallest fix for every problem the check reports, planned on
// the checker's own walk, and undo files that take a repair back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "rescue/check.h"

// What a repair will do. Planning reads the image and writes nothing.
struct Repair_Plan {
    std::vector<Check_Problem> fixed; // in the order the fixes were made, each with `done`
    std::vector<Check_Problem> left;  // problems no fix mends: the image stays damaged
    // The new contents of every sector the repair changes.
    std::map<quib_sector_offset, std::array<std::byte, SECTOR_SIZE>> sectors;
    quib_sector_offset old_next_free = 0; // next_free_sector before the repair
    uint64_t old_image_sectors = 0;       // the image's length before the repair, in sectors
    uint64_t image_sectors = 0;           // and after it (longer for an image cut short)

    bool writes() const { return !sectors.empty() || image_sectors != old_image_sectors; }
};

// Plans the repair of the loaded image (p_control, `disk`, which may be read-only): checks it,
// fixes what was found in a planned copy of the changed sectors, and checks again until
// nothing more can be fixed. Fixes that only show once others are made (a copied table whose
// entries share blocks, say) are planned in the later rounds.
void quib_disk_repair_plan(Repair_Plan& plan);

// Writes a plan into the loaded image; `disk` must be writable. First the undo file
// `undo_path` is written and synced: the old and new bytes of every sector that changes (see
// undo_file_begin for an existing file, which is merged or kept aside, named in
// `kept_aside`); then an image cut short is extended to its recorded length; then copies into
// fresh space, the control sector and the entries are written, in that order, so that a
// repair cut short leaves an image a second repair finishes; then the image is synced and the
// undo file marked finished. `stop_after` ends the work after that many sector writes, as a
// repair killed midway would (tests). Nothing in front of the control sector is written.
// 0, or -errno with the reason in `problem` (nothing written to the image when the undo file
// cannot be made).
int quib_disk_repair_apply(const Repair_Plan& plan, const std::string& undo_path,
                           std::string& problem, uint64_t stop_after = UINT64_MAX,
                           std::string* kept_aside = nullptr);

// Takes back the repair an undo file records, on the image open in `disk` (writable): puts
// back every sector's old bytes and the image's old length, then syncs and marks the file as
// used. Nothing is written unless the whole file checks out (header, record count, checksums),
// the image is the one the repair left, as the digest of the whole image that the file
// records shows (for a repair cut short: with any part of its writes made), and every sector
// it restores, the control sector included, still holds exactly what the repair left there
// (for a repair cut short: its old or its new bytes). `force` skips the digest's test alone,
// and lets a file of an earlier version, which holds no digest, be applied; `image_name`
// names the image in the reasons. The number of sectors put back in `restored`. 0, or
// -EINVAL / -errno with the reason in `problem`.
int quib_disk_undo(const std::string& undo_path, const std::string& image_name, bool force,
                   uint64_t& restored, std::string& problem);
