// Boot code: master-boot-record code in sector 0 and the volume boot record in front of the FSCI.
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <vector>

#include "disk/internal.h"

namespace {

// Reads up to `out.size()` bytes from the start of an input file; the rest stays zero.
int read_input(Image_File& input, std::span<std::byte> out)
{
    return input.read_at(0, out) < 0 ? -errno : 0;
}

} // namespace

// Turns the printout in quib_disk_install_vbr on or off; what is written to the image is the same.
bool quib_print_boot_fields = true;

int quib_disk_install_bootloader(const char* bootloader_name)
{
    auto input = Image_File::open(bootloader_name, O_RDONLY);
    if (!input)
        return -errno;
    // Empty boot code (an assembler run that produced nothing) would zero the code area.
    const int64_t size = input->size();
    if (size <= 0)
        return size < 0 ? -errno : -ENODATA;
    // Holds one sector: a longer input is cut there, a shorter one is padded with zeros.
    std::array<std::byte, SECTOR_SIZE> code{};
    if (int rc = read_input(*input, code); rc != 0)
        return rc;
    Master_Boot_record mbr{};
    if (read_data_from_disk(0, 1, &mbr) != int{SECTOR_SIZE})
        return -EIO;
    // Sector 0 was read first and only its code bytes are replaced, so the partition entries and
    // signature go back unchanged.
    std::memcpy(mbr.code, code.data(), MBR_CODE_BYTES);
    return write_data_to_disk(0, 1, &mbr) == int{SECTOR_SIZE} ? 0 : -EIO;
}

int quib_disk_install_vbr(const char* vbr_path)
{
    const quib_sector_offset f = p_control.fsci_sector;
    // The boot area takes the VBR_AREA_SECTORS sectors just before the FSCI. With a smaller sector
    // number it would not fit, and the subtraction below would go under zero.
    if (f < VBR_AREA_SECTORS)
        return -ENODEV;
    auto input = Image_File::open(vbr_path, O_RDONLY);
    if (!input)
        return -errno;
    const int64_t size = input->size();
    if (size < 0)
        return -errno;
    if (size == 0)
        return -ENODATA;
    if (static_cast<uint64_t>(size) > MAX_VBR_FILE)
        return -EFBIG;

    // The buffer covers the whole area and starts zeroed, so a short file also wipes what a longer
    // one left behind.
    std::vector<std::byte> area(MAX_VBR_FILE);
    if (int rc = read_input(*input, area); rc != 0)
        return rc;
    // The file's header is copied out, given this image's size and positions, and copied back over
    // the same bytes.
    Volume_Boot_record vbr{};
    std::memcpy(&vbr, area.data(), sizeof vbr);
    vbr.vbr_size_in_bytes = static_cast<uint64_t>(size);
    vbr.vbr_LBA_address = f - VBR_AREA_SECTORS;
    vbr.vbr_LBA_FSCI_position = f;
    vbr.vbr_signature = VBR_SIGNATURE;
    std::memcpy(area.data(), &vbr, sizeof vbr);

    if (quib_print_boot_fields) {
        std::printf("VBR size: %d\n", static_cast<int>(vbr.vbr_size_in_bytes));
        std::printf("VBR lba address: %d\n", static_cast<int>(vbr.vbr_LBA_address));
        std::printf("VBR FSCI: %d\n", static_cast<int>(vbr.vbr_LBA_FSCI_position));
        std::fflush(stdout);
    }

    // The area goes out before the partition is marked, so a failed write leaves sector 0
    // untouched.
    if (write_data_to_disk(vbr.vbr_LBA_address, VBR_AREA_SECTORS, area.data()) !=
        static_cast<int>(MAX_VBR_FILE))
        return -EIO;

    Master_Boot_record mbr{};
    if (read_data_from_disk(0, 1, &mbr) != int{SECTOR_SIZE})
        return -EIO;
    if (mbr.mbr_signature != MBR_SIGNATURE)
        return -EINVAL;
    // 0x80 is the MBR's mark for the active partition, the one boot code starts.
    mbr.partitions[0].active_falg = 0x80;
    return write_data_to_disk(0, 1, &mbr) == int{SECTOR_SIZE} ? 0 : -EIO;
}
