// volume_prep_tool's commands that make images and install boot code: format (also filled
// from a host tree with --from), install-mbr and install-vbr.
#include "tools/commands.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "disk/disk_controller.h"
#include "tools/copy_in.h"
#include "tools/progress.h"
#include "tools/tool_support.h"

namespace {

constexpr uint64_t MIB = 1u << 20;
constexpr uint64_t SECTORS_PER_MIB = MIB / SECTOR_SIZE;

// Sectors in front of the free area of a new image, which never hold files.
uint64_t fixed_sectors(char kind) { return quib_first_free_sector(kind); }

// A number of sectors exactly, in whole MiB or else in KiB: "1 MiB", "2056.5 KiB".
std::string exact_size(uint64_t sectors)
{
    const uint64_t bytes = sectors * SECTOR_SIZE;
    if (bytes % MIB == 0)
        return std::to_string(bytes / MIB) + " MiB";
    return std::to_string(bytes / 1024) + (bytes % 1024 != 0 ? ".5" : "") + " KiB";
}

// "USABLE (BYTES bytes)": the space an image of `size_mb` MiB has for files and directories.
std::string usable_text(char kind, uint64_t size_mb)
{
    const uint64_t bytes = (size_mb * SECTORS_PER_MIB - fixed_sectors(kind)) * SECTOR_SIZE;
    return shown_size(bytes) + " (" + std::to_string(bytes) + " bytes)";
}

// The smallest whole number of MiB that holds the fixed part, the tree and a margin of a tenth
// of the tree, at least 1 MiB.
uint64_t size_for(char kind, uint64_t tree_sectors)
{
    const uint64_t tree = tree_sectors * SECTOR_SIZE;
    const uint64_t bytes = fixed_sectors(kind) * SECTOR_SIZE + tree + std::max(tree / 10, MIB);
    return std::max(quib_minimum_size_mb(kind), (bytes + MIB - 1) / MIB);
}

// A file that is removed when it goes out of scope, unless it was kept.
class Temp_File {
public:
    explicit Temp_File(std::string path) : path_(std::move(path)) {}
    ~Temp_File()
    {
        if (!path_.empty()) {
            quib_disk_close_image();
            ::unlink(path_.c_str());
        }
    }
    Temp_File(const Temp_File&) = delete;
    Temp_File& operator=(const Temp_File&) = delete;
    const std::string& path() const { return path_; }
    void keep() { path_.clear(); }

private:
    std::string path_;
};

// Warns when the VBR file holds something where the volume header goes that the header
// replaces: its size, its own sector, the control sector's position (bytes 446-469, for a
// control sector at `fsci`) and the signature 0x1818 (bytes 510-511). Zeros, or the very
// value written, pass. Bytes 470-509 stay the file's own.
void warn_vbr_header(const std::string& vbr_file, quib_sector_offset fsci)
{
    std::array<unsigned char, SECTOR_SIZE> head{};
    struct stat st {};
    const int fd = ::open(vbr_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return; // the installation reports why it cannot read the file
    const bool read = ::fstat(fd, &st) == 0 && ::pread(fd, head.data(), head.size(), 0) >= 0;
    ::close(fd);
    if (!read)
        return;
    struct Field {
        size_t offset, size;
        uint64_t written;
        const char* what;
    };
    const Field header[] = {
        {offsetof(Volume_Boot_record, vbr_size_in_bytes), 8, static_cast<uint64_t>(st.st_size),
         "the file's size"},
        {offsetof(Volume_Boot_record, vbr_LBA_address), 8, fsci - VBR_AREA_SECTORS,
         "the VBR's own sector"},
        {offsetof(Volume_Boot_record, vbr_LBA_FSCI_position), 8, fsci,
         "the control sector's position"},
        {offsetof(Volume_Boot_record, vbr_signature), 2, VBR_SIGNATURE, "the signature 0x1818"},
    };
    std::string replaced;
    for (const Field& f : header) {
        uint64_t held = 0;
        std::memcpy(&held, head.data() + f.offset, f.size);
        if (held == 0 || held == f.written)
            continue;
        replaced += (replaced.empty() ? "" : ", ") + std::string("bytes ") +
                    std::to_string(f.offset) + "-" + std::to_string(f.offset + f.size - 1) +
                    " by " + f.what;
    }
    if (!replaced.empty())
        tool_warn_at(vbr_file, "warning: not zero where the volume header goes; replaced: " +
                                   replaced);
}

enum class Boot_File { mbr_code, vbr };

// Why the boot file `path` cannot be installed, or "" when it can: it must be readable and
// hold 1 to 446 bytes of boot code (a longer file, a whole 512-byte sector say, gives its
// first 446), or a volume boot record of 1 byte to 1 MiB. Nothing has been written then.
std::string boot_file_problem(const std::string& path, Boot_File kind)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || ::access(path.c_str(), R_OK) != 0)
        return std::strerror(errno);
    if (S_ISDIR(st.st_mode))
        return tool_reason(-EISDIR);
    const bool vbr = kind == Boot_File::vbr;
    const uint64_t most = vbr ? MAX_VBR_FILE : MBR_CODE_BYTES;
    const std::string range = std::string(vbr ? "a volume boot record" : "boot code") +
                              " must be 1 to " + std::to_string(most) + " bytes" +
                              (vbr ? " (the 1 MiB area in front of the control sector)" : "");
    const auto size = static_cast<uint64_t>(st.st_size);
    if (size == 0)
        return "empty; " + range;
    if (vbr && size > most)
        return std::to_string(size) + " bytes; " + range;
    return "";
}

// Why installing the boot file `path` failed with `rc`.
std::string boot_file_reason(const std::string& path, Boot_File kind, int rc)
{
    const std::string problem = rc == -ENODATA || rc == -EFBIG ? boot_file_problem(path, kind) : "";
    return problem.empty() ? tool_reason(rc) : problem;
}

// Reports the volume header the VBR installation wrote, each field by what it is.
void report_vbr_header()
{
    Volume_Boot_record vbr{};
    if (read_data_from_disk(p_control.fsci_sector - VBR_AREA_SECTORS, 1, &vbr) != int{SECTOR_SIZE})
        return;
    tool_report("VBR size: " + std::to_string(vbr.vbr_size_in_bytes) + " bytes");
    tool_report("VBR start sector (LBA): " + std::to_string(vbr.vbr_LBA_address));
    tool_report("VBR control sector (FSCI): " + std::to_string(vbr.vbr_LBA_FSCI_position));
}

// Checks the boot-code files before anything is made: 0, or 1 after reporting.
int check_boot_files(const Format_Options& options)
{
    if (!options.mbr.empty()) {
        if (options.kind == "partition")
            return tool_fail_at(options.mbr, "a partition image has no master boot record to "
                                             "hold boot code (--mbr needs --kind disk)");
        if (std::string why = boot_file_problem(options.mbr, Boot_File::mbr_code); !why.empty())
            return tool_fail_at(options.mbr, why);
    }
    if (!options.vbr.empty()) {
        if (std::string why = boot_file_problem(options.vbr, Boot_File::vbr); !why.empty())
            return tool_fail_at(options.vbr, why);
        warn_vbr_header(options.vbr, options.kind == "partition" ? VBR_AREA_SECTORS
                                                                 : 2 * uint64_t{VBR_AREA_SECTORS});
    }
    return 0;
}

// Builds the whole image in a new file beside `target`, then renames it over `target`: a
// refused or failed command leaves no image behind and an existing one untouched.
int build_and_replace(const Format_Options& options, char kind, uint64_t size_mb,
                      const std::string& target, const Host_Plan& plan,
                      const struct stat* existing)
{
    const size_t slash = target.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string pattern = (dir == "." ? "" : dir) + "." + name + ".XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0)
        return tool_fail_at(dir, "cannot create a file here: " + std::string(std::strerror(errno)));
    Temp_File temp(pattern);
    // The new image gets the mode of the one it replaces, or that of a newly created file.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    const mode_t mode = existing ? existing->st_mode & 07777 : 0666 & ~mask;
    const int chmod_rc = ::fchmod(fd, mode);
    ::close(fd);
    if (chmod_rc != 0)
        return tool_fail_at(temp.path(), std::strerror(errno));

    // The same steps, in the same order, as format, put -r DIR/. /, install-mbr and
    // install-vbr run one after another.
    const char kind_text[2] = {kind, '\0'};
    if (int rc = create_file_system(temp.path().c_str(), kind_text, size_mb); rc != 0)
        return tool_fail_at(options.image, "cannot format it: " + tool_reason(rc));
    quib_disk_close_image();
    if (int rc = tool_open_and_load(temp.path(), Image_Access::read_write); rc != 0)
        return rc;
    if (!options.from.empty()) {
        if (int rc = copy_children(plan.root, "/", "", options.follow_symlinks, plan, "format"); rc != 0)
            return rc;
    }
    if (!options.mbr.empty()) {
        if (int rc = quib_disk_install_bootloader(options.mbr.c_str()); rc != 0)
            return tool_fail_at(options.mbr, "cannot install it: " +
                                                 boot_file_reason(options.mbr, Boot_File::mbr_code, rc));
    }
    if (!options.vbr.empty()) {
        const int rc = quib_disk_install_vbr(options.vbr.c_str());
        if (rc != 0 && rc != -EINVAL) // -EINVAL: a partition image has no entry to mark active
            return tool_fail_at(options.vbr, "cannot install it: " +
                                                 boot_file_reason(options.vbr, Boot_File::vbr, rc));
        report_vbr_header();
    }
    // A file that replaces an image is durable before it takes its name, so that a crash
    // leaves the old image or the new one, never a part of the new one.
    if (options.sync || existing) {
        if (int rc = quib_disk_sync(); rc != 0)
            return tool_fail_at(options.image, "cannot write it: " + tool_reason(rc));
    }
    quib_disk_close_image();
    if (::rename(temp.path().c_str(), target.c_str()) != 0)
        return tool_fail_at(options.image, std::strerror(errno));
    temp.keep();
    return 0;
}

// What the fixed areas in front of the free area take, for format --help.
std::string fixed_areas_text()
{
    const uint64_t disk = fixed_sectors('1'), partition = fixed_sectors('2');
    const uint64_t vbr_area = VBR_AREA_SECTORS;
    const uint64_t behind_vbr = partition - vbr_area; // the control sector and the root's table
    return "Fixed areas come first and never hold files: on a disk image the master boot "
           "record with the gap behind it (" +
           exact_size(disk - partition) + ", sectors 0-" + std::to_string(disk - partition - 1) +
           "), then on both kinds the volume boot record area (" + exact_size(vbr_area) +
           "), the control sector (" + std::to_string(SECTOR_SIZE) +
           " bytes) and the root directory's table (" + exact_size(TABLE_SECTORS) +
           "). They take " + exact_size(disk) + " of a disk image and " + exact_size(partition) +
           " of a partition image (" + exact_size(behind_vbr) +
           " behind the volume boot record area); the rest is usable: --size-mb 4 leaves " +
           exact_size(4 * SECTORS_PER_MIB - disk) + " on a disk image and " +
           exact_size(4 * SECTORS_PER_MIB - partition) +
           " on a partition image. format prints the usable space of the image it makes.";
}

} // namespace

// What a volume boot record leaves free for the header the installation writes.
constexpr char VBR_LAYOUT[] =
    "The VBR file fills the 1 MiB in front of the control sector: sectors 2048-4095 of a disk "
    "image, 0-2047 of a partition image. Its first sector must leave free, for the volume "
    "header written over them (little-endian):\n"
    "  bytes 446-453  the VBR file's size in bytes\n"
    "  bytes 454-461  the VBR's first sector (2048 on a disk image, 0 on a partition image)\n"
    "  bytes 462-469  the control sector's position (4096 on a disk image, 2048 on a "
    "partition image)\n"
    "  bytes 510-511  the signature 0x1818 (bytes 0x18 0x18), not 0xAA55\n"
    "Bytes 0-445 and 470-509 stay as the file has them. A warning names the header bytes "
    "that hold anything but zeros or the value written. On a disk image, partition entry 0 "
    "is marked active.";

int command_format(const Format_Options& options)
{
    char kind;
    if (options.kind == "disk")
        kind = '1';
    else if (options.kind == "partition")
        kind = '2';
    else
        return tool_fail("unknown image kind '" + options.kind + "' (use disk or partition)");
    if (int rc = check_boot_files(options); rc != 0)
        return rc;

    // The tree is planned and every limit checked before any file is touched.
    Host_Plan plan;
    uint64_t size_mb = options.size_mb;
    if (!options.from.empty()) {
        plan = plan_host_tree(options.from, options.follow_symlinks);
        const uint64_t tree = tree_sectors(plan.root, false);
        if (!options.size_given) {
            size_mb = size_for(kind, tree);
        } else if (fixed_sectors(kind) + tree > size_mb * SECTORS_PER_MIB) {
            const uint64_t room = size_mb * SECTORS_PER_MIB > fixed_sectors(kind)
                                      ? size_mb * SECTORS_PER_MIB - fixed_sectors(kind)
                                      : 0;
            plan.problems.push_back(
                {plan.root.host, "needs " + std::to_string(tree * SECTOR_SIZE / 1024) +
                                     " KiB; a " + options.kind + " image of " +
                                     std::to_string(size_mb) + " MiB has " +
                                     std::to_string(room * SECTOR_SIZE / 1024) + " KiB of room"});
        }
        if (report_problems(plan.problems) != 0)
            return 1;
    }
    const uint64_t minimum = quib_minimum_size_mb(kind);
    if (size_mb < minimum)
        return tool_fail_at(options.image, "a " + options.kind + " image needs at least " +
                                               std::to_string(minimum) + " MiB; " +
                                               std::to_string(size_mb) + " MiB is too small");

    struct stat st {};
    const bool exists = ::stat(options.image.c_str(), &st) == 0;
    // An image is a regular file or a disk: a FIFO would take the image's bytes into a pipe.
    if (exists && S_ISDIR(st.st_mode))
        return tool_fail_at(options.image, tool_reason(-EISDIR));
    if (exists && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))
        return tool_fail_at(options.image, quib_disk_open_refusal(-ESPIPE));
    if (!options.force && exists && st.st_size > 0)
        return tool_fail_at(options.image, "exists and is not empty; use --force to overwrite it");
    // An image in use (mounted) is never formatted over: its lock is held until the end.
    std::unique_ptr<Image_File> in_use;
    if (exists) {
        in_use = Image_File::open(options.image.c_str(), O_RDONLY | O_NONBLOCK);
        if (in_use && in_use->lock_exclusive() == -EWOULDBLOCK)
            return tool_fail_at(options.image, quib_disk_open_refusal(-EWOULDBLOCK));
    }

    if (!options.from.empty() || !options.mbr.empty() || !options.vbr.empty()) {
        if (exists && !S_ISREG(st.st_mode))
            return tool_fail_at(options.image, "not a regular file");
        char* real = exists ? ::realpath(options.image.c_str(), nullptr) : nullptr;
        const std::string target = real ? real : options.image;
        std::free(real);
        if (int rc = build_and_replace(options, kind, size_mb, target, plan, exists ? &st : nullptr); rc != 0)
            return rc;
    } else {
        const char kind_text[2] = {kind, '\0'};
        if (int rc = create_file_system(options.image.c_str(), kind_text, size_mb); rc != 0)
            return tool_fail_at(options.image, "cannot format it: " + tool_reason(rc));
        if (int rc = quib_disk_sync(); rc != 0)
            return tool_fail_at(options.image, "cannot write it: " + tool_reason(rc));
    }
    std::string done = "formatted " + options.image + ": " + options.kind + " image of " +
                       std::to_string(size_mb) + " MiB";
    if (options.from.empty()) {
        done += "; usable: " + usable_text(kind, size_mb);
    } else {
        const uint64_t free_bytes = (size_mb * SECTORS_PER_MIB - fixed_sectors(kind) -
                                     tree_sectors(plan.root, false)) *
                                    SECTOR_SIZE;
        done += std::string(options.size_given
                                ? ""
                                : " (the smallest that holds the tree with a margin)") +
                ", filled from " + options.from + ": " + plural(plan.files, "file") + ", " +
                plural(plan.directories, "directory", "directories") + ", " +
                plural(plan.bytes, "byte") + "; usable: " + usable_text(kind, size_mb) +
                ", " + shown_size(free_bytes) + " of it free";
    }
    tool_report(done);
    return 0;
}

int command_install_mbr(const std::string& image, const std::string& bootcode, bool force)
{
    // Only images of this format: the boot code looks for a partition of type 0x18.
    if (int rc = tool_open_and_load(image, Image_Access::read_write); rc != 0)
        return rc;
    if (std::string why = boot_file_problem(bootcode, Boot_File::mbr_code); !why.empty())
        return tool_fail_at(bootcode, why);
    Master_Boot_record mbr{};
    if (read_data_from_disk(0, 1, &mbr) != int{SECTOR_SIZE})
        return tool_fail_at(image, "cannot read sector 0");
    if (mbr.mbr_signature != MBR_SIGNATURE && !force)
        return tool_fail_at(image, "has no master boot record (a partition image?); boot code "
                                   "would overwrite the start of its volume boot record. Use "
                                   "--force to install it anyway");
    if (int rc = quib_disk_install_bootloader(bootcode.c_str()); rc != 0)
        return rc == -EIO ? tool_fail_at(image, "cannot write sector 0")
                          : tool_fail_at(bootcode, boot_file_reason(bootcode, Boot_File::mbr_code, rc));
    tool_report("boot code from " + bootcode + " installed in sector 0 of " + image);
    return 0;
}

int command_install_vbr(const std::string& image, const std::string& vbr_file)
{
    if (int rc = tool_open_and_load(image, Image_Access::read_write); rc != 0)
        return rc;
    // A file that cannot be installed is refused before any warning about its header bytes.
    if (std::string why = boot_file_problem(vbr_file, Boot_File::vbr); !why.empty())
        return tool_fail_at(vbr_file, why);
    warn_vbr_header(vbr_file, p_control.fsci_sector);
    const int rc = quib_disk_install_vbr(vbr_file.c_str());
    if (rc == 0 || rc == -EINVAL)
        report_vbr_header();
    switch (rc) {
    case 0:
        tool_report("VBR installed; partition entry 0 marked active");
        return 0;
    case -EINVAL:
        tool_report("VBR installed; no master boot record to mark active");
        return 0;
    case -ENODEV:
        return tool_fail_at(image, "no control sector loaded");
    case -EIO:
        return tool_fail_at(image, "cannot write the volume boot record");
    default:
        return tool_fail_at(vbr_file, boot_file_reason(vbr_file, Boot_File::vbr, rc));
    }
}

void add_format_commands(CLI::App& app, int& status)
{
    struct Args {
        Format_Options format;
        std::string image, input;
        bool force = false;
    };
    auto args = std::make_shared<Args>();
    Format_Options& f = args->format;

    auto* fmt = app.add_subcommand(
        "format", "Create a new QUIB image: empty, or with --from filled from a host directory "
                  "and with --mbr/--vbr made bootable in the same step");
    fmt->add_option("IMAGE", f.image, "Image file to create")->required();
    fmt->add_option("--kind", f.kind, "disk (with a master boot record) or partition")
        ->check(CLI::IsMember({"disk", "partition"}))
        ->capture_default_str();
    auto* size = fmt->add_option("--size-mb", f.size_mb,
                                 "Size of the image in MiB. Default: 16, or with --from the "
                                 "smallest whole MiB that holds the tree plus a margin of a "
                                 "tenth of the tree, at least 1 MiB (the size is printed)")
                     ->check(CLI::PositiveNumber);
    fmt->add_flag("--force", f.force, "Overwrite an existing non-empty file");
    fmt->add_option("--from", f.from,
                    "Fill the root with what host directory DIR holds, as mke2fs -d does. The "
                    "result is byte-identical to format, put -r DIR/. /, install-mbr and "
                    "install-vbr run one after another. A tree that does not fit names every "
                    "host path that does not and leaves no image behind");
    fmt->add_option("--mbr", f.mbr, "Install this boot code into sector 0 (disk images)");
    fmt->add_option("--vbr", f.vbr,
                    "Install this volume boot record (at most 1 MiB); its bytes 446-469 and "
                    "510-511 receive the volume header (see install-vbr --help)");
    fmt->add_flag("-L,--dereference", f.follow_symlinks,
                  "Follow symbolic links inside the --from tree (without it they are refused)");
    fmt->add_flag("--sync", f.sync,
                  "With --from, --mbr or --vbr: wait until the new image is on the storage "
                  "device (fdatasync) before exiting (always done when it replaces a file)");
    fmt->footer(fixed_areas_text());
    fmt->callback([args, size, &status] {
        args->format.size_given = size->count() > 0;
        status = command_format(args->format);
    });

    auto* mbr = app.add_subcommand(
        "install-mbr", "Put boot code (the first 446 bytes of BOOTCODE; an empty file is refused) "
                       "into sector 0, keeping the partition table");
    mbr->add_option("IMAGE", args->image, "Disk image")->required();
    mbr->add_option("BOOTCODE", args->input, "Boot-code file")->required();
    mbr->add_flag("--force", args->force, "Install even when sector 0 holds no master boot record");
    mbr->callback([args, &status] {
        status = command_install_mbr(args->image, args->input, args->force);
    });

    auto* vbr = app.add_subcommand(
        "install-vbr", "Write a volume boot record (1 byte to 1 MiB) in front of the control sector");
    vbr->add_option("IMAGE", args->image, "Disk or partition image")->required();
    vbr->add_option("VBRFILE", args->input, "Volume boot record file")->required();
    vbr->footer(VBR_LAYOUT);
    vbr->callback([args, &status] { status = command_install_vbr(args->image, args->input); });
}
