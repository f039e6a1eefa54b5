// Fuzz target: image bytes plus a short script of tree and file operations, run through the
// mount's callbacks. After every operation no byte may have changed in front of the control
// sector, in the control sector other than its counters, or at and behind the allocated end;
// an image that was clean must still be clean, and read back without errors at the end.
//
// Input layout: MAX_OPS operations of OP_SIZE bytes, then the image (see Memory_Image).
// An operation is: code, two bytes naming a path, two naming a second path, three arguments.
// Code 0 creates and opens a file in one request (O_EXCL and O_TRUNC from the first argument).
// After an operation whose code byte's tens digit is 3, 6 or 9 (every operation in the replay),
// every table the table cache holds must equal the image's bytes, and the tree read through
// the callbacks must be the same from a fresh handle of the image, whose cache is empty.
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "disk/disk_controller.h"
#include "mount/quib_fuse.h"
#include "rescue/check.h"
#include "tests/fuzz/fuzz_support.h"

using namespace quib_fuzz;

namespace {

constexpr size_t MAX_OPS = 12;
constexpr size_t OP_SIZE = 8;

// The names paths are made of: those of the seed images, and names no entry may take.
const std::string& name(unsigned index)
{
    static const std::string names[16] = {
        "a", "d", "x", "e", "n", "m", "f", "g", ".", "..", "", std::string(255, 'L'),
        std::string(256, 'M'), "b c", "\xc3\xa9", "z"};
    return names[index % 16];
}

// One to three components: depth and the first name from `a`, the others from `b`.
std::string make_path(uint8_t a, uint8_t b)
{
    const unsigned depth = 1 + (a & 3) % 3;
    std::string path = "/" + name(a >> 2);
    if (depth > 1)
        path += "/" + name(b & 15);
    if (depth > 2)
        path += "/" + name(b >> 4);
    return path;
}

// Bytes that are never zero, so that a zero read back always means "never written"; made once
// (runs are many), long enough for any write of a script plus the shift of its salt.
const char* op_bytes(size_t n, unsigned salt)
{
    static const std::string bytes = [] {
        std::string s(2 * MAX_FILE_SIZE, '\0');
        for (size_t i = 0; i < s.size(); ++i)
            s[i] = static_cast<char>(i % 251 + 1);
        return s;
    }();
    const size_t shift = salt * 29 % 251;
    require(shift + n <= bytes.size(), "a script write longer than its bytes");
    return bytes.data() + shift;
}

void write_file(const std::string& path, size_t offset, size_t length, unsigned salt)
{
    fuse_file_info fi{};
    if (quib_open(path.c_str(), &fi) != 0)
        return;
    const char* bytes = op_bytes(length, salt);
    const int n = quib_write(path.c_str(), bytes, length, static_cast<off_t>(offset), &fi);
    require(n <= static_cast<int>(length), path + ": a write stored more than it was given");
    quib_release(path.c_str(), &fi);
}

void read_file(const std::string& path, size_t offset, size_t length)
{
    fuse_file_info fi{};
    if (quib_open(path.c_str(), &fi) != 0)
        return;
    static std::string buffer;
    buffer.resize(length);
    const int n = quib_read(path.c_str(), buffer.data(), length, static_cast<off_t>(offset), &fi);
    require(n <= static_cast<int>(length), path + ": a read answered more than asked for");
    quib_release(path.c_str(), &fi);
}

// Creates and opens `path` in one request, as open(2) with O_CREAT does, then writes through
// the handle; the open handle's attributes must agree with the entry's.
void create_and_write(const std::string& path, uint8_t how, size_t length, unsigned salt)
{
    fuse_file_info fi{};
    fi.flags = O_RDWR | O_CREAT | (how & 1 ? O_EXCL : 0) | (how & 2 ? O_TRUNC : 0);
    if (quib_create(path.c_str(), S_IFREG | 0644, &fi) != 0)
        return;
    if (length > 0) {
        const int n = quib_write(path.c_str(), op_bytes(length, salt), length, how >> 2, &fi);
        require(n <= static_cast<int>(length), path + ": a write stored more than it was given");
    }
    struct stat by_handle {};
    struct stat by_path {};
    if (quib_fgetattr(path.c_str(), &by_handle, &fi) == 0 && quib_getattr(path.c_str(), &by_path) == 0)
        require(by_handle.st_size == by_path.st_size,
                path + ": the open handle and the entry disagree on the size");
    quib_release(path.c_str(), &fi);
}

// Runs one operation; returns a short description for messages.
std::string run(const uint8_t* op, unsigned index)
{
    const std::string first = make_path(op[1], op[2]);
    const std::string second = make_path(op[3], op[4]);
    const size_t word = size_t{op[5]} | size_t{op[6]} << 8;
    switch (op[0] % 10) {
    case 1:
        quib_mknod(first.c_str(), S_IFREG | 0644, 0);
        return "create " + first;
    case 2:
        quib_mkdir(first.c_str(), 0755);
        return "mkdir " + first;
    case 3:
        write_file(first, word * 2, size_t{op[7]} * 64 + op[5] % 64, index);
        return "write " + first;
    case 4:
        quib_truncate(first.c_str(), static_cast<off_t>(word * 2));
        return "truncate " + first;
    case 5:
        quib_rename(first.c_str(), second.c_str());
        return "rename " + first + " " + second;
    case 6:
        quib_unlink(first.c_str());
        return "unlink " + first;
    case 7:
        quib_rmdir(first.c_str());
        return "rmdir " + first;
    case 8:
        read_file(first, word * 2, size_t{op[7]} * 512 + 1);
        return "read " + first;
    case 9: // long writes that reach the 27-block limit or cross it
        write_file(first, MAX_FILE_SIZE - word, size_t{op[7]} * 160 + 1, index);
        return "write near the end of " + first;
    default: // 0
        create_and_write(first, op[5], size_t{op[7]} * 32, index);
        return "create and open " + first;
    }
}

// The tables the cache holds against the image's bytes, then the tree through the callbacks
// with the cache against the tree through a handle that has read nothing yet.
void compare_with_reload(const Memory_Image& image, const std::string& after)
{
    static std::vector<std::byte> file(Table_Cache::TABLE_BYTES);
    disk->table_cache().for_each([&](uint64_t position, std::span<const std::byte> held) {
        const ssize_t n = ::pread(image.fd(), file.data(), file.size(), static_cast<off_t>(position));
        if (n >= 0)
            std::memset(file.data() + n, 0, file.size() - static_cast<size_t>(n));
        require(n >= 0 && std::memcmp(file.data(), held.data(), held.size()) == 0,
                after + ": the cached table at byte " + std::to_string(position) +
                    " differs from the image");
    });
    const Walk_Result cached = walk_through_callbacks(64, 6);
    std::unique_ptr<Image_File> kept = std::move(disk);
    image.adopt_as_disk(false);
    const Walk_Result fresh = walk_through_callbacks(64, 6);
    disk = std::move(kept);
    require(cached.errors == fresh.errors && cached.entries.size() == fresh.entries.size(),
            after + ": the tree differs from a reload (" + std::to_string(cached.entries.size()) +
                " against " + std::to_string(fresh.entries.size()) + " entries)");
    for (size_t i = 0; i < cached.entries.size(); ++i) {
        const Walked_Entry& a = cached.entries[i];
        const Walked_Entry& b = fresh.entries[i];
        require(a.path == b.path && a.directory == b.directory && a.size == b.size,
                after + ": " + a.path + " differs from a reload");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    silence_stdout();
    quib_print_table_index = false;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < MAX_OPS * OP_SIZE)
        return 0;
    Memory_Image image;
    if (!image.build(data + MAX_OPS * OP_SIZE, size - MAX_OPS * OP_SIZE))
        return 0;
    image.adopt_as_disk(true);
    if (quib_disk_load_disk() != 1) {
        quib_disk_close_image();
        return 0;
    }
    Check_Report before;
    const bool clean = quib_disk_check(before) == 0;

    for (unsigned i = 0; i < MAX_OPS; ++i) {
        const std::string what = run(data + i * OP_SIZE, i);
        std::string why;
        require(image.untouched_outside(p_control.fsci.next_free_sector, why),
                "operation " + std::to_string(i) + " (" + what + "): " + why);
        if (clean) {
            Check_Report after;
            require(quib_disk_check(after) == 0,
                    "operation " + std::to_string(i) + " (" + what +
                        ") left a clean image damaged: " + first_problem(after));
        }
        const unsigned tens = data[i * OP_SIZE] / 10 % 10;
        if (replaying || tens == 3 || tens == 6 || tens == 9)
            compare_with_reload(image, "operation " + std::to_string(i) + " (" + what + ")");
    }
    if (clean) {
        const Walk_Result walk = walk_through_callbacks(256, 24);
        require(walk.errors == 0, "a clean image failed a listing or a read after the script: " + walk.first_error);
    }
    quib_disk_close_image();
    return 0;
}
