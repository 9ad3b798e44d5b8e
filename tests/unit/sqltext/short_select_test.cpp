// The one-line short form, plain single-table SELECT recognition, item cutting and unquoting.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sqltext/sqltext.h"

namespace {

using namespace quorvel::sqltext;

// Characters (code points) of valid UTF-8 text.
std::size_t chars(const std::string& s) {
    std::size_t n = 0;
    // Counts the bytes that do not continue a character, those whose top two bits are not 10. For
    // é, C3 A9, the byte C3 counts and A9 does not, which gives 1. On broken sequences this
    // differs from how short_form() counts.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// One character but three bytes in UTF-8, so lengths in bytes and in characters differ as soon as
// it is added.
const std::string kEllipsis = "\u2026";

// The ellipsis counts towards the limit, which is 120 by default: a cut text keeps 119 characters
// and adds one.
TEST(ShortFormTest, CutsAtLimitWithEllipsis) {
    std::string text;
    // Letters of one byte each, so substr() here cuts by characters too.
    for (int i = 0; i < 500; ++i) text += static_cast<char>('a' + i % 26);
    const std::string got = short_form(text);
    EXPECT_EQ(got, text.substr(0, 119) + kEllipsis);
    EXPECT_EQ(chars(got), 120u);
    EXPECT_EQ(short_form(text, 300), text.substr(0, 299) + kEllipsis);
    // The boundary: 120 characters fit and come back whole, while one more drops the last two and
    // puts the ellipsis in their place.
    EXPECT_EQ(short_form(text.substr(0, 120)), text.substr(0, 120));
    EXPECT_EQ(short_form(text.substr(0, 121)), text.substr(0, 119) + kEllipsis);
}

// A run of white space becomes one blank and the ends are trimmed. The literal is split before the
// 2 because a hex escape takes all hex digits that follow, so "\xA82" would be a single escape.
TEST(ShortFormTest, FoldsAllWhiteSpace) {
    // Tabs, line ends, no-break space, ideographic space and line separator all fold.
    EXPECT_EQ(short_form(" \t select\n\n  1\xC2\xA0\xE3\x80\x80+\xE2\x80\xA8"
                         "2 \r\n"),
              "select 1 + 2");
    EXPECT_EQ(short_form("   \n"), "");
    EXPECT_EQ(short_form(""), "");
}

TEST(ShortFormTest, CountsCharactersNotBytes) {
    std::string text;
    // Each round adds three characters of 2, 3 and 4 bytes, so 9 bytes.
    for (int i = 0; i < 200; ++i) text += "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80";  // é 日 😀
    const std::string got = short_form(text, 10);
    // Limit 10 leaves room for 9 characters, which is three whole rounds, and then the ellipsis.
    EXPECT_EQ(got,
              "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80"
              "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80" +
                  kEllipsis);
    EXPECT_EQ(chars(got), 10u);
    // Exactly at the limit in characters (but far more bytes): unchanged.
    EXPECT_EQ(short_form(text.substr(0, 9 * 40), 120), text.substr(0, 9 * 40));
}

TEST(ShortFormTest, TinyLimitsAndBrokenBytes) {
    // At limit 0 not even the ellipsis fits; at limit 1 it is all that fits.
    EXPECT_EQ(short_form("abc", 0), "");
    EXPECT_EQ(short_form("abc", 1), kEllipsis);
    EXPECT_EQ(short_form("abc", 3), "abc");
    // A stray byte is one character and is never glued to what follows it.
    EXPECT_EQ(short_form("\xFF\xFE"
                         "abcdef",
                         4),
              "\xFF\xFE"
              "a" +
                  kEllipsis);
    // Two letters and two stray bytes make 4 characters, which just fits; at limit 3 the two
    // letters stay and the ellipsis takes the third place.
    EXPECT_EQ(short_form("ab\xE6\x97", 4), "ab\xE6\x97");  // truncated sequence: 2 characters
    EXPECT_EQ(short_form("ab\xE6\x97", 3), "ab" + kEllipsis);
}

// An empty optional means that the engine must not recognise the text as a plain single-table
// SELECT. The name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
struct SelectCase {
    const char* name;
    std::string sql;
    std::optional<SimpleSelect> postgresql;
    std::optional<SimpleSelect> mysql;
};

SimpleSelect sel(std::string table, bool star, std::set<std::string> plain) {
    return SimpleSelect{std::move(table), star, std::move(plain)};
}

// Makes the result readable in a failure message, since same() only yields true or false.
std::string describe(const std::optional<SimpleSelect>& s) {
    if (!s) return "null";
    std::string out = "{table=" + s->table + " star=" + (s->star ? "1" : "0") + " plain=";
    for (const auto& p : s->plain) out += p + ",";
    return out + "}";
}

bool same(const std::optional<SimpleSelect>& a, const std::optional<SimpleSelect>& b) {
    // Two empty results are equal and an empty one never equals a filled one; past this line both
    // can be dereferenced.
    if (!a || !b) return !a && !b;
    return a->table == b->table && a->star == b->star && a->plain == b->plain;
}

class SimpleSelectTest : public ::testing::TestWithParam<SelectCase> {};

TEST_P(SimpleSelectTest, RecognisesPerEngine) {
    const SelectCase& c = GetParam();
    const auto pg = simple_select(c.sql, kPostgresql);
    const auto my = simple_select(c.sql, kMysql);
    EXPECT_TRUE(same(pg, c.postgresql)) << describe(pg);
    EXPECT_TRUE(same(my, c.mysql)) << describe(my);
}

const std::optional<SimpleSelect> kNull;

// For SQL that both engines must read alike; the wanted result is copied into both places.
SelectCase both(const char* name, std::string sql, std::optional<SimpleSelect> want) {
    return SelectCase{name, std::move(sql), want, want};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SimpleSelectTest,
    ::testing::Values(
        SelectCase{"qualified_with_alias_and_clauses",
                   "select id, Name, t.Email, upper(x), y as z from public.users t where id > 5 "
                   "order by id limit 10;",
                   sel("public.users", false, {"id", "name", "email"}),
                   sel("public.users", false, {"id", "Name", "Email"})},
        both("quoted_column_keeps_case", "SELECT \"Mixed\"\"Q\", `Back``T` FROM t",
             sel("t", false, {"Mixed\"Q", "Back`T"})),
        both("star", "select * from t", sel("t", true, {})),
        both("backtick_names_with_dots", "SELECT `a.b`, `t`.`c` FROM `my.db`.`t`",
             sel("`my.db`.`t`", false, {"a.b", "c"})),
        both("qualified_star_and_alias", "select t.*, 1 as one from t", sel("t", true, {})),
        both("two_qualifiers_not_plain", "select s.t.c from s.t", sel("s.t", false, {})),
        both("table_text_as_written", "SELECT a FROM \"My Schema\" . \"T\" AS x",
             sel("\"My Schema\" . \"T\"", false, {"a"})),
        both("for_update", "select * from t for update", sel("t", true, {})),
        both("fetch_first", "select * from t fetch first 5 rows only", sel("t", true, {})),
        both("alias_that_starts_like_clause", "select a from t orders", sel("t", false, {"a"})),
        both("alias_format", "select a from t FORMAT where a = 1", sel("t", false, {"a"})),
        both("subquery_in_list", "select a, (select max(b) from u) from t where a = 1",
             sel("t", false, {"a"})),
        both("comments_removed", "select a -- x\n/* y */ from t; -- done", sel("t", false, {"a"})),
        SelectCase{"hash_is_a_comment_in_mysql_only", "select * from t # note", kNull,
                   sel("t", true, {})},
        SelectCase{"nested_comment_in_postgresql_only", "select * from t /* a /* b */ c */",
                   sel("t", true, {}), kNull},
        both("multiline", "SELECT\n  a,\n  b\nFROM\n  t\nWHERE a = 1\n",
             sel("t", false, {"a", "b"})),
        both("distinct", "select distinct a from t", kNull),
        both("join", "select a from t join u on true", kNull),
        both("old_style_join", "select * from a, b", kNull),
        both("group_by", "select count(*) from t group by a", kNull),
        both("with", "with x as (select 1) select * from x", kNull),
        both("excluded_word_in_literal", "select * from t where note = 'union'", kNull),
        both("leading_parenthesis", "(select * from t)", kNull),
        both("other_clause", "select * from t natural left outer x y", kNull),
        both("no_from", "select 1", kNull), both("not_select", "update t set a = 1", kNull),
        both("select_without_blank", "select*from t", kNull),
        both("unclosed_quoted_table", "select a from \"t", kNull),
        both("empty_quoted_table", "select a from \"\"", kNull)),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SimpleSelectTest, ManyFromsStayFast) {
    // Every " from " is a candidate end of the select list and each is followed by an unclosed
    // quoted name; this must not take quadratic time.
    std::string sql = "select a";
    // No time is measured: with 200000 candidates, quadratic work would mean some 40 billion steps
    // and show as a test that hardly ends.
    for (int i = 0; i < 200000; ++i) sql += " from \"x";
    EXPECT_FALSE(simple_select(sql, kPostgresql).has_value());
}

TEST(SelectItemsTest, CutsAtTopLevelCommasOnly) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(select_items("a, f(b, c), 'x,y'"), (V{"a", "f(b, c)", "'x,y'"}));
    // Blanks around an item are trimmed and a comma at the end yields a last, empty item. In the
    // same way empty text gives one empty item, not an empty list.
    EXPECT_EQ(select_items(" \"a,b\" , `c,d`,"), (V{"\"a,b\"", "`c,d`", ""}));
    EXPECT_EQ(select_items(""), (V{""}));
}

// Folding applies to unquoted names on PostgreSQL only. Quoted names keep their case, lose the
// outer quotes and have each doubled quote made single; both quote styles are accepted for either
// engine.
TEST(UnquoteTest, PerEngine) {
    EXPECT_EQ(unquote("Name", kPostgresql), "name");
    EXPECT_EQ(unquote("Name", kMysql), "Name");
    EXPECT_EQ(unquote("\"Say \"\"Hi\"\"\"", kPostgresql), "Say \"Hi\"");
    EXPECT_EQ(unquote("\"Say \"\"Hi\"\"\"", kMysql), "Say \"Hi\"");
    EXPECT_EQ(unquote("`a``b`", kPostgresql), "a`b");
    EXPECT_EQ(unquote("`a``b`", kMysql), "a`b");
    // Only ASCII letters fold, as PostgreSQL folds them in UTF-8 databases.
    EXPECT_EQ(unquote("\xC3\x89t\xC3\xA9", kPostgresql), "\xC3\x89t\xC3\xA9");
}

}  // namespace
