// volume_prep_tool's check (read-only), check --repair and undo.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>

#include "rescue/check.h"
#include "rescue/repair.h"
#include "tools/commands.h"
#include "tools/tool_support.h"

namespace {

// e2fsck's exit statuses.
constexpr int CHECK_CLEAN = 0;
// A repair gives this status only when nothing is left over and it was not a dry run.
constexpr int CHECK_FIXED = 1;
constexpr int CHECK_DAMAGED = 4;
constexpr int CHECK_ERROR = 8;

std::string show(std::string_view raw) { return shown_name(raw); }

// Reports like the other commands but returns 8 in place of the reporter's own result, so that a
// caller can tell a check that could not run from an image with problems (4).
int operational_error(const std::string& image, const std::string& reason)
{
    tool_fail_at(image, reason);
    return CHECK_ERROR;
}

// Opens the image read-only and loads it. With `lock`, the read-only handle also takes the
// image's exclusive lock, so that nothing else writes it (a mount is refused as in use) while
// the repair plans and writes. 0, or CHECK_ERROR after saying why.
int open_for_check(const std::string& image, bool lock)
{
    quib_print_table_index = false;
    if (int rc = quib_disk_open_image(image.c_str(), Image_Access::read_only,
                                       lock ? Image_Lock::exclusive : Image_Lock::none); rc != 0)
        return operational_error(image, quib_disk_open_refusal(rc));
    std::string problem;
    const int loaded = quib_disk_load_disk(&problem);
    // Success is 1 here, unlike the open above, where it is 0.
    if (loaded != 1)
        return operational_error(image, problem); // names in it come escaped
    return 0;
}

void print_summary(const std::string& image, const Check_Report& report)
{
    const FSCI& f = p_control.fsci;
    // Sectors behind the control sector: handed out, and all the partition has there.
    auto behind = [](uint64_t end) {
        // Counts the sectors strictly between the control sector and `end`: with the control
        // sector at 2048 and `end` 8192 that is 6143. An `end` at or before the control sector
        // gives 0, since the unsigned subtraction would otherwise wrap to a huge number.
        return end > p_control.fsci_sector ? end - p_control.fsci_sector - 1 : 0;
    };
    // A next free sector beyond the partition's end is capped, so the first number of "x of y
    // sectors" cannot exceed the second.
    const uint64_t handed_out =
        behind(std::min(f.next_free_sector, f.last_sector_index_on_partition));
    std::string text = show(image) + ": " + plural(report.files, "file") + ", " +
                       plural(report.directories, "directory", "directories") + ", " +
                       plural(report.blocks, "data block") + "; " + std::to_string(handed_out) +
                       " of " + std::to_string(behind(f.last_sector_index_on_partition)) +
                       " sectors handed out, " + std::to_string(report.unreachable_sectors) +
                       " unreachable; ";
    // Warnings are mentioned only when there are some; the problem count is printed even when it
    // is 0.
    if (!report.warnings.empty())
        text += plural(report.warnings.size(), "warning") + ", ";
    text += plural(report.problems.size(), "problem");
    std::printf("%s\n", text.c_str());
}

void print_warnings(const std::vector<Check_Problem>& warnings)
{
    for (const Check_Problem& w : warnings)
        std::printf("warning: %s\n", w.line(show).c_str());
}

// Opens a second, writable handle on the image that the locked read-only handle holds, and
// makes it the controller's image; the lock stays with `lock_holder`. 0 or CHECK_ERROR.
int reopen_writable(const std::string& image, std::unique_ptr<Image_File>& lock_holder)
{
    auto writable = Image_File::open(image.c_str(), O_RDWR);
    if (!writable)
        return operational_error(image, tool_reason(-errno));
    // The path is opened a second time and may name another file by now. Device and inode must
    // match those of the handle that was checked, or the planned writes would go into a file
    // nobody examined.
    struct stat a {}, b {};
    if (::fstat(disk->fd(), &a) != 0 || ::fstat(writable->fd(), &b) != 0 ||
        a.st_dev != b.st_dev || a.st_ino != b.st_ino)
        return operational_error(image, "the file was replaced while it was checked");
    const int64_t size = writable->size();
    // The limit is the file's present size. A failed size query is negative and becomes 0 here,
    // because the cast alone would turn it into an almost unlimited value.
    writable->set_write_limit(size > 0 ? static_cast<uint64_t>(size) : 0);
    // The order matters: assigning to `disk` first would destroy the read-only handle, and that
    // handle holds the lock.
    lock_holder = std::move(disk);
    disk = std::move(writable);
    return 0;
}

} // namespace

// Takes no lock, as it only reads. Warnings and problems are printed even when `tool_quiet` is
// set; only the summary is dropped. The exit status follows the result of quib_disk_check alone.
int command_check(const std::string& image)
{
    if (int rc = open_for_check(image, false); rc != 0)
        return rc;
    Check_Report report;
    const int rc = quib_disk_check(report);
    print_warnings(report.warnings);
    for (const Check_Problem& p : report.problems)
        std::printf("%s\n", p.line(show).c_str());
    if (!tool_quiet)
        print_summary(image, report);
    quib_disk_close_image();
    return rc == 0 ? CHECK_CLEAN : CHECK_DAMAGED;
}

// Plans first and prints the plan, then writes only if this is no dry run and the plan has writes.
// A dry run therefore takes no lock and never gets a writable handle, yet lists the same kind of
// lines.
int command_repair(const std::string& image, bool dry_run)
{
    if (int rc = open_for_check(image, !dry_run); rc != 0)
        return rc;
    Repair_Plan plan;
    quib_disk_repair_plan(plan);
    for (const Check_Problem& p : plan.fixed)
        std::printf("%s\n", p.line(show).c_str());
    for (const Check_Problem& p : plan.left)
        std::printf("%s\n", p.line(show).c_str());

    const std::string undo = image + ".undo";
    std::unique_ptr<Image_File> lock_holder;
    if (!dry_run && plan.writes()) {
        if (int rc = reopen_writable(image, lock_holder); rc != 0)
            return rc;
        std::string problem, kept;
        const int rc = quib_disk_repair_apply(plan, undo, problem, UINT64_MAX, &kept);
        // Told before the result is looked at, so the user learns where the earlier undo file went
        // even when the repair then fails.
        if (!kept.empty())
            std::printf("%s: the earlier undo file is kept as %s\n", show(image).c_str(),
                        show(kept).c_str());
        if (rc != 0) {
            quib_disk_close_image();
            return operational_error(image, "repair failed: " + problem);
        }
    }
    bool damage = false; // a fix of damage, not only of warnings
    for (const Check_Problem& p : plan.fixed)
        damage = damage || !p.warning;
    std::string text = show(image) + ": " + plural(plan.fixed.size(), "problem") +
                       (dry_run ? " to fix" : " fixed") + ", " + std::to_string(plan.left.size()) +
                       " left";
    if (dry_run)
        text += "; dry run, nothing written";
    else if (plan.writes())
        text += "; undo with: volume_prep_tool undo " + show(image) + " " + show(undo);
    tool_report(text);
    quib_disk_close_image();
    // The lock is let go only after the image has been closed, so the exclusive hold covers the
    // whole repair.
    lock_holder.reset();
    // Anything left gives 4, even beside successful fixes: 3 fixed and 1 left is 4, 3 fixed and
    // none left is 1. A dry run gives 4 if a planned fix concerns damage, but 0 if all of them are
    // mere warnings.
    if (!plan.left.empty() || (dry_run && damage))
        return CHECK_DAMAGED;
    if (plan.fixed.empty() || dry_run)
        return CHECK_CLEAN;
    return CHECK_FIXED;
}

// Opens the image for writing under the exclusive lock but does not load it as a file system
// first. Failures return the result of tool_fail_at, not the check's status 8.
int command_undo(const std::string& image, const std::string& undo_file, bool force)
{
    quib_print_table_index = false;
    if (int rc = quib_disk_open_image(image.c_str(), Image_Access::read_write, Image_Lock::exclusive); rc != 0)
        return tool_fail_at(image, quib_disk_open_refusal(rc));
    uint64_t restored = 0;
    std::string problem;
    // Measured before and after the undo, while the handle is still open, to notice a changed
    // length.
    const int64_t length_before = disk->size();
    const int rc = quib_disk_undo(undo_file, show(image), force, restored, problem);
    const int64_t length_after = disk->size();
    quib_disk_close_image();
    if (rc != 0)
        return tool_fail_at(image, "nothing undone: " + problem);
    // A repair that extended a cut image is undone by cutting it again: that is said too.
    std::string text =
        show(image) + ": " + plural(restored, "sector") + " put back from " + show(undo_file);
    // A negative length means the size could not be read, so nothing is said about it.
    if (length_after >= 0 && length_after != length_before)
        text += "; its length set back to " + plural(static_cast<uint64_t>(length_after), "byte");
    tool_report(text);
    return 0;
}

void add_check_commands(CLI::App& app, int& status)
{
    struct Args {
        std::string image, undo;
        bool repair = false, dry_run = false, force = false;
    };
    // The callbacks run during parsing, after this function has returned. Each holds a share of
    // `args`, which keeps the fields bound to the options alive; `status` is held by reference and
    // must outlive the parse.
    auto args = std::make_shared<Args>();
    auto* check = app.add_subcommand(
        "check",
        "Check the image's consistency. Read-only unless --repair. Exit status: 0 clean (or "
        "nothing to fix), 1 problems found and all fixed (--repair), 4 problems found and left "
        "(nothing changed without --repair), 8 operational error (the file is missing, "
        "unreadable, too short or not a QUIB image, or is in use by another process)");
    check->add_option("IMAGE", args->image, "Image file")->required();
    check->add_flag("--repair,-y", args->repair,
                    "Fix every problem that can be fixed without guessing, one line per fix "
                    "(PATH: what was wrong: what was done); the old bytes of every sector "
                    "changed go to IMAGE.undo first (see `undo`). Refuses a mounted image");
    check->add_flag("--dry-run", args->dry_run,
                    "Print the fixes --repair would make, without writing anything");
    check->callback([args, &status] {
        // Either flag leads to the repair path, so --dry-run works alone, and given together with
        // --repair it wins: nothing is written.
        status = args->repair || args->dry_run ? command_repair(args->image, args->dry_run)
                                               : command_check(args->image);
    });

    auto* undo = app.add_subcommand(
        "undo", "Put back the sectors a `check --repair` changed, from its undo file");
    undo->add_option("IMAGE", args->image, "Image file")->required();
    undo->add_option("UNDOFILE", args->undo, "Undo file (IMAGE.undo)")->required();
    undo->add_flag("--force", args->force,
                   "Apply the undo file even when IMAGE is not the image its repair left (or "
                   "the file, of an earlier version, cannot tell): only the sectors it puts "
                   "back are then compared. Dangerous: it can write another image's damage "
                   "into this one");
    undo->callback(
        [args, &status] { status = command_undo(args->image, args->undo, args->force); });

    add_info_command(app, status);
}
