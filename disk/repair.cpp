// Repair: plans the smallest fix for each problem the check finds, and undo files.
#include "disk/repair.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "disk/internal.h"

using namespace quib_detail;

namespace {

using Sector = std::array<std::byte, SECTOR_SIZE>;

std::string num(uint64_t v) { return std::to_string(v); }

// The view points into the entry's own name field. Copy it into a string before that field is
// changed, as the duplicate-name fix does ahead of rename.
std::string_view name_of(const Table_Entry& e) { return {e.filename, name_length(e.filename)}; }

// The image as the repair will leave it: the changed sectors over the image's own.
class Planned_Image {
public:
    // The map belongs to the caller and must outlive this object; for a repair it is the plan's
    // own sector list.
    explicit Planned_Image(std::map<quib_sector_offset, Sector>& changed) : changed_(changed) {}

    // Reads the sectors from the disk, then lays the planned ones over them. Reading 16 sectors
    // from 100 with 98, 103 and 120 changed starts at 103, copies it to byte 1536 of the buffer
    // and stops at 120. The buffer must hold count * 512 bytes.
    bool read(quib_sector_offset first, uint32_t count, void* out) const
    {
        if (read_data_from_disk(first, count, out) != static_cast<int>(count * SECTOR_SIZE))
            return false;
        auto* bytes = static_cast<std::byte*>(out);
        // lower_bound gives no key below first, so the subtraction cannot wrap, and comparing
        // distances avoids an overflow in first + count.
        for (auto it = changed_.lower_bound(first); it != changed_.end() && it->first - first < count;
             ++it)
            std::memcpy(bytes + (it->first - first) * SECTOR_SIZE, it->second.data(), SECTOR_SIZE);
        return true;
    }
    // Only the map changes, not the disk. The data must be a full sector, and a later write to the
    // same sector replaces the earlier one.
    void write(quib_sector_offset sector, const void* data)
    {
        std::memcpy(changed_[sector].data(), data, SECTOR_SIZE);
    }
    bool entry(quib_sector_offset sector, Table_Entry& e) const { return read(sector, 1, &e); }

private:
    std::map<quib_sector_offset, Sector>& changed_;
};

// One round: fixes what one check found. Fixes that need others first (sizes behind cleared
// pointers, the entries of a copied table) are found by the next round's check.
class Round {
public:
    // The caller passes source.fsci as fsci, so the control record fixed here is the same object
    // the next check receives within its source.
    Round(Repair_Plan& plan, Planned_Image& image, FSCI& fsci, const Check_Source& source)
        : plan_(plan), image_(image), fsci_(fsci), source_(source)
    {
    }

    // True when anything changed.
    bool run(Check_Report& report)
    {
        // Kept for a comparison at the end, because allocations and new ids move the counters
        // without a control fix of their own.
        const FSCI before = fsci_;
        // The control sector first: copies are made from the corrected free area.
        for (Check_Problem& p : report.problems)
            fix_control(p, report);
        // Removals next, so that no other fix writes into a slot that goes away.
        for (Check_Problem& p : report.problems)
            fix_removal(p);
        // Warnings go through the removal pass only. A warning of another kind is left alone and
        // does not count as a change.
        for (Check_Problem& p : report.warnings)
            fix_removal(p);
        // Entry fixes come last, when cleared_ is complete, so an entry with both a removal and
        // another problem stays removed.
        for (Check_Problem& p : report.problems)
            fix_entry(p);
        // The control sector is planned once, after all passes, so that it includes every sector
        // and id handed out in this round.
        if (std::memcmp(&before, &fsci_, sizeof fsci_) != 0) {
            image_.write(source_.fsci_sector, &fsci_);
            changed_ = true;
        }
        return changed_;
    }

private:
    // The text is stored before the problem is copied into the plan, so the copy carries it.
    // Setting changed_ is what lets the caller run another round; a fix that skips this call could
    // end the repair early.
    void fixed(Check_Problem& p, std::string done)
    {
        p.done = std::move(done);
        plan_.fixed.push_back(p);
        changed_ = true;
    }

    // The exclusive end of the space that may be handed out: the partition end, or the image end
    // when that is lower.
    quib_sector_offset limit() const
    {
        return std::min(fsci_.last_sector_index_on_partition, source_.image_sectors);
    }

    // Changes only the control record in memory; run plans its sector later. Each case works on
    // the values left by the problems handled before it.
    void fix_control(Check_Problem& p, const Check_Report& report)
    {
        switch (p.kind) {
        case Problem_Kind::fsci_own_place:
            fsci_.this_partition_offset_on_disk = source_.fsci_sector;
            return fixed(p, "set to " + num(source_.fsci_sector));
        case Problem_Kind::fsci_end_past_image:
            fsci_.last_sector_index_on_partition = source_.image_sectors;
            return fixed(p, "partition end set to " + num(source_.image_sectors));
        // A next free sector of 5000 with an end of 4096 becomes 4096. The free area is then
        // empty, and allocate answers 0.
        case Problem_Kind::fsci_next_free_past_end:
            fsci_.next_free_sector =
                std::min(fsci_.next_free_sector, fsci_.last_sector_index_on_partition);
            return fixed(p, "set to " + num(fsci_.next_free_sector));
        // Taking the larger value means this can only raise the counter: 300 with sectors in use
        // up to 340 becomes 340, so copies cannot land on used sectors.
        case Problem_Kind::next_free_too_low:
            fsci_.next_free_sector = std::max(fsci_.next_free_sector, report.in_use_end);
            return fixed(p, "raised to " + num(fsci_.next_free_sector));
        case Problem_Kind::next_id_too_low:
            fsci_.next_uniqe_id = report.highest_id + 1; // the highest id is below 2^64-1
            return fixed(p, "raised to " + num(fsci_.next_uniqe_id));
        default:
            return;
        }
    }

    // The insert succeeds only the first time, so a slot with several problems is zeroed and
    // reported once. It also marks the sector for fix_entry, which would otherwise write to an
    // entry that is gone.
    void clear_slot(Check_Problem& p, const char* done)
    {
        if (!cleared_.insert(p.entry_sector).second)
            return;
        const Sector zero{};
        image_.write(p.entry_sector, zero.data());
        fixed(p, done);
    }

    // Only the sector of the entry itself is zeroed. The blocks or table it pointed at keep their
    // contents.
    void fix_removal(Check_Problem& p)
    {
        switch (p.kind) {
        case Problem_Kind::table_outside:
            return clear_slot(p, "entry removed (its table is lost)");
        case Problem_Kind::cycle:
            return clear_slot(p, "entry removed");
        case Problem_Kind::kind_unknown:
        case Problem_Kind::named_free_slot:
            return clear_slot(p, "slot cleared");
        default:
            return;
        }
    }

    // Hands out `sectors` fresh sectors from the free area: their first, or 0 when no room.
    quib_sector_offset allocate(uint32_t sectors)
    {
        // With 1000 as next free and a limit of 1020, a request for 8 returns 1000 and moves the
        // counter to 1008; a request for 16 then fails, as 12 are left. Testing first > limit()
        // before subtracting keeps the unsigned difference from wrapping. A successful result is
        // above the FSCI sector, so 0 is free to mean failure.
        const quib_sector_offset first = fsci_.next_free_sector;
        if (first <= source_.fsci_sector || first > limit() || limit() - first < sectors)
            return 0;
        fsci_.next_free_sector = first + sectors;
        return first;
    }

    // A name for slot `slot` of the table at `table` that no entry of that table has: `base`
    // itself, else `base`.N with the smallest N, cut to fit 255 bytes.
    std::string free_name(quib_sector_offset table, std::string base, bool base_taken)
    {
        // The table is read through the planned image, so names given earlier in the same round
        // count as taken.
        Directory_Table t{};
        image_.read(table, TABLE_SECTORS, &t);
        auto taken = [&](std::string_view name) {
            for (const Table_Entry& e : t.entries)
                if (e.entry_kind != ENTRY_EMPTY && name_of(e) == name)
                    return true;
            return false;
        };
        if (!base_taken && !taken(base))
            return base;
        // The loop ends: every N gives a different name, and 16 slots can hold at most 16 of them.
        // A base of 255 bytes is cut to 253 before ".1" is added; with "a" and "a.1" taken the
        // result is "a.2".
        for (uint32_t n = 1;; ++n) {
            const std::string suffix = "." + num(n);
            const std::string name = base.substr(0, MAX_NAME - suffix.size()) + suffix;
            if (!taken(name))
                return name;
        }
    }

    // Zeroing the whole field first removes the tail of a longer old name and leaves the NUL
    // behind the new one. The name must be at most 255 bytes, which free_name provides for its
    // callers here.
    void rename(Check_Problem& p, Table_Entry& e, const std::string& name)
    {
        std::memset(e.filename, 0, NAME_FIELD);
        std::memcpy(e.filename, name.data(), name.size());
        image_.write(p.entry_sector, &e);
        fixed(p, "renamed to " + name);
    }

    // Drops data pointer p.pointer of a file; the size shrinks to the blocks left behind it.
    void drop_block(Check_Problem& p, Table_Entry& e, const std::string& why)
    {
        // With pointers 0 to 4 set and a size of 20000, dropping pointer 4 leaves 3 as the
        // highest, so end is 16384 and the size is cut to that. Dropping pointer 2 instead leaves
        // a gap and keeps the size. When no pointer is left, highest stays -1 and end is 0.
        e.data_pointer[p.pointer] = 0;
        int highest = -1;
        for (int k = 0; k < static_cast<int>(DATA_POINTERS); ++k)
            if (e.data_pointer[k] != 0)
                highest = k;
        const uint64_t end = static_cast<uint64_t>(highest + 1) * BLOCK_SIZE;
        std::string done = why;
        // The size shrinks only if the dropped pointer was behind all remaining ones and the size
        // reaches past them. A size that is already smaller is not raised.
        if (static_cast<int>(p.pointer) > highest && e.file_size > end) {
            done += "; size cut from " + num(e.file_size) + " to " + num(end) + " bytes";
            e.file_size = end;
        }
        image_.write(p.entry_sector, &e);
        fixed(p, done);
    }

    void fix_entry(Check_Problem& p)
    {
        // Sector 0 stands for no entry, and a slot cleared in this round must not be written
        // again.
        if (p.entry_sector == 0 || cleared_.count(p.entry_sector))
            return;
        // The entry is read afresh for each problem, so several fixes to one entry in a round
        // build on each other instead of overwriting one another.
        Table_Entry e{};
        if (!image_.entry(p.entry_sector, e))
            return;
        // Slot i lies i sectors behind the start of its table: sector 2070 with slot 5 gives table
        // 2065.
        const quib_sector_offset table = p.entry_sector - p.slot;
        switch (p.kind) {
        case Problem_Kind::own_sector:
            e.table_entry_sector_index = p.entry_sector;
            image_.write(p.entry_sector, &e);
            return fixed(p, "set to " + num(p.entry_sector));
        // A name that cannot be used is replaced by one made from the slot number, such as "#7",
        // or "#7.1" if another entry already has that.
        case Problem_Kind::name_empty:
        case Problem_Kind::name_unterminated:
        case Problem_Kind::name_unreachable:
            return rename(p, e, free_name(table, "#" + num(p.slot), false));
        case Problem_Kind::name_duplicate:
            return rename(p, e, free_name(table, std::string(name_of(e)), true));
        case Problem_Kind::directory_size:
            e.file_size = DIRECTORY_SIZE;
            image_.write(p.entry_sector, &e);
            return fixed(p, "set to " + num(DIRECTORY_SIZE));
        case Problem_Kind::directory_pointer:
            std::fill(std::begin(e.data_pointer) + 1, std::end(e.data_pointer), 0);
            image_.write(p.entry_sector, &e);
            return fixed(p, "pointers behind the table pointer cleared");
        // The last used pointer decides, since later passes of the loop overwrite end: pointers 0
        // and 3 give 4 * 4096 = 16384, and no pointers give 0. The result cannot exceed the
        // largest file size.
        case Problem_Kind::file_too_large: {
            uint64_t end = 0;
            for (uint32_t k = 0; k < DATA_POINTERS; ++k)
                if (e.data_pointer[k] != 0)
                    end = uint64_t{k + 1} * BLOCK_SIZE;
            e.file_size = end;
            image_.write(p.entry_sector, &e);
            return fixed(p, "size set to " + num(end) + " (the end of its last block)");
        }
        case Problem_Kind::id_invalid:
        // The counter moves with each id, so two entries fixed in one round get different ids.
        // With 42 next, the first gets 42 and the second 43; run then plans the control sector
        // with 44.
        case Problem_Kind::id_duplicate: {
            if (fsci_.next_uniqe_id == 0 || fsci_.next_uniqe_id == UINT64_MAX)
                return; // no id left to hand out: the problem stays
            e.file_id = fsci_.next_uniqe_id++;
            image_.write(p.entry_sector, &e);
            return fixed(p, "given id " + num(e.file_id));
        }
        case Problem_Kind::block_outside:
            return drop_block(p, e, "pointer cleared");
        // Only the reported entry moves to the copy; the other holder keeps the original block.
        // Without room for a copy, this file loses the block so that the sharing still ends.
        case Problem_Kind::shared_block: {
            const quib_sector_offset copy = allocate(BLOCK_SECTORS);
            if (copy == 0)
                return drop_block(p, e, "no room for a copy: pointer cleared");
            // Reading through the planned image carries changes already planned for these sectors
            // into the copy.
            Sector data[BLOCK_SECTORS];
            image_.read(e.data_pointer[p.pointer], BLOCK_SECTORS, data);
            for (uint32_t i = 0; i < BLOCK_SECTORS; ++i)
                image_.write(copy + i, data[i].data());
            e.data_pointer[p.pointer] = copy;
            image_.write(p.entry_sector, &e);
            return fixed(p, "given a copy at sector " + num(copy));
        }
        // The entries in the copy still point at the same blocks and tables as those in the
        // original, so one copied level can bring new sharing for the next round to resolve.
        case Problem_Kind::shared_table: {
            const quib_sector_offset copy = allocate(TABLE_SECTORS);
            if (copy == 0)
                return clear_slot(p, "no room for a copy: entry removed");
            const quib_sector_offset old = e.data_pointer[0];
            Directory_Table t{};
            image_.read(old, TABLE_SECTORS, &t);
            for (uint32_t i = 0; i < TABLE_ENTRIES; ++i) {
                Table_Entry& c = t.entries[i];
                // An entry that named its old sector correctly is moved along: with the table
                // copied from 3000 to 5000, slot 4 changes from 3004 to 5004. A wrong value is
                // left as it was, for the own-sector check to report.
                if (c.entry_kind != ENTRY_EMPTY && c.table_entry_sector_index == old + i)
                    c.table_entry_sector_index = copy + i;
                image_.write(copy + i, &c);
            }
            // The directory is pointed at the copy only now, with all 16 sectors of it planned.
            e.data_pointer[0] = copy;
            image_.write(p.entry_sector, &e);
            return fixed(p, "given a copy at sector " + num(copy));
        }
        default:
            return;
        }
    }

    Repair_Plan& plan_;
    Planned_Image& image_;
    FSCI& fsci_;
    const Check_Source& source_;
    // Sectors zeroed in this round. Each round is a new object and starts with an empty set.
    std::set<quib_sector_offset> cleared_;
    bool changed_ = false;
};

// Rounds of check and fix; each round mends at least one thing or the repair ends.
constexpr int MAX_ROUNDS = 256;

} // namespace

// Alternates checks and rounds until a check finds nothing or a round changes nothing. The fixes
// collect in plan.sectors; writing them to the image is left to quib_disk_repair_apply.
void quib_disk_repair_plan(Repair_Plan& plan)
{
    plan = Repair_Plan{};
    // Taken before any fix moves the counter, since apply uses it to tell copies in fresh space
    // from sectors that were already in use.
    plan.old_next_free = p_control.fsci.next_free_sector;
    Planned_Image image(plan.sectors);
    Check_Source source = quib_disk_check_source();
    // Every check reads through the planned image and so sees the fixes of earlier rounds. The
    // lambda refers to the local image, so this source must not be kept after the function
    // returns.
    source.read = [&image](quib_sector_offset first, uint32_t count, void* out) {
        return image.read(first, count, out);
    };
    for (int round = 0;; ++round) {
        Check_Report report;
        quib_disk_check(source, report);
        if (report.problems.empty() && report.warnings.empty())
            return;
        // Up to 256 rounds run, and their result is checked once more before giving up. The limit
        // is tested first, so no fix is planned after that last check.
        if (round == MAX_ROUNDS || !Round(plan, image, source.fsci, source).run(report)) {
            plan.left = std::move(report.problems);
            return;
        }
    }
}

// ---------------------------------------------------------------- undo files

namespace {

// An undo file: a header, then records of (sector number, the sector's old bytes, check
// value), appended in the order they were saved.
constexpr char UNDO_MAGIC[8] = {'Q', 'U', 'I', 'B', 'U', 'N', 'D', 'O'};

#pragma pack(push, 1)
// 32 bytes, so record i of the file starts at 32 + i * 528. The image length ties the file to one
// size of image.
struct Undo_Header {
    char magic[8];
    uint32_t version;
    uint32_t sector_size;
    uint64_t image_bytes; // length of the image the records belong to
    uint64_t reserved;
};
static_assert(sizeof(Undo_Header) == 32);

struct Undo_Record {
    uint64_t sector;
    std::byte bytes[SECTOR_SIZE];
    uint64_t check; // FNV-1a over sector and bytes
};
static_assert(sizeof(Undo_Record) == 528);
#pragma pack(pop)

// Standard 64-bit FNV-1a: xor a byte, then multiply, with the product wrapping modulo 2^64. The
// sector number is included, so a record whose bytes are intact but whose target changed fails as
// well.
uint64_t record_check(const Undo_Record& r)
{
    uint64_t h = 14695981039346656037ull;
    auto mix = [&h](const void* data, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            h ^= static_cast<const unsigned char*>(data)[i];
            h *= 1099511628211ull;
        }
    };
    mix(&r.sector, sizeof r.sector);
    mix(r.bytes, sizeof r.bytes);
    return h;
}

// Sets the message and returns the code, so an error path is one statement. The reason may be
// built from the old problem text, as it is a finished string by the time it is assigned.
int fail(std::string& problem, int code, const std::string& why)
{
    problem = why;
    return code;
}

// Reads the header and every whole record of an undo file. A record cut short at the end (a
// repair killed while saving) is left out: nothing was written for it.
int read_undo(int fd, uint64_t image_bytes, std::vector<Undo_Record>& records,
              std::string& problem)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return fail(problem, -errno, std::strerror(errno));
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    Undo_Header h{};
    // The size is tested first, so a file shorter than the header is refused without reading it.
    if (size < sizeof h || ::pread(fd, &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h) ||
        std::memcmp(h.magic, UNDO_MAGIC, sizeof h.magic) != 0 || h.version != 1 ||
        h.sector_size != SECTOR_SIZE)
        return fail(problem, -EINVAL, "not an undo file");
    // Sector numbers only make sense for the image they came from, so a different length is
    // refused before any record is used.
    if (h.image_bytes != image_bytes)
        return fail(problem, -EINVAL,
                    "belongs to an image of " + num(h.image_bytes) + " bytes, not " +
                        num(image_bytes));
    // The division drops a partial record: 1500 bytes hold (1500 - 32) / 528 = 2 records, and the
    // last 412 bytes are ignored.
    const uint64_t count = (size - sizeof h) / sizeof(Undo_Record);
    records.resize(count);
    const size_t bytes = count * sizeof(Undo_Record);
    size_t done = 0;
    // pread may deliver less than asked, so the loop continues from what arrived. A result of 0
    // means the file ended early and is an error; retrying it would never finish.
    while (done < bytes) {
        const ssize_t n = ::pread(fd, reinterpret_cast<char*>(records.data()) + done,
                                  bytes - done, static_cast<off_t>(sizeof h + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail(problem, -EIO, "cannot read it");
        done += static_cast<size_t>(n);
    }
    for (uint64_t i = 0; i < count; ++i) {
        const Undo_Record& r = records[i];
        // One bad record rejects the whole file. The range test lets callers write every returned
        // record without checking its sector again.
        if (r.check != record_check(r) || r.sector >= image_bytes / SECTOR_SIZE)
            return fail(problem, -EINVAL, "record " + num(i) + " is damaged");
    }
    return 0;
}

// Continues after short writes and retries when a signal interrupts. With n equal to 0 it succeeds
// without writing, which happens when every sector is already saved.
bool write_all(int fd, const void* data, size_t n, uint64_t at)
{
    size_t done = 0;
    while (done < n) {
        const ssize_t w = ::pwrite(fd, static_cast<const char*>(data) + done, n - done,
                                   static_cast<off_t>(at + done));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

// Makes the directory entry of a new file durable.
void sync_directory_of(const std::string& path)
{
    // "a/b/u" gives "a/b", "/u" gives "/", and a bare "u" gives the current directory.
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Saves the old bytes of `sectors` (those the undo file does not hold yet) and syncs it.
int save_undo(const std::string& undo_path, uint64_t image_bytes,
              const std::vector<std::pair<quib_sector_offset, Sector>>& old,
              std::string& problem)
{
    // Opened without truncation, because an existing undo file must keep its older records. The
    // file holds raw image contents, and mode 0600 limits a new one to its owner.
    const int fd = ::open(undo_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail(problem, -errno, undo_path + ": " + std::strerror(errno));
    // Closes the descriptor on every return path below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return fail(problem, -errno, undo_path + ": " + std::strerror(errno));
    std::vector<Undo_Record> records;
    std::set<quib_sector_offset> saved;
    // An existing file of length 0 is treated like a new one and gets a header.
    const bool fresh = st.st_size == 0;
    if (fresh) {
        Undo_Header h{};
        std::memcpy(h.magic, UNDO_MAGIC, sizeof h.magic);
        h.version = 1;
        h.sector_size = SECTOR_SIZE;
        h.image_bytes = image_bytes;
        if (!write_all(fd, &h, sizeof h, 0))
            return fail(problem, -EIO, undo_path + ": cannot write it");
    } else {
        if (int rc = read_undo(fd, image_bytes, records, problem); rc != 0)
            return fail(problem, rc, undo_path + ": " + problem + "; move it away first");
        // The first saved bytes of a sector are the oldest, so they are kept and later ones not
        // added. After several repairs with one undo file, undoing goes back to the state before
        // the first.
        for (const Undo_Record& r : records)
            saved.insert(r.sector);
    }
    // Records go behind the last whole one (a record cut short is overwritten).
    uint64_t at = sizeof(Undo_Header) + records.size() * sizeof(Undo_Record);
    // Each record is completed in memory, check value last, so that the check covers the final
    // sector number and bytes.
    std::vector<Undo_Record> fresh_records;
    for (const auto& [sector, bytes] : old) {
        if (saved.count(sector))
            continue;
        Undo_Record r{};
        r.sector = sector;
        std::memcpy(r.bytes, bytes.data(), SECTOR_SIZE);
        r.check = record_check(r);
        fresh_records.push_back(r);
    }
    // The truncation removes what is left of a cut record when the new data does not cover it. The
    // sync has to succeed before the caller changes the image, otherwise a crash could leave
    // changed sectors with no saved bytes.
    if (!write_all(fd, fresh_records.data(), fresh_records.size() * sizeof(Undo_Record), at) ||
        ::ftruncate(fd, static_cast<off_t>(at + fresh_records.size() * sizeof(Undo_Record))) != 0 ||
        ::fsync(fd) != 0)
        return fail(problem, -EIO, undo_path + ": cannot write it");
    if (fresh)
        sync_directory_of(undo_path);
    return 0;
}

} // namespace

// Validates the whole plan, saves the old bytes, then writes in a fixed order. Reaching stop_after
// returns 0 early, without the final sync and with the control record in memory unchanged.
int quib_disk_repair_apply(const Repair_Plan& plan, const std::string& undo_path,
                           std::string& problem, uint64_t stop_after)
{
    if (!disk || !disk->writable())
        return fail(problem, -EBADF, "the image is not open for writing");
    const int64_t size = disk->size();
    if (size < 0)
        return fail(problem, -errno, std::strerror(errno));
    const uint64_t image_sectors = static_cast<uint64_t>(size) / SECTOR_SIZE;
    // The sectors that really change, with their bytes now.
    std::vector<std::pair<quib_sector_offset, Sector>> old;
    // All range checks and reads happen before the first write, so a plan refused here leaves the
    // image untouched.
    for (const auto& [sector, bytes] : plan.sectors) {
        if (sector < p_control.fsci_sector || sector >= image_sectors)
            return fail(problem, -EINVAL,
                        "the repair would write sector " + num(sector) +
                            ", outside the partition");
        Sector now{};
        if (read_data_from_disk(sector, 1, now.data()) != int{SECTOR_SIZE})
            return fail(problem, -EIO, "cannot read sector " + num(sector));
        // A planned sector may equal what is on disk, for instance when a later fix restored it.
        // Such sectors are neither saved nor written.
        if (now != bytes)
            old.emplace_back(sector, now);
    }
    // Nothing to change, so no undo file is created either.
    if (old.empty())
        return 0;
    if (int rc = save_undo(undo_path, static_cast<uint64_t>(size), old, problem); rc != 0)
        return rc;
    // Copies into fresh space first, then the control sector that hands that space out, then
    // the entries that point at it: any prefix of these writes is an image a repair finishes.
    std::vector<quib_sector_offset> order;
    // With the FSCI at 2048, an old next free sector of 3000 and changes in 2048, 2070 and 3000 to
    // 3007, the order is 3000 to 3007, then 2048, then 2070.
    for (const auto& [sector, bytes] : old)
        if (sector >= plan.old_next_free && sector != p_control.fsci_sector)
            order.push_back(sector);
    for (const auto& [sector, bytes] : old)
        if (sector == p_control.fsci_sector)
            order.push_back(sector);
    for (const auto& [sector, bytes] : old)
        if (sector < plan.old_next_free && sector != p_control.fsci_sector)
            order.push_back(sector);
    uint64_t written = 0;
    for (quib_sector_offset sector : order) {
        // Tested before each write, so a limit of 0 writes nothing and a limit of n writes at most
        // n sectors.
        if (written == stop_after)
            return 0;
        if (write_data_to_disk(sector, 1, plan.sectors.at(sector).data()) != int{SECTOR_SIZE})
            return fail(problem, -EIO, "cannot write sector " + num(sector));
        ++written;
    }
    if (int rc = quib_disk_sync(); rc != 0)
        return fail(problem, rc, std::strerror(-rc));
    // The control record in memory has to follow the disk, or later allocations would hand out the
    // sectors just used for copies. This waits for the sync, so a failed repair does not reach it.
    if (const auto it = plan.sectors.find(p_control.fsci_sector); it != plan.sectors.end())
        std::memcpy(&p_control.fsci, it->second.data(), SECTOR_SIZE);
    return 0;
}

// Reads and verifies the complete undo file before the first write, so a damaged or foreign one
// changes nothing.
int quib_disk_undo(const std::string& undo_path, uint64_t& restored, std::string& problem)
{
    restored = 0;
    if (!disk || !disk->writable())
        return fail(problem, -EBADF, "the image is not open for writing");
    const int64_t size = disk->size();
    if (size < 0)
        return fail(problem, -errno, std::strerror(errno));
    const int fd = ::open(undo_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(problem, -errno, undo_path + ": " + std::strerror(errno));
    std::vector<Undo_Record> records;
    const int rc = read_undo(fd, static_cast<uint64_t>(size), records, problem);
    ::close(fd);
    if (rc != 0)
        return fail(problem, rc, undo_path + ": " + problem);
    // A record may name any whole sector of the image, so the limit is set to the full image
    // length before restoring.
    disk->set_write_limit(static_cast<uint64_t>(size));
    // Going backwards makes the earliest record of a sector the last one written, so its oldest
    // bytes remain if the file holds that sector twice.
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        if (write_data_to_disk(it->sector, 1, it->bytes) != int{SECTOR_SIZE})
            return fail(problem, -EIO, "cannot write sector " + num(it->sector));
    }
    // Counts sectors, not records: records for 10, 11 and 10 give 2. The result is set before the
    // sync and stays set if the sync fails.
    std::set<quib_sector_offset> distinct;
    for (const Undo_Record& r : records)
        distinct.insert(r.sector);
    restored = distinct.size();
    if (int s = quib_disk_sync(); s != 0)
        return fail(problem, s, std::strerror(-s));
    return 0;
}
