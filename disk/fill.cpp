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
Quib_Fill::~Quib_Fill() { abandon(); }

void Quib_Fill::abandon()
{
    // They may hold the fill's bytes by now: they go through the stages of freed runs.
    for (const auto& [first, sectors] : reused_)
        release_run(first, sectors);
    reused_.clear();
    reused_sectors_ = 0;
}

uint64_t Quib_Fill::sectors_taken() const
{
    return next_sector_ - first_sector_ + reused_sectors_;
}
uint64_t Quib_Fill::ids_taken() const { return next_id_ - first_id_; }

int Quib_Fill::begin(const char* dir)
{
    abandon();
    frames_.clear();
    buffered_ = 0;
    segments_.clear();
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

int Quib_Fill::add_entry(std::string_view name, Table_Entry_Kind kind, uint32_t sectors,
                         uint64_t count, Table_Entry*& entry)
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
    if (units_left(sectors) < count)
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

uint64_t Quib_Fill::units_left(uint32_t sectors) const
{
    const uint64_t last = p_control.fsci.last_sector_index_on_partition;
    const uint64_t free_area = next_sector_ <= last ? (last - next_sector_) / sectors : 0;
    return free_area + (reuse_active ? reusable_units(sectors) : 0);
}

quib_sector_offset Quib_Fill::take(uint32_t sectors)
{
    if (reuse_active) {
        if (const quib_sector_offset reused = take_reusable(sectors); reused != 0) {
            reused_.emplace_back(reused, sectors);
            reused_sectors_ += sectors;
            return reused;
        }
    }
    // The room was counted; reusable runs lost to a failed zeroing leave too little.
    const uint64_t last = p_control.fsci.last_sector_index_on_partition;
    if (next_sector_ > last || last - next_sector_ < sectors)
        return 0;
    const quib_sector_offset first = next_sector_;
    next_sector_ += sectors;
    return first;
}

std::byte* Quib_Fill::place(const quib_sector_offset* firsts, uint64_t count, uint32_t sectors)
{
    const uint64_t bytes = count * sectors * SECTOR_SIZE;
    const bool follows =
        !segments_.empty() &&
        firsts[0] == segments_.back().sector + segments_.back().bytes / SECTOR_SIZE;
    if (buffered_ > 0 && (!follows || buffered_ + bytes > BUFFER_BYTES) && flush() != 0) {
        started_ = false; // the image could not be written: the fill is over
        return nullptr;
    }
    std::byte* at = buffer_.get() + buffered_;
    for (uint64_t k = 0; k < count; ++k) {
        const uint64_t run = uint64_t{sectors} * SECTOR_SIZE;
        Segment* last = segments_.empty() ? nullptr : &segments_.back();
        if (last && last->sector + last->bytes / SECTOR_SIZE == firsts[k] &&
            last->offset + last->bytes == buffered_)
            last->bytes += run;
        else
            segments_.push_back({firsts[k], buffered_, run});
        buffered_ += run;
    }
    return at;
}

int Quib_Fill::flush()
{
    int rc = 0;
    for (const Segment& seg : segments_) {
        const int want = static_cast<int>(seg.bytes);
        if (rc == 0 && write_data_to_disk(seg.sector, static_cast<uint32_t>(seg.bytes / SECTOR_SIZE),
                                          buffer_.get() + seg.offset) != want)
            rc = -EIO;
    }
    segments_.clear();
    buffered_ = 0;
    return rc;
}

int Quib_Fill::write_table(const Frame& frame)
{
    // A table still waiting in the buffer is completed there; one written already goes again.
    for (const Segment& seg : segments_) {
        if (frame.sector >= seg.sector &&
            frame.sector + TABLE_SECTORS <= seg.sector + seg.bytes / SECTOR_SIZE) {
            std::memcpy(buffer_.get() + seg.offset + (frame.sector - seg.sector) * SECTOR_SIZE,
                        &frame.table, DIRECTORY_SIZE);
            return 0;
        }
    }
    return write_data_to_disk(frame.sector, TABLE_SECTORS, &frame.table) == int{DIRECTORY_SIZE}
               ? 0
               : -EIO;
}

int Quib_Fill::add_directory(std::string_view name)
{
    Table_Entry* entry = nullptr;
    if (int rc = add_entry(name, ENTRY_DIRECTORY, TABLE_SECTORS, 1, entry); rc != 0)
        return rc;
    const quib_sector_offset table = take(TABLE_SECTORS);
    if (table == 0) {
        started_ = false;
        return -EIO;
    }
    entry->data_pointer[0] = table;
    entry->file_size = DIRECTORY_SIZE;
    // A new table is 16 free slots whatever bytes the free area held; its entries are filled
    // in when the directory is left.
    std::byte* at = place(&table, 1, TABLE_SECTORS);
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
    // 4096 bytes, all following one another. An empty file made when no block is left gets
    // none, as a creation makes it: its first write asks again.
    uint64_t blocks = (size + BLOCK_SIZE - 1) / BLOCK_SIZE;
    if (blocks == 0 && units_left(BLOCK_SECTORS) > 0)
        blocks = 1;
    Table_Entry* entry = nullptr;
    if (int rc = add_entry(name, ENTRY_FILE, BLOCK_SECTORS, blocks, entry); rc != 0)
        return rc;
    quib_sector_offset pointers[DATA_POINTERS] = {};
    for (uint64_t k = 0; k < blocks; ++k) {
        pointers[k] = take(BLOCK_SECTORS);
        if (pointers[k] == 0) {
            started_ = false;
            return -EIO;
        }
    }
    entry->file_size = size;
    std::memcpy(entry->data_pointer, pointers, sizeof pointers);
    if (size == 0) {
        room = {&spare_, 1};
        return 0;
    }
    std::byte* at = place(pointers, blocks, BLOCK_SECTORS);
    if (!at)
        return -EIO;
    std::memset(at + size, 0, blocks * BLOCK_SIZE - size);
    room = {at, size + 1};
    return 0;
}

bool Quib_Fill::space_fits(std::span<const uint32_t> needs)
{
    uint64_t tables = 0, blocks = 0;
    for (uint32_t n : needs)
        (n == 0 ? tables : blocks) += n == 0 ? 1 : n;
    const uint64_t free_area = quib_disk_free_area_sectors();
    if (!reuse_active)
        return tables * TABLE_SECTORS + blocks * BLOCK_SECTORS <= free_area;
    return reuse_dry_run(needs, free_area);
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
    if (rc != 0 || frames_.empty()) {
        abandon();
        return rc;
    }
    const Frame& start = *frames_.front();
    if (start.changed == 0)
        return 0;

    FSCI& fsci = p_control.fsci;
    const FSCI before = fsci;
    fsci.next_free_sector = next_sector_;
    fsci.next_uniqe_id = next_id_;
    if (save_fsci() != 0) {
        fsci = before;
        abandon();
        return -EIO;
    }
    // From here on the entries name the reused runs (or may, should their write fail).
    reused_.clear();
    reused_sectors_ = 0;
    const uint32_t low = static_cast<uint32_t>(std::countr_zero(start.changed));
    const uint32_t high = 31u - static_cast<uint32_t>(std::countl_zero(start.changed));
    const uint32_t count = high - low + 1;
    return write_data_to_disk(start.sector + low, count, &start.table.entries[low]) ==
                   static_cast<int>(count * SECTOR_SIZE)
               ? 0
               : -EIO;
}
