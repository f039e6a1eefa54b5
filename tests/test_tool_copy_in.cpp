// volume_prep_tool's copying in: put, put -r, put - and format --from, run as a user runs them.
#include "tests/support/test_support.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace quib_test;
namespace fs = std::filesystem;

namespace {

using Tool = Tool_Runner;

void write_text(const std::string& path, const std::string& text)
{
    write_file(path, {text.begin(), text.end()});
}

// A tree at every limit of the format: a directory of 16 entries, a file of 110592 bytes, an
// empty file, a name of 255 bytes and a chain of directories 8 levels deep. `reverse` creates
// the same tree in the opposite order.
void make_limit_tree(const std::string& root, bool reverse = false)
{
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 16; ++i)
        files.push_back({"wide/f" + std::to_string(i), pattern(100 + 300 * i, i)});
    files.push_back({"full.bin", pattern(MAX_FILE_SIZE, 7)});
    files.push_back({"empty", ""});
    files.push_back({std::string(255, 'n'), "long name\n"});
    std::string deep = "d1";
    for (int level = 2; level <= 8; ++level)
        deep += "/d" + std::to_string(level);
    files.push_back({deep + "/bottom.txt", "eight levels down\n"});
    files.push_back({"\xc3\xa9t\xc3\xa9 \x01odd", pattern(4096, 9)});
    if (reverse)
        std::reverse(files.begin(), files.end());
    for (const auto& [name, bytes] : files) {
        fs::create_directories(fs::path(root + "/" + name).parent_path());
        write_text(root + "/" + name, bytes);
    }
    fs::create_directories(root + "/empty_dir");
}

bool same_trees(const std::string& a, const std::string& b)
{
    return run_program({"/usr/bin/diff", "-r", a, b}, "/") == 0;
}

// The names in a folder, sorted, or in the order the host lists them.
std::vector<std::string> names_in(const std::string& dir, bool sorted = true)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    if (sorted)
        std::sort(names.begin(), names.end());
    return names;
}

// A folder on tmpfs, which lists names newest first (ext4 lists them in hash order, whatever
// order they were made in): a tree made there in another order is listed in another order.
class Tmpfs_Dir {
public:
    Tmpfs_Dir()
    {
        char pattern[] = "/dev/shm/quibtest.XXXXXX";
        const char* made = ::mkdtemp(pattern);
        path_ = made ? made : "";
    }
    ~Tmpfs_Dir()
    {
        std::error_code ignored;
        if (!path_.empty())
            fs::remove_all(path_, ignored);
    }
    Tmpfs_Dir(const Tmpfs_Dir&) = delete;
    Tmpfs_Dir& operator=(const Tmpfs_Dir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

size_t lines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

#if defined(__x86_64__)
// Runs `argv` in `cwd` under ptrace and kills it with SIGKILL as it enters its `kill_at`-th
// pwrite64 call, before that write is made, as a crash or a kill -9 would stop it there.
// The number of pwrite64 calls it entered (kill_at when it was killed), or -1 when it could
// not be traced.
int run_killed_at_write(const std::vector<std::string>& argv, const std::string& cwd,
                        int kill_at)
{
    const pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const int null = ::open("/dev/null", O_RDWR);
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0 || ::chdir(cwd.c_str()) != 0 ||
            null < 0 || ::dup2(null, STDOUT_FILENO) < 0 || ::dup2(null, STDERR_FILENO) < 0)
            ::_exit(126);
        ::raise(SIGSTOP);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    ::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
             PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL);
    int writes = 0;
    int signal = 0;
    for (;;) {
        if (::ptrace(PTRACE_SYSCALL, pid, nullptr, signal) != 0 ||
            ::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status))
            break; // it ended
        signal = 0;
        const int stop = WSTOPSIG(status);
        if (stop == (SIGTRAP | 0x80)) {
            user_regs_struct regs{};
            ::ptrace(PTRACE_GETREGS, pid, nullptr, &regs);
            // At the entry of a system call rax holds -ENOSYS; at its exit, the result.
            const bool entry = regs.rax == static_cast<unsigned long long>(-ENOSYS);
            if (entry && regs.orig_rax == SYS_pwrite64 && ++writes == kill_at) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                return writes;
            }
        } else if (stop != SIGTRAP) {
            signal = stop; // a signal of its own: delivered as it would be
        }
    }
    return writes;
}
#endif

} // namespace

// A tree at the limits goes in with put -r and comes back out unchanged, through get -r and
// through a mount.
TEST(ToolCopyIn, RoundTripAtTheLimits)
{
    Temp_Dir dir;
    Tool tool(dir);
    const std::string img = dir / "Korvel.img";
    make_limit_tree(dir / "tree");
    ASSERT_EQ(tool({"format", img, "--size-mb", "4"}), 0);
    ASSERT_EQ(tool({"put", img, "-r", dir / "tree", "/"}), 0) << tool.err;
    EXPECT_EQ(tool.err, "") << "no progress meter or other noise when stderr is a file";
    ASSERT_EQ(tool({"check", img}), 0) << tool.out;

    ASSERT_EQ(tool({"get", img, "-r", "/tree", dir / "back"}), 0) << tool.err;
    EXPECT_TRUE(same_trees(dir / "tree", dir / "back"));

    Mounted_Image mounted(dir.path());
    ASSERT_TRUE(mounted.mount());
    EXPECT_TRUE(same_trees(dir / "tree", mounted / "tree"));
    EXPECT_EQ(mounted.unmount(), 0);
}

// put -r lands as cp -r does; "DIR/." copies what DIR holds into PATH itself.
TEST(ToolCopyIn, PutRecursiveLandsLikeCp)
{
    Temp_Dir dir;
    Tool tool(dir);
    const std::string img = dir / "k.img";
    fs::create_directories(dir / "src/sub");
    write_text(dir / "src/a", "a\n");
    write_text(dir / "src/sub/b", "b\n");
    ASSERT_EQ(tool({"format", img, "--size-mb", "4"}), 0);
    ASSERT_EQ(tool({"mkdir", img, "/into"}), 0);

    ASSERT_EQ(tool({"put", img, "-r", dir / "src", "/into"}), 0) << tool.err; // inside
    ASSERT_EQ(tool({"put", img, "-r", dir / "src/", "/as"}), 0) << tool.err;  // created as
    ASSERT_EQ(tool({"put", img, "-r", dir / "src", "/slash/"}), 0) << tool.err; // the same
    ASSERT_EQ(tool({"mkdir", img, "/merged"}), 0);
    ASSERT_EQ(tool({"put", img, "-r", dir / "src/.", "/merged"}), 0) << tool.err;
    ASSERT_EQ(tool({"ls", img, "-R"}), 0);
    for (const char* p : {"/into/src/a", "/into/src/sub/b", "/as/a", "/as/sub/b", "/slash/a",
                          "/slash/sub/b", "/merged/a", "/merged/sub/b"})
        EXPECT_NE(tool.out.find(std::string(p) + "\n"), std::string::npos) << p << "\n" << tool.out;

    // Names that exist are refused, each by its host path, and nothing is written.
    const auto before = read_file(img);
    EXPECT_EQ(tool({"put", img, "-r", dir / "src", "/into"}), 1);
    EXPECT_NE(tool.err.find("/into/src: exists in the image; add --update"), std::string::npos)
        << tool.err;
    EXPECT_EQ(tool({"put", img, "-r", dir / "src/.", "/merged"}), 1);
    EXPECT_NE(tool.err.find("src/./a: /merged/a exists in the image\n"), std::string::npos)
        << tool.err;
    EXPECT_NE(tool.err.find("src/./sub: /merged/sub exists in the image\n"), std::string::npos)
        << tool.err;
    EXPECT_NE(tool.err.find("volume_prep_tool: add --update to replace the files that differ"),
              std::string::npos)
        << tool.err;
    EXPECT_EQ(tool({"put", img, "-r", dir / "src", "/into/src/a"}), 1);
    EXPECT_NE(tool.err.find("not a directory"), std::string::npos) << tool.err;
    EXPECT_EQ(read_file(img), before);
}

// format --from: the same tree always gives the same bytes, whatever order the host tree was
// made in; the result equals the documented sequence of commands, boot code included.
TEST(ToolCopyIn, FormatFromIsReproducibleAndEqualsTheCommandSequence)
{
    Temp_Dir dir;
    Tool tool(dir);
    Tmpfs_Dir elsewhere;
    ASSERT_FALSE(elsewhere.path().empty());
    make_limit_tree(dir / "one");
    const std::string two = elsewhere.path() + "/two";
    make_limit_tree(two, true);
    ASSERT_NE(names_in(dir / "one/wide", false), names_in(two + "/wide", false));
    write_text(dir / "mbr.bin", pattern(512, 3));
    write_text(dir / "vbr.bin", pattern(3000, 4));

    ASSERT_EQ(tool({"format", dir / "a.img", "--from", dir / "one"}), 0) << tool.err;
    EXPECT_NE(tool.out.find("of 4 MiB (the smallest"), std::string::npos) << tool.out;
    ASSERT_EQ(tool({"format", dir / "b.img", "--from", dir / "one"}), 0) << tool.err;
    ASSERT_EQ(tool({"format", dir / "c.img", "--from", two}), 0) << tool.err;
    const auto a = read_file(dir / "a.img");
    EXPECT_EQ(a.size(), 4u << 20);
    EXPECT_EQ(read_file(dir / "b.img"), a);
    EXPECT_EQ(read_file(dir / "c.img"), a);
    ASSERT_EQ(tool({"check", dir / "a.img"}), 0) << tool.out;
    // With few descriptors allowed, only some host files stay open from the scan to the
    // copy and the others are opened again by name: the same bytes.
    for (const char* limit : {"24", "40"}) {
        SCOPED_TRACE(limit);
        ASSERT_EQ(tool.shell(std::string("ulimit -n ") + limit + " && exec " + tool_binary() +
                             " format few.img --force --from one"),
                  0)
            << tool.err;
        EXPECT_EQ(read_file(dir / "few.img"), a);
    }

    struct Case {
        const char* kind;
        bool mbr;
    };
    for (const Case c : {Case{"disk", true}, Case{"partition", false}}) {
        SCOPED_TRACE(c.kind);
        const std::string one_step = dir / "one_step.img", steps = dir / "steps.img";
        std::vector<std::string> args = {"format", one_step, "--kind", c.kind, "--size-mb", "5",
                                         "--from", two, "--vbr", dir / "vbr.bin", "--force"};
        if (c.mbr)
            args.insert(args.end(), {"--mbr", dir / "mbr.bin"});
        ASSERT_EQ(tool(args), 0) << tool.err;
        ASSERT_EQ(tool({"format", steps, "--kind", c.kind, "--size-mb", "5", "--force"}), 0);
        ASSERT_EQ(tool({"put", steps, "-r", dir / "one/.", "/"}), 0) << tool.err;
        if (c.mbr) {
            ASSERT_EQ(tool({"install-mbr", steps, dir / "mbr.bin"}), 0) << tool.err;
        }
        ASSERT_EQ(tool({"install-vbr", steps, dir / "vbr.bin"}), 0) << tool.err;
        EXPECT_EQ(read_file(one_step), read_file(steps));
    }
    EXPECT_EQ(tool({"format", dir / "p.img", "--kind", "partition", "--mbr", dir / "mbr.bin"}), 1);
    EXPECT_NE(tool.err.find("partition image has no master boot record"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "p.img"));
}

// Every host path that does not fit is named, one line each, before anything is written: no
// image is left behind by format --from, an existing one stays as it was, and put -r leaves the
// image unchanged.
TEST(ToolCopyIn, TreesThatDoNotFitAreRefusedWhole)
{
    Temp_Dir dir;
    Tool tool(dir);
    const std::string bad = dir / "bad";
    fs::create_directories(bad + "/crowded");
    for (int i = 0; i < 17; ++i)
        write_text(bad + "/crowded/f" + std::to_string(i), "x");
    write_text(bad + "/big", pattern(MAX_FILE_SIZE + 1));
    fs::create_symlink("big", bad + "/link");
    ASSERT_EQ(::mkfifo((bad + "/fifo").c_str(), 0600), 0);
    write_text(bad + "/fine", "fine");

    const std::string img = dir / "new.img";
    EXPECT_EQ(tool({"format", img, "--from", bad}), 1);
    EXPECT_EQ(tool.err, "volume_prep_tool: " + bad + "/big: 110593 bytes; a file holds at most 110592\n"
                        "volume_prep_tool: " + bad + "/crowded: holds 17 entries; a directory holds at most 16\n"
                        "volume_prep_tool: " + bad + "/fifo: a FIFO; only regular files and directories can be copied in\n"
                        "volume_prep_tool: " + bad + "/link: a symbolic link (use -L to copy what it points to)\n");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"bad", "tool.err", "tool.out"}))
        << "no image and no temporary file is left behind";

    // Too small a size names the tree; an existing image under --force stays untouched.
    const std::string fits = dir / "fits";
    fs::create_directories(fits);
    for (int i = 0; i < 12; ++i)
        write_text(fits + "/f" + std::to_string(i), pattern(MAX_FILE_SIZE, i));
    ASSERT_EQ(tool({"format", img, "--size-mb", "3"}), 0);
    const auto before = read_file(img);
    EXPECT_EQ(tool({"format", img, "--size-mb", "3", "--from", fits, "--force"}), 1);
    EXPECT_NE(tool.err.find(fits + ": needs 1296 KiB; a disk image of 3 MiB has"), std::string::npos)
        << tool.err;
    EXPECT_EQ(read_file(img), before);
    EXPECT_EQ(tool({"format", img, "--from", bad, "--force"}), 1);
    EXPECT_EQ(lines(tool.err), 4u) << tool.err;
    EXPECT_EQ(read_file(img), before);

    // put -r into a nearly full image: refused before the first write.
    EXPECT_EQ(tool({"put", img, "-r", fits, "/"}), 1);
    EXPECT_NE(tool.err.find(fits + ": needs 1304 KiB; " + img + " has "), std::string::npos)
        << tool.err;
    EXPECT_EQ(tool({"put", img, "-r", bad, "/"}), 1);
    EXPECT_EQ(lines(tool.err), 4u) << tool.err;
    EXPECT_EQ(read_file(img), before);
    ASSERT_EQ(tool({"format", dir / "ok.img", "--from", fits}), 0) << tool.err;
    EXPECT_NE(tool.out.find("12 files, 0 directories, 1327104 bytes; usable: 3.0 MiB (3137024 "
                            "bytes), 1.7 MiB of it free\n"),
              std::string::npos)
        << tool.out;

    // A full root is named "/", as every other directory is named by its path.
    const std::string full = dir / "full.img";
    ASSERT_EQ(tool({"format", full, "--size-mb", "3"}), 0);
    fs::create_directories(dir / "one");
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(tool({"mkdir", full, "/d" + std::to_string(i)}), 0) << tool.err;
    write_text(dir / "one/f", "f");
    EXPECT_EQ(tool({"put", full, "-r", dir / "one", "/"}), 1);
    EXPECT_EQ(tool.err, "volume_prep_tool: " + dir / "one" + ": / is full (16 entries)\n");
}

// put -r --update refreshes an image in place: files whose size or bytes differ are replaced,
// new ones added, what is the same is not written again and what the image holds beyond the
// tree stays. A refused update changes no byte.
TEST(ToolCopyIn, PutUpdateRefreshesATreeInPlace)
{
    Temp_Dir dir;
    Tool tool(dir);
    const std::string img = dir / "k.img";
    fs::create_directories(dir / "src/sub");
    write_text(dir / "src/a", "a\n");
    write_text(dir / "src/same", pattern(5000, 1));
    write_text(dir / "src/sub/b", "b\n");
    write_text(dir / "extra", "only in the image\n");
    ASSERT_EQ(tool({"format", img, "--size-mb", "4"}), 0);
    ASSERT_EQ(tool({"put", "-r", img, "src/.", "/"}), 0) << tool.err;
    ASSERT_EQ(tool({"put", img, "extra", "/sub/extra"}), 0) << tool.err;
    EXPECT_EQ(tool({"put", "-r", img, "src/.", "/"}), 1) << "without --update names that exist are refused";

    // Nothing differs: nothing is written.
    std::vector<char> before = read_file(img);
    ASSERT_EQ(tool({"put", "-r", "--update", img, "src/.", "/"}), 0) << tool.err;
    EXPECT_TRUE(read_file(img) == before) << "an update with nothing to do wrote";
    ASSERT_EQ(tool({"put", "-u", img, "src/same", "/same"}), 0) << tool.err;
    EXPECT_TRUE(read_file(img) == before) << "a put --update of the same bytes wrote";

    ASSERT_EQ(tool({"ls", "-l", img, "/same"}), 0);
    const std::string same_entry = tool.out;
    write_text(dir / "src/a", "a longer a\n");  // another size
    write_text(dir / "src/sub/b", "c\n");       // the same size, other bytes
    write_text(dir / "src/sub/new", "new\n");   // new in an existing directory
    fs::create_directories(dir / "src/newdir/deeper");
    write_text(dir / "src/newdir/deeper/f", pattern(9000, 2)); // a new tree
    ASSERT_EQ(tool({"put", "-r", "--update", img, "src/.", "/"}), 0) << tool.err;
    ASSERT_EQ(tool({"check", img}), 0) << tool.out;
    ASSERT_EQ(tool({"get", "-r", img, "/", dir / "back"}), 0) << tool.err;
    fs::rename(dir / "back/sub/extra", dir / "extra_back");
    EXPECT_TRUE(same_trees(dir / "src", dir / "back"));
    EXPECT_EQ(read_file(dir / "extra_back"), read_file(dir / "extra")) << "what the tree lacks stays";
    ASSERT_EQ(tool({"ls", "-l", img, "/same"}), 0);
    EXPECT_EQ(tool.out, same_entry) << "a file that is the same is not written again";

    // Without DIR/., the copy named after the tree: made at first, then updated.
    ASSERT_EQ(tool({"put", "-r", "-u", img, "src", "/"}), 0) << tool.err;
    write_text(dir / "src/a", "a third a\n");
    ASSERT_EQ(tool({"put", "-r", "-u", img, "src", "/"}), 0) << tool.err;
    ASSERT_EQ(tool({"cat", img, "/src/a"}), 0);
    EXPECT_EQ(tool.out, "a third a\n");

    // Refusals: the whole tree is compared and checked first.
    fs::create_directories(dir / "dir_for_file/a");
    fs::create_directories(dir / "file_for_dir");
    write_text(dir / "file_for_dir/sub", "x");
    fs::create_directories(dir / "crowd/sub");
    for (int i = 0; i < 16; ++i)
        write_text(dir / "crowd/sub/w" + std::to_string(i), "w");
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {{"put", "-r", "-u", img, "dir_for_file/.", "/"},
         "dir_for_file/./a: /a is not a directory in the image\n"},
        {{"put", "-r", "-u", img, "file_for_dir/.", "/"},
         "file_for_dir/./sub: /sub is a directory in the image\n"},
        {{"put", "-r", "-u", img, "crowd/.", "/"},
         "crowd/./sub: 16 new entries do not fit into /sub: it has 13 free slots\n"},
        {{"put", "-r", "-u", img, "src", "/src/a"}, "/src/a: exists and is not a directory\n"},
    };
    before = read_file(img);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_EQ(tool(c.args), 1);
        EXPECT_EQ(tool.err, "volume_prep_tool: " + c.error);
        EXPECT_TRUE(read_file(img) == before) << "a refused update changed the image";
    }
    // No room for the new bytes: refused whole, though the first of them would fit.
    ASSERT_EQ(open_and_load(img), 1);
    p_control.fsci.last_sector_index_on_partition = p_control.fsci.next_free_sector + 8;
    ASSERT_EQ(write_data_to_disk(p_control.fsci_sector, 1, &p_control.fsci), int{SECTOR_SIZE});
    reset_controller();
    before = read_file(img);
    write_text(dir / "src/a", "a fourth a\n");
    write_text(dir / "src/sub/b", "d\n");
    EXPECT_EQ(tool({"put", "-r", "-u", img, "src/.", "/"}), 1);
    EXPECT_EQ(tool.err.rfind("volume_prep_tool: src/.: needs 8 KiB; " + img + " has 4 KiB free", 0), 0u)
        << tool.err;
    EXPECT_TRUE(read_file(img) == before) << "a refused update changed the image";
}

// Symbolic links are refused by name unless -L follows them; a loop through one is named.
TEST(ToolCopyIn, SymbolicLinksNeedDashL)
{
    Temp_Dir dir;
    Tool tool(dir);
    const std::string img = dir / "k.img";
    fs::create_directories(dir / "target/inner");
    write_text(dir / "target/inner/t", "through a link\n");
    fs::create_directories(dir / "tree");
    write_text(dir / "tree/plain", "plain\n");
    fs::create_symlink(dir / "target/inner/t", dir / "tree/to_file");
    fs::create_symlink(dir / "target/inner", dir / "tree/to_dir");
    ASSERT_EQ(tool({"format", img, "--size-mb", "4"}), 0);
    const auto before = read_file(img);

    EXPECT_EQ(tool({"put", img, "-r", dir / "tree", "/"}), 1);
    EXPECT_EQ(tool.err, "volume_prep_tool: " + dir / "tree/to_dir" +
                            ": a symbolic link (use -L to copy what it points to)\n"
                            "volume_prep_tool: " + dir / "tree/to_file" +
                            ": a symbolic link (use -L to copy what it points to)\n");
    EXPECT_EQ(read_file(img), before);

    ASSERT_EQ(tool({"put", img, "-r", "-L", dir / "tree", "/"}), 0) << tool.err;
    ASSERT_EQ(tool({"cat", img, "/tree/to_dir/t"}), 0) << tool.err;
    EXPECT_EQ(tool.out, "through a link\n");
    ASSERT_EQ(tool({"cat", img, "/tree/to_file"}), 0);
    EXPECT_EQ(tool.out, "through a link\n");

    fs::create_symlink("..", dir / "target/inner/up");
    EXPECT_EQ(tool({"format", dir / "loop.img", "--from", dir / "target", "-L"}), 1);
    EXPECT_NE(tool.err.find("target/inner/up: a symbolic link loop"), std::string::npos) << tool.err;
    EXPECT_FALSE(fs::exists(dir / "loop.img"));
}

// put of one file: devices and FIFOs are refused at once, without reading them; standard
// input is read up to one byte past the limit.
TEST(ToolCopyIn, PutChecksWhatItReadsAndWhereItWritesFirst)
{
    Temp_Dir dir;
    Tool tool(dir);
    const std::string img = dir / "k.img";
    ASSERT_EQ(tool({"format", img, "--size-mb", "4"}), 0);
    ASSERT_EQ(tool({"mkdir", img, "/d"}), 0);
    write_text(dir / "small", "s");
    ASSERT_EQ(tool({"put", img, "small", "/f"}), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const auto before = read_file(img);

    struct Case {
        std::string command;
        std::string message;
    };
    const std::string t = tool_binary() + " put " + img;
    const Case cases[] = {
        {t + " /dev/zero /z", "/dev/zero: a device node; only regular files"},
        {t + " fifo /f", "fifo: a FIFO; only regular files"},
        {"head -c 110593 /dev/zero | " + t + " - /z", "standard input: more than 110592 bytes"},
        {"yes | " + t + " - /z", "standard input: more than 110592 bytes"},
        {t + " - /d < /dev/null", "/d: Is a directory"},
        // A trailing slash names a directory, as cp reads it: never a file to create.
        {t + " small '/dir x/'", "/dir\\ x/: No such file or directory"},
        {t + " small /f/", "/f/: Not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(tool.shell(c.command), 1);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        EXPECT_NE(tool.err.find("volume_prep_tool: " + c.message), std::string::npos) << tool.err;
        EXPECT_EQ(read_file(img), before);
    }

    write_text(dir / "in", pattern(MAX_FILE_SIZE, 2));
    ASSERT_EQ(tool.shell(t + " - /d/from_stdin < in"), 0) << tool.err;
    ASSERT_EQ(tool.shell("printf 'short' | " + t + " - /d/from_stdin"), 0) << tool.err;
    ASSERT_EQ(tool({"cat", img, "/d/from_stdin"}), 0);
    EXPECT_EQ(tool.out, "short");
    ASSERT_EQ(tool.shell(t + " - /d/full < in"), 0) << tool.err;
    ASSERT_EQ(tool({"get", img, "/d/full", dir / "back"}), 0);
    EXPECT_EQ(read_file(dir / "back"), read_file(dir / "in"));
}

#if defined(__x86_64__)
// A put stopped by SIGKILL before any one of its writes leaves an image that loads for writing
// and checks clean, without the new entries: the new blocks and tables are written first, the
// control sector next and the entries that make them reachable last.
TEST(ToolCopyIn, KilledBeforeAnyWriteLeavesASoundImage)
{
    Temp_Dir dir;
    Tool tool(dir);
    // Two full directories of large files: more than one transfer of data, and tables that
    // are written again after the data behind them.
    for (const char* sub : {"tree/a", "tree/b"}) {
        fs::create_directories(dir / sub);
        for (int i = 0; i < 16; ++i)
            write_text(dir / sub + ("/f" + std::to_string(i)), pattern(100 * 1024 + i, i));
    }
    write_text(dir / "tree/empty", "");
    write_text(dir / "tree/small", "small\n");
    write_text(dir / "one", pattern(70000, 3));
    const std::string img = dir / "k.img";
    ASSERT_EQ(tool({"format", img, "--size-mb", "8"}), 0);
    ASSERT_EQ(tool({"mkdir", img, "/d"}), 0);
    const std::vector<char> before = read_file(img);

    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* made;
    } cases[] = {
        {"put -r", {tool_binary(), "put", "-r", img, dir / "tree", "/d"}, "/d/tree"},
        {"put", {tool_binary(), "put", img, dir / "one", "/d/one"}, "/d/one"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(img, before);
        const int writes = run_killed_at_write(c.args, dir.path(), INT_MAX);
        ASSERT_GT(writes, 2) << "the command could not be traced, or wrote too little";
        ASSERT_EQ(tool({"ls", img, c.made}), 0) << "uninterrupted, it copies: " << tool.err;
        for (int k = 1; k <= writes; ++k) {
            SCOPED_TRACE(testing::Message() << "killed before write " << k << " of " << writes);
            write_file(img, before);
            ASSERT_EQ(run_killed_at_write(c.args, dir.path(), k), k);
            EXPECT_EQ(tool({"check", img}), 0) << tool.out;
            EXPECT_NE(tool({"ls", img, c.made}), 0) << "the entry is the last write";
            EXPECT_EQ(tool({"mkdir", img, "/probe"}), 0) << "loads for writing: " << tool.err;
        }
    }
}

// put over an existing file, stopped by SIGKILL before any one of its writes, leaves the old
// file whole: the new contents go into new blocks, the control sector covers them, and one
// write of the entry switches to them. Larger, smaller and empty new contents (those leave
// the file no block at all).
TEST(ToolCopyIn, KilledPutOverAFileLeavesTheOldFileOrTheNew)
{
    Temp_Dir dir;
    Tool tool(dir);
    const std::string old_contents = pattern(3 * BLOCK_SIZE + 100, 1);
    write_text(dir / "old", old_contents);
    const std::string img = dir / "k.img";
    ASSERT_EQ(tool({"format", img, "--size-mb", "8"}), 0);
    ASSERT_EQ(tool({"mkdir", img, "/d"}), 0);
    ASSERT_EQ(tool({"put", img, dir / "old", "/d/f"}), 0) << tool.err;
    const std::vector<char> before = read_file(img);

    const std::string contents[] = {pattern(100000, 2), pattern(5000, 3), ""};
    for (const std::string& next : contents) {
        SCOPED_TRACE(testing::Message() << next.size() << " new bytes");
        write_text(dir / "new", next);
        const std::vector<std::string> args = {tool_binary(), "put", img, dir / "new", "/d/f"};
        write_file(img, before);
        const int writes = run_killed_at_write(args, dir.path(), INT_MAX);
        ASSERT_GE(writes, 1) << "the command could not be traced";
        ASSERT_EQ(tool({"cat", img, "/d/f"}), 0) << tool.err;
        ASSERT_EQ(tool.out, next) << "uninterrupted, it replaces the file";
        if (next.empty()) {
            // Empty contents leave the file no block, so the old bytes cannot come back
            // behind a later growth.
            ASSERT_EQ(tool({"stat", img, "/d/f"}), 0) << tool.err;
            EXPECT_EQ(tool.out.find("data_pointer[0]:           0\n") != std::string::npos, true)
                << tool.out;
            EXPECT_EQ(tool.out.find("number_sectors:            0\n") != std::string::npos, true);
        }
        for (int k = 1; k <= writes; ++k) {
            SCOPED_TRACE(testing::Message() << "killed before write " << k << " of " << writes);
            write_file(img, before);
            ASSERT_EQ(run_killed_at_write(args, dir.path(), k), k);
            EXPECT_EQ(tool({"check", img}), 0) << tool.out;
            ASSERT_EQ(tool({"cat", img, "/d/f"}), 0) << tool.err;
            EXPECT_TRUE(tool.out == old_contents || tool.out == next)
                << "neither the old nor the new file: " << tool.out.size() << " bytes";
            EXPECT_EQ(tool.out, old_contents) << "the entry is the last write";
        }
    }
}
#endif
