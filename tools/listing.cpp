// volume_prep_tool's commands that read an image out: ls and get.
#include <algorithm>
#include <fstream>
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

void print_entry(const Table_Entry& e, const std::string& shown)
{
    std::printf("%c %8llu %s\n", e.entry_kind == ENTRY_DIRECTORY ? 'd' : '-',
                static_cast<unsigned long long>(e.file_size), shown.c_str());
}

int list(const std::string& dir, bool recursive)
{
    Resolved_Table own;
    if (int rc = quib_resolve_directory(dir.c_str(), false, false, own); rc != 0)
        return tool_fail(dir + ": " + tool_reason(rc));
    std::vector<std::string> below;
    const std::string prefix = dir == "/" ? "/" : dir + "/";
    for (const Table_Entry& e : own.table->entries) {
        if (e.entry_kind == ENTRY_EMPTY)
            continue;
        const std::string name(e.filename, strnlen(e.filename, NAME_FIELD));
        print_entry(e, recursive ? prefix + name : name);
        if (recursive && e.entry_kind == ENTRY_DIRECTORY)
            below.push_back(prefix + name);
    }
    for (const std::string& sub : below)
        if (int rc = list(sub, true); rc != 0)
            return rc;
    return 0;
}

} // namespace

int command_ls(const std::string& image, const std::string& path, bool recursive)
{
    if (int rc = tool_open_and_load(image, Image_Access::read_only); rc != 0)
        return rc;
    const std::string p = image_path(path);
    if (!is_root(p)) {
        quib_file f{};
        const int found = find(p, f);
        if (found != 1)
            return tool_fail(p + ": " + tool_reason(found == 0 ? -ENOENT : found));
        if (f.entry_kind != ENTRY_DIRECTORY) {
            Table_Entry e{};
            e.entry_kind = f.entry_kind;
            e.file_size = f.size;
            print_entry(e, p);
            return 0;
        }
    }
    return list(is_root(p) ? "/" : p, recursive);
}

int command_get(const std::string& image, const std::string& path, const std::string& host_file)
{
    if (int rc = tool_open_and_load(image, Image_Access::read_only); rc != 0)
        return rc;
    const std::string p = image_path(path);
    quib_file f{};
    const int found = is_root(p) ? 1 : find(p, f);
    if (found != 1)
        return tool_fail(p + ": " + tool_reason(found == 0 ? -ENOENT : found));
    if (is_root(p) || f.entry_kind == ENTRY_DIRECTORY)
        return tool_fail(p + ": " + tool_reason(-EISDIR));
    std::vector<char> bytes(std::min<uint64_t>(f.size, MAX_FILE_SIZE));
    const int n = quib_disk_read_data_from_file(&f, static_cast<int>(bytes.size()), bytes.data(), 0);
    if (n < 0)
        return tool_fail("cannot read " + p + ": " + tool_reason(n));
    bytes.resize(static_cast<size_t>(n));
    if (host_file.empty() || host_file == "-") {
        std::fwrite(bytes.data(), 1, bytes.size(), stdout);
        return std::fflush(stdout) == 0 ? 0 : tool_fail("cannot write standard output");
    }
    std::ofstream out(host_file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    return out ? 0 : tool_fail("cannot write " + host_file + ": " + std::strerror(errno));
}

void add_listing_commands(CLI::App& app, int& status)
{
    struct Args {
        std::string image, path, host;
        bool flag = false;
    };
    auto args = std::make_shared<Args>();

    auto* ls = app.add_subcommand("ls", "List a directory of the image (default: the root)");
    ls->add_option("IMAGE", args->image, "Image file")->required()->check(CLI::ExistingFile);
    ls->add_option("PATH", args->path, "Directory or file inside the image");
    ls->add_flag("-R,--recursive", args->flag, "List every directory below, with full paths");
    ls->callback([args, &status] { status = command_ls(args->image, args->path, args->flag); });

    auto* get = app.add_subcommand("get", "Copy a file out of the image");
    get->add_option("IMAGE", args->image, "Image file")->required()->check(CLI::ExistingFile);
    get->add_option("PATH", args->path, "File inside the image")->required();
    get->add_option("HOSTFILE", args->host, "Destination (default: standard output)");
    get->callback([args, &status] { status = command_get(args->image, args->path, args->host); });
}
