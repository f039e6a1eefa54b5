// The mount program's command line: the image argument, quibfs's own options and the FUSE
// options it adds unless the user sets them.
#pragma once

#include <string>
#include <vector>

#include "mount/access.h"

struct Mount_Command_Line {
    std::string image = "Korvel.img"; // the image as given; Korvel.img of the current folder
    bool image_given = false;
    std::string image_absolute;      // its absolute path (fsname, the refusal lines)
    std::string mount_point;
    bool read_only = false;          // -o ro (of ro and rw, the last one given wins)
    // Allocation takes freed sectors again (the default); -o noreuse turns it off, -o reuse
    // on (the last one given wins). A read-only mount allocates nothing and ignores both.
    bool reuse = true;
    std::string log_file;            // -o log=FILE: refusal lines go to FILE; empty when not given
    bool help = false;               // -h, --help, -ho
    bool version = false;            // -V, --version
    Access_Options access;           // the masks and default_permissions, taken out of -o
    std::string cache_timeout;       // -o cache_timeout=T as given; empty when not given
    std::string error;               // a usage error; empty when the line can be used
    // The command line for libfuse: the user's, without the image argument and quibfs's
    // access options, with the default options in front of the user's own, and
    // default_permissions after them where the kernel is to check access.
    std::vector<std::string> fuse_arguments;
};

// Parses argv as libfuse would: "-o LIST" and "-oLIST" carry options, other words that begin
// with '-' are flags, every other word (and every word after "--") is an argument. With two
// arguments the first is the image, with one it is the mount point.
Mount_Command_Line quib_parse_command_line(int argc, const char* const argv[]);

// The option keys of a FUSE option list ("ro,max_write=4096" gives ro and max_write); a
// backslash escapes the next character.
std::vector<std::string> quib_option_keys(const std::string& list);

// How long the kernel may answer lookups, attributes and lookups of missing names from its
// own caches, in seconds, unless -o cache_timeout=T says otherwise. quibfs is the image's only
// writer while it is mounted, and every change goes through it, so these answers stay true.
inline constexpr const char* DEFAULT_CACHE_TIMEOUT = "86400";

// The options quibfs adds for the keys the user left unset: big_writes (libfuse 2 only:
// libfuse 3 always writes that large), max_write=131072, kernel_cache (safe: no one else
// writes the image while it is mounted), entry_timeout, attr_timeout and negative_timeout
// (`cache_timeout` seconds each), fsname (the image's absolute path, so that df and mount name
// it) and subtype=quibfs. Empty when every one is set.
std::string quib_default_options(const std::vector<std::string>& keys_set,
                                 const std::string& image_absolute,
                                 const std::string& cache_timeout = DEFAULT_CACHE_TIMEOUT);

// quibfs's own usage, arguments and options (FUSE's options follow it in --help).
std::string quib_usage(const std::string& program);
