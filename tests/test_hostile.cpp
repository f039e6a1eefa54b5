// Damaged images: random corruption of the records must never crash the controller, read or
// write outside a buffer, or write outside the image's allocated area.
#include "tests/support/test_support.h"

#include <cstring>
#include <random>
#include <sys/stat.h>

#include "mount/quib_fuse.h"
#include "rescue/check.h"

using namespace quib_test;

namespace {

constexpr quib_sector_offset FSCI_SECTOR = 2048; // a partition image

// A 2 MiB partition image holding /a (5000 bytes), /d/x (9000 bytes) and the empty /d/e.
std::vector<char> base_image(const Temp_Dir& dir)
{
    const std::string path = dir / "base.img";
    format_and_load(path, '2', 2);
    quiet([] {
        quib_disk_create_entry("/a", ENTRY_FILE);
        quib_disk_create_entry("/d", ENTRY_DIRECTORY);
        quib_disk_create_entry("/d/x", ENTRY_FILE);
        quib_disk_create_entry("/d/e", ENTRY_DIRECTORY);
        for (auto [path, size] : {std::pair{"/a", 5000}, std::pair{"/d/x", 9000}}) {
            quib_file f{};
            quib_disk_getattr(&f, path);
            const std::string bytes = pattern(static_cast<size_t>(size));
            quib_disk_write_data_to_file(&f, size, bytes.data(), 0);
        }
        return 0;
    });
    const quib_sector_offset free_start = p_control.fsci.next_free_sector;
    reset_controller();
    // Non-zero bytes in front of the control sector (as an installed boot record would be) and
    // in the free area, so that a stray write shows even when a later one zeroes it again.
    std::vector<char> image = read_file(path);
    const std::string fill = pattern(image.size(), 9);
    std::copy(fill.begin(), fill.begin() + FSCI_SECTOR * 512, image.begin());
    std::copy(fill.begin() + static_cast<long>(free_start * 512), fill.end(),
              image.begin() + static_cast<long>(free_start * 512));
    return image;
}

// The sectors that hold records: the FSCI, the master table, /d's table and /d/e's table.
std::vector<quib_sector_offset> record_sectors(const std::vector<char>& image)
{
    std::vector<quib_sector_offset> sectors;
    for (quib_sector_offset s = FSCI_SECTOR; s < FSCI_SECTOR + 17; ++s)
        sectors.push_back(s);
    // Directory tables named by directory entries of the master table and one level below.
    // Sectors of entries in use are listed several times over: damage there matters most.
    auto tables_in = [&](quib_sector_offset table) {
        std::vector<quib_sector_offset> found;
        for (int slot = 0; slot < 16; ++slot) {
            Table_Entry e{};
            std::memcpy(&e, image.data() + (table + slot) * 512, 512);
            if (e.entry_kind != ENTRY_EMPTY)
                sectors.insert(sectors.end(), 8, table + slot);
            if (e.entry_kind == ENTRY_DIRECTORY)
                found.push_back(e.data_pointer[0]);
        }
        return found;
    };
    tables_in(FSCI_SECTOR + 1);
    for (quib_sector_offset t : tables_in(FSCI_SECTOR + 1)) {
        for (quib_sector_offset s = t; s < t + 16; ++s)
            sectors.push_back(s);
        for (quib_sector_offset u : tables_in(t))
            for (quib_sector_offset s = u; s < u + 16; ++s)
                sectors.push_back(s);
    }
    return sectors;
}

// Spoils `count` places of the record sectors: single bytes, or whole 64-bit fields set to
// values that make plausible-looking or absurd sector numbers.
void corrupt(std::vector<char>& image, const std::vector<quib_sector_offset>& sectors,
             std::mt19937_64& rng, int count)
{
    const uint64_t interesting[] = {0, 1, 2047, 2048, 2049, 2064, 2065, 4095, 4096, 4097,
                                    UINT32_MAX, uint64_t{1} << 31, UINT64_MAX, UINT64_MAX - 7,
                                    uint64_t{1} << 55, 110592, 110593};
    for (int i = 0; i < count; ++i) {
        const quib_sector_offset sector = sectors[rng() % sectors.size()];
        const size_t base = static_cast<size_t>(sector * 512);
        switch (rng() % 3) {
        case 0:
            image[base + rng() % 512] = static_cast<char>(rng());
            break;
        case 1: {
            const uint64_t value = interesting[rng() % std::size(interesting)];
            std::memcpy(image.data() + base + (rng() % 64) * 8, &value, 8);
            break;
        }
        default: { // a field of an entry: size, kind byte, own sector or a data pointer
            const size_t offsets[] = {264, 284, 288, 296, 304, 296 + 26 * 8};
            const uint64_t value = interesting[rng() % std::size(interesting)] + rng() % 3;
            const size_t offset = offsets[rng() % std::size(offsets)];
            std::memcpy(image.data() + base + offset, &value, offset == 284 ? 1 : 8);
            break;
        }
        }
    }
}

int ignore_names(void*, const char*, const struct stat*, off_t) { return 0; }

// Every operation the driver and the tool offer, on whatever the damaged image holds.
void workload()
{
    const char* paths[] = {"/a", "/d", "/d/x", "/d/e", "/nope", "/d/x/y", "/d/e/z"};
    for (const char* p : paths) {
        struct stat st {};
        quib_getattr(p, &st);
        quib_readdir(p, nullptr, ignore_names, 0, nullptr);
    }
    std::vector<char> buffer(MAX_FILE_SIZE + 4096);
    const std::string data = pattern(9000, 3);
    for (const char* p : {"/a", "/d/x"}) {
        fuse_file_info fi{};
        if (quib_open(p, &fi) != 0)
            continue;
        quib_read(p, buffer.data(), buffer.size(), 0, &fi);
        quib_write(p, data.data(), 100, 4990, &fi);
        quib_write(p, data.data(), 9000, 20000, &fi);
        quib_read(p, buffer.data(), buffer.size(), 4000, &fi);
        quib_truncate(p, 50000);
        quib_read(p, buffer.data(), 4096, 45000, &fi);
        quib_truncate(p, 10);
        quib_fsync(p, 0, &fi);
        quib_release(p, &fi);
    }
    quib_mknod("/n", S_IFREG | 0644, 0);
    quib_mkdir("/d/m", 0755);
    quib_mknod("/d/e/n", S_IFREG | 0644, 0);
    quib_rename("/a", "/d/e/a2");
    quib_rename("/d/x", "/x2");
    quib_rename("/d", "/d2");
    quib_unlink("/n");
    quib_rmdir("/d2/m");
    quib_rmdir("/d2/e");
    Check_Report report;
    quib_disk_check(report);
}

} // namespace

TEST(Hostile, RandomlyDamagedRecordsAreHandledSafely)
{
    Temp_Dir dir;
    const std::vector<char> base = base_image(dir);
    const std::vector<quib_sector_offset> sectors = record_sectors(base);
    const std::string image = dir / "Korvel.img";
    quib_print_table_index = false;
    int loaded = 0;
    for (uint64_t seed = 1; seed <= 400; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937_64 rng(seed);
        std::vector<char> damaged = base;
        corrupt(damaged, sectors, rng, 1 + static_cast<int>(rng() % 6));
        write_file(image, damaged);

        std::string problem;
        const int rc = open_and_load(image, &problem);
        if (rc < 0) {
            EXPECT_FALSE(problem.empty());
        }
        if (rc != 1)
            continue;
        ++loaded;
        workload();
        const quib_sector_offset fsci = p_control.fsci_sector;
        const quib_sector_offset allocated_end = p_control.fsci.next_free_sector;
        reset_controller();

        // Nothing in front of the control sector and nothing behind the allocated area moved,
        // and the image did not grow.
        const std::vector<char> after = read_file(image);
        ASSERT_EQ(after.size(), damaged.size());
        const size_t front = static_cast<size_t>(fsci * 512);
        EXPECT_TRUE(std::equal(after.begin(), after.begin() + front, damaged.begin()));
        // The control sector is only ever rewritten with its two counters changed.
        std::vector<char> control_before(damaged.begin() + front, damaged.begin() + front + 512);
        std::vector<char> control_after(after.begin() + front, after.begin() + front + 512);
        for (auto* c : {&control_before, &control_after})
            std::fill(c->begin() + 272, c->begin() + 288, '\0');
        EXPECT_EQ(control_after, control_before) << "a write landed on the control sector";
        if (allocated_end * 512 < after.size()) {
            const size_t back = static_cast<size_t>(allocated_end * 512);
            EXPECT_TRUE(std::equal(after.begin() + back, after.end(), damaged.begin() + back))
                << "a write landed behind sector " << allocated_end;
        }
        if (testing::Test::HasFailure())
            break;
    }
    quib_print_table_index = true;
    // Most damage leaves an image that still loads, so the workload really ran.
    EXPECT_GT(loaded, 200);
}
