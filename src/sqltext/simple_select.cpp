// Recognition of the plain single-table SELECT whose result cells can be edited in the grid,
// and the identifier helpers it needs. The grammar is matched by hand rather than with a regular
// expression so that the search for the FROM that ends the select list stays linear: the end of
// a quoted identifier is looked up in a table built once per call instead of being rescanned
// from every candidate FROM.
#include <cstdint>
#include <vector>

#include "sqltext/lexer.h"
#include "sqltext/sqltext.h"

namespace quorvel::sqltext {
namespace {

using detail::skip_space;
using detail::space_len;

constexpr std::size_t npos = std::string_view::npos;

bool is_ascii_alpha(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Word characters are letters and digits of any script and the underscore. Outside ASCII every
// character that is not white space counts as a letter, which is close enough for names.
std::size_t word_char_len(std::string_view s, std::size_t i) {
    if (i >= s.size()) return 0;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return (is_ascii_alpha(c) || (c >= '0' && c <= '9') || c == '_') ? 1 : 0;
    if (space_len(s, i)) return 0;
    char32_t cp;
    return detail::utf8_decode(s, i, cp);
}

bool word_at(std::string_view s, std::size_t i, std::string_view upper_word) {
    if (s.size() - i < upper_word.size()) return false;
    for (std::size_t k = 0; k < upper_word.size(); ++k)
        if (detail::ascii_upper(s[i + k]) != upper_word[k]) return false;
    return true;
}

// upper_word at i as a whole word: no word character follows it.
bool whole_word_at(std::string_view s, std::size_t i, std::string_view upper_word) {
    return i <= s.size() && word_at(s, i, upper_word) && !word_char_len(s, i + upper_word.size());
}

// The end of a quoted identifier whose content starts at i, for every i, computed once from the
// right: the first quote that is not part of a doubled pair.
class QuoteEnds {
  public:
    QuoteEnds(std::string_view s, char q) : s_(s), q_(q) {}

    // Position of the closing quote for content starting at i, or npos when it never closes.
    std::size_t close(std::size_t i) {
        if (ends_.empty()) build();
        const std::uint32_t v = ends_[i];
        return v == kNone ? npos : v;
    }

  private:
    static constexpr std::uint32_t kNone = UINT32_MAX;

    void build() {
        const std::size_t n = s_.size();
        ends_.assign(n + 2, kNone);
        for (std::size_t i = n; i-- > 0;) {
            if (s_[i] != q_)
                ends_[i] = ends_[i + 1];
            else if (i + 1 < n && s_[i + 1] == q_)
                ends_[i] = ends_[i + 2];
            else
                ends_[i] = static_cast<std::uint32_t>(i);
        }
    }

    std::string_view s_;
    char q_;
    std::vector<std::uint32_t> ends_;
};

// Identifier scanning over one text, optionally with the lookup tables for quoted names.
class Idents {
  public:
    Idents(std::string_view s, bool tables) : s_(s), dq_(s, '"'), bq_(s, '`'), tables_(tables) {}

    // End of the identifier starting at i, or npos when none starts there.
    std::size_t end(std::size_t i) {
        if (i >= s_.size()) return npos;
        const auto c = static_cast<unsigned char>(s_[i]);
        if (c == '"' || c == '`') {
            std::size_t close;
            if (tables_) {
                close = (c == '"' ? dq_ : bq_).close(i + 1);
            } else {
                close = npos;
                for (std::size_t p = i + 1; p < s_.size(); ++p) {
                    if (s_[p] != static_cast<char>(c)) continue;
                    if (p + 1 < s_.size() && s_[p + 1] == static_cast<char>(c)) {
                        ++p;
                        continue;
                    }
                    close = p;
                    break;
                }
            }
            if (close == npos || close == i + 1) return npos;  // unclosed or empty
            return close + 1;
        }
        if (!is_ascii_alpha(c) && c != '_') return npos;
        std::size_t p = i + 1;
        while (p < s_.size()) {
            if (s_[p] == '$') {
                ++p;
            } else if (std::size_t w = word_char_len(s_, p)) {
                p += w;
            } else {
                break;
            }
        }
        return p;
    }

  private:
    std::string_view s_;
    QuoteEnds dq_, bq_;
    bool tables_;
};

constexpr std::string_view kClauseWords[] = {"WHERE", "ORDER", "LIMIT", "OFFSET", "FETCH", "FOR"};

bool clause_word_at(std::string_view s, std::size_t i) {
    for (std::string_view w : kClauseWords)
        if (whole_word_at(s, i, w)) return true;
    return false;
}

// Words that make a statement not simple wherever they stand, even inside literals.
bool has_excluded_word(std::string_view s) {
    static constexpr std::string_view kExcluded[] = {"JOIN",   "UNION",    "INTERSECT", "EXCEPT",
                                                     "HAVING", "DISTINCT", "WINDOW",    "LATERAL"};
    std::size_t i = 0;
    while (i < s.size()) {
        if (!word_char_len(s, i)) {
            ++i;
            continue;
        }
        const std::size_t b = i;
        while (std::size_t w = word_char_len(s, i)) i += w;
        const std::string_view word = s.substr(b, i - b);
        if (word.size() < 4 || word.size() > 9) continue;
        for (std::string_view x : kExcluded)
            if (x.size() == word.size() && word_at(s, b, x)) return true;
        if (word.size() == 5 && word_at(s, b, "GROUP")) {
            const std::size_t j = skip_space(s, i);
            if (j > i && whole_word_at(s, j, "BY")) return true;
        }
    }
    return false;
}

// The table reference and the rest of the text after "FROM ": table, optional alias, optional
// clause, optional semicolon. Returns the end of the table reference, or npos.
std::size_t match_tail(std::string_view s, std::size_t p, Idents& id) {
    const std::size_t n = s.size();
    const auto at_end = [&](std::size_t q) {
        q = skip_space(s, q);
        if (q < n && s[q] == ';') ++q;
        return skip_space(s, q) == n;
    };
    const auto clause_or_end = [&](std::size_t q) {
        const std::size_t r = skip_space(s, q);
        return (r > q && clause_word_at(s, r)) || at_end(q);
    };
    const auto alias_ok = [&](std::size_t q) {  // q: end of the table reference
        const std::size_t a = skip_space(s, q);
        if (a > q) {
            if (word_at(s, a, "AS")) {
                const std::size_t b = skip_space(s, a + 2);
                if (b > a + 2 && !clause_word_at(s, b)) {
                    const std::size_t e = id.end(b);
                    if (e != npos && clause_or_end(e)) return true;
                }
            }
            if (!clause_word_at(s, a)) {
                const std::size_t e = id.end(a);
                if (e != npos && clause_or_end(e)) return true;
            }
        }
        return clause_or_end(q);
    };
    const std::size_t e1 = id.end(p);
    if (e1 == npos) return npos;
    const std::size_t dot = skip_space(s, e1);
    if (dot < n && s[dot] == '.') {
        const std::size_t e2 = id.end(skip_space(s, dot + 1));
        if (e2 != npos && alias_ok(e2)) return e2;
    }
    return alias_ok(e1) ? e1 : npos;
}

// `item` is exactly an identifier, or an identifier, optional blanks, a period, optional blanks
// and a second identifier; returns the last identifier or nullopt.
std::optional<std::string_view> plain_column(std::string_view item) {
    Idents id(item, false);
    const std::size_t e1 = id.end(0);
    if (e1 == npos) return std::nullopt;
    if (e1 == item.size()) return item;
    const std::size_t dot = skip_space(item, e1);
    if (dot >= item.size() || item[dot] != '.') return std::nullopt;
    const std::size_t b2 = skip_space(item, dot + 1);
    const std::size_t e2 = id.end(b2);
    if (e2 != item.size()) return std::nullopt;
    return item.substr(b2);
}

bool star_item(std::string_view item) {
    if (item == "*") return true;
    Idents id(item, false);
    const std::size_t e1 = id.end(0);
    if (e1 == npos) return false;
    const std::size_t dot = skip_space(item, e1);
    if (dot >= item.size() || item[dot] != '.') return false;
    const std::size_t star = skip_space(item, dot + 1);
    return star + 1 == item.size() && item[star] == '*';
}

}  // namespace

std::vector<std::string_view> select_items(std::string_view list) {
    std::vector<std::string_view> items;
    std::size_t start = 0;
    long depth = 0;
    char quote = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const char c = list[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"' || c == '`') {
            quote = c;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')') {
            --depth;
        } else if (c == ',' && depth == 0) {
            items.push_back(detail::trim_unicode_space(list.substr(start, i - start)));
            start = i + 1;
        }
    }
    items.push_back(detail::trim_unicode_space(list.substr(start)));
    return items;
}

std::string unquote(std::string_view ident, std::string_view engine) {
    if (!ident.empty() && (ident[0] == '"' || ident[0] == '`')) {
        const char q = ident[0];
        const std::string_view inner = ident.size() >= 2 ? ident.substr(1, ident.size() - 2) : "";
        std::string out;
        out.reserve(inner.size());
        for (std::size_t i = 0; i < inner.size(); ++i) {
            out.push_back(inner[i]);
            if (inner[i] == q && i + 1 < inner.size() && inner[i + 1] == q) ++i;
        }
        return out;
    }
    std::string out(ident);
    if (engine == kPostgresql)
        for (char& c : out) c = detail::ascii_lower(c);
    return out;
}

std::optional<SimpleSelect> simple_select(std::string_view statement, const Dialect& dialect) {
    const std::string_view engine = dialect.key();
    const std::string clean = remove_comments(statement, dialect);
    const std::string_view s = detail::trim_unicode_space(clean);
    if (s.size() >= UINT32_MAX - 2) return std::nullopt;  // beyond what the tables can index
    if (!word_at(s, 0, "SELECT")) return std::nullopt;
    const std::size_t list_start = skip_space(s, 6);
    if (list_start == 6 || list_start >= s.size()) return std::nullopt;
    if (has_excluded_word(s)) return std::nullopt;

    Idents id(s, true);
    // The select list ends at the first " FROM " after which the rest is a table reference with
    // an optional alias and clause; a FROM of a sub-query inside the list does not qualify.
    for (std::size_t i = list_start + 1; i < s.size();) {
        const std::size_t w = space_len(s, i);
        if (!w) {
            ++i;
            continue;
        }
        const std::size_t j = skip_space(s, i + w);
        if (word_at(s, j, "FROM")) {
            const std::size_t k = skip_space(s, j + 4);
            if (k > j + 4) {
                const std::size_t table_end = match_tail(s, k, id);
                if (table_end != npos) {
                    SimpleSelect out;
                    out.table = std::string(s.substr(k, table_end - k));
                    for (std::string_view item :
                         select_items(s.substr(list_start, i - list_start))) {
                        if (star_item(item))
                            out.star = true;
                        else if (auto col = plain_column(item))
                            out.plain.insert(unquote(*col, engine));
                    }
                    return out;
                }
            }
        }
        i = j;
    }
    return std::nullopt;
}

}  // namespace quorvel::sqltext
