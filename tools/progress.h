// A one-line progress meter on stderr for the tool's long jobs (copying trees in and out,
// checking, compacting).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// When true (the commands' --quiet), no meter is ever shown.
extern bool progress_quiet;

// Shows "VERB: F/TOTAL files, B/TOTAL MiB" on stderr, redrawn in place, once the job has run
// for more than a second; only when stderr is a terminal and progress_quiet is false, so that
// nothing reaches a pipe or a file. The line is cleared when the meter is destroyed.
class Progress {
public:
    Progress(std::string verb, uint64_t total_files, uint64_t total_bytes);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Counts `files` more files and `bytes` more bytes as done; redraws at most ten times a
    // second.
    void advance(uint64_t files, uint64_t bytes);
    // Blanks the line now, so that a message can follow on a clean line; a later advance
    // draws it again.
    void clear();
    // Sets progress_quiet.
    static void set_quiet(bool quiet);

private:
    void draw();

    std::string verb_;
    uint64_t total_files_;
    uint64_t total_bytes_;
    uint64_t files_ = 0;
    uint64_t bytes_ = 0;
    bool enabled_;
    size_t shown_width_ = 0; // characters of the line on screen; 0 when none is shown
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_draw_;
};
