// volume_prep_tool's check: the consistency check of an image, read-only.
#include <memory>

#include "disk/check.h"
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "disk/disk_controller.h"
#include "text/quib_string.h"
#include "tools/commands.h"
#include "tools/tool_support.h"

int command_check(const std::string& image)
{
    if (int rc = tool_open_and_load(image, Image_Access::read_only); rc != 0)
        return rc;
    Check_Report report;
    const int rc = quib_disk_check(report);
    for (const std::string& line : report.problems)
        std::printf("%s\n", line.c_str());
    const FSCI& f = p_control.fsci;
    const uint64_t used = f.next_free_sector > p_control.fsci_sector ? f.next_free_sector : 0;
    std::printf("%s: %llu files, %llu directories, %llu data blocks; %llu of %llu sectors "
                "handed out; %zu problem%s\n",
                image.c_str(), static_cast<unsigned long long>(report.files),
                static_cast<unsigned long long>(report.directories),
                static_cast<unsigned long long>(report.blocks),
                static_cast<unsigned long long>(used),
                static_cast<unsigned long long>(f.last_sector_index_on_partition),
                report.problems.size(), report.problems.size() == 1 ? "" : "s");
    return rc == 0 ? 0 : 4;
}

void add_check_commands(CLI::App& app, int& status)
{
    auto image = std::make_shared<std::string>();
    auto* check = app.add_subcommand(
        "check", "Check the image's consistency read-only; exit 0 clean, 4 problems found");
    check->add_option("IMAGE", *image, "Image file")->required()->check(CLI::ExistingFile);
    check->callback([image, &status] { status = command_check(*image); });
}
