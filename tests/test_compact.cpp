// volume_prep_tool compact: the reachable tree laid out afresh, and nothing lost on the way.
#include "tests/support/test_support.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <sys/stat.h>

#include "rescue/check.h"
#include "tools/commands.h"

using namespace quib_test;
namespace fs = std::filesystem;

namespace {

// What compaction must keep of one entry.
struct Node {
    // Sector numbers are left out of Node on purpose: compaction moves tables and blocks, so they
    // may differ between two equal trees.
    int kind;
    quib_file_id id;
    uint64_t size;
    std::string bytes;  // a file's contents
    // There are 27 data pointers, so bits 0..26 fit. Pointers past the file's end that are 0 count
    // too, which shows whether a block was added or dropped.
    uint32_t holes = 0; // bit k: data pointer k is 0
    // Compares every member, so EXPECT_EQ on two Trees covers paths, kinds, ids, sizes, contents
    // and holes at once.
    bool operator==(const Node&) const = default;
};
using Tree = std::map<std::string, Node>;

// Walks depth first and adds each entry below `dir` under its full path. The root is passed as "",
// so that "" + "/" + "a" gives "/a" and not "//a". A failed ASSERT ends only the current level.
void snapshot_dir(const std::string& dir, Tree& out)
{
    Resolved_Table t;
    ASSERT_EQ(quib_resolve_directory(dir.empty() ? "/" : dir.c_str(), false, false, t), 0) << dir;
    for (const Table_Entry& e : t.table->entries) {
        if (e.entry_kind == ENTRY_EMPTY)
            continue;
        const std::string path = dir + "/" + e.filename;
        // For a directory, `bytes` stays empty and `holes` 0; what it contains shows up as entries
        // of its own.
        Node n{e.entry_kind, e.file_id, e.file_size, {}, 0};
        if (e.entry_kind == ENTRY_DIRECTORY) {
            snapshot_dir(path, out);
        } else {
            for (uint32_t k = 0; k < DATA_POINTERS; ++k)
                n.holes |= (e.data_pointer[k] == 0 ? 1u : 0u) << k;
            quib_file f{};
            ASSERT_EQ(quib_disk_getattr(&f, path.c_str()), 1) << path;
            n.bytes.assign(e.file_size, '\0');
            // The read has to answer the whole size. A short read would leave zeros from the line
            // above that look like file contents.
            ASSERT_EQ(quib_disk_read_data_from_file(&f, static_cast<int>(e.file_size),
                                                    n.bytes.data(), 0),
                      static_cast<int>(e.file_size))
                << path;
        }
        out[path] = n;
    }
}

// Every entry of the loaded image.
Tree snapshot()
{
    Tree tree;
    // The root adds no Node, so an image without entries gives an empty map.
    snapshot_dir("", tree);
    return tree;
}

// Creates, writes, removes and renames entries on the loaded image through the disk
// controller, `steps` times, from a fixed seed. Failures (a full directory, a name taken)
// are part of the churn.
void churn(int steps, unsigned seed)
{
    // The standard fixes mt19937's sequence, and `pick` takes a plain remainder instead of a
    // library distribution, so a seed gives the same steps everywhere.
    std::mt19937 rng(seed);
    // `n` must not be 0, which is why the cases test for empty lists before they pick.
    auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };
    // Index 0 is the root and is neither renamed nor removed. `dirs` and `files` follow the image:
    // they change only after the matching call has succeeded.
    std::vector<std::string> dirs = {""};
    std::vector<std::string> files;
    int serial = 0;
    for (int step = 0; step < steps; ++step) {
        const std::string dir = dirs[pick(dirs.size())];
        // `serial` grows at every step, used or not, so a fresh name does not collide with an
        // earlier one.
        const std::string fresh = dir + "/n" + std::to_string(serial++);
        // Three of the eight values write data, so files grow more often than they shrink or go.
        switch (pick(8)) {
        case 0:
            if (quib_disk_create_entry(fresh.c_str(), ENTRY_DIRECTORY) == 0)
                dirs.push_back(fresh);
            break;
        case 1:
        case 2:
        case 3: { // a new file, or more bytes for an old one, sometimes past a hole
            std::string path = fresh;
            // With files present, half of these steps rewrite an old file. If the creation of a
            // new one fails, the step ends without a write.
            if (!files.empty() && pick(2) == 0)
                path = files[pick(files.size())];
            else if (quib_disk_create_entry(path.c_str(), ENTRY_FILE) == 0)
                files.push_back(path);
            else
                break;
            quib_file f{};
            ASSERT_EQ(quib_disk_getattr(&f, path.c_str()), 1) << path;
            // One write in four starts anywhere up to 105591, the others within the first 9000
            // bytes. Even the highest start lies below the 110592-byte limit.
            const size_t at = pick(4) == 0 ? pick(MAX_FILE_SIZE - 5000) : pick(9000);
            const std::string bytes = pattern(1 + pick(pick(6) == 0 ? 40000 : 3000), serial);
            // The result is ignored, since a long write near the limit is cut short: from 105591
            // only 5001 bytes fit.
            quib_disk_write_data_to_file(&f, static_cast<int>(bytes.size()), bytes.data(), at);
            break;
        }
        case 4: { // shrink a file
            if (files.empty())
                break;
            quib_file f{};
            ASSERT_EQ(quib_disk_getattr(&f, files[pick(files.size())].c_str()), 1);
            quib_disk_truncate_file(&f, static_cast<off_t>(f.size / 2));
            break;
        }
        case 5: { // remove a file
            if (files.empty())
                break;
            const size_t i = pick(files.size());
            quib_file f{};
            ASSERT_EQ(quib_disk_getattr(&f, files[i].c_str()), 1);
            ASSERT_EQ(quib_disk_delete_entry(&f), 1);
            files.erase(files.begin() + static_cast<long>(i));
            break;
        }
        case 6: { // move a file elsewhere
            if (files.empty())
                break;
            const size_t i = pick(files.size());
            // The target may lie in another directory. If that one is full, the file keeps its old
            // path in the list.
            if (quib_disk_rename_file(files[i].c_str(), fresh.c_str()) == 0)
                files[i] = fresh;
            break;
        }
        case 7: { // rename a directory in place (its subtree moves with it), or remove it
            if (dirs.size() < 2)
                break;
            // Gives 1 to size - 1, which skips the root.
            const size_t i = 1 + pick(dirs.size() - 1);
            // A copy is needed: `moved` rewrites dirs[i] in the loop below while `old` is still
            // being compared with later paths.
            const std::string old = dirs[i];
            // Keeps the parent: "/n3/n5" becomes "/n3/r17", and "/n3" becomes "/r17", because the
            // part before its only slash is empty.
            const std::string renamed = old.substr(0, old.rfind('/')) + "/r" + std::to_string(serial);
            // Tried one time in three. A removal that fails falls through to the rename.
            if (pick(3) == 0 && quib_disk_delete_directory(old.c_str()) == 0) {
                dirs.erase(dirs.begin() + static_cast<long>(i));
                break;
            }
            if (quib_disk_rename_file(old.c_str(), renamed.c_str()) != 0)
                break;
            auto moved = [&](std::string& p) {
                // The slash in the prefix keeps siblings apart: renaming "/n1" changes "/n1/n4"
                // but not "/n10". The directory itself has no slash behind its name, hence the
                // second test.
                if (p.compare(0, old.size() + 1, old + "/") == 0 || p == old)
                    p = renamed + p.substr(old.size());
            };
            for (std::string& d : dirs)
                moved(d);
            for (std::string& f : files)
                moved(f);
            break;
        }
        }
    }
}

struct Tool_Run {
    int status;
    std::string out, err;
};

// Runs `volume_prep_tool compact IMAGE` in this process.
Tool_Run compact_here(const std::string& image)
{
    testing::internal::CaptureStderr();
    Tool_Run run{};
    run.out = capture_stdout([&] { run.status = command_compact(image); });
    run.err = testing::internal::GetCapturedStderr();
    return run;
}

bool all_zero(const std::vector<char>& bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
}

ino_t inode_of(const std::string& path)
{
    // Answers 0 when stat fails. The inode tells a file left in place from one replaced by a new
    // file with equal bytes.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class Compact : public testing::Test {
protected:
    void SetUp() override { quib_print_table_index = false; }
    void TearDown() override { reset_controller(); }
    Temp_Dir dir;
    // Declared after `dir` because members are initialised in that order and the path is built
    // from it.
    const std::string img = dir / "k.img";
};

} // namespace

TEST_F(Compact, AfterHeavyChurnKeepsEveryEntryAndGivesSpaceBack)
{
    for (const char kind : {'1', '2'}) {
        SCOPED_TRACE(std::string("kind ") + kind);
        format_and_load(img, kind, 16);
        // Kept in a local, since p_control is filled anew by each load.
        const uint64_t fsci_sector = p_control.fsci_sector;
        // Boot code, the gap and whatever lies behind the partition are kept byte for byte.
        const std::string boot = pattern(VBR_AREA_SECTORS * SECTOR_SIZE - 1000, 7);
        // The pattern starts 600 bytes into the area in front of the control sector and, being
        // 1000 bytes shorter than that area, ends 400 bytes before it.
        write_bytes(img, (fsci_sector - VBR_AREA_SECTORS) * SECTOR_SIZE + 600, boot.data(),
                    boot.size());
        const std::string tail = pattern(3000, 9);
        // Starts right at the 16 MiB end and makes the file 3000 bytes longer, a length that is no
        // multiple of a sector.
        write_bytes(img, uint64_t{16} << 20, tail.data(), tail.size());
        // The bytes above went into the file past the controller, so the image is loaded again
        // before the churn.
        ASSERT_EQ(open_and_load(img), 1);
        churn(600, kind);
        const Tree before = snapshot();
        const FSCI fsci_before = p_control.fsci;
        // Guards the test itself: a churn that left almost nothing would prove little.
        ASSERT_GT(before.size(), 20u);
        ::chmod(img.c_str(), 0640);
        const auto front_before = read_bytes(img, 0, fsci_sector * SECTOR_SIZE);
        const auto file_size = fs::file_size(img);
        reset_controller();

        const Tool_Run run = compact_here(img);
        ASSERT_EQ(run.status, 0) << run.err;

        ASSERT_EQ(open_and_load(img), 1);
        EXPECT_EQ(snapshot(), before) << "names, ids, kinds, sizes, contents and holes stay";
        Check_Report report;
        EXPECT_EQ(quib_disk_check(report), 0) << testing::PrintToString(report.problems);
        // Only the reachable tables and blocks stay allocated, right behind the master table.
        const FSCI& after = p_control.fsci;
        // With make_tree's tree from the check tests this would be 4097 + 16 + 1 * 16 + 3 * 8 =
        // 4153. Any gap or left-over block makes the left side larger.
        EXPECT_EQ(after.next_free_sector, after.master_table_index + TABLE_SECTORS +
                                              (report.tables - 1) * TABLE_SECTORS +
                                              report.blocks * BLOCK_SECTORS);
        EXPECT_LT(after.next_free_sector, fsci_before.next_free_sector);
        EXPECT_EQ(run.out, img + ": next free sector " +
                               std::to_string(fsci_before.next_free_sector) + " -> " +
                               std::to_string(after.next_free_sector) + ", " +
                               std::to_string(fsci_before.next_free_sector -
                                              after.next_free_sector) +
                               " sectors given back\n");
        // The control sector changes in next_free_sector only; all in front of it not at all.
        FSCI expected = fsci_before;
        // Copies the old control sector and changes one field, so the comparison of all bytes also
        // catches a change in fields not named here.
        expected.next_free_sector = after.next_free_sector;
        EXPECT_EQ(std::memcmp(&after, &expected, sizeof expected), 0);
        EXPECT_EQ(p_control.fsci_sector, fsci_sector);
        EXPECT_EQ(read_bytes(img, 0, fsci_sector * SECTOR_SIZE), front_before);
        EXPECT_EQ(fs::file_size(img), file_size);
        EXPECT_EQ(read_bytes(img, uint64_t{16} << 20, tail.size()),
                  std::vector<char>(tail.begin(), tail.end()));
        // last_sector_index_on_partition is the first sector behind the partition, so the
        // difference is the exact length of the free area.
        EXPECT_TRUE(all_zero(read_bytes(img, after.next_free_sector * SECTOR_SIZE,
                                        (after.last_sector_index_on_partition -
                                         after.next_free_sector) * SECTOR_SIZE)))
            << "the free area reads as zeros";
        // This is the 0640 set above. A replacement file has to be given it explicitly.
        EXPECT_EQ(fs::status(img).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1)
            << "no temporary file is left";

        // `after` refers to p_control, which the reset below and the next load change, so the
        // number is copied.
        const uint64_t next_free = after.next_free_sector;

        // A second run finds nothing to do and leaves the very same file.
        reset_controller();
        const auto compacted = read_file(img);
        const ino_t inode = inode_of(img);
        const Tool_Run again = compact_here(img);
        ASSERT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(again.out, img + ": already compact, next free sector " +
                                 std::to_string(next_free) + "\n");
        EXPECT_EQ(read_file(img), compacted);
        // Equal bytes alone would also fit a needless rewrite into a new file; the same inode
        // rules that out.
        EXPECT_EQ(inode_of(img), inode);

        // The image still works: new entries go behind the compacted tree.
        ASSERT_EQ(open_and_load(img), 1);
        ASSERT_EQ(quib_disk_create_entry("/after", ENTRY_FILE), 0);
        quib_file f{};
        ASSERT_EQ(quib_disk_getattr(&f, "/after"), 1);
        // A new file's first block comes from the next free sector, so this shows that the stored
        // counter is really used.
        EXPECT_EQ(f.data_pointer[0], next_free);
    }
}

TEST_F(Compact, EmptyAndFreshImages)
{
    // A fresh image is compact already; one whose only entries were removed gives all back.
    format_and_load(img, '1', 4);
    reset_controller();
    Tool_Run run = compact_here(img);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("already compact"), std::string::npos) << run.out;

    ASSERT_EQ(open_and_load(img), 1);
    ASSERT_EQ(quib_disk_create_entry("/d", ENTRY_DIRECTORY), 0);
    ASSERT_EQ(quib_disk_create_entry("/d/f", ENTRY_FILE), 0);
    quib_file f{};
    ASSERT_EQ(quib_disk_getattr(&f, "/d/f"), 1);
    // The file goes first so that /d is empty when it is removed.
    ASSERT_EQ(quib_disk_delete_entry(&f), 1);
    ASSERT_EQ(quib_disk_delete_directory("/d"), 0);
    const FSCI fsci = p_control.fsci;
    reset_controller();
    run = compact_here(img);
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(open_and_load(img), 1);
    // Only the master table is left: with the 4 MiB layout, 4097 + 16 = 4113.
    EXPECT_EQ(p_control.fsci.next_free_sector, fsci.master_table_index + TABLE_SECTORS);
    EXPECT_EQ(p_control.fsci.next_uniqe_id, fsci.next_uniqe_id) << "ids are never reused";
    EXPECT_TRUE(snapshot().empty());
}

TEST_F(Compact, RefusesADamagedImageAndChangesNothing)
{
    struct Case {
        const char* name;
        void (*damage)();
    };
    const Case cases[] = {
        {"a block shared by two files",
         [] {
             quib_file a{}, b{};
             ASSERT_EQ(quib_disk_getattr(&a, "/a"), 1);
             ASSERT_EQ(quib_disk_getattr(&b, "/d/b"), 1);
             // Both entries now name one block. Laying it out twice would silently split what the
             // image shares.
             b.data_pointer[0] = a.data_pointer[0];
             ASSERT_EQ(save_modified_file_information(&b), 0);
         }},
        {"a block behind the allocated area",
         [] {
             quib_file a{};
             ASSERT_EQ(quib_disk_getattr(&a, "/a"), 1);
             // /a has only its first block, so slot 3 is free to take a pointer 64 sectors past
             // the allocated area.
             a.data_pointer[3] = p_control.fsci.next_free_sector + 64;
             ASSERT_EQ(save_modified_file_information(&a), 0);
         }},
        {"a directory table over the master table",
         [] {
             quib_file d{};
             ASSERT_EQ(quib_disk_getattr(&d, "/d"), 1);
             Table_Entry e = read_entry_from_image(d.table_entry_sector_index);
             // /d then leads back to the root, so a walk that does not notice would not end.
             e.data_pointer[0] = p_control.fsci.master_table_index;
             ASSERT_EQ(write_data_to_disk(d.table_entry_sector_index, 1, &e), 512);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        format_and_load(img, '1', 4);
        ASSERT_EQ(quib_disk_create_entry("/a", ENTRY_FILE), 0);
        ASSERT_EQ(quib_disk_create_entry("/d", ENTRY_DIRECTORY), 0);
        ASSERT_EQ(quib_disk_create_entry("/d/b", ENTRY_FILE), 0);
        // Created and removed to leave a block to give back; without it, an unchanged image could
        // simply mean there was nothing to do.
        ASSERT_EQ(quib_disk_create_entry("/gone", ENTRY_FILE), 0);
        quib_file gone{};
        ASSERT_EQ(quib_disk_getattr(&gone, "/gone"), 1);
        ASSERT_EQ(quib_disk_delete_entry(&gone), 1);
        c.damage();
        reset_controller();
        const auto before = read_file(img);

        const Tool_Run run = compact_here(img);
        EXPECT_EQ(run.status, 1);
        // rfind with position 0 matches only at the start, so this is a prefix test.
        EXPECT_EQ(run.err.rfind("volume_prep_tool: " + img + ": damaged", 0), 0u) << run.err;
        EXPECT_NE(run.err.find("volume_prep_tool check --repair " + img + "`"), std::string::npos)
            << run.err;
        EXPECT_EQ(read_file(img), before);
        // The refusal must leave no temporary file beside the image either.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1);
    }
}

// A compaction killed at any point (the tool's test hook stops it with SIGKILL after k steps)
// leaves the image byte-identical; its left-over temporary file does not stop the next run,
// which ends with the same image as one never interrupted.
TEST_F(Compact, KilledMidwayLeavesTheImageIntact)
{
    format_and_load(img, '2', 4);
    churn(120, 3);
    reset_controller();
    const auto before = read_file(img);
    const std::string reference = dir / "reference.img";
    fs::copy_file(img, reference);
    // Run on a copy and without the hook, this gives the image that the interrupted runs must end
    // with.
    ASSERT_EQ(run_program({tool_binary(), "compact", reference}, dir.path()), 0);

    int k = 1;
    for (;; ++k) {
        // Keeps a hook that fires on every run from looping for ever.
        ASSERT_LT(k, 200) << "the compaction never ran to its end";
        ::setenv("QUIB_COMPACT_KILL_AFTER", std::to_string(k).c_str(), 1);
        const int status =
            run_program({tool_binary(), "compact", img}, dir.path(), "/dev/null", dir / "err");
        ::unsetenv("QUIB_COMPACT_KILL_AFTER");
        // The run had fewer than k steps, so the hook did not fire. This run started among the
        // remains of the killed ones and is the one compared with the reference.
        if (status == 0)
            break;
        // -1 stands for a child ended by a signal. Any other status means that the tool gave up by
        // itself, and its messages are shown.
        ASSERT_EQ(status, -1) << "step " << k << ": " << slurp(dir / "err");
        ASSERT_EQ(read_file(img), before) << "killed after step " << k;
    }
    // k is the first run that finished, so at least 10 runs before it were killed.
    EXPECT_GT(k, 10) << "the run was interrupted at every step of the layout";
    EXPECT_EQ(read_file(img), read_file(reference));
    fs::remove(reference);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 2) << "image and err only";
}

TEST_F(Compact, ThroughASymbolicLinkReplacesTheImageNotTheLink)
{
    format_and_load(img, '1', 4);
    churn(40, 5);
    const Tree before = snapshot();
    const uint64_t next_before = p_control.fsci.next_free_sector;
    reset_controller();
    const std::string link = dir / "link.img";
    fs::create_symlink(img, link);

    const Tool_Run run = compact_here(link);
    ASSERT_EQ(run.status, 0) << run.err;
    // Renaming the new image onto the given path would have put a plain file in the link's place.
    EXPECT_TRUE(fs::is_symlink(link));
    ASSERT_EQ(open_and_load(img), 1);
    // Shows that the image behind the link was really rewritten and not found compact already.
    EXPECT_LT(p_control.fsci.next_free_sector, next_before);
    EXPECT_EQ(snapshot(), before);
}

TEST_F(Compact, RefusesAnImageWithSeveralNames)
{
    format_and_load(img, '1', 4);
    churn(20, 6);
    reset_controller();
    // Replacing the image by a new file would leave this second name on the old contents, so the
    // command has to refuse.
    fs::create_hard_link(img, dir / "other.img");
    const auto before = read_file(img);
    const Tool_Run run = compact_here(img);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("hard links"), std::string::npos) << run.err;
    EXPECT_EQ(read_file(img), before);
}
