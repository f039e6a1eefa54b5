// The disk controller's tree operations as the unit tests call them: by path, with the
// lookup's diagnostic lines kept off the test output.
#pragma once

#include "tests/support/test_support.h"

namespace quib_test {

inline int create(const std::string& path, Table_Entry_Kind kind)
{
    return quiet([&] { return quib_disk_create_entry(path.c_str(), kind); });
}

inline int rename_entry(const std::string& from, const std::string& to)
{
    return quiet([&] { return quib_disk_rename_file(from.c_str(), to.c_str()); });
}

inline int remove_directory(const std::string& path)
{
    return quiet([&] { return quib_disk_delete_directory(path.c_str()); });
}

// Fills `file` (given zero-filled) from the entry `path` names; the lookup's result.
inline int look_up(const std::string& path, quib_file& file)
{
    return quiet([&] { return quib_disk_getattr(&file, path.c_str()); });
}

// Writes `text` at the start of the file `path`.
inline void put_text(const std::string& path, const std::string& text)
{
    quib_file f{};
    ASSERT_EQ(look_up(path, f), 1) << path;
    ASSERT_EQ(quib_disk_write_data_to_file(&f, static_cast<int>(text.size()), text.data(), 0),
              static_cast<int>(text.size()));
}

// The whole content of the file `path`, or "<missing>".
inline std::string text_of(const std::string& path)
{
    quib_file f{};
    if (look_up(path, f) != 1)
        return "<missing>";
    std::string text(f.size, '\0');
    const int n = quib_disk_read_data_from_file(&f, static_cast<int>(text.size()), text.data(), 0);
    text.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return text;
}

} // namespace quib_test
