// The export workbook writer (see xlsx_writer.h): the package's small parts, the sheet's XML made
// row by row, its compressing threads, and the zip archive around them.
#include "sqlsession/xlsx_writer.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "sqlsession/sqlsession.h"
#include "sqlsession/value_format.h"

namespace quorvel::sqlsession {

namespace {

// ---------------------------------------------------------------- little-endian fields

void le16(std::string& s, std::uint32_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}
void le32(std::string& s, std::uint32_t v) {
    le16(s, v & 0xFFFF);
    le16(s, v >> 16);
}
void le64(std::string& s, std::uint64_t v) {
    le32(s, static_cast<std::uint32_t>(v));
    le32(s, static_cast<std::uint32_t>(v >> 32));
}

constexpr std::uint32_t kMax32 = 0xFFFFFFFF;
// Every entry is dated 1980-01-01 00:00, the format's first day, so equal results give equal files.
constexpr std::uint32_t kDosTime = 0, kDosDate = (1 << 5) | 1;
constexpr std::uint32_t kDeflated = 8;
constexpr std::uint32_t kDescriptorFlag = 0x0008;

[[noreturn]] void write_failed() {
    throw SqlError("XLSX writer: the file could not be written.");
}

}  // namespace

// ---------------------------------------------------------------- numbers and dates

void append_xlsx_number(std::string& out, double d) {
    // Whole numbers below 10^16 are exact in 64-bit integers and need all their digits.
    if (d == std::trunc(d) && std::fabs(d) < 1e16) {
        if (d == 0) {
            out += std::signbit(d) ? "-0" : "0";
            return;
        }
        char b[24];
        auto r = std::to_chars(b, b + sizeof b, static_cast<std::int64_t>(d));
        out.append(b, r.ptr);
        return;
    }
    char b[40];
    auto r = std::to_chars(b, b + sizeof b, d, std::chars_format::scientific);  // d.ddde±XX
    const char* p = b;
    const bool negative = *p == '-';
    if (negative) ++p;
    char digits[24];
    int n = 0;
    for (; p < r.ptr && *p != 'e'; ++p)
        if (*p != '.') digits[n++] = *p;
    int exp = 0;
    std::from_chars(p + 1 + (p[1] == '+'), r.ptr, exp);
    if (negative) out += '-';
    if (exp < -4 || exp >= 16) {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out.append(digits + 1, static_cast<size_t>(n - 1));
        }
        out += 'E';
        out += exp < 0 ? '-' : '+';
        const int a = std::abs(exp);
        if (a < 10) out += '0';
        char e[8];
        auto er = std::to_chars(e, e + sizeof e, a);
        out.append(e, er.ptr);
    } else if (exp < 0) {
        out += "0.";
        out.append(static_cast<size_t>(-exp - 1), '0');
        out.append(digits, static_cast<size_t>(n));
    } else if (n <= exp + 1) {
        out.append(digits, static_cast<size_t>(n));
        out.append(static_cast<size_t>(exp + 1 - n), '0');
    } else {
        out.append(digits, static_cast<size_t>(exp + 1));
        out += '.';
        out.append(digits + exp + 1, static_cast<size_t>(n - exp - 1));
    }
}

namespace {

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
long days_from_civil(long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long>(doe) - 719468;
}

}  // namespace

double xlsx_serial(int year, int month, int day, int hour, int minute, double second) {
    const double fraction = (hour * 3600 + minute * 60 + second) / 86400.0;
    if (year == 0) return fraction;
    long days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) -
                days_from_civil(1899, 12, 31);
    // The 1900 date system counts a 29 February 1900 that never was.
    if (days >= 60) ++days;
    return static_cast<double>(days) + fraction;
}

// ---------------------------------------------------------------- zip archive

ZipWriter::ZipWriter(const std::filesystem::path& file, std::uint64_t zip64_from)
    : zip64_from_(zip64_from) {
    out_.open(file, std::ios::binary | std::ios::trunc);
    if (!out_) throw SqlError("XLSX writer: the workbook could not be created.");
}

void ZipWriter::put(const std::string& bytes) {
    write_raw(bytes.data(), bytes.size());
}

void ZipWriter::write_raw(const char* data, size_t n) {
    out_.write(data, static_cast<std::streamsize>(n));
    if (!out_) write_failed();
    pos_ += n;
}

void ZipWriter::patch(std::uint64_t offset, std::string_view data) {
    out_.seekp(static_cast<std::streamoff>(offset));
    out_.write(data.data(), static_cast<std::streamsize>(data.size()));
    out_.seekp(static_cast<std::streamoff>(pos_));
    if (!out_) write_failed();
}

void ZipWriter::shared_fields(std::string& h, const Entry& e, bool wide) {
    le16(h, wide ? 45 : 20);
    le16(h, e.streamed ? kDescriptorFlag : 0);
    le16(h, kDeflated);
    le16(h, kDosTime);
    le16(h, kDosDate);
    le32(h, e.crc);
}

void ZipWriter::local_header(const Entry& e) {
    // A streamed entry's sizes are not known yet: zeros here, the real ones in its descriptor,
    // and the zip64 field announces that the descriptor holds them in 8 bytes each.
    const bool wide = e.streamed || e.size >= zip64_from_ || e.compressed >= zip64_from_;
    std::string h;
    le32(h, 0x04034b50);
    shared_fields(h, e, wide);
    le32(h, e.streamed ? 0 : wide ? kMax32 : static_cast<std::uint32_t>(e.compressed));
    le32(h, e.streamed ? 0 : wide ? kMax32 : static_cast<std::uint32_t>(e.size));
    le16(h, static_cast<std::uint32_t>(e.name.size()));
    le16(h, wide ? 20 : 0);
    h += e.name;
    if (wide) {
        le16(h, 0x0001);
        le16(h, 16);
        le64(h, e.streamed ? 0 : e.size);
        le64(h, e.streamed ? 0 : e.compressed);
    }
    put(h);
}

void ZipWriter::add(std::string_view name, std::string_view data, int level) {
    if (streaming_) throw std::logic_error("zip: an entry is being streamed");
    z_stream zs{};
    if (deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::bad_alloc();
    std::string packed(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(packed.data());
    zs.avail_out = static_cast<uInt>(packed.size());
    const int rc = deflate(&zs, Z_FINISH);
    packed.resize(zs.total_out);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) throw std::runtime_error("zip: deflate failed");
    Entry e;
    e.name = std::string(name);
    e.crc = static_cast<std::uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
    e.size = data.size();
    e.compressed = packed.size();
    e.offset = pos_;
    local_header(e);
    put(packed);
    entries_.push_back(std::move(e));
}

void ZipWriter::begin_stream(std::string_view name) {
    if (streaming_) throw std::logic_error("zip: an entry is being streamed");
    Entry e;
    e.name = std::string(name);
    e.streamed = true;
    e.offset = pos_;
    local_header(e);
    entries_.push_back(std::move(e));
    streaming_ = true;
}

void ZipWriter::end_stream(std::uint32_t crc, std::uint64_t compressed, std::uint64_t size) {
    Entry& e = entries_.back();
    e.crc = crc;
    e.compressed = compressed;
    e.size = size;
    std::string d;
    le32(d, 0x08074b50);
    le32(d, crc);
    le64(d, compressed);
    le64(d, size);
    put(d);
    streaming_ = false;
}

void ZipWriter::close() {
    if (streaming_) throw std::logic_error("zip: an entry is still being streamed");
    const std::uint64_t cd_start = pos_;
    for (const auto& e : entries_) {
        std::string extra;
        const bool big_size = e.size >= zip64_from_, big_packed = e.compressed >= zip64_from_,
                   far = e.offset >= zip64_from_;
        if (big_size) le64(extra, e.size);
        if (big_packed) le64(extra, e.compressed);
        if (far) le64(extra, e.offset);
        std::string h;
        le32(h, 0x02014b50);
        const bool wide = e.streamed || !extra.empty();
        le16(h, 45);  // made by: the zip64 version of the format, FAT attributes
        shared_fields(h, e, wide);
        le32(h, big_packed ? kMax32 : static_cast<std::uint32_t>(e.compressed));
        le32(h, big_size ? kMax32 : static_cast<std::uint32_t>(e.size));
        le16(h, static_cast<std::uint32_t>(e.name.size()));
        le16(h, extra.empty() ? 0 : static_cast<std::uint32_t>(extra.size() + 4));
        le16(h, 0);  // comment
        le16(h, 0);  // disk
        le16(h, 0);  // internal attributes
        le32(h, 0);  // external attributes
        le32(h, far ? kMax32 : static_cast<std::uint32_t>(e.offset));
        h += e.name;
        if (!extra.empty()) {
            le16(h, 0x0001);
            le16(h, static_cast<std::uint32_t>(extra.size()));
            h += extra;
        }
        put(h);
    }
    const std::uint64_t cd_size = pos_ - cd_start, count = entries_.size();
    const bool many = count >= std::min<std::uint64_t>(0xFFFF, zip64_from_);
    const bool big_cd = cd_size >= zip64_from_, far_cd = cd_start >= zip64_from_;
    std::string end;
    if (many || big_cd || far_cd) {
        const std::uint64_t record = pos_;
        le32(end, 0x06064b50);
        le64(end, 44);  // the size of the rest of this record
        le16(end, 45);
        le16(end, 45);
        le32(end, 0);  // this disk
        le32(end, 0);  // the disk of the central directory
        le64(end, count);
        le64(end, count);
        le64(end, cd_size);
        le64(end, cd_start);
        le32(end, 0x07064b50);
        le32(end, 0);
        le64(end, record);
        le32(end, 1);  // disks in all
    }
    le32(end, 0x06054b50);
    le16(end, 0);
    le16(end, 0);
    le16(end, many ? 0xFFFF : static_cast<std::uint32_t>(count));
    le16(end, many ? 0xFFFF : static_cast<std::uint32_t>(count));
    le32(end, big_cd ? kMax32 : static_cast<std::uint32_t>(cd_size));
    le32(end, far_cd ? kMax32 : static_cast<std::uint32_t>(cd_start));
    le16(end, 0);  // comment
    put(end);
    out_.close();
    if (out_.fail()) write_failed();
}

// ---------------------------------------------------------------- the sheet's compressing threads

namespace {

// Deflates blocks of sheet XML into the zip on threads of their own, counting their CRC and sizes.
// The owner fills one block while the threads compress the ones before it. Each block is
// compressed on its own, primed with the last 32 KiB of the block before it (so the ratio stays
// that of one stream) and ended with a sync flush, which leaves the output on a byte boundary:
// the blocks' outputs, written in order, form one deflate stream, the last block ending it. At
// most two blocks per thread are in flight, so memory stays a few blocks whatever the sheet's
// size. A failure of a thread (the disk is full) comes back to the owner at its next call.
class Deflater {
  public:
    Deflater(ZipWriter& zip, int level, unsigned threads) : zip_(zip), level_(level) {
        threads = std::max(1u, threads);
        limit_ = 2 * threads;
        for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
    }
    ~Deflater() {
        {
            std::lock_guard<std::mutex> lk(mu_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& t : threads_) t.join();
    }

    // Hands `block` over and gives back an empty one (with room) to fill next; `last` ends the
    // stream.
    void submit(std::string& block, bool last = false) {
        Job job;
        job.seq = submitted_++;
        job.last = last;
        job.dict = std::move(dict_);
        // The next block's dictionary: the end of this one (or of this and the one before, when
        // this one is short).
        const size_t keep = std::min<size_t>(kWindow, block.size());
        dict_.clear();
        if (keep < kWindow) {
            const size_t from_old = std::min(job.dict.size(), kWindow - keep);
            dict_.assign(job.dict, job.dict.size() - from_old, from_old);
        }
        dict_.append(block, block.size() - keep, keep);
        std::unique_lock<std::mutex> lk(mu_);
        room_.wait(lk, [this] { return in_flight_ < limit_ || error_; });
        if (error_) std::rethrow_exception(error_);
        job.input = std::move(block);
        jobs_.push_back(std::move(job));
        ++in_flight_;
        if (!spare_.empty()) {
            block = std::move(spare_.back());
            spare_.pop_back();
        } else {
            block = std::string();
        }
        block.clear();
        lk.unlock();
        wake_.notify_one();
    }

    // Waits until every block handed over (the last one marked `last`) is in the zip.
    void finish() {
        std::unique_lock<std::mutex> lk(mu_);
        room_.wait(lk, [this] { return written_ == submitted_ || error_; });
        if (error_) std::rethrow_exception(error_);
    }

    std::uint32_t crc() const { return crc_; }
    std::uint64_t size() const { return in_; }
    std::uint64_t packed() const { return out_; }

  private:
    static constexpr size_t kWindow = 32768;
    struct Job {
        std::uint64_t seq = 0;
        bool last = false;
        std::string input, dict, output;
        std::uint32_t crc = 0;
    };

    static void compress(z_stream& zs, Job& job) {
        if (!job.dict.empty() &&
            deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(job.dict.data()),
                                 static_cast<uInt>(job.dict.size())) != Z_OK)
            throw std::runtime_error("zip: deflate failed");
        job.output.resize(deflateBound(&zs, static_cast<uLong>(job.input.size())) + 64);
        zs.next_in = reinterpret_cast<Bytef*>(job.input.data());
        zs.avail_in = static_cast<uInt>(job.input.size());
        size_t made = 0;
        const int flush = job.last ? Z_FINISH : Z_SYNC_FLUSH;
        for (;;) {
            zs.next_out = reinterpret_cast<Bytef*>(job.output.data() + made);
            zs.avail_out = static_cast<uInt>(job.output.size() - made);
            const int rc = deflate(&zs, flush);
            if (rc == Z_STREAM_ERROR) throw std::runtime_error("zip: deflate failed");
            made = job.output.size() - zs.avail_out;
            if (job.last ? rc == Z_STREAM_END : zs.avail_out != 0) break;
            job.output.resize(job.output.size() * 2);
        }
        job.output.resize(made);
        job.crc = static_cast<std::uint32_t>(
            crc32_z(0, reinterpret_cast<const Bytef*>(job.input.data()), job.input.size()));
    }

    void work() {
        z_stream zs{};
        if (deflateInit2(&zs, level_, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            std::lock_guard<std::mutex> lk(mu_);
            error_ = std::make_exception_ptr(std::bad_alloc());
            room_.notify_all();
            return;
        }
        std::unique_lock<std::mutex> lk(mu_);
        for (;;) {
            wake_.wait(lk, [this] { return !jobs_.empty() || stopping_; });
            if (stopping_) break;
            Job job = std::move(jobs_.front());
            jobs_.pop_front();
            lk.unlock();
            try {
                deflateReset(&zs);
                compress(zs, job);
            } catch (...) {
                lk.lock();
                error_ = std::current_exception();
                room_.notify_all();
                continue;
            }
            lk.lock();
            done_.emplace(job.seq, std::move(job));
            write_ready(lk);
        }
        deflateEnd(&zs);
    }

    // Writes the finished blocks that are next in order; one thread writes at a time.
    void write_ready(std::unique_lock<std::mutex>& lk) {
        if (writing_) return;
        writing_ = true;
        for (auto it = done_.find(written_); it != done_.end() && !error_;
             it = done_.find(written_)) {
            Job job = std::move(it->second);
            done_.erase(it);
            lk.unlock();
            try {
                zip_.write_raw(job.output.data(), job.output.size());
            } catch (...) {
                lk.lock();
                error_ = std::current_exception();
                break;
            }
            crc_ = static_cast<std::uint32_t>(
                crc32_combine(crc_, job.crc, static_cast<z_off_t>(job.input.size())));
            in_ += job.input.size();
            out_ += job.output.size();
            lk.lock();
            ++written_;
            --in_flight_;
            spare_.push_back(std::move(job.input));
        }
        writing_ = false;
        room_.notify_all();
    }

    ZipWriter& zip_;
    const int level_;
    size_t limit_ = 2;
    std::vector<std::thread> threads_;
    // Owner only:
    std::uint64_t submitted_ = 0;
    std::string dict_;
    // Under mu_:
    std::mutex mu_;
    std::condition_variable wake_, room_;
    std::deque<Job> jobs_;
    std::map<std::uint64_t, Job> done_;
    std::vector<std::string> spare_;
    std::uint64_t written_ = 0;
    size_t in_flight_ = 0;
    bool writing_ = false, stopping_ = false;
    std::exception_ptr error_;
    // Written by the thread that writes (under writing_), read by the owner after finish():
    std::uint32_t crc_ = 0;
    std::uint64_t in_ = 0, out_ = 0;
};

// ---------------------------------------------------------------- the package's small parts

constexpr const char* kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

const std::string kContentTypes =
    std::string(kXmlHead) +
    R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
    R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
    R"(<Default Extension="xml" ContentType="application/xml"/>)"
    R"(<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>)"
    R"(<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)"
    R"(<Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>)"
    R"(</Types>)";

const std::string kRootRels =
    std::string(kXmlHead) +
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/>)"
    R"(</Relationships>)";

const std::string kWorkbook =
    std::string(kXmlHead) +
    R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
    R"(<bookViews><workbookView/></bookViews>)"
    R"(<sheets><sheet name="result" sheetId="1" r:id="rId1"/></sheets>)"
    R"(</workbook>)";

const std::string kWorkbookRels =
    std::string(kXmlHead) +
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>)"
    R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>)"
    R"(</Relationships>)";

// Cell styles: 0 the default, then kDateStyle, kTimeStyle and kTimestampStyle.
const std::string kStyles =
    std::string(kXmlHead) +
    R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
    R"(<numFmts count="3"><numFmt numFmtId="164" formatCode="yyyy-mm-dd"/>)"
    R"(<numFmt numFmtId="165" formatCode="hh:mm:ss"/>)"
    R"(<numFmt numFmtId="166" formatCode="yyyy-mm-dd hh:mm:ss"/></numFmts>)"
    R"(<fonts count="1"><font><sz val="11"/><name val="Calibri"/><family val="2"/></font></fonts>)"
    R"(<fills count="2"><fill><patternFill patternType="none"/></fill>)"
    R"(<fill><patternFill patternType="gray125"/></fill></fills>)"
    R"(<borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>)"
    R"(<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>)"
    R"(<cellXfs count="4"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/>)"
    R"(<xf numFmtId="164" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/>)"
    R"(<xf numFmtId="165" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/>)"
    R"(<xf numFmtId="166" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/>)"
    R"(</cellXfs><cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles>)"
    R"(</styleSheet>)";

constexpr const char* kDateStyle = "1";
constexpr const char* kTimeStyle = "2";
constexpr const char* kTimestampStyle = "3";

// The sheet's opening up to its first row. The dimension is written into room for the widest
// reference, padded with blanks (white space between elements, which readers skip).
constexpr std::string_view kSheetOpen =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
    R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
    R"(<dimension ref=")";
constexpr std::string_view kSheetViews =
    R"("/><sheetViews><sheetView tabSelected="1" workbookViewId="0"/></sheetViews>)"
    R"(<sheetFormatPr defaultRowHeight="15"/><sheetData>)";
constexpr size_t kWidestRef = sizeof("A1:XFD1048576") - 1;
constexpr std::string_view kSheetClose = "</sheetData></worksheet>";

std::string sheet_opening(const std::string& ref) {
    std::string s(kSheetOpen);
    s += ref;
    s += kSheetViews.substr(0, 3);  // the end of the dimension element
    s.append(kWidestRef - ref.size(), ' ');
    s += kSheetViews.substr(3);
    return s;
}

// "A", "B", ... "Z", "AA", ... for a 0-based column.
std::string column_name(std::uint32_t col) {
    std::string s;
    for (std::uint32_t n = col + 1; n > 0; n = (n - 1) / 26)
        s.insert(s.begin(), static_cast<char>('A' + (n - 1) % 26));
    return s;
}

// Valid UTF-8 for the sheet's XML, written into `out` (whose room is reused): invalid sequences
// become U+FFFD, and control characters that XML 1.0 cannot hold become U+FFFD too; at most
// `limit` characters are kept. Returns the number of characters kept.
size_t clean_text(std::string& out, std::string_view s, size_t limit) {
    out.clear();
    // Most cells are printable ASCII within the limit: taken as they are.
    size_t i = 0;
    const size_t plain_end = std::min(s.size(), limit);
    while (i < plain_end) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80 || (c < 0x20 && c != '\t' && c != '\n' && c != '\r')) break;
        ++i;
    }
    out.append(s.data(), i);
    if (i == s.size() || i == limit) return i;
    size_t chars = i;
    while (i < s.size() && chars < limit) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t len = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            len = 1;
            cp = c;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        }
        bool ok = len > 0 && i + len <= s.size();
        for (size_t k = 1; ok && k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (ok) {
            static const std::uint32_t min_of[] = {0, 0, 0x80, 0x800, 0x10000};
            if (cp < min_of[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) ||
                cp == 0xFFFE || cp == 0xFFFF)
                ok = false;
            if (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') ok = false;
        }
        if (ok) {
            out.append(s.data() + i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
        ++chars;
    }
    return chars;
}

// Characters of valid UTF-8 text.
size_t utf8_length(std::string_view s) {
    size_t n = 0;
    for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

// Appends clean text as XML character data: &, < and > as entities, a carriage return as the
// format's escape _x000D_ (an XML reader would turn a bare one into a line feed).
void append_xml_text(std::string& out, std::string_view s) {
    size_t from = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        const char* rep;
        switch (c) {
            case '&':
                rep = "&amp;";
                break;
            case '<':
                rep = "&lt;";
                break;
            case '>':
                rep = "&gt;";
                break;
            case '\r':
                rep = "_x000D_";
                break;
            default:
                continue;
        }
        out.append(s.data() + from, i - from);
        out += rep;
        from = i + 1;
    }
    out.append(s.data() + from, s.size() - from);
}

bool is_blank_char(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

// ---------------------------------------------------------------- the workbook

struct XlsxWriter::State {
    XlsxOptions opt;
    ZipWriter zip;
    std::unique_ptr<Deflater> deflater;
    std::uint64_t opening_at = 0;      // file offset of the sheet's stored opening block
    std::string block;                 // sheet XML not yet handed to the compressing threads
    std::vector<std::string> columns;  // column names, as far as cells have used them
    std::uint32_t row = 0;             // 0-based index of the row being written
    char row_text[12] = {};            // its 1-based number
    size_t row_len = 0;
    bool row_open = false;
    bool any_cell = false;
    std::uint32_t min_row = 0, max_row = 0, min_col = 0, max_col = 0;
    std::string scratch;  // the text of the cell being written, when it has to be made
    std::string cell;     // the cleaned text of the cell being written
    bool closed = false;

    State(const std::filesystem::path& file, XlsxOptions o) : opt(o), zip(file, o.zip64_from) {}

    void start_row() {
        auto r = std::to_chars(row_text, row_text + sizeof row_text, row + 1);
        row_len = static_cast<size_t>(r.ptr - row_text);
        row_open = false;
    }

    void end_row() {
        if (row_open) block += "</row>";
        ++row;
        if (block.size() >= opt.block) deflater->submit(block);
    }

    // Opens <c> up to its reference; the caller adds the type, the value and </c>.
    void open_cell(std::uint32_t col) {
        if (row >= XLSX_MAX_ROWS || col >= XLSX_MAX_COLS)
            throw SqlError("XLSX writer: Worksheet row or column index out of range.");
        if (!row_open) {
            block += "<row r=\"";
            block.append(row_text, row_len);
            block += "\">";
            row_open = true;
        }
        if (!any_cell) {
            any_cell = true;
            min_row = max_row = row;
            min_col = max_col = col;
        } else {
            min_row = std::min(min_row, row);
            max_row = row;
            min_col = std::min(min_col, col);
            max_col = std::max(max_col, col);
        }
        while (columns.size() <= col) columns.push_back(column_name(columns.size()));
        block += "<c r=\"";
        block += columns[col];
        block.append(row_text, row_len);
        block += '"';
    }

    void number(std::uint32_t col, double d, const char* style) {
        open_cell(col);
        if (style) {
            block += " s=\"";
            block += style;
            block += '"';
        }
        block += "><v>";
        append_xlsx_number(block, d);
        block += "</v></c>";
    }

    void boolean(std::uint32_t col, bool b) {
        open_cell(col);
        block += b ? " t=\"b\"><v>1</v></c>" : " t=\"b\"><v>0</v></c>";
    }

    void text(std::uint32_t col, std::string_view s, size_t limit) {
        size_t chars = clean_text(cell, s, limit);
        if (cell.empty()) return;
        // The fast path of clean_text counts bytes; recount when the bytes alone exceed a cell.
        if (cell.size() > XLSX_CELL_CHARS) chars = utf8_length(cell);
        if (chars > XLSX_CELL_CHARS)
            throw SqlError("XLSX writer: String exceeds Excel's limit of 32,767 characters.");
        open_cell(col);
        block += is_blank_char(cell.front()) || is_blank_char(cell.back())
                     ? " t=\"inlineStr\"><is><t xml:space=\"preserve\">"
                     : " t=\"inlineStr\"><is><t>";
        append_xml_text(block, cell);
        block += "</t></is></c>";
    }

    std::string dimension() const {
        if (!any_cell) return "A1";
        std::string first = columns[min_col] + std::to_string(min_row + 1);
        std::string last = columns[max_col] + std::to_string(max_row + 1);
        return first == last ? first : first + ":" + last;
    }
};

XlsxWriter::XlsxWriter(const std::filesystem::path& file, const std::filesystem::path&,
                       XlsxOptions options)
    : s_(std::make_unique<State>(file, options)) {
    auto& s = *s_;
    s.zip.add("[Content_Types].xml", kContentTypes);
    s.zip.add("_rels/.rels", kRootRels);
    s.zip.add("xl/workbook.xml", kWorkbook);
    s.zip.add("xl/_rels/workbook.xml.rels", kWorkbookRels);
    s.zip.add("xl/styles.xml", kStyles);
    s.zip.begin_stream("xl/worksheets/sheet1.xml");
    // A stored deflate block (not the last one) holding the opening; its content is written
    // again at the end, with the same length.
    const std::string opening = sheet_opening("A1");
    std::string stored;
    stored += '\0';
    le16(stored, static_cast<std::uint32_t>(opening.size()));
    le16(stored, static_cast<std::uint32_t>(~opening.size() & 0xFFFF));
    s.opening_at = s.zip.position() + stored.size();
    stored += opening;
    s.zip.write_raw(stored.data(), stored.size());
    s.block.reserve(options.block + (1 << 16));
    s.deflater = std::make_unique<Deflater>(s.zip, options.level, options.threads);
}

XlsxWriter::~XlsxWriter() = default;

void XlsxWriter::header(const std::vector<std::string>& names) {
    auto& s = *s_;
    s.start_row();
    for (size_t i = 0; i < names.size(); ++i)
        s.text(static_cast<std::uint32_t>(i), names[i], SIZE_MAX);
    s.end_row();
}

void XlsxWriter::row(const dbdrivers::Row& values) {
    auto& s = *s_;
    s.start_row();
    for (size_t i = 0; i < values.size(); ++i) {
        const auto col = static_cast<std::uint32_t>(i);
        const XlsxCell c = xlsx_cell(values[i], s.scratch);
        switch (c.type) {
            case XlsxCell::Type::blank:
                break;
            case XlsxCell::Type::number:
                s.number(col, c.number, nullptr);
                break;
            case XlsxCell::Type::boolean:
                s.boolean(col, c.boolean);
                break;
            case XlsxCell::Type::date:
                s.number(col, xlsx_serial(c.year, c.month, c.day, 0, 0, 0), kDateStyle);
                break;
            case XlsxCell::Type::time:
                s.number(col, xlsx_serial(0, 0, 0, c.hour, c.minute, c.second), kTimeStyle);
                break;
            case XlsxCell::Type::timestamp:
                s.number(col, xlsx_serial(c.year, c.month, c.day, c.hour, c.minute, c.second),
                         kTimestampStyle);
                break;
            case XlsxCell::Type::text:
                s.text(col, c.text, c.limit);
                break;
        }
    }
    s.end_row();
}

void XlsxWriter::close() {
    auto& s = *s_;
    if (s.closed) throw std::logic_error("XLSX writer: closed twice");
    s.closed = true;
    s.block += kSheetClose;
    s.deflater->submit(s.block, true);
    s.deflater->finish();
    const std::string opening = sheet_opening(s.dimension());
    s.zip.patch(s.opening_at, opening);
    const auto opening_crc = static_cast<std::uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef*>(opening.data()), opening.size()));
    const auto crc = static_cast<std::uint32_t>(
        crc32_combine(opening_crc, s.deflater->crc(), static_cast<z_off_t>(s.deflater->size())));
    s.zip.end_stream(crc, 5 + opening.size() + s.deflater->packed(),
                     opening.size() + s.deflater->size());
    s.deflater.reset();
    s.zip.close();
}

}  // namespace quorvel::sqlsession
