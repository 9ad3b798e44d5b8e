// Result-grid editing against real servers: which results are editable, and saving edits inside
// the held transaction with its savepoint, refusals and row-gone failures.
#include "fixture.h"

namespace quorvel::sqlsession::test {
namespace {

// Runs grid editing against both engines, from the query whose result offers edit information to
// the changes saved in the tab's transaction. SetUp gives each test three rows in g, plus the view
// gv and the keyless table np. Tests call apply_edits directly on a tab's session and then compare
// what the tab sees through tab_rows, what a fresh connection sees through env.scalar, and what
// the audit log holds. Comparing those views is how held, committed and undone changes are told
// apart.
class GridTest : public EngineTest {
  protected:
    // GTEST_SKIP in the base SetUp only returns from that function, so IsSkipped must be asked
    // here; otherwise the statements below would run with no server set up.
    void SetUp() override {
        EngineTest::SetUp();
        if (IsSkipped()) return;
        if (env.pg()) {
            env.exec(
                "create table g (id int primary key, name text, qty int, "
                "total int generated always as (qty * 2) stored, ident int generated always as "
                "identity);"
                "create view gv as select * from g;"
                "create table np (a int, b int)");
        } else {
            // Here total is the only generated column; PostgreSQL also has ident, so expectations
            // that list generated columns differ by engine.
            env.exec(
                "create table g (id int primary key, name varchar(20), qty int, "
                "total int as (qty * 2) stored);"
                "create view gv as select * from g;"
                "create table np (a int, b int)");
        }
        // Only plain columns are named because the server fills the generated ones: total becomes
        // 2, 4 and 6.
        env.exec(
            "insert into g (id, name, qty) values (1, 'one', 1), (2, 'two', 2), (3, 'three', 3)");
        // In MySQL a schema is the database itself, so its random name serves as the schema.
        schema = env.pg() ? "public" : env.db;
    }
    // The id is the key the row had when it was read, and set holds the new values: change(2,
    // {{"qty", 20}}) gives {"pk": {"id": 2}, "set": {"qty": 20}}.
    Json change(int id, Json set) { return Json{{"pk", {{"id", id}}}, {"set", set}}; }
    // What the tab itself sees.
    Json tab_rows(const std::string& sql) { return env.run_sql("a", sql)["results"][0]["rows"]; }
    std::string schema;
};

TEST_P(GridTest, EditabilityOfResults) {
    // Maps each editable column to its position in the result row. The generated columns total and
    // ident are returned by select * but must not appear here.
    Json editable_cols = {{"id", 0}, {"name", 1}, {"qty", 2}};
    struct Case {
        std::string sql;
        const char* member;  // nullptr: neither edit nor edit_note
        Json value;
    };
    // A key column selected twice is refused like a missing one. A renamed column is merely left
    // out of cols, so "id, name as label" stays editable with id alone.
    std::vector<Case> cases = {
        {"select * from g", "edit",
         Json{{"schema", schema}, {"table", "g"}, {"pk", {{"id", 0}}}, {"cols", editable_cols}}},
        {"select name from g", "edit_note",
         "Read-only: include the primary key column(s) id to edit."},
        {"select id, id, name from g", "edit_note",
         "Read-only: include the primary key column(s) id to edit."},
        {"select id, name as label from g", "edit",
         Json{{"schema", schema}, {"table", "g"}, {"pk", {{"id", 0}}}, {"cols", {{"id", 0}}}}},
        {"select * from gv", "edit_note", "Read-only: not a table (view or unknown)."},
        {"select * from np", "edit_note", "Read-only: table np has no primary key."},
        {"select * from nosuch_table_x", nullptr, nullptr},
        {"select g.id from g join np on g.id = np.a", nullptr, nullptr},
        // No column of the table at all: no note either.
        {"select count(*) from g", nullptr, nullptr},
        {"select count(*) as name2, max(qty) from g", nullptr, nullptr},
    };
    // The query spells the columns ID and Name, while the expected map uses the table's own
    // spelling.
    if (!env.pg())
        cases.push_back({"select ID, Name from g", "edit",
                         Json{{"schema", schema},
                              {"table", "g"},
                              {"pk", {{"id", 0}}},
                              {"cols", {{"id", 0}, {"name", 1}}}}});
    for (const auto& c : cases) {
        Json r = env.run_sql("a", c.sql)["results"][0];
        if (!c.member) {
            EXPECT_FALSE(r.contains("edit")) << c.sql;
            EXPECT_FALSE(r.contains("edit_note")) << c.sql;
            continue;
        }
        // Indexing a non-const JSON object inserts a null for a missing member, so the check below
        // asks only about the other member.
        EXPECT_EQ(r[c.member], c.value) << c.sql << "\n" << r.dump();
        EXPECT_FALSE(r.contains(std::string(c.member) == "edit" ? "edit_note" : "edit")) << c.sql;
    }
    // A table created in the tab's open transaction is invisible to the metadata connection.
    // (MySQL commits the CREATE at once: nothing is held there.)
    env.run_sql("a", "create table fresh (id int primary key)");
    Json r = env.run_sql("a", "select * from fresh")["results"][0];
    if (env.pg()) {
        EXPECT_EQ(r["edit_note"], "Read-only: not a table (view or unknown).");
        rollback(*get(env.user.id, "a"));
    } else {
        // An open transaction that had read fresh would keep its metadata lock and make the drop
        // from the other connection wait.
        EXPECT_FALSE(get(env.user.id, "a")->in_txn());
        env.exec("drop table fresh");
    }
}

TEST_P(GridTest, SuccessfulEditsJoinTheHeldTransaction) {
    auto s = env.session("a");
    Json changes = Json::array(
        {change(1, {{"name", "uno"}}), change(2, {{"qty", 20}}), change(3, {{"name", nullptr}})});
    // Nothing is held yet, so this call opens the transaction itself and leaves it open for the
    // commit further down.
    Json r = apply_edits(*s, schema, "g", changes);
    EXPECT_EQ(r["applied"], 3);
    EXPECT_EQ(r["in_txn"], true);
    ASSERT_EQ(r["txn_summary"].size(), 3u);
    for (const auto& e : r["txn_summary"]) {
        EXPECT_EQ(e["kind"], "write");
        EXPECT_EQ(e["affected"], 1);
    }
    // JSON null is stored as SQL NULL, and the server recomputes total: qty 20 gives 40.
    EXPECT_EQ(tab_rows("select id, name, qty, total from g order by id"),
              (Json{{1, "uno", 1, 2}, {2, "two", 20, 40}, {3, nullptr, 3, 6}}));
    EXPECT_EQ(env.scalar("select name from g where id = 1"), "one");  // not committed
    auto log = env.audit();
    ASSERT_GE(log.size(), 3u);
    // rfind with position 0 matches only at the start, so this is a prefix test. The logged text
    // also has to contain the new value.
    EXPECT_EQ(log[0].sql.rfind("/* grid edit */ UPDATE", 0), 0u) << log[0].sql;
    EXPECT_NE(log[0].sql.find("uno"), std::string::npos);
    EXPECT_EQ(log[0].status, "ok");
    EXPECT_EQ(log[0].kind, "write");
    EXPECT_EQ(log[0].rows, 1);
    commit(*s);
    EXPECT_EQ(env.scalar("select name from g where id = 1"), "uno");
}

TEST_P(GridTest, DeletedRowUndoesTheRequestButKeepsEarlierChanges) {
    // This insert opens the tab's transaction, so a change is already held when the edit request
    // fails.
    env.run_sql("a", "insert into g (id, name, qty) values (10, 'held', 1)");
    env.exec("delete from g where id = 2");
    auto s = get(env.user.id, "a");
    // Counted after the insert, so audit_pairs(before) returns only what the edit request logged.
    size_t before = env.audit().size();
    Json changes = Json::array({change(1, {{"name", "changed"}}), change(2, {{"name", "gone"}})});
    try {
        apply_edits(*s, schema, "g", changes);
        FAIL();
    } catch (const SqlError& e) {
        EXPECT_STREQ(e.what(),
                     "The row no longer exists (deleted or its key changed). Run the query again.");
    }
    auto pairs = env.audit_pairs(before);
    // Row 1 was updated, row 2 was not found, and the undo has a record of its own that counts
    // only the one edit that had succeeded.
    ASSERT_EQ(pairs.size(), 3u);
    EXPECT_EQ(pairs[0].second, "ok");
    EXPECT_EQ(pairs[1].second, "error");
    EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{
                            "ROLLBACK of 1 grid edit(s) (a later edit failed)", "rollback"}));
    // The undo stops at the start of the request: the transaction stays open and its summary still
    // has the insert of row 10.
    EXPECT_TRUE(s->in_txn());
    EXPECT_EQ(s->summary().size(), 1u);
    EXPECT_EQ(tab_rows("select id, name from g order by id"),
              (Json{{1, "one"}, {3, "three"}, {10, "held"}}));
    // The flag has to be cleared on the throwing path too.
    EXPECT_EQ(s->running.load(), false);
}

// With no earlier change and no successful edit there is nothing to keep or undo, so neither an
// open transaction nor a "ROLLBACK of" record may remain.
TEST_P(GridTest, OnlyFailingChangeWithNothingHeldLeavesNoTransaction) {
    env.exec("delete from g where id = 3");
    auto s = env.session("a");
    EXPECT_THROW(apply_edits(*s, schema, "g", Json::array({change(3, {{"name", "x"}})})), SqlError);
    EXPECT_FALSE(s->in_txn());
    for (const auto& [sql, status] : env.audit_pairs())
        EXPECT_EQ(sql.find("ROLLBACK of"), std::string::npos);
}

TEST_P(GridTest, AKeyChangedMeanwhileNeverRedirectsTheUpdate) {
    // The page saw row 1; meanwhile another client moves that row to key 100 and commits.
    Json seen = tab_rows("select * from g order by id");
    env.exec("update g set id = 100 where id = 1");
    auto s = get(env.user.id, "a");
    // The change still names key 1, which no row has now. It must fail and leave the moved row,
    // now 100, with its old name.
    EXPECT_THROW(apply_edits(*s, schema, "g", Json::array({change(1, {{"name", "hijack"}})})),
                 SqlError);
    EXPECT_EQ(tab_rows("select id, name, qty from g order by id"),
              (Json{{2, "two", 2}, {3, "three", 3}, {100, "one", 1}}));
    EXPECT_FALSE(s->in_txn());
}

TEST_P(GridTest, RefusalsBeforeAnythingRuns) {
    auto s = env.session("a");
    struct Case {
        Json changes;
        std::string table;
        std::string message;
    };
    // The message names ident before total, although the table and the request both have total
    // first.
    std::string gen = env.pg() ? "ident, total" : "total";
    Json gen_set = env.pg() ? Json{{"total", 1}, {"ident", 2}} : Json{{"total", 1}};
    // The key must be an object with exactly the primary key columns: a wrong column, an extra one
    // or a plain number is refused. Table names are matched by case, so G is not g, and a view
    // counts as not found.
    std::vector<Case> cases = {
        {Json::array({change(1, gen_set)}), "g", "Column cannot be edited: " + gen},
        {Json::array({Json{{"pk", {{"name", "one"}}}, {"set", {{"qty", 1}}}}}), "g",
         "Primary key values are incomplete."},
        {Json::array({Json{{"pk", {{"id", 1}, {"name", "one"}}}, {"set", {{"qty", 1}}}}}), "g",
         "Primary key values are incomplete."},
        {Json::array({Json{{"pk", 5}, {"set", {{"qty", 1}}}}}), "g",
         "Primary key values are incomplete."},
        {Json::array({change(1, Json::object())}), "g", "Nothing to change."},
        {Json::array({Json{{"pk", {{"id", 1}}}}}), "g", "Nothing to change."},
        {Json::array({change(1, {{"name", "x"}})}), "G", "Table " + schema + ".G was not found."},
        {Json::array({change(1, {{"name", "x"}})}), "gv", "Table " + schema + ".gv was not found."},
        {Json::array({Json{{"pk", {{"a", 1}}}, {"set", {{"b", 1}}}}}), "np",
         "Table " + schema + ".np has no primary key."},
    };
    for (const auto& c : cases) {
        try {
            apply_edits(*s, schema, c.table, c.changes);
            ADD_FAILURE() << c.changes.dump();
        } catch (const SqlError& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.changes.dump();
        }
    }
    // A refused request leaves no audit record, unlike an edit that ran and failed.
    EXPECT_TRUE(env.audit().empty());
    EXPECT_FALSE(s->in_txn());
}

// MySQL reports 0 affected rows when an update leaves the values as they were, while PostgreSQL
// counts the matched row. The audit keeps the engine's number, but the reply must count the edit
// as applied on both.
TEST_P(GridTest, SavingTheCurrentValueCountsAsApplied) {
    auto s = env.session("a");
    Json r = apply_edits(*s, schema, "g", Json::array({change(1, {{"name", "one"}})}));
    EXPECT_EQ(r["applied"], 1);
    EXPECT_EQ(r["txn_summary"][0]["affected"], 1);
    EXPECT_EQ(env.audit().back().rows, env.pg() ? 1 : 0);
}

// QV_ENGINES supplies both the engine values and the name function, so each test runs twice, with
// the suffix pg or my.
INSTANTIATE_TEST_SUITE_P(Engines, GridTest, QV_ENGINES);

}  // namespace
}  // namespace quorvel::sqlsession::test
