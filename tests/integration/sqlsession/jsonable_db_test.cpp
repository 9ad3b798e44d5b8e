// The JSON form of values as each server really delivers them: one literal per row, selected
// through a tab, compared with the exact JSON text of the cell.
#include "fixture.h"

namespace quorvel::sqlsession::test {
namespace {

// Runs SQL expressions in a tab on a live server and compares the first cell of each answer with
// expected JSON text. Each test builds a list of expressions and hands it to check_literals, which
// sends one batch per entry. PostgreSQL entries run under a fixed time zone, while MariaDB entries
// may read columns of a one-row table made beforehand. The expected text is a JSON dump, so a
// string carries its own quotes: 1.5 without quotes is a number, "12.50" with them is a string.
struct Lit {
    std::string expr;
    std::string json;  // the cell, as JSON text
};

// The expression is pasted after "select ", so it may bring its own from clause, as "j from v"
// does. A failed ASSERT returns from this helper alone: the remaining entries are skipped, yet the
// calling test carries on.
void check_literals(Env& env, const std::string& setup, const std::vector<Lit>& lits) {
    for (const auto& l : lits) {
        Json r = env.run_sql("a", setup + "select " + l.expr);
        // Setup text can hold a statement with a result of its own, so the select's result is the
        // last one, not the first.
        const Json& res = r["results"].back();
        ASSERT_TRUE(res.contains("rows")) << l.expr << ": " << res.dump();
        EXPECT_EQ(res["rows"][0][0].dump(), l.json) << l.expr;
    }
}

std::string rep(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

class JsonableDbTest : public EngineTest {};
class JsonablePg : public JsonableDbTest {};
class JsonableMy : public JsonableDbTest {};

TEST_P(JsonablePg, PostgresqlValues) {
    // Integers stay numbers up to 2^53 = 9007199254740992 and are strings at 2^53 + 1. Binary
    // values print at most 32 bytes: 40 bytes give 32 hex pairs, an ellipsis and the full size,
    // while exactly 32 give no ellipsis. Intervals borrow a day to keep the time part
    // non-negative, so minus one hour reads as -1 day, 23:00:00.
    std::vector<Lit> lits = {
        {"null::int", "null"},
        {"true", "true"},
        {"42::int2", "42"},
        {"9007199254740992::int8", "9007199254740992"},
        {"-9007199254740992::int8", "-9007199254740992"},
        {"9007199254740993::int8", "\"9007199254740993\""},
        {"(-9223372036854775808)::int8", "\"-9223372036854775808\""},
        {"1.5::float8", "1.5"},
        {"0.1::float4", "0.1"},
        {"12.50::numeric(10,2)", "\"12.50\""},
        {"0.0000001::numeric", "\"1E-7\""},
        {"0.000001::numeric", "\"0.000001\""},
        {"-0.00::numeric", "\"0.00\""},
        {"123456789012345678901234567890::numeric", "\"123456789012345678901234567890\""},
        {"'NaN'::numeric", "\"NaN\""},
        {"'2024-03-05 14:07:09'::timestamp", "\"2024-03-05 14:07:09\""},
        {"'2024-03-05 14:07:09.000123'::timestamp", "\"2024-03-05 14:07:09.000123\""},
        {"'2024-03-05 07:07:09+00'::timestamptz", "\"2024-03-05 14:07:09+07:00\""},
        {"'2024-03-05 14:07:09.5-03:30'::timestamptz at time zone 'UTC'",
         "\"2024-03-05 17:37:09.500000\""},
        {"'infinity'::timestamp", "\"infinity\""},
        {"'2024-03-05'::date", "\"2024-03-05\""},
        {"'14:07:09.25'::time", "\"14:07:09.250000\""},
        {"'14:07:09-05:30'::timetz", "\"14:07:09-05:30\""},
        {"interval '-1 hour'", "\"-1 day, 23:00:00\""},
        {"interval '1 day 02:03:04.000005'", "\"1 day, 2:03:04.000005\""},
        {"interval '-3 days'", "\"-3 days, 0:00:00\""},
        {"interval '1 mon'", "\"30 days, 0:00:00\""},
        {"interval '0'", "\"0:00:00\""},
        {"decode(repeat('ab', 40), 'hex')", "\"\\\\x" + rep("ab", 32) + "\u2026 (40 bytes)\""},
        {"decode(repeat('0f', 32), 'hex')", "\"\\\\x" + rep("0f", 32) + " (32 bytes)\""},
        {"''::bytea", "\"\\\\x (0 bytes)\""},
        {"'A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11'::uuid",
         "\"a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11\""},
        {"'10.0.0.1'::inet", "\"10.0.0.1\""},
        {"'10.1.2.3/16'::inet", "\"10.1.2.3/16\""},
        {"'10.0.0.0/8'::cidr", "\"10.0.0.0/8\""},
        {"'2001:db8::1'::inet", "\"2001:db8::1\""},
        {"'{\"b\":1,\"a\":[1,2,{\"c\":\"é\"}]}'::json",
         "\"{\\\"b\\\": 1, \\\"a\\\": [1, 2, {\\\"c\\\": \\\"é\\\"}]}\""},
        {"'{\"b\":1,\"a\":2}'::jsonb", "\"{\\\"a\\\": 2, \\\"b\\\": 1}\""},
        {"'\"just text\"'::json", "\"just text\""},
        {"'5'::jsonb", "5"},
        {"array[1.5, 2]::numeric[]", "\"[\\\"1.5\\\", \\\"2\\\"]\""},
        {"array[1, 2, null]::int[]", "\"[1, 2, null]\""},
        {"'{{1,2},{3,4}}'::int[]", "\"[[1, 2], [3, 4]]\""},
        {"array['a', 'é', 'q\"']::text[]", "\"[\\\"a\\\", \\\"é\\\", \\\"q\\\\\\\"\\\"]\""},
        {"array[true, false]", "\"[true, false]\""},
        {"array['2024-03-05'::date]", "\"[\\\"2024-03-05\\\"]\""},
        {"'héllo'::text", "\"héllo\""},
        {"'[1,5)'::int4range", "\"[1,5)\""},
    };
    // The zone fixes the offset of timestamptz cells: 07:07:09+00 is shown seven hours ahead, as
    // 14:07:09+07:00. Without it the text would follow the session's default zone.
    check_literals(env, "set time zone 'Asia/Jakarta'; ", lits);
}

TEST_P(JsonableMy, MariadbValues) {
    // These column types are reached through a real table, which must exist before the entries
    // ending in "from v" run.
    env.exec(
        "create table v (j json, u uuid, i4 inet4, i6 inet6, b blob, lat varchar(10) character set "
        "latin1);"
        "insert into v values ('{\"b\":1,\"a\":[1,2]}', 'A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11', "
        "'10.0.0.1', "
        "'2001:db8::1', unhex(repeat('ab', 40)), 'caf\xC3\xA9')");
    // Only 32 pairs although the column holds 40 bytes: this is the part shown before the
    // ellipsis.
    std::string hex40 = rep("ab", 32);
    std::vector<Lit> lits = {
        {"null", "null"},
        {"true", "1"},
        {"cast(9007199254740992 as signed)", "9007199254740992"},
        {"cast(9007199254740993 as signed)", "\"9007199254740993\""},
        {"cast(18446744073709551615 as unsigned)", "\"18446744073709551615\""},
        {"1.5e0", "1.5"},
        {"cast(12.5 as decimal(10,2))", "\"12.50\""},
        {"cast(0.0000001 as decimal(10,8))", "\"1.0E-7\""},
        {"cast('2024-03-05 14:07:09' as datetime)", "\"2024-03-05 14:07:09\""},
        {"cast('2024-03-05 14:07:09.000123' as datetime(6))", "\"2024-03-05 14:07:09.000123\""},
        {"cast('2024-03-05' as date)", "\"2024-03-05\""},
        {"cast('-01:00:00' as time)", "\"-1 day, 23:00:00\""},
        {"cast('26:03:04.5' as time(1))", "\"1 day, 2:03:04.500000\""},
        {"cast('00:00:00' as time)", "\"0:00:00\""},
        {"j from v", "\"{\\\"b\\\": 1, \\\"a\\\": [1, 2]}\""},
        {"u from v", "\"a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11\""},
        {"i4 from v", "\"10.0.0.1\""},
        {"i6 from v", "\"2001:db8::1\""},
        {"b from v", "\"\\\\x" + hex40 + "\u2026 (40 bytes)\""},
        {"unhex('0102')", "\"\\\\x0102 (2 bytes)\""},
        {"'h\xC3\xA9llo'", "\"h\xC3\xA9llo\""},
        {"lat from v", "\"caf\xC3\xA9\""},
    };
    check_literals(env, "", lits);
    // Results sent unconverted: the latin1 byte of é is no UTF-8 and is replaced, not fatal.
    Json r = env.run_sql("a", "set character_set_results = NULL; select lat from v");
    const Json& cell = r["results"].back()["rows"][0][0];
    // EF BF BD is U+FFFD, the replacement character. A plain dump() throws on invalid UTF-8, so
    // this comparison also proves the cell was already repaired; the failure message dumps with
    // the replace handler so that it can print whatever r holds.
    EXPECT_EQ(cell.dump(), "\"caf\xEF\xBF\xBD\"")
        << r.dump(-1, ' ', false, Json::error_handler_t::replace);
}

INSTANTIATE_TEST_SUITE_P(Engines, JsonablePg, ::testing::Values(std::string("postgresql")),
                         engine_name);
INSTANTIATE_TEST_SUITE_P(Engines, JsonableMy, ::testing::Values(std::string("mysql")), engine_name);

}  // namespace
}  // namespace quorvel::sqlsession::test
