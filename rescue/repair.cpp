// Repair: plans the smallest fix for each problem the check finds, and undo files.
#include "rescue/repair.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "disk/names.h"
#include "rescue/undo.h"

namespace {

using Sector = std::array<std::byte, SECTOR_SIZE>;

std::string num(uint64_t v) { return std::to_string(v); }

// The image as the repair will leave it: the changed sectors over the image's own.
class Planned_Image {
public:
    explicit Planned_Image(std::map<quib_sector_offset, Sector>& changed) : changed_(changed) {}

    bool read(quib_sector_offset first, uint32_t count, void* out) const
    {
        if (!quib_disk_read_or_zeros(first, count, out))
            return false;
        auto* bytes = static_cast<std::byte*>(out);
        for (auto it = changed_.lower_bound(first); it != changed_.end() && it->first - first < count;
             ++it)
            std::memcpy(bytes + (it->first - first) * SECTOR_SIZE, it->second.data(), SECTOR_SIZE);
        return true;
    }
    void write(quib_sector_offset sector, const void* data)
    {
        std::memcpy(changed_[sector].data(), data, SECTOR_SIZE);
    }
    bool entry(quib_sector_offset sector, Table_Entry& e) const { return read(sector, 1, &e); }

private:
    std::map<quib_sector_offset, Sector>& changed_;
};

// True when `t`, read at sector `at`, is a directory table: every slot free or in use by a
// file or directory with a name, recording its own sector.
bool holds_table(const Directory_Table& t, quib_sector_offset at)
{
    for (uint32_t i = 0; i < TABLE_ENTRIES; ++i) {
        const Table_Entry& e = t.entries[i];
        if (e.entry_kind == ENTRY_EMPTY)
            continue;
        const size_t n = name_length(e.filename);
        if ((e.entry_kind != ENTRY_FILE && e.entry_kind != ENTRY_DIRECTORY) || n == 0 ||
            n == NAME_FIELD || e.table_entry_sector_index != at + i)
            return false;
    }
    return true;
}

// One round: fixes what one check found. Fixes that need others first (sizes behind cleared
// pointers, the entries of a copied table) are found by the next round's check.
class Round {
public:
    // `copied`: the tables given a copy in earlier rounds of this repair.
    Round(Repair_Plan& plan, Planned_Image& image, FSCI& fsci, Check_Source& source,
          std::set<quib_sector_offset>& copied)
        : plan_(plan), image_(image), fsci_(fsci), source_(source), copied_(copied)
    {
    }

    // True when anything changed.
    bool run(Check_Report& report)
    {
        const FSCI before = fsci_;
        // An entry this round removes may hold the highest id: the next id is then raised by
        // a later round, from the ids that stay.
        const auto removal = [](const Check_Problem& p) { return removes_entry(p.kind); };
        removing_ = std::any_of(report.problems.begin(), report.problems.end(), removal) ||
                    std::any_of(report.warnings.begin(), report.warnings.end(), removal);
        // The control sector first: copies are made from the corrected free area.
        for (Check_Problem& p : report.problems)
            fix_control(p, report);
        // Removals next, so that no other fix writes into a slot that goes away.
        for (Check_Problem& p : report.problems)
            fix_removal(p);
        for (Check_Problem& p : report.warnings) {
            fix_removal(p);
            fix_partition_entry(p);
        }
        for (Check_Problem& p : report.problems)
            fix_entry(p);
        if (std::memcmp(&before, &fsci_, sizeof fsci_) != 0) {
            image_.write(source_.fsci_sector, &fsci_);
            changed_ = true;
        }
        return changed_;
    }

private:
    void fixed(Check_Problem& p, std::string done)
    {
        p.done = std::move(done);
        plan_.fixed.push_back(p);
        changed_ = true;
    }

    quib_sector_offset limit() const
    {
        return std::min(fsci_.last_sector_index_on_partition, source_.image_sectors);
    }

    void fix_control(Check_Problem& p, const Check_Report& report)
    {
        switch (p.kind) {
        case Problem_Kind::fsci_own_place:
            fsci_.this_partition_offset_on_disk = source_.fsci_sector;
            return fixed(p, "set to " + num(source_.fsci_sector));
        case Problem_Kind::fsci_master_place:
            fsci_.master_table_index = source_.fsci_sector + 1;
            return fixed(p, "set to " + num(fsci_.master_table_index));
        case Problem_Kind::fsci_end_past_image:
        case Problem_Kind::fsci_end_below_use:
            fsci_.last_sector_index_on_partition = report.partition_end;
            return fixed(p, "partition end set to " + num(report.partition_end));
        case Problem_Kind::fsci_next_free_past_end:
            fsci_.next_free_sector = std::min(fsci_.next_free_sector, report.partition_end);
            return fixed(p, "set to " + num(fsci_.next_free_sector));
        case Problem_Kind::fsci_sector_size:
            fsci_.sector_size_on_disk = SECTOR_SIZE;
            return fixed(p, "set to " + num(SECTOR_SIZE));
        case Problem_Kind::image_cut_short:
            // The image gets its recorded length back; what was cut reads as zeros.
            source_.image_sectors = report.recorded_sectors;
            plan_.image_sectors = report.recorded_sectors;
            return fixed(p, "image extended to " + num(report.recorded_sectors) + " sectors");
        case Problem_Kind::beyond_cut:
            return fixed(p, p.where == " table" ? "lost: the directory is empty now"
                                                : "lost: they read as zeros now");
        case Problem_Kind::next_free_too_low:
            fsci_.next_free_sector = std::max(fsci_.next_free_sector, report.in_use_end);
            return fixed(p, "raised to " + num(fsci_.next_free_sector));
        case Problem_Kind::next_id_too_low:
            if (removing_)
                return;
            fsci_.next_uniqe_id = report.highest_id + 1; // the highest id is below 2^64-1
            return fixed(p, "raised to " + num(fsci_.next_uniqe_id));
        default:
            return;
        }
    }

    void clear_slot(Check_Problem& p, const char* done)
    {
        if (!cleared_.insert(p.entry_sector).second)
            return;
        const Sector zero{};
        image_.write(p.entry_sector, zero.data());
        fixed(p, done);
    }

    // Whether fix_removal takes the entry with this problem out.
    static bool removes_entry(Problem_Kind kind)
    {
        return kind == Problem_Kind::table_outside || kind == Problem_Kind::cycle ||
               kind == Problem_Kind::kind_unknown || kind == Problem_Kind::named_free_slot;
    }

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

    // Gives the partition entry the length from its first sector to the image's end.
    void fix_partition_entry(Check_Problem& p)
    {
        Master_Boot_record mbr{};
        if (p.kind != Problem_Kind::partition_past_end || !image_.read(0, 1, &mbr))
            return;
        Partition_Entry& e = mbr.partitions[p.slot];
        // A cut image is given back its recorded length: the entry ends there.
        const uint64_t recorded = quib_recorded_length(source_.fsci, source_.image_sectors);
        const uint64_t end = recorded ? recorded : source_.image_sectors;
        e.number_of_sectors =
            e.LBA_abs_first_sector < end ? quib_partition_length(end - e.LBA_abs_first_sector) : 0;
        image_.write(0, &mbr);
        fixed(p, "length set to " + num(e.number_of_sectors));
    }

    // Hands out `sectors` fresh sectors from the free area: their first, or 0 when no room.
    quib_sector_offset allocate(uint32_t sectors)
    {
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
        Directory_Table t{};
        image_.read(table, TABLE_SECTORS, &t);
        auto taken = [&](std::string_view name) {
            for (const Table_Entry& e : t.entries)
                if (e.entry_kind != ENTRY_EMPTY && entry_name(e) == name)
                    return true;
            return false;
        };
        if (!base_taken && !taken(base))
            return base;
        for (uint32_t n = 1;; ++n) {
            std::string suffix(1, '.');
            suffix += num(n);
            const std::string name = base.substr(0, MAX_NAME - suffix.size()) + suffix;
            if (!taken(name))
                return name;
        }
    }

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
        e.data_pointer[p.pointer] = 0;
        int highest = -1;
        for (int k = 0; k < static_cast<int>(DATA_POINTERS); ++k)
            if (e.data_pointer[k] != 0)
                highest = k;
        const uint64_t end = static_cast<uint64_t>(highest + 1) * BLOCK_SIZE;
        std::string done = why;
        if (static_cast<int>(p.pointer) > highest && e.file_size > end) {
            done += "; size cut from " + num(e.file_size) + " to " + num(end) + " bytes";
            e.file_size = end;
        }
        image_.write(p.entry_sector, &e);
        fixed(p, done);
    }

    void fix_entry(Check_Problem& p)
    {
        if (p.entry_sector == 0 || cleared_.count(p.entry_sector))
            return;
        Table_Entry e{};
        if (!image_.entry(p.entry_sector, e))
            return;
        const quib_sector_offset table = p.entry_sector - p.slot;
        switch (p.kind) {
        case Problem_Kind::own_sector:
            e.table_entry_sector_index = p.entry_sector;
            image_.write(p.entry_sector, &e);
            return fixed(p, "set to " + num(p.entry_sector));
        case Problem_Kind::name_empty:
        case Problem_Kind::name_unterminated:
        case Problem_Kind::name_unreachable:
            return rename(p, e, free_name(table, "#" + num(p.slot), false));
        case Problem_Kind::name_duplicate:
            return rename(p, e, free_name(table, std::string(entry_name(e)), true));
        case Problem_Kind::directory_size:
            e.file_size = DIRECTORY_SIZE;
            image_.write(p.entry_sector, &e);
            return fixed(p, "set to " + num(DIRECTORY_SIZE));
        case Problem_Kind::directory_pointer:
            std::fill(std::begin(e.data_pointer) + 1, std::end(e.data_pointer), 0);
            image_.write(p.entry_sector, &e);
            return fixed(p, "pointers behind the table pointer cleared");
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
        case Problem_Kind::id_duplicate:
        case Problem_Kind::rename_cut: {
            if (fsci_.next_uniqe_id == 0 || fsci_.next_uniqe_id == UINT64_MAX)
                return; // no id left to hand out: the problem stays
            e.file_id = fsci_.next_uniqe_id++;
            image_.write(p.entry_sector, &e);
            // A second name of a cut rename becomes a file of its own: with its own id, the
            // next round finds its blocks (or table) shared and gives it copies.
            return fixed(p, (p.kind == Problem_Kind::rename_cut ? "kept as a separate copy, given id "
                                                               : "given id ") +
                                num(e.file_id));
        }
        case Problem_Kind::block_outside:
            return drop_block(p, e, "pointer cleared");
        case Problem_Kind::shared_block: {
            const quib_sector_offset copy = allocate(BLOCK_SECTORS);
            if (copy == 0)
                return drop_block(p, e, "no room for a copy: pointer cleared");
            Sector data[BLOCK_SECTORS];
            image_.read(e.data_pointer[p.pointer], BLOCK_SECTORS, data);
            for (uint32_t i = 0; i < BLOCK_SECTORS; ++i)
                image_.write(copy + i, data[i].data());
            e.data_pointer[p.pointer] = copy;
            image_.write(p.entry_sector, &e);
            return fixed(p, "given a copy at sector " + num(copy));
        }
        case Problem_Kind::table_on_file: {
            // The file keeps its block. The directory gets a copy when the block holds a
            // sound table, else a fresh empty one.
            const quib_sector_offset copy = allocate(TABLE_SECTORS);
            if (copy == 0)
                return clear_slot(p, "no room for a table of its own: entry removed");
            const quib_sector_offset old = e.data_pointer[0];
            Directory_Table t{};
            image_.read(old, TABLE_SECTORS, &t);
            const bool sound = holds_table(t, old);
            for (uint32_t i = 0; i < TABLE_ENTRIES; ++i) {
                Table_Entry c = sound ? t.entries[i] : Table_Entry{};
                if (c.entry_kind != ENTRY_EMPTY)
                    c.table_entry_sector_index = copy + i;
                image_.write(copy + i, &c);
            }
            e.data_pointer[0] = copy;
            image_.write(p.entry_sector, &e);
            return fixed(p, sound ? "given a copy at sector " + num(copy)
                                  : "given an empty table at sector " + num(copy) +
                                        " (the block holds no table)");
        }
        case Problem_Kind::shared_table: {
            const quib_sector_offset copy = allocate(TABLE_SECTORS);
            if (copy == 0)
                return clear_slot(p, "no room for a copy: entry removed");
            const quib_sector_offset old = e.data_pointer[0];
            // A table is copied once: the directory that keeps it and the one given the copy
            // hold all it holds, and any further one gets an empty table. Copies of copies
            // would grow without bound on a hostile image whose every slot shares the next
            // table (16 times more tables a level, until the image is full).
            const bool first_copy = copied_.insert(old).second;
            Directory_Table t{};
            if (first_copy)
                image_.read(old, TABLE_SECTORS, &t);
            for (uint32_t i = 0; i < TABLE_ENTRIES; ++i) {
                Table_Entry& c = t.entries[i];
                if (c.entry_kind != ENTRY_EMPTY && c.table_entry_sector_index == old + i)
                    c.table_entry_sector_index = copy + i;
                image_.write(copy + i, &c);
            }
            e.data_pointer[0] = copy;
            image_.write(p.entry_sector, &e);
            return fixed(p, first_copy ? "given a copy at sector " + num(copy)
                                       : "given an empty table at sector " + num(copy) +
                                             " (a copy of the shared one exists already)");
        }
        default:
            return;
        }
    }

    Repair_Plan& plan_;
    Planned_Image& image_;
    FSCI& fsci_;
    Check_Source& source_;
    std::set<quib_sector_offset>& copied_;
    std::set<quib_sector_offset> cleared_;
    bool removing_ = false; // an entry goes away this round
    bool changed_ = false;
};

// Rounds of check and fix; each round mends at least one thing or the repair ends.
constexpr int MAX_ROUNDS = 256;

} // namespace

void quib_disk_repair_plan(Repair_Plan& plan)
{
    plan = Repair_Plan{};
    plan.old_next_free = p_control.fsci.next_free_sector;
    Planned_Image image(plan.sectors);
    Check_Source source = quib_disk_check_source();
    plan.old_image_sectors = plan.image_sectors = source.image_sectors;
    source.read = [&image](quib_sector_offset first, uint32_t count, void* out) {
        return image.read(first, count, out);
    };
    std::set<quib_sector_offset> copied;
    for (int round = 0;; ++round) {
        Check_Report report;
        quib_disk_check(source, report);
        if (report.problems.empty() && report.warnings.empty())
            return;
        if (round == MAX_ROUNDS || !Round(plan, image, source.fsci, source, copied).run(report)) {
            plan.left = std::move(report.problems);
            return;
        }
    }
}

namespace {

int fail(std::string& problem, int code, const std::string& why)
{
    problem = why;
    return code;
}

} // namespace

int quib_disk_repair_apply(const Repair_Plan& plan, const std::string& undo_path,
                           std::string& problem, uint64_t stop_after, std::string* kept_aside)
{
    if (!disk || !disk->writable())
        return fail(problem, -EBADF, "the image is not open for writing");
    const int64_t size = disk->size();
    if (size < 0)
        return fail(problem, -errno, std::strerror(errno));
    Undo_Plan undo;
    undo.bytes_before = static_cast<uint64_t>(size);
    undo.bytes_after = std::max(undo.bytes_before, plan.image_sectors * SECTOR_SIZE);
    undo.fsci_sector = p_control.fsci_sector;
    const uint64_t image_sectors = undo.bytes_after / SECTOR_SIZE;
    // The sectors that really change, with their bytes now (zeros in space the repair adds).
    for (const auto& [sector, bytes] : plan.sectors) {
        // In front of the control sector only the master boot record's partition entry is
        // ever mended.
        if ((sector < p_control.fsci_sector && sector != 0) || sector >= image_sectors)
            return fail(problem, -EINVAL,
                        "the repair would write sector " + num(sector) +
                            ", outside the partition");
        Undo_Change c;
        c.sector = sector;
        c.after = bytes;
        // Also the sector an image is cut inside keeps its bytes up to the cut: undo puts
        // them back.
        if (!image_sector(sector, undo.bytes_before, c.before))
            return fail(problem, -EIO, "cannot read sector " + num(sector));
        if (c.before != c.after)
            undo.changes.push_back(c);
    }
    if (undo.changes.empty() && undo.bytes_after == undo.bytes_before)
        return 0;
    std::string kept;
    if (int rc = undo_file_begin(undo_path, undo, kept, problem); rc != 0)
        return rc;
    if (kept_aside)
        *kept_aside = kept;
    // An image cut short gets its length back first: everything behind the cut reads as zeros.
    if (undo.bytes_after != undo.bytes_before) {
        if (int rc = disk->resize(undo.bytes_after); rc != 0)
            return fail(problem, rc, std::string("cannot extend the image: ") + std::strerror(-rc));
        disk->set_write_limit(undo.bytes_after);
    }
    // Copies into fresh space first, then the control sector that hands that space out, then
    // the entries that point at it: any prefix of these writes is an image a repair finishes.
    std::vector<const Undo_Change*> order;
    for (const Undo_Change& c : undo.changes)
        if (c.sector >= plan.old_next_free && c.sector != p_control.fsci_sector)
            order.push_back(&c);
    for (const Undo_Change& c : undo.changes)
        if (c.sector == p_control.fsci_sector)
            order.push_back(&c);
    // The writes behind this point may reach the disk before those in front unless a sync
    // parts them: the copies are made durable before any entry names them.
    const size_t barrier = order.size();
    for (const Undo_Change& c : undo.changes)
        if (c.sector < plan.old_next_free && c.sector != p_control.fsci_sector)
            order.push_back(&c);
    uint64_t written = 0;
    for (const Undo_Change* c : order) {
        if (written == stop_after)
            return 0;
        if (written == barrier && barrier > 0)
            if (int rc = quib_disk_sync(); rc != 0)
                return fail(problem, rc, std::strerror(-rc));
        if (write_data_to_disk(c->sector, 1, c->after.data()) != int{SECTOR_SIZE})
            return fail(problem, -EIO, "cannot write sector " + num(c->sector));
        ++written;
    }
    if (int rc = quib_disk_sync(); rc != 0)
        return fail(problem, rc, std::strerror(-rc));
    if (const auto it = plan.sectors.find(p_control.fsci_sector); it != plan.sectors.end())
        std::memcpy(&p_control.fsci, it->second.data(), SECTOR_SIZE);
    return undo_file_finish(undo_path, problem);
}
