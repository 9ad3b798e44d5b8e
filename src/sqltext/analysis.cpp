// Statement-level analysis on top of the lexer: cutting a script into statements, comment
// removal, the first word, the statement kind, the streaming test, the confirmation warnings and
// the one-line short form. Each works in one forward pass and, where only the first statement
// matters, stops at its end, so classifying the statements of a large script stays linear.
#include <string>
#include <vector>

#include "sqltext/lexer.h"
#include "sqltext/sqltext.h"

namespace quorvel::sqltext {
namespace {

using detail::Kw;
using detail::Lexer;
using detail::RawToken;

bool is_blank_kind(TokenKind k) {
    return k == TokenKind::whitespace || k == TokenKind::comment;
}

// Tokens that never give the first word: blanks, comments and executable-comment markers.
bool is_skipped_kind(TokenKind k) {
    return is_blank_kind(k) || k == TokenKind::marker;
}

bool is_punct(const Token& t, char c) {
    return t.kind == TokenKind::punctuation && t.text.size() == 1 && t.text[0] == c;
}

bool ends_with_space(std::string_view s) {
    std::size_t start = s.size();
    // Step back to the lead byte of the last character (at most 3 continuation bytes).
    while (start > 0 && s.size() - start < 4) {
        --start;
        if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
    }
    const std::size_t n = detail::space_len(s, start);
    return n > 0 && start + n == s.size();
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = detail::ascii_upper(c);
    return out;
}

template <std::size_t N>
bool in_set(std::string_view word, const std::string_view (&set)[N]) {
    for (std::string_view w : set)
        if (w == word) return true;
    return false;
}

constexpr std::string_view kTxnFirst[] = {"BEGIN",    "START", "COMMIT",    "END",
                                          "ROLLBACK", "ABORT", "SAVEPOINT", "RELEASE"};
constexpr std::string_view kWriteFirst[] = {"INSERT", "UPDATE", "DELETE",
                                            "MERGE",  "UPSERT", "REPLACE"};
constexpr std::string_view kDdlFirst[] = {"CREATE",  "ALTER",   "DROP",   "TRUNCATE",
                                          "RENAME",  "COMMENT", "GRANT",  "REVOKE",
                                          "CLUSTER", "REFRESH", "REINDEX"};
constexpr std::string_view kReadFirst[] = {"SELECT", "WITH",    "VALUES",   "TABLE",
                                           "SHOW",   "EXPLAIN", "DESCRIBE", "DESC"};
constexpr std::string_view kStreamFirst[] = {"SELECT", "WITH", "VALUES", "TABLE"};

// Bits for the data-changing keywords found in a statement.
enum : unsigned {
    kInsertBit = 1,
    kUpdateBit = 2,
    kDeleteBit = 4,
    kMergeBit = 8,
    kReplaceBit = 16,
};
constexpr unsigned kDmlWrite = kInsertBit | kUpdateBit | kDeleteBit | kMergeBit | kReplaceBit;

unsigned dml_bit(Kw kw) {
    switch (kw) {
        case Kw::insert_:
            return kInsertBit;
        case Kw::update_:
            return kUpdateBit;
        case Kw::delete_:
            return kDeleteBit;
        case Kw::merge_:
            return kMergeBit;
        case Kw::replace_:
            return kReplaceBit;
        default:
            return 0;
    }
}

// What classify and warnings_for need to know about the first statement of a text.
struct Facts {
    std::string first;  // upper-cased first word
    unsigned dml = 0;   // data-changing keywords anywhere (kDmlWrite bits)
    bool top_into = false;
    bool top_where = false;
};

// Collects the Facts of the first statement. Leading empty statements (a lone ";" after blanks
// or comments) are skipped, as split() drops them. The scan stops at the end of the statement,
// or right after the first word when that word alone decides everything asked here.
Facts facts_of(std::string_view text, const Dialect& d) {
    Facts f;
    Lexer lx(text, d);
    RawToken r;
    bool seen_any = false;
    while (lx.next(r)) {
        const Token& t = r.tok;
        if (is_skipped_kind(t.kind)) continue;
        if (!seen_any && is_punct(t, ';')) continue;
        seen_any = true;
        if (is_punct(t, '(')) continue;
        f.first = upper(t.text);
        break;
    }
    if (!in_set(f.first, kReadFirst) && f.first != "UPDATE" && f.first != "DELETE") return f;
    // The first word's own token counts as well (a leading UPDATE is a DML keyword).
    if (r.kw != Kw::none) {
        f.dml |= dml_bit(r.kw);
        if (r.tok.depth == 0) f.top_where |= r.kw == Kw::where_;
    }
    while (lx.next(r)) {
        const Token& t = r.tok;
        if (t.kind == TokenKind::keyword) {
            f.dml |= dml_bit(r.kw);
            if (t.depth == 0) {
                if (r.kw == Kw::into_) f.top_into = true;
                if (r.kw == Kw::where_) f.top_where = true;
            }
        } else if (t.depth == 0 && is_punct(t, ';')) {
            break;
        }
    }
    return f;
}

std::string_view kind_of(const Facts& f) {
    if (in_set(f.first, kTxnFirst)) return kTxn;
    if (in_set(f.first, kWriteFirst)) return kWrite;
    if (in_set(f.first, kDdlFirst)) return kDdl;
    if (in_set(f.first, kReadFirst)) {
        if (f.dml & kDmlWrite) return kWrite;
        if (f.first == "SELECT" && f.top_into) return kDdl;
        return kRead;
    }
    return kOther;
}

// Cuts statements one by one off the front of a text. Within a statement that begins with the
// keyword CREATE it keeps a stack of open procedural blocks, each remembered with the
// parenthesis depth it was opened at: BEGIN and, inside a block, CASE; END closes the innermost
// block of its own depth. BEGIN opens a body only outside parentheses and only once PROCEDURE,
// FUNCTION, TRIGGER or EVENT has been seen, so a table or column named begin (a legal name in
// both engines) cannot swallow the rest of a script.
// END IF / END LOOP / END WHILE / END REPEAT / END FOR close constructs that were never counted,
// which is why IF and loops need no opener here (and why DROP … IF EXISTS in a body is
// harmless); END CASE closes a CASE.
//
// MySQL also has the mysql client's DELIMITER command: a line `DELIMITER //` where a statement
// would begin sets the terminator (see split), and is itself no statement.
class Splitter {
  public:
    Splitter(std::string_view s, const Dialect& d) : s_(s), lx_(s, d), mysql_(d.is_mysql()) {}

    bool next(std::string_view& out) {
        for (;;) {
            std::size_t start = lx_.pos();
            if (start >= s_.size()) return false;
            std::size_t end = std::string_view::npos;  // set where a DELIMITER terminator stood
            bool content = false, first_seen = false, create = false, routine = false;
            bool after_routine = false;
            int pending_end = -1;  // depth of an END whose meaning depends on the next word
            blocks_.clear();
            RawToken r;
            // Keywords matter only for the first word and inside CREATE statements.
            while (lx_.next(r, !first_seen || create)) {
                const Token& t = r.tok;
                if (is_blank_kind(t.kind)) continue;
                if (pending_end >= 0) {
                    const int d = pending_end;
                    pending_end = -1;
                    if (r.kw == Kw::if_ || r.kw == Kw::loop_ || r.kw == Kw::while_ ||
                        r.kw == Kw::repeat_ || r.kw == Kw::for_) {
                        continue;
                    }
                    if (!blocks_.empty() && blocks_.back() == d) blocks_.pop_back();
                    if (r.kw == Kw::case_) continue;
                }
                // The command is read before the terminator, as the mysql client reads it (a
                // terminator "E" does not cut the word DELIMITER).
                if (mysql_ && !content && delimiter_command(lx_.pos() - t.text.size())) break;
                // Where a statement begins, the mysql client also takes "--" without a blank
                // after it (----, --x) for a comment to the end of the line and sends none of
                // it; the server would not, so such lines are left out of the statement.
                if (mysql_ && !content && t.kind == TokenKind::op && t.text[0] == '-' &&
                    s_.substr(lx_.pos() - t.text.size(), 2) == "--") {
                    const std::size_t nl = s_.find('\n', lx_.pos());
                    lx_.seek(nl == std::string_view::npos ? s_.size() : nl);
                    start = lx_.pos();
                    continue;
                }
                // The terminator, or the mysql client's \g and \G (send, send for vertical
                // display).
                if (r.kw == Kw::delimiter_ ||
                    (mysql_ && t.kind == TokenKind::op && (t.text == "\\g" || t.text == "\\G"))) {
                    end = lx_.pos() - t.text.size();
                    lx_.reset_depth();
                    break;
                }
                if (!first_seen && !is_punct(t, '(') && t.kind != TokenKind::marker) {
                    first_seen = true;
                    create = r.kw == Kw::create_;
                }
                if (t.depth == 0 && blocks_.empty() && !lx_.custom_delimiter() &&
                    is_punct(t, ';')) {
                    if (content) take_trailing_note();
                    break;
                }
                // Semicolons alone make no statement (with a DELIMITER terminator they end none).
                if (!is_punct(t, ';')) content = true;
                const bool named = after_routine;  // CREATE TRIGGER begin …: a name, no body
                after_routine = r.kw == Kw::routine_;
                if (create && t.kind == TokenKind::keyword) {
                    if (r.kw == Kw::routine_ && t.depth == 0) {
                        routine = true;
                    } else if (r.kw == Kw::begin_ && t.depth == 0 && routine && !named) {
                        blocks_.push_back(0);
                    } else if (!blocks_.empty()) {
                        if (r.kw == Kw::case_)
                            blocks_.push_back(t.depth);
                        else if (r.kw == Kw::end_)
                            pending_end = t.depth;
                    }
                }
            }
            if (content) {
                const std::size_t stop = end == std::string_view::npos ? lx_.pos() : end;
                out = detail::trim_unicode_space(s_.substr(start, stop - start));
                return true;
            }
        }
    }

  private:
    // A DELIMITER command at byte `at`, where a statement begins: the word, one or more blanks on
    // the same line and the new terminator (the text up to the next white space; `;` restores the
    // default). The lexer then continues after the line. Returns false, changing nothing, for
    // anything else (a DELIMITER word without an argument is left to the server).
    bool delimiter_command(std::size_t at) {
        const std::size_t n = s_.size();
        if (n - at < 9 || upper(s_.substr(at, 9)) != "DELIMITER") return false;
        std::size_t p = at + 9;
        const std::size_t blanks = p;
        while (p < n && (s_[p] == ' ' || s_[p] == '\t')) ++p;
        if (p == blanks) return false;
        const std::size_t arg = p;
        while (p < n && !detail::space_len(s_, p)) ++p;
        if (p == arg) return false;
        const std::string_view delim = s_.substr(arg, p - arg);
        if (delim.find('\\') != std::string_view::npos) return false;  // the client refuses it
        lx_.set_delimiter(delim == ";" ? std::string_view() : delim);
        while (p < n && s_[p] != '\n') ++p;
        lx_.seek(p);
        return true;
    }

    // A line comment on the same line right after the semicolon ("UPDATE …; -- fix prices") is
    // the note of the statement it follows, so it stays with that statement.
    void take_trailing_note() {
        Lexer ahead = lx_;
        RawToken r;
        while (ahead.next(r, false)) {
            const Token& t = r.tok;
            if (t.kind == TokenKind::whitespace) {
                if (t.text.find_first_of("\r\n") != std::string_view::npos) return;
                continue;
            }
            if (t.kind == TokenKind::comment && t.text[0] != '/') lx_ = ahead;
            return;
        }
    }

    std::string_view s_;
    Lexer lx_;
    bool mysql_;
    std::vector<int> blocks_;
};

}  // namespace

Dialect::Dialect(std::string_view engine_key) {
    if (engine_key == kMysql) {
        engine = Engine::mysql;
        backslash_escapes = true;
    } else if (engine_key != kPostgresql) {
        engine = Engine::other;
    }
}

std::string_view Dialect::key() const {
    switch (engine) {
        case Engine::postgresql:
            return kPostgresql;
        case Engine::mysql:
            return kMysql;
        default:
            return "other";
    }
}

std::vector<std::string> split(std::string_view sql, const Dialect& dialect) {
    std::vector<std::string> out;
    Splitter sp(sql, dialect);
    std::string_view st;
    while (sp.next(st)) out.emplace_back(st);
    return out;
}

std::string remove_comments(std::string_view sql, const Dialect& dialect) {
    std::string out;
    out.reserve(sql.size());
    detail::Lexer lx(sql, dialect);
    RawToken r;
    while (lx.next(r)) {
        if (r.tok.kind != TokenKind::comment) {
            out.append(r.tok.text);
            continue;
        }
        // Keep words apart: one blank where neither side of the comment is already blank.
        const std::size_t after = lx.pos();
        if (out.empty() || after >= sql.size() || detail::space_len(sql, after)) continue;
        if (ends_with_space(out)) continue;
        out.push_back(' ');
    }
    return out;
}

std::vector<Token> tokenize(std::string_view sql, const Dialect& dialect) {
    std::vector<Token> out;
    detail::Lexer lx(sql, dialect);
    RawToken r;
    while (lx.next(r)) out.push_back(r.tok);
    return out;
}

std::string first_word(const std::vector<Token>& tokens) {
    for (const Token& t : tokens) {
        if (is_skipped_kind(t.kind) || is_punct(t, '(')) continue;
        return upper(t.text);
    }
    return {};
}

bool top_level_has(const std::vector<Token>& tokens, std::string_view upper_word) {
    for (const Token& t : tokens)
        if (t.kind == TokenKind::keyword && t.depth == 0 && t.text.size() == upper_word.size() &&
            upper(t.text) == upper_word)
            return true;
    return false;
}

std::string classify(std::string_view statement, const Dialect& dialect) {
    return std::string(kind_of(facts_of(statement, dialect)));
}

bool streamable(std::string_view statement, const Dialect& dialect) {
    return in_set(facts_of(statement, dialect).first, kStreamFirst);
}

std::vector<std::string> warnings_for(std::string_view statement, const Dialect& dialect) {
    std::vector<std::string> out;
    const Facts f = facts_of(statement, dialect);
    if (f.first == "WITH" || f.first == "UPDATE" || f.first == "DELETE") {
        const unsigned target = f.dml & (kUpdateBit | kDeleteBit);
        if (target && !f.top_where) {
            out.push_back(std::string(target & kUpdateBit ? "UPDATE" : "DELETE") +
                          " without WHERE: every row in the table will be affected.");
        }
    }
    if (f.first == "DROP") out.emplace_back("DROP deletes the database object and its contents.");
    if (f.first == "TRUNCATE") out.emplace_back("TRUNCATE empties the entire table.");
    if (dialect.is_mysql() && kind_of(f) == kDdl) {
        out.emplace_back(
            "In MySQL, structure statements (CREATE/ALTER/DROP/TRUNCATE) take effect immediately "
            "and cannot be rolled back.");
    }
    return out;
}

std::string short_form(std::string_view text, std::size_t limit) {
    std::string out;
    out.reserve(text.size() < 4 * limit + 8 ? text.size() : 4 * limit + 8);
    std::size_t count = 0;                // characters in out
    std::size_t cut = std::string::npos;  // byte length of the first limit - 1 chars
    bool pending_blank = false;
    const auto add = [&](std::string_view ch) {
        if (limit > 0 && count == limit - 1) cut = out.size();
        out.append(ch);
        ++count;
    };
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp;
        const std::size_t n = detail::utf8_decode(text, i, cp);
        if (detail::is_space_cp(cp)) {
            pending_blank = count > 0;
        } else {
            if (pending_blank) add(" ");
            pending_blank = false;
            add(text.substr(i, n));
            if (count > limit) break;  // the cut is decided; the rest is never shown
        }
        i += n;
    }
    if (count <= limit) return out;
    if (limit == 0) return {};
    out.resize(cut);
    out += "\u2026";
    return out;
}

}  // namespace quorvel::sqltext
