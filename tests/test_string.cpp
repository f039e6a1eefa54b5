// Counted strings, string arrays, the path split, the debug formatter, how names from an image
// are shown and sizes as messages show them.
#include "tests/support/test_support.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "text/quib_string.h"
#include "text/shown_text.h"

namespace {

std::vector<std::string> pieces_of(const quib_string_array& a)
{
    std::vector<std::string> out;
    for (uint32_t i = 0; i < a.length; ++i)
        out.emplace_back(a.strings[i].chars, a.strings[i].length);
    return out;
}

// Every piece of a split is its own NUL-terminated heap copy.
void expect_owned_copies(const quib_string_array& a, const char* input, size_t input_length)
{
    for (uint32_t i = 0; i < a.length; ++i) {
        const quib_string& s = a.strings[i];
        SCOPED_TRACE("piece " + std::to_string(i));
        EXPECT_TRUE(s.dynamic);
        ASSERT_NE(s.chars, nullptr);
        EXPECT_EQ(s.chars[s.length], '\0');
        EXPECT_FALSE(s.chars >= input && s.chars <= input + input_length)
            << "piece points into the input text";
    }
}

struct Split_Case {
    const char* input;
    std::vector<std::string> without_delim;
    std::vector<std::string> with_delim;
};

class Split : public testing::TestWithParam<Split_Case> {};

TEST_P(Split, PiecesAreMaximalRunsWithoutEmptyOnes)
{
    const Split_Case& c = GetParam();
    for (bool keep : {false, true}) {
        SCOPED_TRACE(std::string("input \"") + c.input + "\" keep_delim " + (keep ? "true" : "false"));
        quib_string_array a = quib_string_split_c(c.input, '/', keep);
        EXPECT_EQ(pieces_of(a), keep ? c.with_delim : c.without_delim);
        if (a.length == 0) {
            EXPECT_EQ(a.strings, nullptr);
        }
        expect_owned_copies(a, c.input, std::strlen(c.input));
        quib_release_string_array(a);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Split,
    testing::Values(Split_Case{"/a/b", {"a", "b"}, {"/a", "/b"}},
                    Split_Case{"/abc/de/f", {"abc", "de", "f"}, {"/abc", "/de", "/f"}},
                    Split_Case{"//a", {"a"}, {"/a"}},
                    Split_Case{"/a/", {"a"}, {"/a"}},
                    Split_Case{"/a//b/", {"a", "b"}, {"/a", "/b"}},
                    Split_Case{"/a/b/c", {"a", "b", "c"}, {"/a", "/b", "/c"}},
                    Split_Case{"/", {}, {}},
                    Split_Case{"//", {}, {}},
                    Split_Case{"", {}, {}},
                    Split_Case{"/x", {"x"}, {"/x"}},
                    Split_Case{"///long name///", {"long name"}, {"/long name"}},
                    // No leading delimiter (no caller gives one): nothing of the text is lost.
                    Split_Case{"abc/d", {"abc", "d"}, {"abc", "/d"}}));

TEST(SplitCopies, PiecesSurviveChangesToTheInput)
{
    char path[] = "/dir/file";
    quib_string_array a = quib_string_split_c(path, '/', false);
    std::memset(path, 'Z', sizeof path - 1);
    EXPECT_EQ(pieces_of(a), (std::vector<std::string>{"dir", "file"}));
    quib_release_string_array(a);
}

TEST(SplitCopies, ReadsOnlyTheGivenLengthOfAnUnterminatedString)
{
    // Exactly four characters on the heap, no NUL behind them: reading past would be caught
    // by the address sanitizer, and the fifth character must not join the last piece.
    std::unique_ptr<char[]> text(new char[4]{'/', 'a', '/', 'b'});
    quib_string_array a = quib_string_split(quib_make_string(4, text.get()), '/', false);
    EXPECT_EQ(pieces_of(a), (std::vector<std::string>{"a", "b"}));
    expect_owned_copies(a, text.get(), 4);
    quib_release_string_array(a);

    const char longer[] = "/one/two/three";
    quib_string_array b = quib_string_split(quib_make_string(8, longer), '/', true);
    EXPECT_EQ(pieces_of(b), (std::vector<std::string>{"/one", "/two"}));
    quib_release_string_array(b);
}

TEST(Strings, MakeBorrowsWithExactlyTheGivenLength)
{
    const char text[] = "ab\0cdef";
    quib_string s = quib_make_string(5, text);
    EXPECT_FALSE(s.dynamic);
    EXPECT_EQ(s.length, 5u);
    EXPECT_EQ(s.chars, text);

    quib_string shorter = quib_make_string(1, text);
    EXPECT_EQ(shorter.length, 1u);
    EXPECT_EQ(shorter.chars, text);

    quib_string c = quib_make_string_c(text);
    EXPECT_FALSE(c.dynamic);
    EXPECT_EQ(c.length, 2u);
    EXPECT_EQ(c.chars, text);
    EXPECT_EQ(quib_make_string_c("").length, 0u);
}

TEST(Strings, CreateCopiesExactlyLengthBytesAndAppendsNul)
{
    const char text[] = "ab\0cdEXTRA";
    quib_string s = quib_create_string(5, text);
    EXPECT_TRUE(s.dynamic);
    EXPECT_EQ(s.length, 5u);
    EXPECT_NE(s.chars, text);
    EXPECT_EQ(std::memcmp(s.chars, "ab\0cd", 5), 0);
    EXPECT_EQ(s.chars[5], '\0');
    quib_release_string(s);
    EXPECT_EQ(s.chars, nullptr);
    EXPECT_EQ(s.length, 0u);

    quib_string empty = quib_create_string(0, text);
    EXPECT_TRUE(empty.dynamic);
    EXPECT_EQ(empty.length, 0u);
    ASSERT_NE(empty.chars, nullptr);
    EXPECT_EQ(empty.chars[0], '\0');
    quib_release_string(empty);
}

TEST(Strings, ReleasingABorrowedStringLeavesTheTextAlone)
{
    char text[] = "kept";
    quib_string s = quib_make_string_c(text);
    quib_release_string(s); // a free of `text` here would be reported by the sanitizer
    EXPECT_STREQ(text, "kept");
    EXPECT_EQ(s.chars, nullptr);
}

TEST(StringArrays, CreateAndReleaseAnArrayOfMixedStrings)
{
    quib_string_array a = quib_create_string_array(3);
    EXPECT_EQ(a.length, 3u);
    ASSERT_NE(a.strings, nullptr);
    a.strings[0] = quib_create_string(3, "one");
    a.strings[1] = quib_make_string_c("borrowed");
    a.strings[2] = quib_create_string(0, "");
    quib_release_string_array(a);
    EXPECT_EQ(a.length, 0u);
    EXPECT_EQ(a.strings, nullptr);

    quib_string_array none = quib_create_string_array(0);
    EXPECT_EQ(none.length, 0u);
    quib_release_string_array(none);
}

TEST(StringArrays, OwnerReleasesTheSplitResult)
{
    // Leaks would be reported by the leak sanitizer.
    Quib_String_Array_Owner parts(quib_string_split_c("/x/yz", '/', false));
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0], "x");
    EXPECT_EQ(parts[1], "yz");
}

TEST(DebugFormat, RendersRecordsBetweenMarks)
{
    EXPECT_STREQ(dbg_strarr(quib_string_array{0, nullptr}), "{}");

    quib_string_array a = quib_string_split_c("/a/bc", '/', false);
    const char* text = dbg_strarr(a);
    EXPECT_STREQ(text, "{<'a'><'bc'>}");
    quib_release_string_array(a);

    // The characters end early at a NUL and never go beyond the record's length.
    quib_string records[2] = {quib_create_string(3, "x\0y"), quib_make_string(2, "pqrs")};
    const char* again = dbg_strarr(quib_string_array{2, records});
    EXPECT_STREQ(again, "{<'x'><'pq'>}");
    EXPECT_EQ(again, text) << "one buffer serves every call";
    quib_release_string(records[0]);
}

TEST(DebugFormat, ArrayTooLongForTheBufferIsCutShortAndTerminated)
{
    // 3000 records of 8 rendered characters each need far more than the 8192-byte buffer.
    std::vector<quib_string> many(3000, quib_make_string(4, "abcd"));
    const char* text = dbg_strarr(quib_string_array{static_cast<uint32_t>(many.size()), many.data()});
    const size_t length = strnlen(text, 8192);
    ASSERT_LT(length, 8192u);
    EXPECT_EQ(text[0], '{');
    EXPECT_EQ(text[length - 1], '}');
    EXPECT_EQ(std::string(text, 7), "{<'abcd");

    // One record longer than the whole buffer.
    std::string huge(20000, 'q');
    quib_string one = quib_make_string(static_cast<uint32_t>(huge.size()), huge.c_str());
    text = dbg_strarr(quib_string_array{1, &one});
    const size_t one_length = strnlen(text, 8192);
    ASSERT_LT(one_length, 8192u);
    EXPECT_EQ(text[0], '{');
    EXPECT_EQ(text[one_length - 1], '}');
}

// Sizes in the unit that fits, as df -h shows them: bytes under 1 KiB, KiB under 1 MiB, and a
// value that would round up to 1024 goes on to the next unit.
TEST(ShownSize, TakesTheUnitThatFits)
{
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0 bytes"},
        {1, "1 byte"},
        {1023, "1023 bytes"},
        {1024, "1.0 KiB"},
        {40960, "40.0 KiB"},
        {1048575, "1.0 MiB"},
        {1048576, "1.0 MiB"},
        {14680064, "14.0 MiB"},
        {(uint64_t{5} << 30) / 2, "2.5 GiB"},
        {UINT64_MAX, "16.0 EiB"},
    };
    for (const auto& [bytes, shown] : cases)
        EXPECT_EQ(shown_size(bytes), shown) << bytes;
}

} // namespace

// A name is shown as `ls -b` shows it in a UTF-8 locale, and characters that reorder or hide
// text are escaped as well; a text that is no name keeps its spaces.
TEST(ShownText, NamesAreEscapedAsLsDashBDoes)
{
    struct Case {
        std::string raw;
        std::string name; // shown_name
        std::string text; // shown_text
    };
    const Case cases[] = {
        {"a b\tc\\d", "a\\ b\\tc\\\\d", "a b\\tc\\\\d"},
        {"\a\b\t\n\v\f\r", "\\a\\b\\t\\n\\v\\f\\r", "\\a\\b\\t\\n\\v\\f\\r"},
        {std::string("\x00\x01\x06\x0e\x1b\x1f\x7f", 7), "\\000\\001\\006\\016\\033\\037\\177",
         "\\000\\001\\006\\016\\033\\037\\177"},
        {"!\"#$%&'()*;<=>?[]^`{|}~", "!\"#$%&'()*;<=>?[]^`{|}~", "!\"#$%&'()*;<=>?[]^`{|}~"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9\\ \xe2\x82\xac\\ \xf0\x9f\x98\x80",
         "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        // Stray, cut and overlong sequences, a surrogate, a C1 control: each byte in octal.
        {"\x9b\xc3\xe0\x80\xaf\xed\xa0\x80\xc2\x85", "\\233\\303\\340\\200\\257\\355\\240\\200\\302\\205",
         "\\233\\303\\340\\200\\257\\355\\240\\200\\302\\205"},
        // Right-to-left override, zero-width space, byte order mark, isolate.
        {"\xe2\x80\xae\xe2\x80\x8b\xef\xbb\xbf\xe2\x81\xa6",
         "\\342\\200\\256\\342\\200\\213\\357\\273\\277\\342\\201\\246",
         "\\342\\200\\256\\342\\200\\213\\357\\273\\277\\342\\201\\246"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shown_name(c.raw), c.name);
        EXPECT_EQ(shown_text(c.raw), c.text);
    }
}

