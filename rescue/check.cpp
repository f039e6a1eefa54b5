// Consistency check: walks the tree read-only and reports every damaged record it meets.
#include "rescue/check.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>

#include "disk/names.h"

std::string Check_Problem::line(const std::function<std::string(std::string_view)>& show) const
{
    std::string text = !path.empty()                          ? show(path)
                       : kind == Problem_Kind::partition_past_end ? "master boot record"
                                                                  : "control sector";
    text += where;
    text += ": ";
    text += what;
    if (!other.empty() || !other_where.empty()) {
        text += ' ';
        text += other.empty() ? "control sector" : show(other);
        text += other_where;
    }
    if (!done.empty()) {
        text += ": ";
        text += done;
    }
    return text;
}

Check_Source quib_disk_check_source()
{
    Check_Source source;
    source.fsci = p_control.fsci;
    source.fsci_sector = p_control.fsci_sector;
    const int64_t bytes = disk ? disk->size() : 0;
    source.image_sectors = bytes > 0 ? static_cast<uint64_t>(bytes) / SECTOR_SIZE : 0;
    source.read = quib_disk_read_or_zeros;
    // The partition entry that names this partition, as the load found it.
    Master_Boot_record mbr{};
    if (read_data_from_disk(0, 1, &mbr) == int{SECTOR_SIZE} && mbr.mbr_signature == MBR_SIGNATURE)
        for (const Partition_Entry& entry : mbr.partitions)
            if (entry.partition_type == QUIB_PARTITION_TYPE) {
                if (entry.number_of_sectors != 0 &&
                    quib_sector_offset{entry.LBA_abs_first_sector} + VBR_AREA_SECTORS ==
                        source.fsci_sector)
                    source.partition_entry_end =
                        quib_sector_offset{entry.LBA_abs_first_sector} + entry.number_of_sectors;
                break;
            }
    return source;
}

bool quib_disk_read_or_zeros(quib_sector_offset first, uint32_t count, void* out)
{
    const int64_t bytes = disk ? disk->size() : -1;
    if (bytes < 0)
        return false;
    const uint64_t have = static_cast<uint64_t>(bytes) / SECTOR_SIZE;
    const uint32_t n = first >= have ? 0 : static_cast<uint32_t>(std::min<uint64_t>(count, have - first));
    std::memset(static_cast<std::byte*>(out) + size_t{n} * SECTOR_SIZE, 0,
                size_t{count - n} * SECTOR_SIZE);
    return n == 0 || read_data_from_disk(first, n, out) == static_cast<int>(n * SECTOR_SIZE);
}

namespace {

std::string num(uint64_t v) { return std::to_string(v); }

class Checker {
public:
    Checker(const Check_Source& source, Check_Report& report,
            const std::set<quib_sector_offset>& yielding, std::vector<Sector_Run>* unclaimed)
        : src_(source), report_(report), yielding_(yielding), unclaimed_(unclaimed)
    {
        // Blocks and tables are judged against the image's own length (the one it should
        // have, when it was cut short), never against the control sector's bound alone.
        report_.recorded_sectors = quib_recorded_length(src_.fsci, src_.image_sectors);
        limit_ = report_.recorded_sectors ? report_.recorded_sectors : src_.image_sectors;
    }

    // Tables found lying over a file's block: the next walk lets the file keep them.
    std::set<quib_sector_offset> found_yielding;

    void run()
    {
        check_fsci();
        check_partition_entry();
        claims_[src_.fsci_sector] = {1, 0, 0, 0, Claim::control};
        claims_[master_] = {TABLE_SECTORS, 0, 0, 0, Claim::master};
        dirs_.push_back({0, 0, master_, 0, {}});
        // Breadth-first: dirs_ grows while it is walked; every table enters it at most once.
        // Tables that yield to files are placed only once every other table and block is
        // claimed, so that a file's claim always wins over theirs.
        uint32_t d = 0;
        for (size_t next_deferred = 0;;) {
            for (; d < dirs_.size(); ++d)
                walk_table(d);
            if (next_deferred == deferred_.size())
                break;
            const Deferred t = deferred_[next_deferred++];
            place_table(t.parent, t.slot, t.path, t.table, t.name, true);
        }
        check_bounds();
        check_counters();
        count_unreachable();
        if (unclaimed_)
            list_unclaimed();
        if (report_.deepest > 0)
            report_.deepest_path = dir_path(deepest_dir_) + "/" + deepest_name_;
    }

private:
    struct Dir {
        uint32_t parent;
        uint32_t depth;                 // components of its path; 0 for the root
        quib_sector_offset table;
        quib_sector_offset entry_sector; // its own entry (0 for the root)
        std::string name;
    };
    // Sectors in use by one owner: the control sector, a table, or a run of a file's blocks
    // that follow one another on the image (data pointers `pointer` onwards).
    struct Claim {
        enum Type : uint8_t { control, master, block, table };
        uint64_t count;
        uint32_t dir;     // block: the directory holding the file; table: the directory itself
        uint32_t slot;
        uint32_t pointer;
        Type type;
    };
    using Claimed = std::map<quib_sector_offset, Claim>::value_type;
    struct Deferred {
        uint32_t parent;
        uint32_t slot;
        std::string path;
        quib_sector_offset table;
        std::string name;
    };

    // The raw path of directory `d`: "" for the root, so that entries append "/" + name.
    std::string dir_path(uint32_t d) const
    {
        std::vector<uint32_t> chain;
        for (uint32_t at = d; at != 0; at = dirs_[at].parent)
            chain.push_back(at);
        std::string path;
        for (auto it = chain.rbegin(); it != chain.rend(); ++it)
            path += "/" + dirs_[*it].name;
        return path;
    }
    std::string shown_dir(uint32_t d) const { return d == 0 ? "/" : dir_path(d); }

    // Describes what the claim holding sector `at` belongs to: path and suffix.
    std::pair<std::string, std::string> owner(const Claimed& claimed, quib_sector_offset at) const
    {
        const Claim& c = claimed.second;
        switch (c.type) {
        case Claim::control:
            return {"", ""};
        case Claim::master: // the root's table: its dir is 0
        case Claim::table:
            return {shown_dir(c.dir), " table"};
        case Claim::block:
            break;
        }
        Table_Entry e{};
        std::string path = dir_path(c.dir) + "/";
        if (src_.read(dirs_[c.dir].table + c.slot, 1, &e))
            path += entry_name(e);
        const uint64_t pointer = c.pointer + (at - claimed.first) / BLOCK_SECTORS;
        return {path, " block " + num(pointer)};
    }

    Check_Problem& problem(Problem_Kind kind, std::string path, std::string where,
                           std::string what, quib_sector_offset entry_sector = 0,
                           uint32_t slot = 0, uint32_t pointer = 0)
    {
        Check_Problem p;
        p.kind = kind;
        p.path = std::move(path);
        p.where = std::move(where);
        p.what = std::move(what);
        p.entry_sector = entry_sector;
        p.slot = slot;
        p.pointer = pointer;
        report_.problems.push_back(std::move(p));
        return report_.problems.back();
    }

    // The partition entry the image was found through must end inside the image: the
    // driver never reads its length, but firmware, the kernel and partitioning tools do.
    // Worth a warning, not damage.
    void check_partition_entry()
    {
        Master_Boot_record mbr{};
        if (!src_.read(0, 1, &mbr) || mbr.mbr_signature != MBR_SIGNATURE)
            return;
        for (uint32_t i = 0; i < 4; ++i) {
            const Partition_Entry& e = mbr.partitions[i];
            if (e.partition_type != QUIB_PARTITION_TYPE)
                continue;
            const uint64_t end = uint64_t{e.LBA_abs_first_sector} + e.number_of_sectors;
            if (end > limit_) { // the image's length, or the one it should have when cut
                Check_Problem p;
                p.kind = Problem_Kind::partition_past_end;
                p.warning = true;
                p.slot = i;
                p.what = "partition entry " + num(i) + " ends at sector " + num(end) +
                         ", past the end of the image (" + num(limit_) + " sectors)";
                report_.warnings.push_back(std::move(p));
            }
            return;
        }
    }

    void check_fsci()
    {
        const FSCI& f = src_.fsci;
        if (f.this_partition_offset_on_disk != src_.fsci_sector)
            problem(Problem_Kind::fsci_own_place, "", "",
                    "records its own place as sector " + num(f.this_partition_offset_on_disk) +
                        " but lies at sector " + num(src_.fsci_sector));
        if (f.master_table_index != master_)
            problem(Problem_Kind::fsci_master_place, "", "",
                    "records the master table at sector " + num(f.master_table_index) +
                        " but it lies at sector " + num(master_));
        if (f.sector_size_on_disk != SECTOR_SIZE)
            problem(Problem_Kind::fsci_sector_size, "", "",
                    "records a sector size of " + num(f.sector_size_on_disk) + ", not " +
                        num(SECTOR_SIZE));
        if (const uint64_t recorded = report_.recorded_sectors; recorded != 0)
            problem(Problem_Kind::image_cut_short, "", "",
                    "records an image of " + num(recorded) + " sectors (" +
                        num(recorded * SECTOR_SIZE) + " bytes), but the image holds " +
                        num(src_.image_sectors) + " (" + num(src_.image_sectors * SECTOR_SIZE) +
                        " bytes): it was cut short");
    }

    // The control sector's bounds, once the tree's use is known. The sound allocation bound
    // is the image's end, or the partition entry's end where that lies inside the image,
    // raised to the end of what the tree uses: a damaged field never outranks the image.
    void check_bounds()
    {
        const FSCI& f = src_.fsci;
        quib_sector_offset bound = limit_;
        if (src_.partition_entry_end != 0 && src_.partition_entry_end < bound)
            bound = src_.partition_entry_end;
        bound = std::max(bound, report_.in_use_end);
        const quib_sector_offset last = f.last_sector_index_on_partition;
        quib_sector_offset end = last;
        if (last > limit_) {
            problem(Problem_Kind::fsci_end_past_image, "", "",
                    "the partition's end " + num(last) + " lies past the end of the image (" +
                        num(src_.image_sectors) + " sectors)");
            end = bound;
        } else if (last < report_.in_use_end) {
            auto [other, other_where] = owner(*std::prev(claims_.end()), report_.in_use_end - 1);
            Check_Problem& p = problem(Problem_Kind::fsci_end_below_use, "", "",
                                       "the partition's end " + num(last) + " lies below sector " +
                                           num(report_.in_use_end - 1) + ", in use by");
            p.other = other;
            p.other_where = other_where;
            end = bound;
        }
        report_.partition_end = end;
        if (f.next_free_sector > end)
            problem(Problem_Kind::fsci_next_free_past_end, "", "",
                    "next free sector " + num(f.next_free_sector) +
                        " lies past the partition's end " + num(end));
    }

    // True when [first, first+sectors) lies behind the FSCI (so clear of the MBR and the VBR
    // area), inside the partition and the image, and off the master table. Runs at or behind
    // next_free_sector count: the counter is then reported, not the pointer.
    bool run_sound(quib_sector_offset first, uint32_t sectors) const
    {
        if (first <= src_.fsci_sector || first > limit_ || limit_ - first < sectors)
            return false;
        return first + sectors <= master_ || master_ + TABLE_SECTORS <= first;
    }

    // Records [first, first+count) for `claim`; the earlier claim it overlaps, or nullptr.
    const Claimed* claim(quib_sector_offset first, uint64_t count, const Claim& c,
                         quib_sector_offset& shared)
    {
        auto next = claims_.lower_bound(first);
        if (next != claims_.end() && next->first < first + count) {
            shared = next->first;
            return &*next;
        }
        if (next != claims_.begin()) {
            auto prev = std::prev(next);
            if (prev->first + prev->second.count > first) {
                shared = first;
                return &*prev;
            }
        }
        claims_.emplace_hint(next, first, c);
        report_.in_use_end = std::max(report_.in_use_end, first + count);
        return nullptr;
    }

    void walk_table(uint32_t d)
    {
        const quib_sector_offset sector = dirs_[d].table;
        if (!src_.read(sector, TABLE_SECTORS, table_.get())) {
            problem(Problem_Kind::unreadable_table, shown_dir(d), "",
                    "cannot read its table at sector " + num(sector), dirs_[d].entry_sector);
            return;
        }
        ++report_.tables;
        const std::string base = dir_path(d); // built once per table, not per entry
        std::string_view live[TABLE_ENTRIES];
        uint32_t live_count = 0;
        for (uint32_t slot = 0; slot < TABLE_ENTRIES; ++slot) {
            const Table_Entry& e = table_->entries[slot];
            if (e.entry_kind == ENTRY_EMPTY)
                continue;
            const std::string_view name = entry_name(e);
            const quib_sector_offset own = sector + slot;
            // The entry's path and slot are spelled out only for a problem.
            auto path = [&] { return base + "/" + std::string(name); };
            auto at = [slot] { return " (slot " + num(slot) + ")"; };
            if (e.table_entry_sector_index != own)
                problem(Problem_Kind::own_sector, path(), at(),
                        "records its own sector as " + num(e.table_entry_sector_index) +
                            " but lies at " + num(own),
                        own, slot);
            if (e.entry_kind != ENTRY_FILE && e.entry_kind != ENTRY_DIRECTORY) {
                ++report_.unknown;
                problem(Problem_Kind::kind_unknown, path(), at(),
                        "unknown entry kind " + num(e.entry_kind), own, slot);
                continue;
            }
            bool sound_name = false;
            if (name.empty())
                problem(Problem_Kind::name_empty, shown_dir(d), " slot " + num(slot),
                        "entry in use without a name", own, slot);
            else if (name.size() == NAME_FIELD)
                problem(Problem_Kind::name_unterminated, path(), at(), "name is not NUL-terminated",
                        own, slot);
            else if (name.find('/') != std::string_view::npos || reserved_name(name))
                problem(Problem_Kind::name_unreachable, path(), at(),
                        "name cannot be reached by any path", own, slot);
            else
                sound_name = true;
            if (sound_name) {
                if (std::find(live, live + live_count, name) != live + live_count)
                    problem(Problem_Kind::name_duplicate, path(), at(),
                            "name appears twice in its directory; the lower slot hides it", own,
                            slot);
                else
                    live[live_count++] = name;
            }
            if (!check_id(d, slot, e, base)) {
                ++(e.entry_kind == ENTRY_FILE ? report_.files : report_.directories);
                continue;
            }
            const uint32_t depth = dirs_[d].depth + 1;
            if (depth > report_.deepest) {
                report_.deepest = depth;
                deepest_dir_ = d;
                deepest_name_ = name;
            }
            if (e.entry_kind == ENTRY_FILE)
                check_file(d, slot, e, base);
            else
                check_directory(d, slot, e, base);
        }
        // Free slots are free whatever their name field holds; a name left there is worth a
        // warning, and damage when it repeats a live name of the same table.
        for (uint32_t slot = 0; slot < TABLE_ENTRIES; ++slot) {
            const Table_Entry& e = table_->entries[slot];
            const std::string_view name = entry_name(e);
            if (e.entry_kind != ENTRY_EMPTY || name.empty())
                continue;
            const bool repeats = std::find(live, live + live_count, name) != live + live_count;
            Check_Problem p;
            p.kind = Problem_Kind::named_free_slot;
            p.warning = !repeats;
            p.path = base + "/" + std::string(name);
            p.where = " (slot " + num(slot) + ")";
            p.what = repeats ? "free slot holds the name of a live entry"
                             : "free slot still holds a name";
            p.entry_sector = sector + slot;
            p.slot = slot;
            (repeats ? report_.problems : report_.warnings).push_back(std::move(p));
        }
    }

    static std::string join(const std::string& base, const Table_Entry& e)
    {
        return base + "/" + std::string(entry_name(e));
    }
    static std::string slot_text(uint32_t slot) { return " (slot " + num(slot) + ")"; }

    // False when the entry is a second name of the entry that had its id first (a rename cut
    // short): its blocks are then that entry's, and are not claimed a second time.
    bool check_id(uint32_t d, uint32_t slot, const Table_Entry& e, const std::string& base)
    {
        const quib_sector_offset own = dirs_[d].table + slot;
        if (e.file_id == 0 || e.file_id == UINT64_MAX) {
            problem(Problem_Kind::id_invalid, join(base, e), slot_text(slot),
                    "id " + num(e.file_id) + " is never handed out", own, slot);
            return true;
        }
        const auto [first, fresh] = ids_.try_emplace(e.file_id, Claim{1, d, slot, 0, Claim::block});
        if (!fresh) {
            const Claim& c = first->second;
            Table_Entry earlier{};
            if (src_.read(dirs_[c.dir].table + c.slot, 1, &earlier) &&
                earlier.entry_kind == e.entry_kind && earlier.file_size == e.file_size &&
                std::memcmp(earlier.data_pointer, e.data_pointer, sizeof e.data_pointer) == 0) {
                Check_Problem& p = problem(Problem_Kind::rename_cut, join(base, e), slot_text(slot),
                                           "a rename cut short: same id and blocks as", own, slot);
                p.other = join(dir_path(c.dir), earlier);
                p.other_where = slot_text(c.slot);
                return false;
            }
            problem(Problem_Kind::id_duplicate, join(base, e), slot_text(slot),
                    "id " + num(e.file_id) + " is used twice", own, slot);
            return true;
        }
        if (e.file_id > report_.highest_id) {
            report_.highest_id = e.file_id;
            highest_id_owner_ = {1, d, slot, 0, Claim::block};
        }
        return true;
    }

    void check_file(uint32_t d, uint32_t slot, const Table_Entry& e, const std::string& base)
    {
        auto path = [&] { return join(base, e); };
        ++report_.files;
        const quib_sector_offset own = dirs_[d].table + slot;
        if (e.file_size > MAX_FILE_SIZE)
            problem(Problem_Kind::file_too_large, path(), "",
                    "size " + num(e.file_size) + " exceeds the largest file (" +
                        num(MAX_FILE_SIZE) + " bytes)",
                    own, slot);
        if (report_.recorded_sectors != 0) {
            uint32_t lost = 0, first = 0;
            for (uint32_t k = 0; k < DATA_POINTERS; ++k) {
                const quib_sector_offset p = e.data_pointer[k];
                if (p != 0 && run_sound(p, BLOCK_SECTORS) &&
                    p + BLOCK_SECTORS > src_.image_sectors && lost++ == 0)
                    first = k;
            }
            if (lost != 0)
                problem(Problem_Kind::beyond_cut, path(), "",
                        num(lost) + (lost == 1 ? " block" : " blocks") +
                            " lay past the end of the image, from block " + num(first) +
                            " (sector " + num(e.data_pointer[first]) + ")",
                        own, slot, first);
        }
        for (uint32_t k = 0; k < DATA_POINTERS; ++k) {
            const quib_sector_offset p = e.data_pointer[k];
            if (p == 0)
                continue;
            auto block = [k] { return " block " + num(k); };
            if (!run_sound(p, BLOCK_SECTORS)) {
                problem(Problem_Kind::block_outside, path(), block(),
                        "sector " + num(p) + " lies outside the allocated area", own, slot, k);
                continue;
            }
            quib_sector_offset shared = 0;
            // Blocks that follow one another on the image are claimed as one run when nothing
            // claimed before overlaps any of them; otherwise block by block, so that every
            // shared block is reported on its own.
            uint32_t run = 1;
            while (k + run < DATA_POINTERS &&
                   e.data_pointer[k + run] == p + uint64_t{run} * BLOCK_SECTORS &&
                   run_sound(e.data_pointer[k + run], BLOCK_SECTORS))
                ++run;
            if (run > 1 && !claim(p, uint64_t{run} * BLOCK_SECTORS,
                                  {uint64_t{run} * BLOCK_SECTORS, d, slot, k, Claim::block}, shared)) {
                report_.blocks += run;
                k += run - 1;
                continue;
            }
            if (const Claimed* earlier = claim(p, BLOCK_SECTORS, {BLOCK_SECTORS, d, slot, k, Claim::block}, shared)) {
                if (earlier->second.type == Claim::table)
                    found_yielding.insert(earlier->first);
                auto [other, other_where] = owner(*earlier, shared);
                Check_Problem& pr = problem(Problem_Kind::shared_block, path(), block(),
                                            "shares sector " + num(shared) + " with", own, slot, k);
                pr.other = other;
                pr.other_where = other_where;
                continue;
            }
            ++report_.blocks;
        }
    }

    // True when `ancestor` is `d` or lies on its parent chain.
    bool is_ancestor(uint32_t ancestor, uint32_t d) const
    {
        for (uint32_t at = d;; at = dirs_[at].parent) {
            if (at == ancestor)
                return true;
            if (at == 0)
                return false;
        }
    }

    void check_directory(uint32_t d, uint32_t slot, const Table_Entry& e,
                         const std::string& base)
    {
        auto path = [&] { return join(base, e); };
        ++report_.directories;
        const quib_sector_offset own = dirs_[d].table + slot;
        if (e.file_size != DIRECTORY_SIZE)
            problem(Problem_Kind::directory_size, path(), "",
                    "directory size is " + num(e.file_size) + ", not " + num(DIRECTORY_SIZE), own,
                    slot);
        for (uint32_t k = 1; k < DATA_POINTERS; ++k)
            if (e.data_pointer[k] != 0) {
                problem(Problem_Kind::directory_pointer, path(), "",
                        "directory has a data pointer in slot " + num(k), own, slot, k);
                break;
            }
        const quib_sector_offset table = e.data_pointer[0];
        if (table == master_) {
            Check_Problem& pr = problem(Problem_Kind::cycle, path(), "",
                                        "directory cycle: its table is that of", own, slot);
            pr.other = "/";
            return;
        }
        if (!run_sound(table, TABLE_SECTORS)) {
            problem(Problem_Kind::table_outside, path(), "",
                    "table at sector " + num(table) + " lies outside the allocated area", own,
                    slot);
            return;
        }
        if (table + TABLE_SECTORS > src_.image_sectors)
            problem(Problem_Kind::beyond_cut, path(), " table",
                    "lay past the end of the image (sector " + num(table) + "): its entries are lost",
                    own, slot);
        if (yielding_.count(table)) {
            deferred_.push_back({d, slot, path(), table, std::string(entry_name(e))});
            return;
        }
        place_table(d, slot, path(), table, std::string(entry_name(e)), false);
    }

    // Claims directory `name`'s table (its entry in slot `slot` of `d`) and queues it for the
    // walk, or reports what it overlaps. A table placed after every other claim (`last`)
    // that lies over a file's block yields to the file.
    void place_table(uint32_t d, uint32_t slot, const std::string& path, quib_sector_offset table,
                     std::string name, bool last)
    {
        const quib_sector_offset own = dirs_[d].table + slot;
        if (dirs_.size() >= UINT32_MAX)
            return;
        const auto index = static_cast<uint32_t>(dirs_.size());
        quib_sector_offset shared = 0;
        const Claimed* found = claim(table, TABLE_SECTORS, {TABLE_SECTORS, index, 0, 0, Claim::table}, shared);
        const Claim* earlier = found ? &found->second : nullptr;
        if (!earlier) {
            dirs_.push_back({d, dirs_[d].depth + 1, table, own, std::move(name)});
            return;
        }
        if (earlier->type == Claim::block) {
            found_yielding.insert(table);
            if (last) {
                auto [other, other_where] = owner(*found, shared);
                Check_Problem& pr = problem(Problem_Kind::table_on_file, path, " table",
                                            "lies over sector " + num(shared) + " of", own, slot);
                pr.other = other;
                pr.other_where = other_where;
                return;
            }
        }
        const bool same_table = shared == table && (earlier->type == Claim::table ||
                                                    earlier->type == Claim::master);
        if (same_table && is_ancestor(earlier->dir, d)) {
            Check_Problem& pr = problem(Problem_Kind::cycle, path, "",
                                        "directory cycle: its table is that of", own, slot);
            pr.other = shown_dir(earlier->dir);
            return;
        }
        auto [other, other_where] = owner(*found, shared);
        Check_Problem& pr = problem(Problem_Kind::shared_table, path, " table",
                                    "shares sector " + num(shared) + " with", own, slot);
        pr.other = other;
        pr.other_where = other_where;
    }

    void check_counters()
    {
        const FSCI& f = src_.fsci;
        if (report_.in_use_end > f.next_free_sector) {
            auto last = std::prev(claims_.end());
            auto [other, other_where] = owner(*last, report_.in_use_end - 1);
            Check_Problem& p = problem(Problem_Kind::next_free_too_low, "", "",
                                       "next free sector " + num(f.next_free_sector) +
                                           " lies below sector " + num(report_.in_use_end - 1) +
                                           ", in use by");
            p.other = other;
            p.other_where = other_where;
        }
        if (f.next_uniqe_id == 0 && report_.highest_id == 0) {
            problem(Problem_Kind::next_id_too_low, "", "", "next id is 0; ids begin at 1");
        } else if (f.next_uniqe_id <= report_.highest_id) {
            Check_Problem& p = problem(Problem_Kind::next_id_too_low, "", "",
                                       "next id " + num(f.next_uniqe_id) + " is not above id " +
                                           num(report_.highest_id) + ", in use by");
            p.other = owner({0, highest_id_owner_}, 0).first;
        }
    }

    // Sectors handed out (behind the FSCI, below next_free_sector) that nothing reachable uses.
    void count_unreachable()
    {
        const quib_sector_offset begin = src_.fsci_sector + 1;
        const quib_sector_offset end = std::min(src_.fsci.next_free_sector, report_.partition_end);
        if (end <= begin)
            return;
        uint64_t used = 0;
        for (const auto& [first, c] : claims_) {
            const uint64_t from = std::max(first, begin);
            const uint64_t to = std::min(first + c.count, end);
            if (from < to)
                used += to - from;
        }
        report_.unreachable_sectors = (end - begin) - used;
    }

    // The gaps between claims from the end of the master table up to the allocation bound.
    void list_unclaimed()
    {
        unclaimed_->clear();
        quib_sector_offset at = master_ + TABLE_SECTORS;
        const quib_sector_offset end = std::min(src_.fsci.next_free_sector, report_.partition_end);
        for (auto it = claims_.upper_bound(at); at < end; ++it) {
            if (it != claims_.begin()) {
                const auto& [first, c] = *std::prev(it);
                at = std::max(at, first + c.count);
            }
            const quib_sector_offset next = it == claims_.end() ? end : std::min(it->first, end);
            if (at < next)
                unclaimed_->push_back({at, next - at});
            if (it == claims_.end())
                break;
        }
    }

    const Check_Source& src_;
    Check_Report& report_;
    const std::set<quib_sector_offset>& yielding_;
    std::vector<Sector_Run>* unclaimed_;
    std::vector<Deferred> deferred_;
    quib_sector_offset limit_ = 0;
    // The master table lies right behind the control sector, whatever the control sector
    // records: a different master_table_index is one damaged field, reported on its own.
    const quib_sector_offset master_ = src_.fsci_sector + 1;
    std::unique_ptr<Directory_Table> table_ = std::make_unique<Directory_Table>();
    std::vector<Dir> dirs_;
    std::map<quib_sector_offset, Claim> claims_;
    std::unordered_map<quib_file_id, Claim> ids_; // the entry that had each id first
    Claim highest_id_owner_{}; // the entry with the highest id, as its directory and slot
    uint32_t deepest_dir_ = 0;
    std::string deepest_name_;
};

} // namespace

// Walks to check; when some directory's table turns out to lie over a file's block, walks
// again with that table placed last, so that the file keeps its block and the table's bytes
// (the file's) are never taken for entries. A few walks at most, and only on such damage.
constexpr int MAX_WALKS = 16;

namespace {

int check_walks(const Check_Source& source, Check_Report& report,
                std::vector<Sector_Run>* unclaimed)
{
    std::set<quib_sector_offset> yielding;
    for (int walk = 1;; ++walk) {
        report = Check_Report{};
        Checker checker(source, report, yielding, unclaimed);
        checker.run();
        const size_t before = yielding.size();
        yielding.insert(checker.found_yielding.begin(), checker.found_yielding.end());
        if (yielding.size() == before || walk == MAX_WALKS)
            break;
    }
    return report.problems.empty() ? 0 : 1;
}

} // namespace

int quib_disk_check(const Check_Source& source, Check_Report& report)
{
    return check_walks(source, report, nullptr);
}

int quib_disk_check(Check_Report& report) { return quib_disk_check(quib_disk_check_source(), report); }

int quib_disk_check(Check_Report& report, std::vector<Sector_Run>& unclaimed)
{
    return check_walks(quib_disk_check_source(), report, &unclaimed);
}

std::string Check_Report::first_problem(
    const std::function<std::string(std::string_view)>& show) const
{
    if (problems.empty())
        return "";
    std::string text = problems.front().line(show);
    if (const size_t more = problems.size() - 1; more > 0)
        text += " (and " + std::to_string(more) + " more problem" + (more == 1 ? "" : "s") + ")";
    return text;
}
