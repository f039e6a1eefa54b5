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

Block_Buffer take_buffer(const char* operation)
{
    Block_Buffer tmp_buffer(new (std::nothrow) std::byte[BLOCK_SIZE]);
    require_buffer(tmp_buffer.get(), operation);
    return tmp_buffer;
}

int read_block(quib_sector_offset first, std::byte* buffer)
{
    if (!run_in_allocated_area(first, BLOCK_SECTORS))
        return -EIO;
    return read_data_from_disk(first, BLOCK_SECTORS, buffer) == int{BLOCK_SIZE} ? 0 : -EIO;
}

int write_block(quib_sector_offset first, const std::byte* buffer)
{
    if (!run_in_allocated_area(first, BLOCK_SECTORS))
        return -EIO;
    return write_data_to_disk(first, BLOCK_SECTORS, buffer) == int{BLOCK_SIZE} ? 0 : -EIO;
}

// Brings an open file's handle up to date: its entry may have been changed by a write through
// another handle, a truncate by path, or moved by a rename since the handle last looked.
int refresh(quib_file* file)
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
    }
    file->size = entry->file_size;
    // Table_Entry is packed: its pointers may lie unaligned, so they are copied as bytes.
    std::memcpy(file->data_pointer, entry->data_pointer, sizeof file->data_pointer);
    file->filename = entry->filename;
    file->name_owner = std::shared_ptr<const void>(entry, entry->filename);
    return 0;
}

// Stores the handle's size and pointers where its file lives: its entry, or for a file
// whose entry was removed while open, the memory of its open state.
int store(quib_file* file)
{
    if (file->open_state && file->open_state->detached) {
        Table_Entry& entry = file->open_state->entry;
        entry.file_size = file->size;
        std::memcpy(entry.data_pointer, file->data_pointer, sizeof entry.data_pointer);
        return 0;
    }
    return save_modified_file_information(file);
}

// Zeroes the bytes [from, to) of the file in the blocks it has, so that stale bytes behind
// an old end never come back when the file grows.
int zero_range(quib_file* file, uint64_t from, uint64_t to, std::byte* tmp_buffer)
{
    to = std::min(to, MAX_FILE_SIZE);
    for (uint64_t pos = from; pos < to;) {
        const uint64_t slot = pos / BLOCK_SIZE;
        const uint64_t in_block = pos % BLOCK_SIZE;
        const uint64_t n = std::min<uint64_t>(BLOCK_SIZE - in_block, to - pos);
        const quib_sector_offset block = file->data_pointer[slot];
        if (block != 0) {
            if (n < BLOCK_SIZE) {
                if (int rc = read_block(block, tmp_buffer); rc != 0)
                    return rc;
            }
            std::memset(tmp_buffer + in_block, 0, n);
            if (int rc = write_block(block, tmp_buffer); rc != 0)
                return rc;
        }
        pos += n;
    }
    return 0;
}

} // namespace

time_t quib_disk_update_timestamps(quib_file* file)
{
    file->access_time = static_cast<uint64_t>(time(nullptr));
    file->modification_time = file->access_time;
    return static_cast<time_t>(file->modification_time);
}

int quib_disk_open_file(quib_file* file)
{
    if (file->entry_kind == ENTRY_DIRECTORY)
        return -EISDIR;
    if (file->entry_kind != ENTRY_FILE)
        return -EIO;
    auto& files = open_files();
    auto& state = files[file->table_entry_sector_index];
    if (!state) {
        state = std::make_shared<Open_File_State>();
        state->entry_sector = file->table_entry_sector_index;
    }
    ++state->open_count;
    file->open_state = state;
    return 0;
}

void quib_disk_close_file(quib_file* file)
{
    auto state = std::move(file->open_state);
    if (!state || --state->open_count > 0 || state->detached)
        return;
    auto& files = open_files();
    if (auto it = files.find(state->entry_sector); it != files.end() && it->second == state)
        files.erase(it);
}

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
        Block_Buffer tmp_buffer = take_buffer("quib_disk_read_data_from_file");
        const uint64_t length = std::min<uint64_t>(static_cast<uint64_t>(buffer_size),
                                                   end - offset_to_next_entry);
        while (done < length) {
            const uint64_t pos = offset_to_next_entry + done;
            const uint64_t in_block = pos % BLOCK_SIZE;
            const uint64_t n = std::min<uint64_t>(BLOCK_SIZE - in_block, length - done);
            const quib_sector_offset block = file->data_pointer[pos / BLOCK_SIZE];
            if (block == 0) {
                std::memset(data + done, 0, n); // a hole reads as zeros
            } else {
                if (int rc = read_block(block, tmp_buffer.get()); rc != 0)
                    return rc;
                std::memcpy(data + done, tmp_buffer.get() + in_block, n);
            }
            done += n;
        }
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
    if (int rc = refresh(file); rc != 0)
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
    bool allocated = false;
    int allocation_error = 0;
    const uint64_t last_slot = (end - 1) / BLOCK_SIZE;
    for (uint64_t slot = 0; slot <= last_slot; ++slot) {
        if (file->data_pointer[slot] != 0)
            continue;
        if (int rc = get_free_sectors(1, file->data_pointer); rc != 0) {
            allocation_error = rc;
            end = std::min(end, slot * BLOCK_SIZE);
            break;
        }
        allocated = true;
    }
    if (end <= offset) {
        // Nothing can be stored; blocks taken on the way stay with the file.
        if (allocated && store(file) != 0)
            return -EIO;
        return allocation_error == -EIO ? -EIO : -ENOSPC;
    }

    Block_Buffer tmp_buffer = take_buffer("quib_disk_write_data_to_file");
    const uint64_t old_size = file->size;
    if (offset > old_size) {
        if (int rc = zero_range(file, old_size, offset, tmp_buffer.get()); rc != 0)
            return rc;
    }
    for (uint64_t pos = offset; pos < end;) {
        const uint64_t slot = pos / BLOCK_SIZE;
        const uint64_t in_block = pos % BLOCK_SIZE;
        const uint64_t n = std::min<uint64_t>(BLOCK_SIZE - in_block, end - pos);
        const quib_sector_offset block = file->data_pointer[slot];
        if (n < BLOCK_SIZE) {
            // Keep the block's bytes that lie within the file; those past its end are zeroed.
            if (int rc = read_block(block, tmp_buffer.get()); rc != 0)
                return rc;
            const uint64_t block_start = slot * BLOCK_SIZE;
            if (old_size < block_start + BLOCK_SIZE) {
                const uint64_t keep = old_size > block_start ? old_size - block_start : 0;
                std::memset(tmp_buffer.get() + keep, 0, BLOCK_SIZE - keep);
            }
        }
        std::memcpy(tmp_buffer.get() + in_block, data + (pos - offset), n);
        if (int rc = write_block(block, tmp_buffer.get()); rc != 0)
            return rc;
        pos += n;
    }

    file->size = std::max(old_size, end);
    quib_disk_update_timestamps(file);
    if (store(file) != 0)
        return -EIO;
    return static_cast<int>(end - offset);
}

time_t quib_disk_truncate_file(quib_file* file, off_t offset)
{
    if (offset < 0)
        return -EINVAL;
    if (static_cast<uint64_t>(offset) > MAX_FILE_SIZE)
        return -EFBIG;
    if (int rc = refresh(file); rc != 0)
        return rc;
    const uint64_t new_size = static_cast<uint64_t>(offset);
    if (new_size > file->size) {
        Block_Buffer tmp_buffer = take_buffer("quib_disk_truncate_file");
        if (int rc = zero_range(file, file->size, new_size, tmp_buffer.get()); rc != 0)
            return rc;
    }
    const time_t stamp = quib_disk_update_timestamps(file);
    file->size = new_size;
    if (store(file) != 0)
        return -EIO;
    return stamp;
}
