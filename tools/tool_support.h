// What every volume_prep_tool command shares: error reporting, paths inside the image and
// opening an image.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "disk/disk_controller.h"
#include "text/shown_text.h"

// Set by every command's -q/--quiet: nothing but errors is printed. What a command reports it
// has done (and the progress meter) is left out; what it was asked to show (a listing, a
// file's contents, the problems a check finds) is not.
extern bool tool_quiet;
// Turns quiet on: tool_quiet and the progress meter's switch.
void tool_set_quiet();
// Prints LINE and a newline on stdout unless quiet: the report of what a command has done.
void tool_report(const std::string& line);

// Prints "volume_prep_tool: MESSAGE" on stderr; returns the failure exit status 1.
int tool_fail(const std::string& message);
// Prints "volume_prep_tool: PATH: REASON" on stderr, PATH escaped; returns 1.
int tool_fail_at(std::string_view path, const std::string& reason);
// The same message for a problem that does not end the command.
void tool_warn_at(std::string_view path, const std::string& reason);
// The text of a negated errno value.
std::string tool_reason(int negative_errno);
// "1 file", "2 files": `n` and the word for that many (`many`, or `one` with an s).
std::string plural(uint64_t n, const std::string& one, const std::string& many = "");
// Why creating `path` (or renaming onto it), an entry of `kind`, failed with `rc`, from
// quib_disk_create_entry, quib_disk_rename_file or a fill: -ENOSPC is told apart into a full
// directory, no room in the image (with room_hint) or no ids left by looking at the image.
std::string creation_reason(const std::string& path, int rc, Table_Entry_Kind kind = ENTRY_FILE);
// What ends a refusal for lack of room when space no entry references could serve it: "; 14.0
// MiB is reusable: add --reuse, or run volume_prep_tool compact IMAGE". Empty with reuse on,
// when nothing is reusable, or when the free area and the reusable space together still hold
// less than `needed_sectors`.
std::string room_hint(uint64_t needed_sectors);

// Opens an existing image and loads it, with the lookup's diagnostic lines off. Commands that
// change the image open it read-write and take its exclusive lock, so that a mounted image is
// refused ("in use by another process"); commands that only read open it read-only.
// 0, or 1 after reporting why the image cannot be used.
int tool_open_and_load(const std::string& image, Image_Access access);

// Opens and loads an image for a verb that writes it; with `reuse`, turns reuse of freed
// sectors on (--reuse), refusing a damaged image before anything is written. 0, or 1 after
// reporting why not.
int tool_open_for_writing(const std::string& image, bool reuse);

// Paths inside the image are absolute; "docs/a" means "/docs/a".
std::string image_path(const std::string& path);
// True when `path` names the root directory.
bool is_root(const std::string& path);
// True when `path` ends in a slash and is not the root: it then names a directory only.
bool ends_in_slash(const std::string& path);
// Looks `path` up: 1 found, 0 missing, or a negative errno; -ENOTDIR for a file named with a
// trailing slash ("/f/"), as the kernel answers.
int find(const std::string& path, quib_file& file);
// Looks up `path`, which must exist: 0 (the root answers a handle of kind directory), or 1
// after reporting "PATH: No such file or directory" or why the lookup failed.
int find_existing(const std::string& path, quib_file& file);
// Data blocks the free area (and with reuse on, the reusable runs) can still hand out.
uint64_t free_blocks();
// Sectors the free area (and with reuse on, the reusable runs) can still hand out.
uint64_t free_sectors();
