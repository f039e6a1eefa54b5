// FUSE callbacks: each takes the one lock and hands its request to the disk controller.
#include "mount/quib_fuse.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <sys/statvfs.h>
#include <unistd.h>

#include "disk/disk_controller.h"
#include "disk/names.h"
#include "mount/output.h"
#include "mount/refusals.h"

namespace {

// What the mount keeps beside the loaded image, in one place.
struct Mount_State {
    // At most one callback is inside the disk controller at any moment.
    std::mutex controller_lock;
    // Set for a mount with -o ro: every change answers -EROFS before it reaches the image.
    bool read_only = false;
    // The modes reported: the image stores none.
    Reported_Modes modes;
    // The handles of open files, by the value stored in `fh`, owned here from open to release.
    // The kernel drops the release of a file closed just before the tree is unmounted; handles
    // that never see their release are given back with this table when the process ends.
    std::map<uint64_t, std::unique_ptr<quib_file>> handles;
};

Mount_State mount_state;

// Runs `body` under the lock; a heap failure becomes -ENOMEM.
template <typename Body>
int guarded(Body&& body) noexcept
{
    try {
        std::lock_guard<std::mutex> hold(mount_state.controller_lock);
        // Space freed a second or more ago is synced on its way to reuse (nothing while
        // reuse is off).
        quib_disk_reuse_tick();
        const int result = body();
        // What the request printed goes out with the next batch.
        quib_output_pending();
        return result;
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    } catch (...) {
        return -EIO;
    }
}

// `guarded` for a callback that changes the image.
template <typename Body>
int changing(Body&& body) noexcept
{
    return mount_state.read_only ? -EROFS : guarded(std::forward<Body>(body));
}

// The handle of an open file; nullptr when `fi` carries none (or one that open never made).
quib_file* handle_of(const fuse_file_info* fi)
{
    if (!fi)
        return nullptr;
    const auto& handles = mount_state.handles;
    const auto it = handles.find(fi->fh);
    return it == handles.end() ? nullptr : it->second.get();
}

// Looks a path up into `file`: 0, or -ENOENT and the lookup's own errors. A null path (a
// request by handle for a file whose entry is gone) names nothing.
int look_up(const char* path, quib_file& file)
{
    if (!path)
        return -ENOENT;
    const int found = quib_disk_getattr(&file, path);
    return found == 1 ? 0 : found == 0 ? -ENOENT : found;
}

// ---------------------------------------------------------------- attributes

// Sectors of 512 bytes held by the blocks that `pointers` name.
blkcnt_t sectors_held(const quib_sector_offset (&pointers)[DATA_POINTERS], Table_Entry_Kind kind)
{
    if (kind == ENTRY_DIRECTORY)
        return pointers[0] != 0 ? TABLE_SECTORS : 0;
    blkcnt_t blocks = 0;
    for (quib_sector_offset p : pointers)
        if (p != 0)
            blocks += BLOCK_SECTORS;
    return blocks;
}

// Fills the attributes every entry shares: owner, times (the load time: the image stores
// none), block size.
void common_attributes(struct stat* stbuf, uint32_t owner)
{
    stbuf->st_uid = owner;
    stbuf->st_gid = owner;
    stbuf->st_blksize = BLOCK_SIZE;
    stbuf->st_atim.tv_sec = timestamp_loading;
    stbuf->st_mtim.tv_sec = timestamp_loading;
    stbuf->st_ctim.tv_sec = timestamp_loading;
}

void file_attributes(struct stat* stbuf, uint64_t size, const quib_sector_offset (&pointers)[DATA_POINTERS])
{
    stbuf->st_mode = S_IFREG | mount_state.modes.file;
    stbuf->st_nlink = 1;
    // A damaged size is shown as what a read can give: one of 2^63 or more would be a
    // negative off_t, which the kernel refuses, and the file could not even be opened.
    stbuf->st_size = static_cast<off_t>(std::min(size, MAX_FILE_SIZE));
    stbuf->st_blocks = sectors_held(pointers, ENTRY_FILE);
}

// 0 when `path` names an entry, or is null (a request by handle: the file is open), else
// -ENOENT or the lookup's error.
int exists(const char* path)
{
    if (!path || std::strcmp(path, "/") == 0)
        return 0;
    quib_file file{};
    return look_up(path, file);
}

// Fills the attributes of an entry of `kind` with its size and pointers: true, or false for
// a kind that is neither a file nor a directory (a lookup of such an entry answers EIO).
bool entry_attributes(struct stat* stbuf, Table_Entry_Kind kind, uint64_t size,
                      const quib_sector_offset (&pointers)[DATA_POINTERS])
{
    std::memset(stbuf, 0, sizeof *stbuf);
    if (kind == ENTRY_FILE) {
        file_attributes(stbuf, size, pointers);
    } else if (kind == ENTRY_DIRECTORY) {
        stbuf->st_mode = S_IFDIR | mount_state.modes.directory;
        stbuf->st_nlink = 2;
        stbuf->st_size = static_cast<off_t>(size);
        stbuf->st_blocks = sectors_held(pointers, ENTRY_DIRECTORY);
    } else {
        return false;
    }
    common_attributes(stbuf, quib_running_user());
    return true;
}

// The attributes of an open file whose entry is gone (removed, or replaced by a rename): its
// last state, which its open handles still read and write.
void detached_attributes(struct stat* stbuf, const Open_File_State& state)
{
    quib_sector_offset pointers[DATA_POINTERS];
    std::memcpy(pointers, state.entry.data_pointer, sizeof pointers);
    entry_attributes(stbuf, ENTRY_FILE, state.entry.file_size, pointers);
}

int do_getattr(const char* path, struct stat* stbuf)
{
    std::memset(stbuf, 0, sizeof *stbuf);
    if (path && std::strcmp(path, "/") == 0) {
        stbuf->st_mode = S_IFDIR | mount_state.modes.directory;
        stbuf->st_nlink = 2;
        stbuf->st_size = DIRECTORY_SIZE;
        stbuf->st_blocks = TABLE_SECTORS;
        common_attributes(stbuf, quib_running_user());
        return 0;
    }
    quib_file file{};
    if (int rc = look_up(path, file); rc != 0)
        return rc;
    // An entry of unknown kind is listed, so its name must answer: it is damage, as a
    // damaged pointer is.
    return entry_attributes(stbuf, file.entry_kind, file.size, file.data_pointer) ? 0 : -EIO;
}

int do_fgetattr(const char* path, struct stat* stbuf, quib_file* handle)
{
    if (!handle || !handle->open_state)
        return do_getattr(path, stbuf);
    // A file whose entry is gone answers from its open state (libfuse passes no path then).
    if (handle->open_state->detached) {
        detached_attributes(stbuf, *handle->open_state);
        return 0;
    }
    // An open file knows where its entry lies (a rename moves it along): its entry alone
    // answers, whatever path libfuse passes.
    if (int rc = quib_disk_refresh_open_file(handle); rc != 0)
        return rc;
    std::memset(stbuf, 0, sizeof *stbuf);
    file_attributes(stbuf, handle->size, handle->data_pointer);
    common_attributes(stbuf, quib_running_user());
    return 0;
}

int do_statfs(struct statvfs* st)
{
    std::memset(st, 0, sizeof *st);
    const FSCI& f = p_control.fsci;
    // The partition begins with the boot-record area in front of the control sector and
    // ends where allocation must stop.
    const uint64_t start =
        p_control.fsci_sector > VBR_AREA_SECTORS ? p_control.fsci_sector - VBR_AREA_SECTORS : 0;
    const uint64_t end = std::max<uint64_t>(f.last_sector_index_on_partition, start);
    const uint64_t total = (end - start) / BLOCK_SECTORS;
    const uint64_t never_used = quib_disk_free_area_sectors();
    st->f_bsize = BLOCK_SIZE;
    st->f_frsize = BLOCK_SIZE;
    st->f_blocks = total;
    // With reuse, freed space counts as free even while it waits for its syncs: the
    // allocator forces them before it reports the image full.
    const Reuse_Figures reuse = quib_disk_reuse_figures();
    const uint64_t free_sectors = never_used + reuse.reusable + reuse.waiting;
    st->f_bfree = std::min<uint64_t>(free_sectors / BLOCK_SECTORS, total);
    st->f_bavail = st->f_bfree;
    st->f_namemax = MAX_NAME;
    return 0;
}

// Lists the directory `path` from `offset` on, with each entry's attributes as a lookup of its
// name answers them, so that the kernel needs no lookup per entry (readdirplus). Every entry
// carries the offset of the next: "." is 1, ".." 2, the entry in slot s 3 + s; a listing that
// filled libfuse's buffer goes on from the last offset given. (libfuse 3 passes the
// attributes on only for entries with offsets.)
int do_readdir(const char* path, void* buf, quib_fill_dir_t filler, off_t offset)
{
    if (offset < 1 && filler(buf, ".", nullptr, 1) != 0)
        return 0;
    if (offset < 2 && filler(buf, "..", nullptr, 2) != 0)
        return 0;
    if (offset >= 3 + off_t{TABLE_ENTRIES})
        return 0;
    Resolved_Table own;
    const int rc = quib_resolve_directory(path, false, true, own);
    if (rc == -ENOENT || rc == -ENOTDIR)
        return 0;
    if (rc != 0)
        return rc;
    const auto& entries = own.table->entries;
    for (uint32_t i = 0; i < TABLE_ENTRIES; ++i) {
        const off_t next = 3 + off_t{i};
        if (next <= offset)
            continue;
        const Table_Entry& entry = entries[i];
        char name[NAME_FIELD + 1] = {};
        std::memcpy(name, entry.filename, NAME_FIELD);
        // A free slot is free whatever its name field holds; a name that no path can reach
        // ("." , "..", or one holding '/') is not listed.
        if (entry.entry_kind == ENTRY_EMPTY || name[0] == '\0' || std::strchr(name, '/') ||
            std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        // Only what a lookup of the name finds carries attributes. A lookup takes the first
        // slot of a name: a later slot of the same name (a damaged table) is listed without
        // them, and so is a name longer than a lookup takes (no terminator in its field).
        const bool first =
            std::strlen(name) <= MAX_NAME && find_slot(*own.table, name) == static_cast<int>(i);
        quib_sector_offset pointers[DATA_POINTERS];
        std::memcpy(pointers, entry.data_pointer, sizeof pointers);
        struct stat st {};
        const bool known = first && entry_attributes(&st, static_cast<Table_Entry_Kind>(entry.entry_kind),
                                                     entry.file_size, pointers);
        if (filler(buf, name, known ? &st : nullptr, next) != 0)
            break;
    }
    return 0;
}

// ---------------------------------------------------------------- namespace changes

int do_create(const char* path, Table_Entry_Kind kind)
{
    // The disk controller's results are POSIX's already: EEXIST, ENOSPC, EINVAL for "." and "..".
    return quib_disk_create_entry(path, kind);
}

// Removes the entry `path` names. A file still open lives on in its open handles, which
// libfuse then serves without a path, until the last close frees its space.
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
    return rc == 1 ? -ENOTEMPTY : rc;
}

// Moves `from` to `to`; a file `to` named that is still open lives on in its open handles,
// as at an unlink. With RENAME_NOREPLACE an existing `to` is left alone: -EEXIST (the lock
// keeps the test and the move one step).
int do_rename(const char* from, const char* to, unsigned int flags)
{
    if (flags & RENAME_NOREPLACE) {
        quib_file target{};
        if (int rc = look_up(to, target); rc != -ENOENT)
            return rc == 0 ? -EEXIST : rc;
    }
    return quib_disk_rename_file(from, to);
}

int truncate_handle(quib_file& file, off_t offset)
{
    const time_t rc = quib_disk_truncate_file(&file, offset);
    return rc < 0 ? static_cast<int>(rc) : 0;
}

int do_truncate(const char* path, off_t offset)
{
    quib_file file{};
    if (int rc = look_up(path, file); rc != 0)
        return rc;
    if (file.entry_kind == ENTRY_DIRECTORY)
        return -EISDIR;
    return truncate_handle(file, offset);
}

// ---------------------------------------------------------------- open files

// Registers the looked-up `file` as an open file and stores its key in `fi`: 0 or -errno.
int open_handle(std::unique_ptr<quib_file> file, fuse_file_info* fi)
{
    quib_file* handle = file.get();
    const uint64_t key = reinterpret_cast<uintptr_t>(handle);
    auto& handles = mount_state.handles;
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

int do_release(const char* path, fuse_file_info* fi);

// Opens the file `path` names; with O_TRUNC (which libfuse 3 passes on, where libfuse 2 asks
// for a truncate of its own) it is emptied.
int do_open(const char* path, fuse_file_info* fi)
{
    auto file = std::make_unique<quib_file>();
    if (int rc = look_up(path, *file); rc != 0)
        return rc;
    if (int rc = open_handle(std::move(file), fi); rc != 0)
        return rc;
    if (fi->flags & O_TRUNC) {
        if (int cut = truncate_handle(*handle_of(fi), 0); cut != 0) {
            do_release(path, fi);
            return cut;
        }
    }
    return 0;
}

int do_release(const char*, fuse_file_info* fi)
{
    if (!fi)
        return 0;
    auto& handles = mount_state.handles;
    if (auto it = handles.find(fi->fh); it != handles.end()) {
        quib_disk_close_file(it->second.get());
        handles.erase(it);
    }
    fi->fh = 0;
    return 0;
}

// Creates and opens a file in one request. The creation hands over the new entry's place,
// so the file is opened without looking it up again. A name that exists already (another
// process made it since the kernel looked) is opened as open(2) would: refused with O_EXCL,
// emptied with O_TRUNC.
int do_create_open(const char* path, fuse_file_info* fi)
{
    auto file = std::make_unique<quib_file>();
    const int rc = quib_disk_create_file(path, file.get());
    if (rc == -EEXIST && !(fi->flags & O_EXCL))
        return do_open(path, fi);
    if (rc != 0)
        return rc;
    return open_handle(std::move(file), fi);
}

// The image holds regular files only. A FIFO, socket or device node made as a regular file
// would fail in the kernel (the type differs from the one asked for) and still leave the
// entry behind, so mknod and create refuse such a mode before anything is written.
bool regular_file_mode(mode_t mode) { return (mode & S_IFMT) == 0 || (mode & S_IFMT) == S_IFREG; }

// Narrows a FUSE size to the int the disk controller takes; FUSE never asks for 2 GiB.
int narrow(size_t size) { return size > INT32_MAX ? INT32_MAX : static_cast<int>(size); }

} // namespace

void quib_set_read_only(bool read_only) noexcept { mount_state.read_only = read_only; }

void quib_set_reported_modes(Reported_Modes modes) noexcept { mount_state.modes = modes; }

void quib_init() noexcept
{
    // The daemon goes on holding the lock its parent took before it went into the background.
    quib_disk_mark_lock_holder();
    quib_output_start();
}

int quib_getattr(const char* path, struct stat* stbuf) noexcept
{
    return guarded([&] { return quib_tell_refusal(path, do_getattr(path, stbuf)); });
}

int quib_fgetattr(const char* path, struct stat* stbuf, struct fuse_file_info* fi) noexcept
{
    return guarded(
        [&] { return quib_tell_refusal(path, do_fgetattr(path, stbuf, handle_of(fi))); });
}

int quib_readdir(const char* path, void* buf, quib_fill_dir_t filler, off_t offset_to_next_entry,
                 struct fuse_file_info*) noexcept
{
    return guarded([&] {
        return quib_tell_refusal(path, do_readdir(path, buf, filler, offset_to_next_entry));
    });
}

namespace {

// What the image cannot store at `path`: -EROFS on a read-only mount, as every change;
// otherwise the refusal and its line.
int refuse_unstored(const char* path, Unstored what) noexcept
{
    return mount_state.read_only ? -EROFS : quib_tell_unstored(path, what);
}

} // namespace

int quib_mknod(const char* path, mode_t mode, dev_t) noexcept
{
    if (!regular_file_mode(mode))
        return refuse_unstored(path, Unstored::special_file);
    return changing([&] { return quib_tell_refusal(path, do_create(path, ENTRY_FILE), true); });
}

// The image holds no symbolic links and no second names of a file: refused as FIFOs and
// device nodes are.
int quib_symlink(const char*, const char* path) noexcept
{
    return refuse_unstored(path, Unstored::symbolic_link);
}

int quib_link(const char*, const char* to) noexcept { return refuse_unstored(to, Unstored::hard_link); }

int quib_mkdir(const char* path, mode_t) noexcept
{
    return changing(
        [&] { return quib_tell_refusal(path, do_create(path, ENTRY_DIRECTORY), true); });
}

int quib_unlink(const char* path) noexcept
{
    return changing([&] { return quib_tell_refusal(path, do_unlink(path)); });
}

int quib_rmdir(const char* path) noexcept
{
    return changing([&] { return quib_tell_refusal(path, do_rmdir(path)); });
}

int quib_rename(const char* path, const char* to, unsigned int flags) noexcept
{
    if ((flags & ~RENAME_NOREPLACE) != 0)
        return -EINVAL;
    return changing([&] {
        const int rc = do_rename(path, to, flags);
        // Room is missing at the new name; damage may lie on either path.
        return rc == -ENOSPC ? quib_tell_refusal(to, rc, true) : quib_tell_refusal(path, rc);
    });
}

int quib_chmod(const char* path, mode_t) noexcept
{
    return changing([&] { return exists(path); });
}

int quib_chown(const char* path, uid_t, gid_t) noexcept
{
    return changing([&] { return exists(path); });
}

int quib_truncate(const char* path, off_t offset) noexcept
{
    return changing([&] { return quib_tell_refusal(path, do_truncate(path, offset)); });
}

int quib_ftruncate(const char* path, off_t offset, struct fuse_file_info* fi) noexcept
{
    return changing([&] {
        quib_file* file = handle_of(fi);
        return quib_tell_refusal(path, file ? truncate_handle(*file, offset)
                                            : do_truncate(path, offset));
    });
}

int quib_utimens(const char*, const struct timespec*) noexcept
{
    return mount_state.read_only ? -EROFS : 0;
}

int quib_create(const char* path, mode_t mode, struct fuse_file_info* fi) noexcept
{
    if (!regular_file_mode(mode))
        return refuse_unstored(path, Unstored::special_file);
    return changing([&] { return quib_tell_refusal(path, do_create_open(path, fi), true); });
}

int quib_open(const char* path, struct fuse_file_info* fi) noexcept
{
    if (mount_state.read_only && ((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC)))
        return -EROFS;
    return guarded([&] { return quib_tell_refusal(path, do_open(path, fi)); });
}

int quib_read(const char* path, char* buf, size_t size, off_t offset_to_next_entry,
              struct fuse_file_info* fi) noexcept
{
    return guarded([&] {
        quib_file* file = handle_of(fi);
        if (!file)
            return -EBADF;
        if (offset_to_next_entry < 0)
            return -EINVAL;
        return quib_tell_refusal(
            path, quib_disk_read_data_from_file(file, narrow(size), buf,
                                                static_cast<size_t>(offset_to_next_entry)));
    });
}

int quib_write(const char* path, const char* content, size_t content_length,
               off_t offset_to_next_entry, struct fuse_file_info* file_info) noexcept
{
    return changing([&] {
        quib_file* file = handle_of(file_info);
        if (!file)
            return -EBADF;
        if (offset_to_next_entry < 0)
            return -EINVAL;
        return quib_tell_refusal(
            path, quib_disk_write_data_to_file(file, narrow(content_length), content,
                                               static_cast<size_t>(offset_to_next_entry)));
    });
}

int quib_statfs(const char*, struct statvfs* st) noexcept
{
    return guarded([&] { return do_statfs(st); });
}

int quib_release(const char* path, struct fuse_file_info* fi) noexcept
{
    return guarded([&] { return do_release(path, fi); });
}

int quib_fsync(const char* path, int, struct fuse_file_info*) noexcept
{
    return guarded([&] { return quib_tell_refusal(path, quib_disk_sync()); });
}
