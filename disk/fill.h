// Filling one existing directory of the loaded image with a whole tree of new entries in one
// pass: sectors and ids are handed out in the same order, and the image ends up with the same
// bytes, as creating each entry and writing each file one after another, but the data and
// the new tables go out in a few large transfers, the control sector is saved once and each
// table is written once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "disk/disk_controller.h"

// How a fill reaches the image, in this order, so that a fill stopped at any point (the
// process killed) leaves an image that loads and checks clean:
//   1. the new tables and data blocks, into the free area behind next_free_sector (nothing
//      refers to them yet; stopped here, only free space holds new bytes);
//   2. the control sector, its counters covering every sector and id the fill took (stopped
//      here, the new space is handed out but unreachable);
//   3. the new entries of the starting directory, which make the tree reachable.
// A fill that is destroyed without commit() leaves the image as it was, but for bytes of
// its free area.
// With reuse on, tables and blocks come from the reusable runs first, lowest first (they read
// as zeros and no entry names them, so step 1 holds for them as for the free area); a fill
// that ends without commit() frees the runs it took.
class Quib_Fill {
public:
    Quib_Fill();
    ~Quib_Fill();
    Quib_Fill(const Quib_Fill&) = delete;
    Quib_Fill& operator=(const Quib_Fill&) = delete;

    // Starts filling the directory `dir` (an absolute path, "/" the root) of the loaded,
    // writable image; reads its table once. 0, or the errors of quib_resolve_directory:
    // -ENOENT, -ENOTDIR, -ENAMETOOLONG, -ELOOP, -EIO.
    int begin(const char* dir);

    // Adds the directory `name` to the current directory and makes it the current one: it
    // takes the next id and a table. 0; -EEXIST (the name is in use there); -ENOSPC (the
    // current directory is full, no room for the table, ids used up); -EINVAL (empty, ".",
    // "..", or holding '/' or a NUL); -ENAMETOOLONG; -EIO.
    int add_directory(std::string_view name);
    // Makes the parent of the current directory current again: 0, or -EINVAL at the
    // directory the fill began with.
    int leave_directory();

    // Adds the file `name` of `size` bytes to the current directory: it takes the next id and
    // max(1, blocks) data blocks; an empty file takes no block when none is left. `room` receives where its bytes go: `size` bytes for the
    // caller to fill in before the next call on this fill, then one more byte that is not
    // part of the file (a reader may ask for one byte past the size, to notice a file that
    // grew). Bytes of the last block behind the size stay zero. An empty file's block is
    // never written, as when a file is created and not written. 0; -EFBIG (over 110592
    // bytes); the other errors of add_directory.
    int add_file(std::string_view name, uint64_t size, std::span<std::byte>& room);
    // The same, copying `data` in.
    int add_file(std::string_view name, std::span<const std::byte> data);

    // Writes what is pending, then the control sector, then the new entries of the starting
    // directory (one transfer for the run of slots they take). Directories still open are
    // left first. 0 (also when nothing was added), or -EIO; the fill is over either way, as
    // it is after any -EIO of the calls above.
    int commit();

    // Sectors and ids taken so far.
    uint64_t sectors_taken() const;
    uint64_t ids_taken() const;

    // Whether a fill begun now finds room for `needs`, taken in this order: 0 stands for a
    // directory's table, n > 0 for a file of n blocks. Writes nothing.
    static bool space_fits(std::span<const uint32_t> needs);

private:
    struct Frame;
    // A run of buffered bytes and the sectors they belong at.
    struct Segment {
        quib_sector_offset sector;
        uint64_t offset; // in buffer_
        uint64_t bytes;
    };

    int add_entry(std::string_view name, Table_Entry_Kind kind, uint32_t sectors,
                  uint64_t count, Table_Entry*& entry);
    // How many pieces of `sectors` sectors the free area and the reusable runs still hold.
    uint64_t units_left(uint32_t sectors) const;
    // Takes `sectors` sectors (a table or a block): a reusable run, or the free area.
    quib_sector_offset take(uint32_t sectors);
    // Room in the buffer for `count` runs of `sectors` sectors at `firsts`.
    std::byte* place(const quib_sector_offset* firsts, uint64_t count, uint32_t sectors);
    int flush();
    int write_table(const Frame& frame);
    // Frees the reusable runs taken by a fill that did not make them reachable.
    void abandon();

    std::vector<std::unique_ptr<Frame>> frames_; // the starting directory first
    quib_sector_offset first_sector_ = 0;        // next_free_sector when the fill began
    quib_sector_offset next_sector_ = 0;
    uint64_t first_id_ = 0;
    uint64_t next_id_ = 0;
    bool started_ = false;
    // New bytes not yet written, and where they belong.
    std::unique_ptr<std::byte[]> buffer_;
    uint64_t buffered_ = 0;
    std::vector<Segment> segments_;
    std::byte spare_{}; // the byte past an empty file
    // Reusable runs taken (first sector, count) while the fill is not committed.
    std::vector<std::pair<quib_sector_offset, uint32_t>> reused_;
    uint64_t reused_sectors_ = 0;
};
