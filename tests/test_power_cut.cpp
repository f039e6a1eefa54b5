// Power cuts at every write: a mount workload and every writing verb of the tool run with their
// image writes logged; each prefix of the log, and each prefix whose last write is cut at a
// sector boundary, is put onto the starting image and examined as a power cut would leave it.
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
#include <set>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "disk/check.h"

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

bool blend_of(const Node& n, const std::optional<Node>& a, const std::optional<Node>& b)
{
    if (n.dir)
        return (a && a->dir) || (b && b->dir);
    const std::string& x = a && !a->dir ? a->bytes : std::string();
    const std::string& y = b && !b->dir ? b->bytes : std::string();
    if (n.bytes.size() < std::min(x.size(), y.size()) || n.bytes.size() > std::max(x.size(), y.size()))
        return false;
    for (size_t i = 0; i < n.bytes.size(); ++i)
        if (!(i < x.size() && n.bytes[i] == x[i]) && !(i < y.size() && n.bytes[i] == y[i]))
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

// A logged workload: the starting files, the log and its steps.
struct Recording {
    Folder_Files start;
    std::vector<Log_Event> log;
    std::vector<Step> steps;
    std::set<Problem_Kind> allowed; // damage the image may show besides a cut rename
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

private:
    const Step& step_of(size_t end) const
    {
        static const Step none;
        for (const Step& s : rec_.steps)
            if (end > s.begin && end <= s.end)
                return s;
        if (end == 0 && !rec_.steps.empty())
            return rec_.steps.front();
        ADD_FAILURE() << "event " << end << " lies in no step";
        return none;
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

    // A read-write mount of the image works: a new file is written and reads back.
    void mount_and_write(const std::string& path, const std::string& cut)
    {
        const std::string where = dir_ / "m";
        fs::create_directories(where);
        fs::copy_file(path, where + "/" + IMAGE, fs::copy_options::overwrite_existing);
        Mounted_Image m(where);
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
};

void report(const std::string& workload, const Figures& f)
{
    std::cout << workload << ": " << f.prefixes << " prefixes, " << f.torn << " torn prefixes, "
              << f.clean << " clean, " << f.renames_cut << " cut renames, " << f.mounted
              << " mounted\n";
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

// Create, write, append, truncate, renames of every kind, unlink, rmdir and fsync through a
// mount; the mount's own start and end are part of the log.
TEST_F(PowerCut, MountWorkloadLeavesASoundImageAtEveryWrite)
{
    Temp_Dir dir;
    Tool_Runner tool(dir);
    ASSERT_EQ(tool({"format", "--kind", "partition", "--size-mb", "2", IMAGE}), 0) << tool.err;
    const Folder_Files start = files_of(dir, {IMAGE});
    const std::string log = dir / "writes.log";
    Recording rec;
    {
        Mounted_Image m(dir.path());
        Mount_Workload w(m, log);
        {
            Logged_Run logged(dir.path(), log);
            w.op("mount", {}, Rule::whole, [&] { ASSERT_TRUE(m.mount()); }, [](Tree&) {});
        }
        ASSERT_TRUE(m.mounted());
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
        w.op("unmount", {}, Rule::whole, [&] { EXPECT_EQ(m.unmount(), 0); }, [](Tree&) {});
        rec = w.finish(start);
    }
    const auto begun = std::chrono::steady_clock::now();
    const Figures f = Examiner(dir, rec).run(4);
    report("mount workload of " + std::to_string(rec.steps.size()) + " operations", f);
    std::cout << "examined in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - begun).count()
              << " ms\n";
    EXPECT_GT(f.renames_cut, 0u);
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

    const Figures f = Examiner(dir, rec).run(4);
    report(c.name, f);
}

INSTANTIATE_TEST_SUITE_P(
    Verbs, PowerCutVerb,
    testing::Values(
        Verb_Case{"put", {"put", IMAGE, "host/new.bin", "/d/new.bin"}, {}, Rule::blend},
        Verb_Case{"put_r", {"put", "-r", IMAGE, "host/tree", "/tree"}, {}, Rule::blend},
        Verb_Case{"put_over_a_file", {"put", IMAGE, "host/new.bin", "/over"}, {}, Rule::whole},
        Verb_Case{"mkdir_p", {"mkdir", "-p", IMAGE, "/x/y/z"}},
        Verb_Case{"mv_file_over_a_file", {"mv", IMAGE, "/d/old.txt", "/over"}, {}, Rule::whole,
                  "/d/old.txt", "/over"},
        Verb_Case{"mv_directory", {"mv", IMAGE, "/d/e", "/empty"}, {}, Rule::whole, "/d/e",
                  "/empty"},
        Verb_Case{"rm_r", {"rm", "-r", IMAGE, "/d"}},
        Verb_Case{"format_from",
                  {"format", "--force", "--kind", "partition", "--size-mb", "2", "--from",
                   "host/tree", IMAGE}},
        Verb_Case{"compact", {"compact", IMAGE},
                  [](Tool_Runner& tool) { ASSERT_EQ(tool({"rm", IMAGE, "/over"}), 0) << tool.err; }},
        Verb_Case{"check_repair", {"check", "--repair", IMAGE},
                  [](Tool_Runner& tool) { cut_a_rename(tool.dir / IMAGE); }},
        Verb_Case{"undo", {"undo", IMAGE, IMAGE + ".undo"},
                  [](Tool_Runner& tool) {
                      cut_a_rename(tool.dir / IMAGE);
                      ASSERT_EQ(tool({"check", "--repair", IMAGE}), 1) << tool.err;
                  },
                  Rule::whole}),
    [](const testing::TestParamInfo<Verb_Case>& info) { return std::string(info.param.name); });
