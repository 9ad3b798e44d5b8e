// The shared text helpers: one definition of each rule that several layers apply.
#include "core/text.h"

#include <cstring>

namespace quorvel::core {

namespace {

bool is_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Bytes a lead byte announces (1 for ASCII and for bytes that lead nothing).
std::size_t announced_length(unsigned char c) {
    // Judged by the bit pattern alone, so C0, C1 and F5 to F7 still announce a length here
    // although utf8_sequence_length rejects them.
    if (c >= 0xC0 && c < 0xE0) return 2;
    if (c >= 0xE0 && c < 0xF0) return 3;
    if (c >= 0xF0 && c < 0xF8) return 4;
    return 1;
}

}  // namespace

std::string_view trim_view(std::string_view s) {
    // The second loop stops at `b`, so text made only of blanks leaves b == e and gives an empty
    // view.
    std::size_t b = 0, e = s.size();
    while (b < e && is_ascii_blank(s[b])) ++b;
    while (e > b && is_ascii_blank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

std::string trim(std::string_view s) {
    return std::string(trim_view(s));
}

std::optional<std::int64_t> parse_id(std::string_view text) {
    // Eighteen nines is below the int64 limit of about 9.22 * 10^18, so the length check alone
    // keeps the sum below from overflowing.
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

std::optional<std::int64_t> parse_id_trimmed(std::string_view text) {
    return parse_id(trim_view(text));
}

std::optional<long> parse_whole_number(std::string_view text) {
    text = trim_view(text);
    std::size_t i = 0, n = text.size();
    if (i == n) return std::nullopt;
    bool neg = false;
    if (text[i] == '+' || text[i] == '-') {
        neg = text[i] == '-';
        ++i;
    }
    // A sign with no digit after it is not a number.
    if (i == n) return std::nullopt;
    long long v = 0;
    for (; i < n; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        v = v * 10 + (text[i] - '0');
        // Checked after each digit: `v` is at most 10^12 before a step and so at most 10^13 + 9
        // after it, which cannot overflow however long the text is. Exactly 1000000000000 still
        // passes.
        if (v > 1'000'000'000'000LL) return std::nullopt;
    }
    return static_cast<long>(neg ? -v : v);
}

std::size_t utf8_length(std::string_view text) {
    std::size_t n = 0;
    for (char c : text) n += !is_continuation(c);
    return n;
}

std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    const std::size_t n = s.size() - i;
    auto cont = [&](std::size_t k) { return (b(k) & 0xC0) == 0x80; };
    if (c < 0x80) return 1;
    // C0 and C1 are left out because they could only lead overlong forms of ASCII. The size test
    // comes first, so a sequence cut off by the end of the text gives 0 without reading past it.
    if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(i + 1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
        if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
        if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogates
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
        if (c == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
        if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // beyond U+10FFFF
        return 4;
    }
    return 0;
}

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        // Plain ASCII dominates database text; skip it eight bytes at a time.
        while (i + 8 <= s.size()) {
            std::uint64_t w;
            std::memcpy(&w, s.data() + i, 8);
            // The mask tests the top bit of all eight bytes at once, so byte order does not
            // matter. A hit leaves `i` in place and the sequence check below steps through until
            // the fast loop can resume.
            if (w & 0x8080808080808080ULL) break;
            i += 8;
        }
        // The fast loop may have used up the text exactly, and utf8_sequence_length needs a byte
        // at `i`.
        if (i >= s.size()) break;
        const std::size_t n = utf8_sequence_length(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string valid_utf8(std::string_view text) {
    if (is_valid_utf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t n = utf8_sequence_length(text, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // Moves on by one byte only, so a valid character right after a bad byte is kept. A
            // cut-off E2 82 becomes two replacement characters.
            ++i;
        } else {
            out.append(text.data() + i, n);
            i += n;
        }
    }
    return out;
}

std::string utf8_prefix(std::string_view s, std::size_t max_chars) {
    std::size_t i = 0, count = 0;
    while (i < s.size() && count < max_chars) {
        const std::size_t len = announced_length(static_cast<unsigned char>(s[i]));
        // Starting one past `i` guarantees progress even on a stray byte. The loop ends early at a
        // byte that is no continuation, so a truncated character does not swallow the next one.
        std::size_t j = i + 1;
        while (j < s.size() && j < i + len && is_continuation(s[j])) ++j;
        i = j;
        ++count;
    }
    return std::string(s.substr(0, i));
}

std::string utf8_suffix(std::string_view s, std::size_t max_chars) {
    std::size_t chars = 0, i = s.size();
    while (i > 0) {
        std::size_t j = i - 1;
        while (j > 0 && is_continuation(s[j])) --j;
        // Tested once another character is known to exist before `i`, so `i` is then the start of
        // the last `max_chars` characters. For "abc" and 2, `i` is 1 when the test succeeds,
        // giving "bc"; 0 gives an empty string.
        if (chars == max_chars) return std::string(s.substr(i));
        ++chars;
        i = j;
    }
    return std::string(s);
}

std::string utf8_cut_bytes(std::string_view s, std::size_t max_bytes) {
    if (s.size() <= max_bytes) return std::string(s);
    // s[n] is the first byte dropped, and it exists because `s` is longer than the limit. If it is
    // a continuation byte the cut would split a character, so `n` backs up to the lead byte: 61 C3
    // A9 cut to 2 bytes gives just 61.
    std::size_t n = max_bytes;
    while (n > 0 && is_continuation(s[n])) --n;
    return std::string(s.substr(0, n));
}

}  // namespace quorvel::core
