#pragma once
// Pieces shared by the archive writer and reader: byte encodings of the 7z header, CRC, the
// AES coder, a bounded queue for the writer's pipeline, and small file helpers. Not part of the
// module's contract.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive.h"

namespace quorvel::archive::detail {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kSignature[6] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
inline constexpr std::uint8_t kCoderCopy[] = {0x00};
inline constexpr std::uint8_t kCoderLzma2[] = {0x21};
inline constexpr std::uint8_t kCoderLzma[] = {0x03, 0x01, 0x01};
inline constexpr std::uint8_t kCoderAes[] = {0x06, 0xF1, 0x07, 0x01};

enum Nid : std::uint8_t {
    kEnd = 0x00,
    kHeader = 0x01,
    kArchiveProperties = 0x02,
    kAdditionalStreamsInfo = 0x03,
    kMainStreamsInfo = 0x04,
    kFilesInfo = 0x05,
    kPackInfo = 0x06,
    kUnpackInfo = 0x07,
    kSubStreamsInfo = 0x08,
    kSize = 0x09,
    kCrc = 0x0A,
    kFolder = 0x0B,
    kCodersUnpackSize = 0x0C,
    kNumUnpackStream = 0x0D,
    kEmptyStream = 0x0E,
    kEmptyFile = 0x0F,
    kAnti = 0x10,
    kName = 0x11,
    kMTime = 0x14,
    kWinAttributes = 0x15,
    kEncodedHeader = 0x17,
    kDummy = 0x19,
};

inline constexpr std::uint64_t kFiletimeUnixOffset = 116444736000000000ULL;

std::uint32_t crc32(const void* data, std::size_t size, std::uint32_t crc = 0);

[[noreturn]] void fail(FailureKind kind, const std::string& detail);

// Appends 7z header encodings.
class ByteWriter {
  public:
    void byte(std::uint8_t b) { out_.push_back(b); }
    void number(std::uint64_t value);
    void u32(std::uint32_t value);
    void u64(std::uint64_t value);
    void raw(const void* data, std::size_t size);
    void bits(const std::vector<bool>& bits);
    Bytes& bytes() { return out_; }

  private:
    Bytes out_;
};

// Reads 7z header encodings; running past the end is `corrupt`.
class ByteReader {
  public:
    ByteReader(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
    std::uint8_t byte();
    std::uint64_t number();
    std::uint32_t u32();
    std::uint64_t u64();
    const std::uint8_t* take(std::uint64_t size);
    std::vector<bool> bits(std::uint64_t count);
    // A bit vector preceded by the AllDefined byte.
    std::vector<bool> defined_bits(std::uint64_t count);
    std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
    // A count that must not exceed what the remaining bytes can describe.
    std::uint64_t count(std::uint64_t bytes_per_item_min = 1);

  private:
    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

// UTF-8 <-> UTF-16LE. to_utf16le maps invalid UTF-8 to U+FFFD (7-Zip does the same for
// passwords); from_utf16le returns nullopt on unpaired surrogates.
Bytes utf8_to_utf16le(const std::string& text);
std::optional<std::string> utf16le_to_utf8(const std::uint8_t* data, std::size_t units);

// 7z AES key: 2^cycles SHA-256 rounds over salt, password (UTF-16LE) and a counter.
using AesKey = std::array<std::uint8_t, 32>;
AesKey derive_key(const std::string& password, const std::uint8_t* salt, std::size_t salt_size,
                  unsigned cycles_power);

// AES-256-CBC without padding; callers feed multiples of 16 bytes except possibly the last.
class AesCbc {
  public:
    AesCbc(const AesKey& key, const std::uint8_t iv[16], bool encrypt);
    ~AesCbc();
    AesCbc(const AesCbc&) = delete;
    AesCbc& operator=(const AesCbc&) = delete;
    // Processes `size` bytes (a multiple of 16) from in to out; in == out is allowed.
    void process(const std::uint8_t* in, std::uint8_t* out, std::size_t size);

  private:
    void* ctx_;
};

void random_bytes(std::uint8_t* out, std::size_t size);

// Dictionary property byte of LZMA2 for a dictionary of at least `dict` bytes.
std::uint8_t lzma2_dict_prop(std::uint64_t dict);
std::uint64_t lzma2_dict_size(std::uint8_t prop);

// Bounded multi-producer queue; close() wakes everybody, pop() then drains what is left.
template <typename T>
class BlockingQueue {
  public:
    explicit BlockingQueue(std::size_t capacity) : capacity_(capacity) {}
    bool push(T item) {
        std::unique_lock lock(mu_);
        not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
        if (closed_) return false;
        items_.push_back(std::move(item));
        not_empty_.notify_one();
        return true;
    }
    std::optional<T> pop() {
        std::unique_lock lock(mu_);
        not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        not_full_.notify_one();
        return item;
    }
    void close() {
        std::lock_guard lock(mu_);
        closed_ = true;
        not_empty_.notify_all();
        not_full_.notify_all();
    }

  private:
    std::mutex mu_;
    std::condition_variable not_empty_, not_full_;
    std::deque<T> items_;
    std::size_t capacity_;
    bool closed_ = false;
};

// POSIX file helpers that turn errno into io_error.
void write_all(int fd, const void* data, std::size_t size, const std::string& what);
void pwrite_all(int fd, const void* data, std::size_t size, std::uint64_t offset,
                const std::string& what);
std::size_t pread_some(int fd, void* data, std::size_t size, std::uint64_t offset,
                       const std::string& what);
std::size_t read_full(int fd, void* data, std::size_t size, const std::string& what);

// Closes a file descriptor when it goes out of scope.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd();
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void close();
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_ = -1;
};

}  // namespace quorvel::archive::detail
