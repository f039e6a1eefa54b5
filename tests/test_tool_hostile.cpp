// Damaged images through every command of volume_prep_tool: each answers an error or a correct
// result, never crashes, hangs or trips a sanitizer, and writes nothing outside the allocated
// area. One table of damage kinds (those the damaged-image test makes at random, here each by
// name) and one table of commands; a command that lands is one more row.
#include "tests/support/test_support.h"

#include <cstring>
#include <filesystem>
#include <functional>

using namespace quib_test;

namespace {

// Builds one sound image in memory, then crosses a table of damage kinds with a table of commands.
// For each pair a freshly damaged copy goes to disk, the tool runs on it as a separate process,
// and its exit status, output and the bytes left in the image are judged. The base image comes
// with a Layout of sector numbers, so a damage function can hit one chosen record without parsing
// anything. The flags of a damage kind say what the check must report and whether /d/x must still
// read right; the Effect of a command says which bytes may differ afterwards.
constexpr quib_sector_offset FSCI_SECTOR = 2048; // a partition image
// Byte position of the control sector: 2048 * 512 = 1048576. The image vectors are indexed in
// bytes, while the stored fields and Layout count sectors.
constexpr size_t FSCI_POS = FSCI_SECTOR * 512;

// Where the records of the base image lie.
struct Layout {
    // base_image fills this struct by position, so a changed member order must be matched there;
    // the members share one type and the compiler would accept a mix-up.
    quib_sector_offset a, d, dx, de; // entries' own sectors
    quib_sector_offset table_d, table_de, block_a0, block_dx1;
};

// What a damage kind does to the image bytes.
using Damage = std::function<void(std::vector<char>&, const Layout&)>;

// Overwrites 8 bytes in host byte order, through memcpy because the position need not be aligned
// for a uint64_t. Nothing checks the range: position + 8 must lie within the image.
void set_u64(std::vector<char>& image, uint64_t position, uint64_t value)
{
    std::memcpy(image.data() + position, &value, 8);
}

uint64_t get_u64(const std::vector<char>& image, uint64_t position)
{
    uint64_t value;
    std::memcpy(&value, image.data() + position, 8);
    return value;
}

// Turns an entry's sector and a field offset into a byte position; sector 2049 with offset 0 gives
// 1049088. The name is at offset 0 of an entry, which is why the name damages below write straight
// to sector * 512.
uint64_t entry_field(quib_sector_offset entry, size_t offset) { return entry * 512 + offset; }

constexpr size_t SIZE = offsetof(Table_Entry, file_size);
constexpr size_t KIND = offsetof(Table_Entry, entry_kind);
constexpr size_t OWN = offsetof(Table_Entry, table_entry_sector_index);
// Offset of the first pointer only. For a directory that pointer is the sector of its table, for a
// file the sector of its first block.
constexpr size_t POINTER = offsetof(Table_Entry, data_pointer);

struct Damage_Kind {
    const char* name;
    Damage damage;
    bool damaged;   // the check must report damage (false: the check passes, maybe warning)
    // Binds only when the command succeeds: an error is accepted too, except on the undamaged
    // image. Damage to /a or /d/e can leave this true, as neither lies on the way to /d/x.
    bool dx_intact; // /d/x and the way to it are untouched: copying it out gives its bytes
};

// The list is built on the first call and lives until the program ends, so the returned reference
// stays valid.
const std::vector<Damage_Kind>& damage_kinds()
{
    // Makes a damage that overwrites one 8-byte control sector field. The inner lambda must
    // capture by copy, since it runs long after the offset and value passed here are gone.
    auto fsci = [](size_t offset, uint64_t value) {
        return [=](std::vector<char>& i, const Layout&) { set_u64(i, FSCI_POS + offset, value); };
    };
    // The value UINT64_MAX - 7 is 2^64 - 8, chosen so that sums wrap: adding the 16 sectors of a
    // table gives 8, which a plain "start + length <= end" test would accept. The last kind keeps
    // 17 sectors from the control sector on, that is 2048 and the master table at 2049 to 2064, so
    // the entries there point at sectors that no longer exist.
    static const std::vector<Damage_Kind> kinds = {
        {"none", [](std::vector<char>&, const Layout&) {}, false, true},
        {"master table at sector 0", fsci(offsetof(FSCI, master_table_index), 0), true, false},
        {"master table past the end", fsci(offsetof(FSCI, master_table_index), UINT64_MAX - 7), true, false},
        {"next free sector at 2^64-1", fsci(offsetof(FSCI, next_free_sector), UINT64_MAX), true, true},
        {"next free sector below the tree",
         [](std::vector<char>& i, const Layout& l) {
             // Ends the allocated area exactly where the table of /d begins, so that table and
             // what was allocated after it count as unallocated.
             set_u64(i, FSCI_POS + offsetof(FSCI, next_free_sector), l.table_d);
         },
         true, false},
        {"partition end past the image", fsci(offsetof(FSCI, last_sector_index_on_partition), 1u << 20), true, true},
        // Above every id in use, so sound; only creations must be refused.
        {"next id at 2^64-1", fsci(offsetof(FSCI, next_uniqe_id), UINT64_MAX), false, true},
        {"directory table past the end",
         [](std::vector<char>& i, const Layout& l) { set_u64(i, entry_field(l.d, POINTER), UINT64_MAX - 7); },
         true, false},
        {"directory table on the control sector",
         [](std::vector<char>& i, const Layout& l) { set_u64(i, entry_field(l.d, POINTER), FSCI_SECTOR); },
         true, false},
        {"directory table of its parent (a cycle)",
         [](std::vector<char>& i, const Layout& l) { set_u64(i, entry_field(l.de, POINTER), l.table_d); },
         true, true},
        {"data block on the master table",
         [](std::vector<char>& i, const Layout& l) { set_u64(i, entry_field(l.dx, POINTER), FSCI_SECTOR + 1); },
         true, false},
        {"data block shared by two files",
         [](std::vector<char>& i, const Layout& l) { set_u64(i, entry_field(l.a, POINTER), l.block_dx1); },
         true, true},
        {"file size 2^40",
         [](std::vector<char>& i, const Layout& l) { set_u64(i, entry_field(l.dx, SIZE), uint64_t{1} << 40); },
         true, false},
        {"unknown entry kind",
         [](std::vector<char>& i, const Layout& l) { i[entry_field(l.a, KIND)] = 7; }, true, true},
        {"name without its NUL",
         [](std::vector<char>& i, const Layout& l) { std::memset(i.data() + l.a * 512, 'N', NAME_FIELD); },
         true, true},
        {"name \".\"",
         [](std::vector<char>& i, const Layout& l) { std::strcpy(i.data() + l.a * 512, "."); }, true, true},
        {"name holding '/'",
         [](std::vector<char>& i, const Layout& l) { std::strcpy(i.data() + l.a * 512, "d/x"); }, true, true},
        {"the same name twice",
         [](std::vector<char>& i, const Layout& l) { std::strcpy(i.data() + l.de * 512, "x"); }, true, true},
        {"free slot that keeps its name",
         [](std::vector<char>& i, const Layout& l) { i[entry_field(l.a, KIND)] = ENTRY_EMPTY; }, false, true},
        {"entry recording another sector as its own",
         [](std::vector<char>& i, const Layout& l) { set_u64(i, entry_field(l.a, OWN), 5); }, true, true},
        {"boot record without a partition of this format",
         [](std::vector<char>& i, const Layout&) {
             // 0x55 0xAA at bytes 510 and 511 is the signature of a boot record; without it the
             // partition entries written below would mean nothing.
             i[510] = 0x55;
             i[511] = static_cast<char>(0xAA);
             // The four partition entries start at byte 446 and take 16 bytes each, with the type
             // in byte 4: positions 450, 466, 482 and 498.
             for (size_t p = 0; p < 4; ++p)
                 i[446 + 16 * p + 4] = 0x07;
         },
         true, false},
        {"image cut behind the master table",
         [](std::vector<char>& i, const Layout&) { i.resize(FSCI_POS + 17 * 512); }, true, false},
    };
    return kinds;
}

// What a command may change.
enum class Effect {
    // The whole file must stay byte for byte the same, damage included.
    reads,    // nothing
    edits,    // the allocated area and the control sector's counters
    // Unlike an edit, a rewrite may also change the size of the image.
    rewrites, // anything behind the control sector (compaction, repair); when it succeeds,
              // the image checks clean afterwards
};

// A placeholder is replaced only when it is the whole argument. Rows do not build on each other,
// because each run starts from a new copy of the image, so their order is free.
struct Command_Row {
    const char* label;
    std::vector<std::string> args; // IMG, HOST, HOSTDIR, OUT, OUTDIR stand for paths
    Effect effect;
};

const std::vector<Command_Row>& command_rows()
{
    // Each row must be able to succeed on the undamaged image: rmdir takes /d/e because it is
    // empty, and mv and mkdir -p work below directories that base_image creates.
    static const std::vector<Command_Row> rows = {
        {"ls", {"ls", "IMG"}, Effect::reads},
        {"ls -R", {"ls", "-R", "IMG"}, Effect::reads},
        {"ls -l /d", {"ls", "-l", "IMG", "/d"}, Effect::reads},
        {"tree", {"tree", "IMG"}, Effect::reads},
        {"cat", {"cat", "IMG", "/d/x"}, Effect::reads},
        {"get", {"get", "IMG", "/d/x", "OUT"}, Effect::reads},
        {"get -r", {"get", "-r", "IMG", "/", "OUTDIR"}, Effect::reads},
        {"info", {"info", "IMG"}, Effect::reads},
        {"check", {"check", "IMG"}, Effect::reads},
        {"put", {"put", "IMG", "HOST", "/d/e/new"}, Effect::edits},
        {"put over a file", {"put", "IMG", "HOST", "/a"}, Effect::edits},
        {"put -r", {"put", "-r", "IMG", "HOSTDIR", "/d/copy"}, Effect::edits},
        {"mkdir -p", {"mkdir", "-p", "IMG", "/d/e/m/n"}, Effect::edits},
        {"rmdir", {"rmdir", "IMG", "/d/e"}, Effect::edits},
        {"mv", {"mv", "IMG", "/a", "/d/e/a2"}, Effect::edits},
        {"rm", {"rm", "IMG", "/a"}, Effect::edits},
        {"rm -r", {"rm", "-r", "IMG", "/d"}, Effect::edits},
        {"compact", {"compact", "IMG"}, Effect::rewrites},
        {"check --repair", {"check", "--repair", "IMG"}, Effect::rewrites},
    };
    return rows;
}

// A 2 MiB partition image holding /a (5000 bytes), /d, /d/x (9000 bytes) and the empty /d/e,
// with non-zero bytes in front of the control sector (as boot records would be).
std::vector<char> base_image(const Temp_Dir& dir, Layout& layout)
{
    const std::string path = dir / "base.img";
    format_and_load(path, '2', 2);
    quiet([&] {
        quib_disk_create_entry("/a", ENTRY_FILE);
        quib_disk_create_entry("/d", ENTRY_DIRECTORY);
        quib_disk_create_entry("/d/x", ENTRY_FILE);
        quib_disk_create_entry("/d/e", ENTRY_DIRECTORY);
        // With blocks of 4096 bytes, /a needs 2 and /d/x needs 3 (4096 + 4096 + 808), so /d/x has
        // a second block for the shared-block damage to point at.
        for (auto [p, size] : {std::pair{"/a", 5000}, std::pair{"/d/x", 9000}}) {
            quib_file f{};
            quib_disk_getattr(&f, p);
            // The size also serves as the second argument of pattern; the test repeats
            // pattern(9000, 9000) to get the expected bytes of /d/x, so both calls must change
            // together.
            const std::string bytes = pattern(static_cast<size_t>(size), size);
            quib_disk_write_data_to_file(&f, size, bytes.data(), 0);
        }
        auto get = [](const char* p) {
            quib_file f{};
            quib_disk_getattr(&f, p);
            return f;
        };
        // The sectors are looked up after all creations and writes, when the tables and blocks
        // have their places.
        const quib_file a = get("/a"), d = get("/d"), dx = get("/d/x"), de = get("/d/e");
        layout = {a.table_entry_sector_index, d.table_entry_sector_index,
                  dx.table_entry_sector_index, de.table_entry_sector_index,
                  d.data_pointer[0], de.data_pointer[0], a.data_pointer[0], dx.data_pointer[1]};
        return 0;
    });
    reset_controller();
    std::vector<char> image = read_file(path);
    const std::string fill = pattern(FSCI_POS, 9);
    // Over an area of zeros, a stray write of zeros would go unnoticed; the fill makes it show.
    std::copy(fill.begin(), fill.end(), image.begin());
    return image;
}

// Searches the program's error output, because the exit status is not enough: by default
// UndefinedBehaviorSanitizer prints "runtime error:" and lets the program go on.
bool sanitizer_report(const std::string& text)
{
    return text.find("AddressSanitizer") != std::string::npos ||
           text.find("LeakSanitizer") != std::string::npos ||
           text.find("runtime error:") != std::string::npos;
}

// Nothing in front of the control sector, nothing in the control sector but its counters,
// nothing at or behind the allocated end changed, and the image kept its size.
void expect_only_allocated_area_written(const std::vector<char>& before,
                                        const std::vector<char>& after)
{
    // Must come first, since the comparisons below walk both vectors with the length of one. A
    // failure here leaves only this function; the caller looks for it with HasFatalFailure.
    ASSERT_EQ(after.size(), before.size()) << "the image changed its size";
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + FSCI_POS, after.begin()))
        << "a write landed in front of the control sector";
    if (before.size() < FSCI_POS + 512)
        return;
    std::vector<char> control_before(before.begin() + FSCI_POS, before.begin() + FSCI_POS + 512);
    std::vector<char> control_after(after.begin() + FSCI_POS, after.begin() + FSCI_POS + 512);
    // Blanks the counters in both copies, so only the other bytes are compared. The range runs
    // from next_free_sector to the end of next_uniqe_id and takes in whatever lies between them.
    for (auto* c : {&control_before, &control_after})
        std::fill(c->begin() + offsetof(FSCI, next_free_sector),
                  c->begin() + offsetof(FSCI, next_uniqe_id) + 8, '\0');
    EXPECT_EQ(control_after, control_before) << "a write landed on the control sector";
    // The end is read from the image after the command, since an edit may move it: sectors it has
    // newly allocated may differ.
    const uint64_t end = get_u64(after, FSCI_POS + offsetof(FSCI, next_free_sector));
    // With an end at or past the image there is nothing behind it to compare. This also keeps end
    // * 512 from overflowing when the field holds 2^64 - 1.
    if (end < after.size() / 512) {
        // An end in front of the control sector would draw that sector into the comparison, where
        // its counters may rightly differ, so the start is never below the sector after it.
        const size_t back = std::max<size_t>(static_cast<size_t>(end * 512), FSCI_POS + 512);
        EXPECT_TRUE(std::equal(after.begin() + back, after.end(), before.begin() + back))
            << "a write landed behind the allocated end (sector " << end << ")";
    }
}

} // namespace

// An EXPECT that fails lets the remaining pairs run, with the trace naming the pair, while a
// failed ASSERT ends the whole test.
TEST(ToolHostile, EveryCommandOnEveryKindOfDamageAnswersSafely)
{
    Temp_Dir dir;
    Layout layout{};
    const std::vector<char> base = base_image(dir, layout);
    const std::string dx_bytes = pattern(9000, 9000);
    const std::string host = dir / "host";
    write_file(host, std::vector<char>(dx_bytes.begin(), dx_bytes.begin() + 3000));
    std::filesystem::create_directories(dir / "hostdir/sub");
    write_file(dir / "hostdir/one", {'1'});
    write_file(dir / "hostdir/sub/two", {'2', '2'});
    const std::string image = dir / "damaged.img";

    for (const Damage_Kind& kind : damage_kinds()) {
        std::vector<char> damaged = base;
        kind.damage(damaged, layout);
        for (const Command_Row& row : command_rows()) {
            SCOPED_TRACE(std::string(row.label) + " on an image with " + kind.name);
            // The image is written anew for each command, because the one before may have changed
            // it.
            write_file(image, damaged);
            // Old output must go first: a get that reports success without writing would otherwise
            // pass on the file an earlier command left.
            std::filesystem::remove_all(dir / "out");
            std::filesystem::remove_all(dir / "outdir");
            std::vector<std::string> argv = {tool_binary()};
            for (const std::string& a : row.args)
                argv.push_back(a == "IMG"       ? image
                               : a == "HOST"    ? host
                               : a == "HOSTDIR" ? dir / "hostdir"
                               : a == "OUT"     ? dir / "out"
                               : a == "OUTDIR"  ? dir / "outdir"
                                                : a);
            const int rc = run_program(argv, dir.path(), dir / "stdout", dir / "stderr", 30);
            const std::string out = slurp(dir / "stdout"), err = slurp(dir / "stderr");
            ASSERT_NE(rc, -1) << "crashed or hung; stderr: " << err;
            ASSERT_FALSE(sanitizer_report(err)) << err;
            const bool is_check = row.args[0] == "check";
            const bool repair = row.label == std::string("check --repair");
            // The check's statuses: 0 clean, 1 repaired (--repair), 4 damage, 8 cannot check.
            if (is_check) {
                EXPECT_TRUE(rc == 0 || (repair && rc == 1) || rc == 4 || rc == 8) << rc;
            } else if (row.effect != Effect::rewrites) {
                // compact is not held to these two statuses, only to a message when it fails.
                EXPECT_TRUE(rc == 0 || rc == 1) << rc << err;
            }
            if (rc != 0 && !is_check) {
                EXPECT_FALSE(err.empty()) << "an error without a message";
            }
            // Labels and names are C strings, so one side is made a std::string; a plain == would
            // compare addresses.
            if (kind.name == std::string("none")) {
                // The control case: without it, a tool that refuses everything would pass nearly
                // all of the test. It also makes check --repair answer 0 here, not 1, as there is
                // nothing to repair.
                EXPECT_EQ(rc, 0) << out << err;
            }
            if (row.label == std::string("check")) {
                // Together with the statuses allowed above, a damaged image leaves plain check
                // only 4 or 8.
                if (kind.damaged) {
                    EXPECT_NE(rc, 0) << "the check missed the damage:\n" << out;
                } else {
                    EXPECT_EQ(rc, 0) << "the check finds damage in a sound image:\n" << out;
                }
            }
            // The first directory made would use up id 2^64 - 1 and push the counter to 0, so the
            // command has to fail.
            if (kind.name == std::string("next id at 2^64-1") && row.label == std::string("mkdir -p")) {
                EXPECT_EQ(rc, 1) << "a creation took an id that wraps to 0";
            }

            // The result is correct where the damage left it alone.
            if (rc == 0 && kind.dx_intact && row.label == std::string("get")) {
                // Compared inside EXPECT_TRUE so that a failure does not print thousands of raw
                // bytes.
                EXPECT_TRUE(slurp(dir / "out") == dx_bytes) << "get copied out wrong bytes";
            }
            if (rc == 0 && kind.dx_intact && row.label == std::string("cat")) {
                EXPECT_TRUE(out == dx_bytes) << "cat printed wrong bytes";
            }

            // Read before the follow-up check below runs the tool on the same file again.
            const std::vector<char> after = read_file(image);
            switch (row.effect) {
            case Effect::reads:
                EXPECT_TRUE(after == damaged) << "a command that only reads changed the image";
                break;
            case Effect::edits:
                expect_only_allocated_area_written(damaged, after);
                break;
            case Effect::rewrites:
                // The image may have shrunk, so the size is not compared; it must only still reach
                // the control sector, or the comparison below would read past the end of the
                // vector.
                ASSERT_GE(after.size(), std::min(damaged.size(), FSCI_POS));
                EXPECT_TRUE(std::equal(damaged.begin(),
                                       damaged.begin() + std::min(damaged.size(), FSCI_POS),
                                       after.begin()))
                    << "a write landed in front of the control sector";
                // Status 1 means success for check --repair but failure for compact.
                if (rc == 0 || (repair && rc == 1)) {
                    EXPECT_EQ(run_program({tool_binary(), "check", image}, dir.path()), 0)
                        << "the image is not clean after the command succeeded";
                }
                break;
            }
            // Catches fatal failures raised inside expect_only_allocated_area_written, which
            // return from that function but not from this loop.
            if (testing::Test::HasFatalFailure())
                return;
        }
    }
}
