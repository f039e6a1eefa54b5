// The operation table and the start of libfuse, for libfuse 3 (the default) or libfuse 2 at
// API 29 (-DQUIB_FUSE2=ON), from the same callbacks: where the two APIs differ in a
// callback's arguments, a wrapper here turns libfuse 3's into the callbacks' own.
#include "mount/fuse_binding.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <fuse.h>
#if FUSE_USE_VERSION >= 30
#include <fuse_lowlevel.h>
#endif

#include "mount/options.h"
#include "mount/quib_fuse.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// What libfuse itself leaves allocated when it ends with a request still in flight (a
// release racing the unmount) is libfuse's own, not this program's: LeakSanitizer passes it.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfuse.so\nleak:libfuse3.so\n";
}
#endif
#endif

namespace {

// The command line as libfuse takes it; the words stay owned by the caller.
struct Argv {
    std::vector<std::string> words;
    std::vector<char*> pointers;
    explicit Argv(std::vector<std::string> w) : words(std::move(w))
    {
        for (std::string& word : words)
            pointers.push_back(word.data());
        pointers.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words.size()); }
    char** argv() { return pointers.data(); }
};

#if FUSE_USE_VERSION >= 30

// Options of libfuse 2 that libfuse 3 no longer takes on its command line. quibfs takes
// them out before libfuse reads it, so that a command line or fstab line written for
// libfuse 2 still mounts: big_writes, large_read and nonempty ask for what libfuse 3 always
// does; direct_io is a setting of the mount (applied in init); max_write=N, max_readahead=N,
// async_read, sync_read and the other settings of the kernel connection are applied in init.
struct Old_Options {
    int direct_io = 0;
};

const fuse_opt old_option_table[] = {
    FUSE_OPT_KEY("big_writes", FUSE_OPT_KEY_DISCARD),
    FUSE_OPT_KEY("large_read", FUSE_OPT_KEY_DISCARD),
    FUSE_OPT_KEY("nonempty", FUSE_OPT_KEY_DISCARD),
    {"direct_io", offsetof(Old_Options, direct_io), 1},
    FUSE_OPT_END,
};

Old_Options old_options;
// The connection's settings from the command line, applied at init.
fuse_conn_info_opts* connection_options = nullptr;

void* init3(fuse_conn_info* conn, fuse_config* cfg) noexcept
{
    if (connection_options)
        fuse_apply_conn_info_opts(connection_options, conn);
    if (old_options.direct_io)
        cfg->direct_io = 1;
    // A file removed or replaced while open is served by its handle, with a null path: no
    // hidden name is made for it. libfuse 3 passes the null path for such a file whatever
    // nullpath_ok says; that setting would take the path from every request that carries a
    // handle (readdir included) and from the refusal lines, so it stays off.
    cfg->hard_remove = 1;
    cfg->nullpath_ok = 0;
    quib_init();
    return nullptr;
}

int getattr3(const char* path, struct stat* stbuf, fuse_file_info* fi) noexcept
{
    return fi ? quib_fgetattr(path, stbuf, fi) : quib_getattr(path, stbuf);
}

int chmod3(const char* path, mode_t mode, fuse_file_info*) noexcept
{
    return quib_chmod(path, mode);
}

int chown3(const char* path, uid_t uid, gid_t gid, fuse_file_info*) noexcept
{
    return quib_chown(path, uid, gid);
}

int truncate3(const char* path, off_t size, fuse_file_info* fi) noexcept
{
    return fi ? quib_ftruncate(path, size, fi) : quib_truncate(path, size);
}

int utimens3(const char* path, const struct timespec tv[2], fuse_file_info*) noexcept
{
    return quib_utimens(path, tv);
}

// libfuse 3's filler, behind the callbacks' own.
struct Listing {
    void* buf;
    fuse_fill_dir_t filler;
};

int fill3(void* buf, const char* name, const struct stat* stbuf, off_t off)
{
    const Listing& listing = *static_cast<Listing*>(buf);
    // An entry with attributes needs no lookup of its own (readdirplus).
    return listing.filler(listing.buf, name, stbuf, off,
                          stbuf ? FUSE_FILL_DIR_PLUS : static_cast<fuse_fill_dir_flags>(0));
}

int readdir3(const char* path, void* buf, fuse_fill_dir_t filler, off_t off, fuse_file_info* fi,
             fuse_readdir_flags) noexcept
{
    Listing listing{buf, filler};
    return quib_readdir(path, &listing, fill3, off, fi);
}

#else

void* init2(fuse_conn_info*) noexcept
{
    quib_init();
    return nullptr;
}

#endif

} // namespace

const fuse_operations quib_oper = [] {
    fuse_operations ops{};
#if FUSE_USE_VERSION >= 30
    ops.init = init3;
    ops.getattr = getattr3;
    ops.chmod = chmod3;
    ops.chown = chown3;
    ops.truncate = truncate3;
    ops.utimens = utimens3;
    ops.readdir = readdir3;
    ops.rename = quib_rename;
#else
    ops.init = init2;
    ops.getattr = quib_getattr;
    ops.fgetattr = quib_fgetattr;
    ops.chmod = quib_chmod;
    ops.chown = quib_chown;
    ops.truncate = quib_truncate;
    ops.ftruncate = quib_ftruncate;
    ops.utimens = quib_utimens;
    ops.readdir = quib_readdir; // libfuse 2's filler is the callbacks' own
    // With -o hard_remove (added by quib_fuse_main), a file removed or replaced while open is
    // served by its handle, with a null path: no hidden name is made for it.
    ops.flag_nullpath_ok = 1;
    ops.rename = [](const char* from, const char* to) noexcept { return quib_rename(from, to); };
#endif
    ops.mknod = quib_mknod;
    ops.symlink = quib_symlink;
    ops.link = quib_link;
    ops.mkdir = quib_mkdir;
    ops.unlink = quib_unlink;
    ops.rmdir = quib_rmdir;
    ops.create = quib_create;
    ops.open = quib_open;
    ops.read = quib_read;
    ops.write = quib_write;
    ops.statfs = quib_statfs;
    ops.release = quib_release;
    ops.fsync = quib_fsync;
    return ops;
}();

int quib_fuse_main(std::vector<std::string> words)
{
#if FUSE_USE_VERSION >= 30
    // libfuse 3.14.0 warns at every start when the number of idle threads kept is left
    // unset; at most max_threads (10) serve at once anyway, so all 10 are kept, as unset does.
    // Option keys only: an image path or fsname may hold any text.
    bool idle_set = false;
    for (size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        const bool separate = w == "-o" && i + 1 < words.size();
        if (!separate && w.rfind("-o", 0) != 0)
            continue;
        for (const std::string& key : quib_option_keys(separate ? words[++i] : w.substr(2)))
            idle_set = idle_set || key == "max_idle_threads";
    }
    if (!idle_set && !words.empty())
        words.insert(words.begin() + 1, {"-o", "max_idle_threads=10"});
    Argv line(std::move(words));
    fuse_args args = FUSE_ARGS_INIT(line.argc(), line.argv());
    int rc = 1;
    old_options = Old_Options{};
    if (fuse_opt_parse(&args, &old_options, old_option_table, nullptr) == 0) {
        connection_options = fuse_parse_conn_info_opts(&args);
        if (connection_options)
            rc = fuse_main(args.argc, args.argv, &quib_oper, nullptr);
        std::free(connection_options);
        connection_options = nullptr;
    }
    fuse_opt_free_args(&args);
    return rc;
#else
    // Writes of up to max_write bytes at once (libfuse 3 always takes them).
    if (!words.empty())
        words.insert(words.begin() + 1, {"-o", "hard_remove,big_writes"});
    Argv line(std::move(words));
    return fuse_main(line.argc(), line.argv(), &quib_oper, nullptr);
#endif
}

bool quib_fuse_foreground(const std::vector<std::string>& words)
{
    Argv line(words);
    fuse_args args = FUSE_ARGS_INIT(line.argc(), line.argv());
#if FUSE_USE_VERSION >= 30
    fuse_cmdline_opts opts{};
    const int rc = fuse_parse_cmdline(&args, &opts);
    std::free(opts.mountpoint);
    const bool foreground = rc == 0 && opts.foreground != 0;
#else
    char* mount_point = nullptr;
    int multithreaded = 0;
    int foreground_flag = 0;
    const int rc = fuse_parse_cmdline(&args, &mount_point, &multithreaded, &foreground_flag);
    std::free(mount_point);
    const bool foreground = rc == 0 && foreground_flag != 0;
#endif
    fuse_opt_free_args(&args);
    return foreground;
}

std::vector<std::string> quib_fuse_help_words(const std::string& program)
{
#if FUSE_USE_VERSION >= 30
    (void)program;
    return {"", "--help"}; // an empty program name leaves out libfuse's usage line
#else
    return {program, "-ho"};
#endif
}

std::vector<std::string> quib_fuse_version_words(const std::string& program)
{
    return {program, "-V"};
}
