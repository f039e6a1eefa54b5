// What every volume_prep_tool command shares: error reporting, paths and opening an image.
#include "tools/tool_support.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "text/quib_string.h"
#include "tools/progress.h"

namespace {

// Length of the UTF-8 sequence at the start of `text` when it is well formed and encodes a
// character that is safe to print; 0 for a stray or malformed byte, an overlong form, a
// surrogate, a C1 control (U+0080..U+009F), or a character that reorders or hides text
// (U+200B..U+200F, U+2028..U+202E, U+2066..U+2069, U+FEFF).
size_t printable_utf8_length(std::string_view text)
{
    const auto lead = static_cast<unsigned char>(text[0]);
    size_t length;
    char32_t code;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        code = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        code = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        code = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() < length)
        return 0;
    for (size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[k]);
        if ((next & 0xc0) != 0x80)
            return 0;
        code = (code << 6) | (next & 0x3f);
    }
    const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    const bool hidden = code <= 0x9f || (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff ||
                        (code >= 0x200b && code <= 0x200f) || (code >= 0x2028 && code <= 0x202e) ||
                        (code >= 0x2066 && code <= 0x2069) || code == 0xfeff;
    return overlong || hidden ? 0 : length;
}

} // namespace

bool tool_quiet = false;

void tool_set_quiet()
{
    tool_quiet = true;
    Progress::set_quiet(true);
    quib_print_boot_fields = false;
}

void tool_report(const std::string& line)
{
    if (!tool_quiet)
        std::printf("%s\n", line.c_str());
}

int tool_fail(const std::string& message)
{
    std::fprintf(stderr, "volume_prep_tool: %s\n", message.c_str());
    return 1;
}

int tool_fail_at(std::string_view path, const std::string& reason)
{
    tool_warn_at(path, reason);
    return 1;
}

void tool_warn_at(std::string_view path, const std::string& reason)
{
    std::fprintf(stderr, "volume_prep_tool: %s: %s\n", shown_name(path).c_str(), reason.c_str());
}

std::string tool_reason(int negative_errno) { return std::strerror(-negative_errno); }

namespace {

std::string last_component(const std::string& path)
{
    Quib_String_Array_Owner parts(quib_string_split_c(path.c_str(), '/', false));
    return parts.size() == 0 ? std::string() : std::string(parts[parts.size() - 1]);
}

bool parent_is_full(const std::string& path)
{
    Resolved_Table parent;
    if (quib_resolve_directory(path.c_str(), true, false, parent) != 0)
        return false;
    for (const Table_Entry& e : parent.table->entries)
        if (e.entry_kind == ENTRY_EMPTY)
            return false;
    return true;
}

} // namespace

std::string creation_reason(const std::string& path, int rc)
{
    const std::string name = last_component(path);
    quib_file existing{};
    if (rc == -EINVAL && (name == "." || name == ".."))
        return "'.' and '..' cannot be names";
    if (rc == -EEXIST || (rc == -EINVAL && find(path, existing) == 1))
        return tool_reason(-EEXIST);
    if (rc == -ENOSPC || rc == -EINVAL) {
        if (parent_is_full(path))
            return "directory is full (" + std::to_string(TABLE_ENTRIES) + " entries)";
        if (p_control.fsci.next_uniqe_id == UINT64_MAX)
            return "no entry ids left";
        if (rc == -ENOSPC || free_blocks() < TABLE_SECTORS / BLOCK_SECTORS)
            return "no room left in the image";
    }
    return tool_reason(rc);
}

std::string shown_name(std::string_view raw)
{
    static constexpr char C_ESCAPES[] = "abtnvfr"; // for bytes 0x07..0x0d
    std::string out;
    out.reserve(raw.size());
    auto octal = [&out](unsigned char byte) {
        const char digits[] = {'\\', static_cast<char>('0' + (byte >> 6)),
                               static_cast<char>('0' + ((byte >> 3) & 7)),
                               static_cast<char>('0' + (byte & 7))};
        out.append(digits, sizeof digits);
    };
    for (size_t i = 0; i < raw.size();) {
        const auto byte = static_cast<unsigned char>(raw[i]);
        if (byte == '\\') {
            out += "\\\\";
        } else if (byte >= 0x07 && byte <= 0x0d) {
            out += '\\';
            out += C_ESCAPES[byte - 0x07];
        } else if (byte < 0x20 || byte == 0x7f) {
            octal(byte);
        } else if (byte < 0x80) {
            out += static_cast<char>(byte);
        } else {
            const size_t length = printable_utf8_length(raw.substr(i));
            if (length == 0) {
                octal(byte);
            } else {
                out.append(raw.substr(i, length));
                i += length;
                continue;
            }
        }
        ++i;
    }
    return out;
}

int tool_open_and_load(const std::string& image, Image_Access access)
{
    quib_print_table_index = false;
    const bool writing = access == Image_Access::read_write;
    if (int rc = quib_disk_open_image(image.c_str(), access, writing); rc != 0)
        return tool_fail(image + ": " +
                         (rc == -EWOULDBLOCK ? "in use by another process" : tool_reason(rc)));
    std::string problem;
    const int loaded = quib_disk_load_disk(&problem);
    if (loaded != 1)
        return tool_fail(image + ": " + shown_name(problem)); // may quote names
    return 0;
}

// Paths inside the image are absolute; "docs/a" means "/docs/a".
std::string image_path(const std::string& path)
{
    return path.empty() || path[0] != '/' ? "/" + path : path;
}

bool is_root(const std::string& path)
{
    Quib_String_Array_Owner parts(quib_string_split_c(path.c_str(), '/', false));
    return parts.size() == 0;
}

// Looks `path` up: 1 found, 0 missing, or a negative errno.
int find(const std::string& path, quib_file& file)
{
    file = quib_file{};
    return quib_disk_getattr(&file, path.c_str());
}

int find_existing(const std::string& path, quib_file& file)
{
    file = quib_file{};
    if (is_root(path)) {
        file.entry_kind = ENTRY_DIRECTORY;
        return 0;
    }
    const int found = find(path, file);
    return found == 1 ? 0 : tool_fail_at(path, tool_reason(found == 0 ? -ENOENT : found));
}

// Data blocks the free area can still hand out.
uint64_t free_blocks()
{
    const FSCI& fsci = p_control.fsci;
    return fsci.next_free_sector < fsci.last_sector_index_on_partition
               ? (fsci.last_sector_index_on_partition - fsci.next_free_sector) / BLOCK_SECTORS
               : 0;
}
