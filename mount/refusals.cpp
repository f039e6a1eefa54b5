// The line quibfs writes for a request refused by a limit of the format or by damage: its
// wording, where it goes (stderr or syslog) and the rate limit.
#include "mount/refusals.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <syslog.h>

#include "disk/disk_controller.h"
#include "text/shown_text.h"

namespace {

bool lines_to_syslog = false;

// Twenty lines at once, then one a second.
Refusal_Limit& limit()
{
    static Refusal_Limit the_limit(20, std::chrono::seconds(1));
    return the_limit;
}

// The callbacks tell their refusals under their one lock already; the limit keeps its own
// so that it stays sound for any caller.
std::mutex output_lock;

void write_line(const std::string& text)
{
    if (lines_to_syslog) {
        static const bool opened = (openlog("quibfs", LOG_PID, LOG_DAEMON), true);
        (void)opened;
        syslog(LOG_WARNING, "%s", text.c_str());
    } else {
        std::fprintf(stderr, "quibfs: %s\n", text.c_str());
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

std::string quib_refusal_reason(const char* path, int rc, bool creates)
{
    const std::string shown = shown_name(path ? path : "");
    switch (rc) {
    case -ENOSPC:
        if (!creates)
            return "the image is full";
        switch (quib_disk_space_shortage(path ? path : "/")) {
        case Space_Shortage::directory_full:
            return shown + ": directory is full (" + std::to_string(TABLE_ENTRIES) + " entries)";
        case Space_Shortage::ids_used_up:
            return "the image has no entry ids left";
        case Space_Shortage::free_area:
            return "the image is full";
        }
        return "the image is full";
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
    if (rc >= 0)
        return rc;
    try {
        const std::string reason = quib_refusal_reason(path, rc, creates);
        if (reason.empty())
            return rc;
        std::lock_guard<std::mutex> hold(output_lock);
        uint64_t held_back = 0;
        if (!limit().admit(Refusal_Limit::Clock::now(), held_back))
            return rc;
        if (held_back > 0)
            write_line(std::to_string(held_back) + " more refused request" +
                       (held_back == 1 ? "" : "s") + " not told (at most one line a second)");
        write_line(reason);
    } catch (...) {
        // The answer stands even when its line cannot be made.
    }
    return rc;
}
