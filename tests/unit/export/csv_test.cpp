// CSV text of export rows and the text form of values, checked byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sqlsession/export.h"
#include "values.h"

using namespace quorvel;
using dbdrivers::Kind;
using dbdrivers::Value;
using export_test::temporal;
using sqlsession::CsvWriter;
using sqlsession::format_float;
using sqlsession::value_text;

namespace {

// The header goes in before the rows, and take() hands over everything written so far, byte-order
// mark included.
std::string csv_of(const std::vector<std::string>& head, const std::vector<dbdrivers::Row>& rows) {
    CsvWriter w;
    w.header(head);
    for (auto& r : rows) w.row(r);
    return w.take();
}

}  // namespace

TEST(ExportFloat, ShortestFormWithExponentOutsideMinus4To15) {
    // The fixed form covers 0.0001 up to 1e15, and whole numbers keep ".0"; 1e-05 and 1e16 take an
    // exponent of at least two digits. The digits are the fewest that read back as the same
    // double, so 0.1 + 0.2 needs all 17.
    struct Case {
        double in;
        const char* out;
    } cases[] = {
        {0.1, "0.1"},
        {1.5, "1.5"},
        {-2.25, "-2.25"},
        {1.0, "1.0"},
        {123456.0, "123456.0"},
        {0.0001, "0.0001"},
        {1e-05, "1e-05"},
        {1.5e-07, "1.5e-07"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {123456789012345678.0, "1.2345678901234568e+17"},
        {1e100, "1e+100"},
        {0.30000000000000004, "0.30000000000000004"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::nan(""), "nan"},
    };
    for (auto& c : cases) EXPECT_EQ(format_float(c.in), c.out) << c.out;
}

TEST(ExportValueText, EditorTextForms) {
    Value ts = temporal(Kind::Timestamp, {2024, 3, 5}, {14, 7, 9, 0, 7 * 3600});
    // The offset is -19800 seconds, written as -05:30, and 120 microseconds are padded to six
    // digits as .000120.
    Value ts_us = temporal(Kind::Timestamp, {2024, 3, 5}, {14, 7, 9, 120, -(5 * 3600 + 30 * 60)});
    Value naive = temporal(Kind::Timestamp, {2024, 3, 5}, {14, 7, 9, 0, std::nullopt});
    Value date = temporal(Kind::Date, {999, 1, 2}, {});
    Value tod = temporal(Kind::Time, {}, {8, 5, 0, 500000, std::nullopt});
    Value minus_hour;
    minus_hour.kind = Kind::Duration;
    // Minus one hour is held as day -1 plus 23 hours, and the text shows it in that same form.
    minus_hour.duration = {-1, 23LL * 3600 * 1000000};
    Value span;
    span.kind = Kind::Duration;
    // The LL factor makes the product 64-bit: 14706 seconds are 14706000000 microseconds, too many
    // for a 32-bit int.
    span.duration = {3, (4 * 3600 + 5 * 60 + 6) * 1000000LL + 789000};
    Value one_day;
    one_day.kind = Kind::Duration;
    one_day.duration = {1, 0};
    Value big_bytes = Value::of_bytes(std::string(40, '\xab'));
    std::string big_hex = "\\x";
    for (int i = 0; i < 40; ++i) big_hex += "ab";
    // The length is needed because the first byte is zero.
    Value small_bytes = Value::of_bytes(std::string("\x00\xff", 2));
    Value json;
    json.kind = Kind::Json;
    json.text = R"({"a":[1,2.5,"é"],"b":null})";
    Value arr;
    arr.kind = Kind::Array;
    // Inside an array a decimal becomes a JSON string, which keeps the trailing zero of "1.50",
    // while an integer stays bare.
    arr.items = {Value::of_decimal("1.50"), Value::null(), Value::of_int(3)};
    Value big;
    big.kind = Kind::UInt;
    big.uinteger = 18446744073709551615ULL;

    // A decimal turns to an exponent below 0.000001, so 0.0000001 gives 1E-7; otherwise its
    // digits, trailing zeros included, stay as they are.
    struct Case {
        Value in;
        const char* out;
    } cases[] = {
        {Value::of_bool(true), "True"},
        {Value::of_bool(false), "False"},
        {Value::of_int(9007199254740993LL), "9007199254740993"},
        {big, "18446744073709551615"},
        {Value::of_decimal("12.50"), "12.50"},
        {Value::of_decimal("-0.001"), "-0.001"},
        {Value::of_decimal("0.00000000000000000001"), "1E-20"},
        {Value::of_decimal("0.0000001"), "1E-7"},
        {Value::of_decimal("0.000001"), "0.000001"},
        {Value::of_decimal("100"), "100"},
        {Value::of_decimal("NaN"), "NaN"},
        {ts, "2024-03-05 14:07:09+07:00"},
        {ts_us, "2024-03-05 14:07:09.000120-05:30"},
        {naive, "2024-03-05 14:07:09"},
        {date, "0999-01-02"},
        {tod, "08:05:00.500000"},
        {minus_hour, "-1 day, 23:00:00"},
        {span, "3 days, 4:05:06.789000"},
        {one_day, "1 day, 0:00:00"},
        // Binary values whole (the grid shows only a preview).
        {big_bytes, big_hex.c_str()},
        {small_bytes, "\\x00ff"},
        {json, R"({"a": [1, 2.5, "é"], "b": null})"},
        {arr, R"(["1.50", null, 3])"},
    };
    for (auto& c : cases) EXPECT_EQ(value_text(c.in), c.out) << c.out;
}

TEST(ExportCsv, BomHeaderCrLfAndQuoting) {
    // A field is quoted when it holds a comma, a quote, a line feed or a carriage return. Null and
    // empty text both leave the field empty here.
    std::string got =
        csv_of({"id", "note, text", "q\"uote"},
               {{Value::of_int(1), Value::of_text("plain"), Value::null()},
                {Value::of_int(-2), Value::of_text("a,b"), Value::of_text("say \"hi\"")},
                {Value::of_int(3), Value::of_text("two\nlines"), Value::of_text("cr\r")},
                {Value::of_bool(true), Value::of_float(1e16), Value::of_text("")}});
    EXPECT_EQ(got,
              "\xEF\xBB\xBFid,\"note, text\",\"q\"\"uote\"\r\n"
              "1,plain,\r\n"
              "-2,\"a,b\",\"say \"\"hi\"\"\"\r\n"
              "3,\"two\nlines\",\"cr\r\"\r\n"
              "True,1e+16,\r\n");
}

TEST(ExportCsv, OneEmptyFieldRowIsTwoQuotes) {
    // A one-column null or empty text must not become an empty line; in a wider row it stays empty.
    EXPECT_EQ(csv_of({"x"}, {{Value::null()}, {Value::of_text("")}, {Value::of_text("v")}}),
              "\xEF\xBB\xBFx\r\n\"\"\r\n\"\"\r\nv\r\n");
    // The expected literal is split after the mark because the "a" that follows would otherwise be
    // read as part of the \xBF escape.
    EXPECT_EQ(csv_of({"a", "b"}, {{Value::null(), Value::null()}}),
              "\xEF\xBB\xBF"
              "a,b\r\n,\r\n");
    // The rule for a lone empty field holds for the header line too.
    EXPECT_EQ(csv_of({""}, {}), "\xEF\xBB\xBF\"\"\r\n");
}

TEST(ExportCsv, CountsCharactersNotBytes) {
    CsvWriter w;
    EXPECT_EQ(w.chars(), 1u);                         // the byte-order mark
    w.row({Value::of_text("\xC3\xA9\xE2\x82\xAC")});  // é€: two characters, five bytes
    // The mark, two characters and the CR LF pair make 5.
    EXPECT_EQ(w.chars(), 1u + 2 + 2);
    std::string all = w.take();
    // In bytes the same text is 3 for the mark, 5 for the characters and 2 for the line end.
    EXPECT_EQ(all.size(), 3u + 5 + 2);
    // Taking the text resets the count to 0, and the mark does not come back for the next chunk.
    EXPECT_EQ(w.chars(), 0u);
    EXPECT_TRUE(w.take().empty());
}

TEST(ExportCsv, ChunkIsDueAfter65536CharactersNotBytes) {
    CsvWriter w;
    std::string wide;
    for (int i = 0; i < 40000; ++i) wide += "\xC3\xA9";
    w.row({Value::of_text(wide)});  // 80000 bytes, 40003 characters with the mark and line end
    // 80000 bytes are past 65536 but 40003 characters are not, so a count of bytes would fail
    // here.
    EXPECT_FALSE(w.chunk_ready());
    // 40003 + 25533 + 2 for the line end = 65538.
    w.row({Value::of_text(std::string(25533, 'a'))});  // 65538 characters in all
    EXPECT_EQ(w.chars(), 65538u);
    EXPECT_TRUE(w.chunk_ready());
    w.take();
    EXPECT_FALSE(w.chunk_ready());
}
