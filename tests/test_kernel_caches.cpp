// The kernel's caches of names, attributes and missing names, which quibfs lets it keep for a
// day by default: no answer from them is stale after quibfs's own changes, repeated lookups
// do not reach quibfs, and -o cache_timeout=0 sends every one of them to quibfs again.
#include "tests/support/test_support.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "mount/options.h"

using namespace quib_test;

namespace {

void format_image(const std::string& path)
{
    format_and_load(path);
    reset_controller();
}

// What stat(2) answers for `path`: the size, -1 for a directory, or -errno.
long long stat_of(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return -errno;
    return S_ISDIR(st.st_mode) ? -1 : static_cast<long long>(st.st_size);
}

long long fstat_of(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return -errno;
    return static_cast<long long>(st.st_size);
}

// The bytes `fd` reads from its start.
std::string read_all(int fd)
{
    std::string out(200000, '\0');
    const ssize_t n = ::pread(fd, out.data(), out.size(), 0);
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

std::vector<std::string> names_in(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

size_t count(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// Every case works in its own directory D of one mount with quibfs's default options. Its
// first step asks for every name it will change, so that the kernel holds them (or holds
// them as missing) before the change; the change goes through a path or a descriptor other
// than the ones asked later.
TEST(KernelCaches, NoCachedAnswerIsStaleAfterAChange)
{
    Temp_Dir dir;
    format_image(dir / "Korvel.img");
    Mounted_Image m(dir.path());
    ASSERT_TRUE(m.mount());

    struct Case {
        const char* what;
        std::function<void(const std::string& d)> run;
    } cases[] = {
        {"rename to a new name",
         [](const std::string& d) {
             ASSERT_EQ(put(d + "/a", "0123456789"), 0);
             ASSERT_EQ(stat_of(d + "/a"), 10);
             ASSERT_EQ(stat_of(d + "/b"), -ENOENT);
             ASSERT_EQ(::rename((d + "/a").c_str(), (d + "/b").c_str()), 0);
             EXPECT_EQ(stat_of(d + "/a"), -ENOENT);
             EXPECT_EQ(stat_of(d + "/b"), 10);
             EXPECT_EQ(names_in(d), std::vector<std::string>{"b"});
         }},
        {"rename over an existing file",
         [](const std::string& d) {
             ASSERT_EQ(put(d + "/a", "short"), 0);
             ASSERT_EQ(put(d + "/b", pattern(5000, 1)), 0);
             ASSERT_EQ(stat_of(d + "/b"), 5000);
             Fd old(::open((d + "/b").c_str(), O_RDONLY));
             ASSERT_EQ(::rename((d + "/a").c_str(), (d + "/b").c_str()), 0);
             EXPECT_EQ(stat_of(d + "/a"), -ENOENT);
             EXPECT_EQ(stat_of(d + "/b"), 5);
             Fd now(::open((d + "/b").c_str(), O_RDONLY));
             EXPECT_EQ(read_all(now.get()), "short");
             // The replaced file lives on through the descriptor opened before.
             EXPECT_EQ(read_all(old.get()), pattern(5000, 1));
         }},
        {"rename of a directory",
         [](const std::string& d) {
             ASSERT_EQ(::mkdir((d + "/x").c_str(), 0755), 0);
             ASSERT_EQ(put(d + "/x/f", "abc"), 0);
             ASSERT_EQ(stat_of(d + "/x/f"), 3);
             ASSERT_EQ(stat_of(d + "/y/f"), -ENOENT);
             ASSERT_EQ(::rename((d + "/x").c_str(), (d + "/y").c_str()), 0);
             EXPECT_EQ(stat_of(d + "/x/f"), -ENOENT);
             EXPECT_EQ(stat_of(d + "/x"), -ENOENT);
             EXPECT_EQ(stat_of(d + "/y/f"), 3);
         }},
        {"unlink, then the name made again",
         [](const std::string& d) {
             ASSERT_EQ(put(d + "/a", "first"), 0);
             ASSERT_EQ(stat_of(d + "/a"), 5);
             ASSERT_EQ(::unlink((d + "/a").c_str()), 0);
             EXPECT_EQ(stat_of(d + "/a"), -ENOENT);
             EXPECT_EQ(names_in(d), std::vector<std::string>{});
             ASSERT_EQ(put(d + "/a", "second!"), 0);
             EXPECT_EQ(stat_of(d + "/a"), 7);
         }},
        {"rmdir, then a file of that name",
         [](const std::string& d) {
             ASSERT_EQ(::mkdir((d + "/s").c_str(), 0755), 0);
             ASSERT_EQ(stat_of(d + "/s"), -1);
             ASSERT_EQ(stat_of(d + "/s/none"), -ENOENT);
             ASSERT_EQ(::rmdir((d + "/s").c_str()), 0);
             EXPECT_EQ(stat_of(d + "/s"), -ENOENT);
             EXPECT_EQ(stat_of(d + "/s/none"), -ENOENT);
             ASSERT_EQ(put(d + "/s", "file"), 0);
             EXPECT_EQ(stat_of(d + "/s"), 4);
         }},
        {"truncate through the path, seen through an open descriptor",
         [](const std::string& d) {
             ASSERT_EQ(put(d + "/t", pattern(9000, 2)), 0);
             Fd fd(::open((d + "/t").c_str(), O_RDONLY));
             ASSERT_EQ(fstat_of(fd.get()), 9000);
             ASSERT_EQ(read_all(fd.get()), pattern(9000, 2));
             ASSERT_EQ(::truncate((d + "/t").c_str(), 100), 0);
             EXPECT_EQ(fstat_of(fd.get()), 100);
             EXPECT_EQ(read_all(fd.get()), pattern(100, 2));
         }},
        {"truncate through a descriptor, seen through the path and another descriptor",
         [](const std::string& d) {
             ASSERT_EQ(put(d + "/t", pattern(9000, 3)), 0);
             Fd reader(::open((d + "/t").c_str(), O_RDONLY));
             ASSERT_EQ(read_all(reader.get()), pattern(9000, 3));
             ASSERT_EQ(stat_of(d + "/t"), 9000);
             Fd writer(::open((d + "/t").c_str(), O_WRONLY));
             ASSERT_EQ(::ftruncate(writer.get(), 3), 0);
             EXPECT_EQ(stat_of(d + "/t"), 3);
             EXPECT_EQ(read_all(reader.get()), pattern(3, 3));
             // Grown again through the descriptor: the new bytes read as zeros.
             ASSERT_EQ(::ftruncate(writer.get(), 6000), 0);
             EXPECT_EQ(stat_of(d + "/t"), 6000);
             EXPECT_EQ(read_all(reader.get()), pattern(3, 3) + std::string(5997, '\0'));
         }},
        {"a write through one descriptor, seen through the path",
         [](const std::string& d) {
             ASSERT_EQ(put(d + "/w", "abc"), 0);
             ASSERT_EQ(stat_of(d + "/w"), 3);
             Fd fd(::open((d + "/w").c_str(), O_WRONLY | O_APPEND));
             ASSERT_EQ(::write(fd.get(), "defg", 4), 4);
             EXPECT_EQ(stat_of(d + "/w"), 7);
         }},
        {"names made after a failed lookup",
         [](const std::string& d) {
             ASSERT_EQ(stat_of(d + "/file"), -ENOENT);
             ASSERT_EQ(stat_of(d + "/dir"), -ENOENT);
             ASSERT_EQ(stat_of(d + "/dir/inner"), -ENOENT);
             ASSERT_EQ(put(d + "/file", "new"), 0);
             ASSERT_EQ(::mkdir((d + "/dir").c_str(), 0755), 0);
             ASSERT_EQ(put(d + "/dir/inner", "in"), 0);
             EXPECT_EQ(stat_of(d + "/file"), 3);
             EXPECT_EQ(stat_of(d + "/dir"), -1);
             EXPECT_EQ(stat_of(d + "/dir/inner"), 2);
             EXPECT_EQ(names_in(d), (std::vector<std::string>{"dir", "file"}));
         }},
        {"an open file unlinked through its path",
         [](const std::string& d) {
             ASSERT_EQ(put(d + "/o", pattern(7000, 4)), 0);
             Fd fd(::open((d + "/o").c_str(), O_RDWR));
             ASSERT_EQ(fstat_of(fd.get()), 7000);
             ASSERT_EQ(::unlink((d + "/o").c_str()), 0);
             EXPECT_EQ(stat_of(d + "/o"), -ENOENT);
             EXPECT_EQ(names_in(d), std::vector<std::string>{});
             // Its size by handle (fstat asks by the name the file no longer has: ESTALE).
             EXPECT_EQ(::lseek(fd.get(), 0, SEEK_END), 7000);
             EXPECT_EQ(read_all(fd.get()), pattern(7000, 4));
             // A new file of the same name is another file.
             ASSERT_EQ(put(d + "/o", "other"), 0);
             EXPECT_EQ(stat_of(d + "/o"), 5);
             ASSERT_EQ(::pwrite(fd.get(), "XY", 2, 0), 2);
             EXPECT_EQ(read_all(fd.get()), "XY" + pattern(7000, 4).substr(2));
             Fd again(::open((d + "/o").c_str(), O_RDONLY));
             EXPECT_EQ(read_all(again.get()), "other");
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string d = m / ("case" + std::to_string(n++));
        ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
        c.run(d);
    }
    EXPECT_EQ(m.unmount(), 0);
    // What the mount showed is what the image holds.
    Tool_Runner tool(dir);
    EXPECT_EQ(tool({"check", dir / "Korvel.img"}), 0) << tool.out << tool.err;
}

// With the default options, names and attributes asked for again, and a missing name asked
// for again, are answered by the kernel without a request to quibfs; cache_timeout=0 sends
// every one of them to quibfs, as does a user's own entry_timeout and attr_timeout of 0.
TEST(KernelCaches, RepeatedLookupsReachQuibfsOnlyWithoutTimeouts)
{
    struct Case {
        std::vector<std::string> options;
        bool cached;
    } cases[] = {
        {{"-d"}, true},
        {{"-d", "-o", "cache_timeout=0"}, false},
        {{"-d", "-o", "entry_timeout=0,attr_timeout=0,negative_timeout=0"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.back());
        Temp_Dir dir;
        format_image(dir / "Korvel.img");
        Mounted_Image m(dir.path(), c.options);
        ASSERT_TRUE(m.mount());
        ASSERT_EQ(::mkdir((m / "d").c_str(), 0755), 0);
        ASSERT_EQ(put(m / "d/f", "abc"), 0);
        auto ask = [&] {
            EXPECT_EQ(stat_of(m / "d/f"), 3);
            EXPECT_EQ(stat_of(m / "d"), -1);
            EXPECT_EQ(stat_of(m / "d/missing"), -ENOENT);
        };
        ask();
        const std::string before = slurp(dir / "quibfs.err");
        ask();
        ask();
        const std::string after = slurp(dir / "quibfs.err");
        const size_t lookups = count(after, "opcode: LOOKUP") - count(before, "opcode: LOOKUP");
        const size_t getattrs =
            count(after, "opcode: GETATTR") - count(before, "opcode: GETATTR");
        if (c.cached) {
            EXPECT_EQ(lookups + getattrs, 0u);
        } else {
            EXPECT_GE(lookups, 2u) << "the missing name was answered by the kernel";
            EXPECT_GE(lookups + getattrs, 6u);
        }
        EXPECT_EQ(m.unmount(), 0);
    }
}

// A listing carries every entry's attributes (readdirplus, libfuse 3): ls -l and find after a
// fresh mount look up the directory alone, not each of its entries. libfuse 2 has no
// readdirplus: there every entry is looked up once.
TEST(KernelCaches, ListingAnswersTheLookupsOfItsEntries)
{
    Temp_Dir dir;
    format_image(dir / "Korvel.img");
    Mounted_Image m(dir.path(), {"-d"});
    ASSERT_TRUE(m.mount());
    ASSERT_EQ(::mkdir((m / "d").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((m / "d/sub").c_str(), 0755), 0);
    for (int i = 0; i < 12; ++i)
        ASSERT_EQ(put(m / ("d/f" + std::to_string(i)), pattern(100 * i, i)), 0);
    ASSERT_EQ(m.unmount(), 0);
    ASSERT_TRUE(m.mount()); // the kernel's caches are empty again
    const std::string before = slurp(dir / "quibfs.err");
    const std::vector<std::string> names = names_in(m / "d");
    ASSERT_EQ(names.size(), 13u);
    for (const std::string& name : names)
        EXPECT_EQ(stat_of(m / ("d/" + name)), name == "sub" ? -1 : 100 * std::stoi(name.substr(1)))
            << name;
    const std::string after = slurp(dir / "quibfs.err");
    const size_t lookups = count(after, "opcode: LOOKUP") - count(before, "opcode: LOOKUP");
    const size_t getattrs = count(after, "opcode: GETATTR") - count(before, "opcode: GETATTR");
#if FUSE_USE_VERSION >= 30
    EXPECT_EQ(lookups, 1u) << "only d itself is looked up";
    EXPECT_GE(count(after, "opcode: READDIRPLUS"), 1u);
#else
    EXPECT_EQ(lookups, 14u);
#endif
    EXPECT_LE(getattrs, 1u);
    EXPECT_EQ(m.unmount(), 0);
}

// quibfs's own cache_timeout option is taken out of the options libfuse sees, wherever it
// stands in a list, and sets the three timeouts the user left unset.
TEST(KernelCaches, CacheTimeoutOptionSetsTheTimeoutsLeftUnset)
{
    struct Case {
        std::vector<const char*> argv;
        std::string fuse_line; // the arguments for libfuse after the defaults, joined by spaces
        std::string timeouts;  // the timeouts among the defaults
        std::string error;
    } cases[] = {
        {{"quibfs", "img", "mnt"}, "mnt",
         "entry_timeout=86400,attr_timeout=86400,negative_timeout=86400", ""},
        {{"quibfs", "img", "mnt", "-o", "cache_timeout=0"}, "mnt",
         "entry_timeout=0,attr_timeout=0,negative_timeout=0", ""},
        {{"quibfs", "img", "mnt", "-oro,cache_timeout=2.5,max_read=4096"}, "mnt -oro,max_read=4096",
         "entry_timeout=2.5,attr_timeout=2.5,negative_timeout=2.5", ""},
        {{"quibfs", "-o", "attr_timeout=1,cache_timeout=0", "img", "mnt"}, "-o attr_timeout=1 mnt",
         "entry_timeout=0,negative_timeout=0", ""},
        {{"quibfs", "img", "mnt", "-o", "cache_timeout=soon"}, "", "",
         "cache_timeout=soon: not a number of seconds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fuse_line + c.error);
        const Mount_Command_Line line =
            quib_parse_command_line(static_cast<int>(c.argv.size()), c.argv.data());
        EXPECT_EQ(line.error, c.error);
        if (!c.error.empty())
            continue;
        ASSERT_GE(line.fuse_arguments.size(), 3u);
        const std::string& defaults = line.fuse_arguments[2];
        EXPECT_NE(defaults.find(c.timeouts), std::string::npos) << defaults;
        EXPECT_EQ(count(defaults, "_timeout="), count(c.timeouts, "_timeout=")) << defaults;
        std::string rest;
        for (size_t i = 3; i < line.fuse_arguments.size(); ++i)
            rest += (rest.empty() ? "" : " ") + line.fuse_arguments[i];
        EXPECT_EQ(rest, c.fuse_line);
    }
}

} // namespace
