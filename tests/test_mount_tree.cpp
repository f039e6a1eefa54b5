// Changing the tree through a real mount: directories, files, moves and removals made with
// ordinary system calls, refused requests, and all of it still there after a remount.
#include "tests/support/test_support.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#include <utime.h>

using namespace quib_test;

namespace {

// One node of a mounted tree: its kind, size, mode and (for a file) its contents.
struct Node {
    char kind; // 'd' or 'f' or '?'
    off_t size;
    mode_t mode;
    std::string contents;
    bool operator==(const Node&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Node& n)
{
    return os << n.kind << " size " << n.size << " mode " << std::oct << n.mode << std::dec
              << " \"" << n.contents.substr(0, 40) << "\"";
}

// Every entry below `root`, by path relative to it, read with opendir/readdir and lstat.
void walk(const std::string& root, const std::string& rel, std::map<std::string, Node>& out)
{
    DIR* d = opendir((root + rel).c_str());
    if (!d) {
        out[rel.empty() ? "/" : rel] = Node{'?', 0, 0, std::strerror(errno)};
        return;
    }
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(d);
    for (const std::string& name : names) {
        const std::string path = rel + "/" + name;
        struct stat st {};
        if (lstat((root + path).c_str(), &st) != 0) {
            out[path] = Node{'?', 0, 0, std::strerror(errno)};
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            out[path] = Node{'d', st.st_size, st.st_mode, ""};
            walk(root, path, out);
        } else {
            out[path] = Node{'f', st.st_size, st.st_mode, slurp(root + path)};
        }
    }
}

std::map<std::string, Node> tree_of(const std::string& mnt)
{
    std::map<std::string, Node> tree;
    walk(mnt, "", tree);
    return tree;
}

void format_image(const Temp_Dir& dir)
{
    ASSERT_EQ(run_program({tool_binary(), "format", dir / "Korvel.img"}, dir.path()), 0);
}

// Creates a file with open(2) and writes `text` into it: 0, or the errno of the failing call.
// renameat2(2) with `flags`: 0 or the errno.
int rename_with(const std::string& from, const std::string& to, unsigned int flags)
{
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) == 0 ? 0 : errno;
}

int make_file(const std::string& path, const std::string& text = "")
{
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0644);
    if (fd < 0)
        return errno;
    int err = 0;
    if (!text.empty() && ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        err = errno ? errno : EIO;
    if (::close(fd) != 0 && err == 0)
        err = errno;
    return err;
}

TEST(MountTree, ChangesMadeThroughTheMountSurviveARemount)
{
    Temp_Dir dir;
    format_image(dir);
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    std::map<std::string, Node> before_unmount;
    {
        Mounted_Image m(dir.path());
        ASSERT_TRUE(m.mount());
        namespace fs = std::filesystem;

        // mkdir -p of four levels.
        std::error_code ec;
        ASSERT_TRUE(fs::create_directories(m / "a/b/c/d", ec)) << ec.message();
        for (const char* level : {"a", "a/b", "a/b/c", "a/b/c/d"}) {
            struct stat st {};
            ASSERT_EQ(stat((m / level).c_str(), &st), 0) << level;
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << level;
        }
        // touch, and a file with contents.
        ASSERT_EQ(make_file(m / "a/b/c/d/empty"), 0);
        ASSERT_EQ(make_file(m / "a/b/c/d/notes", "four levels down\n"), 0);
        ASSERT_EQ(make_file(m / "a/keep", std::string(9000, 'k')), 0);
        ASSERT_EQ(utime((m / "a/b/c/d/empty").c_str(), nullptr), 0); // touch on an existing file

        // mv of a file across directories, then of a directory with its contents.
        ASSERT_EQ(error_of(rename((m / "a/b/c/d/notes").c_str(), (m / "a/notes.txt").c_str())), 0);
        EXPECT_EQ(slurp(m / "a/notes.txt"), "four levels down\n");
        EXPECT_FALSE(fs::exists(m / "a/b/c/d/notes"));
        ASSERT_EQ(error_of(mkdir((m / "top").c_str(), 0755)), 0);
        ASSERT_EQ(error_of(rename((m / "a/b/c").c_str(), (m / "top/c2").c_str())), 0);
        EXPECT_FALSE(fs::exists(m / "a/b/c"));
        EXPECT_TRUE(fs::is_regular_file(m / "top/c2/d/empty"));
        // mv onto an existing file replaces it.
        ASSERT_EQ(make_file(m / "top/replaced", "old"), 0);
        ASSERT_EQ(error_of(rename((m / "a/notes.txt").c_str(), (m / "top/replaced").c_str())), 0);
        EXPECT_EQ(slurp(m / "top/replaced"), "four levels down\n");

        // rm -r of a tree with files and directories.
        ASSERT_TRUE(fs::create_directories(m / "gone/x/y", ec)) << ec.message();
        ASSERT_EQ(make_file(m / "gone/x/file", "bye"), 0);
        ASSERT_EQ(make_file(m / "gone/x/y/file2"), 0);
        EXPECT_EQ(fs::remove_all(m / "gone", ec), 5u) << ec.message();
        EXPECT_FALSE(fs::exists(m / "gone"));
        // unlink and rmdir of single entries.
        ASSERT_EQ(make_file(m / "a/b/tmp"), 0);
        EXPECT_EQ(error_of(unlink((m / "a/b/tmp").c_str())), 0);
        ASSERT_EQ(error_of(mkdir((m / "a/b/tmpdir").c_str(), 0700)), 0);
        EXPECT_EQ(error_of(rmdir((m / "a/b/tmpdir").c_str())), 0);

        before_unmount = tree_of(m.mnt());
        const std::map<std::string, Node> expected_shape = {
            {"/a", Node{'d', 8192, S_IFDIR | 0755, ""}},
            {"/a/b", Node{'d', 8192, S_IFDIR | 0755, ""}},
            {"/a/keep", Node{'f', 9000, S_IFREG | 0777, std::string(9000, 'k')}},
            {"/top", Node{'d', 8192, S_IFDIR | 0755, ""}},
            {"/top/c2", Node{'d', 8192, S_IFDIR | 0755, ""}},
            {"/top/c2/d", Node{'d', 8192, S_IFDIR | 0755, ""}},
            {"/top/c2/d/empty", Node{'f', 0, S_IFREG | 0777, ""}},
            {"/top/replaced", Node{'f', 17, S_IFREG | 0777, "four levels down\n"}},
        };
        EXPECT_EQ(before_unmount, expected_shape);
        EXPECT_EQ(m.unmount(), 0);
    }
    {
        Mounted_Image again(dir.path());
        ASSERT_TRUE(again.mount());
        EXPECT_EQ(tree_of(again.mnt()), before_unmount);
        EXPECT_EQ(again.unmount(), 0);
    }
}

TEST(MountTree, RefusedChangesReportTheirErrorAndChangeNothing)
{
    Temp_Dir dir;
    format_image(dir);
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    std::map<std::string, Node> before_refusals;
    {
        Mounted_Image m(dir.path());
        ASSERT_TRUE(m.mount());
        ASSERT_EQ(error_of(mkdir((m / "full").c_str(), 0755)), 0);
        for (int i = 0; i < 16; ++i)
            ASSERT_EQ(make_file(m / ("full/f" + std::to_string(i)), "x"), 0) << i;
        ASSERT_EQ(error_of(mkdir((m / "nonempty").c_str(), 0755)), 0);
        ASSERT_EQ(make_file(m / "nonempty/inside", "kept"), 0);
        ASSERT_EQ(error_of(mkdir((m / "nonempty/sub").c_str(), 0755)), 0);
        ASSERT_EQ(error_of(mkdir((m / "emptydir").c_str(), 0755)), 0);
        ASSERT_EQ(make_file(m / "plain", "plain"), 0);
        before_refusals = tree_of(m.mnt());

        struct Case {
            const char* what;
            std::function<int()> call; // 0 or the errno of the failing call
            int expected_errno;
        };
        const Case cases[] = {
            {"17th file in a directory", [&] { return make_file(m / "full/f16"); }, ENOSPC},
            {"17th directory in a directory",
             [&] { return error_of(mkdir((m / "full/d16").c_str(), 0755)); }, ENOSPC},
            {"rmdir of a non-empty directory",
             [&] { return error_of(rmdir((m / "nonempty").c_str())); }, ENOTEMPTY},
            {"rmdir of a file", [&] { return error_of(rmdir((m / "plain").c_str())); }, ENOTDIR},
            {"rmdir of a missing entry",
             [&] { return error_of(rmdir((m / "missing").c_str())); }, ENOENT},
            {"unlink of a directory",
             [&] { return error_of(unlink((m / "emptydir").c_str())); }, EISDIR},
            {"unlink of a missing entry",
             [&] { return error_of(unlink((m / "missing").c_str())); }, ENOENT},
            {"mkdir of an existing name",
             [&] { return error_of(mkdir((m / "plain").c_str(), 0755)); }, EEXIST},
            {"rename of a directory onto a non-empty directory",
             [&] { return error_of(rename((m / "emptydir").c_str(), (m / "nonempty").c_str())); },
             ENOTEMPTY},
            {"rename of a file onto a directory",
             [&] { return error_of(rename((m / "plain").c_str(), (m / "emptydir").c_str())); },
             EISDIR},
            {"rename of a directory onto a file",
             [&] { return error_of(rename((m / "emptydir").c_str(), (m / "plain").c_str())); },
             ENOTDIR},
            {"rename of a directory into its own subtree",
             [&] {
                 return error_of(rename((m / "nonempty").c_str(), (m / "nonempty/sub/x").c_str()));
             },
             EINVAL},
            {"rename into a full directory",
             [&] { return error_of(rename((m / "plain").c_str(), (m / "full/p").c_str())); },
             ENOSPC},
            {"rename of a missing entry",
             [&] { return error_of(rename((m / "missing").c_str(), (m / "other").c_str())); },
             ENOENT},
            {"a name of 256 bytes",
             [&] { return make_file(m / std::string(256, 'n')); }, ENAMETOOLONG},
            {"rename with RENAME_NOREPLACE onto an existing name",
             [&] { return rename_with(m / "plain", m / "nonempty/inside", RENAME_NOREPLACE); },
             EEXIST},
            {"rename with RENAME_EXCHANGE",
             [&] { return rename_with(m / "plain", m / "nonempty/inside", RENAME_EXCHANGE); },
             EINVAL},
            {"rename with RENAME_WHITEOUT",
             [&] { return rename_with(m / "plain", m / "other", RENAME_WHITEOUT); }, EINVAL},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            errno = 0;
            EXPECT_EQ(c.call(), c.expected_errno) << std::strerror(c.expected_errno);
            EXPECT_EQ(tree_of(m.mnt()), before_refusals);
        }
        EXPECT_EQ(m.unmount(), 0);
    }
    {
        Mounted_Image again(dir.path());
        ASSERT_TRUE(again.mount());
        EXPECT_EQ(tree_of(again.mnt()), before_refusals);
        EXPECT_EQ(again.unmount(), 0);
    }
}

// mv -n asks for RENAME_NOREPLACE first: quibfs on libfuse 3 moves onto a free name that way
// (libfuse 2 has no rename flags: the kernel answers EINVAL, and mv -n tests the name itself).
// Onto an existing name the kernel answers EEXIST itself on both, and the name keeps its file.
TEST(MountTree, RenameNoreplaceMovesOntoAFreeNameOnly)
{
    Temp_Dir dir;
    format_image(dir);
    Mounted_Image m(dir.path());
    ASSERT_TRUE(m.mount());
    ASSERT_EQ(make_file(m / "a", "A"), 0);
    ASSERT_EQ(make_file(m / "b", "B"), 0);
#if FUSE_USE_VERSION >= 30
    EXPECT_EQ(rename_with(m / "a", m / "c", RENAME_NOREPLACE), 0);
#else
    EXPECT_EQ(rename_with(m / "a", m / "c", RENAME_NOREPLACE), EINVAL);
    ASSERT_EQ(error_of(::rename((m / "a").c_str(), (m / "c").c_str())), 0);
#endif
    EXPECT_EQ(slurp(m / "c"), "A");
    EXPECT_EQ(::access((m / "a").c_str(), F_OK), -1);
    run_program({"/bin/mv", "-n", m / "b", m / "c"}, dir.path());
    EXPECT_EQ(slurp(m / "b"), "B");
    EXPECT_EQ(slurp(m / "c"), "A");
    EXPECT_EQ(m.unmount(), 0);
}

// Binds a new Unix socket to `path`, as a server does: 0, or -1 and errno.
int bind_socket(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    const int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int error = errno;
    ::close(fd);
    errno = error;
    return rc;
}

// The image has no kinds other than files and directories: FIFOs, device nodes, sockets,
// symbolic links and second names of a file are refused with EPERM, leave nothing behind,
// and each gives a line naming what the format does not store; a plain mknod makes a regular
// file.
TEST(MountTree, SpecialFilesAreRefusedAndPlainMknodMakesAFile)
{
    Temp_Dir dir;
    format_image(dir);
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    {
        Mounted_Image m(dir.path());
        ASSERT_TRUE(m.mount());
        struct stat st {};
        ASSERT_EQ(put(m / "file", "a file"), 0);
        const std::string plain = m / "file";
        const struct {
            const char* name;
            std::function<int(const std::string&)> make;
            const char* stored;
        } refused[] = {
            {"pipe", [](const std::string& p) { return mkfifo(p.c_str(), 0600); }, "special files"},
            {"tty", [](const std::string& p) { return mknod(p.c_str(), S_IFCHR | 0600, makedev(4, 1)); },
             "special files"},
            {"sock", bind_socket, "special files"},
            {"sym", [](const std::string& p) { return symlink("pipe", p.c_str()); },
             "symbolic links"},
            {"hard", [&](const std::string& p) { return link(plain.c_str(), p.c_str()); },
             "hard links"},
        };
        for (const auto& row : refused) {
            SCOPED_TRACE(row.name);
            errno = 0;
            EXPECT_EQ(row.make(m / row.name), -1);
            EXPECT_EQ(errno, EPERM);
            EXPECT_EQ(lstat((m / row.name).c_str(), &st), -1);
            const std::string line =
                "quibfs: /" + std::string(row.name) + ": the format stores no " + row.stored + "\n";
            EXPECT_NE(slurp(dir / "quibfs.err").find(line), std::string::npos)
                << slurp(dir / "quibfs.err");
        }
        EXPECT_EQ(slurp(m / "file"), "a file");

        ASSERT_EQ(mknod((m / "plain").c_str(), S_IFREG | 0600, 0), 0) << std::strerror(errno);
        ASSERT_EQ(lstat((m / "plain").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFREG | 0777));
        std::ofstream(m / "plain", std::ios::binary) << "bytes";
        EXPECT_EQ(slurp(m / "plain"), "bytes");
        EXPECT_EQ(m.unmount(), 0);
    }
    {
        Mounted_Image again(dir.path());
        ASSERT_TRUE(again.mount());
        struct stat st {};
        EXPECT_EQ(lstat((again / "pipe").c_str(), &st), -1);
        ASSERT_EQ(lstat((again / "plain").c_str(), &st), 0);
        EXPECT_EQ(slurp(again / "plain"), "bytes");
        EXPECT_EQ(again.unmount(), 0);
    }
}

} // namespace
