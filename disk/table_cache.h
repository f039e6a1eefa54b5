// The table cache: directory tables an image handle has read, kept so that lookups need not
// read them from the image again; every write through the handle reaches them too.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "disk/records.h"

// A bounded set of table-sized byte runs of one image file, least recently used first out.
// It is write-through: the handle that owns it passes every write it makes (write_through)
// and every write whose outcome is unknown (forget), so a run it holds is always the bytes
// the file holds. The handle is the image's only writer while it holds the image's lock.
class Table_Cache {
public:
    // Tables held at most: 8 tables of 8 KiB. A path lookup meets one table per level, and
    // a tree is worked through depth first: the tables of the path being worked in (and the
    // root's) stay held. Memory a process touches for the first time is what a held table
    // costs most (a fault for every page, several microseconds each on a virtual machine):
    // 32 tables made the first 32 directories of a mount cost three times the rest, for no
    // hit that 8 tables miss in a tree walk.
    static constexpr size_t CAPACITY = 8;
    static constexpr uint64_t TABLE_BYTES = DIRECTORY_SIZE;

    // Copies the bytes at `position` into `out` when one held table holds all of them: a
    // whole table, or part of one (an entry). False when none does.
    bool fetch(uint64_t position, std::span<std::byte> out);
    // Holds `table` (TABLE_BYTES bytes, just read from `position`), dropping the least
    // recently used table when full.
    void keep(uint64_t position, std::span<const std::byte> table);
    // `bytes` were written at `position`: every held table they overlap takes them.
    void write_through(uint64_t position, std::span<const std::byte> bytes);
    // The bytes from `position` on, `count` of them, may have changed in ways not known:
    // every held table they overlap is dropped.
    void forget(uint64_t position, uint64_t count);
    // Drops every table (the file's length changed).
    void clear();
    size_t held() const { return count_; }
    // Calls `f(position, bytes)` for every held table (the fuzzer compares them with the file).
    template <typename F>
    void for_each(F&& f) const
    {
        for (size_t i = 0; i < count_; ++i)
            f(slots_[i].position, std::span<const std::byte>(slots_[i].bytes, TABLE_BYTES));
    }

private:
    struct Slot {
        uint64_t position = 0;
        uint64_t used = 0; // clock_ at the last use
        std::byte* bytes = nullptr; // TABLE_BYTES of storage_
    };
    // Gives every slot its part of one block of storage, taken with the first table kept:
    // true, or false when the memory could not be had.
    bool make_storage();
    // Whether the held table at `held` and the run [position, end) share a byte.
    static bool overlaps(uint64_t held, uint64_t position, uint64_t end)
    {
        return position < held + TABLE_BYTES && held < end;
    }
    // The end of the run of `count` bytes from `position`, at most UINT64_MAX.
    static uint64_t end_of(uint64_t position, uint64_t count)
    {
        return count > UINT64_MAX - position ? UINT64_MAX : position + count;
    }
    std::array<Slot, CAPACITY> slots_;
    // One block for all slots: a handle that keeps tables at all soon keeps as many as it may,
    // and the allocator hands the block on whole from one image handle to the next.
    std::unique_ptr<std::byte[]> storage_;
    size_t count_ = 0;
    uint64_t clock_ = 0;
};
