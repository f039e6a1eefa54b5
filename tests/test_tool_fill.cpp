// volume_prep_tool's ls, mkdir, put, get, rm and check, run as a user runs them.
#include "tests/support/test_support.h"

#include <filesystem>
#include <cstring>
#include <fstream>

using namespace quib_test;

namespace {

using Tool = Tool_Runner;

// Turns a pattern string into the vector form that write_file takes and read_file's results are
// compared with.
std::vector<char> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

} // namespace

// Takes one file of the largest size and one of 3 bytes through put, replacement, listing and get.
// The steps build on each other: both listings and the final counts depend on every put before
// them.
TEST(ToolFill, PutGetLsRoundTrip)
{
    Temp_Dir dir;
    Tool tool(dir);
    const std::string img = dir / "k.img";
    ASSERT_EQ(tool({"format", img, "--size-mb", "4"}), 0);
    write_file(dir / "big.bin", bytes_of(pattern(MAX_FILE_SIZE)));
    write_file(dir / "small.txt", {'h', 'i', '\n'});

    // With -p the missing parent /sys is made too. The next call drops the leading slash and still
    // names the same directory.
    ASSERT_EQ(tool({"mkdir", img, "/sys/boot", "-p"}), 0) << tool.err;
    ASSERT_EQ(tool({"mkdir", img, "sys/boot", "-p"}), 0) << "an existing tree is fine with -p";
    EXPECT_NE(tool({"mkdir", img, "/sys"}), 0);
    EXPECT_NE(tool.err.find("exists"), std::string::npos) << tool.err;
    // The target is an existing directory, so the file keeps its host name and becomes
    // /sys/boot/big.bin. /notes does not exist, so there the target is the new file's own name.
    ASSERT_EQ(tool({"put", img, dir / "big.bin", "/sys/boot"}), 0) << tool.err;
    ASSERT_EQ(tool({"put", img, dir / "small.txt", "/notes"}), 0) << tool.err;
    // Replacing a file with shorter contents leaves exactly the new contents.
    ASSERT_EQ(tool({"put", img, dir / "small.txt", "/sys/boot/big.bin"}), 0) << tool.err;
    // Grows the file from 3 bytes back to 110592, the size that the listings and the get below
    // expect.
    ASSERT_EQ(tool({"put", img, dir / "big.bin", "/sys/boot/big.bin"}), 0) << tool.err;

    ASSERT_EQ(tool({"ls", img, "-R"}), 0);
    // The root's entries come first, in the order they were made, then those of each directory
    // below. A directory shows the size of its table: 16 entries of 512 bytes are 8192.
    EXPECT_EQ(tool.out, "d     8192 /sys\n"
                        "-        3 /notes\n"
                        "d     8192 /sys/boot\n"
                        "-   110592 /sys/boot/big.bin\n");
    ASSERT_EQ(tool({"ls", img, "/sys/boot/big.bin"}), 0);
    EXPECT_EQ(tool.out, "-   110592 /sys/boot/big.bin\n");

    ASSERT_EQ(tool({"get", img, "/sys/boot/big.bin", dir / "back.bin"}), 0) << tool.err;
    EXPECT_EQ(read_file(dir / "back.bin"), bytes_of(pattern(MAX_FILE_SIZE)));
    // Without a host path, get writes the contents to standard output.
    ASSERT_EQ(tool({"get", img, "notes"}), 0);
    EXPECT_EQ(tool.out, "hi\n");
    ASSERT_EQ(tool({"check", img}), 0) << tool.out;
    EXPECT_NE(tool.out.find("2 files, 2 directories"), std::string::npos) << tool.out;
}

// Each refused command must exit with 1, give its reason on stderr and leave the image byte for
// byte as it was.
TEST(ToolFill, RefusalsChangeNothing)
{
    Temp_Dir dir;
    Tool tool(dir);
    const std::string img = dir / "k.img";
    ASSERT_EQ(tool({"format", img, "--kind", "partition", "--size-mb", "2"}), 0);
    ASSERT_EQ(tool({"mkdir", img, "/d"}), 0);
    write_file(dir / "f", {'x'});
    // Gives /d an entry, which the "not empty" case needs, and puts a plain file in the middle of
    // the path /d/f/g.
    ASSERT_EQ(tool({"put", img, dir / "f", "/d/f"}), 0);
    write_file(dir / "too_big", bytes_of(pattern(MAX_FILE_SIZE + 1)));
    write_file(dir / "room", bytes_of(pattern(20 * 4096))); // the 2 MiB partition image has 253 free blocks
    // Taken once, after the setup. Since no case may change the image, every case is compared with
    // these same bytes and their order does not matter.
    const auto before = read_file(img);

    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"put", img, dir / "too_big", "/x"}, "at most 110592"},
        {{"put", img, dir / "missing", "/x"}, "missing"},
        {{"put", img, dir / "f", "/nowhere/x"}, "No such file"},
        {{"get", img, "/nothing"}, "No such file"},
        {{"get", img, "/d"}, "Is a directory"},
        {{"rm", img, "/d"}, "not empty"},
        {{"rm", img, "/"}, "root"},
        {{"rm", img, "/ghost"}, "No such file"},
        {{"mkdir", img, "/d/f/g", "-p"}, "Not a directory"},
        {{"ls", img, "/ghost"}, "No such file"},
        {{"ls", dir / "f"}, "not a QUIB image"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        EXPECT_EQ(tool(c.args), 1);
        // rfind with position 0 can match only at the start, so this requires stderr to begin with
        // the tool's name.
        EXPECT_EQ(tool.err.rfind("volume_prep_tool: ", 0), 0u) << tool.err;
        EXPECT_NE(tool.err.find(c.message), std::string::npos) << tool.err;
        EXPECT_EQ(read_file(img), before);
    }

    // Fill the image, then a put that does not fit is refused before anything changes.
    for (int i = 0;; ++i) {
        // Each put takes 20 blocks, so at most 12 fit into 253 and the 13th is refused. With /d
        // the root then holds 13 of its 16 entries, so room runs out before slots do.
        ASSERT_LT(i, 40);
        if (tool({"put", img, dir / "room", "/r" + std::to_string(i)}) != 0)
            break;
    }
    // The loop ends on any failure; this makes sure that the cause was missing room.
    EXPECT_NE(tool.err.find("not enough room"), std::string::npos) << tool.err;
    const auto full = read_file(img);
    EXPECT_EQ(tool({"put", img, dir / "room", "/last"}), 1);
    EXPECT_EQ(read_file(img), full);

    // -r removes /d together with /d/f, where the plain rm above was refused.
    ASSERT_EQ(tool({"rm", img, "-r", "/d"}), 0) << tool.err;
    ASSERT_EQ(tool({"ls", img}), 0);
    EXPECT_EQ(tool.out.find(" d\n"), std::string::npos) << tool.out;
}

// Damages one field of a sound image directly, then expects check to name the damage and exit with
// 4, while ls, which needs the bad table, fails with the ordinary status 1.
TEST(ToolFill, CheckReportsDamageWithStatusFour)
{
    Temp_Dir dir;
    Tool tool(dir);
    const std::string img = dir / "k.img";
    ASSERT_EQ(tool({"format", img, "--size-mb", "4"}), 0);
    ASSERT_EQ(tool({"mkdir", img, "/d"}), 0);
    // Point /d's table at the control sector (sector 4096 of a disk image).
    Table_Entry e{};
    // /d is the first entry made in the root, and its entry is the sector right after the control
    // sector, at byte 4097 * 512 = 2097664.
    const auto bytes = read_bytes(img, 4097 * 512, 512);
    std::memcpy(&e, bytes.data(), 512);
    // The rest of the entry is kept as read, so check has exactly one problem to report.
    e.data_pointer[0] = 4096;
    write_bytes(img, 4097 * 512, &e, 512);
    EXPECT_EQ(tool({"check", img}), 4);
    EXPECT_NE(tool.out.find("/d: table at sector 4096 lies outside the allocated area"),
              std::string::npos)
        << tool.out;
    EXPECT_NE(tool.out.find("1 problem\n"), std::string::npos) << tool.out;
    EXPECT_EQ(tool({"ls", img, "/d"}), 1);
    EXPECT_NE(tool.err.find("Input/output error"), std::string::npos) << tool.err;
}

// Copies one tree to two places and compares listing and contents, then checks that trees which
// cannot be copied whole leave the image unchanged.
TEST(ToolFill, PutRecursiveCopiesATreeOrNothing)
{
    namespace fs = std::filesystem;
    Temp_Dir dir;
    Tool tool(dir);
    const std::string img = dir / "k.img";
    ASSERT_EQ(tool({"format", img, "--size-mb", "3"}), 0); // 253 free blocks
    fs::create_directories(dir / "top/sub");
    fs::create_directories(dir / "top/empty");
    write_file(dir / "top/a.txt", bytes_of(pattern(5000)));
    write_file(dir / "top/sub/b.bin", bytes_of(pattern(MAX_FILE_SIZE, 4)));
    write_file(dir / "top/sub/zero", {});

    EXPECT_EQ(tool({"put", img, dir / "top", "/"}), 1);
    EXPECT_NE(tool.err.find("is a directory (use -r)"), std::string::npos) << tool.err;
    // The root exists, so the tree lands inside it as /top, trailing slash or not. /copy does not
    // exist yet, so the next put uses it as the name of the copy.
    ASSERT_EQ(tool({"put", img, dir / "top/", "/", "-r"}), 0) << tool.err;
    ASSERT_EQ(tool({"put", img, dir / "top", "/copy", "-r"}), 0) << tool.err;
    ASSERT_EQ(tool({"ls", img, "-R"}), 0);
    // A subdirectory is listed in full before its parent's next sibling, so /top/sub's files
    // precede those of /copy. Entries copied from one host directory are in name order: empty
    // comes before sub, though sub was made first.
    EXPECT_EQ(tool.out, "d     8192 /top\n"
                        "d     8192 /copy\n"
                        "-     5000 /top/a.txt\n"
                        "d     8192 /top/empty\n"
                        "d     8192 /top/sub\n"
                        "-   110592 /top/sub/b.bin\n"
                        "-        0 /top/sub/zero\n"
                        "-     5000 /copy/a.txt\n"
                        "d     8192 /copy/empty\n"
                        "d     8192 /copy/sub\n"
                        "-   110592 /copy/sub/b.bin\n"
                        "-        0 /copy/sub/zero\n");
    for (const char* p : {"/top/sub/b.bin", "/copy/sub/b.bin"}) {
        ASSERT_EQ(tool({"get", img, p, dir / "back"}), 0);
        EXPECT_EQ(read_file(dir / "back"), bytes_of(pattern(MAX_FILE_SIZE, 4))) << p;
    }
    ASSERT_EQ(tool({"check", img}), 0) << tool.out;

    // Refusals are found before the first write.
    fs::create_directories(dir / "wide");
    // 17 files are one more than the 16 entries a directory holds.
    for (int i = 0; i < 17; ++i)
        write_file(dir / ("wide/f" + std::to_string(i)), {'x'});
    fs::create_directories(dir / "linked");
    fs::create_symlink("/etc/hostname", dir / "linked/link");
    // 12 files of 108 KiB and the directory's 8 KiB table make 1304 KiB, or 326 blocks, more than
    // the 253 that even the empty image had.
    fs::create_directories(dir / "huge");
    for (int i = 0; i < 12; ++i)
        write_file(dir / ("huge/f" + std::to_string(i)), bytes_of(pattern(MAX_FILE_SIZE)));
    const auto before = read_file(img);
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // /top is there from the first copy. /missing/x is refused because only the last part of the
    // target may be new, as /copy was.
    const Case cases[] = {
        {{"put", img, dir / "top", "/", "-r"}, "exists"},
        {{"put", img, dir / "wide", "/", "-r"}, "at most 16"},
        {{"put", img, dir / "linked", "/", "-r"}, "linked/link: a symbolic link"},
        {{"put", img, dir / "huge", "/", "-r"}, "huge: needs 1304 KiB; "},
        {{"put", img, dir / "top", "/missing/x", "-r"}, "No such file"},
    };
    for (const Case& c : cases) {
        // With -r given last, the third argument is the host tree, which names the case.
        SCOPED_TRACE(c.args[2]);
        EXPECT_EQ(tool(c.args), 1);
        EXPECT_NE(tool.err.find(c.message), std::string::npos) << tool.err;
        EXPECT_EQ(read_file(img), before);
    }
}
