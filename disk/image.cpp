// Image access: the image file, the sector transfers and loading (mounting) an image.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "disk/internal.h"

namespace {
// Images made in this process: each takes the next number as its id.
uint64_t images_made = 0;
} // namespace

Quib_Image::Quib_Image() : id(++images_made) {}

// The loaded image; closing it stands a new, empty one in its place.
Quib_Image quib_detail::current_image;
std::unique_ptr<Image_File>& disk = quib_detail::current_image.file;
partition_control& p_control = quib_detail::current_image.control;
time_t& timestamp_loading = quib_detail::current_image.loaded_at;

void quib_disk_switch_image(Quib_Image& other) { std::swap(quib_detail::current_image, other); }

std::unique_ptr<Image_File> Image_File::open(const char* path, int flags, mode_t mode)
{
    // Without O_NOATIME, a read after any write updates the image's access time: a change of
    // its inode for every request that reads. Only the file's owner (or root) may ask for it.
    int fd = ::open(path, flags | O_CLOEXEC | O_NOATIME, mode);
    if (fd < 0 && errno == EPERM)
        fd = ::open(path, flags | O_CLOEXEC, mode);
    if (fd < 0)
        return nullptr;
    return std::unique_ptr<Image_File>(new Image_File(fd, (flags & O_ACCMODE) != O_RDONLY));
}

std::unique_ptr<Image_File> Image_File::adopt(int fd, bool writable)
{
    return std::unique_ptr<Image_File>(new Image_File(fd, writable));
}

namespace {

// The byte a holder of the image's lock marks with a POSIX record lock, far past the end of
// any image: programs that lock byte ranges of an image (an emulator, say) never meet it.
constexpr off_t HOLDER_MARK = off_t{1} << 62;

// The holder of the lock last refused, when the system named one; 0 when it did not.
pid_t refused_by = 0;

// A text file of /proc, closed when it goes out of scope.
using Text_File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;
Text_File open_text(const char* path) { return Text_File(std::fopen(path, "re"), std::fclose); }

// The PID of the flock lock that `line` of /proc/locks (or a "lock:" line of a descriptor's
// fdinfo, without its label) states on the file `st`, or 0. Such a line reads
// "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; the lines of waiting requests carry "->"
// and give none.
pid_t flock_pid(const char* line, const struct stat& st)
{
    char kind[16];
    long pid = 0;
    unsigned dev_major = 0, dev_minor = 0;
    unsigned long long ino = 0;
    if (std::sscanf(line, "%*d: %15s %*s %*s %ld %x:%x:%llu", kind, &pid, &dev_major, &dev_minor,
                    &ino) != 5 ||
        std::strcmp(kind, "FLOCK") != 0 || pid <= 0 || dev_major != major(st.st_dev) ||
        dev_minor != minor(st.st_dev) || ino != st.st_ino)
        return 0;
    return static_cast<pid_t>(pid);
}

// Whether one of the descriptors of the process `pid` holds an flock lock on the file `st`:
// its fdinfo lists the lock. The PID that /proc/locks gives for an flock lock is the one of
// the process that took it, which may have ended since (a daemon's parent) and its PID gone
// to another process. Only the text of /proc is read: no file of the process is reached.
bool holds_flock(pid_t pid, const struct stat& st)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/fdinfo";
    const std::unique_ptr<DIR, int (*)(DIR*)> fds(::opendir(dir.c_str()), ::closedir);
    if (!fds)
        return false;
    while (const dirent* d = ::readdir(fds.get())) {
        if (d->d_name[0] == '.')
            continue;
        const Text_File info = open_text((dir + "/" + d->d_name).c_str());
        if (!info)
            continue;
        static constexpr std::string_view LABEL = "lock:";
        char line[256];
        while (std::fgets(line, sizeof line, info.get()))
            if (std::string_view(line).starts_with(LABEL) && flock_pid(line + LABEL.size(), st) > 0)
                return true;
    }
    return false;
}

// The PID of a process holding the lock of the file open as `fd`, or 0 when the system does
// not say: the holder's mark, else an flock lock in /proc/locks whose process still holds it.
pid_t lock_holder(int fd)
{
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = HOLDER_MARK;
    probe.l_len = 1;
    if (::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK && probe.l_pid > 0)
        return probe.l_pid;
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return 0;
    const Text_File locks = open_text("/proc/locks");
    if (!locks)
        return 0;
    char line[256];
    while (std::fgets(line, sizeof line, locks.get()))
        if (const pid_t pid = flock_pid(line, st); pid > 0 && holds_flock(pid, st))
            return pid;
    return 0;
}

} // namespace

int Image_File::lock(Image_Lock kind)
{
    if (kind == Image_Lock::none)
        return 0;
    while (::flock(fd_, (kind == Image_Lock::shared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return -errno;
        refused_by = lock_holder(fd_);
        return -EWOULDBLOCK;
    }
    lock_ = kind;
    mark_holder();
    return 0;
}

void Image_File::mark_holder()
{
    if (lock_ == Image_Lock::none)
        return;
    // A read lock: several holders of a shared lock mark the byte together. The mark only
    // names a holder; should the file system refuse it, no PID is named.
    struct flock mark {};
    mark.l_type = F_RDLCK;
    mark.l_whence = SEEK_SET;
    mark.l_start = HOLDER_MARK;
    mark.l_len = 1;
    (void)::fcntl(fd_, F_SETLK, &mark);
}

Image_File::~Image_File() { ::close(fd_); }

void Image_File::read_around(uint64_t position, uint64_t count)
{
    if (count == 0 || position > UINT64_MAX - count)
        return;
    const uint64_t last = (position + count - 1) / READ_AROUND;
    for (uint64_t w = position / READ_AROUND; w <= last && w < MAX_WINDOWS; ++w) {
        if (w < read_around_asked_.size() && read_around_asked_[w])
            continue;
        if (w >= read_around_asked_.size())
            read_around_asked_.resize(w + 1);
        read_around_asked_[w] = true;
        // Advice only: the read that follows is right whatever comes of it.
        ::posix_fadvise(fd_, static_cast<off_t>(w * READ_AROUND),
                        static_cast<off_t>(READ_AROUND), POSIX_FADV_WILLNEED);
    }
}

int64_t Image_File::read_at(uint64_t position, std::span<std::byte> out)
{
    ++counts_.reads;
    counts_.bytes_read += out.size();
    read_around(position, out.size());
    size_t done = 0;
    while (done < out.size()) {
        if (position + done > static_cast<uint64_t>(INT64_MAX))
            break;
        ssize_t n = ::pread(fd_, out.data() + done, out.size() - done,
                            static_cast<off_t>(position + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    std::memset(out.data() + done, 0, out.size() - done);
    return static_cast<int64_t>(done);
}

int64_t Image_File::read_table_at(uint64_t position, std::span<std::byte> out)
{
    if (tables_.fetch(position, out)) {
        ++counts_.cached_reads;
        return static_cast<int64_t>(out.size());
    }
    // Only a whole table is kept: one that runs past the end of the file answers short
    // every time.
    const int64_t n = read_at(position, out);
    if (n == static_cast<int64_t>(out.size()))
        tables_.keep(position, out);
    return n;
}

int64_t Image_File::read_held_at(uint64_t position, std::span<std::byte> out)
{
    if (tables_.fetch(position, out)) {
        ++counts_.cached_reads;
        return static_cast<int64_t>(out.size());
    }
    return read_at(position, out);
}

int64_t Image_File::write_at(uint64_t position, std::span<const std::byte> in)
{
    if (!writable_) {
        errno = EROFS;
        return -1;
    }
    ++counts_.writes;
    counts_.bytes_written += in.size();
    if (position > write_limit_ || in.size() > write_limit_ - position) {
        errno = EIO;
        return -1;
    }
    if (!write_all(position, in.data(), in.size())) {
        tables_.forget(position, in.size());
        return -1;
    }
    tables_.write_through(position, in);
    return static_cast<int64_t>(in.size());
}

bool Image_File::write_all(uint64_t position, const std::byte* in, size_t count)
{
    note_data(position, count);
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::pwrite(fd_, in + done, count - done, static_cast<off_t>(position + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

int64_t Image_File::write_gather_at(uint64_t position, std::span<const iovec> parts)
{
    if (!writable_) {
        errno = EROFS;
        return -1;
    }
    size_t total = 0;
    for (const iovec& part : parts)
        total += part.iov_len;
    ++counts_.writes;
    counts_.bytes_written += total;
    if (position > write_limit_ || total > write_limit_ - position || parts.size() > IOV_MAX) {
        errno = EIO;
        return -1;
    }
    note_data(position, total);
    ssize_t n;
    do {
        n = ::pwritev(fd_, parts.data(), static_cast<int>(parts.size()),
                      static_cast<off_t>(position));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        tables_.forget(position, total);
        return -1;
    }
    // A short transfer is finished part by part.
    size_t skip = static_cast<size_t>(n);
    uint64_t at = position + skip;
    for (const iovec& part : parts) {
        if (skip >= part.iov_len) {
            skip -= part.iov_len;
            continue;
        }
        const size_t left = part.iov_len - skip;
        if (!write_all(at, static_cast<const std::byte*>(part.iov_base) + skip, left)) {
            tables_.forget(position, total);
            return -1;
        }
        at += left;
        skip = 0;
    }
    at = position;
    for (const iovec& part : parts) {
        tables_.write_through(at, {static_cast<const std::byte*>(part.iov_base), part.iov_len});
        at += part.iov_len;
    }
    return static_cast<int64_t>(total);
}

bool Image_File::is_hole(uint64_t position, uint64_t count)
{
    if (position > static_cast<uint64_t>(INT64_MAX) ||
        count > static_cast<uint64_t>(INT64_MAX) - position)
        return false;
    if (lock_ == Image_Lock::exclusive && position >= no_data_from_)
        return true;
    const off_t data = ::lseek(fd_, static_cast<off_t>(position), SEEK_DATA);
    if (data < 0) {
        // No data from `position` to the end of the file.
        if (errno != ENXIO)
            return false;
        if (lock_ == Image_Lock::exclusive)
            no_data_from_ = std::min(no_data_from_, position);
        return true;
    }
    return static_cast<uint64_t>(data) >= position + count;
}

int64_t Image_File::clear_table_at(uint64_t position)
{
    static const std::byte zeros[DIRECTORY_SIZE] = {};
    if (writable_ && position <= write_limit_ && DIRECTORY_SIZE <= write_limit_ - position &&
        is_hole(position, DIRECTORY_SIZE)) {
        // A hole reads as zeros already: the table is held as such, and nothing is written.
        tables_.keep(position, zeros);
        return 0;
    }
    const int64_t n = write_at(position, zeros);
    if (n == static_cast<int64_t>(DIRECTORY_SIZE))
        tables_.keep(position, zeros);
    return n;
}

int64_t Image_File::size() const
{
    struct stat st {};
    if (::fstat(fd_, &st) != 0)
        return -1;
    return st.st_size;
}

int Image_File::resize(uint64_t bytes)
{
    if (bytes > static_cast<uint64_t>(INT64_MAX))
        return -EFBIG;
    // Bytes past the end read as zeros, and a held table may hold such zeros.
    tables_.clear();
    no_data_from_ = UINT64_MAX;
    return ::ftruncate(fd_, static_cast<off_t>(bytes)) == 0 ? 0 : -errno;
}

int Image_File::sync() { return ::fdatasync(fd_) == 0 ? 0 : -errno; }

int Image_File::zero_range(uint64_t position, uint64_t bytes)
{
    if (!writable_)
        return -EROFS;
    if (bytes == 0)
        return 0;
    ++counts_.writes;
    counts_.bytes_written += bytes;
    if (position > write_limit_ || bytes > write_limit_ - position ||
        position > static_cast<uint64_t>(INT64_MAX) || bytes > static_cast<uint64_t>(INT64_MAX))
        return -EIO;
    tables_.forget(position, bytes);
    int rc;
    do {
        rc = ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                         static_cast<off_t>(position), static_cast<off_t>(bytes));
    } while (rc != 0 && errno == EINTR);
    if (rc == 0)
        return 0;
    if (errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL)
        return -errno;
    // A file system without holes gets the zeros written.
    static const std::byte zeros[64 * 1024] = {};
    for (uint64_t done = 0; done < bytes;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof zeros, bytes - done));
        if (!write_all(position + done, zeros, n))
            return errno ? -errno : -EIO;
        done += n;
    }
    return 0;
}

int quib_disk_open_image(const char* path, Image_Access access, Image_Lock lock)
{
    // Compaction replaces an image by renaming a new file over it: a lock won on the file it
    // replaced guards nothing, so the path is opened again until the lock is on the file
    // that the path names.
    for (int attempt = 0;; ++attempt) {
        // O_NONBLOCK: a FIFO opened for reading would wait for a writer, for ever.
        auto image = Image_File::open(
            path, (access == Image_Access::read_only ? O_RDONLY : O_RDWR) | O_NONBLOCK);
        if (!image)
            return -errno;
        // A directory opens for reading; it is no image, and says so as a write open would.
        struct stat st {};
        if (::fstat(image->fd(), &st) != 0)
            return -errno;
        if (S_ISDIR(st.st_mode))
            return -EISDIR;
        // A FIFO, socket or character device has no sectors to find again.
        if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))
            return -ESPIPE;
        const int status = ::fcntl(image->fd(), F_GETFL);
        if (status < 0 || ::fcntl(image->fd(), F_SETFL, status & ~O_NONBLOCK) != 0)
            return -errno;
        if (lock != Image_Lock::none) {
            if (int rc = image->lock(lock); rc != 0)
                return rc;
            struct stat held {}, named {};
            if (attempt < 8 && ::fstat(image->fd(), &held) == 0 && ::stat(path, &named) == 0 &&
                (held.st_dev != named.st_dev || held.st_ino != named.st_ino))
                continue;
        }
        disk = std::move(image);
        quib_detail::current_image.path = path;
        return 0;
    }
}

std::string quib_disk_open_refusal(int rc)
{
    if (rc == -EWOULDBLOCK)
        return "in use by another process" +
               (refused_by > 0 ? " (PID " + std::to_string(refused_by) + ")" : std::string());
    if (rc == -ESPIPE)
        return "not a regular file or block device";
    return std::strerror(-rc);
}

const char* quib_read_only_way = "Mount it read-only with -o ro";

std::string quib_disk_damage_way_out()
{
    return ". " + std::string(quib_read_only_way) +
           ", or mend it first with `volume_prep_tool check --repair " +
           quib_detail::current_image.path + "`";
}

void quib_disk_mark_lock_holder()
{
    if (disk)
        disk->mark_holder();
}

namespace {

constexpr uint64_t MAX_INDEX = UINT64_MAX / SECTOR_SIZE;

// Byte position and count of a transfer; false when they cannot be formed in 64 bits.
bool transfer_span(quib_sector_offset index, uint32_t number_sectors, int offset,
                   uint64_t& position, size_t& count)
{
    uint64_t total = uint64_t{number_sectors} * SECTOR_SIZE;
    if (offset < 0 || static_cast<uint64_t>(offset) > total || index > MAX_INDEX)
        return false;
    position = index * SECTOR_SIZE + static_cast<uint64_t>(offset);
    count = static_cast<size_t>(total - static_cast<uint64_t>(offset));
    return position >= index * SECTOR_SIZE && count <= INT32_MAX;
}

int write_span(quib_sector_offset index, uint32_t number_sectors, const void* data, int offset)
{
    uint64_t position;
    size_t count;
    if (!disk || !transfer_span(index, number_sectors, offset, position, count))
        return -1;
    return static_cast<int>(
        disk->write_at(position, {static_cast<const std::byte*>(data), count}));
}

// How a read goes: straight from the file, through the table cache keeping what it reads, or
// through it keeping nothing.
enum class Read_Via { file, table_cache, held_tables };

int read_span(quib_sector_offset index, uint32_t number_sectors, void* data, int offset,
              Read_Via via = Read_Via::file)
{
    uint64_t position;
    size_t count;
    if (!disk || !transfer_span(index, number_sectors, offset, position, count))
        return -1;
    const std::span<std::byte> out(static_cast<std::byte*>(data), count);
    switch (via) {
    case Read_Via::table_cache:
        return static_cast<int>(disk->read_table_at(position, out));
    case Read_Via::held_tables:
        return static_cast<int>(disk->read_held_at(position, out));
    case Read_Via::file:
        break;
    }
    return static_cast<int>(disk->read_at(position, out));
}

} // namespace

int write_data_to_disk(quib_sector_offset index, uint32_t number_sectors, const void* data_to_write)
{
    return write_span(index, number_sectors, data_to_write, 0);
}

int read_data_from_disk(quib_sector_offset index, uint32_t number_sectors, void* data_buffer)
{
    return read_span(index, number_sectors, data_buffer, 0);
}

int read_table_from_disk(quib_sector_offset index, Directory_Table& table)
{
    return read_span(index, TABLE_SECTORS, &table, 0, Read_Via::table_cache);
}

int clear_table_on_disk(quib_sector_offset index)
{
    uint64_t position;
    size_t count;
    if (!disk || !transfer_span(index, TABLE_SECTORS, 0, position, count))
        return -1;
    return static_cast<int>(disk->clear_table_at(position));
}

int write_data_to_disk_gather(quib_sector_offset index, std::span<const iovec> parts)
{
    uint64_t position;
    size_t count = 0;
    for (const iovec& part : parts)
        count += part.iov_len;
    if (!disk || count % SECTOR_SIZE != 0 || count / SECTOR_SIZE > UINT32_MAX ||
        !transfer_span(index, static_cast<uint32_t>(count / SECTOR_SIZE), 0, position, count))
        return -1;
    return static_cast<int>(disk->write_gather_at(position, parts));
}

int write_data_to_disk_off(quib_sector_offset index, uint32_t number_sectors,
                           const void* data_to_write, int offset)
{
    return write_span(index, number_sectors, data_to_write, offset);
}

int read_data_from_disk_off(quib_sector_offset index, uint32_t number_sectors,
                            void* data_to_write, int offset)
{
    return read_span(index, number_sectors, data_to_write, offset);
}

void quib_disk_read_ahead(uint64_t max_bytes)
{
    if (!disk)
        return;
    const FSCI& f = p_control.fsci;
    const quib_sector_offset from = p_control.fsci_sector;
    if (f.next_free_sector <= from || from > MAX_INDEX)
        return;
    const uint64_t sectors = std::min(f.next_free_sector - from, MAX_INDEX - from);
    disk->read_around(from * SECTOR_SIZE, std::min(sectors * SECTOR_SIZE, max_bytes));
}

int quib_disk_sync()
{
    if (!disk)
        return -EBADF;
    const int rc = disk->sync();
    if (rc == 0)
        quib_detail::sync_happened();
    return rc;
}

void quib_disk_close_image()
{
    // Destroys the image's state whole, and stands a new, empty one in its place.
    quib_detail::current_image = Quib_Image{};
}

namespace {

int refuse(std::string* problem, int code, const std::string& why)
{
    if (problem)
        *problem = why;
    return code;
}

// How a refusal begins: a file that is no image of this format, or one that is but
// contradicts itself. quibfs and volume_prep_tool print these reasons as they are.
const std::string NOT_QUIB = "not a QUIB image: ";
const std::string DAMAGED = "damaged: ";

// True when [a, a+an) and [b, b+bn) share a sector.
bool overlaps(uint64_t a, uint64_t an, uint64_t b, uint64_t bn)
{
    return an > 0 && bn > 0 && a < b + bn && b < a + an;
}

} // namespace

uint64_t quib_recorded_length(const FSCI& fsci, uint64_t image_sectors)
{
    // Formatting records whole MiB in both fields; a length that large is not a cut image.
    const uint64_t last = fsci.last_sector_index_on_partition;
    const bool cut = last == fsci.maximum_sectors_on_disk && last > image_sectors &&
                     last % VBR_AREA_SECTORS == 0 && last <= (uint64_t{1} << 32);
    return cut ? last : 0;
}

int quib_disk_load_disk(std::string* problem)
{
    timestamp_loading = time(nullptr);
    quib_detail::durability_image_loaded();
    if (!disk)
        return refuse(problem, -EBADF, std::strerror(EBADF));
    const int64_t file_size = disk->size();
    if (file_size < 0)
        return refuse(problem, -EIO, std::string("cannot size the image: ") + std::strerror(errno));
    const uint64_t file_sectors = static_cast<uint64_t>(file_size) / SECTOR_SIZE;

    Master_Boot_record mbr{};
    if (read_data_from_disk(0, 1, &mbr) < 0)
        return refuse(problem, -EIO, std::string("cannot read sector 0: ") + std::strerror(errno));

    quib_sector_offset fsci_sector = VBR_AREA_SECTORS; // a partition image: FSCI at 1 MiB
    if (mbr.mbr_signature == MBR_SIGNATURE) {
        const Partition_Entry* found = nullptr;
        for (const Partition_Entry& entry : mbr.partitions) {
            if (entry.partition_type == QUIB_PARTITION_TYPE) {
                found = &entry;
                break;
            }
        }
        if (!found) {
            if (problem)
                *problem = NOT_QUIB + "its partition table names no partition of type 0x18";
            return 0;
        }
        fsci_sector = quib_sector_offset{found->LBA_abs_first_sector} + VBR_AREA_SECTORS;
    }
    if (fsci_sector >= file_sectors)
        return refuse(problem, -EMEDIUMTYPE,
                      NOT_QUIB +
                          (file_size == 0 ? std::string("the file is empty")
                                          : "the file holds " + std::to_string(file_size) +
                                                " bytes, too few for a control sector at byte " +
                                                std::to_string(fsci_sector * SECTOR_SIZE)));

    FSCI fsci{};
    if (read_data_from_disk(fsci_sector, 1, &fsci) != SECTOR_SIZE)
        return refuse(problem, -EIO, "cannot read the control sector");
    // Every image of this format records its sector size, the control sector's own position
    // and the master table right behind it; the format has no other magic number. A sector
    // that fails two of these is no control sector and the file is something else; one that
    // fails a single one is a control sector with one damaged field, which the check reports
    // and the repair mends. The master table is read where it lies, right behind the control
    // sector, whatever the field says.
    const uint64_t master = fsci_sector + 1;
    std::string failed;
    int failures = 0;
    auto expect = [&](uint64_t held, uint64_t wanted, const char* what) {
        if (held == wanted)
            return;
        failed += (failures++ ? "; " : "") + std::string(what) + " " + std::to_string(held) +
                  ", not " + std::to_string(wanted);
    };
    expect(fsci.sector_size_on_disk, SECTOR_SIZE, "sector size");
    expect(fsci.this_partition_offset_on_disk, fsci_sector, "own position");
    expect(fsci.master_table_index, master, "master table at sector");
    if (failures >= 2)
        return refuse(problem, -EMEDIUMTYPE,
                      NOT_QUIB + "sector " + std::to_string(fsci_sector) +
                          " holds no control sector (" + failed + ")");
    if (file_sectors - master < TABLE_SECTORS) // fsci_sector < file_sectors: no wrap
        return refuse(problem, -EINVAL,
                      DAMAGED + "the master table (sector " + std::to_string(master) +
                          ") lies beyond the end of the image (" + std::to_string(file_sectors) +
                          " sectors)");
    // Entries written through a field that names another place would land in whatever lies
    // there: only a read-only open (check, a listing, -o ro) takes such an image.
    if (fsci.master_table_index != master && disk->writable())
        return refuse(problem, -EINVAL,
                      DAMAGED + "its control sector records the master table at sector " +
                          std::to_string(fsci.master_table_index) + " but it lies at sector " +
                          std::to_string(master) + quib_disk_damage_way_out());
    const uint64_t next = fsci.next_free_sector;
    const uint64_t last = fsci.last_sector_index_on_partition;
    // The master table is allocated space inside the partition, whatever the free area is.
    if (master + TABLE_SECTORS > next || master + TABLE_SECTORS > last)
        return refuse(problem, -EINVAL,
                      DAMAGED + "the master table (sectors " + std::to_string(master) + " to " +
                          std::to_string(master + TABLE_SECTORS - 1) +
                          ") does not lie below the next free sector (" + std::to_string(next) +
                          ") and the partition's end (" + std::to_string(last) + ")");
    // The free area lies behind the master table, so it never covers it or the control
    // sector. An image whose end was cut off still loads read-only, so that `check` can
    // report what was lost and the intact files can be read; nothing may write it.
    if (next < last && last > file_sectors && disk->writable()) {
        if (quib_recorded_length(fsci, file_sectors) != 0)
            return refuse(problem, -EINVAL,
                          DAMAGED + "the image is cut short: it holds " + std::to_string(file_sectors) +
                              " sectors, its control sector records " + std::to_string(last) +
                              quib_disk_damage_way_out());
        return refuse(problem, -EINVAL,
                      DAMAGED + "the free area ends at sector " + std::to_string(last) +
                          ", past the end of the image (" + std::to_string(file_sectors) +
                          " sectors)" + quib_disk_damage_way_out());
    }
    Directory_Table master_table{};
    if (read_table_from_disk(master, master_table) != int{DIRECTORY_SIZE})
        return refuse(problem, -EIO, "cannot read the master table");

    const partition_control before = p_control;
    p_control.fsci = fsci;
    p_control.master_table = master_table;
    p_control.fsci_sector = fsci_sector;
    // Counters that the tree contradicts would hand out live sectors or ids again: an image
    // that will be written must agree with its tree. A read-only open needs no such walk.
    if (disk->writable()) {
        std::string conflict;
        if (quib_detail::find_counter_conflict(conflict) != 0) {
            p_control = before;
            return refuse(problem, -EINVAL,
                          DAMAGED + "its control sector contradicts its tree: " + conflict +
                              quib_disk_damage_way_out());
        }
    }
    // Nothing the driver writes may grow the image.
    disk->set_write_limit(file_sectors * SECTOR_SIZE);
    return 1;
}

bool run_in_allocated_area(quib_sector_offset first, uint32_t sectors)
{
    const FSCI& f = p_control.fsci;
    if (first <= p_control.fsci_sector || first > f.next_free_sector ||
        f.next_free_sector - first < sectors)
        return false;
    return !overlaps(first, sectors, quib_master_table_sector(), TABLE_SECTORS);
}

namespace quib_detail {

int save_fsci()
{
    return write_data_to_disk(p_control.fsci_sector, 1, &p_control.fsci) == int{SECTOR_SIZE}
               ? 0
               : -EIO;
}

int read_entry(quib_sector_offset sector, Table_Entry& entry)
{
    return read_span(sector, 1, &entry, 0, Read_Via::held_tables) == int{SECTOR_SIZE} ? 0 : -EIO;
}

int write_entry(quib_sector_offset sector, const Table_Entry& entry)
{
    return write_data_to_disk(sector, 1, &entry) == int{SECTOR_SIZE} ? 0 : -EIO;
}

} // namespace quib_detail
