// Internal to sqltext: the UTF-8 helpers and the streaming SQL lexer that split, classify and
// the comment removal share. Not part of the module's public contract.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sqltext/sqltext.h"

namespace quorvel::sqltext::detail {

// Decodes the UTF-8 sequence at s[i] (i < s.size()). Returns its length in bytes (1 to 4) and
// stores the code point in `cp`. A malformed, overlong or truncated sequence counts as a single
// byte with code point U+FFFD, so every byte of any input belongs to exactly one character.
inline std::size_t utf8_decode(std::string_view s, std::size_t i, char32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t len;
    char32_t min;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, min = 0x80, cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, min = 0x800, cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, min = 0x10000, cp = b0 & 0x07;
    } else {
        cp = 0xFFFD;
        return 1;
    }
    if (s.size() - i < len) {
        cp = 0xFFFD;
        return 1;
    }
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            cp = 0xFFFD;
            return 1;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        cp = 0xFFFD;
        return 1;
    }
    return len;
}

// White space as Unicode (and Python's str.isspace) defines it.
inline bool is_space_cp(char32_t c) {
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
           c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the non-ASCII white-space character at s[i], or 0.
std::size_t wide_space_len(std::string_view s, std::size_t i);

// Length in bytes of the white-space character at s[i], or 0 when s[i] starts anything else
// (or i is at the end).
inline std::size_t space_len(std::string_view s, std::size_t i) {
    if (i >= s.size()) return 0;
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return b == ' ' || (b >= 0x09 && b <= 0x0D) || (b >= 0x1C && b <= 0x1F);
    // Only these lead bytes can start a non-ASCII white-space character.
    if (b != 0xC2 && b != 0xE1 && b != 0xE2 && b != 0xE3) return 0;
    return wide_space_len(s, i);
}

// Position after the run of white space starting at i.
inline std::size_t skip_space(std::string_view s, std::size_t i) {
    while (std::size_t n = space_len(s, i)) i += n;
    return i;
}

// `s` without Unicode white space at either end (core::trim knows only the ASCII blanks).
std::string_view trim_unicode_space(std::string_view s);

inline char ascii_upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}
inline char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// Keywords the analysis looks for by identity; every other keyword is kw_other.
enum class Kw : std::uint8_t {
    none,  // not a keyword token
    other,
    select_,
    insert_,
    update_,
    delete_,
    upsert_,
    replace_,
    merge_,
    into_,
    where_,
    begin_,
    end_,
    case_,
    if_,
    loop_,
    while_,
    repeat_,
    for_,
    create_,
    routine_,    // PROCEDURE, FUNCTION, TRIGGER, EVENT: CREATE statements that may have a body
    delimiter_,  // the terminator set by a MySQL DELIMITER line (a punctuation token)
};

struct RawToken {
    Token tok;
    Kw kw = Kw::none;
};

// Streams the tokens of a text one at a time, without allocating, by the rules of one dialect.
// Parenthesis depth, the "follows a period" state, MySQL's "inside an executable comment" state
// and a DELIMITER terminator carry from token to token.
class Lexer {
  public:
    Lexer(std::string_view s, const Dialect& d)
        : s_(s), mysql_(d.engine == Engine::mysql), backslash_(d.backslash_escapes) {}

    // MySQL: from here on `delim` (non-empty, never blank) comes back as one punctuation token
    // with Kw::delimiter_ wherever it starts outside literals, names and comments, also in the
    // middle of a word (END$$) or operator; empty text restores the default. The view must
    // outlive the lexer.
    void set_delimiter(std::string_view delim) { delim_ = delim; }
    bool custom_delimiter() const { return !delim_.empty(); }
    // Continues at byte `p` (used to step over a DELIMITER line).
    void seek(std::size_t p) { pos_ = p < s_.size() ? p : s_.size(); }
    // Forgets open parentheses: a DELIMITER terminator ends a statement wherever it stands.
    void reset_depth() { depth_ = 0; }

    // Stores the next token in `t` and returns true, or returns false at the end of the text.
    // With `keywords` false, words are not looked up: every word comes back as a name with
    // Kw::none, which is all a caller that only cuts statements needs most of the time.
    bool next(RawToken& t, bool keywords = true);

    std::size_t pos() const { return pos_; }
    int depth() const { return depth_; }

  private:
    TokenKind word(std::size_t start, Kw& kw, bool keywords);
    // True when a comment opens at p (p < size); MySQL's executable comments are no comments.
    bool comment_at(std::size_t p) const;
    bool delim_at(std::size_t p) const {
        return !delim_.empty() && p < s_.size() && s_[p] == delim_[0] &&
               s_.substr(p, delim_.size()) == delim_;
    }
    void close_quote(char q, bool backslash);

    std::string_view s_;
    std::string_view delim_;
    std::size_t pos_ = 0;
    int depth_ = 0;
    bool after_dot_ = false;
    bool mysql_ = false;
    bool backslash_ = false;
    bool in_exec_ = false;  // MySQL: inside /*! … */
};

}  // namespace quorvel::sqltext::detail
