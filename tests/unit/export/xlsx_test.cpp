// XLSX cells written by the export writer, read back with openpyxl as an outside checker, and the
// zip archive around them checked with Python's zipfile and 7z.
#include <gtest/gtest.h>

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "sqlsession/export.h"
#include "values.h"

using namespace quorvel;
using dbdrivers::Kind;
using dbdrivers::Value;
using export_test::temporal;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The error stream is folded into the output, so a Python traceback ends up in the text that the
// caller can print.
std::string shell(const std::string& cmd) {
    std::string text;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    pclose(p);
    return text;
}

// Runs `program` with the workbook's path as its first argument and parses what it prints as JSON.
// The script is written next to the workbook, so it goes away with the test's directory.
json run_python(const fs::path& file, const std::string& program) {
    fs::path script = file.string() + ".py";
    // The unnamed stream is closed at the end of this statement, so the script is complete on disk
    // before Python opens it.
    std::ofstream(script) << program;
    std::string text = shell(std::string(PYTHON3) + " " + script.string() + " " + file.string());
    // Parsing without exceptions lets the check below show the script's raw output when that is
    // not JSON.
    auto j = json::parse(text, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << text;
    return j;
}

// Cells of sheet "result" as JSON: [type name, repr] per cell, row by row.
json read_back(const fs::path& file) {
    // The values here are given by str(), so a text has no quotes around it, and each cell carries
    // its number format as a third item.
    return run_python(file, R"(import sys, json, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
ws = wb["result"]
out = {"sheets": wb.sheetnames, "rows": []}
for row in ws.iter_rows(values_only=False):
    out["rows"].append([[type(c.value).__name__, str(c.value) if c.value is not None else None, c.number_format] for c in row])
print(json.dumps(out))
)");
}

// The workbook as openpyxl reads it in both its modes: "dims" (dimensions, rows, columns) and
// "rows" ([type, repr, number format] per cell) from the normal mode, "ro_dims" and "ro" ([type,
// repr] per value) from the read-only mode, which sizes rows by the sheet's dimension element.
json dump(const fs::path& file) {
    // The values are given by repr(), which tells the text 'nan' from a number. The workbook is
    // loaded a second time because openpyxl chooses the read-only mode on loading.
    return run_python(file, R"(import sys, json, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
ws = wb["result"]
out = {"sheets": wb.sheetnames, "dims": [ws.dimensions, ws.max_row, ws.max_column]}
out["rows"] = [[[type(c.value).__name__, None if c.value is None else repr(c.value), c.number_format] for c in row] for row in ws.iter_rows()]
wb = openpyxl.load_workbook(sys.argv[1], read_only=True)
ws = wb["result"]
out["ro_dims"] = [ws.max_row, ws.max_column]
out["ro"] = [[[type(v).__name__, None if v is None else repr(v)] for v in row] for row in ws.iter_rows(values_only=True)]
print(json.dumps(out))
)");
}

// Python's zipfile view of the archive: entry names, sizes, CRCs checked by testzip, and whether
// the end records are the zip64 ones.
json zip_check(const fs::path& file) {
    // testzip() gives None, so null in the JSON, when each entry's CRC matches. "zip64_extra" is
    // true for an entry with any extra field, whatever that field holds.
    return run_python(file, R"(import sys, json, zipfile
z = zipfile.ZipFile(sys.argv[1])
data = open(sys.argv[1], "rb").read()
print(json.dumps({"bad": z.testzip(), "names": z.namelist(),
                  "sizes": [i.file_size for i in z.infolist()],
                  "zip64_end": data.rfind(b"PK\x06\x06") >= 0,
                  "zip64_extra": [i.extra.hex() != "" for i in z.infolist()]}))
)");
}

bool seven_zip_ok(const fs::path& file) {
    std::string out = shell("7z t -bd " + file.string());
    return out.find("Everything is Ok") != std::string::npos;
}

// The process id in the name keeps test processes that run at the same time apart. Declare it
// before a writer in the same scope: locals are destroyed in reverse order, so the directory is
// removed after the writer is gone. That also holds when an ASSERT leaves the test early.
struct TempDir {
    fs::path path = fs::temp_directory_path() / ("xlsx_test_" + std::to_string(::getpid()));
    TempDir() { fs::create_directories(path); }
    ~TempDir() { fs::remove_all(path); }
};

// Without an offset the timestamp has no zone.
Value ts(int y, int mo, int d, int h, int mi, int s, int us = 0,
         std::optional<int> offset = std::nullopt) {
    return temporal(Kind::Timestamp, {y, mo, d}, {h, mi, s, us, offset});
}
Value date(int y, int mo, int d) {
    return temporal(Kind::Date, {y, mo, d}, {});
}
Value tod(int h, int mi, int s, int us = 0, std::optional<int> offset = std::nullopt) {
    return temporal(Kind::Time, {}, {h, mi, s, us, offset});
}
// For kinds whose value is held in `text`; the text is stored as given, without a check.
Value of_kind(Kind k, std::string text) {
    Value v;
    v.kind = k;
    v.text = std::move(text);
    return v;
}
// The parts are stored as given, so the caller passes the carried form: minus one hour is -1 day
// and 23 hours in microseconds.
Value duration(std::int64_t days, std::int64_t us) {
    Value v;
    v.kind = Kind::Duration;
    v.duration = {days, us};
    return v;
}
// The element kind is set apart from the items, since an item may be null and then tells nothing
// of it.
Value array(Kind element, std::vector<Value> items) {
    Value v;
    v.kind = Kind::Array;
    v.element = element;
    v.items = std::move(items);
    return v;
}
std::string repeat(std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

// Writes a whole workbook in the order the writer is used throughout: header, rows, close. It can
// be read back only after close().
void write_book(const fs::path& file, const std::vector<std::string>& names,
                const std::vector<dbdrivers::Row>& rows, sqlsession::XlsxOptions opt = {}) {
    sqlsession::XlsxWriter w(file, file.parent_path(), opt);
    w.header(names);
    for (auto& r : rows) w.row(r);
    w.close();
}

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
    // This lies before 1900, where the sheet's day numbers begin, so it is expected back as text.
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
        // The block ends the writer's life before the file is read.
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
    // The local value named `json` hides the alias for the type, so the type is spelt in full.
    ASSERT_EQ(j["sheets"], nlohmann::json::array({"result"}));
    auto& rows = j["rows"];
    // The header and two data rows.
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
    // The 40000 characters are cut to 32000; each is one byte, so size() counts characters.
    EXPECT_EQ(a[5][1].get<std::string>().size(), 32000u);
    EXPECT_EQ(a[6][0], "datetime");
    EXPECT_EQ(a[6][1], "2024-03-05 14:07:09");  // the clock reading, zone dropped
    EXPECT_EQ(a[7][0], "datetime");
    // openpyxl gives a date as a datetime at midnight; the number format checked next is what
    // marks it as a date.
    EXPECT_EQ(a[7][1], "2023-12-31 00:00:00");
    EXPECT_EQ(a[7][2], "yyyy-mm-dd");
    EXPECT_EQ(a[8][0], "time");
    EXPECT_EQ(a[8][1], "08:30:15");
    EXPECT_EQ(a[9][0], "str");
    EXPECT_EQ(a[9][1], "1b4e28ba-2fa1-11d2-883f-0016d3cca427");
    EXPECT_EQ(a[10][1], nullptr);
    auto& b = rows[2];
    EXPECT_EQ(b[1][0], "str");
    // A decimal NaN keeps its own spelling, while the float one below is written in lower case;
    // neither can be a number cell.
    EXPECT_EQ(b[1][1], "NaN");
    EXPECT_EQ(b[2][1], "nan");
    EXPECT_EQ(b[3][1], "False");
    EXPECT_EQ(b[4][1], "-0.001");
    // The invalid byte and the control character are each replaced by U+FFFD, so the rest of the
    // text survives.
    EXPECT_EQ(b[5][1], "bad \xEF\xBF\xBD utf8 \xEF\xBF\xBD ctl");
    EXPECT_EQ(b[6][0], "str");
    EXPECT_EQ(b[6][1], "1850-06-01");
    EXPECT_EQ(b[9][1], "-1 day, 23:00:00");
    // The text is the JSON written anew: blanks follow the colon and the comma, and the escape has
    // become the character itself.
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
    // With brackets and quotes this makes 33004 characters, over the 32767 that a cell takes.
    json.text = "[\"" + std::string(33000, 'j') + "\"]";
    sqlsession::XlsxWriter w(dir.path / "big.xlsx", dir.path);
    w.header({"doc"});
    EXPECT_THROW(w.row({json}), sqlsession::SqlError);
}

// Every kind of value and its edge values, as openpyxl reads them: the same types, values and
// number formats as the libxlsxwriter workbooks that this writer replaced gave (recorded from
// them), except where those kept only 16 significant digits of a number: here a number reads
// back as the same double (marked "earlier:").
TEST(ExportXlsx, EveryKindReadsBackAsBefore) {
    // Longer than the 32000 characters at which plain text is cut.
    const std::string long_x = std::string(40000, 'x');
    // Numbers pass through doubles, so 2^53+1 comes back as 9007199254740992. openpyxl's type
    // follows the written text: 10^15 is plain digits and gives an int, while 10^16 is written
    // with an exponent and gives a float, even though both went in as integers.
    struct Case {
        const char* label;
        // Texts are cut by characters, not bytes: 33000 two-byte characters come back as 32000.
        // Invalid UTF-8 is replaced byte by byte, so a lone surrogate's three bytes give three
        // U+FFFD. U+FFFE, well-formed but not allowed in XML, gives three as well.
        Value value;
        // The name of the Python type; an empty text and a null both read back as an empty cell,
        // "NoneType".
        const char* type;
        std::string repr;  // Python's repr of the value read back; empty for an empty cell
        // "General" unless the cell holds a date, a time or a timestamp. Values that fall back to
        // text, such as dates before 1900, have it too.
        const char* format;
    } cases[] = {
        {"int 0", Value::of_int(0), "int", "0", "General"},
        {"int", Value::of_int(42), "int", "42", "General"},
        {"int -1", Value::of_int(-1), "int", "-1", "General"},
        {"int max", Value::of_int(INT64_MAX), "float", "9.223372036854776e+18", "General"},
        {"int min", Value::of_int(INT64_MIN), "float", "-9.223372036854776e+18", "General"},
        {"2^53+1", Value::of_int(9007199254740993LL), "int", "9007199254740992", "General"},
        {"15 digits", Value::of_int(999999999999999LL), "int", "999999999999999", "General"},
        {"10^15", Value::of_int(1000000000000000LL), "int", "1000000000000000", "General"},
        {"10^16", Value::of_int(10000000000000000LL), "float", "1e+16", "General"},
        // earlier: 1.234567890123457e+17
        {"18 digits", Value::of_int(123456789012345678LL), "float", "1.2345678901234568e+17",
         "General"},
        // earlier: 1.844674407370955e+19
        {"uint max",
         [] {
             // UInt is filled in by hand inside a lambda, so that it can stand in the middle of
             // the table.
             Value v;
             v.kind = Kind::UInt;
             v.uinteger = UINT64_MAX;
             return v;
         }(),
         "float", "1.8446744073709552e+19", "General"},
        {"float", Value::of_float(2.5), "float", "2.5", "General"},
        {"float -0", Value::of_float(-0.0), "int", "0", "General"},
        {"float 1e15", Value::of_float(1e15), "int", "1000000000000000", "General"},
        {"float 1e16", Value::of_float(1e16), "float", "1e+16", "General"},
        {"float 1e-5", Value::of_float(1e-5), "float", "1e-05", "General"},
        {"float 1e-4", Value::of_float(1e-4), "float", "0.0001", "General"},
        {"denormal", Value::of_float(5e-324), "float", "5e-324", "General"},
        // earlier: inf (16 digits of the largest double read back as more than it)
        {"float max", Value::of_float(DBL_MAX), "float", "1.7976931348623157e+308", "General"},
        {"float 1.5e300", Value::of_float(1.5e300), "float", "1.5e+300", "General"},
        {"float 123456.7", Value::of_float(123456.7), "float", "123456.7", "General"},
        {"nan", Value::of_float(std::nan("")), "str", "'nan'", "General"},
        {"inf", Value::of_float(INFINITY), "str", "'inf'", "General"},
        {"-inf", Value::of_float(-INFINITY), "str", "'-inf'", "General"},
        {"1/3", Value::of_float(1 / 3.0), "float", "0.3333333333333333", "General"},
        {"0.1", Value::of_float(0.1), "float", "0.1", "General"},
        // earlier: 0.3
        {"0.1+0.2", Value::of_float(0.1 + 0.2), "float", "0.30000000000000004", "General"},
        {"-1.25e-7", Value::of_float(-1.25e-7), "float", "-1.25e-07", "General"},
        {"-123.456", Value::of_float(-123.456), "float", "-123.456", "General"},
        {"decimal", Value::of_decimal("12.50"), "float", "12.5", "General"},
        {"decimal -0.001", Value::of_decimal("-0.001"), "float", "-0.001", "General"},
        {"decimal NaN", Value::of_decimal("NaN"), "str", "'NaN'", "General"},
        {"decimal tiny", Value::of_decimal("0.00000000000000000001"), "float", "1e-20", "General"},
        // earlier: 1.234567890123457e+29
        {"decimal big", Value::of_decimal("123456789012345678901234567890.5"), "float",
         "1.2345678901234568e+29", "General"},
        {"decimal Infinity", Value::of_decimal("Infinity"), "str", "'Infinity'", "General"},
        {"decimal 1e400", Value::of_decimal("1e400"), "str", "'1E+400'", "General"},
        {"true", Value::of_bool(true), "bool", "True", "General"},
        {"false", Value::of_bool(false), "bool", "False", "General"},
        {"empty text", Value::of_text(""), "NoneType", "", "General"},
        {"text", Value::of_text("plain"), "str", "'plain'", "General"},
        {"text cut", Value::of_text(long_x), "str", "'" + std::string(32000, 'x') + "'", "General"},
        {"text at the cut", Value::of_text(std::string(32000, 'y')), "str",
         "'" + std::string(32000, 'y') + "'", "General"},
        {"text cut by characters", Value::of_text(repeat("\xC3\xA9", 33000)), "str",
         "'" + repeat("\xC3\xA9", 32000) + "'", "General"},
        {"bad UTF-8 and control", Value::of_text("bad \xff utf8 \x01 ctl"), "str",
         "'bad \xEF\xBF\xBD utf8 \xEF\xBF\xBD ctl'", "General"},
        {"CR LF", Value::of_text("a\r\nb"), "str", "'a_x000D_\\nb'", "General"},
        {"CR", Value::of_text("a\rb"), "str", "'a_x000D_b'", "General"},
        {"CR at the end", Value::of_text("a\r"), "str", "'a_x000D_'", "General"},
        {"leading blank", Value::of_text(" lead"), "str", "' lead'", "General"},
        {"trailing blank", Value::of_text("trail "), "str", "'trail '", "General"},
        {"tab", Value::of_text("\ttab"), "str", "'\\ttab'", "General"},
        {"XML specials", Value::of_text("x&<>\"'"), "str", "'x&<>\"\\''", "General"},
        {"escape-like", Value::of_text("_x0041_"), "str", "'_x0041_'", "General"},
        {"entity-like", Value::of_text("&amp;"), "str", "'&amp;'", "General"},
        {"line feed", Value::of_text("\n"), "str", "'\\n'", "General"},
        {"blank", Value::of_text(" "), "str", "' '", "General"},
        {"emoji", Value::of_text("\xF0\x9F\x98\x80"), "str", "'\xF0\x9F\x98\x80'", "General"},
        {"surrogate", Value::of_text("\xED\xA0\x80"), "str",
         "'\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD'", "General"},
        {"overlong", Value::of_text("\xC0\xAF"), "str", "'\xEF\xBF\xBD\xEF\xBF\xBD'", "General"},
        {"U+FFFE", Value::of_text("\xEF\xBF\xBE"), "str", "'\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD'",
         "General"},
        {"DEL",
         Value::of_text("a\x7f"
                        "b"),
         "str", "'a\\x7fb'", "General"},
        {"NUL", Value::of_text(std::string("a\0b", 3)), "str",
         "'a\xEF\xBF\xBD"
         "b'",
         "General"},
        {"bytes", Value::of_bytes(std::string("\x00\xff\x10", 3)), "str", "'\\\\x00ff10'",
         "General"},
        {"date", date(2023, 12, 31), "datetime", "datetime.datetime(2023, 12, 31, 0, 0)",
         "yyyy-mm-dd"},
        {"date before 1900", date(1850, 6, 1), "str", "'1850-06-01'", "General"},
        {"1899-12-31", date(1899, 12, 31), "str", "'1899-12-31'", "General"},
        {"1900-01-01", date(1900, 1, 1), "datetime", "datetime.datetime(1900, 1, 1, 0, 0)",
         "yyyy-mm-dd"},
        {"1900-02-28", date(1900, 2, 28), "datetime", "datetime.datetime(1900, 2, 28, 0, 0)",
         "yyyy-mm-dd"},
        {"1900-03-01", date(1900, 3, 1), "datetime", "datetime.datetime(1900, 3, 1, 0, 0)",
         "yyyy-mm-dd"},
        {"2000-02-29", date(2000, 2, 29), "datetime", "datetime.datetime(2000, 2, 29, 0, 0)",
         "yyyy-mm-dd"},
        {"9999-12-31", date(9999, 12, 31), "datetime", "datetime.datetime(9999, 12, 31, 0, 0)",
         "yyyy-mm-dd"},
        {"time", tod(8, 30, 15), "time", "datetime.time(8, 30, 15)", "hh:mm:ss"},
        {"midnight", tod(0, 0, 0), "time", "datetime.time(0, 0)", "hh:mm:ss"},
        {"time ms", tod(23, 59, 59, 999000), "time", "datetime.time(23, 59, 59, 999000)",
         "hh:mm:ss"},
        {"time with zone", tod(8, 30, 15, 0, 7 * 3600), "time", "datetime.time(8, 30, 15)",
         "hh:mm:ss"},
        {"time us", tod(1, 2, 3, 456789), "time", "datetime.time(1, 2, 3, 457000)", "hh:mm:ss"},
        {"timestamptz", ts(2024, 3, 5, 14, 7, 9, 0, 7 * 3600), "datetime",
         "datetime.datetime(2024, 3, 5, 14, 7, 9)", "yyyy-mm-dd hh:mm:ss"},
        {"timestamptz west", ts(1950, 6, 1, 6, 0, 0, 0, -5 * 3600), "datetime",
         "datetime.datetime(1950, 6, 1, 6, 0)", "yyyy-mm-dd hh:mm:ss"},
        {"timestamp us", ts(2024, 3, 5, 14, 7, 9, 123456), "datetime",
         "datetime.datetime(2024, 3, 5, 14, 7, 9, 123000)", "yyyy-mm-dd hh:mm:ss"},
        {"timestamp 1.5 ms", ts(2024, 1, 1, 0, 0, 0, 1500), "datetime",
         "datetime.datetime(2024, 1, 1, 0, 0, 0, 1000)", "yyyy-mm-dd hh:mm:ss"},
        {"timestamp half", ts(2000, 2, 29, 12, 34, 56, 500000), "datetime",
         "datetime.datetime(2000, 2, 29, 12, 34, 56, 500000)", "yyyy-mm-dd hh:mm:ss"},
        {"timestamp 1900-03-01", ts(1900, 3, 1, 0, 0, 0), "datetime",
         "datetime.datetime(1900, 3, 1, 0, 0)", "yyyy-mm-dd hh:mm:ss"},
        {"timestamp before 1900", ts(1899, 12, 31, 23, 59, 59), "str", "'1899-12-31 23:59:59'",
         "General"},
        {"interval", duration(-1, 23LL * 3600 * 1000000), "str", "'-1 day, 23:00:00'", "General"},
        {"interval 0", duration(0, 0), "str", "'0:00:00'", "General"},
        {"interval days", duration(400, 5), "str", "'400 days, 0:00:00.000005'", "General"},
        {"uuid", of_kind(Kind::Uuid, "1b4e28ba-2fa1-11d2-883f-0016d3cca427"), "str",
         "'1b4e28ba-2fa1-11d2-883f-0016d3cca427'", "General"},
        {"inet", of_kind(Kind::Inet, "10.0.0.0/8"), "str", "'10.0.0.0/8'", "General"},
        {"json", of_kind(Kind::Json, R"({"k":[1,"\u00e9"], "a": null})"), "str",
         "'{\"k\": [1, \"\xC3\xA9\"], \"a\": null}'", "General"},
        {"json text", of_kind(Kind::Json, R"( "  x " )"), "str", "'  x '", "General"},
        {"array", array(Kind::Int, {Value::of_int(1), Value::null(), Value::of_int(3)}), "str",
         "'[1, null, 3]'", "General"},
        {"text array",
         array(Kind::Text, {Value::of_text("a b"), Value::of_text("c\"d"), Value::null()}), "str",
         "'[\"a b\", \"c\\\\\"d\", null]'", "General"},
        {"null", Value::null(), "NoneType", "", "General"},
    };
    TempDir dir;
    fs::path file = dir.path / "kinds.xlsx";
    std::vector<dbdrivers::Row> rows;
    // The label goes into the first column, so even a row whose value is empty has a cell and
    // keeps its place.
    for (auto& c : cases) rows.push_back({Value::of_text(c.label), c.value});
    // Small blocks: the sheet crosses many of them on its way to the compressing thread.
    write_book(file, {"label", "value"}, rows, {1, 4096});
    json j = dump(file);
    ASSERT_EQ(j["sheets"], json::array({"result"}));
    // One more than the cases, for the header row.
    ASSERT_EQ(j["rows"].size(), std::size(cases) + 1);
    ASSERT_EQ(j["ro"].size(), std::size(cases) + 1);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        // Row i + 1 skips the header, and column 1 is the value beside its label.
        const json& got = j["rows"][i + 1][1];
        // An empty repr in the table stands for JSON null, which is what the script prints for a
        // cell without a value.
        const json want =
            json::array({c.type, c.repr.empty() ? json(nullptr) : json(c.repr), c.format});
        EXPECT_EQ(got, want) << c.label;
        // The read-only dump has no number formats, so only type and repr are compared.
        EXPECT_EQ(j["ro"][i + 1][1], json::array({want[0], want[1]})) << c.label;
    }
}

// Numbers read back as the very same double; timestamps and times to the millisecond (the
// reader's precision), whatever their microseconds.
TEST(ExportXlsx, NumbersAndClockReadingsReadBackExactly) {
    TempDir dir;
    fs::path file = dir.path / "numbers.xlsx";
    std::vector<double> numbers;
    // Four numbers a round make 1200 in all: small fractions, tiny steps, large negative values
    // and a sweep over the binary exponents.
    for (int k = 0; k < 300; ++k) {
        numbers.push_back(k * 0.37);
        numbers.push_back(k * 1e-7);
        numbers.push_back(-k * 1234.5678e10);
        // The exponent grows by 7 from -1000. From k = 290, with 2^1030, the result is past the
        // largest double and becomes infinity; that is written as the text "inf", which float() in
        // the script and from_chars below both turn back into infinity.
        numbers.push_back(std::ldexp(1.0 + k / 300.0, k * 7 - 1000));
    }
    struct Clock {
        int h, mi, s, us;
    };
    std::vector<Clock> clocks;
    for (int k = 0; k < 300; ++k) {
        // 7919 has no factor in common with 86400, so the 300 clock readings all differ and spread
        // over the day. For k = 11, 87109 % 86400 = 709, which is 00:11:49.
        int secs = (k * 7919) % 86400;
        clocks.push_back({secs / 3600, secs / 60 % 60, secs % 60, (k * 104729) % 1000000});
    }
    std::vector<dbdrivers::Row> rows;
    for (size_t i = 0; i < numbers.size(); ++i) {
        // There are 1200 numbers and 300 clocks, so each clock is used four times.
        auto& c = clocks[i % clocks.size()];
        rows.push_back({Value::of_float(numbers[i]), ts(2024, 2, 29, c.h, c.mi, c.s, c.us),
                        tod(c.h, c.mi, c.s, c.us)});
    }
    write_book(file, {"n", "ts", "t"}, rows);
    json j = run_python(file, R"(import sys, json, openpyxl
ws = openpyxl.load_workbook(sys.argv[1], read_only=True)["result"]
out = []
for n, t, tm in ws.iter_rows(min_row=2, values_only=True):
    out.append([repr(float(n)), [t.year, t.month, t.day, t.hour, t.minute, t.second, t.microsecond],
                [tm.hour, tm.minute, tm.second, tm.microsecond]])
print(json.dumps(out))
)");
    // The script starts at row 2, so the header is not counted.
    ASSERT_EQ(j.size(), numbers.size());
    for (size_t i = 0; i < numbers.size(); ++i) {
        std::string text = j[i][0];
        double back = 0;
        // Python's repr gives a text that reads back as the same double, so the comparison below
        // can be exact.
        std::from_chars(text.data(), text.data() + text.size(), back);
        EXPECT_EQ(back, numbers[i]) << text;
        auto& c = clocks[i % clocks.size()];
        // Milliseconds since midnight, rounded; a tie may go either way.
        const double exact = ((c.h * 60 + c.mi) * 60 + c.s) * 1000.0 + c.us / 1000.0;
        // The timestamp comes as seven fields and the time as four; both are held to the same
        // clock reading.
        for (const json& got : {j[i][1], j[i][2]}) {
            const bool with_date = got.size() == 7;
            if (with_date) {
                // Rounding to the millisecond must not push the reading into the next day.
                EXPECT_EQ(got[2], 29) << i;
            }
            // Index of the hour: it follows year, month and day in a timestamp and comes first in
            // a time.
            const size_t at = with_date ? 3 : 0;
            double ms =
                ((got[at].get<int>() * 60 + got[at + 1].get<int>()) * 60 + got[at + 2].get<int>()) *
                    1000.0 +
                got[at + 3].get<int>() / 1000.0;
            // Rounding to the nearest millisecond is off by half of one at most, and a tie in
            // either direction is accepted.
            EXPECT_LE(std::fabs(ms - exact), 0.5) << i << " " << got;
        }
    }
}

// The sheet's size as readers see it: the read-only reader sizes every row by the dimension, so
// trailing empty cells and rows, a header with empty names and a sheet without cells all read as
// the earlier writer's workbooks did.
TEST(ExportXlsx, SheetShapes) {
    const Value n = Value::null(), one = Value::of_int(1), two = Value::of_int(2);
    struct Case {
        const char* label;
        // When this is empty, header() is not called at all, which the writer has to accept too.
        std::vector<std::string> names;
        std::vector<dbdrivers::Row> rows;
        // Only cells with a value count. With an empty first name and nulls below it the range
        // starts at B, while null rows at the end drop out: three data rows of which two are empty
        // give A1:B2. In the wide case column 30 is AD, 26 + 4.
        const char* dims;  // normal mode: dimensions, rows, columns
        // Here rows do start at column A and are padded with nulls up to the last used column. A
        // null pointer skips this comparison.
        const char* ro;    // read-only mode rows
    } cases[] = {
        {"no rows", {"a", "b"}, {}, R"(["A1:B1", 1, 2])", R"([[["str","'a'"],["str","'b'"]]])"},
        {"no cells", {}, {}, R"(["A1:A1", 1, 1])", "[]"},
        {"nulls only", {"", ""}, {{n, n}}, R"(["A1:A1", 1, 1])", "[]"},
        {"one empty text",
         {"x"},
         {{Value::of_text("")}},
         R"(["A1:A1", 1, 1])",
         R"([[["str","'x'"]]])"},
        {"empty first name",
         {"", "b"},
         {{n, one}},
         R"(["B1:B2", 2, 2])",
         R"([[["NoneType",null],["str","'b'"]],[["NoneType",null],["int","1"]]])"},
        {"trailing nulls",
         {"a", "b"},
         {{one, n}, {n, n}, {n, n}},
         R"(["A1:B2", 2, 2])",
         R"([[["str","'a'"],["str","'b'"]],[["int","1"],["NoneType",null]]])"},
        {"empty row between",
         {"a", "b"},
         {{one, n}, {n, n}, {n, two}},
         R"(["A1:B4", 4, 2])",
         R"([[["str","'a'"],["str","'b'"]],[["int","1"],["NoneType",null]],)"
         R"([["NoneType",null],["NoneType",null]],[["NoneType",null],["int","2"]]])"},
        {"wide",
         std::vector<std::string>(30, "h"),
         {dbdrivers::Row(30, two)},
         R"(["A1:AD2", 2, 30])",
         nullptr},
    };
    TempDir dir;
    for (auto& c : cases) {
        // The same name is used for each case, so a case also checks that the previous workbook is
        // replaced.
        fs::path file = dir.path / "shape.xlsx";
        sqlsession::XlsxWriter w(file, dir.path);
        if (!c.names.empty()) w.header(c.names);
        for (auto& r : c.rows) w.row(r);
        w.close();
        json j = dump(file);
        json dims = json::parse(c.dims);
        EXPECT_EQ(j["dims"], dims) << c.label;
        // Both modes have to agree on the last row and column; the range text exists in the normal
        // mode only.
        EXPECT_EQ(j["ro_dims"], json::array({dims[1], dims[2]})) << c.label;
        if (c.ro) {
            EXPECT_EQ(j["ro"], json::parse(c.ro)) << c.label;
        }
        EXPECT_TRUE(seven_zip_ok(file)) << c.label;
    }
}

// The archive passes both outside checkers, also with every size and offset forced into zip64
// fields (as past 4 GiB) and with any number of compressing threads, and reads back the same.
TEST(ExportXlsx, ZipArchiveAndZip64Fields) {
    TempDir dir;
    std::vector<dbdrivers::Row> rows;
    // Enough rows for the sheet to pass 100000 bytes, many times the block of 8192 used below. The
    // day 1 + i % 28 stays valid in any month.
    for (int i = 0; i < 3000; ++i)
        rows.push_back({Value::of_int(i), Value::of_text("row " + std::to_string(i)),
                        date(2024, 1, 1 + i % 28)});
    // The order counts: it is compared with the order in the archive, and the sheet, last at index
    // 5, is looked up by that index below.
    const char* names[] = {"[Content_Types].xml", "_rels/.rels",
                           "xl/workbook.xml",     "xl/_rels/workbook.xml.rels",
                           "xl/styles.xml",       "xl/worksheets/sheet1.xml"};
    // Stays null until the first variant has been read; the later ones are compared with that one.
    json first;
    // (zip64 from, compressing threads): the threads change nothing that is read back.
    const std::pair<std::uint64_t, unsigned> variants[] = {
        {0xFFFFFFFF, 2}, {0, 2}, {2000, 2}, {0xFFFFFFFF, 1}, {0xFFFFFFFF, 4}};
    // A threshold of 0 puts every entry into zip64 fields, 0xFFFFFFFF leaves this small archive
    // without them, and 2000 falls between, so its extra fields are not checked entry by entry.
    for (auto [from, threads] : variants) {
        fs::path file =
            dir.path / ("zip" + std::to_string(from) + "_" + std::to_string(threads) + ".xlsx");
        write_book(file, {"i", "t", "d"}, rows, {1, 8192, from, threads});
        json z = zip_check(file);
        EXPECT_EQ(z["bad"], nullptr) << from;
        EXPECT_EQ(z["names"], json(std::vector<std::string>(std::begin(names), std::end(names))));
        // Shows that the sheet really spans many blocks; with a single block the thread counts
        // would prove nothing.
        EXPECT_GT(z["sizes"][5].get<std::uint64_t>(), 100000u);
        // The zip64 end records appear exactly when the threshold is lowered.
        EXPECT_EQ(z["zip64_end"], from != 0xFFFFFFFF) << from;
        if (from == 0) {
            EXPECT_EQ(z["zip64_extra"], json::array({true, true, true, true, true, true}));
        }
        if (from == 0xFFFFFFFF) {
            // Only the streamed sheet announces 8-byte sizes in its data descriptor.
            EXPECT_EQ(z["zip64_extra"], json::array({false, false, false, false, false, false}));
        }
        EXPECT_TRUE(seven_zip_ok(file)) << from;
        json j = dump(file);
        EXPECT_EQ(j["ro"].size(), rows.size() + 1) << from;
        if (first.is_null()) {
            first = j;
        } else {
            // The whole dump is compared, so values, formats and dimensions may not depend on the
            // threshold or on the number of threads.
            EXPECT_EQ(j, first) << from;
        }
    }
}

// Rows far larger than a block, and a sheet of many blocks: all cells arrive in order.
TEST(ExportXlsx, LargeRowsAndManyBlocks) {
    TempDir dir;
    fs::path file = dir.path / "large.xlsx";
    std::vector<dbdrivers::Row> rows;
    dbdrivers::Row wide;
    // Each column has its own letter, so swapped or mixed cells would show. After the cut to 32000
    // the row still holds 448000 characters, over a hundred blocks of 4096.
    for (int c = 0; c < 14; ++c) wide.push_back(Value::of_text(std::string(40000, 'a' + c)));
    rows.push_back(wide);
    for (int i = 0; i < 20000; ++i)
        rows.push_back(
            {Value::of_int(i), Value::of_float(i * 0.5), Value::of_text("t" + std::to_string(i))});
    // The same wide row once more, now after thousands of small ones, so the script can compare
    // the last row with the first.
    rows.push_back(wide);
    write_book(file, std::vector<std::string>(14, "c"), rows, {1, 4096});
    json j = run_python(file, R"(import sys, json, openpyxl
ws = openpyxl.load_workbook(sys.argv[1], read_only=True)["result"]
rows = list(ws.iter_rows(values_only=True))
wide = [len(v) if v else 0 for v in rows[1]]
ok = all(r[0] == i and r[1] == i * 0.5 and r[2] == "t%d" % i for i, r in enumerate(rows[2:-1]))
print(json.dumps({"rows": len(rows), "wide": wide, "last": rows[-1] == rows[1], "ok": ok,
                  "firsts": [v[0] for v in rows[1]]}))
)");
    // The header, two wide rows and 20000 small ones.
    EXPECT_EQ(j["rows"], 20003);
    EXPECT_EQ(j["wide"], json(std::vector<int>(14, 32000)));
    EXPECT_EQ(j["firsts"],
              json::parse(R"(["a","b","c","d","e","f","g","h","i","j","k","l","m","n"])"));
    EXPECT_EQ(j["last"], true);
    EXPECT_EQ(j["ok"], true);
    EXPECT_TRUE(seven_zip_ok(file));
}

// A sheet holds 1048576 rows and 16384 columns; a cell beyond is refused, as a text longer than a
// cell holds. Header names are not cut.
TEST(ExportXlsx, SheetLimitsAreRefused) {
    TempDir dir;
    {
        sqlsession::XlsxWriter w(dir.path / "cols.xlsx", dir.path);
        w.header({"a"});
        // Exactly as many cells as a sheet has columns, so this row still fits.
        dbdrivers::Row fits(16384, Value::of_int(1));
        w.row(fits);
        fits.push_back(Value::of_int(1));
        // The refusal is an exception from row() itself, and the writer takes the next row after
        // it.
        EXPECT_THROW(w.row(fits), sqlsession::SqlError);
        // Nulls are no cells: a row of them past the last column is no fault.
        w.row(dbdrivers::Row(16385, Value::null()));
    }
    {
        // A larger block than in the other tests, for a sheet of over a million rows.
        sqlsession::XlsxWriter w(dir.path / "rows.xlsx", dir.path, {1, 1 << 20});
        w.header({"a"});
        const dbdrivers::Row r{Value::of_bool(true)};
        // Counting starts at 1 because the header has taken the first row; 1048575 data rows fill
        // the sheet.
        for (std::uint32_t i = 1; i < sqlsession::XLSX_MAX_ROWS; ++i) w.row(r);
        EXPECT_THROW(w.row(r), sqlsession::SqlError);
        // The refused row does not spoil the workbook: closing still gives an archive that 7z
        // accepts.
        w.close();
        EXPECT_TRUE(seven_zip_ok(dir.path / "rows.xlsx"));
    }
    sqlsession::XlsxWriter w(dir.path / "head.xlsx", dir.path);
    // One character over the limit of 32767. The next call shows that the limit itself fits and
    // that a refused header can be followed by another.
    EXPECT_THROW(w.header({std::string(32768, 'h')}), sqlsession::SqlError);
    w.header({std::string(32767, 'h')});
}

// A file that cannot be written (the disk is full) fails the writer instead of hanging it, also
// when the compressing thread meets the failure.
TEST(ExportXlsx, WriteFailureIsReported) {
    // The directory does not exist, so the constructor itself throws, before any row is given.
    EXPECT_THROW(sqlsession::XlsxWriter("/nonexistent-dir/x.xlsx", "/tmp"), sqlsession::SqlError);
    // The skip leaves the test here, after the check above has run.
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    // Opening /dev/full works but writes to it fail for lack of space. The failure may surface in
    // any call, from the constructor to close(), so the whole run is put in one function and
    // checked as a whole.
    auto fill = [] {
        sqlsession::XlsxWriter w("/dev/full", "/tmp", {1, 4096});
        w.header({"a", "b"});
        // Far more text than a block of 4096 holds, so output is due while rows are still coming
        // in and not just at the end.
        for (int i = 0; i < 200000; ++i)
            w.row({Value::of_int(i), Value::of_text(std::to_string(i * 7919))});
        w.close();
    };
    EXPECT_THROW(fill(), sqlsession::SqlError);
}

TEST(ExportXlsx, NumberTextAndSerials) {
    // Plain digits are used from 0.0001 up to below 1e16, an exponent with at least two digits
    // outside that. The text is the shortest that reads back the same: 1234567890123456.7 is
    // stored as ...456.75, as doubles of that size lie 0.25 apart, and ".8" is enough to name it.
    struct {
        double d;
        const char* text;
    } numbers[] = {
        {0, "0"},
        {-0.0, "-0"},
        {42, "42"},
        {-7, "-7"},
        {2.5, "2.5"},
        {1e15, "1000000000000000"},
        {9999999999999998, "9999999999999998"},
        {1e16, "1E+16"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e-4, "0.0001"},
        {1.5e-5, "1.5E-05"},
        {123456.7, "123456.7"},
        {-0.00123, "-0.00123"},
        {5e-324, "5E-324"},
        {DBL_MAX, "1.7976931348623157E+308"},
        {1.25e100, "1.25E+100"},
        {1234567890123456.7, "1234567890123456.8"},
    };
    for (auto& n : numbers) {
        std::string out;
        // The function appends, so each number gets a fresh string.
        sqlsession::append_xlsx_number(out, n.d);
        EXPECT_EQ(out, n.text);
    }
    // Day 1 is 1900-01-01. The format counts a 29 February 1900 that never was, so 28 February is
    // 59 and 1 March is 61. The clock is a fraction of a day: noon adds 0.5. With year, month and
    // day all 0 the fraction stands alone, so 06:00 is 0.25.
    struct {
        int y, mo, d, h, mi;
        double s, serial;
    } serials[] = {
        {1900, 1, 1, 0, 0, 0, 1},
        {1900, 2, 28, 0, 0, 0, 59},
        {1900, 3, 1, 0, 0, 0, 61},
        {2024, 3, 5, 12, 0, 0, 45356.5},
        {9999, 12, 31, 0, 0, 0, 2958465},
        {0, 0, 0, 6, 0, 0, 0.25},
        {0, 0, 0, 0, 0, 0, 0},
    };
    for (auto& s : serials)
        EXPECT_EQ(sqlsession::xlsx_serial(s.y, s.mo, s.d, s.h, s.mi, s.s), s.serial) << s.y;
}
