// Fuzz target: image bytes. Loads the image, checks it, lists every directory and reads every
// file through the mount's callbacks, then runs one of the tool's read-only commands on it (the
// replay of kept inputs runs all of them). Nothing may crash, hang or write; an image the check
// finds clean must read without a single error.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "disk/disk_controller.h"
#include "rescue/check.h"
#include "tests/fuzz/fuzz_support.h"
#include "tools/commands.h"

using namespace quib_fuzz;

namespace {

// The tool's commands that only read. Each loads the image anew, which costs more than the
// whole walk through the callbacks, so an input runs one of them: `which` picks it.
constexpr unsigned READ_ONLY_COMMANDS = 7;

// Runs read-only command `which` on the image at `path` and checks its exit status. Files to
// copy out are the ones the walk through the callbacks met.
void run_read_only_command(unsigned which, const std::string& path, const Walk_Result& walk,
                           bool clean)
{
    switch (which) {
    case 0: {
        const int ls = command_ls(path, "/", true);
        require(!clean || ls == 0, "ls -R failed on an image the check finds clean");
        break;
    }
    case 1: {
        const int check = command_check(path);
        require(check == 0 || check == 4, "check answered " + std::to_string(check));
        require(!clean || check == 0, "the tool's check disagrees with the check it runs");
        break;
    }
    case 2: {
        const int plan = command_repair(path, true); // a dry run plans the repair, writes nothing
        require(plan == 0 || plan == 4 || plan == 8,
                "check --repair --dry-run answered " + std::to_string(plan));
        require(!clean || plan == 0, "a repair planned on an image the check finds clean");
        break;
    }
    case 3:
        require(command_tree(path, "/") == 0 || !clean, "tree failed on a clean image");
        break;
    case 4:
        require(command_info(path, true) == 0 || !clean, "info failed on a clean image");
        break;
    case 5: {
        // The root always, and the entries the callbacks reached, whatever their damage.
        require(command_stat(path, "/", true) == 0, "stat / failed on a loaded image");
        for (size_t i = 0; i < walk.entries.size() && i < 4; ++i) {
            const std::string& entry = walk.entries[i].path;
            require(command_stat(path, entry, i % 2 == 0) == 0,
                    "stat failed on " + entry + ", which the callbacks reached");
        }
        break;
    }
    default: {
        std::vector<std::string> files;
        for (const Walked_Entry& e : walk.entries)
            if (!e.directory && files.size() < 8)
                files.push_back(e.path);
        if (files.empty())
            break;
        const int get = command_get(path, files.front(), "-");
        quib_disk_close_image();
        require(!clean || get == 0, "get " + files.front() + " failed on an image the check finds clean");
        const int cat = command_cat(path, files);
        require(!clean || cat == 0, "cat failed on an image the check finds clean");
        break;
    }
    }
    quib_disk_close_image();
}

// Picks the command an input runs from all of its bytes, so that a mutation anywhere may move
// the input to another command, and the same input always runs the same one.
unsigned pick_command(const uint8_t* data, size_t size)
{
    uint32_t hash = 2166136261u; // FNV-1a
    for (size_t i = 0; i < size; ++i)
        hash = (hash ^ data[i]) * 16777619u;
    return hash % READ_ONLY_COMMANDS;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    silence_stdout();
    quib_print_table_index = false;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Memory_Image image;
    if (!image.build(data, size))
        return 0;
    // Read-only, as the tool's commands that only read open an image.
    image.adopt_as_disk(false);
    std::string problem;
    const int loaded = quib_disk_load_disk(&problem);
    require(loaded >= 0 || !problem.empty(), "an image was refused without a reason");
    if (loaded != 1) {
        quib_disk_close_image();
        require(command_ls(image.path(), "/", true) == 1, "ls on an image the load refuses");
        quib_disk_close_image();
        return 0;
    }

    Check_Report report;
    const bool clean = quib_disk_check(report) == 0;
    const Walk_Result walk = walk_through_callbacks(256, 24);
    if (clean)
        require(walk.errors == 0, "an image the check finds clean failed a listing or a read: " + walk.first_error);
    quib_disk_close_image();

    if (replaying) {
        for (unsigned which = 0; which < READ_ONLY_COMMANDS; ++which)
            run_read_only_command(which, image.path(), walk, clean);
    } else {
        run_read_only_command(pick_command(data, size), image.path(), walk, clean);
    }
    std::string why;
    require(image.untouched_outside(0, why), "a read-only run changed the image: " + why);
    return 0;
}
