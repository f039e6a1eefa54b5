// The table cache: a bounded, write-through set of directory tables read from one image file.
#include "disk/table_cache.h"

#include <algorithm>
#include <cstring>
#include <new>

// Leaves the bytes uninitialised: a slot's bytes are read only once count_ covers it, and keep
// fills the slot in the same call that counts it. A failed allocation leaves storage_ null, so the
// next keep tries again.
bool Table_Cache::make_storage()
{
    try {
        storage_ = std::make_unique_for_overwrite<std::byte[]>(CAPACITY * TABLE_BYTES);
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (size_t i = 0; i < CAPACITY; ++i)
        slots_[i].bytes = storage_.get() + i * TABLE_BYTES;
    return true;
}

bool Table_Cache::fetch(uint64_t position, std::span<std::byte> out)
{
    for (size_t i = 0; i < count_; ++i) {
        Slot& s = slots_[i];
        // Compares by subtraction so that no sum can wrap. The second test also keeps the third's
        // right side from going below zero. With 8192-byte tables, 256 bytes wanted at offset 8000
        // are a miss, as only 192 remain.
        if (position < s.position || position - s.position > TABLE_BYTES ||
            out.size() > TABLE_BYTES - (position - s.position))
            continue;
        std::memcpy(out.data(), s.bytes + (position - s.position), out.size());
        s.used = ++clock_;
        return true;
    }
    return false;
}

void Table_Cache::keep(uint64_t position, std::span<const std::byte> table)
{
    // The limit on position keeps `held + TABLE_BYTES` in overlaps from wrapping.
    if (table.size() != TABLE_BYTES || position > UINT64_MAX - TABLE_BYTES)
        return;
    Slot* slot = nullptr;
    // A table already held is refreshed in its own slot, so no position is held twice with
    // differing bytes.
    for (size_t i = 0; i < count_ && !slot; ++i)
        if (slots_[i].position == position)
            slot = &slots_[i];
    if (!slot && count_ < CAPACITY) {
        // Without storage nothing is held: every read goes to the file, as it may.
        if (!storage_ && !make_storage())
            return;
        slot = &slots_[count_++];
    }
    if (!slot)
        slot = &*std::min_element(slots_.begin(), slots_.end(),
                                  [](const Slot& a, const Slot& b) { return a.used < b.used; });
    slot->position = position;
    slot->used = ++clock_;
    std::memcpy(slot->bytes, table.data(), TABLE_BYTES);
}

void Table_Cache::write_through(uint64_t position, std::span<const std::byte> bytes)
{
    const uint64_t end = end_of(position, bytes.size());
    for (size_t i = 0; i < count_; ++i) {
        Slot& s = slots_[i];
        if (!overlaps(s.position, position, end))
            continue;
        // Clips the write to the table: 4096 bytes written at 6144 give a table at 8192 its first
        // 2048 bytes, taken from offset 2048 of the source.
        const uint64_t from = std::max(position, s.position);
        const uint64_t to = std::min(end, s.position + TABLE_BYTES);
        std::memcpy(s.bytes + (from - s.position), bytes.data() + (from - position),
                    to - from);
    }
}

void Table_Cache::forget(uint64_t position, uint64_t count)
{
    const uint64_t end = end_of(position, count);
    for (size_t i = 0; i < count_;) {
        // `i` stays put because the slot swapped in from the end has not been tested yet.
        if (overlaps(slots_[i].position, position, end))
            std::swap(slots_[i], slots_[--count_]); // keeps the buffer for a later table
        else
            ++i;
    }
}

void Table_Cache::clear() { count_ = 0; }
