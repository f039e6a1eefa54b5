// Shared test helpers: temporary folders, small images, hand-made entries, real mounts.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "disk/disk_controller.h"

namespace quib_test {

// An open descriptor, closed at the end of its scope.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes the descriptor held (its close(2) result, 0 when none) and holds `fd` instead.
    int reset(int fd = -1);
    void close() { reset(); }

private:
    int fd_;
};

// Paths of the built programs.
std::string quibfs_binary();
std::string tool_binary();
std::string source_dir();
std::string build_dir();

// Where a Temp_Dir is made: under /tmp, or in memory, under /dev/shm (tmpfs, where a sync
// costs nothing: for a test that syncs a thousand times; /tmp where there is no /dev/shm).
enum class Temp_Place { disk, memory };

// A fresh folder, removed with everything in it at the end of its scope.
class Temp_Dir {
public:
    explicit Temp_Dir(Temp_Place place = Temp_Place::disk);
    ~Temp_Dir();
    Temp_Dir(const Temp_Dir&) = delete;
    Temp_Dir& operator=(const Temp_Dir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Forgets the loaded image: closes `disk`, zeroes p_control and drops open-file state.
void reset_controller();
// Formats `path` (kind '1' or '2'), opens it read-write into `disk` and loads it.
void format_and_load(const std::string& path, char kind = '1', uint64_t size_mb = 16);
// Opens an existing image into `disk` and loads it; returns the load's result.
int open_and_load(const std::string& path, std::string* problem = nullptr);

// Whole-file and byte-range access to an image file, bypassing the controller.
std::vector<char> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<char>& bytes);
std::vector<char> read_bytes(const std::string& path, uint64_t position, size_t count);
void write_bytes(const std::string& path, uint64_t position, const void* data, size_t count);

// Reads sector-level records straight from the open image.
FSCI read_fsci_from_image();
Table_Entry read_entry_from_image(quib_sector_offset sector);
// Writes a hand-made entry into slot `slot` of the table at `table_sector` (kind, name, size,
// first pointer); the entry records its own sector.
void put_entry(quib_sector_offset table_sector, int slot, const std::string& name,
               Table_Entry_Kind kind, uint64_t size = 0, quib_sector_offset pointer0 = 0);

// Captures what a call prints on stdout.
template <typename F>
std::string capture_stdout(F&& f)
{
    testing::internal::CaptureStdout();
    f();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// Runs `f` with its diagnostic lines kept off the test output; returns its result.
template <typename F>
auto quiet(F&& f)
{
    decltype(f()) result{};
    capture_stdout([&] { result = f(); });
    return result;
}

// The whole content of a file as text.
std::string slurp(const std::string& path);

// The errno of a call that answers 0 or -1: 0 when it answered 0.
int error_of(int rc);
// Writes `data` as the whole content of `path` (created or emptied first): 0 or the errno of
// the failing call.
int put(const std::string& path, const std::string& data);

// `n` bytes that are never zero, so that a zero in a result always means "cleared".
std::string pattern(size_t n, unsigned salt = 0);

// `model` with `bytes` written at `pos`, grown with zeros when `pos` lies past its end.
std::string overwrite(std::string model, size_t pos, const std::string& bytes);

// Runs a program, waits at most `timeout_s` seconds (then kills it, by PID), returns its exit
// status (-1 when killed or it did not exit normally). Output goes to the given files.
int run_program(const std::vector<std::string>& argv, const std::string& cwd,
                const std::string& stdout_file = "/dev/null",
                const std::string& stderr_file = "/dev/null", int timeout_s = 60);

// Starts a program in the background (stdin /dev/null, output to the given files); its PID,
// or -1 when it could not be started.
pid_t start_program(const std::vector<std::string>& argv, const std::string& cwd,
                    const std::string& stdout_file = "/dev/null",
                    const std::string& stderr_file = "/dev/null");
// Ends a program started by start_program: SIGTERM, then SIGKILL after `grace_s` seconds;
// waits for it. Returns its exit status (-1 when it ended by a signal).
int stop_program(pid_t pid, int grace_s = 5);
// Runs a program whose standard output goes to `output_file` until `done` is true of what
// that file holds, the program ends or `timeout_s` seconds pass, then ends it by PID if it
// still runs. Returns what `output_file` holds at the end. For programs that never end by
// themselves (an emulator whose guest halts).
std::string run_until_output(const std::vector<std::string>& argv, const std::string& cwd,
                             const std::string& output_file,
                             const std::function<bool(const std::string&)>& done, int timeout_s,
                             const std::string& stderr_file = "/dev/null");

// Runs volume_prep_tool in `dir` and keeps what it printed: `tool({"ls", image})` returns the
// exit status and leaves the output in `out` and `err`.
struct Tool_Runner {
    explicit Tool_Runner(const Temp_Dir& d) : dir(d) {}
    const Temp_Dir& dir;
    std::string out, err;

    int operator()(std::vector<std::string> args)
    {
        args.insert(args.begin(), tool_binary());
        return finish(run_program(args, dir.path(), dir / "tool.out", dir / "tool.err"));
    }
    // Runs a shell command line in `dir`, for the tool's standard input from a file or a pipe.
    int shell(const std::string& line)
    {
        return finish(run_program({"/bin/sh", "-c", line}, dir.path(), dir / "tool.out",
                                  dir / "tool.err"));
    }

private:
    int finish(int status)
    {
        out = slurp(dir / "tool.out");
        err = slurp(dir / "tool.err");
        return status;
    }
};

// An unprivileged user with its own group, made with useradd for the test and removed with
// userdel at the end of its scope.
class Other_User {
public:
    Other_User();
    ~Other_User();
    Other_User(const Other_User&) = delete;
    Other_User& operator=(const Other_User&) = delete;

    // False when useradd failed.
    bool made() const { return uid_ != 0; }
    const std::string& name() const { return name_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    // Runs `body` in a child process as this user (no supplementary groups); returns what
    // `body` returns (an errno value, 0 for success), or -1 when the child failed otherwise.
    int as_user(const std::function<int()>& body) const;
    // The command line that runs `argv` as this user.
    std::vector<std::string> command(const std::vector<std::string>& argv) const;

private:
    std::string name_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

// A real mount of `dir`/Korvel.img at `dir`/mnt by build/quibfs, unmounted in all cases.
// Its standard output goes to `dir`/quibfs.out, standard error to `dir`/quibfs.err.
class Mounted_Image {
public:
    explicit Mounted_Image(std::string dir, std::vector<std::string> fuse_options = {});
    ~Mounted_Image();
    Mounted_Image(const Mounted_Image&) = delete;
    Mounted_Image& operator=(const Mounted_Image&) = delete;

    // Starts the daemon and waits until the mount point is served.
    testing::AssertionResult mount();
    // Unmounts and waits for the daemon to end; returns its exit status.
    int unmount();
    // Kills the daemon with SIGKILL (as a crash would end it), waits for it and detaches the
    // dead mount with `fusermount -u -z`. False when nothing was mounted.
    bool kill_daemon();
    const std::string& mnt() const { return mnt_; }
    std::string operator/(const std::string& name) const { return mnt_ + "/" + name; }
    bool mounted() const { return pid_ > 0; }
    // The daemon's PID (it stays in the foreground); -1 when nothing is mounted.
    pid_t pid() const { return pid_; }

private:
    std::string dir_;
    std::string mnt_;
    std::vector<std::string> options_;
    pid_t pid_ = -1;
};

} // namespace quib_test
