// The open-file registry: the state every open handle of a file shares, by the sector of its
// entry, and the files whose entry was removed while they were open.
#include <cerrno>
#include <map>
#include <memory>
#include <utility>

#include "disk/internal.h"

using namespace quib_detail;

namespace quib_detail {

std::map<quib_sector_offset, std::shared_ptr<Open_File_State>>& open_files()
{
    return current_image.open_files.files;
}

uint64_t& detached_open_files() { return current_image.open_files.detached; }

bool detach_open_file(quib_sector_offset sector, const Table_Entry& entry)
{
    auto& files = open_files();
    auto it = files.find(sector);
    if (it == files.end())
        return false;
    it->second->detached = true;
    it->second->entry = entry;
    files.erase(it);
    ++detached_open_files();
    return true;
}

} // namespace quib_detail

int quib_disk_open_file(quib_file* file)
{
    if (file->entry_kind == ENTRY_DIRECTORY)
        return -EISDIR;
    if (file->entry_kind != ENTRY_FILE)
        return -EIO;
    auto& files = open_files();
    auto& state = files[file->table_entry_sector_index];
    if (!state) {
        state = std::make_shared<Open_File_State>();
        state->entry_sector = file->table_entry_sector_index;
        state->image = current_image.id;
    }
    ++state->open_count;
    file->open_state = state;
    return 0;
}

void quib_disk_close_file(quib_file* file)
{
    auto state = std::move(file->open_state);
    if (!state || --state->open_count > 0)
        return;
    if (state->detached) {
        if (state->image != current_image.id)
            return; // its image was closed since, or is set aside
        // The last close of a file whose entry is gone: nothing names its blocks any more.
        --detached_open_files();
        release_entry_space(state->entry);
        return;
    }
    auto& files = open_files();
    if (auto it = files.find(state->entry_sector); it != files.end() && it->second == state)
        files.erase(it);
}
