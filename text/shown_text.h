// How bytes from an image are shown in messages: escaped so that no name can drive a terminal;
// and sizes, in the unit that fits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// A name or path from the image as it may be printed, escaped as `ls -b` does in a UTF-8
// locale: a backslash as \\, a space as "\ ", the bytes 0x07 to 0x0d as \a \b \t \n \v \f \r,
// every other byte below 0x20 and 0x7f as \ooo (three octal digits), and each byte of what is
// not a printable UTF-8 character as \ooo: a stray or malformed byte, an overlong form, a
// surrogate, a C1 control (U+0080 to U+009F). Beyond `ls -b`, the characters that reorder or
// hide text (U+200B to U+200F, U+2028 to U+202E, U+2066 to U+2069, U+FEFF) are escaped byte by
// byte too. Everything else is printed as it is. A hostile name can never drive the terminal.
std::string shown_name(std::string_view raw);

// Text from the image that is not a name, such as the control sector's banner, or a name
// inside a JSON string: escaped as shown_name does, but a space stays a space.
std::string shown_text(std::string_view raw);

// A number of bytes as df -h shows it, in the binary unit that fits, with one decimal:
// "512 bytes", "40.0 KiB" (under 1 MiB), "14.0 MiB", "2.5 GiB".
std::string shown_size(uint64_t bytes);
