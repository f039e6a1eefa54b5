// volume_prep_tool's commands that copy host files in: put and put -r.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "disk/disk_controller.h"
#include "text/quib_string.h"
#include "tools/commands.h"
#include "tools/tool_support.h"

namespace {

std::string base_name(const std::string& host_file)
{
    const size_t slash = host_file.find_last_of('/');
    return slash == std::string::npos ? host_file : host_file.substr(slash + 1);
}

// A host directory tree to copy in, checked against the image's limits before anything is
// written.
struct Host_Node {
    std::string host;
    std::string name;
    bool directory = false;
    uint64_t size = 0;
    std::vector<Host_Node> children;
};

// Reads the tree at `host`; an empty string, or the reason it cannot be copied in.
std::string scan_tree(const std::filesystem::path& host, Host_Node& node)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(host, ec);
    node.host = host.string();
    node.name = host.filename().string();
    if (ec)
        return node.host + ": " + ec.message();
    if (node.name.size() > MAX_NAME)
        return node.host + ": name longer than " + std::to_string(MAX_NAME) + " bytes";
    if (fs::is_regular_file(st)) {
        node.size = fs::file_size(host, ec);
        if (ec)
            return node.host + ": " + ec.message();
        if (node.size > MAX_FILE_SIZE)
            return node.host + " has " + std::to_string(node.size) +
                   " bytes; a file holds at most " + std::to_string(MAX_FILE_SIZE);
        return "";
    }
    if (!fs::is_directory(st))
        return node.host + ": neither a regular file nor a directory";
    node.directory = true;
    for (fs::directory_iterator it(host, ec), end; !ec && it != end; it.increment(ec)) {
        node.children.emplace_back();
        if (std::string why = scan_tree(it->path(), node.children.back()); !why.empty())
            return why;
    }
    if (ec)
        return node.host + ": " + ec.message();
    if (node.children.size() > TABLE_ENTRIES)
        return node.host + " holds " + std::to_string(node.children.size()) +
               " entries; a directory holds at most " + std::to_string(TABLE_ENTRIES);
    std::sort(node.children.begin(), node.children.end(),
              [](const Host_Node& a, const Host_Node& b) { return a.name < b.name; });
    return "";
}

// Data blocks the tree takes: a table is two blocks' worth of sectors, a file at least the
// block it gets at creation.
uint64_t blocks_of(const Host_Node& node)
{
    if (!node.directory)
        return std::max<uint64_t>(1, (node.size + BLOCK_SIZE - 1) / BLOCK_SIZE);
    uint64_t blocks = TABLE_SECTORS / BLOCK_SECTORS;
    for (const Host_Node& child : node.children)
        blocks += blocks_of(child);
    return blocks;
}

std::vector<char> read_host_file(const std::string& host, std::string& error)
{
    std::ifstream in(host, std::ios::binary);
    if (!in) {
        error = "cannot read " + host + ": " + std::strerror(errno);
        return {};
    }
    return std::vector<char>((std::istreambuf_iterator<char>(in)), {});
}

// Creates `path` as a new file holding `bytes`: 0, or 1 after reporting the failure.
int write_new_file(const std::string& path, const std::vector<char>& bytes)
{
    if (int rc = quib_disk_create_entry(path.c_str(), ENTRY_FILE); rc != 0)
        return tool_fail("cannot create " + path + ": " +
                         (rc == -EINVAL ? "its directory is full" : tool_reason(rc)));
    quib_file f{};
    if (find(path, f) != 1)
        return tool_fail("cannot find " + path + " after creating it");
    if (bytes.empty())
        return 0;
    const int n = quib_disk_write_data_to_file(&f, static_cast<int>(bytes.size()), bytes.data(), 0);
    if (n != static_cast<int>(bytes.size()))
        return tool_fail("cannot write " + path + ": " + tool_reason(n < 0 ? n : -ENOSPC));
    return 0;
}

// Copies a checked tree in as `path`, which does not exist yet.
int copy_tree(const Host_Node& node, const std::string& path)
{
    if (!node.directory) {
        std::string error;
        const std::vector<char> bytes = read_host_file(node.host, error);
        return error.empty() ? write_new_file(path, bytes) : tool_fail(error);
    }
    if (int rc = quib_disk_create_entry(path.c_str(), ENTRY_DIRECTORY); rc != 0)
        return tool_fail("cannot create " + path + ": " + tool_reason(rc));
    for (const Host_Node& child : node.children)
        if (int rc = copy_tree(child, path + "/" + child.name); rc != 0)
            return rc;
    return 0;
}

// Copies the host directory `host_dir` in: as PATH/<its name> when PATH is a directory of
// the image, else as PATH itself. Everything is checked before the first write.
int put_tree(const std::string& image, const std::string& host_dir, const std::string& path)
{
    Host_Node root;
    std::string dir = host_dir;
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    if (std::string why = scan_tree(dir, root); !why.empty())
        return tool_fail(why);
    if (int rc = tool_open_and_load(image, Image_Access::read_write); rc != 0)
        return rc;

    std::string dest = image_path(path);
    quib_file f{};
    int found = is_root(dest) ? 1 : find(dest, f);
    if (found < 0)
        return tool_fail(dest + ": " + tool_reason(found));
    if (found == 1 && (is_root(dest) || f.entry_kind == ENTRY_DIRECTORY)) {
        dest = (is_root(dest) ? "" : dest) + "/" + root.name;
        found = find(dest, f);
        if (found < 0)
            return tool_fail(dest + ": " + tool_reason(found));
    }
    if (found == 1)
        return tool_fail("cannot copy " + dir + " to " + dest + ": it exists");
    Resolved_Table parent;
    if (int rc = quib_resolve_directory(dest.c_str(), true, false, parent); rc != 0)
        return tool_fail(dest + ": " + tool_reason(rc == -ENOTDIR ? -ENOENT : rc));
    bool slot_free = false;
    for (const Table_Entry& e : parent.table->entries)
        slot_free = slot_free || e.entry_kind == ENTRY_EMPTY;
    if (!slot_free)
        return tool_fail("cannot create " + dest + ": its directory is full");
    if (blocks_of(root) > free_blocks())
        return tool_fail("not enough room in " + image + " for " + dir);
    if (int rc = copy_tree(root, dest); rc != 0)
        return rc;
    return quib_disk_sync() == 0 ? 0 : tool_fail("cannot sync " + image);
}

} // namespace

int command_put(const std::string& image, const std::string& host_file, const std::string& path,
                bool recursive)
{
    std::error_code ec;
    if (std::filesystem::is_directory(host_file, ec))
        return recursive ? put_tree(image, host_file, path)
                         : tool_fail(host_file + " is a directory (use -r)");
    std::string error;
    const std::vector<char> bytes = read_host_file(host_file, error);
    if (!error.empty())
        return tool_fail(error);
    if (bytes.size() > MAX_FILE_SIZE)
        return tool_fail(host_file + " has " + std::to_string(bytes.size()) +
                         " bytes; a file holds at most " + std::to_string(MAX_FILE_SIZE));
    if (int rc = tool_open_and_load(image, Image_Access::read_write); rc != 0)
        return rc;

    std::string p = image_path(path);
    quib_file f{};
    int found = is_root(p) ? 1 : find(p, f);
    if (found < 0)
        return tool_fail(p + ": " + tool_reason(found));
    if (is_root(p) || f.entry_kind == ENTRY_DIRECTORY) {
        p = (is_root(p) ? "" : p) + "/" + base_name(host_file);
        found = find(p, f);
        if (found < 0)
            return tool_fail(p + ": " + tool_reason(found));
        if (found == 1 && f.entry_kind == ENTRY_DIRECTORY)
            return tool_fail(p + ": " + tool_reason(-EISDIR));
    }

    // Refuse before changing anything when the free area cannot hold the blocks.
    const uint64_t slots = (bytes.size() + BLOCK_SIZE - 1) / BLOCK_SIZE;
    uint64_t needed = found == 1 ? 0 : 1; // a new file takes its first block at creation
    for (uint64_t k = 0; k < slots; ++k)
        needed += (found != 1 ? k > 0 : f.data_pointer[k] == 0) ? 1 : 0;
    if (needed > free_blocks() && (found == 1 || slots > 0))
        return tool_fail("not enough room in " + image + " for " + host_file);

    if (found != 1) {
        if (int rc = write_new_file(p, bytes); rc != 0)
            return rc;
        return quib_disk_sync() == 0 ? 0 : tool_fail("cannot sync " + image);
    }
    if (quib_disk_truncate_file(&f, 0) < 0)
        return tool_fail("cannot empty " + p);
    if (!bytes.empty()) {
        const int n = quib_disk_write_data_to_file(&f, static_cast<int>(bytes.size()), bytes.data(), 0);
        if (n != static_cast<int>(bytes.size()))
            return tool_fail("cannot write " + p + ": " + tool_reason(n < 0 ? n : -ENOSPC));
    }
    return quib_disk_sync() == 0 ? 0 : tool_fail("cannot sync " + image);
}

void add_copy_commands(CLI::App& app, int& status)
{
    struct Args {
        std::string image, path, host;
        bool flag = false;
    };
    auto args = std::make_shared<Args>();

    auto* put = app.add_subcommand(
        "put", "Copy a host file (or, with -r, a directory) into the image; a file of that name "
               "is replaced");
    put->add_option("IMAGE", args->image, "Image file")->required()->check(CLI::ExistingFile);
    put->add_option("HOSTFILE", args->host, "File to copy in (at most 110592 bytes), or directory")
        ->required();
    put->add_option("PATH", args->path, "Destination file or directory inside the image")
        ->required();
    put->add_flag("-r,--recursive", args->flag,
                  "Copy a host directory with everything in it (the destination must not exist)");
    put->callback(
        [args, &status] { status = command_put(args->image, args->host, args->path, args->flag); });
}
