// FUSE callbacks: each takes the one lock and hands its request to the disk controller.
#include "mount/quib_fuse.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "disk/disk_controller.h"

namespace {

// At most one callback is inside the disk controller at any moment.
std::mutex controller_lock;

// Runs `body` under the lock; a heap failure becomes -ENOMEM.
template <typename Body>
int guarded(Body&& body) noexcept
{
    try {
        std::lock_guard<std::mutex> hold(controller_lock);
        return body();
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    } catch (...) {
        return -EIO;
    }
}

// The handles of open files, by the value stored in `fh`, owned here from open to release.
// The kernel drops the release of a file closed just before the tree is unmounted; handles
// that never see their release are given back with this table when the process ends.
std::map<uint64_t, std::unique_ptr<quib_file>>& open_handles()
{
    static std::map<uint64_t, std::unique_ptr<quib_file>> handles;
    return handles;
}

// The handle of an open file; nullptr when `fi` carries none (or one that open never made).
quib_file* handle_of(const fuse_file_info* fi)
{
    if (!fi)
        return nullptr;
    const auto& handles = open_handles();
    const auto it = handles.find(fi->fh);
    return it == handles.end() ? nullptr : it->second.get();
}

// Looks a path up into `file`: 0, or -ENOENT and the lookup's own errors.
int look_up(const char* path, quib_file& file)
{
    const int found = quib_disk_getattr(&file, path);
    return found == 1 ? 0 : found == 0 ? -ENOENT : found;
}

int do_getattr(const char* path, struct stat* stbuf)
{
    std::memset(stbuf, 0, sizeof *stbuf);
    if (std::strcmp(path, "/") == 0) {
        stbuf->st_mode = S_IFDIR | 0755;
        stbuf->st_nlink = 2;
        return 0;
    }
    quib_file file{};
    if (int rc = look_up(path, file); rc != 0)
        return rc;
    if (file.entry_kind == ENTRY_FILE) {
        stbuf->st_mode = S_IFREG | 0777;
        stbuf->st_nlink = 1;
    } else if (file.entry_kind == ENTRY_DIRECTORY) {
        stbuf->st_mode = S_IFDIR | 0755;
        stbuf->st_nlink = 2;
    } else {
        return -ENOENT;
    }
    stbuf->st_size = static_cast<off_t>(file.size);
    stbuf->st_uid = file.owner_id;
    stbuf->st_gid = file.owner_id;
    stbuf->st_atim.tv_sec = static_cast<time_t>(file.access_time);
    stbuf->st_mtim.tv_sec = static_cast<time_t>(file.modification_time);
    return 0;
}

int do_readdir(const char* path, void* buf, fuse_fill_dir_t filler)
{
    filler(buf, ".", nullptr, 0);
    filler(buf, "..", nullptr, 0);
    Resolved_Table own;
    const int rc = quib_resolve_directory(path, false, true, own);
    if (rc == -ENOENT || rc == -ENOTDIR)
        return 0;
    if (rc != 0)
        return rc;
    for (const Table_Entry& entry : own.table->entries) {
        char name[NAME_FIELD + 1] = {};
        std::memcpy(name, entry.filename, NAME_FIELD);
        // A name that no path can reach ("." , "..", or one holding '/') is not listed.
        if (name[0] == '\0' || std::strchr(name, '/') || std::strcmp(name, ".") == 0 ||
            std::strcmp(name, "..") == 0)
            continue;
        filler(buf, name, nullptr, 0);
    }
    return 0;
}

int do_unlink(const char* path)
{
    quib_file file{};
    if (int rc = look_up(path, file); rc != 0)
        return rc;
    if (file.entry_kind == ENTRY_DIRECTORY)
        return -EISDIR;
    const int rc = quib_disk_delete_entry(&file);
    return rc < 0 ? rc : 0;
}

int do_rmdir(const char* path)
{
    const int rc = quib_disk_delete_directory(path);
    return rc == 1 ? -EINVAL : rc;
}

int do_truncate(const char* path, off_t offset)
{
    quib_file file{};
    if (int rc = look_up(path, file); rc != 0)
        return rc;
    if (file.entry_kind == ENTRY_DIRECTORY)
        return -EISDIR;
    const time_t rc = quib_disk_truncate_file(&file, offset);
    return rc < 0 ? static_cast<int>(rc) : 0;
}

int do_open(const char* path, fuse_file_info* fi)
{
    auto file = std::make_unique<quib_file>();
    if (int rc = look_up(path, *file); rc != 0)
        return rc;
    quib_file* handle = file.get();
    const uint64_t key = reinterpret_cast<uintptr_t>(handle);
    auto& handles = open_handles();
    handles.emplace(key, std::move(file));
    int rc;
    try {
        rc = quib_disk_open_file(handle);
    } catch (...) {
        handles.erase(key);
        throw;
    }
    if (rc != 0) {
        handles.erase(key);
        return rc;
    }
    fi->fh = key;
    return 0;
}

int do_release(fuse_file_info* fi)
{
    if (!fi)
        return 0;
    auto& handles = open_handles();
    if (auto it = handles.find(fi->fh); it != handles.end()) {
        quib_disk_close_file(it->second.get());
        handles.erase(it);
    }
    fi->fh = 0;
    return 0;
}

// Narrows a FUSE size to the int the disk controller takes; FUSE never asks for 2 GiB.
int narrow(size_t size) { return size > INT32_MAX ? INT32_MAX : static_cast<int>(size); }

} // namespace

int quib_getattr(const char* path, struct stat* stbuf) noexcept
{
    return guarded([&] { return do_getattr(path, stbuf); });
}

int quib_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t,
                 struct fuse_file_info*) noexcept
{
    return guarded([&] { return do_readdir(path, buf, filler); });
}

int quib_mknod(const char* path, mode_t mode, dev_t) noexcept
{
    // The image holds regular files only. A FIFO, socket or device node made as a regular file
    // would fail in the kernel (the type differs from the one asked for) and still leave the
    // entry behind, so such a request is refused before anything is written.
    if ((mode & S_IFMT) != 0 && (mode & S_IFMT) != S_IFREG)
        return -EPERM;
    return guarded([&] { return quib_disk_create_entry(path, ENTRY_FILE); });
}

int quib_mkdir(const char* path, mode_t) noexcept
{
    return guarded([&] { return quib_disk_create_entry(path, ENTRY_DIRECTORY); });
}

int quib_unlink(const char* path) noexcept
{
    return guarded([&] { return do_unlink(path); });
}

int quib_rmdir(const char* path) noexcept
{
    return guarded([&] { return do_rmdir(path); });
}

int quib_rename(const char* path, const char* to) noexcept
{
    return guarded([&] { return quib_disk_rename_file(path, to); });
}

int quib_truncate(const char* path, off_t offset) noexcept
{
    return guarded([&] { return do_truncate(path, offset); });
}

int quib_utime_STUB(const char*, struct utimbuf*) noexcept { return 0; }

int quib_open(const char* path, struct fuse_file_info* fi) noexcept
{
    return guarded([&] { return do_open(path, fi); });
}

int quib_read(const char*, char* buf, size_t size, off_t offset_to_next_entry,
              struct fuse_file_info* fi) noexcept
{
    return guarded([&] {
        quib_file* file = handle_of(fi);
        if (!file)
            return -EBADF;
        if (offset_to_next_entry < 0)
            return -EINVAL;
        return quib_disk_read_data_from_file(file, narrow(size), buf,
                                             static_cast<size_t>(offset_to_next_entry));
    });
}

int quib_write(const char*, const char* content, size_t content_length,
               off_t offset_to_next_entry, struct fuse_file_info* file_info) noexcept
{
    return guarded([&] {
        quib_file* file = handle_of(file_info);
        if (!file)
            return -EBADF;
        if (offset_to_next_entry < 0)
            return -EINVAL;
        return quib_disk_write_data_to_file(file, narrow(content_length), content,
                                            static_cast<size_t>(offset_to_next_entry));
    });
}

int quib_release(const char*, struct fuse_file_info* fi) noexcept
{
    return guarded([&] { return do_release(fi); });
}

int quib_fsync(const char*, int, struct fuse_file_info*) noexcept
{
    return guarded([&] { return quib_disk_sync(); });
}

const fuse_operations_compat25 quib_oper = [] {
    fuse_operations_compat25 ops{};
    ops.getattr = quib_getattr;
    ops.mknod = quib_mknod;
    ops.mkdir = quib_mkdir;
    ops.unlink = quib_unlink;
    ops.rmdir = quib_rmdir;
    ops.rename = quib_rename;
    ops.truncate = quib_truncate;
    ops.utime = quib_utime_STUB;
    ops.open = quib_open;
    ops.read = quib_read;
    ops.write = quib_write;
    ops.release = quib_release;
    ops.fsync = quib_fsync;
    ops.readdir = quib_readdir;
    return ops;
}();

int quib_main(int argc, char* argv[])
{
    const char* image_name = "Korvel.img";
    const char* program = argc > 0 && argv[0] ? argv[0] : "quibfs";
    if (const char* slash = std::strrchr(program, '/'))
        program = slash + 1;
    // Help and version requests need no image.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i] ? argv[i] : "";
        if (arg == "-h" || arg == "--help") {
            std::fprintf(stderr, "%s: serves the QUIB image %s of the current directory at the "
                                 "mount point\n", program, image_name);
            return fuse_main(argc, argv, &quib_oper);
        }
        if (arg == "-V" || arg == "--version")
            return fuse_main(argc, argv, &quib_oper);
    }
    if (int rc = quib_disk_open_image(image_name); rc != 0) {
        std::fprintf(stderr, "%s: cannot open %s read-write: %s\n", program, image_name,
                     std::strerror(-rc));
        return 1;
    }
    std::string problem;
    const int loaded = quib_disk_load_disk(&problem);
    if (loaded == 0) {
        std::printf("[ERROR] - Correct file format not found \n");
        return 1;
    }
    if (loaded < 0) {
        std::fprintf(stderr, "%s: %s is damaged: %s\n", program, image_name, problem.c_str());
        return 1;
    }
    std::fflush(stdout);
    return fuse_main(argc, argv, &quib_oper);
}
