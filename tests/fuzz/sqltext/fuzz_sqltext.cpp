// Feeds arbitrary bytes to every operation of sqltext, by the rules of a dialect picked by the
// first byte, and checks the properties that must hold for any input: no crash or sanitizer report,
// tokens that rebuild the text, statements that are pieces of the input, and short forms that
// respect their limit in characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sqltext/sqltext.h"

namespace {

using namespace quorvel::sqltext;

void check(bool ok) {
    if (!ok) std::abort();
}

// Counts characters the way the module does: a well-formed UTF-8 sequence is one character,
// every byte of a malformed, overlong or surrogate one is a character of its own; `valid` tells
// whether the whole text was well formed.
long utf8_chars(std::string_view s, bool& valid) {
    long count = 0;
    valid = true;
    for (std::size_t i = 0; i < s.size(); ++count) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t len = b < 0x80                 ? 1
                          : b >= 0xC2 && b <= 0xDF ? 2
                          : b >= 0xE0 && b <= 0xEF ? 3
                          : b >= 0xF0 && b <= 0xF4 ? 4
                                                   : 0;
        bool good = len > 0 && s.size() - i >= len;
        std::uint32_t cp = len == 1   ? b
                           : len == 2 ? (b & 0x1F)
                           : len == 3 ? (b & 0x0F)
                                      : (b & 0x07);
        for (std::size_t k = 1; good && k < len; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            good = (c & 0xC0) == 0x80;
            cp = (cp << 6) | (c & 0x3F);
        }
        const std::uint32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : len == 4 ? 0x10000 : 0;
        if (good && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) good = false;
        if (!good) {
            valid = false;
            len = 1;
        }
        i += len;
    }
    return count;
}

bool is_kind(const std::string& k) {
    return k == kRead || k == kWrite || k == kDdl || k == kTxn || k == kOther;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::size_t limit = 120;
    Dialect d;
    if (size > 0) {
        limit = data[0] % 64;
        d = data[0] & 64 ? Dialect::mysql(data[0] & 128) : Dialect::postgresql(!(data[0] & 128));
        ++data;
        --size;
    }
    const std::string text(reinterpret_cast<const char*>(data), size);  // exact-size heap copy
    const std::string_view sql(text);

    std::string rebuilt;
    for (const Token& t : tokenize(sql, d)) {
        check(!t.text.empty() && t.depth >= 0);
        check(!t.dml || t.kind == TokenKind::keyword);
        rebuilt.append(t.text);
    }
    check(rebuilt == sql);

    // Statements are pieces of the input, in order and without overlap.
    std::size_t at = 0;
    for (const std::string& st : split(sql, d)) {
        check(!st.empty());
        at = sql.find(st, at);
        check(at != std::string_view::npos);
        at += st.size();
        check(is_kind(classify(st, d)));
        (void)streamable(st, d);
        check(warnings_for(st, kPostgresql).size() <= 3);
        check(warnings_for(st, kMysql).size() <= 4);
        (void)simple_select(st, kPostgresql);
        (void)simple_select(st, kMysql);
    }
    check(is_kind(classify(sql, d)));
    (void)warnings_for(sql, kMysql);
    // The table is read from the comment-free text (a MySQL comment may stand inside what the
    // grammar takes for one quoted name).
    if (auto sel = simple_select(sql, kMysql))
        check(remove_comments(sql, kMysql).find(sel->table) != std::string::npos);
    (void)simple_select(sql, kPostgresql);
    (void)select_items(sql);
    (void)remove_comments(sql, d);
    (void)unquote(sql, kPostgresql);

    bool in_valid = false, out_valid = false;
    utf8_chars(sql, in_valid);
    for (std::size_t n : {limit, std::size_t{120}}) {
        const std::string s = short_form(sql, n);
        check(utf8_chars(s, out_valid) <= static_cast<long>(n));
        check(!in_valid || out_valid);
    }
    return 0;
}
