// Who may do what in a mount: the access options on the command line, the modes they report,
// and a second, unprivileged user's reads and changes under allow_other.
#include "tests/support/test_support.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "mount/options.h"

using namespace quib_test;

namespace {

// The words libfuse gets after quibfs's defaults (program name, "-o", defaults).
std::vector<std::string> words_after_defaults(const Mount_Command_Line& line)
{
    if (line.fuse_arguments.size() < 3)
        return {};
    return {line.fuse_arguments.begin() + 3, line.fuse_arguments.end()};
}

Mount_Command_Line parse(std::vector<const char*> words)
{
    words.insert(words.begin(), "quibfs");
    return quib_parse_command_line(static_cast<int>(words.size()), words.data());
}

} // namespace

// umask=, fmask=, dmask= and the default_permissions switch are quibfs's: they never reach
// libfuse, which refuses options it does not know; allow_other is noted and passed on.
// default_permissions goes in front of the user's words wherever the checks can refuse
// something (others reach the mount, or the modes or owner are not the plain ones), unless
// turned off, and wherever the user asks for it.
TEST(AccessOptions, CommandLineTakesMasksAndAddsDefaultPermissions)
{
    struct Case {
        std::vector<const char*> words;
        std::vector<std::string> to_libfuse; // after quibfs's defaults
        std::optional<mode_t> umask, fmask, dmask;
        bool allow_other;
    };
    using W = std::vector<std::string>;
    const Case cases[] = {
        // Only the owner reaches the mount and may do everything: no checks to ask for.
        {{"a.img", "mnt"}, W{"mnt"}, {}, {}, {}, false},
        {{"a.img", "mnt", "-o", "allow_other,fmask=0133,dmask=022"},
         W{"-o", "default_permissions", "mnt", "-o", "allow_other"}, {}, 0133, 022, true},
        {{"-oumask=0", "a.img", "mnt"}, W{"-o", "default_permissions", "mnt"}, 0, {}, {}, false},
        {{"a.img", "-o", "umask=27,ro", "mnt"}, W{"-o", "default_permissions", "-o", "ro", "mnt"},
         027, {}, {}, false},
        {{"a.img", "mnt", "-o", "uid=1000"}, W{"-o", "default_permissions", "mnt", "-o", "uid=1000"},
         {}, {}, {}, false},
        {{"a.img", "mnt", "-o", "allow_root"}, W{"-o", "default_permissions", "mnt", "-o", "allow_root"},
         {}, {}, {}, false},
        {{"a.img", "mnt", "-o", "default_permissions"}, W{"-o", "default_permissions", "mnt"}, {},
         {}, {}, false},
        {{"a.img", "mnt", "-o", "allow_other,no_default_permissions"}, W{"mnt", "-o", "allow_other"},
         {}, {}, {}, true},
        {{"a.img", "mnt", "-o", "no_default_permissions", "-odefault_permissions"},
         W{"-o", "default_permissions", "mnt"}, {}, {}, {}, false},
        {{"a.img", "mnt", "-o", "default_permissions,no_default_permissions,allow_other"},
         W{"mnt", "-o", "allow_other"}, {}, {}, {}, true},
        // An escaped comma belongs to the value before it: no fmask here.
        {{"a.img", "mnt", "-o", "fsname=x\\,fmask=0,dmask=0"},
         W{"-o", "default_permissions", "mnt", "-o", "fsname=x\\,fmask=0"}, {}, {}, 0, false},
        // After "--" every word is an argument, and default_permissions still reaches libfuse.
        {{"-o", "fmask=077", "--", "a.img", "mnt"}, W{"-o", "default_permissions", "--", "mnt"},
         {}, 077, {}, false},
    };
    for (const Case& c : cases) {
        std::string line_text;
        for (const char* w : c.words)
            line_text += std::string(w) + " ";
        SCOPED_TRACE(line_text);
        const Mount_Command_Line line = parse(c.words);
        ASSERT_EQ(line.error, "");
        EXPECT_EQ(line.image, "a.img");
        EXPECT_EQ(line.mount_point, "mnt");
        EXPECT_EQ(words_after_defaults(line), c.to_libfuse);
        EXPECT_EQ(line.access.umask, c.umask);
        EXPECT_EQ(line.access.fmask, c.fmask);
        EXPECT_EQ(line.access.dmask, c.dmask);
        EXPECT_EQ(line.access.allow_other, c.allow_other);
    }

    // A mask that is not octal, or more than 0777, is a usage error.
    for (const char* bad : {"fmask=abc", "dmask=0800", "umask=1000", "fmask=", "dmask", "umask=-1"}) {
        SCOPED_TRACE(bad);
        const Mount_Command_Line line = parse({"a.img", "mnt", "-o", bad});
        EXPECT_NE(line.error.find("needs an octal mask of at most 0777"), std::string::npos)
            << line.error;
    }
}

// Without a mask files report 0777 and directories 0755, unless allow_other, where the
// umask quibfs was started with masks both; a mask given applies to 0777, fmask and dmask
// winning over umask.
TEST(AccessOptions, ReportedModesFollowTheMasks)
{
    struct Case {
        const char* what;
        Access_Options access;
        mode_t process_umask;
        Reported_Modes expected;
    };
    const auto with = [](std::optional<mode_t> u, std::optional<mode_t> f, std::optional<mode_t> d,
                         bool allow_other) {
        Access_Options a;
        a.umask = u;
        a.fmask = f;
        a.dmask = d;
        a.allow_other = allow_other;
        return a;
    };
    const Case cases[] = {
        {"nothing given", with({}, {}, {}, false), 077, {0777, 0755}},
        {"allow_other", with({}, {}, {}, true), 027, {0750, 0750}},
        {"allow_other, umask=0", with(0, {}, {}, true), 077, {0777, 0777}},
        {"fmask=0133,dmask=022", with({}, 0133, 022, false), 077, {0644, 0755}},
        {"umask=022,fmask=0111", with(022, 0111, {}, false), 0, {0666, 0755}},
        {"fmask=0 alone", with({}, 0, {}, false), 077, {0777, 0755}},
        {"allow_other, fmask=0 alone", with({}, 0, {}, true), 022, {0777, 0755}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Reported_Modes got = quib_reported_modes(c.access, c.process_umask);
        EXPECT_EQ(got.file, c.expected.file);
        EXPECT_EQ(got.directory, c.expected.directory);
    }
}

namespace {

// The umask of this process for the scope (quibfs inherits it), then the old one.
class Scoped_Umask {
public:
    explicit Scoped_Umask(mode_t mask) : old_(::umask(mask)) {}
    ~Scoped_Umask() { ::umask(old_); }
    Scoped_Umask(const Scoped_Umask&) = delete;
    Scoped_Umask& operator=(const Scoped_Umask&) = delete;

private:
    mode_t old_;
};

// A small image in `dir`/Korvel.img: /secret ("root's"), /dir/inner ("inner"), /dir/sub/.
void make_shared_image(const Temp_Dir& dir)
{
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    format_and_load(dir / "Korvel.img", '1', 4);
    for (const char* d : {"/dir", "/dir/sub"})
        ASSERT_EQ(quiet([&] { return quib_disk_create_entry(d, ENTRY_DIRECTORY); }), 0);
    for (const auto& [path, text] : {std::pair<const char*, std::string>{"/secret", "root's"},
                                     {"/dir/inner", "inner"}}) {
        ASSERT_EQ(quiet([path = path] { return quib_disk_create_entry(path, ENTRY_FILE); }), 0);
        quib_file f{};
        ASSERT_EQ(quiet([&f, path = path] { return quib_disk_getattr(&f, path); }), 1);
        ASSERT_EQ(quib_disk_write_data_to_file(&f, static_cast<int>(text.size()), text.data(), 0),
                  static_cast<int>(text.size()));
    }
    reset_controller();
}

class SharedMount : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(other.made()) << "useradd failed: no second user"; }
    Other_User other;
};

} // namespace

// A second user under allow_other, by the mount's options: reads work wherever the modes
// let others read; every change answers EACCES (a change of mode, owner or times EPERM: the
// user owns nothing) and leaves the image as it was, unless umask=0 lets others write; -o ro
// answers EROFS first; no_default_permissions leaves the mount open to all.
TEST_F(SharedMount, OtherUsersChangesFollowTheReportedModes)
{
    struct Case {
        const char* what;
        std::vector<std::string> options;
        mode_t file_mode, dir_mode;
        int change;           // what a write, creation, removal or rename answers
        int attribute_change; // what chmod, chown and utimes answer
    };
    const Case cases[] = {
        {"allow_other", {"-o", "allow_other"}, 0755, 0755, EACCES, EPERM},
        {"fmask=0133,dmask=022", {"-o", "allow_other,fmask=0133,dmask=022"}, 0644, 0755, EACCES,
         EPERM},
        {"umask=0", {"-o", "allow_other,umask=0"}, 0777, 0777, 0, EPERM},
        {"ro, umask=0", {"-o", "allow_other,umask=0,ro"}, 0777, 0777, EROFS, EROFS},
        {"no_default_permissions", {"-o", "allow_other,no_default_permissions"}, 0755, 0755, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Temp_Dir dir;
        make_shared_image(dir);
        const std::vector<char> before = read_file(dir / "Korvel.img");
        Scoped_Umask starter(022);
        Mounted_Image m(dir.path(), c.options);
        ASSERT_TRUE(m.mount());

        for (const auto& [name, mode] : {std::pair<const char*, mode_t>{"", S_IFDIR | c.dir_mode},
                                         {"dir", S_IFDIR | c.dir_mode},
                                         {"secret", S_IFREG | c.file_mode}}) {
            SCOPED_TRACE(name);
            struct stat st {};
            ASSERT_EQ(::stat((m / name).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode, mode);
            EXPECT_EQ(st.st_uid, getuid());
            EXPECT_EQ(st.st_gid, getuid());
        }

        const std::string secret = m / "secret";
        EXPECT_EQ(other.as_user([&] { return slurp(secret) == "root's" ? 0 : EBADMSG; }), 0);
        struct Step {
            const char* what;
            std::function<int()> call;
            int expected;
        };
        const timeval times[2] = {{1000, 0}, {2000, 0}};
        const uid_t other_uid = other.uid();
        const Step steps[] = {
            {"overwrite", [&] { return put(secret, "pwned"); }, c.change},
            {"truncate", [&] { return error_of(::truncate((m / "dir/inner").c_str(), 1)); }, c.change},
            {"create", [&] { return put(m / "new", "new"); }, c.change},
            {"mkdir", [&] { return error_of(::mkdir((m / "newdir").c_str(), 0777)); }, c.change},
            {"mkdir inside", [&] { return error_of(::mkdir((m / "dir/d").c_str(), 0777)); }, c.change},
            {"rename", [&] { return error_of(::rename((m / "dir/inner").c_str(), (m / "moved").c_str())); },
             c.change},
            {"unlink", [&] { return error_of(::unlink(secret.c_str())); }, c.change},
            {"rmdir", [&] { return error_of(::rmdir((m / "dir/sub").c_str())); }, c.change},
            {"chmod", [&] { return error_of(::chmod((m / "dir").c_str(), 0777)); }, c.attribute_change},
            {"chown", [&] { return error_of(::chown((m / "dir").c_str(), other_uid, -1)); },
             c.attribute_change},
            {"utimes", [&] { return error_of(::utimes((m / "dir").c_str(), times)); }, c.attribute_change},
        };
        for (const Step& s : steps) {
            SCOPED_TRACE(s.what);
            EXPECT_EQ(other.as_user(s.call), s.expected) << std::strerror(s.expected);
        }
        // chmod and chown change nothing, whoever may make them.
        struct stat st {};
        ASSERT_EQ(::stat((m / "dir").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode, S_IFDIR | c.dir_mode);
        EXPECT_EQ(st.st_uid, getuid());
        ASSERT_EQ(m.unmount(), 0);

        if (c.change != 0) {
            EXPECT_EQ(read_file(dir / "Korvel.img"), before);
            continue;
        }
        // The other user's changes reached the image.
        ASSERT_EQ(open_and_load(dir / "Korvel.img"), 1);
        for (const auto& [path, present] :
             {std::pair<const char*, int>{"/secret", 0}, {"/new", 1}, {"/newdir", 1}, {"/dir/d", 1},
              {"/moved", 1}, {"/dir/inner", 0}, {"/dir/sub", 0}}) {
            SCOPED_TRACE(path);
            quib_file f{};
            EXPECT_EQ(quiet([&f, path = path] { return quib_disk_getattr(&f, path); }), present);
        }
        reset_controller();
    }
}
