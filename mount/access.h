// Who may do what in a mount: the modes reported for files and directories, and whether the
// kernel checks every access against them (default_permissions).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

// The options that decide the reported modes and the kernel's checks. The image stores no
// modes or owners: every file reports one mode, every directory another.
struct Access_Options {
    std::optional<mode_t> umask;  // umask=: masks files and directories alike
    std::optional<mode_t> fmask;  // fmask=: masks files (wins over umask=)
    std::optional<mode_t> dmask;  // dmask=: masks directories (wins over umask=)
    bool allow_other = false;     // allow_other: other users reach the mount
    bool allow_root = false;      // allow_root: root reaches the mount
    bool owner_given = false;     // uid= or gid=: entries report another owner or group
    std::optional<bool> checks;   // default_permissions or no_default_permissions, as given
};

// The permission bits reported for every regular file and every directory.
struct Reported_Modes {
    mode_t file = 0777;
    mode_t directory = 0755;
    bool operator==(const Reported_Modes&) const = default;
};

// Takes quibfs's own access options out of the FUSE option list `list` into `access`:
// umask=, fmask=, dmask= (octal, at most 0777), default_permissions and
// no_default_permissions (the last of the two wins). allow_other, allow_root, uid= and gid=
// are noted and stay in the list for libfuse. Returns the rest of the list, escapes kept; a bad value sets `error`.
std::string quib_take_access_options(const std::string& list, Access_Options& access,
                                     std::string& error);

// An item of a FUSE option list without its escapes ("log=a\\,b" gives "log=a,b").
std::string quib_option_unescaped(std::string_view option);

// Whether the kernel is to check every access against the modes and owners reported
// (default_permissions): as the user asked, else whenever the checks can refuse anything.
// They cannot in a mount that only its owner reaches, with files 0777 and directories 0755
// that the owner owns, and there they would only cost requests: the kernel asks for the
// attributes of every directory a path passes through once they are out of date, which
// each change in that directory makes them.
bool quib_kernel_checks(const Access_Options& access);

// The modes to report. Without a mask, files report 0777 and directories 0755, except with
// allow_other, where `process_umask` (that of the process starting quibfs) masks both as
// if it were umask=. A mask given applies to 0777.
Reported_Modes quib_reported_modes(const Access_Options& access, mode_t process_umask);
