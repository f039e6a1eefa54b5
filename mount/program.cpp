// The mount program's start: the command line, opening and loading the image with its
// refusals, help and version, then FUSE.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "disk/disk_controller.h"
#include "mount/fuse_binding.h"
#include "mount/options.h"
#include "mount/output.h"
#include "mount/quib_fuse.h"
#include "mount/refusals.h"
#include "rescue/check.h"
#include "text/shown_text.h"

#ifndef QUIB_VERSION
#define QUIB_VERSION "unknown"
#endif

namespace {

// How much of an image's allocated part the mount reads ahead at most.
constexpr uint64_t MOUNT_READ_AHEAD_BYTES = uint64_t{128} << 20;

// Prints "PROGRAM: SUBJECT: reason" on stderr; returns the exit status 1.
int refuse(const std::string& program, const std::string& subject, const std::string& reason)
{
    std::fprintf(stderr, "%s: %s: %s\n", program.c_str(), subject.c_str(), reason.c_str());
    return 1;
}

// Runs libfuse with `words` (its help or version) and its messages on stdout: libfuse writes
// them on stderr, but they belong to --help and --version, which write on stdout. It runs in
// a child process, which ends with _exit: what libfuse leaves allocated on this path is then
// never reported as this program's leak.
void fuse_on_stdout(std::vector<std::string> words)
{
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = fork();
    if (child == 0) {
        dup2(STDOUT_FILENO, STDERR_FILENO);
        quib_fuse_main(std::move(words));
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(0);
    }
    if (child > 0) {
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

// Why an image cannot be opened, in the user's words.
// What a refusal adds when only one argument was given, which quibfs takes as the mount point.
constexpr const char* ONE_ARGUMENT =
    " (given one argument, quibfs takes it as MOUNTPOINT and serves Korvel.img of the folder it "
    "is started in: quibfs IMAGE MOUNTPOINT)";

std::string open_problem(int rc, bool read_only)
{
    if (!read_only && (rc == -EACCES || rc == -EPERM || rc == -EROFS))
        return std::string(std::strerror(-rc)) + " (mount it with -o ro)";
    return quib_disk_open_refusal(rc);
}

// Why the loaded image must not be mounted read-write: the first problem a check finds and
// how many follow, or empty when the check finds none (warnings such as unreachable space or
// names in free slots do not count). Writing into a damaged tree spreads the damage: a block
// that is also a table turns a file's bytes into entries, and the other way round. With
// `unclaimed`, the same check also gives the runs no block or table uses, for reuse.
std::string damage_found(std::vector<Sector_Run>* unclaimed)
{
    Check_Report report;
    const int found = unclaimed ? quib_disk_check(report, *unclaimed) : quib_disk_check(report);
    if (found == 0 || report.problems.empty())
        return "";
    return "damaged: " + report.first_problem(shown_name) + quib_disk_damage_way_out();
}

} // namespace

int quib_main(int argc, char* argv[])
{
    std::string program = argc > 0 && argv[0] ? argv[0] : "quibfs";
    if (const size_t slash = program.rfind('/'); slash != std::string::npos)
        program = program.substr(slash + 1);

    const Mount_Command_Line line = quib_parse_command_line(argc, argv);
    if (line.help) {
        std::fputs(quib_usage(program).c_str(), stdout);
        std::fputs("\n", stdout);
        fuse_on_stdout(quib_fuse_help_words(program));
        return 0;
    }
    if (line.version) {
        std::printf("%s version %s\n", program.c_str(), QUIB_VERSION);
        fuse_on_stdout(quib_fuse_version_words(program));
        return 0;
    }
    if (!line.error.empty()) {
        std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", program.c_str(),
                     line.error.c_str(), program.c_str());
        return 1;
    }

    // The image is opened here, before libfuse changes to "/" when it goes into the
    // background; the descriptor and its lock live on in the background process.
    // A read-only mount shares the image with other readers; a writer holds it alone.
    const Image_Access access = line.read_only ? Image_Access::read_only : Image_Access::read_write;
    const Image_Lock lock = line.read_only ? Image_Lock::shared : Image_Lock::exclusive;
    if (int rc = quib_disk_open_image(line.image.c_str(), access, lock); rc != 0)
        return refuse(program, line.image,
                      open_problem(rc, line.read_only) +
                          (rc == -ENOENT && !line.image_given ? ONE_ARGUMENT : ""));
    struct stat st {};
    if (fstat(disk->fd(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)))
        return refuse(program, line.image, S_ISDIR(st.st_mode) ? "Is a directory"
                                                                : "not a regular file");
    // The log file is opened here too, while relative paths still mean what the user meant.
    if (!line.log_file.empty()) {
        std::string why;
        if (quib_refusals_to_file(line.log_file, disk->fd(), why) != 0)
            return refuse(program, line.log_file, why);
    }
    quib_refusals_name_image(line.image_absolute);

    std::string problem;
    const int loaded = quib_disk_load_disk(&problem);
    if (loaded == 0) {
        std::printf("[ERROR] - Correct file format not found \n");
        std::fflush(stdout);
    }
    if (loaded != 1)
        return refuse(program, line.image, problem); // names in it come escaped
    // An image is a small disk whose files are read soon after it is mounted: the kernel
    // reads its allocated part in large requests in the background, while the check below
    // and the first requests run, instead of block by block as requests come.
    quib_disk_read_ahead(MOUNT_READ_AHEAD_BYTES);
    // Reuse changes what allocation hands out; a read-only mount hands out nothing.
    const bool reuse = line.reuse && !line.read_only;
    std::vector<Sector_Run> unclaimed;
    if (!line.read_only) {
        if (std::string damage = damage_found(reuse ? &unclaimed : nullptr);
            !damage.empty())
            return refuse(program, line.image, damage);
    }

    struct stat mp {};
    if (stat(line.mount_point.c_str(), &mp) != 0)
        return refuse(program, line.mount_point, std::strerror(errno));
    if (!S_ISDIR(mp.st_mode))
        return refuse(program, line.mount_point,
                      std::strerror(ENOTDIR) + std::string(line.image_given ? "" : ONE_ARGUMENT));
    // After the check, since reuse takes what no entry of a sound tree references; and after
    // every refusal at start, so that a refused mount leaves the image alone.
    if (reuse) {
        if (int rc = quib_disk_enable_reuse(unclaimed); rc != 0)
            return refuse(program, line.image,
                          std::string("cannot reuse freed space: ") + std::strerror(-rc));
    }

    // Every callback runs under one lock: one heap serves all of libfuse's threads as well as
    // one each would, without every thread's own heap staying resident.
    mallopt(M_ARENA_MAX, 1);
    quib_set_read_only(line.read_only);
    const mode_t process_umask = ::umask(0);
    ::umask(process_umask);
    quib_set_reported_modes(quib_reported_modes(line.access, process_umask));
    quib_refusals_to_syslog(!quib_fuse_foreground(line.fuse_arguments));
    std::fflush(stdout);
    const int rc = quib_fuse_main(line.fuse_arguments);
    quib_output_finish();
    quib_disk_close_image();
    return rc == 0 ? 0 : 1;
}
