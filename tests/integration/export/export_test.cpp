// The export endpoint against the real test servers: CSV bytes, XLSX cells read back with
// openpyxl, the row limit, refusals and their audit, and a download cut off by the client.
#include "sqlsession/export.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <regex>

#include "dbdrivers/driver.h"
#include "dbdrivers/pg_binary.h"
#include "fixture.h"

using namespace exporttest;
namespace qd = quorvel::dbdrivers;

namespace {

const std::string BOM = "\xEF\xBB\xBF";
// CTest runs each case in a process of its own, several at once: one database per process keeps
// them from meeting (the cut-off test counts the sessions on its database).
const std::string PG_DB = "quorvel_export_it_" + std::to_string(::getpid());
const std::string MY_DB = PG_DB;

using quorvel::testing::closed_port;

qd::ConnInfo info_of(const ServerEnv& e, const std::string& engine, const std::string& db) {
    return qd::ConnInfo{engine, e.host, e.port, e.user, e.password, db, "test"};
}

std::vector<qd::Row> query(const ServerEnv& e, const std::string& engine, const std::string& db,
                           const std::string& sql) {
    auto d = qd::driver_for(info_of(e, engine, db));
    auto c = d->short_conn();
    auto cur = c->cursor();
    cur->execute(sql);
    auto rows = cur->description() ? cur->fetch_all() : std::vector<qd::Row>{};
    cur->close();
    return rows;
}

// Cells of sheet "result" as [type name, text] pairs (text null for an empty cell); every entry of
// the archive must pass its CRC check.
Json xlsx_cells(const fs::path& dir, const std::string& body) {
    fs::path file = dir / "got.xlsx";
    std::ofstream(file, std::ios::binary) << body;
    fs::path script = dir / "read.py";
    std::ofstream(script) << R"(import sys, json, datetime, openpyxl, zipfile
wb = openpyxl.load_workbook(sys.argv[1], read_only=True)
out = {"sheets": wb.sheetnames, "rows": [], "zip_bad": zipfile.ZipFile(sys.argv[1]).testzip()}
for row in wb["result"].iter_rows(values_only=True):
    out["rows"].append([[type(v).__name__, None if v is None else str(v)] for v in row])
print(json.dumps(out))
)";
    std::string text = shell(std::string(PYTHON3) + " " + script.string() + " " + file.string());
    Json j = Json::parse(text, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << text;
    if (!j.is_discarded()) {
        EXPECT_EQ(j["zip_bad"], nullptr) << "an archive entry fails its CRC";
    }
    return j.is_discarded() ? Json::object() : j;
}

class ExportFixture : public AppFixture {
  protected:
    // Engine-specific setup: the test database exists; user and connection records are made.
    void prepare(const std::string& engine) {
        engine_ = engine;
        auto env = server_env(engine == "mysql" ? "MY" : "PG");
        if (!env) GTEST_SKIP() << "QUORVEL_TEST_* servers not configured";
        env_ = *env;
        db_ = engine == "mysql" ? MY_DB : PG_DB;
        auto d = qd::driver_for(info_of(env_, engine, engine == "mysql" ? "" : "postgres"));
        if (!d->database_exists(db_)) {
            d->create_database(db_);
            if (engine != "mysql") {
                // A fixed zone east of Greenwich, so timestamptz values carry +07:00.
                auto c = d->connect_autocommit(qd::DbChoice("postgres"));
                auto cur = c->cursor();
                cur->execute("alter database " + db_ + " set timezone to 'Asia/Jakarta'");
            }
        }
        user_ = make_user("ana", false);
        conn_ = make_connection(engine == "mysql" ? "maria" : "pg", engine, env_, db_);
    }
    httplib::Result run(Session& s, const std::string& sql, const std::string& format = "",
                        std::optional<std::int64_t> conn = std::nullopt) {
        httplib::Params p{{"connection_id", std::to_string(conn.value_or(conn_))}, {"sql", sql}};
        if (!format.empty()) p.emplace("format", format);
        return s.post_form("/sql/api/export", p);
    }
    std::string csv(Session& s, const std::string& sql) {
        auto r = run(s, sql);
        EXPECT_TRUE(r);
        if (!r) return "";
        EXPECT_EQ(r->status, 200) << sql << " -> " << r->body;
        return r->body;
    }
    // Waits up to `seconds` for the server to list no session running a statement that holds
    // `marker` (MySQL) or connected to the test database (PostgreSQL); true when none is left.
    bool target_gone(const std::string& marker, int seconds) {
        std::string sql =
            engine_ == "mysql"
                ? "select count(*) from information_schema.processlist where info like '%" +
                      marker + "%' and info not like '%processlist%'"
                // A cursor's session shows its last FETCH, not the statement:
                // any session on the export database counts.
                : "select count(*) from pg_stat_activity where datname = '" + db_ +
                      "' and pid <> pg_backend_pid()";
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        do {
            auto rows = query(env_, engine_, engine_ == "mysql" ? "" : "postgres", sql);
            if (!rows.empty() && rows[0][0].param_text() == "0") return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } while (std::chrono::steady_clock::now() < until);
        return false;
    }
    // Starts a large CSV download, takes the first chunk, hangs up, and checks that the target's
    // statement is gone within a few seconds.
    void cut_off_download(const std::string& sql, const std::string& marker) {
        Session s = login(user_);
        bool got_chunk = false, running_at_first_chunk = false;
        size_t bytes = 0;
        std::thread reader([&] {
            httplib::Params p{{"connection_id", std::to_string(conn_)}, {"sql", sql}};
            auto body = httplib::detail::params_to_query_str(p);
            httplib::Request req;
            req.method = "POST";
            req.path = "/sql/api/export";
            req.headers = s.headers();
            req.set_header("Content-Type", "application/x-www-form-urlencoded");
            req.body = body;
            req.content_receiver = [&](const char*, size_t n, uint64_t, uint64_t) {
                bytes += n;
                if (!got_chunk) {
                    got_chunk = true;
                    // While the download is open the statement is listed, so the check after the
                    // hang-up means something.
                    running_at_first_chunk = !target_gone(marker, 0);
                }
                return false;  // hang up after the first chunk
            };
            s.http->send(req);
        });
        reader.join();
        EXPECT_TRUE(running_at_first_chunk);
        EXPECT_TRUE(got_chunk);
        EXPECT_GT(bytes, 0u);
        EXPECT_TRUE(target_gone(marker, 5)) << "the target still runs the export statement";
    }

    std::string engine_;
    ServerEnv env_;
    std::string db_;
    std::int64_t user_ = 0;
    std::int64_t conn_ = 0;
};

class PgExport : public ExportFixture {
  protected:
    void SetUp() override {
        AppFixture::SetUp();
        prepare("postgresql");
    }
};

class MyExport : public ExportFixture {
  protected:
    void SetUp() override {
        AppFixture::SetUp();
        prepare("mysql");
    }
};

}  // namespace

TEST_F(PgExport, CsvOfEdgeCases) {
    Session s = login(user_);
    struct Case {
        const char* sql;
        std::string body;
    } cases[] = {
        {"select 1 as a where false", "a\r\n"},
        {"select null::int as x", "x\r\n\"\"\r\n"},
        {"select 1 as a, null::text as b", "a,b\r\n1,\r\n"},
        {"select true as t, false as f", "t,f\r\nTrue,False\r\n"},
        {"select 9007199254740993::bigint as big, 9007199254740992::bigint as edge",
         "big,edge\r\n9007199254740993,9007199254740992\r\n"},
        {"select '2024-03-05 14:07:09+07:00'::timestamptz as ts",
         "ts\r\n2024-03-05 14:07:09+07:00\r\n"},
        {"select 1e16::float8 a, 1e-5::float8 b, 0.1::float8 c, 'NaN'::float8 d, "
         "'-Infinity'::float8 e, 2.5::float4 f",
         "a,b,c,d,e,f\r\n1e+16,1e-05,0.1,nan,-inf,2.5\r\n"},
        {"select 'a,b' as q, 'x\"y' as r, E'l1\\nl2' as s",
         "q,r,s\r\n\"a,b\",\"x\"\"y\",\"l1\nl2\"\r\n"},
        {"select 12.50::numeric(5,2) as d, 0.00000001::numeric as e, date '2024-02-29' as dt",
         "d,e,dt\r\n12.50,1E-8,2024-02-29\r\n"},
        {"select '{\"a\":1}'::jsonb as j, array[1,2] as arr, '\\x00ff'::bytea as b",
         "j,arr,b\r\n\"{\"\"a\"\": 1}\",\"[1, 2]\",\\x00ff\r\n"},
        {"values (1), (2) ;", "column1\r\n1\r\n2\r\n"},
        {"explain select 1", ""},
        {"show standard_conforming_strings", "standard_conforming_strings\r\non\r\n"},
    };
    for (auto& c : cases) {
        std::string got = csv(s, c.sql);
        ASSERT_EQ(got.substr(0, 3), BOM) << c.sql;
        if (c.body.empty()) {
            EXPECT_EQ(got.substr(3, 12), "QUERY PLAN\r\n") << c.sql;  // through the plain cursor
        } else {
            EXPECT_EQ(got.substr(3), c.body) << c.sql;
        }
    }
}

TEST_F(PgExport, AnswerHeadersAndAuditRecord) {
    Session s = login(user_);
    for (std::string format : {"", "pdf", "xlsx"}) {
        auto r = run(s, "select 1 as one", format);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
        bool x = format == "xlsx";
        EXPECT_EQ(r->get_header_value("Content-Type"),
                  x ? "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"
                    : "text/csv; charset=utf-8");
        EXPECT_TRUE(
            std::regex_match(r->get_header_value("Content-Disposition"),
                             std::regex(x ? R"(attachment; filename="result_\d{8}_\d{6}\.xlsx")"
                                          : R"(attachment; filename="result_\d{8}_\d{6}\.csv")")))
            << r->get_header_value("Content-Disposition");
        if (!x) {
            EXPECT_EQ(r->body, BOM + "one\r\n1\r\n");
        }
        // The outcome is written once the last byte is out, which may be a moment after the
        // client has it.
        auto log = logs().back();
        for (int i = 0; i < 100 && !log.rows; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            log = logs().back();
        }
        EXPECT_EQ(log.error, "export " + (format.empty() ? std::string("csv") : format));
        EXPECT_EQ(log.user_id, user_);
        EXPECT_EQ(log.connection_id, conn_);
        EXPECT_EQ(log.connection_name, "pg");
        EXPECT_EQ(log.database, PG_DB);
        EXPECT_EQ(log.sql, "select 1 as one");
        EXPECT_EQ(log.kind, "read");
        EXPECT_EQ(log.status, "ok");
        EXPECT_EQ(log.rows, 1) << "the rows written";
        EXPECT_TRUE(log.duration_ms);
    }
    // Nothing is left behind in the data folder once the workbook has been sent (the server
    // removes it when the answer is over, which may be a moment after the client has it all).
    auto files = [&] {
        int n = 0;
        for (auto& e : fs::recursive_directory_iterator(cfg_.DATA_DIR)) n += e.is_regular_file();
        return n;
    };
    for (int i = 0; i < 200 && files() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(files(), 0);
}

TEST_F(PgExport, RefusalsAndFailures) {
    Session s = login(user_);
    struct Case {
        std::string sql;
        std::optional<std::int64_t> conn;
        int status;
        std::string error;  // a prefix of the message
        bool audited;
    } cases[] = {
        {"select 1; select 2", std::nullopt, 400, "Export works with a single SELECT query only.",
         false},
        {"", std::nullopt, 400, "Export works with a single SELECT query only.", false},
        {"update t set a = 1", std::nullopt, 400,
         "Export works only with queries that read data (SELECT).", false},
        {"select 1", 0, 404, "Connection not found.", false},
        {"select 1", 987654, 404, "Connection not found.", false},
        {"select * from no_such_table", std::nullopt, 400,
         "Export failed: relation \"no_such_table\" does not exist", true},
        {"select", std::nullopt, 400, "The query did not return a result set.", true},
    };
    for (auto& c : cases) {
        size_t before = logs().size();
        auto r = run(s, c.sql, "", c.conn);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << c.sql;
        Json j = Json::parse(r->body, nullptr, false);
        ASSERT_TRUE(j.is_object()) << r->body;
        EXPECT_EQ(j["ok"], false);
        EXPECT_EQ(j["error"].get<std::string>().substr(0, c.error.size()), c.error) << r->body;
        EXPECT_EQ(logs().size(), before + (c.audited ? 1 : 0)) << c.sql;
    }
    // An absent connection_id is the same as an unknown one.
    auto r = s.post_form("/sql/api/export", {{"sql", "select 1"}});
    EXPECT_EQ(r->status, 404);
}

TEST_F(PgExport, UnreachableServerIsAuditedAndAnswered400) {
    ServerEnv dead = env_;
    dead.port = closed_port();
    auto id = make_connection("dead", "postgresql", dead, "x");
    Session s = login(user_);
    auto r = run(s, "select 1", "xlsx", id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    Json j = Json::parse(r->body);
    EXPECT_FALSE(j["error"].get<std::string>().empty());
    EXPECT_EQ(j["error"].get<std::string>().rfind("Export failed", 0), std::string::npos) << j;
    auto log = logs().back();
    EXPECT_EQ(log.connection_name, "dead");
    EXPECT_EQ(log.status, "error") << "a failed export is audited as such";
    EXPECT_EQ(log.error->rfind("export xlsx failed: ", 0), 0u) << *log.error;
}

// A result of many sheet blocks from the real server: every row reads back with the value an
// independent computation gives (numbers as the same double, timestamps to the millisecond).
TEST_F(PgExport, XlsxLargeResultReadsBackRowByRow) {
    Session s = login(user_);
    auto r = run(s,
                 "select g, g * 0.37::float8 as f, (g % 1000) * 1.25::numeric(12,2) as d, "
                 "'name ' || g as t, g % 3 = 0 as b, date '2020-01-01' + g % 2000 as day, "
                 "timestamp '2024-01-01' + g * interval '1.001 second' as at, "
                 "case when g % 7 = 0 then null else md5(g::text) end as h "
                 "from generate_series(1, 40000) g",
                 "xlsx");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    fs::path file = dir_ / "large.xlsx";
    std::ofstream(file, std::ios::binary) << r->body;
    fs::path script = dir_ / "large.py";
    std::ofstream(script) << R"(import sys, json, datetime, hashlib, openpyxl, zipfile
assert zipfile.ZipFile(sys.argv[1]).testzip() is None
ws = openpyxl.load_workbook(sys.argv[1], read_only=True)["result"]
rows = list(ws.iter_rows(values_only=True))
bad = []
# A whole number is written without a decimal point, so it reads back as an int.
num = lambda x: int(x) if x.is_integer() else x
for g in range(1, 40001):
    want = (g, num(g * 0.37), num((g % 1000) * 1.25), "name %d" % g, g % 3 == 0,
            datetime.datetime(2020, 1, 1) + datetime.timedelta(days=g % 2000),
            datetime.datetime(2024, 1, 1) + datetime.timedelta(milliseconds=g * 1001),
            None if g % 7 == 0 else hashlib.md5(str(g).encode()).hexdigest())
    got = rows[g]
    if got != want or [type(v) for v in got] != [type(v) for v in want]:
        bad.append([g, repr(got), repr(want)])
print(json.dumps({"rows": len(rows), "header": list(rows[0]), "bad": bad[:5]}))
)";
    std::string text = shell(std::string(PYTHON3) + " " + script.string() + " " + file.string());
    Json j = Json::parse(text, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << text;
    EXPECT_EQ(j["rows"], 40001);
    EXPECT_EQ(j["header"], Json::parse(R"(["g","f","d","t","b","day","at","h"])"));
    EXPECT_EQ(j["bad"], Json::array());
}

TEST_F(PgExport, RowLimitCutsBothFormats) {
    start([](quorvel::core::Config& c) { c.EXPORT_MAX_ROWS = 5; });
    Session s = login(user_);
    std::string got = csv(s, "select g from generate_series(1, 20000) g");
    EXPECT_EQ(got, BOM + "g\r\n1\r\n2\r\n3\r\n4\r\n5\r\n");
    auto r = run(s, "select g from generate_series(1, 20000) g", "xlsx");
    ASSERT_EQ(r->status, 200);
    Json cells = xlsx_cells(dir_, r->body);
    ASSERT_EQ(cells["rows"].size(), 6u);
    EXPECT_EQ(cells["rows"][5][0][1], "5");
}

TEST_F(PgExport, XlsxCellsReadBackWithOpenpyxl) {
    Session s = login(user_);
    auto r = run(
        s,
        "select 42 as i, 9007199254740993::bigint as big, 2.5::float8 as f, true as b, "
        "12.50::numeric(5,2) as d, repeat('x', 40000) as t, "
        "'2024-03-05 14:07:09+07:00'::timestamptz as tz, timestamp '2024-03-05 01:02:03' as ts, "
        "date '2023-12-31' as dt, time '08:30:15' as tm, null::int as n, "
        "'1b4e28ba-2fa1-11d2-883f-0016d3cca427'::uuid as u, interval '-1 hour' as iv, "
        "'{\"k\": [1]}'::jsonb as j, '10.0.0.0/8'::cidr as net",
        "xlsx");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    Json cells = xlsx_cells(dir_, r->body);
    ASSERT_EQ(cells["sheets"], Json::array({"result"}));
    ASSERT_EQ(cells["rows"].size(), 2u);
    EXPECT_EQ(cells["rows"][0][0], Json::array({"str", "i"}));
    auto& v = cells["rows"][1];
    struct Cell {
        size_t col;
        const char* type;
        const char* text;  // nullptr: only the type is checked
    } want[] = {
        {0, "int", "42"},
        {1, "int", nullptr},  // a number cell; the format keeps about 16 digits
        {2, "float", "2.5"},
        {3, "bool", "True"},
        {4, "float", "12.5"},
        {5, "str", nullptr},
        {6, "datetime", "2024-03-05 14:07:09"},
        {7, "datetime", "2024-03-05 01:02:03"},
        {8, "datetime", "2023-12-31 00:00:00"},
        {9, "time", "08:30:15"},
        {10, "NoneType", nullptr},
        {11, "str", "1b4e28ba-2fa1-11d2-883f-0016d3cca427"},
        {12, "str", "-1 day, 23:00:00"},
        {13, "str", "{\"k\": [1]}"},
        {14, "str", "10.0.0.0/8"},
    };
    for (auto& w : want) {
        EXPECT_EQ(v[w.col][0], w.type) << w.col;
        if (w.text) {
            EXPECT_EQ(v[w.col][1], w.text) << w.col;
        }
    }
    EXPECT_EQ(v[5][1].get<std::string>(), std::string(32000, 'x'));
    EXPECT_NEAR(std::stod(v[1][1].get<std::string>()), 9007199254740993.0, 2.0);

    auto empty = run(s, "select 1 as a, 2 as b where false", "xlsx");
    ASSERT_EQ(empty->status, 200);
    Json e = xlsx_cells(dir_, empty->body);
    ASSERT_EQ(e["rows"].size(), 1u);
    EXPECT_EQ(e["rows"][0], Json::parse(R"([["str","a"],["str","b"]])"));
}

TEST_F(PgExport, ExportRunsReadOnly) {
    Session s = login(user_);
    // A read whose function writes: the read-only transaction refuses it.
    query(env_, "postgresql", db_, "select 1");
    auto d = qd::driver_for(info_of(env_, "postgresql", db_));
    {
        auto c = d->connect();
        auto cur = c->cursor();
        cur->execute("create table if not exists ro_probe (a int)");
        cur->execute(
            "create or replace function ro_write() returns int language sql as "
            "'insert into ro_probe values (1) returning a'");
        c->commit();
    }
    // The function runs only when rows are fetched, after the answer has begun: the CSV stream
    // breaks off, the workbook request ends with a server error; nothing is written either way.
    auto r = run(s, "select ro_write()");
    EXPECT_TRUE(!r || r->body.find("read-only") == std::string::npos);
    auto x = run(s, "select ro_write()", "xlsx");
    ASSERT_TRUE(x);
    EXPECT_EQ(x->status, 500);
    EXPECT_EQ(query(env_, "postgresql", db_, "select count(*) from ro_probe")[0][0].param_text(),
              "0");
}

TEST_F(PgExport, DownloadCutOffByClientEndsTheTargetStatement) {
    cut_off_download(
        "select g, repeat('p', 200) as pad, 'pg_cutoff_marker' as m "
        "from generate_series(1, 20000000) g",
        "pg_cutoff_marker");
}

// The target's session is killed in the middle of an export: the page learns it failed, the
// audit row says "error" with the reason, and no file of the export is left open or behind.
TEST_F(PgExport, TargetKilledMidExportIsAuditedAsAnErrorAndToldToThePage) {
    Session s = login(user_);
    auto kill_export = [&] {
        query(env_, engine_, "postgres",
              "select pg_terminate_backend(pid) from pg_stat_activity where datname = '" + db_ +
                  "' and pid <> pg_backend_pid()");
    };
    auto status_of = [&](const std::string& key) {
        auto r = s.get("/sql/api/export/status?key=" + key);
        return r && r->status == 200 ? Json::parse(r->body) : Json();
    };
    const std::string sql = "select g, repeat('k', 200) as pad from generate_series(1, 20000000) g";
    // CSV: the stream breaks off without its last chunk, so the download visibly fails.
    bool killed = false, complete = true;
    {
        httplib::Params p{
            {"connection_id", std::to_string(conn_)}, {"sql", sql}, {"progress_key", "csv-1"}};
        httplib::Request req;
        req.method = "POST";
        req.path = "/sql/api/export";
        req.headers = s.headers();
        req.set_header("Content-Type", "application/x-www-form-urlencoded");
        req.body = httplib::detail::params_to_query_str(p);
        req.content_receiver = [&](const char*, size_t, uint64_t, uint64_t) {
            if (!killed) {
                killed = true;
                kill_export();
            }
            return true;
        };
        httplib::Client cli("127.0.0.1", port_);
        cli.set_read_timeout(60, 0);
        httplib::Response res;
        httplib::Error err = httplib::Error::Success;
        complete = cli.send(req, res, err);
    }
    EXPECT_TRUE(killed);
    EXPECT_FALSE(complete) << "a cut-off CSV must not look like a finished download";
    Json st = status_of("csv-1");
    EXPECT_EQ(st["state"], "error") << st;
    auto log = logs().back();
    EXPECT_EQ(log.status, "error");
    ASSERT_TRUE(log.error);
    EXPECT_EQ(log.error->rfind("export csv failed: ", 0), 0u) << *log.error;

    // XLSX: progress shows while the workbook is built; the kill gives a clear JSON answer.
    std::promise<httplib::Result> answer;
    std::thread xlsx([&] {
        Session own = login(user_);
        own.http->set_read_timeout(120, 0);
        httplib::Params p{{"connection_id", std::to_string(conn_)},
                          {"sql", sql},
                          {"format", "xlsx"},
                          {"progress_key", "xlsx-1"}};
        answer.set_value(own.post_form("/sql/api/export", p));
    });
    std::int64_t seen = 0;
    for (int i = 0; i < 300 && seen == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Json j = status_of("xlsx-1");
        if (j.is_object() && j["state"] == "building") seen = j["rows"].get<std::int64_t>();
    }
    EXPECT_GT(seen, 0) << "rows written so far are shown while the file is built";
    kill_export();
    auto r = answer.get_future().get();
    xlsx.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    Json j = Json::parse(r->body, nullptr, false);
    EXPECT_EQ(j["error"].get<std::string>().rfind("Export failed: ", 0), 0u) << r->body;
    EXPECT_EQ(status_of("xlsx-1")["state"], "error");
    log = logs().back();
    EXPECT_EQ(log.status, "error");
    EXPECT_EQ(log.error->rfind("export xlsx failed: ", 0), 0u) << *log.error;
    // No file of the export is held open (deleted or not) or left in the staging folder.
    int open_files = 0;
    for (auto& fd : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = fs::read_symlink(fd.path(), ec).string();
        if (!ec && (target.find("staging") != std::string::npos ||
                    target.find("(deleted)") != std::string::npos)) {
            ++open_files;
            ADD_FAILURE() << "open: " << target;
        }
    }
    EXPECT_EQ(open_files, 0);
    int left = 0;
    if (fs::exists(cfg_.DATA_DIR / "staging"))
        for (auto& f : fs::directory_iterator(cfg_.DATA_DIR / "staging")) left += !f.is_directory();
    EXPECT_EQ(left, 0);
}

TEST_F(PgExport, BinaryValuesWholeAndTheRowLimitIsReported) {
    start([](quorvel::core::Config& c) { c.EXPORT_MAX_ROWS = 3; });
    Session s = login(user_);
    // The export's own account, once it has ended (the last byte may reach the client first).
    auto settled = [&](const std::string& key) {
        Json st;
        for (int i = 0; i < 100; ++i) {
            st = Json::parse(s.get("/sql/api/export/status?key=" + key)->body);
            if (st["state"] != "building" && st["state"] != "sending") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return st;
    };
    std::string hex(2 * 5000, 'c');
    auto r =
        s.post_form("/sql/api/export", {{"connection_id", std::to_string(conn_)},
                                        {"sql", "select decode(repeat('cc', 5000), 'hex') as b"},
                                        {"progress_key", "bin"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, BOM + "b\r\n\\x" + hex + "\r\n") << "every byte of the value";
    auto st = settled("bin");
    EXPECT_EQ(st["state"], "done");
    EXPECT_EQ(st["limit_reached"], false);
    // A result longer than the limit: the page is told the file holds only the first rows.
    for (const char* format : {"csv", "xlsx"}) {
        std::string key = std::string("limit-") + format;
        r = s.post_form("/sql/api/export", {{"connection_id", std::to_string(conn_)},
                                            {"sql", "select g from generate_series(1, 10) g"},
                                            {"format", format},
                                            {"progress_key", key}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        st = settled(key);
        EXPECT_EQ(st["state"], "done") << format << st;
        EXPECT_EQ(st["limit_reached"], true) << format;
        EXPECT_EQ(st["limit"], 3);
        EXPECT_EQ(st["rows"], 3);
        EXPECT_NE(logs().back().error->find("only the first 3 rows"), std::string::npos);
    }
    // Exactly as many rows as the limit is not a cut result.
    r = s.post_form("/sql/api/export", {{"connection_id", std::to_string(conn_)},
                                        {"sql", "select g from generate_series(1, 3) g"},
                                        {"progress_key", "exact"}});
    st = settled("exact");
    EXPECT_EQ(st["limit_reached"], false);
}

// The page's way for workbooks: built on the server while the page polls, then fetched once.
TEST_F(PgExport, BackgroundWorkbookIsPolledThenFetchedOnce) {
    Session s = login(user_);
    auto r = s.post_form("/sql/api/export",
                         {{"connection_id", std::to_string(conn_)},
                          {"sql", "select g, 'row ' || g as t from generate_series(1, 200000) g"},
                          {"format", "xlsx"},
                          {"background", "1"},
                          {"progress_key", "bg-1"}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(Json::parse(r->body)["background"], true) << "answered at once, before the build";
    Json st;
    std::int64_t seen_while_building = 0;
    for (int i = 0; i < 600; ++i) {
        st = Json::parse(s.get("/sql/api/export/status?key=bg-1")->body);
        if (st["state"] == "building") seen_while_building = st["rows"].get<std::int64_t>();
        if (st["state"] != "building") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(st["state"], "ready") << st;
    EXPECT_EQ(st["rows"], 200000);
    (void)seen_while_building;
    auto file = s.get("/sql/api/export/file?key=bg-1");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->status, 200);
    EXPECT_NE(file->get_header_value("Content-Disposition").find(".xlsx"), std::string::npos);
    Json cells = xlsx_cells(dir_, file->body);
    EXPECT_EQ(cells["rows"].size(), 200001u);
    auto again = s.get("/sql/api/export/file?key=bg-1");
    EXPECT_NE(again->status, 200) << "sent once";
    Session other = login(make_user("eve", false));
    EXPECT_EQ(other.get("/sql/api/export/file?key=bg-1")->status, 404) << "another user's key";
    for (int i = 0; i < 100 && !logs().back().rows; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(logs().back().status, "ok");
    EXPECT_EQ(logs().back().rows, 200000);
}

TEST_F(MyExport, CsvAndXlsxOnMariaDb) {
    Session s = login(user_);
    struct Case {
        const char* sql;
        std::string body;
    } cases[] = {
        {"select 1 as a from dual where false", "a\r\n"},
        {"select null as x", "x\r\n\"\"\r\n"},
        {"select 1 as a, null as b", "a,b\r\n1,\r\n"},
        {"select cast(18446744073709551615 as unsigned) as u, 9007199254740993 as big",
         "u,big\r\n18446744073709551615,9007199254740993\r\n"},
        {"select cast(12.5 as decimal(5,2)) as d, cast('2024-03-05 14:07:09' as datetime) as ts",
         "d,ts\r\n12.50,2024-03-05 14:07:09\r\n"},
        {"select 1e16 as f, 'a,b' as q", "f,q\r\n1e+16,\"a,b\"\r\n"},
        {"select 1 as one;", "one\r\n1\r\n"},
        {"show variables like 'character_set_client'",
         "Variable_name,Value\r\ncharacter_set_client,utf8mb4\r\n"},
    };
    for (auto& c : cases) EXPECT_EQ(csv(s, c.sql), BOM + c.body) << c.sql;

    auto r = run(s, "select 7 as n, cast('2024-01-02' as date) as d, 'é' as t", "xlsx");
    ASSERT_EQ(r->status, 200) << r->body;
    Json cells = xlsx_cells(dir_, r->body);
    EXPECT_EQ(cells["rows"][1],
              Json::parse(R"([["int","7"],["datetime","2024-01-02 00:00:00"],["str","é"]])"));
    auto upd = run(s, "delete from t");
    EXPECT_EQ(upd->status, 400);
}

TEST_F(MyExport, RowLimitAndLongResult) {
    start([](quorvel::core::Config& c) { c.EXPORT_MAX_ROWS = 3; });
    Session s = login(user_);
    EXPECT_EQ(csv(s, "select seq from seq_1_to_100000"), BOM + "seq\r\n1\r\n2\r\n3\r\n");
    // The cut stream is left without reading it to its end; the server forgets the statement.
    EXPECT_TRUE(target_gone("seq_1_to_100000", 5));
}

TEST_F(MyExport, DownloadCutOffByClientEndsTheTargetStatement) {
    cut_off_download(
        "select seq, repeat('m', 200) as pad, 'my_cutoff_marker' as m from seq_1_to_20000000",
        "my_cutoff_marker");
}

// Batches are refilled in place while the rows stream: nothing of a row may stay in the cell
// that the next batch's row puts there (a null after a long text, a shorter text, fewer rows in
// the last batch). 4500 rows span three batches; every line is checked.
std::string expected_rows_csv(int n) {
    std::string want = "\xEF\xBB\xBFg,t,x\r\n";
    for (int g = 1; g <= n; ++g) {
        want += std::to_string(g) + ",";
        if (g % 3 != 0) want += g % 2 ? std::string(40 + g % 7, 'a') : "b";
        want += ",";
        if (g % 5 != 0)
            want += (g % 11 == 0 ? "-" + std::to_string(g - 1) : std::to_string(g)) + ".5";
        want += "\r\n";
    }
    return want;
}

TEST_F(PgExport, RowsOfRefilledBatchesKeepNothingOfEarlierOnes) {
    Session s = login(user_);
    EXPECT_EQ(csv(s,
                  "select g, case when g % 3 = 0 then null when g % 2 = 1 then "
                  "repeat('a', 40 + g % 7) else 'b' end as t, case when g % 5 = 0 then null "
                  "when g % 11 = 0 then -g + 0.5 else g + 0.5 end::numeric(12,1) as x "
                  "from generate_series(1, 4500) g"),
              expected_rows_csv(4500));
}

TEST_F(MyExport, RowsOfRefilledBatchesKeepNothingOfEarlierOnes) {
    Session s = login(user_);
    EXPECT_EQ(csv(s,
                  "select seq as g, case when seq % 3 = 0 then null when seq % 2 = 1 then "
                  "repeat('a', 40 + seq % 7) else 'b' end as t, cast(case when seq % 5 = 0 "
                  "then null when seq % 11 = 0 then -seq + 0.5 else seq + 0.5 end as "
                  "decimal(12,1)) as x from seq_1_to_4500"),
              expected_rows_csv(4500));
}

// The streamed read (rows in binary format when every column allows it, else text, arriving in
// many FETCHes sent ahead) must give the same CSV bytes as the whole text result of a plain
// cursor. The edge rows hold every column type of the wide benchmark table at its limits, nulls
// in every column, texts that need quoting, floats in exponent form and big integers; repeated
// so that the rows cross several portions and batches.
TEST_F(PgExport, StreamedCsvEqualsTheWholeTextRead) {
    auto d = qd::driver_for(info_of(env_, "postgresql", db_));
    {
        auto c = d->connect(qd::DbChoice(db_));
        auto cur = c->cursor();
        cur->execute("drop table if exists edge");
        cur->execute(
            "create table edge (k int4, qty int4, ratio float8, price numeric(12,2), name text, "
            "note varchar(80), flag bool, day date, at timestamp, big int8, score float4, "
            "amount numeric, updated timestamp(6), city text)");
        cur->execute(
            "insert into edge values "
            "(1, -2147483648, 1e16, -1234567890.12, '', 'a,b', true, '2024-02-29', "
            " '2024-02-29 23:59:59.999999', -9223372036854775808, 1e-7, 1e-8, "
            " '2024-01-01 00:00:00.000001', 'Kota \u00e9 \u65e5\u672c'),"
            "(2, 2147483647, 1e-5, 0.00, 'x\"y', E'l1\\nl2', false, 'infinity', 'infinity', "
            " 9223372036854775807, 3.4028235e38, 123456789012345678901234567890.000000001, "
            " '-infinity', E'cr\\r'),"
            "(3, 0, 'NaN', 'NaN', ' lead', E'tab\\tx', true, '-infinity', '-infinity', "
            " 9007199254740993, 'NaN', 'NaN', '0001-01-01 00:00:00 BC', '\"'),"
            "(4, 7, '-Infinity', 99.99, 'say \"hi\", 4', '', false, '0044-03-15 BC', "
            " '1999-12-31 23:59:59', 0, '-Infinity', -0.5, '2000-01-01', ','),"
            "(5, null, null, null, null, null, null, null, null, null, null, null, null, null),"
            "(6, -1, -0.0, -0.01, 'end', 'x', true, '9999-12-31', '10000-01-01 00:00:00', "
            " -1, 1.17549435e-38, 0, '1970-01-01 00:00:00.5', 'zz'),"
            "(7, 1, 5e-324, 1.25, 'n', 'y', null, '2000-01-01', '2000-01-01 12:00:00', "
            " 1000003, 0.1, 1e20, '2024-01-01 00:00:00.123456', ''),"
            "(8, 2, 1.7976931348623157e308, 12.50, 'p', 'q', false, '2020-01-01', "
            " '2024-01-01 00:00:01', 9007199254740992, 1e-5, 0.1, '2024-06-30 12:34:56.7', 'r'),"
            "(9, 3, 0.37, 1.00, 'x', 'y', true, '2020-01-02', '2024-01-01 00:00:02', "
            " 2, 16777216, 1e-5, '2024-01-01 00:00:00.1', 's'),"
            "(10, 4, 123456789.123, 0.10, 'd', null, false, null, '2024-01-01 00:00:03', "
            " 3, 1e16, 100, null, 't')");
        c->commit();
    }
    // Every column of `edge` reads back in binary; a time-zone column keeps the read in text.
    const std::string binary_sql =
        "select e.*, g from edge e cross join generate_series(1, 450) g order by g, e.k";
    const std::string text_sql =
        "select e.*, g, timestamptz '2024-03-05 14:07:09+07' + g * interval '1 hour' as tz "
        "from edge e cross join generate_series(1, 450) g order by g, e.k";
    {
        auto c = d->connect(qd::DbChoice(db_));
        auto cur = c->cursor();
        cur->execute(binary_sql + " limit 1");
        for (const auto& col : *cur->description())
            ASSERT_TRUE(qd::pg::binary_safe(col.type_code, c->server_version())) << col.name;
        cur->close();
        c->rollback();
    }
    Session s = login(user_);
    for (const std::string& sql : {binary_sql, text_sql}) {
        auto c = d->connect(qd::DbChoice(db_));
        auto cur = c->cursor();
        cur->execute(sql);
        quorvel::sqlsession::CsvWriter want;
        std::vector<std::string> names;
        for (const auto& col : *cur->description()) names.push_back(col.name);
        want.header(names);
        size_t rows = 0;
        for (const auto& row : cur->fetch_all()) {
            want.row(row);
            ++rows;
        }
        cur->close();
        c->rollback();
        ASSERT_EQ(rows, 4500u);
        std::string got = csv(s, sql);
        // The first line that differs, so that a failure names the value.
        if (got != want.buffer()) {
            size_t at = 0;
            while (at < got.size() && at < want.buffer().size() && got[at] == want.buffer()[at])
                ++at;
            size_t start = want.buffer().rfind('\n', at);
            start = start == std::string::npos ? 0 : start + 1;
            ADD_FAILURE() << sql << "\nwant: " << want.buffer().substr(start, 200)
                          << "\n got: " << got.substr(start, 200);
        }
    }
}
