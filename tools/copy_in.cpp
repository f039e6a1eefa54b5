// volume_prep_tool's commands that copy host files in (put, put -r, put - from standard input)
// and the host-tree plan and copy that format --from shares with put -r.
#include "tools/copy_in.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <bit>
#include <memory>
#include <unordered_map>
#include <vector>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "disk/disk_controller.h"
#include "disk/fill.h"
#include "disk/names.h"
#include "text/quib_string.h"
#include "tools/commands.h"
#include "tools/flags.h"
#include "tools/progress.h"
#include "tools/tool_support.h"
#include "tools/tree_walk.h"

namespace {

constexpr int DIRECTORY_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Files are opened without waiting: should a FIFO stand where a file was listed, opening it
// must not wait for a writer.
constexpr int FILE_FLAGS = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

// The way out of put -r onto names the image holds already.
constexpr const char* UPDATE_HINT = "add --update to replace the files that differ and add the new ones";

// Descriptors a scan keeps open for the copy: at most 4096, and at most half of what the
// process may have open.
size_t kept_descriptor_limit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    return static_cast<size_t>(std::min<rlim_t>(4096, limit.rlim_cur / 2));
}

// The names in the open directory `fd` but "." and "..", each with the kind the directory
// records for it (DT_UNKNOWN where it records none): true, or false and errno set.
bool list_directory(int fd, std::vector<std::pair<std::string, unsigned char>>& entries)
{
    alignas(dirent64) char buffer[32768];
    for (;;) {
        const ssize_t n = ::getdents64(fd, buffer, sizeof buffer);
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        for (ssize_t at = 0; at < n;) {
            const auto* d = reinterpret_cast<const dirent64*>(buffer + at);
            at += d->d_reclen;
            if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0)
                entries.emplace_back(d->d_name, d->d_type);
        }
    }
}

std::string join(const std::string& dir, const std::string& name)
{
    return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string errno_text() { return std::strerror(errno); }

// Why an entry of this kind cannot be copied, or "" for a regular file or directory.
std::string kind_problem(mode_t mode)
{
    if (S_ISREG(mode) || S_ISDIR(mode))
        return "";
    if (S_ISLNK(mode))
        return "a symbolic link (use -L to copy what it points to)";
    const char* what = S_ISCHR(mode) || S_ISBLK(mode) ? "a device node"
                       : S_ISFIFO(mode)               ? "a FIFO"
                       : S_ISSOCK(mode)               ? "a socket"
                                                      : "of an unknown kind";
    return std::string(what) + "; only regular files and directories can be copied in";
}

std::string too_big(uint64_t size)
{
    return std::to_string(size) + " bytes; a file holds at most " + std::to_string(MAX_FILE_SIZE);
}

std::string name_too_long(size_t length)
{
    return "name of " + std::to_string(length) + " bytes; a name holds at most " +
           std::to_string(MAX_NAME);
}

// Reads up to `want` bytes from `fd` into `buffer` (fewer at the end of the input): the count,
// or -1 with errno set. With `stop_short` (a regular file), a read that answers fewer bytes
// than asked is taken as the end.
int64_t read_up_to(int fd, char* buffer, uint64_t want, bool stop_short = false)
{
    uint64_t got = 0;
    while (got < want) {
        const ssize_t n = ::read(fd, buffer + got, want - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<uint64_t>(n);
        if (stop_short && got < want)
            break; // a short read of a regular file ends at its end: no second call for EOF
    }
    return static_cast<int64_t>(got);
}

// Scans one host tree, directory by directory through open descriptors, so that neither the
// depth of the tree nor the length of its paths is limited by the host's path length.
class Scanner {
public:
    Scanner(Host_Plan& plan, bool follow) : plan_(plan), follow_(follow) {}

    // Fills `node` (a directory whose `host` is set) from the open directory `fd`, which it
    // takes over.
    void scan_directory(int fd, Host_Node& node)
    {
        Host_Fd owned(fd);
        struct stat own {};
        if (::fstat(fd, &own) != 0) {
            problem(node.host, errno_text());
            return;
        }
        const auto id = std::make_pair(own.st_dev, own.st_ino);
        if (std::find(on_path_.begin(), on_path_.end(), id) != on_path_.end()) {
            problem(node.host, "a symbolic link loop (leads back to a directory above it)");
            return;
        }
        std::vector<std::pair<std::string, unsigned char>> entries;
        if (!list_directory(fd, entries)) {
            problem(node.host, "cannot list it: " + errno_text());
            return;
        }
        // std::string compares as unsigned bytes: the order does not depend on the locale
        // or on the order the host file system lists names in.
        std::sort(entries.begin(), entries.end());
        if (entries.size() > TABLE_ENTRIES)
            problem(node.host, "holds " + std::to_string(entries.size()) +
                                   " entries; a directory holds at most " +
                                   std::to_string(TABLE_ENTRIES));

        on_path_.push_back(id);
        node.children.reserve(entries.size());
        for (auto& [name, type] : entries) {
            Host_Node& child = node.children.emplace_back();
            child.host = join(node.host, name);
            child.name = std::move(name);
            scan_entry(fd, child, type);
        }
        on_path_.pop_back();
        keep(node, owned);
    }

private:
    void problem(const std::string& host, std::string reason)
    {
        plan_.problems.push_back({host, std::move(reason)});
    }

    // Keeps `fd` open in `node` for the copy while fewer than the limit are kept.
    void keep(Host_Node& node, Host_Fd& fd)
    {
        if (kept_ < keep_limit_) {
            node.fd = std::move(fd);
            ++kept_;
        }
    }

    void add_file(Host_Node& child, const struct stat& st)
    {
        child.size = static_cast<uint64_t>(st.st_size);
        ++plan_.files;
        plan_.bytes += child.size;
        if (child.size > MAX_FILE_SIZE)
            problem(child.host, too_big(child.size));
    }

    // A regular file or directory, as its directory lists it, is opened and examined through
    // its descriptor, which the copy then reads from: true. False when it cannot be opened or
    // is something else by now, and for files once no more descriptors are kept; it is then
    // examined by name (and opened by name by the copy).
    bool scan_opened(int dir_fd, Host_Node& child, unsigned char type)
    {
        if (type != DT_DIR && (type != DT_REG || kept_ >= keep_limit_))
            return false;
        Host_Fd fd(::openat(dir_fd, child.name.c_str(),
                            (type == DT_DIR ? DIRECTORY_FLAGS : FILE_FLAGS) | O_NOFOLLOW));
        struct stat st {};
        if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 ||
            (type == DT_DIR ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)))
            return false;
        if (type == DT_DIR) {
            child.directory = true;
            ++plan_.directories;
            scan_directory(fd.release(), child);
            return true;
        }
        add_file(child, st);
        if (child.size <= MAX_FILE_SIZE)
            keep(child, fd);
        return true;
    }

    void scan_entry(int dir_fd, Host_Node& child, unsigned char type)
    {
        if (child.name.size() > MAX_NAME)
            problem(child.host, name_too_long(child.name.size()));
        if (scan_opened(dir_fd, child, type))
            return;
        struct stat st {};
        if (::fstatat(dir_fd, child.name.c_str(), &st, follow_ ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
            const bool dangling = follow_ && errno == ENOENT;
            problem(child.host, dangling ? "a symbolic link to nothing" : errno_text());
            return;
        }
        if (std::string why = kind_problem(st.st_mode); !why.empty()) {
            problem(child.host, why);
            return;
        }
        if (S_ISREG(st.st_mode)) {
            add_file(child, st);
            if (child.size <= MAX_FILE_SIZE && !privileged_ &&
                ::faccessat(dir_fd, child.name.c_str(), R_OK, AT_EACCESS) != 0)
                problem(child.host, errno_text());
            return;
        }
        child.directory = true;
        ++plan_.directories;
        const int fd = ::openat(dir_fd, child.name.c_str(),
                                DIRECTORY_FLAGS | (follow_ ? 0 : O_NOFOLLOW));
        if (fd < 0) {
            problem(child.host, errno_text());
            return;
        }
        scan_directory(fd, child);
    }

    Host_Plan& plan_;
    bool follow_;
    const bool privileged_ = ::geteuid() == 0; // root reads every file: no need to ask
    std::vector<std::pair<dev_t, ino_t>> on_path_; // directories from the root to here
    const size_t keep_limit_ = kept_descriptor_limit();
    size_t kept_ = 0; // descriptors kept in the plan
};

// The descriptor the scan kept for `node`, or `node` opened by name in `parent_fd` with
// `flags` into `opened` (following a symbolic link only with `follow`): -1 and errno set when
// it cannot be opened.
int open_host_node(int parent_fd, const Host_Node& node, int flags, bool follow, Host_Fd& opened)
{
    if (node.fd.get() >= 0)
        return node.fd.get();
    opened = Host_Fd(::openat(parent_fd, node.name.c_str(), flags | (follow ? 0 : O_NOFOLLOW)));
    return opened.get();
}

// Reads the planned host file `node` from its start through `fd` into `buffer`, which holds
// one byte more than its planned size so that a file that grew is noticed: the count, or -1
// with errno set.
int64_t read_host_file(int fd, const Host_Node& node, std::span<std::byte> buffer)
{
    if (::lseek(fd, 0, SEEK_SET) < 0 && errno != ESPIPE)
        return -1;
    return read_up_to(fd, reinterpret_cast<char*>(buffer.data()),
                      std::min<uint64_t>(buffer.size(), node.size + 1), true);
}

std::string changed_while_copied(const Host_Node& node)
{
    return "changed while being copied in (" + std::to_string(node.size) +
           " bytes when the tree was checked)";
}

// Copies planned host trees into the loaded image through one fill of the disk controller:
// each host file is read straight into the place its blocks take.
class Copier {
public:
    Copier(const Host_Plan& plan, bool follow, const char* verb)
        : Copier(plan.files, plan.bytes, follow, verb)
    {
    }
    // For a copy of `files` files of `bytes` bytes in all, a part of a plan.
    Copier(uint64_t files, uint64_t bytes, bool follow, const char* verb)
        : follow_(follow), progress_(verb, files, bytes)
    {
    }

    Quib_Fill& fill() { return fill_; }

    // Copies the host file or directory `child`, read through its open parent directory
    // `parent_fd`, into the current directory of the fill, whose path in the image is `dir`.
    int copy_child(int parent_fd, const Host_Node& child, const std::string& dir)
    {
        return child.directory ? copy_subdirectory(parent_fd, child, dir)
                               : copy_file(parent_fd, child, dir);
    }

    // Replaces the contents of the image file `path` with those of the host file `node`
    // (read through its open parent directory `parent_fd`): new blocks, then one entry write.
    int replace_file(int parent_fd, const Host_Node& node, const std::string& path)
    {
        Host_Fd opened;
        const int fd = open_node(parent_fd, node, FILE_FLAGS, opened);
        if (fd < 0)
            return fail(node.host, errno_text());
        std::vector<std::byte> bytes(node.size + 1);
        const int64_t n = read_host_file(fd, node, bytes);
        if (n < 0)
            return fail(node.host, errno_text());
        if (static_cast<uint64_t>(n) != node.size)
            return fail(node.host, changed_while_copied(node));
        bytes.resize(node.size);
        quib_file f{};
        if (int rc = find(path, f); rc != 1)
            return fail(path, tool_reason(rc == 0 ? -ENOENT : rc));
        if (int rc = quib_disk_replace_file_contents(&f, bytes); rc != 0)
            return fail(path, tool_reason(rc));
        progress_.advance(1, node.size);
        quib_disk_reuse_tick();
        return 0;
    }

    // Copies the children of `node`, read through the open directory `fd`, into the current
    // directory of the fill, whose path in the image is `dir`.
    int copy_directory(int fd, const Host_Node& node, const std::string& dir)
    {
        for (const Host_Node& child : node.children)
            if (int rc = copy_child(fd, child, dir); rc != 0)
                return rc;
        return 0;
    }

    // Reports a failure on a clean line: 1.
    int fail(std::string_view path, const std::string& reason)
    {
        progress_.clear();
        return tool_fail_at(path, reason);
    }

private:
    // The descriptor the scan kept for `node`, or `node` opened by name in `parent_fd` with
    // `flags` into `opened`: -1 and errno set when it cannot be opened.
    int open_node(int parent_fd, const Host_Node& node, int flags, Host_Fd& opened) const
    {
        return open_host_node(parent_fd, node, flags, follow_, opened);
    }

    int copy_subdirectory(int parent_fd, const Host_Node& node, const std::string& dir)
    {
        const std::string path = join(dir, node.name);
        Host_Fd opened;
        const int fd = open_node(parent_fd, node, DIRECTORY_FLAGS, opened);
        if (fd < 0)
            return fail(node.host, errno_text());
        if (int rc = fill_.add_directory(node.name); rc != 0)
            return fail(path, tool_reason(rc));
        if (int rc = copy_directory(fd, node, path); rc != 0)
            return rc;
        if (int rc = fill_.leave_directory(); rc != 0)
            return fail(path, tool_reason(rc));
        return 0;
    }

    int copy_file(int parent_fd, const Host_Node& node, const std::string& dir)
    {
        // At most one byte past the planned size is read, so a file that grew (or, opened by
        // name, a device put in its place) is noticed without reading it all.
        Host_Fd opened;
        const int fd = open_node(parent_fd, node, FILE_FLAGS, opened);
        if (fd < 0)
            return fail(node.host, errno_text());
        std::span<std::byte> room;
        if (int rc = fill_.add_file(node.name, node.size, room); rc != 0)
            return fail(join(dir, node.name), tool_reason(rc));
        const int64_t n = read_up_to(fd, reinterpret_cast<char*>(room.data()),
                                     room.size(), true);
        if (n < 0)
            return fail(node.host, errno_text());
        if (static_cast<uint64_t>(n) != node.size)
            return fail(node.host, changed_while_copied(node));
        progress_.advance(1, node.size);
        quib_disk_reuse_tick();
        return 0;
    }

    bool follow_;
    Progress progress_;
    Quib_Fill fill_;
};

// What a fill of the children of `node` (and of `node` itself when `with_root`) takes, in the
// order copy_children takes it: 0 for a table, n for a file of n blocks.
void tree_needs(const Host_Node& node, bool with_root, std::vector<uint32_t>& needs)
{
    if (!node.directory) {
        needs.push_back(static_cast<uint32_t>(
            std::max<uint64_t>(1, (node.size + BLOCK_SIZE - 1) / BLOCK_SIZE)));
        return;
    }
    if (with_root)
        needs.push_back(0);
    for (const Host_Node& child : node.children)
        tree_needs(child, true, needs);
}

// Entry ids the image can still hand out: every id below UINT64_MAX.
uint64_t free_ids()
{
    const uint64_t next = p_control.fsci.next_uniqe_id;
    return next < UINT64_MAX ? UINT64_MAX - next : 0;
}

std::string kib(uint64_t sectors) { return std::to_string(sectors * SECTOR_SIZE / 1024) + " KiB"; }

std::string last_name(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The host path without trailing slashes ("/" stays).
std::string trimmed(std::string host)
{
    while (host.size() > 1 && host.back() == '/')
        host.pop_back();
    return host;
}

// Free slots of the directory table of `dir`, and the names in use there; 0 or -errno.
int directory_slots(const std::string& dir, uint32_t& free_slots, std::vector<std::string>& names)
{
    Resolved_Table table;
    if (int rc = quib_resolve_directory(dir.c_str(), false, false, table); rc != 0)
        return rc;
    free_slots = 0;
    for (const Table_Entry& e : table.table->entries) {
        if (e.entry_kind == ENTRY_EMPTY)
            ++free_slots;
        else
            names.emplace_back(entry_name(e));
    }
    return 0;
}

// Ends a command that wrote into the image: with `sync`, waits until the image is durable.
int finish(const std::string& image, bool sync)
{
    if (!sync)
        return 0;
    const int rc = quib_disk_sync();
    return rc == 0 ? 0 : tool_fail_at(image, "cannot write it: " + tool_reason(rc));
}

// Notes in `plan` what keeps a copy of `entries` new entries that takes `needs` (in the order
// of Quib_Fill::space_fits) out of the image: too little room, too few entry ids left.
void check_room(Host_Plan& plan, const std::string& host, const std::string& image,
                const std::vector<uint32_t>& needs, uint64_t entries)
{
    if (!Quib_Fill::space_fits(needs)) {
        uint64_t needed = 0;
        for (const uint32_t n : needs)
            needed += n == 0 ? TABLE_SECTORS : uint64_t{n} * BLOCK_SECTORS;
        plan.problems.push_back(
            {host, "needs " + kib(needed) + "; " + image + " has " + kib(free_sectors()) +
                       " free" +
                       (needed <= free_sectors()
                            ? ", but in pieces too small for the 8 KiB a directory's table takes"
                            : room_hint(needed))});
    }
    if (entries > free_ids())
        plan.problems.push_back({host, "needs " + std::to_string(entries) + " entry ids; " +
                                           image + " has " + std::to_string(free_ids()) +
                                           " left"});
}

// Whether the image file `f` holds exactly `bytes`: 1, 0, or -EIO when it cannot be read.
int holds_bytes(quib_file& f, std::span<const std::byte> bytes)
{
    if (f.size != bytes.size())
        return 0;
    std::vector<std::byte> stored(bytes.size());
    const int n = quib_disk_read_data_from_file(&f, static_cast<int>(stored.size()),
                                                reinterpret_cast<char*>(stored.data()), 0);
    if (n < 0)
        return n;
    return static_cast<size_t>(n) == bytes.size() &&
           std::equal(stored.begin(), stored.end(), bytes.begin());
}

// put -r --update: a planned host tree compared with a directory of the image that exists,
// entry by entry. A host entry missing from the image is added (a directory with everything
// in it), a file whose size or bytes differ is replaced, a directory of both is compared in
// turn; what the image holds beyond the host tree stays. Everything is compared and every
// limit checked before the first write (plan), so that a refused update writes nothing; the
// update (apply) then goes directory by directory: the replaced files, each switched to its
// new blocks by one entry write, then the new entries in one fill.
class Tree_Update {
public:
    Tree_Update(Host_Plan& plan, bool follow) : plan_(plan), follow_(follow) {}

    // Compares the children of the host directory `node` (open as `fd`) with the image
    // directory `dir`; what does not fit or cannot be compared goes to the plan's problems.
    void plan(const Host_Node& node, int fd, const std::string& dir)
    {
        Resolved_Table table;
        if (int rc = quib_resolve_directory(dir.c_str(), false, false, table); rc != 0) {
            problem(node.host, dir + ": " + tool_reason(rc));
            return;
        }
        uint32_t free_slots = 0;
        for (const Table_Entry& e : table.table->entries)
            free_slots += e.entry_kind == ENTRY_EMPTY;
        std::vector<const Host_Node*> merged;
        uint32_t added = 0;
        for (const Host_Node& child : node.children) {
            const std::string path = join(dir, child.name);
            // The slot a lookup of the name finds, as the update will.
            const int slot = find_slot(*table.table, child.name);
            const Table_Entry* in_image = slot < 0 ? nullptr : &table.table->entries[slot];
            if (in_image == nullptr) {
                actions_[&child] = Action::add;
                ++added;
                continue;
            }
            const uint8_t kind = in_image->entry_kind;
            if (child.directory ? kind != ENTRY_DIRECTORY : kind != ENTRY_FILE) {
                problem(child.host, path + (kind == ENTRY_DIRECTORY ? " is a directory"
                                            : kind == ENTRY_FILE
                                                ? " is not a directory"
                                                : " is of unknown kind " + std::to_string(kind)) +
                                        " in the image");
                continue;
            }
            if (child.directory) {
                actions_[&child] = Action::merge;
                merged.push_back(&child);
            } else if (differs(fd, child, path)) {
                actions_[&child] = Action::replace;
                ++files_;
                bytes_ += child.size;
                if (child.size > 0)
                    needs_.push_back(static_cast<uint32_t>((child.size + BLOCK_SIZE - 1) / BLOCK_SIZE));
            }
        }
        if (added > free_slots)
            problem(node.host, std::to_string(added) + " new entries do not fit into " + dir +
                                   ": it has " + std::to_string(free_slots) + " free slots");
        for (const Host_Node& child : node.children) {
            if (action(child) != Action::add)
                continue;
            tree_needs(child, true, needs_);
            tally(child);
        }
        for (const Host_Node* child : merged) {
            Host_Fd opened;
            const int child_fd = open_host_node(fd, *child, DIRECTORY_FLAGS, follow_, opened);
            if (child_fd < 0)
                problem(child->host, errno_text());
            else
                plan(*child, child_fd, join(dir, child->name));
        }
    }

    // Sectors and ids the update takes, in the order apply takes them (see Quib_Fill::space_fits).
    const std::vector<uint32_t>& needs() const { return needs_; }
    uint64_t new_entries() const { return entries_; }

    // Carries the plan out for the host directory `node` (open as `fd`) and the image
    // directory `dir`: 0, or 1 after reporting a failure.
    int apply(const Host_Node& node, int fd, const std::string& dir, Copier& copier)
    {
        for (const Host_Node& child : node.children)
            if (action(child) == Action::replace)
                if (int rc = copier.replace_file(fd, child, join(dir, child.name)); rc != 0)
                    return rc;
        // The fill reads the table once, so it starts after the entry writes above.
        bool filling = false;
        for (const Host_Node& child : node.children) {
            if (action(child) != Action::add)
                continue;
            if (!filling) {
                if (int rc = copier.fill().begin(dir.c_str()); rc != 0)
                    return copier.fail(dir, tool_reason(rc));
                filling = true;
            }
            if (int rc = copier.copy_child(fd, child, dir); rc != 0)
                return rc;
        }
        if (filling)
            if (int rc = copier.fill().commit(); rc != 0)
                return copier.fail(dir, "cannot write it: " + tool_reason(rc));
        for (const Host_Node& child : node.children) {
            if (action(child) != Action::merge)
                continue;
            Host_Fd opened;
            const int child_fd = open_host_node(fd, child, DIRECTORY_FLAGS, follow_, opened);
            if (child_fd < 0)
                return copier.fail(child.host, errno_text());
            if (int rc = apply(child, child_fd, join(dir, child.name), copier); rc != 0)
                return rc;
        }
        return 0;
    }

    // Files the update writes (added or replaced) and their bytes, for the progress meter.
    uint64_t files() const { return files_; }
    uint64_t bytes() const { return bytes_; }

private:
    enum class Action { same, add, replace, merge };

    Action action(const Host_Node& node) const
    {
        const auto it = actions_.find(&node);
        return it == actions_.end() ? Action::same : it->second;
    }

    void problem(const std::string& host, std::string reason)
    {
        plan_.problems.push_back({host, std::move(reason)});
    }

    // Counts the new entry `node`, and everything below it, as added.
    void tally(const Host_Node& node)
    {
        ++entries_;
        if (!node.directory) {
            ++files_;
            bytes_ += node.size;
        }
        for (const Host_Node& child : node.children)
            tally(child);
    }

    // Whether the host file `node` (in the host directory open as `fd`) holds other bytes than
    // the image file `path`; false, with a problem noted, when either cannot be read.
    bool differs(int fd, const Host_Node& node, const std::string& path)
    {
        quib_file f{};
        if (int rc = find(path, f); rc != 1) {
            problem(node.host, path + ": " + tool_reason(rc == 0 ? -ENOENT : rc));
            return false;
        }
        if (f.size != node.size)
            return true;
        Host_Fd opened;
        const int file_fd = open_host_node(fd, node, FILE_FLAGS, follow_, opened);
        std::vector<std::byte> host(node.size + 1);
        const int64_t n = file_fd < 0 ? -1 : read_host_file(file_fd, node, host);
        if (n < 0) {
            problem(node.host, errno_text());
            return false;
        }
        if (static_cast<uint64_t>(n) != node.size) {
            problem(node.host, "changed while being compared (" + std::to_string(node.size) +
                                   " bytes when the tree was checked)");
            return false;
        }
        const int same = holds_bytes(f, std::span(host).first(node.size));
        if (same < 0)
            problem(node.host, path + ": " + tool_reason(same));
        return same == 0;
    }

    Host_Plan& plan_;
    bool follow_;
    std::unordered_map<const Host_Node*, Action> actions_; // `same` where absent
    std::vector<uint32_t> needs_;
    uint64_t entries_ = 0;
    uint64_t files_ = 0, bytes_ = 0;
};

// Brings the existing image directory `dir` up to date with the planned host tree (put -r
// --update): 0, or 1 after reporting why not; a refusal writes nothing.
int update_tree(const std::string& image, Host_Plan& plan, const std::string& dir, bool follow,
                bool sync)
{
    Host_Fd opened;
    int fd = plan.root.fd.get();
    if (fd < 0 && plan.problems.empty()) {
        opened = Host_Fd(::open(plan.root.host.c_str(), DIRECTORY_FLAGS));
        fd = opened.get();
        if (fd < 0)
            return tool_fail_at(plan.root.host, errno_text());
    }
    Tree_Update update(plan, follow);
    if (fd >= 0)
        update.plan(plan.root, fd, dir);
    check_room(plan, plan.root.host, image, update.needs(), update.new_entries());
    if (report_problems(plan.problems) != 0)
        return 1;
    Copier copier(update.files(), update.bytes(), follow, "put");
    if (int rc = update.apply(plan.root, fd, dir, copier); rc != 0)
        return rc;
    return finish(image, sync);
}

// Copies the host directory `host_arg` in, as cp -r does: into PATH under its host name when
// PATH is a directory of the image (its contents straight into PATH when the host name is
// "."), else as PATH itself. Every limit is checked for the whole tree first; nothing is
// written when anything does not fit.
int put_tree(const std::string& image, const std::string& host_arg, const std::string& path,
             bool follow, bool sync, bool reuse, bool update)
{
    const std::string host = trimmed(host_arg);
    std::string name = last_name(host);
    Host_Plan plan = plan_host_tree(host, follow);
    if (int rc = tool_open_for_writing(image, reuse); rc != 0)
        return rc;
    if (name == ".." || (name.empty() && host != "/")) {
        char* real = ::realpath(host.c_str(), nullptr);
        name = real ? last_name(real) : name;
        std::free(real);
    }
    const bool contents_only = name == "." || name.empty();

    // "/new/" names the directory /new as much as "/new" does: the table it goes into and its
    // name come from the path without the slashes.
    const std::string dest = trimmed(image_path(path));
    quib_file f{};
    const int found = is_root(dest) ? 1 : find(dest, f);
    if (found < 0)
        return tool_fail_at(dest, tool_reason(found));
    const bool into_directory = found == 1 && (is_root(dest) || f.entry_kind == ENTRY_DIRECTORY);
    if (found == 1 && !into_directory)
        return tool_fail_at(dest, "exists and is not a directory");

    // Where the tree goes: `target`, created first unless the contents go into `dest`.
    const bool merge = into_directory && contents_only;
    const std::string target = merge ? dest : into_directory ? join(dest, name) : dest;
    quib_file existing{};
    const bool target_exists = !merge && find(target, existing) == 1;
    // --update brings a directory that exists up to date instead of refusing it.
    if (update && (merge || (target_exists && existing.entry_kind == ENTRY_DIRECTORY)))
        return update_tree(image, plan, target, follow, sync);
    if (!merge) {
        const std::string target_name = last_name(target);
        if (target_name.size() > MAX_NAME)
            plan.problems.push_back({host, name_too_long(target_name.size())});
        if (target_exists)
            return tool_fail_at(target, update ? "exists in the image and is not a directory"
                                        : existing.entry_kind == ENTRY_DIRECTORY
                                            ? "exists in the image; " + std::string(UPDATE_HINT)
                                            : "exists in the image");
    }
    std::string table_dir = merge ? dest : target.substr(0, target.find_last_of('/'));
    if (table_dir.empty())
        table_dir = "/";
    uint32_t free_slots = 0;
    std::vector<std::string> names;
    if (int rc = directory_slots(table_dir, free_slots, names); rc != 0)
        return tool_fail_at(table_dir, tool_reason(rc == -ENOTDIR ? -ENOENT : rc));
    bool names_exist = false;
    if (merge) {
        for (const Host_Node& child : plan.root.children) {
            if (std::find(names.begin(), names.end(), child.name) != names.end()) {
                plan.problems.push_back({child.host, join(dest, child.name) + " exists in the image"});
                names_exist = true;
            }
        }
        if (plan.root.children.size() > free_slots)
            plan.problems.push_back(
                {host, std::to_string(plan.root.children.size()) + " entries do not fit into " +
                           dest + ": it has " + std::to_string(free_slots) + " free slots"});
    } else if (free_slots == 0) {
        plan.problems.push_back({host, table_dir + " is full (" +
                                           std::to_string(TABLE_ENTRIES) + " entries)"});
    }
    std::vector<uint32_t> needs;
    tree_needs(plan.root, !merge, needs);
    check_room(plan, host, image, needs, plan.files + plan.directories + (merge ? 0 : 1));
    if (report_problems(plan.problems) != 0) {
        if (names_exist)
            tool_fail(UPDATE_HINT);
        return 1;
    }

    const std::string new_name = merge ? "" : last_name(target);
    if (int rc = copy_children(plan.root, table_dir, new_name, follow,
                               plan, "put");
        rc != 0)
        return rc;
    return finish(image, sync);
}

// Reads one file to copy in, checking its kind and size before reading any of it: a host
// file (through symbolic links, as cp does), or standard input for "-".
int read_input(const std::string& host, std::vector<char>& bytes)
{
    Host_Fd owned(host == "-" ? -1 : ::open(host.c_str(), FILE_FLAGS));
    if (host != "-") {
        if (owned.get() < 0)
            return tool_fail_at(host, errno_text());
        struct stat st {};
        if (::fstat(owned.get(), &st) != 0)
            return tool_fail_at(host, errno_text());
        if (S_ISDIR(st.st_mode))
            return tool_fail_at(host, "is a directory (use -r)");
        if (std::string why = kind_problem(st.st_mode); !why.empty())
            return tool_fail_at(host, why);
        if (static_cast<uint64_t>(st.st_size) > MAX_FILE_SIZE)
            return tool_fail_at(host, too_big(static_cast<uint64_t>(st.st_size)));
    }
    bytes.resize(MAX_FILE_SIZE + 1);
    const int64_t n = read_up_to(host == "-" ? STDIN_FILENO : owned.get(), bytes.data(), bytes.size());
    // Standard input is named as such, not escaped as a path would be.
    auto fail = [&host](const std::string& reason) {
        return host == "-" ? tool_fail("standard input: " + reason) : tool_fail_at(host, reason);
    };
    if (n < 0)
        return fail(errno_text());
    if (static_cast<uint64_t>(n) > MAX_FILE_SIZE)
        return fail("more than " + std::to_string(MAX_FILE_SIZE) +
                    " bytes; a file holds at most " + std::to_string(MAX_FILE_SIZE));
    bytes.resize(static_cast<size_t>(n));
    return 0;
}

// Copies one host file (or standard input) to PATH, or into PATH under its host name when
// PATH is a directory; an existing file is replaced.
int put_file(const std::string& image, const std::string& host, const std::string& path,
             bool sync, bool reuse, bool update)
{
    std::vector<char> bytes;
    if (int rc = read_input(host, bytes); rc != 0)
        return rc;
    if (int rc = tool_open_for_writing(image, reuse); rc != 0)
        return rc;

    std::string p = image_path(path);
    quib_file f{};
    int found = is_root(p) ? 1 : find(p, f);
    if (found < 0)
        return tool_fail_at(p, tool_reason(found));
    if (is_root(p) || f.entry_kind == ENTRY_DIRECTORY) {
        if (host == "-")
            return tool_fail_at(p, tool_reason(-EISDIR));
        p = join(is_root(p) ? "/" : p, last_name(trimmed(host)));
        found = find(p, f);
        if (found < 0)
            return tool_fail_at(p, tool_reason(found));
        if (found == 1 && f.entry_kind != ENTRY_FILE)
            return tool_fail_at(p, tool_reason(-EISDIR));
    } else if (p.back() == '/') {
        // A trailing slash names a directory, as cp reads it: never a file to create.
        return tool_fail_at(p, tool_reason(found == 1 ? -ENOTDIR : -ENOENT));
    }
    // --update leaves a file that holds these very bytes as it is.
    if (update && found == 1 && f.entry_kind == ENTRY_FILE &&
        holds_bytes(f, std::as_bytes(std::span(bytes))) == 1)
        return finish(image, sync);

    // Refuse before changing anything when the free area cannot hold the blocks.
    const uint64_t slots = (bytes.size() + BLOCK_SIZE - 1) / BLOCK_SIZE;
    // A new file takes its first block at creation; a replaced file's contents go into new
    // blocks, its old ones staying as they are until its entry names the new ones.
    const uint64_t needed = found == 1 ? slots : std::max<uint64_t>(slots, 1);
    const uint32_t file_needs[] = {static_cast<uint32_t>(needed)};
    if (needed > 0 && !Quib_Fill::space_fits(file_needs) && (found == 1 || slots > 0))
        return tool_fail_at(p, "not enough room in " + image + " for " +
                                   std::to_string(bytes.size()) + " bytes" +
                                   room_hint(needed * BLOCK_SECTORS));

    if (found != 1) {
        // A new file: its blocks, the control sector and its entry, in one fill.
        Quib_String_Array_Owner parts(quib_string_split_c(p.c_str(), '/', false));
        std::string parent;
        for (uint32_t i = 0; i + 1 < parts.size(); ++i)
            parent += "/" + std::string(parts[i]);
        Quib_Fill fill;
        int rc = parts.size() == 0 ? -EINVAL : fill.begin(parent.empty() ? "/" : parent.c_str());
        if (rc == 0)
            rc = fill.add_file(parts[parts.size() - 1], std::as_bytes(std::span(bytes)));
        if (rc == 0)
            rc = fill.commit();
        if (rc != 0)
            return tool_fail_at(p, creation_reason(p, rc == -ENOTDIR ? -ENOENT : rc));
        return finish(image, sync);
    }
    if (int rc = quib_disk_replace_file_contents(&f, std::as_bytes(std::span(bytes))); rc != 0)
        return tool_fail_at(p, tool_reason(rc));
    return finish(image, sync);
}

} // namespace

Host_Fd& Host_Fd::operator=(Host_Fd&& other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Host_Fd::~Host_Fd()
{
    if (fd_ >= 0)
        ::close(fd_);
}

Host_Plan plan_host_tree(const std::string& host_dir, bool follow_symlinks)
{
    Host_Plan plan;
    plan.root.host = trimmed(host_dir);
    plan.root.name = last_name(plan.root.host);
    plan.root.directory = true;
    const int fd = ::open(plan.root.host.c_str(), DIRECTORY_FLAGS);
    if (fd < 0) {
        plan.problems.push_back({plan.root.host, errno_text()});
        return plan;
    }
    Scanner(plan, follow_symlinks).scan_directory(fd, plan.root);
    return plan;
}

uint64_t tree_sectors(const Host_Node& node, bool with_root)
{
    if (!node.directory)
        return std::max<uint64_t>(1, (node.size + BLOCK_SIZE - 1) / BLOCK_SIZE) * BLOCK_SECTORS;
    uint64_t sectors = with_root ? TABLE_SECTORS : 0;
    for (const Host_Node& child : node.children)
        sectors += tree_sectors(child, true);
    return sectors;
}

int report_problems(const std::vector<Host_Problem>& problems)
{
    for (const Host_Problem& p : problems)
        tool_warn_at(p.host, p.reason);
    return problems.empty() ? 0 : 1;
}

int copy_children(const Host_Node& node, const std::string& image_dir,
                  const std::string& new_name, bool follow_symlinks, const Host_Plan& plan,
                  const char* verb)
{
    Host_Fd opened;
    int fd = node.fd.get();
    if (fd < 0) {
        opened = Host_Fd(::open(node.host.c_str(), DIRECTORY_FLAGS));
        fd = opened.get();
    }
    if (fd < 0)
        return tool_fail_at(node.host, errno_text());
    Copier copier(plan, follow_symlinks, verb);
    Quib_Fill& fill = copier.fill();
    if (int rc = fill.begin(image_dir.c_str()); rc != 0)
        return tool_fail_at(image_dir, tool_reason(rc));
    std::string dir = image_dir;
    if (!new_name.empty()) {
        dir = join(image_dir, new_name);
        if (int rc = fill.add_directory(new_name); rc != 0)
            return tool_fail_at(dir, creation_reason(dir, rc, ENTRY_DIRECTORY));
    }
    if (int rc = copier.copy_directory(fd, node, dir); rc != 0)
        return rc;
    if (int rc = fill.commit(); rc != 0)
        return copier.fail(dir, "cannot write it: " + tool_reason(rc));
    return 0;
}

int command_put(const std::string& image, const std::string& host_file, const std::string& path,
                bool recursive, bool follow_symlinks, bool sync, bool reuse, bool update)
{
    if (recursive && host_file != "-") {
        struct stat st {};
        if (::stat(host_file.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return put_tree(image, host_file, path, follow_symlinks, sync, reuse, update);
    }
    return put_file(image, host_file, path, sync, reuse, update);
}

void add_copy_commands(CLI::App& app, int& status)
{
    struct Args {
        std::string image, path, host;
        bool recursive = false;
        bool follow = false;
        bool sync = false;
        bool reuse = false;
        bool update = false;
    };
    auto args = std::make_shared<Args>();

    auto* put = app.add_subcommand(
        "put", "Copy a host file (or, with -r, a directory tree) into the image. Like cp: when "
               "PATH is a directory the copy goes inside it under the host name, otherwise it "
               "is created as PATH; an existing file is replaced");
    put->add_option("IMAGE", args->image, "Image file")->required();
    put->add_option("HOSTFILE", args->host,
                    "File to copy in (at most 110592 bytes), '-' for standard input, or with -r "
                    "a directory (DIR/. copies what DIR holds into PATH itself)")
        ->required();
    put->add_option("PATH", args->path, "Destination file or directory inside the image")
        ->required();
    put->add_flag("-r,--recursive", args->recursive,
                  "Copy a host directory with everything in it, in byte-wise sorted name order. "
                  "The whole tree is checked first: every host path that does not fit is "
                  "named and nothing is written. Names that exist in the image are refused, unless "
                  "--update brings them up to date");
    put->add_flag("-L,--dereference", args->follow,
                  "Follow symbolic links inside the tree (without it they are refused)");
    put->add_flag("--sync", args->sync,
                  "Wait until the image is on the storage device (fdatasync) before exiting; "
                  "like cp, put otherwise leaves that to the system's write-back");
    put->add_flag("-u,--update", args->update,
                  "Bring what exists up to date instead of refusing it: with -r, a directory of "
                  "the image that exists is compared with the host tree; files whose size or "
                  "bytes differ are replaced, new files and directories are added, and what the "
                  "image holds beyond the tree stays. Everything is compared and checked first: "
                  "a refused update writes nothing. A single file holding the same bytes is left "
                  "as it is");
    add_reuse_flag(put, args->reuse);
    put->callback([args, &status] {
        status = command_put(args->image, args->host, args->path, args->recursive, args->follow,
                             args->sync, args->reuse, args->update);
    });
}
