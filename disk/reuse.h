// Reuse of freed sectors: the runs below next_free_sector that no entry references, handed
// out again by the allocator when reuse is turned on for the loaded image.
#pragma once

#include <cstdint>
#include <vector>

struct Sector_Run;

// Turns reuse on for the loaded, writable image: walks its tree once, takes every run of
// sectors between the end of the master table and next_free_sector that no entry references,
// and syncs; those runs are reusable at once. They are zeroed and synced when allocation
// first wants one, before it is handed out, so that turning reuse on writes nothing (a tool
// command refused after it changes no byte). 0, or -errno (reuse stays off): -EUCLEAN when
// the check finds the image damaged (space two entries share must never be freed), -EROFS,
// -EBUSY while files are open.
int quib_disk_enable_reuse();
// The same without a walk of its own, for a caller that has just checked the loaded image and
// found no problem: `unreferenced` are the runs that check left unclaimed.
int quib_disk_enable_reuse(const std::vector<Sector_Run>& unreferenced);
bool quib_disk_reuse_enabled();

struct Reuse_Figures {
    uint64_t reusable = 0; // sectors allocation may take now (freed durably, and zeroed)
    uint64_t waiting = 0;  // sectors freed in this session that become reusable after syncs
};
// The set's figures; zeros while reuse is off.
Reuse_Figures quib_disk_reuse_figures();

// Without turning anything on: how many sectors below next_free_sector no entry of the
// loaded image references. 0 or -errno.
int quib_disk_count_unreferenced(uint64_t& sectors);

// Called once per request by the mount (and by the tool between files): when freed sectors
// have waited at least a second since the last sync, syncs now, which moves them on.
void quib_disk_reuse_tick();
