// quib_make_tree IMAGE ENTRIES: makes IMAGE, a new disk image holding exactly ENTRIES entries
// in a tree 6 levels deep (directories on levels 1 to 5, each leaf directory full of empty
// files on level 6), through the disk controller. The image is sparse: nothing but tables and
// entries is written. The offline benchmark checks and lists such images.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "disk/disk_controller.h"

namespace {

constexpr int DEPTH = 6;          // components of the deepest paths
constexpr uint32_t FAN_OUT = 4;   // subdirectories of a directory below the top level

uint64_t made = 0;
uint64_t wanted = 0;

// Creates `path`; false (after saying why) when it fails.
bool create(const std::string& path, Table_Entry_Kind kind)
{
    if (int rc = quib_disk_create_entry(path.c_str(), kind); rc != 0) {
        std::fprintf(stderr, "quib_make_tree: %s: %s\n", path.c_str(), std::strerror(-rc));
        return false;
    }
    ++made;
    return true;
}

// Fills the directory `path` at `level` (its children lie on level + 1).
bool fill(const std::string& path, int level)
{
    if (level == DEPTH - 1) {
        for (uint32_t i = 0; i < TABLE_ENTRIES && made < wanted; ++i)
            if (!create(path + "/f" + std::to_string(i), ENTRY_FILE))
                return false;
        return true;
    }
    const uint32_t children = level == 0 ? TABLE_ENTRIES : FAN_OUT;
    for (uint32_t i = 0; i < children && made < wanted; ++i) {
        const std::string child = path + "/d" + std::to_string(i);
        if (!create(child, ENTRY_DIRECTORY) || !fill(child, level + 1))
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: quib_make_tree IMAGE ENTRIES\n");
        return 1;
    }
    const char* image = argv[1];
    wanted = std::strtoull(argv[2], nullptr, 10);
    // A table is 8 KiB, a file's first block 4 KiB: about 5 KiB an entry, and room to spare.
    const uint64_t size_mb = 16 + wanted * 5 / 1024 + wanted / 256;
    quib_print_table_index = false;
    if (create_file_system(image, "1", size_mb) != 0 || quib_disk_open_image(image) != 0 ||
        quib_disk_load_disk() != 1) {
        std::fprintf(stderr, "quib_make_tree: %s: cannot make the image\n", image);
        return 1;
    }
    if (!fill("", 0))
        return 1;
    if (made < wanted) {
        std::fprintf(stderr, "quib_make_tree: the tree holds only %llu entries\n",
                     static_cast<unsigned long long>(made));
        return 1;
    }
    quib_disk_sync();
    std::printf("%s: %llu entries, %llu MiB\n", image, static_cast<unsigned long long>(made),
                static_cast<unsigned long long>(size_mb));
    return 0;
}
