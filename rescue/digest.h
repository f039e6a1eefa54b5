// Image digests: SHA-256, and the digest of a whole image that an undo file records.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>

#include "disk/disk_controller.h"

// SHA-256 (FIPS 180-4), fed in pieces.
class Sha256 {
public:
    using Digest = std::array<uint8_t, 32>;
    void update(const void* data, size_t n);
    Digest finish(); // the digest of everything fed; the object is spent
private:
    void compress(const uint8_t* block);
    uint32_t state_[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    uint8_t pending_[64] = {};
    size_t held_ = 0;    // bytes in pending_
    uint64_t total_ = 0; // bytes fed
};

using Image_Digest = Sha256::Digest;

// One view of the image for image_digests: its length, the sectors that hold other bytes in
// it, and (filled in) its digest.
struct Digest_View {
    uint64_t bytes = 0;
    std::map<quib_sector_offset, const std::byte*> replaced;
    Image_Digest digest{};
};

// The digest of each view of the image open in `disk`, from one read of the image: the image
// as it reads when `bytes` long (zeros past the file's end, nothing past `bytes`), with each
// sector that `replaced` names holding the 512 bytes given there instead of the file's:
// SHA-256 over the length and over every sector that holds a byte other than zero, each with
// its number. A hole and written zeros digest alike, and the file's holes are skipped unread
// (lseek SEEK_DATA and SEEK_HOLE), so a sparse image costs what its data does. False when the
// image cannot be read.
bool image_digests(std::span<Digest_View> views);
