// Filling a directory with a tree of new entries in one pass: few transfers, same bytes.
#include "disk/fill.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "disk/internal.h"

using namespace quib_detail;

namespace {

// New bytes are gathered up to this much before they are written in one transfer.
constexpr uint64_t BUFFER_BYTES = uint64_t{1} << 20;

// 0 for a name an entry may bear; the reason otherwise.
int check_name(std::string_view name)
{
    if (name.size() > MAX_NAME)
        return -ENAMETOOLONG;
    if (name.empty() || reserved_name(name) || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        return -EINVAL;
    return 0;
}

} // namespace

// A directory being filled: its table as it will be written, where it lies, and (for the
// directory the fill began with, whose table is already on the image) which slots changed.
struct Quib_Fill::Frame {
    Directory_Table table{};
    quib_sector_offset sector = 0;
    uint32_t changed = 0; // bit i: slot i holds a new entry
};

Quib_Fill::Quib_Fill() = default;
Quib_Fill::~Quib_Fill() = default;

uint64_t Quib_Fill::sectors_taken() const { return next_sector_ - first_sector_; }
uint64_t Quib_Fill::ids_taken() const { return next_id_ - first_id_; }

int Quib_Fill::begin(const char* dir)
{
    frames_.clear();
    buffered_ = 0;
    started_ = false;
    Resolved_Table resolved;
    if (int rc = quib_resolve_directory(dir, false, false, resolved); rc != 0)
        return rc;
    auto frame = std::make_unique<Frame>();
    frame->table = *resolved.table;
    frame->sector = resolved.sector;
    frames_.push_back(std::move(frame));
    first_sector_ = next_sector_ = p_control.fsci.next_free_sector;
    first_id_ = next_id_ = p_control.fsci.next_uniqe_id;
    if (!buffer_) {
        buffer_.reset(new std::byte[BUFFER_BYTES + BLOCK_SIZE]); // room for the spare byte
        // The buffer's pages are made present in one call rather than by one page fault
        // each as the first transfer fills it; should the kernel not know how, they still
        // come one fault at a time.
        const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
        const auto start = (reinterpret_cast<uintptr_t>(buffer_.get()) + page - 1) & ~(page - 1);
        const auto end = (reinterpret_cast<uintptr_t>(buffer_.get()) + BUFFER_BYTES) & ~(page - 1);
        if (end > start)
            ::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
    }
    started_ = true;
    return 0;
}

int Quib_Fill::add_entry(std::string_view name, Table_Entry_Kind kind, uint64_t sectors,
                         Table_Entry*& entry)
{
    if (!started_)
        return -EINVAL;
    if (int rc = check_name(name); rc != 0)
        return rc;
    Frame& frame = *frames_.back();
    if (find_slot(frame.table, name) >= 0)
        return -EEXIST;
    const int slot = first_free_slot(frame.table);
    // The last id would leave the counter at 0: every id after it would repeat one in use.
    if (slot < 0 || next_id_ == UINT64_MAX)
        return -ENOSPC;
    const uint64_t last = p_control.fsci.last_sector_index_on_partition;
    if (next_sector_ > last || last - next_sector_ < sectors)
        return -ENOSPC;

    // A free slot is rebuilt from zeros, whatever a damaged image left in it.
    entry = &frame.table.entries[slot];
    *entry = Table_Entry{};
    std::memcpy(entry->filename, name.data(), name.size());
    entry->entry_kind = kind;
    entry->table_entry_sector_index = frame.sector + static_cast<quib_sector_offset>(slot);
    entry->file_id = next_id_++;
    frame.changed |= 1u << slot;
    // Free slots still holding the name (left by other programs) would repeat a live name:
    // they are cleared and go out with the new entries, as a creation clears them.
    for (uint32_t i = 0; i < TABLE_ENTRIES; ++i) {
        Table_Entry& other = frame.table.entries[i];
        if (other.entry_kind == ENTRY_EMPTY && name_equals(other.filename, name)) {
            other = Table_Entry{};
            frame.changed |= 1u << i;
        }
    }
    return 0;
}

std::byte* Quib_Fill::place(quib_sector_offset first, uint64_t bytes)
{
    const bool follows = first == buffer_sector_ + buffered_ / SECTOR_SIZE;
    if (buffered_ > 0 && (!follows || buffered_ + bytes > BUFFER_BYTES) && flush() != 0) {
        started_ = false; // the image could not be written: the fill is over
        return nullptr;
    }
    if (buffered_ == 0)
        buffer_sector_ = first;
    std::byte* at = buffer_.get() + buffered_;
    buffered_ += bytes;
    return at;
}

int Quib_Fill::flush()
{
    if (buffered_ == 0)
        return 0;
    const int want = static_cast<int>(buffered_);
    buffered_ = 0;
    return write_data_to_disk(buffer_sector_, static_cast<uint32_t>(want / SECTOR_SIZE),
                              buffer_.get()) == want
               ? 0
               : -EIO;
}

int Quib_Fill::write_table(const Frame& frame)
{
    // A table still waiting in the buffer is completed there; one written already goes again.
    const quib_sector_offset end = buffer_sector_ + buffered_ / SECTOR_SIZE;
    if (buffered_ > 0 && frame.sector >= buffer_sector_ && frame.sector + TABLE_SECTORS <= end) {
        std::memcpy(buffer_.get() + (frame.sector - buffer_sector_) * SECTOR_SIZE, &frame.table,
                    DIRECTORY_SIZE);
        return 0;
    }
    return write_data_to_disk(frame.sector, TABLE_SECTORS, &frame.table) == int{DIRECTORY_SIZE}
               ? 0
               : -EIO;
}

int Quib_Fill::add_directory(std::string_view name)
{
    Table_Entry* entry = nullptr;
    if (int rc = add_entry(name, ENTRY_DIRECTORY, TABLE_SECTORS, entry); rc != 0)
        return rc;
    const quib_sector_offset table = next_sector_;
    entry->data_pointer[0] = table;
    entry->file_size = DIRECTORY_SIZE;
    next_sector_ += TABLE_SECTORS;
    // A new table is 16 free slots whatever bytes the free area held; its entries are filled
    // in when the directory is left.
    std::byte* at = place(table, DIRECTORY_SIZE);
    if (!at)
        return -EIO;
    std::memset(at, 0, DIRECTORY_SIZE);
    auto frame = std::make_unique<Frame>();
    frame->sector = table;
    frames_.push_back(std::move(frame));
    return 0;
}

int Quib_Fill::leave_directory()
{
    if (frames_.size() <= 1)
        return -EINVAL;
    const int rc = write_table(*frames_.back());
    frames_.pop_back();
    return rc;
}

int Quib_Fill::add_file(std::string_view name, uint64_t size, std::span<std::byte>& room)
{
    if (size > MAX_FILE_SIZE)
        return -EFBIG;
    // A file gets its first block when it is made, empty or not, and one block per further
    // 4096 bytes, all following one another.
    const uint64_t blocks = std::max<uint64_t>(1, (size + BLOCK_SIZE - 1) / BLOCK_SIZE);
    Table_Entry* entry = nullptr;
    if (int rc = add_entry(name, ENTRY_FILE, blocks * BLOCK_SECTORS, entry); rc != 0)
        return rc;
    const quib_sector_offset first = next_sector_;
    entry->file_size = size;
    for (uint64_t k = 0; k < blocks; ++k)
        entry->data_pointer[k] = first + k * BLOCK_SECTORS;
    next_sector_ += blocks * BLOCK_SECTORS;
    if (size == 0) {
        room = {&spare_, 1};
        return 0;
    }
    std::byte* at = place(first, blocks * BLOCK_SIZE);
    if (!at)
        return -EIO;
    std::memset(at + size, 0, blocks * BLOCK_SIZE - size);
    room = {at, size + 1};
    return 0;
}

int Quib_Fill::add_file(std::string_view name, std::span<const std::byte> data)
{
    std::span<std::byte> room;
    if (int rc = add_file(name, data.size(), room); rc != 0)
        return rc;
    if (!data.empty())
        std::memcpy(room.data(), data.data(), data.size());
    return 0;
}

int Quib_Fill::commit()
{
    if (!started_)
        return 0;
    started_ = false;
    int rc = 0;
    while (frames_.size() > 1 && rc == 0)
        rc = leave_directory();
    if (rc == 0)
        rc = flush();
    if (rc != 0 || frames_.empty())
        return rc;
    const Frame& start = *frames_.front();
    if (start.changed == 0)
        return 0;

    FSCI& fsci = p_control.fsci;
    const FSCI before = fsci;
    fsci.next_free_sector = next_sector_;
    fsci.next_uniqe_id = next_id_;
    if (save_fsci() != 0) {
        fsci = before;
        return -EIO;
    }
    const uint32_t low = static_cast<uint32_t>(std::countr_zero(start.changed));
    const uint32_t high = 31u - static_cast<uint32_t>(std::countl_zero(start.changed));
    const uint32_t count = high - low + 1;
    return write_data_to_disk(start.sector + low, count, &start.table.entries[low]) ==
                   static_cast<int>(count * SECTOR_SIZE)
               ? 0
               : -EIO;
}
