// Sector allocation: data blocks and directory tables handed out from the free area.
#include <cerrno>

#include "disk/internal.h"

namespace {

// True when `sectors` more sectors fit below last_sector_index_on_partition.
bool room_for(uint64_t sectors)
{
    const FSCI& f = p_control.fsci;
    const uint64_t last = f.last_sector_index_on_partition;
    return f.next_free_sector <= last && last - f.next_free_sector >= sectors;
}

} // namespace

int get_free_sectors(int num_sectors_needed, quib_sector_offset* output_array)
{
    if (num_sectors_needed <= 0)
        return num_sectors_needed == 0 ? 0 : -EINVAL;
    int empty = 0;
    for (uint32_t i = 0; i < DATA_POINTERS; ++i)
        empty += output_array[i] == 0;
    if (empty < num_sectors_needed ||
        !room_for(uint64_t{BLOCK_SECTORS} * static_cast<uint64_t>(num_sectors_needed)))
        return -EINVAL;

    const uint64_t before = p_control.fsci.next_free_sector;
    quib_sector_offset placed[DATA_POINTERS] = {};
    int wanted = num_sectors_needed;
    for (uint32_t i = 0; i < DATA_POINTERS && wanted > 0; ++i) {
        if (output_array[i] != 0)
            continue;
        placed[i] = p_control.fsci.next_free_sector;
        p_control.fsci.next_free_sector += BLOCK_SECTORS;
        --wanted;
    }
    if (quib_detail::save_fsci() != 0) {
        p_control.fsci.next_free_sector = before;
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
    if (!room_for(TABLE_SECTORS))
        return -EINVAL;
    const uint64_t first = p_control.fsci.next_free_sector;
    p_control.fsci.next_free_sector += TABLE_SECTORS;
    if (quib_detail::save_fsci() != 0) {
        p_control.fsci.next_free_sector = first;
        return -EIO;
    }
    return static_cast<int64_t>(first);
}
