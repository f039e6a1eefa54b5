// Use of an image by one writer or by many readers: while quibfs serves it read-write, every
// tool command that writes and a second quibfs are refused without changing a byte, naming
// the mount's PID; reading commands still work. Read-only mounts share the image with each
// other and shut out writers alike.
#include "tests/support/test_support.h"

#include <filesystem>
#include <sys/file.h>
#include <sys/mount.h>

using namespace quib_test;
namespace fs = std::filesystem;

namespace {

// An image with a file, a directory holding one and an empty directory, and host files for
// the commands to use.
void prepare(const Temp_Dir& dir, Tool_Runner& tool)
{
    const std::string img = dir / "Korvel.img";
    ASSERT_EQ(tool({"format", img, "--size-mb", "4"}), 0) << tool.err;
    write_file(dir / "host.txt", {'h', 'i', '\n'});
    fs::create_directories(dir / "hostdir/sub");
    write_file(dir / "hostdir/sub/leaf", {'l', '\n'});
    const std::string boot = pattern(512, 3);
    write_file(dir / "boot.bin", {boot.begin(), boot.end()});
    ASSERT_EQ(tool({"put", img, dir / "host.txt", "/f"}), 0) << tool.err;
    ASSERT_EQ(tool({"mkdir", img, "/d"}), 0) << tool.err;
    ASSERT_EQ(tool({"put", img, dir / "host.txt", "/d/g"}), 0) << tool.err;
    ASSERT_EQ(tool({"mkdir", img, "/empty"}), 0) << tool.err;
    // Space to give back, so that compact has work to refuse.
    ASSERT_EQ(tool({"put", img, dir / "host.txt", "/gone"}), 0) << tool.err;
    ASSERT_EQ(tool({"rm", img, "/gone"}), 0) << tool.err;
}

// Every command that writes to an image, with the status it exits with when the image is in
// use (check keeps its own codes: 8, an operational error). IMG stands for the image, HOST for
// a host file, HOSTDIR for a host directory, BOOT for a boot-code file, UNDO for a file that
// is no undo file. Run in this order on a free image, each succeeds unless marked.
struct Writer {
    std::vector<std::string> args;
    int refused_status = 1;
    bool succeeds_when_free = true;
};
const std::vector<Writer> WRITING_COMMANDS = {
    {{"mkdir", "IMG", "/newdir"}},
    {{"mkdir", "IMG", "/p/q", "-p"}},
    {{"put", "IMG", "HOST", "/new"}},
    {{"put", "IMG", "HOST", "/f"}},
    {{"put", "IMG", "HOSTDIR", "/newdir", "-r"}},
    {{"mv", "IMG", "/f", "/moved"}},
    {{"rmdir", "IMG", "/empty"}},
    {{"rm", "IMG", "/moved"}},
    {{"rm", "IMG", "/d", "-r"}},
    {{"compact", "IMG"}},
    {{"check", "--repair", "IMG"}, 8},
    {{"undo", "IMG", "UNDO"}, 1, false},
    {{"install-mbr", "IMG", "BOOT"}},
    {{"install-vbr", "IMG", "BOOT"}},
    {{"format", "IMG", "--force", "--size-mb", "4"}},
    {{"format", "IMG", "--force", "--size-mb", "4", "--from", "HOSTDIR"}},
};

// Commands that only read: they work on a mounted image.
const std::vector<std::vector<std::string>> READING_COMMANDS = {
    {"ls", "IMG", "-R"},
    {"ls", "-l", "IMG", "/d"},
    {"tree", "IMG"},
    {"cat", "IMG", "/f"},
    {"get", "IMG", "/d/g", "HOSTOUT"},
    {"get", "-r", "IMG", "/d", "HOSTOUTDIR"},
    {"info", "IMG"},
    {"info", "--json", "IMG"},
    {"check", "IMG"},
};

std::vector<std::string> with_paths(const Temp_Dir& dir, std::vector<std::string> args)
{
    for (std::string& a : args) {
        if (a == "IMG")
            a = dir / "Korvel.img";
        else if (a == "HOST")
            a = dir / "host.txt";
        else if (a == "BOOT")
            a = dir / "boot.bin";
        else if (a == "HOSTDIR")
            a = dir / "hostdir";
        else if (a == "UNDO")
            a = dir / "host.txt";
        else if (a == "HOSTOUT")
            a = dir / "out.txt";
        else if (a == "HOSTOUTDIR")
            a = dir / "outdir";
    }
    return args;
}

std::string joined(const std::vector<std::string>& args)
{
    std::string s;
    for (const std::string& a : args)
        s += (s.empty() ? "" : " ") + a;
    return s;
}

// Runs a second quibfs on the image at `mnt`; its exit status, its stderr in `err`. A quibfs
// that mounted anyway is ended by PID and its mount detached.
int second_quibfs(const Temp_Dir& dir, std::vector<std::string> args, std::string& err)
{
    const std::string mnt = dir / "mnt2";
    fs::create_directories(mnt);
    args.insert(args.begin(), quibfs_binary());
    args.push_back(mnt);
    const int status = run_program(args, dir.path(), dir / "q2.out", dir / "q2.err", 10);
    ::umount2(mnt.c_str(), MNT_DETACH);
    err = slurp(dir / "q2.err");
    return status;
}

// The refusal's reason when the mount `m` holds the image, with its end of line.
std::string in_use(const Mounted_Image& m)
{
    return "in use by another process (PID " + std::to_string(m.pid()) + ")\n";
}

} // namespace

TEST(Exclusive, WritersAreRefusedWhileMountedAndAllowedAfter)
{
    Temp_Dir dir;
    Tool_Runner tool(dir);
    ASSERT_NO_FATAL_FAILURE(prepare(dir, tool));
    const std::string img = dir / "Korvel.img";
    const auto before = read_file(img);
    {
        Mounted_Image mounted(dir.path());
        ASSERT_TRUE(mounted.mount());

        for (const Writer& row : WRITING_COMMANDS) {
            SCOPED_TRACE(joined(row.args));
            EXPECT_EQ(tool(with_paths(dir, row.args)), row.refused_status);
            EXPECT_EQ(tool.err, "volume_prep_tool: " + img + ": " + in_use(mounted));
            EXPECT_EQ(tool.out, "");
            ASSERT_EQ(read_file(img), before) << "a refused command changes no byte";
        }
        for (const auto& row : READING_COMMANDS) {
            SCOPED_TRACE(joined(row));
            EXPECT_EQ(tool(with_paths(dir, row)), 0) << tool.err;
        }
        EXPECT_EQ(slurp(dir / "out.txt"), "hi\n");
        EXPECT_EQ(slurp(dir / "outdir/g"), "hi\n");

        // A second quibfs on the same image, named by default or on the command line.
        std::string err;
        EXPECT_EQ(second_quibfs(dir, {"-f"}, err), 1);
        EXPECT_EQ(err, "quibfs: Korvel.img: " + in_use(mounted));
        EXPECT_EQ(second_quibfs(dir, {"-f", img}, err), 1);
        EXPECT_EQ(err, "quibfs: " + img + ": " + in_use(mounted));
        // A reader is shut out by a writer as well.
        EXPECT_EQ(second_quibfs(dir, {"-f", "-o", "ro"}, err), 1);
        EXPECT_EQ(err, "quibfs: Korvel.img: " + in_use(mounted));

        // The mount itself was not disturbed.
        EXPECT_EQ(slurp(mounted / "d/g"), "hi\n");
        EXPECT_EQ(mounted.unmount(), 0);
    }
    EXPECT_EQ(read_file(img), before);

    // Once unmounted, the image is free for writers and another mount again.
    for (const Writer& row : WRITING_COMMANDS) {
        SCOPED_TRACE(joined(row.args));
        if (row.succeeds_when_free) {
            EXPECT_EQ(tool(with_paths(dir, row.args)), 0) << tool.err;
        }
    }
    EXPECT_EQ(tool({"check", img}), 0) << tool.out;
    Mounted_Image again(dir.path());
    ASSERT_TRUE(again.mount());
    EXPECT_EQ(slurp(again / "sub/leaf"), "l\n") << "the last format filled the image";
    EXPECT_EQ(again.unmount(), 0);
}

// Two read-only mounts serve one image at once (the second through another name of the same
// file). While either holds it, a read-write mount and every writing command are refused,
// naming the PID of a holder; once both are gone, a writer gets the image.
TEST(Exclusive, ReadOnlyMountsShareTheImageAndShutOutWriters)
{
    Temp_Dir dir, other;
    Tool_Runner tool(dir);
    ASSERT_NO_FATAL_FAILURE(prepare(dir, tool));
    const std::string img = dir / "Korvel.img";
    fs::create_hard_link(img, other / "Korvel.img");
    const auto before = read_file(img);
    Mounted_Image first(dir.path(), {"-o", "ro"});
    Mounted_Image second(other.path(), {"-o", "ro"});
    ASSERT_TRUE(first.mount());
    ASSERT_TRUE(second.mount()) << slurp(other / "quibfs.err");
    EXPECT_EQ(slurp(first / "d/g"), "hi\n");
    EXPECT_EQ(slurp(second / "d/g"), "hi\n");

    // Refused while both hold it, then while the second alone does.
    for (const bool gone : {false, true}) {
        SCOPED_TRACE(gone ? "the second holds it" : "both hold it");
        if (gone) {
            ASSERT_EQ(first.unmount(), 0);
        }
        const std::string by_second = in_use(second);
        auto named_a_holder = [&](const std::string& err, const std::string& prefix) {
            return err == prefix + by_second || (!gone && err == prefix + in_use(first));
        };
        std::string err;
        EXPECT_EQ(second_quibfs(dir, {"-f"}, err), 1);
        EXPECT_TRUE(named_a_holder(err, "quibfs: Korvel.img: ")) << err;
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"mkdir", "IMG", "/newdir"},
              std::vector<std::string>{"put", "IMG", "HOST", "/new"},
              std::vector<std::string>{"check", "--repair", "IMG"}}) {
            SCOPED_TRACE(joined(args));
            EXPECT_NE(tool(with_paths(dir, args)), 0);
            EXPECT_TRUE(named_a_holder(tool.err, "volume_prep_tool: " + img + ": ")) << tool.err;
        }
        EXPECT_EQ(read_file(img), before) << "a refused command changes no byte";
        EXPECT_EQ(slurp(second / "f"), "hi\n");
    }
    ASSERT_EQ(second.unmount(), 0);
    EXPECT_EQ(tool({"mkdir", img, "/newdir"}), 0) << tool.err;
}

// A mount in the background holds the lock from a child of the process that opened the image;
// the PID a refusal names is that daemon's, which still runs and has the image open.
TEST(Exclusive, TheRefusalNamesTheDaemonInTheBackground)
{
    Temp_Dir dir;
    Tool_Runner tool(dir);
    ASSERT_NO_FATAL_FAILURE(prepare(dir, tool));
    const std::string img = dir / "Korvel.img";
    const std::string mnt = dir / "bg";
    fs::create_directories(mnt);
    ASSERT_EQ(run_program({quibfs_binary(), "-o", "ro", img, mnt}, dir.path(), dir / "bg.out",
                          dir / "bg.err", 20),
              0)
        << slurp(dir / "bg.err");
    // Unmounted in all cases: the daemon ends by itself once its tree is gone.
    struct Unmount {
        std::string mnt;
        ~Unmount() { ::umount2(mnt.c_str(), MNT_DETACH); }
    } guard{mnt};
    // A first request has the daemon serving (it has then marked itself as the holder).
    EXPECT_EQ(slurp(mnt + "/f"), "hi\n");

    EXPECT_EQ(tool({"rm", img, "/f"}), 1);
    const std::string prefix = "volume_prep_tool: " + img + ": in use by another process (PID ";
    ASSERT_EQ(tool.err.rfind(prefix, 0), 0u) << tool.err;
    const pid_t daemon = static_cast<pid_t>(std::stol(tool.err.substr(prefix.size())));
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(daemon) + "/exe"),
              fs::canonical(quibfs_binary()));

    ASSERT_EQ(::umount2(mnt.c_str(), 0), 0) << std::strerror(errno);
    // The daemon ends after the unmount and lets the image go.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (tool({"rm", img, "/f"}) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(tool.err, "");
    EXPECT_EQ(tool({"ls", img, "/f"}), 1) << "the image was never let go";
}

// A holder that marks nothing (another program's flock, here this test's own) is found in
// /proc/locks, where the system lists it, and named once it is known to still hold the lock.
TEST(Exclusive, AnUnmarkedHolderIsNamedFromProcLocks)
{
    Temp_Dir dir;
    Tool_Runner tool(dir);
    ASSERT_NO_FATAL_FAILURE(prepare(dir, tool));
    const std::string img = dir / "Korvel.img";
    {
        Fd held(::open(img.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_GE(held.get(), 0);
        ASSERT_EQ(::flock(held.get(), LOCK_SH | LOCK_NB), 0);
        EXPECT_EQ(tool({"mkdir", img, "/new"}), 1);
        EXPECT_EQ(tool.err, "volume_prep_tool: " + img + ": in use by another process (PID " +
                                std::to_string(::getpid()) + ")\n");
    }
    EXPECT_EQ(tool({"mkdir", img, "/new"}), 0) << tool.err;
}
