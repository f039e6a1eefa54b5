// Reuse of freed sectors: the set of unreferenced runs and its durable stages.
//
// A run freed in this session goes through three stages before allocation may take it:
//   freed   - the write that unreferenced it may not be durable yet;
//   zeroed  - a sync made that write durable, and the run was zeroed right after it;
//   reusable - a further sync made the zeros durable.
// So no entry on the disk still names a run while it is zeroed, and a run handed out again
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

bool reuse_active = false;

namespace {

using Clock = std::chrono::steady_clock;

// Runs of sectors, start -> length, coalesced: memory grows with fragmentation, not with the
// size of the partition.
class Run_Set {
public:
    bool empty() const { return runs_.empty(); }
    uint64_t sectors() const { return total_; }
    const std::map<quib_sector_offset, uint64_t>& runs() const { return runs_; }
    void clear()
    {
        runs_.clear();
        total_ = blocks_ = tables_ = 0;
    }

    // Adds [first, first + count), which must not overlap a run of the set.
    void add(quib_sector_offset first, uint64_t count)
    {
        if (count == 0)
            return;
        auto next = runs_.lower_bound(first);
        if (next != runs_.begin()) {
            auto prev = std::prev(next);
            if (prev->first + prev->second == first) {
                first = prev->first;
                count += prev->second;
                erase(prev);
            }
        }
        if (next != runs_.end() && first + count == next->first) {
            count += next->second;
            erase(next);
        }
        insert(first, count);
    }

    // Takes `count` sectors from the start of the lowest run that holds that many: their first
    // sector, or 0 when no run does.
    quib_sector_offset take(uint64_t count)
    {
        for (auto it = runs_.begin(); it != runs_.end(); ++it) {
            if (it->second < count)
                continue;
            const quib_sector_offset first = it->first;
            const uint64_t rest = it->second - count;
            erase(it);
            if (rest > 0)
                insert(first + count, rest);
            return first;
        }
        return 0;
    }

    // How many blocks (8 sectors) or tables (16) the runs hold; counted as runs change, so
    // that allocation asks in constant time.
    uint64_t units(uint64_t count) const
    {
        if (count == BLOCK_SECTORS)
            return blocks_;
        if (count == TABLE_SECTORS)
            return tables_;
        uint64_t n = 0;
        for (const auto& [first, length] : runs_)
            n += length / count;
        return n;
    }

    // Whether a run of the set shares a sector with [first, end).
    bool overlaps(quib_sector_offset first, quib_sector_offset end) const
    {
        auto it = runs_.lower_bound(first);
        if (it != runs_.end() && it->first < end)
            return true;
        return it != runs_.begin() && std::prev(it)->first + std::prev(it)->second > first;
    }

    // Calls `f(first, count)` for every part of [first, end) that no run of the set covers.
    template <typename F>
    void for_each_gap(quib_sector_offset first, quib_sector_offset end, F&& f) const
    {
        auto it = runs_.upper_bound(first);
        if (it != runs_.begin())
            --it;
        for (; first < end && it != runs_.end() && it->first < end; ++it) {
            if (it->first > first)
                f(first, it->first - first);
            first = std::max(first, it->first + it->second);
        }
        if (first < end)
            f(first, end - first);
    }

private:
    using Runs = std::map<quib_sector_offset, uint64_t>;
    void insert(quib_sector_offset first, uint64_t count)
    {
        runs_.emplace(first, count);
        total_ += count;
        blocks_ += count / BLOCK_SECTORS;
        tables_ += count / TABLE_SECTORS;
    }
    void erase(Runs::iterator it)
    {
        total_ -= it->second;
        blocks_ -= it->second / BLOCK_SECTORS;
        tables_ -= it->second / TABLE_SECTORS;
        runs_.erase(it);
    }

    Runs runs_;
    uint64_t total_ = 0;
    uint64_t blocks_ = 0;
    uint64_t tables_ = 0;
};

struct Reuse_State {
    Run_Set pending;  // found unreferenced when reuse was turned on, not yet zeroed
    Run_Set reusable; // allocation may take these now
    Run_Set zeroed;   // zeroed after the last sync; reusable after the next
    Run_Set freed;    // freed since the last sync
    Clock::time_point last_sync{};
};

Reuse_State& state()
{
    static Reuse_State s;
    return s;
}

// Zeroes every run of `runs` on the image: true when all of them were.
bool zero_runs(const Run_Set& runs)
{
    for (const auto& [first, count] : runs.runs())
        if (!disk || disk->zero_range(first * SECTOR_SIZE, count * SECTOR_SIZE) != 0)
            return false;
    return true;
}

// Adds the parts of [first, end) that no stage holds yet to `target`: a run freed twice is
// taken once.
void add_new_parts(Run_Set& target, quib_sector_offset first, quib_sector_offset end)
{
    Reuse_State& s = state();
    const Run_Set* stages[] = {&s.pending, &s.reusable, &s.zeroed, &s.freed};
    if (std::none_of(std::begin(stages), std::end(stages),
                     [&](const Run_Set* held) { return held->overlaps(first, end); })) {
        target.add(first, end - first); // the usual case: free nowhere yet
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
        target.add(from, count);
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
        add_new_parts(state().freed, lo, hi);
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

bool reuse_waiting()
{
    const Reuse_State& s = state();
    return !s.zeroed.empty() || !s.freed.empty();
}

quib_sector_offset take_reusable(uint32_t sectors)
{
    Reuse_State& s = state();
    if (!s.pending.empty()) {
        // The runs found at the start are zeroed and made durable before the first of them
        // is handed out; should that fail, they are left alone for good.
        Run_Set pending = std::move(s.pending);
        s.pending.clear();
        if (zero_runs(pending) && quib_disk_sync() == 0)
            for (const auto& [first, count] : pending.runs())
                s.reusable.add(first, count);
    }
    return s.reusable.take(sectors);
}

void give_back(quib_sector_offset first, uint32_t sectors)
{
    if (reuse_active && first != 0)
        add_new_parts(state().reusable, first, first + sectors);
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

void reuse_after_sync()
{
    if (!reuse_active)
        return;
    Reuse_State& s = state();
    s.last_sync = Clock::now();
    for (const auto& [first, count] : s.zeroed.runs())
        s.reusable.add(first, count);
    s.zeroed.clear();
    // Runs that cannot be zeroed never come back: nothing may find another file's bytes.
    for (const auto& [first, count] : s.freed.runs())
        if (disk && disk->zero_range(first * SECTOR_SIZE, count * SECTOR_SIZE) == 0)
            s.zeroed.add(first, count);
    s.freed.clear();
}

void reuse_forget()
{
    reuse_active = false;
    Reuse_State& s = state();
    s.pending.clear();
    s.reusable.clear();
    s.zeroed.clear();
    s.freed.clear();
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
    reuse_forget();
    Reuse_State& s = state();
    for (const Sector_Run& r : unreferenced)
        s.pending.add(r.first, r.count);
    s.last_sync = Clock::now();
    reuse_active = true;
    return 0;
}

bool quib_disk_reuse_enabled() { return reuse_active; }

Reuse_Figures quib_disk_reuse_figures()
{
    if (!reuse_active)
        return {};
    const Reuse_State& s = state();
    return {s.reusable.sectors() + s.pending.sectors(), s.zeroed.sectors() + s.freed.sectors()};
}

void quib_disk_reuse_tick()
{
    if (!reuse_active || !reuse_waiting())
        return;
    if (Clock::now() - state().last_sync >= std::chrono::seconds(1))
        quib_disk_sync();
}
