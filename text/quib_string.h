// Counted strings, string arrays and the split of a path into its components.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// A counted string. `dynamic` is true when `chars` is a heap copy that belongs to
// this string (made by quib_create_string), false when it borrows someone's text.
struct quib_string {
    bool dynamic;
    uint32_t length;
    const char* chars;
};

// An array of counted strings; `strings` is a heap run of `length` records.
struct quib_string_array {
    uint32_t length;
    quib_string* strings;
};

// Borrows `chars` with exactly `length`; nothing is copied.
quib_string quib_make_string(uint32_t length, const char* chars);
// Borrows a NUL-terminated text, its length taken up to the NUL.
quib_string quib_make_string_c(const char* cstring);
// Copies exactly `length` bytes (NULs included) into a new heap block and appends a NUL.
// Throws std::bad_alloc when the heap is exhausted.
quib_string quib_create_string(uint32_t length, const char* chars);
// A run of `array_size` records for the caller to fill; records start zeroed.
quib_string_array quib_create_string_array(size_t array_size);
// The maximal runs of characters other than `delim`, in order, each a separate heap copy.
// With `keep_delim` a piece also carries the one delimiter standing right before it.
// Leading, trailing and repeated delimiters never give an empty piece.
quib_string_array quib_string_split(quib_string string, char delim, bool keep_delim);
quib_string_array quib_string_split_c(const char* string, char delim, bool keep_delim);
// Renders an array as {<'a'><'bc'>} in a buffer shared by every call (8192 bytes);
// an array too long for it is cut short and ends with "...}".
const char* dbg_strarr(quib_string_array strings);

// Gives back a string's heap copy (a borrowed string is left alone).
void quib_release_string(quib_string& string);
// Gives back every dynamic piece and the run of records; the array becomes empty.
void quib_release_string_array(quib_string_array& strings);

// Owner of a split result: releases it when it goes out of scope.
class Quib_String_Array_Owner {
public:
    explicit Quib_String_Array_Owner(quib_string_array strings) : strings_(strings) {}
    ~Quib_String_Array_Owner() { quib_release_string_array(strings_); }
    Quib_String_Array_Owner(const Quib_String_Array_Owner&) = delete;
    Quib_String_Array_Owner& operator=(const Quib_String_Array_Owner&) = delete;

    uint32_t size() const { return strings_.length; }
    std::string_view operator[](uint32_t i) const {
        return {strings_.strings[i].chars, strings_.strings[i].length};
    }
    const quib_string_array& get() const { return strings_; }

private:
    quib_string_array strings_;
};
