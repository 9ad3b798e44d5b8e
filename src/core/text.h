// Small text helpers every layer needs: blanks around form fields, record ids from routes, cookies
// and forms, and UTF-8 text cut to a number of characters or bytes without splitting a character.
// Each rule exists once here; where two callers need different rules, the function name says
// which. All functions are pure and thread-safe.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::core {

// ---- Blanks ----

// The six ASCII blanks of C's isspace in the "C" locale: space, \t, \n, \v, \f and \r.
constexpr bool is_ascii_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
// `s` without ASCII blanks at either end (a view into `s`).
std::string_view trim_view(std::string_view s);
// `s` without ASCII blanks at either end. Other Unicode spaces are kept: SQL text has its own
// Unicode-aware trim in sqltext.
std::string trim(std::string_view s);

// ---- Numbers and ids ----

// A record id as routes, cookies and JSON texts carry it: 1 to 18 ASCII digits and nothing else
// (no sign, no blanks), so it always fits int64. Leading zeros are allowed; "0" parses as 0,
// which matches no record.
std::optional<std::int64_t> parse_id(std::string_view text);
// The same id inside a form or query field, where blanks around it are allowed.
std::optional<std::int64_t> parse_id_trimmed(std::string_view text);
// A whole-number setting: decimal integer with optional sign and surrounding ASCII blanks, at
// most 10^12 in size; anything else (including empty) gives nullopt.
std::optional<long> parse_whole_number(std::string_view text);

// ---- UTF-8 ----

// Number of characters in UTF-8 text: every byte that is not a continuation byte (10xxxxxx)
// counts once, so invalid bytes count one each.
std::size_t utf8_length(std::string_view text);
// Length of the well-formed UTF-8 sequence starting at s[i] (1 to 4), or 0 when the bytes there
// are not one (overlong forms, surrogates and values past U+10FFFF are not). Needs i < s.size().
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);
// True when the whole text is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);
// The text with every byte that starts no well-formed sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view text);

// The first `max_chars` characters of `s`. A character is a lead byte with the continuation bytes
// that its form announces; a byte that is neither (a stray continuation byte, a bad lead byte)
// counts as a character of its own, so the result never exceeds 4 * max_chars bytes.
std::string utf8_prefix(std::string_view s, std::size_t max_chars);
// The last `max_chars` characters of `s` (counted as utf8_length counts them).
std::string utf8_suffix(std::string_view s, std::size_t max_chars);
// At most `max_bytes` bytes of `s`, shortened further to end before a character that would be
// split (for byte-limited columns).
std::string utf8_cut_bytes(std::string_view s, std::size_t max_bytes);

}  // namespace quorvel::core
