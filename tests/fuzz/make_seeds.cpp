// Writes the fuzz targets' seed corpus: small formatted and filled images, some of them damaged
// the way the damaged-image tests damage them, and for the operations target each image again
// behind a few operation scripts. Run at build time: make_seeds OUTPUT_DIR makes
// OUTPUT_DIR/image and OUTPUT_DIR/operations.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "disk/disk_controller.h"

namespace fs = std::filesystem;

namespace {

bool failed = false;

void expect(bool ok, const std::string& what)
{
    if (!ok) {
        std::fprintf(stderr, "make_seeds: %s\n", what.c_str());
        failed = true;
    }
}

std::string pattern(size_t n, unsigned salt)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + salt * 17) % 251 + 1);
    return s;
}

void make(const char* path, Table_Entry_Kind kind)
{
    expect(quib_disk_create_entry(path, kind) == 0, std::string("cannot create ") + path);
}

void write(const char* path, size_t offset, size_t length)
{
    quib_file f{};
    expect(quib_disk_getattr(&f, path) == 1, std::string("cannot find ") + path);
    const std::string bytes = pattern(length, static_cast<unsigned>(offset));
    expect(quib_disk_write_data_to_file(&f, static_cast<int>(length), bytes.data(), offset) ==
               static_cast<int>(length),
           std::string("cannot write ") + path);
}

Table_Entry entry_at(quib_sector_offset sector)
{
    Table_Entry e{};
    read_data_from_disk(sector, 1, &e);
    return e;
}

quib_sector_offset own_sector(const char* path)
{
    quib_file f{};
    expect(quib_disk_getattr(&f, path) == 1, std::string("cannot find ") + path);
    return f.table_entry_sector_index;
}

// Changes one entry's record on the image.
void edit_entry(const char* path, const std::function<void(Table_Entry&)>& change)
{
    const quib_sector_offset sector = own_sector(path);
    Table_Entry e = entry_at(sector);
    change(e);
    write_data_to_disk(sector, 1, &e);
}

void edit_fsci(const std::function<void(FSCI&)>& change)
{
    change(p_control.fsci);
    write_data_to_disk(p_control.fsci_sector, 1, &p_control.fsci);
}

// /a (5000 bytes), /d, /d/x (9000 bytes), /d/e, /f (a hole, then one block), /n (empty).
void fill_tree()
{
    make("/a", ENTRY_FILE);
    make("/d", ENTRY_DIRECTORY);
    make("/d/x", ENTRY_FILE);
    make("/d/e", ENTRY_DIRECTORY);
    make("/f", ENTRY_FILE);
    make("/n", ENTRY_FILE);
    write("/a", 0, 5000);
    write("/d/x", 0, 9000);
    write("/f", 3 * BLOCK_SIZE + 10, 100);
}

quib_sector_offset table_of(const char* path)
{
    quib_file f{};
    expect(quib_disk_getattr(&f, path) == 1, std::string("cannot find ") + path);
    return f.data_pointer[0];
}

struct Seed {
    std::string name;
    char kind;                        // '1' disk image, '2' partition image
    std::function<void()> fill;       // makes the tree
    std::function<void()> damage;     // spoils it afterwards (may be empty)
};

const std::vector<Seed>& seeds()
{
    static const std::vector<Seed> all = {
        {"empty-partition", '2', [] {}, nullptr},
        {"empty-disk", '1', [] {}, nullptr},
        {"tree-partition", '2', fill_tree, nullptr},
        {"tree-disk", '1', fill_tree, nullptr},
        {"full-root", '2',
         [] {
             for (const char* n : {"/a", "/d", "/x", "/e", "/n", "/m", "/f", "/g", "/z", "/b c",
                                   "/h", "/i", "/j", "/k", "/l", "/o"})
                 make(n, ENTRY_FILE);
         },
         nullptr},
        {"nearly-full", '2', fill_tree,
         [] { edit_fsci([](FSCI& f) { f.last_sector_index_on_partition = f.next_free_sector + 8; }); }},
        // Damage of the kinds the damaged-image tests make.
        {"cycle", '2', fill_tree,
         [] {
             const quib_sector_offset d = table_of("/d");
             edit_entry("/d/e", [d](Table_Entry& e) { e.data_pointer[0] = d; });
         }},
        {"free-slot-with-name", '2', fill_tree,
         [] { edit_entry("/n", [](Table_Entry& e) { e.entry_kind = ENTRY_EMPTY; }); }},
        {"dot-name", '2', fill_tree,
         [] { edit_entry("/d/e", [](Table_Entry& e) { std::strcpy(e.filename, "."); }); }},
        {"last-id", '2', fill_tree,
         [] { edit_fsci([](FSCI& f) { f.next_uniqe_id = UINT64_MAX; }); }},
        {"counter-below-tree", '2', fill_tree,
         [] {
             const quib_sector_offset d = table_of("/d");
             edit_fsci([d](FSCI& f) { f.next_free_sector = d; });
         }},
        {"shared-block", '2', fill_tree,
         [] {
             quib_file x{};
             quib_disk_getattr(&x, "/d/x");
             const quib_sector_offset block = x.data_pointer[1];
             edit_entry("/a", [block](Table_Entry& e) { e.data_pointer[0] = block; });
         }},
        {"table-past-end", '2', fill_tree,
         [] { edit_entry("/d", [](Table_Entry& e) { e.data_pointer[0] = UINT64_MAX - 7; }); }},
        {"huge-size", '2', fill_tree,
         [] { edit_entry("/a", [](Table_Entry& e) { e.file_size = uint64_t{1} << 40; }); }},
    };
    return all;
}

// A script of the operations target: 12 operations of 8 bytes (see fuzz_operations.cpp).
// Paths: depth 1 "/N" is {N << 2}, "/N/M" is {N << 2 | 1, M}, "/N/M/K" is {N << 2 | 2, M | K << 4}
// with the name numbers a 0, d 1, x 2, e 3, n 4, m 5, f 6, g 7, . 8, .. 9, (empty) 10,
// 255 bytes 11, 256 bytes 12, "b c" 13, a two-byte name 14, z 15.
using Script = std::vector<std::vector<uint8_t>>;

const std::vector<Script>& scripts()
{
    static const std::vector<Script> all = {
        {// everyday work
         {2, 5 << 2, 0, 0, 0, 0, 0, 0},                 // mkdir /m
         {1, 5 << 2 | 1, 2, 0, 0, 0, 0, 0},             // create /m/x
         {3, 5 << 2 | 1, 2, 0, 0, 0x10, 0, 80},         // write /m/x
         {3, 0, 0, 0, 0, 0x40, 0x11, 20},               // write /a past its end
         {4, 1 << 2 | 1, 2, 0, 0, 50, 0, 0},            // truncate /d/x
         {5, 0, 0, 5 << 2 | 1, 0, 0, 0, 0},             // rename /a /m/a
         {6, 4 << 2, 0, 0, 0, 0, 0, 0},                 // unlink /n
         {7, 1 << 2 | 1, 3, 0, 0, 0, 0, 0},             // rmdir /d/e
         {8, 5 << 2 | 1, 0, 0, 0, 0, 0, 30},            // read /m/a
         {9, 5 << 2 | 1, 2, 0, 0, 0x00, 0x10, 60},      // write near the end of /m/x
         {1, 15 << 2, 0, 0, 0, 0, 0, 0},                // create /z
         {2, 1 << 2 | 1, 7, 0, 0, 0, 0, 0}},            // mkdir /d/g
        {// names and moves that must be refused or handled
         {1, 8 << 2, 0, 0, 0, 0, 0, 0},                 // create /.
         {2, 9 << 2, 0, 0, 0, 0, 0, 0},                 // mkdir /..
         {5, 0, 0, 1 << 2 | 1, 2, 0, 0, 0},             // rename /a /d/x
         {5, 1 << 2, 0, 1 << 2 | 2, 3 | 15 << 4, 0, 0, 0}, // rename /d /d/e/z
         {7, 1 << 2, 0, 0, 0, 0, 0, 0},                 // rmdir /d
         {3, 1 << 2, 0, 0, 0, 0, 0, 5},                 // write /d
         {1, 11 << 2, 0, 0, 0, 0, 0, 0},                // create a 255-byte name
         {2, 12 << 2, 0, 0, 0, 0, 0, 0},                // mkdir a 256-byte name
         {5, 1 << 2 | 1, 2, 11 << 2, 0, 0, 0, 0},       // rename /d/x onto the 255-byte name
         {6, 1 << 2, 0, 0, 0, 0, 0, 0},                 // unlink /d
         {8, 6 << 2, 0, 0, 0, 0xff, 0xff, 200},         // read /f far out
         {4, 6 << 2, 0, 0, 0, 0xff, 0xff, 0}},          // truncate /f past the limit
        {// filling up
         {9, 0, 0, 0, 0, 0x00, 0xb0, 255},              // write near the end of /a
         {3, 1 << 2 | 1, 2, 0, 0, 0xff, 0x7f, 255},     // write /d/x far out
         {1, 7 << 2, 0, 0, 0, 0, 0, 0},                 // create /g
         {3, 7 << 2, 0, 0, 0, 0, 0, 255},               // write /g
         {2, 5 << 2, 0, 0, 0, 0, 0, 0},                 // mkdir /m
         {2, 5 << 2 | 1, 5, 0, 0, 0, 0, 0},             // mkdir /m/m
         {9, 6 << 2, 0, 0, 0, 0x00, 0x60, 255},         // write near the end of /f
         {3, 4 << 2, 0, 0, 0, 0x00, 0x40, 255},         // write /n far out
         {6, 0, 0, 0, 0, 0, 0, 0},                      // unlink /a
         {1, 0, 0, 0, 0, 0, 0, 0},                      // create /a
         {3, 0, 0, 0, 0, 0, 0, 40},                     // write /a
         {8, 0, 0, 0, 0, 0, 0, 40}},                    // read /a
    };
    return all;
}

// The input of the image target: sector 0, then the image from the control sector up to the
// end of the allocated area.
std::vector<char> encode(const std::string& path, quib_sector_offset fsci, quib_sector_offset end)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> image((std::istreambuf_iterator<char>(in)), {});
    const size_t from = fsci * SECTOR_SIZE;
    const size_t to = end * SECTOR_SIZE;
    if (image.size() < to || to < from || from < SECTOR_SIZE)
        throw std::runtime_error(path + ": shorter than its allocated area");
    std::vector<char> out(SECTOR_SIZE + (to - from));
    std::memcpy(out.data(), image.data(), SECTOR_SIZE);
    std::memcpy(out.data() + SECTOR_SIZE, image.data() + from, to - from);
    return out;
}

void save(const fs::path& file, const std::vector<char>& bytes)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    expect(static_cast<bool>(out), "cannot write " + file.string());
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds OUTPUT_DIR\n");
        return 2;
    }
    quib_print_table_index = false;
    const fs::path out = argv[1];
    fs::create_directories(out / "image");
    fs::create_directories(out / "operations");
    const std::string scratch = (out / "scratch.img").string();
    for (const Seed& seed : seeds()) {
        const char kind_text[2] = {seed.kind, '\0'};
        expect(create_file_system(scratch.c_str(), kind_text, quib_minimum_size_mb(seed.kind)) == 0,
               "cannot format " + scratch);
        quib_disk_close_image();
        expect(quib_disk_open_image(scratch.c_str()) == 0 && quib_disk_load_disk() == 1,
               "cannot load " + scratch);
        seed.fill();
        const quib_sector_offset fsci = p_control.fsci_sector;
        const quib_sector_offset end = p_control.fsci.next_free_sector;
        if (seed.damage)
            seed.damage();
        quib_disk_close_image();
        const std::vector<char> image = encode(scratch, fsci, end);
        save(out / "image" / (seed.name + ".img"), image);
        for (size_t s = 0; s < scripts().size(); ++s) {
            std::vector<char> input;
            for (const std::vector<uint8_t>& op : scripts()[s])
                input.insert(input.end(), op.begin(), op.end());
            expect(input.size() == 12 * 8, "script " + std::to_string(s) + " is not 12 x 8 bytes");
            input.insert(input.end(), image.begin(), image.end());
            save(out / "operations" / (seed.name + "-" + std::to_string(s) + ".bin"), input);
        }
    }
    fs::remove(scratch);
    return failed ? 1 : 0;
}
