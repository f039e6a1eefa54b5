// Reading and replaying the logs the preloaded write logger makes.
#include "tests/support/write_log.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <linux/falloc.h>

#include "tests/support/test_support.h"

namespace quib_test {

// Turns a write log into events, and events into the contents of a folder held in memory.
// read_write_log cuts the raw bytes into events, replay_write_log chooses which of them count, and
// Write_Log_Replay applies those in log order to file strings that its name table and its
// descriptor table share. Logged_Run is the producing side: the program to be logged has to be
// started while it is alive, since a child process takes its environment at the start.
std::string write_log_library() { return build_dir() + "/tests/libquib_write_log.so"; }

std::vector<Log_Event> read_write_log(const std::string& path)
{
    const std::string bytes = slurp(path);
    std::vector<Log_Event> events;
    size_t at = 0;
    // `at` never passes the end, so this unsigned subtraction cannot wrap. In a log of 100 bytes
    // whose first record has length 40, `at` becomes 72, the 28 bytes left are fewer than a
    // header's 32, and the loop ends.
    while (bytes.size() - at >= sizeof(Log_Record)) {
        Log_Record r;
        // Copied out rather than cast: payloads have any length, so a header may start at an
        // unaligned position such as 37, after 32 + 5 bytes.
        std::memcpy(&r, bytes.data() + at, sizeof r);
        // Compares with what is left instead of adding to `at`, as a huge length would overflow
        // the sum.
        if (r.length > bytes.size() - at - sizeof r)
            break;
        Log_Event e;
        e.type = static_cast<Log_Type>(r.type);
        e.pid = r.pid;
        e.fd = r.fd;
        e.flags = r.flags;
        e.offset = r.offset;
        e.data = bytes.substr(at + sizeof r, r.length);
        events.push_back(std::move(e));
        at += sizeof r + r.length;
    }
    return events;
}

Logged_Run::Logged_Run(const std::string& folder, const std::string& log)
{
    const char* asan = getenv("ASAN_OPTIONS");
    // A sanitized program sees the logger loaded ahead of its runtime; that is intended.
    const std::pair<std::string, std::string> vars[] = {
        {"LD_PRELOAD", write_log_library()},
        {"QUIB_WRITE_LOG", log},
        {"QUIB_WRITE_LOG_DIR", folder},
        {"ASAN_OPTIONS", std::string(asan ? asan : "") + (asan ? ":" : "") +
                             "verify_asan_link_order=0"},
    };
    for (const auto& [name, value] : vars) {
        const char* old = getenv(name.c_str());
        // An empty optional marks a variable that was not set, which the destructor then unsets.
        // The old value is copied before setenv, which may invalidate the pointer getenv gave.
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        setenv(name.c_str(), value.c_str(), 1);
    }
}

Logged_Run::~Logged_Run()
{
    for (const auto& [name, old] : saved_)
        if (old)
            setenv(name.c_str(), old->c_str(), 1);
        else
            unsetenv(name.c_str());
}

uint64_t Log_Event::range() const
{
    uint64_t n = 0;
    // Data shorter than 8 bytes leaves the upper bytes of `n` zero.
    std::memcpy(&n, data.data(), std::min(sizeof n, data.size()));
    return n;
}

void Write_Log_Replay::assign(const Write_Log_Replay& from)
{
    if (this == &from)
        return;
    std::vector<std::shared_ptr<std::string>> spare;
    // One file can be in both tables; without this check its buffer would be spare twice and two
    // different files would end up sharing it.
    std::set<const std::string*> seen;
    auto keep = [&](const std::shared_ptr<std::string>& f) {
        if (seen.insert(f.get()).second)
            spare.push_back(f);
    };
    for (const auto& [name, f] : names_)
        keep(f);
    for (const auto& [key, f] : open_)
        keep(f);
    names_.clear();
    open_.clear();
    // Maps each source file to its one copy, so that a name and a descriptor that share a file in
    // `from` share one here too, and a write through the descriptor shows under the name.
    std::map<const std::string*, std::shared_ptr<std::string>> copies;
    auto copy = [&](const std::shared_ptr<std::string>& f) {
        auto& c = copies[f.get()];
        if (!c) {
            if (spare.empty()) {
                c = std::make_shared<std::string>(*f);
            } else {
                c = std::move(spare.back());
                spare.pop_back();
                *c = *f; // keeps the buffer when it is large enough
            }
        }
        return c;
    };
    for (const auto& [name, f] : from.names_)
        names_[name] = copy(f);
    for (const auto& [key, f] : from.open_)
        open_[key] = copy(f);
}

Write_Log_Replay::Write_Log_Replay(const Folder_Files& start)
{
    for (const auto& [name, bytes] : start)
        names_[name] = std::make_shared<std::string>(bytes);
}

void Write_Log_Replay::apply(const Log_Event& e, uint64_t bytes)
{
    // Descriptor numbers repeat between processes, so the PID is part of the key.
    const auto key = std::make_pair(e.pid, e.fd);
    auto file = open_.find(key);
    switch (e.type) {
    case Log_Type::open: {
        // A name not seen before gets a null pointer here, which the next lines turn into an empty
        // file.
        auto& named = names_[e.data];
        if (!named)
            named = std::make_shared<std::string>();
        else if (e.flags & O_TRUNC)
            named->clear();
        open_[key] = named;
        return;
    }
    case Log_Type::close:
        open_.erase(key);
        return;
    case Log_Type::sync:
        return;
    case Log_Type::write: {
        if (file == open_.end())
            return;
        std::string& f = *file->second;
        const size_t n = std::min<uint64_t>(bytes, e.data.size());
        // A write past the end leaves zeros in the gap: 3 bytes at offset 10 of a 4-byte file make
        // it 13 long, with bytes 4 to 9 zero.
        if (f.size() < e.offset + n)
            f.resize(e.offset + n, '\0');
        f.replace(e.offset, n, e.data, 0, n);
        return;
    }
    case Log_Type::truncate:
        if (file != open_.end())
            file->second->resize(e.offset, '\0');
        return;
    case Log_Type::allocate: {
        if (file == open_.end())
            return;
        std::string& f = *file->second;
        const uint64_t end = e.offset + e.range();
        // Zeroes only what exists; growth comes afterwards. With 10 bytes held, offset 8 and range
        // 8, bytes 8 and 9 are cleared, then the file grows to 16 unless FALLOC_FL_KEEP_SIZE is
        // set.
        if (e.flags & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE))
            if (e.offset < f.size())
                std::fill(f.begin() + static_cast<ptrdiff_t>(e.offset),
                          f.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(end, f.size())),
                          '\0');
        if (!(e.flags & FALLOC_FL_KEEP_SIZE) && f.size() < end)
            f.resize(end, '\0');
        return;
    }
    case Log_Type::rename: {
        const size_t zero = e.data.find('\0');
        const std::string from = e.data.substr(0, zero), to = e.data.substr(zero + 1);
        auto it = names_.find(from);
        if (it == names_.end())
            return;
        // Takes its own reference before the erase, which invalidates `it`. An empty new name
        // means the file left the folder, so it only loses its old one.
        auto moved = it->second;
        names_.erase(it);
        if (!to.empty())
            names_[to] = moved;
        return;
    }
    case Log_Type::unlink:
        // Only the name goes: a descriptor in open_ still holds the file, and later writes through
        // it find it.
        names_.erase(e.data);
        return;
    }
}

const std::string* Write_Log_Replay::file(const std::string& name) const
{
    auto it = names_.find(name);
    return it == names_.end() ? nullptr : it->second.get();
}

Folder_Files Write_Log_Replay::files() const
{
    Folder_Files out;
    for (const auto& [name, file] : names_)
        out[name] = *file;
    return out;
}

Folder_Files replay_write_log(const Folder_Files& start, const std::vector<Log_Event>& log,
                              size_t end, const std::function<bool(size_t)>& keep,
                              uint64_t torn_bytes)
{
    end = std::min(end, log.size());
    // Finds the last kept write first, as only that one is torn. If writes 2, 5 and 7 are logged
    // and `keep` refuses 7, write 5 is cut. SIZE_MAX matches no index when no write is kept.
    size_t last_write = SIZE_MAX;
    for (size_t i = 0; i < end; ++i)
        if (log[i].type == Log_Type::write && (!keep || keep(i)))
            last_write = i;
    Write_Log_Replay replay(start);
    // Opens and closes are applied even where `keep` refuses them; otherwise a later kept write
    // would not find its descriptor.
    for (size_t i = 0; i < end; ++i)
        if (!log[i].changes() || !keep || keep(i))
            replay.apply(log[i], i == last_write ? torn_bytes : UINT64_MAX);
    return replay.files();
}

} // namespace quib_test
