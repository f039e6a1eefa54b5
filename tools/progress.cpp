// A one-line progress meter on stderr for the tool's long jobs.
#include "tools/progress.h"

#include <cstdio>
#include <unistd.h>

bool progress_quiet = false;

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto SHOW_AFTER = std::chrono::seconds(1);
constexpr auto REDRAW_EVERY = std::chrono::milliseconds(100);

std::string mib(uint64_t bytes)
{
    // The largest uint64_t gives 17592186044416.0, 16 characters, so 32 bytes hold every value.
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / (1u << 20));
    return text;
}

} // namespace

// Affects only meters constructed afterwards, because the constructor folds the switch into
// enabled_.
void Progress::set_quiet(bool quiet) { progress_quiet = quiet; }

Progress::Progress(std::string verb, uint64_t total_files, uint64_t total_bytes)
    : verb_(std::move(verb)), total_files_(total_files), total_bytes_(total_bytes),
      enabled_(!progress_quiet && ::isatty(STDERR_FILENO) == 1), start_(Clock::now()),
      last_draw_(start_)
{
}

Progress::~Progress() { clear(); }

void Progress::clear()
{
    if (shown_width_ == 0)
        return;
    // Blank the line and return to its start, so that later messages begin on a clean line.
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(shown_width_), "");
    std::fflush(stderr);
    shown_width_ = 0;
}

void Progress::advance(uint64_t files, uint64_t bytes)
{
    // Counted even when nothing is drawn, so the next redraw shows the full totals.
    files_ += files;
    bytes_ += bytes;
    if (!enabled_)
        return;
    const Clock::time_point now = Clock::now();
    // A width of 0 skips the redraw interval, so the line returns on the first advance after
    // clear() once the first second is over.
    if (now - start_ < SHOW_AFTER || (shown_width_ != 0 && now - last_draw_ < REDRAW_EVERY))
        return;
    last_draw_ = now;
    draw();
}

void Progress::draw()
{
    const std::string line = verb_ + ": " + std::to_string(files_) + "/" +
                             std::to_string(total_files_) + " files, " + mib(bytes_) + "/" +
                             mib(total_bytes_) + " MiB";
    // Blanks cover what a longer earlier line left behind. With 40 columns shown and a new line of
    // 38, pad is 2 and the recorded width stays 40, which clear() then wipes.
    const int pad = shown_width_ > line.size() ? static_cast<int>(shown_width_ - line.size()) : 0;
    std::fprintf(stderr, "\r%s%*s", line.c_str(), pad, "");
    std::fflush(stderr);
    shown_width_ = line.size() + static_cast<size_t>(pad);
}
