// MySQL/MariaDB driver against a real MariaDB server (tests/servers.sh): connecting and its
// failures, catalog reads, table metadata, grid updates with odd names, values, cancel and time
// limits, unbuffered streaming, administration, the option file and the dump/restore programs.
#include "dbdrivers/mysql.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/process.h"
#include "testenv.h"
#include "tools/tools.h"

namespace qd = quorvel::dbdrivers;
namespace fs = std::filesystem;
using qd::DbChoice;
using qd::Kind;
using qd::Value;

namespace {

using qd::testenv::closed_port;
using qd::testenv::code_of;
using qd::testenv::exec;
using qd::testenv::rows_of;

// Copies the file through its stream buffer in binary, so no byte is altered. A file that cannot
// be opened yields an empty string, which makes a later search in the text fail rather than throw.
std::string slurp(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Gives each test a database of its own, named after the test, on the server described by the
// QUORVEL_TEST_MY_* settings. SetUp creates it empty and TearDown drops it, but logins and further
// databases that a test makes belong to the whole server, so the test has to remove those itself.
class MyDb : public ::testing::Test {
  protected:
    void SetUp() override {
        auto ci = qd::testenv::server("MY", "mysql");
        // The skip returns from SetUp at once, leaving driver null. googletest then omits the test
        // body but still calls TearDown.
        if (!ci) GTEST_SKIP() << "QUORVEL_TEST_MY_* not set";
        info = *ci;
        driver = qd::driver_for(info);
        // The test's own name makes the database name, for example qv_CancelAndTimeout, so tests
        // of this fixture do not meet each other's tables.
        db = "qv_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an interrupted earlier run may have left. This relies on drop_database
        // accepting a name that does not exist, which CreateDropExists checks.
        driver->drop_database(db);
        driver->create_database(db);
    }
    void TearDown() override {
        // The driver is null when SetUp skipped, and there is then no database to drop.
        if (driver) driver->drop_database(db);
    }
    // Opens a new connection per call and hands its ownership to the caller. Two calls give two
    // sessions, so uncommitted rows and session settings of one are not seen by the other.
    std::unique_ptr<qd::TargetConnection> conn() { return driver->connect(DbChoice(db)); }
    // Runs the statements in order on a single connection, so a "set session" early in the list
    // holds for the later ones. Sessions start with autocommit off: without the final commit the
    // inserted rows would vanish with the connection.
    void run_all(const std::vector<std::string>& sqls) {
        auto c = conn();
        for (auto& s : sqls) exec(*c, s);
        c->commit();
    }

    // Kept so that a test can copy it, change the user name and password, and reach the same
    // server under another login.
    qd::ConnInfo info;
    std::unique_ptr<qd::BaseDriver> driver;
    std::string db;
};

}  // namespace

// Checks that a failed connect surfaces as DriverError whose text starts with the error number in
// parentheses. Errors 1045 and 1049 come from the server. Error 2002 comes from the client
// library, and there the number alone is compared because the wording after it depends on the
// system.
TEST(MyConnect, FailuresAreDriverErrorsWithNumberAndMessage) {
    QV_REQUIRE_SERVER(base, "MY", "mysql");
    struct Case {
        const char* what;
        std::function<void(qd::ConnInfo&)> change;
        const char* prefix;
    } cases[] = {
        {"bad password", [](qd::ConnInfo& c) { c.password = "wrong"; }, "(1045) Access denied"},
        {"closed port", [](qd::ConnInfo& c) { c.port = closed_port(); }, "(2002) "},
        {"unknown database", [](qd::ConnInfo& c) { c.default_db = "qv_no_such_db"; },
         "(1049) Unknown database 'qv_no_such_db'"},
    };
    for (auto& c : cases) {
        // Each case changes a fresh copy, so the wrong password of the first does not spoil the
        // cases after it.
        qd::ConnInfo ci = base;
        c.change(ci);
        try {
            qd::driver_for(ci)->connect();
            ADD_FAILURE() << c.what << ": connected";
        } catch (const qd::DriverError& e) {
            // rfind with position 0 can match at the very start and nowhere else, so a result of 0
            // means "begins with the prefix".
            EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << c.what << ": " << e.what();
        }
    }
}

// Reads the session's settings back from the server instead of trusting what the driver asked for.
TEST(MyConnect, SessionSettingsAndDatabaseSelection) {
    QV_REQUIRE_SERVER(base, "MY", "mysql");
    auto d = qd::driver_for(base);
    EXPECT_NE(d->test().find("MariaDB"), std::string::npos);
    auto dbs = d->list_databases();
    for (const char* hidden : {"information_schema", "performance_schema", "mysql", "sys"}) {
        EXPECT_EQ(std::find(dbs.begin(), dbs.end(), hidden), dbs.end()) << hidden;
    }
    // The name change is tried when the base address is the loopback one, since "localhost" would
    // otherwise mean a different machine than the one under test.
    if (base.host == "127.0.0.1") {
        // "localhost" with a port is a TCP connection to that port, never the local socket.
        qd::ConnInfo local = base;
        local.host = "localhost";
        EXPECT_NE(qd::driver_for(local)->test().find("MariaDB"), std::string::npos);
    }
    // NO_DB asks for a session with no current database, which is why database() has to come back
    // as NULL below.
    auto c = d->connect(DbChoice(qd::NO_DB));
    auto r = rows_of(*c,
                     "select database(), @@autocommit, @@character_set_client, @@local_infile, "
                     "(select attr_value from performance_schema.session_connect_attrs "
                     " where processlist_id = connection_id() and attr_name = 'program_name')");
    EXPECT_TRUE(r[0][0].is_null());
    // Autocommit is off, so the tests of this file have to commit rows that another connection or
    // program should see.
    EXPECT_EQ(r[0][1].integer, 0);
    EXPECT_EQ(r[0][2].text, "utf8mb4");
    // The program-name attribute is only visible when performance_schema is on.
    if (!r[0][4].is_null()) {
        EXPECT_EQ(r[0][4].text, "quorvel");
    }
}

// The refusal may come from the client library or from the server, so any error code is accepted
// as long as the statement does not succeed.
TEST_F(MyDb, LocalInfileIsRefused) {
    run_all({"create table t (x text)"});
    auto c = conn();
    // A server (or a statement) asking for a file of this machine gets nothing.
    EXPECT_NE(code_of([&] { exec(*c, "load data local infile '/etc/passwd' into table t"); }),
              "none");
    c->rollback();
    EXPECT_TRUE(rows_of(*c, "select * from t").empty());
}

// The tables cover the cases that decide what the grid may edit: generated columns, binary and bit
// types, a missing key, a view, a key over two columns, and names holding a backtick or a percent
// sign.
TEST_F(MyDb, SchemaAndTableMeta) {
    run_all({
        "create table b_items (id int primary key, doc json, raw varbinary(10), "
        " g int as (id * 2) virtual, s int as (id + 1) stored, price decimal(10,2) unsigned,"
        " kind enum('a','b'), flags bit(3), note text)",
        "create table a_nokey (x int)",
        "create view c_view as select id from b_items",
        "create table `we``ird` (`k%ey` int primary key, `va%l` varchar(20))",
        "create table composite (z int, y int, v int, primary key (y, z))",
    });
    auto tree = driver->schema(db);
    std::vector<std::string> names;
    // Name and kind are joined into one string, so a single comparison checks the names, the kinds
    // and their order.
    for (auto& e : tree) names.push_back(e.name + ":" + e.type);
    // The server's collation orders the names ("composite" before "c_view").
    EXPECT_EQ(names, (std::vector<std::string>{"a_nokey:table", "b_items:table", "composite:table",
                                               "c_view:view", "we`ird:table"}));
    EXPECT_EQ(tree[1].schema, db);
    // Columns count from 0 in declaration order: id, doc, raw, g, s, then price at 5 and kind at
    // 6. The full type text is expected, including "unsigned" and the list of enum values.
    EXPECT_EQ(tree[1].columns[5].type, "decimal(10,2) unsigned");
    EXPECT_EQ(tree[1].columns[6].type, "enum('a','b')");
    // With no database chosen the tree is empty; this is not an error.
    EXPECT_TRUE(driver->schema("").empty());

    // table_meta takes the table as it would be written in SQL, quoted or qualified, with the
    // current database as first argument. It gives an empty result when the name leads to no base
    // table.
    auto meta = driver->table_meta(db, "b_items");
    ASSERT_TRUE(meta);
    std::map<std::string, bool> editable;
    for (auto& c : meta->columns) editable[c.name] = c.editable;
    EXPECT_EQ(meta->pk, std::vector<std::string>{"id"});
    EXPECT_TRUE(editable["doc"]);
    // Binary and bit columns are not editable, nor are g and s, whose values the server computes.
    EXPECT_FALSE(editable["raw"]);
    EXPECT_FALSE(editable["g"]);
    EXPECT_FALSE(editable["s"]);
    EXPECT_FALSE(editable["flags"]);
    EXPECT_TRUE(editable["kind"]);
    EXPECT_TRUE(editable["note"]);
    // A table without a primary key still has metadata; its empty pk tells the caller that a row
    // cannot be addressed by key. A view, by contrast, yields no metadata at all.
    EXPECT_TRUE(driver->table_meta(db, "a_nokey")->pk.empty());
    EXPECT_FALSE(driver->table_meta(db, "c_view"));
    EXPECT_FALSE(driver->table_meta(db, "missing"));
    // The key columns come in the order of the table, not of the key: the key is declared as (y,
    // z), but z is the table's first column, so the result is z, y.
    EXPECT_EQ(driver->table_meta(db, "composite")->pk, (std::vector<std::string>{"z", "y"}));
    auto odd = driver->table_meta(db, "`we``ird`");
    ASSERT_TRUE(odd);
    // The outer backticks are removed and the doubled one inside becomes single, so `we``ird` is
    // reported as we`ird.
    EXPECT_EQ(odd->name, "we`ird");
    auto spaced = driver->table_meta("", "`" + db + "` . b_items");  // no current database
    ASSERT_TRUE(spaced);
    EXPECT_EQ(spaced->schema, db);
    // A bare name cannot be resolved when there is neither a current database nor a qualifier.
    EXPECT_FALSE(driver->table_meta("", "b_items"));
}

// Parameters are marked with %s in this driver, so a percent sign in a table name, a column name
// or a value must not be mistaken for a marker. The names pct%t, k%ey and va%l and the value "it's
// %s" put one in each place.
TEST_F(MyDb, GridUpdateWithPercentNamesAndRenderedText) {
    run_all({"create table `pct%t` (`k%ey` int primary key, `va%l` varchar(20), n int)",
             "insert into `pct%t` values (1, 'a', 1), (2, 'b', 2)"});
    auto meta = driver->table_meta(db, "`pct%t`");
    ASSERT_TRUE(meta);
    auto c = conn();
    // The first list holds the new values by column, the second the key values that pick the row.
    // The result carries the number of affected rows and the statement as readable SQL.
    auto up = driver->grid_update(*c, *meta, {{"va%l", Value::of_text("it's %s")}},
                                  {{"k%ey", Value::of_int(1)}});
    EXPECT_EQ(up.affected, 1);
    // The text shows the value as a literal: the apostrophe in it's is written \' and the %s
    // inside the value stays as it is.
    EXPECT_EQ(up.sql, "UPDATE `" + db + "`.`pct%t` SET `va%l` = 'it\\'s %s' WHERE `k%ey` = 1");
    EXPECT_EQ(rows_of(*c, "select `va%l` from `pct%t` where `k%ey` = 1")[0][0].text, "it's %s");
    // Same value again: MariaDB counts changed rows only; the row still exists.
    up = driver->grid_update(*c, *meta, {{"va%l", Value::of_text("it's %s")}},
                             {{"k%ey", Value::of_int(1)}});
    EXPECT_EQ(up.affected, 0);
    // This tells a row left unchanged from a row that is gone, since both give an affected count
    // of 0. Key 3 was not inserted and stands for the second case.
    EXPECT_TRUE(driver->grid_row_exists(*c, *meta, {{"k%ey", Value::of_int(1)}}));
    EXPECT_FALSE(driver->grid_row_exists(*c, *meta, {{"k%ey", Value::of_int(3)}}));
    // The key is given as text although the column is an int, and a null has to be rendered as the
    // bare word NULL, not as a quoted string.
    up = driver->grid_update(*c, *meta, {{"n", Value::null()}}, {{"k%ey", Value::of_text("2")}});
    EXPECT_NE(up.sql.find("`n` = NULL"), std::string::npos);
    // The updates were made in the caller's transaction and not committed by grid_update, so one
    // rollback restores the first value 'a'.
    c->rollback();
    EXPECT_EQ(rows_of(*c, "select `va%l` from `pct%t` where `k%ey` = 1")[0][0].text, "a");
}

// Checks the conversion from server types to Value kinds, with values picked at the edges of their
// types. Details such as the trailing zero of 12.50 must survive, because a shortened number would
// change what the user sees or exports.
TEST_F(MyDb, ValuesKeepWhatTheServerSent) {
    run_all(
        {"create table v (d decimal(12,2), dt datetime(6), t time(3), j json, b bit(4),"
         " vb varbinary(4), u bigint unsigned, y year, dd date, f double, e enum('x','y'))",
         "insert into v values (12.50, '2024-03-05 14:07:09.5', '-838:59:59.999',"
         " '{\"a\": [1, 2]}', b'1010', x'00ff', 18446744073709551615, 2024, '2024-02-29',"
         " 1.5, 'y')"});
    auto c = conn();
    auto cur = c->cursor();
    // The table has 11 columns, so the three extra expressions land at indexes 11 to 13.
    cur->execute("select *, null, 'héllo', -5 from v");
    auto desc = *cur->description();
    // In MariaDB json is an alias for a long text type, so the column type alone would not reveal
    // it. The description has to report Json, as the fetched value does.
    EXPECT_EQ(desc[3].kind, Kind::Json);
    auto row = *cur->fetch_one();
    EXPECT_EQ(row[0].kind, Kind::Decimal);
    EXPECT_EQ(row[0].text, "12.50");
    EXPECT_EQ(row[1].kind, Kind::Timestamp);
    // The fraction .5 is half a second, held as 500000 microseconds. A datetime knows no time
    // zone, so the offset stays unset.
    EXPECT_EQ(row[1].time.microsecond, 500000);
    EXPECT_FALSE(row[1].time.offset_seconds);
    EXPECT_EQ(row[2].kind, Kind::Duration);
    // -838:59:59.999 = -35 days + 1 h 0 min 0.001 s
    EXPECT_EQ(row[2].duration.days, -35);
    EXPECT_EQ(row[2].duration.microseconds, 3600LL * 1000000 + 1000);
    EXPECT_EQ(row[3].kind, Kind::Json);
    EXPECT_EQ(row[3].text, "{\"a\": [1, 2]}");
    EXPECT_EQ(row[4].kind, Kind::Bytes);
    // b'1010' is the number 10, which arrives as the single byte 0x0a, not as the digits.
    EXPECT_EQ(row[4].text, std::string("\x0a", 1));
    EXPECT_EQ(row[5].kind, Kind::Bytes);
    // The explicit length is needed because the first byte is zero, which would end an ordinary C
    // string before the 0xff.
    EXPECT_EQ(row[5].text, std::string("\x00\xff", 2));
    EXPECT_EQ(row[6].kind, Kind::UInt);
    // This is 2 to the power 64 minus 1, too large for the signed field, so it is held in uinteger
    // under a kind of its own.
    EXPECT_EQ(row[6].uinteger, 18446744073709551615ULL);
    EXPECT_EQ(row[7].integer, 2024);
    EXPECT_EQ(row[8].kind, Kind::Date);
    EXPECT_EQ(row[9].real, 1.5);
    EXPECT_EQ(row[10].text, "y");
    EXPECT_TRUE(row[11].is_null());
    EXPECT_EQ(row[12].text, "héllo");
    EXPECT_EQ(row[13].integer, -5);
    // MariaDB's own address and UUID types, recognised by their format name.
    cur->execute(
        "select cast('::1' as inet6), cast('123e4567-e89b-12d3-a456-426614174000' as uuid), "
        "cast('2024-03-05 14:07:09' as datetime), cast('0000-00-00' as date)");
    row = *cur->fetch_one();
    EXPECT_EQ(row[0].kind, Kind::Inet);
    EXPECT_EQ(row[0].text, "::1");
    EXPECT_EQ(row[1].kind, Kind::Uuid);
    EXPECT_EQ(row[1].text, "123e4567-e89b-12d3-a456-426614174000");
    EXPECT_EQ(row[2].kind, Kind::Timestamp);
    EXPECT_EQ(row[2].time.second, 9);
    cur->execute("update v set y = 2025");
    // A statement without a result set has no description, and row_count then gives the number of
    // changed rows.
    EXPECT_FALSE(cur->description());
    EXPECT_EQ(cur->row_count(), 1);
    cur->execute("select '%s?' as q");
    // Without a parameter list neither %s nor ? is treated as a marker, so the literal reaches the
    // server untouched.
    EXPECT_EQ(cur->fetch_one()->at(0).text, "%s?");
}

// Two ways of stopping a statement are told apart by their error numbers: 1317 for a cancel from
// another thread and 1969 for the server's own time limit.
TEST_F(MyDb, CancelAndTimeout) {
    auto c = conn();
    // The limit of 60 seconds lies far beyond the sleep of 30, so the statement below can be ended
    // early by the cancel and not by the limit.
    driver->apply_timeout(*c, 60);
    auto t0 = std::chrono::steady_clock::now();
    std::thread canceller([&] {
        // The pause lets the main thread get its statement running first; a cancel sent to an idle
        // session would have nothing to interrupt.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        driver->cancel(*c);
    });
    EXPECT_EQ(code_of([&] { rows_of(*c, "select sleep(30) from dual where 1 = 1"); }), "1317");
    // Joining before the next use of the connection makes sure that cancel has finished, so a late
    // kill cannot hit the following query.
    canceller.join();
    // Well below the 30 seconds of the sleep, so passing shows that the statement was cut short
    // and did not run out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(rows_of(*c, "select 1")[0][0].integer, 1);  // the connection survives

    driver->apply_timeout(*c, 1);
    // The rollback between setting the limit and the query also shows that the limit outlasts the
    // end of a transaction.
    c->rollback();
    // The seq_ tables are MariaDB's generated sequences. Joining 100,000,000 rows with 1,000 gives
    // 100,000,000,000 combinations, far more than one second allows.
    EXPECT_EQ(
        code_of([&] { rows_of(*c, "select count(*) from seq_1_to_100000000 a, seq_1_to_1000 b"); }),
        "1969");
    // Needs no server: error_text must put the number in parentheses before the message, the same
    // form that the connection failures have.
    qd::TargetError e("mysql", "1317", 1317, "Query execution was interrupted");
    EXPECT_EQ(qd::error_text(e), "(1317) Query execution was interrupted");
}

// An unbuffered result occupies its connection until the last row is read. The first half gives up
// such a result early, the second reads one to the end and uses the connection again.
TEST_F(MyDb, StreamingAndAbandonClosesTheConnection) {
    auto c = conn();
    auto cur = driver->stream_cursor(*c);
    cur->execute("select seq, seq * 2 as twice from seq_1_to_2000000");
    EXPECT_EQ((*cur->description())[1].name, "twice");
    // The total is unknown while rows are still on their way, so row_count is -1 until the result
    // has been read through.
    EXPECT_EQ(cur->row_count(), -1);
    auto part = cur->fetch_many(10);
    ASSERT_EQ(part.size(), 10u);
    // Row 9 counted from 0 is seq 10, so its second column is 20.
    EXPECT_EQ(part[9][1].integer, 20);
    auto t0 = std::chrono::steady_clock::now();
    // True means that the connection was given up with the stream. The caller must open a new one,
    // as c2 below does.
    EXPECT_TRUE(driver->abandon_stream(*c, *cur));
    EXPECT_TRUE(c->closed());
    // The rest of the two million rows was not read (that takes seconds).
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    cur.reset();

    auto c2 = conn();
    auto all = driver->stream_cursor(*c2);
    all->execute("select seq from seq_1_to_2500");
    EXPECT_EQ(all->fetch_all().size(), 2500u);
    EXPECT_EQ(all->row_count(), 2500);
    all->close();
    // A query on the same connection would fail if rows of the stream were still pending, so its
    // answer proves that the stream was read and released.
    EXPECT_EQ(rows_of(*c2, "select 7")[0][0].integer, 7);
}

// Creating an existing database is an error, 1007, while dropping a missing one is silent. The
// second drop in a row checks the latter, on which SetUp depends.
TEST_F(MyDb, CreateDropExists) {
    std::string other = db + "_x";
    driver->drop_database(other);
    EXPECT_FALSE(driver->database_exists(other));
    driver->create_database(other);
    EXPECT_TRUE(driver->database_exists(other));
    EXPECT_EQ(code_of([&] { driver->create_database(other); }), "1007");
    driver->drop_database(other);
    driver->drop_database(other);
    EXPECT_FALSE(driver->database_exists(other));
}

// Follows one difficult login through the option file, a dump and a restore, then checks the case
// where the dump program is missing. The password and the database names contain characters that
// would break a file or a command line put together without quoting.
TEST_F(MyDb, OptionFileLoginAndDumpRestoreWithHostileNames) {
    // A login whose password holds a double quote and a backslash.
    const std::string odd_pw = "p\"w\\x'y #z";
    {
        auto c = driver->connect(DbChoice(qd::NO_DB));
        exec(*c, "drop user if exists 'qv_odd'@'%'");
        auto cur = c->cursor();
        // The password goes in as a parameter, so its quotes and backslash need no escaping by
        // hand in the SQL.
        cur->execute("create user 'qv_odd'@'%' identified by %s", {Value::of_text(odd_pw)});
        exec(*c, "grant all privileges on *.* to 'qv_odd'@'%'");
    }
    qd::ConnInfo oi = info;
    oi.username = "qv_odd";
    oi.password = odd_pw;
    qd::MysqlDriver odd(oi);
    // Inside the double quotes a quote becomes \" and a backslash becomes \\, so p"w\x'y #z is
    // written p\"w\\x'y #z. The quotes around it also keep the # from starting a comment.
    EXPECT_EQ(odd.option_file_text(),
              "[client]\nuser=\"qv_odd\"\npassword=\"p\\\"w\\\\x'y #z\"\nhost=" + info.host +
                  "\nport=" + std::to_string(info.port) + "\n");

    // Both names begin with a dash, so a client program would read them as options if they were
    // passed as plain arguments.
    std::string src = "-qv src=x", dst = "--qv-dst";
    driver->drop_database(src);
    driver->drop_database(dst);
    driver->create_database(src);
    driver->create_database(dst);
    {
        auto c = driver->connect(DbChoice(src));
        exec(*c, "create table t (x varchar(20))");
        exec(*c, "insert into t values ('dumped')");
        // The dump runs in a session of its own and sees the row because it is committed here.
        c->commit();
    }
    fs::path dir = fs::temp_directory_path() / ("qv_mydump_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::string out = (dir / "a.sql").string();
    quorvel::tools::ToolConfig tools;  // the programs on PATH
    auto cmd = quorvel::tools::dump_command(odd, src, out, tools);
    // The login travels in a temporary file that outlives dump_command. The caller has to delete
    // it once the program has ended.
    ASSERT_TRUE(cmd.option_file);
    struct stat st;
    ASSERT_EQ(::stat(cmd.option_file->c_str(), &st), 0);
    // The file holds the password in plain text, so it must be readable and writable by its owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    EXPECT_EQ(fs::path(*cmd.option_file).filename().string().rfind("quorvel_my_", 0), 0u);
    // The MySQL programs accept --defaults-file as their first option and reject it further back,
    // so it has to come directly after the program name.
    EXPECT_EQ(cmd.argv[1], "--defaults-file=" + *cmd.option_file);
    // Arguments are visible to other users in the process list, so the password must not occur in
    // any of them.
    for (auto& a : cmd.argv) EXPECT_EQ(a.find(odd_pw), std::string::npos);
    quorvel::core::RunOptions ro;
    ro.argv = cmd.argv;
    ro.capture_stderr = true;
    ro.timeout = std::chrono::seconds(60);
    auto r = quorvel::core::run(ro);
    // Removed before the assertion, which leaves the test on failure and would otherwise leave the
    // password file behind.
    fs::remove(*cmd.option_file);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(slurp(out).find("dumped"), std::string::npos);

    auto rc = quorvel::tools::restore_command(odd, dst, out, false, tools);
    quorvel::core::SpawnOptions so;
    so.argv = rc.argv;
    // The restore program takes no file name for the dump; the SQL reaches it on standard input.
    so.stdin_path = out;
    quorvel::core::Child child(so);
    auto status = child.wait(std::chrono::seconds(60));
    fs::remove(*rc.option_file);
    ASSERT_EQ(status, 0) << child.stderr_tail();
    {
        auto c = driver->connect(DbChoice(dst));
        // Finding the row in the second database shows that the dump was both written and read
        // back, which the exit codes alone would not.
        EXPECT_EQ(rows_of(*c, "select x from t")[0][0].text, "dumped");
    }
    driver->drop_database(src);
    driver->drop_database(dst);
    fs::remove_all(dir);

    // No dump program: DriverError naming mysqldump, and no option file left behind.
    quorvel::tools::ToolConfig none;
    // A search path with no existing folder makes the lookup fail whatever is installed on the
    // machine.
    none.path_env = "/nonexistent";
    // Option files go to the temporary folder; a private one shows what is left behind (other
    // processes share the common one).
    const fs::path own_tmp = fs::temp_directory_path() / ("qv_mytmp_" + std::to_string(::getpid()));
    fs::create_directories(own_tmp);
    const char* saved_tmpdir = std::getenv("TMPDIR");
    // The text is copied before setenv is called, because the pointer from getenv may no longer be
    // valid afterwards. From then on saved_tmpdir serves just to tell whether the variable was
    // set.
    const std::string saved = saved_tmpdir ? saved_tmpdir : "";
    ::setenv("TMPDIR", own_tmp.c_str(), 1);
    try {
        quorvel::tools::dump_command(odd, src, out, none);
        ADD_FAILURE() << "no DriverError";
    } catch (const qd::DriverError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Program 'mysqldump' not found.", 0), 0u);
    }
    // An unset variable has to become unset again and not empty, since later tests in this process
    // also ask for the temporary folder.
    if (saved_tmpdir)
        ::setenv("TMPDIR", saved.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    EXPECT_TRUE(fs::is_empty(own_tmp));
    fs::remove_all(own_tmp);
    auto c = driver->connect(DbChoice(qd::NO_DB));
    // A login belongs to the whole server, so dropping the test's database in TearDown would not
    // remove it.
    exec(*c, "drop user 'qv_odd'@'%'");
}

TEST_F(MyDb, RestoreRefusesShellCommandsInTheDump) {
    // A dump from outside that asks the client program to run a shell command here.
    fs::path dir = fs::temp_directory_path() / ("qv_myhostile_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::path marker = dir / "marker";
    fs::path dump = dir / "hostile.sql";
    // The \! line sits between two ordinary statements, so the client is already working through
    // the dump when it meets the command.
    std::ofstream(dump) << "create table t (x int);\n\\! touch " << marker.string()
                        << "\ninsert into t values (1);\n";
    quorvel::tools::ToolConfig tools;
    auto rc = quorvel::tools::restore_command(*driver, db, dump.string(), false, tools);
    quorvel::core::SpawnOptions so;
    so.argv = rc.argv;
    so.stdin_path = dump.string();
    quorvel::core::Child child(so);
    auto status = child.wait(std::chrono::seconds(60));
    fs::remove(*rc.option_file);
    // A non-zero status shows that the restore stopped at the command and did not skip it
    // silently. The missing marker file shows separately that the command had no effect.
    EXPECT_NE(status, 0);
    EXPECT_FALSE(fs::exists(marker)) << "the dump ran a shell command";
    fs::remove_all(dir);
}

// KILL QUERY has to travel over another connection because the first is busy with its statement. A
// login limited to a single connection makes that impossible, and cancel must report this as a
// DriverError.
TEST_F(MyDb, CancelNeedsASecondConnection) {
    {
        auto c = driver->connect(DbChoice(qd::NO_DB));
        exec(*c, "drop user if exists 'qv_one'@'%'");
        exec(*c, "create user 'qv_one'@'%' identified by 'one' with max_user_connections 1");
    }
    qd::ConnInfo oi = info;
    oi.username = "qv_one";
    oi.password = "one";
    auto d = qd::driver_for(oi);
    // This connection takes up the login's one slot, so it has to stay open until cancel has been
    // tried.
    auto only = d->connect();
    // The login may not open the connection that would carry KILL QUERY.
    try {
        d->cancel(*only);
        ADD_FAILURE() << "cancel opened a second connection";
    } catch (const qd::DriverError& e) {
        // 1226 is the server's error for a user who has exceeded a resource limit, here the number
        // of connections.
        EXPECT_EQ(std::string(e.what()).rfind("(1226) ", 0), 0u) << e.what();
    }
    only->close();
    auto c = driver->connect(DbChoice(qd::NO_DB));
    exec(*c, "drop user 'qv_one'@'%'");
}

// Cursors and connections may be destroyed in either order. A buffered cursor keeps its rows,
// whereas a streaming one depends on the connection and has to report its loss.
TEST_F(MyDb, CursorsOutlivingTheirConnectionFailCleanly) {
    auto c = conn();
    auto plain = c->cursor();
    plain->execute("select 1");
    auto stream = driver->stream_cursor(*c);
    c.reset();
    // The plain cursor had taken in its whole result at execute, so the row is still there after
    // the connection is gone.
    EXPECT_EQ(plain->fetch_one()->at(0).integer, 1);
    // 2006 is the client library's number for a lost server, so using the orphaned cursor gives an
    // ordinary error and does not touch freed memory.
    EXPECT_EQ(code_of([&] { stream->execute("select 2"); }), "2006");
    auto c2 = conn();
    auto open_stream = driver->stream_cursor(*c2);
    open_stream->execute("select seq from seq_1_to_100000");
    // Five of 100,000 rows are read, so the result is still open when its connection goes away.
    open_stream->fetch_many(5);
    c2.reset();  // the unbuffered result is freed without its connection
    open_stream.reset();
}

namespace {

// Every field of two values, the bits of floating-point numbers included (0.0 and -0.0 differ).
std::string value_diff(const Value& a, const Value& b) {
    // Copying the bytes into an integer gives an exact comparison: == would treat 0.0 and -0.0 as
    // equal and a NaN as different from itself.
    auto bits = [](double d) {
        std::uint64_t u;
        std::memcpy(&u, &d, sizeof u);
        return u;
    };
    if (a.kind != b.kind)
        return std::string("kind ") + qd::kind_name(a.kind) + " vs " + qd::kind_name(b.kind) +
               " (" + a.text + " / " + b.text + ")";
    if (a.integer != b.integer || a.uinteger != b.uinteger || a.boolean != b.boolean)
        return "integer " + std::to_string(a.integer) + " vs " + std::to_string(b.integer);
    if (bits(a.real) != bits(b.real)) {
        char s[80];
        // Seventeen significant digits are enough to tell any two doubles apart. The longest form
        // of one takes 24 characters, so both fit the buffer with room to spare.
        std::snprintf(s, sizeof s, "real %.17g vs %.17g", a.real, b.real);
        return s;
    }
    if (a.text != b.text) return "text '" + a.text + "' vs '" + b.text + "'";
    if (a.date.year != b.date.year || a.date.month != b.date.month || a.date.day != b.date.day ||
        a.time.hour != b.time.hour || a.time.minute != b.time.minute ||
        a.time.second != b.time.second || a.time.microsecond != b.time.microsecond ||
        a.time.offset_seconds != b.time.offset_seconds)
        return "date or time differ (" + a.text + ")";
    if (a.duration.days != b.duration.days || a.duration.microseconds != b.duration.microseconds)
        return "duration differs (" + a.text + ")";
    return "";
}

}  // namespace

// A long streamed read comes through the binary protocol; every cell must be the Value that
// the text protocol gives for it, or the exported bytes would change. Each statement is read
// through a plain cursor (text) and a streaming one (binary) and compared cell by cell.
TEST_F(MyDb, StreamedBinaryRowsEqualTheTextProtocol) {
    // The cleared sql_mode comes first because run_all keeps one session: it lets the inserts
    // store dates such as '0000-00-00' and '2024-00-15'. The rows hold the limits of each type,
    // values around zero, and a final row of nulls.
    run_all({
        "set session sql_mode = ''",
        "create table ints (ti tinyint, tu tinyint unsigned, si smallint, su smallint unsigned,"
        " mi mediumint, mu mediumint unsigned, i int, iu int unsigned, bi bigint,"
        " bu bigint unsigned, z int(6) zerofill, y year, bo boolean)",
        "insert into ints values (-128, 255, -32768, 65535, -8388608, 16777215, -2147483648,"
        " 4294967295, -9223372036854775808, 18446744073709551615, 42, 2155, true),"
        " (127, 0, 32767, 0, 8388607, 0, 2147483647, 0, 9223372036854775807,"
        " 9223372036854775808, 0, 0, false), (0, 1, -1, 1, -1, 1, -1, 1, -1,"
        " 9223372036854775807, 123456, 1901, null), (null, null, null, null, null, null, null,"
        " null, null, null, null, null, null)",
        "create table nums (d double, f float, dec2 decimal(12,2), dec30 decimal(65,30),"
        " fixed double(10,2))",
        "insert into nums values (0, 0, 0, 0, 0), (-0e0, -0e0, -0.00, -1e-30, 1.5),"
        " (1e-7, 0.1, 12.50, 12345678901234567890123456789012345.123456789012345678901234567890,"
        " 2.25), (1.1099999999999999, 16777217, -9999999999.99, 1e-30, -3),"
        " (1e300, 1.17549435e-38, 0.01, 0, 0), (5e-324, 3.40282e38, 1, 0, 0),"
        " (2.2250738585072014e-308, 7e-45, 1, 0, 0), (123456789012345678, 1234565, 1, 0, 0),"
        " (-1.5, 1234575, 1, 0, 0), (1e16, 0.000123456789, 1, 0, 0),"
        " (0.1 + 0.2, 1/3, 1, 0, 0), (-1.7976931348623157e308, -3.40282e38, 1, 0, 0),"
        " (null, null, null, null, null)",
        // Random floats and doubles over their whole range, stored and computed.
        "insert into nums (d, f) select rand(seq) * pow(10, cast(seq % 600 as signed) - 300),"
        " rand(seq + 7) * pow(10, cast(seq % 76 as signed) - 38) * if(seq % 2, 1, -1)"
        " from seq_1_to_20000",
        "create table times (dd date, dt datetime, dt3 datetime(3), dt6 datetime(6),"
        " ts timestamp null, ts6 timestamp(6) null, t time, t1 time(1), t6 time(6))",
        "insert into times values ('2024-02-29', '2024-03-05 14:07:09',"
        " '2024-03-05 14:07:09.120', '2024-03-05 14:07:09.000000', '1970-01-01 00:00:01',"
        " '2038-01-19 03:14:07.999999', '-838:59:59', '-00:00:00.5', '838:59:59.000000'),"
        " ('0000-00-00', '0000-00-00 00:00:00', '0000-00-00 00:00:00', '2024-00-00 00:00:00.01',"
        " '0000-00-00 00:00:00', '2024-01-01 00:00:00.5', '00:00:00', '100:00:00.1',"
        " '-838:59:59.000000'), ('1000-01-01', '9999-12-31 23:59:59', '9999-12-31 23:59:59.999',"
        " '9999-12-31 23:59:59.999999', null, null, '12:34:56', '-12:00:00', '-00:00:00.000001'),"
        " ('2024-00-15', '2024-01-00 10:00:00', null, '0001-01-01 00:00:00.000001', null, null,"
        " '99:59:59', '00:00:00.9', '12:34:56.789012'), (null, null, null, null, null, null, null,"
        " null, null)",
        "create table strs (c char(5), v varchar(20), lt text, mt mediumtext, bl blob,"
        " bn binary(4), vb varbinary(8), b1 bit(1), b64 bit(64), e enum('x', 'y'),"
        " st set('a', 'b', 'c'), j json, g geometry null, i6 inet6, u uuid)",
        "insert into strs values ('ab', 'héllo, \"q\"', repeat('long text ', 500),"
        " repeat('é', 100000), x'00ff10', 'ab', x'', b'1', b'1111111111111111111111111111111111"
        "111111111111111111111111111111', 'y', 'a,c', '{\"a\": [1, 2]}',"
        " ST_GeomFromText('POINT(1 2)'), '::1', '123e4567-e89b-12d3-a456-426614174000'),"
        " ('', '', '', '', '', x'00', x'00000000', b'0', b'0', 'x', '', '[]', null, null, null),"
        " (null, null, null, null, null, null, null, null, null, null, null, null, null, null,"
        " null)",
    });
    // Each statement is executed three times below and the results are compared, so it must give
    // the same answer on every run. A clock function such as now() would not fit here.
    struct Case {
        const char* sql;
        bool binary;  // whether the stream reads it through the binary protocol
    } cases[] = {
        {"select * from ints", true},
        {"select d, f, dec2, dec30 from nums", true},
        {"select * from times", true},
        {"select * from strs", true},
        // Computed columns: their types and decimals come from the expressions.
        {"select d * 2, f + 0, cast(d as float), sum(dec2), avg(dec2), count(*), null,"
         " 'héllo', -5, 1.5, 2e0, 18446744073709551615, cast(-1 as unsigned) from nums",
         true},
        {"select dt6 + interval 1 microsecond, cast(dt as time(2)), timediff(dt6, dt),"
         " maketime(-838, 59, 59), sec_to_time(-1.5), str_to_date('2024-01-02 03:04:05.678',"
         " '%Y-%m-%d %H:%i:%s.%f'), date(dt), year(dd), from_unixtime(1), t1 + 0 from times",
         true},
        {"select concat(v, e), hex(bl), st + 0, b64 + 0, j, json_extract(j, '$.a') from strs",
         true},
        {"with w as (select seq from seq_1_to_3) select seq, seq * 1.5 from w", true},
        // A fixed number of decimals on a double: the server rounds the text, so the text route.
        {"select fixed, d from nums", false},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.sql);
        auto c = conn();
        // The reference result, read in full through the text protocol before the stream takes
        // over the connection.
        auto text = rows_of(*c, cs.sql);
        // Run a second time just for its column description, and closed before the streaming
        // cursor starts on the same connection.
        auto plain = c->cursor();
        plain->execute(cs.sql);
        auto text_desc = *plain->description();
        plain->close();
        auto cur = driver->stream_cursor(*c);
        cur->execute(cs.sql);
        // Without this check a stream that quietly fell back to text would compare text with text,
        // and the test would pass without testing the binary route.
        EXPECT_EQ(qd::mysql_binary_result(*cur), cs.binary);
        auto desc = *cur->description();
        // Fatal, because the loop below uses one index for both lists.
        ASSERT_EQ(desc.size(), text_desc.size());
        for (size_t i = 0; i < desc.size(); ++i) {
            EXPECT_EQ(desc[i].name, text_desc[i].name);
            EXPECT_EQ(desc[i].kind, text_desc[i].kind) << desc[i].name;
            EXPECT_EQ(desc[i].type_code, text_desc[i].type_code) << desc[i].name;
        }
        auto streamed = cur->fetch_all();
        EXPECT_EQ(cur->row_count(), static_cast<int64_t>(text.size()));
        ASSERT_EQ(streamed.size(), text.size());
        int bad = 0;
        // Rows are paired by position, so both reads must deliver them in the same order. The
        // limit is tested once per row: after ten differing cells no further row is compared,
        // which keeps a general fault from printing thousands of messages.
        for (size_t r = 0; r < text.size() && bad < 10; ++r) {
            ASSERT_EQ(streamed[r].size(), text[r].size());
            for (size_t i = 0; i < text[r].size(); ++i) {
                std::string d = value_diff(text[r][i], streamed[r][i]);
                if (!d.empty()) {
                    ++bad;
                    ADD_FAILURE() << "row " << r << " column " << desc[i].name << ": " << d;
                }
            }
        }
        cur->close();
        EXPECT_EQ(rows_of(*c, "select 7")[0][0].integer, 7);  // the connection is free again
    }
}

// What the binary route must not change: statements it cannot run go the text way and fail
// with the server's own error; a short read stays text; failures while rows stream, and
// abandoning a stream, behave as on the text route.
TEST_F(MyDb, StreamedBinaryRouteFallsBackAndFailsLikeText) {
    // One connection serves all blocks of this test, so each has to leave it free for the next.
    // The last block closes it for good.
    auto c = conn();
    struct Case {
        const char* sql;
        const char* code;
    } failing[] = {
        {"select * from no_such_table", "1146"},
        {"select ?", "1064"},
        {"select 1 +", "1064"},
        {"select (select seq from seq_1_to_2)", "1242"},
    };
    for (const auto& f : failing) {
        SCOPED_TRACE(f.sql);
        auto cur = driver->stream_cursor(*c);
        // Execute and fetch share the call because an error such as 1242, a subquery with more
        // than one row, may appear in either step.
        EXPECT_EQ(code_of([&] {
                      cur->execute(f.sql);
                      cur->fetch_all();
                  }),
                  f.code);
        cur->close();
        EXPECT_EQ(rows_of(*c, "select 7")[0][0].integer, 7);
    }
    // Statements that return no result set, and SHOW, run as before.
    {
        // The same cursor runs both statements, so it must also be reusable after a statement that
        // left no result set.
        auto cur = driver->stream_cursor(*c);
        cur->execute("select 1 into @x");
        EXPECT_FALSE(cur->description());
        cur->execute("show variables like 'max_allowed_packet'");
        auto rows = cur->fetch_all();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][0].text, "max_allowed_packet");
    }
    // A caller that announces a row limit first (the editor's page) keeps to the text protocol.
    {
        auto cur = driver->stream_cursor(*c);
        // The announcement holds for the next execute and no longer: the first query below stays
        // with text, and the same query run again is binary.
        cur->read_ahead(1001);
        cur->execute("select seq from seq_1_to_5");
        EXPECT_FALSE(qd::mysql_binary_result(*cur));
        EXPECT_EQ(cur->fetch_all().size(), 5u);
        cur->execute("select seq from seq_1_to_5");
        EXPECT_TRUE(qd::mysql_binary_result(*cur));
        EXPECT_EQ(cur->fetch_all().size(), 5u);
    }
    // A time limit that strikes while rows stream.
    driver->apply_timeout(*c, 1);
    {
        auto cur = driver->stream_cursor(*c);
        // Execute has to succeed and the limit strikes later, during a fetch. The protocol check
        // sits inside the call because the result is open just then.
        EXPECT_EQ(
            code_of([&] {
                cur->execute("select a.seq, b.seq from seq_1_to_100000000 a, seq_1_to_1000 b");
                EXPECT_TRUE(qd::mysql_binary_result(*cur));
                // fetch_each returns the number of rows it handed over, so 0 would mean the end of
                // the result. The join is too large to get there within a second, so the loop is
                // left by the error.
                while (cur->fetch_each(2000, [](const qd::Row&) {}) > 0) {
                }
            }),
            "1969");
        cur->close();
    }
    // Zero lifts the limit. Otherwise the one second could strike in the next block and end the
    // stream before it is abandoned.
    driver->apply_timeout(*c, 0);
    // Abandoning a long binary stream drops the connection without reading the rest.
    {
        auto cur = driver->stream_cursor(*c);
        cur->execute("select seq, seq * 0.5e0, now(6) from seq_1_to_5000000");
        ASSERT_TRUE(qd::mysql_binary_result(*cur));
        EXPECT_EQ(cur->fetch_many(10).size(), 10u);
        // The clock starts after the first ten rows have arrived, so it measures the abandoning
        // alone and not the start of the query.
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_TRUE(driver->abandon_stream(*c, *cur));
        EXPECT_TRUE(c->closed());
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
        // Closing the cursor after its connection is gone must not raise an error.
        cur->close();
    }
}
