// volume_prep_tool's compact: rewrites an image so that only its reachable tree stays allocated.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "disk/compact.h"
#include "rescue/check.h"
#include "tools/commands.h"
#include "tools/progress.h"
#include "tools/tool_support.h"

namespace {

// Test hook: with QUIB_COMPACT_KILL_AFTER=k in the environment, the process kills itself
// (SIGKILL) at the k-th point where a compaction can be interrupted: after each file or
// table written into the new layout, and just before the rename. Tests use it to show that
// an interrupted compaction leaves the image as it was.
class Kill_Hook {
public:
    Kill_Hook()
    {
        if (const char* text = std::getenv("QUIB_COMPACT_KILL_AFTER"))
            remaining_ = std::strtoll(text, nullptr, 10);
    }
    void point()
    {
        if (remaining_ > 0 && --remaining_ == 0)
            std::raise(SIGKILL);
    }

private:
    long long remaining_ = 0;
};

// The temporary file beside the image. Its name carries the image's inode number: only a
// process that holds the image's lock makes it, so one found there is left over from an
// interrupted run on this very image and is replaced.
class Temp_File {
public:
    Temp_File(const std::string& dir, const std::string& base, ino_t inode)
        : path_(dir + "/." + base.substr(0, 180) + ".compact-" + std::to_string(inode))
    {
    }
    ~Temp_File()
    {
        if (!kept_)
            ::unlink(path_.c_str());
    }
    Temp_File(const Temp_File&) = delete;
    Temp_File& operator=(const Temp_File&) = delete;
    // The new, empty file: nullptr and errno set when it cannot be made.
    std::unique_ptr<Image_File> create()
    {
        if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
            return nullptr;
        return Image_File::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    }
    // The file now has another name; it is no longer removed.
    void keep() { kept_ = true; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    bool kept_ = false;
};

// The file an image path names, symbolic links followed, so that the rename replaces the
// image and not a link to it; split into its directory and its name.
int split_real_path(const std::string& image, std::string& dir, std::string& base)
{
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(image.c_str(), nullptr), &std::free);
    if (!real)
        return -errno;
    const std::string path(real.get());
    const size_t slash = path.rfind('/');
    dir = slash == 0 ? "/" : path.substr(0, slash);
    base = path.substr(slash + 1);
    return 0;
}

int sync_directory(const std::string& dir)
{
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    const int rc = ::fsync(fd) == 0 ? 0 : -errno;
    ::close(fd);
    return rc;
}

// Gives the new file the image's permission bits and, where allowed, its owner; then makes
// it durable.
int finish_file(Image_File& file, const struct stat& like)
{
    if (::fchmod(file.fd(), like.st_mode & 07777) != 0)
        return -errno;
    if (::geteuid() == 0 && ::fchown(file.fd(), like.st_uid, like.st_gid) != 0)
        return -errno;
    return ::fsync(file.fd()) == 0 ? 0 : -errno;
}

// Builds the compacted copy in `temp` and renames it over the image; the image's lock is held
// throughout (by `disk`).
int compact_into_place(const std::string& image, Compact_Plan& plan)
{
    struct stat st {};
    if (::fstat(disk->fd(), &st) != 0)
        return tool_fail_at(image, tool_reason(-errno));
    if (!S_ISREG(st.st_mode))
        return tool_fail_at(image, "not a regular file; compaction replaces the file, so it "
                                   "works on image files only (nothing was changed)");
    // A rename gives the image a new file: further names of the old one would keep its old
    // contents.
    if (st.st_nlink > 1)
        return tool_fail_at(image, "has " + std::to_string(st.st_nlink) +
                                       " hard links; compaction replaces the file and would "
                                       "split them (nothing was changed)");
    std::string dir, base;
    if (int rc = split_real_path(image, dir, base); rc != 0)
        return tool_fail_at(image, tool_reason(rc));

    Temp_File temp(dir, base, st.st_ino);
    std::unique_ptr<Image_File> target = temp.create();
    if (!target)
        return tool_fail_at(temp.path(), "cannot create: " + tool_reason(-errno));
    // Whoever opens the new image before this process ends finds it in use, as the old one.
    if (int rc = target->lock_exclusive(); rc != 0)
        return tool_fail_at(temp.path(), tool_reason(rc));

    Kill_Hook hook;
    const Compact_Summary& s = plan.summary;
    int rc;
    {
        Progress meter("compact", s.files + s.directories, s.blocks * BLOCK_SIZE);
        rc = quib_disk_compact_write(plan, target, [&](uint64_t entries, uint64_t bytes) {
            meter.advance(entries, bytes);
            hook.point();
        });
    }
    if (rc != 0)
        return tool_fail_at(image, "cannot compact: " +
                                       (rc == -ENOSPC ? std::string("the tree does not fit "
                                                                    "behind the master table")
                                                      : tool_reason(rc)) +
                                       " (nothing was changed)");
    if (s.unchanged) {
        tool_report(shown_name(image) + ": already compact, next free sector " +
                    std::to_string(s.old_next_free_sector));
        return 0;
    }
    if (int e = finish_file(*target, st); e != 0)
        return tool_fail_at(temp.path(), tool_reason(e) + " (the image was not changed)");
    hook.point();
    const std::string real_image = (dir == "/" ? "" : dir) + "/" + base;
    if (::rename(temp.path().c_str(), real_image.c_str()) != 0)
        return tool_fail_at(image, "cannot replace: " + tool_reason(-errno) +
                                       " (the image was not changed)");
    temp.keep();
    if (int e = sync_directory(dir); e != 0)
        return tool_fail_at(dir, "compacted, but the directory cannot be synced: " +
                                     tool_reason(e));
    const uint64_t before = s.old_next_free_sector, after = s.new_next_free_sector;
    tool_report(shown_name(image) + ": next free sector " + std::to_string(before) + " -> " +
                std::to_string(after) + ", " + std::to_string(before > after ? before - after : 0) +
                " sectors given back");
    return 0;
}

} // namespace

int command_compact(const std::string& image)
{
    if (int rc = tool_open_and_load(image, Image_Access::read_write); rc != 0)
        return rc;
    Check_Report report;
    if (quib_disk_check(report) != 0) {
        const int rc = tool_fail_at(
            image, "damaged (" + plural(report.problems.size(), "problem") +
                       "); not compacted: see the damage with `volume_prep_tool check " +
                       shown_name(image) + "`, mend it first with `volume_prep_tool check --repair " +
                       shown_name(image) + "`");
        quib_disk_close_image();
        return rc;
    }
    Compact_Plan plan;
    int rc = quib_disk_compact_plan(plan);
    if (rc != 0)
        rc = tool_fail_at(image, "cannot read its tree: " + tool_reason(rc));
    else
        rc = compact_into_place(image, plan);
    // The image's lock is let go only now, once the new file has its name.
    quib_disk_close_image();
    return rc;
}

void add_compact_commands(CLI::App& app, int& status)
{
    struct Args {
        std::string image;
    };
    auto args = std::make_shared<Args>();
    auto* compact = app.add_subcommand(
        "compact",
        "Give back the space of removed and replaced entries: rewrite the image so that only "
        "its reachable tree stays allocated (names, ids, sizes and contents unchanged)");
    compact->add_option("IMAGE", args->image, "Image file")->required();
    compact->callback([args, &status] {
        status = command_compact(args->image);
    });
}
