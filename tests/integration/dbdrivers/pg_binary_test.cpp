// Binary-format decoding against the text route on a real server: every statement of a table of
// edge values runs once through the driver (text results, the text decoder) and once through
// libpq with binary results on a connection with the same session settings, and every cell must
// come out as the same value, field for field and bit for bit. The table covers every type the
// decoder calls safe.
#include "dbdrivers/pg_binary.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstring>
#include <memory>
#include <set>
#include <sstream>

#include "dbdrivers/pg_decode.h"
#include "testenv.h"

namespace qd = quorvel::dbdrivers;
namespace pg = quorvel::dbdrivers::pg;
using qd::Kind;
using qd::Value;

namespace {

// One type and the values to try: SQL expressions cast to the type, and optionally an
// expression in g over a series, for breadth.
struct TypeCase {
    // Pasted as it stands after "::" in SQL, both with the values and in "select null::", so it
    // must read as a type name there. A modifier such as (12,2) and the quotes of "char" belong in
    // the string.
    const char* type;
    // At least one entry is needed, because the first statement is always a VALUES list over
    // these. An entry must not come out as SQL null: the comparison stops at a null cell, so nulls
    // are tried only inside arrays.
    std::vector<std::string> values;
    // Null means the case has no second statement. The expression must be castable to the type,
    // and not null, for each of the 3000 values of g.
    const char* series = nullptr;  // expression in g, g from 1 to 3000
};

// Built on the first call and then shared by reference. Both tests walk this one list: the first
// expects each type in it to be called safe, the second expects each safe type to be in it, so a
// new safe type needs an entry here.
const std::vector<TypeCase>& cases() {
    static const std::vector<TypeCase> c = {
        {"bool", {"true", "false"}},
        {"int2", {"-32768", "32767", "0", "-1"}},
        {"int4", {"-2147483648", "2147483647", "0"}, "g * 104729 - 150000000"},
        {"int8", {"'-9223372036854775808'", "'9223372036854775807'", "0", "9007199254740993"}},
        {"oid", {"0", "1259", "4294967295"}},
        {"xid", {"'0'", "'4294967295'"}},
        {"xid8",
         {"'0'", "'9223372036854775807'", "'9223372036854775808'", "'18446744073709551615'"}},
        {"float8",
         {"'0'",
          "'-0'",
          "'NaN'",
          "-'NaN'::float8",
          "'Infinity'",
          "'-Infinity'",
          "'1.7976931348623157e308'",
          "'2.2250738585072014e-308'",
          "'2.225073858507201e-308'",
          "'4.9406564584124654e-324'",
          "'0.1'",
          "'-0.1'",
          "'1e16'",
          "'1e15'",
          "'1e-5'",
          "'1e-4'",
          "'123456789012345678'",
          "'3.141592653589793'",
          "'9.999999999999999e22'",
          "'5e-324'",
          "0.1::float8 + 0.2::float8"},
         "sin(g) * 10 ^ ((g % 600) - 300)"},
        {"float4",
         {"'0'",
          "'-0'",
          "'NaN'",
          "-'NaN'::float4",
          "'Infinity'",
          "'-Infinity'",
          "'3.4028235e38'",
          "'1.1754944e-38'",
          "'1.17549435e-38'",
          "'1e-45'",
          "'1.4e-45'",
          "'0.1'",
          "'-0.1'",
          "'16777216'",
          "'16777217'",
          "'1e10'",
          "'123456.789'",
          "'7.038531e-26'",
          "'0.3'",
          "'100'",
          "'1e-5'"},
         "sin(g) * 10 ^ ((g % 75) - 37)"},
        {"numeric",
         {"'0'",
          "'0.00'",
          "'-0.00'",
          "'NaN'",
          "'Infinity'",
          "'-Infinity'",
          "'1.000'",
          "'-123.4500'",
          "'0.0001'",
          "'0.00001'",
          "'1.10000'",
          "'10000'",
          "'9999.9999'",
          "'100000000'",
          "'-99999999'",
          "'12345678901234567890.123456789012345678901'",
          "'1e-1000'",
          "'1e1000'",
          "'-0.000000001'",
          "repeat('9', 200)::numeric + 0.5",
          "1::numeric / 3",
          "2::numeric ^ 0.5",
          "'12.50'::numeric(12,2)",
          "0.5::numeric(5,0)"},
         "(g::numeric ^ (g % 7)) / (g % 13 + 1) * 10::numeric ^ (g % 41 - 20)"},
        {"numeric(12,2)", {"'0'", "'-1.5'", "'9999999999.99'"}, "(g % 100000) * 1.25"},
        {"text",
         {"''", "'a'", "'Kota \u00e9 \u00fc \u65e5\u672c \U0001F600'", "E'tab\\there\\nline'",
          "repeat('x', 10000)", "'NULL'", "' spaced '", "'\\'", "'\"'"},
         "md5(g::text) || ' note, with comma'"},
        {"varchar", {"''", "'\u00e9'", "'abc'"}},
        {"varchar(3)", {"'abcdef'::varchar(3)"}},
        {"char(5)", {"'ab'", "''", "'\u00e9'"}},
        {"name", {"'pg_class'", "''", "repeat('n', 70)", "'\u00e9t\u00e9'"}},
        {"\"char\"",
         {"'a'", "''", "(-56)::int4::\"char\"", "(-1)::int4::\"char\"", "(-128)::int4::\"char\"",
          "'\\'", "127::int4::\"char\""}},
        {"bytea",
         {"''", "'\\x00'", "'\\x00ff00'", "decode(repeat('00ff', 100), 'hex')", "'abc'::bytea",
          "'\\x5c'"}},
        {"uuid",
         {"'00000000-0000-0000-0000-000000000000'", "'A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11'",
          "'ffffffff-ffff-ffff-ffff-ffffffffffff'"},
         "md5(g::text)::uuid"},
        {"json",
         {"'{\"a\": 1,  \"b\":[1,2]}'", "'\"\u00e9\"'", "'null'", "'[]'", "'  3  '",
          "'\"\\u00e9\"'"}},
        {"jsonb",
         {"'{\"b\": 1, \"a\": [1, 2.50, \"x\"]}'", "'\"\\u00e9\"'", "'\"\u00e9\"'", "'1e3'", "'{}'",
          "'null'", "'[1,  2]'"}},
        {"date",
         {"'2000-01-01'", "'1999-12-31'", "'1970-01-01'", "'2000-02-29'", "'2024-02-29'",
          "'1900-02-28'", "'1900-03-01'", "'2100-03-01'", "'0001-01-01'", "'9999-12-31'",
          "'10000-01-01'", "'5874897-12-31'", "'0001-12-31 BC'", "'0001-01-01 BC'",
          "'4713-11-24 BC'", "'0044-03-15 BC'", "'0005-02-29 BC'", "'infinity'", "'-infinity'"},
         "date '1600-01-01' + g * 97"},
        {"timestamp",
         {"'2000-01-01 00:00:00'", "'1999-12-31 23:59:59.999999'", "'1970-01-01 00:00:00'",
          "'2024-02-29 12:34:56.5'", "'2024-02-29 12:34:56.000001'", "'2024-02-29 12:34:56.12'",
          "'2000-03-01 00:00:00.010'", "'0001-01-01 00:00:00'", "'9999-12-31 23:59:59.999999'",
          "'10000-01-01 00:00:00'", "'294276-12-31 23:59:59.999999'", "'4713-11-24 00:00:00 BC'",
          "'0001-12-31 23:59:59.5 BC'", "'infinity'", "'-infinity'"},
         "timestamp '1900-01-01' + g * interval '7 days 3 hours 17 minutes 0.123457 seconds'"},
        // Under the session's time zone UTC (set below).
        {"timestamptz",
         {"'2024-03-05 14:07:09+07:00'", "'2000-01-01 00:00:00+00'", "'1970-01-01 00:00:00.5-01'",
          "'1850-06-01 12:00:00'", "'0001-01-01 00:00:00+00'", "'9999-12-31 23:59:59.999999+00'",
          "'9999-12-31 23:59:59-05'", "'0044-03-15 12:00:00 BC'", "'infinity'", "'-infinity'"},
         "timestamptz '1900-01-01 00:00:00+00' + g * interval '9 days 1 hour 0.654321 seconds'"},
        {"timestamp(3)",
         {"'2024-01-01 00:00:00.1239'"},
         "timestamp '2024-01-01 00:00:00.123456' + g * interval '1 millisecond'"},
        {"time",
         {"'00:00:00'", "'23:59:59.999999'", "'24:00:00'", "'12:00:00.5'", "'00:00:00.000001'",
          "'13:14:15.120'"},
         "time '00:00' + g * interval '17.123 seconds'"},
        {"timetz",
         {"'00:00:00+00'", "'12:34:56.789+05:30'", "'23:59:59.999999-15:59:59'", "'24:00:00+00'",
          "'24:00:00-01'", "'12:00:00-00:00:01'", "'01:02:03+15:59'", "'01:02:03.5-03:30'",
          "'07:00:00+00:00:30'"}},
        {"inet",
         {"'10.0.0.1'",
          "'10.0.0.1/8'",
          "'0.0.0.0/0'",
          "'255.255.255.255'",
          "'192.168.1.0/24'",
          "'::'",
          "'::1'",
          "'::2'",
          "'::1/128'",
          "'::ffff:1.2.3.4'",
          "'::1.2.3.4'",
          "'::ffff:0:0'",
          "'::fffe:1.2.3.4'",
          "'0:0:0:0:0:1:0:0'",
          "'1::'",
          "'1:0:0:1::'",
          "'1:0:0:2:0:0:0:3'",
          "'1:0:2:0:3:0:4:0'",
          "'1:0:0:2:3:0:0:4'",
          "'fe80::1/64'",
          "'FE80::ABCD:0:0:1'",
          "'2001:db8::/32'",
          "'::/0'"},
         // Every pattern of zero groups.
         "array_to_string(array(select case when (g >> k) & 1 = 1 then '0' else "
         "to_hex((g * (k + 1) * 40503) % 65536) end from generate_series(0, 7) k), ':')::inet"},
        {"cidr",
         {"'10.0.0.0/8'", "'10.1.2.3/32'", "'0.0.0.0/0'", "'192.168.1'", "'::/0'", "'::1/128'",
          "'2001:db8::/32'", "'::ffff:1.2.3.0/120'"},
         "('10.' || (g % 256) || '.' || (g / 256 % 256) || '.0/24')::cidr"},
        {"macaddr", {"'08:00:2B:01:02:03'", "'00:00:00:00:00:00'", "'ff-ff-ff-ff-ff-ff'"}},
        {"macaddr8", {"'08:00:2b:01:02:03:04:05'", "'08002b010203'"}},
        {"tid", {"'(0,1)'", "'(4294967295,65535)'", "'(12,0)'"}},
        {"bit(10)", {"B'1010000001'", "B'0000000000'"}},
        {"varbit", {"B''", "B'1'", "B'10100000011'", "B'11111111'"}},
        // Arrays, of every element type the text decoder reads as an array.
        {"int4[]",
         {"'{}'", "'{1,NULL,-2147483648}'", "'{{1,2},{3,4}}'", "'[0:1]={7,8}'", "'{{{1}},{{2}}}'",
          "'[-2:-1][3:4]={{1,2},{3,4}}'"}},
        {"text[]",
         {"'{\"\",NULL,\"NULL\",\"null\",\"a b\",\"q\\\"uote\",\"back\\\\slash\",\u00e9}'",
          "array['x,y', '{z}', ' ', E'\\t']", "'{{a,b},{c,d}}'"}},
        {"bool[]", {"'{t,f,NULL}'"}},
        {"int2[]", {"'{-32768,32767}'"}},
        {"int8[]", {"'{-9223372036854775808,9223372036854775807,NULL}'"}},
        {"oid[]", {"'{0,4294967295}'"}},
        {"float8[]", {"'{NaN,-0,1e-300,-Infinity,0.1}'"}},
        {"float4[]", {"'{NaN,-0,1e-45,0.1,3.4028235e38}'"}},
        {"numeric[]", {"'{1.50,NaN,-0.001,0.00,Infinity}'", "'{}'"}},
        {"varchar[]", {"'{a,\"b c\",\u00e9}'"}},
        {"char(2)[]", {"'{a,bb,\"\"}'"}},
        {"name[]", {"'{pg_class,\"\"}'"}},
        {"\"char\"[]", {"array['a'::\"char\", ''::\"char\", (-56)::int4::\"char\", '\\']"}},
        {"bytea[]", {"array['\\x00ff'::bytea, null, '', '\\x5c22']"}},
        {"uuid[]", {"'{A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11,NULL}'"}},
        {"json[]", {"array['{\"a\": [1, 2]}'::json, 'null', '\"x,y\"']"}},
        {"jsonb[]", {"array['{\"a\": [1, 2]}'::jsonb, 'null', '\"x,y\"']"}},
        {"date[]", {"'{2024-02-29,infinity,-infinity,\"0044-03-15 BC\",10000-01-01,NULL}'"}},
        {"timestamp[]", {"'{\"2024-01-01 00:00:00.5\",infinity,\"0001-01-01 00:00:00 BC\",NULL}'"}},
        {"timestamptz[]", {"'{\"2024-01-01 00:00:00.5+02\",infinity,NULL}'"}},
        {"time[]", {"'{00:00:00.25,24:00:00}'"}},
        {"macaddr[]", {"'{08:00:2b:01:02:03,NULL}'"}},
        {"inet[]", {"'{10.0.0.1/8,::1,NULL,::ffff:1.2.3.4}'"}},
        {"cidr[]", {"'{10.0.0.0/8,2001:db8::/32}'"}},
        {"timetz[]", {"'{00:00:00.25+01,24:00:00-05:30}'"}},
    };
    return c;
}

// The statements for one case: the listed values, then the series.
std::vector<std::string> statements(const TypeCase& c) {
    std::vector<std::string> out;
    // All listed values travel in one statement, one row each, so a row number in a failure
    // message is the zero-based position in the case's list.
    std::string sql = "select v from (values ";
    for (size_t i = 0; i < c.values.size(); ++i) {
        if (i) sql += ", ";
        // The inner parentheses matter because "::" binds tighter than a minus sign: -32768::int2
        // would cast 32768 first and overflow, while (-32768)::int2 is in range. They also let an
        // entry carry its own cast, as 0.5::numeric(5,0) does.
        sql += "((" + c.values[i] + ")::" + c.type + ")";
    }
    out.push_back(sql + ") t(v)");
    // Breadth beyond the hand-picked edges. For int4 the expression runs from -149895271 at g = 1
    // to 164187000 at g = 3000, so both signs are covered.
    if (c.series) {
        // The two routes run the statement separately and are compared by row position, so the
        // order by g is what guarantees that row i means the same g in both.
        out.push_back(std::string("select (") + c.series + ")::" + c.type +
                      " from generate_series(1, 3000) g order by g");
    }
    return out;
}

// Differences between two values, field by field (floating point by its bits); empty when the
// values are the same.
std::string diff(const Value& a, const Value& b) {
    std::ostringstream d;
    // With different kinds the remaining fields are not worth comparing, so the kinds and both
    // texts are reported and the rest is skipped.
    if (a.kind != b.kind) {
        d << "kind " << qd::kind_name(a.kind) << " vs " << qd::kind_name(b.kind) << " (text '"
          << a.text << "' vs '" << b.text << "')";
        return d.str();
    }
    // From here on the fields are compared whatever the kind is. A field that the kind does not
    // use must match too, which exposes a value left behind by an earlier row when a cell is
    // reused.
    if (a.boolean != b.boolean) d << " boolean";
    if (a.integer != b.integer) d << " integer " << a.integer << " vs " << b.integer;
    if (a.uinteger != b.uinteger) d << " uinteger";
    // Comparing with == would be wrong both ways: NaN never equals itself, and -0 equals 0. The
    // bytes tell -0 from 0 and accept two NaNs only when their bits agree.
    if (std::memcmp(&a.real, &b.real, sizeof a.real) != 0) {
        // Seventeen significant digits are enough to tell any two different finite doubles apart,
        // so a difference in the last bit shows in the message.
        d.precision(17);
        d << " real " << a.real << " vs " << b.real;
    }
    if (a.text != b.text) d << " text '" << a.text << "' vs '" << b.text << "'";
    if (a.date.year != b.date.year || a.date.month != b.date.month || a.date.day != b.date.day) {
        d << " date";
    }
    if (a.time.hour != b.time.hour || a.time.minute != b.time.minute ||
        a.time.second != b.time.second || a.time.microsecond != b.time.microsecond ||
        a.time.offset_seconds != b.time.offset_seconds) {
        d << " time";
    }
    if (a.duration.days != b.duration.days || a.duration.microseconds != b.duration.microseconds) {
        d << " duration";
    }
    // Checked apart from the items, since two empty arrays with different element kinds have no
    // items that could reveal the difference.
    if (a.element != b.element) d << " element";
    // The sizes come first because the loop below indexes both lists by the length of the first
    // one.
    if (a.items.size() != b.items.size()) {
        d << " items " << a.items.size() << " vs " << b.items.size();
    } else {
        // Nested arrays are values whose items are arrays, so the recursion follows each
        // dimension. If {{1,2},{3,4}} came back with 9 in place of 3, the message would read "item
        // 1: [ item 0: [ integer 3 vs 9]]".
        for (size_t i = 0; i < a.items.size(); ++i) {
            std::string sub = diff(a.items[i], b.items[i]);
            if (!sub.empty()) d << " item " << i << ": [" << sub << "]";
        }
    }
    return d.str();
}

// libpq wants PQfinish even for a connection attempt that failed, so the handle is owned from the
// moment it is created and the error path needs no cleanup of its own.
struct PgConnCloser {
    void operator()(PGconn* c) const { PQfinish(c); }
};
// Clearing a result also frees the cell memory that PQgetvalue points into, so those pointers must
// not outlive the RawResult.
struct PgResultClearer {
    void operator()(PGresult* r) const { PQclear(r); }
};
using RawConn = std::unique_ptr<PGconn, PgConnCloser>;
using RawResult = std::unique_ptr<PGresult, PgResultClearer>;

// A bare libpq connection with the session settings the driver pins.
RawConn raw_connect(const qd::ConnInfo& ci) {
    // This string and the password are named locals because the parameter array holds bare
    // pointers into them, which must stay valid until the connect call returns.
    const std::string port = std::to_string(ci.port);
    // libpq treats an empty parameter like one that was not given, so a missing password falls
    // back to its own defaults.
    const std::string password = ci.password.value_or("");
    // The keys and values are parallel arrays matched by index, and libpq stops at the null key.
    // Adding a setting means adding an entry at the same position in both.
    const char* keys[] = {"host",    "port", "user", "password", "dbname", "client_encoding",
                          "options", nullptr};
    // These settings have to agree with those of the driver's connection. The test compares them
    // on both connections before any cell, so a drift shows up there and not as puzzling cell
    // differences.
    const char* vals[] = {ci.host.c_str(),
                          port.c_str(),
                          ci.username.c_str(),
                          password.c_str(),
                          "postgres",
                          "UTF8",
                          "-c DateStyle=ISO,MDY -c IntervalStyle=postgres -c bytea_output=hex "
                          "-c extra_float_digits=3",
                          nullptr};
    RawConn c(PQconnectdbParams(keys, vals, 0));
    // PQstatus also answers CONNECTION_BAD for a null pointer, so this one check covers a failed
    // allocation as well as a failed connection.
    if (PQstatus(c.get()) != CONNECTION_OK) {
        ADD_FAILURE() << PQerrorMessage(c.get());
        // ADD_FAILURE records the failure but does not leave the function. The null return is what
        // lets the callers stop at their ASSERT_TRUE(raw).
        return nullptr;
    }
    return c;
}

// PQexec returns text for an ordinary query, so PQexecParams is used even though there are no
// parameters; its last argument, 1, asks for binary format in every column.
RawResult binary_result(PGconn* c, const std::string& sql) {
    RawResult r(PQexecParams(c, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1));
    // An ASSERT cannot be used in a function that returns a value. After a failure here the result
    // has no rows, and the caller's row count check ends the test.
    EXPECT_EQ(PQresultStatus(r.get()), PGRES_TUPLES_OK) << sql << ": " << PQerrorMessage(c);
    return r;
}

}  // namespace

// For each statement the driver's text rows are fetched whole, then the same SQL is run over libpq
// and its cells are decoded twice: once by type OID and once by a decoder looked up for the
// column. Both results must equal the text row at the same position.
TEST(PgBinary, EveryCellMatchesTheTextRoute) {
    QV_REQUIRE_SERVER(info, "PG", "postgresql");
    auto driver = qd::driver_for(info);
    auto text_conn = driver->connect(qd::DbChoice("postgres"));
    RawConn raw = raw_connect(info);
    ASSERT_TRUE(raw);
    const int version = PQserverVersion(raw.get());
    // SET inside a transaction is undone by a rollback, so this connection must not be rolled back
    // before the last statement has been compared.
    qd::testenv::exec(*text_conn, "set time zone 'UTC'");
    // The temporary clears the result at once. Whether the SET took effect shows in the comparison
    // of settings below, which includes TimeZone.
    RawResult(PQexec(raw.get(), "set time zone 'UTC'"));
    // The server reports this parameter to the client whenever it changes, so it has to be read
    // after the SET to give the new zone.
    const std::string zone = PQparameterStatus(raw.get(), "TimeZone");

    // Both routes run under the same session settings.
    const std::string settings =
        "select current_setting('DateStyle'), current_setting('IntervalStyle'), "
        "current_setting('bytea_output'), current_setting('extra_float_digits'), "
        "current_setting('client_encoding'), current_setting('integer_datetimes'), "
        "current_setting('TimeZone')";
    {
        auto rows = qd::testenv::rows_of(*text_conn, settings);
        RawResult r(PQexec(raw.get(), settings.c_str()));
        // Guards the use of rows[0] in the loop below.
        ASSERT_EQ(rows.size(), 1u);
        for (int c = 0; c < PQnfields(r.get()); ++c) {
            // integer_datetimes is among the settings because it decides how timestamps are laid
            // out in binary; the others shape the text forms or the encoding.
            EXPECT_EQ(rows[0][c].text, PQgetvalue(r.get(), 0, c)) << "setting " << c;
        }
    }

    size_t cells = 0;
    for (const auto& tc : cases()) {
        for (const auto& sql : statements(tc)) {
            SCOPED_TRACE(sql.substr(0, 300));
            auto cur = text_conn->cursor();
            cur->execute(sql);
            const std::vector<qd::Row> text_rows = cur->fetch_all();
            RawResult bin = binary_result(raw.get(), sql);
            // An ASSERT and not an EXPECT, since text_rows is indexed below by the row numbers of
            // the binary result.
            ASSERT_EQ(static_cast<size_t>(PQntuples(bin.get())), text_rows.size());
            ASSERT_EQ(PQnfields(bin.get()), 1);
            // The OID does not carry a type modifier: numeric and numeric(12,2) arrive here with
            // the same number and therefore use the same decoder.
            const uint32_t oid = PQftype(bin.get(), 0);
            EXPECT_TRUE(pg::binary_safe(oid, version, zone)) << tc.type << " (" << oid << ")";
            const pg::BinaryDecoder col = pg::binary_decoder_for(oid);
            // Both values live outside the row loop so that storage is reused. by_oid is handed
            // back uncleared, so decoding by OID has to replace whatever the previous row left in
            // it.
            Value by_oid, by_column;
            int shown = 0;
            for (int i = 0; i < PQntuples(bin.get()); ++i) {
                // For a null, PQgetvalue gives an empty string, which would be taken for an empty
                // value, so nulls are kept out of this comparison.
                ASSERT_FALSE(PQgetisnull(bin.get(), i, 0));
                const char* data = PQgetvalue(bin.get(), i, 0);
                // Binary cells can contain zero bytes, so the length must come from libpq: the
                // bytea \x00ff00 is three bytes long, but measured as a C string it would be
                // empty.
                const int len = PQgetlength(bin.get(), i, 0);
                pg::decode_binary(oid, data, len, by_oid);
                // The column decoder fills one value cleared from row to row, as a cursor's
                // reused row is.
                by_column.clear();
                pg::decode_binary(col, data, len, by_column);
                const Value& want = text_rows[static_cast<size_t>(i)][0];
                std::string d1 = diff(want, by_oid), d2 = diff(want, by_column);
                // The counter moves only when a cell differs, because && stops before it
                // otherwise. At most five differences are printed per statement, while the
                // remaining rows are still decoded and counted.
                if ((!d1.empty() || !d2.empty()) && shown++ < 5) {
                    ADD_FAILURE() << tc.type << " row " << i << ": text route '" << want.text
                                  << "' (" << qd::kind_name(want.kind) << "):" << d1
                                  << (d1 != d2 ? " / column decoder:" + d2 : "");
                }
                ++cells;
            }
        }
    }
    // Keeps the test from passing on almost no data. The fourteen cases with a series give 42000
    // cells by themselves, so a total under the bound means that most of the table did not run.
    EXPECT_GT(cells, 10000u);
}

// Every type the decoder calls safe is among the table's types, on this server and on every
// server version, in a session in UTC; and what must stay in text format does.
TEST(PgBinary, TheTableCoversEverySafeType) {
    QV_REQUIRE_SERVER(info, "PG", "postgresql");
    RawConn raw = raw_connect(info);
    ASSERT_TRUE(raw);
    const int version = PQserverVersion(raw.get());
    std::set<uint32_t> tried;
    for (const auto& tc : cases()) {
        // Casting null yields a column of the wanted type without needing a valid value for it, so
        // the same query serves every entry.
        const std::string sql = std::string("select null::") + tc.type;
        RawResult r(PQexec(raw.get(), sql.c_str()));
        ASSERT_EQ(PQresultStatus(r.get()), PGRES_TUPLES_OK) << sql;
        tried.insert(PQftype(r.get(), 0));
    }
    // This brings in the types the server really has, including array types and any with high OIDs
    // that the fixed range below does not reach.
    RawResult types(PQexec(raw.get(), "select oid from pg_type"));
    ASSERT_EQ(PQresultStatus(types.get()), PGRES_TUPLES_OK);
    std::set<uint32_t> oids;
    for (int i = 0; i < PQntuples(types.get()); ++i) {
        oids.insert(static_cast<uint32_t>(std::stoul(PQgetvalue(types.get(), i, 0))));
    }
    // The low numbers are tried even where this server has no such type, so an OID called safe by
    // mistake, or one that exists only on other server versions, is noticed too.
    for (uint32_t oid = 0; oid < 20000; ++oid) oids.insert(oid);
    for (uint32_t oid : oids) {
        // The three forms of binary_safe must nest: what is safe with no version given stays safe
        // for this version, and what is safe for this version stays safe once a UTC zone is named.
        // Knowing more about the session may only add types.
        if (pg::binary_safe(oid)) {
            EXPECT_TRUE(pg::binary_safe(oid, version)) << oid;
        }
        if (pg::binary_safe(oid, version)) {
            EXPECT_TRUE(pg::binary_safe(oid, version, "Etc/UTC")) << oid;
        }
        // The widest of the three forms decides what the table must cover; this is where
        // timestamptz, refused without a zone, comes in.
        if (!pg::binary_safe(oid, version, "UTC")) continue;
        EXPECT_TRUE(tried.count(oid))
            << "safe type " << pg::type_name(oid) << " (" << oid << ") is not in the table";
    }
    // Asks the server for the number, so the lists below can use type names. EXPECT is used
    // because the lambda returns a value.
    auto oid_of = [&](const std::string& type) -> uint32_t {
        RawResult r(PQexec(raw.get(), ("select null::" + type).c_str()));
        EXPECT_EQ(PQresultStatus(r.get()), PGRES_TUPLES_OK) << type;
        return PQftype(r.get(), 0);
    };
    // Zone- and style-dependent types, and types without a fixed OID.
    for (const char* t : {"timestamptz", "interval", "money", "bit[]", "xml", "regclass",
                          "timestamptz[]", "interval[]", "int4range", "point", "xid[]"}) {
        // No zone is passed here, so timestamptz and its array must be refused: without knowing
        // the session's zone their text form cannot be reproduced.
        EXPECT_FALSE(pg::binary_safe(oid_of(t), version)) << t;
    }
    // Near misses matter as much as real zones: UTC+1 starts with UTC but is an hour away from it,
    // and an empty name says nothing about the zone.
    for (const char* zone : {"", "Europe/Berlin", "Asia/Jakarta", "UTC+1", "localtime"}) {
        EXPECT_FALSE(pg::binary_safe(oid_of("timestamptz"), version, zone)) << zone;
        EXPECT_FALSE(pg::binary_safe(oid_of("timestamptz[]"), version, zone)) << zone;
    }
    // The versions before a type's text form settled.
    EXPECT_FALSE(pg::binary_safe(oid_of("real"), 110022));
    // The version argument follows the PQserverVersion scheme, so 140010 means 14.10. Only the OID
    // comes from the live server, which lets the rule for older versions be checked without
    // running one.
    EXPECT_FALSE(pg::binary_safe(oid_of("\"char\"[]"), 140010));
}
