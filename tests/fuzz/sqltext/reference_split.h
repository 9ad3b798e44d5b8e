// A second, deliberately plain statement splitter for checking sqltext::split: one loop over the
// characters with a handful of states, written from the engines' lexical rules rather than from
// the lexer, so that the two cannot drift apart unnoticed. It knows quotes, comments, executable
// comments, dollar quotes, parentheses, number and word boundaries, the same-line note after a
// semicolon and MySQL's DELIMITER lines, but not BEGIN … END bodies: texts given to it must not
// hold CREATE. Only ASCII white space is white space here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::sqltext::reference {

inline bool blank(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == ' ' || (b >= 0x09 && b <= 0x0D) || (b >= 0x1C && b <= 0x1F);
}
inline bool letter(char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '_' || b >= 0x80;
}
inline bool digit(char c) {
    return c >= '0' && c <= '9';
}

// The statements of `s` for MySQL (`mysql`) or PostgreSQL, with backslash escapes in plain
// strings as `backslash` says.
inline std::vector<std::string> split(std::string_view s, bool mysql, bool backslash) {
    const std::size_t n = s.size();
    const auto at = [&](std::size_t i) { return i < n ? s[i] : '\0'; };
    const auto line_end = [&](std::size_t i) {  // end of a line comment starting at i
        while (i < n && s[i] != '\n' && (mysql || s[i] != '\r')) ++i;
        return i;
    };
    const auto line_comment_at = [&](std::size_t i) {
        if (mysql && s[i] == '#') return true;
        if (s[i] != '-' || at(i + 1) != '-') return false;
        if (!mysql) return true;
        const auto c = static_cast<unsigned char>(at(i + 2));
        return i + 2 >= n || c <= 0x20 || c == 0x7F;
    };
    const auto upper_is = [&](std::size_t i, std::string_view w) {
        if (n - i < w.size()) return false;
        for (std::size_t k = 0; k < w.size(); ++k) {
            char c = s[i + k];
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
            if (c != w[k]) return false;
        }
        return true;
    };
    // End of a quoted run whose content starts at i.
    const auto quoted_end = [&](std::size_t i, char q, bool escapes) {
        while (i < n) {
            if (escapes && s[i] == '\\') {
                i += 2;
            } else if (s[i] == q) {
                if (at(i + 1) != q) return i + 1;
                i += 2;
            } else {
                ++i;
            }
        }
        return n;
    };

    std::vector<std::string> out;
    std::string delim;  // a DELIMITER terminator, or empty for ";"
    std::size_t begin = 0;
    bool code = false;  // the statement so far holds more than blanks, comments and semicolons
    int depth = 0;
    bool exec = false;  // MySQL: inside /*! … */
    const auto emit = [&](std::size_t end) {
        std::size_t b = begin;
        while (b < end && blank(s[b])) ++b;
        while (end > b && blank(s[end - 1])) --end;
        if (code) out.emplace_back(s.substr(b, end - b));
        code = false;
    };

    std::size_t i = 0;
    std::size_t word_start = std::string_view::npos;  // start of the word i is in, if any
    while (i < n) {
        const char c = s[i];
        const bool in_word = word_start != std::string_view::npos;
        // The mysql client reads a DELIMITER command before the terminator.
        if (mysql && !code && !in_word && upper_is(i, "DELIMITER") &&
            (at(i + 9) == ' ' || at(i + 9) == '\t')) {
            std::size_t p = i + 9;
            while (p < n && (s[p] == ' ' || s[p] == '\t')) ++p;
            const std::size_t arg = p;
            while (p < n && !blank(s[p])) ++p;
            if (p > arg && s.substr(arg, p - arg).find('\\') == std::string_view::npos) {
                const std::string_view d = s.substr(arg, p - arg);
                delim = d == ";" ? "" : std::string(d);
                while (p < n && s[p] != '\n') ++p;
                i = begin = p;
                continue;
            }
        }
        if (!delim.empty() && s.substr(i, delim.size()) == delim) {
            emit(i);
            i += delim.size();
            begin = i;
            depth = 0;
            word_start = std::string_view::npos;
            continue;
        }
        if (mysql && !code && c == '-' && at(i + 1) == '-' && !line_comment_at(i)) {
            // Where a statement begins the mysql client takes any "--" for a line comment, and
            // the statement then starts after it.
            i = begin = line_end(i);
            continue;
        }
        if (mysql && c == '\\' && (at(i + 1) == 'g' || at(i + 1) == 'G')) {  // \g, \G: send
            emit(i);
            i = begin = i + 2;
            depth = 0;
            word_start = std::string_view::npos;
            continue;
        }
        if (mysql && c == '\\') {  // takes the next character (all of its bytes) with it
            ++i;
            if (i < n) {
                const auto b = static_cast<unsigned char>(s[i]);
                i += b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 1;
                if (i > n) i = n;
            }
            code = true;
            word_start = std::string_view::npos;
            continue;
        }
        if (line_comment_at(i)) {
            i = line_end(i);
            word_start = std::string_view::npos;
            continue;
        }
        if (c == '/' && at(i + 1) == '*') {
            word_start = std::string_view::npos;
            if (mysql && (at(i + 2) == '!' || (at(i + 2) == 'M' && at(i + 3) == '!'))) {
                i += at(i + 2) == '!' ? 3 : 4;
                while (digit(at(i))) ++i;
                exec = code = true;
                continue;
            }
            std::size_t p = i + 2;
            if (mysql) {
                const std::size_t e = s.find("*/", p);
                i = e == std::string_view::npos ? n : e + 2;
                continue;
            }
            for (int level = 1; p < n && level > 0;) {
                if (s[p] == '*' && at(p + 1) == '/') {
                    --level;
                    p += 2;
                } else if (s[p] == '/' && at(p + 1) == '*') {
                    ++level;
                    p += 2;
                } else {
                    ++p;
                }
            }
            i = p < n ? p : n;
            continue;
        }
        if (exec && c == '*' && at(i + 1) == '/') {
            exec = false;
            code = true;
            i += 2;
            word_start = std::string_view::npos;
            continue;
        }
        if (c == '\'' || c == '"' || (c == '`' && mysql)) {
            bool escapes = c != '`' && (c == '\'' || mysql) && backslash;
            if (!mysql && c == '\'' && in_word && i - word_start == 1) {
                const char p = s[word_start];
                if (p == 'E' || p == 'e') escapes = true;
                if (p == 'B' || p == 'b' || p == 'X' || p == 'x') escapes = false;
            }
            i = quoted_end(i + 1, c, escapes);
            code = true;
            word_start = std::string_view::npos;
            continue;
        }
        if (!mysql && c == '&' && in_word && i - word_start == 1 &&
            (s[word_start] == 'U' || s[word_start] == 'u') &&
            (at(i + 1) == '\'' || at(i + 1) == '"')) {
            i = quoted_end(i + 2, s[i + 1], false);
            code = true;
            word_start = std::string_view::npos;
            continue;
        }
        if (!mysql && c == '$' && !in_word) {
            std::size_t p = i + 1;
            code = true;
            if (digit(at(p))) {  // a parameter
                while (digit(at(p))) ++p;
                i = p;
                continue;
            }
            if (letter(at(p)))
                while (p < n && (letter(s[p]) || digit(s[p]))) ++p;
            if (at(p) == '$') {
                const std::string_view tag = s.substr(i, p + 1 - i);
                const std::size_t e = s.find(tag, p + 1);
                i = e == std::string_view::npos ? n : e + tag.size();
            } else {
                ++i;  // a lone dollar sign; a word may follow
            }
            continue;
        }
        if (!mysql && !in_word && (digit(c) || (c == '.' && digit(at(i + 1))))) {
            // A PostgreSQL number as psql 15 reads it: [digits][.digits], then an exponent, a
            // failed exponent (E or E+ without digits) or one letter of trailing junk.
            std::size_t p = i;
            while (digit(at(p))) ++p;
            if (at(p) == '.' && at(p + 1) != '.') {
                ++p;
                while (digit(at(p))) ++p;
            }
            if (at(p) == 'e' || at(p) == 'E') {
                std::size_t q = p + 1;
                if (at(q) == '+' || at(q) == '-') ++q;
                if (digit(at(q))) {
                    while (digit(at(q))) ++q;
                    p = q;
                    if (letter(at(p))) ++p;
                } else {
                    p = q;
                }
            } else if (letter(at(p))) {
                ++p;
            }
            i = p;
            code = true;
            continue;
        }
        if (letter(c) || (mysql && (c == '$' || digit(c))) || (in_word && (digit(c) || c == '$'))) {
            if (!in_word) word_start = i;
            ++i;
            code = true;
            continue;
        }
        word_start = std::string_view::npos;
        if (c == '(') ++depth;
        if (c == ')' && depth > 0) --depth;
        if (c == ';' && delim.empty() && depth == 0) {
            std::size_t end = i + 1;
            std::size_t p = end;
            while (p < n && blank(s[p]) && s[p] != '\n' && s[p] != '\r') ++p;
            if (code && p < n && line_comment_at(p)) end = line_end(p);  // a note
            emit(end);
            i = begin = end;
            continue;
        }
        if (!blank(c) && c != ';') code = true;
        ++i;
    }
    emit(n);
    return out;
}

}  // namespace quorvel::sqltext::reference
