// Undo files: writing them before a repair, and putting back what one holds.
#include "rescue/undo.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "rescue/digest.h"
#include "rescue/repair.h"

namespace {

using Sector = std::array<std::byte, SECTOR_SIZE>;

std::string num(uint64_t v) { return std::to_string(v); }

int fail(std::string& problem, int code, const std::string& why)
{
    problem = why;
    return code;
}

// An undo file: one header, then one record per sector the repair changes, by sector. The
// header names the image (its length before and after, where its control sector lies and a
// checksum of that sector before and after), holds a digest of the whole image before the
// repair and as the repair leaves it (see image_digests), the number of records and a
// checksum over all of them, so that a file cut short, altered or written for another image
// is refused whole. Version 2 wrote the same header without the digests.
constexpr char UNDO_MAGIC[8] = {'Q', 'U', 'I', 'B', 'U', 'N', 'D', 'O'};
constexpr uint32_t UNDO_VERSION = 3;
constexpr uint32_t UNDO_VERSION_WITHOUT_DIGESTS = 2;

enum Undo_State : uint32_t {
    written = 0,  // saved before the repair wrote anything; the repair may be cut short
    finished = 1, // the repair's writes reached the image
    undone = 2,   // put back by undo
};

#pragma pack(push, 1)
struct Undo_Header {
    char magic[8];
    uint32_t version;
    uint32_t sector_size;
    uint32_t state;
    uint32_t reserved;
    uint64_t bytes_before;
    uint64_t bytes_after;
    uint64_t fsci_sector;
    uint64_t fsci_before;   // checksum of the control sector before the repair
    uint64_t fsci_after;    // and as the repair leaves it
    uint64_t record_count;
    uint64_t records_check; // over all records, in order
    uint8_t digest_before[32]; // image_digests of the image before the repair
    uint8_t digest_after[32];  // and as the repair leaves it
    uint64_t header_check;     // over every field above
};
static_assert(sizeof(Undo_Header) == 152);
static_assert(offsetof(Undo_Header, bytes_before) == 24);
static_assert(offsetof(Undo_Header, digest_before) == 80);
static_assert(offsetof(Undo_Header, header_check) == 144);

// Version 2's header ends with its check right behind records_check.
constexpr size_t HEADER_2_CHECKED = offsetof(Undo_Header, digest_before);
constexpr size_t HEADER_2_SIZE = HEADER_2_CHECKED + sizeof(uint64_t);

struct Undo_Record {
    uint64_t sector;
    std::byte before[SECTOR_SIZE];
    std::byte after[SECTOR_SIZE];
};
static_assert(sizeof(Undo_Record) == 1032);
#pragma pack(pop)

// FNV-1a, 64 bits.
struct Checksum {
    uint64_t h = 14695981039346656037ull;
    void mix(const void* data, size_t n)
    {
        for (size_t i = 0; i < n; ++i) {
            h ^= static_cast<const unsigned char*>(data)[i];
            h *= 1099511628211ull;
        }
    }
};

uint64_t checksum(const void* data, size_t n)
{
    Checksum c;
    c.mix(data, n);
    return c.h;
}

bool has_digests(const Undo_Header& h) { return h.version != UNDO_VERSION_WITHOUT_DIGESTS; }

// The bytes of the header as its version lays them out.
size_t header_size(const Undo_Header& h) { return has_digests(h) ? sizeof h : HEADER_2_SIZE; }

uint64_t header_check(const Undo_Header& h)
{
    return checksum(&h, has_digests(h) ? offsetof(Undo_Header, header_check) : HEADER_2_CHECKED);
}

// The header's bytes as its version lays them out.
std::vector<char> header_bytes(const Undo_Header& h)
{
    std::vector<char> out(header_size(h));
    std::memcpy(out.data(), &h, out.size() - sizeof h.header_check);
    std::memcpy(out.data() + out.size() - sizeof h.header_check, &h.header_check,
                sizeof h.header_check);
    return out;
}

bool write_all(int fd, const void* data, size_t n, uint64_t at)
{
    size_t done = 0;
    while (done < n) {
        const ssize_t w = ::pwrite(fd, static_cast<const char*>(data) + done, n - done,
                                   static_cast<off_t>(at + done));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

bool read_all(int fd, void* data, size_t n, uint64_t at)
{
    size_t done = 0;
    while (done < n) {
        const ssize_t r =
            ::pread(fd, static_cast<char*>(data) + done, n - done, static_cast<off_t>(at + done));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

struct Fd {
    int fd;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Makes a change of the directory holding `path` (a new name, a rename) durable.
void sync_directory_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (d.fd >= 0)
        ::fsync(d.fd);
}

struct Undo_File {
    Undo_Header header{};
    std::vector<Undo_Record> records;
};

// Reads an undo file and checks it whole: 0, or -EINVAL / -errno with the reason.
int read_undo(int fd, Undo_File& file, std::string& problem)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return fail(problem, -errno, std::strerror(errno));
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    Undo_Header& h = file.header;
    char raw[sizeof h] = {};
    const size_t head = static_cast<size_t>(std::min<uint64_t>(size, sizeof raw));
    if (!read_all(fd, raw, head, 0))
        return fail(problem, -EIO, "cannot read it");
    std::memcpy(&h, raw, sizeof h);
    if (head < sizeof h.magic || std::memcmp(h.magic, UNDO_MAGIC, sizeof h.magic) != 0)
        return fail(problem, -EINVAL, "not an undo file");
    if (head < HEADER_2_SIZE)
        return fail(problem, -EINVAL,
                    "is cut short: " + num(size) + " bytes, less than its header");
    if ((h.version != UNDO_VERSION && h.version != UNDO_VERSION_WITHOUT_DIGESTS) ||
        h.sector_size != SECTOR_SIZE)
        return fail(problem, -EINVAL,
                    "is an undo file of another format (version " + num(h.version) +
                        "), which this version cannot apply");
    const size_t header = header_size(h);
    if (head < header)
        return fail(problem, -EINVAL,
                    "is cut short: " + num(size) + " bytes, less than its header");
    if (!has_digests(h)) {
        std::memset(h.digest_before, 0, sizeof h.digest_before + sizeof h.digest_after);
        std::memcpy(&h.header_check, raw + HEADER_2_CHECKED, sizeof h.header_check);
    }
    if (h.header_check != header_check(h) || h.state > undone)
        return fail(problem, -EINVAL, "its header is damaged");
    if (h.record_count > (size - header) / sizeof(Undo_Record) + 1 ||
        size != header + h.record_count * sizeof(Undo_Record))
        return fail(problem, -EINVAL,
                    (size < header + h.record_count * sizeof(Undo_Record) ? "is cut short: "
                                                                           : "is too long: ") +
                        num(size) + " bytes, where its header promises " +
                        num(h.record_count) + " records (" +
                        num(header + h.record_count * sizeof(Undo_Record)) + " bytes)");
    file.records.resize(h.record_count);
    if (!read_all(fd, file.records.data(), file.records.size() * sizeof(Undo_Record), header))
        return fail(problem, -EIO, "cannot read it");
    if (checksum(file.records.data(), file.records.size() * sizeof(Undo_Record)) !=
        h.records_check)
        return fail(problem, -EINVAL, "its records are damaged (their checksum does not match)");
    std::set<quib_sector_offset> seen;
    for (const Undo_Record& r : file.records)
        // Sector 0: the master boot record, whose partition entry a repair may mend.
        if ((r.sector < h.fsci_sector && r.sector != 0) ||
            r.sector >= h.bytes_after / SECTOR_SIZE || !seen.insert(r.sector).second)
            return fail(problem, -EINVAL, "its records are damaged (sector " + num(r.sector) + ")");
    return 0;
}

// The image open in `disk` as it reads `bytes` long with every sector of `records` holding its
// old bytes (`before`) or its new ones: the image before the repair, or as the repair leaves
// it, whatever the repair has written so far. For image_digests.
Digest_View view_with(const std::vector<Undo_Record>& records, bool before, uint64_t bytes)
{
    Digest_View view{bytes, {}, {}};
    for (const Undo_Record& r : records)
        view.replaced[r.sector] = before ? r.before : r.after;
    return view;
}

bool same_digest(const Image_Digest& d, const uint8_t (&recorded)[32])
{
    return std::memcmp(d.data(), recorded, d.size()) == 0;
}

// True when every sector `file` names holds its old or (`allow_after`) its new bytes, or
// (`allow_before`) its old ones, and the control sector matches: the file describes a repair
// of this image, cut short or finished.
bool image_matches(const Undo_File& file, uint64_t image_bytes, bool allow_before,
                   bool allow_after)
{
    const Undo_Header& h = file.header;
    Sector now{};
    if (!image_sector(h.fsci_sector, image_bytes, now))
        return false;
    const uint64_t fsci = checksum(now.data(), now.size());
    if (!((allow_before && fsci == h.fsci_before) || (allow_after && fsci == h.fsci_after)))
        return false;
    for (const Undo_Record& r : file.records) {
        if (!image_sector(r.sector, image_bytes, now))
            return false;
        const bool before = std::memcmp(now.data(), r.before, SECTOR_SIZE) == 0;
        const bool after = std::memcmp(now.data(), r.after, SECTOR_SIZE) == 0;
        if (!((allow_before && before) || (allow_after && after)))
            return false;
    }
    return true;
}

// Keeps `path` aside under the lowest free name `path`.N.
int keep_aside(const std::string& path, std::string& kept, std::string& problem)
{
    for (unsigned n = 1; n < 100000; ++n) {
        const std::string name = path + "." + num(n);
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) {
            kept = name;
            sync_directory_of(path);
            return 0;
        }
        if (errno != EEXIST)
            return fail(problem, -errno, path + ": cannot keep it aside: " + std::strerror(errno));
    }
    return fail(problem, -EEXIST, path + ": cannot keep it aside: every numbered name is taken");
}

} // namespace

bool image_sector(quib_sector_offset s, uint64_t image_bytes, Sector& out)
{
    out.fill(std::byte{0});
    const uint64_t whole = image_bytes / SECTOR_SIZE;
    const size_t part = image_bytes % SECTOR_SIZE;
    if (s > whole || (s == whole && part == 0))
        return true;
    // A read past the end of the file answers short, with zeros behind it.
    const int got = read_data_from_disk(s, 1, out.data());
    if (got < 0 || (s < whole && got != int{SECTOR_SIZE}))
        return false;
    // An image cut inside this sector holds its first bytes only: the rest reads as zeros.
    if (s == whole)
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(part), out.end(), std::byte{0});
    return true;
}

int undo_file_begin(const std::string& path, const Undo_Plan& plan, std::string& kept_aside,
                    std::string& problem)
{
    kept_aside.clear();
    std::map<quib_sector_offset, Undo_Record> records;
    Undo_Header h{};
    std::memcpy(h.magic, UNDO_MAGIC, sizeof h.magic);
    h.version = UNDO_VERSION;
    h.sector_size = SECTOR_SIZE;
    h.state = written;
    h.bytes_before = plan.bytes_before;
    h.bytes_after = plan.bytes_after;
    h.fsci_sector = plan.fsci_sector;
    Sector fsci{};
    if (!image_sector(plan.fsci_sector, plan.bytes_before, fsci))
        return fail(problem, -EIO, "cannot read the control sector");
    h.fsci_before = h.fsci_after = checksum(fsci.data(), fsci.size());

    const Fd old{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (old.fd >= 0) {
        Undo_File earlier;
        std::string why;
        // A repair of this image cut short: its records go first, so that the merged file
        // puts back the bytes from before it.
        if (read_undo(old.fd, earlier, why) == 0 && earlier.header.state == written &&
            earlier.header.fsci_sector == plan.fsci_sector &&
            (plan.bytes_before == earlier.header.bytes_before ||
             plan.bytes_before == earlier.header.bytes_after) &&
            image_matches(earlier, plan.bytes_before, true, true)) {
            h.bytes_before = earlier.header.bytes_before;
            h.fsci_before = earlier.header.fsci_before;
            for (const Undo_Record& r : earlier.records) {
                Undo_Record& merged = records[r.sector];
                merged = r;
                Sector now{};
                if (!image_sector(r.sector, plan.bytes_before, now))
                    return fail(problem, -EIO, "cannot read sector " + num(r.sector));
                std::memcpy(merged.after, now.data(), SECTOR_SIZE);
            }
        } else if (int rc = keep_aside(path, kept_aside, problem); rc != 0) {
            return rc;
        }
    } else if (errno != ENOENT) {
        return fail(problem, -errno, path + ": " + std::strerror(errno));
    }
    for (const Undo_Change& c : plan.changes) {
        auto [it, fresh] = records.try_emplace(c.sector);
        if (fresh) {
            it->second.sector = c.sector;
            std::memcpy(it->second.before, c.before.data(), SECTOR_SIZE);
        }
        std::memcpy(it->second.after, c.after.data(), SECTOR_SIZE);
        if (c.sector == plan.fsci_sector)
            h.fsci_after = checksum(c.after.data(), SECTOR_SIZE);
    }
    std::vector<Undo_Record> list;
    list.reserve(records.size());
    for (auto& [sector, r] : records)
        list.push_back(r);
    h.record_count = list.size();
    h.records_check = checksum(list.data(), list.size() * sizeof(Undo_Record));
    // Both digests from one read of the image.
    Digest_View views[] = {view_with(list, true, h.bytes_before),
                           view_with(list, false, h.bytes_after)};
    if (!image_digests(views))
        return fail(problem, -EIO, "cannot read the image");
    std::memcpy(h.digest_before, views[0].digest.data(), views[0].digest.size());
    std::memcpy(h.digest_after, views[1].digest.data(), views[1].digest.size());
    h.header_check = header_check(h);

    // Written beside, synced and renamed over: the undo file is whole or absent.
    // The name beside is made anew: whatever stands there (a symbolic link to another file,
    // say) is removed, never followed.
    const std::string temp = path + ".new";
    {
        if (::unlink(temp.c_str()) != 0 && errno != ENOENT)
            return fail(problem, -errno, temp + ": " + std::strerror(errno));
        const Fd out{
            ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
        if (out.fd < 0)
            return fail(problem, -errno, temp + ": " + std::strerror(errno));
        const std::vector<char> header = header_bytes(h);
        if (!write_all(out.fd, header.data(), header.size(), 0) ||
            !write_all(out.fd, list.data(), list.size() * sizeof(Undo_Record), sizeof h) ||
            ::fsync(out.fd) != 0) {
            ::unlink(temp.c_str());
            return fail(problem, -EIO, temp + ": cannot write it");
        }
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int e = errno;
        ::unlink(temp.c_str());
        return fail(problem, -e, path + ": " + std::strerror(e));
    }
    sync_directory_of(path);
    return 0;
}

namespace {

int set_state(const std::string& path, Undo_State state, std::string& problem)
{
    const Fd fd{::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC)};
    Undo_File file;
    std::string why;
    if (fd.fd < 0 || read_undo(fd.fd, file, why) != 0)
        return fail(problem, -EIO, path + ": cannot update it");
    Undo_Header& h = file.header;
    h.state = state;
    h.header_check = header_check(h);
    const std::vector<char> bytes = header_bytes(h);
    if (!write_all(fd.fd, bytes.data(), bytes.size(), 0) || ::fsync(fd.fd) != 0)
        return fail(problem, -EIO, path + ": cannot update it");
    return 0;
}

} // namespace

int undo_file_finish(const std::string& path, std::string& problem)
{
    return set_state(path, finished, problem);
}

int quib_disk_undo(const std::string& undo_path, const std::string& image_name, bool force,
                   uint64_t& restored, std::string& problem)
{
    restored = 0;
    if (!disk || !disk->writable())
        return fail(problem, -EBADF, "the image is not open for writing");
    const int64_t size = disk->size();
    if (size < 0)
        return fail(problem, -errno, std::strerror(errno));
    const uint64_t bytes = static_cast<uint64_t>(size);
    Undo_File file;
    {
        const Fd fd{::open(undo_path.c_str(), O_RDONLY | O_CLOEXEC)};
        if (fd.fd < 0)
            return fail(problem, -errno, undo_path + ": " + std::strerror(errno));
        if (int rc = read_undo(fd.fd, file, problem); rc != 0)
            return fail(problem, rc, undo_path + ": " + problem);
    }
    const Undo_Header& h = file.header;
    const bool cut_short = h.state == written; // the repair may have stopped anywhere
    if (h.state == undone)
        return fail(problem, -EINVAL, undo_path + ": was already applied");
    // The image as it is now, whole: the image before the repair is nothing to undo, and
    // anything but the image the repair left (for a repair cut short: whatever part of its
    // writes reached the image) is refused unless forced.
    // The image as it is now and, for a repair cut short, as the whole repair would have left
    // it: both from one read of the image.
    std::vector<Digest_View> views;
    if (has_digests(h)) {
        views.push_back({bytes, {}, {}});
        if (cut_short && !force)
            views.push_back(view_with(file.records, false, h.bytes_after));
        if (!image_digests(views))
            return fail(problem, -EIO, "cannot read the image");
    }
    const Image_Digest now = views.empty() ? Image_Digest{} : views[0].digest;
    const bool as_before =
        has_digests(h)
            ? same_digest(now, h.digest_before)
            : bytes == h.bytes_before && image_matches(file, bytes, true, false) &&
                  (h.bytes_before != h.bytes_after || h.fsci_before != h.fsci_after ||
                   std::any_of(file.records.begin(), file.records.end(), [](const Undo_Record& r) {
                       return std::memcmp(r.before, r.after, SECTOR_SIZE) != 0;
                   }));
    if (as_before)
        return fail(problem, -EINVAL,
                    undo_path + ": nothing to undo: the image already holds the bytes from "
                                "before the repair");
    if (!force && !has_digests(h))
        return fail(problem, -EINVAL,
                    undo_path + ": holds no digest of the image its repair left (an undo file "
                                "of an earlier version), so nothing shows that " +
                        image_name + " is that image; --force applies it all the same");
    if (!force) {
        if (!same_digest(views.back().digest, h.digest_after))
            return fail(problem, -EINVAL,
                        undo_path + ": " + image_name +
                            " is not the image this undo file's repair left: it has changed "
                            "since, or the undo file belongs to another image");
    }
    if (bytes != h.bytes_after && !(cut_short && bytes == h.bytes_before))
        return fail(problem, -EINVAL,
                    undo_path + ": belongs to an image of " + num(h.bytes_after) +
                        " bytes, not " + num(bytes));
    if (!image_matches(file, bytes, cut_short, true)) {
        // Name the first sector that differs, for the message.
        std::string where = "its control sector (sector " + num(h.fsci_sector) + ")";
        Sector now{};
        for (const Undo_Record& r : file.records)
            if (image_sector(r.sector, bytes, now) &&
                std::memcmp(now.data(), r.after, SECTOR_SIZE) != 0 &&
                !(cut_short && std::memcmp(now.data(), r.before, SECTOR_SIZE) == 0)) {
                where = "sector " + num(r.sector);
                break;
            }
        return fail(problem, -EINVAL,
                    undo_path + ": does not match the image: " + where +
                        " no longer holds what the repair left there (the file belongs to "
                        "another image, or the image changed after the repair)");
    }
    // The sector an image was cut inside is written whole, then cut again.
    const uint64_t sectors_before = h.bytes_before / SECTOR_SIZE + (h.bytes_before % SECTOR_SIZE != 0);
    disk->set_write_limit(std::max(bytes, sectors_before * SECTOR_SIZE));
    // The order keeps every cut sound: first the sectors below the free area as it was before
    // the repair (its entries point back at what they held then), then what the repair placed
    // in the free area (copies no entry names any more), and the control sector last, so that
    // it never lowers the next free sector below a block an entry on the image still uses.
    uint64_t old_free = UINT64_MAX;
    for (const Undo_Record& r : file.records)
        if (r.sector == h.fsci_sector) {
            FSCI before;
            std::memcpy(&before, r.before, sizeof before);
            old_free = before.next_free_sector;
        }
    std::vector<const Undo_Record*> order;
    order.reserve(file.records.size());
    for (const Undo_Record& r : file.records)
        order.push_back(&r);
    const auto rank = [&](const Undo_Record* r) {
        return r->sector == h.fsci_sector ? 2 : r->sector >= old_free ? 1 : 0;
    };
    std::stable_sort(order.begin(), order.end(),
                     [&](const Undo_Record* a, const Undo_Record* b) { return rank(a) < rank(b); });
    // Writes may reach the disk in any order unless a sync parts them: each group is made
    // durable before the next one begins.
    int group = -1;
    for (const Undo_Record* r : order) {
        if (r->sector >= sectors_before)
            continue; // lies in space the repair added, which goes again
        if (group >= 0 && rank(r) != group)
            if (int s = quib_disk_sync(); s != 0)
                return fail(problem, s, std::strerror(-s));
        group = rank(r);
        if (write_data_to_disk(r->sector, 1, r->before) != int{SECTOR_SIZE})
            return fail(problem, -EIO, "cannot write sector " + num(r->sector));
        ++restored;
    }
    if (bytes != h.bytes_before || h.bytes_before % SECTOR_SIZE != 0)
        if (int rc = disk->resize(h.bytes_before); rc != 0)
            return fail(problem, rc, std::string("cannot set the image's length: ") +
                                         std::strerror(-rc));
    if (int s = quib_disk_sync(); s != 0)
        return fail(problem, s, std::strerror(-s));
    // The file stays, marked as used: undo refuses it from now on. A file we may not write
    // is still refused then, as every sector holds its old bytes again.
    std::string ignored;
    set_state(undo_path, undone, ignored);
    return 0;
}
