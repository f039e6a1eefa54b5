// Image digests: SHA-256, and the digest of a whole image that an undo file records.
#include "rescue/digest.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t ROUND_CONSTANTS[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
    0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
    0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
    0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
    0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
    0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
    0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
    0xc67178f2};

constexpr uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// `v` as 8 little-endian bytes.
std::array<uint8_t, 8> le64(uint64_t v)
{
    std::array<uint8_t, 8> out{};
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<uint8_t>(v >> (8 * i));
    return out;
}

} // namespace

// Folds one 64-byte block into state_. update passes either the filled pending_ or a pointer
// straight into the caller's data, so `block` may have any alignment. All sums wrap modulo 2^32,
// as the algorithm requires.
void Sha256::compress(const uint8_t* block)
{
    uint32_t w[64];
    // The words are big-endian. Building them from single bytes gives the same result on any host
    // and needs no aligned load.
    for (int i = 0; i < 16; ++i)
        w[i] = uint32_t{block[4 * i]} << 24 | uint32_t{block[4 * i + 1]} << 16 |
               uint32_t{block[4 * i + 2]} << 8 | uint32_t{block[4 * i + 3]};
    for (int i = 16; i < 64; ++i) {
        const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
    for (int i = 0; i < 64; ++i) {
        const uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                            ROUND_CONSTANTS[i] + w[i];
        const uint32_t t2 =
            (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // The working variables are added to the old state, not stored over it, so each block's result
    // depends on all blocks before it.
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    state_[4] += e;
    state_[5] += f;
    state_[6] += g;
    state_[7] += h;
}

// Between calls held_ stays below 64, since a full pending_ is compressed at once. How the input
// is cut into calls therefore does not change the digest.
void Sha256::update(const void* data, size_t n)
{
    const auto* p = static_cast<const uint8_t*>(data);
    total_ += n;
    // Tops up a partial block first. With 60 bytes held and 10 coming in, 4 complete the block,
    // which is compressed, and the other 6 end up in pending_ below.
    if (held_ > 0) {
        const size_t take = std::min(n, sizeof pending_ - held_);
        std::memcpy(pending_ + held_, p, take);
        held_ += take;
        p += take;
        n -= take;
        if (held_ < sizeof pending_)
            return;
        compress(pending_);
        held_ = 0;
    }
    for (; n >= sizeof pending_; p += sizeof pending_, n -= sizeof pending_)
        compress(p);
    std::memcpy(pending_, p, n);
    held_ = n;
}

Sha256::Digest Sha256::finish()
{
    // Taken before the padding, because the update calls below also add to total_.
    const uint64_t bits = total_ * 8;
    const uint8_t one = 0x80;
    update(&one, 1);
    const uint8_t zero = 0;
    // Zeros run until 8 bytes are free in a block, passing into a further block if need be. After
    // a 3-byte message held_ is 4 and 52 zeros follow; after 60 bytes it is 61, so 3 zeros finish
    // that block and 56 more start the next.
    while (held_ != 56)
        update(&zero, 1);
    uint8_t length[8];
    for (int i = 0; i < 8; ++i)
        length[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    // These 8 bytes bring held_ from 56 to 64, which compresses the last block and makes state_
    // final.
    update(length, sizeof length);
    Digest out{};
    for (int i = 0; i < 8; ++i)
        for (int k = 0; k < 4; ++k)
            out[4 * i + k] = static_cast<uint8_t>(state_[i] >> (24 - 8 * k));
    return out;
}

namespace {

// The digest of one view, fed the file's sectors in ascending order.
class View_Digest {
public:
    // Keeps a reference to the view and an iterator into its map, so both must stay in place and
    // unchanged until finish. The sector count rounds up: 1000 bytes make 2 sectors.
    explicit View_Digest(const Digest_View& view)
        : view_(view), sectors_(view.bytes / SECTOR_SIZE + (view.bytes % SECTOR_SIZE != 0)),
          next_(view.replaced.begin())
    {
        // The length goes in first, so images that differ only in trailing zeros still get
        // different digests.
        sha_.update(le64(view.bytes).data(), 8);
    }
    // Sector `s` of the file holds `data`; every sector below it was fed before.
    void file_sector(quib_sector_offset s, const std::byte* data)
    {
        // One read serves all views, so a shorter view is also offered sectors behind its end.
        if (s >= sectors_)
            return;
        // Replaced sectors lying in a hole the reader skipped are added now, which keeps the
        // sector numbers ascending.
        replaced_below(s);
        if (next_ != view_.replaced.end() && next_->first == s) {
            add(s, next_->second);
            ++next_;
        } else {
            add(s, data);
        }
    }
    Image_Digest finish()
    {
        // Adds the replaced sectors behind the last data of the file, including those past the
        // file's end.
        replaced_below(sectors_);
        return sha_.finish();
    }

private:
    // The replaced sectors below `s` that no data of the file precedes.
    void replaced_below(quib_sector_offset s)
    {
        for (; next_ != view_.replaced.end() && next_->first < s; ++next_)
            if (next_->first < sectors_)
                add(next_->first, next_->second);
    }
    // Sector `s` holding `data`; the part of the last one past the view's length does not count.
    void add(quib_sector_offset s, const std::byte* data)
    {
        static const std::array<std::byte, SECTOR_SIZE> zeros{};
        std::memcpy(sector_.data(), data, SECTOR_SIZE);
        // In a view of 1000 bytes, sector 1 keeps its first 488 bytes and the rest is zeroed, so
        // file bytes past the view's length cannot alter its digest.
        if (s == sectors_ - 1 && view_.bytes % SECTOR_SIZE != 0)
            std::fill(sector_.begin() + static_cast<std::ptrdiff_t>(view_.bytes % SECTOR_SIZE),
                      sector_.end(), std::byte{0});
        if (sector_ == zeros)
            return;
        sha_.update(le64(s).data(), 8);
        sha_.update(sector_.data(), SECTOR_SIZE);
    }

    const Digest_View& view_;
    const uint64_t sectors_;
    std::map<quib_sector_offset, const std::byte*>::const_iterator next_;
    Sha256 sha_;
    std::array<std::byte, SECTOR_SIZE> sector_{};
};

} // namespace

bool image_digests(std::span<Digest_View> views)
{
    if (!disk)
        return false;
    const int64_t file_size = disk->size();
    if (file_size < 0)
        return false;
    std::vector<View_Digest> digests;
    digests.reserve(views.size());
    uint64_t longest = 0;
    for (const Digest_View& v : views) {
        digests.emplace_back(v);
        longest = std::max(longest, v.bytes);
    }

    constexpr uint64_t CHUNK = 256 * 1024;
    std::vector<std::byte> buffer(CHUNK);
    // Nothing past the file's end is read; a longer view has only zeros or replaced sectors there,
    // and finish adds the latter.
    const uint64_t end = std::min(longest, static_cast<uint64_t>(file_size));
    for (uint64_t pos = 0; pos < end;) {
        // The next run of data in the file; where lseek cannot tell, the rest is data.
        uint64_t data = pos, hole = end;
        // ENXIO means no data lies at or behind pos, so the rest of the file is one hole.
        const off_t d = ::lseek(disk->fd(), static_cast<off_t>(pos), SEEK_DATA);
        if (d < 0 && errno == ENXIO)
            break;
        if (d >= 0) {
            data = static_cast<uint64_t>(d);
            const off_t h = ::lseek(disk->fd(), d, SEEK_HOLE);
            if (h >= 0)
                hole = std::min(end, static_cast<uint64_t>(h));
        }
        if (data >= end)
            break;
        // Widens the run to whole sectors: data from byte 1000 to 1300 is read as 512 to 1536. As
        // pos is itself a sector boundary, no sector is fed twice.
        const uint64_t from = data / SECTOR_SIZE * SECTOR_SIZE;
        const uint64_t to = (hole + SECTOR_SIZE - 1) / SECTOR_SIZE * SECTOR_SIZE;
        for (uint64_t at = from; at < to; at += CHUNK) {
            const size_t n = static_cast<size_t>(std::min(CHUNK, to - at));
            if (disk->read_at(at, std::span(buffer.data(), n)) < 0)
                return false;
            for (size_t k = 0; k < n; k += SECTOR_SIZE)
                for (View_Digest& digest : digests)
                    digest.file_sector((at + k) / SECTOR_SIZE, buffer.data() + k);
        }
        pos = to;
    }
    // Digests are stored only after every read succeeded; on an earlier false return the views
    // keep what they held.
    for (size_t i = 0; i < views.size(); ++i)
        views[i].digest = digests[i].finish();
    return true;
}
