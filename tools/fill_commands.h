// volume_prep_tool's commands that look into and fill an image without mounting it.
#pragma once

#include <CLI/CLI.hpp>

// Adds ls, mkdir, put, get, rm and check to `app`; the chosen command's exit status is stored
// in `status` when it runs.
void add_fill_commands(CLI::App& app, int& status);

// The commands themselves; each returns the exit status (0 success, 1 failure; check: 4 when
// the image has problems).
int command_ls(const std::string& image, const std::string& path, bool recursive);
int command_mkdir(const std::string& image, const std::string& path, bool parents);
int command_put(const std::string& image, const std::string& host_file, const std::string& path,
                bool recursive = false);
int command_get(const std::string& image, const std::string& path, const std::string& host_file);
int command_rm(const std::string& image, const std::string& path, bool recursive);
int command_check(const std::string& image);
