// Durability: what a sync has made durable. Owns the sync count, the entry slots filled since
// the last sync, the barriers of renames and growths, the stages a freed run passes before it
// is reusable, and the hook every sync reports to. Its state is part of the loaded image
// (Durability_State in disk/image_state.h).
#pragma once

#include <cstdint>

#include "disk/records.h"
#include "disk/run_set.h"

namespace quib_detail {

// Counts the syncs of the loaded image: what was written before the count last moved is durable.
uint64_t sync_generation();

// Loading an image: nothing of it is known to be born since a sync.
void durability_image_loaded();

// A sync of the image succeeded (quib_disk_sync): every write before it is durable. With
// reuse on, freed runs move on a stage: the zeroed ones become reusable, the freed ones are
// zeroed (a run that cannot be zeroed never comes back).
void sync_happened();

// The entry slot at `sector` was just filled. Until the next sync, losing it in a power cut
// loses nothing synced. Many births and no sync: one sync makes them all durable.
void note_entry_born(quib_sector_offset sector);

// A move has written its entry's new slot and is about to clear the old one at `from`. Writes
// after a sync may reach the disk in any order, so the new slot is made durable first, unless no
// sync has made the entry durable at `from`: 0, or the failed sync's code.
int rename_barrier(quib_sector_offset from);

// A growth of a file overwrote stale bytes behind its old end with zeros or data (`stale`):
// those writes are made durable before the entry that shows them is written. 0, or the
// failed sync's code.
int stale_bytes_barrier(bool stale);

// The `count` sectors from `first` were unreferenced by a write just made, and are held in no
// stage yet: they become reusable after two syncs.
void note_run_freed(quib_sector_offset first, uint64_t count);
// True when freed runs wait for syncs.
bool freed_runs_waiting();
// Sectors that wait for syncs before they become reusable.
uint64_t freed_sectors_waiting();
// Allocation wants the runs that wait: syncs once, so that they move on a stage. True when
// runs waited and the sync succeeded.
bool sync_for_freed_runs();
// Syncs when freed runs have waited `seconds` or more since the image was last synced.
void sync_when_freed_runs_waited(uint64_t seconds);
// Zeroes every run of `runs` on the image and makes the zeros durable: true when all of them
// were zeroed and the sync succeeded.
bool zero_durably(const Run_Set& runs);
// Forgets every freed run (reuse turned off) and counts the time since the last sync from now.
void forget_freed_runs();

} // namespace quib_detail
