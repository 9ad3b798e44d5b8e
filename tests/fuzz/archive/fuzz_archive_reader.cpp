// libFuzzer target: the archive reader on arbitrary bytes. Opening, listing, testing and
// extracting must end in an ArchiveError or success, never a crash, a sanitizer report, a
// hang or a runaway allocation; extraction must stay inside its folder.
#include <lzma.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/archive.h"

namespace qa = quorvel::archive;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::filesystem::path work = [] {
        char tmpl[] = "/tmp/fuzz-archive-XXXXXX";
        return std::filesystem::path(::mkdtemp(tmpl));
    }();
    // Nearly every mutation would die at the two header CRCs; mend them so that the parser
    // behind them gets fuzzed too.
    std::vector<std::uint8_t> bytes(data, data + size);
    if (size >= 32 && std::memcmp(data, "7z\xBC\xAF\x27\x1C", 6) == 0) {
        std::uint64_t off = 0, len = 0;
        std::memcpy(&off, &bytes[12], 8);
        std::memcpy(&len, &bytes[20], 8);
        if (off <= size - 32 && len <= size - 32 - off) {
            std::uint32_t crc = lzma_crc32(&bytes[32 + off], static_cast<std::size_t>(len), 0);
            std::memcpy(&bytes[28], &crc, 4);
        }
        std::uint32_t start = lzma_crc32(&bytes[12], 20, 0);
        std::memcpy(&bytes[8], &start, 4);
    }
    int fd = ::memfd_create("archive", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (::write(fd, bytes.data(), size) != static_cast<ssize_t>(size)) {
        ::close(fd);
        return 0;
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    qa::ReadOptions opt;
    opt.limits.max_total_size = 8 << 20;
    opt.limits.max_entries = 256;
    opt.limits.max_header_size = 1 << 20;
    opt.limits.max_kdf_cycles_power = 2;
    const std::filesystem::path out = work / "out";
    try {
        qa::ArchiveReader reader(path, "fuzz", opt);
        for (const auto& e : reader.entries()) (void)e.name.size();
        reader.test();
        reader.extract(out);
    } catch (const qa::ArchiveError&) {
    }
    std::error_code ec;
    std::filesystem::remove_all(out, ec);
    ::close(fd);
    return 0;
}
