// Runs of sectors: the sets in which freed space waits and is handed out again.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>

#include "disk/records.h"

namespace quib_detail {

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

} // namespace quib_detail
