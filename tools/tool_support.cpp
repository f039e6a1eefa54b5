// What every volume_prep_tool command shares: error reporting and opening an image.
#include "tools/tool_support.h"

#include <cstdio>
#include <cstring>

#include "disk/disk_controller.h"

int tool_fail(const std::string& message)
{
    std::fprintf(stderr, "volume_prep_tool: %s\n", message.c_str());
    return 1;
}

std::string tool_reason(int negative_errno) { return std::strerror(-negative_errno); }

int tool_open_and_load(const std::string& image)
{
    quib_print_table_index = false;
    if (int rc = quib_disk_open_image(image.c_str()); rc != 0)
        return tool_fail("cannot open " + image + ": " + tool_reason(rc));
    std::string problem;
    const int loaded = quib_disk_load_disk(&problem);
    if (loaded == 0)
        return tool_fail(image + ": no partition of type 0x18 in the master boot record");
    if (loaded < 0)
        return tool_fail(image + " is damaged: " + problem);
    return 0;
}
