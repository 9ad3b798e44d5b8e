// XLSX cells written by the export writer, read back with openpyxl as an outside checker.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "sqlsession/export.h"

using namespace quorvel;
using dbdrivers::Kind;
using dbdrivers::Value;
namespace fs = std::filesystem;

namespace {

// Cells of sheet "result" as JSON: [type name, repr] per cell, row by row.
nlohmann::json read_back(const fs::path& file) {
    fs::path script = file.string() + ".py";
    std::ofstream(script) << R"(import sys, json, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
ws = wb["result"]
out = {"sheets": wb.sheetnames, "rows": []}
for row in ws.iter_rows(values_only=False):
    out["rows"].append([[type(c.value).__name__, str(c.value) if c.value is not None else None, c.number_format] for c in row])
print(json.dumps(out))
)";
    std::string cmd = std::string(PYTHON3) + " " + script.string() + " " + file.string() + " 2>&1";
    std::string text;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    pclose(p);
    auto j = nlohmann::json::parse(text, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << text;
    return j;
}

struct TempDir {
    fs::path path = fs::temp_directory_path() / ("xlsx_test_" + std::to_string(::getpid()));
    TempDir() { fs::create_directories(path); }
    ~TempDir() { fs::remove_all(path); }
};

}  // namespace

TEST(ExportXlsx, CellTypesAndConversions) {
    TempDir dir;
    fs::path file = dir.path / "out.xlsx";
    Value ts;
    ts.kind = Kind::Timestamp;
    ts.date = {2024, 3, 5};
    ts.time = {14, 7, 9, 0, 7 * 3600};
    Value date;
    date.kind = Kind::Date;
    date.date = {2023, 12, 31};
    Value old_date;
    old_date.kind = Kind::Date;
    old_date.date = {1850, 6, 1};
    Value tod;
    tod.kind = Kind::Time;
    tod.time = {8, 30, 15, 0, std::nullopt};
    Value uuid;
    uuid.kind = Kind::Uuid;
    uuid.text = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
    Value span;
    span.kind = Kind::Duration;
    span.duration = {-1, 23LL * 3600 * 1000000};
    Value json;
    json.kind = Kind::Json;
    json.text = R"({"k":[1,"\u00e9"]})";
    {
        sqlsession::XlsxWriter w(file, dir.path);
        w.header(
            {"int", "big", "float", "bool", "dec", "text", "ts", "date", "time", "other", "null"});
        w.row({Value::of_int(42), Value::of_int(9007199254740993LL), Value::of_float(2.5),
               Value::of_bool(true), Value::of_decimal("12.50"),
               Value::of_text(std::string(40000, 'x')), ts, date, tod, uuid, Value::null()});
        w.row({Value::of_int(-1), Value::of_decimal("NaN"), Value::of_float(std::nan("")),
               Value::of_bool(false), Value::of_decimal("-0.001"),
               Value::of_text("bad \xff utf8 \x01 ctl"), old_date, Value::null(), Value::null(),
               span, json});
        w.close();
    }
    auto j = read_back(file);
    ASSERT_EQ(j["sheets"], nlohmann::json::array({"result"}));
    auto& rows = j["rows"];
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0][0][1], "int");
    EXPECT_EQ(rows[0][10][1], "null");
    auto& a = rows[1];
    EXPECT_EQ(a[0][0], "int");
    EXPECT_EQ(a[0][1], "42");
    EXPECT_EQ(a[1][0], "int");  // a number cell; beyond 2^53 the format keeps 15-17 digits
    EXPECT_EQ(a[2][0], "float");
    EXPECT_EQ(a[2][1], "2.5");
    EXPECT_EQ(a[3][0], "bool");
    EXPECT_EQ(a[3][1], "True");
    EXPECT_EQ(a[4][0], "float");
    EXPECT_EQ(a[4][1], "12.5");
    EXPECT_EQ(a[5][0], "str");
    EXPECT_EQ(a[5][1].get<std::string>().size(), 32000u);
    EXPECT_EQ(a[6][0], "datetime");
    EXPECT_EQ(a[6][1], "2024-03-05 14:07:09");  // the clock reading, zone dropped
    EXPECT_EQ(a[7][0], "datetime");
    EXPECT_EQ(a[7][1], "2023-12-31 00:00:00");
    EXPECT_EQ(a[7][2], "yyyy-mm-dd");
    EXPECT_EQ(a[8][0], "time");
    EXPECT_EQ(a[8][1], "08:30:15");
    EXPECT_EQ(a[9][0], "str");
    EXPECT_EQ(a[9][1], "1b4e28ba-2fa1-11d2-883f-0016d3cca427");
    EXPECT_EQ(a[10][1], nullptr);
    auto& b = rows[2];
    EXPECT_EQ(b[1][0], "str");
    EXPECT_EQ(b[1][1], "NaN");
    EXPECT_EQ(b[2][1], "nan");
    EXPECT_EQ(b[3][1], "False");
    EXPECT_EQ(b[4][1], "-0.001");
    EXPECT_EQ(b[5][1], "bad \xEF\xBF\xBD utf8 \xEF\xBF\xBD ctl");
    EXPECT_EQ(b[6][0], "str");
    EXPECT_EQ(b[6][1], "1850-06-01");
    EXPECT_EQ(b[9][1], "-1 day, 23:00:00");
    EXPECT_EQ(b[10][1], "{\"k\": [1, \"\\u00e9\"]}"_json.dump() == ""
                            ? ""
                            : std::string("{\"k\": [1, \"") + "\xC3\xA9" + "\"]}");
}

TEST(ExportXlsx, TextTheFormatCannotHoldIsRefused) {
    // Only plain texts are cut; the text form of other values is written whole, and past the
    // format's limit the writer refuses it.
    TempDir dir;
    Value json;
    json.kind = Kind::Json;
    json.text = "[\"" + std::string(33000, 'j') + "\"]";
    sqlsession::XlsxWriter w(dir.path / "big.xlsx", dir.path);
    w.header({"doc"});
    EXPECT_THROW(w.row({json}), sqlsession::SqlError);
}
