// PostgreSQL driver against a real server (tests/servers.sh): connecting and its failures,
// catalog reads, table metadata, grid updates, values, cancel and time limits, streaming,
// database administration and the dump/restore programs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "core/process.h"
#include "dbdrivers/postgres.h"
#include "testenv.h"
#include "tools/tools.h"

namespace qd = quorvel::dbdrivers;
using qd::DbChoice;
using qd::Kind;
using qd::Value;

namespace {

using qd::testenv::closed_port;
using qd::testenv::code_of;
using qd::testenv::exec;
using qd::testenv::rows_of;

// A fresh database for one test, dropped at the end.
class PgDb : public ::testing::Test {
  protected:
    void SetUp() override {
        auto ci = qd::testenv::server("PG", "postgresql");
        if (!ci) GTEST_SKIP() << "QUORVEL_TEST_PG_* not set";
        info = *ci;
        driver = qd::driver_for(info);
        db = "qv_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
        for (auto& ch : db) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        driver->drop_database(db);
        driver->create_database(db);
    }
    void TearDown() override {
        if (driver) driver->drop_database(db);
    }
    std::unique_ptr<qd::TargetConnection> conn() { return driver->connect(DbChoice(db)); }
    void run_committed(const std::string& sql) {
        auto c = conn();
        exec(*c, sql);
        c->commit();
    }

    qd::ConnInfo info;
    std::unique_ptr<qd::BaseDriver> driver;
    std::string db;
};

}  // namespace

TEST(PgConnect, FailuresAreDriverErrorsWithTheLibraryMessage) {
    QV_REQUIRE_SERVER(base, "PG", "postgresql");
    struct Case {
        const char* what;
        std::function<void(qd::ConnInfo&)> change;
        const char* message;
    } cases[] = {
        {"bad password", [](qd::ConnInfo& c) { c.password = "wrong"; },
         "password authentication failed"},
        {"closed port", [](qd::ConnInfo& c) { c.port = closed_port(); }, "Connection refused"},
        {"unknown database", [](qd::ConnInfo& c) { c.default_db = "qv_no_such_db"; },
         "database \"qv_no_such_db\" does not exist"},
        // A database name is never read as a connection string: this one reaches the
        // configured server and is simply unknown there.
        {"name is no conninfo", [](qd::ConnInfo& c) { c.default_db = "host=elsewhere dbname=x"; },
         "database \"host=elsewhere dbname=x\" does not exist"},
    };
    for (auto& c : cases) {
        qd::ConnInfo ci = base;
        c.change(ci);
        auto d = qd::driver_for(ci);
        try {
            d->connect();
            ADD_FAILURE() << c.what << ": connected";
        } catch (const qd::DriverError& e) {
            std::string msg = e.what();
            EXPECT_NE(msg.find(c.message), std::string::npos) << c.what << ": " << msg;
            EXPECT_EQ(msg, qd::error_text(e)) << "message is trimmed";
        }
    }
}

TEST(PgConnect, UnknownEngineAndDefaults) {
    qd::ConnInfo ci;
    ci.engine = "oracle";
    try {
        qd::driver_for(ci);
        FAIL();
    } catch (const qd::DriverError& e) {
        EXPECT_STREQ(e.what(), "Unknown database type: oracle");
    }
    QV_REQUIRE_SERVER(base, "PG", "postgresql");
    auto d = qd::driver_for(base);  // empty default database: postgres
    EXPECT_NE(d->test().find("PostgreSQL"), std::string::npos);
    auto dbs = d->list_databases();
    EXPECT_NE(std::find(dbs.begin(), dbs.end(), "postgres"), dbs.end());
    EXPECT_EQ(std::find(dbs.begin(), dbs.end(), "template0"), dbs.end());
    EXPECT_GE(d->server_version_num(), 150000);
    auto c = d->connect();
    EXPECT_EQ(rows_of(*c, "select current_setting('application_name')")[0][0].text, "quorvel");
    EXPECT_EQ(c->server_version(), d->server_version_num());
}

TEST_F(PgDb, TransactionModeCommitsOnlyOnCommit) {
    run_committed("create table t (id int primary key)");
    auto a = conn();
    auto b = conn();
    exec(*a, "insert into t values (1)");
    EXPECT_TRUE(rows_of(*b, "select * from t").empty());
    b->rollback();
    a->commit();
    EXPECT_EQ(rows_of(*b, "select * from t").size(), 1u);
    // A failed statement keeps failing until rollback, as the server says (25P02).
    EXPECT_EQ(code_of([&] { exec(*a, "select * from nope"); }), "42P01");
    EXPECT_EQ(code_of([&] { exec(*a, "select 1"); }), "25P02");
    a->rollback();
    EXPECT_EQ(rows_of(*a, "select 1").size(), 1u);
}

TEST_F(PgDb, SchemaTreeOrderFilterAndCap) {
    run_committed(
        "create schema aaa; create table aaa.first (x int);"
        "create table public.zed (id int primary key, name varchar(20) not null, n numeric(10,2));"
        "create table public.abc (v int[]); create view public.vw as select * from zed;"
        "create materialized view public.mv as select 1 as one;");
    // A temporary table of another session lives in a pg_temp_N schema.
    auto holder = conn();
    exec(*holder, "create temporary table tmp_hidden (x int)");
    holder->commit();

    auto tree = driver->schema(db);
    std::vector<std::string> names;
    for (auto& e : tree) names.push_back(e.schema + "." + e.name + ":" + e.type);
    std::vector<std::string> want = {"public.abc:table", "public.vw:view", "public.zed:table",
                                     "aaa.first:table"};
    EXPECT_EQ(names, want);
    for (auto& e : tree) EXPECT_NE(e.schema.rfind("pg_", 0), 0u) << e.schema;
    auto& zed = tree[2];
    ASSERT_EQ(zed.columns.size(), 3u);
    EXPECT_EQ(zed.columns[1].name, "name");
    EXPECT_EQ(zed.columns[1].type, "character varying");
    EXPECT_FALSE(zed.columns[1].nullable);
    EXPECT_TRUE(zed.columns[2].nullable);
    EXPECT_EQ(tree[0].columns[0].type, "ARRAY");

    auto capped = driver->schema(db, 2);
    ASSERT_EQ(capped.size(), 2u);
    EXPECT_EQ(capped[1].name, "vw");
    EXPECT_EQ(capped[1].columns.size(), 3u);
}

TEST_F(PgDb, TableMetaKindsKeysAndEditability) {
    run_committed(
        "create table items (note text, b int not null, a int not null, "
        "  total numeric(10,2), tags text[], raw bytea, "
        "  doubled int generated always as (b * 2) stored, "
        "  idn int generated always as identity, idd int generated by default as identity, "
        "  name varchar(50), primary key (b, a));"
        "create table nokey (x int);"
        "create table parted (id int primary key, v text) partition by range (id);"
        "create table parted_1 partition of parted for values from (0) to (100);"
        "create view v_items as select * from items;"
        "create materialized view mv_items as select * from items;"
        "create schema \"Odd\"\"Schema\"; create table \"Odd\"\"Schema\".\"T.1\" (id int primary "
        "key);");
    auto meta = driver->table_meta(db, "items");
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->schema, "public");
    EXPECT_EQ(meta->name, "items");
    // Key columns in column order, not in key order.
    EXPECT_EQ(meta->pk, (std::vector<std::string>{"b", "a"}));
    std::map<std::string, std::pair<std::string, bool>> got;
    for (auto& c : meta->columns) got[c.name] = {c.type, c.editable};
    EXPECT_EQ(meta->columns.front().name, "note");
    EXPECT_EQ(got["total"], (std::pair<std::string, bool>{"numeric(10,2)", true}));
    EXPECT_EQ(got["tags"], (std::pair<std::string, bool>{"text[]", false}));
    EXPECT_EQ(got["raw"], (std::pair<std::string, bool>{"bytea", false}));
    EXPECT_FALSE(got["doubled"].second);
    EXPECT_FALSE(got["idn"].second);
    EXPECT_TRUE(got["idd"].second);
    EXPECT_EQ(got["name"], (std::pair<std::string, bool>{"character varying(50)", true}));

    EXPECT_TRUE(driver->table_meta(db, "nokey")->pk.empty());
    auto parted = driver->table_meta(db, "public.parted");
    ASSERT_TRUE(parted);
    EXPECT_EQ(parted->pk, std::vector<std::string>{"id"});
    EXPECT_FALSE(driver->table_meta(db, "v_items"));
    EXPECT_FALSE(driver->table_meta(db, "mv_items"));
    EXPECT_FALSE(driver->table_meta(db, "no_such_table"));
    auto odd = driver->table_meta(db, "\"Odd\"\"Schema\".\"T.1\"");
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->schema, "Odd\"Schema");
    EXPECT_EQ(odd->name, "T.1");
    // The generated-column term depends on the server version.
    EXPECT_NE(qd::PostgresDriver::table_meta_sql(120000).find("attgenerated"), std::string::npos);
    EXPECT_EQ(qd::PostgresDriver::table_meta_sql(110000).find("attgenerated"), std::string::npos);
}

TEST_F(PgDb, GridUpdateCastsRendersAndCounts) {
    run_committed(
        "create table users (id integer primary key, name varchar(50), at timestamptz,"
        " amount numeric(12,2), \"we%sird\" text);"
        "insert into users values (5, 'x', null, 1, 'p'), (6, 'y', null, 2, 'q')");
    auto meta = driver->table_meta(db, "users");
    ASSERT_TRUE(meta);
    auto c = conn();
    auto up = driver->grid_update(*c, *meta, {{"name", Value::of_text("Bob")}},
                                  {{"id", Value::of_int(5)}});
    EXPECT_EQ(up.affected, 1);
    EXPECT_EQ(up.sql,
              "UPDATE \"public\".\"users\" SET \"name\" = 'Bob'::character varying(50) "
              "WHERE \"id\" = 5::integer");
    // Texts are cast to the column type; a name holding %s is not a placeholder.
    up = driver->grid_update(*c, *meta,
                             {{"at", Value::of_text("2024-03-05 14:07:09+00")},
                              {"amount", Value::of_text("1234567890.25")},
                              {"we%sird", Value::of_text("it's \\ here")},
                              {"name", Value::null()}},
                             {{"id", Value::of_text("6")}});
    EXPECT_EQ(up.affected, 1);
    EXPECT_NE(up.sql.find("\"we%sird\" = E'it''s \\\\ here'::text"), std::string::npos) << up.sql;
    EXPECT_NE(up.sql.find("\"name\" = NULL::character varying(50)"), std::string::npos);
    auto r = rows_of(*c,
                     "select amount, \"we%sird\", name, extract(epoch from at)::bigint "
                     "from users where id = 6");
    EXPECT_EQ(r[0][0].text, "1234567890.25");
    EXPECT_EQ(r[0][1].text, "it's \\ here");
    EXPECT_TRUE(r[0][2].is_null());
    EXPECT_EQ(r[0][3].integer, 1709647629);
    EXPECT_TRUE(driver->grid_row_exists(*c, *meta, {{"id", Value::of_int(6)}}));
    EXPECT_FALSE(driver->grid_row_exists(*c, *meta, {{"id", Value::of_int(7)}}));
    EXPECT_EQ(
        driver->grid_update(*c, *meta, {{"name", Value::of_text("z")}}, {{"id", Value::of_int(99)}})
            .affected,
        0);
    // Nothing was committed.
    c->rollback();
    EXPECT_EQ(rows_of(*c, "select name from users where id = 5")[0][0].text, "x");
}

TEST_F(PgDb, ValuesKeepWhatTheServerSent) {
    auto c = conn();
    exec(*c, "set local timezone = 'Asia/Kolkata'");
    auto cur = c->cursor();
    cur->execute(
        "select 9007199254740993::int8, 12.50::numeric(5,2), 'NaN'::numeric, true, 1.5::float8,"
        " '2024-02-29'::date, '13:04:05.25'::time, '13:04:05+02'::timetz,"
        " '2024-07-01 14:34:56.789012'::timestamp, '2024-07-01 09:04:56.789012+00'::timestamptz,"
        " '1 year 2 mons 3 days 04:05:06.789'::interval, '-1 hour'::interval,"
        " '\\x00ff10'::bytea, 'A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11'::uuid,"
        " '192.168.0.1/24'::inet, '10.0.0.0/8'::cidr, '{\"b\": 1, \"a\": [1, 2]}'::jsonb,"
        " '{\"x\":1}'::json, array[1,2,null]::int[],"
        " array['a b', 'c\"d', null, 'NULL', '']::text[], '[0:1]={7,8}'::int[],"
        " 'infinity'::timestamp, '{{1,2},{3,4}}'::int[], null::int, 'héllo'::text");
    auto desc = cur->description();
    ASSERT_TRUE(desc);
    EXPECT_EQ((*desc)[0].kind, Kind::Int);
    EXPECT_EQ((*desc)[18].kind, Kind::Array);
    auto row = *cur->fetch_one();
    EXPECT_EQ(row[0].integer, 9007199254740993LL);
    EXPECT_EQ(row[1].kind, Kind::Decimal);
    EXPECT_EQ(row[1].text, "12.50");
    EXPECT_EQ(row[2].text, "NaN");
    EXPECT_TRUE(row[3].boolean);
    EXPECT_EQ(row[4].real, 1.5);
    EXPECT_EQ(row[5].kind, Kind::Date);
    EXPECT_EQ(row[5].date.day, 29);
    EXPECT_EQ(row[6].time.microsecond, 250000);
    EXPECT_FALSE(row[6].time.offset_seconds);
    EXPECT_EQ(row[7].time.offset_seconds, 7200);
    EXPECT_EQ(row[8].time.microsecond, 789012);
    EXPECT_FALSE(row[8].time.offset_seconds);
    EXPECT_EQ(row[9].kind, Kind::Timestamp);
    EXPECT_EQ(row[9].time.hour, 14);
    EXPECT_EQ(row[9].time.minute, 34);
    EXPECT_EQ(row[9].time.offset_seconds, 5 * 3600 + 1800);
    EXPECT_EQ(row[10].duration.days, 365 + 60 + 3);
    EXPECT_EQ(row[10].duration.microseconds, (4 * 3600 + 5 * 60 + 6) * 1000000LL + 789000);
    EXPECT_EQ(row[11].duration.days, -1);
    EXPECT_EQ(row[11].duration.microseconds, 23 * 3600 * 1000000LL);
    EXPECT_EQ(row[12].kind, Kind::Bytes);
    EXPECT_EQ(row[12].text, std::string("\x00\xff\x10", 3));
    EXPECT_EQ(row[13].kind, Kind::Uuid);
    EXPECT_EQ(row[13].text, "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11");
    EXPECT_EQ(row[14].kind, Kind::Inet);
    EXPECT_EQ(row[14].text, "192.168.0.1/24");
    EXPECT_EQ(row[15].text, "10.0.0.0/8");
    EXPECT_EQ(row[16].kind, Kind::Json);
    EXPECT_EQ(row[16].text, "{\"a\": [1, 2], \"b\": 1}");
    EXPECT_EQ(row[17].text, "{\"x\":1}");
    ASSERT_EQ(row[18].items.size(), 3u);
    EXPECT_EQ(row[18].element, Kind::Int);
    EXPECT_EQ(row[18].items[1].integer, 2);
    EXPECT_TRUE(row[18].items[2].is_null());
    ASSERT_EQ(row[19].items.size(), 5u);
    EXPECT_EQ(row[19].items[0].text, "a b");
    EXPECT_EQ(row[19].items[1].text, "c\"d");
    EXPECT_TRUE(row[19].items[2].is_null());
    EXPECT_EQ(row[19].items[3].text, "NULL");
    EXPECT_EQ(row[19].items[4].text, "");
    EXPECT_EQ(row[20].items.size(), 2u);
    EXPECT_EQ(row[21].kind, Kind::Text);
    EXPECT_EQ(row[21].text, "infinity");
    ASSERT_EQ(row[22].items.size(), 2u);
    EXPECT_EQ(row[22].items[1].items[0].integer, 3);
    EXPECT_TRUE(row[23].is_null());
    EXPECT_EQ(row[24].text, "héllo");
    // Command results: no description, affected rows.
    exec(*c, "create temporary table tt (x int)");
    cur->execute("insert into tt select generate_series(1, 7)");
    EXPECT_FALSE(cur->description());
    EXPECT_EQ(cur->row_count(), 7);
    // A text without parameters goes unchanged: %s and ? are no placeholders.
    cur->execute("select '%s?' as q");
    EXPECT_EQ(cur->fetch_one()->at(0).text, "%s?");
}

TEST_F(PgDb, CancelFromAnotherThreadAndTimeout) {
    auto c = conn();
    driver->apply_timeout(*c, 60);
    auto t0 = std::chrono::steady_clock::now();
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        driver->cancel(*c);
    });
    EXPECT_EQ(code_of([&] { exec(*c, "select pg_sleep(30)"); }), "57014");
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    c->rollback();
    EXPECT_EQ(rows_of(*c, "select 1").size(), 1u);  // the connection survives

    // The limit outlives a rollback (apply_timeout commits it).
    driver->apply_timeout(*c, 1);
    c->rollback();
    EXPECT_EQ(rows_of(*c, "show statement_timeout")[0][0].text, "1s");
    EXPECT_EQ(code_of([&] { exec(*c, "select pg_sleep(5)"); }), "57014");
    c->rollback();
    // Cancel of a closed connection is harmless.
    c->close();
    driver->cancel(*c);
}

TEST_F(PgDb, StreamingCursorAndAbandon) {
    auto c = conn();
    auto cur = driver->stream_cursor(*c);
    cur->execute("select g, g * 2 as twice from generate_series(1, 10000) g");
    ASSERT_TRUE(cur->description());
    EXPECT_EQ((*cur->description())[1].name, "twice");
    auto first = cur->fetch_many(3);
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[2][1].integer, 6);
    auto names = rows_of(*c, "select name from pg_cursors");
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(std::regex_match(names[0][0].text, std::regex("quorvel_[0-9a-f]{12}")))
        << names[0][0].text;
    EXPECT_EQ(cur->fetch_one()->at(0).integer, 4);
    EXPECT_FALSE(driver->abandon_stream(*c, *cur));
    EXPECT_TRUE(rows_of(*c, "select name from pg_cursors").empty());
    // Reading to the end.
    auto all = driver->stream_cursor(*c);
    all->execute("select generate_series(1, 2500)");
    size_t n = 0;
    for (;;) {
        auto part = all->fetch_many(1000);
        if (part.empty()) break;
        n += part.size();
    }
    EXPECT_EQ(n, 2500u);
    all->close();
    EXPECT_EQ(rows_of(*c, "select 42")[0][0].integer, 42);
}

TEST_F(PgDb, CreateDropExistsAndSwapWithClientsConnected) {
    std::string live = db + "_live", incoming = db + "_in", keep = db + "_old";
    for (auto& n : {live, incoming, keep}) driver->drop_database(n);
    driver->create_database(live);
    driver->create_database(incoming);
    EXPECT_TRUE(driver->database_exists(live));
    EXPECT_FALSE(driver->database_exists(keep));
    EXPECT_EQ(code_of([&] { driver->create_database(live); }), "42P04");
    {
        auto c = driver->connect(DbChoice(incoming));
        exec(*c, "create table marker (x int); insert into marker values (1)");
        c->commit();
    }
    auto held_live = driver->connect(DbChoice(live));
    auto held_in = driver->connect(DbChoice(incoming));
    exec(*held_live, "select 1");
    exec(*held_in, "select 1");
    driver->swap_databases(live, incoming, keep);
    EXPECT_TRUE(driver->database_exists(keep));
    EXPECT_FALSE(driver->database_exists(incoming));
    {
        auto c = driver->connect(DbChoice(live));
        EXPECT_EQ(rows_of(*c, "select x from marker")[0][0].integer, 1);
    }
    // The held clients were ended.
    EXPECT_NE(code_of([&] { exec(*held_live, "select 1"); }), "none");
    // drop_database ends other connections itself, and ignores missing databases.
    auto holder = driver->connect(DbChoice(keep));
    exec(*holder, "select 1");
    driver->drop_database(keep);
    EXPECT_FALSE(driver->database_exists(keep));
    driver->drop_database(keep);
    driver->drop_database(live);
}

TEST_F(PgDb, DumpAndRestoreProgramsWithHostileNames) {
    namespace fs = std::filesystem;
    quorvel::tools::ToolConfig tools;
    tools.pg_bin_dir = "/usr/lib/postgresql/15/bin";
    // Names that a careless command line would read as options or connection strings.
    std::string src = "-qv src=x host=elsewhere", dst = "--qv'dst\\";
    driver->drop_database(src);
    driver->drop_database(dst);
    driver->create_database(src);
    {
        auto c = driver->connect(DbChoice(src));
        exec(*c, "create table t (x text); insert into t values ('dumped')");
        c->commit();
    }
    fs::path dir = fs::temp_directory_path() / ("qv_pgdump_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::string out = (dir / "a.dump").string();
    auto cmd = quorvel::tools::dump_command(*driver, src, out, tools);
    EXPECT_FALSE(cmd.option_file);
    for (auto& a : cmd.argv) {
        EXPECT_EQ(a.find(*info.password), std::string::npos) << "password on the command line";
    }
    EXPECT_EQ(cmd.env.at("PGPASSWORD"), *info.password);
    EXPECT_EQ(cmd.env.at("PGCONNECT_TIMEOUT"), "10");
    quorvel::core::RunOptions ro;
    ro.argv = cmd.argv;
    ro.env = cmd.env;
    ro.capture_stderr = true;
    ro.timeout = std::chrono::seconds(60);
    auto r = quorvel::core::run(ro);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_GT(fs::file_size(out), 0u);

    driver->create_database(dst);
    auto rc = quorvel::tools::restore_command(*driver, dst, out, false, tools);
    EXPECT_EQ(rc.argv.back(), out);
    EXPECT_NE(std::find(rc.argv.begin(), rc.argv.end(), "--no-owner"), rc.argv.end());
    ro.argv = rc.argv;
    ro.env = rc.env;
    r = quorvel::core::run(ro);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    {
        auto c = driver->connect(DbChoice(dst));
        EXPECT_EQ(rows_of(*c, "select x from t")[0][0].text, "dumped");
    }
    driver->drop_database(src);
    driver->drop_database(dst);
    fs::remove_all(dir);

    // No program: DriverError with the discovery message.
    quorvel::tools::ToolConfig none;
    none.path_env = "/nonexistent";
    try {
        quorvel::tools::restore_command(*driver, db, out, true, none);
        FAIL();
    } catch (const qd::DriverError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Program 'pg_restore' not found.", 0), 0u);
    }
}

TEST_F(PgDb, ShortConnectionsAreClosedOnEveryPath) {
    run_committed("create table t (id int primary key)");
    auto watcher = driver->connect_autocommit(DbChoice("postgres"));
    // Only connections to this test's database count: other tests run at the same time.
    qd::ConnInfo here = info;
    here.default_db = db;
    auto d = qd::driver_for(here);
    auto count = [&] {
        auto cur = watcher->cursor();
        cur->execute("select count(*) from pg_stat_activity where datname = %s",
                     {Value::of_text(db)});
        return cur->fetch_one()->at(0).integer;
    };
    int64_t before = count();
    d->test();
    d->list_databases();
    d->schema(db);
    d->table_meta(db, "t");
    // A statement error inside the scope passes on unchanged, and the connection still goes.
    EXPECT_EQ(code_of([&] { d->table_meta(db, "not a valid name!"); }), "42602");
    {
        auto s = d->short_conn();
        exec(*s, "insert into t values (1)");
    }  // rolled back, not committed
    auto c = conn();
    EXPECT_TRUE(rows_of(*c, "select * from t").empty());
    c->close();
    // Backends may take a moment to leave pg_stat_activity after the client has gone.
    for (int i = 0; i < 50 && count() > before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(count(), before);
}

TEST_F(PgDb, CopyThroughTheClientDoesNotWedgeTheConnection) {
    run_committed("create table t (x int); insert into t values (1), (2)");
    auto c = conn();
    EXPECT_EQ(code_of([&] { exec(*c, "copy t to stdout"); }), "0A000");
    EXPECT_EQ(rows_of(*c, "select count(*) from t")[0][0].integer, 2);
    EXPECT_EQ(code_of([&] { exec(*c, "copy t from stdin"); }), "0A000");
    c->rollback();
    EXPECT_EQ(rows_of(*c, "select count(*) from t")[0][0].integer, 2);
}

TEST_F(PgDb, CursorsOutlivingTheirConnectionFailCleanly) {
    auto c = conn();
    auto plain = c->cursor();
    plain->execute("select 1");
    auto stream = driver->stream_cursor(*c);
    stream->execute("select generate_series(1, 100)");
    c.reset();                                        // closes and destroys the connection
    EXPECT_EQ(plain->fetch_one()->at(0).integer, 1);  // a buffered result stays readable
    EXPECT_EQ(code_of([&] { stream->fetch_many(10); }), "08003");
    EXPECT_EQ(code_of([&] { plain->execute("select 2"); }), "08003");
    stream->close();
    plain->close();
}

// The export asks the stream for its next portion while it writes the current one: rows still
// arrive once each and in order, a failure inside a portion sent ahead surfaces only at the
// fetch that reaches it, and the connection stays usable for other statements afterwards.
TEST_F(PgDb, ReadAheadKeepsOrderErrorsAndTheConnection) {
    auto c = conn();
    {
        auto cur = driver->stream_cursor(*c);
        cur->execute("select g from generate_series(1, 4500) g");
        cur->read_ahead(4000);
        int64_t expect = 1;
        size_t total = 0;
        for (;;) {
            auto part = cur->fetch_many(1000);
            if (part.empty() || total >= 4000) break;
            for (auto& row : part) EXPECT_EQ(row[0].integer, expect++);
            total += part.size();
        }
        EXPECT_EQ(total, 4000u);
        // A statement on the connection while a portion may still be on its way waits for it.
        EXPECT_EQ(rows_of(*c, "select 7")[0][0].integer, 7);
        cur->close();
    }
    {
        auto cur = driver->stream_cursor(*c);
        cur->execute("select 1 / (g - 1500) from generate_series(1, 3000) g");
        cur->read_ahead(3000);
        auto first = cur->fetch_many(1000);
        EXPECT_EQ(first.size(), 1000u);  // the failing row lies in the portion sent ahead
        try {
            for (;;)
                if (cur->fetch_many(1000).empty()) break;
            ADD_FAILURE() << "division by zero was not reported";
        } catch (const qd::TargetError& e) {
            EXPECT_EQ(e.code(), "22012") << e.what();
        }
        cur->close();
    }
    c->rollback();
    EXPECT_EQ(rows_of(*c, "select 42")[0][0].integer, 42);
}

// The editor asks for its rows before the statement runs: the opening (BEGIN, DECLARE and the
// first portions) travels at once. Every size around the portion edges arrives whole and in
// order, a portion past the end of the rows changes nothing, and failures in the statement or
// in a later portion are thrown where the rows would have been, leaving the connection usable.
TEST_F(PgDb, OpeningWithItsFirstPortions) {
    auto c = conn();
    for (int total : {0, 1, 63, 64, 65, 320, 1000, 1001, 1002, 5000}) {
        for (int64_t asked : {int64_t{1}, int64_t{64}, int64_t{1001}}) {
            auto cur = driver->stream_cursor(*c);
            cur->read_ahead(asked);
            cur->execute("select g, 'r' || g as name from generate_series(1, " +
                         std::to_string(total) + ") g");
            ASSERT_TRUE(cur->description());
            EXPECT_EQ((*cur->description())[1].name, "name");
            int64_t expect = 1;
            size_t got = cur->fetch_each(1001, [&](const qd::Row& row) {
                EXPECT_EQ(row[0].integer, expect);
                EXPECT_EQ(row[1].text, "r" + std::to_string(expect));
                ++expect;
            });
            EXPECT_EQ(got, std::min<size_t>(total, 1001)) << total << " asked " << asked;
            cur->close();
            // Still in the opened transaction, and free for the next statement.
            EXPECT_EQ(rows_of(*c, "select 5")[0][0].integer, 5);
        }
    }
    c->rollback();

    auto cur = driver->stream_cursor(*c);
    // Statements as the splitter gives them may end with the semicolon and a comment.
    for (const char* sql : {"select 8; -- the end", "select 8 -- the end", "select 8; /* x */"}) {
        cur->read_ahead(1001);
        cur->execute(sql);
        EXPECT_EQ(cur->fetch_one()->at(0).integer, 8) << sql;
        cur->close();
    }
    cur->read_ahead(1001);
    EXPECT_EQ(code_of([&] { cur->execute("select nosuchcolumn from generate_series(1, 3)"); }),
              "42703");
    c->rollback();
    EXPECT_EQ(rows_of(*c, "select 6")[0][0].integer, 6);

    cur->read_ahead(1001);
    cur->execute("select 1 / (g - 700) from generate_series(1, 1001) g");
    size_t seen = 0;
    EXPECT_EQ(code_of([&] { cur->fetch_each(1001, [&](const qd::Row&) { ++seen; }); }), "22012");
    EXPECT_GT(seen, 0u);
    EXPECT_LT(seen, 700u);
    cur->close();
    c->rollback();
    EXPECT_EQ(rows_of(*c, "select 7")[0][0].integer, 7);

    // Inside a transaction that holds a change, the opening sends no BEGIN of its own.
    exec(*c, "create table kept (id int)");
    exec(*c, "insert into kept values (1), (2)");
    cur->read_ahead(1001);
    cur->execute("select id from kept order by id");
    EXPECT_EQ(cur->fetch_each(10, [](const qd::Row&) {}), 2u);
    cur->close();
    c->rollback();
    EXPECT_TRUE(rows_of(*c, "select relname from pg_class where relname = 'kept'").empty());
}

// fetch_each decodes every row into the same cells: values of every kind, nulls among them,
// must come out as a fresh decode gives them (no text, element or offset left from the row
// before).
TEST_F(PgDb, FetchEachReusesCellsWithoutLeftovers) {
    auto c = conn();
    const std::string sql =
        "select * from (values "
        "(1, 'long text that does not fit a small buffer'::text, 1.5::float8, "
        " array[1, 2]::int[], '2024-01-02 03:04:05+02'::timestamptz, '\\x0102'::bytea, "
        " '1 day'::interval, true, 12.50::numeric), "
        "(2, null, null, null, null, null, null, null, null), "
        "(3, 'x', -0.0::float8, array[]::int[], '2024-05-06 07:08:09'::timestamptz, ''::bytea, "
        " '-1 hour'::interval, false, 'NaN'::numeric), "
        "(4, null, null, array[null]::int[], null, null, null, null, null)) t "
        "order by 1";
    std::vector<qd::Row> fresh = rows_of(*c, sql);
    for (bool streamed : {false, true}) {
        auto cur = streamed ? driver->stream_cursor(*c) : c->cursor();
        cur->execute(sql);
        std::vector<qd::Row> reused;
        cur->fetch_each(100, [&](const qd::Row& row) { reused.push_back(row); });
        ASSERT_EQ(reused.size(), fresh.size());
        for (size_t y = 0; y < fresh.size(); ++y)
            for (size_t x = 0; x < fresh[y].size(); ++x)
                EXPECT_TRUE(reused[y][x] == fresh[y][x])
                    << "streamed " << streamed << " row " << y << " column " << x;
        cur->close();
    }
}

// A closed stream's CLOSE waits for the next statement; a rollback makes it needless, a commit
// runs it first, and either way no cursor is left behind.
TEST_F(PgDb, ClosedStreamsLeaveNoCursor) {
    auto c = conn();
    auto open_and_close = [&] {
        auto cur = driver->stream_cursor(*c);
        cur->execute("select generate_series(1, 50)");
        EXPECT_EQ(cur->fetch_many(5).size(), 5u);
        cur->close();
    };
    open_and_close();
    EXPECT_TRUE(rows_of(*c, "select name from pg_cursors").empty());
    open_and_close();
    c->rollback();
    EXPECT_TRUE(rows_of(*c, "select name from pg_cursors").empty());
    open_and_close();
    c->commit();
    EXPECT_TRUE(rows_of(*c, "select name from pg_cursors").empty());
    c->rollback();
}

// A rollback that does not wait: the change is gone for the next statement on the same
// connection and for other sessions, a stream opened next starts a fresh transaction, and a
// connection with nothing open or already closed takes it quietly.
TEST_F(PgDb, RollbackWithoutWaiting) {
    auto c = conn();
    exec(*c, "create table t (id int)");
    c->commit();
    exec(*c, "insert into t values (1)");
    c->rollback_nowait();
    EXPECT_TRUE(rows_of(*c, "select id from t").empty());
    c->rollback();

    exec(*c, "insert into t values (2)");
    c->rollback_nowait();
    auto other = conn();
    EXPECT_TRUE(rows_of(*other, "select id from t").empty());
    auto cur = driver->stream_cursor(*c);
    cur->read_ahead(10);
    cur->execute("select count(*) from t");
    EXPECT_EQ(cur->fetch_one()->at(0).integer, 0);
    cur->close();
    c->rollback_nowait();
    c->rollback_nowait();  // nothing open any more
    c->commit();
    EXPECT_TRUE(rows_of(*other, "select id from t").empty());
    c->close();
    c->rollback_nowait();
}

// Every entry point settles the connection the same way before it sends anything: answers still
// on the wire are read first (kept for the cursor that asked for them), and a waiting CLOSE is
// sent only into the transaction its cursor was declared in.
TEST_F(PgDb, EntryPointsSettleTheConnectionFirst) {
    auto c = conn();
    auto cursors = [&] { return rows_of(*c, "select name from pg_cursors").size(); };
    {
        SCOPED_TRACE("a cursor closed while another cursor's portion is on its way");
        auto a = driver->stream_cursor(*c);
        a->execute("select generate_series(1, 5000)");
        a->read_ahead(5000);
        auto b = driver->stream_cursor(*c);
        b->execute("select generate_series(1, 100)");
        EXPECT_EQ(a->fetch_many(10).size(), 10u);  // and the next portion is sent ahead
        b->close();
        EXPECT_EQ(cursors(), 1u);
        EXPECT_EQ(a->fetch_many(10)[0][0].integer, 11);
        a->close();
        EXPECT_EQ(cursors(), 0u);
        c->rollback();
    }
    {
        SCOPED_TRACE("a cursor closed after its transaction ended and another began");
        auto b = driver->stream_cursor(*c);
        b->execute("select generate_series(1, 100)");
        c->rollback();
        exec(*c, "create table later (id int)");
        b->close();
        exec(*c, "insert into later values (1)");  // the stale CLOSE must not fail this
        c->commit();
        EXPECT_EQ(rows_of(*c, "select count(*) from later")[0][0].integer, 1);
        c->rollback();
    }
    {
        SCOPED_TRACE("a rollback sent without waiting while a portion is on its way");
        auto a = driver->stream_cursor(*c);
        a->execute("select generate_series(1, 5000)");
        a->read_ahead(5000);
        EXPECT_EQ(a->fetch_many(10).size(), 10u);
        c->rollback_nowait();
        a->close();
        c->set_autocommit(true);  // the rollback's answer is read first: no transaction is open
        EXPECT_EQ(c->transaction_open(), std::optional<bool>(false));
        EXPECT_EQ(rows_of(*c, "select 3")[0][0].integer, 3);
        c->set_autocommit(false);
        EXPECT_EQ(cursors(), 0u);
        c->rollback();
    }
    {
        SCOPED_TRACE("a statement after a cancelled opening pipeline");
        driver->apply_timeout(*c, 60);
        auto a = driver->stream_cursor(*c);
        a->read_ahead(1001);
        std::thread canceller([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            driver->cancel(*c);
        });
        EXPECT_EQ(
            code_of([&] { a->execute("select pg_sleep(30), g from generate_series(1, 1000) g"); }),
            "57014");
        canceller.join();
        a->close();
        EXPECT_EQ(code_of([&] { exec(*c, "select 1"); }), "25P02");  // the transaction failed
        c->rollback();
        a->read_ahead(1001);
        a->execute("select g from generate_series(1, 1000) g");
        EXPECT_EQ(a->fetch_each(1001, [](const qd::Row&) {}), 1000u);
        a->close();
        EXPECT_EQ(rows_of(*c, "select 4")[0][0].integer, 4);
        c->rollback();
    }
}

// A stream read the way the export reads it (all rows announced, batches of 2000) keeps FETCHes
// on their way while it is read. Closed at any point (before its first row, inside a portion,
// at a portion's edge, inside a later one) it leaves the connection in its transaction, with no
// cursor and nothing unread, and the rollback after it works; in binary format (every column
// allows it) and in text (an interval column keeps it there).
TEST_F(PgDb, StreamsClosedAnywhereLeaveTheConnectionClean) {
    auto c = conn();
    exec(*c, "create table kept (id int)");
    c->commit();
    const std::string binary_sql =
        "select g, 'r' || g as name, g * 0.5::float8 as half from generate_series(1, 9000) g";
    const std::string text_sql =
        "select g, 'r' || g as name, g * interval '1 second' as span "
        "from generate_series(1, 9000) g";
    for (const std::string& sql : {binary_sql, text_sql}) {
        for (size_t close_after : {size_t{0}, size_t{1}, size_t{1999}, size_t{2000}, size_t{2001},
                                   size_t{6500}, size_t{9000}}) {
            SCOPED_TRACE(sql + " closed after " + std::to_string(close_after));
            exec(*c, "insert into kept values (1)");
            auto cur = driver->stream_cursor(*c);
            cur->execute(sql);
            cur->read_ahead(1000000);
            size_t seen = 0;
            while (seen < close_after) {
                size_t got = cur->fetch_each(
                    std::min<size_t>(2000, close_after - seen), [&](const qd::Row& row) {
                        ASSERT_EQ(row[0].integer, int64_t(seen + 1));
                        ASSERT_EQ(row[1].text, "r" + std::to_string(seen + 1));
                        ++seen;
                    });
                if (got == 0) break;
            }
            EXPECT_EQ(seen, close_after);
            cur->close();
            EXPECT_EQ(c->transaction_open(), std::optional<bool>(true));
            EXPECT_TRUE(rows_of(*c, "select name from pg_cursors").empty());
            EXPECT_EQ(rows_of(*c, "select count(*) from kept")[0][0].integer, 1);
            c->rollback();
            EXPECT_EQ(rows_of(*c, "select count(*) from kept")[0][0].integer, 0);
            c->rollback();
        }
    }
}

// While one stream has FETCHes on their way, the connection still serves everything else: a
// plain statement, a second stream read whole, the first stream's rows then continuing in order;
// a failing row fails the fetch that reaches its portion and the rollback frees the
// connection; a cancel from another thread stops a stream mid-way.
TEST_F(PgDb, StreamsShareTheConnectionWithOtherStatements) {
    auto c = conn();
    for (bool binary : {true, false}) {
        SCOPED_TRACE(binary ? "binary" : "text");
        const std::string extra = binary ? "g::text" : "g * interval '1 day'";
        auto a = driver->stream_cursor(*c);
        a->execute("select g, " + extra + " from generate_series(1, 10000) g");
        a->read_ahead(10000);
        int64_t next_a = 1;
        auto read_a = [&](size_t n) {
            return a->fetch_each(n, [&](const qd::Row& row) {
                EXPECT_EQ(row[0].integer, next_a);
                ++next_a;
            });
        };
        EXPECT_EQ(read_a(1500), 1500u);  // inside the first portion, more on their way
        EXPECT_EQ(rows_of(*c, "select 41 + 1")[0][0].integer, 42);
        {
            auto b = driver->stream_cursor(*c);
            b->execute("select g, " + extra + " from generate_series(1, 4500) g");
            b->read_ahead(4500);
            int64_t next_b = 1;
            size_t got = 0;
            while (size_t n = b->fetch_each(2000, [&](const qd::Row& row) {
                EXPECT_EQ(row[0].integer, next_b);
                ++next_b;
            }))
                got += n;
            EXPECT_EQ(got, 4500u);
            EXPECT_EQ(read_a(3000), 3000u);  // a's rows between b's fetches
            b->close();
        }
        size_t rest = 0;
        while (size_t n = read_a(2000)) rest += n;
        EXPECT_EQ(rest, 5500u);
        EXPECT_EQ(next_a, 10001);
        a->close();
        EXPECT_EQ(rows_of(*c, "select 5")[0][0].integer, 5);
        c->rollback();

        auto f = driver->stream_cursor(*c);
        f->execute("select g, " + extra + ", 1 / (g - 5000) from generate_series(1, 9000) g");
        f->read_ahead(9000);
        size_t seen = 0;
        EXPECT_EQ(code_of([&] {
                      while (f->fetch_each(2000, [&](const qd::Row&) { ++seen; })) {
                      }
                  }),
                  "22012");
        EXPECT_EQ(seen, 4000u);  // the portions before the failing one
        f->close();
        EXPECT_EQ(code_of([&] { exec(*c, "select 1"); }), "25P02");
        c->rollback();
        EXPECT_EQ(rows_of(*c, "select 6")[0][0].integer, 6);

        driver->apply_timeout(*c, 60);
        auto s = driver->stream_cursor(*c);
        s->execute("select g, " + extra +
                   ", pg_sleep(case when g = 3000 then 30 else 0 end) "
                   "from generate_series(1, 9000) g");
        s->read_ahead(9000);
        EXPECT_EQ(s->fetch_each(2000, [](const qd::Row&) {}), 2000u);
        std::thread canceller([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            driver->cancel(*c);
        });
        EXPECT_EQ(code_of([&] {
                      while (s->fetch_each(2000, [](const qd::Row&) {})) {
                      }
                  }),
                  "57014");
        canceller.join();
        s->close();
        c->rollback();
        EXPECT_EQ(rows_of(*c, "select 7")[0][0].integer, 7);
        c->rollback();
    }
}

// Streamed FETCHes switch to binary rows by the session's time zone (timestamptz reads back the
// same only in UTC): in either zone the streamed rows equal the plain cursor's text rows, across
// several FETCHes.
TEST_F(PgDb, StreamedTimestampsWithZoneFollowTheSession) {
    auto c = conn();
    const std::string sql =
        "select g, case g % 5 when 0 then null when 1 then 'infinity'::timestamptz "
        "when 2 then '0044-03-15 12:00:00+00 BC'::timestamptz "
        "else timestamptz '2024-03-05 14:07:09.123456+07' + g * interval '1 minute' end as at "
        "from generate_series(1, 4500) g";
    for (const char* zone : {"UTC", "Asia/Jakarta"}) {
        SCOPED_TRACE(zone);
        exec(*c, std::string("set time zone '") + zone + "'");
        std::vector<qd::Row> plain = rows_of(*c, sql);
        auto cur = driver->stream_cursor(*c);
        cur->execute(sql);
        cur->read_ahead(4500);
        std::vector<qd::Row> streamed;
        while (cur->fetch_each(2000, [&](const qd::Row& row) { streamed.push_back(row); })) {
        }
        cur->close();
        ASSERT_EQ(streamed.size(), plain.size());
        for (size_t y = 0; y < plain.size(); ++y)
            ASSERT_TRUE(streamed[y][1] == plain[y][1])
                << "row " << y << ": " << plain[y][1].text << " / " << streamed[y][1].text;
        c->rollback();
    }
}
