// Installation: `cmake --install` into a prefix, mounting through mount(8) and /etc/fstab
// syntax with the installed quibfs, the manual pages, and the Debian package.
#include "tests/support/test_support.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

using namespace quib_test;
namespace fs = std::filesystem;

namespace {

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

Outcome sh(const std::string& command, const std::string& cwd, int timeout_s = 300)
{
    Temp_Dir outputs;
    const int status = run_program({"/bin/sh", "-c", command}, cwd, outputs / "out",
                                   outputs / "err", timeout_s);
    return {status, slurp(outputs / "out"), slurp(outputs / "err")};
}


bool image_locked(const std::string& image)
{
    const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return locked;
}

// Waits until the background quibfs has let the image go after an unmount.
bool wait_until_released(const std::string& image)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (image_locked(image)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

const char* const INSTALLED[] = {"bin/quibfs", "bin/volume_prep_tool", "share/man/man8/quibfs.8",
                                 "share/man/man8/volume_prep_tool.8", "share/man/man5/quib.5"};

class Install : public ::testing::Test {
protected:
    void SetUp() override
    {
        const Outcome r = sh("cmake --install '" + build_dir() + "' --prefix '" + prefix_.path() + "'",
                             prefix_.path());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    Temp_Dir prefix_;
};

} // namespace

TEST_F(Install, TreeHoldsBothProgramsAndEveryPageAndThePagesRender)
{
    for (const char* file : INSTALLED) {
        SCOPED_TRACE(file);
        EXPECT_TRUE(fs::is_regular_file(prefix_ / file));
    }
    struct Page {
        const char* file;
        std::vector<const char*> sections;
    };
    const std::vector<const char*> program_sections = {"NAME",     "SYNOPSIS", "EXIT STATUS",
                                                       "EXAMPLES", "FILES",    "SEE ALSO"};
    const Page pages[] = {
        {"share/man/man8/quibfs.8", program_sections},
        {"share/man/man8/volume_prep_tool.8", program_sections},
        {"share/man/man5/quib.5",
         {"NAME", "CONTROL SECTOR", "DIRECTORY TABLES AND ENTRIES", "WRITE ORDER", "CHECKS", "SEE ALSO"}},
    };
    for (const Page& page : pages) {
        SCOPED_TRACE(page.file);
        const Outcome r = sh(std::string("MANWIDTH=80 MANPAGER=cat man --warnings=all -l ") + page.file,
                             prefix_.path());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "") << "the page renders with warnings";
        for (const char* section : page.sections)
            EXPECT_NE(r.out.find(section), std::string::npos) << section;
    }
    const Outcome version = sh("bin/quibfs --version", prefix_.path());
    EXPECT_EQ(version.out.rfind(std::string("quibfs version ") + QUIB_VERSION, 0), 0u);
}

// mount(8) runs the installed quibfs through mount.fuse, from the command line and from an
// fstab line, read-write and read-only, with the image named by a relative path. mount(8)
// gives its helpers no PATH of the caller's, so mount.fuse's shell finds quibfs on its
// default PATH: each way runs in a mount namespace of its own in which the prefix's bin/ is
// bound over /usr/local/sbin (the host's folders are not touched), and the script unmounts
// in all cases, so that the daemon ends with its tree.
TEST_F(Install, MountTypeFuseQuibfsUsesTheInstalledProgram)
{
    Temp_Dir dir;
    format_and_load(dir / "disk.img", '1', 4);
    reset_controller();
    fs::create_directories(dir / "mnt");
    const std::string image = dir / "disk.img";
    const std::string mnt = dir / "mnt";
    std::ofstream(dir / "fstab") << "disk.img " << mnt << " fuse.quibfs ro,noauto 0 0\n";
    struct Way {
        const char* what;
        const char* mount;
        const char* mode;
    };
    const Way ways[] = {
        {"command line", "mount -t fuse.quibfs disk.img mnt", "rw"},
        {"command line, -o ro", "mount -t fuse.quibfs -o ro disk.img mnt", "ro"},
        {"fstab line", "mount -T fstab mnt", "ro"},
    };
    for (const Way& w : ways) {
        SCOPED_TRACE(w.what);
        const std::string script =
            "set -e; trap 'umount -l mnt 2>/dev/null || true' EXIT; "
            "mount --bind '" + prefix_.path() + "/bin' /usr/local/sbin; " + w.mount + "; " +
            "grep -F ' " + mnt + " fuse.quibfs " + w.mode + ",' /proc/mounts; " +
            "if echo written > mnt/file; then echo wrote; fi; umount mnt";
        const Outcome r = sh("unshare --mount --propagation private sh -c \"" + script + "\"",
                             dir.path(), 60);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out.rfind(image + " " + mnt + " fuse.quibfs " + w.mode + ",", 0), 0u) << r.out;
        EXPECT_EQ(r.out.find("wrote") != std::string::npos, std::string(w.mode) == "rw") << r.err;
        EXPECT_TRUE(wait_until_released(image)) << "quibfs did not end after the unmount";
    }
    ASSERT_EQ(open_and_load(image), 1);
    quib_file f{};
    EXPECT_EQ(quiet([&] { return quib_disk_getattr(&f, "/file"); }), 1);
    EXPECT_EQ(f.size, 8u);
    reset_controller();
}

// `cpack -G DEB` makes a package that installs the same files under /usr and depends on
// the libfuse 2 runtime and the fuse helpers.
TEST(Package, DebianPackageListsTheProgramsAndPages)
{
    Temp_Dir out;
    const Outcome pack = sh("cpack -G DEB -B '" + out.path() + "'", build_dir(), 600);
    ASSERT_EQ(pack.status, 0) << pack.out << pack.err;
    std::string deb;
    for (const auto& e : fs::directory_iterator(out.path()))
        if (e.path().extension() == ".deb")
            deb = e.path().string();
    ASSERT_FALSE(deb.empty()) << pack.out;
    const Outcome contents = sh("dpkg-deb -c '" + deb + "'", out.path());
    ASSERT_EQ(contents.status, 0) << contents.err;
    for (const char* file : INSTALLED) {
        SCOPED_TRACE(file);
        EXPECT_NE(contents.out.find(std::string(" ./usr/") + file + "\n"), std::string::npos)
            << contents.out;
    }
    const Outcome fields = sh("dpkg-deb -f '" + deb + "' Package Version Depends", out.path());
    EXPECT_NE(fields.out.find("Package: quibfs\n"), std::string::npos) << fields.out;
    EXPECT_NE(fields.out.find(std::string("Version: ") + QUIB_VERSION), std::string::npos);
    EXPECT_NE(fields.out.find("libfuse2"), std::string::npos) << fields.out;
    EXPECT_NE(fields.out.find("fuse,"), std::string::npos) << fields.out;
}
