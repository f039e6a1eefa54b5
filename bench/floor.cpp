// quib_floor: a small in-memory FUSE file system that marks what FUSE itself costs. It serves
// the same callbacks as quibfs, on the same libfuse API version, with one lock around every
// callback, and keeps everything in memory: no image, no I/O. The mount benchmark runs the
// same workload through it, quibfs and fuse2fs. With QUIB_FLOOR_STATE=FILE in the environment
// (a file on tmpfs), the tree is saved there when the mount ends and loaded at the next start,
// so that it outlives an unmount and remount the way an image's contents do.
#include <fuse.h>
#if FUSE_USE_VERSION >= 30
#include <fuse_lowlevel.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace {

// Keeps a whole directory tree in memory and answers FUSE requests from it. main may load a saved
// tree into root, fills the callback table and hands control to fuse_main; once that returns, it
// may save the tree again. Callbacks that touch shared state run their body through guarded, which
// holds floor_lock, so the helpers they call take no lock themselves. Paths are resolved from root
// at each call, while reads and writes go through handles, which open and create fill and release
// empties. A Node is shared by its parent's map and by open handles.
struct Node {
    bool directory = false;
    std::vector<char> data;
    // std::less<> lets parent_of search with a string_view, without building a std::string for
    // each component. The map keeps names sorted, which fixes the order of listings and of the
    // saved tree.
    std::map<std::string, std::shared_ptr<Node>, std::less<>> children;
};

// Guards root, handles and next_handle while the mount runs. It is not recursive: code already
// inside guarded must call make, find and the like, not another guarded callback, or it would
// deadlock.
std::mutex floor_lock;
std::shared_ptr<Node> root = [] {
    auto r = std::make_shared<Node>();
    r->directory = true;
    return r;
}();
// Open files by the value in `fh`; a removed file stays alive while it is open.
std::map<uint64_t, std::shared_ptr<Node>> handles;
// Counts up only, so a late request on a released handle finds nothing instead of another file.
uint64_t next_handle = 1;

// Splits "/a/b/c" into its parent's node and the last name; nullptr when a parent is missing.
Node* parent_of(std::string_view path, std::string& name)
{
    // The pointer returned is borrowed from the tree, so it is good only while floor_lock is held
    // and the node stays linked.
    Node* node = root.get();
    // Starts after the leading slash. For "/a/b/c" the loop looks up "a", then "b", and returns
    // b's node with name set to "c".
    size_t pos = 1;
    while (true) {
        const size_t slash = path.find('/', pos);
        // The last component is not looked up, so callers decide whether it must exist or must
        // not.
        if (slash == std::string_view::npos) {
            name = std::string(path.substr(pos));
            return node;
        }
        // A missing component and a file in the middle of the path both end here; make, remove and
        // rename report either as -ENOENT.
        auto it = node->children.find(path.substr(pos, slash - pos));
        if (it == node->children.end() || !it->second->directory)
            return nullptr;
        node = it->second.get();
        pos = slash + 1;
    }
}

std::shared_ptr<Node> find(const char* path)
{
    // The root has no name in any parent: parent_of would return root with an empty name, and the
    // lookup below would search for that among its children.
    if (std::strcmp(path, "/") == 0)
        return root;
    std::string name;
    Node* parent = parent_of(path, name);
    if (!parent)
        return nullptr;
    auto it = parent->children.find(name);
    return it == parent->children.end() ? nullptr : it->second;
}

// The file open under `fi`, or nullptr.
Node* open_file(const fuse_file_info* fi)
{
    // The handle map owns a share of the node, so the plain pointer holds only under floor_lock,
    // before a release can erase the entry.
    auto it = handles.find(fi->fh);
    return it == handles.end() ? nullptr : it->second.get();
}

// Runs a callback body under the lock and passes on its result. The callbacks are noexcept and
// called from C, so an exception leaving them would end the process; a failed allocation becomes
// -ENOMEM here instead. The lock is released on both ways out.
template <typename Body>
int guarded(Body&& body) noexcept
{
    try {
        std::lock_guard<std::mutex> hold(floor_lock);
        return body();
    } catch (...) {
        return -ENOMEM;
    }
}

int floor_getattr(const char* path, struct stat* st) noexcept
{
    return guarded([&] {
        // Fields not set below, such as the owner and the times, read as 0.
        std::memset(st, 0, sizeof *st);
        auto node = find(path);
        if (!node)
            return -ENOENT;
        st->st_mode = node->directory ? S_IFDIR | 0755 : S_IFREG | 0777;
        st->st_nlink = node->directory ? 2 : 1;
        st->st_size = static_cast<off_t>(node->data.size());
        return 0;
    });
}

// Lists names only, without their attributes.
int floor_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t,
                  fuse_file_info*) noexcept
{
    // Names go to filler with offset 0, which tells libfuse that the whole listing comes in one
    // call; the offset argument can therefore be ignored.
    return guarded([&] {
        auto node = find(path);
        if (!node || !node->directory)
            return -ENOTDIR;
#if FUSE_USE_VERSION >= 30
        // C++ does not turn a plain 0 into an enum value, hence the cast.
        const auto no_flags = static_cast<fuse_fill_dir_flags>(0);
        filler(buf, ".", nullptr, 0, no_flags);
        filler(buf, "..", nullptr, 0, no_flags);
        for (const auto& [name, child] : node->children)
            filler(buf, name.c_str(), nullptr, 0, no_flags);
#else
        filler(buf, ".", nullptr, 0);
        filler(buf, "..", nullptr, 0);
        for (const auto& [name, child] : node->children)
            filler(buf, name.c_str(), nullptr, 0);
#endif
        return 0;
    });
}

int make(const char* path, bool directory)
{
    std::string name;
    Node* parent = parent_of(path, name);
    if (!parent)
        return -ENOENT;
    // Without this check emplace would keep the old node and make would still return 0.
    // floor_create depends on the -EEXIST to tell an existing file from a new one.
    if (parent->children.count(name))
        return -EEXIST;
    auto node = std::make_shared<Node>();
    node->directory = directory;
    parent->children.emplace(name, std::move(node));
    return 0;
}

int floor_mknod(const char* path, mode_t, dev_t) noexcept
{
    return guarded([&] { return make(path, false); });
}

int floor_mkdir(const char* path, mode_t) noexcept
{
    return guarded([&] { return make(path, true); });
}

int remove(const char* path, bool directory)
{
    std::string name;
    Node* parent = parent_of(path, name);
    if (!parent)
        return -ENOENT;
    auto it = parent->children.find(name);
    if (it == parent->children.end())
        return -ENOENT;
    // The flag says which callback asked: rmdir on a file gives -ENOTDIR, unlink on a directory
    // -EISDIR.
    if (it->second->directory != directory)
        return directory ? -ENOTDIR : -EISDIR;
    if (directory && !it->second->children.empty())
        return -ENOTEMPTY;
    // Drops only the tree's share of the node; an open handle can still read and write the data.
    parent->children.erase(it);
    return 0;
}

int floor_unlink(const char* path) noexcept
{
    return guarded([&] { return remove(path, false); });
}

int floor_rmdir(const char* path) noexcept
{
    return guarded([&] { return remove(path, true); });
}

int floor_rename(const char* from, const char* to) noexcept
{
    return guarded([&] {
        std::string from_name, to_name;
        // Both parents are resolved before anything changes, so a missing target directory leaves
        // the source in place.
        Node* from_parent = parent_of(from, from_name);
        Node* to_parent = parent_of(to, to_name);
        if (!from_parent || !to_parent)
            return -ENOENT;
        auto it = from_parent->children.find(from_name);
        if (it == from_parent->children.end())
            return -ENOENT;
        // This copy keeps the node alive across the erase. Erasing before inserting matters when
        // both paths are the same: the other order would store the node and then remove it.
        std::shared_ptr<Node> node = it->second;
        from_parent->children.erase(it);
        // Creates the name or replaces a file already there, whose data lives on while a handle
        // holds it.
        to_parent->children[to_name] = std::move(node);
        return 0;
    });
}

int floor_truncate(const char* path, off_t size) noexcept
{
    return guarded([&] {
        auto node = find(path);
        if (!node)
            return -ENOENT;
        if (node->directory)
            return -EISDIR;
        // Growing fills the new bytes with zeros; a size the vector cannot hold throws and leaves
        // guarded as -ENOMEM.
        node->data.resize(static_cast<size_t>(size));
        return 0;
    });
}

// Times are not kept, so the request succeeds without effect.
int floor_utimens(const char*, const struct timespec*) noexcept { return 0; }

int floor_open(const char* path, fuse_file_info* fi) noexcept
{
    return guarded([&] {
        auto node = find(path);
        if (!node)
            return -ENOENT;
        if (node->directory)
            return -EISDIR;
        // libfuse hands this number back on read, write and release. Two opens of one file get two
        // numbers but share one node, so each sees the other's writes.
        fi->fh = next_handle++;
        handles[fi->fh] = std::move(node);
        return 0;
    });
}

int floor_create(const char* path, mode_t, fuse_file_info* fi) noexcept
{
    return guarded([&] {
        // An existing name is an error only with O_EXCL; otherwise -EEXIST is let through and the
        // existing file is opened. Other errors, such as -ENOENT for a missing parent, are
        // returned.
        if (int rc = make(path, false); rc != 0 && !(rc == -EEXIST && !(fi->flags & O_EXCL)))
            return rc;
        auto node = find(path);
        if (!node || node->directory)
            return node ? -EISDIR : -ENOENT;
        // Matters only for a file that was there before, since a new one is empty.
        if (fi->flags & O_TRUNC)
            node->data.clear();
        fi->fh = next_handle++;
        handles[fi->fh] = std::move(node);
        return 0;
    });
}

int floor_read(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) noexcept
{
    return guarded([&] {
        Node* file = open_file(fi);
        if (!file)
            return -EBADF;
        const std::vector<char>& data = file->data;
        const size_t pos = static_cast<size_t>(offset);
        // Reading at or past the end returns 0, the end-of-file answer. It also keeps the
        // subtraction below from wrapping.
        if (pos >= data.size())
            return 0;
        // A read of 8 bytes at offset 6 of a 10-byte file is cut to 4.
        const size_t n = std::min(size, data.size() - pos);
        std::memcpy(buf, data.data() + pos, n);
        return static_cast<int>(n);
    });
}

int floor_write(const char*, const char* buf, size_t size, off_t offset,
                fuse_file_info* fi) noexcept
{
    return guarded([&] {
        Node* file = open_file(fi);
        if (!file)
            return -EBADF;
        std::vector<char>& data = file->data;
        const size_t pos = static_cast<size_t>(offset);
        // Writing past the end fills the gap with zeros: 4 bytes at offset 10 of a 3-byte file
        // make it 14 long, with bytes 3 to 9 zero. A failed resize throws before any byte is
        // copied.
        if (data.size() < pos + size)
            data.resize(pos + size);
        std::memcpy(data.data() + pos, buf, size);
        return static_cast<int>(size);
    });
}

int floor_release(const char*, fuse_file_info* fi) noexcept
{
    return guarded([&] {
        // For a file already removed from the tree, erasing its last handle frees the data.
        handles.erase(fi->fh);
        return 0;
    });
}

int floor_fsync(const char*, int, fuse_file_info*) noexcept { return 0; }

// The saved tree: per node a kind byte ('d' or 'f'), then for a file its size and bytes, for
// a directory its child count and each child's name length, name and node.
void save(std::FILE* out, const Node& node)
{
    std::fputc(node.directory ? 'd' : 'f', out);
    // Numbers are written raw, in the machine's own byte order and in the order load reads them.
    const uint64_t n = node.directory ? node.children.size() : node.data.size();
    std::fwrite(&n, sizeof n, 1, out);
    if (!node.directory) {
        std::fwrite(node.data.data(), 1, node.data.size(), out);
        return;
    }
    for (const auto& [name, child] : node.children) {
        const uint64_t len = name.size();
        std::fwrite(&len, sizeof len, 1, out);
        std::fwrite(name.data(), 1, len, out);
        save(out, *child);
    }
}

// Rebuilds what save wrote, by recursion. On false the node may be partly filled, which is why
// main loads into a separate node.
bool load(std::FILE* in, Node& node)
{
    const int kind = std::fgetc(in);
    uint64_t n = 0;
    if ((kind != 'd' && kind != 'f') || std::fread(&n, sizeof n, 1, in) != 1)
        return false;
    node.directory = kind == 'd';
    if (!node.directory) {
        node.data.resize(n);
        // For an empty file n is 0 and fread returns 0, which counts as success.
        return std::fread(node.data.data(), 1, n, in) == n;
    }
    for (uint64_t i = 0; i < n; ++i) {
        uint64_t len = 0;
        // The limit refuses a damaged length before a string of that size is allocated.
        if (std::fread(&len, sizeof len, 1, in) != 1 || len > 4096)
            return false;
        std::string name(len, '\0');
        auto child = std::make_shared<Node>();
        if (std::fread(name.data(), 1, len, in) != len || !load(in, *child))
            return false;
        node.children.emplace(std::move(name), std::move(child));
    }
    return true;
}

#if FUSE_USE_VERSION >= 30
// libfuse 3's callbacks, where their arguments differ from libfuse 2's.
int floor_getattr3(const char* path, struct stat* st, fuse_file_info*) noexcept
{
    return floor_getattr(path, st);
}
int floor_rename3(const char* from, const char* to, unsigned int flags) noexcept
{
    // The flags ask for things such as not replacing the target or swapping both names.
    // floor_rename does neither, so such requests are refused.
    return flags != 0 ? -EINVAL : floor_rename(from, to);
}
int floor_truncate3(const char* path, off_t size, fuse_file_info*) noexcept
{
    return floor_truncate(path, size);
}
int floor_utimens3(const char* path, const struct timespec tv[2], fuse_file_info*) noexcept
{
    return floor_utimens(path, tv);
}
int floor_readdir3(const char* path, void* buf, fuse_fill_dir_t filler, off_t off,
                   fuse_file_info* fi, fuse_readdir_flags) noexcept
{
    return floor_readdir(path, buf, filler, off, fi);
}

// The connection's settings from the command line (max_write, as quibfs takes them).
fuse_conn_info_opts* connection_options = nullptr;
void* floor_init3(fuse_conn_info* conn, fuse_config*) noexcept
{
    // main sets the pointer before fuse_main, which calls this, and frees it only after the mount
    // has ended.
    if (connection_options)
        fuse_apply_conn_info_opts(connection_options, conn);
    return nullptr;
}
// Makes fuse_opt_parse drop big_writes, which libfuse 3 would otherwise reject as an unknown
// option.
const fuse_opt old_option_table[] = {FUSE_OPT_KEY("big_writes", FUSE_OPT_KEY_DISCARD),
                                     FUSE_OPT_END};
#endif

} // namespace

int main(int argc, char* argv[])
{
    const char* state = std::getenv("QUIB_FLOOR_STATE");
    if (state) {
        if (std::FILE* in = std::fopen(state, "rb")) {
            auto loaded = std::make_shared<Node>();
            // The loaded tree replaces root only when it was read completely. Its top must be a
            // directory, since parent_of searches root's children without checking its kind.
            if (load(in, *loaded) && loaded->directory)
                root = std::move(loaded);
            std::fclose(in);
        }
    }
    fuse_operations ops{};
#if FUSE_USE_VERSION >= 30
    ops.init = floor_init3;
    ops.getattr = floor_getattr3;
    ops.rename = floor_rename3;
    ops.truncate = floor_truncate3;
    ops.utimens = floor_utimens3;
    ops.readdir = floor_readdir3;
#else
    ops.getattr = floor_getattr;
    ops.rename = floor_rename;
    ops.truncate = floor_truncate;
    ops.utimens = floor_utimens;
    ops.readdir = floor_readdir;
#endif
    ops.mknod = floor_mknod;
    ops.mkdir = floor_mkdir;
    ops.unlink = floor_unlink;
    ops.rmdir = floor_rmdir;
    ops.create = floor_create;
    ops.open = floor_open;
    ops.read = floor_read;
    ops.write = floor_write;
    ops.release = floor_release;
    ops.fsync = floor_fsync;
#if FUSE_USE_VERSION >= 30
    // The mount options the benchmark gives every daemon name libfuse 2's big_writes, which
    // libfuse 3 always does, and max_write, a setting of the connection it applies at init.
    fuse_args args = FUSE_ARGS_INIT(argc, argv);
    // Stays 1 when either parsing step below fails and fuse_main is not reached.
    int status = 1;
    // Each step takes its own options out of args: first big_writes, then the connection settings.
    // fuse_main gets the rest.
    if (fuse_opt_parse(&args, nullptr, old_option_table, nullptr) == 0 &&
        (connection_options = fuse_parse_conn_info_opts(&args)) != nullptr)
        status = fuse_main(args.argc, args.argv, &ops, nullptr);
    std::free(connection_options);
    fuse_opt_free_args(&args);
#else
    const int status = fuse_main(argc, argv, &ops, nullptr);
#endif
    // fuse_main has returned, so no callback is running and the tree is read without the lock.
    if (state) {
        if (std::FILE* out = std::fopen(state, "wb")) {
            save(out, *root);
            std::fclose(out);
        }
    }
    return status;
}
