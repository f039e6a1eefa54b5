// The state of one image in one object: what opening and loading set up and closing destroys.
// The operations (quib_disk_...) act on the loaded image; `disk`, `p_control` and
// `timestamp_loading` name parts of it. quib_disk_switch_image sets it aside and brings
// another back, so that one process may work on several images in turn.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>

#include "disk/disk_controller.h"
#include "disk/run_set.h"

namespace quib_detail {

// What the image's syncs have made durable, and the stages a freed run passes on its way to
// reuse (durability.cpp owns these).
struct Durability_State {
    uint64_t syncs = 0; // syncs of the image: what was written before the count last moved is durable
    // Entry slots filled since the image was last synced. A move clears its entry's old slot
    // after writing the new one; when no sync has made the old slot's entry durable, losing it
    // in a power cut loses nothing synced, and the move needs no sync between its two writes.
    std::unordered_set<quib_sector_offset> born;
    // A run freed in this session goes through three stages before allocation may take it:
    //   freed    - the write that unreferenced it may not be durable yet;
    //   zeroed   - a sync made that write durable, and the run was zeroed right after it;
    //   reusable - a further sync made the zeros durable (Reuse_State::reusable).
    Run_Set freed;
    Run_Set zeroed;
    std::chrono::steady_clock::time_point last_sync{}; // with reuse on: when the image was last synced
};

// Reuse of freed sectors (reuse.cpp): whether it is on, and the runs allocation may take.
struct Reuse_State {
    bool active = false;
    Run_Set pending;  // found unreferenced when reuse was turned on, not yet zeroed
    Run_Set reusable; // allocation may take these now
};

// The image's open files (open_files.cpp).
struct Open_File_Registry {
    // The state every open handle of a file shares, by the sector of its entry.
    std::map<quib_sector_offset, std::shared_ptr<Open_File_State>> files;
    // Open files whose entry is gone: their space is freed at their last close.
    uint64_t detached = 0;
};

} // namespace quib_detail

// Everything known of one image. Its table cache lives in its file handle.
struct Quib_Image {
    Quib_Image();
    std::unique_ptr<Image_File> file; // `disk`
    partition_control control{};      // `p_control`
    time_t loaded_at = 0;             // `timestamp_loading`: when it was loaded
    std::string path;                 // as quib_disk_open_image was given it
    uint64_t id;                      // tells this image's open files from another's
    quib_detail::Open_File_Registry open_files;
    quib_detail::Durability_State durability;
    quib_detail::Reuse_State reuse;
};

namespace quib_detail {
// The loaded image: the one every operation acts on.
extern Quib_Image current_image;
} // namespace quib_detail

// Makes `other` the loaded image and leaves the one loaded until now in `other`, whole: its
// file, control sector, open files, durability and reuse go with it. An empty Quib_Image
// stands for no image.
void quib_disk_switch_image(Quib_Image& other);
