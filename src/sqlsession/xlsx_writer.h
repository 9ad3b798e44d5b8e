// The export workbook, written by our own streaming writer: a zip archive holding the smallest
// package a spreadsheet program opens (content types, relationships, the workbook with one sheet,
// the styles of the date and time cells) and the sheet itself, whose XML is made row by row and
// compressed on threads of their own while the next rows are made.
//
// The sheet's XML never exists whole: it goes out in blocks to the compressing threads, whose
// outputs are written into the file in order as one deflate stream. The sheet's size (its dimension
// element, which readers use to size rows) is only known at the end, so the sheet starts with a
// stored (uncompressed) deflate block of a fixed length that is written again, with the real size,
// once the last row is in. Entries or offsets past 4 GiB get zip64 fields.
#pragma once
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dbdrivers/value.h"

namespace quorvel::sqlsession {

// Most rows and columns of a sheet, and the most characters one cell holds.
inline constexpr std::uint32_t XLSX_MAX_ROWS = 1048576;
inline constexpr std::uint32_t XLSX_MAX_COLS = 16384;
inline constexpr size_t XLSX_CELL_CHARS = 32767;

// Appends a number as a sheet cell's value: the shortest digits that read back to the same
// double, in plain notation for decimal exponents from -4 to 15 and as mantissa, "E", sign and at
// least two exponent digits otherwise (1E+16, 1.5E-05), the way spreadsheet files write them.
// A whole number has no decimal point ("3", "-0"). `d` must be finite.
void append_xlsx_number(std::string& out, double d);

// The sheet serial of a date and clock reading (1900 date system, with its phantom 29 February
// 1900, so 1900-03-01 is 61); a time of day alone (year 0) is the fraction of its day.
double xlsx_serial(int year, int month, int day, int hour, int minute, double second);

// A zip archive written front to back into one file, entries deflated. Not thread-safe: one
// thread writes at a time (the sheet's compressing threads write raw bytes, one after the other,
// between begin_stream and end_stream, while the owner does not touch the archive). Write failures
// throw SqlError.
class ZipWriter {
  public:
    // Sizes and offsets at or above `zip64_from` are written in zip64 fields (the format's own
    // limit is 0xFFFFFFFF; tests lower it to reach those fields with small files).
    explicit ZipWriter(const std::filesystem::path& file, std::uint64_t zip64_from = 0xFFFFFFFF);
    ZipWriter(const ZipWriter&) = delete;

    // One whole entry, deflated at `level`, its sizes and CRC in the local header.
    void add(std::string_view name, std::string_view data, int level = 6);

    // An entry whose data follows in pieces (write_raw) and whose CRC and sizes come after it in
    // a data descriptor; its local header carries zip64 size fields, so the descriptor's sizes
    // are 8 bytes each.
    void begin_stream(std::string_view name);
    void write_raw(const char* data, size_t n);
    // Overwrites bytes already written at `offset` (an absolute position in the file).
    void patch(std::uint64_t offset, std::string_view data);
    std::uint64_t position() const { return pos_; }
    void end_stream(std::uint32_t crc, std::uint64_t compressed, std::uint64_t size);

    // Writes the central directory and the end records and closes the file.
    void close();

  private:
    struct Entry {
        std::string name;
        std::uint32_t crc = 0;
        std::uint64_t compressed = 0, size = 0, offset = 0;
        bool streamed = false;
    };
    void put(const std::string& bytes);
    void local_header(const Entry& e);
    // What the local and the central header of an entry share, from "version needed" to the CRC.
    static void shared_fields(std::string& h, const Entry& e, bool wide);
    std::ofstream out_;
    std::uint64_t pos_ = 0;
    std::uint64_t zip64_from_;
    std::vector<Entry> entries_;
    bool streaming_ = false;
};

// How a workbook is compressed and laid out; the defaults are what the export uses.
struct XlsxOptions {
    // Measured on 1M rows x 14 columns: level 1 with two threads is the fastest (the rows are
    // then the bottleneck); level 3 gives a 9% smaller file in 17% more time.
    int level = 1;                          // deflate level of the sheet
    size_t block = 1 << 20;                 // sheet XML handed to the compressing threads at once
    std::uint64_t zip64_from = 0xFFFFFFFF;  // see ZipWriter
    unsigned threads = 2;                   // compressing threads
};

// Writes an export workbook: one sheet "result", a header row, then data rows with each value in
// the cell xlsx_cell (value_format.h) gives it. Texts are made fit for XML: invalid UTF-8 and
// control characters other than tab, line feed and carriage return become U+FFFD, a carriage
// return is written as the format's escape _x000D_. Not thread-safe. Every method throws
// SqlError when a cell cannot be written (a row past the sheet's last row, a column past its
// last column, a text longer than a cell holds) or the file cannot be written.
class XlsxWriter {
  public:
    // `tmp_dir` is unused (the writer needs no temporary files); kept for its callers.
    XlsxWriter(const std::filesystem::path& file, const std::filesystem::path& tmp_dir,
               XlsxOptions options = {});
    ~XlsxWriter();
    XlsxWriter(const XlsxWriter&) = delete;
    void header(const std::vector<std::string>& names);
    void row(const dbdrivers::Row& values);
    // Completes the workbook file. Must be called once; the file is incomplete before.
    void close();

  private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace quorvel::sqlsession
