// Throughput and peak memory of the archive writer beside the 7z program, on the same inputs
// in the same run: a SQL-like text dump and an incompressible file, generated into a temporary
// folder. Every writer runs as a child process so that its peak RSS is its own.
//
//   bench_archive [SIZE_MB]        (default 1024, or QUORVEL_BENCH_SIZE_MB)
//
// The multi-threaded and copy rows alternate ours and 7z QUORVEL_BENCH_REPEAT times (2) and
// keep the best of each; the one-core row runs once.
//
// Figures are MB/s of input (1 MB = 10^6 bytes), wall time. Our writer runs without the final
// fsync here, like 7z; one extra row shows copy + AES with it.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "archive/archive.h"

namespace fs = std::filesystem;
namespace qa = quorvel::archive;

namespace {

// Generates a text file and a random file of the requested size, packs each with our writer and
// with 7z, and prints one table row per case. For our side main starts this same program again
// with --write, so child_write does the packing in a process that run_child times and measures
// just as it does 7z. The pair lambda runs the two in turn and passes the chosen results to row.
// All runs share one output path, so they must go one after another.
constexpr const char* kPassword = "bench-password";

// A default Run stands for "nothing measured": pair starts from it, seven returns it when 7z is
// absent, and row prints dashes for a 7z side whose seconds are 0.
struct Run {
    double seconds = 0;
    long peak_kb = 0;
    std::uint64_t out_size = 0;
    bool ok = false;
};

// The fixed seed gives the same inputs on every run with the same size. make_sql and make_random
// draw from this one state, so the random file also depends on how many numbers the SQL file used.
std::uint64_t rng_state = 0x9E3779B97F4A7C15ULL;
// Xorshift generator: each step mixes the state with a shifted copy of itself, and the new state
// is the result. The state must not be zero, because zero would yield zero for ever.
std::uint64_t next_rand() {
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 7;
    rng_state ^= rng_state << 17;
    return rng_state;
}

// Rows like a mysqldump of an orders table: numbers, dates, names, free text.
void make_sql(const fs::path& path, std::uint64_t size) {
    // Holds 18 words; the % 18 in the row format must follow any change in length.
    static const char* words[] = {"alpha",   "north",   "river",    "stone",   "blue",   "order",
                                  "paid",    "jakarta", "retail",   "bandung", "cash",   "transfer",
                                  "pending", "shipped", "customer", "note",    "urgent", "box"};
    std::ofstream out(path, std::ios::binary);
    std::string buf;
    std::uint64_t written = 0, id = 1;
    out << "-- MySQL dump\nCREATE TABLE `orders` (`id` int, `at` datetime, `name` varchar(64), "
           "`note` text, `amount` decimal(12,2));\n";
    while (written < size) {
        buf = "INSERT INTO `orders` VALUES ";
        // r restarts with each statement and decides where the comma goes, while id runs on, so
        // ids stay unique over the whole file.
        for (int r = 0; r < 200; ++r, ++id) {
            char row[512];
            std::uint64_t x = next_rand();
            // One random number feeds most fields through different divisors and shifts. For x =
            // 1000000 the month is 4 + 1 = 5, the day 5 + 1 = 6 and the time 04:44:01. Days end at
            // 28, so the date is valid in every month.
            int n = std::snprintf(
                row, sizeof row,
                "%s(%llu,'2024-%02d-%02d %02d:%02d:%02d','%s %s %llu','%s %s %s %llx',%llu.%02llu)",
                r ? "," : "", static_cast<unsigned long long>(id), int(x % 12 + 1),
                int(x / 12 % 28 + 1), int(x / 400 % 24), int(x / 9600 % 60), int(x / 576000 % 60),
                words[x % 18], words[(x >> 8) % 18],
                static_cast<unsigned long long>((x >> 16) % 100000), words[(x >> 20) % 18],
                words[(x >> 28) % 18], words[(x >> 36) % 18],
                static_cast<unsigned long long>(next_rand() & 0xFFFFFF),
                static_cast<unsigned long long>((x >> 40) % 100000),
                static_cast<unsigned long long>((x >> 50) % 100));
            buf.append(row, static_cast<std::size_t>(n));
        }
        buf += ";\n";
        // Cuts the last statement so that the statements add up to exactly size bytes; the header
        // written above comes on top.
        std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - written));
        out.write(buf.data(), static_cast<std::streamsize>(take));
        written += take;
    }
}

void make_random(const fs::path& path, std::uint64_t size) {
    std::ofstream out(path, std::ios::binary);
    // 131072 numbers of 8 bytes make blocks of 1 MiB.
    std::vector<std::uint64_t> block(1 << 17);
    for (std::uint64_t written = 0; written < size;) {
        for (auto& v : block) v = next_rand();
        std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(block.size() * 8, size - written));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(take));
        written += take;
    }
}

// Runs one command to its end and reports time, peak memory and the size of the file it wrote. A
// failed run still carries its time and peak, but ok stays false and out_size 0.
Run run_child(const std::vector<std::string>& argv, const fs::path& out) {
    // 7z's "a" command would update an archive already there, and the exists check below must
    // speak of this run's file alone.
    fs::remove(out);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // Drops the command's normal output so that it does not mix with the table; stderr stays
        // visible.
        int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1);
        ::execvp(args[0], args.data());
        // Reached only when execvp fails. _exit skips the flush of stdio buffers copied from the
        // parent, which would print pending text twice.
        _exit(127);
    }
    int status = 0;
    // wait4 reports the usage of the child it reaps, whereas getrusage with RUSAGE_CHILDREN would
    // give the largest peak among all children so far.
    struct rusage ru {};
    ::wait4(pid, &status, 0, &ru);
    Run r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.peak_kb = ru.ru_maxrss;
    // WEXITSTATUS has a meaning only after a normal exit, hence the order of the tests.
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && fs::exists(out);
    if (r.ok) r.out_size = fs::file_size(out);
    fs::remove(out);
    return r;
}

// The --write side of the program. An exception becomes exit status 1, which run_child turns into
// ok = false.
int child_write(char** argv) {
    // argv: --write OUT SRC compress threads sync
    qa::WriteOptions opt;
    opt.threads = static_cast<unsigned>(std::atoi(argv[5]));
    opt.sync = std::atoi(argv[6]) != 0;
    std::vector<qa::MemberSource> members(1);
    members[0].file = argv[3];
    members[0].name = fs::path(argv[3]).filename().string();
    try {
        qa::write_archive(argv[2], members, kPassword, std::atoi(argv[4]) != 0, opt);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}

void row(const char* what, const char* input, std::uint64_t size, const Run& ours,
         const Run& theirs) {
    // 1073741824 bytes in 2 s print as 536.9 MB/s; a failed run prints 0.
    auto mbs = [&](const Run& r) { return r.ok ? double(size) / 1e6 / r.seconds : 0.0; };
    auto ratio = [&](const Run& r) {
        return r.ok ? 100.0 * double(r.out_size) / double(size) : 0.0;
    };
    if (theirs.seconds > 0) {
        std::printf("| %-28s | %-6s | %8.1f | %7ld | %6.2f%% | %8.1f | %7ld | %6.2f%% |\n", what,
                    input, mbs(ours), ours.peak_kb / 1024, ratio(ours), mbs(theirs),
                    theirs.peak_kb / 1024, ratio(theirs));
    } else {
        std::printf("| %-28s | %-6s | %8.1f | %7ld | %6.2f%% | %8s | %7s | %7s |\n", what, input,
                    mbs(ours), ours.peak_kb / 1024, ratio(ours), "-", "-", "-");
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before the size is read, or a child would take "--write" as a size and generate
    // inputs itself. The count is the program name, the flag and five values.
    if (argc == 7 && std::strcmp(argv[1], "--write") == 0) return child_write(argv);

    std::uint64_t mb = 1024;
    if (const char* env = std::getenv("QUORVEL_BENCH_SIZE_MB"))
        mb = std::strtoull(env, nullptr, 10);
    if (argc > 1) mb = std::strtoull(argv[1], nullptr, 10);
    // The size is in MiB while row reports decimal MB: 1024 becomes 1073741824 bytes, or 1073.7
    // MB.
    const std::uint64_t size = mb << 20;
    const bool have_7z = std::system("command -v 7z >/dev/null 2>&1") == 0;
    int repeat = 2;
    if (const char* env = std::getenv("QUORVEL_BENCH_REPEAT")) repeat = std::max(1, std::atoi(env));

    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/quorvel-bench-archive-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const fs::path dir = tmpl;
    const fs::path sql = dir / "dump.sql", rnd = dir / "random.bin", out = dir / "out.7z";
    std::printf("Generating %llu MiB of SQL text and of random bytes in %s\n",
                static_cast<unsigned long long>(mb), dir.c_str());
    make_sql(sql, size);
    make_random(rnd, size);
    // The resolved path starts the same binary whatever argv[0] or the search path says.
    const std::string self = fs::canonical("/proc/self/exe").string();
    const unsigned cores = qa::default_thread_count();
    const std::string pw = std::string("-p") + kPassword;

    auto ours = [&](const fs::path& src, bool compress, unsigned threads, bool sync) {
        return run_child({self, "--write", out.string(), src.string(), compress ? "1" : "0",
                          std::to_string(threads), sync ? "1" : "0"},
                         out);
    };
    auto seven = [&](std::vector<std::string> opts, const fs::path& src) {
        if (!have_7z) return Run{};
        std::vector<std::string> argv{"7z", "a", "-bd", "-y"};
        argv.insert(argv.end(), opts.begin(), opts.end());
        argv.push_back(pw);
        argv.push_back(out.string());
        argv.push_back(src.string());
        return run_child(argv, out);
    };

    std::printf(
        "\n%u threads for \"all cores\"; MB/s of input, best of %d alternating runs "
        "(one-core row: one run); RSS = peak resident MiB\n\n",
        cores, repeat);
    std::printf("| %-28s | %-6s | %8s | %7s | %7s | %8s | %7s | %7s |\n", "case", "input", "ours",
                "RSS", "size", "7z", "RSS", "size");
    std::printf(
        "|------------------------------|--------|----------|---------|---------|----------|-------"
        "--|---------|\n");
    // Ours and 7z alternate, `repeat` times each; the best time of each counts, so that a
    // burst of other load on a shared machine does not decide the comparison.
    auto pair = [&](const char* what, const char* input, const fs::path& src, bool compress,
                    unsigned threads, std::vector<std::string> seven_opts, int times) {
        Run best_ours, best_7z;
        for (int i = 0; i < times; ++i) {
            Run a = ours(src, compress, threads, false);
            // The first success is taken whatever its time, since the default's 0 seconds would
            // otherwise beat every real run.
            if (a.ok && (!best_ours.ok || a.seconds < best_ours.seconds)) best_ours = a;
            best_ours.peak_kb = std::max(best_ours.peak_kb, a.peak_kb);
            if (seven_opts.empty()) continue;
            Run b = seven(seven_opts, src);
            if (b.ok && (!best_7z.ok || b.seconds < best_7z.seconds)) best_7z = b;
            best_7z.peak_kb = std::max(best_7z.peak_kb, b.peak_kb);
        }
        row(what, input, size, best_ours, best_7z);
    };
    pair("LZMA2 -mx1, all cores", "sql", sql, true, cores, {"-mx1", "-m0=lzma2", "-mhe=on"},
         repeat);
    pair("LZMA2 -mx1, all cores", "random", rnd, true, cores, {"-mx1", "-m0=lzma2", "-mhe=on"},
         repeat);
    pair("copy + AES", "sql", sql, false, cores, {"-m0=copy", "-mhe=on"}, repeat);
    pair("copy + AES", "random", rnd, false, cores, {"-m0=copy", "-mhe=on"}, repeat);
    // The empty Run fills the 7z columns with dashes.
    row("copy + AES, with fsync", "random", size, ours(rnd, false, cores, true), Run{});
    // -mmt=1 holds 7z to one thread, to match the 1 passed to our writer.
    pair("LZMA2 -mx1, one core", "sql", sql, true, 1, {"-mx1", "-m0=lzma2", "-mhe=on", "-mmt=1"},
         1);

    fs::remove_all(dir);
    return 0;
}
