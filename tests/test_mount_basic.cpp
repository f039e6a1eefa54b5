// The mount program end to end: empty root, an image that holds a tree, refused images.
#include "tests/support/test_support.h"

#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sys/stat.h>

using namespace quib_test;

namespace {

std::vector<std::string> list_dir(const std::string& path)
{
    std::vector<std::string> names;
    DIR* d = opendir(path.c_str());
    if (!d)
        return names;
    while (dirent* e = readdir(d))
        names.push_back(e->d_name);
    closedir(d);
    return names;
}

// Builds dir/Korvel.img holding /readme (13 bytes), /docs/a.txt (5000 bytes), /docs/sub/ and
// /empty/, through the disk controller, then closes it.
void make_tree_image(const Temp_Dir& dir, char kind)
{
    format_and_load(dir / "Korvel.img", kind, 4);
    ASSERT_EQ(quib_disk_create_entry("/readme", ENTRY_FILE), 0);
    ASSERT_EQ(quib_disk_create_entry("/docs", ENTRY_DIRECTORY), 0);
    ASSERT_EQ(quib_disk_create_entry("/docs/a.txt", ENTRY_FILE), 0);
    ASSERT_EQ(quib_disk_create_entry("/docs/sub", ENTRY_DIRECTORY), 0);
    ASSERT_EQ(quib_disk_create_entry("/empty", ENTRY_DIRECTORY), 0);
    auto write_file_text = [](const char* path, const std::string& text) {
        quib_file f{};
        ASSERT_EQ(quib_disk_getattr(&f, path), 1);
        ASSERT_EQ(quib_disk_write_data_to_file(&f, static_cast<int>(text.size()), text.data(), 0),
                  static_cast<int>(text.size()));
    };
    capture_stdout([&] {
        write_file_text("/readme", "Korvel disk\n\n");
        write_file_text("/docs/a.txt", std::string(5000, 'k'));
    });
    reset_controller();
}

} // namespace

TEST(MountBasic, FormattedImageShowsAnEmptyRoot)
{
    for (const char* kind : {"disk", "partition"}) {
        SCOPED_TRACE(kind);
        Temp_Dir dir;
        ASSERT_EQ(run_program({tool_binary(), "format", dir / "Korvel.img", "--kind", kind},
                              dir.path()),
                  0);
        Mounted_Image m(dir.path());
        ASSERT_TRUE(m.mount());
        auto names = list_dir(m.mnt());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{".", ".."}));
        struct stat st {};
        ASSERT_EQ(stat(m.mnt().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFDIR | 0755));
        EXPECT_EQ(st.st_nlink, 2u);
        EXPECT_EQ(m.unmount(), 0);
    }
}

TEST(MountBasic, ImageWithFilesAndDirectoriesIsListedWithKindsAndSizes)
{
    for (char kind : {'1', '2'}) {
        SCOPED_TRACE(kind);
        Temp_Dir dir;
        make_tree_image(dir, kind);
        Mounted_Image m(dir.path());
        ASSERT_TRUE(m.mount());

        struct Expect {
            std::string path;
            mode_t mode;
            off_t size;
        };
        const Expect table[] = {
            {"readme", S_IFREG | 0777, 13},
            {"docs", S_IFDIR | 0755, 8192},
            {"docs/a.txt", S_IFREG | 0777, 5000},
            {"docs/sub", S_IFDIR | 0755, 8192},
            {"empty", S_IFDIR | 0755, 8192},
        };
        for (const Expect& e : table) {
            SCOPED_TRACE(e.path);
            struct stat st {};
            ASSERT_EQ(stat((m / e.path).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode, e.mode);
            EXPECT_EQ(st.st_size, e.size);
            EXPECT_EQ(st.st_uid, getuid());
        }
        EXPECT_EQ(list_dir(m.mnt()), (std::vector<std::string>{".", "..", "readme", "docs", "empty"}));
        EXPECT_EQ(list_dir(m / "docs"), (std::vector<std::string>{".", "..", "a.txt", "sub"}));
        EXPECT_EQ(list_dir(m / "empty"), (std::vector<std::string>{".", ".."}));
        EXPECT_EQ(slurp(m / "readme"), "Korvel disk\n\n");
        EXPECT_EQ(slurp(m / "docs/a.txt"), std::string(5000, 'k'));
        struct stat st {};
        EXPECT_EQ(stat((m / "docs/missing").c_str(), &st), -1);
        EXPECT_EQ(errno, ENOENT);
        EXPECT_EQ(stat((m / "readme/x").c_str(), &st), -1);
        EXPECT_EQ(errno, ENOTDIR);
        EXPECT_EQ(m.unmount(), 0);
        // The lookups printed their table lines on standard output.
        EXPECT_NE(slurp(dir / "quibfs.out").find("Table index: "), std::string::npos);
    }
}

// The lookup's lines reach a file on standard output in the order printed while the daemon
// runs: a request that prints a few lines, far fewer than fill a buffer, shows them soon
// after, with no later request and no unmount to push them out.
TEST(MountBasic, TableLinesReachAFileWhileTheMountIsIdle)
{
    Temp_Dir dir;
    make_tree_image(dir, '1');
    Mounted_Image m(dir.path());
    ASSERT_TRUE(m.mount());
    struct stat st {};
    ASSERT_EQ(stat((m / "docs/a.txt").c_str(), &st), 0);
    // The lookup of docs/a.txt reads the master table (sector 4097), then docs's table.
    const std::string master = "Table index: 4097 \nTable index: ";
    std::string out;
    for (int i = 0; i < 500 && out.find(master) == std::string::npos; ++i) {
        usleep(10 * 1000);
        out = slurp(dir / "quibfs.out");
    }
    EXPECT_NE(out.find(master), std::string::npos) << "after 5 s: \"" << out << "\"";
    EXPECT_EQ(m.unmount(), 0);
    const std::string all = slurp(dir / "quibfs.out");
    EXPECT_EQ(all.substr(0, out.size()), out) << "lines written out were not kept in order";
}

TEST(MountBasic, RefusedImagesExitWithStatusOne)
{
    struct Case {
        const char* name;
        void (*prepare)(const Temp_Dir&);
        const char* expected_stdout;
        const char* expected_stderr;
    };
    const Case cases[] = {
        // Given one argument only, the refusal says that it served as the mount point.
        {"no image", [](const Temp_Dir&) {}, "",
         "Korvel.img: No such file or directory (given one argument, quibfs takes it as "
         "MOUNTPOINT"},
        {"MBR without a type-0x18 partition",
         [](const Temp_Dir& d) {
             std::vector<char> image(1 << 20, 0);
             image[510] = 0x55;
             image[511] = static_cast<char>(0xAA);
             image[446 + 4] = 0x83;
             write_file(d / "Korvel.img", image);
         },
         "[ERROR] - Correct file format not found \n", ""},
        {"image shorter than one sector",
         [](const Temp_Dir& d) { write_file(d / "Korvel.img", std::vector<char>(100, 1)); }, "",
         "Korvel.img"},
        {"partition image cut before its control sector",
         [](const Temp_Dir& d) { write_file(d / "Korvel.img", std::vector<char>(1 << 20, 0)); },
         "", "not a QUIB image: the file holds 1048576 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Temp_Dir dir;
        c.prepare(dir);
        std::filesystem::create_directories(dir / "mnt");
        const int status = run_program({quibfs_binary(), "-f", dir / "mnt"}, dir.path(),
                                       dir / "out", dir / "err", 20);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(slurp(dir / "out"), c.expected_stdout);
        const std::string err = slurp(dir / "err");
        EXPECT_NE(err.find(c.expected_stderr), std::string::npos) << err;
        if (*c.expected_stderr) {
            EXPECT_EQ(err.rfind("quibfs: ", 0), 0u) << err;
        }
    }
}

// A read-write mount refuses an image on which a check finds damage, with the way out in its
// message (names from the image escaped); -o ro serves the same image. What a check only warns
// about (handed-out space nothing uses, a name left in a free slot) does not block.
TEST(MountBasic, ReadWriteMountRefusesDamageThatCheckFinds)
{
    const std::string hostile = "/docs/\x1b]2;owned\x07\x1b[31m";
    struct Case {
        const char* what;
        std::function<void()> harm; // on the loaded image
        bool refused;
        const char* damaged = nullptr; // a name listed under -o ro whose stat and open answer EIO
    };
    const Case cases[] = {
        // Writes to the file would land in the directory's entries.
        {"a file's block over a directory table",
         [&] {
             quib_file a{}, d{};
             ASSERT_EQ(quib_disk_getattr(&a, "/docs/a.txt"), 1);
             ASSERT_EQ(quib_disk_getattr(&d, hostile.c_str()), 1);
             a.data_pointer[0] = d.data_pointer[0];
             ASSERT_EQ(save_modified_file_information(&a), 0);
         },
         true},
        {"an id above the next id",
         [&] {
             FSCI f = p_control.fsci;
             f.next_uniqe_id = 2;
             ASSERT_EQ(write_data_to_disk(p_control.fsci_sector, 1, &f), int{SECTOR_SIZE});
         },
         true},
        // A size no file can have, beyond what an off_t holds.
        {"a file size of 2^63",
         [&] {
             quib_file a{};
             ASSERT_EQ(quib_disk_getattr(&a, "/docs/a.txt"), 1);
             a.size = uint64_t{1} << 63;
             ASSERT_EQ(save_modified_file_information(&a), 0);
         },
         true},
        // The tree lies where it always does: -o ro serves it, nothing writes through the field.
        {"a master_table_index four sectors on",
         [&] {
             FSCI f = p_control.fsci;
             f.master_table_index += 4;
             ASSERT_EQ(write_data_to_disk(p_control.fsci_sector, 1, &f), int{SECTOR_SIZE});
         },
         true},
        {"an entry of unknown kind",
         [&] { put_entry(p_control.fsci.master_table_index, 9, "odd", static_cast<Table_Entry_Kind>(7)); },
         true, "odd"},
        // Refused by the load already, before any check.
        {"the image cut short",
         [&] { ASSERT_EQ(disk->resize(static_cast<uint64_t>(disk->size()) - (1 << 20)), 0); },
         true},
        {"unreachable space and a named free slot",
         [&] {
             p_control.fsci.next_free_sector += 2 * BLOCK_SECTORS;
             ASSERT_EQ(write_data_to_disk(p_control.fsci_sector, 1, &p_control.fsci),
                       int{SECTOR_SIZE});
             put_entry(p_control.fsci.master_table_index, 15, "left", ENTRY_EMPTY);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Temp_Dir dir;
        make_tree_image(dir, '1');
        ASSERT_EQ(open_and_load(dir / "Korvel.img"), 1);
        capture_stdout([&] {
            ASSERT_EQ(quib_disk_create_entry(hostile.c_str(), ENTRY_DIRECTORY), 0);
            c.harm();
        });
        reset_controller();
        const std::vector<char> before = read_file(dir / "Korvel.img");

        std::filesystem::create_directories(dir / "mnt");
        if (c.refused) {
            EXPECT_EQ(run_program({quibfs_binary(), "-f", dir / "mnt"}, dir.path(), dir / "out",
                                  dir / "err", 20),
                      1);
            const std::string err = slurp(dir / "err");
            EXPECT_EQ(err.rfind("quibfs: Korvel.img: damaged: ", 0), 0u) << err;
            EXPECT_NE(err.find(". Mount it read-only with -o ro, or mend it first with "
                               "`volume_prep_tool check --repair Korvel.img`\n"),
                      std::string::npos)
                << err;
            EXPECT_EQ(err.find('\x1b'), std::string::npos) << "an escape byte reached stderr";
            EXPECT_EQ(read_file(dir / "Korvel.img"), before) << "a refused mount wrote";
        }
        Mounted_Image m(dir.path(), c.refused ? std::vector<std::string>{"-o", "ro"}
                                              : std::vector<std::string>{});
        ASSERT_TRUE(m.mount());
        EXPECT_EQ(slurp(m / "readme"), "Korvel disk\n\n");
        // Every file stays reachable, its size shown as at most what a read gives.
        struct stat st {};
        EXPECT_EQ(::stat((m / "docs/a.txt").c_str(), &st), 0) << std::strerror(errno);
        EXPECT_LE(static_cast<uint64_t>(st.st_size), MAX_FILE_SIZE);
        if (c.damaged) {
            const std::vector<std::string> names = list_dir(m.mnt());
            EXPECT_NE(std::find(names.begin(), names.end(), c.damaged), names.end());
            errno = 0;
            EXPECT_EQ(::stat((m / c.damaged).c_str(), &st), -1);
            EXPECT_EQ(errno, EIO);
            errno = 0;
            EXPECT_EQ(::open((m / c.damaged).c_str(), O_RDONLY), -1);
            EXPECT_EQ(errno, EIO);
        }
        EXPECT_EQ(m.unmount(), 0);
        EXPECT_EQ(read_file(dir / "Korvel.img"), before) << "reading wrote";
    }
}
