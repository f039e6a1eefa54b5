// volume_prep_tool's ls, mkdir, put, get, rm and check: image work without a mount.
#include "tools/fill_commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include "disk/check.h"
#include "disk/disk_controller.h"
#include "tools/tool_support.h"
#include "text/quib_string.h"

namespace {

// Paths inside the image are absolute; "docs/a" means "/docs/a".
std::string image_path(const std::string& path)
{
    // An empty path becomes "/", so a PATH argument left out means the root. Slashes beyond the
    // first are kept as typed, which is why later code asks is_root() instead of comparing with
    // "/".
    return path.empty() || path[0] != '/' ? "/" + path : path;
}

// Decides by the number of path components, not by the text, so another spelling that splits into
// no components counts as the root too.
bool is_root(const std::string& path)
{
    Quib_String_Array_Owner parts(quib_string_split_c(path.c_str(), '/', false));
    return parts.size() == 0;
}

// Looks `path` up: 1 found, 0 missing, or a negative errno.
int find(const std::string& path, quib_file& file)
{
    // Cleared first so that nothing from an earlier lookup survives in a reused handle. put_tree
    // and command_put look up twice with the same one, and command_put tests the entry kind even
    // after a lookup that found nothing.
    file = quib_file{};
    return quib_disk_getattr(&file, path.c_str());
}

// Reads just the kind and the size of `e`; the name comes in through `shown`, so command_ls can
// pass an entry it filled by hand. A kind other than a directory is shown as '-'.
void print_entry(const Table_Entry& e, const std::string& shown)
{
    std::printf("%c %8llu %s\n", e.entry_kind == ENTRY_DIRECTORY ? 'd' : '-',
                static_cast<unsigned long long>(e.file_size), shown.c_str());
}

// Prints one directory completely before going into its subdirectories, which are gathered in
// `below` during the first pass and listed in table order in the second. The first failure ends
// the listing, and what was printed by then stays.
int list(const std::string& dir, bool recursive)
{
    Resolved_Table own;
    if (int rc = quib_resolve_directory(dir.c_str(), false, false, own); rc != 0)
        return tool_fail(dir + ": " + tool_reason(rc));
    std::vector<std::string> below;
    // The root already ends in a slash, so it gets no second one: "/" gives "/docs", and "/docs"
    // gives "/docs/a". This needs `dir` to be exactly "/" for the root, which command_ls sees to.
    const std::string prefix = dir == "/" ? "/" : dir + "/";
    for (const Table_Entry& e : own.table->entries) {
        if (e.entry_kind == ENTRY_EMPTY)
            continue;
        // The length is bounded by the field, so a name that fills all of it without a closing
        // zero byte is not read past its end.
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

// Works from the bottom up: the entries of a directory go first, because
// quib_disk_delete_directory answers 1 for one that still holds something. The first failure stops
// it, and entries removed before that stay removed.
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
        // Deleting an entry takes a handle, not a path, so the child is looked up again by its
        // full path.
        quib_file f{};
        if (find(child, f) != 1 || quib_disk_delete_entry(&f) < 0)
            return tool_fail("cannot remove " + child);
    }
    const int rc = quib_disk_delete_directory(path.c_str());
    // The 1 for "not empty" is no errno, so it is turned into -ENOTEMPTY before tool_reason()
    // makes text of it; negative answers go through as they are.
    return rc == 0 ? 0 : tool_fail("cannot remove " + path + ": " + tool_reason(rc == 1 ? -ENOTEMPTY : rc));
}

std::string base_name(const std::string& host_file)
{
    // "src/a.txt" gives "a.txt", and a path without a slash is returned whole. A path ending in a
    // slash gives an empty name.
    const size_t slash = host_file.find_last_of('/');
    return slash == std::string::npos ? host_file : host_file.substr(slash + 1);
}

// Data blocks the free area can still hand out.
uint64_t free_blocks()
{
    // The comparison comes first because the sector numbers are unsigned: subtracting a larger
    // next_free_sector would wrap to a huge count. The division drops a partial block, so with
    // 8-sector blocks, 20 sectors left count as 2 blocks.
    const FSCI& fsci = p_control.fsci;
    return fsci.next_free_sector < fsci.last_sector_index_on_partition
               ? (fsci.last_sector_index_on_partition - fsci.next_free_sector) / BLOCK_SECTORS
               : 0;
}

// A host directory tree to copy in, checked against the image's limits before anything is
// written.
struct Host_Node {
    // Used in messages, and again by copy_tree to open the file, since the scan keeps nothing
    // open.
    std::string host;
    std::string name;
    bool directory = false;
    // Taken at scan time and used for the room check; stays 0 for a directory.
    uint64_t size = 0;
    std::vector<Host_Node> children;
};

// Reads the tree at `host`; an empty string, or the reason it cannot be copied in.
std::string scan_tree(const std::filesystem::path& host, Host_Node& node)
{
    namespace fs = std::filesystem;
    // The error_code overloads are used so that a failing host call comes back as a reason string
    // instead of an exception.
    std::error_code ec;
    // Does not follow a symbolic link, so a link is neither a regular file nor a directory here
    // and is refused further down. That also keeps the recursion from running in circles through
    // links.
    const fs::file_status st = fs::symlink_status(host, ec);
    node.host = host.string();
    node.name = host.filename().string();
    if (ec)
        return node.host + ": " + ec.message();
    if (node.name.size() > MAX_NAME)
        return node.host + ": name longer than " + std::to_string(MAX_NAME) + " bytes";
    if (fs::is_regular_file(st)) {
        // On failure file_size returns the largest possible value, so `ec` has to be tested before
        // the limit; otherwise an unreadable size would be reported as a file that is too big.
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
    // A failed open or increment turns the iterator into the end iterator, so an error ends the
    // loop quietly and has to be picked up from `ec` after it.
    for (fs::directory_iterator it(host, ec), end; !ec && it != end; it.increment(ec)) {
        // The child is built in place and filled through back(). The reference holds during the
        // recursion because the call below adds to the child's own vector, not to this one.
        node.children.emplace_back();
        if (std::string why = scan_tree(it->path(), node.children.back()); !why.empty())
            return why;
    }
    if (ec)
        return node.host + ": " + ec.message();
    if (node.children.size() > TABLE_ENTRIES)
        return node.host + " holds " + std::to_string(node.children.size()) +
               " entries; a directory holds at most " + std::to_string(TABLE_ENTRIES);
    // The host hands out directory entries in no particular order; sorting by name makes the order
    // in which copy_tree creates them depend on the names alone.
    std::sort(node.children.begin(), node.children.end(),
              [](const Host_Node& a, const Host_Node& b) { return a.name < b.name; });
    return "";
}

// Data blocks the tree takes: a table is two blocks' worth of sectors, a file at least the
// block it gets at creation.
uint64_t blocks_of(const Host_Node& node)
{
    // Rounds up to whole blocks: with 4096-byte blocks, 4097 bytes take 2. An empty file works out
    // at 0 and is raised to 1.
    if (!node.directory)
        return std::max<uint64_t>(1, (node.size + BLOCK_SIZE - 1) / BLOCK_SIZE);
    // Counts the directory's own table before its children. With 16-sector tables and 8-sector
    // blocks, a directory holding one 5000-byte file takes 2 + 2 = 4 blocks.
    uint64_t blocks = TABLE_SECTORS / BLOCK_SECTORS;
    for (const Host_Node& child : node.children)
        blocks += blocks_of(child);
    return blocks;
}

// An empty result means either an empty file or a failure to open, so callers must test `error`
// and not the size of the vector. `error` is left alone on success and has to be empty on entry.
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
    // Creation returns a status and no handle, so the new entry is looked up to get the one that
    // writing needs.
    quib_file f{};
    if (find(path, f) != 1)
        return tool_fail("cannot find " + path + " after creating it");
    // Creating the entry already makes a complete empty file, and an empty vector may have no
    // buffer to pass on.
    if (bytes.empty())
        return 0;
    const int n = quib_disk_write_data_to_file(&f, static_cast<int>(bytes.size()), bytes.data(), 0);
    // A short write is a failure too. It carries no errno of its own, so 4096 bytes written out of
    // 8192 are reported as -ENOSPC.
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
    // The directory must exist before its children, whose paths run through it. On a failure the
    // copy stops where it is, and entries made so far stay in the image.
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
    // Trailing slashes go because the file name of "docs/" is empty in std::filesystem, which
    // would leave the root node without a name. The size test keeps "/" itself whole.
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    // The host tree is scanned before the image is opened, so a tree that breaks a limit is
    // refused without the image being touched.
    if (std::string why = scan_tree(dir, root); !why.empty())
        return tool_fail(why);
    if (int rc = tool_open_and_load(image); rc != 0)
        return rc;

    std::string dest = image_path(path);
    quib_file f{};
    // The root is taken as found without a lookup, so `f` says nothing about it; that is why
    // is_root() is asked again before the entry kind is.
    int found = is_root(dest) ? 1 : find(dest, f);
    if (found < 0)
        return tool_fail(dest + ": " + tool_reason(found));
    if (found == 1 && (is_root(dest) || f.entry_kind == ENTRY_DIRECTORY)) {
        // Copying "src" to "/docs" aims at "/docs/src", and to the root at "/src"; the empty
        // prefix avoids "//src". The longer path needs a lookup of its own, since it may be taken
        // as well.
        dest = (is_root(dest) ? "" : dest) + "/" + root.name;
        found = find(dest, f);
        if (found < 0)
            return tool_fail(dest + ": " + tool_reason(found));
    }
    // Reached both when PATH is an existing file and when the directory already has an entry of
    // that name: a tree is not merged into or put over anything.
    if (found == 1)
        return tool_fail("cannot copy " + dir + " to " + dest + ": it exists");
    Resolved_Table parent;
    if (int rc = quib_resolve_directory(dest.c_str(), true, false, parent); rc != 0)
        return tool_fail(dest + ": " + tool_reason(rc == -ENOTDIR ? -ENOENT : rc));
    // This is the one existing table that gains an entry. The tables below it are new, and
    // scan_tree has already held their entries to TABLE_ENTRIES.
    bool slot_free = false;
    for (const Table_Entry& e : parent.table->entries)
        slot_free = slot_free || e.entry_kind == ENTRY_EMPTY;
    if (!slot_free)
        return tool_fail("cannot create " + dest + ": its directory is full");
    // The count includes the table of the new root directory; a tree that needs exactly the blocks
    // left passes.
    if (blocks_of(root) > free_blocks())
        return tool_fail("not enough room in " + image + " for " + dir);
    if (int rc = copy_tree(root, dest); rc != 0)
        return rc;
    // Synced once, after the whole tree has been written.
    return quib_disk_sync() == 0 ? 0 : tool_fail("cannot sync " + image);
}

} // namespace

int command_ls(const std::string& image, const std::string& path, bool recursive)
{
    if (int rc = tool_open_and_load(image); rc != 0)
        return rc;
    const std::string p = image_path(path);
    if (!is_root(p)) {
        quib_file f{};
        const int found = find(p, f);
        if (found != 1)
            return tool_fail(p + ": " + tool_reason(found == 0 ? -ENOENT : found));
        if (f.entry_kind != ENTRY_DIRECTORY) {
            // A file has no table to list, so an entry is made up with the two fields print_entry
            // reads, and the path is shown in full.
            Table_Entry e{};
            e.entry_kind = f.entry_kind;
            e.file_size = f.size;
            print_entry(e, p);
            return 0;
        }
    }
    // Any spelling of the root is passed on as "/", the one form from which list() builds a prefix
    // with a single slash.
    return list(is_root(p) ? "/" : p, recursive);
}

int command_mkdir(const std::string& image, const std::string& path, bool parents)
{
    if (int rc = tool_open_and_load(image); rc != 0)
        return rc;
    const std::string p = image_path(path);
    if (!parents) {
        const int rc = quib_disk_create_entry(p.c_str(), ENTRY_DIRECTORY);
        // Creation gives -EINVAL for more than one cause, so a second lookup tells a name already
        // taken from a lack of room.
        if (rc == -EINVAL) {
            quib_file f{};
            if (find(p, f) == 1)
                return tool_fail("cannot create " + p + ": it exists");
            return tool_fail("cannot create " + p + ": its directory is full or the image has no room");
        }
        return rc == 0 ? 0 : tool_fail("cannot create " + p + ": " + tool_reason(rc));
    }
    // For "/a/b" this visits "/a" and then "/a/b", creating what is missing. The root has no
    // components, so the loop does not run and the command succeeds. If a later component fails,
    // directories made before it remain.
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

int command_put(const std::string& image, const std::string& host_file, const std::string& path,
                bool recursive)
{
    std::error_code ec;
    // An error here, such as a missing path, counts as "not a directory"; read_host_file then
    // fails to open it and reports the reason.
    if (std::filesystem::is_directory(host_file, ec))
        return recursive ? put_tree(image, host_file, path)
                         : tool_fail(host_file + " is a directory (use -r)");
    std::string error;
    const std::vector<char> bytes = read_host_file(host_file, error);
    if (!error.empty())
        return tool_fail(error);
    // Tested before the image is opened. It also keeps the size within the int that the write call
    // takes, and the block count below at 27 or less (110592 / 4096).
    if (bytes.size() > MAX_FILE_SIZE)
        return tool_fail(host_file + " has " + std::to_string(bytes.size()) +
                         " bytes; a file holds at most " + std::to_string(MAX_FILE_SIZE));
    if (int rc = tool_open_and_load(image); rc != 0)
        return rc;

    std::string p = image_path(path);
    quib_file f{};
    int found = is_root(p) ? 1 : find(p, f);
    if (found < 0)
        return tool_fail(p + ": " + tool_reason(found));
    if (is_root(p) || f.entry_kind == ENTRY_DIRECTORY) {
        // Into a directory the file keeps its host name. A file already there under that name is
        // replaced; a directory is refused just below.
        p = (is_root(p) ? "" : p) + "/" + base_name(host_file);
        found = find(p, f);
        if (found < 0)
            return tool_fail(p + ": " + tool_reason(found));
        if (found == 1 && f.entry_kind == ENTRY_DIRECTORY)
            return tool_fail(p + ": " + tool_reason(-EISDIR));
    }

    // Refuse before changing anything when the free area cannot hold the blocks.
    const uint64_t slots = (bytes.size() + BLOCK_SIZE - 1) / BLOCK_SIZE;
    // Counts the blocks still to be handed out. A new 10000-byte file covers 3 slots: 1 at
    // creation plus 1 each for k = 1 and k = 2. For an existing file, slots that already have a
    // block cost nothing, so with just the first one set the same bytes need 2.
    uint64_t needed = found == 1 ? 0 : 1; // a new file takes its first block at creation
    for (uint64_t k = 0; k < slots; ++k)
        needed += (found != 1 ? k > 0 : f.data_pointer[k] == 0) ? 1 : 0;
    // A new empty file is let through even when no block is left, and quib_disk_create_entry gives
    // the answer.
    if (needed > free_blocks() && (found == 1 || slots > 0))
        return tool_fail("not enough room in " + image + " for " + host_file);

    if (found != 1) {
        if (int rc = write_new_file(p, bytes); rc != 0)
            return rc;
        return quib_disk_sync() == 0 ? 0 : tool_fail("cannot sync " + image);
    }
    // An existing file keeps its entry: it is emptied and then written through the same handle, so
    // a shorter new content leaves no tail of the old one.
    if (quib_disk_truncate_file(&f, 0) < 0)
        return tool_fail("cannot empty " + p);
    if (!bytes.empty()) {
        const int n = quib_disk_write_data_to_file(&f, static_cast<int>(bytes.size()), bytes.data(), 0);
        if (n != static_cast<int>(bytes.size()))
            return tool_fail("cannot write " + p + ": " + tool_reason(n < 0 ? n : -ENOSPC));
    }
    return quib_disk_sync() == 0 ? 0 : tool_fail("cannot sync " + image);
}

int command_get(const std::string& image, const std::string& path, const std::string& host_file)
{
    if (int rc = tool_open_and_load(image); rc != 0)
        return rc;
    const std::string p = image_path(path);
    quib_file f{};
    const int found = is_root(p) ? 1 : find(p, f);
    if (found != 1)
        return tool_fail(p + ": " + tool_reason(found == 0 ? -ENOENT : found));
    if (is_root(p) || f.entry_kind == ENTRY_DIRECTORY)
        return tool_fail(p + ": " + tool_reason(-EISDIR));
    // The size comes from the image, so it is capped at MAX_FILE_SIZE: a damaged entry cannot ask
    // for a huge buffer, and the length fits the int parameter.
    std::vector<char> bytes(std::min<uint64_t>(f.size, MAX_FILE_SIZE));
    const int n = quib_disk_read_data_from_file(&f, static_cast<int>(bytes.size()), bytes.data(), 0);
    if (n < 0)
        return tool_fail("cannot read " + p + ": " + tool_reason(n));
    // Cut to what was really read, so that no zero bytes from the buffer end up in the copy.
    bytes.resize(static_cast<size_t>(n));
    if (host_file.empty() || host_file == "-") {
        std::fwrite(bytes.data(), 1, bytes.size(), stdout);
        return std::fflush(stdout) == 0 ? 0 : tool_fail("cannot write standard output");
    }
    // Opened after the read has succeeded, because opening truncates: a file that cannot be read
    // from the image leaves an existing host file as it was.
    std::ofstream out(host_file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closed before the stream is tested, since buffered bytes may not be written until then. A
    // failed open, write or close leaves the stream in a failed state, so one test covers all
    // three.
    out.close();
    return out ? 0 : tool_fail("cannot write " + host_file + ": " + std::strerror(errno));
}

int command_rm(const std::string& image, const std::string& path, bool recursive)
{
    if (int rc = tool_open_and_load(image); rc != 0)
        return rc;
    const std::string p = image_path(path);
    if (is_root(p))
        return tool_fail("refusing to remove the root directory");
    quib_file f{};
    const int found = find(p, f);
    if (found != 1)
        return tool_fail(p + ": " + tool_reason(found == 0 ? -ENOENT : found));
    if (f.entry_kind == ENTRY_DIRECTORY) {
        // An empty directory goes either way; without -r, a directory that still holds entries is
        // refused and left unchanged.
        if (recursive)
            return remove_tree(p);
        const int rc = quib_disk_delete_directory(p.c_str());
        if (rc == 1)
            return tool_fail("cannot remove " + p + ": directory not empty (use -r)");
        return rc == 0 ? 0 : tool_fail("cannot remove " + p + ": " + tool_reason(rc));
    }
    return quib_disk_delete_entry(&f) < 0 ? tool_fail("cannot remove " + p) : 0;
}

int command_check(const std::string& image)
{
    if (int rc = tool_open_and_load(image); rc != 0)
        return rc;
    Check_Report report;
    const int rc = quib_disk_check(report);
    for (const std::string& line : report.problems)
        std::printf("%s\n", line.c_str());
    const FSCI& f = p_control.fsci;
    // Shown as 0 unless the next free sector lies beyond the sector the FSCI itself is in.
    const uint64_t used = f.next_free_sector > p_control.fsci_sector ? f.next_free_sector : 0;
    std::printf("%s: %llu files, %llu directories, %llu data blocks; %llu of %llu sectors "
                "handed out; %zu problem%s\n",
                image.c_str(), static_cast<unsigned long long>(report.files),
                static_cast<unsigned long long>(report.directories),
                static_cast<unsigned long long>(report.blocks),
                static_cast<unsigned long long>(used),
                static_cast<unsigned long long>(f.last_sector_index_on_partition),
                report.problems.size(), report.problems.size() == 1 ? "" : "s");
    // Problems give 4 rather than 1, so a script can tell an inconsistent image from a command
    // that failed.
    return rc == 0 ? 0 : 4;
}

void add_fill_commands(CLI::App& app, int& status)
{
    struct Args {
        std::string image, path, host;
        // Stands for -R, -p or -r, depending on the subcommand that sets it.
        bool flag = false;
    };
    // CLI11 fills these fields and runs the callbacks while parsing, after this function has
    // returned. The callbacks hold the shared pointer and so keep the fields alive; `status` is
    // captured by reference and must outlive the parse.
    auto args = std::make_shared<Args>();

    auto* ls = app.add_subcommand("ls", "List a directory of the image (default: the root)");
    ls->add_option("IMAGE", args->image, "Image file")->required()->check(CLI::ExistingFile);
    // Not required: left out, it stays empty and image_path turns it into the root.
    ls->add_option("PATH", args->path, "Directory or file inside the image");
    ls->add_flag("-R,--recursive", args->flag, "List every directory below, with full paths");
    ls->callback([args, &status] { status = command_ls(args->image, args->path, args->flag); });

    auto* mk = app.add_subcommand("mkdir", "Create a directory inside the image");
    mk->add_option("IMAGE", args->image, "Image file")->required()->check(CLI::ExistingFile);
    mk->add_option("PATH", args->path, "Directory to create")->required();
    mk->add_flag("-p,--parents", args->flag, "Create missing parents; an existing one is fine");
    mk->callback([args, &status] { status = command_mkdir(args->image, args->path, args->flag); });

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

    auto* get = app.add_subcommand("get", "Copy a file out of the image");
    get->add_option("IMAGE", args->image, "Image file")->required()->check(CLI::ExistingFile);
    get->add_option("PATH", args->path, "File inside the image")->required();
    get->add_option("HOSTFILE", args->host, "Destination (default: standard output)");
    get->callback([args, &status] { status = command_get(args->image, args->path, args->host); });

    auto* rm = app.add_subcommand("rm", "Remove a file or an empty directory from the image");
    rm->add_option("IMAGE", args->image, "Image file")->required()->check(CLI::ExistingFile);
    rm->add_option("PATH", args->path, "File or directory inside the image")->required();
    rm->add_flag("-r,--recursive", args->flag, "Remove a directory with everything in it");
    rm->callback([args, &status] { status = command_rm(args->image, args->path, args->flag); });

    auto* check = app.add_subcommand(
        "check", "Check the image's consistency read-only; exit 0 clean, 4 problems found");
    check->add_option("IMAGE", args->image, "Image file")->required()->check(CLI::ExistingFile);
    check->callback([args, &status] { status = command_check(args->image); });
}
