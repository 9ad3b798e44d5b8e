// The shared text helpers: blanks, ids, whole numbers and UTF-8 cuts, as tables of inputs.
#include "core/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace quorvel::core;

namespace {

// Pins the shared text helpers with tables of inputs, each row run through every helper of its
// group. Trimming and number parsing know ASCII only, so blanks and digits from other scripts are
// ordinary characters to them. The UTF-8 helpers are also fed broken input, for which they must
// give a defined result instead of failing. The constants here have different byte lengths, so
// that counting bytes and counting characters give different answers.
const std::string EURO = "\xe2\x82\xac";     // 3 bytes
const std::string KEY = "\xf0\x9f\x94\x91";  // 4 bytes
const std::string A_UMLAUT = "\xc3\xa4";     // 2 bytes

// The last row holds a zero byte, which is not a blank: it stays, and only the space after it
// goes. The explicit lengths keep the literal from ending at that byte.
TEST(Trim, AsciiBlanksOnly) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"", ""},
        {" \t\r\n\f\v", ""},
        {"  a b  ", "a b"},
        {"\v\fx\f\v", "x"},
        {"x", "x"},
        // U+00A0 and U+3000 are not ASCII blanks: they stay.
        {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},
        {"\xe3\x80\x80 y", "\xe3\x80\x80 y"},
        {std::string("a\0 ", 3), std::string("a\0", 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(trim(c.in), c.want);
        EXPECT_EQ(trim_view(c.in), c.want);
    }
}

// parse_id takes digits and nothing else, and parse_id_trimmed differs only in dropping the blanks
// around them. Signs are refused by both. The limit is 18 digits, which always fit in 64 bits;
// 1000000000000000000 would fit as well but has 19 and is refused.
TEST(Ids, DigitsOnlyAndTrimmedForms) {
    struct Case {
        std::string in;
        std::optional<std::int64_t> id, trimmed;
    } cases[] = {
        {"1", 1, 1},
        {"007", 7, 7},
        {"0", 0, 0},
        {"999999999999999999", 999999999999999999LL, 999999999999999999LL},  // 18 digits
        {"1000000000000000000", std::nullopt, std::nullopt},                 // 19 digits
        {"", std::nullopt, std::nullopt},
        {" 12\t", std::nullopt, 12},
        {"\n5\r\n", std::nullopt, 5},
        {"   ", std::nullopt, std::nullopt},
        {"+1", std::nullopt, std::nullopt},
        {"-1", std::nullopt, std::nullopt},
        {"1 2", std::nullopt, std::nullopt},
        {"12a", std::nullopt, std::nullopt},
        {"0x10", std::nullopt, std::nullopt},
        {"\xd9\xa1", std::nullopt, std::nullopt},  // Arabic-Indic one is no ASCII digit
        {"1e3", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(parse_id(c.in), c.id);
        EXPECT_EQ(parse_id_trimmed(c.in), c.trimmed);
    }
}

// A sign is allowed here, unlike for ids, but it must touch the digits, so "+ 3" is refused. The
// largest accepted value is 1000000000000 itself; one more gives nullopt, and so does a number too
// long for the type.
TEST(WholeNumber, SignBlanksAndSize) {
    struct Case {
        std::string in;
        std::optional<long> want;
    } cases[] = {
        {"42", 42},
        {" -7 ", -7},
        {"+3", 3},
        {"\t0\n", 0},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"+ 3", std::nullopt},
        {"3.0", std::nullopt},
        {"1000000000000", 1000000000000L},
        {"1000000000001", std::nullopt},
        {"99999999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(parse_whole_number(c.in), c.want);
    }
}

TEST(Utf8, LengthAndValidity) {
    // The literal "a\xff" "b" is split because a hex escape takes every hex digit after it, so an
    // unsplit b would become part of the escape.
    struct Case {
        std::string in;
        std::size_t length;
        bool valid;
        std::string repaired;
    } cases[] = {
        {"", 0, true, ""},
        {"abc", 3, true, "abc"},
        {"P" + A_UMLAUT + "ss", 4, true, "P" + A_UMLAUT + "ss"},
        {KEY + EURO, 2, true, KEY + EURO},
        {"a\xff"
         "b",
         3, false,
         "a\xef\xbf\xbd"
         "b"},
        {"\x80", 0, false, "\xef\xbf\xbd"},                   // stray continuation byte
        {"\xc0\xaf", 1, false, "\xef\xbf\xbd\xef\xbf\xbd"},   // overlong '/'
        {"\xed\xa0\x80", 1, false, std::string(3, ' ')},      // surrogate U+D800
        {"\xf4\x90\x80\x80", 1, false, std::string(4, ' ')},  // past U+10FFFF
        {"\xe2\x82", 1, false, "\xef\xbf\xbd\xef\xbf\xbd"},   // cut short
        {"abcdefgh" + EURO + "abcdefgh", 17, true, "abcdefgh" + EURO + "abcdefgh"},
    };
    // Taken by value, since `repaired` may be rewritten below.
    for (auto c : cases) {
        SCOPED_TRACE(c.in);
        // A run of blanks in `repaired` stands for one replacement character per byte.
        if (!c.repaired.empty() && c.repaired[0] == ' ') {
            std::string r;
            // Three blanks become three replacement characters, 9 bytes in all: one for each bad
            // byte, not one for the whole sequence.
            for (std::size_t i = 0; i < c.repaired.size(); ++i) r += "\xef\xbf\xbd";
            c.repaired = r;
        }
        // The count leaves out continuation bytes, 0x80 to 0xBF, and does not check validity: a
        // lone 0x80 counts 0 and the overlong pair C0 AF counts 1. It is a true character count
        // only for valid text.
        EXPECT_EQ(utf8_length(c.in), c.length);
        EXPECT_EQ(is_valid_utf8(c.in), c.valid);
        EXPECT_EQ(valid_utf8(c.in), c.repaired);
    }
}

// For the prefix and suffix `n` counts characters, for utf8_cut_bytes it counts bytes. With n = 3
// the mixed text gives its first three characters as prefix, but only "a" and the umlaut, 1 + 2
// bytes, as the byte cut. With n = 9 the 4-byte character would need 10, so the cut falls back to
// 6 bytes. An `n` past the end returns the whole text.
TEST(Utf8, CutsNeverSplitACharacter) {
    const std::string mixed = "a" + A_UMLAUT + EURO + KEY;  // 1 + 2 + 3 + 4 bytes, 4 characters
    struct Case {
        std::string in;
        std::size_t n;
        std::string prefix, suffix, bytes;
    } cases[] = {
        {mixed, 0, "", "", ""},
        {mixed, 1, "a", KEY, "a"},
        {mixed, 2, "a" + A_UMLAUT, EURO + KEY, "a"},
        {mixed, 3, "a" + A_UMLAUT + EURO, A_UMLAUT + EURO + KEY, "a" + A_UMLAUT},
        {mixed, 4, mixed, mixed, "a" + A_UMLAUT},
        {mixed, 6, mixed, mixed, "a" + A_UMLAUT + EURO},
        {mixed, 9, mixed, mixed, "a" + A_UMLAUT + EURO},
        {mixed, 10, mixed, mixed, mixed},
        {"", 3, "", "", ""},
        // Stray continuation bytes count one character each for the prefix, so its size stays
        // bounded; a bad lead byte followed by ASCII is one character on its own.
        {"\x80\x80\x80", 2, "\x80\x80", "\x80\x80\x80", ""},
        {"\xe2"
         "ab",
         2,
         "\xe2"
         "a",
         "ab",
         "\xe2"
         "a"},
    };
    for (const auto& c : cases) {
        // The same text appears in many rows, so the trace needs `n` as well to show which one
        // failed.
        SCOPED_TRACE(c.in + " / " + std::to_string(c.n));
        EXPECT_EQ(utf8_prefix(c.in, c.n), c.prefix);
        // In the row of stray continuation bytes no byte starts a character, so the suffix keeps
        // all three, while the byte cut backs up to nothing.
        EXPECT_EQ(utf8_suffix(c.in, c.n), c.suffix);
        EXPECT_EQ(utf8_cut_bytes(c.in, c.n), c.bytes);
    }
}

}  // namespace
