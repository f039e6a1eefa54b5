// Command-line options that several command families share: --reuse.
#include "tools/flags.h"

#include <CLI/CLI.hpp>

// Binds --reuse to the caller's bool by reference: CLI11 writes it while parsing the command line,
// after this function has returned, so the variable must still exist then.
void add_reuse_flag(CLI::App* verb, bool& reuse)
{
    verb->add_flag("--reuse", reuse,
                   "Hand out again the sectors that no entry references (left by removed, "
                   "replaced or truncated files), lowest first, and free what this command "
                   "replaces. The image checks clean and every reader reads it, but it is no "
                   "longer the image a writer that never reuses would make. Refused on an image "
                   "that check finds damaged");
}
