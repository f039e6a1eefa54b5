// volume_prep_tool's commands: each opens and loads the image through the disk controller.
#include "tools/commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "disk/disk_controller.h"
#include "tools/tool_support.h"

int command_format(const Format_Options& options)
{
    char kind;
    if (options.kind == "disk")
        kind = '1';
    else if (options.kind == "partition")
        kind = '2';
    else
        return tool_fail("unknown image kind '" + options.kind + "' (use disk or partition)");
    const uint64_t minimum = quib_minimum_size_mb(kind);
    if (options.size_mb < minimum)
        return tool_fail("a " + options.kind + " image needs at least " + std::to_string(minimum) +
                         " MiB; " + std::to_string(options.size_mb) + " MiB is too small");
    struct stat st {};
    if (!options.force && ::stat(options.image.c_str(), &st) == 0 && st.st_size > 0)
        return tool_fail(options.image + " exists and is not empty; use --force to overwrite it");
    const char kind_text[2] = {kind, '\0'};
    if (int rc = create_file_system(options.image.c_str(), kind_text, options.size_mb); rc != 0)
        return tool_fail("cannot format " + options.image + ": " + tool_reason(rc));
    if (int rc = quib_disk_sync(); rc != 0)
        return tool_fail("cannot write " + options.image + ": " + tool_reason(rc));
    std::printf("formatted %s: %s image of %llu MiB\n", options.image.c_str(),
                options.kind.c_str(), static_cast<unsigned long long>(options.size_mb));
    return 0;
}

int command_install_mbr(const std::string& image, const std::string& bootcode, bool force)
{
    // Only images of this format: the boot code looks for a partition of type 0x18.
    if (int rc = tool_open_and_load(image, Image_Access::read_write); rc != 0)
        return rc;
    Master_Boot_record mbr{};
    if (read_data_from_disk(0, 1, &mbr) != int{SECTOR_SIZE})
        return tool_fail("cannot read sector 0 of " + image);
    if (mbr.mbr_signature != MBR_SIGNATURE && !force)
        return tool_fail(image + " has no master boot record (a partition image?); boot code would "
                            "overwrite the start of its volume boot record. Use --force to "
                            "install it anyway");
    if (int rc = quib_disk_install_bootloader(bootcode.c_str()); rc != 0)
        return tool_fail(rc == -EIO ? "cannot write sector 0 of " + image
                               : "cannot read " + bootcode + ": " + tool_reason(rc));
    std::printf("boot code from %s installed in sector 0 of %s\n", bootcode.c_str(), image.c_str());
    return 0;
}

int command_install_vbr(const std::string& image, const std::string& vbr_file)
{
    if (int rc = tool_open_and_load(image, Image_Access::read_write); rc != 0)
        return rc;
    const int rc = quib_disk_install_vbr(vbr_file.c_str());
    switch (rc) {
    case 0:
        std::printf("VBR installed; partition entry 0 marked active\n");
        return 0;
    case -EINVAL:
        std::printf("VBR installed; no master boot record to mark active\n");
        return 0;
    case -EFBIG:
        return tool_fail(vbr_file + " is larger than the 1 MiB volume boot record area");
    case -ENODEV:
        return tool_fail(image + ": no control sector loaded");
    case -EIO:
        return tool_fail("cannot write the volume boot record into " + image);
    default:
        return tool_fail("cannot read " + vbr_file + ": " + tool_reason(rc));
    }
}
