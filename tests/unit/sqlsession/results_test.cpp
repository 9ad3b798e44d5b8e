// The run result's writer: which members each kind of statement result carries, and that the text
// is byte for byte what the JSON library writes for the same members (the page and the recorded
// answers read it by name; the library's order is that of the names).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "sqlsession/sqlsession.h"

using namespace quorvel::sqlsession;

namespace {

// Collects only the member names, so the cases below check which members are present, not what
// they hold; values are checked separately in the second half of the test. A set makes the
// comparison independent of order.
std::set<std::string> names(const Json& obj) {
    std::set<std::string> out;
    for (auto it = obj.begin(); it != obj.end(); ++it) out.insert(it.key());
    return out;
}

StatementResult with_grid() {
    StatementResult r;
    r.sql = "select id, name from g";
    r.kind = "read";
    r.duration_ms = 4;
    Grid& g = r.grid.emplace();
    // The second name holds a quote, which must be escaped, and a two-byte character, which must
    // pass through as it is.
    g.columns = {"id", "na\"me \xC3\xA9"};
    // The rows are already JSON text, and row_count is set by hand to match them: two inner
    // arrays, so 2.
    g.rows_json = R"([[1,"a"],[2,null]])";
    g.row_count = 2;
    g.truncated = true;
    GridEdit& e = g.edit.edit.emplace();
    e.schema = "public";
    e.table = "g";
    e.pk = {{"id", 0}};
    // Given out of name order on purpose of the text comparison: id must still be written before
    // name.
    e.cols = {{"name", 1}, {"id", 0}};
    return r;
}

}  // namespace

TEST(RunResultJson, MembersAndTextOfEachResultKind) {
    StatementResult grid = with_grid();

    StatementResult note = with_grid();
    // An EditInfo without an edit but with a reason: the result must then carry edit_note in place
    // of edit.
    note.grid->edit = EditInfo{std::nullopt, "Read-only: table g has no primary key."};
    // An empty grid still has to write rows, row_count and truncated, although they are now empty,
    // 0 and false.
    note.grid->rows_json = "[]";
    note.grid->row_count = 0;
    note.grid->truncated = false;
    note.messages = {"NOTICE: one"};

    StatementResult write;
    write.sql = "update g set x = 1";
    write.kind = "write";
    write.affected = 3;
    write.duration_ms = 1;

    // With the count reset, affected stays in the member list and is written as null; cancelled
    // brings a note member with it.
    StatementResult no_count = write;
    no_count.affected.reset();
    no_count.cancelled = true;
    no_count.committed = true;
    no_count.implicit_commit = 2;

    StatementResult failed;
    failed.sql = "select nope";
    failed.kind = "read";
    // The quotes and the line end in the message must be escaped in the written text.
    failed.error = "column \"nope\" does not exist\nLINE 1";
    failed.duration_ms = 2;
    failed.rolled_back_pending = true;
    failed.error_at = SourcePlace{4, 3};

    // Without a place, error_at disappears, whereas rolled_back_pending stays a member even when
    // false. A failure also carries cancelled, though neither failed result sets it.
    StatementResult refused = failed;
    refused.error_at.reset();
    refused.rolled_back_pending = false;

    struct Case {
        const char* what;
        StatementResult r;
        std::set<std::string> members;
    };
    const std::vector<Case> cases = {
        {"grid with edit",
         grid,
         {"columns", "duration_ms", "edit", "kind", "row_count", "rows", "sql", "truncated"}},
        {"grid with note and messages",
         note,
         {"columns", "duration_ms", "edit_note", "kind", "messages", "row_count", "rows", "sql",
          "truncated"}},
        {"write", write, {"affected", "duration_ms", "kind", "sql"}},
        {"cancelled write without count",
         no_count,
         {"affected", "cancelled", "committed", "duration_ms", "implicit_commit", "kind", "note",
          "sql"}},
        {"failure placed",
         failed,
         {"cancelled", "duration_ms", "error", "error_at", "kind", "rolled_back_pending", "sql"}},
        {"failure",
         refused,
         {"cancelled", "duration_ms", "error", "kind", "rolled_back_pending", "sql"}},
    };
    for (const auto& c : cases) {
        RunResult run;
        run.results = {c.r};
        std::string text = to_json_text(run);
        Json doc = Json::parse(text);
        // Parsing and dumping again gives the library's own form, so equality pins member order,
        // spacing and escapes, not just the content.
        EXPECT_EQ(doc.dump(), text) << c.what;
        // With no transaction held, in_txn is still written, but the expiry and summary members
        // are not.
        EXPECT_EQ(names(doc), (std::set<std::string>{"in_txn", "results"})) << c.what;
        EXPECT_EQ(names(doc["results"][0]), c.members) << c.what << ": " << text;
    }

    RunResult all;
    all.results = {grid, write, failed};
    const Json doc = to_json(all);
    const Json& g = doc["results"][0];
    // The rows must arrive as nested arrays, not as a string that contains JSON.
    EXPECT_EQ(g["rows"], Json::parse(R"([[1,"a"],[2,null]])"));
    EXPECT_EQ(g["edit"], (Json{{"schema", "public"},
                               {"table", "g"},
                               {"pk", {{"id", 0}}},
                               {"cols", {{"id", 0}, {"name", 1}}}}));
    EXPECT_EQ(g["columns"][1], "na\"me \xC3\xA9");
    EXPECT_EQ(doc["results"][1]["affected"], 3);
    EXPECT_EQ(doc["results"][2]["error_at"], (Json{{"line", 4}, {"column", 3}}));
    EXPECT_EQ(doc["results"][2]["cancelled"], false);
    // The braces fill results with one entry and leave the transaction part at its defaults.
    Json cancelled = to_json(RunResult{{no_count}, {}})["results"][0];
    EXPECT_TRUE(cancelled["affected"].is_null());
    EXPECT_EQ(cancelled["note"], CANCEL_NOTE);
}

TEST(RunResultJson, HeldTransactionAndTheOkMember) {
    RunResult run;
    run.txn.in_txn = true;
    run.txn.expires_in = 118;
    // The second entry has no count, which must come out as null and not be left out.
    run.txn.summary = {{"update g set x = 1", 3, "write"}, {"set a = 1", std::nullopt, "other"}};
    // Passing true adds the ok member; the calls above without the argument must not have it.
    std::string text = to_json_text(run, true);
    Json doc = Json::parse(text);
    EXPECT_EQ(doc.dump(), text);
    EXPECT_EQ(doc, (Json{{"ok", true},
                         {"in_txn", true},
                         {"results", Json::array()},
                         {"txn_expires_in", 118},
                         {"txn_summary",
                          {{{"sql", "update g set x = 1"}, {"affected", 3}, {"kind", "write"}},
                           {{"sql", "set a = 1"}, {"affected", nullptr}, {"kind", "other"}}}}}));
    EXPECT_EQ(
        to_json(run.txn),
        (Json{{"in_txn", true}, {"txn_expires_in", 118}, {"txn_summary", doc["txn_summary"]}}));
    EXPECT_EQ(to_json(TxnInfo{}), (Json{{"in_txn", false}}));
    // Text that is not valid UTF-8 is replaced, as the library's replacing dump does.
    StatementResult bad;
    // The byte 0xFF cannot occur in UTF-8. The library's default dump throws on it, so the
    // expected text needs the replacing handler.
    bad.sql = "select '\xff'";
    bad.kind = "read";
    bad.error = "x";
    RunResult b{{bad}, {}};
    EXPECT_EQ(to_json_text(b), to_json(b).dump(-1, ' ', false, Json::error_handler_t::replace));
}
