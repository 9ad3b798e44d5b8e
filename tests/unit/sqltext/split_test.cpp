// Statement splitting, the token stream and comment removal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sqltext/sqltext.h"

namespace {

using namespace quorvel::sqltext;
using Strings = std::vector<std::string>;

struct SplitCase {
    const char* name;
    std::string sql;
    Strings want;
};

class SplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTest, GivesStatementsAsWritten) {
    EXPECT_EQ(split(GetParam().sql), GetParam().want) << GetParam().sql;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitTest,
    ::testing::Values(
        SplitCase{"two", "select 1; select 2", {"select 1;", "select 2"}},
        SplitCase{"empty", "", {}},
        SplitCase{"same_line_note_stays",
                  "update t set a = 1; -- fix\nselect 2; /* c */ select 3",
                  {"update t set a = 1; -- fix", "select 2;", "/* c */ select 3"}},
        SplitCase{"note_on_next_line_goes_forward",
                  "select 1;\n-- about two\nselect 2",
                  {"select 1;", "-- about two\nselect 2"}},
        SplitCase{"blank", " \n\t ", {}},
        SplitCase{"dash_comment_and_semicolon", "-- only a note\n;\n", {}},
        SplitCase{"block_comment_two_semicolons", "/* note */;;", {}},
        SplitCase{"trims_and_keeps_inner_comments",
                  "\n  select /* a; */ 1 -- b;\n  from t ;  \n",
                  {"select /* a; */ 1 -- b;\n  from t ;"}},
        SplitCase{"semicolon_in_literal",
                  "select ';'; select 'a''b;' ",
                  {"select ';';", "select 'a''b;'"}},
        SplitCase{"backslash_escaped_quote",
                  R"(select 'it\'s; fine'; select 2)",
                  {R"(select 'it\'s; fine';)", "select 2"}},
        SplitCase{"e_string", R"(select E'\''; select 2)", {R"(select E'\'';)", "select 2"}},
        SplitCase{"quoted_names",
                  "select \"a;\"\"b\", `c;``d` from t; select 2",
                  {"select \"a;\"\"b\", `c;``d` from t;", "select 2"}},
        SplitCase{"unicode_escape_name",
                  "select U&\"d\\0061t;a\" from t; select 2",
                  {"select U&\"d\\0061t;a\" from t;", "select 2"}},
        SplitCase{"parentheses",
                  "insert into t values (1, ';'), (2; 3); select 2",
                  {"insert into t values (1, ';'), (2; 3);", "select 2"}},
        SplitCase{
            "unclosed_parenthesis_keeps_rest", "select (1; select 2", {"select (1; select 2"}},
        SplitCase{
            "dollar_quotes",
            "create function f() returns int as $$ begin return 1; end; $$ language plpgsql;"
            " select 2",
            {"create function f() returns int as $$ begin return 1; end; $$ language plpgsql;",
             "select 2"}},
        SplitCase{
            "tagged_dollar_quote_with_inner_dollars",
            "CREATE FUNCTION g() RETURNS text AS $fn$ SELECT $$a;b$$; $fn$ LANGUAGE sql; SELECT 2",
            {"CREATE FUNCTION g() RETURNS text AS $fn$ SELECT $$a;b$$; $fn$ LANGUAGE sql;",
             "SELECT 2"}},
        SplitCase{"dollar_literal_outside_create",
                  "select $x$;$x$, $1; select 2",
                  {"select $x$;$x$, $1;", "select 2"}},
        SplitCase{"mysql_procedure_blocks",
                  "CREATE PROCEDURE p(IN n INT)\nBEGIN\n  DECLARE i INT DEFAULT 0;\n"
                  "  DROP TEMPORARY TABLE IF EXISTS tmp;\n"
                  "  IF n > 0 THEN SET i = CASE WHEN n > 9 THEN 2 ELSE 1 END; END IF;\n"
                  "  lbl: LOOP SET i = i + 1; IF i > n THEN LEAVE lbl; END IF; END LOOP lbl;\n"
                  "  WHILE i > 0 DO SET i = i - 1; END WHILE;\n"
                  "  REPEAT SET i = i + 1; UNTIL i > 3 END REPEAT;\n"
                  "  CASE i WHEN 1 THEN SELECT 1; ELSE SELECT 2; END CASE;\n"
                  "  BEGIN SELECT 3; END;\n"
                  "END;\nCALL p(1);",
                  {"CREATE PROCEDURE p(IN n INT)\nBEGIN\n  DECLARE i INT DEFAULT 0;\n"
                   "  DROP TEMPORARY TABLE IF EXISTS tmp;\n"
                   "  IF n > 0 THEN SET i = CASE WHEN n > 9 THEN 2 ELSE 1 END; END IF;\n"
                   "  lbl: LOOP SET i = i + 1; IF i > n THEN LEAVE lbl; END IF; END LOOP lbl;\n"
                   "  WHILE i > 0 DO SET i = i - 1; END WHILE;\n"
                   "  REPEAT SET i = i + 1; UNTIL i > 3 END REPEAT;\n"
                   "  CASE i WHEN 1 THEN SELECT 1; ELSE SELECT 2; END CASE;\n"
                   "  BEGIN SELECT 3; END;\n"
                   "END;",
                   "CALL p(1);"}},
        SplitCase{
            "mysql_trigger_and_event",
            "CREATE TRIGGER tr BEFORE INSERT ON t FOR EACH ROW BEGIN SET NEW.a = 1; "
            "SET NEW.b = 2; END; CREATE EVENT e ON SCHEDULE EVERY 1 DAY DO BEGIN "
            "DELETE FROM log; END; SELECT 1",
            {"CREATE TRIGGER tr BEFORE INSERT ON t FOR EACH ROW BEGIN SET NEW.a = 1; "
             "SET NEW.b = 2; END;",
             "CREATE EVENT e ON SCHEDULE EVERY 1 DAY DO BEGIN DELETE FROM log; END;", "SELECT 1"}},
        SplitCase{"trigger_without_body_block",
                  "CREATE TRIGGER tr BEFORE INSERT ON t FOR EACH ROW SET NEW.a = 1; SELECT 1",
                  {"CREATE TRIGGER tr BEFORE INSERT ON t FOR EACH ROW SET NEW.a = 1;", "SELECT 1"}},
        SplitCase{
            "begin_atomic_body",
            "CREATE FUNCTION f() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT 1; SELECT 2; END; "
            "SELECT 3",
            {"CREATE FUNCTION f() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT 1; SELECT 2; END;",
             "SELECT 3"}},
        SplitCase{"begin_outside_create_is_transaction",
                  "BEGIN; UPDATE t SET a = 1; END;",
                  {"BEGIN;", "UPDATE t SET a = 1;", "END;"}},
        SplitCase{
            "columns_named_begin_and_end",
            "CREATE TABLE t (begin date, `end` date); INSERT INTO t (begin, end) VALUES (1, 2);",
            {"CREATE TABLE t (begin date, `end` date);",
             "INSERT INTO t (begin, end) VALUES (1, 2);"}},
        SplitCase{"table_named_begin",
                  "CREATE TABLE begin (a int); INSERT INTO begin VALUES (1);",
                  {"CREATE TABLE begin (a int);", "INSERT INTO begin VALUES (1);"}},
        SplitCase{
            "trigger_named_begin",
            "CREATE TRIGGER begin AFTER INSERT ON t FOR EACH ROW EXECUTE FUNCTION f(); SELECT 1",
            {"CREATE TRIGGER begin AFTER INSERT ON t FOR EACH ROW EXECUTE FUNCTION f();",
             "SELECT 1"}},
        SplitCase{"end_column_inside_body",
                  "CREATE PROCEDURE p() BEGIN INSERT INTO t (begin, end) VALUES (1, 2); "
                  "SELECT t.end FROM t; END; SELECT 9",
                  {"CREATE PROCEDURE p() BEGIN INSERT INTO t (begin, end) VALUES (1, 2); "
                   "SELECT t.end FROM t; END;",
                   "SELECT 9"}},
        SplitCase{"hash_comment",
                  "select 1 # not ; here\n; select 2",
                  {"select 1 # not ; here\n;", "select 2"}},
        SplitCase{"hash_without_blank_is_operator",
                  "select 5 #3; select 2",
                  {"select 5 #3;", "select 2"}},
        SplitCase{"mysql_version_comment", "/*!40101 SET NAMES utf8 */;\nSELECT 1;", {"SELECT 1;"}},
        SplitCase{"unterminated_literal", "select 'abc; select 2", {"select 'abc; select 2"}},
        SplitCase{"unterminated_comment", "select 1; /* open ; ", {"select 1;"}},
        SplitCase{"unicode_blanks_trimmed", "\xC2\xA0select 1;\xE3\x80\x80", {"select 1;"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SplitTest, LongLiteralsWithManyEscapesStayLinear) {
    // A quote far away behind a million backslash escapes and doubled quotes.
    std::string body;
    for (int i = 0; i < 500000; ++i) body += i % 2 ? "\\x" : "''";
    const Strings got = split("select '" + body + "'; select 2");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], "select 2");
}

TEST(SplitTest, CopyFromStdinIsOneOtherStatement) {
    const Strings got = split("COPY t (a, b) FROM STDIN;\nSELECT 1;");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "COPY t (a, b) FROM STDIN;");
    EXPECT_EQ(classify(got[0]), "other");
}

TEST(TokenizeTest, KindsDepthsAndDmlKeywords) {
    struct Want {
        TokenKind kind;
        std::string_view text;
        bool dml;
        int depth;
    };
    const std::string sql =
        "SELECT replace(a, 'x''y') FROM s.update -- c\nWHERE x::int = $1 AND \"q\"\"n\" = E'\\'' "
        "/*! v */ # h\n";
    const std::vector<Want> want = {
        {TokenKind::keyword, "SELECT", true, 0},
        {TokenKind::whitespace, " ", false, 0},
        {TokenKind::name, "replace", false, 0},
        {TokenKind::punctuation, "(", false, 0},
        {TokenKind::name, "a", false, 1},
        {TokenKind::punctuation, ",", false, 1},
        {TokenKind::whitespace, " ", false, 1},
        {TokenKind::literal, "'x''y'", false, 1},
        {TokenKind::punctuation, ")", false, 0},
        {TokenKind::whitespace, " ", false, 0},
        {TokenKind::keyword, "FROM", false, 0},
        {TokenKind::whitespace, " ", false, 0},
        {TokenKind::name, "s", false, 0},
        {TokenKind::punctuation, ".", false, 0},
        {TokenKind::name, "update", false, 0},
        {TokenKind::whitespace, " ", false, 0},
        {TokenKind::comment, "-- c", false, 0},
        {TokenKind::whitespace, "\n", false, 0},
        {TokenKind::keyword, "WHERE", false, 0},
        {TokenKind::whitespace, " ", false, 0},
        {TokenKind::name, "x", false, 0},
        {TokenKind::op, "::", false, 0},
        {TokenKind::name, "int", false, 0},
        {TokenKind::whitespace, " ", false, 0},
        {TokenKind::op, "=", false, 0},
        {TokenKind::whitespace, " ", false, 0},
        {TokenKind::name, "$1", false, 0},
        {TokenKind::whitespace, " ", false, 0},
        {TokenKind::keyword, "AND", false, 0},
        {TokenKind::whitespace, " ", false, 0},
        {TokenKind::name, "\"q\"\"n\"", false, 0},
        {TokenKind::whitespace, " ", false, 0},
        {TokenKind::op, "=", false, 0},
        {TokenKind::whitespace, " ", false, 0},
        {TokenKind::literal, "E'\\''", false, 0},
        {TokenKind::whitespace, " ", false, 0},
        {TokenKind::comment, "/*! v */", false, 0},
        {TokenKind::whitespace, " ", false, 0},
        {TokenKind::comment, "# h", false, 0},
        {TokenKind::whitespace, "\n", false, 0},
    };
    const std::vector<Token> got = tokenize(sql);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].kind, want[i].kind);
        EXPECT_EQ(got[i].text, want[i].text);
        EXPECT_EQ(got[i].dml, want[i].dml);
        EXPECT_EQ(got[i].depth, want[i].depth);
    }
}

TEST(TokenizeTest, QualifierAfterBlanksAndFunctionNamesAreNames) {
    const std::vector<Token> got = tokenize("select .1, table  .t, where(1), mixedCase");
    std::vector<std::string_view> keywords;
    for (const Token& t : got)
        if (t.kind == TokenKind::keyword) keywords.push_back(t.text);
    // "table" before a period is a qualifier, where( is a function; select stays a keyword
    // because its period starts a number.
    EXPECT_EQ(keywords, (std::vector<std::string_view>{"select"}));
}

TEST(TokenizeTest, DollarQuotedLiteralsAndWordsWithDollars) {
    const std::vector<Token> got = tokenize("$a$ x $$ y $a$ a$b $$ ; $$");
    ASSERT_GE(got.size(), 5u);
    EXPECT_EQ(got[0].kind, TokenKind::literal);
    EXPECT_EQ(got[0].text, "$a$ x $$ y $a$");
    EXPECT_EQ(got[2].text, "a$b");
    EXPECT_EQ(got[4].kind, TokenKind::literal);
    EXPECT_EQ(got[4].text, "$$ ; $$");
}

TEST(TokenizeTest, TopLevelQuestions) {
    EXPECT_TRUE(top_level_has(tokenize("select a into b from t"), "INTO"));
    EXPECT_FALSE(top_level_has(tokenize("select * from (select a into b from t) x"), "INTO"));
    EXPECT_FALSE(top_level_has(tokenize("select 'where' from t -- where"), "WHERE"));
    EXPECT_EQ(first_word(tokenize("  /* x */ ((select 1))")), "SELECT");
    EXPECT_EQ(first_word(tokenize("-- only\n")), "");
}

struct CommentCase {
    const char* name;
    std::string sql;
    std::string want;
};

class RemoveCommentsTest : public ::testing::TestWithParam<CommentCase> {};

TEST_P(RemoveCommentsTest, RemovesCommentsOnly) {
    EXPECT_EQ(remove_comments(GetParam().sql), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RemoveCommentsTest,
    ::testing::Values(
        CommentCase{"words_kept_apart", "select/*x*/a/*y*/from t", "select a from t"},
        CommentCase{"no_double_blank", "select /* x */ a", "select  a"},
        CommentCase{"line_comments", "select 1 -- one\n# two\nfrom t", "select 1 \n\nfrom t"},
        CommentCase{"not_nested", "a /* b /* c */ d */ e", "a  d */ e"},
        CommentCase{"literals_untouched", "select '-- no', \"/* no */\", $$# no$$",
                    "select '-- no', \"/* no */\", $$# no$$"},
        CommentCase{"no_new_comment_from_minus", "select 1-/**/-2", "select 1- -2"},
        CommentCase{"mysql_version_comment", "/*!40101 SET x=1 */ select 1", " select 1"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
