// What every volume_prep_tool command shares: error reporting, paths and opening an image.
#include "tools/tool_support.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "disk/reuse.h"
#include "rescue/check.h"
#include "rescue/unreferenced.h"
#include "text/quib_string.h"
#include "tools/progress.h"

bool tool_quiet = false;

namespace {

// The image the command loaded, as it was named: what a refusal's way out names.
std::string loaded_image;

} // namespace

void tool_set_quiet()
{
    // Call this before a Progress is constructed, since a meter reads its switch only then.
    tool_quiet = true;
    Progress::set_quiet(true);
}

void tool_report(const std::string& line)
{
    if (!tool_quiet)
        std::printf("%s\n", line.c_str());
}

int tool_fail(const std::string& message)
{
    std::fprintf(stderr, "volume_prep_tool: %s\n", message.c_str());
    return 1;
}

int tool_fail_at(std::string_view path, const std::string& reason)
{
    tool_warn_at(path, reason);
    return 1;
}

void tool_warn_at(std::string_view path, const std::string& reason)
{
    std::fprintf(stderr, "volume_prep_tool: %s: %s\n", shown_name(path).c_str(), reason.c_str());
}

std::string tool_reason(int negative_errno) { return std::strerror(-negative_errno); }

std::string plural(uint64_t n, const std::string& one, const std::string& many)
{
    // plural(1, "file") gives "1 file", plural(0, "file") gives "0 files"; a word that does not
    // just add an s needs `many`.
    return std::to_string(n) + " " + (n == 1 ? one : many.empty() ? one + "s" : many);
}

namespace {

std::string last_component(const std::string& path)
{
    Quib_String_Array_Owner parts(quib_string_split_c(path.c_str(), '/', false));
    return parts.size() == 0 ? std::string() : std::string(parts[parts.size() - 1]);
}

} // namespace

std::string creation_reason(const std::string& path, int rc, Table_Entry_Kind kind)
{
    const std::string name = last_component(path);
    quib_file existing{};
    // -EINVAL stands for several causes, so the tests run from the most specific to the most
    // general and look at the image to tell them apart. This one needs only the name.
    if (rc == -EINVAL && (name == "." || name == ".."))
        return "'.' and '..' cannot be names";
    if (rc == -EEXIST || (rc == -EINVAL && find(path, existing) == 1))
        return tool_reason(-EEXIST);
    if (rc == -ENOSPC || rc == -EINVAL) {
        const Space_Shortage shortage = quib_disk_space_shortage(path.c_str());
        if (shortage == Space_Shortage::directory_full)
            return "directory is full (" + std::to_string(TABLE_ENTRIES) + " entries)";
        if (shortage == Space_Shortage::ids_used_up)
            return "no entry ids left";
        // -ENOSPC is taken at its word here, but -EINVAL counts as lack of room only when fewer
        // blocks are free than one directory table takes; otherwise the plain errno text is used.
        if (rc == -ENOSPC || free_blocks() < TABLE_SECTORS / BLOCK_SECTORS)
            return "no room left in the image" +
                   room_hint(kind == ENTRY_DIRECTORY ? TABLE_SECTORS : BLOCK_SECTORS);
    }
    return tool_reason(rc);
}

std::string room_hint(uint64_t needed_sectors)
{
    uint64_t reusable = 0;
    // The order matters: the count runs only with reuse off and an image loaded, and it fills
    // `reusable` before the later tests read it. For a need of 64 sectors, 10 free and 50 reusable
    // make 60, so no hint is given.
    if (quib_disk_reuse_enabled() || loaded_image.empty() ||
        quib_disk_count_unreferenced(reusable) != 0 || reusable == 0 ||
        free_sectors() + reusable < needed_sectors)
        return "";
    return "; " + shown_size(reusable * SECTOR_SIZE) +
           " is reusable: add --reuse, or run volume_prep_tool compact " +
           shown_name(loaded_image);
}

int tool_open_and_load(const std::string& image, Image_Access access)
{
    // The lookup's lines are no report of the tool's; the tool labels the VBR's own fields.
    quib_print_table_index = false;
    quib_print_boot_fields = false;
    const bool writing = access == Image_Access::read_write;
    if (int rc = quib_disk_open_image(image.c_str(), access,
                                       writing ? Image_Lock::exclusive : Image_Lock::none); rc != 0)
        return tool_fail_at(image, quib_disk_open_refusal(rc));
    std::string problem;
    const int loaded = quib_disk_load_disk(&problem);
    // Success is 1 here, not 0 as for the open above.
    if (loaded != 1)
        return tool_fail_at(image, problem); // names in it come escaped
    // Set only after a successful load; until then room_hint stays empty.
    loaded_image = image;
    return 0;
}

int tool_open_for_writing(const std::string& image, bool reuse)
{
    // Without `reuse` this returns 0 at once, so a plain write skips the cost of checking the
    // whole image.
    if (int rc = tool_open_and_load(image, Image_Access::read_write); rc != 0 || !reuse)
        return rc;
    // Reuse takes what no entry references, which only a sound tree says truly.
    Check_Report report;
    std::vector<Sector_Run> unclaimed;
    if (quib_disk_check(report, unclaimed) != 0 && !report.problems.empty())
        return tool_fail_at(image, "damaged: " + report.first_problem(shown_name) +
                                       ". --reuse frees space only on a clean image: mend it "
                                       "first with `volume_prep_tool check --repair " +
                                       image + "`");
    // `unclaimed` was filled by the check just above, so nothing may write to the image between
    // the two calls.
    const int rc = quib_disk_enable_reuse(unclaimed);
    return rc == 0 ? 0 : tool_fail_at(image, "cannot reuse freed space: " + tool_reason(rc));
}

// Paths inside the image are absolute; "docs/a" means "/docs/a".
std::string image_path(const std::string& path)
{
    // An empty path becomes "/", which is how a command given no path ends up at the root.
    return path.empty() || path[0] != '/' ? "/" + path : path;
}

bool is_root(const std::string& path)
{
    Quib_String_Array_Owner parts(quib_string_split_c(path.c_str(), '/', false));
    return parts.size() == 0;
}

bool ends_in_slash(const std::string& path) { return !path.empty() && path.back() == '/' && !is_root(path); }

// Looks `path` up: 1 found, 0 missing, or a negative errno.
int find(const std::string& path, quib_file& file)
{
    // Cleared first, so a failed lookup leaves no fields from an earlier use of `file`.
    file = quib_file{};
    const int found = quib_disk_getattr(&file, path.c_str());
    if (found == 1 && file.entry_kind != ENTRY_DIRECTORY && ends_in_slash(path))
        return -ENOTDIR;
    return found;
}

int find_existing(const std::string& path, quib_file& file)
{
    file = quib_file{};
    // The root is answered without a lookup: only entry_kind is set and the other fields keep
    // their initial values, so callers must not use its size, id or pointers.
    if (is_root(path)) {
        file.entry_kind = ENTRY_DIRECTORY;
        return 0;
    }
    const int found = find(path, file);
    // find's 0 for missing becomes -ENOENT and a negative errno passes through; either way the
    // message is already printed, so callers just return the 1.
    return found == 1 ? 0 : tool_fail_at(path, tool_reason(found == 0 ? -ENOENT : found));
}

uint64_t free_blocks()
{
    // Each part is rounded down on its own, so leftovers are not joined into a block: if a block
    // were 8 sectors, 7 reusable and 9 free would give 0 + 1 = 1, not 2.
    return quib_disk_reuse_figures().reusable / BLOCK_SECTORS +
           quib_disk_free_area_sectors() / BLOCK_SECTORS;
}

uint64_t free_sectors() { return quib_disk_reuse_figures().reusable + quib_disk_free_area_sectors(); }
