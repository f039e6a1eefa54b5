// Sector allocation: data blocks and directory tables handed out from the reusable runs (with
// reuse on) and the free area.
#include <cerrno>

#include "disk/internal.h"

using namespace quib_detail;

namespace {

// How many pieces of `sectors` sectors fit below last_sector_index_on_partition.
uint64_t free_area_units(uint64_t sectors) { return quib_disk_free_area_sectors() / sectors; }

// True when `sectors` more sectors fit below last_sector_index_on_partition.
bool room_for(uint64_t sectors) { return quib_disk_free_area_sectors() >= sectors; }

// With reuse on: whether `count` pieces of `sectors` sectors can be handed out, forcing the
// syncs that make waiting runs reusable (at most two) before answering no.
bool reuse_can_serve(uint64_t count, uint32_t sectors)
{
    for (int syncs = 0;; ++syncs) {
        if (reusable_units(sectors) + free_area_units(sectors) >= count)
            return true;
        if (syncs == 2 || !sync_for_freed_runs())
            return false;
    }
}

} // namespace

uint64_t quib_disk_free_area_sectors()
{
    const FSCI& f = p_control.fsci;
    const uint64_t last = f.last_sector_index_on_partition;
    return f.next_free_sector <= last ? last - f.next_free_sector : 0;
}

int get_free_sectors(int num_sectors_needed, quib_sector_offset* output_array)
{
    if (num_sectors_needed <= 0)
        return num_sectors_needed == 0 ? 0 : -EINVAL;
    int empty = 0;
    for (uint32_t i = 0; i < DATA_POINTERS; ++i)
        empty += output_array[i] == 0;
    const uint64_t wanted_blocks = static_cast<uint64_t>(num_sectors_needed);
    if (empty < num_sectors_needed ||
        !(reuse_active ? reuse_can_serve(wanted_blocks, BLOCK_SECTORS)
                       : room_for(uint64_t{BLOCK_SECTORS} * wanted_blocks)))
        return -EINVAL;

    // With reuse on, the reusable runs serve first, lowest first; the free area then.
    const uint64_t before = p_control.fsci.next_free_sector;
    quib_sector_offset placed[DATA_POINTERS] = {};
    auto undo = [&placed, before] {
        p_control.fsci.next_free_sector = before;
        for (quib_sector_offset p : placed)
            if (p != 0 && p < before)
                give_back(p, BLOCK_SECTORS);
    };
    int wanted = num_sectors_needed;
    for (uint32_t i = 0; i < DATA_POINTERS && wanted > 0; ++i) {
        if (output_array[i] != 0)
            continue;
        placed[i] = reuse_active ? take_reusable(BLOCK_SECTORS) : 0;
        if (placed[i] == 0) {
            if (!room_for(BLOCK_SECTORS)) { // reusable runs lost to a failed zeroing
                undo();
                return -EINVAL;
            }
            placed[i] = p_control.fsci.next_free_sector;
            p_control.fsci.next_free_sector += BLOCK_SECTORS;
        }
        --wanted;
    }
    // Reused runs lie below the counter on the image already: with reuse on, only a counter
    // that moved is saved.
    if ((!reuse_active || p_control.fsci.next_free_sector != before) && save_fsci() != 0) {
        undo();
        return -EIO;
    }
    // The counter on the image covers the blocks before any slot names them.
    for (uint32_t i = 0; i < DATA_POINTERS; ++i)
        if (placed[i] != 0)
            output_array[i] = placed[i];
    return 0;
}

int64_t get_free_sectors_table()
{
    if (reuse_active) {
        if (!reuse_can_serve(1, TABLE_SECTORS))
            return -EINVAL;
        if (const quib_sector_offset reused = take_reusable(TABLE_SECTORS); reused != 0)
            return static_cast<int64_t>(reused);
    }
    if (!room_for(TABLE_SECTORS))
        return -EINVAL;
    const uint64_t first = p_control.fsci.next_free_sector;
    p_control.fsci.next_free_sector += TABLE_SECTORS;
    if (save_fsci() != 0) {
        p_control.fsci.next_free_sector = first;
        return -EIO;
    }
    return static_cast<int64_t>(first);
}

namespace quib_detail {

uint64_t allocatable_blocks()
{
    return free_area_units(BLOCK_SECTORS) + (reuse_active ? reusable_units(BLOCK_SECTORS) : 0);
}

} // namespace quib_detail
