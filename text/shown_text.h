// How bytes from an image are shown in messages: escaped so that no name can drive a terminal.
#pragma once

#include <string>
#include <string_view>

// A name or path from the image as it may be printed, escaped as `ls -b` does: backslash as
// \\, \a \b \t \n \v \f \r as C escapes, other control bytes, DEL, bytes that are not valid
// UTF-8, C1 controls and bidirectional-text controls as \ooo octal per byte. A hostile name
// can never drive the terminal.
std::string shown_name(std::string_view raw);
