// How bytes from an image are shown in messages: escaped so that no name can drive a terminal;
// and sizes, in the unit that fits.
#include "text/shown_text.h"

#include <cstddef>
#include <cstdio>
#include <iterator>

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

// A name escaped as shown_name does; with `escape_space` false, a space stays a space.
std::string escaped(std::string_view raw, bool escape_space)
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
        } else if (byte == ' ' && escape_space) {
            out += "\\ ";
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

} // namespace

std::string shown_name(std::string_view raw) { return escaped(raw, true); }

std::string shown_text(std::string_view raw) { return escaped(raw, false); }

std::string shown_size(uint64_t bytes)
{
    if (bytes < 1024)
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double value = static_cast<double>(bytes) / 1024;
    size_t unit = 0;
    // A value that would show as 1024.0 is shown in the next unit: 1.0 MiB, not 1024.0 KiB.
    while (value >= 1023.95 && unit + 1 < std::size(units)) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}
