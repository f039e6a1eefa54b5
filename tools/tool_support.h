// What every volume_prep_tool command shares: error reporting and opening an image.
#pragma once

#include <string>

// Prints "volume_prep_tool: MESSAGE" on stderr; returns the failure exit status 1.
int tool_fail(const std::string& message);
// The text of a negated errno value.
std::string tool_reason(int negative_errno);
// Opens an existing image read-write and loads it, with the lookup's diagnostic lines off:
// 0, or 1 after reporting why the image cannot be used.
int tool_open_and_load(const std::string& image);
