// volume_prep_tool's commands that change the tree in place: mkdir, rm, rmdir and mv.
#include <CLI/CLI.hpp>
#include <memory>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "disk/fill.h"
#include "text/quib_string.h"
#include "tools/commands.h"
#include "tools/flags.h"
#include "tools/tool_support.h"
#include "tools/tree_walk.h"

namespace {

// Removes everything it visits below a directory: files and entries of unknown kind at once,
// directories once emptied. A directory the walk cannot enter (a cycle back up, a table
// shared with one already emptied, a damaged table pointer) loses its entry without its table
// being read, as rmdir does for a damaged directory, with a warning.
class Tree_Remover : public Tree_Visitor {
public:
    Walk_Step visit(const Walk_Entry& e) override
    {
        if (e.kind == Walk_Kind::directory)
            return Walk_Step::enter;
        remove(e);
        return status == 0 ? Walk_Step::skip : Walk_Step::stop;
    }
    void leave(const Walk_Entry& directory) override { remove(directory); }
    void blocked(const Walk_Entry& directory, Walk_Problem why, std::string_view other) override
    {
        tool_warn_at(directory.path,
                     walk_problem_text(directory, why, other) + "; its entry is removed");
        remove(directory);
    }
    int status = 0;

private:
    void remove(const Walk_Entry& e)
    {
        quib_file handle = handle_of(e);
        if (status == 0 && quib_disk_delete_entry(&handle) < 0)
            status = tool_fail_at(e.path, "cannot remove: " + tool_reason(-EIO));
    }
};

// Removes the directory `p`, whose handle `dir` a lookup filled, with everything below it.
int remove_tree(const std::string& p, quib_file& dir)
{
    Tree_Remover remover;
    const int walked = walk_tree(p, Walk_Order::depth_first, remover);
    if (walked == -EIO) { // its own table pointer is damaged: the entry goes, unread
        tool_warn_at(p, "damaged table pointer; its entry is removed");
        return quib_disk_delete_entry(&dir) < 0 ? tool_fail_at(p, tool_reason(-EIO)) : 0;
    }
    if (walked != 0)
        return tool_fail_at(p, tool_reason(walked));
    if (remover.status != 0)
        return remover.status;
    const int rc = quib_disk_delete_directory(p.c_str());
    return rc == 0 ? 0 : tool_fail_at(p, tool_reason(rc == 1 ? -ENOTEMPTY : rc));
}

// What `mkdir -p` will create: the components of `p` from the first missing one on, or 1
// after reporting why nothing may be created. Everything is checked before the first write.
int plan_parents(const std::string& p, uint32_t& first_new, uint32_t& count)
{
    Quib_String_Array_Owner parts(quib_string_split_c(p.c_str(), '/', false));
    count = parts.size();
    first_new = count;
    std::string walked;
    for (uint32_t i = 0; i < count; ++i) {
        const std::string_view name = parts[i];
        walked += "/";
        walked += name;
        if (name.size() > MAX_NAME)
            return tool_fail_at(walked, tool_reason(-ENAMETOOLONG));
        if (name == "." || name == "..")
            return tool_fail_at(walked, creation_reason(walked, -EINVAL));
        if (first_new < count)
            continue; // below a missing component everything is new
        quib_file f{};
        const int found = find(walked, f);
        if (found < 0)
            return tool_fail_at(walked, tool_reason(found));
        if (found == 0) {
            first_new = i;
            Resolved_Table parent;
            if (int rc = quib_resolve_directory(walked.c_str(), true, false, parent); rc != 0)
                return tool_fail_at(walked, tool_reason(rc));
            bool free_slot = false;
            for (const Table_Entry& e : parent.table->entries)
                free_slot = free_slot || e.entry_kind == ENTRY_EMPTY;
            if (!free_slot)
                return tool_fail_at(walked, creation_reason(walked, -ENOSPC));
        } else if (f.entry_kind != ENTRY_DIRECTORY) {
            return tool_fail_at(walked, tool_reason(-ENOTDIR));
        }
    }
    const std::vector<uint32_t> tables(count - first_new, 0);
    if (!Quib_Fill::space_fits(tables))
        return tool_fail_at(p, "no room left in the image" +
                                   room_hint(uint64_t{tables.size()} * TABLE_SECTORS));
    if (tables.size() > UINT64_MAX - p_control.fsci.next_uniqe_id)
        return tool_fail_at(p, "no entry ids left");
    return 0;
}

int mkdir_parents(const std::string& p)
{
    uint32_t first_new = 0, count = 0;
    if (int rc = plan_parents(p, first_new, count); rc != 0)
        return rc;
    Quib_String_Array_Owner parts(quib_string_split_c(p.c_str(), '/', false));
    std::string walked;
    for (uint32_t i = 0; i < count; ++i) {
        (walked += "/") += std::string_view(parts[i]);
        if (i < first_new)
            continue;
        if (int rc = quib_disk_create_entry(walked.c_str(), ENTRY_DIRECTORY); rc != 0)
            return tool_fail_at(walked, creation_reason(walked, rc, ENTRY_DIRECTORY));
    }
    return 0;
}

// True when the path `inner` lies below the path `outer`, component by component.
bool strictly_below(const std::string& inner, const std::string& outer)
{
    Quib_String_Array_Owner in(quib_string_split_c(inner.c_str(), '/', false));
    Quib_String_Array_Owner out(quib_string_split_c(outer.c_str(), '/', false));
    if (in.size() <= out.size())
        return false;
    for (uint32_t i = 0; i < out.size(); ++i)
        if (std::string_view(in[i]) != std::string_view(out[i]))
            return false;
    return true;
}

// The path `rename` names in its answer `rc`: the old one when it is missing, else the new.
const std::string& path_concerned(const std::string& old_p, const std::string& new_p, int rc)
{
    quib_file f{};
    return rc == -ENOENT && find(old_p, f) != 1 ? old_p : new_p;
}

// The entry `p` that rm or rmdir is to remove: 0, or 1 after reporting why not.
int removable(const std::string& p, quib_file& f)
{
    if (is_root(p))
        return tool_fail_at("/", "refusing to remove the root directory");
    return find_existing(p, f);
}

} // namespace

int command_mkdir(const std::string& image, const std::string& path, bool parents, bool reuse)
{
    if (int rc = tool_open_for_writing(image, reuse); rc != 0)
        return rc;
    const std::string p = image_path(path);
    if (is_root(p))
        return parents ? 0 : tool_fail_at("/", tool_reason(-EEXIST));
    if (parents)
        return mkdir_parents(p);
    const int rc = quib_disk_create_entry(p.c_str(), ENTRY_DIRECTORY);
    return rc == 0 ? 0 : tool_fail_at(p, creation_reason(p, rc, ENTRY_DIRECTORY));
}

int command_rm(const std::string& image, const std::string& path, bool recursive)
{
    if (int rc = tool_open_and_load(image, Image_Access::read_write); rc != 0)
        return rc;
    const std::string p = image_path(path);
    quib_file f{};
    if (int rc = removable(p, f); rc != 0)
        return rc;
    if (f.entry_kind == ENTRY_DIRECTORY) {
        if (recursive)
            return remove_tree(p, f);
        const int rc = quib_disk_delete_directory(p.c_str());
        if (rc == 1)
            return tool_fail_at(p, tool_reason(-ENOTEMPTY) + " (use -r)");
        return rc == 0 ? 0 : tool_fail_at(p, tool_reason(rc));
    }
    return quib_disk_delete_entry(&f) < 0 ? tool_fail_at(p, tool_reason(-EIO)) : 0;
}

int command_rmdir(const std::string& image, const std::string& path)
{
    if (int rc = tool_open_and_load(image, Image_Access::read_write); rc != 0)
        return rc;
    const std::string p = image_path(path);
    quib_file f{};
    if (int rc = removable(p, f); rc != 0)
        return rc;
    if (f.entry_kind != ENTRY_DIRECTORY)
        return tool_fail_at(p, tool_reason(-ENOTDIR));
    const int rc = quib_disk_delete_directory(p.c_str());
    return rc == 0 ? 0 : tool_fail_at(p, tool_reason(rc == 1 ? -ENOTEMPTY : rc));
}

int command_mv(const std::string& image, const std::string& old_path, const std::string& new_path,
               bool reuse)
{
    if (int rc = tool_open_for_writing(image, reuse); rc != 0)
        return rc;
    const std::string old_p = image_path(old_path);
    const std::string new_p = image_path(new_path);
    if (is_root(old_p) || is_root(new_p))
        return tool_fail_at("/", "cannot move the root directory or replace it");
    // A trailing slash on either path names a directory, as rename(2) reads it: a file so
    // named is refused, and never moved to (or over) the name without the slash.
    if (ends_in_slash(old_p) || ends_in_slash(new_p)) {
        quib_file f{};
        const int found = find(old_p, f);
        if (found == -ENOTDIR || (found == 1 && f.entry_kind != ENTRY_DIRECTORY))
            return tool_fail_at(found == -ENOTDIR ? old_p : new_p, tool_reason(-ENOTDIR));
    }
    const int rc = quib_disk_rename_file(old_p.c_str(), new_p.c_str());
    if (rc == 0)
        return 0;
    const std::string& where = path_concerned(old_p, new_p, rc);
    if (rc == -EINVAL && strictly_below(new_p, old_p))
        return tool_fail_at(where, "cannot move " + shown_name(old_p) + " into itself");
    if (rc == -EINVAL || rc == -ENOSPC || rc == -EEXIST) {
        // A move to a new name takes an entry of the moved one's kind (without --reuse).
        quib_file moved{};
        const Table_Entry_Kind kind = find(old_p, moved) == 1 ? moved.entry_kind : ENTRY_FILE;
        return tool_fail_at(where, creation_reason(new_p, rc, kind));
    }
    return tool_fail_at(where, tool_reason(rc));
}

void add_editing_commands(CLI::App& app, int& status)
{
    struct Args {
        std::string image, path, target;
        bool flag = false;
        bool reuse = false;
    };
    auto args = std::make_shared<Args>();

    auto* mk = app.add_subcommand("mkdir", "Create a directory inside the image");
    mk->add_option("IMAGE", args->image, "Image file")->required();
    mk->add_option("PATH", args->path, "Directory to create")->required();
    mk->add_flag("-p,--parents",
                 args->flag, "Create missing parents; an existing one is fine. Every component is "
                             "checked first: a refused mkdir -p creates nothing");
    add_reuse_flag(mk, args->reuse);
    mk->callback([args, &status] {
        status = command_mkdir(args->image, args->path, args->flag, args->reuse);
    });

    auto* rm = app.add_subcommand("rm", "Remove a file or an empty directory from the image");
    rm->add_option("IMAGE", args->image, "Image file")->required();
    rm->add_option("PATH", args->path, "File or directory inside the image")->required();
    rm->add_flag("-r,--recursive", args->flag,
                 "Remove a directory with everything in it; a directory whose table is damaged "
                 "or leads back up the tree loses its entry without its table being read");
    rm->callback([args, &status] { status = command_rm(args->image, args->path, args->flag); });

    auto* rd = app.add_subcommand("rmdir", "Remove an empty directory from the image");
    rd->add_option("IMAGE", args->image, "Image file")->required();
    rd->add_option("PATH", args->path, "Directory inside the image")->required();
    rd->callback([args, &status] { status = command_rmdir(args->image, args->path); });

    auto* mv = app.add_subcommand(
        "mv", "Rename or move an entry inside the image, as rename(2) does: NEW is the new path "
              "(an existing file or empty directory of the same kind is replaced); the id and "
              "the bytes stay");
    mv->add_option("IMAGE", args->image, "Image file")->required();
    mv->add_option("OLD", args->path, "Entry to move")->required();
    mv->add_option("NEW", args->target, "Its new path")->required();
    add_reuse_flag(mv, args->reuse);
    mv->callback([args, &status] {
        status = command_mv(args->image, args->path, args->target, args->reuse);
    });
}
