// Consistency check: walks the tree read-only and reports every damaged record it meets.
#include "disk/check.h"

#include <cstdio>
#include <deque>
#include <map>
#include <set>

#include "disk/internal.h"

using namespace quib_detail;

namespace {

// Walks the directory tree of the loaded image breadth first and collects problems as text, going
// on after each one so that a single run lists many. run checks the control sector, claims the
// fixed areas and then takes tables from a queue; walk_table checks the entries of each table and
// passes them to check_file or check_directory, which queues further tables. Two records span the
// whole walk: claimed_, the sector runs with their owners, and ids_, the file ids met so far. One
// Checker serves one run, since neither is cleared.
class Checker {
public:
    explicit Checker(Check_Report& report) : report_(report) {}

    void run()
    {
        check_fsci();
        // The fixed areas are claimed first, so a file or directory overlapping them is the one
        // reported.
        claim(p_control.fsci_sector, 1, "the control sector");
        claim(p_control.fsci.master_table_index, TABLE_SECTORS, "the master table");
        // A queue instead of recursion keeps deeply nested trees off the call stack. The root's
        // path is empty, so that adding "/" and a name gives "/a", not "//a".
        std::deque<std::pair<std::string, quib_sector_offset>> pending;
        pending.emplace_back("", p_control.fsci.master_table_index);
        while (!pending.empty()) {
            // The pair is copied, not referenced, because pop_front destroys the element.
            auto [path, sector] = pending.front();
            pending.pop_front();
            walk_table(path, sector, pending);
        }
    }

private:
    void problem(const std::string& where, const std::string& what)
    {
        report_.problems.push_back((where.empty() ? "/" : where) + ": " + what);
    }

    void check_fsci()
    {
        const FSCI& f = p_control.fsci;
        if (f.this_partition_offset_on_disk != p_control.fsci_sector)
            problem("control sector", "records its own place as sector " +
                                          std::to_string(f.this_partition_offset_on_disk) +
                                          " but lies at sector " +
                                          std::to_string(p_control.fsci_sector));
        // Equality is allowed: it means that no free sectors are left.
        if (f.next_free_sector > f.last_sector_index_on_partition)
            problem("control sector", "next free sector " + std::to_string(f.next_free_sector) +
                                          " lies past the partition's end " +
                                          std::to_string(f.last_sector_index_on_partition));
        // The counter must lie past the master table, or new blocks would be placed over it. With
        // the table at sector 100, the lowest good value is 100 + TABLE_SECTORS.
        if (f.next_free_sector < f.master_table_index + TABLE_SECTORS)
            problem("control sector", "next free sector " + std::to_string(f.next_free_sector) +
                                          " lies inside or before the master table");
        if (f.next_uniqe_id == 0)
            problem("control sector", "next id is 0");
    }

    // Records that [first, first+count) belongs to `owner`; reports a run claimed twice.
    void claim(quib_sector_offset first, uint64_t count, const std::string& owner)
    {
        // Recorded runs never overlap, so checking the two neighbours of `first` is enough. With
        // 100 to 107 taken, claiming 8 sectors from 96 finds the next run at 100, before the end
        // at 104, and reports sector 100.
        auto next = claimed_.lower_bound(first);
        if (next != claimed_.end() && next->first < first + count) {
            problem(owner, "shares sector " + std::to_string(next->first) + " with " +
                               next->second.second);
            return;
        }
        // The run before may reach into this one: with 100 to 107 taken, a claim at 104 sees 100 +
        // 8 > 104 and reports sector 104.
        if (next != claimed_.begin()) {
            auto prev = std::prev(next);
            if (prev->first + prev->second.first > first) {
                problem(owner, "shares sector " + std::to_string(first) + " with " +
                                   prev->second.second);
                return;
            }
        }
        // Only a run without overlap is stored, which keeps the map disjoint for later claims.
        claimed_[first] = {count, owner};
    }

    void walk_table(const std::string& dir, quib_sector_offset sector,
                    std::deque<std::pair<std::string, quib_sector_offset>>& pending)
    {
        Directory_Table table{};
        // Entries of an unreadable table, and whatever lies below them, are not checked; the walk
        // goes on with the next queued table.
        if (read_data_from_disk(sector, TABLE_SECTORS, &table) != int{DIRECTORY_SIZE}) {
            problem(dir, "cannot read its table at sector " + std::to_string(sector));
            return;
        }
        ++report_.tables;
        // Names need to be unique only within one directory, so the set starts empty for each
        // table.
        std::set<std::string> names;
        for (uint32_t slot = 0; slot < TABLE_ENTRIES; ++slot) {
            const Table_Entry& e = table.entries[slot];
            if (e.entry_kind == ENTRY_EMPTY)
                continue;
            const size_t length = name_length(e.filename);
            const std::string name(e.filename, length);
            const std::string path = dir + "/" + name;
            // The slot number tells apart entries that share a name.
            const std::string where = path + " (slot " + std::to_string(slot) + ")";
            if (length == 0)
                problem(dir + " slot " + std::to_string(slot), "entry in use without a name");
            if (length == NAME_FIELD)
                problem(where, "name is not NUL-terminated");
            if (name.find('/') != std::string::npos || name == "." || name == "..")
                problem(where, "name cannot be reached by any path");
            // Entries without a name were reported above and are left out, or several of them
            // would also count as duplicates.
            if (length > 0 && !names.insert(name).second)
                problem(where, "name appears twice in its directory; the lower slot hides it");
            // Each entry fills one sector, so slot 3 of a table at sector 200 must record 203.
            if (e.table_entry_sector_index != sector + slot)
                problem(where, "records its own sector as " +
                                   std::to_string(e.table_entry_sector_index) + " but lies at " +
                                   std::to_string(sector + slot));
            // Ids in use lie from 1 up to just below next_uniqe_id. One outside that range is
            // reported once and not added to ids_, which covers all directories.
            if (e.file_id == 0 || e.file_id >= p_control.fsci.next_uniqe_id)
                problem(where, "id " + std::to_string(e.file_id) +
                                   " was never handed out (next id is " +
                                   std::to_string(p_control.fsci.next_uniqe_id) + ")");
            else if (!ids_.insert(e.file_id).second)
                problem(where, "id " + std::to_string(e.file_id) + " is used twice");

            if (e.entry_kind == ENTRY_FILE)
                check_file(path, e);
            else if (e.entry_kind == ENTRY_DIRECTORY)
                check_directory(path, e, pending);
            else
                problem(where, "unknown entry kind " + std::to_string(e.entry_kind));
        }
    }

    void check_file(const std::string& path, const Table_Entry& e)
    {
        ++report_.files;
        if (e.file_size > MAX_FILE_SIZE)
            problem(path, "size " + std::to_string(e.file_size) + " exceeds the largest file (" +
                              std::to_string(MAX_FILE_SIZE) + " bytes)");
        for (uint32_t k = 0; k < DATA_POINTERS; ++k) {
            const quib_sector_offset p = e.data_pointer[k];
            // A zero pointer means that no block is assigned, so it is skipped.
            if (p == 0)
                continue;
            const std::string owner = path + " block " + std::to_string(k);
            // A block outside the area is neither counted nor claimed; the remaining pointers are
            // still checked.
            if (!run_in_allocated_area(p, BLOCK_SECTORS)) {
                problem(owner, "sector " + std::to_string(p) + " lies outside the allocated area");
                continue;
            }
            // Counted before the claim, so a block shared by two files counts twice.
            ++report_.blocks;
            claim(p, BLOCK_SECTORS, owner);
        }
    }

    void check_directory(const std::string& path, const Table_Entry& e,
                         std::deque<std::pair<std::string, quib_sector_offset>>& pending)
    {
        ++report_.directories;
        // A directory uses pointer 0 alone, for its table. The first stray pointer ends the loop,
        // giving one report per directory.
        for (uint32_t k = 1; k < DATA_POINTERS; ++k)
            if (e.data_pointer[k] != 0) {
                problem(path, "directory has a data pointer in slot " + std::to_string(k));
                break;
            }
        const quib_sector_offset table = e.data_pointer[0];
        if (!run_in_allocated_area(table, TABLE_SECTORS)) {
            problem(path, "table at sector " + std::to_string(table) +
                              " lies outside the allocated area");
            return;
        }
        // claim returns nothing, so a grown problem list is the sign that it failed. Not queueing
        // such a table also ends loops: a directory pointing back at an ancestor's table finds it
        // claimed, and the walk still finishes.
        const size_t before = report_.problems.size();
        claim(table, TABLE_SECTORS, path + " table");
        if (report_.problems.size() == before) // a shared table is not walked twice
            pending.emplace_back(path, table);
    }

    Check_Report& report_;
    // Maps the first sector of a run to its length and owner.
    std::map<quib_sector_offset, std::pair<uint64_t, std::string>> claimed_;
    std::set<quib_file_id> ids_;
};

} // namespace

// Works from the control data already in p_control. Findings are added to the report, so problems
// it held before the call also make the result 1.
int quib_disk_check(Check_Report& report)
{
    Checker(report).run();
    return report.problems.empty() ? 0 : 1;
}
