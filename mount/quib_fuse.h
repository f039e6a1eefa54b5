// The FUSE front end: the callbacks that serve a mounted image, and the operation table.
// The callbacks take libfuse 2's arguments; mount/fuse_binding.cpp fills the table of the
// libfuse the program is built with (3, or 2 at API 29) from them. A file removed or replaced
// while open is served by its handle: the callbacks that take one (fgetattr, ftruncate, read,
// write, fsync, release, and chmod, chown and utimens of an open file) then get a null path.
#pragma once

#include <fuse.h>
#include <sys/types.h>

#include "mount/access.h"

// The program's one operation table (mount/fuse_binding.cpp).
extern const fuse_operations quib_oper;

// Receives one name of a listing and, where given, its attributes: 0 to go on, 1 when the
// listing's buffer is full.
using quib_fill_dir_t = int (*)(void* buf, const char* name, const struct stat* stbuf, off_t off);

// Makes every callback that would change the image answer -EROFS (a mount with -o ro).
void quib_set_read_only(bool read_only) noexcept;
// The permission bits every file and every directory reports (the root included).
void quib_set_reported_modes(Reported_Modes modes) noexcept;

// The mount begins (in the process that serves it): starts what runs beside the requests.
void quib_init() noexcept;
// Every callback answers 0, a byte count or a negated errno value.
int quib_getattr(const char* path, struct stat* stbuf) noexcept;
int quib_fgetattr(const char* path, struct stat* stbuf, struct fuse_file_info* fi) noexcept;
// Lists `path` with every entry's attributes, as a lookup of it answers them (so that the
// kernel needs no lookup per entry: readdirplus).
int quib_readdir(const char* path, void* buf, quib_fill_dir_t filler, off_t offset_to_next_entry,
                 struct fuse_file_info* fi) noexcept;
int quib_mknod(const char* path, mode_t mode, dev_t device) noexcept;
// Symbolic links, hard links and special files (mknod, create with another type) are
// refused with EPERM and a line naming what the format does not store.
int quib_symlink(const char* target, const char* path) noexcept;
int quib_link(const char* path, const char* to) noexcept;
int quib_mkdir(const char* path, mode_t mode) noexcept;
int quib_unlink(const char* path) noexcept;
int quib_rmdir(const char* path) noexcept;
// rename(2); `flags` as renameat2(2) takes them: RENAME_NOREPLACE is served (-EEXIST when
// `to` exists); RENAME_EXCHANGE, RENAME_WHITEOUT and every other flag answer -EINVAL.
int quib_rename(const char* path, const char* to, unsigned int flags = 0) noexcept;
// The image stores no modes or owners: both are accepted and change nothing. Under
// default_permissions the kernel lets only the owner reported and root reach them.
int quib_chmod(const char* path, mode_t mode) noexcept;
int quib_chown(const char* path, uid_t uid, gid_t gid) noexcept;
int quib_truncate(const char* path, off_t offset) noexcept;
int quib_ftruncate(const char* path, off_t offset, struct fuse_file_info* fi) noexcept;
// The image stores no times either: accepted, changing nothing.
int quib_utimens(const char* path, const struct timespec tv[2]) noexcept;
// Creates the regular file `path` and opens it (open(2) with O_CREAT): -EEXIST with O_EXCL
// when it exists, else an existing file is opened (emptied with O_TRUNC); -EPERM for
// another type of file; the creation's errors.
int quib_create(const char* path, mode_t mode, struct fuse_file_info* fi) noexcept;
int quib_open(const char* path, struct fuse_file_info* fi) noexcept;
int quib_read(const char* path, char* buf, size_t size, off_t offset_to_next_entry,
              struct fuse_file_info* fi) noexcept;
int quib_write(const char* path, const char* content, size_t content_length,
               off_t offset_to_next_entry, struct fuse_file_info* file_info) noexcept;
// Block size 4096; total, free and available blocks from the partition's extent and its
// allocation counter (with reuse, freed space counts as free); names up to 255 bytes; no
// inode figures (the format has no inodes).
int quib_statfs(const char* path, struct statvfs* st) noexcept;
int quib_release(const char* path, struct fuse_file_info* fi) noexcept;
int quib_fsync(const char* path, int datasync, struct fuse_file_info* fi) noexcept;

// The program entry (mount/program.cpp): parses the command line, opens and loads the image,
// runs FUSE. Returns the exit status: 0, or 1 with "quibfs: IMAGE: reason" on stderr.
int quib_main(int argc, char* argv[]);
