// Logs of the changes programs make to the files of a folder, and their replay: the folder as
// a power cut after any chosen set of those changes would leave it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quib_test {

enum class Log_Type : uint32_t { open = 1, close, write, truncate, sync, rename, unlink, allocate };

// One logged change, as the preloaded library writes it: the record, then `length` bytes
// (a write's bytes; a path relative to the folder; "OLD\0NEW" for a rename; the range's
// length as 8 little-endian bytes for an fallocate(2)).
struct Log_Record {
    uint32_t type;
    uint32_t pid;
    int32_t fd;      // the descriptor in process `pid` (open, close, write, truncate, sync,
                     // allocate)
    uint32_t flags;  // open(2) flags of an open; fallocate(2) mode of an allocate
    uint64_t offset; // a write's or an allocate's position; a truncation's length
    uint64_t length; // bytes that follow the record
};
static_assert(sizeof(Log_Record) == 32);

struct Log_Event {
    Log_Type type;
    uint32_t pid = 0;
    int32_t fd = -1;
    uint32_t flags = 0;
    uint64_t offset = 0;
    std::string data; // a write's bytes, the path(s), or an allocate's length
    // True for the events that change what a file holds or which file a name gives.
    bool changes() const
    {
        return type == Log_Type::write || type == Log_Type::truncate ||
               type == Log_Type::rename || type == Log_Type::unlink ||
               type == Log_Type::allocate;
    }
    // The length of an allocate's range.
    uint64_t range() const;
};

// Reads a whole log; a record cut short at the end is left out.
std::vector<Log_Event> read_write_log(const std::string& path);

// The preloaded library that writes such logs.
std::string write_log_library();

// The environment that makes a program started by the test support log into `log` what it
// changes under `folder`; pass it through Logged_Run.
struct Logged_Run {
    Logged_Run(const std::string& folder, const std::string& log);
    ~Logged_Run();
    Logged_Run(const Logged_Run&) = delete;
    Logged_Run& operator=(const Logged_Run&) = delete;

private:
    std::map<std::string, std::optional<std::string>> saved_; // the variables it replaced
};

// The files of the folder as named at the start, held in memory.
using Folder_Files = std::map<std::string, std::string>;

// The files of the folder as a replay of the log has left them so far, event by event.
class Write_Log_Replay {
public:
    explicit Write_Log_Replay(const Folder_Files& start);
    // Makes this replay a copy of `from` that shares no file with it (a plain copy would),
    // reusing its own files' buffers: a replay copied again and again, for one image after
    // another, takes no new memory each time.
    void assign(const Write_Log_Replay& from);
    // Applies one event; of a write, only its first `bytes` bytes. An allocate that punches a
    // hole or zeroes a range leaves zeros over it; without FALLOC_FL_KEEP_SIZE it grows the
    // file to the range's end.
    void apply(const Log_Event& e, uint64_t bytes = UINT64_MAX);
    // What the file `name` holds now, or nullptr when no file has that name.
    const std::string* file(const std::string& name) const;
    Folder_Files files() const;

private:
    // Files by identity, so that a descriptor keeps its file across a rename or an unlink.
    std::map<std::string, std::shared_ptr<std::string>> names_;
    std::map<std::pair<uint32_t, int32_t>, std::shared_ptr<std::string>> open_;
};

// Replays events [0, end) of `log` over `start`: opens, closes and syncs always, and each
// changing event only when `keep(i)` says so (all of them when `keep` is empty), so that a
// test can also model writes after the last sync reaching the disk in another order. The
// last kept write is cut to its first `torn_bytes` bytes when that is below its length.
Folder_Files replay_write_log(const Folder_Files& start, const std::vector<Log_Event>& log,
                              size_t end, const std::function<bool(size_t)>& keep = {},
                              uint64_t torn_bytes = UINT64_MAX);

} // namespace quib_test
