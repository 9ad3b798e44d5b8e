// The SQL lexer shared by every analysis in sqltext, reading a text by the rules of one engine.
// PostgreSQL: '…' strings with doubled quotes (backslash escapes only while
// standard_conforming_strings is off), E'…' with backslash escapes, U&'…', B'…', X'…' without,
// "…" and U&"…" names, $tag$ quoted text, `--` comments to the end of the line and nested
// /* */ comments; `#` and the backtick are operator characters. MySQL: '…' and "…" strings with
// doubled quotes and backslash escapes (unless NO_BACKSLASH_ESCAPES), `…` names, `#` comments and
// `--` comments when a blank or control character follows, /* */ comments that do not nest, and
// /*! … */ / /*M! … */ executable comments whose inside is lexed as statement text; `$` belongs
// to words, and a backslash outside strings takes the next character with it. Anything left open
// runs to the end of the text, so no input can make it read past its end or stop making progress.
#include "sqltext/lexer.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace quorvel::sqltext::detail {
namespace {

struct KeywordEntry {
    std::string_view word;
    Kw kw;
};

// Only the words with a Kw of their own drive the analysis; the others are here so that token
// kinds read naturally. Kept sorted (checked below) so that a duplicate cannot slip in.
constexpr std::array kKeywords = {
    KeywordEntry{"ABORT", Kw::other},      KeywordEntry{"ALL", Kw::other},
    KeywordEntry{"ALTER", Kw::other},      KeywordEntry{"ANALYZE", Kw::other},
    KeywordEntry{"AND", Kw::other},        KeywordEntry{"ANY", Kw::other},
    KeywordEntry{"AS", Kw::other},         KeywordEntry{"ASC", Kw::other},
    KeywordEntry{"ATOMIC", Kw::other},     KeywordEntry{"BEGIN", Kw::begin_},
    KeywordEntry{"BETWEEN", Kw::other},    KeywordEntry{"BY", Kw::other},
    KeywordEntry{"CALL", Kw::other},       KeywordEntry{"CASE", Kw::case_},
    KeywordEntry{"CAST", Kw::other},       KeywordEntry{"CHECK", Kw::other},
    KeywordEntry{"COLUMN", Kw::other},     KeywordEntry{"COMMENT", Kw::other},
    KeywordEntry{"COMMIT", Kw::other},     KeywordEntry{"CONSTRAINT", Kw::other},
    KeywordEntry{"COPY", Kw::other},       KeywordEntry{"CREATE", Kw::create_},
    KeywordEntry{"CROSS", Kw::other},      KeywordEntry{"DECLARE", Kw::other},
    KeywordEntry{"DEFAULT", Kw::other},    KeywordEntry{"DELETE", Kw::delete_},
    KeywordEntry{"DESC", Kw::other},       KeywordEntry{"DESCRIBE", Kw::other},
    KeywordEntry{"DISTINCT", Kw::other},   KeywordEntry{"DO", Kw::other},
    KeywordEntry{"DROP", Kw::other},       KeywordEntry{"EACH", Kw::other},
    KeywordEntry{"ELSE", Kw::other},       KeywordEntry{"ELSEIF", Kw::other},
    KeywordEntry{"ELSIF", Kw::other},      KeywordEntry{"END", Kw::end_},
    KeywordEntry{"EVENT", Kw::routine_},   KeywordEntry{"EXCEPT", Kw::other},
    KeywordEntry{"EXISTS", Kw::other},     KeywordEntry{"EXPLAIN", Kw::other},
    KeywordEntry{"FETCH", Kw::other},      KeywordEntry{"FOR", Kw::for_},
    KeywordEntry{"FOREIGN", Kw::other},    KeywordEntry{"FROM", Kw::other},
    KeywordEntry{"FULL", Kw::other},       KeywordEntry{"FUNCTION", Kw::routine_},
    KeywordEntry{"GRANT", Kw::other},      KeywordEntry{"GROUP", Kw::other},
    KeywordEntry{"HAVING", Kw::other},     KeywordEntry{"IF", Kw::if_},
    KeywordEntry{"IN", Kw::other},         KeywordEntry{"INDEX", Kw::other},
    KeywordEntry{"INNER", Kw::other},      KeywordEntry{"INSERT", Kw::insert_},
    KeywordEntry{"INTERSECT", Kw::other},  KeywordEntry{"INTO", Kw::into_},
    KeywordEntry{"IS", Kw::other},         KeywordEntry{"JOIN", Kw::other},
    KeywordEntry{"KEY", Kw::other},        KeywordEntry{"LATERAL", Kw::other},
    KeywordEntry{"LEFT", Kw::other},       KeywordEntry{"LIKE", Kw::other},
    KeywordEntry{"LIMIT", Kw::other},      KeywordEntry{"LOOP", Kw::loop_},
    KeywordEntry{"MERGE", Kw::merge_},     KeywordEntry{"NATURAL", Kw::other},
    KeywordEntry{"NOT", Kw::other},        KeywordEntry{"NULL", Kw::other},
    KeywordEntry{"OF", Kw::other},         KeywordEntry{"OFFSET", Kw::other},
    KeywordEntry{"ON", Kw::other},         KeywordEntry{"OR", Kw::other},
    KeywordEntry{"ORDER", Kw::other},      KeywordEntry{"OUTER", Kw::other},
    KeywordEntry{"PRIMARY", Kw::other},    KeywordEntry{"PROCEDURE", Kw::routine_},
    KeywordEntry{"REFERENCES", Kw::other}, KeywordEntry{"RELEASE", Kw::other},
    KeywordEntry{"RENAME", Kw::other},     KeywordEntry{"REPEAT", Kw::repeat_},
    KeywordEntry{"REPLACE", Kw::replace_}, KeywordEntry{"RETURN", Kw::other},
    KeywordEntry{"RETURNING", Kw::other},  KeywordEntry{"REVOKE", Kw::other},
    KeywordEntry{"RIGHT", Kw::other},      KeywordEntry{"ROLLBACK", Kw::other},
    KeywordEntry{"SAVEPOINT", Kw::other},  KeywordEntry{"SELECT", Kw::select_},
    KeywordEntry{"SET", Kw::other},        KeywordEntry{"SHOW", Kw::other},
    KeywordEntry{"START", Kw::other},      KeywordEntry{"TABLE", Kw::other},
    KeywordEntry{"THEN", Kw::other},       KeywordEntry{"TO", Kw::other},
    KeywordEntry{"TRIGGER", Kw::routine_}, KeywordEntry{"TRUNCATE", Kw::other},
    KeywordEntry{"UNION", Kw::other},      KeywordEntry{"UNIQUE", Kw::other},
    KeywordEntry{"UNTIL", Kw::other},      KeywordEntry{"UPDATE", Kw::update_},
    KeywordEntry{"UPSERT", Kw::upsert_},   KeywordEntry{"USING", Kw::other},
    KeywordEntry{"VALUES", Kw::other},     KeywordEntry{"VIEW", Kw::other},
    KeywordEntry{"WHEN", Kw::other},       KeywordEntry{"WHERE", Kw::where_},
    KeywordEntry{"WHILE", Kw::while_},     KeywordEntry{"WINDOW", Kw::other},
    KeywordEntry{"WITH", Kw::other},
};

constexpr std::size_t kMaxKeywordLen = 10;  // REFERENCES

constexpr bool keywords_sorted() {
    for (std::size_t i = 1; i < kKeywords.size(); ++i)
        if (!(kKeywords[i - 1].word < kKeywords[i].word)) return false;
    for (const auto& e : kKeywords)
        if (e.word.size() > kMaxKeywordLen) return false;
    return true;
}
static_assert(keywords_sorted());

// Open-addressing hash table over the keyword list, built once; a lookup costs one hash of the
// upper-cased word and usually one comparison.
class KeywordTable {
  public:
    KeywordTable() {
        for (const auto& e : kKeywords) {
            std::size_t h = hash(e.word) & kMask;
            while (slots_[h].word.size()) h = (h + 1) & kMask;
            slots_[h] = e;
        }
    }

    Kw find(std::string_view up) const {
        for (std::size_t h = hash(up) & kMask;; h = (h + 1) & kMask) {
            const KeywordEntry& e = slots_[h];
            if (e.word.empty()) return Kw::none;
            if (e.word.size() == up.size() && std::memcmp(e.word.data(), up.data(), up.size()) == 0)
                return e.kw;
        }
    }

  private:
    static constexpr std::size_t kMask = 511;
    static std::size_t hash(std::string_view w) {
        std::uint32_t h = 2166136261u;
        for (char c : w) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
        return h;
    }
    std::array<KeywordEntry, kMask + 1> slots_{};
};

Kw lookup_keyword(std::string_view word) {
    if (word.size() < 2 || word.size() > kMaxKeywordLen) return Kw::none;
    static const KeywordTable table;
    char buf[kMaxKeywordLen];
    for (std::size_t i = 0; i < word.size(); ++i) buf[i] = ascii_upper(word[i]);
    return table.find(std::string_view(buf, word.size()));
}

bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}
bool is_alpha(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_alnum(unsigned char c) {
    return is_alpha(c) || is_digit(c);
}

bool is_op_char(unsigned char c) {
    switch (c) {
        case '+':
        case '-':
        case '*':
        case '/':
        case '<':
        case '>':
        case '=':
        case '~':
        case '!':
        case '@':
        case '#':
        case '%':
        case '^':
        case '&':
        case '|':
        case '?':
        case ':':
            return true;
        default:
            return false;
    }
}

bool is_dml(Kw kw) {
    return kw >= Kw::select_ && kw <= Kw::merge_;
}

}  // namespace

std::size_t wide_space_len(std::string_view s, std::size_t i) {
    char32_t cp;
    const std::size_t n = utf8_decode(s, i, cp);
    return n > 1 && is_space_cp(cp) ? n : 0;
}

std::string_view trim_unicode_space(std::string_view s) {
    std::size_t b = skip_space(s, 0);
    std::size_t e = s.size();
    while (e > b) {
        // Step back over one character: at most 3 continuation bytes before its lead byte.
        std::size_t start = e - 1;
        while (start > b && e - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
            --start;
        const std::size_t n = space_len(s, start);
        if (n == 0 || start + n != e) break;
        e = start;
    }
    return s.substr(b, e - b);
}

TokenKind Lexer::word(std::size_t start, Kw& kw, bool keywords) {
    const std::size_t n = s_.size();
    std::size_t p = pos_;
    const bool delim = !delim_.empty();
    while (p < n) {
        const auto c = static_cast<unsigned char>(s_[p]);
        if (delim && delim_at(p)) break;
        if (c < 0x80) {
            if (!is_alnum(c) && c != '_' && c != '$') break;
            ++p;
        } else {
            if (space_len(s_, p)) break;
            ++p;
        }
    }
    pos_ = p;
    const std::string_view w = s_.substr(start, p - start);
    kw = keywords ? lookup_keyword(w) : Kw::none;
    if (kw == Kw::none) return TokenKind::name;
    // A function name or a qualifier is a name even when it is spelled like a keyword; so is a
    // word right after a period (a column such as t.update in MySQL).
    if (after_dot_ || (p < n && s_[p] == '(')) {
        kw = Kw::none;
        return TokenKind::name;
    }
    const std::size_t q = skip_space(s_, p);
    if (q < n && s_[q] == '.' && !(q + 1 < n && is_digit(static_cast<unsigned char>(s_[q + 1])))) {
        kw = Kw::none;
        return TokenKind::name;
    }
    return TokenKind::keyword;
}

bool Lexer::comment_at(std::size_t p) const {
    const std::size_t n = s_.size();
    const char c = s_[p];
    const char c1 = p + 1 < n ? s_[p + 1] : '\0';
    if (c == '-') {
        if (c1 != '-') return false;
        if (!mysql_) return true;
        // MySQL: "--" starts a comment only before a blank or control character (or the end).
        if (p + 2 >= n) return true;
        const auto c2 = static_cast<unsigned char>(s_[p + 2]);
        return c2 <= 0x20 || c2 == 0x7F;
    }
    if (c == '#') return mysql_;
    if (c == '/' && c1 == '*') {
        if (!mysql_) return true;
        const char c2 = p + 2 < n ? s_[p + 2] : '\0';
        return !(c2 == '!' || (c2 == 'M' && p + 3 < n && s_[p + 3] == '!'));
    }
    return false;
}

// Ends a literal or name opened by a quote at pos_ - 1: a doubled quote stays inside, and so does
// a backslash-escaped one when `backslash` is set.
void Lexer::close_quote(char q, bool backslash) {
    const std::size_t n = s_.size();
    const auto find_quote = [&](std::size_t from) -> std::size_t {
        if (from >= n) return n;
        const void* hit = std::memchr(s_.data() + from, q, n - from);
        return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - s_.data()) : n;
    };
    // e is the next quote at or after p; each search starts where the previous one ended, so the
    // scan stays linear however many backslashes and doubled quotes there are.
    std::size_t p = pos_;
    std::size_t e = find_quote(p);
    for (;;) {
        if (backslash && p < e) {
            const void* bs = std::memchr(s_.data() + p, '\\', (e < n ? e : n) - p);
            if (bs) {
                p = static_cast<std::size_t>(static_cast<const char*>(bs) - s_.data()) + 2;
                if (p > e) e = find_quote(p);  // the quote at e was the escaped byte
                continue;
            }
        }
        if (e >= n) break;
        if (e + 1 < n && s_[e + 1] == q) {
            p = e + 2;
            e = find_quote(p);
            continue;
        }
        pos_ = e + 1;
        return;
    }
    pos_ = n;
}

bool Lexer::next(RawToken& t, bool keywords) {
    const std::size_t n = s_.size();
    if (pos_ >= n) return false;
    const std::size_t start = pos_;
    const auto c = static_cast<unsigned char>(s_[pos_]);
    const auto at = [&](std::size_t i) -> unsigned char {
        return i < n ? static_cast<unsigned char>(s_[i]) : 0;
    };

    t.kw = Kw::none;
    t.tok.dml = false;
    t.tok.depth = depth_;
    TokenKind kind;
    if (std::size_t w = space_len(s_, pos_)) {
        pos_ = skip_space(s_, pos_ + w);
        kind = TokenKind::whitespace;
    } else if (!delim_.empty() && delim_at(pos_)) {
        pos_ += delim_.size();
        t.kw = Kw::delimiter_;
        kind = TokenKind::punctuation;
    } else if ((c == '-' || c == '#' || c == '/') && comment_at(pos_)) {
        if (c == '/') {
            std::size_t p = pos_ + 2;
            if (mysql_) {
                const std::size_t e = s_.find("*/", p);
                p = e == std::string_view::npos ? n : e + 2;
            } else {
                // PostgreSQL block comments nest.
                for (int level = 1; p < n;) {
                    if (s_[p] == '*' && at(p + 1) == '/') {
                        p += 2;
                        if (--level == 0) break;
                    } else if (s_[p] == '/' && at(p + 1) == '*') {
                        p += 2;
                        ++level;
                    } else {
                        ++p;
                    }
                }
            }
            pos_ = p < n ? p : n;
        } else {
            // To the end of the line: PostgreSQL ends a line at \n or \r, MySQL at \n only.
            std::size_t p = pos_;
            if (mysql_) {
                const void* nl = std::memchr(s_.data() + p, '\n', n - p);
                p = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - s_.data()) : n;
            } else {
                while (p < n && s_[p] != '\n' && s_[p] != '\r') ++p;
            }
            pos_ = p;
        }
        kind = TokenKind::comment;
    } else if (mysql_ && c == '/' && at(pos_ + 1) == '*') {
        // An executable comment's opening marker with its version number, if any.
        std::size_t p = pos_ + (at(pos_ + 2) == 'M' ? 4 : 3);
        while (is_digit(at(p))) ++p;
        pos_ = p;
        in_exec_ = true;
        kind = TokenKind::marker;
    } else if (in_exec_ && c == '*' && at(pos_ + 1) == '/') {
        pos_ += 2;
        in_exec_ = false;
        kind = TokenKind::marker;
    } else if (c == '\'') {
        ++pos_;
        close_quote('\'', backslash_);
        kind = TokenKind::literal;
    } else if (c == '"') {
        ++pos_;
        // MySQL's "…" is a string; PostgreSQL's a name.
        close_quote('"', mysql_ && backslash_);
        kind = mysql_ ? TokenKind::literal : TokenKind::name;
    } else if (c == '`' && mysql_) {
        ++pos_;
        close_quote('`', false);
        kind = TokenKind::name;
    } else if (c == '$' && !mysql_) {
        std::size_t p = pos_ + 1;
        if (is_digit(at(p))) {  // a numbered parameter such as $1
            while (is_digit(at(p))) ++p;
            pos_ = p;
            kind = TokenKind::name;
        } else {
            // A tag is an identifier without dollar signs; an empty tag gives $$.
            if (is_alpha(at(p)) || at(p) == '_' || at(p) >= 0x80) {
                ++p;
                while (p < n && (is_alnum(at(p)) || at(p) == '_' || at(p) >= 0x80)) ++p;
            }
            if (at(p) == '$') {
                const std::string_view delim = s_.substr(pos_, p + 1 - pos_);
                const std::size_t e = s_.find(delim, p + 1);
                pos_ = e == std::string_view::npos ? n : e + delim.size();
                kind = TokenKind::literal;
            } else {
                ++pos_;
                kind = TokenKind::op;
            }
        }
    } else if (mysql_ && (is_digit(c) || (c == '.' && is_digit(at(pos_ + 1))))) {
        // MySQL reads 0x1F and 1abc as one token (it ends at a DELIMITER terminator).
        std::size_t p = pos_ + 1;
        while ((is_alnum(at(p)) || at(p) == '_' || at(p) == '$') && !delim_at(p)) ++p;
        pos_ = p;
        kind = TokenKind::literal;
    } else if (is_digit(c) || (c == '.' && is_digit(at(pos_ + 1)))) {
        // PostgreSQL (as psql 15 reads it): digits, a decimal part, an exponent, and then at most
        // one letter of "trailing junk"; an E not followed by a digit (1E, 1E+) ends the number
        // with it. So 1E'…' is a number and a plain string, 1'…' a number and a string.
        std::size_t p = pos_;
        while (is_digit(at(p))) ++p;
        if (at(p) == '.' && at(p + 1) != '.') {
            ++p;
            while (is_digit(at(p))) ++p;
        }
        bool junk = true;
        if (at(p) == 'e' || at(p) == 'E') {
            const bool sign = at(p + 1) == '+' || at(p + 1) == '-';
            if (is_digit(at(p + 1 + sign))) {
                p += 1 + sign;
                while (is_digit(at(p))) ++p;
            } else {
                p += 1 + sign;
                junk = false;
            }
        }
        if (junk && (is_alpha(at(p)) || at(p) == '_' || at(p) >= 0x80)) ++p;
        pos_ = p;
        kind = TokenKind::literal;
    } else if (c == '(') {
        ++pos_;
        ++depth_;
        kind = TokenKind::punctuation;
    } else if (c == ')') {
        ++pos_;
        if (depth_ > 0) --depth_;
        t.tok.depth = depth_;
        kind = TokenKind::punctuation;
    } else if (mysql_ && c == '\\') {
        // The mysql client lets a backslash outside strings take the next character with it, so
        // \' opens no string (the server refuses the text either way).
        std::size_t p = pos_ + 1;
        if (p < n) {
            char32_t cp;
            p += utf8_decode(s_, p, cp);
        }
        pos_ = p;
        kind = TokenKind::op;
    } else if (c == ',' || c == ';' || c == '.' || c == '[' || c == ']') {
        ++pos_;
        kind = TokenKind::punctuation;
    } else if (is_alpha(c) || c == '_' || c >= 0x80 || c == '$') {
        // String prefixes. PostgreSQL: E'…' N'…' B'…' X'…' and U&'…', U&"…" (a name).
        // MySQL: N'…' B'…' X'…', which end as plain strings do.
        const unsigned char u = static_cast<unsigned char>(ascii_upper(static_cast<char>(c)));
        if ((u == 'N' || u == 'B' || u == 'X' || (u == 'E' && !mysql_)) && at(pos_ + 1) == '\'' &&
            !delim_at(pos_ + 1)) {
            pos_ += 2;
            close_quote('\'', mysql_ ? backslash_ : u == 'E' || (u == 'N' && backslash_));
            kind = TokenKind::literal;
        } else if (!mysql_ && u == 'U' && at(pos_ + 1) == '&' &&
                   (at(pos_ + 2) == '\'' || at(pos_ + 2) == '"')) {
            const char q = static_cast<char>(at(pos_ + 2));
            pos_ += 3;
            close_quote(q, false);
            kind = q == '\'' ? TokenKind::literal : TokenKind::name;
        } else {
            ++pos_;
            kind = word(start, t.kw, keywords);
            t.tok.dml = is_dml(t.kw);
        }
    } else if (is_op_char(c) || c == '`') {
        std::size_t p = pos_ + 1;
        // An operator never swallows the start of a comment, of an executable comment's closing
        // or of a DELIMITER terminator.
        while (p < n && (is_op_char(at(p)) || (at(p) == '`' && !mysql_))) {
            const unsigned char d = at(p);
            if ((d == '-' || d == '#' || d == '/') && comment_at(p)) break;
            if (mysql_ && d == '/' && at(p + 1) == '*') break;
            if (in_exec_ && d == '*' && at(p + 1) == '/') break;
            if (delim_at(p)) break;
            ++p;
        }
        pos_ = p;
        kind = TokenKind::op;
    } else {
        ++pos_;
        kind = TokenKind::op;
    }
    t.tok.kind = kind;
    t.tok.text = s_.substr(start, pos_ - start);
    if (kind != TokenKind::whitespace && kind != TokenKind::comment)
        after_dot_ = kind == TokenKind::punctuation && c == '.';
    return true;
}

}  // namespace quorvel::sqltext::detail
