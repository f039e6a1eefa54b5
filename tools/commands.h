// volume_prep_tool's commands over the disk controller. Each prints its outcome (stdout) or a
// message prefixed by the program name (stderr) and returns the process exit status: 0 on
// success, 1 on failure; check: 4 when the image has problems.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The command families add their subcommands to CLI11's App; only its name is needed here, so
// that code calling the commands does not compile CLI11.
namespace CLI {
class App;
}

struct Format_Options {
    std::string image;
    std::string kind = "disk"; // "disk" or "partition"
    uint64_t size_mb = 16;
    bool size_given = false;   // false: with `from`, the smallest size that holds the tree
    bool force = false;
    std::string from;          // host directory to fill the root with, or empty
    std::string mbr, vbr;      // boot code to install, or empty
    bool follow_symlinks = false;
    bool sync = false;         // make the image durable (fdatasync) before answering
};

// Making images and installing boot code (commands.cpp).
void add_format_commands(CLI::App& app, int& status); // format, install-mbr, install-vbr
int command_format(const Format_Options& options);
int command_install_mbr(const std::string& image, const std::string& bootcode, bool force);
int command_install_vbr(const std::string& image, const std::string& vbr_file);

// Each family adds its subcommands to `app`; the chosen command's exit status is stored in
// `status` when it runs.
void add_listing_commands(CLI::App& app, int& status);  // listing.cpp: ls, tree
void add_copy_out_commands(CLI::App& app, int& status); // copy_out.cpp: get, cat
void add_editing_commands(CLI::App& app, int& status);  // editing.cpp: mkdir, rm, rmdir, mv
void add_copy_commands(CLI::App& app, int& status);    // copy_in.cpp: put
void add_check_commands(CLI::App& app, int& status);   // check_commands.cpp: check, undo, info, stat
void add_info_command(CLI::App& app, int& status);     // info.cpp: info, stat
void add_compact_commands(CLI::App& app, int& status); // compact.cpp: compact

// ls: 1 also when a directory below could not be listed (a cycle, a damaged table pointer).
int command_ls(const std::string& image, const std::string& path, bool recursive,
               bool long_format = false);
// tree: entries sorted by name, or with `slot_order` in the order their tables store them.
int command_tree(const std::string& image, const std::string& path, bool slot_order = false);
// get: HOSTFILE empty or "-" is standard output; with `recursive` a directory is copied out.
int command_get(const std::string& image, const std::string& path, const std::string& host_file,
                bool recursive = false);
int command_cat(const std::string& image, const std::vector<std::string>& paths);
// mkdir, mv and put take `reuse`: freed sectors are reused and freed (--reuse).
int command_mkdir(const std::string& image, const std::string& path, bool parents,
                  bool reuse = false);
int command_rm(const std::string& image, const std::string& path, bool recursive);
int command_rmdir(const std::string& image, const std::string& path);
int command_mv(const std::string& image, const std::string& old_path, const std::string& new_path,
               bool reuse = false);
// put: a host file, standard input ("-") or with `recursive` a directory tree into the image.
// With `sync` the image is made durable (fdatasync) before it answers. With `update`, a
// directory that exists is brought up to date with the tree (files that differ replaced, new
// ones added) and a file that holds the same bytes is left alone.
int command_put(const std::string& image, const std::string& host_file, const std::string& path,
                bool recursive = false, bool follow_symlinks = false, bool sync = false,
                bool reuse = false, bool update = false);
// check: 0 clean, 4 problems found, 8 operational error. Read-only.
int command_check(const std::string& image);
// check --repair (--dry-run: nothing written): 0 nothing to fix, 1 all fixed, 4 problems
// left (dry run: problems found), 8 operational error.
int command_repair(const std::string& image, bool dry_run);
// Puts back the sectors an undo file of `check --repair` holds, once the image is the one its
// repair left (`force`: without that test): 0 or 1.
int command_undo(const std::string& image, const std::string& undo_file, bool force);
// What the image is and holds, aligned text or JSON: 0 or 1.
int command_info(const std::string& image, bool json);
// Every stored field of the entry `path` names, aligned text or JSON (the root: the control
// sector and the master table), with what the consistency check finds wrong in it. Read-only;
// works on damaged images. 0, or 1 when the entry cannot be reached.
int command_stat(const std::string& image, const std::string& path, bool json);
// Rewrites IMAGE so that only its reachable tree stays allocated; refuses a damaged or locked
// image and changes nothing then. 0 or 1.
int command_compact(const std::string& image);
