// The disk controller's public interface: the loaded image's parts and every image operation.
// Nothing here knows of FUSE; results are 0 / counts on success and negated errno values on
// failure unless an operation says otherwise.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <sys/types.h>
#include <sys/uio.h>
#include <vector>

#include "disk/records.h"
#include "disk/reuse.h"
#include "disk/table_cache.h"

// ---------------------------------------------------------------- image access (image.cpp)

// How many transfers an image handle has made; tests and benchmarks count image I/O with it.
struct Image_Io_Counts {
    uint64_t reads = 0;
    uint64_t writes = 0;
    uint64_t bytes_read = 0;
    uint64_t bytes_written = 0;
    uint64_t cached_reads = 0; // reads of tables and entries answered by the table cache
};

// How a handle holds the image's advisory lock.
enum class Image_Lock { none, shared, exclusive };

// One open image file; owns its descriptor. Every write reaches the OS before it returns.
class Image_File {
public:
    // Opens `path` with open(2) `flags` (O_CLOEXEC is added, and O_NOATIME where the
    // caller may use it: reading the image then never dirties its inode). nullptr and errno
    // set on failure. A handle opened O_RDONLY refuses every write with EROFS.
    static std::unique_ptr<Image_File> open(const char* path, int flags, mode_t mode = 0644);
    // Takes ownership of an open descriptor (a memfd for an image held in memory, say).
    static std::unique_ptr<Image_File> adopt(int fd, bool writable);
    ~Image_File();
    Image_File(const Image_File&) = delete;
    Image_File& operator=(const Image_File&) = delete;

    // Bytes read (short at the end of the file; the rest of `out` is zeroed), or -1 and errno.
    // The first read in a window of READ_AROUND bytes asks the kernel to read the whole
    // window ahead (see read_around).
    int64_t read_at(uint64_t position, std::span<std::byte> out);
    // Reads the directory table at `position` into `out` (DIRECTORY_SIZE bytes), from the table
    // cache when it holds it; otherwise from the file, and the cache keeps it. As read_at.
    int64_t read_table_at(uint64_t position, std::span<std::byte> out);
    // Reads `out` (an entry, say) from a table the cache holds, or else from the file without
    // keeping it. As read_at.
    int64_t read_held_at(uint64_t position, std::span<std::byte> out);
    // Bytes written (all of `in`), or -1 and errno. Refuses to write past the write limit.
    int64_t write_at(uint64_t position, std::span<const std::byte> in);
    // Writes `parts` one after another from `position` in one transfer (pwritev): the bytes
    // written (all of them), or -1 and errno. Refuses to write past the write limit.
    int64_t write_gather_at(uint64_t position, std::span<const iovec> parts);
    // True when the file holds no data in the `count` bytes from `position` (a hole, which
    // reads as zeros), as lseek(SEEK_DATA) tells; false when it holds some or cannot tell.
    // A handle that holds the exclusive lock is the file's only writer: once lseek found no
    // data from some position to the end, it answers for everything past what it has written
    // since without asking again (new tables are taken there, one after another).
    bool is_hole(uint64_t position, uint64_t count);
    // Makes the directory table at `position` read as 16 free slots: written as zeros, or
    // not written at all when the file holds a hole there. The table cache then holds it.
    // The bytes written (0 for a hole), or -1 and errno.
    int64_t clear_table_at(uint64_t position);
    // Size of the file in bytes, or -1 and errno.
    int64_t size() const;
    // Sets the length of the file: 0 or -errno.
    int resize(uint64_t bytes);
    // Makes written data durable (fdatasync): 0 or -errno.
    int sync();
    // Makes `bytes` bytes from `position` read as zeros: a hole is punched where the file
    // system can, zeros are written where it cannot. Counts as one write and respects the
    // write limit; the table cache drops what it held there. 0 or -errno.
    int zero_range(uint64_t position, uint64_t bytes);
    // Writes that would end past `bytes` fail with EIO; set once an image is loaded, so that
    // a corrupt pointer can never grow the file.
    void set_write_limit(uint64_t bytes) { write_limit_ = bytes; }
    int fd() const { return fd_; }
    bool writable() const { return writable_; }
    // Takes the image's advisory lock (flock) without waiting, shared or exclusive (a shared
    // one is for readers: several may hold it together, and no one the exclusive one): 0, or
    // -EWOULDBLOCK when another holder stands in the way (see quib_disk_open_refusal), or
    // -errno. Held until the handle is destroyed. Also marks this process as a holder.
    int lock(Image_Lock kind);
    int lock_exclusive() { return lock(Image_Lock::exclusive); }
    // Marks the calling process as a holder of this handle's lock, so that a process refused
    // the lock can name its PID (flock tells no PID; the mark is a POSIX record lock, which
    // does). lock() marks its caller; a child that goes on holding the lock after a fork (a
    // mount's daemon) marks itself again, since record locks do not pass to a child.
    void mark_holder();
    // Asks the kernel (posix_fadvise WILLNEED, one call a window: the kernel reads no more
    // than its read-ahead size for one call) to read into memory, in the background, every
    // READ_AROUND window that [position, position + count) touches and that was not asked
    // for before. An image lays out blocks in allocation order, so the files written
    // together lie together and are mostly read together: one large read of their window
    // replaces many small ones.
    void read_around(uint64_t position, uint64_t count);
    // Bytes of a read-around window (see read_around).
    static constexpr uint64_t READ_AROUND = uint64_t{1} << 20;
    // Transfers made since the handle was opened or the counts were reset.
    const Image_Io_Counts& counts() const { return counts_; }
    void reset_counts() { counts_ = Image_Io_Counts{}; }
    // The tables read through read_table_at; every write through this handle reaches them.
    const Table_Cache& table_cache() const { return tables_; }

private:
    Image_File(int fd, bool writable) : fd_(fd), writable_(writable) {}
    // Writes all `count` bytes at `position`: true, or false and errno.
    bool write_all(uint64_t position, const std::byte* in, size_t count);
    // Data may stand in the `count` bytes from `position` from now on.
    void note_data(uint64_t position, uint64_t count)
    {
        const uint64_t end = count > UINT64_MAX - position ? UINT64_MAX : position + count;
        if (end > no_data_from_)
            no_data_from_ = end;
    }
    int fd_;
    bool writable_;
    Image_Lock lock_ = Image_Lock::none;
    // With the lock held: the file holds no data from here to its end (UINT64_MAX: not known).
    uint64_t no_data_from_ = UINT64_MAX;
    uint64_t write_limit_ = UINT64_MAX;
    Image_Io_Counts counts_;
    Table_Cache tables_;
    std::vector<bool> read_around_asked_; // by window; windows past MAX_WINDOWS are never asked
    static constexpr uint64_t MAX_WINDOWS = uint64_t{1} << 20;
};

// In-memory control state of the mounted partition.
struct partition_control {
    FSCI fsci;                      // the live FSCI; the allocator and entry creation change it
    Directory_Table master_table;   // the master table as it stood at load; not consulted after
    quib_sector_offset fsci_sector; // where the load found the FSCI; the FSCI is saved there
};

// The loaded image's file handle, control state and loading time: parts of one object
// (disk/image_state.h), which closing the image destroys whole.
extern std::unique_ptr<Image_File>& disk;
extern partition_control& p_control;
extern time_t& timestamp_loading;

// Where the master table of the loaded image lies: right behind the control sector. Readers
// go by this position; a master_table_index that records another sector is damage, which
// check reports and check --repair mends, and an image that holds it is not opened for writing.
inline quib_sector_offset quib_master_table_sector() { return p_control.fsci_sector + 1; }

enum class Image_Access { read_only, read_write };

// Opens an existing image into `disk`: 0 or -errno. With a `lock`, also takes the image's
// lock of that kind, which a mount holds for its whole life (exclusive for a writer, shared
// for a reader): -EWOULDBLOCK when another process holds one in the way (the image is in
// use); -EISDIR for a directory; -ESPIPE for anything else that is neither a regular file
// nor a block device (a FIFO, a socket, a character device), which is opened without waiting
// for a writer. Read-only opens write no byte of the image.
int quib_disk_open_image(const char* path, Image_Access access = Image_Access::read_write,
                         Image_Lock lock = Image_Lock::none);
// Why quib_disk_open_image answered `rc`, in words: "in use by another process", followed by
// " (PID N)" when the system named a holder of the lock last refused, "not a regular file or
// block device", or the error's own text.
std::string quib_disk_open_refusal(int rc);
// Marks the calling process as a holder of the open image's lock (Image_File::mark_holder).
void quib_disk_mark_lock_holder();
// How a refusal to write a damaged image ends, with the ways out that serve every damage a
// read-only open loads: ". Mount it read-only with -o ro, or mend it first with
// `volume_prep_tool check --repair IMAGE`", IMAGE as quib_disk_open_image was given it. A
// program that reads images otherwise than by mounting them names its own way of reading in
// quib_read_only_way.
std::string quib_disk_damage_way_out();
// The first way out of quib_disk_damage_way_out: "Mount it read-only with -o ro" unless the
// program sets another.
extern const char* quib_read_only_way;

// Sector transfers. Results: bytes moved, or -1 when the image could not be read or written.
// Reads past the end of the image read zeros.
int write_data_to_disk(quib_sector_offset index, uint32_t number_sectors, const void* data_to_write);
int read_data_from_disk(quib_sector_offset index, uint32_t number_sectors, void* data_buffer);
// Reads the directory table at sector `index` through the image's table cache: the bytes
// read (DIRECTORY_SIZE), or -1.
int read_table_from_disk(quib_sector_offset index, Directory_Table& table);
// Makes the directory table at sector `index` (just handed out) read as 16 free slots, as
// Image_File::clear_table_at: the bytes written (0 when the file held a hole there), or -1.
int clear_table_on_disk(quib_sector_offset index);
// Writes `parts` one after another from sector `index` on, in one transfer; their lengths
// add up to whole sectors. Bytes written, or -1.
int write_data_to_disk_gather(quib_sector_offset index, std::span<const iovec> parts);
// Byte-offset variants: start `offset` bytes into sector `index`, end with the last byte of
// sector index + number_sectors - 1. -1 when `offset` is outside 0 .. number_sectors*512.
int write_data_to_disk_off(quib_sector_offset index, uint32_t number_sectors,
                           const void* data_to_write, int offset);
int read_data_from_disk_off(quib_sector_offset index, uint32_t number_sectors,
                            void* data_to_write, int offset);

// The length in sectors an image cut short should have, or 0 when it is not cut short: the
// control sector's partition end and its sector count agree and lie behind the image's end.
// The load takes such an image read-only only; the check judges it at that length.
uint64_t quib_recorded_length(const FSCI& fsci, uint64_t image_sectors);

// True when the run of `sectors` sectors at `first` lies in the allocated part of the
// partition: behind the FSCI, below next_free_sector, clear of the FSCI and the master table.
bool run_in_allocated_area(quib_sector_offset first, uint32_t sectors);

// Finds the partition, loads its FSCI and master table into p_control.
// 1 loaded; 0 the image has an MBR but no partition of type 0x18 (p_control untouched);
// -EMEDIUMTYPE the file is no image of this format: too short to hold a control sector, or
// the sector where that lies fails two of sector size 512, its own position and the master
// table right behind it (one wrong field is damage, which the check reports); -EINVAL the
// image is damaged; -EIO a read failed. Every answer but 1 leaves p_control untouched and puts the reason, as the programs
// print it ("not a QUIB image: ...", "damaged: ..."), in `problem` when given. An image opened writable is also walked once, each table read once, and
// refused (-EINVAL) when a block or table its tree uses inside the partition reaches past
// next_free_sector or an id in use is not below next_uniqe_id; read-only opens skip the walk.
int quib_disk_load_disk(std::string* problem = nullptr);

// Asks the kernel to bring the allocated part of the loaded image (from its control sector up
// to next_free_sector, at most `max_bytes`) into memory in the background; returns at once.
void quib_disk_read_ahead(uint64_t max_bytes);
// fdatasync of the image: 0 or -errno. With reuse on, every freed run moves on by one stage.
int quib_disk_sync();
// Closes the image and forgets everything loaded from it (p_control, open files, reuse).
void quib_disk_close_image();

// ---------------------------------------------------------------- allocation (allocation.cpp)

// Fills the lowest empty slots of `output_array` (27 slots) with `num_sectors_needed` new data
// blocks and saves the FSCI. 0, or -EINVAL (no room or not enough empty slots; nothing
// changed), -EIO (the FSCI could not be saved; nothing changed).
// With reuse on, the reusable runs serve first, lowest first, and the free area then; the
// FSCI is saved only when next_free_sector moved. When neither can serve but freed sectors
// wait, the syncs that make them reusable are forced (at most two) before -EINVAL.
int get_free_sectors(int num_sectors_needed, quib_sector_offset* output_array);
// Sectors of the never-used free area: from next_free_sector up to the partition's last sector
// (0 when next_free_sector lies at or past it).
uint64_t quib_disk_free_area_sectors();
// Hands out one directory table (16 sectors) and saves the FSCI (with reuse on: as above).
// The table's first sector, or -EINVAL (no room), -EIO; nothing changed on failure.
int64_t get_free_sectors_table();

// ---------------------------------------------------------------- lookup (lookup.cpp)

struct Open_File_State;

// The handle of one looked-up entry.
struct quib_file {
    quib_file_id file_id;
    quib_sector_offset table_entry_pointer; // slot 0..15 in its table
    Table_Entry_Kind entry_kind;
    const char* filename;                   // the entry's 256-byte name field, in `name_owner`
    uint32_t owner_id;
    uint64_t size;
    uint64_t creation_date;
    uint64_t access_time;
    uint64_t modification_time;
    uint32_t number_sectors;
    quib_sector_offset table_entry_sector_index;
    quib_sector_offset data_pointer[27];
    // Keeps the table buffer that `filename` points into alive as long as the handle.
    std::shared_ptr<const void> name_owner;
    // Set while the handle is an open file (quib_disk_open_file).
    std::shared_ptr<Open_File_State> open_state;
};

// A directory table read from the image, and where it lies.
struct Resolved_Table {
    std::unique_ptr<Directory_Table> table;
    quib_sector_offset sector = 0;
};

// Whether lookups print their "Table index: N" line for every table read (the mount program
// does; the offline tool, whose standard output carries its results, turns it off).
extern bool quib_print_table_index;

// The table of the directory `path` names (drop_filename false) or of the directory that
// holds it (true). Prints "Table index: %lu \n" for every table read.
// nullptr when a descended component is missing or is not a directory, a table pointer
// is damaged, or the path goes round a cycle of tables.
std::unique_ptr<Directory_Table> quib_find_directory(const char* path, bool drop_filename);
// The same with a reason: 0, -ENOENT (missing), -ENOTDIR (a component is a file),
// -ENAMETOOLONG, -EIO (damaged table pointer), -ELOOP (a table leads back to one already
// passed on the way). `print` selects the diagnostic lines. Slots of kind ENTRY_EMPTY never
// match a name, whatever their name field holds.
int quib_resolve_directory(const char* path, bool drop_filename, bool print, Resolved_Table& out);

// The user the entries show as their owner: the one running the program (asked once).
uint32_t quib_running_user();

// Fills `find_file` from the entry `path` names. 1 found; 0 not found (handle untouched);
// -ENAMETOOLONG (a component over 255 bytes), -EIO (damaged table pointer), -ELOOP (cycle).
// A path of d components reads d directory tables and writes nothing.
int quib_disk_getattr(quib_file* find_file, const char* path);

// ---------------------------------------------------------------- entries (entries.cpp)

// 0 created; -EEXIST (the name is in use); -ENOSPC (parent table full, no room for a
// directory's table, ids used up); -EINVAL (bad kind, "." or "..", path without
// components); -ENOENT (a parent component missing or not a directory); -ENAMETOOLONG;
// -ELOOP; -EIO. Nothing is written on failure.
int quib_disk_create_entry(const char* path, Table_Entry_Kind entry_kind);
// Creates the file `path` as quib_disk_create_entry does and fills `made` as a lookup of the
// new entry would, without reading a table again: the same results; `made` is untouched on
// failure.
int quib_disk_create_file(const char* path, quib_file* made);
// Zeroes the entry's sector; an open file of it keeps its data in memory. 1, or -EIO. With
// reuse on, the entry's space is freed (an open file's at its last close).
int quib_disk_delete_entry(quib_file* file);
// 0 removed; 1 not empty; -ENOENT, -ENOTDIR (a file), -EBUSY (the root), -ENAMETOOLONG,
// -ELOOP, -EIO. A directory whose table pointer is damaged (outside the allocated area, or
// leading back to a table on its path) has its entry removed without its table being read.
int quib_disk_delete_directory(const char* path);
// 0 renamed (also when old and new are the same path or the same entry); -ENOENT (old
// missing, or a parent component of new missing or not a directory); -ENOSPC (new parent
// table full, no room for the table or block a new name takes, ids used up); -EINVAL (new
// is "/", "." or "..", or a directory into its own subtree); -ENOTEMPTY; -EISDIR (file onto
// directory); -ENOTDIR (directory onto file); -ENAMETOOLONG; -ELOOP; -EIO. Nothing is
// written on failure. A new name in the same directory whose table is full takes the old
// slot (one write); otherwise the new entry is written before the old slot is cleared.
// With reuse on, a new name takes no id, block or table, and a replaced entry's space is
// freed (an open file's at its last close).
int quib_disk_rename_file(const char* old_filename, const char* new_filename);
// Why a creation or rename onto `path` could find no room (-ENOSPC): its parent directory
// holds 16 entries, the ids are used up, or else the free area is too small.
enum class Space_Shortage { directory_full, ids_used_up, free_area };
Space_Shortage quib_disk_space_shortage(const char* path);
// Writes the handle's name, size and data pointers into its entry's sector. 0 or -EIO.
int save_modified_file_information(quib_file* file);

// ---------------------------------------------------------------- open files (open_files.cpp)

// Per-file state shared by every open handle of one file. While the file has an entry, its
// entry on the image is the truth and `entry_sector` says where it is (rename moves it);
// once the entry is removed, `detached` is set and `entry` holds the file's last state.
struct Open_File_State {
    quib_sector_offset entry_sector = 0;
    bool detached = false;
    Table_Entry entry{};
    int open_count = 0;
    uint64_t image = 0; // the image it was opened on (Quib_Image::id); another one ignores it
};

// Registers a handle filled by a lookup as an open file: 0, or -EISDIR for a directory.
int quib_disk_open_file(quib_file* file);
// Ends an open file (the handle may then be destroyed). The last close of a file whose entry
// was removed frees its space, with reuse on.
void quib_disk_close_file(quib_file* file);

// ---------------------------------------------------------------- contents (contents.cpp)

// Brings an open file's handle up to date from its entry (one sector read; none for a file
// whose entry was removed): its size and data pointers. 0, or -EIO (the entry cannot be
// read or no longer holds a file). A handle that is not an open file is left as it is.
int quib_disk_refresh_open_file(quib_file* file);
// Bytes copied into `data` (holes and bytes past the blocks read as zeros), or -EIO.
int quib_disk_read_data_from_file(quib_file* file, int buffer_size, char* data,
                                  size_t offset_to_next_entry);
// Bytes stored; -EFBIG (nothing fits below 27 blocks), -ENOSPC (no block could be
// allocated), -EIO. The entry is saved so that its size covers every byte acknowledged.
int quib_disk_write_data_to_file(quib_file* file, int data_length, const char* data,
                                 size_t offset_to_next_entry);
// Replaces the whole contents of the file `file` names with `data`, for a program that has
// the image to itself (open files of the entry are not told). With reuse on, the new blocks
// come from the allocator, and the old ones (all of them, also for empty `data`) are freed
// once the entry names the new ones; otherwise as follows. The old blocks are left as they
// are, so that a stop after any one write leaves the old file or the new one: the data goes
// into new blocks behind next_free_sector first, then the control sector covers them, then
// one write of the entry sets the new size and pointers. Empty `data` is that one entry write
// (size 0, the blocks kept, as a truncate to 0). The handle takes the new size and pointers.
// 0; -EFBIG (over 110592 bytes), -ENOSPC (the free area cannot hold the blocks), -EIO (the
// entry cannot be read or holds no file, or a write failed); nothing is reachable on failure.
int quib_disk_replace_file_contents(quib_file* file, std::span<const std::byte> data);
// Sets the size; bytes between the old and a larger new end read as zeros. With reuse on, a
// smaller size also clears the slots wholly past the new end, in the same entry write, and
// frees their blocks. The time stamp set, or -EFBIG (over 27 blocks), -EINVAL (negative), -EIO.
time_t quib_disk_truncate_file(quib_file* file, off_t offset);
// Sets the handle's access and modification time to now; returns that time.
time_t quib_disk_update_timestamps(quib_file* file);

// ---------------------------------------------------------------- formatting (format.cpp)

// The first sector of the free area of a new image of `kind` ('1' disk, '2' partition): what
// lies in front of it (the MBR and the gap behind it on a disk image, the VBR area, the FSCI
// and the master table) never holds files. 0 for an unknown kind.
quib_sector_offset quib_first_free_sector(char kind);
// Smallest image, in MiB, that holds the FSCI, the master table and one data block.
uint64_t quib_minimum_size_mb(char kind);
// The length a partition entry records for a partition of `sectors` sectors (formatting: from
// sector 2048 to the image's last, so that the partition ends where the image does):
// 0xFFFFFFFF when the count does not fit the 32-bit field, the largest length it can state,
// never the low 32 bits of a longer one.
uint32_t quib_partition_length(uint64_t sectors);
// Creates (or empties) `disk_name` as a new image: kind '1' disk image, '2' partition image.
// 0, -EINVAL (unknown kind; nothing is created), -errno when the file cannot be made.
int create_file_system(const char* disk_name, const char* hdd_or_partition,
                       uint64_t filesystem_size_in_MB);

// ---------------------------------------------------------------- boot code (bootcode.cpp)

// Largest VBR file: the first sector plus the 2047 behind it.
inline constexpr uint64_t MAX_VBR_FILE = uint64_t{VBR_AREA_SECTORS} * SECTOR_SIZE;

// Most bytes of boot code sector 0 holds: its code area, in front of the partition table.
inline constexpr uint64_t MBR_CODE_BYTES = sizeof(Master_Boot_record::code);

// Puts the boot-code file's first 446 bytes into sector 0 (a shorter file: zeros behind it).
// 0, or -ENODATA (the file is empty), -errno (file), -EIO; nothing is written on failure.
int quib_disk_install_bootloader(const char* bootloader_name);
// Whether the VBR installation prints its "VBR size / lba address / FSCI" lines on stdout
// (on by default; the tool's --quiet turns it off).
extern bool quib_print_boot_fields;
// Writes the VBR into the area in front of the FSCI and marks partition entry 0 active.
// 0; -EINVAL after writing the VBR when sector 0 carries no MBR signature; -ENODATA (the file
// is empty), -EFBIG (file over 1 MiB), -ENODEV (no FSCI loaded), -errno (file), -EIO: nothing
// written.
int quib_disk_install_vbr(const char* vbr_path);
