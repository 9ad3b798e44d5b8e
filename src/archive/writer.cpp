// The archive writer. Each member becomes one 7z folder: [AES-256] <- [LZMA2 | copy], with its
// own random IV; the header is encrypted by a folder of its own (AES alone). Data flows through
// a pipeline so that reading, compressing, encrypting and writing overlap:
//
//   calling thread: read + CRC ──► LZMA2 workers (ordered) ──► AES + packed CRC ──► write
//
// Every queue is bounded and input buffers are recycled, so memory stays flat for inputs of
// any size. LZMA2 runs on several threads by compressing fixed-size blocks independently (each
// block starts with a dictionary reset) and joining them into one stream: the end marker of
// every block is dropped and a single one closes the stream. A block whose samples do not
// shrink is stored as uncompressed LZMA2 chunks straight away.
//
// Memory: a worker encodes into a scratch buffer of its own and hands on a copy of exactly the
// compressed size, so a block in flight costs its input plus about a third of it; the window of
// blocks in flight is the worker count plus two (WriteOptions::max_blocks_in_flight lowers it).
// Written ranges are handed to the kernel's writeback as the archive grows, so the final flush
// finds little left to do and the page cache does not fill with dirty pages.

#include <fcntl.h>
#include <lzma.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <exception>
#include <memory>
#include <set>
#include <thread>

#include "archive/internal.h"

namespace quorvel::archive {
namespace {

using namespace detail;

constexpr std::size_t kReadChunk = std::size_t{1} << 20;  // copy mode; a multiple of 16
// One independent LZMA2 block. 1 MiB (a dictionary reset every 1 MiB, as 7-Zip's own
// multi-threaded level 1 does) halves the memory of 2 MiB blocks for under 0.2 % more output.
constexpr std::size_t kLzmaBlock = std::size_t{1} << 20;
// Writeback of the archive is started every this many bytes written.
constexpr std::uint64_t kWritebackStep = std::uint64_t{8} << 20;
// 128 KiB rather than 256: about 10 % less CPU on dump text for 0.1 % more output, and the
// match finder's tables of all threads stay closer to the cache.
constexpr std::uint32_t kDictSize = std::uint32_t{128} << 10;

// Preset 1 moved toward a fast level-1 profile: a small dictionary fits in cache and a short
// nice length keeps the match finder cheap. Decoders only need the dictionary size.
lzma_options_lzma writer_lzma_options() {
    lzma_options_lzma opt{};
    if (lzma_lzma_preset(&opt, 1)) fail(FailureKind::io_error, "LZMA2 preset 1 unavailable");
    opt.dict_size = kDictSize;
    opt.nice_len = 32;
    opt.mf = LZMA_MF_HC4;
    opt.mode = LZMA_MODE_FAST;
    opt.depth = 4;  // the automatic depth (12) costs 15 % of speed for 1.3 % of size
    return opt;
}

// Recycles input-sized buffers so the pipeline does not keep mapping and unmapping memory.
// Smaller buffers (compressed blocks) are not kept: reusing them for input would only grow them.
class BufferPool {
  public:
    Bytes get() {
        std::lock_guard lock(mu_);
        if (free_.empty()) return {};
        Bytes b = std::move(free_.back());
        free_.pop_back();
        b.clear();
        return b;
    }
    void put(Bytes b) {
        if (b.capacity() < kReadChunk) return;
        std::lock_guard lock(mu_);
        // Idle buffers only: a few cover the steady flow, more would just hold memory (stored
        // blocks hand back two buffers for every one taken).
        if (free_.size() < 8) free_.push_back(std::move(b));
    }

  private:
    std::mutex mu_;
    std::vector<Bytes> free_;
};

// First failure of any pipeline thread; later ones are consequences.
class ErrorSlot {
  public:
    void set(std::exception_ptr e) {
        std::lock_guard lock(mu_);
        if (!error_) error_ = std::move(e);
        failed_ = true;
    }
    bool failed() const { return failed_.load(); }
    void rethrow() {
        std::lock_guard lock(mu_);
        if (error_) std::rethrow_exception(error_);
    }

  private:
    std::mutex mu_;
    std::exception_ptr error_;
    std::atomic<bool> failed_{false};
};

// AES-CBC on one thread; CRC of the packed bytes and writing on another.
class PackedSink {
  public:
    // `writeback`: start writing ranges to disk as they fill (for a caller that will flush).
    PackedSink(int fd, std::uint64_t offset, const AesKey& key, const std::uint8_t iv[16],
               BufferPool& pool, bool writeback)
        : fd_(fd),
          offset_(offset),
          writeback_from_(writeback ? offset : kNoWriteback),
          aes_(key, iv, true),
          pool_(pool),
          to_crypt_(4),
          to_write_(4) {
        crypt_thread_ = std::thread([this] { run_crypt(); });
        write_thread_ = std::thread([this] { run_write(); });
    }
    ~PackedSink() {
        // Only reached without finish() when the member failed: stop both threads at once.
        to_crypt_.close();
        to_write_.close();
        stop();
    }

    // Hands a buffer of inner-stream bytes over; throws the pipeline's failure if there was one.
    void push(Bytes b) {
        inner_size_ += b.size();
        if (!to_crypt_.push(std::move(b))) {
            errors_.rethrow();
            fail(FailureKind::io_error, "archive pipeline stopped");
        }
    }

    // Pads the last AES block with zeros, waits until everything is on disk.
    void finish() {
        to_crypt_.close();
        stop();
        errors_.rethrow();
    }

    std::uint64_t inner_size() const { return inner_size_; }
    std::uint64_t packed_size() const { return packed_size_; }
    std::uint32_t packed_crc() const { return packed_crc_; }

  private:
    void stop() {
        if (crypt_thread_.joinable()) crypt_thread_.join();
        to_write_.close();
        if (write_thread_.joinable()) write_thread_.join();
    }

    void abort_with(std::exception_ptr e) {
        errors_.set(std::move(e));
        to_crypt_.close();
        to_write_.close();
    }

    void encrypt_and_forward(Bytes& b) {
        aes_.process(b.data(), b.data(), b.size());
        packed_size_ += b.size();
        if (!to_write_.push(std::move(b))) fail(FailureKind::io_error, "archive pipeline stopped");
    }

    // Buffers of any length arrive; AES takes whole 16-byte blocks. The bytes that do not fill
    // one wait in `carry` and are completed from the front of the next buffer, so every buffer
    // is encrypted in place without joining it to its neighbours.
    void run_crypt() {
        try {
            Bytes carry;
            while (auto item = to_crypt_.pop()) {
                Bytes b = std::move(*item);
                std::size_t from = 0;
                if (!carry.empty()) {
                    from = std::min(16 - carry.size(), b.size());
                    carry.insert(carry.end(), b.begin(),
                                 b.begin() + static_cast<std::ptrdiff_t>(from));
                    if (carry.size() < 16) continue;  // `b` is used up
                    encrypt_and_forward(carry);
                    carry = Bytes();
                }
                const std::size_t whole = (b.size() - from) & ~std::size_t{15};
                carry.assign(b.begin() + static_cast<std::ptrdiff_t>(from + whole), b.end());
                if (from > 0) b.erase(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(from));
                b.resize(whole);
                if (!b.empty()) encrypt_and_forward(b);
            }
            if (errors_.failed()) return;
            if (!carry.empty()) {
                carry.resize(16, 0);  // 7z AES pads the last block with zeros
                encrypt_and_forward(carry);
            }
        } catch (...) {
            abort_with(std::current_exception());
        }
    }

    void run_write() {
        try {
            while (auto item = to_write_.pop()) {
                // The packed CRC is taken here rather than beside AES, which is the slowest
                // stage of a stored member.
                packed_crc_ = crc32(item->data(), item->size(), packed_crc_);
                pwrite_all(fd_, item->data(), item->size(), offset_, "cannot write the archive");
                offset_ += item->size();
                pool_.put(std::move(*item));
                if (writeback_from_ != kNoWriteback &&
                    offset_ - writeback_from_ >= kWritebackStep) {
                    // Only starts the writeback; the final fsync waits for it. A failure here
                    // shows up there too, so it is not checked.
                    ::sync_file_range(fd_, static_cast<off_t>(writeback_from_),
                                      static_cast<off_t>(offset_ - writeback_from_),
                                      SYNC_FILE_RANGE_WRITE);
                    writeback_from_ = offset_;
                }
            }
        } catch (...) {
            abort_with(std::current_exception());
        }
    }

    static constexpr std::uint64_t kNoWriteback = ~std::uint64_t{0};

    int fd_;
    std::uint64_t offset_;
    std::uint64_t writeback_from_;  // start of the range not yet handed to writeback
    AesCbc aes_;
    BufferPool& pool_;
    BlockingQueue<Bytes> to_crypt_, to_write_;
    ErrorSlot errors_;
    std::uint64_t inner_size_ = 0;
    std::uint64_t packed_size_ = 0;  // written by the crypt thread, read after join
    std::uint32_t packed_crc_ = 0;
    std::thread crypt_thread_, write_thread_;
};

// Independent LZMA2 blocks on a pool of threads, handed on in input order.
class ParallelLzma2 {
  public:
    // At most kMaxInFlight blocks exist at once, which bounds memory on machines with many
    // cores too. Each costs its input and compressed output; each worker adds an encoder
    // (about 1.5 MiB) and a scratch buffer of one block.
    static constexpr std::size_t kMaxInFlight = 32;

    // `max_in_flight` 0 means the worker count plus two: enough for every worker to have a
    // block while a finished one waits for its turn and the next is being read.
    ParallelLzma2(unsigned threads, std::size_t max_in_flight, BufferPool& pool)
        : options_(writer_lzma_options()),
          pool_(pool),
          max_in_flight_(std::clamp<std::size_t>(max_in_flight ? max_in_flight : threads + 2, 1,
                                                 kMaxInFlight)),
          jobs_(max_in_flight_) {
        threads = static_cast<unsigned>(std::clamp<std::size_t>(threads, 1, max_in_flight_));
        for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { run_worker(); });
    }
    ~ParallelLzma2() {
        jobs_.close();
        for (auto& t : workers_) t.join();
    }

    std::uint8_t dict_prop() const { return lzma2_dict_prop(options_.dict_size); }

    // Queues one block; passes finished blocks on to `sink` in order, blocking while the
    // window of blocks in flight is full.
    void submit(Bytes input, PackedSink& sink) {
        auto job = std::make_shared<Job>();
        job->input = std::move(input);
        while (window_.size() >= max_in_flight_) emit_front(sink);
        window_.push_back(job);
        if (!jobs_.push(job)) fail(FailureKind::io_error, "compression stopped");
    }

    // Emits every outstanding block and the end marker of the stream.
    void finish(PackedSink& sink) {
        while (!window_.empty()) emit_front(sink);
        Bytes end = pool_.get();
        end.push_back(0x00);
        sink.push(std::move(end));
    }

  private:
    struct Job {
        Bytes input, output;
        std::exception_ptr error;
        bool done = false;
        std::mutex mu;
        std::condition_variable cv;
    };

    void emit_front(PackedSink& sink) {
        std::shared_ptr<Job> job = window_.front();
        window_.pop_front();
        {
            std::unique_lock lock(job->mu);
            job->cv.wait(lock, [&] { return job->done; });
        }
        if (job->error) std::rethrow_exception(job->error);
        pool_.put(std::move(job->input));
        sink.push(std::move(job->output));
        job->output = Bytes();
    }

    void run_worker() {
        lzma_stream strm = LZMA_STREAM_INIT;
        Bytes scratch;
        while (auto item = jobs_.pop()) {
            std::shared_ptr<Job> job = *item;
            try {
                compress_block(strm, job->input, job->output, scratch);
            } catch (...) {
                job->error = std::current_exception();
            }
            std::lock_guard lock(job->mu);
            job->done = true;
            job->cv.notify_all();
        }
        lzma_end(&strm);
    }

    // Raw LZMA2 of `size` bytes into `out` (resized to fit), end marker included.
    void encode(lzma_stream& strm, const std::uint8_t* in, std::size_t size, Bytes& out) {
        lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options_}, {LZMA_VLI_UNKNOWN, nullptr}};
        if (lzma_raw_encoder(&strm, filters) != LZMA_OK)
            fail(FailureKind::io_error, "LZMA2 encoder setup failed");
        out.resize(size + size / 32 + 1024);
        strm.next_in = in;
        strm.avail_in = size;
        strm.next_out = out.data();
        strm.avail_out = out.size();
        for (;;) {
            lzma_ret ret = lzma_code(&strm, LZMA_FINISH);
            if (ret == LZMA_STREAM_END) break;
            if (ret != LZMA_OK) fail(FailureKind::io_error, "LZMA2 encoder failed");
            if (strm.avail_out == 0) {
                std::size_t used = out.size();
                out.resize(used * 2);
                strm.next_out = out.data() + used;
                strm.avail_out = out.size() - used;
            }
        }
        out.resize(out.size() - strm.avail_out);
    }

    // True when samples from both ends of the block do not shrink: the encoder would end up
    // storing the block anyway, after spending the full compression effort on it.
    // A byte histogram screens first, so that ordinary text pays nothing for the probes.
    bool looks_incompressible(lzma_stream& strm, const Bytes& in, Bytes& scratch) {
        constexpr std::size_t kProbe = 64 << 10;
        if (in.size() < 4 * kProbe) return false;
        for (std::size_t at : {std::size_t{0}, in.size() - kProbe})
            if (byte_entropy(in.data() + at, kProbe) < 7.9) return false;
        for (std::size_t at : {std::size_t{0}, in.size() - kProbe}) {
            encode(strm, in.data() + at, kProbe, scratch);
            if (scratch.size() < kProbe - kProbe / 64) return false;
        }
        return true;
    }

    // Order-0 entropy in bits per byte.
    static double byte_entropy(const std::uint8_t* p, std::size_t n) {
        std::uint32_t counts[256] = {};
        for (std::size_t i = 0; i < n; ++i) ++counts[p[i]];
        double bits = 0;
        for (std::uint32_t c : counts) {
            if (c == 0) continue;
            double f = static_cast<double>(c) / static_cast<double>(n);
            bits -= f * std::log2(f);
        }
        return bits;
    }

    // The block as LZMA2 uncompressed chunks: the first resets the dictionary (0x01), the
    // others do not (0x02); each holds at most 64 KiB and its size - 1, big-endian.
    static void store_block(const Bytes& in, Bytes& out) {
        constexpr std::size_t kMax = 64 << 10;
        out.clear();
        out.reserve(in.size() + (in.size() / kMax + 1) * 3);
        for (std::size_t at = 0; at < in.size(); at += kMax) {
            std::size_t n = std::min(kMax, in.size() - at);
            out.push_back(at == 0 ? 0x01 : 0x02);
            out.push_back(static_cast<std::uint8_t>((n - 1) >> 8));
            out.push_back(static_cast<std::uint8_t>((n - 1) & 0xFF));
            out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(at),
                       in.begin() + static_cast<std::ptrdiff_t>(at + n));
        }
    }

    // Compresses into the worker's `scratch` and leaves a copy of just the result in `out`.
    void compress_block(lzma_stream& strm, const Bytes& in, Bytes& out, Bytes& scratch) {
        if (looks_incompressible(strm, in, scratch)) {
            store_block(in, out);
            return;
        }
        encode(strm, in.data(), in.size(), scratch);
        // A fresh raw encoder starts with a dictionary reset (0x01 or >= 0xE0) and ends with
        // the 0x00 end marker, which must go: only the joined stream's end carries one.
        if (scratch.size() < 2 || scratch.back() != 0x00 ||
            !(scratch[0] == 0x01 || scratch[0] >= 0xE0))
            fail(FailureKind::io_error, "unexpected LZMA2 block framing");
        out.assign(scratch.begin(), scratch.end() - 1);
    }

    lzma_options_lzma options_;
    BufferPool& pool_;
    std::size_t max_in_flight_;
    BlockingQueue<std::shared_ptr<Job>> jobs_;
    std::deque<std::shared_ptr<Job>> window_;
    std::vector<std::thread> workers_;
};

struct WrittenFolder {
    std::uint64_t packed_size = 0;
    std::uint32_t packed_crc = 0;
    std::uint64_t inner_size = 0;   // AES output: the coder stream before padding
    std::uint64_t unpack_size = 0;  // the member's bytes
    std::uint32_t crc = 0;
    std::uint8_t iv[16] = {};
    bool lzma2 = false;
    std::uint8_t dict_prop = 0;
};

struct WrittenMember {
    std::string name;
    std::uint64_t mtime_filetime = 0;
    std::optional<WrittenFolder> folder;  // none for an empty member
};

// Reads a member from its file or its in-memory content in chunks.
class MemberInput {
  public:
    explicit MemberInput(const MemberSource& m) : m_(m) {
        if (m.file.empty()) {
            size_ = m.content.size();
            mtime_ = std::time(nullptr);
            return;
        }
        fd_ = Fd(::open(m.file.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd_)
            fail(FailureKind::io_error,
                 "cannot open " + m.file.string() + ": " + std::strerror(errno));
        struct stat st {};
        if (::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode))
            fail(FailureKind::io_error, m.file.string() + " is not a regular file");
        size_ = static_cast<std::uint64_t>(st.st_size);
        mtime_ = st.st_mtim.tv_sec;
        ::posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    std::uint64_t size() const { return size_; }
    std::int64_t mtime() const { return mtime_; }

    // Fills `b` with up to `n` bytes; an empty result means the end.
    void read(Bytes& b, std::size_t n) {
        b.resize(n);
        std::size_t got;
        if (fd_) {
            got = read_full(fd_.get(), b.data(), n, "cannot read " + m_.file.string());
        } else {
            got = std::min<std::size_t>(n, m_.content.size() - pos_);
            std::memcpy(b.data(), m_.content.data() + pos_, got);
            pos_ += got;
        }
        b.resize(got);
    }

  private:
    const MemberSource& m_;
    Fd fd_;
    std::size_t pos_ = 0;
    std::uint64_t size_ = 0;
    std::int64_t mtime_ = 0;
};

class ArchiveWriter {
  public:
    ArchiveWriter(int fd, const std::string& password, bool compress, const WriteOptions& options)
        : fd_(fd), compress_(compress), options_(options) {
        threads_ = options.threads ? options.threads : default_thread_count();
        key_ = derive_key(password, nullptr, 0, options.kdf_cycles_power);
    }

    void add(const MemberSource& m) {
        MemberInput input(m);
        WrittenMember member;
        member.name = m.name;
        member.mtime_filetime =
            static_cast<std::uint64_t>(std::max<std::int64_t>(input.mtime(), 0)) * 10000000ULL +
            kFiletimeUnixOffset;
        if (input.size() > 0) member.folder = write_folder(input);
        members_.push_back(std::move(member));
    }

    void finish() {
        Bytes header = build_header();
        // The header travels in a folder of its own: AES alone, fresh IV, CRCs of both sides.
        WrittenFolder hf;
        random_bytes(hf.iv, 16);
        hf.unpack_size = header.size();
        hf.crc = crc32(header.data(), header.size());
        Bytes packed = header;
        packed.resize((packed.size() + 15) & ~std::size_t{15}, 0);
        AesCbc(key_, hf.iv, true).process(packed.data(), packed.data(), packed.size());
        hf.packed_size = packed.size();
        hf.packed_crc = crc32(packed.data(), packed.size());
        const std::uint64_t header_pack_pos = offset_ - 32;
        pwrite_all(fd_, packed.data(), packed.size(), offset_, "cannot write the archive");
        offset_ += packed.size();

        ByteWriter enc;
        enc.byte(kEncodedHeader);
        enc.byte(kPackInfo);
        enc.number(header_pack_pos);
        enc.number(1);
        enc.byte(kSize);
        enc.number(hf.packed_size);
        enc.byte(kCrc);
        enc.byte(1);
        enc.u32(hf.packed_crc);
        enc.byte(kEnd);
        enc.byte(kUnpackInfo);
        enc.byte(kFolder);
        enc.number(1);
        enc.byte(0);
        enc.number(1);
        write_aes_coder(enc, hf.iv);
        enc.byte(kCodersUnpackSize);
        enc.number(hf.unpack_size);
        enc.byte(kCrc);
        enc.byte(1);
        enc.u32(hf.crc);
        enc.byte(kEnd);
        enc.byte(kEnd);
        Bytes& next = enc.bytes();
        const std::uint64_t next_offset = offset_ - 32;
        pwrite_all(fd_, next.data(), next.size(), offset_, "cannot write the archive");
        offset_ += next.size();

        ByteWriter start;
        start.raw(kSignature, 6);
        start.byte(0);
        start.byte(4);
        ByteWriter tail;
        tail.u64(next_offset);
        tail.u64(next.size());
        tail.u32(crc32(next.data(), next.size()));
        start.u32(crc32(tail.bytes().data(), tail.bytes().size()));
        start.raw(tail.bytes().data(), tail.bytes().size());
        pwrite_all(fd_, start.bytes().data(), start.bytes().size(), 0, "cannot write the archive");
    }

    // Bytes of the archive file so far (all of it after finish()).
    std::uint64_t size() const { return offset_; }

  private:
    void check_cancel() {
        if (options_.cancel_requested && options_.cancel_requested())
            fail(FailureKind::cancelled, "archive writing was cancelled");
    }

    void report(std::uint64_t n) {
        done_ += n;
        if (options_.progress) options_.progress(done_);
    }

    WrittenFolder write_folder(MemberInput& input) {
        WrittenFolder f;
        random_bytes(f.iv, 16);
        f.lzma2 = compress_;
        PackedSink sink(fd_, offset_, key_, f.iv, pool_, options_.sync);
        if (compress_) {
            ParallelLzma2 lzma(threads_, options_.max_blocks_in_flight, pool_);
            f.dict_prop = lzma.dict_prop();
            for (;;) {
                check_cancel();
                Bytes b = pool_.get();
                input.read(b, kLzmaBlock);
                if (b.empty()) break;
                f.crc = crc32(b.data(), b.size(), f.crc);
                f.unpack_size += b.size();
                report(b.size());
                lzma.submit(std::move(b), sink);
            }
            lzma.finish(sink);
        } else {
            for (;;) {
                check_cancel();
                Bytes b = pool_.get();
                input.read(b, kReadChunk);
                if (b.empty()) break;
                f.crc = crc32(b.data(), b.size(), f.crc);
                f.unpack_size += b.size();
                report(b.size());
                sink.push(std::move(b));
            }
        }
        sink.finish();
        f.inner_size = sink.inner_size();
        f.packed_size = sink.packed_size();
        f.packed_crc = sink.packed_crc();
        offset_ += f.packed_size;
        return f;
    }

    void write_aes_coder(ByteWriter& w, const std::uint8_t iv[16]) {
        w.byte(0x24);
        w.raw(kCoderAes, sizeof kCoderAes);
        w.number(18);
        // Cycles power, IV present, no salt; then (salt size - 1, iv size - 1) nibbles.
        w.byte(static_cast<std::uint8_t>(0x40 | (options_.kdf_cycles_power & 0x3F)));
        w.byte(0x0F);
        w.raw(iv, 16);
    }

    Bytes build_header() {
        std::vector<const WrittenFolder*> folders;
        for (const auto& m : members_)
            if (m.folder) folders.push_back(&*m.folder);

        ByteWriter w;
        w.byte(kHeader);
        if (!folders.empty()) {
            w.byte(kMainStreamsInfo);
            w.byte(kPackInfo);
            w.number(0);
            w.number(folders.size());
            w.byte(kSize);
            for (auto* f : folders) w.number(f->packed_size);
            w.byte(kCrc);
            w.byte(1);
            for (auto* f : folders) w.u32(f->packed_crc);
            w.byte(kEnd);

            w.byte(kUnpackInfo);
            w.byte(kFolder);
            w.number(folders.size());
            w.byte(0);
            for (auto* f : folders) {
                w.number(2);
                write_aes_coder(w, f->iv);
                if (f->lzma2) {
                    w.byte(0x21);
                    w.raw(kCoderLzma2, 1);
                    w.number(1);
                    w.byte(f->dict_prop);
                } else {
                    w.byte(0x01);
                    w.raw(kCoderCopy, 1);
                }
                w.number(1);  // bind pair: coder 1 reads what coder 0 (AES) puts out
                w.number(0);
            }
            w.byte(kCodersUnpackSize);
            for (auto* f : folders) {
                w.number(f->inner_size);
                w.number(f->unpack_size);
            }
            w.byte(kEnd);

            w.byte(kSubStreamsInfo);
            w.byte(kCrc);
            w.byte(1);
            for (auto* f : folders) w.u32(f->crc);
            w.byte(kEnd);
            w.byte(kEnd);
        }

        if (!members_.empty()) {
            const std::size_t n = members_.size();
            w.byte(kFilesInfo);
            w.number(n);
            std::vector<bool> empty(n);
            std::size_t empties = 0;
            for (std::size_t i = 0; i < n; ++i) {
                empty[i] = !members_[i].folder;
                empties += empty[i];
            }
            if (empties) {
                ByteWriter bits;
                bits.bits(empty);
                w.byte(kEmptyStream);
                w.number(bits.bytes().size());
                w.raw(bits.bytes().data(), bits.bytes().size());
                ByteWriter files;
                files.bits(std::vector<bool>(empties, true));  // empty files, not folders
                w.byte(kEmptyFile);
                w.number(files.bytes().size());
                w.raw(files.bytes().data(), files.bytes().size());
            }
            ByteWriter names;
            names.byte(0);
            for (const auto& m : members_) {
                Bytes u = utf8_to_utf16le(m.name);
                names.raw(u.data(), u.size());
                names.byte(0);
                names.byte(0);
            }
            w.byte(kName);
            w.number(names.bytes().size());
            w.raw(names.bytes().data(), names.bytes().size());

            w.byte(kMTime);
            w.number(2 + 8 * n);
            w.byte(1);
            w.byte(0);
            for (const auto& m : members_) w.u64(m.mtime_filetime);

            // Regular file, Unix mode 0600 in the high half: dumps hold private data.
            constexpr std::uint32_t kAttrib = (0100600u << 16) | 0x8000u | 0x20u;
            w.byte(kWinAttributes);
            w.number(2 + 4 * n);
            w.byte(1);
            w.byte(0);
            for (std::size_t i = 0; i < n; ++i) w.u32(kAttrib);
            w.byte(kEnd);
        }
        w.byte(kEnd);
        return std::move(w.bytes());
    }

    int fd_;
    bool compress_;
    const WriteOptions& options_;
    unsigned threads_ = 1;
    AesKey key_{};
    BufferPool pool_;
    std::uint64_t offset_ = 32;
    std::uint64_t done_ = 0;
    std::vector<WrittenMember> members_;
};

// SHA-256 of the first `size` bytes of an open file, in lower-case hex; 1 MiB reads.
std::string sha256_of_fd(int fd, std::uint64_t size) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        fail(FailureKind::io_error, "SHA-256 unavailable");
    Bytes buf(kReadChunk);
    for (std::uint64_t at = 0; at < size;) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - at));
        std::size_t got = pread_some(fd, buf.data(), want, at, "cannot read the archive back");
        if (got == 0) fail(FailureKind::io_error, "the archive is shorter than written");
        EVP_DigestUpdate(ctx.get(), buf.data(), got);
        at += got;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    static const char* kHex = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) {
        hex += kHex[md[i] >> 4];
        hex += kHex[md[i] & 15];
    }
    return hex;
}

void check_member_names(const std::vector<MemberSource>& members) {
    std::set<std::string> seen;
    for (const auto& m : members) {
        std::vector<std::string> parts;
        try {
            parts = safe_components(m.name);
        } catch (const ArchiveError&) {
            fail(FailureKind::invalid_input, "bad member name: " + m.name);
        }
        if (parts.size() != 1) fail(FailureKind::invalid_input, "member names have no folders");
        if (!seen.insert(m.name).second)
            fail(FailureKind::invalid_input, "duplicate member name: " + m.name);
    }
}

}  // namespace

WriteResult write_archive(const std::filesystem::path& out,
                          const std::vector<MemberSource>& members, const std::string& password,
                          bool compress, const WriteOptions& options) {
    if (password.empty()) fail(FailureKind::invalid_input, "an archive password is required");
    if (options.kdf_cycles_power > 24)
        fail(FailureKind::invalid_input, "key derivation rounds out of range");
    check_member_names(members);

    // Normally `out.part`. Two writers of the same name (two backups started within the same
    // second) must not share one file, so a second one takes `out.<random>.part` instead.
    std::filesystem::path part = out;
    part += ".part";
    Fd fd(::open(part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    for (int attempt = 0; !fd && errno == EEXIST && attempt < 8; ++attempt) {
        std::uint8_t r[4];
        random_bytes(r, sizeof r);
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".%02x%02x%02x%02x.part", r[0], r[1], r[2], r[3]);
        part = out;
        part += suffix;
        fd = Fd(::open(part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    }
    if (!fd)
        fail(FailureKind::io_error, "cannot create " + part.string() + ": " + std::strerror(errno));
    WriteResult result;
    try {
        const std::uint8_t zeros[32] = {};
        write_all(fd.get(), zeros, sizeof zeros, "cannot write the archive");
        ArchiveWriter writer(fd.get(), password, compress, options);
        for (const auto& m : members) writer.add(m);
        writer.finish();
        result.size = writer.size();
        // The digest needs the start header, which is written last but comes first, so it
        // reads the archive back (from the page cache) while the flush waits for the disk.
        std::exception_ptr digest_error;
        std::thread digest;
        if (options.sha256) {
            digest = std::thread([&] {
                try {
                    result.sha256 = sha256_of_fd(fd.get(), result.size);
                } catch (...) {
                    digest_error = std::current_exception();
                }
            });
        }
        const int synced = options.sync ? ::fsync(fd.get()) : 0;
        const int sync_errno = errno;
        if (digest.joinable()) digest.join();
        if (synced != 0)
            fail(FailureKind::io_error,
                 std::string("cannot flush the archive: ") + std::strerror(sync_errno));
        if (digest_error) std::rethrow_exception(digest_error);
        if (::close(fd.release()) != 0)
            fail(FailureKind::io_error,
                 std::string("cannot close the archive: ") + std::strerror(errno));
    } catch (...) {
        fd.close();
        ::unlink(part.c_str());
        throw;
    }
    if (::rename(part.c_str(), out.c_str()) != 0) {
        int err = errno;
        ::unlink(part.c_str());
        fail(FailureKind::io_error, "cannot rename " + part.string() + ": " + std::strerror(err));
    }
    if (options.sync) {
        std::filesystem::path dir = out.parent_path();
        Fd d(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (d) ::fsync(d.get());
    }
    return result;
}

WriteResult encrypt(const std::filesystem::path& src, const std::filesystem::path& out,
                    const std::string& password, const std::string& meta, bool compress,
                    const WriteOptions& options) {
    std::vector<MemberSource> members(2);
    members[0].name = src.filename().string();
    members[0].file = src;
    members[1].name = ARCHIVE_META;
    members[1].content = meta;
    return write_archive(out, members, password, compress, options);
}

}  // namespace quorvel::archive
