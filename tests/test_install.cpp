// Installation: what a configure without options builds, `cmake --install` into a prefix,
// mounting through mount(8) and /etc/fstab syntax with the installed quibfs, the manual pages,
// and the Debian package.
#include "tests/support/test_support.h"

#include <algorithm>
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

const char* const INSTALLED[] = {"bin/quibfs", "bin/volume_prep_tool", "share/man/man8/quibfs.8.gz",
                                 "share/man/man8/volume_prep_tool.8.gz", "share/man/man5/quib.5.gz",
                                 "share/doc/quibfs/NEWS"};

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

// Programs built with AddressSanitizer carry its instrumentation: they are no measure of size.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif

// CMake wraps a long message and indents its lines: `text` with every run of line breaks and
// spaces as one space, to compare a message whatever its width.
std::string one_line(const std::string& text)
{
    std::string line;
    for (const char c : text) {
        const char d = c == '\n' ? ' ' : c;
        if (d != ' ' || line.empty() || line.back() != ' ')
            line += d;
    }
    return line;
}

// Configures the sources into a fresh tree with `options` (nothing is compiled).
Outcome configure(const Temp_Dir& tree, const std::string& options)
{
    return sh("cmake -S '" + source_dir() + "' -B '" + tree.path() + "' -G Ninja " + options,
              tree.path());
}

} // namespace

// A configure without options is what a user installs: a release build of the two programs and
// their pages, nothing else, and no GoogleTest needed. Building only the programs makes the
// pages too, so that installing or packaging such a build is complete; packaging a tree that
// is not built names what is missing and how to make it.
TEST(Configure, DefaultIsAReleaseBuildOfTheTwoProgramsAndTheirPages)
{
    Temp_Dir tree;
    const Outcome conf = configure(tree, "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON");
    ASSERT_EQ(conf.status, 0) << conf.out << conf.err;
    const std::string cache = slurp(tree / "CMakeCache.txt");
    EXPECT_NE(cache.find("\nCMAKE_BUILD_TYPE:STRING=Release\n"), std::string::npos);
    EXPECT_NE(cache.find("\nQUIB_TESTS:BOOL=OFF\n"), std::string::npos);

    for (const char* targets : {"", "quibfs volume_prep_tool"}) {
        SCOPED_TRACE(std::string("ninja -n ") + targets);
        const Outcome plan = sh(std::string("ninja -n ") + targets, tree.path());
        ASSERT_EQ(plan.status, 0) << plan.out << plan.err;
        std::vector<std::string> linked;
        for (size_t at = plan.out.find("Linking CXX executable "); at != std::string::npos;
             at = plan.out.find("Linking CXX executable ", at + 1)) {
            const size_t start = at + std::strlen("Linking CXX executable ");
            linked.push_back(plan.out.substr(start, plan.out.find('\n', start) - start));
        }
        std::sort(linked.begin(), linked.end());
        EXPECT_EQ(linked, (std::vector<std::string>{"quibfs", "volume_prep_tool"})) << plan.out;
        for (const char* page : {"quibfs.8", "volume_prep_tool.8"})
            EXPECT_NE(plan.out.find(std::string("Building the manual page ") + page),
                      std::string::npos) << plan.out;
    }

    Temp_Dir out;
    const Outcome pack = sh("cpack -G DEB -B '" + out.path() + "'", tree.path());
    EXPECT_NE(pack.status, 0);
    const std::string said = one_line(pack.out + pack.err);
    EXPECT_NE(said.find(tree / "quibfs is not built: run `cmake --build " + tree.path() + "` first"),
              std::string::npos) << said;
}

// Without scdoc the build goes on without the pages, and the configure says so.
TEST(Configure, WithoutScdocSaysThePagesAreLeftOut)
{
    Temp_Dir tree;
    const Outcome conf = configure(tree, "-DSCDOC=OFF");
    ASSERT_EQ(conf.status, 0) << conf.out << conf.err;
    EXPECT_NE(one_line(conf.err).find("scdoc was not found: the manual pages (quibfs.8, "
                                      "volume_prep_tool.8, quib.5) are left out of this build"),
              std::string::npos) << conf.err;
    const Outcome plan = sh("ninja -n", tree.path());
    EXPECT_EQ(plan.out.find("manual page"), std::string::npos) << plan.out;
}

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
        {"share/man/man8/quibfs.8.gz", program_sections},
        {"share/man/man8/volume_prep_tool.8.gz", program_sections},
        {"share/man/man5/quib.5.gz",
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

// `cpack -G DEB` makes a package that installs the same files under /usr (the manual pages
// compressed) and depends on the runtime of the libfuse it is built on, its mount helpers and
// libc alone; its programs carry no symbols and, as a release
// build, stay small.
TEST(Package, DebianPackageHoldsStrippedProgramsAndThePages)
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
    const Outcome unpack = sh("dpkg-deb -x '" + deb + "' root", out.path());
    ASSERT_EQ(unpack.status, 0) << unpack.err;
    for (const char* program : {"quibfs", "volume_prep_tool"}) {
        SCOPED_TRACE(program);
        const std::string path = out / "root/usr/bin/" + program;
        const Outcome sections = sh("readelf -S --wide '" + path + "'", out.path());
        ASSERT_EQ(sections.status, 0) << sections.err;
        EXPECT_EQ(sections.out.find(".symtab"), std::string::npos) << sections.out;
        EXPECT_EQ(sections.out.find(".debug_"), std::string::npos) << sections.out;
        if (!SANITIZED) {
            EXPECT_LT(fs::file_size(path), 4u << 20);
        }
    }
    const Outcome fields = sh("dpkg-deb -f '" + deb + "' Package Version Depends", out.path());
    EXPECT_NE(fields.out.find("Package: quibfs\n"), std::string::npos) << fields.out;
    EXPECT_NE(fields.out.find(std::string("Version: ") + QUIB_VERSION), std::string::npos);
    // What the programs link, as ldd shows it: the C++ runtime is linked in (unless sanitized).
#if FUSE_USE_VERSION >= 30
    const std::string depends = "libfuse3-3, fuse3, libc6";
#else
    const std::string depends = "libfuse2 | libfuse2t64, fuse, libc6";
#endif
    EXPECT_NE(fields.out.find("Depends: " + depends + (SANITIZED ? ", libstdc++6\n" : "\n")),
              std::string::npos)
        << fields.out;
}
