// What every volume_prep_tool command shares: error reporting, paths inside the image and
// opening an image.
#pragma once

#include <cstdint>
#include <string>

#include "disk/disk_controller.h"

// Prints "volume_prep_tool: MESSAGE" on stderr; returns the failure exit status 1.
int tool_fail(const std::string& message);
// The text of a negated errno value.
std::string tool_reason(int negative_errno);
// Opens an existing image and loads it, with the lookup's diagnostic lines off. Commands that
// change the image open it read-write and take its exclusive lock, so that a mounted image is
// refused ("in use by another process"); commands that only read open it read-only.
// 0, or 1 after reporting why the image cannot be used.
int tool_open_and_load(const std::string& image, Image_Access access);

// Paths inside the image are absolute; "docs/a" means "/docs/a".
std::string image_path(const std::string& path);
// True when `path` names the root directory.
bool is_root(const std::string& path);
// Looks `path` up: 1 found, 0 missing, or a negative errno.
int find(const std::string& path, quib_file& file);
// Data blocks the free area can still hand out.
uint64_t free_blocks();
