// The tool's one walk of the directory tree: iterative, in slot order, cycle-safe.
#include "tools/tree_walk.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "disk/names.h"
#include "text/quib_string.h"
#include "tools/tool_support.h"

namespace {

// One directory whose table the walk has entered and not yet finished.
struct Frame {
    std::unique_ptr<Directory_Table> table;
    quib_sector_offset sector = 0;
    size_t path_length = 0; // the shared path buffer's length naming this directory
    uint32_t depth = 1;     // depth of the entries of this table
    // The slots in use, in the order they are visited, and how many there are.
    std::array<uint8_t, TABLE_ENTRIES> order{};
    uint32_t in_use = 0;
    uint32_t next = 0;      // next place in `order` to visit (or, once listed, to consider entering)
    bool listed = false;    // table_by_table: every slot was visited
    uint16_t to_enter = 0;  // table_by_table: places in `order` to enter once the table is listed
    // The directory's own entry in its parent; absent for the directory the walk starts at.
    bool has_self = false;
    Table_Entry self{};
    quib_sector_offset self_table = 0;
    uint32_t self_slot = 0;
    size_t self_name_length = 0;
    bool self_last = false;
};

// Where an entered table was reached from, to name it in a report without keeping every path.
struct Origin {
    bool start = false;
    quib_sector_offset parent = 0;
    std::string name; // the name it was entered under
};

class Walker {
public:
    Walker(Walk_Order order, Tree_Visitor& visitor) : order_(order), visitor_(visitor) {}

    int run(const std::string& start)
    {
        Resolved_Table resolved;
        if (int rc = quib_resolve_directory(start.c_str(), false, false, resolved); rc != 0)
            return rc;
        Quib_String_Array_Owner parts(quib_string_split_c(start.c_str(), '/', false));
        for (uint32_t i = 0; i < parts.size(); ++i)
            (path_ += '/') += std::string_view(parts[i]);
        start_path_ = path_;
        origins_[resolved.sector] = Origin{true, 0, {}};
        on_path_.insert(resolved.sector);
        Frame root;
        root.table = std::move(resolved.table);
        root.sector = resolved.sector;
        root.path_length = path_.size();
        set_order(root);
        stack_.push_back(std::move(root));

        while (!stack_.empty()) {
            const bool more = order_ == Walk_Order::table_by_table ? step_table_by_table()
                                                                   : step_depth_first();
            if (stopped_)
                break;
            if (!more)
                finish_top();
        }
        return 0;
    }

private:
    // The slots of `frame` in use, in the order the walk visits them.
    void set_order(Frame& frame) const
    {
        const auto& entries = frame.table->entries;
        frame.in_use = 0;
        for (uint32_t slot = 0; slot < TABLE_ENTRIES; ++slot)
            if (entries[slot].entry_kind != ENTRY_EMPTY)
                frame.order[frame.in_use++] = static_cast<uint8_t>(slot);
        if (order_ != Walk_Order::depth_first_by_name)
            return;
        // std::string_view compares as unsigned bytes, as strcmp does.
        const auto name = [&entries](uint8_t slot) {
            const char* text = entries[slot].filename;
            return std::string_view(text, name_length(text));
        };
        std::stable_sort(frame.order.begin(), frame.order.begin() + frame.in_use,
                         [&name](uint8_t a, uint8_t b) { return name(a) < name(b); });
    }

    // Visits the next entry of the top frame; false when it has none left.
    bool step_depth_first()
    {
        const size_t top = stack_.size() - 1;
        if (stack_[top].next >= stack_[top].in_use)
            return false;
        const uint32_t place = stack_[top].next++;
        if (visit(top, place))
            enter(top, entry_at(top, place));
        return true;
    }

    // Lists the top frame whole, then enters its chosen directories one per call.
    bool step_table_by_table()
    {
        const size_t top = stack_.size() - 1;
        if (!stack_[top].listed) {
            for (uint32_t place = 0; place < stack_[top].in_use && !stopped_; ++place)
                if (visit(top, place))
                    stack_[top].to_enter = static_cast<uint16_t>(stack_[top].to_enter | (1u << place));
            stack_[top].listed = true;
            return true;
        }
        while (stack_[top].next < stack_[top].in_use) {
            const uint32_t place = stack_[top].next++;
            if (stack_[top].to_enter & (1u << place)) {
                enter(top, entry_at(top, place));
                return true;
            }
        }
        return false;
    }

    // Shows the visitor the entry at `place` of frame `top`'s order: true when it is a
    // directory the visitor wants entered.
    bool visit(size_t top, uint32_t place)
    {
        const Walk_Entry entry = entry_at(top, place);
        const Walk_Step step = visitor_.visit(entry);
        stopped_ = step == Walk_Step::stop;
        return step == Walk_Step::enter && entry.kind == Walk_Kind::directory;
    }

    // The entry at `place` of frame `index`'s order; sets the path buffer to its path.
    Walk_Entry entry_at(size_t index, uint32_t place)
    {
        const Frame& frame = stack_[index];
        const uint32_t slot = frame.order[place];
        const Table_Entry& e = frame.table->entries[slot];
        path_.resize(frame.path_length);
        path_ += '/';
        path_.append(e.filename, name_length(e.filename));
        const bool last = place + 1 == frame.in_use;
        const std::string_view path(path_);
        return Walk_Entry{path,         path.substr(frame.path_length + 1),
                          e,            kind_of(e),
                          frame.sector, slot,
                          frame.depth,  last};
    }

    // Enters the directory `entry` of frame `parent`, or reports why it cannot.
    void enter(size_t parent, const Walk_Entry& entry)
    {
        const quib_sector_offset table = entry.entry.data_pointer[0];
        if (on_path_.count(table) != 0)
            return visitor_.blocked(entry, Walk_Problem::cycle, path_of(table));
        if (origins_.count(table) != 0)
            return visitor_.blocked(entry, Walk_Problem::shared_table, path_of(table));
        if (!run_in_allocated_area(table, TABLE_SECTORS))
            return visitor_.blocked(entry, Walk_Problem::damaged_pointer, {});
        auto contents = std::make_unique<Directory_Table>();
        if (read_table_from_disk(table, *contents) != int{DIRECTORY_SIZE})
            return visitor_.blocked(entry, Walk_Problem::unreadable, {});

        origins_[table] = Origin{false, stack_[parent].sector, std::string(entry.name)};
        on_path_.insert(table);
        Frame frame;
        frame.table = std::move(contents);
        frame.sector = table;
        frame.path_length = entry.path.size();
        frame.depth = stack_[parent].depth + 1;
        frame.has_self = true;
        frame.self = entry.entry;
        frame.self_table = entry.table_sector;
        frame.self_slot = entry.slot;
        frame.self_name_length = entry.name.size();
        frame.self_last = entry.last;
        set_order(frame);
        stack_.push_back(std::move(frame)); // `entry` may point into the path buffer: not used below
    }

    // Pops the top frame and tells the visitor its directory is done.
    void finish_top()
    {
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        on_path_.erase(frame.sector);
        if (!frame.has_self)
            return;
        path_.resize(frame.path_length);
        const std::string_view path(path_);
        const Walk_Entry self{path,
                              path.substr(frame.path_length - frame.self_name_length),
                              frame.self,
                              Walk_Kind::directory,
                              frame.self_table,
                              frame.self_slot,
                              frame.depth - 1,
                              frame.self_last};
        visitor_.leave(self);
    }

    // The path through which the walk entered the table at `sector`.
    std::string path_of(quib_sector_offset sector) const
    {
        std::vector<const std::string*> names;
        for (auto it = origins_.find(sector); it != origins_.end() && !it->second.start;
             it = origins_.find(it->second.parent)) {
            names.push_back(&it->second.name);
            if (names.size() > origins_.size()) // cannot happen: each table is entered once
                break;
        }
        std::string path = start_path_;
        for (auto it = names.rbegin(); it != names.rend(); ++it)
            (path += '/') += **it;
        return path.empty() ? "/" : path;
    }

    Walk_Order order_;
    Tree_Visitor& visitor_;
    std::vector<Frame> stack_;
    std::string path_;
    std::string start_path_; // "" for the root
    std::unordered_map<quib_sector_offset, Origin> origins_; // every table entered
    std::unordered_set<quib_sector_offset> on_path_;         // tables of the frames on the stack
    bool stopped_ = false;
};

} // namespace

int walk_tree(const std::string& start, Walk_Order order, Tree_Visitor& visitor)
{
    return Walker(order, visitor).run(start);
}

std::string walk_problem_text(const Walk_Entry& directory, Walk_Problem why,
                              std::string_view other)
{
    switch (why) {
    case Walk_Problem::cycle:
        return "directory cycle: its table is that of " + shown_name(other) + "; not entered";
    case Walk_Problem::shared_table:
        return "its table is also that of " + shown_name(other) + "; not entered twice";
    case Walk_Problem::damaged_pointer:
        return "damaged table pointer (sector " + std::to_string(directory.entry.data_pointer[0]) +
               " lies outside the allocated area)";
    case Walk_Problem::unreadable:
        break;
    }
    return "cannot read its table: " + tool_reason(-EIO);
}

Walk_Kind kind_of(const Table_Entry& entry)
{
    switch (entry.entry_kind) {
    case ENTRY_FILE:
        return Walk_Kind::file;
    case ENTRY_DIRECTORY:
        return Walk_Kind::directory;
    default:
        return Walk_Kind::unknown;
    }
}

quib_file handle_of(const Walk_Entry& entry)
{
    auto copy = std::make_shared<Table_Entry>(entry.entry);
    quib_file file{};
    file.file_id = copy->file_id;
    file.table_entry_pointer = entry.slot;
    file.entry_kind = static_cast<Table_Entry_Kind>(copy->entry_kind);
    file.size = copy->file_size;
    file.number_sectors = 1;
    file.table_entry_sector_index = entry.own_sector();
    std::memcpy(file.data_pointer, copy->data_pointer, sizeof file.data_pointer);
    file.filename = copy->filename;
    file.name_owner = std::shared_ptr<const void>(copy, copy->filename);
    return file;
}
