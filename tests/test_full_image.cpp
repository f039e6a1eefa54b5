// An image that runs full, through the mount and through the tool: every call that fails for
// want of room fails with ENOSPC (or the tool's refusal) and leaves nothing behind, what was
// acknowledged reads back, the check stays clean, and removing files frees directory slots.
#include "tests/support/test_support.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

using namespace quib_test;
namespace fs = std::filesystem;

namespace {

// A 2 MiB partition image: about 250 data blocks of room.
std::string small_image(const Temp_Dir& dir, const std::string& name = "Korvel.img")
{
    const std::string image = dir / name;
    EXPECT_EQ(run_program({tool_binary(), "format", image, "--kind", "partition", "--size-mb", "2"},
                          dir.path()),
              0);
    return image;
}

int tool(const Temp_Dir& dir, std::vector<std::string> args)
{
    args.insert(args.begin(), tool_binary());
    return run_program(args, dir.path(), dir / "tool.out", dir / "tool.err");
}

// Every file of `model` (paths inside the image) copied out by the tool equals its model.
void expect_tool_reads_back(const Temp_Dir& dir, const std::string& image,
                            const std::map<std::string, std::string>& model)
{
    EXPECT_EQ(tool(dir, {"check", image}), 0) << slurp(dir / "tool.out");
    for (const auto& [path, content] : model) {
        ASSERT_EQ(tool(dir, {"get", image, path, dir / "copy"}), 0) << path << slurp(dir / "tool.err");
        EXPECT_TRUE(slurp(dir / "copy") == content) << path << " differs from what was acknowledged";
    }
}

off_t size_of(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

} // namespace

TEST(FullImage, FillingThroughTheMountEndsInEnospcAndLeavesNothingHalfMade)
{
    Temp_Dir dir;
    const std::string image = small_image(dir);
    std::map<std::string, std::string> model; // path inside the image -> acknowledged bytes
    {
        // Without reuse, so that a removed file's blocks stay taken and the image stays full.
        Mounted_Image m(dir.path(), {"-o", "noreuse"});
        ASSERT_TRUE(m.mount());
        bool write_refused = false, mkdir_refused = false;
        for (int d = 0; !mkdir_refused; ++d) {
            const std::string dname = "/d" + std::to_string(d);
            if (::mkdir((m.mnt() + dname).c_str(), 0755) != 0) {
                EXPECT_EQ(errno, ENOSPC) << dname;
                EXPECT_EQ(size_of(m.mnt() + dname), -1) << "a refused mkdir left " << dname;
                mkdir_refused = true;
                break;
            }
            for (int k = 0; k < 3; ++k) {
                const std::string path = dname + "/f" + std::to_string(k);
                const int fd = ::open((m.mnt() + path).c_str(), O_WRONLY | O_CREAT, 0644);
                ASSERT_GE(fd, 0) << path << ": a file needs no room of its own: " << strerror(errno);
                std::string& content = model[path];
                while (content.size() < 60000) {
                    const std::string chunk = pattern(7000, static_cast<unsigned>(model.size() + content.size()));
                    const ssize_t n = ::pwrite(fd, chunk.data(), chunk.size(),
                                               static_cast<off_t>(content.size()));
                    const int error = errno;
                    if (n > 0)
                        content += chunk.substr(0, static_cast<size_t>(n));
                    if (n == static_cast<ssize_t>(chunk.size()))
                        continue;
                    if (n < 0) {
                        EXPECT_EQ(error, ENOSPC) << path;
                    }
                    write_refused = true;
                    struct stat st {};
                    ASSERT_EQ(::fstat(fd, &st), 0);
                    EXPECT_EQ(static_cast<size_t>(st.st_size), content.size())
                        << path << ": the size covers bytes that were never acknowledged";
                    break;
                }
                ::close(fd);
            }
        }
        EXPECT_TRUE(write_refused);

        // A full directory: sixteen entries, the seventeenth is refused.
        for (int k = 3; k < 16; ++k) {
            const std::string path = "/d0/f" + std::to_string(k);
            const int fd = ::open((m.mnt() + path).c_str(), O_WRONLY | O_CREAT, 0644);
            ASSERT_GE(fd, 0) << path;
            ::close(fd);
            model[path] = "";
        }
        EXPECT_EQ(::open((m.mnt() + "/d0/extra").c_str(), O_WRONLY | O_CREAT, 0644), -1);
        EXPECT_EQ(errno, ENOSPC);
        EXPECT_EQ(size_of(m.mnt() + "/d0/extra"), -1) << "a refused creation left an entry";
        // Removing a file frees its slot for a new entry, though not its blocks.
        ASSERT_EQ(::unlink((m.mnt() + "/d0/f1").c_str()), 0);
        model.erase("/d0/f1");
        const int fd = ::open((m.mnt() + "/d0/new").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0) << strerror(errno);
        EXPECT_EQ(::pwrite(fd, "x", 1, 0), -1);
        EXPECT_EQ(errno, ENOSPC);
        ::close(fd);
        EXPECT_EQ(size_of(m.mnt() + "/d0/new"), 0);
        model["/d0/new"] = "";
        EXPECT_EQ(::mkdir((m.mnt() + "/d0/sub").c_str(), 0755), -1);
        EXPECT_EQ(errno, ENOSPC);
        EXPECT_EQ(m.unmount(), 0);
    }
    expect_tool_reads_back(dir, image, model);
}

TEST(FullImage, ToolFillsUntilRefusedAndEveryRefusalChangesNoByte)
{
    Temp_Dir dir;
    const std::string image = small_image(dir, "tool.img");
    std::map<std::string, std::string> model;
    // Large files first, then single blocks, until even a block is refused; ten files to a
    // directory, so that it is room that runs out, not directory slots.
    int index = 0;
    for (const size_t size : {30000u, 4000u}) {
        for (;; ++index) {
            const std::string folder = "/s" + std::to_string(index / 10);
            const std::string host = dir / ("host" + std::to_string(index));
            const std::string bytes = pattern(size, static_cast<unsigned>(index));
            write_file(host, std::vector<char>(bytes.begin(), bytes.end()));
            const std::string path = folder + "/f" + std::to_string(index);
            std::vector<char> before = read_file(image);
            int rc = index % 10 == 0 ? tool(dir, {"mkdir", "-p", image, folder}) : 0;
            if (rc == 0) {
                before = read_file(image);
                rc = tool(dir, {"put", image, host, path});
            }
            if (rc == 0) {
                model[path] = bytes;
                continue;
            }
            EXPECT_EQ(rc, 1);
            EXPECT_FALSE(slurp(dir / "tool.err").empty()) << "a refusal without a message";
            EXPECT_TRUE(read_file(image) == before) << "a refused command changed the image";
            ++index;
            break;
        }
    }
    ASSERT_GT(model.size(), 5u);

    // A tree that does not fit: refused before the first write.
    const fs::path tree = dir / "tree";
    fs::create_directories(tree / "sub");
    for (const char* name : {"one", "two", "sub/three"}) {
        const std::string bytes = pattern(9000, 7);
        write_file((tree / name).string(), std::vector<char>(bytes.begin(), bytes.end()));
    }
    const std::vector<char> before = read_file(image);
    EXPECT_EQ(tool(dir, {"put", "-r", image, tree.string(), "/tree"}), 1);
    EXPECT_FALSE(slurp(dir / "tool.err").empty());
    EXPECT_TRUE(read_file(image) == before) << "a refused put -r changed the image";
    EXPECT_EQ(tool(dir, {"mkdir", image, "/newdir"}), 1);
    EXPECT_TRUE(read_file(image) == before) << "a refused mkdir changed the image";

    // Single blocks into the root until not one is left (the last refusal above may have
    // been a directory's table).
    auto free_sectors = [&image] {
        uint64_t next = 0, last = 0;
        const std::vector<char> fsci = read_bytes(image, 2048 * SECTOR_SIZE, SECTOR_SIZE);
        std::memcpy(&next, fsci.data() + offsetof(FSCI, next_free_sector), sizeof next);
        std::memcpy(&last, fsci.data() + offsetof(FSCI, last_sector_index_on_partition), sizeof last);
        return last - next;
    };
    write_file(dir / "block", std::vector<char>(4000, 'b'));
    for (int n = 0; free_sectors() >= BLOCK_SECTORS; ++n)
        ASSERT_EQ(tool(dir, {"put", image, dir / "block", "/b" + std::to_string(n)}), 0)
            << slurp(dir / "tool.err");
    // An empty file is still made, without a block, as the mount's creation makes it: the
    // same bytes as quib_disk_create_entry gives.
    const std::string created = dir / "created.img";
    write_file(created, read_file(image));
    ASSERT_EQ(open_and_load(created), 1);
    ASSERT_EQ(quiet([] { return quib_disk_create_entry("/empty", ENTRY_FILE); }), 0);
    reset_controller();
    write_file(dir / "nothing", {});
    ASSERT_EQ(tool(dir, {"put", image, dir / "nothing", "/empty"}), 0) << slurp(dir / "tool.err");
    EXPECT_TRUE(read_file(image) == read_file(created))
        << "put of an empty file differs from a creation";
    model["/empty"] = "";

    expect_tool_reads_back(dir, image, model);
}
