// The line quibfs writes when a request is refused by a limit of the format or by damage, so
// that the user learns the real cause behind an errno such as ENOSPC, EFBIG or EIO.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// Where the lines go: stderr while quibfs runs in the foreground, syslog once it has gone into
// the background (its stderr is then /dev/null). Set before the mount is served.
void quib_refusals_to_syslog(bool to_syslog) noexcept;
// Sends the lines to the file `path` instead (-o log=FILE), each with the time and quibfs's
// PID in front: opened now, before quibfs goes into the background, for appending, created
// with mode 0600 (the lines name files of the image), never through a symbolic link, and
// only when it is a regular file or a character device other than the image (whose
// `image_fd` is given). 0, or -errno with the reason in `problem`.
int quib_refusals_to_file(const std::string& path, int image_fd, std::string& problem) noexcept;
// The image as the lines name it (its absolute path): a line on a full image names the
// command that gives its space back.
void quib_refusals_name_image(const std::string& image) noexcept;

// The cause of a refused request on `path` with result `rc` in words, or empty when `rc` is an
// ordinary answer that needs no line (ENOENT, EEXIST, ENOTEMPTY, EROFS...). For a request that
// `creates` the entry `path` (create, mkdir, the new name of a rename), ENOSPC is told apart
// into a full directory, ids used up or a full image by looking at the image; call it under
// the callback lock, with the image loaded.
std::string quib_refusal_reason(const char* path, int rc, bool creates);

// Writes "quibfs: PATH: REASON" (PATH escaped; no PATH for the image as a whole) for a refused
// request when `rc` is a refusal worth a line and the rate limit allows it. Returns `rc`.
int quib_tell_refusal(const char* path, int rc, bool creates = false) noexcept;

// What the format cannot store, for the requests that would make one.
enum class Unstored { symbolic_link, hard_link, special_file };
// Writes "quibfs: PATH: the format stores no symbolic links" (hard links, special files) as
// quib_tell_refusal writes its lines, under the same rate limit. Returns -EPERM.
int quib_tell_unstored(const char* path, Unstored what) noexcept;

// At most `burst` lines at once, then one more per `interval`: a loop of refused requests
// cannot flood the log. Lines held back are counted and their number is told with the next
// line let through.
class Refusal_Limit {
public:
    using Clock = std::chrono::steady_clock;
    Refusal_Limit(uint32_t burst, Clock::duration interval) : burst_(burst), interval_(interval) {}
    // True when a line may be written at `now`; `held_back` receives how many were held back
    // since the last line written (only meaningful when true).
    bool admit(Clock::time_point now, uint64_t& held_back);

private:
    uint32_t burst_;
    Clock::duration interval_;
    double tokens_ = -1; // below 0: not started
    Clock::time_point last_{};
    uint64_t held_back_ = 0;
};
