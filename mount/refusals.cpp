// The line quibfs writes for a request refused by a limit of the format or by damage: its
// wording, where it goes (stderr, syslog or a file of the user's) and the rate limit.
#include "mount/refusals.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "disk/disk_controller.h"
#include "rescue/unreferenced.h"
#include "text/shown_text.h"

namespace {

bool lines_to_syslog = false;
int log_fd = -1;          // -o log=FILE, open for appending; -1 when not given
std::string image_shown;  // the image's absolute path, escaped

// Twenty lines at once, then one a second.
Refusal_Limit& limit()
{
    static Refusal_Limit the_limit(20, std::chrono::seconds(1));
    return the_limit;
}

// The callbacks tell their refusals under their one lock already; the limit keeps its own
// so that it stays sound for any caller.
std::mutex output_lock;

// "2025-01-31T13:05:09+0100 quibfs[1234]: TEXT\n", written with one write(2) so that lines
// of several mounts sharing one file never interleave (O_APPEND).
void append_to_log(const std::string& text)
{
    char stamp[64] = "";
    const time_t now = std::time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local))
        std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S%z ", &local);
    const std::string line =
        stamp + std::string("quibfs[") + std::to_string(::getpid()) + "]: " + text + "\n";
    for (size_t done = 0; done < line.size();) {
        const ssize_t n = ::write(log_fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // a full disk loses the line, never the request's answer
        done += static_cast<size_t>(n);
    }
}

void write_line(const std::string& text)
{
    if (log_fd >= 0) {
        append_to_log(text);
    } else if (lines_to_syslog) {
        static const bool opened = (openlog("quibfs", LOG_PID, LOG_DAEMON), true);
        (void)opened;
        syslog(LOG_WARNING, "%s", text.c_str());
    } else {
        std::fprintf(stderr, "quibfs: %s\n", text.c_str());
    }
}

// Whether a refusal with `rc` gets a line (quib_refusal_reason words it).
bool worth_a_line(int rc)
{
    switch (rc) {
    case -ENOSPC:
    case -EFBIG:
    case -ENAMETOOLONG:
    case -ELOOP:
    case -EIO:
        return true;
    default:
        return false;
    }
}

// The reusable space last counted for image_full, and the image's writes when it was counted.
struct Reusable_Count {
    std::optional<uint64_t> counted_after;
    uint64_t sectors = 0;
};
Reusable_Count reusable_count;

// "the image is full", and on a mount that does not reuse freed space (-o noreuse), how much
// there is and the two ways to have it: a mount that reuses, or compaction.
std::string image_full()
{
    std::string text = "the image is full";
    if (!disk || !disk->writable() || quib_disk_reuse_enabled())
        return text;
    // Counting walks the whole tree; it is counted again only once the image has been
    // written since, so that a loop of refused requests walks it once.
    Reusable_Count& count = reusable_count;
    if (const uint64_t writes = disk->counts().writes; count.counted_after != writes) {
        if (quib_disk_count_unreferenced(count.sectors) != 0)
            count.sectors = 0;
        count.counted_after = writes;
    }
    if (count.sectors > 0)
        text += "; " + shown_size(count.sectors * SECTOR_SIZE) +
                " is reusable: mount it again with -o reuse, or unmount it and run "
                "volume_prep_tool compact " +
                (image_shown.empty() ? std::string("IMAGE") : image_shown);
    return text;
}

// Writes the line `reason()` words when the rate limit lets one through; the reason is made
// only then, since it may walk the image. Lines held back are told first.
void tell(const std::function<std::string()>& reason) noexcept
{
    try {
        std::lock_guard<std::mutex> hold(output_lock);
        uint64_t held_back = 0;
        if (!limit().admit(Refusal_Limit::Clock::now(), held_back))
            return;
        if (held_back > 0)
            write_line(std::to_string(held_back) + " more refused request" +
                       (held_back == 1 ? "" : "s") + " not told (at most one line a second)");
        if (const std::string text = reason(); !text.empty())
            write_line(text);
    } catch (...) {
        // The answer stands even when its line cannot be made.
    }
}

} // namespace

bool Refusal_Limit::admit(Clock::time_point now, uint64_t& held_back)
{
    if (tokens_ < 0) {
        tokens_ = burst_;
        last_ = now;
    }
    const double gained = std::chrono::duration<double>(now - last_) /
                          std::chrono::duration<double>(interval_);
    tokens_ = std::min<double>(burst_, tokens_ + std::max(0.0, gained));
    last_ = std::max(last_, now);
    if (tokens_ < 1) {
        ++held_back_;
        return false;
    }
    tokens_ -= 1;
    held_back = held_back_;
    held_back_ = 0;
    return true;
}

void quib_refusals_to_syslog(bool to_syslog) noexcept { lines_to_syslog = to_syslog; }

int quib_refusals_to_file(const std::string& path, int image_fd, std::string& problem) noexcept
{
    // O_NONBLOCK: a FIFO without a reader is refused at once instead of holding the mount.
    const int fd = ::open(path.c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        const int e = errno;
        // ENXIO: a FIFO no process reads (or a device node without its device).
        problem = e == ELOOP   ? "a symbolic link (give the file it names)"
                  : e == ENXIO ? "not a regular file"
                               : std::strerror(e);
        return -e;
    }
    struct stat st {}, image {};
    int rc = 0;
    if (::fstat(fd, &st) != 0) {
        rc = -errno;
        problem = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode)) {
        rc = -EINVAL;
        problem = "not a regular file";
    } else if (image_fd >= 0 && ::fstat(image_fd, &image) == 0 && st.st_dev == image.st_dev &&
               st.st_ino == image.st_ino) {
        rc = -EINVAL;
        problem = "the image itself: its lines would be written into it";
    } else if (const int flags = ::fcntl(fd, F_GETFL);
               flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        rc = -errno;
        problem = std::strerror(errno);
    }
    if (rc != 0) {
        ::close(fd);
        return rc;
    }
    if (log_fd >= 0)
        ::close(log_fd);
    log_fd = fd;
    return 0;
}

void quib_refusals_name_image(const std::string& image) noexcept
{
    try {
        image_shown = shown_name(image);
    } catch (...) {
        image_shown.clear();
    }
}

std::string quib_refusal_reason(const char* path, int rc, bool creates)
{
    const std::string shown = shown_name(path ? path : "");
    switch (rc) {
    case -ENOSPC:
        if (!creates)
            return image_full();
        switch (quib_disk_space_shortage(path ? path : "/")) {
        case Space_Shortage::directory_full:
            return shown + ": directory is full (" + std::to_string(TABLE_ENTRIES) + " entries)";
        case Space_Shortage::ids_used_up:
            return "the image has no entry ids left";
        case Space_Shortage::free_area:
            return image_full();
        }
        return image_full();
    case -EFBIG:
        return shown + ": a file holds at most " + std::to_string(MAX_FILE_SIZE) + " bytes";
    case -ENAMETOOLONG:
        return shown + ": a name holds at most " + std::to_string(MAX_NAME) + " bytes";
    case -ELOOP:
        return shown + ": damaged: a directory's table leads back to one on its own path "
                       "(volume_prep_tool check names it)";
    case -EIO:
        return shown + ": damaged or unreadable: an entry of unknown kind or a pointer outside "
                       "the image's used area on its way, or the image file could not be read "
                       "or written (volume_prep_tool check names the damage)";
    default:
        return "";
    }
}

int quib_tell_refusal(const char* path, int rc, bool creates) noexcept
{
    if (rc < 0 && worth_a_line(rc))
        tell([&] { return quib_refusal_reason(path, rc, creates); });
    return rc;
}

int quib_tell_unstored(const char* path, Unstored what) noexcept
{
    tell([&] {
        const char* kind = what == Unstored::symbolic_link ? "symbolic links"
                           : what == Unstored::hard_link   ? "hard links"
                                                           : "special files";
        return shown_name(path ? path : "") + ": the format stores no " + kind;
    });
    return -EPERM;
}
