// What every volume_prep_tool command shares: error reporting, paths and opening an image.
#include "tools/tool_support.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "text/quib_string.h"

int tool_fail(const std::string& message)
{
    std::fprintf(stderr, "volume_prep_tool: %s\n", message.c_str());
    return 1;
}

std::string tool_reason(int negative_errno) { return std::strerror(-negative_errno); }

int tool_open_and_load(const std::string& image, Image_Access access)
{
    quib_print_table_index = false;
    const bool writing = access == Image_Access::read_write;
    if (int rc = quib_disk_open_image(image.c_str(), access, writing); rc != 0)
        return tool_fail(image + ": " +
                         (rc == -EWOULDBLOCK ? "in use by another process" : tool_reason(rc)));
    std::string problem;
    const int loaded = quib_disk_load_disk(&problem);
    if (loaded == 0)
        return tool_fail(image + ": no partition of type 0x18 in the master boot record");
    if (loaded < 0)
        return tool_fail(image + ": damaged: " + problem);
    return 0;
}

// Paths inside the image are absolute; "docs/a" means "/docs/a".
std::string image_path(const std::string& path)
{
    return path.empty() || path[0] != '/' ? "/" + path : path;
}

bool is_root(const std::string& path)
{
    Quib_String_Array_Owner parts(quib_string_split_c(path.c_str(), '/', false));
    return parts.size() == 0;
}

// Looks `path` up: 1 found, 0 missing, or a negative errno.
int find(const std::string& path, quib_file& file)
{
    file = quib_file{};
    return quib_disk_getattr(&file, path.c_str());
}

// Data blocks the free area can still hand out.
uint64_t free_blocks()
{
    const FSCI& fsci = p_control.fsci;
    return fsci.next_free_sector < fsci.last_sector_index_on_partition
               ? (fsci.last_sector_index_on_partition - fsci.next_free_sector) / BLOCK_SECTORS
               : 0;
}
