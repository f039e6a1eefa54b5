// File contents: reading, writing and truncating a file's data blocks through its handle.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "disk/internal.h"

using namespace quib_detail;

namespace {

// Stops the process when a working buffer cannot be had: a block cannot be moved without it.
void require_buffer(const void* tmp_buffer, const char* operation)
{
    if (!tmp_buffer) {
        std::fprintf(stderr, "quib_disk_controller: %s: Assertion `tmp_buffer' failed.\n",
                     operation);
        std::abort();
    }
}

using Block_Buffer = std::unique_ptr<std::byte[]>;

// A zero-filled working buffer of `blocks` data blocks.
Block_Buffer take_buffer(const char* operation, uint64_t blocks = 1)
{
    Block_Buffer tmp_buffer(new (std::nothrow) std::byte[blocks * BLOCK_SIZE]());
    require_buffer(tmp_buffer.get(), operation);
    return tmp_buffer;
}

// True when any byte of [from, to) is not zero.
bool not_zeros(const std::byte* from, const std::byte* to)
{
    return std::any_of(from, to, [](std::byte b) { return b != std::byte{0}; });
}

// Moves `blocks` data blocks that lie one after another from `first` on: 0 or -EIO.
int read_blocks(quib_sector_offset first, uint64_t blocks, std::byte* buffer)
{
    const uint32_t sectors = static_cast<uint32_t>(blocks * BLOCK_SECTORS);
    if (!run_in_allocated_area(first, sectors))
        return -EIO;
    return read_data_from_disk(first, sectors, buffer) == static_cast<int>(blocks * BLOCK_SIZE)
               ? 0
               : -EIO;
}

int write_blocks(quib_sector_offset first, uint64_t blocks, const std::byte* buffer)
{
    const uint32_t sectors = static_cast<uint32_t>(blocks * BLOCK_SECTORS);
    if (!run_in_allocated_area(first, sectors))
        return -EIO;
    return write_data_to_disk(first, sectors, buffer) == static_cast<int>(blocks * BLOCK_SIZE)
               ? 0
               : -EIO;
}

// Writes `blocks` data blocks that lie one after another from `first` on, put together from
// `parts`, in one transfer: 0 or -EIO.
int write_gathered(quib_sector_offset first, uint64_t blocks, std::span<const iovec> parts)
{
    const uint32_t sectors = static_cast<uint32_t>(blocks * BLOCK_SECTORS);
    if (!run_in_allocated_area(first, sectors))
        return -EIO;
    return write_data_to_disk_gather(first, parts) == static_cast<int>(blocks * BLOCK_SIZE)
               ? 0
               : -EIO;
}

int read_block(quib_sector_offset first, std::byte* buffer) { return read_blocks(first, 1, buffer); }

// How many slots from `slot` on (up to `last`, inclusive) name blocks that follow one
// another on the image, so that they move in one transfer. 0 when `slot` names no block.
uint64_t contiguous_run(const quib_sector_offset* pointers, uint64_t slot, uint64_t last)
{
    const quib_sector_offset first = pointers[slot];
    if (first == 0)
        return 0;
    uint64_t n = 1;
    while (slot + n <= last && pointers[slot + n] == first + n * BLOCK_SECTORS)
        ++n;
    return n;
}
uint64_t contiguous_run(const quib_file* file, uint64_t slot, uint64_t last)
{
    return contiguous_run(file->data_pointer, slot, last);
}

// Brings an open file's handle up to date: its entry may have been changed by a write through
// another handle, a truncate by path, or moved by a rename since the handle last looked.
// `fresh` receives the entry as read from the image (left empty for a handle that is not an
// open file, or whose entry is gone), so that saving it later needs no second read.
int refresh(quib_file* file, std::shared_ptr<Table_Entry>* fresh = nullptr)
{
    if (!file->open_state)
        return 0;
    const Open_File_State& state = *file->open_state;
    auto entry = std::make_shared<Table_Entry>();
    if (state.detached) {
        *entry = state.entry;
    } else {
        if (read_entry(state.entry_sector, *entry) != 0 || entry->entry_kind != ENTRY_FILE)
            return -EIO;
        file->table_entry_sector_index = state.entry_sector;
        if (fresh)
            *fresh = entry;
    }
    file->size = entry->file_size;
    // Table_Entry is packed: its pointers may lie unaligned, so they are copied as bytes.
    std::memcpy(file->data_pointer, entry->data_pointer, sizeof file->data_pointer);
    file->filename = entry->filename;
    file->name_owner = std::shared_ptr<const void>(entry, entry->filename);
    return 0;
}

// Stores the handle's size and pointers where its file lives: its entry, or for a file
// whose entry was removed while open, the memory of its open state. `fresh` is the entry as
// refresh read it in this same call, when it did: it is written back without reading again.
int store(quib_file* file, const std::shared_ptr<Table_Entry>& fresh = nullptr)
{
    if (file->open_state && file->open_state->detached) {
        Table_Entry& entry = file->open_state->entry;
        entry.file_size = file->size;
        std::memcpy(entry.data_pointer, file->data_pointer, sizeof entry.data_pointer);
        return 0;
    }
    if (fresh) {
        Table_Entry entry = *fresh;
        if (file->filename && file->filename != fresh->filename)
            std::memcpy(entry.filename, file->filename, NAME_FIELD);
        entry.file_size = file->size;
        std::memcpy(entry.data_pointer, file->data_pointer, sizeof entry.data_pointer);
        return write_entry(file->table_entry_sector_index, entry);
    }
    return save_modified_file_information(file);
}

// Writes zeros over every byte of the file's blocks from `from` to the end of slot `last`'s
// block, so that nothing behind an end can come back when the file grows: the block holding
// `from` is read and keeps its bytes in front of it, whole blocks go from one block of zeros,
// and each run of blocks that follow one another on the image in one transfer. `stale`, when
// given, tells whether the bytes behind `from` in its block held anything but zeros.
int zero_behind(const quib_file* file, uint64_t from, uint64_t last, bool* stale = nullptr)
{
    static const std::byte zeros[BLOCK_SIZE] = {};
    if (stale)
        *stale = false;
    last = std::min<uint64_t>(last, DATA_POINTERS - 1);
    const uint64_t head_slot = from / BLOCK_SIZE;
    const uint64_t kept = from % BLOCK_SIZE;
    Block_Buffer head;
    for (uint64_t slot = head_slot; slot <= last;) {
        const uint64_t run = contiguous_run(file, slot, last);
        if (run == 0) {
            ++slot;
            continue;
        }
        iovec parts[DATA_POINTERS];
        for (uint64_t k = 0; k < run; ++k)
            parts[k] = {const_cast<std::byte*>(zeros), BLOCK_SIZE};
        if (slot == head_slot && kept != 0) {
            head = take_buffer("quib_disk_truncate_file");
            if (int rc = read_block(file->data_pointer[slot], head.get()); rc != 0)
                return rc;
            if (stale)
                *stale = not_zeros(head.get() + kept, head.get() + BLOCK_SIZE);
            std::memset(head.get() + kept, 0, BLOCK_SIZE - kept);
            parts[0].iov_base = head.get();
        }
        if (int rc = write_gathered(file->data_pointer[slot], run, {parts, run}); rc != 0)
            return rc;
        slot += run;
    }
    return 0;
}

// A write that failed before its entry named the blocks it took: with reuse on, they are
// freed and the handle forgets them. Returns `rc`.
int abandon_fresh_blocks(quib_file* file, const bool* fresh_slots, int rc)
{
    if (!reuse_active)
        return rc;
    for (uint32_t slot = 0; slot < DATA_POINTERS; ++slot) {
        if (!fresh_slots[slot])
            continue;
        release_run(file->data_pointer[slot], BLOCK_SECTORS);
        file->data_pointer[slot] = 0;
    }
    return rc;
}

// Gives every empty slot up to `last_slot` a new block, all in one allocation (one save of
// the FSCI); when the free area cannot hold them all, as many as fit, lowest slots first.
// `fresh_slots` marks the slots that were empty (those still empty afterwards got nothing). The first slot left empty, or last_slot + 1;
// `error` receives the allocator's failure when one stopped it.
uint64_t allocate_up_to(quib_file* file, uint64_t last_slot, bool* fresh_slots, int& error)
{
    uint64_t wanted = 0;
    for (uint64_t slot = 0; slot <= last_slot; ++slot) {
        fresh_slots[slot] = file->data_pointer[slot] == 0;
        wanted += fresh_slots[slot];
    }
    if (wanted > 0) {
        int rc = get_free_sectors(static_cast<int>(wanted), file->data_pointer);
        if (rc == -EINVAL || rc == -ENOSPC) {
            // The allocator refuses the whole request when it does not fit: take what fits.
            const uint64_t fit = std::min(allocatable_blocks(), wanted - 1);
            if (fit > 0 && get_free_sectors(static_cast<int>(fit), file->data_pointer) != 0)
                error = -EIO;
        } else if (rc != 0) {
            error = rc;
        }
    }
    uint64_t slot = 0;
    for (; slot <= last_slot; ++slot) {
        if (file->data_pointer[slot] == 0)
            break;
    }
    if (slot <= last_slot && error == 0)
        error = -ENOSPC;
    return slot;
}

// The blocks of one write, slot by slot: whether the write must store the block (a new one,
// one holding written bytes, or one holding bytes behind the old end that the file grows
// over) and whether its bytes before the write must be read first.
struct Write_Plan {
    uint64_t offset = 0;   // first byte written
    uint64_t end = 0;      // one past the last byte written (offset when nothing is)
    uint64_t old_size = 0; // the file's size before the write
    const bool* fresh = nullptr;

    uint64_t grown_to() const { return std::max(old_size, offset); }

    bool stores(uint64_t slot) const
    {
        const uint64_t lo = slot * BLOCK_SIZE, hi = lo + BLOCK_SIZE;
        return fresh[slot] || (offset < hi && lo < end) ||
               (old_size < grown_to() && old_size < hi && lo < grown_to());
    }

    // Bytes of the block that keep their content: within the old size and outside the write.
    bool keeps_bytes(uint64_t slot) const
    {
        if (fresh[slot])
            return false; // a new block holds nothing of the file: it is not read
        const uint64_t lo = slot * BLOCK_SIZE;
        const uint64_t hi = std::min<uint64_t>(lo + BLOCK_SIZE, old_size);
        if (hi <= lo)
            return false;
        return lo < std::min(offset, hi) || std::max(end, lo) < hi;
    }

    // The block's new content is written bytes only: it is stored straight from the caller's
    // data.
    bool all_written(uint64_t slot) const
    {
        const uint64_t lo = slot * BLOCK_SIZE;
        return offset <= lo && lo + BLOCK_SIZE <= end && !keeps_bytes(slot);
    }

    // The block's new content is zeros only.
    bool all_zeros(uint64_t slot) const
    {
        const uint64_t lo = slot * BLOCK_SIZE;
        return (lo + BLOCK_SIZE <= offset || end <= lo) && !keeps_bytes(slot);
    }

    // Fills `block` (4096 bytes) with the block's new content; the old content is there
    // already when keeps_bytes().
    void fill(uint64_t slot, std::byte* block, const char* data) const
    {
        const uint64_t lo = slot * BLOCK_SIZE, hi = lo + BLOCK_SIZE;
        if (!keeps_bytes(slot)) {
            std::memset(block, 0, BLOCK_SIZE);
        } else if (old_size < hi) {
            std::memset(block + (old_size - lo), 0, hi - old_size); // stale bytes behind the end
        }
        const uint64_t from = std::max(lo, offset), to = std::min(hi, end);
        if (from < to)
            std::memcpy(block + (from - lo), data + (from - offset), to - from);
    }
};

// Stores the planned blocks of slots 0 .. last_slot, each run of blocks that follow one
// another on the image in one transfer. Blocks of written bytes only go straight from `data`
// and blocks of zeros from one zero block; only blocks that mix written bytes with kept
// bytes or zeros (at most the first and last written and the one holding the old end) are
// put together in a working buffer. `stale`, when given, is set when the block holding the
// old end, read for the bytes it keeps, holds anything but zeros behind that end.
int store_blocks(const quib_file* file, const Write_Plan& plan, uint64_t last_slot,
                 const char* data, bool* stale = nullptr)
{
    static const std::byte zeros[BLOCK_SIZE] = {};
    uint64_t mixed = 0;
    for (uint64_t slot = 0; slot <= last_slot; ++slot)
        mixed += plan.stores(slot) && !plan.all_written(slot) && !plan.all_zeros(slot);
    Block_Buffer tmp_buffer;
    if (mixed > 0)
        tmp_buffer = take_buffer("quib_disk_write_data_to_file", mixed);
    std::byte* next_mixed = tmp_buffer.get();

    for (uint64_t slot = 0; slot <= last_slot;) {
        if (!plan.stores(slot)) {
            ++slot;
            continue;
        }
        uint64_t run = contiguous_run(file, slot, last_slot);
        if (run == 0)
            return -EIO; // only slots that name a block are ever planned
        for (uint64_t k = 1; k < run; ++k) {
            if (!plan.stores(slot + k)) {
                run = k;
                break;
            }
        }
        iovec parts[DATA_POINTERS];
        size_t count = 0;
        auto add = [&](const std::byte* block) {
            if (count > 0 && block != zeros &&
                static_cast<const std::byte*>(parts[count - 1].iov_base) +
                        parts[count - 1].iov_len ==
                    block) {
                parts[count - 1].iov_len += BLOCK_SIZE;
                return;
            }
            parts[count++] = {const_cast<std::byte*>(block), BLOCK_SIZE};
        };
        for (uint64_t k = 0; k < run; ++k) {
            const uint64_t s = slot + k;
            if (plan.all_written(s)) {
                add(reinterpret_cast<const std::byte*>(data + (s * BLOCK_SIZE - plan.offset)));
            } else if (plan.all_zeros(s)) {
                add(zeros);
            } else {
                std::byte* block = next_mixed;
                next_mixed += BLOCK_SIZE;
                if (plan.keeps_bytes(s)) {
                    if (int rc = read_block(file->data_pointer[s], block); rc != 0)
                        return rc;
                    const uint64_t lo = s * BLOCK_SIZE;
                    if (stale && plan.old_size > lo && plan.old_size < lo + BLOCK_SIZE)
                        *stale = *stale ||
                                 not_zeros(block + (plan.old_size - lo), block + BLOCK_SIZE);
                }
                plan.fill(s, block, data);
                add(block);
            }
        }
        if (int rc = write_gathered(file->data_pointer[slot], run, {parts, count}); rc != 0)
            return rc;
        slot += run;
    }
    return 0;
}

// quib_disk_replace_file_contents with reuse on: the new blocks come from the allocator
// (reusable runs first; they read as zeros and no entry names them), the data goes into them,
// one write of the entry names them, and the old blocks are freed.
int replace_reusing(quib_file* file, Table_Entry& entry, std::span<const std::byte> data,
                    uint64_t blocks)
{
    quib_sector_offset pointers[DATA_POINTERS] = {};
    if (blocks > 0) {
        if (int rc = get_free_sectors(static_cast<int>(blocks), pointers); rc != 0)
            return rc == -EIO ? -EIO : -ENOSPC;
        Block_Buffer buffer = take_buffer("quib_disk_replace_file_contents", blocks);
        std::memcpy(buffer.get(), data.data(), data.size());
        for (uint64_t slot = 0; slot < blocks;) {
            const uint64_t run = contiguous_run(pointers, slot, blocks - 1);
            if (write_blocks(pointers[slot], run, buffer.get() + slot * BLOCK_SIZE) != 0) {
                for (quib_sector_offset p : pointers)
                    release_run(p, BLOCK_SECTORS);
                return -EIO;
            }
            slot += run;
        }
    }
    const Table_Entry old = entry;
    std::memcpy(entry.data_pointer, pointers, sizeof pointers);
    entry.file_size = data.size();
    if (write_entry(file->table_entry_sector_index, entry) != 0)
        return -EIO;
    release_entry_space(old);
    file->size = entry.file_size;
    std::memcpy(file->data_pointer, entry.data_pointer, sizeof file->data_pointer);
    return 0;
}

} // namespace

time_t quib_disk_update_timestamps(quib_file* file)
{
    file->access_time = static_cast<uint64_t>(time(nullptr));
    file->modification_time = file->access_time;
    return static_cast<time_t>(file->modification_time);
}

int quib_disk_refresh_open_file(quib_file* file) { return refresh(file); }

int quib_disk_read_data_from_file(quib_file* file, int buffer_size, char* data,
                                  size_t offset_to_next_entry)
{
    if (!file)
        return -EBADF;
    if (int rc = refresh(file); rc != 0)
        return rc;
    const uint64_t end = std::min<uint64_t>(file->size, MAX_FILE_SIZE);
    uint64_t done = 0;
    if (buffer_size > 0 && offset_to_next_entry < end) {
        const uint64_t offset = offset_to_next_entry;
        const uint64_t length = std::min<uint64_t>(static_cast<uint64_t>(buffer_size),
                                                   end - offset);
        const uint64_t last_slot = (offset + length - 1) / BLOCK_SIZE;
        Block_Buffer tmp_buffer;
        // Each run of blocks that follow one another on the image comes in one transfer.
        for (uint64_t slot = offset / BLOCK_SIZE; slot <= last_slot;) {
            const uint64_t lo = std::max(slot * BLOCK_SIZE, offset);
            const uint64_t run = contiguous_run(file, slot, last_slot);
            if (run == 0) {
                const uint64_t hi = std::min((slot + 1) * BLOCK_SIZE, offset + length);
                std::memset(data + (lo - offset), 0, hi - lo); // a hole reads as zeros
                ++slot;
                continue;
            }
            const uint64_t run_start = slot * BLOCK_SIZE;
            const uint64_t run_end = (slot + run) * BLOCK_SIZE;
            const uint64_t hi = std::min(run_end, offset + length);
            if (run_start >= offset && run_end - offset <= static_cast<uint64_t>(buffer_size)) {
                // Whole blocks that fit the caller's buffer go straight into it (the bytes of
                // the last block past the file's end land behind the bytes answered).
                if (int rc = read_blocks(file->data_pointer[slot], run,
                                         reinterpret_cast<std::byte*>(data + (lo - offset)));
                    rc != 0)
                    return rc;
            } else {
                if (!tmp_buffer)
                    tmp_buffer = take_buffer("quib_disk_read_data_from_file",
                                             last_slot + 1 - offset / BLOCK_SIZE);
                if (int rc = read_blocks(file->data_pointer[slot], run, tmp_buffer.get());
                    rc != 0)
                    return rc;
                std::memcpy(data + (lo - offset), tmp_buffer.get() + (lo - run_start), hi - lo);
            }
            slot += run;
        }
        done = length;
    }
    file->access_time = static_cast<uint64_t>(time(nullptr));
    return static_cast<int>(done);
}

int quib_disk_write_data_to_file(quib_file* file, int data_length, const char* data,
                                 size_t offset_to_next_entry)
{
    if (!file)
        return -EBADF;
    if (data_length < 0)
        return -EINVAL;
    std::shared_ptr<Table_Entry> fresh;
    if (int rc = refresh(file, &fresh); rc != 0)
        return rc;
    if (data_length == 0) {
        quib_disk_update_timestamps(file);
        return 0;
    }
    const uint64_t offset = offset_to_next_entry;
    if (offset >= MAX_FILE_SIZE)
        return -EFBIG;
    uint64_t end = std::min<uint64_t>(offset + static_cast<uint64_t>(data_length), MAX_FILE_SIZE);

    // Every slot up to the last one written gets its block, the passed-over ones included.
    // A new block becomes part of the file only once it is stored whole: written bytes and
    // zeros, never what the free area held before.
    bool fresh_slots[DATA_POINTERS] = {};
    int allocation_error = 0;
    uint64_t last_slot = (end - 1) / BLOCK_SIZE;
    const uint64_t first_empty = allocate_up_to(file, last_slot, fresh_slots, allocation_error);
    if (allocation_error != 0) {
        end = std::min(end, first_empty * BLOCK_SIZE);
        last_slot = first_empty == 0 ? 0 : first_empty - 1;
    }
    bool allocated = false;
    for (uint64_t slot = 0; slot < DATA_POINTERS; ++slot) {
        fresh_slots[slot] = fresh_slots[slot] && file->data_pointer[slot] != 0;
        allocated = allocated || fresh_slots[slot];
    }

    Write_Plan plan;
    plan.old_size = file->size;
    plan.fresh = fresh_slots;
    if (end <= offset) {
        // Nothing can be stored; blocks taken on the way stay with the file, zeroed.
        plan.offset = plan.end = plan.old_size;
        if (allocated) {
            if (int rc = store_blocks(file, plan, last_slot, data); rc != 0)
                return abandon_fresh_blocks(file, fresh_slots, rc);
            if (store(file, fresh) != 0)
                return -EIO;
        }
        return allocation_error == -EIO ? -EIO : -ENOSPC;
    }
    plan.offset = offset;
    plan.end = end;
    bool stale = false;
    if (int rc = store_blocks(file, plan, last_slot, data, &stale); rc != 0)
        return abandon_fresh_blocks(file, fresh_slots, rc);
    // Stale bytes behind the old end (an image of an earlier version, or a truncation whose
    // zeros a power cut lost) are overwritten above; a growth makes that durable before its
    // entry shows them.
    if (end > plan.old_size && stale_bytes_barrier(stale) != 0)
        return -EIO;

    file->size = std::max(plan.old_size, end);
    quib_disk_update_timestamps(file);
    if (store(file, fresh) != 0)
        return -EIO;
    return static_cast<int>(end - offset);
}

int quib_disk_replace_file_contents(quib_file* file, std::span<const std::byte> data)
{
    if (data.size() > MAX_FILE_SIZE)
        return -EFBIG;
    Table_Entry entry{};
    if (read_entry(file->table_entry_sector_index, entry) != 0 || entry.entry_kind != ENTRY_FILE)
        return -EIO;
    const uint64_t blocks = (data.size() + BLOCK_SIZE - 1) / BLOCK_SIZE;
    if (reuse_active)
        return replace_reusing(file, entry, data, blocks);
    // Empty contents leave the file no block: its old blocks stay handed out, unreachable, as
    // the blocks of larger replaced contents do, so that their bytes can never show again
    // through a later growth, and the one entry write keeps the replacement all-or-nothing.
    std::fill(std::begin(entry.data_pointer), std::end(entry.data_pointer), 0);
    if (blocks > 0) {
        FSCI& f = p_control.fsci;
        const uint64_t sectors = blocks * BLOCK_SECTORS;
        const quib_sector_offset first = f.next_free_sector;
        if (first > f.last_sector_index_on_partition ||
            f.last_sector_index_on_partition - first < sectors)
            return -ENOSPC;
        // Free space: nothing refers to these sectors until the entry is written.
        Block_Buffer buffer = take_buffer("quib_disk_replace_file_contents", blocks);
        std::memcpy(buffer.get(), data.data(), data.size());
        if (write_data_to_disk(first, static_cast<uint32_t>(sectors), buffer.get()) !=
            static_cast<int>(blocks * BLOCK_SIZE))
            return -EIO;
        f.next_free_sector += sectors;
        if (save_fsci() != 0) {
            f.next_free_sector = first;
            return -EIO;
        }
        for (uint64_t k = 0; k < blocks; ++k)
            entry.data_pointer[k] = first + k * BLOCK_SECTORS;
    }
    entry.file_size = data.size();
    if (write_entry(file->table_entry_sector_index, entry) != 0)
        return -EIO;
    file->size = entry.file_size;
    std::memcpy(file->data_pointer, entry.data_pointer, sizeof file->data_pointer);
    return 0;
}

time_t quib_disk_truncate_file(quib_file* file, off_t offset)
{
    if (offset < 0)
        return -EINVAL;
    if (static_cast<uint64_t>(offset) > MAX_FILE_SIZE)
        return -EFBIG;
    std::shared_ptr<Table_Entry> fresh;
    if (int rc = refresh(file, &fresh); rc != 0)
        return rc;
    const uint64_t new_size = static_cast<uint64_t>(offset);
    if (new_size > file->size) {
        // The bytes between the old end and the new one read as zeros. A truncation left
        // zeros there already; stale bytes (an image of an earlier version, or a truncation
        // whose zeros a power cut lost) are made durable as zeros before the entry shows them.
        bool stale = false;
        if (int rc = zero_behind(file, file->size, (new_size - 1) / BLOCK_SIZE, &stale); rc != 0)
            return rc;
        if (int rc = stale_bytes_barrier(stale); rc != 0)
            return rc;
    } else if (new_size < file->size) {
        // What is cut away becomes zeros in the blocks the file keeps, in writes made before
        // the entry that records the smaller size: the sync of the truncation covers them,
        // and a later growth has nothing stale to show. With reuse on, the blocks wholly past
        // the new end leave the file (below), so only the one holding it is zeroed.
        const bool inside_a_block = new_size % BLOCK_SIZE != 0;
        if (!reuse_active || inside_a_block) {
            const uint64_t last =
                reuse_active ? new_size / BLOCK_SIZE : (file->size - 1) / BLOCK_SIZE;
            if (int rc = zero_behind(file, new_size, last); rc != 0)
                return rc;
        }
    }
    const time_t stamp = quib_disk_update_timestamps(file);
    // With reuse on, the slots wholly past a smaller end lose their blocks in the same entry
    // write, and the blocks are freed once it is made.
    quib_sector_offset cut[DATA_POINTERS] = {};
    if (reuse_active && new_size < file->size) {
        for (uint64_t slot = (new_size + BLOCK_SIZE - 1) / BLOCK_SIZE; slot < DATA_POINTERS;
             ++slot) {
            cut[slot] = file->data_pointer[slot];
            file->data_pointer[slot] = 0;
        }
    }
    const uint64_t old_size = file->size;
    file->size = new_size;
    if (store(file, fresh) != 0) {
        for (uint32_t slot = 0; slot < DATA_POINTERS; ++slot)
            if (cut[slot] != 0)
                file->data_pointer[slot] = cut[slot];
        file->size = old_size;
        return -EIO;
    }
    for (quib_sector_offset block : cut)
        if (block != 0)
            release_run(block, BLOCK_SECTORS);
    return stamp;
}
