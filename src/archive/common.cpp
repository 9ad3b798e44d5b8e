// Building blocks shared by the archive writer and reader: the error type, 7z number and bit
// encodings, UTF-16 names and passwords, the 7z AES key derivation and cipher, member-name
// safety, and thin POSIX wrappers that report failures as ArchiveError.

#include <errno.h>
#include <fcntl.h>
#include <lzma.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "archive/internal.h"

namespace quorvel::archive {

// Holds the low-level steps that the writer and reader have in common, from encoding a single
// header number to deriving an AES key. ByteWriter and ByteReader mirror each other, so a change
// to one encoding must be made on both sides. Failures leave as ArchiveError through fail, or
// through io_fail when errno tells the cause. The file helpers repeat interrupted and partial
// calls, so a short count from a read helper means end of file. Keys come from derive_key and go
// into AesCbc, which carries its chaining state from one call to the next.
const char* failure_reason(FailureKind kind) {
    switch (kind) {
        case FailureKind::wrong_password:
            return "wrong password";
        case FailureKind::corrupt:
            return "corrupt data";
        case FailureKind::unsupported:
            return "unsupported method";
        case FailureKind::unsafe_path:
            return "unsafe path";
        case FailureKind::too_large:
            return "too large";
        case FailureKind::io_error:
            return "I/O error";
        case FailureKind::cancelled:
            return "cancelled";
        case FailureKind::invalid_input:
            return "invalid input";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so compilers can
    // warn when a new kind lacks its text.
    return "error";
}

namespace {
// Details can include member names or paths with line breaks; flattening them keeps each error
// message on one line.
std::string one_line(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}
}  // namespace

ArchiveError::ArchiveError(FailureKind kind, const std::string& detail)
    : core::Error(detail.empty() ? std::string(failure_reason(kind))
                                 : std::string(failure_reason(kind)) + ": " + one_line(detail),
                  core::codes::internal, 500),
      kind_(kind) {}

unsigned default_thread_count() {
    if (const char* env = std::getenv("QUORVEL_ARCHIVE_THREADS"); env && *env) {
        char* end = nullptr;
        long n = std::strtol(env, &end, 10);
        // The whole text must be a positive number, so "8x", "0" and "-2" fall through to the
        // hardware count, while 1000 is cut to 256.
        if (end && *end == '\0' && n > 0) return static_cast<unsigned>(std::min(n, 256L));
    }
    unsigned n = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the count is unknown; callers get at least 1.
    return n == 0 ? 1 : n;
}

// Splits a member name at both kinds of slash and throws unsafe_path unless each part is a plain
// name. "a\b/c" gives a, b, c; "a//b" and "dir/" are refused because a component is empty. The
// result holds at least one part.
std::vector<std::string> safe_components(const std::string& name) {
    // Does not return, since fail throws; the checks below rely on that. Control characters below
    // 0x20 are shown as '?' in the message.
    auto refuse = [&](const char* why) -> void {
        std::string shown;
        for (unsigned char c : name) shown += (c < 0x20) ? '?' : static_cast<char>(c);
        detail::fail(FailureKind::unsafe_path, std::string(why) + " (" + shown + ")");
    };
    if (name.empty()) refuse("empty member name");
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F) refuse("control character in member name");
        if (c == ':') refuse("drive letter or ':' in member name");
    }
    if (name[0] == '/' || name[0] == '\\') refuse("absolute member path");
    std::vector<std::string> parts;
    std::string current;
    auto flush = [&] {
        if (current.empty()) refuse("empty path component");
        if (current == "." || current == "..") refuse("'.' or '..' in member path");
        parts.push_back(current);
        current.clear();
    };
    for (char c : name) {
        if (c == '/' || c == '\\') {
            flush();
        } else {
            current += c;
        }
    }
    // The last component has no slash after it, so it is checked and stored here.
    flush();
    return parts;
}

namespace detail {

// Passing the previous result as crc continues a checksum over data that arrives in pieces; 0
// starts a new one.
std::uint32_t crc32(const void* data, std::size_t size, std::uint32_t crc) {
    return lzma_crc32(static_cast<const std::uint8_t*>(data), size, crc);
}

void fail(FailureKind kind, const std::string& detail) {
    throw ArchiveError(kind, detail);
}

// Example: 0x1234 needs one extra byte, so the first byte is 0x80 with the high part 0x12 added,
// and the output is 92 34. Values below 0x80 take a single byte.
void ByteWriter::number(std::uint64_t value) {
    // The first byte's leading 1-bits count the extra little-endian bytes.
    int extra = 0;
    while (extra < 8 && value >= (std::uint64_t{1} << (7 * (extra + 1)))) ++extra;
    // From 2^56 on, the first byte has no room left for value bits, so all eight bytes follow it.
    if (extra == 8) {
        out_.push_back(0xFF);
        u64(value);
        return;
    }
    std::uint8_t first = static_cast<std::uint8_t>(0xFF00 >> extra);
    first |= static_cast<std::uint8_t>(value >> (8 * extra));
    out_.push_back(first);
    for (int i = 0; i < extra; ++i) out_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void ByteWriter::u32(std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void ByteWriter::u64(std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void ByteWriter::raw(const void* data, std::size_t size) {
    auto p = static_cast<const std::uint8_t*>(data);
    out_.insert(out_.end(), p, p + size);
}

// Fills each byte from the highest bit down and pads the last one with zeros: the bits 1, 0, 1
// become 0xA0.
void ByteWriter::bits(const std::vector<bool>& bits) {
    std::uint8_t cur = 0;
    int n = 0;
    for (bool b : bits) {
        cur = static_cast<std::uint8_t>(cur | (b ? 0x80 >> n : 0));
        if (++n == 8) {
            out_.push_back(cur);
            cur = 0;
            n = 0;
        }
    }
    if (n) out_.push_back(cur);
}

std::uint8_t ByteReader::byte() {
    if (p_ == end_) fail(FailureKind::corrupt, "header ends early");
    return *p_++;
}

// Reverses ByteWriter::number. For 92 34, the top bit is set, so 0x34 is read as the low byte; the
// next bit is clear, so the remaining bits 0x12 become the high part and the result is 0x1234.
std::uint64_t ByteReader::number() {
    std::uint8_t first = byte();
    std::uint8_t mask = 0x80;
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
        if ((first & mask) == 0) {
            std::uint64_t high = first & (mask - 1u);
            return value | (high << (8 * i));
        }
        value |= std::uint64_t{byte()} << (8 * i);
        mask >>= 1;
    }
    return value;
}

std::uint32_t ByteReader::u32() {
    const std::uint8_t* p = take(4);
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

std::uint64_t ByteReader::u64() {
    const std::uint8_t* p = take(8);
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

// The pointer refers to the buffer given to the constructor and is valid only as long as that
// buffer lives. The size is tested before p_ moves, so a failed call consumes nothing.
const std::uint8_t* ByteReader::take(std::uint64_t size) {
    if (size > remaining()) fail(FailureKind::corrupt, "header ends early");
    const std::uint8_t* p = p_;
    p_ += size;
    return p;
}

std::vector<bool> ByteReader::bits(std::uint64_t count) {
    const std::uint8_t* p = take((count + 7) / 8);
    std::vector<bool> out(count);
    for (std::uint64_t i = 0; i < count; ++i) out[i] = (p[i / 8] & (0x80 >> (i % 8))) != 0;
    return out;
}

std::vector<bool> ByteReader::defined_bits(std::uint64_t count) {
    // A non-zero byte means that no bitmap follows. Nothing here then ties count to the input, so
    // callers must have bounded it before.
    if (byte() != 0) return std::vector<bool>(count, true);
    return bits(count);
}

std::uint64_t ByteReader::count(std::uint64_t bytes_per_item_min) {
    std::uint64_t n = number();
    // Dividing the bytes left avoids the overflow that multiplying n could cause: with 10 bytes
    // left and 2 per item, 5 is the largest count accepted. A minimum of 0 turns the test off.
    if (bytes_per_item_min > 0 && n > remaining() / bytes_per_item_min)
        fail(FailureKind::corrupt, "header count out of range");
    return n;
}

Bytes utf8_to_utf16le(const std::string& text) {
    Bytes out;
    auto put = [&](std::uint32_t unit) {
        out.push_back(static_cast<std::uint8_t>(unit));
        out.push_back(static_cast<std::uint8_t>(unit >> 8));
    };
    std::size_t i = 0;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    while (i < text.size()) {
        std::uint32_t c = s[i];
        // The lead byte fixes the sequence length; 0 marks a byte that cannot start one. ok also
        // covers the end of the text, so the loop below never reads past it.
        int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = len > 0 && i + len <= text.size();
        std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 7);
        for (int k = 1; ok && k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) ok = false;
            cp = cp << 6 | (s[i + k] & 0x3F);
        }
        if (ok) {
            // Smallest code point for each length. It rejects overlong forms such as C0 80, which
            // would decode to 0, and the test beside it rejects surrogates.
            static const std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
            if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) ok = false;
        }
        if (!ok) {
            put(0xFFFD);
            // Moves on by one byte only, so each bad byte yields its own replacement and a valid
            // character right after it is kept.
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            // Example: U+1F600 leaves 0xF600, which splits into the pair D83D DE00.
            cp -= 0x10000;
            put(0xD800 | (cp >> 10));
            put(0xDC00 | (cp & 0x3FF));
        } else {
            put(cp);
        }
        i += len;
    }
    return out;
}

// Reads byte by byte, so data needs no alignment. units counts 16-bit units, not bytes.
std::optional<std::string> utf16le_to_utf8(const std::uint8_t* data, std::size_t units) {
    std::string out;
    out.reserve(units);
    for (std::size_t i = 0; i < units; ++i) {
        std::uint32_t u = data[2 * i] | std::uint32_t{data[2 * i + 1]} << 8;
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= units) return std::nullopt;
            std::uint32_t lo = data[2 * i + 2] | std::uint32_t{data[2 * i + 3]} << 8;
            if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
            // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
            // extra ++i skips the low half.
            u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
            ++i;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return std::nullopt;
        }
        if (u < 0x80) {
            out += static_cast<char>(u);
        } else if (u < 0x800) {
            out += static_cast<char>(0xC0 | (u >> 6));
            out += static_cast<char>(0x80 | (u & 0x3F));
        } else if (u < 0x10000) {
            out += static_cast<char>(0xE0 | (u >> 12));
            out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (u & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (u >> 18));
            out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (u & 0x3F));
        }
    }
    return out;
}

AesKey derive_key(const std::string& password, const std::uint8_t* salt, std::size_t salt_size,
                  unsigned cycles_power) {
    Bytes pw = utf8_to_utf16le(password);
    AesKey key{};
    if (cycles_power == 0x3F) {
        // No hashing: salt and password bytes, cut or zero-filled to the key size.
        Bytes raw(salt, salt + salt_size);
        raw.insert(raw.end(), pw.begin(), pw.end());
        std::memcpy(key.data(), raw.data(), std::min(raw.size(), key.size()));
        return key;
    }
    // One digest over (salt, password, counter) repeated; many rounds go into each update
    // because per-call overhead would otherwise dominate the 2^19 tiny rounds.
    const std::size_t unit = salt_size + pw.size() + 8;
    const std::uint64_t rounds = std::uint64_t{1} << cycles_power;
    // Aims at about 64 KiB per update. Without salt and with an 8-letter ASCII password, a unit is
    // 16 + 8 = 24 bytes, so a batch holds 65536 / 24 + 1 = 2731 rounds.
    const std::uint64_t batch =
        std::max<std::uint64_t>(1, std::min<std::uint64_t>(rounds, (1 << 16) / unit + 1));
    Bytes buf(unit * batch);
    // Salt and password are the same in each round, so they are laid out once; the main loop
    // rewrites only the 8-byte little-endian counters.
    for (std::uint64_t b = 0; b < batch; ++b) {
        std::uint8_t* p = buf.data() + b * unit;
        if (salt_size) std::memcpy(p, salt, salt_size);
        if (!pw.empty()) std::memcpy(p + salt_size, pw.data(), pw.size());
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1)
        fail(FailureKind::io_error, "SHA-256 unavailable");
    for (std::uint64_t i = 0; i < rounds;) {
        // The last batch may be shorter; hashing a full one would add rounds and give a different
        // key.
        std::uint64_t n = std::min(batch, rounds - i);
        for (std::uint64_t b = 0; b < n; ++b) {
            std::uint8_t* c = buf.data() + b * unit + salt_size + pw.size();
            std::uint64_t counter = i + b;
            for (int k = 0; k < 8; ++k) c[k] = static_cast<std::uint8_t>(counter >> (8 * k));
        }
        EVP_DigestUpdate(ctx, buf.data(), n * unit);
        i += n;
    }
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, key.data(), &len);
    EVP_MD_CTX_free(ctx);
    // buf repeats the password in each unit, so it is wiped along with pw.
    OPENSSL_cleanse(pw.data(), pw.size());
    OPENSSL_cleanse(buf.data(), buf.size());
    return key;
}

AesCbc::AesCbc(const AesKey& key, const std::uint8_t iv[16], bool encrypt) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx ||
        EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv, encrypt ? 1 : 0) != 1) {
        // The destructor does not run when a constructor throws, so the context is freed here.
        EVP_CIPHER_CTX_free(ctx);
        fail(FailureKind::io_error, "AES-256-CBC unavailable");
    }
    // With padding on, decryption would hold back the last block and encryption would add one;
    // process expects as many bytes out as in.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    ctx_ = ctx;
}

AesCbc::~AesCbc() {
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_));
}

void AesCbc::process(const std::uint8_t* in, std::uint8_t* out, std::size_t size) {
    auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
    while (size > 0) {
        // OpenSSL takes the length as an int, so large buffers go in steps of 1 GiB, itself a
        // multiple of 16.
        int chunk = static_cast<int>(std::min<std::size_t>(size, std::size_t{1} << 30));
        int outl = 0;
        if (EVP_CipherUpdate(ctx, out, &outl, in, chunk) != 1 || outl != chunk)
            fail(FailureKind::io_error, "AES failed");
        in += chunk;
        out += chunk;
        size -= static_cast<std::size_t>(chunk);
    }
}

void random_bytes(std::uint8_t* out, std::size_t size) {
    if (RAND_bytes(out, static_cast<int>(size)) != 1)
        fail(FailureKind::io_error, "no secure random numbers");
}

std::uint64_t lzma2_dict_size(std::uint8_t prop) {
    if (prop >= 40) return 0xFFFFFFFFULL;
    // Even values give powers of two and odd ones the step halfway between: 24 is 2 << 23 = 16 MiB
    // and 25 is 3 << 23 = 24 MiB.
    return (std::uint64_t{2} | (prop & 1u)) << (prop / 2 + 11);
}

// Picks the smallest property that covers dict: 20 MiB gives 25, which stands for 24 MiB.
std::uint8_t lzma2_dict_prop(std::uint64_t dict) {
    for (std::uint8_t p = 0; p < 40; ++p)
        if (lzma2_dict_size(p) >= dict) return p;
    return 40;
}

namespace {
// Must be called straight after the failing system call, before another call can change errno.
[[noreturn]] void io_fail(const std::string& what) {
    fail(FailureKind::io_error, what + ": " + std::strerror(errno));
}
}  // namespace

void write_all(int fd, const void* data, std::size_t size, const std::string& what) {
    auto p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            io_fail(what);
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Writes at a given offset and leaves the descriptor's own file position alone, unlike write_all.
void pwrite_all(int fd, const void* data, std::size_t size, std::uint64_t offset,
                const std::string& what) {
    auto p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            io_fail(what);
        }
        p += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
}

// Returns less than size only at the end of the file, so callers compare the result with what they
// asked for.
std::size_t pread_some(int fd, void* data, std::size_t size, std::uint64_t offset,
                       const std::string& what) {
    auto p = static_cast<char*>(data);
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(fd, p + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            io_fail(what);
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

std::size_t read_full(int fd, void* data, std::size_t size, const std::string& what) {
    auto p = static_cast<char*>(data);
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::read(fd, p + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            io_fail(what);
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

Fd::~Fd() {
    close();
}

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        // Closes the descriptor held so far, so assigning a new file to a variable does not leak
        // the old one.
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

void Fd::close() {
    if (fd_ >= 0) ::close(fd_);
    // Resetting to -1 makes a second close harmless. The result of ::close is dropped; a caller
    // that needs it takes the descriptor with release().
    fd_ = -1;
}

}  // namespace detail
}  // namespace quorvel::archive
