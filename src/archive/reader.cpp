// The archive reader: parses 7z headers (plain or encoded, encrypted or not), decodes folders
// through a pull chain of sources (packed bytes -> AES -> LZMA/LZMA2/copy), splits each
// folder into its members and checks every CRC. Extraction validates the whole member list
// before writing anything and creates files only below the target folder, walking it with
// directory descriptors so that links are never followed.
//
// Failures inside a folder are classified afterwards: a packed-stream CRC that does not match
// means damage; otherwise an encrypted folder that fails before the password was ever proven
// right (by the encrypted header or an earlier folder) means a wrong password.

#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "archive/internal.h"

namespace quorvel::archive {
namespace {

using namespace detail;

// Turns a 7z file into a member table and streams its contents through checks to callbacks.
// Opening reads the fixed start header, unwraps encoded headers until a plain one appears, and
// fills the tables that link packed streams, folders, substreams and entries. test and extract
// share decode_all, which runs decode_folder for each folder and cuts the output into members.
// Sources report bad data as DecodeError, which is turned into an ArchiveError before it leaves
// the reader. Derived keys and the password state change during decoding without a lock, so one
// reader must not decode on two threads at once.
constexpr std::size_t kChunk = std::size_t{256} << 10;
// Folders with more coders are refused as unsupported, which also keeps the chain walk in
// read_folder short.
constexpr std::size_t kMaxCoders = 4;

// A failure while decoding a folder's data, classified by the folder's caller.
struct DecodeError {
    std::string detail;
};

// One decoding step. The id selects the source that decode_folder builds, and props stays raw
// until that source is set up.
struct Coder {
    Bytes id;
    Bytes props;
};

// unpack_sizes is indexed by coder number, not by position in chain. main_coder is the coder whose
// output no other coder consumes, so its size is the size of the folder's contents. num_substreams
// stays 1 unless the header states another count.
struct Folder {
    std::vector<Coder> coders;
    std::vector<std::size_t> chain;  // coder indices from the packed stream to the result
    std::vector<std::uint64_t> unpack_sizes;
    std::optional<std::uint32_t> crc;
    std::uint64_t num_substreams = 1;
    std::size_t main_coder = 0;
    // at() throws if the sizes have not been read; read_unpack_info stores one per coder.
    std::uint64_t main_size() const { return unpack_sizes.at(main_coder); }
    bool encrypted() const {
        for (const auto& c : coders)
            if (c.id == Bytes(std::begin(kCoderAes), std::end(kCoderAes))) return true;
        return false;
    }
};

// sub_sizes and sub_crcs are flat lists in folder order: with 3, 0 and 2 substreams, the third
// folder owns indexes 3 and 4. A CRC is empty where the header gives none. Folder i reads packed
// stream i.
struct Streams {
    std::uint64_t pack_pos = 0;
    std::vector<std::uint64_t> pack_sizes;
    std::vector<std::optional<std::uint32_t>> pack_crcs;
    std::vector<Folder> folders;
    std::vector<std::uint64_t> sub_sizes;
    std::vector<std::optional<std::uint32_t>> sub_crcs;
    std::vector<std::uint64_t> pack_offsets;  // absolute file offsets, filled after parsing
};

bool id_is(const Bytes& id, const std::uint8_t* ref, std::size_t n) {
    return id.size() == n && std::equal(id.begin(), id.end(), ref);
}

std::string hex(const Bytes& id) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (auto b : id) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s.empty() ? "(empty)" : s;
}

// Skipped records state their own length, so types this reader has no use for can be passed over.
// A length beyond the end fails in take().
void skip_data(ByteReader& r) {
    r.take(r.number());
}

// ---------------------------------------------------------------------------------------------
// Header records

void read_pack_info(ByteReader& r, Streams& s) {
    s.pack_pos = r.number();
    // Each size takes at least one byte, so the bytes left cap the number of streams before the
    // two tables are allocated.
    const std::uint64_t n = r.count(1);
    std::uint64_t type = r.number();
    while (type != kSize) {
        if (type == kEnd) fail(FailureKind::corrupt, "pack sizes missing");
        skip_data(r);
        type = r.number();
    }
    s.pack_sizes.resize(n);
    for (auto& size : s.pack_sizes) size = r.number();
    s.pack_crcs.assign(n, std::nullopt);
    for (;;) {
        type = r.number();
        if (type == kEnd) break;
        if (type == kCrc) {
            // CRC values are stored only for the streams marked here, so reading one for an
            // unmarked stream would shift all later ones.
            std::vector<bool> defined = r.defined_bits(n);
            for (std::uint64_t i = 0; i < n; ++i)
                if (defined[i]) s.pack_crcs[i] = r.u32();
        } else {
            skip_data(r);
        }
    }
}

// Reads one folder's coders and puts them in decoding order. Example with two coders and the bind
// pair in 1, out 0: output 0 is taken, so coder 1 is the main one; its input leads back to coder
// 0, and the reversed chain is 0, 1. Packed data thus enters coder 0 first.
Folder read_folder(ByteReader& r) {
    Folder f;
    const std::uint64_t num_coders = r.number();
    if (num_coders == 0) fail(FailureKind::corrupt, "folder without coders");
    if (num_coders > kMaxCoders) fail(FailureKind::unsupported, "too many coders in a folder");
    for (std::uint64_t i = 0; i < num_coders; ++i) {
        // The low four bits hold the id length, 0x10 announces stream counts, 0x20 properties and
        // 0x80 alternative methods. A flag of 0x23 means a three-byte id followed by properties.
        const std::uint8_t flag = r.byte();
        if (flag & 0x80) fail(FailureKind::unsupported, "alternative coder methods");
        const std::size_t id_size = flag & 0x0F;
        if (id_size > 8) fail(FailureKind::corrupt, "coder id too long");
        Coder c;
        const std::uint8_t* id = r.take(id_size);
        c.id.assign(id, id + id_size);
        if (flag & 0x10) {
            std::uint64_t in = r.number(), out = r.number();
            if (in != 1 || out != 1) fail(FailureKind::unsupported, "complex coder " + hex(c.id));
        }
        if (flag & 0x20) {
            std::uint64_t size = r.number();
            const std::uint8_t* p = r.take(size);
            c.props.assign(p, p + size);
        }
        f.coders.push_back(std::move(c));
    }
    // Every coder has one input and one output: n - 1 bind pairs join them into a chain, and
    // the one input left unbound is the packed stream.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> binds;
    for (std::uint64_t i = 0; i + 1 < num_coders; ++i) {
        std::uint64_t in = r.number(), out = r.number();
        if (in >= num_coders || out >= num_coders) fail(FailureKind::corrupt, "bad bind pair");
        binds.emplace_back(in, out);
    }
    std::vector<bool> out_bound(num_coders), in_bound(num_coders);
    for (auto [in, out] : binds) {
        // Each input and each output may be bound once. With n - 1 different outputs taken,
        // exactly one stays free, so the search for main finds it.
        if (in_bound[in] || out_bound[out]) fail(FailureKind::corrupt, "bad bind pair");
        in_bound[in] = out_bound[out] = true;
    }
    std::size_t main = num_coders;
    for (std::size_t i = 0; i < num_coders; ++i)
        if (!out_bound[i]) main = i;
    std::size_t cur = main;
    std::vector<std::size_t> chain{cur};
    while (in_bound[cur]) {
        auto it = std::find_if(binds.begin(), binds.end(), [&](auto& b) { return b.first == cur; });
        cur = static_cast<std::size_t>(it->second);
        if (chain.size() >= num_coders) fail(FailureKind::corrupt, "coder loop");
        chain.push_back(cur);
    }
    // Catches a cycle beside the real chain: with three coders bound as (1, 0) and (2, 2), the
    // walk sees only 1 and 0.
    if (chain.size() != num_coders) fail(FailureKind::corrupt, "coders not chained");
    std::reverse(chain.begin(), chain.end());
    f.chain = std::move(chain);
    f.main_coder = main;
    return f;
}

void read_unpack_info(ByteReader& r, Streams& s) {
    if (r.number() != kFolder) fail(FailureKind::corrupt, "folder list missing");
    // A folder takes at least two bytes, its coder count and one coder flag, so n is capped at
    // half of the bytes left before memory is reserved.
    const std::uint64_t n = r.count(2);
    if (r.byte() != 0) fail(FailureKind::unsupported, "external folder list");
    s.folders.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) s.folders.push_back(read_folder(r));
    if (r.number() != kCodersUnpackSize) fail(FailureKind::corrupt, "unpack sizes missing");
    // The sizes come in one block after the last folder, one per coder and in the order the coders
    // were listed.
    for (auto& f : s.folders) {
        f.unpack_sizes.resize(f.coders.size());
        for (auto& size : f.unpack_sizes) size = r.number();
    }
    for (;;) {
        std::uint64_t type = r.number();
        if (type == kEnd) break;
        if (type == kCrc) {
            std::vector<bool> defined = r.defined_bits(n);
            for (std::uint64_t i = 0; i < n; ++i)
                if (defined[i]) s.folders[i].crc = r.u32();
        } else {
            skip_data(r);
        }
    }
}

void read_substreams(ByteReader& r, Streams& s, std::uint64_t max_entries) {
    // Splits each folder into members. Sizes are stored for all substreams but the last, which
    // gets the rest: a folder of 100 bytes with three substreams and stored sizes 30 and 50 ends
    // with a member of 20.
    std::uint64_t type = r.number();
    std::uint64_t total = s.folders.size();
    if (type == kNumUnpackStream) {
        total = 0;
        for (auto& f : s.folders) {
            f.num_substreams = r.number();
            total += f.num_substreams;
            // The count is tested by itself as well as the sum, because a huge count could wrap
            // the sum to a small number.
            if (f.num_substreams > max_entries || total > max_entries)
                fail(FailureKind::too_large, "too many members");
        }
        type = r.number();
    }
    s.sub_sizes.clear();
    for (auto& f : s.folders) {
        if (f.num_substreams == 0) continue;
        std::uint64_t sum = 0;
        if (type == kSize) {
            for (std::uint64_t k = 0; k + 1 < f.num_substreams; ++k) {
                std::uint64_t size = r.number();
                // sum never exceeds the folder's size, so the subtraction cannot wrap.
                if (size > f.main_size() - sum) fail(FailureKind::corrupt, "member sizes too big");
                sum += size;
                s.sub_sizes.push_back(size);
            }
        } else if (f.num_substreams > 1) {
            fail(FailureKind::corrupt, "member sizes missing");
        }
        s.sub_sizes.push_back(f.main_size() - sum);
    }
    if (type == kSize) type = r.number();

    std::uint64_t unknown = 0;
    // A lone substream whose folder has a CRC gets no digest in this record, as the folder's CRC
    // already covers it. The loop that fills sub_crcs must use the same condition, or digests
    // would land on the wrong members.
    for (auto& f : s.folders)
        if (!(f.num_substreams == 1 && f.crc)) unknown += f.num_substreams;
    std::vector<std::optional<std::uint32_t>> digests(unknown);
    while (type != kEnd) {
        if (type == kCrc) {
            std::vector<bool> defined = r.defined_bits(unknown);
            for (std::uint64_t i = 0; i < unknown; ++i)
                if (defined[i]) digests[i] = r.u32();
        } else {
            skip_data(r);
        }
        type = r.number();
    }
    s.sub_crcs.clear();
    std::size_t k = 0;
    for (auto& f : s.folders) {
        if (f.num_substreams == 1 && f.crc) {
            s.sub_crcs.push_back(f.crc);
        } else {
            for (std::uint64_t i = 0; i < f.num_substreams; ++i) s.sub_crcs.push_back(digests[k++]);
        }
    }
}

Streams read_streams_info(ByteReader& r, std::uint64_t max_entries) {
    Streams s;
    // The records come in this order, each at most once; anything else is malformed (and
    // would leave the substream tables out of step with the folders).
    int stage = 0;
    for (;;) {
        std::uint64_t type = r.number();
        if (type == kEnd) break;
        if (type == kPackInfo && stage < 1) {
            read_pack_info(r, s);
            stage = 1;
        } else if (type == kUnpackInfo && stage < 2) {
            read_unpack_info(r, s);
            stage = 2;
        } else if (type == kSubStreamsInfo && stage < 3) {
            read_substreams(r, s, max_entries);
            stage = 3;
        } else {
            fail(FailureKind::corrupt, "unexpected record in stream info");
        }
    }
    // Without a substream record, each folder is one member with the folder's own size and CRC.
    if (stage < 3) {
        for (auto& f : s.folders) {
            s.sub_sizes.push_back(f.main_size());
            s.sub_crcs.push_back(f.crc);
        }
    }
    std::uint64_t subs = 0;
    for (const auto& f : s.folders) subs += f.num_substreams;
    if (s.sub_sizes.size() != subs || s.sub_crcs.size() != subs)
        fail(FailureKind::corrupt, "member table does not match the folders");
    // decode_folder uses the folder's index for the packed stream's offset, size and CRC, so those
    // tables must reach at least that far.
    if (s.folders.size() > s.pack_sizes.size())
        fail(FailureKind::corrupt, "more folders than packed streams");
    return s;
}

// ---------------------------------------------------------------------------------------------
// Decoding chain

class Source {
  public:
    virtual ~Source() = default;
    // Up to n bytes into buf; 0 only at the end of the stream.
    virtual std::size_t read(std::uint8_t* buf, std::size_t n) = 0;
};

class PackSource : public Source {
  public:
    // Bottom of the chain: hands out a fixed range of the file by positioned reads and runs the
    // CRC over the stored bytes in order.
    PackSource(int fd, std::uint64_t offset, std::uint64_t size)
        : fd_(fd), offset_(offset), left_(size) {}
    std::size_t read(std::uint8_t* buf, std::size_t n) override {
        n = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
        if (n == 0) return 0;
        std::size_t got = pread_some(fd_, buf, n, offset_, "cannot read the archive");
        // The range was checked against the file size found at opening, so a short read means the
        // file has shrunk since then.
        if (got != n) throw DecodeError{"archive is truncated"};
        crc_ = crc32(buf, got, crc_);
        offset_ += got;
        left_ -= got;
        return got;
    }
    // Reads what is left, so that the CRC covers the whole packed stream.
    std::uint32_t finish_crc() {
        // A truncated file ends the loop quietly. The CRC then covers the bytes that were there,
        // and the caller's comparison decides. I/O errors still pass through as ArchiveError.
        Bytes buf(kChunk);
        try {
            while (read(buf.data(), buf.size()) > 0) {
            }
        } catch (const DecodeError&) {
        }
        return crc_;
    }
    bool complete() const { return left_ == 0; }
    std::uint32_t crc() const { return crc_; }

  private:
    int fd_;
    std::uint64_t offset_, left_;
    std::uint32_t crc_ = 0;
};

// Delivers exactly `size` bytes of the inner source.
class CopySource : public Source {
  public:
    CopySource(Source& in, std::uint64_t size) : in_(in), left_(size) {}
    std::size_t read(std::uint8_t* buf, std::size_t n) override {
        n = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
        if (n == 0) return 0;
        std::size_t got = in_.read(buf, n);
        // Returning 0 here would look like a regular end while left_ bytes are still owed.
        if (got == 0) throw DecodeError{"data ends early"};
        left_ -= got;
        return got;
    }

  private:
    Source& in_;
    std::uint64_t left_;
};

class AesSource : public Source {
  public:
    // size is the length of the plain data and need not be a multiple of 16, whereas the encrypted
    // data comes in whole blocks. With 20 bytes left, refill asks for 32 and read hands out 20;
    // the 12 padding bytes are never delivered.
    AesSource(Source& in, const AesKey& key, const std::uint8_t iv[16], std::uint64_t size)
        : in_(in), aes_(key, iv, false), left_(size), buf_(kChunk) {}
    std::size_t read(std::uint8_t* out, std::size_t n) override {
        if (left_ == 0) return 0;
        // refill either provides at least one block or throws, so read does not return 0 before
        // the end.
        if (pos_ == have_) refill();
        std::size_t take = std::min(
            {n, have_ - pos_, static_cast<std::size_t>(std::min<std::uint64_t>(left_, SIZE_MAX))});
        std::memcpy(out, buf_.data() + pos_, take);
        pos_ += take;
        left_ -= take;
        return take;
    }

  private:
    void refill() {
        std::size_t want = static_cast<std::size_t>(
            std::min<std::uint64_t>(buf_.size(), (left_ + 15) & ~std::uint64_t{15}));
        std::size_t got = 0;
        // The inner source may return less than asked, and the cipher needs whole blocks, so
        // reading goes on until the request is met or the input ends.
        while (got < want) {
            std::size_t n = in_.read(buf_.data() + got, want - got);
            if (n == 0) break;
            got += n;
        }
        // A partial block at the end cannot be decrypted and is dropped.
        got &= ~std::size_t{15};
        if (got == 0) throw DecodeError{"encrypted data ends early"};
        // Decrypts in place. aes_ keeps the last cipher block for the next call, so refills must
        // follow the order of the stream.
        aes_.process(buf_.data(), buf_.data(), got);
        pos_ = 0;
        have_ = got;
    }

    Source& in_;
    AesCbc aes_;
    std::uint64_t left_;
    Bytes buf_;
    std::size_t pos_ = 0, have_ = 0;
};

class LzmaSource : public Source {
  public:
    // Builds a raw decoder from the folder's properties, as 7z puts no .xz or .lzma header around
    // the data. Bad properties raise ArchiveError directly; they do not go through the password
    // classification, because decode_folder builds its chain before its try block.
    LzmaSource(Source& in, bool lzma2, const Bytes& props, std::uint64_t size)
        : in_(in), left_(size), buf_(kChunk) {
        // A dictionary larger than the whole output is never used; capping it keeps a
        // hostile header from making us allocate gigabytes.
        const std::uint64_t cap = std::max<std::uint64_t>(size, 4096);
        lzma_filter filters[2] = {{LZMA_VLI_UNKNOWN, &opt_}, {LZMA_VLI_UNKNOWN, nullptr}};
        if (lzma2) {
            if (props.size() != 1) fail(FailureKind::corrupt, "bad LZMA2 properties");
            if (props[0] > 40) fail(FailureKind::unsupported, "LZMA2 dictionary too large");
            opt_.dict_size = static_cast<std::uint32_t>(std::min(lzma2_dict_size(props[0]), cap));
            filters[0].id = LZMA_FILTER_LZMA2;
        } else {
            if (props.size() != 5) fail(FailureKind::corrupt, "bad LZMA properties");
            // One byte packs three settings as (pb * 5 + lp) * 9 + lc. A value of 93 splits into
            // lc 3, lp 0 and pb 2; 225 and above would push pb past 4.
            unsigned d = props[0];
            if (d >= 9 * 5 * 5) fail(FailureKind::corrupt, "bad LZMA properties");
            opt_.lc = d % 9;
            opt_.lp = (d / 9) % 5;
            opt_.pb = d / 45;
            std::uint64_t dict = std::uint64_t{props[1]} | std::uint64_t{props[2]} << 8 |
                                 std::uint64_t{props[3]} << 16 | std::uint64_t{props[4]} << 24;
            opt_.dict_size = static_cast<std::uint32_t>(std::min(dict, cap));
            // A raw LZMA stream may end at a known size or with an end marker. The decoder is
            // given the declared size and also accepts a marker after it.
            opt_.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
            opt_.ext_size_low = static_cast<std::uint32_t>(size);
            opt_.ext_size_high = static_cast<std::uint32_t>(size >> 32);
            filters[0].id = LZMA_FILTER_LZMA1EXT;
        }
        // liblzma's smallest dictionary is 4096 bytes, but an LZMA header can name a smaller one.
        // Rounding up does not change the decoded data.
        if (opt_.dict_size < 4096) opt_.dict_size = 4096;
        lzma_ret ret = lzma_raw_decoder(&strm_, filters);
        if (ret == LZMA_MEM_ERROR) fail(FailureKind::too_large, "LZMA dictionary too large");
        if (ret != LZMA_OK) fail(FailureKind::unsupported, "LZMA settings not supported");
    }
    ~LzmaSource() override { lzma_end(&strm_); }

    std::size_t read(std::uint8_t* out, std::size_t n) override {
        // The stream's end is examined only when the caller asks again after the last byte.
        // Callers must therefore read until they get 0, as decode_folder does, or surplus data
        // goes unnoticed.
        if (left_ == 0) {
            check_end();
            return 0;
        }
        n = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
        strm_.next_out = out;
        strm_.avail_out = n;
        // Input such as a chunk header produces no output by itself. The loop goes on until at
        // least one byte is out, because returning 0 would signal the end.
        while (strm_.avail_out == n) {
            fill();
            lzma_ret ret = lzma_code(&strm_, LZMA_RUN);
            if (ret == LZMA_STREAM_END) {
                ended_ = true;
                // An end mark is valid only if this call delivered exactly what was still owed;
                // with 10 bytes owed and 6 delivered, the data is short.
                if (strm_.avail_out == n || left_ != n - strm_.avail_out)
                    throw DecodeError{"compressed data ends early"};
                break;
            }
            if (ret != LZMA_OK) throw DecodeError{"compressed data is damaged"};
            if (strm_.avail_out == n && strm_.avail_in == 0 && input_done_)
                throw DecodeError{"compressed data ends early"};
        }
        std::size_t got = n - strm_.avail_out;
        left_ -= got;
        return got;
    }

  private:
    void fill() {
        // next_in points into buf_, so the buffer may be refilled only after the decoder has used
        // all of it.
        if (strm_.avail_in > 0 || input_done_) return;
        std::size_t got = in_.read(buf_.data(), buf_.size());
        if (got == 0) input_done_ = true;
        strm_.next_in = buf_.data();
        strm_.avail_in = got;
    }

    // After the declared size, the stream may only hold its end marker.
    void check_end() {
        if (ended_ || checked_) return;
        checked_ = true;
        std::uint8_t extra;
        // Gives the decoder room for one byte. If it gets filled, the stream holds more than the
        // header declared.
        strm_.next_out = &extra;
        strm_.avail_out = 1;
        // At most four rounds, so input that yields neither output nor an end mark cannot keep the
        // loop running.
        for (int i = 0; i < 4; ++i) {
            fill();
            lzma_ret ret = lzma_code(&strm_, LZMA_RUN);
            if (strm_.avail_out == 0) throw DecodeError{"more data than declared"};
            if (ret == LZMA_STREAM_END) return;
            if (ret != LZMA_OK) throw DecodeError{"compressed data is damaged"};
            if (strm_.avail_in == 0 && input_done_) return;
        }
    }

    Source& in_;
    lzma_stream strm_ = LZMA_STREAM_INIT;
    lzma_options_lzma opt_{};
    std::uint64_t left_;
    Bytes buf_;
    bool input_done_ = false, ended_ = false, checked_ = false;
};

// ---------------------------------------------------------------------------------------------
// Extraction target: files and folders created below one directory, never through links.

class Target {
  public:
    // Accepts an existing folder, but notes in created_root_ whether this call made it, so that
    // roll_back leaves an older folder in place. mkdir makes only the last level, so the parent
    // must exist.
    explicit Target(const std::filesystem::path& dir) {
        if (::mkdir(dir.c_str(), 0700) == 0) {
            created_root_ = dir;
        } else if (errno != EEXIST) {
            fail(FailureKind::io_error,
                 "cannot create " + dir.string() + ": " + std::strerror(errno));
        }
        root_ = Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!root_)
            fail(FailureKind::io_error,
                 "cannot open " + dir.string() + ": " + std::strerror(errno));
        dir_ = dir;
    }

    // Removes everything this target created (files first, then folders, deepest first).
    void roll_back() {
        // A folder can be removed only when empty, hence files first. dirs_ lists a parent before
        // its children, so going backwards removes a/b before a.
        for (auto it = files_.rbegin(); it != files_.rend(); ++it)
            ::unlinkat(root_.get(), it->c_str(), 0);
        for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it)
            ::unlinkat(root_.get(), it->c_str(), AT_REMOVEDIR);
        files_.clear();
        dirs_.clear();
        root_.close();
        if (!created_root_.empty()) ::rmdir(created_root_.c_str());
    }

    // Opens (creating as needed) the folder made of `parts`, without following links.
    Fd open_dir(const std::vector<std::string>& parts, std::size_t count) {
        // Works on a duplicate, so that replacing cur does not close root_. A count of 0 returns
        // the duplicate itself.
        Fd cur(::dup(root_.get()));
        std::string rel;
        for (std::size_t i = 0; i < count; ++i) {
            rel += (i ? "/" : "") + parts[i];
            if (::mkdirat(cur.get(), parts[i].c_str(), 0700) == 0) {
                // Only folders made here are recorded; one that was already there survives
                // roll_back.
                dirs_.push_back(rel);
            } else if (errno != EEXIST) {
                fail(FailureKind::io_error,
                     "cannot create folder " + rel + ": " + std::strerror(errno));
            }
            // Each level is opened relative to the one before it. O_NOFOLLOW makes a link at this
            // name fail here, even though mkdirat reported it only as an existing name.
            Fd next(::openat(cur.get(), parts[i].c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next) fail(FailureKind::unsafe_path, rel + " is not a plain folder");
            cur = std::move(next);
        }
        return cur;
    }

    // Creates a new file; an existing name (or a link in its place) is refused.
    Fd create_file(const std::vector<std::string>& parts, std::string* rel_out) {
        // parts must not be empty, or size() - 1 would wrap; safe_components returns at least one
        // part or throws.
        Fd dir = open_dir(parts, parts.size() - 1);
        std::string rel;
        for (const auto& p : parts) rel += (rel.empty() ? "" : "/") + p;
        Fd fd(::openat(dir.get(), parts.back().c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) {
            if (errno == EEXIST || errno == ELOOP)
                fail(FailureKind::unsafe_path, rel + " already exists");
            fail(FailureKind::io_error, "cannot create " + rel + ": " + std::strerror(errno));
        }
        // Recorded only after the exclusive create has succeeded, so roll_back does not delete a
        // file that was there before.
        files_.push_back(rel);
        *rel_out = rel;
        return fd;
    }

    const std::filesystem::path& dir() const { return dir_; }

  private:
    Fd root_;
    std::filesystem::path dir_, created_root_;
    std::vector<std::string> files_, dirs_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------

struct ArchiveReader::Impl {
    Fd fd;
    std::uint64_t file_size = 0;
    std::string password;
    ReadOptions options;
    Streams streams;
    std::vector<Entry> entries;
    // Entries without data have no substream, so the two numberings drift apart; read_files fills
    // this table while it pairs them.
    std::vector<std::size_t> stream_entry;  // substream index -> entry index
    // Index of each folder's first substream, a running sum: folders with 3, 0 and 2 substreams
    // start at 0, 3 and 3.
    std::vector<std::uint64_t> folder_first_sub;
    bool header_encrypted = false;
    // Set when an encrypted folder has decoded to its end. From then on, a failing encrypted
    // folder counts as corrupt instead of as a wrong password.
    bool password_proven = false;
    std::map<std::pair<Bytes, unsigned>, AesKey> keys;

    void check_cancel() const {
        if (options.cancel_requested && options.cancel_requested())
            fail(FailureKind::cancelled, "reading the archive was cancelled");
    }

    // A derivation can take 2^cycles hash rounds, so folders with the same salt and power share
    // one key. The password is left out of the lookup because it stays the same for the reader's
    // whole life. References into a std::map stay valid when further keys are added.
    const AesKey& key_for(const Bytes& salt, unsigned cycles) {
        auto k = std::make_pair(salt, cycles);
        auto it = keys.find(k);
        if (it != keys.end()) return it->second;
        return keys.emplace(k, derive_key(password, salt.data(), salt.size(), cycles))
            .first->second;
    }

    void locate_pack_streams(Streams& s) const {
        s.pack_offsets.clear();
        // Positions count from the end of the 32-byte start header: pack_pos 0 with sizes 100 and
        // 50 gives offsets 32 and 132.
        std::uint64_t pos = 32;
        if (s.pack_pos > file_size) fail(FailureKind::corrupt, "archive is truncated");
        pos += s.pack_pos;
        for (auto size : s.pack_sizes) {
            // Compares size with the room left instead of adding it to pos, since a huge declared
            // size could wrap the sum.
            if (pos > file_size || size > file_size - pos)
                fail(FailureKind::corrupt, "archive is truncated");
            s.pack_offsets.push_back(pos);
            pos += size;
        }
    }

    // Builds the decoding chain of folder `fi` of `s` and feeds its output to `sink`.
    template <typename Sink>
    void decode_folder(const Streams& s, std::size_t fi, Sink&& sink) {
        const Folder& f = s.folders[fi];
        // Each source holds a reference to the one below it, so pack and chain must both live
        // until decoding ends. Owning the sources by pointer keeps their addresses fixed while the
        // vector grows.
        PackSource pack(fd.get(), s.pack_offsets[fi], s.pack_sizes[fi]);
        std::vector<std::unique_ptr<Source>> chain;
        Source* cur = &pack;
        for (std::size_t ci : f.chain) {
            const Coder& c = f.coders[ci];
            const std::uint64_t size = f.unpack_sizes[ci];
            if (id_is(c.id, kCoderCopy, 1)) {
                chain.push_back(std::make_unique<CopySource>(*cur, size));
            } else if (id_is(c.id, kCoderLzma2, 1)) {
                chain.push_back(std::make_unique<LzmaSource>(*cur, true, c.props, size));
            } else if (id_is(c.id, kCoderLzma, 3)) {
                chain.push_back(std::make_unique<LzmaSource>(*cur, false, c.props, size));
            } else if (id_is(c.id, kCoderAes, 4)) {
                chain.push_back(make_aes(*cur, c.props, size));
            } else {
                fail(FailureKind::unsupported, "coder " + hex(c.id));
            }
            cur = chain.back().get();
        }
        try {
            Bytes buf(kChunk);
            std::uint32_t crc = 0;
            for (;;) {
                // Asked before each read, so at most 256 KiB of output passes between two checks.
                check_cancel();
                std::size_t n = cur->read(buf.data(), buf.size());
                if (n == 0) break;
                if (f.crc) crc = crc32(buf.data(), n, crc);
                sink(buf.data(), n);
            }
            // The null pointer tells the sink that the data is over, so decode_all can notice
            // unfinished members even when the folder has no CRC.
            sink(nullptr, 0);
            if (f.crc && crc != *f.crc) throw DecodeError{"CRC mismatch"};
        } catch (const DecodeError& e) {
            // This CRC covers the bytes as stored, before decryption, so it can show damage
            // whatever the password is. It has to be tested before the password is blamed.
            if (s.pack_crcs[fi] && pack.finish_crc() != *s.pack_crcs[fi])
                fail(FailureKind::corrupt, "packed data CRC mismatch");
            if (f.encrypted() && !password_proven)
                fail(FailureKind::wrong_password, "the password does not open this archive");
            fail(FailureKind::corrupt, e.detail);
        }
        // Decoding can succeed without using each packed byte; finish_crc reads the rest so that
        // the comparison covers the whole stream.
        if (s.pack_crcs[fi] && pack.finish_crc() != *s.pack_crcs[fi])
            fail(FailureKind::corrupt, "packed data CRC mismatch");
        if (f.encrypted()) password_proven = true;
    }

    std::unique_ptr<Source> make_aes(Source& in, const Bytes& props, std::uint64_t size) {
        // Reached only when a folder has an AES coder, so an archive without encryption opens with
        // an empty password.
        if (password.empty()) fail(FailureKind::wrong_password, "a password is required");
        if (props.empty()) fail(FailureKind::corrupt, "bad AES properties");
        const unsigned b0 = props[0];
        const unsigned cycles = b0 & 0x3F;
        std::size_t salt_size = 0, iv_size = 0;
        if (b0 & 0xC0) {
            if (props.size() < 2) fail(FailureKind::corrupt, "bad AES properties");
            // Each length is one flag bit plus four bits of the second byte. The bytes 53 07 mean
            // 2^19 rounds, no salt and an IV of 1 + 7 = 8 bytes, for 10 property bytes in total.
            salt_size = ((b0 >> 7) & 1) + (props[1] >> 4);
            iv_size = ((b0 >> 6) & 1) + (props[1] & 0x0F);
        }
        std::size_t expected = (b0 & 0xC0) ? 2 + salt_size + iv_size : 1;
        if (props.size() != expected) fail(FailureKind::corrupt, "bad AES properties");
        // Each step doubles the work, so the limit caps the time a header can demand. 0x3F is let
        // through because derive_key then does no hashing.
        if (cycles != 0x3F && cycles > options.limits.max_kdf_cycles_power)
            fail(FailureKind::unsupported, "AES key derivation rounds out of range");
        Bytes salt(props.begin() + 2, props.begin() + 2 + static_cast<std::ptrdiff_t>(salt_size));
        std::uint8_t iv[16] = {};
        // iv_size is at most 1 + 15, so it fits; a shorter IV keeps zeros in its remaining bytes.
        if (iv_size) std::memcpy(iv, props.data() + 2 + salt_size, iv_size);
        return std::make_unique<AesSource>(in, key_for(salt, cycles), iv, size);
    }

    // Refuses declared sizes beyond the limit before anything is decoded: decoders size their
    // dictionaries from them, and extraction must not start on an archive it cannot finish.
    static void check_declared_sizes(const Streams& s, std::uint64_t limit) {
        // An inner step can put out slightly more than the contents, such as compressed data that
        // did not shrink. Single coders therefore get a margin of a sixteenth plus 1 MiB, which is
        // 11 MiB for a limit of 160 MiB. The sum of the folders' final sizes gets none.
        const std::uint64_t slack = limit / 16 + (std::uint64_t{1} << 20);
        std::uint64_t total = 0;
        for (const auto& f : s.folders) {
            for (auto size : f.unpack_sizes)
                if (size > limit + slack) fail(FailureKind::too_large, "declared size too large");
            if (f.main_size() > limit - std::min(limit, total))
                fail(FailureKind::too_large, "archive contents exceed the size limit");
            total += f.main_size();
        }
    }

    // Decodes folder 0 into memory as the next header. Sizes are checked before out reserves
    // memory, and the packed streams must be located before decode_folder looks up their offsets.
    Bytes decode_header_folder(Streams& s) {
        if (s.folders.empty()) fail(FailureKind::corrupt, "encoded header without data");
        check_declared_sizes(s, options.limits.max_header_size);
        locate_pack_streams(s);
        const Folder& f = s.folders[0];
        if (f.main_size() > options.limits.max_header_size)
            fail(FailureKind::too_large, "archive header too large");
        Bytes out;
        out.reserve(static_cast<std::size_t>(f.main_size()));
        decode_folder(s, 0, [&](const std::uint8_t* p, std::size_t n) {
            if (p) out.insert(out.end(), p, p + n);
        });
        if (f.encrypted()) header_encrypted = true;
        return out;
    }

    void open(const std::filesystem::path& path) {
        fd = Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd)
            fail(FailureKind::io_error,
                 "cannot open " + path.string() + ": " + std::strerror(errno));
        struct stat st {};
        // The reader depends on a known size and on positioned reads, so pipes, devices and
        // folders are refused.
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
            fail(FailureKind::io_error, path.string() + " is not a regular file");
        file_size = static_cast<std::uint64_t>(st.st_size);
        std::uint8_t start[32];
        if (file_size < 32 || pread_some(fd.get(), start, 32, 0, "cannot read the archive") != 32)
            fail(FailureKind::corrupt, "not a 7z archive or truncated");
        if (std::memcmp(start, kSignature, 6) != 0) fail(FailureKind::corrupt, "not a 7z archive");
        if (start[6] != 0) fail(FailureKind::unsupported, "7z format version too new");
        // After the signature and two version bytes come a 4-byte CRC and the 20 bytes it covers:
        // the next header's offset (8), size (8) and CRC (4).
        ByteReader sr(start + 8, 24);
        const std::uint32_t start_crc = sr.u32();
        if (crc32(start + 12, 20) != start_crc) fail(FailureKind::corrupt, "start header CRC");
        const std::uint64_t next_offset = sr.u64();
        const std::uint64_t next_size = sr.u64();
        const std::uint32_t next_crc = sr.u32();
        if (next_size == 0) return;  // an empty archive
        // The offset is tested first, so the subtraction in the second test cannot wrap.
        if (next_offset > file_size - 32 || next_size > file_size - 32 - next_offset)
            fail(FailureKind::corrupt, "archive is truncated");
        if (next_size > options.limits.max_header_size)
            fail(FailureKind::too_large, "archive header too large");
        Bytes header(static_cast<std::size_t>(next_size));
        if (pread_some(fd.get(), header.data(), header.size(), 32 + next_offset,
                       "cannot read the archive") != header.size())
            fail(FailureKind::corrupt, "archive is truncated");
        if (crc32(header.data(), header.size()) != next_crc)
            fail(FailureKind::corrupt, "header CRC mismatch");

        for (int depth = 0;; ++depth) {
            if (header.empty()) fail(FailureKind::corrupt, "empty header");
            if (header[0] == kHeader) break;
            // An encoded header may unpack to another encoded one. At most four layers are
            // unwrapped, so nesting cannot go on without end.
            if (header[0] != kEncodedHeader || depth >= 4)
                fail(FailureKind::corrupt, "unknown header type");
            ByteReader r(header.data() + 1, header.size() - 1);
            Streams hs = read_streams_info(r, options.limits.max_entries);
            const bool encrypted = !hs.folders.empty() && hs.folders[0].encrypted();
            const bool checked = !hs.folders.empty() && hs.folders[0].crc.has_value();
            Bytes decoded = decode_header_folder(hs);
            if (decoded.empty() || (decoded[0] != kHeader && decoded[0] != kEncodedHeader)) {
                // With a folder CRC, decode_folder has already compared the result, so a bad first
                // byte means a malformed header. Without one, a wrong key can produce noise that
                // is first noticed here.
                if (encrypted && !checked)
                    fail(FailureKind::wrong_password, "the password does not open this archive");
                fail(FailureKind::corrupt, "bad header");
            }
            header = std::move(decoded);
        }
        try {
            parse_header(header);
        } catch (const ArchiveError& e) {
            // Without a CRC on the decoded header, garbage from a wrong key shows up here.
            if (e.kind() == FailureKind::corrupt && header_encrypted && !password_proven)
                fail(FailureKind::wrong_password, "the password does not open this archive");
            throw;
        }
    }

    void parse_header(const Bytes& header) {
        ByteReader r(header.data() + 1, header.size() - 1);
        // The records are optional but have a fixed order, and type holds the id that comes next.
        // Stream records must be read before the files, because read_files pairs members with
        // substreams.
        std::uint64_t type = r.number();
        if (type == kArchiveProperties) {
            while (r.number() != kEnd) skip_data(r);
            type = r.number();
        }
        if (type == kAdditionalStreamsInfo) fail(FailureKind::unsupported, "additional streams");
        if (type == kMainStreamsInfo) {
            streams = read_streams_info(r, options.limits.max_entries);
            locate_pack_streams(streams);
            type = r.number();
        }
        if (type == kFilesInfo) {
            read_files(r);
            type = r.number();
        }
        if (type != kEnd) fail(FailureKind::corrupt, "unexpected record in header");
        // Runs while the archive is being opened, so oversized contents are refused before any
        // member is decoded.
        check_declared_sizes(streams, options.limits.max_total_size);
        if (entries.empty() && !streams.sub_sizes.empty())
            fail(FailureKind::corrupt, "data without members");
        std::uint64_t first = 0;
        for (const auto& f : streams.folders) {
            folder_first_sub.push_back(first);
            first += f.num_substreams;
        }
    }

    void read_files(ByteReader& r) {
        const std::uint64_t n = r.number();
        if (n > options.limits.max_entries) fail(FailureKind::too_large, "too many members");
        // A member needs either a substream or a bit in the empty-stream vector, so each remaining
        // byte can account for at most eight. This bounds the tables allocated next.
        if (n > streams.sub_sizes.size() + std::uint64_t{8} * r.remaining())
            fail(FailureKind::corrupt, "member count out of range");
        std::vector<bool> empty_stream(n), empty_file, anti;
        std::uint64_t num_empty = 0;
        std::vector<std::string> names;
        std::vector<std::optional<std::uint64_t>> mtimes(n);
        std::vector<std::optional<std::uint32_t>> attribs(n);
        for (;;) {
            const std::uint64_t type = r.number();
            if (type == kEnd) break;
            const std::uint64_t size = r.number();
            // Each property gets a reader over exactly its declared bytes. Reading too far fails
            // inside it, and r already stands at the next property even if some bytes stay unread.
            ByteReader p(r.take(size), static_cast<std::size_t>(size));
            switch (type) {
                case kEmptyStream:
                    empty_stream = p.bits(n);
                    // The empty-file and anti vectors hold one bit per empty member, not per
                    // member, so this record has to come before them. Their defaults mean a folder
                    // that is no anti-item.
                    num_empty = static_cast<std::uint64_t>(
                        std::count(empty_stream.begin(), empty_stream.end(), true));
                    empty_file.assign(num_empty, false);
                    anti.assign(num_empty, false);
                    break;
                case kEmptyFile:
                    empty_file = p.bits(num_empty);
                    break;
                case kAnti:
                    anti = p.bits(num_empty);
                    break;
                case kName: {
                    if (p.byte() != 0) fail(FailureKind::unsupported, "external names");
                    const std::size_t units = p.remaining() / 2;
                    if (p.remaining() % 2) fail(FailureKind::corrupt, "bad names");
                    const std::uint8_t* d = p.take(units * 2);
                    std::size_t startu = 0;
                    for (std::size_t u = 0; u < units; ++u) {
                        if (d[2 * u] == 0 && d[2 * u + 1] == 0) {
                            // Names lie end to end, each closed by a zero unit; startu is where
                            // the current one begins.
                            auto name = utf16le_to_utf8(d + 2 * startu, u - startu);
                            if (!name) fail(FailureKind::unsafe_path, "member name is not text");
                            names.push_back(std::move(*name));
                            startu = u + 1;
                        }
                    }
                    // startu falls short of units when the last name has no terminator.
                    if (startu != units || names.size() != n)
                        fail(FailureKind::corrupt, "bad names");
                    break;
                }
                case kMTime:
                case kWinAttributes: {
                    std::vector<bool> defined = p.defined_bits(n);
                    if (p.byte() != 0) fail(FailureKind::unsupported, "external attributes");
                    for (std::uint64_t i = 0; i < n; ++i) {
                        // Nothing is stored for undefined members, so reading a value for them
                        // would shift those of later members.
                        if (!defined[i]) continue;
                        if (type == kMTime) {
                            mtimes[i] = p.u64();
                        } else {
                            attribs[i] = p.u32();
                        }
                    }
                    break;
                }
                default:
                    break;  // other properties (times, padding) are not needed
            }
        }
        if (std::find(anti.begin(), anti.end(), true) != anti.end())
            fail(FailureKind::unsupported, "anti-items");
        if (names.size() != n) fail(FailureKind::corrupt, "member names missing");

        entries.resize(n);
        std::size_t sub = 0, empty_index = 0;
        for (std::uint64_t i = 0; i < n; ++i) {
            Entry& e = entries[i];
            e.name = std::move(names[i]);
            if (empty_stream[i]) {
                // Example: empty_stream 0110 and empty_file 01 make member 1 a folder and member 2
                // an empty file; empty_index counts only the empty members.
                e.is_directory = !empty_file[empty_index++];
            } else {
                if (sub >= streams.sub_sizes.size())
                    fail(FailureKind::corrupt, "more members than data streams");
                e.has_stream = true;
                e.size = streams.sub_sizes[sub];
                e.crc = streams.sub_crcs[sub];
                stream_entry.push_back(i);
                ++sub;
            }
            // The time counts steps of 100 ns from 1601. Removing the offset and dividing by
            // 10,000,000 leaves whole Unix seconds; times before 1970 stay unset.
            if (mtimes[i] && *mtimes[i] >= kFiletimeUnixOffset)
                e.mtime_unix =
                    static_cast<std::int64_t>((*mtimes[i] - kFiletimeUnixOffset) / 10000000ULL);
            if (attribs[i]) {
                const std::uint32_t a = *attribs[i];
                if (a & 0x400) e.is_link = true;  // Windows reparse point
                // This bit says that the upper half holds a Unix mode. For 0xA1FF8000 the mode is
                // octal 0120777, whose type 0120000 is a symbolic link. Only regular files,
                // folders and an absent type are not marked.
                if (a & 0x8000) {
                    const std::uint32_t type = (a >> 16) & 0170000;
                    if (type != 0 && type != 0100000 && type != 0040000) e.is_link = true;
                }
            }
        }
        // Together with the check in the loop, this pairs each substream with exactly one entry,
        // so decode_all can index stream_entry without testing.
        if (sub != streams.sub_sizes.size())
            fail(FailureKind::corrupt, "data streams without members");
    }

    // Feeds every folder in turn; `open` and `close` bracket each member with data.
    template <typename Open, typename Write, typename Close>
    void decode_all(Open&& open_entry, Write&& write, Close&& close_entry) {
        // Members are cut from a folder's output by size alone. For sizes 5, 0 and 3 and one chunk
        // of 8 bytes, five bytes go to the first member and it closes; advance then opens and
        // closes the empty one and opens the third, which takes the last three.
        for (std::size_t fi = 0; fi < streams.folders.size(); ++fi) {
            const Folder& f = streams.folders[fi];
            std::uint64_t sub = folder_first_sub[fi];
            const std::uint64_t end = sub + f.num_substreams;
            std::uint64_t left = 0;
            std::uint32_t crc = 0;
            bool open = false;
            auto close_current = [&] {
                const Entry& e = entries[stream_entry[sub]];
                // Thrown before close_entry, so that callback runs only for members whose CRC
                // matched or that have none.
                if (e.crc && *e.crc != crc) throw DecodeError{"CRC mismatch in " + e.name};
                close_entry(stream_entry[sub]);
                open = false;
                ++sub;
            };
            // Members of zero size inside a folder open and close at once.
            auto advance = [&] {
                while (!open && sub < end) {
                    left = streams.sub_sizes[sub];
                    crc = 0;
                    open_entry(stream_entry[sub]);
                    open = true;
                    if (left == 0) close_current();
                }
            };
            try {
                // Empty members at the start of a folder must be handled before any data arrives.
                // This runs outside decode_folder, so a DecodeError has to be converted here.
                advance();
            } catch (const DecodeError& e) {
                fail(FailureKind::corrupt, e.detail);
            }
            decode_folder(streams, fi, [&](const std::uint8_t* p, std::size_t n) {
                if (!p) {
                    if (open || sub != end) throw DecodeError{"folder ends early"};
                    return;
                }
                while (n > 0) {
                    // No member is left to take the bytes, for example in a folder with data but
                    // no substreams.
                    if (!open) throw DecodeError{"more data than declared"};
                    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, left));
                    crc = crc32(p, take, crc);
                    write(p, take);
                    p += take;
                    n -= take;
                    left -= take;
                    if (left == 0) {
                        close_current();
                        advance();
                    }
                }
            });
        }
    }
};

ArchiveReader::ArchiveReader(const std::filesystem::path& file, const std::string& password,
                             ReadOptions options)
    : impl_(std::make_unique<Impl>()) {
    // open may have to decrypt the header, so the password and the options must be in place first.
    impl_->password = password;
    impl_->options = std::move(options);
    impl_->open(file);
}

ArchiveReader::~ArchiveReader() = default;

const std::vector<Entry>& ArchiveReader::entries() const {
    return impl_->entries;
}

bool ArchiveReader::header_encrypted() const {
    return impl_->header_encrypted;
}

void ArchiveReader::test() {
    // The callbacks do nothing, because the CRC and size checks sit in the decoding itself and
    // throw at the first failure. A normal return means that all folders passed.
    impl_->decode_all([](std::size_t) {}, [](const std::uint8_t*, std::size_t) {},
                      [](std::size_t) {});
}

std::vector<std::filesystem::path> ArchiveReader::extract(const std::filesystem::path& dir) {
    Impl& im = *impl_;
    // Everything is checked before the first byte is written.
    std::uint64_t total = 0;
    std::vector<std::vector<std::string>> parts(im.entries.size());
    std::set<std::string> files, dirs;
    for (std::size_t i = 0; i < im.entries.size(); ++i) {
        const Entry& e = im.entries[i];
        if (e.is_link) fail(FailureKind::unsafe_path, "link or special file " + e.name);
        // The checked components are kept, and paths are built from them later instead of from the
        // raw name.
        parts[i] = safe_components(e.name);
        // total never exceeds the limit, so the subtraction cannot wrap.
        if (e.size > im.options.limits.max_total_size - total)
            fail(FailureKind::too_large, "archive contents exceed the size limit");
        total += e.size;
        std::string path;
        // Each parent prefix counts as a folder: a/b/c.txt adds a and a/b. A file named a is then
        // found to clash after the loop, whichever member comes first.
        for (std::size_t k = 0; k + 1 < parts[i].size(); ++k) {
            path += (k ? "/" : "") + parts[i][k];
            dirs.insert(path);
        }
        path += (parts[i].size() > 1 ? "/" : "") + parts[i].back();
        if (e.is_directory) {
            // A folder may be listed twice or also be implied by its members; only files must be
            // unique.
            dirs.insert(path);
        } else if (!files.insert(path).second) {
            fail(FailureKind::unsafe_path, "duplicate member " + e.name);
        }
    }
    for (const auto& f : files)
        if (dirs.count(f)) fail(FailureKind::unsafe_path, "member is both file and folder: " + f);

    Target target(dir);
    std::vector<std::filesystem::path> written;
    try {
        for (std::size_t i = 0; i < im.entries.size(); ++i) {
            const Entry& e = im.entries[i];
            // decode_all reports only entries with a substream, so folders and empty files are
            // created in this first pass.
            if (e.has_stream) continue;
            if (e.is_directory) {
                // The returned descriptor is a temporary and closes at once; only the creation
                // matters here.
                target.open_dir(parts[i], parts[i].size());
            } else {
                std::string rel;
                target.create_file(parts[i], &rel);
                written.push_back(dir / rel);
            }
        }
        Fd out;
        im.decode_all(
            [&](std::size_t i) {
                std::string rel;
                out = target.create_file(parts[i], &rel);
                written.push_back(dir / rel);
            },
            [&](const std::uint8_t* p, std::size_t n) {
                write_all(out.get(), p, n, "cannot write " + written.back().string());
            },
            [&](std::size_t i) {
                // Done after the last write, because writing would change the modification time
                // again. The result of futimens is not checked, so a refused time does not stop
                // the extraction.
                if (im.entries[i].mtime_unix) {
                    struct timespec ts[2] = {{*im.entries[i].mtime_unix, 0},
                                             {*im.entries[i].mtime_unix, 0}};
                    ::futimens(out.get(), ts);
                }
                // close can report a delayed write error, so its result counts. release() gives up
                // ownership first, or Fd would later close the same number a second time.
                if (::close(out.release()) != 0)
                    fail(FailureKind::io_error, "cannot write " + written.back().string());
            });
    } catch (...) {
        // Runs for any exception, be it damage, a full disk or cancelling. out was declared inside
        // the try block, so its file is already closed.
        target.roll_back();
        throw;
    }
    // Lists files but not folders: first the empty ones from the first pass, then those with data
    // in folder order, so it need not follow the order of entries().
    return written;
}

}  // namespace quorvel::archive
