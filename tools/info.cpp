// volume_prep_tool's info: what an image is and holds, for people (aligned) or scripts (JSON).
#include <algorithm>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

#include "disk/check.h"
#include "tools/commands.h"
#include "tools/tool_support.h"

namespace {

struct Image_Info {
    std::string kind;           // "disk" or "partition"
    uint64_t partition_first = 0;
    uint64_t partition_sectors = 0;
    uint64_t image_bytes = 0;
    uint64_t bytes_total = 0;   // behind the control sector, up to the partition's end
    uint64_t bytes_handed_out = 0;
    uint64_t bytes_free = 0;
};

Image_Info describe_image()
{
    Image_Info info;
    const int64_t size = disk->size();
    info.image_bytes = size > 0 ? static_cast<uint64_t>(size) : 0;
    const uint64_t image_sectors = info.image_bytes / SECTOR_SIZE;
    const quib_sector_offset fsci = p_control.fsci_sector;
    // The load found the control sector 2048 sectors into the partition.
    info.partition_first = fsci - VBR_AREA_SECTORS;
    Master_Boot_record mbr{};
    read_data_from_disk(0, 1, &mbr);
    info.kind = "partition";
    info.partition_sectors = image_sectors;
    if (mbr.mbr_signature == MBR_SIGNATURE) {
        for (const Partition_Entry& e : mbr.partitions)
            if (e.partition_type == QUIB_PARTITION_TYPE) {
                info.kind = "disk";
                info.partition_sectors = e.number_of_sectors;
                break;
            }
    }
    const FSCI& f = p_control.fsci;
    auto behind = [fsci](uint64_t end) { return end > fsci + 1 ? end - fsci - 1 : 0; };
    const uint64_t last = f.last_sector_index_on_partition;
    info.bytes_total = behind(last) * SECTOR_SIZE;
    info.bytes_handed_out = behind(std::min(f.next_free_sector, last)) * SECTOR_SIZE;
    info.bytes_free = info.bytes_total - info.bytes_handed_out;
    return info;
}

// The banner up to its NUL (at most the 256 bytes of the field).
std::string banner()
{
    const char* text = p_control.fsci.filesystem_information;
    return std::string(text, strnlen(text, sizeof p_control.fsci.filesystem_information));
}

void print_json(const std::string& image, const Image_Info& info, const Check_Report& report)
{
    const FSCI& f = p_control.fsci;
    nlohmann::ordered_json j;
    j["image"] = image;
    j["kind"] = info.kind;
    j["image_bytes"] = info.image_bytes;
    j["partition"] = {{"first_sector", info.partition_first},
                      {"sectors", info.partition_sectors}};
    j["fsci"] = {{"sector", p_control.fsci_sector},
                 {"filesystem_information", banner()},
                 {"master_table_index", f.master_table_index},
                 {"this_partition_offset_on_disk", f.this_partition_offset_on_disk},
                 {"next_free_sector", f.next_free_sector},
                 {"next_uniqe_id", f.next_uniqe_id},
                 {"next_sector_reuse_pointer", f.next_sector_reuse_pointer},
                 {"last_sector_index_on_partition", f.last_sector_index_on_partition},
                 {"maximum_sectors_on_disk", f.maximum_sectors_on_disk},
                 {"sector_size_on_disk", f.sector_size_on_disk}};
    j["bytes"] = {{"total", info.bytes_total},
                  {"handed_out", info.bytes_handed_out},
                  {"free", info.bytes_free}};
    j["files"] = report.files;
    j["directories"] = report.directories;
    j["deepest_path"] = report.deepest_path;
    j["deepest_depth"] = report.deepest;
    j["unreachable_sectors"] = report.unreachable_sectors;
    j["problems"] = report.problems.size();
    j["warnings"] = report.warnings.size();
    // Names are bytes: any that are not UTF-8 show as U+FFFD rather than break the document.
    std::printf("%s\n", j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}

void print_human(const std::string& image, const Image_Info& info, const Check_Report& report)
{
    const FSCI& f = p_control.fsci;
    auto n = [](uint64_t v) { return std::to_string(v); };
    auto bytes = [&n](uint64_t v) {
        char mib[32];
        std::snprintf(mib, sizeof mib, "%.1f", static_cast<double>(v) / (1024 * 1024));
        return n(v) + " bytes (" + mib + " MiB)";
    };
    const std::pair<std::string, std::string> rows[] = {
        {"image", shown_name(image)},
        {"kind", info.kind},
        {"image size", bytes(info.image_bytes)},
        {"partition first sector", n(info.partition_first)},
        {"partition sectors", n(info.partition_sectors)},
        {"control sector", n(p_control.fsci_sector)},
        {"filesystem_information", shown_name(banner())},
        {"master_table_index", n(f.master_table_index)},
        {"this_partition_offset_on_disk", n(f.this_partition_offset_on_disk)},
        {"next_free_sector", n(f.next_free_sector)},
        {"next_uniqe_id", n(f.next_uniqe_id)},
        {"next_sector_reuse_pointer", n(f.next_sector_reuse_pointer)},
        {"last_sector_index_on_partition", n(f.last_sector_index_on_partition)},
        {"maximum_sectors_on_disk", n(f.maximum_sectors_on_disk)},
        {"sector_size_on_disk", n(f.sector_size_on_disk)},
        {"bytes total", bytes(info.bytes_total)},
        {"bytes handed out", bytes(info.bytes_handed_out)},
        {"bytes free", bytes(info.bytes_free)},
        {"files", n(report.files)},
        {"directories", n(report.directories)},
        {"deepest path", report.deepest == 0 ? "-"
                                             : shown_name(report.deepest_path) + " (" +
                                                   n(report.deepest) + " levels)"},
        {"unreachable sectors", n(report.unreachable_sectors)},
        {"problems", n(report.problems.size()) +
                         (report.problems.empty() ? "" : " (see volume_prep_tool check)")},
    };
    size_t width = 0;
    for (const auto& [label, value] : rows)
        width = std::max(width, label.size());
    for (const auto& [label, value] : rows)
        std::printf("%-*s  %s\n", static_cast<int>(width + 1), (label + ":").c_str(),
                    value.c_str());
}

} // namespace

int command_info(const std::string& image, bool json)
{
    if (int rc = tool_open_and_load(image, Image_Access::read_only); rc != 0)
        return rc;
    Check_Report report;
    quib_disk_check(report);
    const Image_Info info = describe_image();
    if (json)
        print_json(image, info, report);
    else
        print_human(image, info, report);
    quib_disk_close_image();
    return 0;
}

void add_info_command(CLI::App& app, int& status)
{
    struct Args {
        std::string image;
        bool json = false;
    };
    auto args = std::make_shared<Args>();
    auto* info = app.add_subcommand(
        "info", "Describe the image: kind, partition, every control-sector field, space, "
                "files and directories, deepest path, unreachable sectors. Read-only");
    info->add_option("IMAGE", args->image, "Image file")->required();
    info->add_flag("--json", args->json, "Print one JSON object instead of aligned text");
    info->callback([args, &status] { status = command_info(args->image, args->json); });
}
