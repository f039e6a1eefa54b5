// volume_prep_tool: makes, fills, checks and boots QUIB images from the command line.
#include <CLI/CLI.hpp>

#include "tools/commands.h"

int main(int argc, char** argv)
{
    CLI::App app{"volume_prep_tool: make, fill, check and boot QUIB disk images"};
    app.name("volume_prep_tool");
    app.require_subcommand(1);

    Format_Options format;
    auto* fmt = app.add_subcommand("format", "Create a new, empty QUIB image");
    fmt->add_option("IMAGE", format.image, "Image file to create")->required();
    fmt->add_option("--kind", format.kind, "disk (with a master boot record) or partition")
        ->check(CLI::IsMember({"disk", "partition"}))
        ->capture_default_str();
    fmt->add_option("--size-mb", format.size_mb, "Size of the image in MiB")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    fmt->add_flag("--force", format.force, "Overwrite an existing non-empty file");

    std::string image, input;
    bool force = false;
    auto* mbr = app.add_subcommand("install-mbr",
                                   "Put boot code (first 446 bytes of BOOTCODE) into sector 0");
    mbr->add_option("IMAGE", image, "Disk image")->required()->check(CLI::ExistingFile);
    mbr->add_option("BOOTCODE", input, "Boot-code file")->required();
    mbr->add_flag("--force", force, "Install even when sector 0 holds no master boot record");

    auto* vbr = app.add_subcommand(
        "install-vbr", "Write a volume boot record (at most 1 MiB) in front of the control sector");
    vbr->add_option("IMAGE", image, "Disk or partition image")->required()->check(CLI::ExistingFile);
    vbr->add_option("VBRFILE", input, "Volume boot record file")->required();

    int status = 0;
    add_listing_commands(app, status);
    add_copy_out_commands(app, status);
    add_editing_commands(app, status);
    add_copy_commands(app, status);
    add_check_commands(app, status);
    add_compact_commands(app, status);

    CLI11_PARSE(app, argc, argv);
    if (!fmt->parsed() && !mbr->parsed() && !vbr->parsed())
        return status;
    if (fmt->parsed())
        return command_format(format);
    if (mbr->parsed())
        return command_install_mbr(image, input, force);
    return command_install_vbr(image, input);
}
