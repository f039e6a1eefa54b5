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
    // max(1, blocks) data blocks. `room` receives where its bytes go: `size` bytes for the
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

private:
    struct Frame;

    int add_entry(std::string_view name, Table_Entry_Kind kind, uint64_t sectors,
                  Table_Entry*& entry);
    std::byte* place(quib_sector_offset first, uint64_t bytes);
    int flush();
    int write_table(const Frame& frame);

    std::vector<std::unique_ptr<Frame>> frames_; // the starting directory first
    quib_sector_offset first_sector_ = 0;        // next_free_sector when the fill began
    quib_sector_offset next_sector_ = 0;
    uint64_t first_id_ = 0;
    uint64_t next_id_ = 0;
    bool started_ = false;
    // New bytes not yet written: they belong at buffer_sector_ and behind it.
    std::unique_ptr<std::byte[]> buffer_;
    uint64_t buffered_ = 0;
    quib_sector_offset buffer_sector_ = 0;
    std::byte spare_{}; // the byte past an empty file
};
