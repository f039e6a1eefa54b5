// volume_prep_tool's commands that copy out of an image: cat, get and get -r.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <memory>
#include <vector>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/commands.h"
#include "tools/progress.h"
#include "tools/tool_support.h"
#include "tools/tree_walk.h"

namespace {

// An open host descriptor, closed with its owner.
class Host_Fd {
public:
    explicit Host_Fd(int fd = -1) : fd_(fd) {}
    ~Host_Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Host_Fd(Host_Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Host_Fd& operator=(Host_Fd&&) = delete;
    Host_Fd(const Host_Fd&) = delete;
    int get() const { return fd_; }
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// The bytes of a file through a handle on it: 0, or a negated errno.
int read_whole(quib_file& file, std::vector<char>& bytes)
{
    bytes.resize(static_cast<size_t>(std::min<uint64_t>(file.size, MAX_FILE_SIZE)));
    const int n = quib_disk_read_data_from_file(&file, static_cast<int>(bytes.size()), bytes.data(), 0);
    if (n < 0)
        return n;
    bytes.resize(static_cast<size_t>(n));
    return 0;
}

// Looks `p` up and reads the file it names: 0, or 1 after reporting why it cannot.
int read_image_file(const std::string& p, std::vector<char>& bytes)
{
    quib_file f{};
    if (int rc = find_existing(p, f); rc != 0)
        return rc;
    if (f.entry_kind == ENTRY_DIRECTORY)
        return tool_fail_at(p, tool_reason(-EISDIR));
    if (f.entry_kind != ENTRY_FILE)
        return tool_fail_at(p, "unknown entry kind " + std::to_string(f.entry_kind) + "; not a file");
    if (int rc = read_whole(f, bytes); rc != 0)
        return tool_fail_at(p, tool_reason(rc));
    return 0;
}

// Writes all of `bytes` to `fd`: 0 or a negated errno.
int write_all(int fd, const std::vector<char>& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -errno;
        done += static_cast<size_t>(n);
    }
    return 0;
}

int write_stdout(const std::vector<char>& bytes)
{
    // An empty file has no buffer to hand to fwrite.
    if ((!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) ||
        std::fflush(stdout) != 0)
        return tool_fail("standard output: " + std::string(std::strerror(errno)));
    return 0;
}

// Whether `st` is the image being read (the file, or the disk it is).
bool is_the_image(const struct stat& st)
{
    struct stat image {};
    if (!disk || ::fstat(disk->fd(), &image) != 0)
        return false;
    if (S_ISBLK(st.st_mode) && S_ISBLK(image.st_mode))
        return st.st_rdev == image.st_rdev;
    return st.st_dev == image.st_dev && st.st_ino == image.st_ino;
}

// Creates (or replaces the contents of) the host file `name` in the directory `dir_fd` with
// `bytes`. A name taken from the image never follows a symbolic link (`follow` false); a
// destination the user named does, as cp's does. The image being read is never written
// over: it is opened without truncation and refused. "" or why the copy was not written.
std::string write_host_file(int dir_fd, const char* name, const std::vector<char>& bytes,
                            bool follow)
{
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    Host_Fd out(::openat(dir_fd, name, flags, 0666));
    struct stat st {};
    if (out.get() < 0 || ::fstat(out.get(), &st) != 0)
        return tool_reason(-errno);
    if (is_the_image(st))
        return "the image being read; not written over";
    if (S_ISREG(st.st_mode) && ::ftruncate(out.get(), 0) != 0)
        return tool_reason(-errno);
    if (int rc = write_all(out.get(), bytes); rc != 0)
        return tool_reason(rc);
    return ::close(out.release()) == 0 ? "" : tool_reason(-errno);
}

// Makes (or reuses) the host directory `name` in `dir_fd` and opens it: the descriptor, or a
// negated errno. Never follows a symbolic link.
int open_host_directory(int dir_fd, const char* name)
{
    if (::mkdirat(dir_fd, name, 0777) != 0 && errno != EEXIST)
        return -errno;
    const int fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return fd >= 0 ? fd : -errno;
}

// A name from the image that can name a host file inside the copy, and nothing outside it.
bool host_name_ok(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.size() <= MAX_NAME &&
           name.find('/') == std::string_view::npos;
}

bool is_host_directory(const std::string& host)
{
    struct stat st {};
    return ::stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string last_name(const std::string& p)
{
    const size_t slash = p.find_last_of('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Files and bytes below a directory, for the progress meter.
class Tree_Size : public Tree_Visitor {
public:
    Walk_Step visit(const Walk_Entry& e) override
    {
        if (e.kind == Walk_Kind::file) {
            ++files;
            bytes += std::min<uint64_t>(e.entry.file_size, MAX_FILE_SIZE);
        }
        return Walk_Step::enter;
    }
    uint64_t files = 0, bytes = 0;
};

// Copies every entry it visits into the host directory of its parent. What cannot be copied
// (a name no host file can bear, an unknown kind, a directory not entered) is reported and
// makes the command fail once everything else is copied.
class Tree_Copier : public Tree_Visitor {
public:
    Tree_Copier(Host_Fd top, Progress& progress) : progress_(progress)
    {
        dirs_.push_back(std::move(top));
    }

    Walk_Step visit(const Walk_Entry& e) override
    {
        while (dirs_.size() > e.depth) // directories done with (the walk is depth-first)
            dirs_.pop_back();
        if (!host_name_ok(e.name))
            return fail(e, "no host file can bear this name; not copied");
        const std::string name(e.name);
        if (e.kind == Walk_Kind::unknown)
            return fail(e, "unknown entry kind " + std::to_string(e.entry.entry_kind) + "; not copied");
        if (e.kind == Walk_Kind::directory) {
            const int fd = open_host_directory(dirs_.back().get(), name.c_str());
            if (fd < 0)
                return fail(e, "cannot make its copy: " + tool_reason(fd));
            dirs_.emplace_back(fd);
            return Walk_Step::enter;
        }
        quib_file handle = handle_of(e);
        std::vector<char> bytes;
        if (int rc = read_whole(handle, bytes); rc != 0)
            return fail(e, tool_reason(rc));
        if (std::string why = write_host_file(dirs_.back().get(), name.c_str(), bytes, false);
            !why.empty())
            return fail(e, "cannot write its copy: " + why);
        progress_.advance(1, bytes.size());
        return Walk_Step::skip;
    }

    void blocked(const Walk_Entry& directory, Walk_Problem why, std::string_view other) override
    {
        fail(directory, walk_problem_text(directory, why, other));
    }

    int status = 0;

private:
    Walk_Step fail(const Walk_Entry& e, const std::string& reason)
    {
        tool_warn_at(e.path, reason);
        status = 1;
        return Walk_Step::skip;
    }

    std::vector<Host_Fd> dirs_; // dirs_[d - 1] receives the entries of depth d
    Progress& progress_;
};

// get -r: copies the directory `p` to `host` (inside it, under its own name, when `host` is
// an existing directory; the root's entries go straight into it).
int copy_tree_out(const std::string& p, const std::string& host)
{
    const bool into = is_host_directory(host) && !is_root(p);
    if (into && !host_name_ok(last_name(p)))
        return tool_fail_at(p, "no host file can bear this name; give the host directory's name");
    const std::string dest = into ? host + "/" + last_name(p) : host;
    const int fd = open_host_directory(AT_FDCWD, dest.c_str());
    if (fd < 0)
        return tool_fail(dest + ": " + tool_reason(fd));
    Tree_Size size;
    walk_tree(p, Walk_Order::depth_first, size);
    Progress progress("get", size.files, size.bytes);
    Tree_Copier copier(Host_Fd(fd), progress);
    if (int rc = walk_tree(p, Walk_Order::depth_first, copier); rc != 0)
        return tool_fail_at(p, tool_reason(rc));
    return copier.status;
}

} // namespace

int command_get(const std::string& image, const std::string& path, const std::string& host_file,
                bool recursive)
{
    if (int rc = tool_open_and_load(image, Image_Access::read_only); rc != 0)
        return rc;
    const std::string p = image_path(path);
    quib_file f{};
    const int found = is_root(p) ? 1 : find(p, f);
    if (found == 1 && (is_root(p) || f.entry_kind == ENTRY_DIRECTORY)) {
        if (!recursive)
            return tool_fail_at(p, tool_reason(-EISDIR) + " (use -r)");
        if (host_file.empty() || host_file == "-")
            return tool_fail_at(p, "a directory is copied into a host directory, not to standard output");
        return copy_tree_out(p, host_file);
    }
    std::vector<char> bytes;
    if (int rc = read_image_file(p, bytes); rc != 0)
        return rc;
    if (host_file.empty() || host_file == "-")
        return write_stdout(bytes);
    const bool into = is_host_directory(host_file);
    if (into && !host_name_ok(last_name(p)))
        return tool_fail_at(p, "no host file can bear this name; give the host file's name");
    const std::string dest = into ? host_file + "/" + last_name(p) : host_file;
    if (std::string why = write_host_file(AT_FDCWD, dest.c_str(), bytes, !into); !why.empty())
        return tool_fail(dest + ": " + why);
    return 0;
}

int command_cat(const std::string& image, const std::vector<std::string>& paths)
{
    if (int rc = tool_open_and_load(image, Image_Access::read_only); rc != 0)
        return rc;
    int status = 0;
    for (const std::string& path : paths) {
        std::vector<char> bytes;
        if (read_image_file(image_path(path), bytes) != 0 || write_stdout(bytes) != 0)
            status = 1;
    }
    return status;
}

void add_copy_out_commands(CLI::App& app, int& status)
{
    struct Args {
        std::string image, path, host;
        std::vector<std::string> paths;
        bool recursive = false;
    };
    auto args = std::make_shared<Args>();

    auto* get = app.add_subcommand("get", "Copy a file, or with -r a directory tree, out of the image");
    get->add_option("IMAGE", args->image, "Image file")->required();
    get->add_option("PATH", args->path, "File (or, with -r, directory) inside the image")->required();
    get->add_option("HOSTFILE", args->host,
                    "Destination: a host file (default: standard output), or an existing host "
                    "directory to copy into under the same name; with -r a host directory");
    get->add_flag("-r,--recursive", args->recursive,
                  "Copy a directory with everything in it, as cp -r does");
    get->callback([args, &status] {
        status = command_get(args->image, args->path, args->host, args->recursive);
    });

    auto* cat = app.add_subcommand("cat", "Write files of the image to standard output");
    cat->add_option("IMAGE", args->image, "Image file")->required();
    cat->add_option("PATH", args->paths, "Files inside the image")->required();
    cat->callback([args, &status] { status = command_cat(args->image, args->paths); });
}
