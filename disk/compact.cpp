// Compaction: reads the reachable tree and lays it out afresh in a new image file.
#include "disk/compact.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "disk/internal.h"

using namespace quib_detail;

namespace {

// The errno of a failed transfer, or EIO when the transfer set none.
int transfer_error() { return errno != 0 ? -errno : -EIO; }

// Copies bytes [first, end) of `from` into `to` at the same place; runs of zeros are skipped,
// since the target starts as a file of zeros (and stays sparse there).
int copy_range(Image_File& from, Image_File& to, uint64_t first, uint64_t end)
{
    constexpr size_t CHUNK = 1 << 20;
    std::vector<std::byte> buffer(CHUNK);
    for (uint64_t at = first; at < end;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(CHUNK, end - at));
        const std::span<std::byte> part(buffer.data(), n);
        errno = 0;
        if (from.read_at(at, part) < 0)
            return transfer_error();
        const bool zero =
            std::all_of(part.begin(), part.end(), [](std::byte b) { return b == std::byte{0}; });
        if (!zero && to.write_at(at, part) != static_cast<int64_t>(n))
            return transfer_error();
        at += n;
    }
    return 0;
}

// Makes `target` the image the controller works on for its lifetime; then puts `disk` and
// p_control back to the loaded image, whatever way the layout ends.
class Target_Swap {
public:
    explicit Target_Swap(std::unique_ptr<Image_File>& target)
        : target_(target), saved_(p_control), original_(std::move(disk))
    {
        disk = std::move(target_);
    }
    ~Target_Swap()
    {
        target_ = std::move(disk);
        disk = std::move(original_);
        p_control = saved_;
    }
    Target_Swap(const Target_Swap&) = delete;
    Target_Swap& operator=(const Target_Swap&) = delete;
    Image_File& original() { return *original_; }

private:
    std::unique_ptr<Image_File>& target_;
    const partition_control saved_;
    std::unique_ptr<Image_File> original_;
};

// One file's blocks: where they lie now, in slot order, and the run they move to.
struct File_Copy {
    quib_sector_offset from[DATA_POINTERS];
    quib_sector_offset to;
    uint32_t blocks;
};

// Takes new places for the entries of one table from the allocator, in slot order: a table
// for each directory, one contiguous run for each file's blocks. Rewrites the entries' own
// sectors and pointers and records the block copies. Sets `moved` when anything lands
// somewhere else than before.
int allocate_entries(std::vector<Compact_Table>& tables, size_t index,
                     std::vector<File_Copy>& copies, bool& moved)
{
    Compact_Table& t = tables[index];
    for (uint32_t slot = 0; slot < TABLE_ENTRIES; ++slot) {
        Table_Entry& e = t.table->entries[slot];
        if (e.entry_kind == ENTRY_EMPTY)
            continue;
        e.table_entry_sector_index = t.new_sector + slot;
        if (e.entry_kind == ENTRY_DIRECTORY) {
            const int64_t first = get_free_sectors_table();
            if (first < 0)
                return first == -EINVAL ? -ENOSPC : static_cast<int>(first);
            Compact_Table& child = tables[t.child[slot]];
            child.new_sector = static_cast<quib_sector_offset>(first);
            e.data_pointer[0] = child.new_sector;
            moved |= child.new_sector != child.old_sector;
            continue;
        }
        // Holes are marked taken, so that the allocator fills exactly the slots that hold
        // blocks, lowest first, each block right behind the one before.
        File_Copy copy{};
        quib_sector_offset slots[DATA_POINTERS];
        for (uint32_t k = 0; k < DATA_POINTERS; ++k) {
            const quib_sector_offset old = e.data_pointer[k];
            slots[k] = old == 0 ? 1 : 0;
            if (old != 0)
                copy.from[copy.blocks++] = old;
        }
        if (copy.blocks == 0)
            continue;
        if (int rc = get_free_sectors(static_cast<int>(copy.blocks), slots); rc != 0)
            return rc == -EINVAL ? -ENOSPC : rc;
        for (uint32_t k = 0, b = 0; k < DATA_POINTERS; ++k) {
            if (e.data_pointer[k] == 0)
                continue;
            if (b++ == 0)
                copy.to = slots[k];
            moved |= slots[k] != e.data_pointer[k];
            e.data_pointer[k] = slots[k];
        }
        copies.push_back(copy);
    }
    return 0;
}

// Copies one file's blocks from the loaded image into their run on the target.
int copy_blocks(Image_File& original, const File_Copy& copy)
{
    std::vector<std::byte> buffer(size_t{copy.blocks} * BLOCK_SIZE);
    for (uint32_t b = 0; b < copy.blocks; ++b) {
        errno = 0;
        if (original.read_at(copy.from[b] * SECTOR_SIZE,
                             {buffer.data() + size_t{b} * BLOCK_SIZE, BLOCK_SIZE}) < 0)
            return transfer_error();
    }
    errno = 0;
    const int written = write_data_to_disk(copy.to, copy.blocks * BLOCK_SECTORS, buffer.data());
    return written == static_cast<int>(buffer.size()) ? 0 : transfer_error();
}

// Writes one rewritten table; free slots are written as zeros, as removal leaves them.
int write_table(Compact_Table& t)
{
    for (Table_Entry& e : t.table->entries)
        if (e.entry_kind == ENTRY_EMPTY)
            e = Table_Entry{};
    errno = 0;
    return write_data_to_disk(t.new_sector, TABLE_SECTORS, t.table.get()) == int{DIRECTORY_SIZE}
               ? 0
               : transfer_error();
}

} // namespace

int quib_disk_compact_plan(Compact_Plan& plan)
{
    plan = Compact_Plan{};
    Compact_Summary& s = plan.summary;
    s.old_next_free_sector = p_control.fsci.next_free_sector;
    std::set<quib_sector_offset> seen{p_control.fsci.master_table_index};

    auto read_table = [&](quib_sector_offset sector) {
        Compact_Table t;
        t.old_sector = sector;
        t.table = std::make_unique<Directory_Table>();
        if (read_table_from_disk(sector, *t.table) != int{DIRECTORY_SIZE})
            return -EIO;
        plan.tables.push_back(std::move(t));
        ++s.tables;
        return 0;
    };
    if (int rc = read_table(p_control.fsci.master_table_index); rc != 0)
        return rc;
    plan.tables[0].new_sector = p_control.fsci.master_table_index;

    // Breadth-first: each table's directories are appended behind the tables already known.
    for (size_t i = 0; i < plan.tables.size(); ++i) {
        for (uint32_t slot = 0; slot < TABLE_ENTRIES; ++slot) {
            const Table_Entry& e = plan.tables[i].table->entries[slot];
            if (e.entry_kind == ENTRY_EMPTY)
                continue;
            if (e.entry_kind == ENTRY_FILE) {
                ++s.files;
                for (uint32_t k = 0; k < DATA_POINTERS; ++k) {
                    const quib_sector_offset p = e.data_pointer[k];
                    if (p == 0)
                        continue;
                    if (!run_in_allocated_area(p, BLOCK_SECTORS))
                        return -EIO;
                    ++s.blocks;
                }
                continue;
            }
            if (e.entry_kind != ENTRY_DIRECTORY)
                return -EIO;
            ++s.directories;
            const quib_sector_offset table = e.data_pointer[0];
            if (!run_in_allocated_area(table, TABLE_SECTORS) || !seen.insert(table).second)
                return -EIO;
            // The child's index is recorded before the read, which may move the tables.
            plan.tables[i].child[slot] = static_cast<uint32_t>(plan.tables.size());
            if (int rc = read_table(table); rc != 0)
                return rc;
        }
    }
    return 0;
}

int quib_disk_compact_write(Compact_Plan& plan, std::unique_ptr<Image_File>& target,
                            const Compact_Progress& progress)
{
    if (!disk || !target || plan.tables.empty())
        return -EINVAL;
    const int64_t length = disk->size();
    if (length < 0)
        return transfer_error();
    const FSCI& fsci = p_control.fsci;
    const uint64_t front_end = (fsci.master_table_index + TABLE_SECTORS) * SECTOR_SIZE;
    const uint64_t partition_end = fsci.last_sector_index_on_partition * SECTOR_SIZE;

    Target_Swap swap(target);
    Image_File& original = swap.original();
    if (int rc = disk->resize(static_cast<uint64_t>(length)); rc != 0)
        return rc;
    disk->set_write_limit(static_cast<uint64_t>(length));
    // The boot records, the gap, the control sector and the master table stay where they are,
    // and so does whatever the file holds behind the partition.
    if (int rc = copy_range(original, *disk, 0, front_end); rc != 0)
        return rc;
    if (partition_end < static_cast<uint64_t>(length))
        if (int rc = copy_range(original, *disk, partition_end, static_cast<uint64_t>(length));
            rc != 0)
            return rc;

    p_control.fsci.next_free_sector = fsci.master_table_index + TABLE_SECTORS;
    std::vector<File_Copy> copies;
    bool moved = false;
    for (size_t i = 0; i < plan.tables.size(); ++i)
        if (int rc = allocate_entries(plan.tables, i, copies, moved); rc != 0)
            return rc;
    Compact_Summary& s = plan.summary;
    s.new_next_free_sector = p_control.fsci.next_free_sector;
    s.unchanged = !moved && s.new_next_free_sector == s.old_next_free_sector;
    if (s.unchanged)
        return 0;

    for (const File_Copy& copy : copies) {
        if (int rc = copy_blocks(original, copy); rc != 0)
            return rc;
        if (progress)
            progress(1, uint64_t{copy.blocks} * BLOCK_SIZE);
    }
    for (size_t i = 0; i < plan.tables.size(); ++i) {
        if (int rc = write_table(plan.tables[i]); rc != 0)
            return rc;
        if (progress && i > 0)
            progress(1, 0);
    }
    // Files without blocks were counted nowhere above.
    if (progress && s.files > copies.size())
        progress(s.files - copies.size(), 0);
    // Allocation saved the control sector already, unless the tree holds no block or table.
    return save_fsci();
}
