// Durability: what a sync has made durable. Owns the sync and image generations, the entry
// slots filled since the last sync, the barriers of renames and growths, and the hook every
// sync reports to.
#pragma once

#include <cstdint>

#include "disk/records.h"

namespace quib_detail {

// Counts the images closed: open-file state of an earlier image is ignored.
uint64_t image_generation();
// Counts the syncs of the loaded image: what was written before the count last moved is durable.
uint64_t sync_generation();

// Loading an image: nothing of it is known to be born since a sync.
void durability_image_loaded();
// Closing the image: forgets its state and moves the image generation on.
void durability_image_closed();

// A sync of the image succeeded (quib_disk_sync): every write before it is durable, and freed
// runs move on a stage.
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

} // namespace quib_detail
