// Directory cycles and deep trees. A table that points back at an ancestor must not make any
// walk of the tool or of the mount loop or recurse without bound (the mount's lookup answers
// ELOOP); a legitimately deep tree works through the mount and the tool alike.
#include "tests/support/test_support.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

using namespace quib_test;
namespace fs = std::filesystem;

namespace {

constexpr int DEPTH = 200;

bool sanitizer_report(const std::string& text)
{
    return text.find("AddressSanitizer") != std::string::npos ||
           text.find("LeakSanitizer") != std::string::npos ||
           text.find("runtime error:") != std::string::npos;
}

quib_file look_up(const char* path)
{
    quib_file f{};
    EXPECT_EQ(quiet([&] { return quib_disk_getattr(&f, path); }), 1) << path;
    return f;
}

// `dir`/Korvel.img holding /d, /d/x (a file), /d/e and /d/e/g, with the table pointer of
// `looping` ("/d/e" or "/d/e/g") turned to /d's table: a cycle through the parent or the
// grandparent.
void cycle_image(const Temp_Dir& dir, const char* looping)
{
    const std::string image = dir / "Korvel.img";
    format_and_load(image, '2', 4);
    quiet([] {
        for (const char* p : {"/d", "/d/e", "/d/e/g"})
            quib_disk_create_entry(p, ENTRY_DIRECTORY);
        quib_disk_create_entry("/d/x", ENTRY_FILE);
        return 0;
    });
    const quib_sector_offset table_d = look_up("/d").data_pointer[0];
    const quib_file loop = look_up(looping);
    Table_Entry entry = read_entry_from_image(loop.table_entry_sector_index);
    entry.data_pointer[0] = table_d;
    ASSERT_EQ(write_data_to_disk(loop.table_entry_sector_index, 1, &entry), 512);
    reset_controller();
}

// Runs a program with a bound on its time; it must end by itself, without a sanitizer report.
int run_bounded(const Temp_Dir& dir, const std::vector<std::string>& argv, int seconds = 60)
{
    const int rc = run_program(argv, dir.path(), dir / "run.out", dir / "run.err", seconds);
    const std::string err = slurp(dir / "run.err");
    EXPECT_NE(rc, -1) << "did not end by itself (or crashed): " << argv[1] << " " << err;
    EXPECT_FALSE(sanitizer_report(err)) << err;
    return rc;
}

std::string deep_path(int levels)
{
    std::string path;
    for (int i = 0; i < levels; ++i)
        path += "/n" + std::to_string(i);
    return path;
}

} // namespace

TEST(DeepTrees, EveryToolWalkEndsOnACycle)
{
    for (const char* looping : {"/d/e", "/d/e/g"}) {
        SCOPED_TRACE(std::string("the table of ") + looping + " is that of /d");
        Temp_Dir dir;
        cycle_image(dir, looping);
        const std::string image = dir / "Korvel.img";
        for (const std::vector<std::string>& args :
             std::vector<std::vector<std::string>>{{"ls", "-R", image},
                                                   {"tree", image},
                                                   {"get", "-r", image, "/d", dir / "out"},
                                                   {"info", image}}) {
            std::vector<std::string> argv = {tool_binary()};
            argv.insert(argv.end(), args.begin(), args.end());
            const int rc = run_bounded(dir, argv);
            EXPECT_TRUE(rc == 0 || rc == 1) << args[0] << " answered " << rc;
        }
        EXPECT_EQ(run_bounded(dir, {tool_binary(), "check", image}), 4);
        EXPECT_NE(slurp(dir / "run.out").find("cycle"), std::string::npos) << slurp(dir / "run.out");
        // The whole subtree can be removed; what is left checks clean.
        EXPECT_EQ(run_bounded(dir, {tool_binary(), "rm", "-r", image, "/d"}), 0)
            << slurp(dir / "run.err");
        EXPECT_EQ(run_bounded(dir, {tool_binary(), "check", image}), 0) << slurp(dir / "run.out");
    }
}

TEST(DeepTrees, ACycleThroughTheMountAnswersEloopAndFindEnds)
{
    Temp_Dir dir;
    cycle_image(dir, "/d/e");
    // A read-write mount refuses the damaged image; read-only serves it.
    std::filesystem::create_directories(dir / "mnt");
    EXPECT_EQ(run_bounded(dir, {quibfs_binary(), "-f", dir / "Korvel.img", dir / "mnt"}), 1);
    EXPECT_NE(slurp(dir / "run.err").find("directory cycle"), std::string::npos)
        << slurp(dir / "run.err");
    Mounted_Image m(dir.path(), {"-o", "ro"});
    ASSERT_TRUE(m.mount());
    struct stat st {};
    EXPECT_EQ(::stat((m / "d/e").c_str(), &st), 0) << "the looping directory's own entry is sound";
    errno = 0;
    EXPECT_EQ(::stat((m / "d/e/x").c_str(), &st), -1);
    EXPECT_EQ(errno, ELOOP);
    run_bounded(dir, {"/usr/bin/find", m.mnt()});
    const std::string listed = slurp(dir / "run.out");
    EXPECT_LT(std::count(listed.begin(), listed.end(), '\n'), 20) << listed;
    run_bounded(dir, {"/bin/rm", "-rf", m / "d"});
    EXPECT_EQ(m.unmount(), 0);
}

TEST(DeepTrees, TwoHundredLevelsThroughTheMountAndTheTool)
{
    Temp_Dir dir;
    const std::string image = dir / "Korvel.img";
    ASSERT_EQ(run_program({tool_binary(), "format", image, "--size-mb", "8"}, dir.path()), 0);
    const std::string bottom = deep_path(DEPTH);
    const std::string content = pattern(6000, 3);
    {
        Mounted_Image m(dir.path());
        ASSERT_TRUE(m.mount());
        for (int level = 1; level <= DEPTH; ++level)
            ASSERT_EQ(::mkdir((m.mnt() + deep_path(level)).c_str(), 0755), 0)
                << "level " << level << ": " << strerror(errno);
        write_file(m.mnt() + bottom + "/leaf", std::vector<char>(content.begin(), content.end()));
        EXPECT_TRUE(slurp(m.mnt() + bottom + "/leaf") == content);
        run_bounded(dir, {"/usr/bin/find", m.mnt()});
        const std::string listed = slurp(dir / "run.out");
        EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), DEPTH + 2);
        EXPECT_EQ(m.unmount(), 0);
    }
    EXPECT_EQ(run_bounded(dir, {tool_binary(), "check", image}), 0) << slurp(dir / "run.out");
    EXPECT_EQ(run_bounded(dir, {tool_binary(), "ls", "-R", image}), 0);
    EXPECT_NE(slurp(dir / "run.out").find(bottom + "/leaf"), std::string::npos);
    EXPECT_EQ(run_bounded(dir, {tool_binary(), "tree", image}), 0);
    EXPECT_EQ(run_bounded(dir, {tool_binary(), "get", "-r", image, "/n0", dir / "copy"}), 0)
        << slurp(dir / "run.err");
    // get -r copies /n0 to the new folder `copy`, as cp -r does.
    EXPECT_TRUE(slurp(dir / "copy" + bottom.substr(3) + "/leaf") == content);

    // The same depth made by the tool, read through the mount.
    const std::string other = "/t" + deep_path(DEPTH - 1);
    EXPECT_EQ(run_bounded(dir, {tool_binary(), "mkdir", "-p", image, other}), 0)
        << slurp(dir / "run.err");
    write_file(dir / "host", std::vector<char>(content.begin(), content.end()));
    EXPECT_EQ(run_bounded(dir, {tool_binary(), "put", image, dir / "host", other + "/leaf"}), 0)
        << slurp(dir / "run.err");
    {
        Mounted_Image m(dir.path());
        ASSERT_TRUE(m.mount());
        EXPECT_TRUE(slurp(m.mnt() + other + "/leaf") == content);
        EXPECT_EQ(m.unmount(), 0);
    }
    // Removing both deep trees leaves a clean, empty root.
    EXPECT_EQ(run_bounded(dir, {tool_binary(), "rm", "-r", image, "/n0"}), 0) << slurp(dir / "run.err");
    EXPECT_EQ(run_bounded(dir, {tool_binary(), "rm", "-r", image, "/t"}), 0) << slurp(dir / "run.err");
    EXPECT_EQ(run_bounded(dir, {tool_binary(), "check", image}), 0) << slurp(dir / "run.out");
    EXPECT_EQ(run_bounded(dir, {tool_binary(), "ls", image}), 0);
    EXPECT_EQ(slurp(dir / "run.out"), "");
}
