// volume_prep_tool's commands that change the tree in place: mkdir and rm.
#include <memory>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "disk/disk_controller.h"
#include "text/quib_string.h"
#include "tools/commands.h"
#include "tools/tool_support.h"

namespace {

int remove_tree(const std::string& path)
{
    Resolved_Table own;
    if (int rc = quib_resolve_directory(path.c_str(), false, false, own); rc != 0)
        return tool_fail(path + ": " + tool_reason(rc));
    for (const Table_Entry& e : own.table->entries) {
        if (e.entry_kind == ENTRY_EMPTY)
            continue;
        const std::string child = path + "/" + std::string(e.filename, strnlen(e.filename, NAME_FIELD));
        if (e.entry_kind == ENTRY_DIRECTORY) {
            if (int rc = remove_tree(child); rc != 0)
                return rc;
            continue;
        }
        quib_file f{};
        if (find(child, f) != 1 || quib_disk_delete_entry(&f) < 0)
            return tool_fail("cannot remove " + child);
    }
    const int rc = quib_disk_delete_directory(path.c_str());
    return rc == 0 ? 0 : tool_fail("cannot remove " + path + ": " + tool_reason(rc == 1 ? -ENOTEMPTY : rc));
}

} // namespace

int command_mkdir(const std::string& image, const std::string& path, bool parents)
{
    if (int rc = tool_open_and_load(image, Image_Access::read_write); rc != 0)
        return rc;
    const std::string p = image_path(path);
    if (!parents) {
        const int rc = quib_disk_create_entry(p.c_str(), ENTRY_DIRECTORY);
        if (rc == -EINVAL) {
            quib_file f{};
            if (find(p, f) == 1)
                return tool_fail("cannot create " + p + ": it exists");
            return tool_fail("cannot create " + p + ": its directory is full or the image has no room");
        }
        return rc == 0 ? 0 : tool_fail("cannot create " + p + ": " + tool_reason(rc));
    }
    Quib_String_Array_Owner parts(quib_string_split_c(p.c_str(), '/', false));
    std::string walked;
    for (uint32_t i = 0; i < parts.size(); ++i) {
        walked += "/" + std::string(parts[i]);
        quib_file f{};
        const int found = find(walked, f);
        if (found < 0)
            return tool_fail(walked + ": " + tool_reason(found));
        if (found == 1) {
            if (f.entry_kind != ENTRY_DIRECTORY)
                return tool_fail(walked + ": " + tool_reason(-ENOTDIR));
            continue;
        }
        if (int rc = quib_disk_create_entry(walked.c_str(), ENTRY_DIRECTORY); rc != 0)
            return tool_fail("cannot create " + walked + ": " +
                             (rc == -EINVAL ? "its directory is full or the image has no room"
                                            : tool_reason(rc)));
    }
    return 0;
}

int command_rm(const std::string& image, const std::string& path, bool recursive)
{
    if (int rc = tool_open_and_load(image, Image_Access::read_write); rc != 0)
        return rc;
    const std::string p = image_path(path);
    if (is_root(p))
        return tool_fail("refusing to remove the root directory");
    quib_file f{};
    const int found = find(p, f);
    if (found != 1)
        return tool_fail(p + ": " + tool_reason(found == 0 ? -ENOENT : found));
    if (f.entry_kind == ENTRY_DIRECTORY) {
        if (recursive)
            return remove_tree(p);
        const int rc = quib_disk_delete_directory(p.c_str());
        if (rc == 1)
            return tool_fail("cannot remove " + p + ": directory not empty (use -r)");
        return rc == 0 ? 0 : tool_fail("cannot remove " + p + ": " + tool_reason(rc));
    }
    return quib_disk_delete_entry(&f) < 0 ? tool_fail("cannot remove " + p) : 0;
}

void add_editing_commands(CLI::App& app, int& status)
{
    struct Args {
        std::string image, path;
        bool flag = false;
    };
    auto args = std::make_shared<Args>();

    auto* mk = app.add_subcommand("mkdir", "Create a directory inside the image");
    mk->add_option("IMAGE", args->image, "Image file")->required()->check(CLI::ExistingFile);
    mk->add_option("PATH", args->path, "Directory to create")->required();
    mk->add_flag("-p,--parents", args->flag, "Create missing parents; an existing one is fine");
    mk->callback([args, &status] { status = command_mkdir(args->image, args->path, args->flag); });

    auto* rm = app.add_subcommand("rm", "Remove a file or an empty directory from the image");
    rm->add_option("IMAGE", args->image, "Image file")->required()->check(CLI::ExistingFile);
    rm->add_option("PATH", args->path, "File or directory inside the image")->required();
    rm->add_flag("-r,--recursive", args->flag, "Remove a directory with everything in it");
    rm->callback([args, &status] { status = command_rm(args->image, args->path, args->flag); });
}
