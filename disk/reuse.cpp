// Reuse of freed sectors: turning it on, releasing runs, and handing reusable runs out.
//
// A run freed in this session goes through three stages before allocation may take it:
// freed, zeroed (durability.cpp owns those two) and reusable. So no entry on the disk still names a run while it is zeroed, and a run handed out again
// reads as zeros on the disk before any entry can name it, like a never-used sector, whatever
// order the writes after the last sync reach the disk in. Runs found unreferenced when reuse
// is turned on wait in `pending` until allocation first wants one: they are zeroed and synced
// then, all at once, so that turning reuse on writes nothing until something is written.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>

#include "disk/internal.h"

namespace quib_detail {

bool& reuse_active = current_image.reuse.active;

namespace {

Reuse_State& state() { return current_image.reuse; }

// Calls `add(first, count)` for the parts of [first, end) that no stage holds yet: a run freed
// twice is taken once.
template <typename Add>
void add_new_parts(Add&& add, quib_sector_offset first, quib_sector_offset end)
{
    Reuse_State& s = state();
    const Durability_State& d = current_image.durability;
    const Run_Set* stages[] = {&s.pending, &s.reusable, &d.zeroed, &d.freed};
    if (std::none_of(std::begin(stages), std::end(stages),
                     [&](const Run_Set* held) { return held->overlaps(first, end); })) {
        add(first, end - first); // the usual case: free nowhere yet
        return;
    }
    Run_Set fresh;
    fresh.add(first, end - first);
    for (const Run_Set* held : stages) {
        Run_Set left;
        for (const auto& [from, count] : fresh.runs())
            held->for_each_gap(from, from + count,
                               [&left](quib_sector_offset a, uint64_t n) { left.add(a, n); });
        fresh = std::move(left);
    }
    for (const auto& [from, count] : fresh.runs())
        add(from, count);
}

} // namespace

void release_run(quib_sector_offset first, uint32_t sectors)
{
    if (!reuse_active || sectors == 0)
        return;
    const FSCI& f = p_control.fsci;
    const quib_sector_offset master = f.master_table_index;
    if (first > UINT64_MAX - sectors)
        return;
    const quib_sector_offset end = first + sectors;
    // The control sector and the master table are never freed, whatever a pointer says.
    if ((first <= p_control.fsci_sector && p_control.fsci_sector < end) ||
        (first < master + TABLE_SECTORS && master < end))
        return;
    const quib_sector_offset lo = std::max(first, p_control.fsci_sector + 1);
    const quib_sector_offset hi = std::min(end, f.next_free_sector);
    if (lo < hi)
        add_new_parts(note_run_freed, lo, hi);
}

void release_entry_space(const Table_Entry& entry)
{
    if (!reuse_active)
        return;
    if (entry.entry_kind == ENTRY_DIRECTORY) {
        release_run(entry.data_pointer[0], TABLE_SECTORS);
        return;
    }
    if (entry.entry_kind != ENTRY_FILE)
        return;
    // Blocks that follow one another on the image go as one run.
    quib_sector_offset pointers[DATA_POINTERS];
    std::memcpy(pointers, entry.data_pointer, sizeof pointers);
    for (uint32_t k = 0; k < DATA_POINTERS;) {
        const quib_sector_offset p = pointers[k];
        uint32_t n = 1;
        while (p != 0 && k + n < DATA_POINTERS && pointers[k + n] == p + n * BLOCK_SECTORS)
            ++n;
        if (p != 0)
            release_run(p, n * BLOCK_SECTORS);
        k += n;
    }
}

uint64_t reusable_units(uint32_t sectors)
{
    const Reuse_State& s = state();
    return s.reusable.units(sectors) + s.pending.units(sectors);
}

quib_sector_offset take_reusable(uint32_t sectors)
{
    Reuse_State& s = state();
    if (!s.pending.empty()) {
        // The runs found at the start are zeroed and made durable before the first of them
        // is handed out; should that fail, they are left alone for good.
        Run_Set pending = std::move(s.pending);
        s.pending.clear();
        if (zero_durably(pending))
            for (const auto& [first, count] : pending.runs())
                s.reusable.add(first, count);
    }
    return s.reusable.take(sectors);
}

void give_back(quib_sector_offset first, uint32_t sectors)
{
    if (reuse_active && first != 0)
        add_new_parts([](quib_sector_offset from, uint64_t count) { state().reusable.add(from, count); },
                      first, first + sectors);
}

bool reuse_dry_run(std::span<const uint32_t> needs, uint64_t free_area)
{
    Run_Set runs = state().reusable;
    for (const auto& [first, count] : state().pending.runs())
        runs.add(first, count);
    auto take = [&](uint32_t sectors) {
        if (runs.take(sectors) != 0)
            return true;
        if (free_area < sectors)
            return false;
        free_area -= sectors;
        return true;
    };
    for (uint32_t n : needs) {
        if (n == 0 && !take(TABLE_SECTORS))
            return false;
        for (uint32_t k = 0; k < n; ++k)
            if (!take(BLOCK_SECTORS))
                return false;
    }
    return true;
}

void reuse_forget()
{
    reuse_active = false;
    state().pending.clear();
    state().reusable.clear();
    forget_freed_runs();
}

} // namespace quib_detail

using namespace quib_detail;

int quib_disk_reuse_refusal()
{
    if (!disk)
        return -EBADF;
    if (!disk->writable())
        return -EROFS;
    // Files open now might have lost their entries: their blocks would look unreferenced.
    if (!reuse_active && (!open_files().empty() || detached_open_files() != 0))
        return -EBUSY;
    return 0;
}

int quib_disk_enable_reuse(const std::vector<Sector_Run>& unreferenced)
{
    if (int rc = quib_disk_reuse_refusal(); rc != 0 || reuse_active)
        return rc;
    // What the image holds now becomes durable before any of its free runs is zeroed.
    if (int rc = disk->sync(); rc != 0)
        return rc;
    reuse_forget(); // also counts the time to the next sync from now
    Reuse_State& s = state();
    for (const Sector_Run& r : unreferenced)
        s.pending.add(r.first, r.count);
    reuse_active = true;
    return 0;
}

bool quib_disk_reuse_enabled() { return reuse_active; }

Reuse_Figures quib_disk_reuse_figures()
{
    if (!reuse_active)
        return {};
    const Reuse_State& s = state();
    return {s.reusable.sectors() + s.pending.sectors(), freed_sectors_waiting()};
}

void quib_disk_reuse_tick()
{
    if (reuse_active)
        sync_when_freed_runs_waited(1);
}
