// Undo files: what a repair changed, checked whole before a single byte is put back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "disk/disk_controller.h"

// One sector a repair changes: its bytes before the repair and the bytes the repair writes.
struct Undo_Change {
    quib_sector_offset sector = 0;
    std::array<std::byte, SECTOR_SIZE> before{};
    std::array<std::byte, SECTOR_SIZE> after{};
};

// What a repair is about to do to the image open in `disk`.
struct Undo_Plan {
    uint64_t bytes_before = 0;          // the image's length before the repair
    uint64_t bytes_after = 0;           // its length after (larger when the repair extends it)
    quib_sector_offset fsci_sector = 0; // the control sector, the image's identity
    std::vector<Undo_Change> changes;   // by sector, each sector once
};

// The bytes of sector `s` of the image open in `disk`, as an image `image_bytes` long holds
// them: zeros past that length, also behind a length that ends inside the sector. False on a
// read error.
bool image_sector(quib_sector_offset s, uint64_t image_bytes, std::array<std::byte, SECTOR_SIZE>& out);

// Writes the undo file `path` for `plan` and syncs it, before the repair writes anything.
// An existing file that records an interrupted repair of this same image (every sector it
// names still holds its old or its new bytes) is merged, so that the new file restores the
// state before the first repair. Any other existing file (a finished or undone repair, another
// image's, damaged) is kept aside under the lowest free name `path`.N, named in `kept_aside`.
// 0, or -errno with the reason in `problem`.
int undo_file_begin(const std::string& path, const Undo_Plan& plan, std::string& kept_aside,
                    std::string& problem);
// Marks the undo file as belonging to a finished repair, once the image has been synced.
int undo_file_finish(const std::string& path, std::string& problem);
