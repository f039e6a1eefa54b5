// Durability: what a sync has made durable. Owns the sync count, the entry slots filled since
// the last sync, the barriers of renames and growths, the stages of freed runs, and the hook
// every sync reports to.
#include "disk/durability.h"

#include "disk/internal.h"

namespace {

using Clock = std::chrono::steady_clock;

// More births than this without a sync: one sync makes them all durable, and the set small.
constexpr size_t BORN_LIMIT = 65536;

quib_detail::Durability_State& state() { return quib_detail::current_image.durability; }

} // namespace

namespace quib_detail {

uint64_t sync_generation() { return state().syncs; }

void durability_image_loaded() { state() = Durability_State{}; }

void sync_happened()
{
    Durability_State& d = state();
    ++d.syncs;
    d.born.clear();
    if (!reuse_active)
        return;
    d.last_sync = Clock::now();
    // The zeros written after the sync before this one are durable now: the runs are reusable.
    for (const auto& [first, count] : d.zeroed.runs())
        current_image.reuse.reusable.add(first, count);
    d.zeroed.clear();
    // No entry on the disk names a freed run any more: it is zeroed. A run that cannot be
    // zeroed never comes back, so that no file can find another file's bytes.
    for (const auto& [first, count] : d.freed.runs())
        if (disk && disk->zero_range(first * SECTOR_SIZE, count * SECTOR_SIZE) == 0)
            d.zeroed.add(first, count);
    d.freed.clear();
}

void note_entry_born(quib_sector_offset sector)
{
    if (state().born.size() >= BORN_LIMIT && quib_disk_sync() != 0)
        return; // not noted: a move of it syncs first, which is never wrong
    state().born.insert(sector);
}

int rename_barrier(quib_sector_offset from)
{
    return state().born.count(from) > 0 ? 0 : quib_disk_sync();
}

int stale_bytes_barrier(bool stale) { return stale ? quib_disk_sync() : 0; }

void note_run_freed(quib_sector_offset first, uint64_t count) { state().freed.add(first, count); }

bool freed_runs_waiting() { return !state().zeroed.empty() || !state().freed.empty(); }

uint64_t freed_sectors_waiting() { return state().zeroed.sectors() + state().freed.sectors(); }

bool sync_for_freed_runs() { return freed_runs_waiting() && quib_disk_sync() == 0; }

void sync_when_freed_runs_waited(uint64_t seconds)
{
    if (freed_runs_waiting() && Clock::now() - state().last_sync >= std::chrono::seconds(seconds))
        quib_disk_sync();
}

bool zero_durably(const Run_Set& runs)
{
    for (const auto& [first, count] : runs.runs())
        if (!disk || disk->zero_range(first * SECTOR_SIZE, count * SECTOR_SIZE) != 0)
            return false;
    return quib_disk_sync() == 0;
}

void forget_freed_runs()
{
    Durability_State& d = state();
    d.freed.clear();
    d.zeroed.clear();
    d.last_sync = Clock::now();
}

} // namespace quib_detail
