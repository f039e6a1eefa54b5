// How bytes from an image are shown in messages: escaped so that no name can drive a terminal;
// and sizes, in the unit that fits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// A name or path from the image as it may be printed, escaped as `ls -b` does: backslash as
// \\, \a \b \t \n \v \f \r as C escapes, other control bytes, DEL, bytes that are not valid
// UTF-8, C1 controls and bidirectional-text controls as \ooo octal per byte. A hostile name
// can never drive the terminal.
std::string shown_name(std::string_view raw);

// A number of bytes as df -h shows it, in the binary unit that fits, with one decimal:
// "512 bytes", "40.0 KiB" (under 1 MiB), "14.0 MiB", "2.5 GiB".
std::string shown_size(uint64_t bytes);
