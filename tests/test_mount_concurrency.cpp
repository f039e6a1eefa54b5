// Many threads on one mount: the daemon serves callbacks from several threads, and every
// file must still hold exactly what its writer put there, also when removed files' space is
// handed out again (as by default) while the writers run.
#include "tests/support/test_support.h"

#include <atomic>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace quib_test;

namespace {

struct Concurrency_Case {
    const char* name;
    std::vector<std::string> options;
    const char* size_mb;
};

std::ostream& operator<<(std::ostream& os, const Concurrency_Case& c) { return os << c.name; }

class MountConcurrency : public testing::TestWithParam<Concurrency_Case> {};

TEST_P(MountConcurrency, ParallelWritersAndTreeChangesKeepEveryFileIntact)
{
    Temp_Dir dir;
    ASSERT_EQ(run_program({tool_binary(), "format", dir / "Korvel.img", "--size-mb",
                           GetParam().size_mb},
                          dir.path()),
              0);
    Mounted_Image m(dir.path(), GetParam().options);
    ASSERT_TRUE(m.mount());

    // Four writers, each creating, writing, reopening and rewriting files of its own spread
    // over ten shared directories (16 entries each at the end), while a fifth thread changes
    // the tree next to them.
    constexpr int WRITERS = 4;
    constexpr int ROUNDS = 40;
    constexpr int DIRS = 10;
    for (int d = 0; d < DIRS; ++d)
        ASSERT_EQ(mkdir((m / ("s" + std::to_string(d))).c_str(), 0755), 0);
    auto file_of = [&](int w, int r) {
        return m / ("s" + std::to_string(r % DIRS) + "/w" + std::to_string(w) + "_" +
                    std::to_string(r));
    };
    auto content_of = [](int w, int r) {
        std::string bytes = pattern(9000 + static_cast<size_t>(r * 37), static_cast<unsigned>(w));
        return overwrite(bytes, 4000, pattern(3000, static_cast<unsigned>(w * 100 + r)));
    };
    std::atomic<int> errors{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < WRITERS; ++w) {
        threads.emplace_back([&, w] {
            for (int r = 0; r < ROUNDS; ++r) {
                const std::string path = file_of(w, r);
                const std::string first = pattern(9000 + static_cast<size_t>(r * 37), static_cast<unsigned>(w));
                const std::string second = pattern(3000, static_cast<unsigned>(w * 100 + r));
                int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                if (fd < 0 || write(fd, first.data(), first.size()) != static_cast<ssize_t>(first.size()))
                    ++errors;
                if (fd >= 0)
                    close(fd);
                fd = open(path.c_str(), O_RDWR);
                if (fd < 0 || pwrite(fd, second.data(), second.size(), 4000) != static_cast<ssize_t>(second.size()))
                    ++errors;
                if (fd >= 0)
                    close(fd);
            }
        });
    }
    threads.emplace_back([&] {
        for (int r = 0; r < 60; ++r) {
            const std::string d = m / ("t" + std::to_string(r % 5));
            mkdir(d.c_str(), 0755);
            // Five blocks, read back before they are freed again: with reuse they are taken
            // from space the writers' files or earlier rounds held, and must show only these.
            const std::string f = d + "/f";
            const std::string bytes = pattern(20000, static_cast<unsigned>(1000 + r));
            int fd = open(f.c_str(), O_WRONLY | O_CREAT, 0644);
            if (fd >= 0) {
                if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
                    ++errors;
                close(fd);
            }
            if (slurp(f) != bytes)
                ++errors;
            if (DIR* listing = opendir(m.mnt().c_str())) {
                while (readdir(listing)) {
                }
                closedir(listing);
            }
            unlink(f.c_str());
            rmdir(d.c_str());
        }
    });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(errors.load(), 0);

    auto verify = [&](const Mounted_Image& mount) {
        for (int w = 0; w < WRITERS; ++w)
            for (int r = 0; r < ROUNDS; ++r) {
                const std::string path = file_of(w, r);
                const std::string rel = path.substr(m.mnt().size());
                EXPECT_EQ(slurp(mount.mnt() + rel), content_of(w, r)) << rel;
            }
    };
    verify(m);
    EXPECT_EQ(m.unmount(), 0);

    // The same bytes after a remount, read from the image itself.
    Mounted_Image again(dir.path(), GetParam().options);
    ASSERT_TRUE(again.mount());
    verify(again);
    EXPECT_EQ(again.unmount(), 0);
    EXPECT_EQ(run_program({tool_binary(), "check", dir / "Korvel.img"}, dir.path()), 0);
}

// With reuse, the image holds the writers' files (about 500 blocks) with less room to spare
// than the fifth thread's files and directories take over the run: the space they free is
// handed out again while the writers run.
INSTANTIATE_TEST_SUITE_P(Options, MountConcurrency,
                         testing::Values(Concurrency_Case{"noreuse", {"-o", "noreuse"}, "32"},
                                         Concurrency_Case{"reuse", {}, "5"}),
                         [](const testing::TestParamInfo<Concurrency_Case>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
