// Power cuts at every write: a mount workload and every writing verb of the tool run with their
// image writes logged; each prefix of the log, and each prefix whose last write is cut at a
// sector boundary, is put onto the starting image and examined as a power cut would leave it.
// Then the same logs again with the writes since the last sync reaching the disk in any order:
// at each cut, every subset of them (or a fixed sample of subsets when they are many).
#include "tests/support/test_support.h"
#include "tests/support/write_log.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <set>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "rescue/check.h"
#include "rescue/repair.h"

using namespace quib_test;
namespace fs = std::filesystem;

namespace {

const std::string IMAGE = "Korvel.img";

// What the image shows at one path.
struct Node {
    bool dir = false;
    std::string bytes;
    bool operator==(const Node&) const = default;
};
using Tree = std::map<std::string, Node>;

std::string show(const std::optional<Node>& n)
{
    if (!n)
        return "absent";
    if (n->dir)
        return "a directory";
    const auto zeros = std::count(n->bytes.begin(), n->bytes.end(), '\0');
    return "a file of " + std::to_string(n->bytes.size()) + " bytes (" + std::to_string(zeros) +
           " of them zero)";
}

// Every path of the loaded image's tree, read through the disk controller.
Tree read_tree()
{
    Tree tree;
    std::vector<std::string> dirs = {""};
    for (size_t i = 0; i < dirs.size(); ++i) {
        Resolved_Table t;
        const std::string dir = dirs[i].empty() ? "/" : dirs[i];
        if (quib_resolve_directory(dir.c_str(), false, false, t) != 0) {
            ADD_FAILURE() << "cannot read the table of " << dir;
            continue;
        }
        for (const Table_Entry& e : t.table->entries) {
            if (e.entry_kind == ENTRY_EMPTY)
                continue;
            const std::string path = dirs[i] + "/" + std::string(e.filename, strnlen(e.filename, NAME_FIELD));
            if (tree.count(path))
                continue; // a lookup finds the lower slot of a repeated name
            if (e.entry_kind == ENTRY_DIRECTORY) {
                tree[path] = {true, {}};
                dirs.push_back(path);
                continue;
            }
            quib_file f{};
            if (quib_disk_getattr(&f, path.c_str()) != 1) {
                ADD_FAILURE() << "cannot look up " << path;
                continue;
            }
            std::string bytes(f.size, '\0');
            const int n = quib_disk_read_data_from_file(&f, static_cast<int>(f.size), bytes.data(), 0);
            EXPECT_EQ(n, static_cast<int>(f.size)) << path;
            tree[path] = {false, bytes};
        }
    }
    return tree;
}

std::optional<Node> at(const Tree& t, const std::string& path)
{
    auto it = t.find(path);
    return it == t.end() ? std::nullopt : std::optional<Node>(it->second);
}

// The node at `path`, or nullptr; no copy.
const Node* find(const Tree& t, const std::string& path)
{
    auto it = t.find(path);
    return it == t.end() ? nullptr : &it->second;
}

std::string no_digits(std::string s)
{
    std::erase_if(s, [](char c) { return c >= '0' && c <= '9'; });
    return s;
}

bool same(const Node* a, const Node* b) { return a == b || (a && b && *a == *b); }

std::string show(const Node* n) { return n ? show(std::optional<Node>(*n)) : show(std::nullopt); }

bool under(const std::string& path, const std::string& top)
{
    return path == top || (path.size() > top.size() && path.compare(0, top.size(), top) == 0 &&
                           path[top.size()] == '/');
}

// How a path an operation changes may look when the operation is cut short.
enum class Rule {
    whole, // as before the operation or as after it
    blend, // a file: every byte as before or as after, its length between the two
};

// One operation of a workload: the tree before and after it, the paths it changes and the
// events of the log it wrote.
struct Step {
    std::string what;
    size_t begin = 0, end = 0; // its events: [begin, end) of the log
    Tree before, after;
    std::vector<std::string> touched; // these paths and everything under them
    Rule rule = Rule::whole;
    // A rename: the entry must stay reachable under one of its names.
    std::string moved_from, moved_to;

    bool touches(const std::string& path) const
    {
        return std::any_of(touched.begin(), touched.end(),
                           [&](const std::string& t) { return under(path, t); });
    }
};

// Every byte as before or as after, the length between the two. A truncation zeroes what it
// cuts away before its entry records the smaller length, so that part may also read as zeros.
bool blend_of(const Node& n, const std::optional<Node>& a, const std::optional<Node>& b)
{
    if (n.dir)
        return (a && a->dir) || (b && b->dir);
    const std::string& x = a && !a->dir ? a->bytes : std::string();
    const std::string& y = b && !b->dir ? b->bytes : std::string();
    if (n.bytes.size() < std::min(x.size(), y.size()) || n.bytes.size() > std::max(x.size(), y.size()))
        return false;
    for (size_t i = 0; i < n.bytes.size(); ++i)
        if (!(i < x.size() && n.bytes[i] == x[i]) && !(i < y.size() && n.bytes[i] == y[i]) &&
            !(n.bytes[i] == '\0' && y.size() <= i && y.size() < x.size()))
            return false;
    return true;
}

// Every path shows what the step allows at a cut inside it: an untouched path as before.
void expect_tree(const Tree& tree, const Step& s, const std::string& cut)
{
    std::set<std::string> paths;
    for (const Tree* t : {&tree, &s.before, &s.after})
        for (const auto& [p, n] : *t)
            paths.insert(p);
    for (const std::string& p : paths) {
        const auto now = at(tree, p), was = at(s.before, p), will = at(s.after, p);
        if (!s.touches(p)) {
            EXPECT_TRUE(now == was) << cut << ": " << p << " is " << show(now) << ", was "
                                    << show(was);
            continue;
        }
        const bool fine = now == was || now == will ||
                          (s.rule == Rule::blend && now && blend_of(*now, was, will));
        EXPECT_TRUE(fine) << cut << ": " << p << " is " << show(now) << "; before " << show(was)
                          << ", after " << show(will);
    }
    if (!s.moved_from.empty()) {
        const auto moved = at(s.before, s.moved_from);
        EXPECT_TRUE(at(tree, s.moved_from) == moved || at(tree, s.moved_to) == moved)
            << cut << ": " << s.moved_from << " is under neither of its names";
    }
}

struct Figures {
    size_t prefixes = 0, torn = 0, clean = 0, renames_cut = 0, mounted = 0;
};

// Writes since the last sync of their file reach the disk in any order, and a sync is a
// barrier: a cut after event k leaves every write synced before it, event k itself (the
// subsets without it are those of earlier cuts) and any subset of the other unsynced ones.
// Up to this many unsynced writes, every subset is examined; beyond it, a sample of subsets
// per cut (fixed seeds): only the write at the cut, all of them, all but one (the oldest, the
// newest and six at random), and the rest at random.
constexpr size_t EVERY_SUBSET_UP_TO = 10;
constexpr size_t SAMPLED_SUBSETS = 64;

struct Unordered_Figures {
    size_t cuts = 0, sampled_cuts = 0, images = 0, clean = 0, renames_cut = 0, longest = 0;
    size_t counters_behind = 0; // images a writable load refuses until repaired
    size_t stale_names = 0;     // images with a renamed entry's old name a step behind
    size_t syncs = 0, zeroings = 0; // in the log
    size_t faults = 0;
};

// Content that names its file and version in every 8 bytes: a word holds a marker, the file's
// number, the version and the word's own index, so that bytes from anywhere else show.
constexpr uint8_t TAG_MARK = 0xA5;

std::string tagged(unsigned file, unsigned version, size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        const uint64_t word = i / 8;
        const uint8_t bytes[8] = {TAG_MARK,
                                  static_cast<uint8_t>(file),
                                  static_cast<uint8_t>(file >> 8),
                                  static_cast<uint8_t>(version),
                                  static_cast<uint8_t>(word),
                                  static_cast<uint8_t>(word >> 8),
                                  static_cast<uint8_t>(word >> 16),
                                  0x5A};
        s[i] = static_cast<char>(bytes[i % 8]);
    }
    return s;
}

// The file number of a tagged word at `at` of `bytes`, or -1 when it holds no tag.
int tag_file(const std::string& bytes, size_t at)
{
    if (at + 8 > bytes.size() || static_cast<uint8_t>(bytes[at]) != TAG_MARK ||
        static_cast<uint8_t>(bytes[at + 7]) != 0x5A)
        return -1;
    return static_cast<uint8_t>(bytes[at + 1]) | static_cast<uint8_t>(bytes[at + 2]) << 8;
}

// Where a file shows a tagged word of a file that never had its path in `states`: empty when
// nowhere.
std::string foreign_words(const Node& n, const std::vector<const Node*>& states)
{
    std::set<int> own;
    for (const Node* s : states)
        for (size_t at = 0; s && !s->dir && at + 8 <= s->bytes.size(); at += 8)
            own.insert(tag_file(s->bytes, at));
    for (size_t at = 0; !n.dir && at + 8 <= n.bytes.size(); at += 8) {
        const int f = tag_file(n.bytes, at);
        if (f >= 0 && !own.count(f))
            return "bytes " + std::to_string(at) + ".. belong to file #" + std::to_string(f) +
                   " (version " + std::to_string(static_cast<uint8_t>(n.bytes[at + 3])) + ")";
    }
    return {};
}

// A file whose bytes are each zero or the byte at the same place of one of `states` (a write
// whose entry reached the disk before its block did shows a block of zeros), and whose length
// lies between theirs (an absent state counting as empty).
bool blend_of_any(const Node& n, const std::vector<const Node*>& states)
{
    if (n.dir)
        return false;
    size_t lo = SIZE_MAX, hi = 0;
    for (const Node* s : states) {
        const size_t len = s && !s->dir ? s->bytes.size() : 0;
        lo = std::min(lo, len);
        hi = std::max(hi, len);
    }
    if (n.bytes.size() < lo || n.bytes.size() > hi)
        return false;
    for (size_t i = 0; i < n.bytes.size(); ++i) {
        if (n.bytes[i] == '\0')
            continue;
        if (!std::any_of(states.begin(), states.end(), [&](const Node* s) {
                return s && !s->dir && i < s->bytes.size() && s->bytes[i] == n.bytes[i];
            }))
            return false;
    }
    return true;
}

// A logged workload: the starting files, the log and its steps.
struct Recording {
    Folder_Files start;
    std::vector<Log_Event> log;
    std::vector<Step> steps;
    std::set<Problem_Kind> allowed; // damage the image may show besides a cut rename
    // Faults of the run in any order that another change mends, by kind, with their cause.
    std::map<std::string, std::string> known_unordered;
    std::vector<std::string> mount_options; // of the mounts of cut images
};

class Examiner {
public:
    Examiner(const Temp_Dir& dir, const Recording& r) : dir_(dir), rec_(r) {}

    // Replays every prefix and every torn prefix; mounts every `mount_every`-th prefix and
    // every prefix that needed a repair (a torn one only when its repair is checked).
    Figures run(size_t mount_every)
    {
        Figures f;
        memfd_ = memfd_create("cut", MFD_CLOEXEC);
        EXPECT_GE(memfd_, 0);
        Write_Log_Replay replay(rec_.start);
        size_t changes = 0;
        auto whole = [&](size_t end) {
            const bool mount = f.prefixes % mount_every == 0;
            ++f.prefixes;
            examine(replay, end, "prefix " + std::to_string(changes), mount, true, f);
        };
        whole(0);
        for (size_t i = 0; i < rec_.log.size() && !testing::Test::HasFatalFailure(); ++i) {
            const Log_Event& e = rec_.log[i];
            if (!e.changes()) {
                replay.apply(e);
                continue;
            }
            ++changes;
            // The write cut at each sector boundary inside it, then whole: the whole write
            // covers every byte the cut one left.
            for (uint64_t t = SECTOR_SIZE; e.type == Log_Type::write && t < e.data.size();
                 t += SECTOR_SIZE) {
                replay.apply(e, t);
                ++f.torn;
                examine(replay, i + 1,
                        "prefix " + std::to_string(changes) + " torn at " + std::to_string(t),
                        false, false, f);
            }
            replay.apply(e);
            whole(i + 1);
        }
        ::close(memfd_);
        EXPECT_GT(changes, 0u) << "the log holds no write: was the logger preloaded?";
        return f;
    }

    // Replays the log with the writes since the last sync of their file reaching the disk in
    // any order; loads and checks every image, repairing it in memory where it needs that,
    // without mounts (the run above mounts the states that need it). Faults are gathered by
    // kind, the first case of each shown.
    Unordered_Figures run_unordered(size_t sampled = SAMPLED_SUBSETS)
    {
        Unordered_Figures f;
        memfd_ = memfd_create("cut", MFD_CLOEXEC);
        EXPECT_GE(memfd_, 0);
        const std::vector<Log_Event>& log = rec_.log;
        std::map<std::pair<uint32_t, int32_t>, std::string> open_files;
        std::vector<std::string> file_of(log.size()); // a content change's file; "" for a name's
        Write_Log_Replay base(rec_.start);             // events [0, based) applied
        size_t based = 0;
        std::vector<size_t> unsynced; // changing events that may not have reached the disk
        Write_Log_Replay r({});       // each image in turn
        for (size_t i = 0; i < log.size() && !testing::Test::HasFatalFailure(); ++i) {
            const Log_Event& e = log[i];
            const auto key = std::make_pair(e.pid, e.fd);
            if (e.type == Log_Type::open)
                open_files[key] = e.data;
            if (e.type == Log_Type::sync) {
                ++f.syncs;
                // A sync makes its file's changes durable; renames and unlinks of names, too.
                const std::string synced = open_files.count(key) ? open_files[key] : "";
                std::erase_if(unsynced, [&](size_t j) {
                    return file_of[j].empty() || file_of[j] == synced;
                });
                for (const size_t upto = unsynced.empty() ? i + 1 : unsynced.front(); based < upto;)
                    base.apply(log[based++]);
                continue;
            }
            if (!e.changes())
                continue;
            if (e.type != Log_Type::rename && e.type != Log_Type::unlink)
                file_of[i] = open_files.count(key) ? open_files[key] : "?";
            f.zeroings += e.type == Log_Type::allocate;
            ++f.cuts;
            const size_t n = unsynced.size();
            f.longest = std::max(f.longest, n + 1);
            for (const std::vector<bool>& kept : subsets(n, i, sampled, f)) {
                r.assign(base);
                std::string dropped;
                for (size_t j = based, u = 0; j <= i; ++j) {
                    const bool maybe = u < n && unsynced[u] == j;
                    const bool keep = !maybe || kept[u];
                    u += maybe;
                    if (!log[j].changes() || j == i || keep)
                        r.apply(log[j]);
                    else
                        dropped += " " + describe(j);
                }
                ++f.images;
                examine_unordered(r, i, n ? unsynced.front() : i,
                                  "cut after event " + std::to_string(i) + " (" + describe(i) +
                                      "), " + std::to_string(n) + " unsynced before it, lost:" +
                                      (dropped.empty() ? " none" : dropped),
                                  f);
            }
            unsynced.push_back(i);
        }
        ::close(memfd_);
        // A known fault is shown, not failed; once it no longer shows, its mark must go.
        std::string faults;
        for (const auto& [kind, first] : kinds_) {
            const std::string line = std::to_string(first.first) + " x " + kind + "; the first: " +
                                     first.second;
            if (rec_.known_unordered.count(kind)) {
                std::cout << "known fault (" << rec_.known_unordered.at(kind) << "): " << line
                          << "\n";
                f.faults -= first.first;
            } else {
                faults += "\n  " + line;
            }
        }
        for (const auto& [kind, why] : rec_.known_unordered)
            EXPECT_TRUE(kinds_.count(kind)) << "the known fault \"" << kind << "\" (" << why
                                            << ") no longer shows: remove its mark";
        EXPECT_EQ(f.faults, 0u) << f.faults << " faults:" << faults;
        return f;
    }

private:
    size_t step_index(size_t end) const
    {
        for (size_t k = 0; k < rec_.steps.size(); ++k)
            if (end > rec_.steps[k].begin && end <= rec_.steps[k].end)
                return k;
        if (end == 0 && !rec_.steps.empty())
            return 0;
        ADD_FAILURE() << "event " << end << " lies in no step";
        return SIZE_MAX;
    }

    const Step& step_of(size_t end) const
    {
        static const Step none;
        const size_t k = step_index(end);
        return k < rec_.steps.size() ? rec_.steps[k] : none;
    }

    std::string describe(size_t j) const
    {
        const Log_Event& e = rec_.log[j];
        switch (e.type) {
        case Log_Type::write:
            return "#" + std::to_string(j) + " write of sectors " +
                   std::to_string(e.offset / SECTOR_SIZE) + "+" +
                   std::to_string((e.data.size() + SECTOR_SIZE - 1) / SECTOR_SIZE);
        case Log_Type::allocate:
            return "#" + std::to_string(j) + " zeroing of sectors " +
                   std::to_string(e.offset / SECTOR_SIZE) + "+" +
                   std::to_string(e.range() / SECTOR_SIZE);
        case Log_Type::truncate:
            return "#" + std::to_string(j) + " truncation to " + std::to_string(e.offset);
        default:
            return "#" + std::to_string(j) + " rename or unlink";
        }
    }

    // Which of the `n` unsynced writes before event `at` each examined image keeps.
    std::vector<std::vector<bool>> subsets(size_t n, size_t at, size_t sampled,
                                           Unordered_Figures& f) const
    {
        std::vector<std::vector<bool>> out;
        if (n + 1 <= EVERY_SUBSET_UP_TO) {
            for (uint64_t m = 0; m < (uint64_t{1} << n); ++m) {
                std::vector<bool> kept(n);
                for (size_t b = 0; b < n; ++b)
                    kept[b] = (m >> b) & 1;
                out.push_back(std::move(kept));
            }
            return out;
        }
        ++f.sampled_cuts;
        std::mt19937_64 random(at);
        out.push_back(std::vector<bool>(n, false)); // only the write at the cut
        out.push_back(std::vector<bool>(n, true));  // everything
        // Everything but one: the oldest, the newest, and others at random.
        for (size_t k = 0; k < 8; ++k) {
            std::vector<bool> kept(n, true);
            kept[k == 0 ? 0 : k == 1 ? n - 1 : random() % n] = false;
            out.push_back(std::move(kept));
        }
        while (out.size() < sampled) {
            std::vector<bool> kept(n);
            for (size_t b = 0; b < n; ++b)
                kept[b] = random() & 1;
            out.push_back(std::move(kept));
        }
        return out;
    }

    // Counts a fault of kind `kind`, keeping the first case of each kind.
    void fault(Unordered_Figures& f, const std::string& kind, const std::string& what)
    {
        ++f.faults;
        auto& [count, first] = kinds_[kind];
        if (count++ == 0)
            first = what;
    }

    // Puts `bytes` into the staging file and loads it; 1, or what the load answered.
    int stage(const std::string& bytes, bool writable, std::string& problem)
    {
        reset_controller();
        if (::ftruncate(memfd_, static_cast<off_t>(bytes.size())) != 0 ||
            ::pwrite(memfd_, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
            problem = "cannot stage the image";
            return 0;
        }
        disk = Image_File::adopt(::dup(memfd_), writable);
        return quib_disk_load_disk(&problem);
    }

    // Loads and checks one image. Counters behind the tree (an entry's write reached the disk,
    // the control sector's did not) and a cut rename are allowed when the repair mends them:
    // it is planned here and its sectors applied in memory, and the result must check clean.
    void examine_unordered(const Write_Log_Replay& replay, size_t at, size_t oldest_unsynced,
                           const std::string& cut, Unordered_Figures& f)
    {
        const std::string* image = replay.file(IMAGE);
        if (!image)
            return fault(f, "no image", cut);
        const bool counters_may_lag = rec_.allowed.count(Problem_Kind::next_free_too_low) ||
                                      rec_.allowed.count(Problem_Kind::next_id_too_low);
        std::string problem;
        if (stage(*image, !counters_may_lag, problem) != 1) {
            ++f.counters_behind;
            if (stage(*image, false, problem) != 1) {
                reset_controller();
                return fault(f, "does not load", cut + ": " + problem);
            }
        }
        const std::string where = cut + " (in " + step_of(at + 1).what + ")";
        Check_Report report;
        quib_disk_check(report);
        // A rename whose new entry reached the disk while an earlier write of the old one did
        // not leaves the old name a step behind: the same id twice, sharing blocks.
        std::set<std::string> stale;
        for (const Check_Problem& p : report.problems)
            if (p.kind == Problem_Kind::id_duplicate)
                stale.insert(p.path);
        size_t renames = 0;
        for (const Check_Problem& p : report.problems) {
            renames += p.kind == Problem_Kind::rename_cut;
            const bool mended = p.kind == Problem_Kind::rename_cut ||
                                p.kind == Problem_Kind::next_free_too_low ||
                                p.kind == Problem_Kind::next_id_too_low ||
                                p.kind == Problem_Kind::id_duplicate ||
                                (p.kind == Problem_Kind::shared_block && stale.count(p.path));
            if (!mended && !rec_.allowed.count(p.kind))
                fault(f, "check finds damage: " + no_digits(p.what),
                      where + ": " + p.line([](std::string_view v) { return std::string(v); }));
        }
        f.stale_names += !stale.empty();
        f.clean += report.problems.empty();
        f.renames_cut += renames > 0;
        if (!report.problems.empty()) {
            // The tree is read from the repaired image: counters behind it hide what lies
            // past them from a reader.
            Repair_Plan plan;
            quib_disk_repair_plan(plan);
            std::string& repaired = repaired_;
            repaired = *image;
            for (const auto& [sector, bytes] : plan.sectors)
                if ((sector + 1) * SECTOR_SIZE <= repaired.size())
                    std::memcpy(repaired.data() + sector * SECTOR_SIZE, bytes.data(), SECTOR_SIZE);
            Check_Report again;
            problem.clear();
            if (!plan.left.empty() || stage(repaired, true, problem) != 1 ||
                quib_disk_check(again) != 0) {
                if (rec_.allowed.empty()) // damage the workload began or ended with may stay
                    fault(f, "the repair does not mend it",
                          where + (problem.empty() ? std::string() : ": " + problem));
                if (stage(*image, false, problem) != 1)
                    return reset_controller();
            }
        }
        expect_window(read_tree(), step_index(oldest_unsynced + 1), step_index(at + 1), cut, f);
        reset_controller();
    }

    // What the image may show at a cut inside step `last` when the disk holds everything up
    // to a point inside step `first` and any part of what followed: each path as in one of the
    // states from before `first` to after `last`, or a file blended of them and zeros; a path
    // all those states agree on (synced, and not changed since) exactly so; and a file that a
    // rename moves, synced and not changed since, under one of its two names.
    void expect_window(const Tree& tree, size_t first, size_t last, const std::string& cut,
                       Unordered_Figures& f)
    {
        if (first > last || last >= rec_.steps.size())
            return fault(f, "no step", cut);
        std::vector<const Tree*> states = {&rec_.steps[first].before};
        for (size_t k = first; k <= last; ++k)
            states.push_back(&rec_.steps[k].after);
        std::set<std::string> paths;
        for (const Tree* t : states)
            for (const auto& [p, n] : *t)
                paths.insert(p);
        for (const auto& [p, n] : tree)
            paths.insert(p);
        const std::string where = cut + " (in " + rec_.steps[last].what + ")";
        // A path a rename of the window moves may also show what its other name held: the
        // entries of both its tables may reach the disk in any order.
        std::vector<std::pair<std::string, std::string>> moves;
        for (size_t k = first; k <= last; ++k)
            if (!rec_.steps[k].moved_from.empty()) {
                moves.emplace_back(rec_.steps[k].moved_from, rec_.steps[k].moved_to);
                moves.emplace_back(rec_.steps[k].moved_to, rec_.steps[k].moved_from);
            }
        for (const std::string& p : paths) {
            std::vector<const Node*> was;
            for (const Tree* t : states)
                was.push_back(find(*t, p));
            for (const auto& [from, to] : moves)
                if (under(p, from))
                    for (const Tree* t : states)
                        was.push_back(find(*t, to + p.substr(from.size())));
            const Node* now = find(tree, p);
            const bool settled = std::all_of(was.begin(), was.end(),
                                             [&](const Node* w) { return same(w, was.front()); });
            if (settled) {
                if (!same(now, was.front()))
                    fault(f, now && !foreign_words(*now, was).empty() ? "another file's bytes" : "durable state lost", where + ": " + p + " is " + show(now) + ", was durably " +
                                 show(was.front()) + (now ? " " + foreign_words(*now, was) : ""));
                continue;
            }
            const bool fine =
                std::any_of(was.begin(), was.end(), [&](const Node* w) { return same(w, now); }) ||
                (now && now->dir &&
                 std::any_of(was.begin(), was.end(), [](const Node* w) { return w && w->dir; })) ||
                (now && blend_of_any(*now, was));
            if (!fine)
                fault(f, now && !foreign_words(*now, was).empty() ? "another file's bytes" : "a state no step leaves", where + ": " + p + " is " + show(now) + "; " +
                             (now ? foreign_words(*now, was) : std::string()));
        }
        for (size_t k = first; k <= last; ++k) {
            const Step& s = rec_.steps[k];
            if (s.moved_from.empty())
                continue;
            for (const auto& [q, node] : s.before) {
                if (!under(q, s.moved_from))
                    continue;
                const std::string moved = s.moved_to + q.substr(s.moved_from.size());
                // Only what no other step of the window changes.
                bool still = true;
                for (size_t j = first; j <= last; ++j)
                    if (j != k)
                        still = still && !rec_.steps[j].touches(q) && !rec_.steps[j].touches(moved);
                if (still && !same(find(tree, q), &node) && !same(find(tree, moved), &node))
                    fault(f, "a moved entry under neither name", where + ": " + q + " is under neither " + q + " nor " + moved +
                                 " (" + show(find(tree, q)) + ", " + show(find(tree, moved)) + ")");
            }
        }
    }

    void examine(const Write_Log_Replay& replay, size_t end, const std::string& name, bool mount,
                 bool mount_repaired, Figures& f)
    {
        const Step& s = step_of(end);
        const std::string cut = name + " (in " + s.what + ")";
        const std::string* image = replay.file(IMAGE);
        ASSERT_NE(image, nullptr) << cut << ": no image";
        const std::string path = dir_ / "cut.img";
        // The image is examined in memory, in one file whose pages are reused from cut to
        // cut; only a repair or a mount needs it as a file of its own.
        reset_controller();
        ASSERT_EQ(::ftruncate(memfd_, static_cast<off_t>(image->size())), 0);
        ASSERT_EQ(::pwrite(memfd_, image->data(), image->size(), 0),
                  static_cast<ssize_t>(image->size()));
        // Opened writable, the load also walks the tree against the control sector's counters,
        // as a mount's load does; only a workload whose images may show counters behind the
        // tree (damage it started or ended with) is loaded as a read-only command would.
        const bool counters_may_lag = rec_.allowed.count(Problem_Kind::next_free_too_low) ||
                                      rec_.allowed.count(Problem_Kind::next_id_too_low);
        disk = Image_File::adopt(::dup(memfd_), !counters_may_lag);
        std::string problem;
        ASSERT_EQ(quib_disk_load_disk(&problem), 1) << cut << ": " << problem;
        Check_Report report;
        quib_disk_check(report);
        size_t renames = 0;
        for (const Check_Problem& p : report.problems) {
            renames += p.kind == Problem_Kind::rename_cut;
            EXPECT_TRUE(p.kind == Problem_Kind::rename_cut || rec_.allowed.count(p.kind))
                << cut << ": " << p.line([](std::string_view v) { return std::string(v); });
        }
        expect_tree(read_tree(), s, cut);
        reset_controller();
        if (!report.problems.empty() || mount)
            write_file(path, std::vector<char>(image->begin(), image->end()));
        if (report.problems.empty()) {
            ++f.clean;
        } else {
            f.renames_cut += renames > 0;
            Tool_Runner tool(dir_);
            EXPECT_EQ(tool({"check", "--repair", "cut.img"}), 1) << cut << ": " << tool.err;
            fs::remove(path + ".undo"); // each cut is a different image
            ASSERT_EQ(open_and_load(path, &problem), 1) << cut << ": " << problem;
            Check_Report again;
            EXPECT_EQ(quib_disk_check(again), 0)
                << cut << ": " << again.problems.front().line([](std::string_view v) {
                       return std::string(v);
                   });
            expect_tree(read_tree(), s, cut + " repaired");
            reset_controller();
            mount = mount || mount_repaired;
        }
        if (mount) {
            ++f.mounted;
            mount_and_write(path, cut);
        }
    }

    // A read-write mount of the image (with the workload's options) works: a new file is
    // written and reads back.
    void mount_and_write(const std::string& path, const std::string& cut)
    {
        const std::string where = dir_ / "m";
        fs::create_directories(where);
        fs::copy_file(path, where + "/" + IMAGE, fs::copy_options::overwrite_existing);
        Mounted_Image m(where, rec_.mount_options);
        ASSERT_TRUE(m.mount()) << cut;
        const std::string text = pattern(3000, 7);
        {
            std::ofstream out(m / "after_the_cut");
            out << text;
        }
        EXPECT_EQ(slurp(m / "after_the_cut"), text) << cut;
        EXPECT_EQ(m.unmount(), 0) << cut;
    }

    const Temp_Dir& dir_;
    const Recording& rec_;
    int memfd_ = -1;
    std::string repaired_; // the repaired image, its buffer kept from image to image
    std::map<std::string, std::pair<size_t, std::string>> kinds_; // count and first case
};

void report(const std::string& workload, const Figures& f)
{
    std::cout << workload << ": " << f.prefixes << " prefixes, " << f.torn << " torn prefixes, "
              << f.clean << " clean, " << f.renames_cut << " cut renames, " << f.mounted
              << " mounted\n";
}

void report(const std::string& workload, const Unordered_Figures& f)
{
    std::cout << workload << " in any order: " << f.syncs << " syncs, " << f.zeroings
              << " runs zeroed, " << f.cuts << " cuts (" << f.sampled_cuts
              << " sampled), " << f.images << " images, " << f.clean << " clean, "
              << f.renames_cut << " cut renames, " << f.stale_names << " stale old names, "
              << f.counters_behind << " with counters behind the tree, at most " << f.longest
              << " unsynced writes at a cut\n";
}

long long ms_since(std::chrono::steady_clock::time_point begun)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now() - begun)
        .count();
}

Folder_Files files_of(const Temp_Dir& dir, std::initializer_list<std::string> names)
{
    Folder_Files out;
    for (const std::string& n : names)
        if (fs::exists(dir / n))
            out[n] = slurp(dir / n);
    return out;
}

// ------------------------------------------------------------------ the mount workload

// Runs operations on a logged mount and keeps the model of what the tree holds.
class Mount_Workload {
public:
    Mount_Workload(Mounted_Image& m, const std::string& log)
        : m_(m), log_(log)
    {
    }

    // The workload's first step: the mount, with the logger on for the daemon it starts.
    void mount(const std::string& folder)
    {
        Logged_Run logged(folder, log_);
        op("mount", {}, Rule::whole, [&] { ASSERT_TRUE(m_.mount()); }, [](Tree&) {});
    }

    // Runs `act` on the mount and `change` on the model; `touched` are the paths it changes.
    void op(const std::string& what, std::vector<std::string> touched, Rule rule,
            const std::function<void()>& act, const std::function<void(Tree&)>& change,
            const std::string& moved_from = {}, const std::string& moved_to = {})
    {
        Step s;
        s.what = what;
        s.begin = events();
        s.before = model_;
        act();
        change(model_);
        s.after = model_;
        s.end = events();
        s.touched = std::move(touched);
        s.rule = rule;
        s.moved_from = moved_from;
        s.moved_to = moved_to;
        steps_.push_back(std::move(s));
    }

    // Writes `bytes` at `offset` of `path` in one write(2) (creating it when missing).
    void write(const std::string& path, size_t offset, const std::string& bytes, bool sync = false)
    {
        op("write " + path, {path}, Rule::blend, [&] {
            const int fd = ::open((m_ / path.substr(1)).c_str(), O_WRONLY | O_CREAT, 0644);
            ASSERT_GE(fd, 0) << path;
            EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
                      static_cast<ssize_t>(bytes.size()));
            if (sync) {
                EXPECT_EQ(::fsync(fd), 0);
            }
            ::close(fd);
        }, [&](Tree& t) { t[path].bytes = overwrite(t[path].bytes, offset, bytes); });
    }
    void truncate(const std::string& path, size_t size)
    {
        op("truncate " + path, {path}, Rule::blend,
           [&] { EXPECT_EQ(::truncate((m_ / path.substr(1)).c_str(), static_cast<off_t>(size)), 0); },
           [&](Tree& t) { t[path].bytes.resize(size, '\0'); });
    }
    // Rewrites `path` from its start: open(O_TRUNC), then one write(2); two steps.
    void rewrite(const std::string& path, const std::string& bytes, bool sync = false)
    {
        int fd = -1;
        op("open " + path + " with O_TRUNC", {path}, Rule::whole, [&] {
            fd = ::open((m_ / path.substr(1)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(fd, 0) << path;
        }, [&](Tree& t) { t[path].bytes.clear(); });
        op("write " + path + " anew", {path}, Rule::blend, [&] {
            EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
            if (sync) {
                EXPECT_EQ(::fsync(fd), 0);
            }
            ::close(fd);
        }, [&](Tree& t) { t[path].bytes = bytes; });
    }
    // Creates `path` with `bytes`, unlinks it while it is open, writes `more` to the detached
    // file and closes it: three steps, the last of which changes no path.
    void unlink_while_open(const std::string& path, const std::string& bytes, const std::string& more)
    {
        int fd = -1;
        op("create " + path, {path}, Rule::blend, [&] {
            fd = ::open((m_ / path.substr(1)).c_str(), O_RDWR | O_CREAT, 0644);
            ASSERT_GE(fd, 0) << path;
            EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        }, [&](Tree& t) { t[path].bytes = bytes; });
        op("unlink " + path + " while open", {path}, Rule::whole,
           [&] { EXPECT_EQ(::unlink((m_ / path.substr(1)).c_str()), 0) << path; },
           [&](Tree& t) { t.erase(path); });
        op("write the detached " + path + " and close it", {}, Rule::whole, [&] {
            EXPECT_EQ(::pwrite(fd, more.data(), more.size(), static_cast<off_t>(bytes.size())),
                      static_cast<ssize_t>(more.size()));
            ::close(fd);
        }, [](Tree&) {});
    }
    // Waits past the second after which the mount syncs what removals freed, then makes a
    // request, at which it does.
    void wait_past_the_tick()
    {
        op("wait past the tick", {}, Rule::whole, [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));
            struct stat st;
            EXPECT_EQ(::stat(m_.mnt().c_str(), &st), 0);
        }, [](Tree&) {});
    }
    void fsync(const std::string& path)
    {
        op("fsync " + path, {}, Rule::whole, [&] {
            const int fd = ::open((m_ / path.substr(1)).c_str(), O_RDWR);
            ASSERT_GE(fd, 0) << path;
            EXPECT_EQ(::fsync(fd), 0);
            ::close(fd);
        }, [](Tree&) {});
    }
    void mkdir(const std::string& path)
    {
        op("mkdir " + path, {path}, Rule::whole,
           [&] { EXPECT_EQ(::mkdir((m_ / path.substr(1)).c_str(), 0755), 0) << path; },
           [&](Tree& t) { t[path] = {true, {}}; });
    }
    void rmdir(const std::string& path)
    {
        op("rmdir " + path, {path}, Rule::whole,
           [&] { EXPECT_EQ(::rmdir((m_ / path.substr(1)).c_str()), 0) << path; },
           [&](Tree& t) { t.erase(path); });
    }
    void unlink(const std::string& path)
    {
        op("unlink " + path, {path}, Rule::whole,
           [&] { EXPECT_EQ(::unlink((m_ / path.substr(1)).c_str()), 0) << path; },
           [&](Tree& t) { t.erase(path); });
    }
    void rename(const std::string& from, const std::string& to)
    {
        op("rename " + from + " to " + to, {from, to}, Rule::whole, [&] {
            EXPECT_EQ(::rename((m_ / from.substr(1)).c_str(), (m_ / to.substr(1)).c_str()), 0)
                << from << " to " << to;
        }, [&](Tree& t) {
            Tree moved;
            for (auto it = t.begin(); it != t.end();) {
                if (under(it->first, to)) {
                    it = t.erase(it);
                } else if (under(it->first, from)) {
                    moved[to + it->first.substr(from.size())] = it->second;
                    it = t.erase(it);
                } else {
                    ++it;
                }
            }
            t.merge(moved);
        }, from, to);
    }

    // The tree the image holds before the first operation, when it is not empty.
    void start_from(Tree tree) { model_ = std::move(tree); }

    // Wraps up: the last step runs to the end of the log.
    Recording finish(Folder_Files start)
    {
        Recording r;
        r.start = std::move(start);
        r.log = read_write_log(log_);
        r.steps = std::move(steps_);
        return r;
    }

private:
    size_t events() const { return read_write_log(log_).size(); }

    Mounted_Image& m_;
    std::string log_;
    Tree model_;
    std::vector<Step> steps_;
};

// Mounts the image in `dir` (IMAGE) with `options` and the write logger, runs `body` on the
// mount, unmounts it as the last step and leaves the whole run in `rec`, whose cut images
// mount with the same options. `tree`, when given, is what the image holds at the start.
void record_mount(const Temp_Dir& dir, const std::vector<std::string>& options,
                  const std::function<void(Mount_Workload&)>& body, Recording& rec,
                  const std::optional<Tree>& tree = std::nullopt)
{
    const Folder_Files start = files_of(dir, {IMAGE});
    Mounted_Image m(dir.path(), options);
    Mount_Workload w(m, dir / "writes.log");
    if (tree)
        w.start_from(*tree);
    w.mount(dir.path());
    ASSERT_TRUE(m.mounted());
    body(w);
    w.op("unmount", {}, Rule::whole, [&] { EXPECT_EQ(m.unmount(), 0); }, [](Tree&) {});
    rec = w.finish(start);
    rec.mount_options = options;
}

// A file written and synced, cut to 100 bytes and synced, then grown past its old end: by a
// write of `more` at 10,000, or without `more` by a truncation to 10,100. From the cut's sync
// on, no state the replays allow holds the cut-away bytes, so any of them that came back
// would show.
void cut_then_grow(Mount_Workload& w, const std::string& path, const std::string& old,
                   const std::string& more)
{
    w.write(path, 0, old, true);
    w.truncate(path, 100);
    w.fsync(path);
    if (more.empty())
        w.truncate(path, 10100);
    else
        w.write(path, 10000, more);
}

// The first truncation of `path` writes the zeros of its last block before the entry that
// records the smaller length: the fsync of the truncation then covers both, and nothing
// stale is left behind the end for a later growth to show.
void expect_zeros_before_entry(const Temp_Dir& dir, const Recording& rec, const std::string& path)
{
    reset_controller();
    ASSERT_EQ(quib_disk_open_image((dir / IMAGE).c_str(), Image_Access::read_only), 0);
    ASSERT_EQ(quib_disk_load_disk(), 1);
    quib_file f{};
    ASSERT_EQ(quib_disk_getattr(&f, path.c_str()), 1) << path;
    reset_controller();
    const uint64_t block = f.data_pointer[0] * SECTOR_SIZE;
    const uint64_t entry = f.table_entry_sector_index * SECTOR_SIZE;
    const auto step = std::find_if(rec.steps.begin(), rec.steps.end(),
                                   [&](const Step& s) { return s.what == "truncate " + path; });
    ASSERT_NE(step, rec.steps.end()) << path;
    size_t block_at = SIZE_MAX, entry_at = SIZE_MAX;
    for (size_t i = step->begin; i < step->end; ++i) {
        const Log_Event& e = rec.log[i];
        const auto covers = [&](uint64_t at) {
            return e.type == Log_Type::write && e.offset <= at && at < e.offset + e.data.size();
        };
        if (covers(block) && block_at == SIZE_MAX)
            block_at = i;
        if (covers(entry))
            entry_at = i;
    }
    EXPECT_NE(entry_at, SIZE_MAX) << path << ": the truncation wrote no entry";
    EXPECT_LT(block_at, entry_at) << path << ": the zeros of the last block were not written "
                                              "before the entry";
}

} // namespace

class PowerCut : public testing::Test {
protected:
    void SetUp() override { quib_print_table_index = false; }
    void TearDown() override
    {
        reset_controller();
        quib_print_table_index = true;
    }
};

// The replay of a logged program's fallocate(2) calls leaves the file as the program did: holes
// punched and ranges zeroed inside it, a file grown by a range past its end and not by one
// that keeps its size.
TEST(WriteLog, ReplaysHolesAndZeroedRanges)
{
    Temp_Dir dir;
    const std::string original = pattern(20000, 3);
    write_file(dir / "f", std::vector<char>(original.begin(), original.end()));
    const std::string log = dir / "writes.log";
    const std::vector<std::vector<std::string>> calls = {
        {"-p", "-o", "4096", "-l", "8192"},   // a hole, the size kept
        {"-z", "-o", "18000", "-l", "6000"},  // zeros over the end, the file grown
        {"-z", "-n", "-o", "1000", "-l", "10"}, // zeros inside, the size kept
        {"-n", "-o", "0", "-l", "40000"},     // space only: nothing changes
        {"-o", "0", "-l", "30000"},           // space past the end: the file grows
    };
    {
        Logged_Run logged(dir.path(), log);
        for (std::vector<std::string> argv : calls) {
            argv.insert(argv.begin(), "/usr/bin/fallocate");
            argv.push_back("f");
            ASSERT_EQ(run_program(argv, dir.path()), 0) << argv[1];
        }
    }
    const std::vector<Log_Event> events = read_write_log(log);
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const Log_Event& e) { return e.type == Log_Type::allocate; }),
              static_cast<long>(calls.size()));
    const Folder_Files replayed = replay_write_log({{"f", original}}, events, events.size());
    ASSERT_TRUE(replayed.count("f"));
    EXPECT_TRUE(replayed.at("f") == slurp(dir / "f"))
        << "replayed " << replayed.at("f").size() << " bytes, the file holds "
        << slurp(dir / "f").size();
}

// Create, write, append, truncate, renames of every kind, unlink, rmdir and fsync through a
// mount that never reuses space (-o noreuse), and files cut down and grown again; the mount's
// own start and end are part of the log. The reusing mounts below run their own workloads.
TEST_F(PowerCut, MountWorkloadLeavesASoundImageAtEveryWrite)
{
    Temp_Dir dir;
    Tool_Runner tool(dir);
    ASSERT_EQ(tool({"format", "--kind", "partition", "--size-mb", "2", IMAGE}), 0) << tool.err;
    Recording rec;
    ASSERT_NO_FATAL_FAILURE(record_mount(dir, {"-o", "noreuse"}, [](Mount_Workload& w) {
        w.mkdir("/d1");
        w.mkdir("/d2");
        w.mkdir("/d1/sub");
        w.write("/a", 0, pattern(3000, 1));
        w.fsync("/a");
        w.write("/d1/b", 0, pattern(10000, 2), true);
        w.write("/a", 3000, pattern(6000, 3));                // append
        w.write("/d1/b", 4000, pattern(700, 4));              // overwrite inside
        w.write("/d1/sub/s", 0, pattern(1500, 5), true);
        w.truncate("/a", 1000);                               // shrink
        w.truncate("/d1/b", 20000);                           // grow
        w.rename("/a", "/a2");                                // within a directory
        w.rename("/d1/b", "/d2/b");                           // across directories
        w.write("/c", 0, pattern(500, 6));
        w.rename("/c", "/a2");                                // over a file
        w.mkdir("/e");
        w.rename("/d1/sub", "/e");                            // a directory over an empty one
        w.write("/d2/x", 0, pattern(100, 7));
        w.unlink("/d2/x");
        w.mkdir("/f");
        w.rmdir("/f");
        w.rename("/d2", "/d1/d2");                            // a directory with its files
        w.write("/big", 0, pattern(40000, 8));
        w.fsync("/big");
        w.write("/big", 40000, pattern(9000, 9));
        w.truncate("/big", 0);
        w.write("/big", 0, pattern(5000, 10), true);
        w.unlink("/a2");
        w.rename("/e/s", "/s");
        w.rmdir("/e");
        for (int k = 0; k < 6; ++k)                           // appends, a few sectors each
            w.write("/log", 1000 * k, pattern(1000, 20 + k), k % 3 == 2);
        w.mkdir("/full");                                     // a table with every slot in use
        for (int k = 0; k < 16; ++k)
            w.write("/full/f" + std::to_string(k), 0, k % 4 ? "" : pattern(600, 30 + k));
        w.rename("/full/f4", "/full/g4");                     // renamed in place in a full table
        w.rename("/full/f8", "/full/f12");                    // over a file in a full table
        w.rename("/full/g4", "/g4");                          // out of it
        w.mkdir("/t");
        for (int k = 0; k < 6; ++k) {                         // files moved across and back
            const std::string name = "/t/m" + std::to_string(k);
            w.write(name, 0, pattern(2500 + 900 * k, 50 + k));
            w.rename(name, "/d1" + name.substr(2));
            w.write("/d1" + name.substr(2), 100, pattern(300, 60 + k));
        }
        w.rename("/d1/m0", "/d1/m1");                         // over a file in the same table
        w.unlink("/d1/m2");
        w.truncate("/d1/m3", 70000);                          // grown over many blocks
        w.rmdir("/t");
        cut_then_grow(w, "/cut_w", pattern(9000, 70), pattern(100, 71));
        cut_then_grow(w, "/cut_t", pattern(9000, 72), "");
    }, rec));
    expect_zeros_before_entry(dir, rec, "/cut_w");
    expect_zeros_before_entry(dir, rec, "/cut_t");
    auto begun = std::chrono::steady_clock::now();
    const std::string name = "mount workload of " + std::to_string(rec.steps.size()) + " operations";
    const Figures f = Examiner(dir, rec).run(4);
    report(name, f);
    std::cout << "examined in " << ms_since(begun) << " ms\n";
    EXPECT_GT(f.renames_cut, 0u);
    // Its syncs are few and its unsynced writes many: fewer samples per cut keep its time.
    begun = std::chrono::steady_clock::now();
    report(name, Examiner(dir, rec).run_unordered(16));
    std::cout << "examined in " << ms_since(begun) << " ms\n";
}

namespace {

// How many writes of the log land on sectors that an earlier fallocate of the same log zeroed:
// blocks and tables handed out again.
size_t writes_on_zeroed_runs(const std::vector<Log_Event>& log)
{
    std::vector<std::pair<uint64_t, uint64_t>> zeroed; // byte ranges
    size_t n = 0;
    for (const Log_Event& e : log) {
        if (e.type == Log_Type::allocate)
            zeroed.emplace_back(e.offset, e.offset + e.range());
        if (e.type == Log_Type::write)
            n += std::any_of(zeroed.begin(), zeroed.end(), [&](const auto& z) {
                return e.offset < z.second && z.first < e.offset + e.data.size();
            });
    }
    return n;
}

} // namespace

// A mount with -o reuse that frees and takes back space all the time: files removed, cut
// down, replaced by renames and rewritten with O_TRUNC, a directory removed, a file unlinked
// while open, then new files and tables on the space they left, across syncs from fsync and
// from the mount's own tick, and files cut down and grown again. Every file's content names
// the file and its version in every 8 bytes, so that bytes of another file, or of a version
// cut away, show wherever they would appear.
TEST_F(PowerCut, ReusingMountShowsNoForeignOrLostBytesAtEveryWrite)
{
    Temp_Dir dir;
    Tool_Runner tool(dir);
    ASSERT_EQ(tool({"format", "--kind", "partition", "--size-mb", "2", IMAGE}), 0) << tool.err;
    Recording rec;
    ASSERT_NO_FATAL_FAILURE(record_mount(dir, {"-o", "reuse"}, [](Mount_Workload& w) {
        w.mkdir("/a");
        w.mkdir("/b");
        w.mkdir("/a/sub");
        w.write("/f1", 0, tagged(1, 1, 9000), true);
        w.write("/f2", 0, tagged(2, 1, 20000));
        w.write("/a/f3", 0, tagged(3, 1, 12000), true);
        w.write("/b/f4", 0, tagged(4, 1, 6000));
        w.write("/a/sub/f5", 0, tagged(5, 1, 3000));
        w.fsync("/f1");
        // Space is freed in every way...
        w.unlink("/f2");
        w.truncate("/a/f3", 2000);
        w.rename("/b/f4", "/f1");
        w.unlink("/a/sub/f5");
        w.rmdir("/a/sub");
        w.unlink_while_open("/b/g", tagged(6, 1, 8000), tagged(6, 2, 5000));
        // ...made reusable by two syncs...
        w.fsync("/a/f3");
        w.fsync("/a/f3");
        // ...and taken back: blocks and a table.
        w.write("/n1", 0, tagged(7, 1, 16000));
        w.mkdir("/c");
        w.write("/c/n2", 0, tagged(8, 1, 5000), true);
        w.rewrite("/a/f3", tagged(3, 2, 10000));
        w.write("/n1", 4096, tagged(7, 2, 4096));
        w.unlink("/f1");
        w.wait_past_the_tick();
        w.wait_past_the_tick();
        w.write("/n3", 0, tagged(9, 1, 12000));
        w.rename("/n3", "/c/n2");
        w.truncate("/n1", 100);
        w.truncate("/n1", 9000);
        w.fsync("/n1");
        w.fsync("/n1");
        w.write("/b/n4", 0, tagged(10, 1, 30000), true);
        w.rewrite("/c/n2", tagged(9, 2, 7000), true);
        w.rewrite("/a/f3", tagged(3, 3, 3000));
        w.mkdir("/d");
        w.write("/d/n5", 0, tagged(11, 1, 4000), true);
        w.fsync("/d/n5");
        cut_then_grow(w, "/cut_w", tagged(13, 1, 9000), tagged(13, 2, 100));
        cut_then_grow(w, "/cut_t", tagged(14, 1, 9000), "");
        w.write("/d/n6", 0, tagged(12, 1, 20000));
    }, rec));
    expect_zeros_before_entry(dir, rec, "/cut_w");
    expect_zeros_before_entry(dir, rec, "/cut_t");
    const size_t reused = writes_on_zeroed_runs(rec.log);
    EXPECT_GT(reused, 0u) << "the workload took back no freed space";
    const std::string name = "reusing mount workload of " + std::to_string(rec.steps.size()) +
                             " operations, " + std::to_string(reused) + " writes on zeroed runs";
    auto begun = std::chrono::steady_clock::now();
    report(name, Examiner(dir, rec).run(4));
    std::cout << "examined in " << ms_since(begun) << " ms\n";
    begun = std::chrono::steady_clock::now();
    report(name, Examiner(dir, rec).run_unordered());
    std::cout << "examined in " << ms_since(begun) << " ms\n";
}

namespace {

// The tree of the image file `path`, read without the checks of a writable load.
Tree tree_of(const std::string& path)
{
    reset_controller();
    EXPECT_EQ(quib_disk_open_image(path.c_str(), Image_Access::read_only), 0) << path;
    EXPECT_EQ(quib_disk_load_disk(), 1) << path;
    Tree t = read_tree();
    reset_controller();
    return t;
}

// The kinds of damage `check` finds on the image file `path`.
std::set<Problem_Kind> damage_of(const std::string& path)
{
    reset_controller();
    EXPECT_EQ(quib_disk_open_image(path.c_str(), Image_Access::read_only), 0) << path;
    EXPECT_EQ(quib_disk_load_disk(), 1) << path;
    Check_Report report;
    quib_disk_check(report);
    reset_controller();
    std::set<Problem_Kind> kinds;
    for (const Check_Problem& p : report.problems)
        kinds.insert(p.kind);
    return kinds;
}

// Gives the image a second name for /keep, as a rename cut between its two entry writes
// leaves it: /keep.cut, with /keep's id, size and blocks.
void cut_a_rename(const std::string& path)
{
    ASSERT_EQ(open_and_load(path), 1);
    quib_file f{};
    ASSERT_EQ(quib_disk_getattr(&f, "/keep"), 1);
    Resolved_Table root;
    ASSERT_EQ(quib_resolve_directory("/", false, false, root), 0);
    int slot = 0;
    while (slot < static_cast<int>(TABLE_ENTRIES) && root.table->entries[slot].entry_kind != ENTRY_EMPTY)
        ++slot;
    ASSERT_LT(slot, static_cast<int>(TABLE_ENTRIES));
    Table_Entry e = read_entry_from_image(f.table_entry_sector_index);
    std::memset(e.filename, 0, NAME_FIELD);
    std::strcpy(e.filename, "keep.cut");
    e.table_entry_sector_index = root.sector + static_cast<quib_sector_offset>(slot);
    ASSERT_EQ(write_data_to_disk(e.table_entry_sector_index, 1, &e), 512);
    reset_controller();
}

// One writing verb of the tool, run on a small image holding /keep, /over, /d/old.txt,
// /d/e/deep and the empty /empty.
struct Verb_Case {
    const char* name;
    std::vector<std::string> command; // IMAGE stands for the image
    std::function<void(Tool_Runner&)> setup = {}; // more, before the logged command
    Rule rule = Rule::whole;
    std::string moved_from = {}, moved_to = {};
    std::string known_fault = {}; // set while a fault that another change mends still shows
    std::map<std::string, std::string> known_unordered = {}; // see Recording
};


void host_file(const Temp_Dir& dir, const std::string& name, const std::string& bytes)
{
    fs::create_directories(fs::path(dir / name).parent_path());
    std::ofstream(dir / name, std::ios::binary) << bytes;
}

// A host tree: tree/a (9000 bytes), tree/sub/b (300), tree/sub/empty (0).
void host_tree(const Temp_Dir& dir)
{
    host_file(dir, "host/tree/a", pattern(9000, 41));
    host_file(dir, "host/tree/sub/b", pattern(300, 42));
    host_file(dir, "host/tree/sub/empty", "");
}

void PrintTo(const Verb_Case& c, std::ostream* os) { *os << c.name; }

class PowerCutVerb : public PowerCut, public testing::WithParamInterface<Verb_Case> {};

} // namespace

TEST_P(PowerCutVerb, LeavesASoundImageAtEveryWrite)
{
    const Verb_Case& c = GetParam();
    if (!c.known_fault.empty())
        GTEST_SKIP() << c.known_fault;
    Temp_Dir dir;
    Tool_Runner tool(dir);
    ASSERT_EQ(tool({"format", "--kind", "partition", "--size-mb", "2", IMAGE}), 0) << tool.err;
    host_file(dir, "host/keep", pattern(3000, 1));
    host_file(dir, "host/over", pattern(15000, 2));
    host_file(dir, "host/old.txt", pattern(20000, 3));
    host_file(dir, "host/deep", pattern(500, 4));
    host_file(dir, "host/new.bin", pattern(30000, 5));
    host_tree(dir);
    for (const auto& [host, path] : std::vector<std::pair<std::string, std::string>>{
             {"keep", "/keep"}, {"over", "/over"}, {"old.txt", "/d/old.txt"}, {"deep", "/d/e/deep"}}) {
        if (path.rfind('/') > 0) {
            ASSERT_EQ(tool({"mkdir", "-p", IMAGE, path.substr(0, path.rfind('/'))}), 0) << tool.err;
        }
        ASSERT_EQ(tool({"put", IMAGE, "host/" + host, path}), 0) << tool.err;
    }
    ASSERT_EQ(tool({"mkdir", IMAGE, "/empty"}), 0) << tool.err;
    if (c.setup)
        c.setup(tool);

    Recording rec;
    rec.start = files_of(dir, {IMAGE, IMAGE + ".undo"});
    const Tree before = tree_of(dir / IMAGE);
    const std::set<Problem_Kind> damage_before = damage_of(dir / IMAGE);
    const std::string log = dir / "writes.log";
    int status;
    {
        Logged_Run logged(dir.path(), log);
        status = tool(c.command);
    }
    ASSERT_TRUE(status == 0 || (status == 1 && c.command[0] == "check")) << tool.err;
    rec.log = read_write_log(log);
    Step s;
    s.what = c.name;
    s.end = rec.log.size();
    s.before = before;
    s.after = tree_of(dir / IMAGE);
    for (const Tree* t : {&s.before, &s.after})
        for (const auto& [path, node] : *t)
            if (at(s.before, path) != at(s.after, path))
                s.touched.push_back(path);
    s.rule = c.rule;
    s.moved_from = c.moved_from;
    s.moved_to = c.moved_to;
    rec.steps.push_back(std::move(s));
    rec.allowed = damage_before;
    rec.allowed.merge(damage_of(dir / IMAGE));
    rec.known_unordered = c.known_unordered;

    const Figures f = Examiner(dir, rec).run(4);
    report(c.name, f);
    report(c.name, Examiner(dir, rec).run_unordered());
}

INSTANTIATE_TEST_SUITE_P(
    Verbs, PowerCutVerb,
    testing::Values(
        Verb_Case{"put", {"put", IMAGE, "host/new.bin", "/d/new.bin"}, {}, Rule::blend},
        Verb_Case{"put_r", {"put", "-r", IMAGE, "host/tree", "/tree"}, {}, Rule::blend},
        Verb_Case{"put_over_a_file", {"put", IMAGE, "host/new.bin", "/over"}, {}, Rule::whole},
        Verb_Case{"mkdir_p", {"mkdir", "-p", IMAGE, "/x/y/z"}},
        Verb_Case{.name = "mv_file_over_a_file",
                  .command = {"mv", IMAGE, "/d/old.txt", "/over"},
                  .moved_from = "/d/old.txt",
                  .moved_to = "/over"},
        Verb_Case{.name = "mv_directory",
                  .command = {"mv", IMAGE, "/d/e", "/empty"},
                  .moved_from = "/d/e",
                  .moved_to = "/empty"},
        Verb_Case{"rm_r", {"rm", "-r", IMAGE, "/d"}},
        // With --reuse, on space that removed files left: the command takes it (zeroing it and
        // syncing first), and frees what it replaces.
        Verb_Case{.name = "put_reuse",
                  .command = {"put", "--reuse", IMAGE, "host/new.bin", "/d/new.bin"},
                  .setup = [](Tool_Runner& tool) { ASSERT_EQ(tool({"rm", IMAGE, "/over"}), 0); },
                  .rule = Rule::blend},
        Verb_Case{.name = "put_over_a_file_reuse",
                  .command = {"put", "--reuse", IMAGE, "host/new.bin", "/over"},
                  .setup = [](Tool_Runner& tool) { ASSERT_EQ(tool({"rm", IMAGE, "/keep"}), 0); }},
        Verb_Case{.name = "put_r_reuse",
                  .command = {"put", "-r", "--reuse", IMAGE, "host/tree", "/tree"},
                  .setup = [](Tool_Runner& tool) { ASSERT_EQ(tool({"rm", "-r", IMAGE, "/d"}), 0); },
                  .rule = Rule::blend},
        Verb_Case{.name = "mkdir_p_reuse",
                  .command = {"mkdir", "-p", "--reuse", IMAGE, "/x/y/z"},
                  .setup = [](Tool_Runner& tool) { ASSERT_EQ(tool({"rm", "-r", IMAGE, "/d"}), 0); }},
        Verb_Case{.name = "mv_file_over_a_file_reuse",
                  .command = {"mv", "--reuse", IMAGE, "/d/old.txt", "/over"},
                  .setup = [](Tool_Runner& tool) { ASSERT_EQ(tool({"rm", IMAGE, "/keep"}), 0); },
                  .moved_from = "/d/old.txt",
                  .moved_to = "/over"},
        Verb_Case{"format_from",
                  {"format", "--force", "--kind", "partition", "--size-mb", "2", "--from",
                   "host/tree", IMAGE}},
        Verb_Case{"compact", {"compact", IMAGE},
                  [](Tool_Runner& tool) { ASSERT_EQ(tool({"rm", IMAGE, "/over"}), 0) << tool.err; }},
        Verb_Case{.name = "check_repair",
                  .command = {"check", "--repair", IMAGE},
                  .setup = [](Tool_Runner& tool) { cut_a_rename(tool.dir / IMAGE); }},
        Verb_Case{.name = "undo",
                  .command = {"undo", IMAGE, IMAGE + ".undo"},
                  .setup =
                      [](Tool_Runner& tool) {
                          cut_a_rename(tool.dir / IMAGE);
                          ASSERT_EQ(tool({"check", "--repair", IMAGE}), 1) << tool.err;
                      }}),
    [](const testing::TestParamInfo<Verb_Case>& info) { return std::string(info.param.name); });

// A mount with -o reuse on an image with four free blocks and six that a removal before the
// mount left unreferenced (zeroed and synced when first wanted): what removals free is then
// all the space there is, so allocation itself forces the syncs that make it reusable, in the
// middle of a write.
TEST_F(PowerCut, ReusingMountOnAFullImageForcesItsSyncsSafely)
{
    Temp_Dir dir;
    Tool_Runner tool(dir);
    ASSERT_EQ(tool({"format", "--kind", "partition", "--size-mb", "2", IMAGE}), 0) << tool.err;
    // 253 free blocks: nine files of 27 blocks and one of 6 leave 4.
    for (unsigned k = 0; k < 10; ++k) {
        const std::string name = "big" + std::to_string(k);
        host_file(dir, "host/" + name, tagged(100 + k, 1, k < 9 ? 27 * 4096 : 6 * 4096));
        ASSERT_EQ(tool({"put", IMAGE, "host/" + name, "/" + name}), 0) << tool.err;
    }
    ASSERT_EQ(tool({"rm", IMAGE, "/big9"}), 0) << tool.err;
    Recording rec;
    ASSERT_NO_FATAL_FAILURE(record_mount(dir, {"-o", "reuse"}, [](Mount_Workload& w) {
        w.unlink("/big0");
        w.write("/new", 0, tagged(200, 1, 100000));
        w.fsync("/new");
        w.truncate("/big1", 4096);
        w.rewrite("/big2", tagged(102, 2, 100000));
        w.unlink("/new");
        w.write("/new2", 0, tagged(201, 1, 50000), true);
    }, rec, tree_of(dir / IMAGE)));
    // The first write after the removal found too little room and synced to make some.
    const Step& first_write = rec.steps[2];
    ASSERT_EQ(first_write.what, "write /new");
    EXPECT_TRUE(std::any_of(rec.log.begin() + static_cast<ptrdiff_t>(first_write.begin),
                            rec.log.begin() + static_cast<ptrdiff_t>(first_write.end),
                            [](const Log_Event& e) { return e.type == Log_Type::sync; }))
        << "the write found room without syncing: the image was not full";
    const size_t reused = writes_on_zeroed_runs(rec.log);
    EXPECT_GT(reused, 0u) << "the workload took back no freed space";
    const std::string name = "full reusing mount workload, " + std::to_string(reused) +
                             " writes on zeroed runs";
    report(name, Examiner(dir, rec).run(4));
    report(name, Examiner(dir, rec).run_unordered());
}
