// Fuzz target: image bytes. Loads the image, checks it, lists every directory and reads every
// file through the mount's callbacks, then runs the tool's read-only commands on it. Nothing
// may crash, hang or write; an image the check finds clean must read without a single error.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "disk/check.h"
#include "disk/disk_controller.h"
#include "tests/fuzz/fuzz_support.h"
#include "tools/commands.h"

using namespace quib_fuzz;

namespace {

// The tool's commands that only read, on the image at `path`; each answers its exit status.
// Files to copy out are the ones the walk through the callbacks met.
void run_read_only_commands(const std::string& path, const Walk_Result& walk, bool clean)
{
    const int ls = command_ls(path, "/", true);
    quib_disk_close_image();
    const int check = command_check(path);
    quib_disk_close_image();
    require(check == 0 || check == 4, "check answered " + std::to_string(check));
    if (clean) {
        require(ls == 0, "ls -R failed on an image the check finds clean");
        require(check == 0, "the tool's check disagrees with the check it runs");
    }
    const int plan = command_repair(path, true); // a dry run plans the repair, writes nothing
    quib_disk_close_image();
    require(plan == 0 || plan == 4 || plan == 8, "check --repair --dry-run answered " +
                                                     std::to_string(plan));
    require(!clean || plan == 0, "a repair planned on an image the check finds clean");
    const int tree = command_tree(path, "/");
    quib_disk_close_image();
    const int info = command_info(path, true);
    quib_disk_close_image();
    require(!clean || (tree == 0 && info == 0), "tree or info failed on a clean image");

    std::vector<std::string> files;
    for (const Walked_Entry& e : walk.entries) {
        if (e.directory || files.size() >= 8)
            continue;
        files.push_back(e.path);
        if (files.size() > 2)
            continue;
        const int get = command_get(path, e.path, "-");
        quib_disk_close_image();
        require(!clean || get == 0, "get " + e.path + " failed on an image the check finds clean");
    }
    if (!files.empty()) {
        const int cat = command_cat(path, files);
        quib_disk_close_image();
        require(!clean || cat == 0, "cat failed on an image the check finds clean");
    }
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

    // The tool's commands load the image once each, which costs more than all of the above:
    // they run on inputs of a length divisible by 4 (every seed, which is whole sectors, and
    // about a quarter of the mutations), so that the rest run several times as fast.
    if (size % 4 == 0)
        run_read_only_commands(image.path(), walk, clean);
    std::string why;
    require(image.untouched_outside(0, why), "a read-only run changed the image: " + why);
    return 0;
}
