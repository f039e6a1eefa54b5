// Running libfuse: the one place that knows whether the program is built on libfuse 3 or on
// libfuse 2 (API 29).
#pragma once

#include <string>
#include <vector>

// Runs libfuse's own main loop with the command line `words` (the program name first):
// mounts, serves until unmounted, unmounts. Also prints libfuse's help or version for
// those words. libfuse's exit status: 0 after a clean unmount.
int quib_fuse_main(std::vector<std::string> words);
// Whether libfuse will keep the daemon in the foreground (-f or -d), read as libfuse reads
// its command line `words`.
bool quib_fuse_foreground(const std::vector<std::string>& words);
// The words that make libfuse print its options (without a usage line of its own), or its
// version, for the program `program`.
std::vector<std::string> quib_fuse_help_words(const std::string& program);
std::vector<std::string> quib_fuse_version_words(const std::string& program);
