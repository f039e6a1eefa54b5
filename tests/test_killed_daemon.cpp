// A daemon killed in the middle of work: writers append and overwrite through the mount while
// quibfs is killed with SIGKILL at random moments. Every write that returned must read back
// after a remount, and the check must find nothing worse than unreachable allocated space;
// also with files open that were renamed or removed.
#include "tests/support/test_support.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

using namespace quib_test;

namespace {

constexpr int WRITERS = 3;
constexpr int KILLS = 22;

// What a writer knows of one file: the bytes of every write that returned, and the one write
// that was in flight when the daemon died (its bytes may or may not have reached the image).
struct File_Model {
    std::string name;
    std::string acknowledged;
    bool in_flight = false;
    size_t flight_offset = 0;
    std::string flight_bytes;
};

struct Writer {
    std::vector<File_Model> files;
    std::mt19937_64 rng;
    int writes_returned = 0;
};

// Appends and overwrites files of `writer` until a call fails (the daemon is gone).
void write_until_failure(Writer& w, const std::string& mnt, int index)
{
    for (;;) {
        if (w.files.empty() || w.files.back().acknowledged.size() > MAX_FILE_SIZE - 9000)
            w.files.push_back(File_Model{"w" + std::to_string(index) + "_" +
                                         std::to_string(w.files.size()), "", false, 0, ""});
        File_Model& f = w.files.back();
        const int fd = ::open((mnt + "/" + f.name).c_str(), O_RDWR | O_CREAT, 0644);
        if (fd < 0)
            return;
        for (;;) {
            const size_t length = 1 + w.rng() % 9000;
            const bool append = f.acknowledged.empty() || w.rng() % 2 == 0;
            if (append && f.acknowledged.size() + length > MAX_FILE_SIZE)
                break; // the next file
            const size_t offset = append ? f.acknowledged.size()
                                         : w.rng() % f.acknowledged.size();
            f.in_flight = true;
            f.flight_offset = offset;
            f.flight_bytes = pattern(length, static_cast<unsigned>(w.rng()));
            const ssize_t n = ::pwrite(fd, f.flight_bytes.data(), length, static_cast<off_t>(offset));
            if (n > 0) {
                // What returned is acknowledged; a short write leaves its rest in flight.
                const std::string done = f.flight_bytes.substr(0, static_cast<size_t>(n));
                f.acknowledged = overwrite(f.acknowledged, offset, done);
                f.flight_offset += static_cast<size_t>(n);
                f.flight_bytes.erase(0, static_cast<size_t>(n));
                f.in_flight = !f.flight_bytes.empty();
                ++w.writes_returned;
            }
            if (n != static_cast<ssize_t>(length)) {
                ::close(fd);
                return;
            }
        }
        ::close(fd);
    }
}

// Compares what the mount holds with the model; then takes what the in-flight write left as
// the new acknowledged state.
void verify_and_settle(File_Model& f, const std::string& mnt)
{
    SCOPED_TRACE(f.name);
    const std::string path = mnt + "/" + f.name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // Only a file whose creation was in flight may be missing.
        EXPECT_TRUE(f.acknowledged.empty()) << "a file with acknowledged bytes is gone";
        f.in_flight = false;
        return;
    }
    const std::string actual = slurp(path);
    const size_t known = f.acknowledged.size();
    const size_t flight_end = f.in_flight ? f.flight_offset + f.flight_bytes.size() : 0;
    ASSERT_GE(actual.size(), known) << "acknowledged bytes are missing at the end";
    ASSERT_LE(actual.size(), std::max(known, flight_end)) << "the size covers bytes never written";
    size_t wrong = 0, first_wrong = 0;
    for (size_t i = 0; i < actual.size(); ++i) {
        const bool flying = f.in_flight && i >= f.flight_offset && i < flight_end;
        const bool ok = (i < known && actual[i] == f.acknowledged[i]) ||
                        (flying && actual[i] == f.flight_bytes[i - f.flight_offset]) ||
                        (i >= known && !flying && actual[i] == '\0');
        if (!ok && wrong++ == 0)
            first_wrong = i;
    }
    EXPECT_EQ(wrong, 0u) << "first wrong byte at " << first_wrong << " of " << actual.size();
    f.acknowledged = actual;
    f.in_flight = false;
}

// The tool's check of the image: nothing but unreachable space may be reported.
void expect_only_unreachable_space(const Temp_Dir& dir)
{
    const int rc = run_program({tool_binary(), "check", dir / "Korvel.img"}, dir.path(),
                               dir / "check.out", dir / "check.err");
    EXPECT_EQ(rc, 0) << slurp(dir / "check.out") << slurp(dir / "check.err");
}

// Blocks df counts as free in the mount at `mnt`.
uint64_t free_blocks(const std::string& mnt)
{
    struct statvfs st {};
    EXPECT_EQ(::statvfs(mnt.c_str(), &st), 0);
    return st.f_bfree;
}

} // namespace

TEST(KilledDaemon, AcknowledgedWritesSurviveSigkillAtRandomMoments)
{
    Temp_Dir dir;
    ASSERT_EQ(run_program({tool_binary(), "format", dir / "Korvel.img", "--size-mb", "64"},
                          dir.path()),
              0);
    std::mt19937_64 rng(20261216);
    std::vector<Writer> writers(WRITERS);
    for (int k = 0; k < WRITERS; ++k)
        writers[k].rng.seed(rng());

    Mounted_Image m(dir.path());
    ASSERT_TRUE(m.mount());
    int returned = 0;
    for (int round = 0; round < KILLS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::thread> threads;
        for (int k = 0; k < WRITERS; ++k)
            threads.emplace_back(write_until_failure, std::ref(writers[k]), m.mnt(), k);
        std::this_thread::sleep_for(std::chrono::milliseconds(30 + rng() % 400));
        ASSERT_TRUE(m.kill_daemon());
        for (std::thread& t : threads)
            t.join();

        expect_only_unreachable_space(dir);
        // The lock a killed daemon held is gone with it: the image mounts again at once.
        ASSERT_TRUE(m.mount());
        for (Writer& w : writers)
            for (File_Model& f : w.files)
                verify_and_settle(f, m.mnt());
        if (testing::Test::HasFailure())
            break;
    }
    for (const Writer& w : writers)
        returned += w.writes_returned;
    EXPECT_EQ(m.unmount(), 0);
    expect_only_unreachable_space(dir);
    // The writers really wrote between the kills.
    EXPECT_GT(returned, KILLS * 3);
}

// Open files at a kill: one renamed to a name of libfuse 2's hidden form keeps what an fsync
// acknowledged, and one removed while open leaves nothing but unreferenced space, which the
// next mount counts as free and hands out again.
TEST(KilledDaemon, OpenFilesRenamedOrRemovedSurviveSigkillAsNamed)
{
    Temp_Dir dir;
    ASSERT_EQ(run_program({tool_binary(), "format", dir / "Korvel.img"}, dir.path()), 0);
    const std::string H = ".fuse_hidden00000000000000a1";
    uint64_t fresh_free = 0;
    {
        Mounted_Image m(dir.path());
        ASSERT_TRUE(m.mount());
        fresh_free = free_blocks(m.mnt());
        ASSERT_EQ(put(m / "a", "precious\n"), 0);
        ASSERT_EQ(put(m / "gone", pattern(3 * BLOCK_SIZE)), 0);
        Fd kept(::open((m / "a").c_str(), O_WRONLY | O_APPEND));
        ASSERT_GE(kept.get(), 0);
        ASSERT_EQ(::rename((m / "a").c_str(), (m / H).c_str()), 0);
        ASSERT_EQ(::write(kept.get(), "more\n", 5), 5);
        ASSERT_EQ(::fsync(kept.get()), 0);
        Fd gone(::open((m / "gone").c_str(), O_RDWR));
        ASSERT_GE(gone.get(), 0);
        ASSERT_EQ(::unlink((m / "gone").c_str()), 0);
        ASSERT_EQ(::pwrite(gone.get(), "after", 5, 0), 5);
        ASSERT_TRUE(m.kill_daemon());
    }
    expect_only_unreachable_space(dir);
    Mounted_Image m(dir.path());
    ASSERT_TRUE(m.mount());
    EXPECT_EQ(slurp(m / H), "precious\nmore\n");
    EXPECT_FALSE(std::filesystem::exists(m / "gone"));
    // Of the four blocks written, only the renamed file's one is still in use.
    EXPECT_EQ(free_blocks(m.mnt()), fresh_free - 1);
    ASSERT_EQ(put(m / "new", pattern(3 * BLOCK_SIZE, 2)), 0);
    EXPECT_EQ(free_blocks(m.mnt()), fresh_free - 4);
    EXPECT_EQ(m.unmount(), 0);
    expect_only_unreachable_space(dir);
}
