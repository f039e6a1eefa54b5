// The line quibfs writes for a request refused by a limit of the format: its wording, the
// escaping of names, the rate limit that keeps a loop from flooding the log, and the file
// -o log=FILE sends the lines to.
#include "tests/support/test_support.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "mount/refusals.h"

using namespace quib_test;
using namespace std::chrono_literals;

namespace {

// Writes `data` to a new file `path`, going on after a short write as cp does: 0, or the errno
// of the first failing call.
int put_like_cp(const std::string& path, const std::string& data)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return errno;
    int error = 0;
    for (size_t done = 0; done < data.size() && error == 0;) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0)
            error = n < 0 ? errno : EIO;
        else
            done += static_cast<size_t>(n);
    }
    ::close(fd);
    return error;
}

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

} // namespace

// A burst passes, the rest is held back and counted, and time lets lines through again.
TEST(Refusals, TheLimitLetsABurstThroughThenOneLineAnInterval)
{
    Refusal_Limit limit(3, 1s);
    const auto t0 = Refusal_Limit::Clock::time_point{} + 100s;
    uint64_t held = 99;
    struct Step {
        std::chrono::milliseconds at;
        bool admitted;
        uint64_t held_back; // checked when admitted
    } steps[] = {
        {0ms, true, 0},    {0ms, true, 0},     {0ms, true, 0},    {10ms, false, 0},
        {500ms, false, 0}, {1010ms, true, 2},  {1020ms, false, 0}, {2020ms, true, 1},
        // A long pause refills the burst, no more.
        {60s, true, 0},    {60s, true, 0},     {60s, true, 0},    {60s, false, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.at.count());
        EXPECT_EQ(limit.admit(t0 + s.at, held), s.admitted);
        if (s.admitted) {
            EXPECT_EQ(held, s.held_back);
        }
    }
}

// Through a real mount in the foreground: a full directory, a file past the largest size and
// a full image each give one line on stderr naming the cause; a name with terminal controls is
// escaped; a loop of refusals gives a bounded number of lines; standard output is flushed by
// line. Ordinary answers (a name that exists, a missing file) give none.
TEST(Refusals, TheMountTellsWhyALimitRefusedARequest)
{
    Temp_Dir dir;
    format_and_load(dir / "Korvel.img", '2', 2);
    reset_controller();
    Mounted_Image m(dir.path());
    ASSERT_TRUE(m.mount());
    ASSERT_EQ(::mkdir((m / "full").c_str(), 0755), 0);
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(put_like_cp(m / ("full/f" + std::to_string(i)), "x"), 0);

    EXPECT_EQ(put_like_cp(m / "full/f16", "x"), ENOSPC);
    EXPECT_EQ(put_like_cp(m / "full/\x1b]2;title\x07", "x"), ENOSPC);
    EXPECT_EQ(put_like_cp(m / "big", std::string(MAX_FILE_SIZE + 1, 'b')), EFBIG);
    EXPECT_EQ(::mkdir((m / "full").c_str(), 0755), -1);
    EXPECT_EQ(::open((m / "missing").c_str(), O_RDONLY), -1);
    int filled = 0;
    for (int i = 0; i < 20 && put_like_cp(m / ("big" + std::to_string(i)), std::string(MAX_FILE_SIZE, 'c')) == 0; ++i)
        ++filled;
    EXPECT_LT(filled, 20) << "the image never filled up";
    const std::string told = slurp(dir / "quibfs.err");
    EXPECT_EQ(count(told, "quibfs: /full/f16: directory is full (16 entries)\n"), 1u) << told;
    EXPECT_EQ(count(told, "quibfs: /full/\\033]2;title\\a: directory is full (16 entries)\n"), 1u)
        << told;
    EXPECT_EQ(told.find('\x1b'), std::string::npos) << "an escape byte reached stderr";
    EXPECT_EQ(count(told, "quibfs: /big: a file holds at most 110592 bytes\n"), 1u) << told;
    EXPECT_GE(count(told, "quibfs: the image is full\n"), 1u) << told;
    EXPECT_EQ(count(told, "\n"), count(told, "quibfs: ")) << told;
    EXPECT_EQ(told.find("exists"), std::string::npos) << told;
    EXPECT_EQ(told.find("missing"), std::string::npos) << told;

    // A loop that keeps failing: the lines stay few.
    for (int i = 0; i < 500; ++i)
        put_like_cp(m / "full/again", "x");
    const std::string after = slurp(dir / "quibfs.err").substr(told.size());
    EXPECT_LE(count(after, "\n"), 25u) << after;

    // Standard output reaches its file while the daemon runs, not only at its end.
    EXPECT_NE(slurp(dir / "quibfs.out").find("Table index: "), std::string::npos);
    EXPECT_EQ(m.unmount(), 0);
}

// -o log=FILE (a relative name, opened before the mount is served): the lines go to FILE, each
// with the time and the daemon's PID, and not to stderr; a new file is made with mode 0600,
// an existing one is appended to.
TEST(Refusals, TheLogOptionAppendsTheLinesToAFile)
{
    for (const bool exists : {false, true}) {
        SCOPED_TRACE(exists ? "an existing file" : "a new file");
        Temp_Dir dir;
        format_and_load(dir / "Korvel.img", '2', 2);
        reset_controller();
        const std::string log = dir / "refusals.log";
        if (exists) {
            ASSERT_EQ(put(log, "earlier line\n"), 0);
            ASSERT_EQ(::chmod(log.c_str(), 0644), 0);
        }
        const mode_t old_umask = ::umask(0);
        Mounted_Image m(dir.path(), {"-o", "log=refusals.log"});
        const testing::AssertionResult mounted = m.mount();
        ::umask(old_umask);
        ASSERT_TRUE(mounted);
        EXPECT_EQ(::symlink("target", (m / "link").c_str()), -1);
        EXPECT_EQ(errno, EPERM);
        EXPECT_EQ(put_like_cp(m / "big", std::string(MAX_FILE_SIZE + 1, 'b')), EFBIG);
        const pid_t daemon = m.pid();
        EXPECT_EQ(m.unmount(), 0);

        const std::string stamp = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[+-][0-9]{4} ";
        const std::string by = "quibfs\\[" + std::to_string(daemon) + "\\]: ";
        const std::regex expected((exists ? "earlier line\n" : "") + stamp + by +
                                  "/link: the format stores no symbolic links\n" + stamp + by +
                                  "/big: a file holds at most 110592 bytes\n");
        EXPECT_TRUE(std::regex_match(slurp(log), expected)) << slurp(log);
        EXPECT_EQ(slurp(dir / "quibfs.err"), "");
        struct stat st {};
        ASSERT_EQ(::stat(log.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, exists ? 0644u : 0600u);
    }
}

// A log file that cannot be used safely is refused before anything is mounted: a symbolic
// link (whoever may write its folder could point it at any file), the image itself, a folder,
// a FIFO, and an empty name.
TEST(Refusals, AnUnsafeLogFileIsRefusedAtTheStart)
{
    namespace fs = std::filesystem;
    struct Case {
        const char* what;
        std::function<void(const Temp_Dir&)> prepare;
        const char* option;
        const char* expected_stderr;
    };
    const Case cases[] = {
        {"a symbolic link", [](const Temp_Dir& d) { fs::create_symlink(d / "victim", d / "link.log"); },
         "log=link.log", "quibfs: link.log: a symbolic link (give the file it names)\n"},
        {"the image", [](const Temp_Dir&) {}, "log=Korvel.img",
         "quibfs: Korvel.img: the image itself: its lines would be written into it\n"},
        {"a folder", [](const Temp_Dir& d) { fs::create_directories(d / "logs"); }, "log=logs",
         "quibfs: logs: Is a directory\n"},
        {"a FIFO", [](const Temp_Dir& d) { ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0); },
         "log=fifo", "quibfs: fifo: not a regular file\n"},
        {"no name", [](const Temp_Dir&) {}, "log=",
         "quibfs: option 'log' needs a file name (log=FILE)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Temp_Dir dir;
        format_and_load(dir / "Korvel.img", '2', 2);
        reset_controller();
        fs::create_directories(dir / "mnt");
        c.prepare(dir);
        const std::vector<char> before = read_file(dir / "Korvel.img");
        EXPECT_EQ(run_program({quibfs_binary(), "-f", "-o", c.option, "mnt"}, dir.path(),
                              dir / "out", dir / "err", 20),
                  1);
        EXPECT_EQ(slurp(dir / "err").rfind(c.expected_stderr, 0), 0u) << slurp(dir / "err");
        EXPECT_FALSE(fs::exists(dir / "victim"));
        EXPECT_EQ(read_file(dir / "Korvel.img"), before);
        struct stat mnt {}, parent {};
        ASSERT_EQ(::stat((dir / "mnt").c_str(), &mnt), 0);
        ASSERT_EQ(::stat(dir.path().c_str(), &parent), 0);
        EXPECT_EQ(mnt.st_dev, parent.st_dev) << "something was mounted";
    }
}
