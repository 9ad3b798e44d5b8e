// MySQL driver pieces that need no server: table-text splitting, identifier quoting, the
// never-editable types and the option file text.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dbdrivers/mysql.h"

namespace qd = quorvel::dbdrivers;

TEST(MysqlText, SplitTableText) {
    using V = std::vector<std::string>;
    // Dots split only outside backticks: "a.b.c" gives three parts, while "`shop`.`us.ers`" gives
    // two. A doubled backtick inside quotes stands for one, and a bare "``" comes back as written
    // rather than as an empty name.
    struct {
        const char* text;
        V parts;
    } cases[] = {
        {"users", V{"users"}},
        {"shop.users", V{"shop", "users"}},
        {"`shop`.`us.ers`", V{"shop", "us.ers"}},
        {"`a``b`", V{"a`b"}},
        {"shop . users", V{"shop", "users"}},
        {" `my db` .`t` ", V{"my db", "t"}},
        {"a.b.c", V{"a", "b", "c"}},
        {"``", V{"``"}},
        {"", V{}},
    };
    for (auto& c : cases) EXPECT_EQ(qd::MysqlDriver::split_table_text(c.text), c.parts) << c.text;
}

TEST(MysqlText, QuotingAndTypes) {
    EXPECT_EQ(qd::quote_my_ident("a`b%c", false), "`a``b%c`");
    // With the flag set the percent sign is doubled as well as the backtick, so the result fits
    // text where % has a meaning of its own.
    EXPECT_EQ(qd::quote_my_ident("a`b%c", true), "`a``b%%c`");
    // The upper-case and capitalised names check that the lookup ignores case.
    for (const char* t : {"bit", "BLOB", "varbinary", "geometrycollection", "Point"}) {
        EXPECT_TRUE(qd::MysqlDriver::never_editable(t)) << t;
    }
    for (const char* t : {"json", "text", "enum", "set", "varchar", "bigint"}) {
        EXPECT_FALSE(qd::MysqlDriver::never_editable(t)) << t;
    }
    qd::TargetError e("mysql", "1969", 1969,
                      "Query execution was interrupted (max_statement_time exceeded)");
    // The number 1969 is put before the message in parentheses; the PostgreSQL error in
    // pg_decode_test.cpp has number 0 and gets no such prefix.
    EXPECT_EQ(qd::error_text(e),
              "(1969) Query execution was interrupted (max_statement_time exceeded)");
}

TEST(MysqlText, OptionFileEscapesAndKeepsLinesIntact) {
    qd::ConnInfo ci;
    ci.engine = "mysql";
    ci.host = "db.example";
    ci.port = 3307;
    ci.username = "app";
    ci.password = "a\"b\\c";
    EXPECT_EQ(qd::MysqlDriver(ci).option_file_text(),
              "[client]\nuser=\"app\"\npassword=\"a\\\"b\\\\c\"\nhost=db.example\nport=3307\n");
    // Line breaks in a value would start options of their own.
    ci.password = "x\nplugin-dir=/tmp";
    ci.host = "h\nssl=0";
    auto text = qd::MysqlDriver(ci).option_file_text();
    // Five line ends are the section line plus user, password, host and port, so neither value has
    // added a line.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
    EXPECT_NE(text.find("password=\"x\\nplugin-dir=/tmp\""), std::string::npos);
    ci.password.reset();
    // A password that is not set still yields its line, with an empty value.
    EXPECT_NE(qd::MysqlDriver(ci).option_file_text().find("password=\"\"\n"), std::string::npos);
}

TEST(ValueModel, FromJsonAndParamText) {
    using nlohmann::json;
    EXPECT_TRUE(qd::Value::from_json(json()).is_null());
    EXPECT_EQ(qd::Value::from_json(json(true)).kind, qd::Kind::Bool);
    EXPECT_EQ(qd::Value::from_json(json(-5)).integer, -5);
    // 2^64-1 does not fit a signed 64-bit integer, hence the separate UInt kind.
    auto big = qd::Value::from_json(json(18446744073709551615ULL));
    EXPECT_EQ(big.kind, qd::Kind::UInt);
    EXPECT_EQ(big.param_text(), "18446744073709551615");
    EXPECT_EQ(qd::Value::from_json(json(0.1)).param_text(), "0.1");
    EXPECT_EQ(qd::Value::from_json(json("x")).text, "x");
    EXPECT_EQ(qd::Value::from_json(json::parse("[1,\"a\"]")).kind, qd::Kind::Json);
    EXPECT_EQ(qd::Value::of_bool(false).param_text(), "false");
}
