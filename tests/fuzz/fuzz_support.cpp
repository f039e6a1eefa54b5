// What the fuzz harnesses share: images in memory, guarded areas and a bounded tree walk.
#include "tests/fuzz/fuzz_support.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mount/quib_fuse.h"

namespace quib_fuzz {

namespace {

// The step and the buffer size of zeros_in's scan, and the slack that lets the walk's full read
// ask for more than MAX_FILE_SIZE.
constexpr uint64_t PAGE = 4096;

// Rounds up to a multiple of `to`, which must not be zero: round_up(4097, 4096) is 8192, while
// 4096 and 0 stay as they are.
uint64_t round_up(uint64_t n, uint64_t to) { return (n + to - 1) / to * to; }

} // namespace

namespace {

// Where findings are reported: standard error as it was before libFuzzer closed it
// (-close_fd_mask keeps the tool's own messages off the log).
int report_fd = STDERR_FILENO;

} // namespace

// When set, fuzz_image runs each read-only command on an input and fuzz_operations compares with a
// reload after each operation.
bool replaying = false;

// Aborts on a false condition, which libFuzzer records as a crash of the current input. The
// message goes out through write(2) on report_fd, since standard output leads to /dev/null after
// silence_stdout.
void require(bool condition, const std::string& message)
{
    if (condition)
        return;
    const std::string line = "fuzz harness: " + message + "\n";
    if (::write(report_fd, line.data(), line.size()) < 0)
        std::abort();
    std::abort();
}

// Lays the input out sparsely: its first SECTOR_SIZE bytes become sector 0, the rest starts at the
// control sector, and the gap between them stays a hole, so no input bytes are spent on it. False
// when the memfd cannot be made or filled; the targets then skip the input.
bool Memory_Image::build(const uint8_t* data, size_t size)
{
    sector0_.assign(SECTOR_SIZE, 0);
    std::memcpy(sector0_.data(), data, std::min<size_t>(size, SECTOR_SIZE));
    if (size > SECTOR_SIZE)
        rest_.assign(data + SECTOR_SIZE, data + size);

    Master_Boot_record mbr{};
    std::memcpy(&mbr, sector0_.data(), sizeof mbr);
    uint64_t fsci_sector = VBR_AREA_SECTORS;
    if (mbr.mbr_signature == MBR_SIGNATURE) {
        for (const Partition_Entry& p : mbr.partitions)
            if (p.partition_type == QUIB_PARTITION_TYPE) {
                // Added in 64 bits, so that a large first sector taken from the input cannot wrap.
                fsci_sector = uint64_t{p.LBA_abs_first_sector} + VBR_AREA_SECTORS;
                break;
            }
    }
    fsci_pos_ = fsci_sector * SECTOR_SIZE;
    // With no bytes behind sector 0 the image is one sector long and fsci_pos_ may lie past its
    // end; untouched_outside allows for that.
    size_ = rest_.empty() ? SECTOR_SIZE : fsci_pos_ + round_up(rest_.size(), SECTOR_SIZE);
    if (rest_.size() >= offsetof(FSCI, last_sector_index_on_partition) + 8) {
        uint64_t last = 0;
        std::memcpy(&last, rest_.data() + offsetof(FSCI, last_sector_index_on_partition), 8);
        // The division keeps the product from overflowing, and a product above size_ is also above
        // fsci_pos_, so the subtraction cannot wrap. The image only ever grows here, and by a
        // bounded tail.
        if (last <= UINT64_MAX / SECTOR_SIZE && last * SECTOR_SIZE > size_ &&
            last * SECTOR_SIZE - fsci_pos_ <= MAX_TAIL)
            size_ = last * SECTOR_SIZE;
    }

    fd_ = memfd_create("quib-fuzz-image", MFD_CLOEXEC);
    if (fd_ < 0)
        return false;
    // Setting the length first leaves everything not written below as holes, which read as zeros
    // and which zeros_in can skip. After a failure the destructor still closes fd_.
    if (ftruncate(fd_, static_cast<off_t>(size_)) != 0 ||
        pwrite(fd_, sector0_.data(), SECTOR_SIZE, 0) != SECTOR_SIZE)
        return false;
    if (!rest_.empty() &&
        pwrite(fd_, rest_.data(), rest_.size(), static_cast<off_t>(fsci_pos_)) !=
            static_cast<ssize_t>(rest_.size()))
        return false;
    return true;
}

Memory_Image::~Memory_Image()
{
    if (fd_ >= 0)
        ::close(fd_);
}

// Lets the commands that take a path open the same memfd; it holds only inside this process and
// while this object lives.
std::string Memory_Image::path() const { return "/proc/self/fd/" + std::to_string(fd_); }

// Hands `disk` a duplicate, so that closing the image leaves fd_ open for later comparisons. The
// previous `disk` is replaced; a caller that still needs it must move it out first.
void Memory_Image::adopt_as_disk(bool writable) const
{
    const int copy = ::dup(fd_);
    require(copy >= 0, "dup of the image descriptor failed");
    disk = Image_File::adopt(copy, writable);
}

namespace {

// True when the memfd holds only zeros in [from, to). Whole pages that are holes are passed
// over without reading them.
bool zeros_in(int fd, uint64_t from, uint64_t to, std::string& why)
{
    static std::vector<uint8_t> buffer(PAGE);
    uint64_t pos = from;
    while (pos < to) {
        // Holes are looked for only from a page boundary with a whole page left; shorter pieces
        // are simply read.
        if (pos % PAGE == 0 && to - pos >= PAGE) {
            const off_t data = lseek(fd, static_cast<off_t>(pos), SEEK_DATA);
            // SEEK_DATA fails with ENXIO when no data follows `pos`.
            if (data < 0 || static_cast<uint64_t>(data) >= to)
                return true; // nothing but holes up to `to`
            if (static_cast<uint64_t>(data) > pos) {
                pos = static_cast<uint64_t>(data);
                continue;
            }
        }
        // Each read stops at a page boundary, so it fits the buffer: from 512 to 10000 the reads
        // are 3584, 4096 and 1808 bytes.
        const uint64_t n = std::min(to, (pos / PAGE + 1) * PAGE) - pos;
        if (pread(fd, buffer.data(), n, static_cast<off_t>(pos)) != static_cast<ssize_t>(n)) {
            why = "cannot read the image at byte " + std::to_string(pos);
            return false;
        }
        const auto end = buffer.begin() + static_cast<std::ptrdiff_t>(n);
        if (const auto nonzero = std::find_if(buffer.begin(), end, [](uint8_t b) { return b != 0; });
            nonzero != end) {
            why = "byte " + std::to_string(pos + static_cast<uint64_t>(nonzero - buffer.begin())) +
                  " was written";
            return false;
        }
        pos += n;
    }
    return true;
}

// Covers everything from next_free_sector through the eight bytes of next_uniqe_id, so it depends
// on the order of these fields in FSCI.
bool is_fsci_counter(uint64_t offset_in_fsci)
{
    return offset_in_fsci >= offsetof(FSCI, next_free_sector) &&
           offset_in_fsci < offsetof(FSCI, next_uniqe_id) + 8;
}

} // namespace

// Compares the image with what build wrote, leaving out the space between the control sector and
// `allocated_end`, where operations may write. An end of 0 leaves nothing out, as the read-only
// target wants; the control sector's counters stay exempt even then.
bool Memory_Image::untouched_outside(quib_sector_offset allocated_end, std::string& why) const
{
    struct stat st {};
    if (fstat(fd_, &st) != 0 || static_cast<uint64_t>(st.st_size) != size_) {
        why = "the image changed its size";
        return false;
    }
    std::vector<uint8_t> now(SECTOR_SIZE);
    if (pread(fd_, now.data(), SECTOR_SIZE, 0) != SECTOR_SIZE || now != sector0_) {
        why = "sector 0 was written";
        return false;
    }
    if (!zeros_in(fd_, SECTOR_SIZE, std::min(fsci_pos_, size_), why)) {
        why = "in front of the control sector: " + why;
        return false;
    }
    if (rest_.empty())
        return true;

    // The input's bytes from the control sector on: the control sector itself always, the
    // rest from the allocated end on. The control sector may change only in its counters.
    const uint64_t behind = allocated_end <= UINT64_MAX / SECTOR_SIZE
                                ? std::max(allocated_end * SECTOR_SIZE, fsci_pos_)
                                : UINT64_MAX;
    // Up to here the last input sector's padding is compared as zeros; behind it the image held no
    // input bytes at all.
    const uint64_t rest_end = fsci_pos_ + round_up(rest_.size(), SECTOR_SIZE);
    auto compare = [&](uint64_t from, uint64_t to) {
        static std::vector<uint8_t> bytes;
        bytes.resize(static_cast<size_t>(to - from));
        if (pread(fd_, bytes.data(), bytes.size(), static_cast<off_t>(from)) !=
            static_cast<ssize_t>(bytes.size())) {
            why = "cannot read the image at byte " + std::to_string(from);
            return false;
        }
        // Equal stretches are passed over with memcmp; only a stretch that differs is
        // searched byte by byte (the control sector's counters may differ).
        constexpr uint64_t STRETCH = 512;
        for (uint64_t pos = from; pos < to; ++pos) {
            const uint64_t i = pos - fsci_pos_;
            if (pos % STRETCH == 0 && to - pos >= STRETCH && i + STRETCH <= rest_.size() &&
                std::memcmp(&bytes[pos - from], &rest_[i], STRETCH) == 0) {
                // The loop's own increment adds the last byte: from 1024 this gives 1535, then
                // 1536.
                pos += STRETCH - 1;
                continue;
            }
            const uint8_t before = i < rest_.size() ? rest_[i] : 0;
            if (bytes[pos - from] != before && !(i < SECTOR_SIZE && is_fsci_counter(i))) {
                why = "byte " + std::to_string(pos) + " (" +
                      (i < SECTOR_SIZE ? "control sector offset " + std::to_string(i)
                                       : "behind the allocated area") +
                      ") was written";
                return false;
            }
        }
        return true;
    };
    if (!compare(fsci_pos_, fsci_pos_ + SECTOR_SIZE))
        return false;
    // Starts behind the control sector, which was just compared. An allocated end past the input's
    // bytes, or one too large to convert to bytes, leaves nothing to compare here.
    if (behind < rest_end && !compare(std::max(behind, fsci_pos_ + SECTOR_SIZE), rest_end))
        return false;
    if (!zeros_in(fd_, std::max(behind, rest_end), size_, why)) {
        why = "behind the allocated area: " + why;
        return false;
    }
    return true;
}

namespace {

// Stands in for FUSE's directory filler: `buf` is the vector given to quib_readdir, and returning
// 0 tells it there is room for more names.
int collect_name(void* buf, const char* name, const struct stat*, off_t)
{
    static_cast<std::vector<std::string>*>(buf)->emplace_back(name);
    return 0;
}

} // namespace

// Walks breadth first from the root. Failed callbacks are recorded in the result and the walk goes
// on, since a damaged image may cause them; only an impossible read length aborts. Both limits
// keep the walk finite even where damaged directories lead back to themselves.
Walk_Result walk_through_callbacks(size_t max_entries, int max_depth)
{
    Walk_Result result;
    static std::vector<char> buffer(MAX_FILE_SIZE + PAGE); // one for every run: runs are many
    std::deque<std::pair<std::string, int>> pending{{"/", 0}};
    while (!pending.empty()) {
        auto [dir, depth] = pending.front();
        pending.pop_front();
        std::vector<std::string> names;
        if (int rc = quib_readdir(dir.c_str(), &names, collect_name, 0, nullptr); rc != 0) {
            result.error("readdir " + dir, rc);
            continue;
        }
        for (const std::string& name : names) {
            if (name == "." || name == "..")
                continue;
            if (result.entries.size() >= max_entries) {
                result.truncated = true;
                return result;
            }
            const std::string path = (dir == "/" ? "" : dir) + "/" + name;
            struct stat st {};
            if (int rc = quib_getattr(path.c_str(), &st); rc != 0) {
                result.error("getattr " + path, rc);
                continue;
            }
            Walked_Entry entry{path, S_ISDIR(st.st_mode), static_cast<uint64_t>(st.st_size)};
            // Recorded before the file is opened, so an entry whose open or read fails is still in
            // the result.
            result.entries.push_back(entry);
            if (entry.directory) {
                // With a max_depth of 6, directories at depths 0 to 5 are listed; one found deeper
                // is recorded but not entered, and the result is marked truncated.
                if (depth + 1 < max_depth)
                    pending.emplace_back(path, depth + 1);
                else
                    result.truncated = true;
                continue;
            }
            fuse_file_info fi{};
            if (int rc = quib_open(path.c_str(), &fi); rc != 0) {
                result.error("open " + path, rc);
                continue;
            }
            const int whole = quib_read(path.c_str(), buffer.data(), buffer.size(), 0, &fi);
            require(whole <= static_cast<int>(std::min<uint64_t>(entry.size, MAX_FILE_SIZE)),
                    path + ": a read answered more bytes than the file holds");
            // A short read counts as an error just as a failed one does.
            if (whole < 0 ||
                static_cast<uint64_t>(whole) != std::min<uint64_t>(entry.size, MAX_FILE_SIZE))
                result.error("read " + path, whole);
            // Reads across the end of the file: a size of 1000 starts at 900, a size of 60 at 0.
            // Only the length of the answer is checked.
            const off_t tail = static_cast<off_t>(entry.size > 100 ? entry.size - 100 : 0);
            const int part = quib_read(path.c_str(), buffer.data(), 4096, tail, &fi);
            require(part <= 4096, path + ": a read answered more bytes than asked for");
            quib_release(path.c_str(), &fi);
        }
    }
    return result;
}

std::string first_problem(const Check_Report& report)
{
    if (report.problems.empty())
        return "no problem";
    return report.problems.front().line([](std::string_view raw) { return std::string(raw); });
}

// Must run before libFuzzer closes standard error, hence its place in LLVMFuzzerInitialize. If the
// duplicate fails, report_fd keeps naming standard error itself.
void silence_stdout()
{
    if (const int copy = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3); copy >= 0)
        report_fd = copy;
    // Flushed before the switch, so that text already buffered still reaches the old output.
    std::fflush(stdout);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
}

} // namespace quib_fuzz
