// The host-tree plan and copy that put -r and format --from share: a host directory is scanned
// once, every limit of the image is checked for the whole tree before the first write, and the
// tree is then copied in byte-wise sorted name order, so that one tree always gives the same
// image.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// An open host descriptor the plan keeps for the copy, closed with it; -1 when none is kept.
class Host_Fd {
public:
    Host_Fd() = default;
    explicit Host_Fd(int fd) : fd_(fd) {}
    Host_Fd(Host_Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Host_Fd& operator=(Host_Fd&& other) noexcept;
    ~Host_Fd();
    int get() const { return fd_; }
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

// One host file or directory to copy in.
struct Host_Node {
    std::string host;  // host path, for messages
    std::string name;  // its name in the image
    bool directory = false;
    uint64_t size = 0; // bytes of a file
    // The file or directory opened by the scan, so that the copy need not open it again
    // (only the first few hundred are kept open; the copy opens the rest by name).
    Host_Fd fd;
    std::vector<Host_Node> children; // sorted byte-wise by name
};

// A problem that keeps a host path out of the image: "HOSTPATH: REASON".
struct Host_Problem {
    std::string host;
    std::string reason;
};

// A scanned host directory: its tree, what it holds, and every path that cannot be copied.
struct Host_Plan {
    Host_Node root;
    uint64_t files = 0;       // below the root
    uint64_t directories = 0; // below the root
    uint64_t bytes = 0;       // of every file
    std::vector<Host_Problem> problems;
};

// Scans the host directory `host_dir` (a symbolic link to a directory is followed there).
// Inside it, a symbolic link is a problem unless `follow_symlinks`; so is anything that is not a
// regular file or directory, a name over 255 bytes, a file over 110592 bytes, a directory of
// more than 16 entries, an unreadable file or directory, and (following links) a loop. The
// root's own name is not checked: the caller decides what it is called in the image.
Host_Plan plan_host_tree(const std::string& host_dir, bool follow_symlinks);

// Sectors the allocator hands out for the children of `node` (and for the directory `node`
// itself when `with_root`): a table of 16 sectors per directory, one 8-sector block per file
// at its creation (an empty file included) and one more per further 4096 bytes.
uint64_t tree_sectors(const Host_Node& node, bool with_root);

// Prints every problem as "volume_prep_tool: HOSTPATH: REASON"; returns 1, or 0 when none.
int report_problems(const std::vector<Host_Problem>& problems);

// Copies the children of the planned directory `node` into `image_dir`, an existing directory
// of the loaded image, or with a `new_name` into a new directory of that name made there; the
// room for them was checked beforehand. The whole tree becomes reachable at once, at the end:
// a copy that fails or is stopped half-way leaves the image's tree as it was. Shows a progress
// meter with `verb`. Follows symbolic links as the plan did. 0, or 1 after reporting the
// failure.
int copy_children(const Host_Node& node, const std::string& image_dir,
                  const std::string& new_name, bool follow_symlinks, const Host_Plan& plan,
                  const char* verb);
