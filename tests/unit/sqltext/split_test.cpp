// Statement splitting, the token stream and comment removal, by the rules of each engine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sqltext/sqltext.h"

namespace {

using namespace quorvel::sqltext;
using Strings = std::vector<std::string>;

// The dialects a case holds for.
enum On : unsigned {
    // Each dialect has a bit of its own, so a case can name any mix of them with |. A further
    // dialect needs the next free power of two, 16, a row in kDialects and a place in kAll, or the
    // cases that hold for all engines would pass it by.
    kPg = 1,      // PostgreSQL, standard_conforming_strings on (the server's default)
    kPgOff = 2,   // PostgreSQL, standard_conforming_strings off
    kMy = 4,      // MySQL, backslash escapes (the default sql_mode)
    kMyNoBs = 8,  // MySQL with NO_BACKSLASH_ESCAPES
    // The groups are plain unions of the bits above: kPgBoth is 1 | 2 = 3, kMyBoth is 4 | 8 = 12
    // and kAll is 15. Cases that depend on backslashes cut across these groups, for example kPgOff
    // | kMy = 6 where a backslash escapes the quote, and kPg | kMyNoBs = 9 where it is an ordinary
    // character.
    kPgBoth = kPg | kPgOff,
    kMyBoth = kMy | kMyNoBs,
    kAll = kPgBoth | kMyBoth,
};

// Ties each bit to the dialect object it stands for. Both parameterized tests loop over this
// table, so a bit with no row here would be skipped without any failure. The two flags point in
// opposite directions: false for PostgreSQL turns backslash escapes on in plain strings, while
// true for MySQL turns them off.
const std::pair<On, Dialect> kDialects[] = {
    {kPg, Dialect::postgresql()},
    {kPgOff, Dialect::postgresql(false)},
    {kMy, Dialect::mysql()},
    {kMyNoBs, Dialect::mysql(true)},
};

// One input with the pieces expected from it, checked under each dialect named in on. Where the
// engines disagree, the same sql stands in two rows with masks that do not overlap: "SELECT 5 #
// 3;\nSELECT 2;" is two statements under kPgBoth, where # is an operator, and one under kMyBoth,
// where the comment hides the first semicolon and the text runs on to the second.
struct SplitCase {
    // Becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores and must be unique within the table. GoogleTest refuses the suite at start-up
    // otherwise.
    const char* name;
    std::string sql;
    Strings want;
    // Held as unsigned because joining two enumerators with | gives an integer, which does not
    // convert back to On by itself. Rows that leave it out hold for all four dialects.
    unsigned on = kAll;
};

// Adds no state: the fixture only carries the case, which the test body reads through GetParam().
class SplitTest : public ::testing::TestWithParam<SplitCase> {};

// Runs once for each row of the table and tries the row's dialects inside that one test. EXPECT_EQ
// lets the loop go on after a mismatch, so a single run shows each dialect that disagrees and not
// just the first.
TEST_P(SplitTest, GivesStatementsAsWritten) {
    for (const auto& [bit, dialect] : kDialects) {
        // A mask test: with on = kPgOff | kMy = 6, the bits 1 and 8 give zero and are skipped,
        // while 2 and 4 run. A mask of 0 would skip all four and the case would pass without
        // checking anything.
        if (!(GetParam().on & bit)) continue;
        // The message carries the backslash setting because it can change the answer within one
        // engine. Take 1E'\''; SELECT 2 in PostgreSQL, where the E belongs to the number. With
        // escapes on, \' is a quote inside the string and the next quote closes it, giving two
        // pieces. With escapes off, the backslash is plain and the two quotes after it are one
        // doubled quote, so the string never closes and all the text is one piece.
        EXPECT_EQ(split(GetParam().sql, dialect), GetParam().want)
            << GetParam().sql << "\n(dialect " << dialect.key() << ", backslash "
            << dialect.backslash_escapes << ")";
    }
}

// A semicolon does not split inside literals, quoted names, ordinary comments, parentheses,
// PostgreSQL dollar quotes or the BEGIN ... END body of a CREATE statement. Within such a body,
// END IF, END LOOP and END CASE close their own blocks, and only the END that pairs with the outer
// BEGIN lets the next semicolon split. Outside CREATE, "BEGIN;" is a whole statement, and columns
// called begin or end open and close nothing. After a DELIMITER command only the new terminator
// splits, even within an open parenthesis. An unclosed literal or parenthesis keeps the rest of
// the text.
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
                  {R"(select 'it\'s; fine';)", "select 2"},
                  kPgOff | kMy},
        SplitCase{"backslash_is_a_character",
                  R"(select 'it\'s; fine'; select 2)",
                  {R"(select 'it\'s;)", "fine'; select 2"},
                  kPg | kMyNoBs},
        SplitCase{"e_string",
                  R"(select E'\''; select 2)",
                  {R"(select E'\'';)", "select 2"},
                  kPgBoth | kMy},
        SplitCase{"quoted_names",
                  "select \"a;\"\"b\", `c;``d` from t; select 2",
                  {"select \"a;\"\"b\", `c;``d` from t;", "select 2"},
                  kMyBoth},
        SplitCase{"double_quoted_name",
                  "select \"a;\"\"b\" from t; select 2",
                  {"select \"a;\"\"b\" from t;", "select 2"}},
        SplitCase{"backtick_is_an_operator_in_postgresql",
                  "select 1 `;` 2; select 3",
                  {"select 1 `;", "` 2;", "select 3"},
                  kPgBoth},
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
             "select 2"},
            kPgBoth},
        SplitCase{
            "tagged_dollar_quote_with_inner_dollars",
            "CREATE FUNCTION g() RETURNS text AS $fn$ SELECT $$a;b$$; $fn$ LANGUAGE sql; SELECT 2",
            {"CREATE FUNCTION g() RETURNS text AS $fn$ SELECT $$a;b$$; $fn$ LANGUAGE sql;",
             "SELECT 2"},
            kPgBoth},
        SplitCase{"dollar_literal_outside_create",
                  "select $x$;$x$, $1; select 2",
                  {"select $x$;$x$, $1;", "select 2"},
                  kPgBoth},
        SplitCase{"dollars_belong_to_words_in_mysql",
                  "select $x$;$x$; select 2",
                  {"select $x$;", "$x$;", "select 2"},
                  kMyBoth},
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
                  {"select 1 # not ; here\n;", "select 2"},
                  kMyBoth},
        SplitCase{"hash_is_an_operator_in_postgresql",
                  "select 1 # not ; here\n; select 2",
                  {"select 1 # not ;", "here\n;", "select 2"},
                  kPgBoth},
        SplitCase{"hash_without_blank_is_operator",
                  "select 5 #3; select 2",
                  {"select 5 #3;", "select 2"},
                  kPgBoth},
        SplitCase{"hash_without_blank_is_a_comment_in_mysql",
                  "select 5 #3; select 2",
                  {"select 5 #3; select 2"},
                  kMyBoth},
        SplitCase{"version_comment_is_a_comment_in_postgresql",
                  "/*!40101 SET NAMES utf8 */;\nSELECT 1;",
                  {"SELECT 1;"},
                  kPgBoth},
        SplitCase{"mysql_version_comment_is_a_statement",
                  "/*!40101 SET NAMES utf8 */;\nSELECT 1;",
                  {"/*!40101 SET NAMES utf8 */;", "SELECT 1;"},
                  kMyBoth},
        SplitCase{"unterminated_literal", "select 'abc; select 2", {"select 'abc; select 2"}},
        SplitCase{"unterminated_comment", "select 1; /* open ; ", {"select 1;"}},
        SplitCase{"unicode_blanks_trimmed", "\xC2\xA0select 1;\xE3\x80\x80", {"select 1;"}},
        // The four ways the two engines' rules used to be mixed, and their MySQL counterparts.
        SplitCase{"a_hash_blank_is_an_operator_in_postgresql",
                  "SELECT 5 # 3;\nSELECT 2;",
                  {"SELECT 5 # 3;", "SELECT 2;"},
                  kPgBoth},
        SplitCase{"a_hash_blank_is_a_comment_in_mysql",
                  "SELECT 5 # 3;\nSELECT 2;",
                  {"SELECT 5 # 3;\nSELECT 2;"},
                  kMyBoth},
        SplitCase{"b_block_comments_nest_in_postgresql",
                  "/* outer /* inner */ SELECT 1; */\nSELECT 2;",
                  {"/* outer /* inner */ SELECT 1; */\nSELECT 2;"},
                  kPgBoth},
        SplitCase{"b_block_comments_do_not_nest_in_mysql",
                  "/* outer /* inner */ SELECT 1; */\nSELECT 2;",
                  {"/* outer /* inner */ SELECT 1;", "*/\nSELECT 2;"},
                  kMyBoth},
        SplitCase{"b_open_nested_comment_runs_to_the_end",
                  "SELECT 1; /* a /* b */ ; SELECT 2",
                  {"SELECT 1;"},
                  kPgBoth},
        SplitCase{"b_mysql_comment_ends_at_first_close",
                  "SELECT 1; /* a /* b */ ; SELECT 2",
                  {"SELECT 1;", "SELECT 2"},
                  kMyBoth},
        SplitCase{"c_backslash_is_literal_with_standard_strings",
                  "SELECT 'C:\\';\nSELECT 2;\nSELECT 'x';",
                  {"SELECT 'C:\\';", "SELECT 2;", "SELECT 'x';"},
                  kPg | kMyNoBs},
        SplitCase{"c_backslash_escapes_the_quote",
                  "SELECT 'C:\\';\nSELECT 2;\nSELECT 'x';",
                  {"SELECT 'C:\\';\nSELECT 2;\nSELECT 'x';"},
                  kPgOff | kMy},
        SplitCase{"d_unicode_string_has_no_backslash_escapes",
                  "SELECT U&'!0041\\' UESCAPE '!';\nSELECT 2;\nSELECT 'x';",
                  {"SELECT U&'!0041\\' UESCAPE '!';", "SELECT 2;", "SELECT 'x';"},
                  kPgBoth | kMyNoBs},
        SplitCase{"d_mysql_reads_u_and_a_plain_string",
                  "SELECT U&'!0041\\' UESCAPE '!';\nSELECT 2;\nSELECT 'x';",
                  {"SELECT U&'!0041\\' UESCAPE '!';\nSELECT 2;\nSELECT 'x';"},
                  kMy},
        // Strings with prefixes.
        SplitCase{"e_string_always_escapes",
                  "SELECT E'it\\'s; fine'; SELECT 2",
                  {"SELECT E'it\\'s; fine';", "SELECT 2"},
                  kPgBoth | kMy},
        SplitCase{"bit_and_hex_strings_never_escape",
                  "SELECT B'01\\'; SELECT X'0F\\'; SELECT 2",
                  {"SELECT B'01\\';", "SELECT X'0F\\';", "SELECT 2"},
                  kPgBoth | kMyNoBs},
        SplitCase{"national_string_follows_the_setting",
                  "SELECT N'a\\'; SELECT 2",
                  {"SELECT N'a\\';", "SELECT 2"},
                  kPg | kMyNoBs},
        SplitCase{"e_after_a_number_belongs_to_it",  // psql 15: 1E is a number, '\'' plain
                  "SELECT 1E'\\''; SELECT 2",
                  {"SELECT 1E'\\''; SELECT 2"},
                  kPg},
        SplitCase{"e_after_a_number_with_backslash_escapes",
                  "SELECT 1E'\\''; SELECT 2",
                  {"SELECT 1E'\\'';", "SELECT 2"},
                  kPgOff},
        SplitCase{"one_letter_after_a_number_belongs_to_it",  // so b'…' after 1a is a bit string
                  "SELECT 1ab'\\'; SELECT 1e5xb'\\'; SELECT 3",
                  {"SELECT 1ab'\\';", "SELECT 1e5xb'\\';", "SELECT 3"},
                  kPgBoth},
        SplitCase{"mysql_double_quoted_string_escapes",
                  "SELECT \"a\\\"; b\"; SELECT 2",
                  {"SELECT \"a\\\"; b\";", "SELECT 2"},
                  kMy},
        SplitCase{"postgresql_double_quoted_name_never_escapes",
                  "SELECT \"a\\\"; b\"; SELECT 2",
                  {"SELECT \"a\\\";", "b\"; SELECT 2"},
                  kPgBoth | kMyNoBs},
        // Dashes: PostgreSQL's -- always comments; MySQL's only before a blank or control byte.
        SplitCase{
            "dashes_before_a_digit", "SELECT 1--2;\nSELECT 3", {"SELECT 1--2;\nSELECT 3"}, kPgBoth},
        SplitCase{"mysql_dashes_before_a_digit_subtract",
                  "SELECT 1--2;\nSELECT 3",
                  {"SELECT 1--2;", "SELECT 3"},
                  kMyBoth},
        SplitCase{"mysql_dashes_before_a_tab_or_the_end",
                  "SELECT 1 --\t;\n; SELECT 2 --",
                  {"SELECT 1 --\t;\n;", "SELECT 2 --"},
                  kMyBoth},
        SplitCase{"mysql_line_comment_ends_at_line_feed_only",
                  "SELECT 1 # a\r; SELECT 2\nSELECT 3",
                  {"SELECT 1 # a\r; SELECT 2\nSELECT 3"},
                  kMyBoth},
        SplitCase{"postgresql_line_comment_ends_at_carriage_return",
                  "SELECT 1 -- a\r; SELECT 2",
                  {"SELECT 1 -- a\r;", "SELECT 2"},
                  kPgBoth},
        SplitCase{"mysql_backslash_outside_strings_takes_the_next_character",
                  "SELECT \\'; SELECT 2; SELECT '\\'; x'; SELECT 3",
                  {"SELECT \\';", "SELECT 2;", "SELECT '\\'; x';", "SELECT 3"},
                  kMy},
        SplitCase{"mysql_client_dashes_where_a_statement_begins",
                  "---- not sent\n  --x neither\nSELECT 1 --x\n; ----y\nSELECT 2;",
                  {"SELECT 1 --x\n;", "SELECT 2;"},
                  kMyBoth},
        SplitCase{
            "mysql_client_send_commands",
            "SELECT 1\\G SELECT 2 \\g\nCREATE PROCEDURE p() BEGIN SELECT 3; END\\g SELECT '\\g'",
            {"SELECT 1", "SELECT 2", "CREATE PROCEDURE p() BEGIN SELECT 3; END", "SELECT '\\g'"},
            kMyBoth},
        // MySQL executable comments are statement text.
        SplitCase{"mariadb_executable_comment",
                  "/*M!100100 SET @x = 1 */; /*!*/;",
                  {"/*M!100100 SET @x = 1 */;", "/*!*/;"},
                  kMyBoth},
        SplitCase{"semicolon_inside_an_executable_comment_ends_the_statement",
                  "/*!40101 SET a = 1; SET b = 2 */; SELECT 1",
                  {"/*!40101 SET a = 1;", "SET b = 2 */;", "SELECT 1"},
                  kMyBoth},
        SplitCase{"comment_inside_an_executable_comment",
                  "SELECT /*!40001 /* no; */ SQL_NO_CACHE */ 1; SELECT 2",
                  {"SELECT /*!40001 /* no; */ SQL_NO_CACHE */ 1;", "SELECT 2"},
                  kMyBoth},
        // The mysql client's DELIMITER command.
        SplitCase{"delimiter_around_a_trigger_and_a_procedure",
                  "DELIMITER //\n"
                  "CREATE TRIGGER tr BEFORE INSERT ON t FOR EACH ROW\nBEGIN\n"
                  "  IF NEW.a < 0 THEN SET NEW.a = 0; END IF;\nEND//\n"
                  "CREATE PROCEDURE p()\nBEGIN\n  SELECT ';'; SELECT 2;\nEND //\n"
                  "delimiter ;\n"
                  "CALL p();",
                  {"CREATE TRIGGER tr BEFORE INSERT ON t FOR EACH ROW\nBEGIN\n"
                   "  IF NEW.a < 0 THEN SET NEW.a = 0; END IF;\nEND",
                   "CREATE PROCEDURE p()\nBEGIN\n  SELECT ';'; SELECT 2;\nEND", "CALL p();"},
                  kMyBoth},
        SplitCase{"delimiter_inside_a_word_and_ignoring_parentheses",
                  "DELIMITER $$\nCREATE FUNCTION f() RETURNS INT RETURN (1$$\nSELECT 2 -- $$ no\n$$"
                  "DELIMITER ;\nSELECT 3;",
                  {"CREATE FUNCTION f() RETURNS INT RETURN (1", "SELECT 2 -- $$ no", "SELECT 3;"},
                  kMyBoth},
        SplitCase{
            "mysqldump_trigger",
            "DELIMITER ;;\n/*!50003 CREATE*/ /*!50017 DEFINER=`root`@`%`*/ /*!50003 TRIGGER tr "
            "BEFORE INSERT ON t FOR EACH ROW BEGIN SET NEW.a = 1; END */;;\nDELIMITER ;\n"
            "/*!50003 SET sql_mode = @saved */ ;",
            {"/*!50003 CREATE*/ /*!50017 DEFINER=`root`@`%`*/ /*!50003 TRIGGER tr BEFORE INSERT "
             "ON t FOR EACH ROW BEGIN SET NEW.a = 1; END */",
             "/*!50003 SET sql_mode = @saved */ ;"},
            kMyBoth},
        SplitCase{"delimiter_only_where_a_statement_begins",
                  "SELECT 1\nDELIMITER //\nSELECT 2; -- x\n  DELIMITER\n;",
                  {"SELECT 1\nDELIMITER //\nSELECT 2; -- x", "DELIMITER\n;"},
                  kMyBoth},
        SplitCase{"semicolons_alone_under_a_delimiter",
                  "DELIMITER //\n;; //\nSELECT 1; SELECT 2//",
                  {"SELECT 1; SELECT 2"},
                  kMyBoth},
        SplitCase{"no_delimiter_command_in_postgresql",
                  "DELIMITER //\nSELECT 1;",
                  {"DELIMITER //\nSELECT 1;"},
                  kPgBoth}),
    [](const auto& info) { return std::string(info.param.name); });

// Nothing here measures time. A scanner that went back to the start of the literal at each escape
// would still give the right pieces, and would show up only as a test that takes very long, so the
// size of the input must stay large.
TEST(SplitTest, LongLiteralsWithManyEscapesStayLinear) {
    // A quote far away behind a million backslash escapes and doubled quotes.
    std::string body;
    // Even turns add a doubled quote and odd turns a backslash with x, two characters each:
    // 250,000 of either kind and a million characters in all. The last turn, 499,999, is odd, so
    // the body ends in a complete escape and the quote added after it really closes the literal.
    for (int i = 0; i < 500000; ++i) body += i % 2 ? "\\x" : "''";
    const Strings got = split("select '" + body + "'; select 2", kMysql);
    // Stops the test before got[1] is read out of range. If the closing quote were missed, the
    // literal would swallow the rest and leave a single piece, as in the unterminated_literal
    // case.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], "select 2");
}

// The input holds no data lines after the COPY, so its semicolon ends it like any other statement
// and the SELECT becomes a piece of its own.
TEST(SplitTest, CopyFromStdinIsOneOtherStatement) {
    const Strings got = split("COPY t (a, b) FROM STDIN;\nSELECT 1;", kPostgresql);
    // Fatal on a wrong count, since the lines below index into the result.
    ASSERT_EQ(got.size(), 2u);
    // The column list has closed again before the semicolon, so the parentheses do not hold the
    // statement open.
    EXPECT_EQ(got[0], "COPY t (a, b) FROM STDIN;");
    // classify is given one piece from split, not the whole script, and must use the same dialect
    // that cut it.
    EXPECT_EQ(classify(got[0], kPostgresql), "other");
}

// One expected token. The last two fields have defaults, so rows for tokens at depth 0 that are
// not DML keywords can stop after the text, as the MySQL table does.
struct Want {
    TokenKind kind;
    // A view is enough because the rows are written with string literals, which live as long as
    // the program.
    std::string_view text;
    // Set for a word that acts as a DML keyword, not for each word spelled like one: SELECT has
    // it, while update in s.update is a name and does not.
    bool dml = false;
    // Counts the parentheses around a token. Both the opening and the closing one carry the depth
    // outside them, so in "replace(a, 'x''y')" the two parentheses have 0 and what lies between
    // them has 1.
    int depth = 0;
};

// Checks the whole stream in order, blanks and comments included, so a row that is missing or out
// of place makes the comparison fail. It has to return void because ASSERT_EQ leaves by a bare
// return. That return ends only this helper, and the calling test goes on with its next line.
void expect_tokens(const std::string& sql, const Dialect& dialect, const std::vector<Want>& want) {
    const std::vector<Token> got = tokenize(sql, dialect);
    // The loop indexes got by the length of want, so unequal lengths must stop here. The SQL is
    // printed because the calls share this one line.
    ASSERT_EQ(got.size(), want.size()) << sql;
    for (std::size_t i = 0; i < want.size(); ++i) {
        // Adds the index of the token to each failure below, without which a mismatch in a long
        // table could not be placed.
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].kind, want[i].kind);
        EXPECT_EQ(got[i].text, want[i].text);
        EXPECT_EQ(got[i].dml, want[i].dml);
        EXPECT_EQ(got[i].depth, want[i].depth);
    }
}

// The rows joined end to end give back the input exactly, so the test also shows that the
// tokenizer drops and invents no text. Keep that true when the SQL or the rows change.
TEST(TokenizeTest, KindsDepthsAndDmlKeywords) {
    const std::string sql =
        "SELECT replace(a, 'x''y') FROM s.update -- c\nWHERE x::int = $1 AND \"q\"\"n\" = E'\\'' "
        "/*! v /* in */ */ # h\n";
    // Line feeds are tokens apart from the comment before them: "-- c" ends before its line break,
    // which follows as whitespace. remove_comments can therefore drop a line comment and still
    // keep the line.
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
        {TokenKind::comment, "/*! v /* in */ */", false, 0},
        {TokenKind::whitespace, " ", false, 0},
        {TokenKind::op, "#", false, 0},
        {TokenKind::whitespace, " ", false, 0},
        {TokenKind::name, "h", false, 0},
        {TokenKind::whitespace, "\n", false, 0},
    };
    expect_tokens(sql, kPostgresql, want);
}

// The counterpart for MySQL, where the same marks read differently: double quotes make a literal,
// # starts a comment, $$ is a name, and an executable comment is taken apart.
TEST(TokenizeTest, MysqlStringsNamesCommentsAndMarkers) {
    expect_tokens("SELECT \"a\\\"\", `b``c` /*!40101 x*/ #h\n--x-- y\n/*M!1*/$$", kMysql,
                  {
                      {TokenKind::keyword, "SELECT", true},
                      {TokenKind::whitespace, " "},
                      {TokenKind::literal, "\"a\\\"\""},
                      {TokenKind::punctuation, ","},
                      {TokenKind::whitespace, " "},
                      {TokenKind::name, "`b``c`"},
                      {TokenKind::whitespace, " "},
                      {TokenKind::marker, "/*!40101"},
                      {TokenKind::whitespace, " "},
                      {TokenKind::name, "x"},
                      {TokenKind::marker, "*/"},
                      {TokenKind::whitespace, " "},
                      {TokenKind::comment, "#h"},
                      {TokenKind::whitespace, "\n"},
                      {TokenKind::op, "--"},
                      {TokenKind::name, "x"},
                      {TokenKind::comment, "-- y"},
                      {TokenKind::whitespace, "\n"},
                      {TokenKind::marker, "/*M!1"},
                      {TokenKind::marker, "*/"},
                      {TokenKind::name, "$$"},
                  });
    // Markers are passed over, so the statement inside an executable comment supplies the first
    // word.
    EXPECT_EQ(first_word(tokenize("/*!40101 SET NAMES utf8 */", kMysql)), "SET");
    // For PostgreSQL the same text is a single comment with no word in it, and the result is
    // empty. It agrees with the split cases, where this text is a statement for MySQL only.
    EXPECT_EQ(first_word(tokenize("/*!40101 SET NAMES utf8 */", kPostgresql)), "");
}

// Covers words that would be keywords elsewhere, which the tokenizer can judge only by looking
// ahead past blanks to the next character that counts.
TEST(TokenizeTest, QualifierAfterBlanksAndFunctionNamesAreNames) {
    const std::vector<Token> got =
        tokenize("select .1, table  .t, where(1), mixedCase", kPostgresql);
    std::vector<std::string_view> keywords;
    // Gathers every keyword and not just the expected one, so table, where or mixedCase read
    // wrongly would show as an extra entry.
    for (const Token& t : got)
        if (t.kind == TokenKind::keyword) keywords.push_back(t.text);
    // "table" before a period is a qualifier, where( is a function; select stays a keyword
    // because its period starts a number.
    EXPECT_EQ(keywords, (std::vector<std::string_view>{"select"}));
}

// A dollar quote closes only at its own tag, so the $$ inside $a$ ... $a$ is plain text. In a$b
// the dollar continues a word that has already begun and opens no quote.
TEST(TokenizeTest, DollarQuotedLiteralsAndWordsWithDollars) {
    const std::vector<Token> got = tokenize("$a$ x $$ y $a$ a$b $$ ; $$", kPostgresql);
    // The tokens are a literal, a blank, a$b, a blank and a literal, so index 4 is the highest one
    // read below and needs five entries.
    ASSERT_GE(got.size(), 5u);
    EXPECT_EQ(got[0].kind, TokenKind::literal);
    EXPECT_EQ(got[0].text, "$a$ x $$ y $a$");
    EXPECT_EQ(got[2].text, "a$b");
    EXPECT_EQ(got[4].kind, TokenKind::literal);
    EXPECT_EQ(got[4].text, "$$ ; $$");
}

TEST(TokenizeTest, TopLevelQuestions) {
    // The word is asked for in capitals and the SQL is in lower case, so the match does not depend
    // on case.
    EXPECT_TRUE(top_level_has(tokenize("select a into b from t", kMysql), "INTO"));
    // Here into stands inside the parentheses, at depth 1, and does not count for the outer
    // statement.
    EXPECT_FALSE(
        top_level_has(tokenize("select * from (select a into b from t) x", kMysql), "INTO"));
    // The word occurs only in a literal and in a comment, and neither token is a keyword.
    EXPECT_FALSE(top_level_has(tokenize("select 'where' from t -- where", kMysql), "WHERE"));
    // Blanks, comments and opening parentheses are skipped, and the word comes back in capitals
    // whatever its case in the input.
    EXPECT_EQ(first_word(tokenize("  /* x */ ((select 1))", kMysql)), "SELECT");
    // With no word to find the result is an empty string, so callers need no separate check for
    // empty input.
    EXPECT_EQ(first_word(tokenize("-- only\n", kMysql)), "");
}

// Like SplitCase, but with one resulting text in place of a list. The same rules hold for the name
// and for the mask.
struct CommentCase {
    const char* name;
    std::string sql;
    std::string want;
    unsigned on = kAll;
};

class RemoveCommentsTest : public ::testing::TestWithParam<CommentCase> {};

// Uses the same loop and mask as the split test, with the text that comes out compared whole.
TEST_P(RemoveCommentsTest, RemovesCommentsOnly) {
    for (const auto& [bit, dialect] : kDialects) {
        if (!(GetParam().on & bit)) continue;
        EXPECT_EQ(remove_comments(GetParam().sql, dialect), GetParam().want) << dialect.key();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RemoveCommentsTest,
    ::testing::Values(CommentCase{"words_kept_apart", "select/*x*/a/*y*/from t", "select a from t"},
                      CommentCase{"no_double_blank", "select /* x */ a", "select  a"},
                      CommentCase{"line_comments", "select 1 -- one\n# two\nfrom t",
                                  "select 1 \n\nfrom t", kMyBoth},
                      CommentCase{"hash_is_no_comment", "select 1 -- one\n# two\nfrom t",
                                  "select 1 \n# two\nfrom t", kPgBoth},
                      CommentCase{"not_nested", "a /* b /* c */ d */ e", "a  d */ e", kMyBoth},
                      CommentCase{"nested", "a /* b /* c */ d */ e", "a  e", kPgBoth},
                      CommentCase{"literals_untouched", "select '-- no', \"/* no */\", $$# no$$",
                                  "select '-- no', \"/* no */\", $$# no$$", kPgBoth},
                      CommentCase{"mysql_literals_untouched",
                                  "select '-- no', \"/* no */\", `# no`",
                                  "select '-- no', \"/* no */\", `# no`", kMyBoth},
                      CommentCase{"no_new_comment_from_minus", "select 1-/**/-2", "select 1- -2"},
                      CommentCase{"version_comment_in_postgresql", "/*!40101 SET x=1 */ select 1",
                                  " select 1", kPgBoth},
                      CommentCase{"mysql_executable_comment_is_kept",
                                  "/*!40101 SET x=1 /* y */ */ select 1 -- z",
                                  "/*!40101 SET x=1  */ select 1 ", kMyBoth}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
