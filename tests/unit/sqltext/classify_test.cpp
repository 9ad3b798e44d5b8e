// Statement kinds, the streaming test and the confirmation warnings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sqltext/sqltext.h"

namespace {

using namespace quorvel::sqltext;
using Strings = std::vector<std::string>;

// Engines a case holds for.
enum On : unsigned { kPg = 1, kMy = 2, kBoth = 3 };

// The engines are a bit mask: kBoth is 3, that is kPg (1) and kMy (2) together. A case that names
// no engine must therefore give the same kind on both.
struct KindCase {
    std::string sql;
    std::string kind;
    unsigned on = kBoth;
};

class ClassifyTest : public ::testing::TestWithParam<KindCase> {};

// Each engine is checked only if its bit is set, so a case marked kMy says nothing about
// PostgreSQL. Where the engines differ, the same SQL is listed twice, once per engine, with its
// own kind.
TEST_P(ClassifyTest, GivesKind) {
    if (GetParam().on & kPg) {
        EXPECT_EQ(classify(GetParam().sql, kPostgresql), GetParam().kind);
    }
    if (GetParam().on & kMy) {
        EXPECT_EQ(classify(GetParam().sql, kMysql), GetParam().kind);
    }
}

// Words count only as keywords of the statement itself: not inside quotes or comments, nor next to
// a dot as in t.update. INTO makes a SELECT ddl at the top level but not inside parentheses. In
// "SELECT 5 # 3;\nDELETE FROM t;" PostgreSQL takes # as an operator, so the first statement ends
// at the semicolon and is a read. MySQL takes the rest of that line as a comment, semicolon
// included, so DELETE belongs to the same statement and makes it a write.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClassifyTest,
    ::testing::Values(
        // reads
        KindCase{"select 1", "read"}, KindCase{"(SELECT 1) UNION (SELECT 2)", "read"},
        KindCase{"-- note\n/* more */ SELECT 1", "read"},
        KindCase{"SELECT replace(name, 'a', 'b') FROM t", "read"},
        KindCase{"SELECT * FROM (SELECT a INTO b FROM t) x", "read"},
        KindCase{"select 'delete', \"update\", `insert` from t -- update\n", "read", kMy},
        KindCase{"select 'delete', \"update\" from t -- update\n", "read"},
        // a backtick is an operator in PostgreSQL, so the word between two is a keyword
        KindCase{"select `insert` from t", "write", kPg},
        KindCase{"select 1 # , (delete from t)", "read", kMy},
        KindCase{"/*!40101 SET NAMES utf8 */", "other"},
        KindCase{
            "/*!50003 CREATE*/ /*!50003 TRIGGER tr BEFORE INSERT ON t FOR EACH ROW SET x = 1 */",
            "ddl", kMy},
        KindCase{
            "/*!50003 CREATE*/ /*!50003 TRIGGER tr BEFORE INSERT ON t FOR EACH ROW SET x = 1 */",
            "other", kPg},
        KindCase{"SELECT 5 # 3;\nDELETE FROM t;", "read", kPg},
        KindCase{"SELECT 5 # 3;\nDELETE FROM t;", "write", kMy},
        KindCase{"SELECT t.update, t . delete FROM t", "read"}, KindCase{"show tables", "read"},
        KindCase{"EXPLAIN SELECT 1", "read"}, KindCase{"desc t", "read"},
        KindCase{"VALUES (1)", "read"}, KindCase{"TABLE t", "read"},
        KindCase{"SELECT x::text FROM t", "read"},
        // writes
        KindCase{"WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d", "write"},
        KindCase{"EXPLAIN ANALYZE DELETE FROM t", "write"},
        KindCase{"SELECT * FROM t FOR UPDATE", "write"},
        KindCase{"insert into t values (1)", "write"},
        KindCase{"REPLACE INTO t VALUES (1)", "write"},
        KindCase{"UPSERT INTO t VALUES (1)", "write"},
        KindCase{"merge into t using u on true when matched then delete", "write"},
        KindCase{"update t set a = 1", "write"},
        // structure
        KindCase{"SELECT a INTO b FROM t", "ddl"}, KindCase{"create table t (a int)", "ddl"},
        KindCase{"CREATE OR REPLACE FUNCTION f() RETURNS int AS $$ SELECT 1 $$ LANGUAGE sql",
                 "ddl"},
        KindCase{"drop table t", "ddl"}, KindCase{"TRUNCATE t", "ddl"},
        KindCase{"rename table a to b", "ddl"}, KindCase{"grant select on t to u", "ddl"},
        KindCase{"COMMENT ON TABLE t IS 'x'", "ddl"},
        KindCase{"REFRESH MATERIALIZED VIEW v", "ddl"},
        // transaction control
        KindCase{"BEGIN", "txn"}, KindCase{"START TRANSACTION", "txn"}, KindCase{"END", "txn"},
        KindCase{"ABORT", "txn"}, KindCase{"SAVEPOINT s", "txn"},
        KindCase{"RELEASE SAVEPOINT s", "txn"}, KindCase{"commit;", "txn"},
        KindCase{"rollback", "txn"},
        // everything else
        KindCase{"SET search_path TO x", "other"}, KindCase{"CALL p()", "other"},
        KindCase{"VACUUM", "other"}, KindCase{"COPY t FROM STDIN", "other"},
        KindCase{"\"select\" 1", "other"}, KindCase{"42", "other"}, KindCase{"", "other"},
        KindCase{"-- nothing", "other"}, KindCase{"SET NAMES utf8 /* ; */", "other"}));

// A caller with several statements has to split the text first and classify each piece, since
// whatever follows the first semicolon is ignored here.
TEST(ClassifyTest, LooksAtTheFirstStatementOnly) {
    for (const Dialect d : {Dialect(kPostgresql), Dialect(kMysql)}) {
        EXPECT_EQ(classify("select 1; delete from t", d), "read");
        // The INTO of the second statement must not turn the first one into ddl.
        EXPECT_EQ(classify("select 1; select a into b from t", d), "read");
        // Leading empty statements are skipped as split() skips them.
        EXPECT_EQ(classify(" ; -- x\n ; update t set a = 1", d), "write");
    }
}

// This is narrower than the kind "read": SHOW TABLES and EXPLAIN SELECT 1 are reads to classify()
// but are not streamable, so one test cannot stand in for the other. A leading parenthesis is
// looked through to the word behind it.
TEST(StreamableTest, ReadingWordsThatReturnRows) {
    for (const Dialect d : {Dialect(kPostgresql), Dialect(kMysql)}) {
        for (const char* sql : {"SELECT 1", "with x as (select 1) select * from x", "values (1)",
                                "TABLE t", "(select 1)"})
            EXPECT_TRUE(streamable(sql, d)) << sql;
        for (const char* sql : {"SHOW TABLES", "EXPLAIN SELECT 1", "DESCRIBE t", "DESC t",
                                "insert into t values (1)", "", "CALL p()"})
            EXPECT_FALSE(streamable(sql, d)) << sql;
    }
    // Statement text in MySQL, a comment in PostgreSQL.
    EXPECT_TRUE(streamable("/*!40001 SELECT 1 */", kMysql));
    // With the comment gone no statement is left, so the answer is the same as for the empty
    // string above.
    EXPECT_FALSE(streamable("/*!40001 SELECT 1 */", kPostgresql));
}

// The warnings are compared character for character, so a change of wording in the library has to
// be made here as well.
const std::string kUpdateAll = "UPDATE without WHERE: every row in the table will be affected.";
const std::string kDeleteAll = "DELETE without WHERE: every row in the table will be affected.";
const std::string kDrop = "DROP deletes the database object and its contents.";
const std::string kTruncate = "TRUNCATE empties the entire table.";
// This one comes in addition to the warning about the object itself and after it. It is also
// expected for RENAME, GRANT and SELECT INTO, which its text does not list.
const std::string kMysqlDdl =
    "In MySQL, structure statements (CREATE/ALTER/DROP/TRUNCATE) take effect immediately and "
    "cannot be rolled back.";

// One list per engine, in the order the warnings are given; an empty list means that the statement
// gives no warning on that engine.
struct WarningCase {
    std::string sql;
    Strings postgresql;
    Strings mysql;
};

class WarningsTest : public ::testing::TestWithParam<WarningCase> {};

// Whole lists are compared, so a missing, extra or reordered warning fails. DROP TABLE on MySQL,
// for example, must give the DROP text first and the text on structure statements second.
TEST_P(WarningsTest, InOrderPerEngine) {
    EXPECT_EQ(warnings_for(GetParam().sql, kPostgresql), GetParam().postgresql);
    EXPECT_EQ(warnings_for(GetParam().sql, kMysql), GetParam().mysql);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WarningsTest,
    ::testing::Values(
        WarningCase{
            "WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d", {kDeleteAll}, {kDeleteAll}},
        WarningCase{"WITH d AS (DELETE FROM t WHERE id = 1 RETURNING *) SELECT * FROM d",
                    {kDeleteAll},
                    {kDeleteAll}},
        WarningCase{
            "UPDATE t SET a = (SELECT b FROM u WHERE u.id = t.id)", {kUpdateAll}, {kUpdateAll}},
        WarningCase{"UPDATE t SET a = 1 WHERE id = 2", {}, {}},
        WarningCase{"delete from t", {kDeleteAll}, {kDeleteAll}},
        WarningCase{"DELETE FROM t -- WHERE id = 1", {kDeleteAll}, {kDeleteAll}},
        WarningCase{"DELETE FROM t # WHERE id = 1", {}, {kDeleteAll}},
        WarningCase{"DELETE FROM t /* /* */ WHERE id = 1 */", {kDeleteAll}, {}},
        WarningCase{"/*!40101 DROP TABLE t */", {}, {kDrop, kMysqlDdl}},
        WarningCase{"delete from t where 'x' = 'x'", {}, {}},
        WarningCase{
            "WITH u AS (UPDATE t SET a = 1 RETURNING *) DELETE FROM v", {kUpdateAll}, {kUpdateAll}},
        WarningCase{"EXPLAIN ANALYZE DELETE FROM t", {}, {}},
        WarningCase{"SELECT * FROM t FOR UPDATE", {}, {}},
        WarningCase{"DROP TABLE t", {kDrop}, {kDrop, kMysqlDdl}},
        WarningCase{"TRUNCATE t", {kTruncate}, {kTruncate, kMysqlDdl}},
        WarningCase{"RENAME TABLE a TO b", {}, {kMysqlDdl}},
        WarningCase{"GRANT SELECT ON t TO u", {}, {kMysqlDdl}},
        WarningCase{"SELECT a INTO b FROM t", {}, {kMysqlDdl}},
        WarningCase{"CREATE TABLE t (a int)", {}, {kMysqlDdl}}, WarningCase{"select 1", {}, {}},
        WarningCase{"SET x = 1", {}, {}}));

// The statement the server receives decides: on PostgreSQL "# 3;" ends the SELECT, and the DELETE
// that follows it is a statement of its own that must be confirmed.
TEST(WarningsTest, DeleteAfterAHashStandsAlone) {
    const Strings pg = split("SELECT 5 # 3;\nDELETE FROM t;", kPostgresql);
    // ASSERT rather than EXPECT, because the lines below read element 1, which would not exist if
    // the text came back as one piece.
    ASSERT_EQ(pg, (Strings{"SELECT 5 # 3;", "DELETE FROM t;"}));
    // Checked on the second piece alone; classify() on the whole text looks at the SELECT and
    // gives "read".
    EXPECT_EQ(classify(pg[1], kPostgresql), "write");
    EXPECT_EQ(warnings_for(pg[1], kPostgresql), Strings{kDeleteAll});
    // MySQL's counterpart: "--" before a digit is a minus sign there, not a comment.
    const Strings my = split("SELECT 1--2;\nDELETE FROM t;", kMysql);
    // MySQL wants white space or a control character after "--" to start a comment, so 1--2 is 1
    // minus -2. Taken as a comment it would swallow the semicolon, and the DELETE would not be
    // split off.
    ASSERT_EQ(my, (Strings{"SELECT 1--2;", "DELETE FROM t;"}));
    EXPECT_EQ(warnings_for(my[1], kMysql), Strings{kDeleteAll});
}

}  // namespace
