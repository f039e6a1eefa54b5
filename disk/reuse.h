// Reuse of freed sectors: the runs below next_free_sector that no entry references, handed
// out again by the allocator when reuse is turned on for the loaded image.
#pragma once

#include <cstdint>
#include <vector>

#include "disk/records.h"

// A run of `count` sectors from `first` on.
struct Sector_Run {
    quib_sector_offset first = 0;
    uint64_t count = 0;
};

// Turns reuse on for the loaded, writable image with `unreferenced`, the runs of sectors
// between the end of the master table and next_free_sector that no entry references, as a
// check of the loaded image that found no problem left them unclaimed (the rescue library's
// walk: rescue/unreferenced.h), and syncs; those runs are reusable at once. They are zeroed
// and synced when allocation first wants one, before it is handed out, so that turning reuse
// on writes nothing (a tool command refused after it changes no byte). 0, or -errno (reuse
// stays off): -EROFS, -EBUSY while files are open.
int quib_disk_enable_reuse(const std::vector<Sector_Run>& unreferenced);
// Why reuse cannot be turned on now: -EBADF (no image), -EROFS, -EBUSY (files are open, whose
// entries might be gone: their blocks would look unreferenced); 0 when it can.
int quib_disk_reuse_refusal();
bool quib_disk_reuse_enabled();

struct Reuse_Figures {
    uint64_t reusable = 0; // sectors allocation may take now (freed durably, and zeroed)
    uint64_t waiting = 0;  // sectors freed in this session that become reusable after syncs
};
// The set's figures; zeros while reuse is off.
Reuse_Figures quib_disk_reuse_figures();

// Called once per request by the mount (and by the tool between files): when freed sectors
// have waited at least a second since the last sync, syncs now, which moves them on.
void quib_disk_reuse_tick();
