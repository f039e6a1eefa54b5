// Shared test helpers: temporary folders, small images, hand-made entries, real mounts.
#include "tests/support/test_support.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace quib_test {

// Drives the file system code under test in two ways: directly in the test process, through the
// controller's global state (p_control and the one open image), and from outside, as spawned
// programs and real mounts. The direct helpers close whatever image is open before they open
// another, and the ones that read or write sectors need an image opened first. Programs go through
// spawn, and the pid it returns has to be reaped once, by wait_for, stop_program or the owning
// object. Failures come back as a return value, an exception or a gtest assertion, depending on
// the helper.
std::string quibfs_binary() { return std::string(QUIB_BUILD_DIR) + "/quibfs"; }
std::string tool_binary() { return std::string(QUIB_BUILD_DIR) + "/volume_prep_tool"; }
std::string source_dir() { return QUIB_SOURCE_DIR; }
std::string build_dir() { return QUIB_BUILD_DIR; }

Temp_Dir::Temp_Dir(Temp_Place place)
{
    // mkdtemp writes the chosen name over the X's, so these must be writable arrays. The result
    // points into one of them, which is why path_ takes a copy before they go out of scope.
    char in_memory[] = "/dev/shm/quibtest.XXXXXX";
    char on_disk[] = "/tmp/quibtest.XXXXXX";
    const char* made = place == Temp_Place::memory ? mkdtemp(in_memory) : nullptr;
    // Reached when disk was asked for, and also when the folder in memory could not be made.
    if (!made)
        made = mkdtemp(on_disk);
    if (!made)
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    path_ = made;
}

Temp_Dir::~Temp_Dir()
{
    // The overload with an error code does not report a failed removal by throwing, which would
    // end the process from a destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

void reset_controller() { quib_disk_close_image(); }

void format_and_load(const std::string& path, char kind, uint64_t size_mb)
{
    reset_controller();
    const char kind_text[2] = {kind, '\0'};
    // A failed ASSERT returns from this function only; the calling test goes on unless it checks
    // for a fatal failure itself.
    ASSERT_EQ(create_file_system(path.c_str(), kind_text, size_mb), 0);
    ASSERT_EQ(open_and_load(path), 1);
}

// Mixes two scales: a non-zero code from the open is returned as it is, otherwise the result of
// the load, where 1 means loaded. The open's own 0 never reaches the caller.
int open_and_load(const std::string& path, std::string* problem)
{
    reset_controller();
    if (int rc = quib_disk_open_image(path.c_str()); rc != 0)
        return rc;
    return quib_disk_load_disk(problem);
}

std::vector<char> read_file(const std::string& path)
{
    // Opening at the end makes tellg the file's size. A file that cannot be opened gives the same
    // empty result as an empty one.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return {};
    std::vector<char> bytes(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Keeps only what was really read, should the file have shrunk since its size was taken.
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

std::string slurp(const std::string& path)
{
    const std::vector<char> bytes = read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

// Pass the system call itself as the argument, so that nothing runs between its failure and this
// look at errno.
int error_of(int rc) { return rc == 0 ? 0 : errno; }

int put(const std::string& path, const std::string& data)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return errno;
    const bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    // close may change errno, so the write's value is kept first.
    const int saved = errno;
    ::close(fd);
    return ok ? 0 : saved;
}

// Bytes run from 1 to 251 and are never 0, so written data cannot be mistaken for a hole. With
// salt 0 the first three are 1, 132 and 12 (262 % 251 + 1). The sequence repeats every 251 bytes,
// out of step with 512-byte sectors, so a displaced sector shows.
std::string pattern(size_t n, unsigned salt)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + salt * 17) % 251 + 1);
    return s;
}

// Predicts a file's content after a write. Three bytes at position 10 of a 5-byte model give 13
// bytes, with 5 to 9 as zeros, like the gap a write past the end leaves.
std::string overwrite(std::string model, size_t pos, const std::string& bytes)
{
    if (model.size() < pos + bytes.size())
        model.resize(pos + bytes.size(), '\0');
    model.replace(pos, bytes.size(), bytes);
    return model;
}

void write_file(const std::string& path, const std::vector<char>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<char> read_bytes(const std::string& path, uint64_t position, size_t count)
{
    std::vector<char> bytes(count);
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        throw std::runtime_error("open " + path);
    ssize_t n = ::pread(fd, bytes.data(), count, static_cast<off_t>(position));
    ::close(fd);
    // A range reaching past the end gives a shorter result, and a failed read an empty one;
    // callers that need all the bytes must check the size.
    bytes.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return bytes;
}

void write_bytes(const std::string& path, uint64_t position, const void* data, size_t count)
{
    // Neither creates nor truncates: the image must exist, and bytes outside the range stay as
    // they are.
    int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0)
        throw std::runtime_error("open " + path);
    ssize_t n = ::pwrite(fd, data, count, static_cast<off_t>(position));
    ::close(fd);
    if (n != static_cast<ssize_t>(count))
        throw std::runtime_error("pwrite " + path);
}

// Reads the sector itself, not the copy in p_control.fsci, so a test can tell what reached the
// image from what is only in memory.
FSCI read_fsci_from_image()
{
    FSCI fsci{};
    read_data_from_disk(p_control.fsci_sector, 1, &fsci);
    return fsci;
}

Table_Entry read_entry_from_image(quib_sector_offset sector)
{
    Table_Entry entry{};
    read_data_from_disk(sector, 1, &entry);
    return entry;
}

void put_entry(quib_sector_offset table_sector, int slot, const std::string& name,
               Table_Entry_Kind kind, uint64_t size, quib_sector_offset pointer0)
{
    Table_Entry entry{};
    // Longer names are cut to the field, and no terminator is copied; shorter ones end in the
    // zeros of the cleared entry.
    std::memcpy(entry.filename, name.data(), std::min<size_t>(name.size(), NAME_FIELD));
    entry.entry_kind = kind;
    entry.file_size = size;
    // Slot 3 gets id 1003 whatever the table, so equal slots in two tables share an id.
    entry.file_id = 1000 + static_cast<uint64_t>(slot);
    // Each entry fills one sector, so slot n lies n sectors behind the start of its table.
    entry.table_entry_sector_index = table_sector + static_cast<quib_sector_offset>(slot);
    entry.data_pointer[0] = pointer0;
    ASSERT_EQ(write_data_to_disk(entry.table_entry_sector_index, 1, &entry), 512);
}

namespace {

// Waits for `pid` at most `timeout_s` seconds; kills it (by PID) when it overstays.
// The wait blocks on a descriptor of the process, which becomes readable when it ends: a
// test that runs a program hundreds of times waits for none of them longer than it runs.
int wait_for(pid_t pid, int timeout_s)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    const Fd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // No such child, for instance because it was reaped before.
        if (r < 0)
            return -1;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) {
            kill(pid, SIGKILL);
            // SIGKILL cannot be caught, so this wait may block; without it the process would stay
            // a zombie.
            waitpid(pid, &status, 0);
            return -1;
        }
        if (process.get() >= 0) {
            // Waits for the time left plus 1 ms, so that a rest below a millisecond does not
            // become a busy loop, and for at most a second: 250 ms left waits 251, 5000 waits
            // 1000.
            pollfd ended{process.get(), POLLIN, 0};
            ::poll(&ended, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 1000)));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10)); // no pidfd: poll
        }
    }
}

// Starts `argv` with posix_spawn, which does not copy the test's address space (large under
// the sanitizers) as fork would. -1 when it cannot start: a missing program, a folder or an
// output file that cannot be opened.
pid_t spawn(const std::vector<std::string>& argv, const std::string& cwd,
            const std::string& stdout_file, const std::string& stderr_file)
{
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return -1;
    bool ok = true;
    if (!cwd.empty())
        ok = ok && posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str()) == 0;
    // Opened after the change of folder, as the program would open them: relative names
    // are the folder's.
    ok = ok && posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0;
    ok = ok && posix_spawn_file_actions_addopen(&actions, 1, stdout_file.c_str(),
                                                O_WRONLY | O_CREAT | O_TRUNC, 0644) == 0;
    // Opened separately from stdout: naming one file for both gives two offsets, and the outputs
    // overwrite each other.
    ok = ok && posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(),
                                                O_WRONLY | O_CREAT | O_TRUNC, 0644) == 0;
    // These pointers borrow the strings in argv, which therefore must outlive the posix_spawn
    // call.
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // No search through PATH: the program needs a path. After a failure pid has no defined value,
    // hence the reset to -1.
    if (ok && posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

dev_t device_of(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

} // namespace

// Returns the exit code, or -1 when the program could not start, died of a signal or ran out of
// time.
int run_program(const std::vector<std::string>& argv, const std::string& cwd,
                const std::string& stdout_file, const std::string& stderr_file, int timeout_s)
{
    pid_t pid = spawn(argv, cwd, stdout_file, stderr_file);
    if (pid < 0)
        return -1;
    return wait_for(pid, timeout_s);
}

pid_t start_program(const std::vector<std::string>& argv, const std::string& cwd,
                    const std::string& stdout_file, const std::string& stderr_file)
{
    return spawn(argv, cwd, stdout_file, stderr_file);
}

int stop_program(pid_t pid, int grace_s)
{
    // kill treats 0 and negative numbers as process groups, and -1 as every process it may signal,
    // so a failed start must not get that far.
    if (pid <= 0)
        return -1;
    int status = 0;
    // A program that had already ended is reaped here and reports its own code, without a signal.
    if (waitpid(pid, &status, WNOHANG) == pid)
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    kill(pid, SIGTERM);
    return wait_for(pid, grace_s);
}

std::string run_until_output(const std::vector<std::string>& argv, const std::string& cwd,
                             const std::string& output_file,
                             const std::function<bool(const std::string&)>& done, int timeout_s,
                             const std::string& stderr_file)
{
    const pid_t pid = spawn(argv, cwd, output_file, stderr_file);
    if (pid < 0)
        return {};
    auto contents = [&] {
        std::ifstream in(output_file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    int status = 0;
    bool ended = false;
    while (std::chrono::steady_clock::now() < deadline) {
        // Tested before the check for the end, on the whole output so far, so done must cope with
        // a half-written last line.
        if (done(contents()))
            break;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Once waitpid has reaped the process its pid may be given to another, so it must not be
    // signalled.
    if (!ended)
        stop_program(pid);
    // Read again after the end, to include what the program wrote while stopping.
    return contents();
}

// The pid in the name keeps test processes running side by side apart. The ids are set only when
// useradd succeeded and the new name can be looked up.
Other_User::Other_User() : name_("quibusr" + std::to_string(getpid()))
{
    const int made = run_program({"/usr/sbin/useradd", "--no-create-home", "--user-group",
                                  "--shell", "/usr/sbin/nologin", name_},
                                 "/", "/dev/null", "/dev/null", 60);
    if (const passwd* pw = made == 0 ? getpwnam(name_.c_str()) : nullptr) {
        uid_ = pw->pw_uid;
        gid_ = pw->pw_gid;
    }
}

Other_User::~Other_User()
{
    if (made())
        run_program({"/usr/sbin/userdel", name_}, "/", "/dev/null", "/dev/null", 60);
}

int Other_User::as_user(const std::function<int()>& body) const
{
    // A fork, unlike spawn, lets the child run body, which is code and data of this process.
    // Changes it makes in memory are lost to the parent.
    const pid_t child = fork();
    if (child == 0) {
        // Groups go first and the user id last: once the user id is dropped, the process may no
        // longer change its groups.
        if (setgroups(0, nullptr) != 0 || setresgid(gid_, gid_, gid_) != 0 ||
            setresuid(uid_, uid_, uid_) != 0)
            _exit(255);
        // _exit leaves out the exit handlers and buffered output inherited from the test. Only 8
        // bits survive, so 256 reads as 0, and 255 is taken for a failed change of user.
        _exit(body() & 0xff);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) == 255)
        return -1;
    return WEXITSTATUS(status);
}

std::vector<std::string> Other_User::command(const std::vector<std::string>& argv) const
{
    std::vector<std::string> line = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid_),
                                     "--regid=" + std::to_string(gid_), "--clear-groups"};
    line.insert(line.end(), argv.begin(), argv.end());
    return line;
}

int Fd::reset(int fd)
{
    // Hands on close's result, so a test can see an error that is reported only at closing.
    const int rc = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = fd;
    return rc;
}

// mnt_ is built from the member, since the parameter has been moved from; dir_ must therefore be
// declared before mnt_.
Mounted_Image::Mounted_Image(std::string dir, std::vector<std::string> fuse_options)
    : dir_(std::move(dir)), mnt_(dir_ + "/mnt"), options_(std::move(fuse_options))
{
    fs::create_directories(mnt_);
}

Mounted_Image::~Mounted_Image() { unmount(); }

testing::AssertionResult Mounted_Image::mount()
{
    if (pid_ > 0)
        return testing::AssertionFailure() << "already mounted";
    // With -f the daemon stays in the foreground, so the spawned pid is the one to wait for and to
    // kill.
    std::vector<std::string> argv = {quibfs_binary(), "-f"};
    for (const std::string& o : options_)
        argv.push_back(o);
    argv.push_back(mnt_);
    // Taken before the start: the mount shows as soon as the mount point's device number differs
    // from that of the folder holding it.
    const dev_t parent = device_of(dir_);
    pid_ = spawn(argv, dir_, dir_ + "/quibfs.out", dir_ + "/quibfs.err");
    if (pid_ < 0)
        return testing::AssertionFailure() << "could not start " << quibfs_binary();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            std::ifstream err(dir_ + "/quibfs.err");
            std::string text((std::istreambuf_iterator<char>(err)), {});
            return testing::AssertionFailure()
                   << "quibfs ended before mounting (status " << status << "): " << text;
        }
        if (device_of(mnt_) != parent)
            return testing::AssertionSuccess();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Also stops and reaps the daemon, so a later mount starts afresh.
    unmount();
    return testing::AssertionFailure() << "quibfs did not mount " << mnt_ << " within 20 s";
}

int Mounted_Image::unmount()
{
    if (pid_ <= 0)
        return -1;
    // A busy mount (a test failed with a file open) is retried, then detached.
    bool done = false;
    // EINVAL and ENOENT mean there is nothing mounted there, which counts as done. Other errors
    // are retried for about 5 seconds (50 times 100 ms).
    for (int attempt = 0; attempt < 50 && !done; ++attempt) {
        if (::umount2(mnt_.c_str(), 0) == 0 || errno == EINVAL || errno == ENOENT)
            done = true;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!done)
        ::umount2(mnt_.c_str(), MNT_DETACH);
    // The daemon is expected to end by itself once its mount is gone; after 30 seconds it is
    // killed and the status is -1.
    const int status = wait_for(pid_, 30);
    pid_ = -1;
    return status;
}

bool Mounted_Image::kill_daemon()
{
    if (pid_ <= 0)
        return false;
    // SIGKILL gives the daemon no chance to write anything back, so the image stays as it was at
    // that moment.
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    // Cleared so that the destructor's unmount does nothing and the image can be mounted again.
    pid_ = -1;
    // Until it is detached, the mount point answers "Transport endpoint is not connected".
    if (run_program({"/bin/fusermount", "-u", "-z", mnt_}, "") != 0)
        ::umount2(mnt_.c_str(), MNT_DETACH);
    return true;
}

} // namespace quib_test
