// Counted strings, string arrays and the split of a path into its components.
#include "text/quib_string.h"

#include <cstdio>
#include <cstring>
#include <memory>

// Wraps the caller's characters without copying them: with the dynamic flag false,
// quib_release_string won't free them, so they must outlive the result.
quib_string quib_make_string(uint32_t length, const char* chars)
{
    return quib_string{false, length, chars};
}

quib_string quib_make_string_c(const char* cstring)
{
    return quib_make_string(static_cast<uint32_t>(std::strlen(cstring)), cstring);
}

// Makes an owned copy with a NUL after it that length does not count; the caller frees it through
// quib_release_string.
quib_string quib_create_string(uint32_t length, const char* chars)
{
    // Widened before adding, since length + 1 in 32 bits would wrap to 0 for the largest length.
    auto copy = std::make_unique<char[]>(size_t{length} + 1);
    // memcpy must not be given a null pointer even for zero bytes, so an empty string skips it.
    if (length > 0)
        std::memcpy(copy.get(), chars, length);
    copy[length] = '\0';
    return quib_string{true, length, copy.release()};
}

quib_string_array quib_create_string_array(size_t array_size)
{
    quib_string_array result{static_cast<uint32_t>(array_size), nullptr};
    if (array_size > 0)
        result.strings = new quib_string[array_size]{};
    return result;
}

namespace {

// Walks the string once and calls `piece(start, end)` for every maximal run of
// non-delimiter characters; `start` includes the opening delimiter when asked to.
template <typename Piece>
void walk_pieces(quib_string string, char delim, bool keep_delim, Piece&& piece)
{
    // Without delimiters a piece starts one past its opening one: "/a//b" gives (1,2) and (4,5),
    // or (0,2) and (3,5) when they are kept.
    const int64_t k = keep_delim ? 0 : 1;
    const int64_t length = string.length;
    // `last` is the delimiter that opens the current run; a string that does not begin
    // with the delimiter has its first run open before position 0.
    int64_t last = (length > 0 && string.chars[0] == delim) ? 0 : -1;
    // A first run with no opening delimiter has last = -1, which is clamped to 0 when delimiters
    // are kept.
    auto start_of = [&](int64_t opening) { return opening + k < 0 ? int64_t{0} : opening + k; };
    for (int64_t i = 0; i < length; ++i) {
        if (string.chars[i] != delim)
            continue;
        if (i > last + 1)
            piece(start_of(last), i);
        last = i;
    }
    // The last run has no closing delimiter; after a trailing one, length equals last + 1 and no
    // empty piece is reported.
    if (length > last + 1)
        piece(start_of(last), length);
}

} // namespace

// Walks twice, first to count and then to fill, so the array is allocated once at its exact size.
// Pieces are owned copies.
quib_string_array quib_string_split(quib_string string, char delim, bool keep_delim)
{
    size_t count = 0;
    walk_pieces(string, delim, keep_delim, [&](int64_t, int64_t) { ++count; });
    quib_string_array result = quib_create_string_array(count);
    uint32_t filled = 0;
    try {
        walk_pieces(string, delim, keep_delim, [&](int64_t start, int64_t end) {
            result.strings[filled] = quib_create_string(static_cast<uint32_t>(end - start),
                                                        string.chars + start);
            ++filled;
        });
    } catch (...) {
        // Only the strings made so far are released; delete[] still frees the whole array.
        result.length = filled;
        quib_release_string_array(result);
        throw;
    }
    return result;
}

quib_string_array quib_string_split_c(const char* string, char delim, bool keep_delim)
{
    return quib_string_split(quib_make_string_c(string), delim, keep_delim);
}

// The result lives in a static buffer that the next call overwrites.
const char* dbg_strarr(quib_string_array strings)
{
    static char buffer[8192];
    constexpr size_t tail = 5; // room for "...}" and the NUL
    std::memset(buffer, 0, sizeof buffer);
    size_t used = 0;
    buffer[used++] = '{';
    for (uint32_t i = 0; i < strings.length; ++i) {
        const quib_string& s = strings.strings[i];
        // Measured first, so an item is written whole or replaced by "...".
        int n = std::snprintf(nullptr, 0, "<'%.*s'>", static_cast<int>(s.length), s.chars);
        if (n < 0 || used + static_cast<size_t>(n) + tail > sizeof buffer) {
            std::memcpy(buffer + used, "...", 3);
            used += 3;
            break;
        }
        std::snprintf(buffer + used, sizeof buffer - used, "<'%.*s'>", static_cast<int>(s.length),
                      s.chars);
        used += static_cast<size_t>(n);
    }
    buffer[used++] = '}';
    return buffer;
}

void quib_release_string(quib_string& string)
{
    if (string.dynamic)
        delete[] string.chars;
    // Clearing the flag and pointer makes a second release harmless.
    string = quib_string{false, 0, nullptr};
}

void quib_release_string_array(quib_string_array& strings)
{
    for (uint32_t i = 0; i < strings.length; ++i)
        quib_release_string(strings.strings[i]);
    delete[] strings.strings;
    strings = quib_string_array{0, nullptr};
}
