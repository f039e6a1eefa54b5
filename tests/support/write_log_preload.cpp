// A preloaded library that logs every change a program makes to the files of one folder, in
// order: opens, writes (with their bytes), truncations, fallocate(2) calls (holes punched,
// ranges zeroed), syncs, renames and unlinks. The log
// lets a test put those files back as they stood after any prefix of the changes, as a power
// cut would leave them. QUIB_WRITE_LOG names the log file, QUIB_WRITE_LOG_DIR the folder.
// Record layout: tests/support/write_log.h.

// Both the plain and the 64-bit names of each call are defined here, so the headers must not
// rename the plain ones.
#undef _FILE_OFFSET_BITS
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "tests/support/write_log.h"

namespace {

using quib_test::Log_Record;
using quib_test::Log_Type;

// Stands in front of the C library's file calls by defining functions of the same names. Each call
// is passed to the real function, found with RTLD_NEXT so that a wrapper does not find itself, and
// a change that succeeded is appended to the log. Opening a file in the folder marks its
// descriptor in `tracked`, closing it clears the mark, and the calls that take a descriptor log
// only marked ones. One lock covers both the real call and its record, so the log of a process
// keeps the order in which its changes happened.
template <typename F>
F real(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// A function-local static, so that it exists even if another library opens a file before this
// library's own globals are set up. Recursive, so that a thread inside one wrapper can enter
// another without blocking itself.
std::recursive_mutex& lock()
{
    static std::recursive_mutex m;
    return m;
}

// Descriptors from this number up are passed through but not logged. The table is read and changed
// under lock().
constexpr int MAX_FD = 65536;
bool tracked[MAX_FD];

// The folder whose files are logged, with a trailing slash; empty when logging is off.
const std::string& folder()
{
    // Read once, at first use; later changes of the variable have no effect. The slash added keeps
    // a sibling out: with folder /tmp/x, the path /tmp/xy/a.img does not match.
    static const std::string dir = [] {
        const char* d = getenv("QUIB_WRITE_LOG_DIR");
        return d && *d ? std::string(d) + "/" : std::string();
    }();
    return dir;
}

int log_fd()
{
    // Opened once, through the real open, so the log itself is not tracked. O_APPEND lets several
    // processes add to one log, and O_CLOEXEC makes a program started by exec open its own
    // descriptor.
    static const int fd = [] {
        const char* p = getenv("QUIB_WRITE_LOG");
        if (!p || folder().empty())
            return -1;
        using Open = int (*)(const char*, int, ...);
        return real<Open>("open")(p, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    }();
    return fd;
}

// The path relative to the logged folder, or empty when it lies outside it.
std::string inside(const char* path)
{
    if (!path || folder().empty())
        return {};
    std::string full = path;
    if (full.empty())
        return {};
    // The folder is compared as text, so a relative path is first joined to the current directory.
    if (full[0] != '/') {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd))
            return {};
        full = std::string(cwd) + "/" + full;
    }
    if (full.compare(0, folder().size(), folder()) != 0)
        return {};
    return full.substr(folder().size());
}

// Writes one record; does nothing when logging is off. The PID is asked for each time because a
// forked child keeps this library's state but has another PID.
void emit(Log_Type type, int fd, uint64_t offset, const void* data, uint64_t length,
          uint32_t flags = 0)
{
    const int out = log_fd();
    if (out < 0)
        return;
    Log_Record r{};
    r.type = static_cast<uint32_t>(type);
    r.pid = static_cast<uint32_t>(getpid());
    r.fd = fd;
    r.flags = flags;
    r.offset = offset;
    r.length = length;
    // Header and payload go out in one appending call, so that a record of another process does
    // not land between them.
    iovec parts[2] = {{&r, sizeof r}, {const_cast<void*>(data), static_cast<size_t>(length)}};
    using Writev = ssize_t (*)(int, const iovec*, int);
    static const Writev w = real<Writev>("writev");
    // Without a payload only the header is passed, and `data` may be null.
    w(out, parts, length ? 2 : 1);
}

bool is_tracked(int fd) { return fd >= 0 && fd < MAX_FD && tracked[fd]; }

// Returns `fd` unchanged, so that the open wrappers can pass it straight on. A failed open (-1)
// leaves before the table is indexed.
int after_open(int fd, const char* path, int flags)
{
    if (fd < 0 || fd >= MAX_FD)
        return fd;
    const std::string rel = inside(path);
    // Set to false as well as true: a number reused for a file outside the folder must not keep an
    // old mark.
    tracked[fd] = !rel.empty();
    if (tracked[fd])
        emit(Log_Type::open, fd, 0, rel.c_str(), rel.size(), static_cast<uint32_t>(flags));
    return fd;
}

using Open = int (*)(const char*, int, ...);
using Openat = int (*)(int, const char*, int, ...);

// `name` selects the real symbol, so a call to open64 reaches the real open64. The mode is always
// passed on; the real call ignores it when nothing is created.
int do_open(const char* name, const char* path, int flags, mode_t mode)
{
    std::lock_guard g(lock());
    return after_open(real<Open>(name)(path, flags, mode), path, flags);
}

int do_openat(const char* name, int dirfd, const char* path, int flags, mode_t mode)
{
    std::lock_guard g(lock());
    const int fd = real<Openat>(name)(dirfd, path, flags, mode);
    if (dirfd != AT_FDCWD && path && path[0] != '/')
        return fd; // not looked up from a path: never one of the logged files here
    return after_open(fd, path, flags);
}

mode_t mode_of(int flags, va_list ap)
{
    return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

// Logs the bytes the real call accepted, not those it was offered. With parts of 4 and 6 bytes and
// `done` 7, it takes 4 from the first and 3 from the second. A failed or empty write leaves no
// record.
void logged_write(int fd, uint64_t offset, const iovec* parts, int count, ssize_t done)
{
    if (done <= 0 || !is_tracked(fd))
        return;
    std::string bytes;
    for (int i = 0; i < count && bytes.size() < static_cast<size_t>(done); ++i)
        bytes.append(static_cast<const char*>(parts[i].iov_base),
                     std::min(parts[i].iov_len, static_cast<size_t>(done) - bytes.size()));
    emit(Log_Type::write, fd, offset, bytes.data(), bytes.size());
}

uint64_t position_of(int fd)
{
    using Lseek = off_t (*)(int, off_t, int);
    // Moving by 0 from the current position only reports it.
    const off_t at = real<Lseek>("lseek")(fd, 0, SEEK_CUR);
    return at < 0 ? 0 : static_cast<uint64_t>(at);
}

int do_sync(const char* name, int fd)
{
    std::lock_guard g(lock());
    using Sync = int (*)(int);
    const int rc = real<Sync>(name)(fd);
    // Logged only after success, so a sync record stands behind the writes that it covers.
    if (rc == 0 && is_tracked(fd))
        emit(Log_Type::sync, fd, 0, nullptr, 0);
    return rc;
}

// `Off` is the offset type of the symbol called, so that the function pointer matches the real
// signature.
template <typename Off>
int do_fallocate(const char* name, int fd, int mode, Off offset, Off length)
{
    std::lock_guard g(lock());
    using Fallocate = int (*)(int, int, Off, Off);
    const int rc = real<Fallocate>(name)(fd, mode, offset, length);
    if (rc == 0 && is_tracked(fd) && offset >= 0 && length > 0) {
        // The record's offset field already holds the position, so the length travels as the
        // 8-byte payload that Log_Event::range reads back.
        const uint64_t range = static_cast<uint64_t>(length);
        emit(Log_Type::allocate, fd, static_cast<uint64_t>(offset), &range, sizeof range,
             static_cast<uint32_t>(mode));
    }
    return rc;
}

} // namespace

extern "C" {

int open(const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_of(flags, ap);
    va_end(ap);
    return do_open("open", path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_of(flags, ap);
    va_end(ap);
    return do_open("open64", path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_of(flags, ap);
    va_end(ap);
    return do_openat("openat", dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_of(flags, ap);
    va_end(ap);
    return do_openat("openat64", dirfd, path, flags, mode);
}

int close(int fd)
{
    std::lock_guard g(lock());
    // Logged whatever the real close returns, as Linux gives up the number even when it reports an
    // error such as EIO.
    if (is_tracked(fd)) {
        tracked[fd] = false;
        emit(Log_Type::close, fd, 0, nullptr, 0);
    }
    using Close = int (*)(int);
    return real<Close>("close")(fd);
}

ssize_t pwrite(int fd, const void* data, size_t count, off_t offset)
{
    std::lock_guard g(lock());
    using Pwrite = ssize_t (*)(int, const void*, size_t, off_t);
    const ssize_t n = real<Pwrite>("pwrite")(fd, data, count, offset);
    const iovec part{const_cast<void*>(data), count};
    // A negative offset does no harm in this cast: the real call has then failed, and logged_write
    // returns on `n` before using it.
    logged_write(fd, static_cast<uint64_t>(offset), &part, 1, n);
    return n;
}

ssize_t pwrite64(int fd, const void* data, size_t count, off_t offset)
{
    return pwrite(fd, data, count, offset);
}

ssize_t pwritev(int fd, const iovec* parts, int count, off_t offset)
{
    std::lock_guard g(lock());
    using Pwritev = ssize_t (*)(int, const iovec*, int, off_t);
    const ssize_t n = real<Pwritev>("pwritev")(fd, parts, count, offset);
    logged_write(fd, static_cast<uint64_t>(offset), parts, count, n);
    return n;
}

ssize_t pwritev64(int fd, const iovec* parts, int count, off_t offset)
{
    return pwritev(fd, parts, count, offset);
}

ssize_t write(int fd, const void* data, size_t count)
{
    std::lock_guard g(lock());
    // Asked before the real write, which moves the position. Untracked descriptors are spared the
    // extra system call.
    const uint64_t at = is_tracked(fd) ? position_of(fd) : 0;
    using Write = ssize_t (*)(int, const void*, size_t);
    const ssize_t n = real<Write>("write")(fd, data, count);
    const iovec part{const_cast<void*>(data), count};
    logged_write(fd, at, &part, 1, n);
    return n;
}

ssize_t writev(int fd, const iovec* parts, int count)
{
    std::lock_guard g(lock());
    const uint64_t at = is_tracked(fd) ? position_of(fd) : 0;
    using Writev = ssize_t (*)(int, const iovec*, int);
    const ssize_t n = real<Writev>("writev")(fd, parts, count);
    logged_write(fd, at, parts, count, n);
    return n;
}

int ftruncate(int fd, off_t length)
{
    std::lock_guard g(lock());
    using Ftruncate = int (*)(int, off_t);
    const int rc = real<Ftruncate>("ftruncate")(fd, length);
    // The new length goes into the offset field; there is no payload.
    if (rc == 0 && is_tracked(fd))
        emit(Log_Type::truncate, fd, static_cast<uint64_t>(length), nullptr, 0);
    return rc;
}

int ftruncate64(int fd, off_t length) { return ftruncate(fd, length); }

// glibc's fallocate64 is its own symbol on some targets and an alias on others: both are
// caught, each calling its own real function.
int fallocate(int fd, int mode, off_t offset, off_t length)
{
    return do_fallocate("fallocate", fd, mode, offset, length);
}

int fallocate64(int fd, int mode, off64_t offset, off64_t length)
{
    return do_fallocate("fallocate64", fd, mode, offset, length);
}

int fsync(int fd) { return do_sync("fsync", fd); }

int fdatasync(int fd) { return do_sync("fdatasync", fd); }

int rename(const char* from, const char* to)
{
    std::lock_guard g(lock());
    using Rename = int (*)(const char*, const char*);
    const int rc = real<Rename>("rename")(from, to);
    const std::string a = inside(from), b = inside(to);
    // One side inside the folder is enough. A file moved out is logged with an empty new name,
    // which makes the replay drop the old one.
    if (rc == 0 && (!a.empty() || !b.empty())) {
        // The size has to come from the string, as the zero byte is part of the payload: x.tmp to
        // x.img gives 5 + 1 + 5 = 11 bytes.
        const std::string both = a + '\0' + b;
        emit(Log_Type::rename, -1, 0, both.data(), both.size());
    }
    return rc;
}

int unlink(const char* path)
{
    std::lock_guard g(lock());
    using Unlink = int (*)(const char*);
    const int rc = real<Unlink>("unlink")(path);
    const std::string rel = inside(path);
    // Marks in `tracked` stay as they are, so writes through a descriptor still open on the
    // removed file continue to be logged.
    if (rc == 0 && !rel.empty())
        emit(Log_Type::unlink, -1, 0, rel.data(), rel.size());
    return rc;
}

} // extern "C"
