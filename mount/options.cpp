// The mount program's command line: image argument, quibfs's own options, help and version,
// and the FUSE options added by default.
#include "mount/options.h"

#include <algorithm>
#include <filesystem>

namespace {

// True when at least one of `wanted` is among the keys. The match is on the whole key, so "cache"
// does not match "kernel_cache"; one call can therefore ask about a group of options that exclude
// each other.
bool has_key(const std::vector<std::string>& keys, std::initializer_list<const char*> wanted)
{
    return std::any_of(wanted.begin(), wanted.end(), [&](const char* w) {
        return std::find(keys.begin(), keys.end(), w) != keys.end();
    });
}

// Escapes ',' and '\' so that a value survives libfuse's split of an option list.
std::string escaped(const std::string& value)
{
    std::string out;
    for (char c : value) {
        // The backslash needs escaping as much as the comma: left bare, it would be taken as the
        // escape of the character after it and vanish from the value. "/a,b.img" becomes
        // "/a\,b.img".
        if (c == ',' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

// Whether `value` is a number of seconds that libfuse takes: digits, at most one point.
bool is_seconds(const std::string& value)
{
    // "5", "0.5", "1." and ".5" pass. A lone point has no digit and is refused here, since the
    // loop below would accept it; signs, exponents and spaces fail there.
    if (value.empty() || value == ".")
        return false;
    bool point = false;
    for (char c : value) {
        // Only the first point gets through: in "1.2.3" the second one falls to the digit test and
        // fails it.
        if (c == '.' && !point)
            point = true;
        else if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// quibfs's own options, taken out of the option lists since libfuse refuses options it does
// not know; the last one given of each wins.
struct Own_Options {
    // Still carries its escapes and is not checked here; quib_parse_command_line tests it with
    // is_seconds once all words are read.
    std::string timeout; // cache_timeout=T, as given
    bool reuse = true;   // reuse, noreuse
    std::string log;     // log=FILE, unescaped
    // Tells "log=" or a bare "log", which are refused later, from a command line without the
    // option, which is fine; `log` is empty in both cases.
    bool log_given = false;
};

// Takes quibfs's own options out of an option list into `own`; the other items keep their
// escapes.
std::string without_own_options(const std::string& list, Own_Options& own)
{
    static constexpr std::string_view TIMEOUT = "cache_timeout=";
    static constexpr std::string_view LOG = "log=";
    std::string kept, item;
    // Runs one step past the end, so that the end of the list closes the last item just as a comma
    // does.
    for (size_t i = 0; i <= list.size(); ++i) {
        if (i < list.size() && list[i] != ',') {
            item += list[i];
            // Copies an escaped pair whole, so an escaped comma does not end the item:
            // "log=a\,b,ro" splits into "log=a\,b" and "ro". A backslash at the very end has
            // nothing to escape and stays as it is.
            if (list[i] == '\\' && i + 1 < list.size())
                item += list[++i];
            continue;
        }
        if (item.starts_with(TIMEOUT)) {
            own.timeout = item.substr(TIMEOUT.size());
        } else if (item == "reuse" || item == "noreuse") {
            own.reuse = item == "reuse";
        } else if (item.starts_with(LOG) || item == "log") {
            // The min() covers a bare "log", which is shorter than the prefix: substr(4) on three
            // characters would throw, while substr(3) gives an empty name.
            own.log = quib_option_unescaped(
                std::string_view(item).substr(std::min(item.size(), LOG.size())));
            own.log_given = true;
        } else if (!item.empty()) {
            // Commas are put back only between kept items, and empty items are dropped:
            // "ro,,reuse,max_read=4096" leaves "ro,max_read=4096", and a list of nothing but
            // quibfs's own options leaves an empty string.
            kept += (kept.empty() ? "" : ",") + item;
        }
        item.clear();
    }
    return kept;
}

// Works on the text of the path, so the file need not exist and symbolic links stay unresolved:
// from /home, "x/../a.img" gives "/home/a.img". If the current directory cannot be determined, the
// path comes back as given.
std::string absolute(const std::string& path)
{
    std::error_code ec;
    const std::filesystem::path p = std::filesystem::absolute(path, ec);
    return ec ? path : p.lexically_normal().string();
}

} // namespace

// Collects the text of each item up to its first unescaped '='. Items without a key, such as those
// between two commas, are skipped; repeated keys are kept, in the order of the list, which the
// caller needs for ro and rw.
std::vector<std::string> quib_option_keys(const std::string& list)
{
    std::vector<std::string> keys;
    std::string key;
    bool in_value = false;
    for (size_t i = 0; i <= list.size(); ++i) {
        if (i == list.size() || list[i] == ',') {
            if (!key.empty())
                keys.push_back(key);
            key.clear();
            in_value = false;
            continue;
        }
        char c = list[i];
        // An escaped character skips the tests for ',' and '=', so it neither ends the item nor
        // starts the value; without this, the rest of a value holding "\," would be read as
        // another key.
        if (c == '\\' && i + 1 < list.size())
            c = list[++i];
        else if (c == '=')
            in_value = true;
        if (!in_value)
            key += c;
    }
    return keys;
}

// With only entry_timeout set, an image "/a.img" and a timeout of 5, the result is
// "max_write=131072,kernel_cache,attr_timeout=5,negative_timeout=5,fsname=/a.img,subtype=quibfs".
std::string quib_default_options(const std::vector<std::string>& keys_set,
                                 const std::string& image_absolute,
                                 const std::string& cache_timeout)
{
    std::vector<std::string> add;
    if (!has_key(keys_set, {"max_write"}))
        add.push_back("max_write=131072");
    // These four all settle how file data is cached, so any one of them from the user keeps
    // kernel_cache out.
    if (!has_key(keys_set, {"kernel_cache", "auto_cache", "noauto_cache", "direct_io"}))
        add.push_back("kernel_cache");
    for (const char* key : {"entry_timeout", "attr_timeout", "negative_timeout"})
        if (!has_key(keys_set, {key}))
            add.push_back(std::string(key) + "=" + cache_timeout);
    if (!has_key(keys_set, {"fsname"}))
        add.push_back("fsname=" + escaped(image_absolute));
    if (!has_key(keys_set, {"subtype"}))
        add.push_back("subtype=quibfs");
    std::string joined;
    for (const std::string& a : add)
        joined += (joined.empty() ? "" : ",") + a;
    return joined;
}

// Reads every word first, then checks the result, then builds fuse_arguments. On an error, and for
// help or version, it returns early with fuse_arguments empty, so the caller must look at those
// fields before using the rest.
Mount_Command_Line quib_parse_command_line(int argc, const char* const argv[])
{
    Mount_Command_Line line;
    std::vector<std::string> passed;   // everything but the program name and the image
    // Indexes stay valid during the loop because only the option word just pushed is ever popped,
    // never an earlier one.
    std::vector<size_t> argument_at;   // where each non-option word lies in `passed`
    std::vector<std::string> keys;
    bool options_ended = false;
    Own_Options own;
    // Notes the options of `list` and returns what goes on to libfuse: neither quibfs's
    // access options nor its own (cache_timeout, reuse, noreuse, log).
    auto take_options = [&](const std::string& list) {
        // quibfs's own options go first, then the access options; the keys are read from what is
        // left, so they name just what libfuse will receive.
        const std::string rest =
            quib_take_access_options(without_own_options(list, own), line.access, line.error);
        for (const std::string& key : quib_option_keys(rest)) {
            // read_only lives outside the lambda, so the last of ro and rw wins across several -o
            // words too: "-o ro -o rw" ends up read-write. Both words still go on to libfuse.
            if (key == "ro")
                line.read_only = true;
            else if (key == "rw")
                line.read_only = false;
            keys.push_back(key);
        }
        return rest;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i] ? argv[i] : "";
        // An empty word and a lone "-" count as arguments. After "--" even "-x" does, which allows
        // a mount point whose name begins with a dash.
        if (options_ended || word.empty() || word[0] != '-' || word == "-") {
            argument_at.push_back(passed.size());
            passed.push_back(word);
            continue;
        }
        passed.push_back(word);
        if (word == "--") {
            options_ended = true;
        } else if (word == "-o") {
            if (i + 1 >= argc) {
                line.error = "option '-o' needs a list of options";
                return line;
            }
            const std::string rest = take_options(argv[++i]);
            // Once its list is empty, "-o" must go as well, or libfuse would take the next word,
            // perhaps the mount point, as the option list.
            if (rest.empty())
                passed.pop_back();
            else
                passed.push_back(rest);
        } else if (word.rfind("-o", 0) == 0) {
            const std::string rest = take_options(word.substr(2));
            if (rest.empty())
                passed.pop_back();
            else
                passed.back() = "-o" + rest;
        } else if (word == "-h" || word == "--help" || word == "-ho") {
            line.help = true;
        } else if (word == "-V" || word == "--version") {
            line.version = true;
        }
    }
    // Copied before any check below, when every word has been read, so the last value given of
    // each option counts.
    line.cache_timeout = own.timeout;
    line.reuse = own.reuse;
    line.log_file = own.log;
    // Comes before the error test, so that --help works beside a refused option or without a mount
    // point.
    if (line.help || line.version)
        return line;
    if (!line.error.empty())
        return line;
    if (argument_at.empty()) {
        line.error = "no mount point given";
        return line;
    }
    if (argument_at.size() > 2) {
        line.error = "too many arguments: '" + passed[argument_at[2]] + "' (expected [IMAGE] MOUNTPOINT)";
        return line;
    }
    if (argument_at.size() == 2) {
        line.image = passed[argument_at[0]];
        line.image_given = true;
        // Removing the image moves every later word down by one, hence the 1 taken off below. For
        // "-f a.img -o ro /mnt" the arguments lie at 1 and 4; after the erase /mnt lies at 3.
        passed.erase(passed.begin() + static_cast<std::ptrdiff_t>(argument_at[0]));
    }
    line.mount_point = passed[argument_at.back() - (argument_at.size() == 2 ? 1 : 0)];
    // Only an image given as "" gets here, since the default name is not empty.
    if (line.image.empty()) {
        line.error = "the image name is empty";
        return line;
    }

    if (own.log_given && own.log.empty()) {
        line.error = "option 'log' needs a file name (log=FILE)";
        return line;
    }
    if (!line.cache_timeout.empty() && !is_seconds(line.cache_timeout)) {
        line.error = "cache_timeout=" + line.cache_timeout + ": not a number of seconds";
        return line;
    }
    line.fuse_arguments.push_back(argc > 0 && argv[0] ? argv[0] : "quibfs");
    // Must be worked out now, while the current directory is still the one the user started in.
    line.image_absolute = absolute(line.image);
    // A key set by the user beats cache_timeout: "-o attr_timeout=1,cache_timeout=5" keeps 1 for
    // attributes and gives 5 to the other two timeouts.
    const std::string defaults = quib_default_options(
        keys, line.image_absolute,
        line.cache_timeout.empty() ? DEFAULT_CACHE_TIMEOUT : line.cache_timeout);
    if (!defaults.empty()) {
        line.fuse_arguments.push_back("-o");
        line.fuse_arguments.push_back(defaults);
    }
    if (quib_kernel_checks(line.access)) {
        // The kernel checks every access against the modes and owners reported.
        line.fuse_arguments.push_back("-o");
        line.fuse_arguments.push_back("default_permissions");
    }
    // The user's words come last: a "--" among them would turn options placed after it into
    // arguments.
    line.fuse_arguments.insert(line.fuse_arguments.end(), passed.begin(), passed.end());
    return line;
}

// `program` appears only in the first line; the rest is fixed text. The defaults it quotes, such
// as 86400 and 131072, are not taken from the code and must be changed along with it.
std::string quib_usage(const std::string& program)
{
    // The raw string ends at the first ')' directly followed by a double quote, so the help text
    // must not contain that pair.
    return "Usage: " + program + R"( [IMAGE] MOUNTPOINT [options]

Mounts the QUIB disk or partition image IMAGE at the directory MOUNTPOINT through FUSE.
Every change reaches the image file before the operation answers. Unmount with
'fusermount -u MOUNTPOINT' (or 'umount MOUNTPOINT' as root).

Arguments:
  IMAGE          the image file (default: Korvel.img of the current directory); it is
                 opened before quibfs goes into the background, so a relative path works
  MOUNTPOINT     an existing directory

Options:
  -o ro          mount read-only: the image is opened without write access, nothing is
                 written to it, and every change answers "Read-only file system"
  -o noreuse     never hand out again the space of removed, truncated and replaced files:
                 new blocks come only from the never-used end of the image, so the same
                 changes always make the same bytes and removed files' space stays used
                 until 'volume_prep_tool compact'. A read-write mount reuses that space by
                 default, as other file systems do (-o reuse says so explicitly); every
                 QUIB reader reads such an image and 'volume_prep_tool check' finds it
                 clean. A read-only mount writes nothing and ignores both
  -o fmask=MASK, -o dmask=MASK, -o umask=MASK
                 octal masks of the modes reported for files, for directories, for both
                 (applied to 0777; fmask and dmask win over umask). The image stores no
                 modes: without a mask files show 0777 and directories 0755, and with
                 allow_other the umask quibfs is started with masks both
  -o uid=N, -o gid=N
                 the owner and group every entry reports (default: the user running quibfs)
  -o no_default_permissions
                 with allow_other, allow_root, a mask, uid= or gid=, quibfs adds
                 default_permissions: the kernel checks every access against those modes
                 and owners. This turns the checks off (quibfs makes none itself): with
                 allow_other, every user may then change everything
  -o cache_timeout=T
                 how long, in seconds, the kernel may answer lookups, attributes and
                 lookups of missing names from its caches (default 86400: quibfs is the
                 image's only writer, and every change goes through it);
                 cache_timeout=0 asks quibfs every time
  -o log=FILE    append the lines that say why a request was refused to FILE (made with
                 mode 0600, never through a symbolic link) instead of stderr (in the
                 foreground) or syslog (in the background; lost where there is no /dev/log)
  -o OPT[,OPT]   FUSE mount options (listed below); quibfs adds max_write=131072
                 (with big_writes on libfuse 2), kernel_cache, entry_timeout,
                 attr_timeout and negative_timeout (each cache_timeout), fsname=IMAGE
                 and subtype=quibfs unless the command line sets them itself. On
                 libfuse 3, libfuse 2's big_writes, large_read and nonempty are
                 accepted (always so), as are direct_io, max_write=N, max_readahead=N,
                 async_read and sync_read
  -o auto_unmount
                 unmount the tree however quibfs ends (killed, crashed), leaving no
                 dead mount point behind
  -f             stay in the foreground; diagnostics ("Table index: N") go to stdout
  -d             debug: print every FUSE request on stderr (implies -f)
  -s             serve one request at a time
  -h, --help     print this help and FUSE's options, then exit
  -V, --version  print quibfs's and FUSE's versions, then exit

A read-write mount holds the image with an exclusive lock, a read-only one with a shared
lock: several read-only mounts may serve one image together, while a read-write mount or
a volume_prep_tool command that writes is refused ("in use by another process", with the
PID of a holder where the system tells it) until they end.

Exit status: 0 after a clean unmount; 1 when the image or the command line is refused
(with "quibfs: IMAGE: reason" on stderr) or the mount fails.
)";
}
