// volume_prep_tool's listing, reading-out and editing verbs (ls -l, tree, cat, get -r, rmdir,
// mv, mkdir -p), hostile names and kinds, directory cycles, a deep tree, and usage errors.
#include "tests/support/test_support.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

using namespace quib_test;
namespace fs = std::filesystem;

namespace {

std::vector<char> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

class ToolVerbs : public testing::Test {
protected:
    void TearDown() override { reset_controller(); }

    // Runs the tool in the temp folder; a run that does not end within 30 s is killed and
    // answers -1, so a loop on a damaged image fails the test instead of hanging it.
    int tool(std::vector<std::string> args)
    {
        args.insert(args.begin(), tool_binary());
        status = run_program(args, dir.path(), dir / "out", dir / "err", 30);
        out = slurp(dir / "out");
        err = slurp(dir / "err");
        return status;
    }

    // A 3 MiB disk image holding /f ("abc"), /g ("zz"), /d with /d/sub and /d/x ("x"), empty
    // /e; made by the tool once, then copied.
    void make_small_tree()
    {
        static std::vector<char> made;
        write_file(dir / "x", bytes_of("x"));
        if (!made.empty())
            return write_file(img, made);
        ASSERT_EQ(tool({"format", img, "--size-mb", "3"}), 0) << err;
        write_file(dir / "abc", bytes_of("abc"));
        write_file(dir / "zz", bytes_of("zz"));
        ASSERT_EQ(tool({"put", img, dir / "abc", "/f"}), 0) << err;
        ASSERT_EQ(tool({"put", img, dir / "zz", "/g"}), 0) << err;
        ASSERT_EQ(tool({"mkdir", img, "/d/sub", "-p"}), 0) << err;
        ASSERT_EQ(tool({"put", img, dir / "x", "/d/x"}), 0) << err;
        ASSERT_EQ(tool({"mkdir", img, "/e"}), 0) << err;
        made = read_file(img);
    }

    // Looks `path` up in the image (opened for the lookup only).
    quib_file entry_of(const std::string& path)
    {
        EXPECT_EQ(open_and_load(img), 1);
        quib_file f{};
        EXPECT_EQ(quiet([&] { return quib_disk_getattr(&f, path.c_str()); }), 1) << path;
        reset_controller();
        return f;
    }

    bool exists(const std::string& path)
    {
        EXPECT_EQ(open_and_load(img), 1);
        quib_file f{};
        const int found = quiet([&] { return quib_disk_getattr(&f, path.c_str()); });
        reset_controller();
        return found == 1;
    }

    Temp_Dir dir;
    std::string img = dir / "k.img";
    int status = 0;
    std::string out, err;
};

// Hand-made entries carry ids from 1000: the next id goes above them, as on a sound image.
void ids_above_hand_made_entries()
{
    p_control.fsci.next_uniqe_id = 2000;
    ASSERT_EQ(write_data_to_disk(p_control.fsci_sector, 1, &p_control.fsci), 512);
}

// Every line of `text` that holds a raw control byte (ESC, BEL, CSI...) could drive a terminal.
bool has_raw_control(const std::string& text)
{
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b < 0x20 && b != '\n') || b == 0x7f || b == 0x9b;
    });
}

} // namespace

TEST_F(ToolVerbs, LongListingTreeAndCat)
{
    make_small_tree();
    const quib_file f = entry_of("/f"), d = entry_of("/d"), x = entry_of("/d/x");
    ASSERT_EQ(tool({"ls", "-l", img, "/d"}), 0) << err;
    const quib_file sub = entry_of("/d/sub");
    char expected[256];
    std::snprintf(expected, sizeof expected,
                  "d     8192 %6llu %10llu sub\n-        1 %6llu %10llu x\n",
                  static_cast<unsigned long long>(sub.file_id),
                  static_cast<unsigned long long>(sub.data_pointer[0]),
                  static_cast<unsigned long long>(x.file_id),
                  static_cast<unsigned long long>(x.data_pointer[0]));
    EXPECT_EQ(out, expected);
    ASSERT_EQ(tool({"ls", "-l", img, "/f"}), 0) << err;
    std::snprintf(expected, sizeof expected, "-        3 %6llu %10llu /f\n",
                  static_cast<unsigned long long>(f.file_id),
                  static_cast<unsigned long long>(f.data_pointer[0]));
    EXPECT_EQ(out, expected);
    ASSERT_EQ(tool({"ls", "-lR", img}), 0) << err;
    EXPECT_NE(out.find(std::to_string(d.data_pointer[0]) + " /d\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" /d/x\n"), std::string::npos) << out;

    // Sorted by name as tree(1) sorts; --slot-order keeps the order of the tables.
    ASSERT_EQ(tool({"tree", img}), 0) << err;
    EXPECT_EQ(out, "/\n"
                   "├── d/\n"
                   "│   ├── sub/\n"
                   "│   └── x\n"
                   "├── e/\n"
                   "├── f\n"
                   "└── g\n"
                   "\n"
                   "3 directories, 3 files\n");
    ASSERT_EQ(tool({"tree", "--slot-order", img}), 0) << err;
    EXPECT_EQ(out, "/\n"
                   "├── f\n"
                   "├── g\n"
                   "├── d/\n"
                   "│   ├── sub/\n"
                   "│   └── x\n"
                   "└── e/\n"
                   "\n"
                   "3 directories, 3 files\n");
    ASSERT_EQ(tool({"tree", img, "/d"}), 0) << err;
    EXPECT_EQ(out, "/d\n├── sub/\n└── x\n\n1 directory, 1 file\n");

    ASSERT_EQ(tool({"cat", img, "/f", "d/x", "/g"}), 0) << err;
    EXPECT_EQ(out, "abcxzz");

    const auto before = read_file(img);
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case refusals[] = {
        {{"cat", img, "/d"}, "/d: Is a directory"},
        {{"cat", img, "/nope"}, "/nope: No such file or directory"},
        {{"tree", img, "/f"}, "/f: Not a directory"},
        {{"tree", img, "/nope"}, "/nope: No such file or directory"},
        {{"get", img, "/d", dir / "out_d"}, "/d: Is a directory (use -r)"},
        // A trailing slash names a directory, as the kernel reads a path.
        {{"ls", img, "/f/"}, "/f/: Not a directory"},
        {{"stat", img, "/f/"}, "/f/: Not a directory"},
        {{"cat", img, "/f/"}, "/f/: Not a directory"},
        {{"get", img, "/f/", dir / "out_f"}, "/f/: Not a directory"},
        // The image being read is never the copy's destination.
        {{"get", img, "/f", img}, img + ": the image being read; not written over"},
    };
    for (const Case& c : refusals) {
        SCOPED_TRACE(c.args[0] + " " + c.args[2]);
        EXPECT_EQ(tool(c.args), 1);
        EXPECT_EQ(err, "volume_prep_tool: " + c.message + "\n");
    }
    EXPECT_EQ(read_file(img), before) << "reading commands wrote to the image";
    EXPECT_FALSE(fs::exists(dir / "out_f"));
}

// What a verb prints must reach standard output: a full disk there fails the command (check:
// an operational error), so that a build script never keeps a listing or report cut short.
TEST_F(ToolVerbs, AFullStandardOutputFailsTheCommand)
{
    make_small_tree();
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {{"ls", img}, 1},         {{"tree", img}, 1},      {{"info", "--json", img}, 1},
        {{"stat", img, "/f"}, 1}, {{"cat", img, "/f"}, 1}, {{"check", img}, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), tool_binary());
        EXPECT_EQ(run_program(args, dir.path(), "/dev/full", dir / "err", 30), c.status);
        EXPECT_EQ(slurp(dir / "err"), "volume_prep_tool: standard output: No space left on device\n");
    }
}

TEST_F(ToolVerbs, GetRecursiveRoundTripsATree)
{
    ASSERT_EQ(tool({"format", img, "--size-mb", "4"}), 0) << err;
    fs::create_directories(dir / "host/top/a/b/c");
    fs::create_directories(dir / "host/top/empty");
    write_file(dir / "host/top/full.bin", bytes_of(pattern(MAX_FILE_SIZE)));
    write_file(dir / "host/top/a/zero", {});
    write_file(dir / "host/top/a/b/c/deep.txt", bytes_of(pattern(5000, 3)));
    write_file(dir / "host/top/" + std::string(MAX_NAME, 'n'), bytes_of("long name"));
    ASSERT_EQ(tool({"put", "-r", img, dir / "host/top", "/"}), 0) << err;

    // Into a new host directory: the copy is the directory itself.
    ASSERT_EQ(tool({"get", "-r", "--quiet", img, "/top", dir / "back"}), 0) << err;
    EXPECT_TRUE(err.empty()) << err;
    EXPECT_EQ(run_program({"/usr/bin/diff", "-r", dir / "host/top", dir / "back"}, dir.path()), 0);
    // Into an existing host directory: the copy goes inside it under its own name.
    fs::create_directories(dir / "into");
    ASSERT_EQ(tool({"get", "-r", img, "top/a", dir / "into"}), 0) << err;
    EXPECT_EQ(run_program({"/usr/bin/diff", "-r", dir / "host/top/a", dir / "into/a"}, dir.path()), 0);
    // The root's entries go straight into the host directory.
    ASSERT_EQ(tool({"get", "-r", img, "/", dir / "root"}), 0) << err;
    EXPECT_EQ(run_program({"/usr/bin/diff", "-r", dir / "host", dir / "root"}, dir.path()), 0);
    // get of one file into an existing host directory keeps its name.
    ASSERT_EQ(tool({"get", img, "/top/a/b/c/deep.txt", dir / "into"}), 0) << err;
    EXPECT_EQ(read_file(dir / "into/deep.txt"), bytes_of(pattern(5000, 3)));
}

struct Mv_Case {
    const char* old_path;
    const char* new_path;
    const char* error; // nullptr: the move succeeds
};

class ToolMv : public ToolVerbs, public testing::WithParamInterface<Mv_Case> {};

// The rules of rename(2), as through the mount; a refused move changes no byte.
TEST_P(ToolMv, FollowsTheRulesOfRename)
{
    const Mv_Case& c = GetParam();
    make_small_tree();
    const auto before = read_file(img);
    if (c.error != nullptr) {
        EXPECT_EQ(tool({"mv", img, c.old_path, c.new_path}), 1);
        EXPECT_EQ(err, "volume_prep_tool: " + std::string(c.error) + "\n");
        EXPECT_EQ(read_file(img), before);
        return;
    }
    const quib_file moved = entry_of(c.old_path);
    ASSERT_EQ(tool({"mv", img, c.old_path, c.new_path}), 0) << err;
    if (std::strcmp(c.old_path, c.new_path) == 0) {
        EXPECT_EQ(read_file(img), before) << "moving onto itself is a no-op";
        return;
    }
    EXPECT_FALSE(exists(c.old_path));
    const quib_file now = entry_of(c.new_path);
    EXPECT_EQ(now.file_id, moved.file_id);
    EXPECT_EQ(now.data_pointer[0], moved.data_pointer[0]);
    EXPECT_EQ(now.size, moved.size);
    ASSERT_EQ(tool({"check", img}), 0) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ToolMv,
    testing::Values(Mv_Case{"/f", "/f", nullptr}, Mv_Case{"/f", "/h", nullptr},
                    Mv_Case{"/f", "/g", nullptr}, Mv_Case{"/f", "/d/sub/f", nullptr},
                    Mv_Case{"/d", "/e", nullptr}, Mv_Case{"/d", "/e/d", nullptr},
                    Mv_Case{"/f", "/d", "/d: Is a directory"},
                    Mv_Case{"/d", "/f", "/f: Not a directory"},
                    Mv_Case{"/e", "/d", "/d: Directory not empty"},
                    Mv_Case{"/d", "/d/sub/d", "/d/sub/d: cannot move /d into itself"},
                    Mv_Case{"/nope", "/z", "/nope: No such file or directory"},
                    Mv_Case{"/f", "/nope/z", "/nope/z: No such file or directory"},
                    Mv_Case{"/f", "/d/x/z", "/d/x/z: No such file or directory"},
                    Mv_Case{"/f", "/d/..", "/d/..: '.' and '..' cannot be names"},
                    // A trailing slash names a directory, as rename(2) reads it.
                    Mv_Case{"/f", "/h/", "/h/: Not a directory"},
                    Mv_Case{"/f", "/g/", "/g/: Not a directory"},
                    Mv_Case{"/f/", "/h", "/f/: Not a directory"},
                    Mv_Case{"/d/", "/e/d/", nullptr},
                    Mv_Case{"/", "/r", "/: cannot move the root directory or replace it"}));

TEST_F(ToolVerbs, RmdirAndMkdirRefusalsChangeNothing)
{
    make_small_tree();
    for (int i = 0; i < 14; ++i) // /d holds sub, x and these: 16 entries, full
        ASSERT_EQ(tool({"put", img, dir / "x", "/d/n" + std::to_string(i)}), 0) << err;
    const std::string long_name(MAX_NAME + 1, 'q');
    const std::string deep_beyond_room = [] {
        std::string p; // more new tables than the 3 MiB image has room for
        for (int i = 0; i < 160; ++i)
            p += "/l";
        return p;
    }();
    const auto before = read_file(img);
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {{"rmdir", img, "/d"}, "/d: Directory not empty"},
        {{"rmdir", img, "/f"}, "/f: Not a directory"},
        {{"rmdir", img, "/nope"}, "/nope: No such file or directory"},
        {{"rmdir", img, "/"}, "/: refusing to remove the root directory"},
        {{"rm", img, "/d"}, "/d: Directory not empty (use -r)"},
        {{"rm", img, "/f/"}, "/f/: Not a directory"},
        {{"mkdir", img, "/"}, "/: File exists"},
        {{"mkdir", img, "/e"}, "/e: File exists"},
        {{"mkdir", img, "/."}, "/.: '.' and '..' cannot be names"},
        {{"mkdir", img, "/q/" + long_name + "/z", "-p"}, "/q/" + long_name + ": File name too long"},
        {{"mkdir", img, "/q/../z", "-p"}, "/q/..: '.' and '..' cannot be names"},
        {{"mkdir", img, "/f/z", "-p"}, "/f: Not a directory"},
        {{"mkdir", img, "/d/new/z", "-p"}, "/d/new: directory is full (16 entries)"},
        {{"mkdir", img, "/d/new"}, "/d/new: directory is full (16 entries)"},
        {{"mkdir", img, deep_beyond_room, "-p"}, deep_beyond_room + ": no room left in the image"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[2]);
        EXPECT_EQ(tool(c.args), 1);
        EXPECT_EQ(err, "volume_prep_tool: " + c.error + "\n");
        EXPECT_EQ(read_file(img), before) << "a refused command changed the image";
    }
    EXPECT_FALSE(exists("/q"));
    EXPECT_FALSE(exists("/l"));

    ASSERT_EQ(tool({"rmdir", img, "/e"}), 0) << err;
    EXPECT_FALSE(exists("/e"));
    ASSERT_EQ(tool({"mkdir", img, "/", "-p"}), 0) << "the root exists: fine with -p";
    ASSERT_EQ(tool({"check", img}), 0) << out;
}

// tree sorts by bytes, as strcmp does (tree(1) in the C locale): capitals before small
// letters, UTF-8 after ASCII, whatever order the names were stored in; --slot-order shows that
// order.
TEST_F(ToolVerbs, TreeSortsNamesByteByByte)
{
    ASSERT_EQ(tool({"format", img, "--size-mb", "3"}), 0) << err;
    write_file(dir / "x", bytes_of("x"));
    for (const char* name : {"/b", "/\xc3\xa9", "/a", "/B", "/_", "/c/z", "/c/y"}) {
        if (std::string(name).rfind("/c/", 0) == 0) {
            ASSERT_EQ(tool({"mkdir", "-p", img, "/c"}), 0) << err;
        }
        ASSERT_EQ(tool({"put", img, dir / "x", name}), 0) << err;
    }
    ASSERT_EQ(tool({"tree", img}), 0) << err;
    EXPECT_EQ(out, "/\n├── B\n├── _\n├── a\n├── b\n├── c/\n│   ├── y\n│   └── z\n└── \xc3\xa9\n"
                   "\n1 directory, 7 files\n");
    ASSERT_EQ(tool({"tree", "--slot-order", img}), 0) << err;
    EXPECT_EQ(out, "/\n├── b\n├── \xc3\xa9\n├── a\n├── B\n├── _\n└── c/\n    ├── z\n    └── y\n"
                   "\n1 directory, 7 files\n");
}

TEST_F(ToolVerbs, HostileNamesAreEscapedAndUnknownKindsShownAsQuestionMarks)
{
    format_and_load(img, '1', 3);
    const quib_sector_offset master = p_control.fsci.master_table_index;
    const std::string hostile = "\x1b]0;pwned\x07\n\\x\x9b" "caf\xc3\xa9";
    put_entry(master, 0, hostile, ENTRY_FILE);
    put_entry(master, 1, "weird", static_cast<Table_Entry_Kind>(7), 42);
    put_entry(master, 2, "..", ENTRY_FILE);
    put_entry(master, 3, "a b\tc\\d", ENTRY_FILE); // 61 20 62 09 63 5c 64
    ids_above_hand_made_entries();
    reset_controller();
    const std::string shown = "\\033]0;pwned\\a\\n\\\\x\\233café";
    const std::string spaced = "a\\ b\\tc\\\\d"; // as ls -b writes it

    ASSERT_EQ(tool({"ls", img}), 0) << err;
    EXPECT_EQ(out, "-        0 " + shown + "\n?       42 weird\n-        0 ..\n-        0 " + spaced +
                       "\n");
    EXPECT_FALSE(has_raw_control(out));
    ASSERT_EQ(tool({"ls", "-l", img, "/weird"}), 0) << err;
    EXPECT_EQ(out.substr(0, 2), "? ");
    ASSERT_EQ(tool({"tree", img}), 0) << err;
    EXPECT_EQ(out, "/\n├── " + shown + "\n├── ..\n├── " + spaced +
                       "\n└── [?] weird\n\n0 directories, 3 files, 1 of unknown kind\n");

    // Messages name the entry escaped too.
    EXPECT_EQ(tool({"rmdir", img, "/" + hostile}), 1);
    EXPECT_EQ(err, "volume_prep_tool: /" + shown + ": Not a directory\n");
    EXPECT_EQ(tool({"rmdir", img, "/a b\tc\\d"}), 1);
    EXPECT_EQ(err, "volume_prep_tool: /" + spaced + ": Not a directory\n");
    EXPECT_EQ(tool({"cat", img, "/weird"}), 1);
    EXPECT_EQ(err, "volume_prep_tool: /weird: unknown entry kind 7; not a file\n");

    // get -r copies what a host can hold and nothing outside the destination.
    fs::create_directories(dir / "copies");
    EXPECT_EQ(tool({"get", "-r", img, "/", dir / "copies/copy"}), 1);
    EXPECT_FALSE(has_raw_control(err)) << err;
    EXPECT_NE(err.find("volume_prep_tool: /..: no host file can bear this name; not copied\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("volume_prep_tool: /weird: unknown entry kind 7; not copied\n"),
              std::string::npos)
        << err;
    EXPECT_TRUE(fs::exists(dir / ("copies/copy/" + hostile)));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "copies"), fs::directory_iterator()), 1)
        << "get -r wrote beside its destination";
}

// Tables that lead back up the tree, or are shared, or lie outside the allocated area: every
// command that walks ends, with an error or a result.
TEST_F(ToolVerbs, CyclesAndDamagedTablesEndEveryWalk)
{
    ASSERT_EQ(tool({"format", img, "--size-mb", "3"}), 0) << err;
    ASSERT_EQ(tool({"mkdir", img, "/a/b", "-p"}), 0) << err;
    ASSERT_EQ(tool({"mkdir", img, "/s"}), 0) << err;
    write_file(dir / "x", bytes_of("x"));
    ASSERT_EQ(tool({"put", img, dir / "x", "/a/b/f"}), 0) << err;
    const quib_file a = entry_of("/a"), b = entry_of("/a/b"), s = entry_of("/s");
    ASSERT_EQ(open_and_load(img), 1);
    const quib_sector_offset master = p_control.fsci.master_table_index;
    put_entry(b.data_pointer[0], 1, "up", ENTRY_DIRECTORY, DIRECTORY_SIZE, a.data_pointer[0]);
    put_entry(b.data_pointer[0], 2, "root", ENTRY_DIRECTORY, DIRECTORY_SIZE,
              master);
    put_entry(s.data_pointer[0], 0, "again", ENTRY_DIRECTORY, DIRECTORY_SIZE, b.data_pointer[0]);
    ids_above_hand_made_entries();
    reset_controller();

    EXPECT_EQ(tool({"ls", "-R", img}), 1);
    EXPECT_EQ(out, "d     8192 /a\n"
                   "d     8192 /s\n"
                   "d     8192 /a/b\n"
                   "-        1 /a/b/f\n"
                   "d     8192 /a/b/up\n"
                   "d     8192 /a/b/root\n"
                   "d     8192 /s/again\n");
    EXPECT_EQ(err, "volume_prep_tool: /a/b/up: directory cycle: its table is that of /a; not "
                   "entered\n"
                   "volume_prep_tool: /a/b/root: directory cycle: its table is that of /; not "
                   "entered\n"
                   "volume_prep_tool: /s/again: its table is also that of /a/b; not entered "
                   "twice\n");
    EXPECT_EQ(tool({"tree", img, "/a"}), 1);
    EXPECT_NE(out.find("3 directories, 1 file\n"), std::string::npos) << out;
    EXPECT_NE(err.find("/a/b/root: damaged table pointer (sector " + std::to_string(master)),
              std::string::npos)
        << err;
    EXPECT_EQ(tool({"get", "-r", img, "/", dir / "copy"}), 1);
    EXPECT_TRUE(fs::exists(dir / "copy/a/b/f"));
    EXPECT_NE(err.find("/a/b/up: directory cycle"), std::string::npos) << err;

    // rm -r takes the looping entries out without entering them.
    ASSERT_EQ(tool({"rm", "-r", img, "/a"}), 0) << err;
    EXPECT_NE(err.find("/a/b/up: directory cycle: its table is that of /a; not entered; its "
                       "entry is removed"),
              std::string::npos)
        << err;
    EXPECT_FALSE(exists("/a"));
    EXPECT_EQ(tool({"ls", img}), 0) << err;
    EXPECT_EQ(out, "d     8192 s\n");

    // A directory whose own table pointer is damaged is still removable.
    ASSERT_EQ(tool({"mkdir", img, "/d1"}), 0);
    ASSERT_EQ(tool({"mkdir", img, "/d2"}), 0);
    ASSERT_EQ(open_and_load(img), 1);
    for (const char* name : {"/d1", "/d2"}) {
        quib_file d{};
        ASSERT_EQ(quiet([&] { return quib_disk_getattr(&d, name); }), 1);
        Table_Entry e = read_entry_from_image(d.table_entry_sector_index);
        e.data_pointer[0] = p_control.fsci_sector;
        ASSERT_EQ(write_data_to_disk(d.table_entry_sector_index, 1, &e), 512);
    }
    reset_controller();
    EXPECT_EQ(tool({"rm", "-r", img, "/d1"}), 0) << err;
    EXPECT_EQ(tool({"rmdir", img, "/d2"}), 0) << err;
    EXPECT_FALSE(exists("/d1"));
    EXPECT_FALSE(exists("/d2"));
}

TEST_F(ToolVerbs, ATreeTwoHundredLevelsDeep)
{
    ASSERT_EQ(tool({"format", img, "--size-mb", "4"}), 0) << err;
    std::string deep;
    for (int i = 0; i < 200; ++i)
        deep += "/d";
    ASSERT_EQ(tool({"mkdir", "-p", img, deep}), 0) << err;
    write_file(dir / "x", bytes_of("bottom"));
    ASSERT_EQ(tool({"put", img, dir / "x", deep + "/x"}), 0) << err;

    ASSERT_EQ(tool({"ls", "-R", img}), 0) << err;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 201);
    ASSERT_EQ(tool({"tree", img}), 0) << err;
    EXPECT_NE(out.find("200 directories, 1 file\n"), std::string::npos);
    ASSERT_EQ(tool({"get", "-r", img, "/d", dir / "back"}), 0) << err;
    EXPECT_EQ(read_file(dir / ("back" + deep.substr(2) + "/x")), bytes_of("bottom"));
    ASSERT_EQ(tool({"cat", img, deep + "/x"}), 0) << err;
    EXPECT_EQ(out, "bottom");
    ASSERT_EQ(tool({"rm", "-r", img, "/d"}), 0) << err;
    ASSERT_EQ(tool({"ls", img}), 0);
    EXPECT_EQ(out, "");
    ASSERT_EQ(tool({"check", img}), 0) << out;
}

TEST_F(ToolVerbs, UsageErrorsNameTheProgramAndExitTwoOrSixteenForCheck)
{
    ASSERT_EQ(tool({"format", img, "--size-mb", "3"}), 0) << err;
    const std::string fresh = dir / "new.img";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string error; // first line; the second is a hint
    };
    const Case cases[] = {
        {{}, 2, "no command given"},
        {{"frob", "x"}, 2, "unknown command 'frob'"},
        {{"ls"}, 2, "IMAGE is required"},
        {{"mv", img}, 2, "OLD is required"},
        {{"ls", img, "/", "extra", "more"}, 2, "unexpected argument 'extra' 'more'"},
        {{"tree", "--bogus", img}, 2, "unexpected argument '--bogus'"},
        {{"format", fresh, "--size-mb", "0"}, 2, "--size-mb: '0' is not a positive number"},
        {{"check"}, 16, "IMAGE is required"},
        {{"check", "--bogus", img}, 16, "unexpected argument '--bogus'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_EQ(tool(c.args), c.status);
        const std::string hint = c.args.empty() || c.args[0] == "frob"
                                     ? "volume_prep_tool --help"
                                     : "volume_prep_tool " + c.args[0] + " --help";
        EXPECT_EQ(err, "volume_prep_tool: " + c.error + "\nTry '" + hint + "'.\n");
        EXPECT_EQ(out, "");
    }
    EXPECT_FALSE(fs::exists(fresh));

    EXPECT_EQ(tool({"--version"}), 0);
    EXPECT_EQ(out, std::string("volume_prep_tool ") + QUIB_VERSION + "\n");
    for (const char* command : {"ls", "tree", "cat", "get", "mv", "rmdir", "mkdir", "rm"}) {
        EXPECT_EQ(tool({command, "--help"}), 0) << command;
        EXPECT_NE(out.find("IMAGE"), std::string::npos) << out;
    }
}

// A file that is no image names its real cause, the same for every verb: what is missing, a
// folder, too short or something else is not "damaged", and none is a usage error. Exit 1,
// check 8; no file is changed.
TEST_F(ToolVerbs, FilesThatAreNoImageNameTheirCause)
{
    ASSERT_EQ(tool({"format", img, "--size-mb", "3"}), 0) << err;
    std::vector<char> damaged = read_file(img);
    damaged.resize((4097 + 8) * 512); // the image ends inside the master table
    write_file(dir / "damaged.img", damaged);
    write_file(dir / "empty.img", {});
    write_file(dir / "short.img", bytes_of(pattern(100)));
    write_file(dir / "noise.img", bytes_of(pattern(2 << 20, 3)));
    fs::create_directories(dir / "folder.img");
    ASSERT_EQ(::mkfifo((dir / "fifo.img").c_str(), 0644), 0);
    write_file(dir / "x", bytes_of("x"));

    struct Case {
        std::string image;
        std::string reason; // how the message goes on after "volume_prep_tool: IMAGE: "
    };
    const Case cases[] = {
        {"missing.img", "No such file or directory\n"},
        {"folder.img", "Is a directory\n"},
        // Opened without waiting for a writer that never comes.
        {"fifo.img", "not a regular file or block device\n"},
        {"empty.img", "not a QUIB image: the file is empty\n"},
        {"short.img", "not a QUIB image: the file holds 100 bytes, too few for a control sector "
                      "at byte 1048576\n"},
        {"noise.img", "not a QUIB image: sector 2048 holds no control sector ("},
        {"damaged.img", "damaged: the master table (sector 4097) lies beyond the end of the "
                        "image (4105 sectors)\n"},
    };
    for (const Case& c : cases) {
        const bool regular = fs::is_regular_file(dir / c.image);
        const std::vector<char> before = regular ? read_file(dir / c.image) : std::vector<char>{};
        std::vector<std::pair<std::vector<std::string>, int>> runs = {
            {{"ls", c.image}, 1},
            {{"put", c.image, "x", "/x"}, 1},
            {{"install-vbr", c.image, "x"}, 1},
            {{"check", c.image}, 8},
            {{"check", "--repair", c.image}, 8},
        };
        if (c.image == "folder.img" || c.image == "fifo.img")
            runs.push_back({{"format", "--force", c.image, "--size-mb", "3"}, 1});
        for (const auto& [args, expected] : runs) {
            SCOPED_TRACE(testing::PrintToString(args));
            EXPECT_EQ(tool(args), expected);
            EXPECT_EQ(err.rfind("volume_prep_tool: " + c.image + ": " + c.reason, 0), 0u) << err;
            EXPECT_EQ(out, "");
            if (regular) {
                EXPECT_EQ(read_file(dir / c.image), before);
            }
        }
    }
}

// -q leaves nothing but errors, for every verb that reports what it did; what a verb is asked
// to show (a check's findings, a listing) stays.
TEST_F(ToolVerbs, QuietLeavesOnlyErrors)
{
    write_file(dir / "mbr.bin", bytes_of(std::string(446, '\x90')));
    write_file(dir / "vbr.bin", bytes_of(std::string(446, '\x90') + std::string(66, '\0') + "boot"));
    write_file(dir / "x", bytes_of("x"));
    const std::vector<std::vector<std::string>> commands = {
        {"format", "-q", img, "--size-mb", "3", "--mbr", "mbr.bin", "--vbr", "vbr.bin"},
        {"format", "-q", "--force", img, "--size-mb", "3"},
        {"install-mbr", "-q", img, "mbr.bin"},
        {"install-vbr", "--quiet", img, "vbr.bin"},
        {"put", "-q", img, "x", "/x"},
        {"mkdir", "-q", img, "/d"},
        {"mv", "-q", img, "/x", "/d/x"},
        {"rm", "-q", img, "/d/x"},
        {"rmdir", "-q", img, "/d"},
        {"compact", "-q", img},
        {"compact", "-q", img}, // already compact
        {"check", "-q", img},
        {"check", "-q", "--repair", img},
    };
    for (const std::vector<std::string>& args : commands) {
        SCOPED_TRACE(testing::PrintToString(args));
        EXPECT_EQ(tool(args), 0);
        EXPECT_EQ(out, "");
        EXPECT_EQ(err, "");
    }

    // A fix is a finding: it stays, and only the summary goes.
    std::vector<char> bytes = read_file(img);
    const uint32_t too_long = 3 * 2048;
    std::memcpy(&bytes[446 + 12], &too_long, sizeof too_long);
    write_file(img, bytes);
    EXPECT_EQ(tool({"check", "-q", "--repair", img}), 1);
    EXPECT_EQ(out, "master boot record: partition entry 0 ends at sector 8192, past the end of "
                   "the image (6144 sectors): length set to 4096\n");
    EXPECT_EQ(tool({"undo", "-q", img, img + ".undo"}), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(read_file(img), bytes);

    EXPECT_EQ(tool({"rmdir", "-q", img, "/nothing"}), 1);
    EXPECT_EQ(err, "volume_prep_tool: /nothing: No such file or directory\n");
}
