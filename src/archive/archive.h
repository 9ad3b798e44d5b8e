#pragma once
// Encrypted 7z archives: the writer that packs a backup dump with its meta document, and the
// reader that opens our archives and ordinary password archives made by 7-Zip.
//
// The writer streams (memory stays flat whatever the input size: with LZMA2 about 4-5 MiB per
// compression thread), compresses with LZMA2 on several threads or stores, and always encrypts
// data and header with AES-256 (7z key derivation over SHA-256). The reader supports LZMA2, LZMA
// and copy under AES or plain, with plain or encrypted headers, solid or not, and extracts only
// inside a given folder.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/errors.h"

namespace quorvel::archive {

// Name of the meta document inside a backup archive.
inline constexpr const char* ARCHIVE_META = "quorvel.json";

// Why an archive operation failed. The short name (failure_reason) goes into job messages.
enum class FailureKind {
    wrong_password,  // the password does not open the archive
    corrupt,         // damaged, truncated or malformed archive, CRC mismatch
    unsupported,     // a coder or feature this reader does not handle
    unsafe_path,     // a member that would land outside the folder, a link, a special file
    too_large,       // declared sizes or counts beyond the caller's limit
    io_error,        // reading or writing a local file failed
    cancelled,       // the caller's cancel check asked to stop
    invalid_input,   // a bad argument (empty password, bad member name, ...)
};

// Short, lower-case name of a failure kind: "wrong password", "corrupt data",
// "unsupported method", "unsafe path", "too large", "I/O error", "cancelled", "invalid input".
const char* failure_reason(FailureKind kind);

// The one exception type of this module. what() is a one-line message for the user, starting
// with the short reason; kind() tells callers which case it was.
class ArchiveError : public core::Error {
  public:
    ArchiveError(FailureKind kind, const std::string& detail);
    FailureKind kind() const noexcept { return kind_; }
    const char* type_name() const noexcept override { return "ArchiveError"; }
    const char* reason() const noexcept { return failure_reason(kind_); }

  private:
    FailureKind kind_;
};

// ---------------------------------------------------------------------------------------------
// Meta document

// Contents of quorvel.json; `app` is always "quorvel" and is not a field.
struct ArchiveMeta {
    std::string engine;      // "postgresql" or "mysql"
    std::string connection;  // the connection's name as stored
    std::string database;
    std::string created_at;  // "%Y-%m-%d %H:%M:%S", local time
    std::string dump_file;   // the dump member's name
    std::uint64_t dump_size = 0;
};

// Serialises the meta document: members in the order app, engine, connection, database,
// created_at, dump_file, dump_size; two-space indent; non-ASCII characters written as
// themselves; no final line break. Invalid UTF-8 in a field becomes U+FFFD. Thread-safe.
std::string serialize_meta(const ArchiveMeta& meta);

// ---------------------------------------------------------------------------------------------
// Writer

struct WriteOptions {
    // Compression threads; 0 takes QUORVEL_ARCHIVE_THREADS, or else all cores.
    unsigned threads = 0;
    // Called on the calling thread with the number of input bytes consumed so far.
    std::function<void(std::uint64_t bytes_done)> progress;
    // Polled on the calling thread between blocks; true stops the write with `cancelled`.
    std::function<bool()> cancel_requested;
    // Key derivation: 2^kdf_cycles_power SHA-256 rounds (19 is what 7-Zip writes).
    unsigned kdf_cycles_power = 19;
    // Flush the archive to disk before it takes its final name.
    bool sync = true;
    // LZMA2 blocks (1 MiB of input each) compressed or waiting at once; 0 takes the thread
    // count plus two. Lower values trade speed for memory; the compressed data stays the same.
    std::size_t max_blocks_in_flight = 0;
    // Also compute the SHA-256 of the finished archive (WriteResult::sha256). The file is
    // read back while it is being flushed, so the digest costs little extra time.
    bool sha256 = false;
};

// What a finished write produced.
struct WriteResult {
    std::uint64_t size = 0;  // bytes of the archive file
    std::string sha256;      // 64 lower-case hex digits, when WriteOptions::sha256 asked for it
};

// One member of a new archive: the bytes of `file`, or `content` when `file` is empty.
struct MemberSource {
    std::string name;  // a plain name at the top level: no '/', '\\', ':', control characters
    std::filesystem::path file;
    std::string content;
};

// Number of compression threads that WriteOptions::threads == 0 stands for.
unsigned default_thread_count();

// Writes a 7z archive at `out` holding `members` in order, one folder each, data and header
// encrypted with `password` (which must not be empty). `compress` chooses LZMA2 (preset 1)
// rather than copy. The archive is written as `out` + ".part" (or `out` + ".<random>.part"
// while another writer holds that name) and renamed to `out`, replacing it, only when
// complete; on failure the .part file is removed and ArchiveError is thrown.
// Blocks the calling thread; uses worker threads internally; independent calls may run at once.
WriteResult write_archive(const std::filesystem::path& out,
                          const std::vector<MemberSource>& members, const std::string& password,
                          bool compress, const WriteOptions& options = {});

// The backup archive: `src` under its own file name, then `meta` under ARCHIVE_META.
// Same contract as write_archive.
WriteResult encrypt(const std::filesystem::path& src, const std::filesystem::path& out,
                    const std::string& password, const std::string& meta, bool compress,
                    const WriteOptions& options = {});

// ---------------------------------------------------------------------------------------------
// Reader

// One archive member as the header declares it.
struct Entry {
    std::string name;  // UTF-8, as stored (7-Zip uses '/' between folders)
    std::uint64_t size = 0;
    bool is_directory = false;
    bool is_link = false;     // a symbolic link or other special file: never extracted
    bool has_stream = false;  // false for folders and empty files
    std::optional<std::uint32_t> crc;
    std::optional<std::int64_t> mtime_unix;  // seconds since 1970
};

struct ReadLimits {
    std::uint64_t max_total_size = std::uint64_t{1} << 40;  // sum of declared member sizes
    std::uint64_t max_entries = 1'000'000;
    std::uint64_t max_header_size = std::uint64_t{256} << 20;  // decoded header bytes
    unsigned max_kdf_cycles_power = 24;  // AES key derivation: at most 2^n SHA-256 rounds
};

struct ReadOptions {
    ReadLimits limits;
    // Polled between blocks while decoding; true stops with `cancelled`.
    std::function<bool()> cancel_requested;
};

// An open archive. The constructor reads and checks the header (decrypting it if needed) and
// throws ArchiveError on any failure; the object owns the open file. Not thread-safe: use one
// object per thread.
class ArchiveReader {
  public:
    ArchiveReader(const std::filesystem::path& file, const std::string& password,
                  ReadOptions options = {});
    ~ArchiveReader();
    ArchiveReader(const ArchiveReader&) = delete;
    ArchiveReader& operator=(const ArchiveReader&) = delete;

    // Members in archive order; the reference lives as long as the reader.
    const std::vector<Entry>& entries() const;
    // True when names and sizes were encrypted.
    bool header_encrypted() const;

    // Decodes every member and checks its CRC without writing anything. Throws ArchiveError.
    void test();

    // Extracts all members into `dir` (created if missing; its parent must exist). Every name,
    // type and the declared total size are checked before the first byte is written; files are
    // created without following links and never overwrite anything. On failure everything this
    // call created is removed again and ArchiveError is thrown. Returns the paths written.
    std::vector<std::filesystem::path> extract(const std::filesystem::path& dir);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Checks that an archive member name is safe to create below a folder; returns its components
// or throws ArchiveError(unsafe_path). Refuses empty names and components, absolute paths,
// drive letters and ':' , '.' and '..', control characters; '\\' counts as a separator.
std::vector<std::string> safe_components(const std::string& name);

}  // namespace quorvel::archive
