// The one formatter of database values: for each value kind, in one place, the form it takes in
// each output the editor and the exports write — the JSON of the result grid (`jsonable`), the
// plain text of that JSON value, a CSV field, and an XLSX cell.
//
// Every writer appends into a buffer the caller owns and reuses, so a cell costs no allocation of
// its own in the common kinds (numbers, booleans, plain decimals, ASCII or valid UTF-8 text,
// dates, times and timestamps). Rarer kinds (durations, byte strings, JSON documents, arrays)
// may build a temporary text. All functions are thread-safe and never throw except bad_alloc.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dbdrivers/value.h"

namespace quorvel::sqlsession {

// Appends the JSON text of jsonable(v) exactly as its dump (no indent, bad UTF-8 replaced)
// would write it, without building the JSON value.
void append_json(std::string& out, const dbdrivers::Value& v);

// Appends the text that jsonable(v) gives for kinds that become text (null as "None", booleans as
// "True"/"False", numbers in decimal; the JSON text of documents and arrays).
void append_text(std::string& out, const dbdrivers::Value& v);

// Appends v as one CSV field: null as nothing, booleans "True"/"False", integers in decimal,
// floating-point numbers through append_float_csv, byte strings whole ("\x" and every byte in
// hex), other values as the text of jsonable(v); enclosed in double quotes (inner ones doubled)
// when the text holds a comma, a double quote, a CR or an LF. Returns false when the field is
// empty (a null or an empty text): a row of one empty field must still be written as "".
bool append_csv(std::string& out, const dbdrivers::Value& v);

// The same text without the CSV quoting: what a value reads as in an export file.
void append_export_text(std::string& out, const dbdrivers::Value& v);

// Appends a floating-point number in the CSV form: the shortest digits that read back to the
// same value, plain notation for decimal exponents from -4 to 15, else mantissa "e", sign and at
// least two exponent digits (1e+16, 1.5e-05); "inf", "-inf", "nan" for the values that are not
// finite. A whole number keeps one decimal place ("3.0").
void append_float_csv(std::string& out, double d);

// Appends "\x" and two lower-case hex digits per byte, every byte.
void append_whole_bytes(std::string& out, std::string_view bytes);

// Appends text as a CSV field, quoted when it needs to be (the text must be valid UTF-8).
void append_csv_field(std::string& out, std::string_view text);

// Appends text as a JSON string, escaped as the JSON library escapes it (no ASCII-only escapes),
// with each invalid UTF-8 sequence replaced by U+FFFD.
void append_json_string(std::string& out, std::string_view text);

// The cell of an XLSX sheet that one value becomes.
struct XlsxCell {
    enum class Type { blank, number, boolean, date, time, timestamp, text };
    Type type = Type::blank;
    double number = 0;
    bool boolean = false;
    // date, time and timestamp cells: the clock reading as it stands, any UTC offset dropped.
    int year = 0, month = 0, day = 0, hour = 0, minute = 0;
    double second = 0;
    // text cells: the text before it is made fit for the sheet's XML, and the most characters
    // the cell keeps of it. Points into the value or into the caller's scratch buffer.
    std::string_view text;
    size_t limit = SIZE_MAX;
};

// Longest text written into one XLSX cell from a text value.
inline constexpr size_t XLSX_TEXT_CHARS = 32000;

// The XLSX cell of v: null blank; integers, floating-point numbers, exact decimals as numbers
// (those that are not finite as their text); booleans as such; dates, times and timestamps as
// date-time cells (dates before 1900 as their text); texts cut to XLSX_TEXT_CHARS; byte strings
// whole in hex, cut with a note when too long for a cell; anything else as the text of
// jsonable(v), not cut. `scratch` is overwritten when the cell's text has to be made.
XlsxCell xlsx_cell(const dbdrivers::Value& v, std::string& scratch);

}  // namespace quorvel::sqlsession
