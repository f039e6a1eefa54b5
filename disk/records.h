// The on-disk records of a QUIB image: boot records, the control sector and directory tables.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

// Records are stored little-endian and read by copying them whole, so the host must be too.
static_assert(std::endian::native == std::endian::little, "QUIB records are little-endian");

using quib_sector_offset = uint64_t;
using quib_file_id = uint64_t;

inline constexpr uint32_t SECTOR_SIZE = 512;
inline constexpr uint32_t BLOCK_SECTORS = 8;                    // one data block
// The largest numbers here derive from this one: a block is 8 sectors, so whoever copies or
// allocates a block moves 8 consecutive sector numbers, not one.
inline constexpr uint32_t BLOCK_SIZE = BLOCK_SECTORS * SECTOR_SIZE; // 4096
inline constexpr uint32_t TABLE_ENTRIES = 16;
inline constexpr uint32_t TABLE_SECTORS = TABLE_ENTRIES;        // one entry per sector
inline constexpr uint32_t DATA_POINTERS = 27;
// 27 direct pointers of 4096 bytes each give 110592 bytes. A table entry has no indirect pointers,
// so a larger file has nowhere to record its blocks.
inline constexpr uint64_t MAX_FILE_SIZE = uint64_t{DATA_POINTERS} * BLOCK_SIZE;
inline constexpr uint32_t NAME_FIELD = 256;
// One byte of the name field is kept for the terminating NUL, so a name has at most 255 bytes.
inline constexpr uint32_t MAX_NAME = NAME_FIELD - 1;
inline constexpr uint32_t VBR_AREA_SECTORS = 2048;              // 1 MiB in front of the FSCI
inline constexpr uint8_t QUIB_PARTITION_TYPE = 0x18;
// Stored little-endian, this puts 0x55 in byte 510 of the sector and 0xAA in byte 511.
inline constexpr uint16_t MBR_SIGNATURE = 0xAA55;
inline constexpr uint16_t VBR_SIGNATURE = 0x1818;
inline constexpr uint64_t DIRECTORY_SIZE = uint64_t{TABLE_SECTORS} * SECTOR_SIZE; // 8192

// The kind is read from disk as a plain byte, so code must expect values outside this list. Empty
// has to stay 0: the repair clears a slot by writing a sector of zeros, which then reads as an
// empty entry.
enum Table_Entry_Kind : uint8_t {
    ENTRY_EMPTY = 0,
    ENTRY_FILE = 1,
    ENTRY_DIRECTORY = 2,
};

#pragma pack(push, 1)

// Four of these 16-byte entries start at byte 446 of the boot sector and end at 510, right where
// the signature begins.
struct Partition_Entry {
    uint8_t active_falg;
    uint8_t CHS_start_addr[3];
    uint8_t partition_type;
    uint8_t CHS_last_addr[3];
    uint32_t LBA_abs_first_sector;
    uint32_t number_of_sectors;
};
// The size and offset checks pin the disk format at compile time: a field that is added, resized
// or moved breaks the build instead of misreading existing images.
static_assert(sizeof(Partition_Entry) == 16);
static_assert(offsetof(Partition_Entry, active_falg) == 0);
static_assert(offsetof(Partition_Entry, CHS_start_addr) == 1);
static_assert(offsetof(Partition_Entry, partition_type) == 4);
static_assert(offsetof(Partition_Entry, CHS_last_addr) == 5);
static_assert(offsetof(Partition_Entry, LBA_abs_first_sector) == 8);
static_assert(offsetof(Partition_Entry, number_of_sectors) == 12);

// Packing matters here: 446 is not a multiple of 4, so the partition entries would otherwise be
// padded to 448 and the record would outgrow its sector.
struct Master_Boot_record {
    uint8_t code[446];
    Partition_Entry partitions[4];
    uint16_t mbr_signature;
};
static_assert(sizeof(Master_Boot_record) == 512);
static_assert(offsetof(Master_Boot_record, code) == 0);
static_assert(offsetof(Master_Boot_record, partitions) == 446);
static_assert(offsetof(Master_Boot_record, mbr_signature) == 510);

struct Volume_Boot_record {
    uint8_t code[446];
    uint64_t vbr_size_in_bytes;
    uint64_t vbr_LBA_address;
    uint64_t vbr_LBA_FSCI_position;
    // Fills the gap up to the signature: 470 + 5 * 8 = 510.
    uint64_t not_used[5];
    uint16_t vbr_signature;
};
static_assert(sizeof(Volume_Boot_record) == 512);
static_assert(offsetof(Volume_Boot_record, code) == 0);
static_assert(offsetof(Volume_Boot_record, vbr_size_in_bytes) == 446);
static_assert(offsetof(Volume_Boot_record, vbr_LBA_address) == 454);
static_assert(offsetof(Volume_Boot_record, vbr_LBA_FSCI_position) == 462);
static_assert(offsetof(Volume_Boot_record, not_used) == 470);
static_assert(offsetof(Volume_Boot_record, vbr_signature) == 510);

// Exactly one sector: 256 bytes of text, eight 8-byte numbers and 192 unused bytes. It is
// therefore replaced by a single sector write, and its counters change on disk together.
struct File_System_Control_Information {
    char filesystem_information[256];
    uint64_t master_table_index;
    // Holds the sector of this record itself, as the repair sets it, not the start of the area in
    // front of it.
    uint64_t this_partition_offset_on_disk;
    // Allocation hands out sectors upwards from here, so everything at or above this number counts
    // as free.
    uint64_t next_free_sector;
    // The id the next entry will get. The repair treats 0 and 2^64-1 as no usable id.
    uint64_t next_uniqe_id;
    uint64_t next_sector_reuse_pointer;
    // Used as an exclusive end in spite of its name: the repair sets it to the number of sectors
    // in the image, one more than the highest index.
    uint64_t last_sector_index_on_partition;
    uint64_t maximum_sectors_on_disk;
    uint64_t sector_size_on_disk;
    uint64_t not_used[24];
};
using FSCI = File_System_Control_Information;
static_assert(sizeof(FSCI) == 512);
static_assert(offsetof(FSCI, filesystem_information) == 0);
static_assert(offsetof(FSCI, master_table_index) == 256);
static_assert(offsetof(FSCI, this_partition_offset_on_disk) == 264);
static_assert(offsetof(FSCI, next_free_sector) == 272);
static_assert(offsetof(FSCI, next_uniqe_id) == 280);
static_assert(offsetof(FSCI, next_sector_reuse_pointer) == 288);
static_assert(offsetof(FSCI, last_sector_index_on_partition) == 296);
static_assert(offsetof(FSCI, maximum_sectors_on_disk) == 304);
static_assert(offsetof(FSCI, sector_size_on_disk) == 312);
static_assert(offsetof(FSCI, not_used) == 320);

struct meta_information_format; // declared for ext_file_data; never stored

// One entry fills one sector, so changing an entry never touches its neighbours in the table.
struct Table_Entry {
    char filename[256];
    quib_file_id file_id;
    uint64_t file_size;
    uint64_t ext_file_data; // reference to a meta_information_format; always 0
    uint32_t number_sectors;
    uint8_t entry_kind;     // a Table_Entry_Kind
    uint8_t extra_control_bits1;
    uint8_t extra_control_bits2;
    uint8_t extra_control_bits3;
    // The entry's own sector. An entry that is copied to another sector needs this rewritten, and
    // the open-file registry uses it as its key.
    quib_sector_offset table_entry_sector_index;
    // Zero means no block. For a file, pointer k covers the bytes from k * 4096, and a zero
    // between used pointers may remain inside the size. A directory uses only pointer 0, the first
    // sector of its table.
    quib_sector_offset data_pointer[27];
};
static_assert(sizeof(Table_Entry) == 512);
static_assert(offsetof(Table_Entry, filename) == 0);
static_assert(offsetof(Table_Entry, file_id) == 256);
static_assert(offsetof(Table_Entry, file_size) == 264);
static_assert(offsetof(Table_Entry, ext_file_data) == 272);
static_assert(offsetof(Table_Entry, number_sectors) == 280);
static_assert(offsetof(Table_Entry, entry_kind) == 284);
static_assert(offsetof(Table_Entry, extra_control_bits1) == 285);
static_assert(offsetof(Table_Entry, extra_control_bits2) == 286);
static_assert(offsetof(Table_Entry, extra_control_bits3) == 287);
static_assert(offsetof(Table_Entry, table_entry_sector_index) == 288);
static_assert(offsetof(Table_Entry, data_pointer) == 296);

// The entries lie in 16 consecutive sectors, so slot i of a table at sector t is sector t + i, and
// one read of 16 sectors fetches them all.
struct Directory_Table {
    Table_Entry entries[16];
};
static_assert(sizeof(Directory_Table) == 8192);
static_assert(offsetof(Directory_Table, entries) == 0);

struct meta_information_format {
    char filename[246];
    uint32_t owner_id;
    quib_file_id tags[32];
    uint64_t file_size;
    uint32_t control_bits;
    uint64_t creation_date;
    uint64_t last_modification_data;
    uint64_t last_access_date;
    quib_sector_offset one_level_pointer_data[27];
    quib_sector_offset two_level_pointer_data[94];
    quib_sector_offset three_level_pointer_data[94];
};
static_assert(sizeof(meta_information_format) == 2262);
static_assert(offsetof(meta_information_format, filename) == 0);
static_assert(offsetof(meta_information_format, owner_id) == 246);
static_assert(offsetof(meta_information_format, tags) == 250);
static_assert(offsetof(meta_information_format, file_size) == 506);
static_assert(offsetof(meta_information_format, control_bits) == 514);
static_assert(offsetof(meta_information_format, creation_date) == 518);
static_assert(offsetof(meta_information_format, last_modification_data) == 526);
static_assert(offsetof(meta_information_format, last_access_date) == 534);
static_assert(offsetof(meta_information_format, one_level_pointer_data) == 542);
static_assert(offsetof(meta_information_format, two_level_pointer_data) == 758);
static_assert(offsetof(meta_information_format, three_level_pointer_data) == 1510);

#pragma pack(pop)

// The banner that formatting writes at the start of the FSCI.
inline constexpr char QUIB_BANNER[] =
    "QUIB v1.0.0-a1\r\n(QuibVolumeFormat)(Generated by the volume_prep_tool)\r\n"
    "Developed to Korvel\r\nby Qorven\r\n";
// sizeof counts the terminating NUL, so the banner fits the FSCI text field with its NUL.
static_assert(sizeof(QUIB_BANNER) <= 256);
