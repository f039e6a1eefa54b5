// volume_prep_tool's commands over the disk controller, one function per command.
#pragma once

#include <cstdint>
#include <string>

struct Format_Options {
    std::string image;
    std::string kind = "disk"; // "disk" or "partition"
    uint64_t size_mb = 16;
    bool force = false;
};

// Each command prints its outcome (stdout) or a message prefixed by the program name (stderr)
// and returns the process exit status: 0 on success.
int command_format(const Format_Options& options);
int command_install_mbr(const std::string& image, const std::string& bootcode, bool force);
int command_install_vbr(const std::string& image, const std::string& vbr_file);
