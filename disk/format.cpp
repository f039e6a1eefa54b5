// Formatting: writing a new, empty disk image or partition image.
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "disk/internal.h"

namespace {

// Sector of the FSCI for a kind character, or 0 for an unknown kind.
quib_sector_offset fsci_sector_for(char kind)
{
    switch (kind) {
    case '1': return 2 * VBR_AREA_SECTORS; // MBR gap, then the VBR area
    case '2': return VBR_AREA_SECTORS;
    default: return 0;
    }
}

constexpr uint64_t SECTORS_PER_MB = (1u << 20) / SECTOR_SIZE;

} // namespace

quib_sector_offset quib_first_free_sector(char kind)
{
    const quib_sector_offset f = fsci_sector_for(kind);
    return f == 0 ? 0 : f + 1 + TABLE_SECTORS;
}

uint64_t quib_minimum_size_mb(char kind)
{
    const quib_sector_offset first_free = quib_first_free_sector(kind);
    if (first_free == 0)
        return 0;
    const uint64_t needed = first_free + BLOCK_SECTORS;
    return (needed + SECTORS_PER_MB - 1) / SECTORS_PER_MB;
}

uint32_t quib_partition_length(uint64_t sectors)
{
    return static_cast<uint32_t>(std::min<uint64_t>(sectors, UINT32_MAX));
}

int create_file_system(const char* disk_name, const char* hdd_or_partition,
                       uint64_t filesystem_size_in_MB)
{
    const char kind = hdd_or_partition ? hdd_or_partition[0] : '\0';
    const quib_sector_offset f = fsci_sector_for(kind);
    if (f == 0)
        return -EINVAL;
    if (filesystem_size_in_MB > static_cast<uint64_t>(INT64_MAX) >> 20)
        return -EFBIG;
    const uint64_t sectors = filesystem_size_in_MB * SECTORS_PER_MB;

    // The size is tried before anything is emptied: a size the host file system cannot hold
    // must leave an existing file as it was and leave no new file behind.
    bool created = true;
    auto image = Image_File::open(disk_name, O_RDWR | O_CREAT | O_EXCL);
    if (!image && errno == EEXIST) {
        created = false;
        image = Image_File::open(disk_name, O_RDWR | O_CREAT); // also through a symbolic link
    }
    if (!image)
        return -errno;
    const uint64_t bytes = filesystem_size_in_MB << 20;
    if (int rc = image->resize(bytes); rc != 0) {
        if (created)
            ::unlink(disk_name);
        return rc;
    }
    // Empty the file, then give it its length again: the whole image now reads as zeros.
    if (!created) {
        if (int rc = image->resize(0); rc != 0)
            return rc;
        if (int rc = image->resize(bytes); rc != 0)
            return rc;
    }
    disk = std::move(image);

    if (kind == '1') {
        Master_Boot_record mbr{};
        mbr.partitions[0].partition_type = QUIB_PARTITION_TYPE;
        mbr.partitions[0].LBA_abs_first_sector = VBR_AREA_SECTORS;
        mbr.partitions[0].number_of_sectors =
            sectors > VBR_AREA_SECTORS ? quib_partition_length(sectors - VBR_AREA_SECTORS) : 0;
        mbr.mbr_signature = MBR_SIGNATURE;
        if (write_data_to_disk(0, 1, &mbr) != int{SECTOR_SIZE})
            return -EIO;
    }

    FSCI fsci{};
    std::memcpy(fsci.filesystem_information, QUIB_BANNER, sizeof QUIB_BANNER);
    fsci.this_partition_offset_on_disk = f;
    fsci.master_table_index = f + 1;
    fsci.next_free_sector = quib_first_free_sector(kind);
    fsci.next_uniqe_id = 1;
    fsci.next_sector_reuse_pointer = 0;
    fsci.last_sector_index_on_partition = sectors;
    fsci.maximum_sectors_on_disk = sectors;
    fsci.sector_size_on_disk = SECTOR_SIZE;
    if (write_data_to_disk(f, 1, &fsci) != int{SECTOR_SIZE})
        return -EIO;
    return 0;
}
