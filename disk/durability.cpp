// Durability: what a sync has made durable. Owns the sync and image generations, the entry
// slots filled since the last sync, the barriers of renames and growths, and the hook every
// sync reports to.
#include "disk/durability.h"

#include <unordered_set>

#include "disk/internal.h"

namespace {

// What the loaded image's syncs have made durable: loading resets it, closing clears it.
struct Durability_State {
    uint64_t syncs = 0;
    // Entry slots filled since the image was last synced. A move clears its entry's old slot
    // after writing the new one; when no sync has made the old slot's entry durable, losing it
    // in a power cut loses nothing synced, and the move needs no sync between its two writes.
    std::unordered_set<quib_sector_offset> born;
};

// More births than this without a sync: one sync makes them all durable, and the set small.
constexpr size_t BORN_LIMIT = 65536;

Durability_State durability;
uint64_t images_closed = 0;

} // namespace

namespace quib_detail {

uint64_t image_generation() { return images_closed; }

uint64_t sync_generation() { return durability.syncs; }

void durability_image_loaded() { durability = Durability_State{}; }

void durability_image_closed()
{
    durability = Durability_State{};
    ++images_closed;
}

void sync_happened()
{
    ++durability.syncs;
    durability.born.clear();
    reuse_after_sync();
}

void note_entry_born(quib_sector_offset sector)
{
    if (durability.born.size() >= BORN_LIMIT && quib_disk_sync() != 0)
        return; // not noted: a move of it syncs first, which is never wrong
    durability.born.insert(sector);
}

int rename_barrier(quib_sector_offset from)
{
    return durability.born.count(from) > 0 ? 0 : quib_disk_sync();
}

int stale_bytes_barrier(bool stale) { return stale ? quib_disk_sync() : 0; }

} // namespace quib_detail
