// What the fuzz harnesses share: turning fuzz input into an image held in memory, guarding the
// areas no operation may write, and walking a loaded tree with a bound on its size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "disk/disk_controller.h"
#include "rescue/check.h"

namespace quib_fuzz {

// An image file made from fuzz input, held in a memfd.
//
// Input layout: its first 512 bytes are sector 0 (a master boot record or not); the rest is
// placed where the load looks for the control sector: sector 2048 on a partition image, or
// the first partition of type 0x18 + 2048 when sector 0 carries the boot signature. The file
// reaches at least to the end of the input and, when the control sector asks for it, to
// last_sector_index_on_partition (at most MAX_TAIL bytes behind the control sector); all
// that the input does not cover reads as zeros and stays a hole in the memfd.
class Memory_Image {
public:
    static constexpr uint64_t MAX_TAIL = uint64_t{16} << 20;

    // Builds the image; false when the memfd cannot be made (nothing to test then).
    bool build(const uint8_t* data, size_t size);
    ~Memory_Image();

    int fd() const { return fd_; }
    // A path that opens this image anew (for the tool's commands, which take a file name).
    std::string path() const;
    // Hands `disk` its own descriptor of the image.
    void adopt_as_disk(bool writable) const;

    // True when no byte changed in front of the control sector, in the control sector other
    // than its two counters (bytes 272..287), and at or behind sector `allocated_end`.
    // `why` names the first change found.
    bool untouched_outside(quib_sector_offset allocated_end, std::string& why) const;

    uint64_t fsci_position() const { return fsci_pos_; }

private:
    int fd_ = -1;
    uint64_t size_ = 0;
    uint64_t fsci_pos_ = 0;       // byte position of the rest of the input
    std::vector<uint8_t> sector0_;
    std::vector<uint8_t> rest_;
};

// True in the replay of kept inputs, where every input goes through every check a target has
// (libFuzzer runs spread the costly ones over many inputs).
extern bool replaying;

// Stops the process with `message` when `condition` fails: a finding for libFuzzer, a failed
// test for the replay.
void require(bool condition, const std::string& message);

// Entries met by a walk over the mount's callbacks.
struct Walked_Entry {
    std::string path;
    bool directory = false;
    uint64_t size = 0;
};

struct Walk_Result {
    std::vector<Walked_Entry> entries;
    int errors = 0;          // callbacks that answered an error
    std::string first_error; // which callback, on which path, answered what
    bool truncated = false;  // the walk stopped at its bound

    void error(const std::string& what, int rc)
    {
        if (errors++ == 0)
            first_error = what + " answered " + std::to_string(rc);
    }
};

// Lists every directory and reads every file of the loaded image through the FUSE callbacks,
// breadth first, at most `max_entries` entries and `max_depth` levels deep. Checks what every
// answer must hold whatever the image (a read never answers more than asked for).
Walk_Result walk_through_callbacks(size_t max_entries, int max_depth);

// The first problem a check reported, as one line.
std::string first_problem(const Check_Report& report);

// The tool's commands write their results to stdout; a harness keeps them off its output.
// Findings keep reaching the standard error the process started with.
void silence_stdout();

} // namespace quib_fuzz
