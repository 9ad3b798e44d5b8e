// Archive writer and reader on their own: encodings, the meta document, name safety, round
// trips, damage and password detection, extraction rules, cancellation and limits.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "archive/internal.h"
#include "test_util.h"

namespace quorvel::archive::testing {
namespace {

using detail::ByteReader;
using detail::ByteWriter;

// Runs the archive code against real files in a scratch directory. The encoding and name tests
// call the helpers directly. The others build a list of members, pass it to write_archive with
// these shared options, reopen the result with ArchiveReader and compare entries and extracted
// bytes with the input. Failures are checked by kind through expect_failure, usually followed by a
// check that no output was left behind. Power 4 means 2^4 = 16 derivation rounds.
WriteOptions fast_options() {
    WriteOptions o;
    o.kdf_cycles_power = 4;  // keeps the tests quick; the format is the same
    o.sync = false;
    o.threads = 4;
    return o;
}

// The leading one bits of the first byte say how many bytes follow. Its remaining bits hold the
// top of the value, and the following bytes hold the rest, lowest first. So 16384 (0x4000) is 0xC0
// (two bytes follow), 0x00, 0x40. For 2^32, 0xF1 announces four bytes and carries the 1 in its low
// three bits.
TEST(ArchiveEncoding, NumbersUseTheShortestForm) {
    struct Case {
        std::uint64_t value;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x80, 0x80}},
        {16384, {0xC0, 0x00, 0x40}},
        {std::uint64_t{1} << 32, {0xF1, 0x00, 0x00, 0x00, 0x00}},
        {~std::uint64_t{0}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    // The reader is fed the expected bytes rather than the writer's output, so a mistake shared by
    // both sides cannot cancel itself out. Zero bytes remaining proves the whole encoding was
    // consumed.
    for (const auto& c : cases) {
        ByteWriter w;
        w.number(c.value);
        EXPECT_EQ(w.bytes(), c.bytes) << c.value;
        ByteReader r(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(r.number(), c.value);
        EXPECT_EQ(r.remaining(), 0u);
    }
    // Every length class survives a round trip at its edges.
    for (int bits = 1; bits < 64; ++bits) {
        // Both sides of each power of two are tried, because the length changes at such points:
        // 127 takes one byte and 128 takes two. The outer loop stops at 63, since shifting a
        // 64-bit value by 64 is undefined.
        for (std::uint64_t v : {(std::uint64_t{1} << bits) - 1, std::uint64_t{1} << bits}) {
            ByteWriter w;
            w.number(v);
            ByteReader r(w.bytes().data(), w.bytes().size());
            EXPECT_EQ(r.number(), v);
        }
    }
    // 0xC0 announces two more bytes but one is present, so the reader has to fail instead of
    // running past the buffer.
    const std::uint8_t cut[] = {0xC0, 0x00};
    ByteReader r(cut, sizeof cut);
    expect_failure(FailureKind::corrupt, [&] { r.number(); });
}

// The surrogate case is U+1F511, which is D83D DD11 in UTF-16. Stored low byte first that is 3D D8
// 11 DD, written in octal as 075 330 021 335 for printf.
TEST(ArchiveEncoding, KeyDerivationMatchesTheFormat) {
    // 2^n rounds of (salt, password as UTF-16LE, 64-bit counter) in one SHA-256, checked
    // against sha256sum over the same bytes written out by the shell.
    auto hex = [](const detail::AesKey& key) {
        std::string out;
        // Two hex digits and the terminating null that snprintf writes.
        char buf[3];
        for (auto b : key) {
            std::snprintf(buf, sizeof buf, "%02x", b);
            out += buf;
        }
        return out;
    };
    // The bytes travel as octal escapes that the shell's printf expands, since a command string
    // cannot carry null bytes itself. The backslashes are therefore doubled in the C++ literals,
    // and the text must not contain a single quote or a stray percent sign.
    auto sha256_of = [](const std::string& printf_bytes) {
        std::string h = run("printf '" + printf_bytes + "' | sha256sum | cut -c1-64").output;
        return h.substr(0, 64);
    };
    // The round counter for round 0: eight null bytes.
    const std::string z8 = "\\000\\000\\000\\000\\000\\000\\000\\000";
    // Power 0 gives 2^0 = 1 round, so the hash input is just the password and a zero counter.
    EXPECT_EQ(hex(detail::derive_key("ab", nullptr, 0, 0)), sha256_of("a\\000b\\000" + z8));
    const std::uint8_t salt[] = {'x', 'y'};
    // Power 1 gives two rounds in one hash. Salt and password are repeated in full for each, and
    // the second counter is 1 with its low byte first.
    EXPECT_EQ(hex(detail::derive_key("ab", salt, 2, 1)),
              sha256_of("xya\\000b\\000" + z8 +
                        "xya\\000b\\000\\001\\000\\000\\000\\000\\000\\000\\000"));
    // Beyond the basic plane: a surrogate pair.
    EXPECT_EQ(hex(detail::derive_key("\xF0\x9F\x94\x91", nullptr, 0, 0)),
              sha256_of("\\075\\330\\021\\335" + z8));
    // The unhashed form: salt and password bytes zero-filled to 32.
    detail::AesKey raw = detail::derive_key("ab", salt, 2, 0x3F);
    // The expected layout is x, y, a, 0, b, 0, with the zero fill starting at index 6. Byte 3 is
    // the high half of the UTF-16 'a', not fill.
    EXPECT_EQ(raw[0], 'x');
    EXPECT_EQ(raw[2], 'a');
    EXPECT_EQ(raw[3], 0);
    EXPECT_EQ(raw[4], 'b');
    EXPECT_EQ(raw[6], 0);
}

TEST(ArchiveMetaDocument, ExactLayout) {
    ArchiveMeta m;
    m.engine = "postgresql";
    m.connection = "Kasir Caf\xC3\xA9 \xE6\x9D\xB1\xE4\xBA\xAC";
    m.database = "shop";
    m.created_at = "2024-03-05 14:07:09";
    m.dump_file = "Sales-DB_shop_20240305_140709.dump";
    m.dump_size = 12345;
    // Comparing the whole string fixes field order, indentation and the missing final newline.
    // Text outside ASCII stays as UTF-8, and the size is a bare number, not a string.
    EXPECT_EQ(serialize_meta(m),
              "{\n"
              "  \"app\": \"quorvel\",\n"
              "  \"engine\": \"postgresql\",\n"
              "  \"connection\": \"Kasir Caf\xC3\xA9 \xE6\x9D\xB1\xE4\xBA\xAC\",\n"
              "  \"database\": \"shop\",\n"
              "  \"created_at\": \"2024-03-05 14:07:09\",\n"
              "  \"dump_file\": \"Sales-DB_shop_20240305_140709.dump\",\n"
              "  \"dump_size\": 12345\n"
              "}");
    m.connection = "quote\" back\\ \x01";
    EXPECT_NE(serialize_meta(m).find(R"("quote\" back\\ \u0001")"), std::string::npos);
}

TEST(ArchiveNames, SafeComponents) {
    EXPECT_EQ(safe_components("a.sql"), std::vector<std::string>{"a.sql"});
    // Both slash styles separate components, whatever the platform.
    EXPECT_EQ(safe_components("dir/sub\\f"), (std::vector<std::string>{"dir", "sub", "f"}));
    // Two leading dots are fine as part of a longer name. A component that is exactly ".." is
    // refused.
    EXPECT_EQ(safe_components("caf\xC3\xA9/..x"), (std::vector<std::string>{"caf\xC3\xA9", "..x"}));
    // Covers empty and absolute names, parent steps in both slash styles, drive prefixes, empty or
    // single-dot components, control characters and colons. One literal is split in two because a
    // hex escape takes every hex digit after it, so "\x01b" would be a single escape.
    for (const char* bad : {"", "/etc/passwd", "\\x", "../x", "a/../../x", "..\\x", "a\\..\\x",
                            "C:\\x", "C:x", "a//b", "a/", "./a", "a/.", "..",
                            "a\x01"
                            "b",
                            "x:stream"}) {
        expect_failure(
            FailureKind::unsafe_path, [&] { safe_components(bad); }, bad);
    }
    // The explicit length keeps the embedded null. Built from a plain C string, the name would end
    // at "a" and be accepted.
    expect_failure(FailureKind::unsafe_path, [&] { safe_components(std::string("a\0b", 3)); });
}

class ArchiveRoundTrip : public ScratchTest {};

TEST_F(ArchiveRoundTrip, CompressedAndStoredMembersComeBackIdentical) {
    // Several LZMA2 blocks, one of them incompressible, and an empty member in the middle.
    std::string big = sql_text(3 << 20) + random_bytes(5 << 20, 1) + sql_text(1 << 20);
    write_file(dir / "src" / "dump.sql", big);
    write_file(dir / "src" / "empty.txt", "");
    for (bool compress : {true, false}) {
        SCOPED_TRACE(compress ? "lzma2" : "copy");
        std::vector<MemberSource> members(3);
        members[0].name = "dump.sql";
        members[0].file = dir / "src" / "dump.sql";
        members[1].name = "empty.txt";
        members[1].file = dir / "src" / "empty.txt";
        members[2].name = ARCHIVE_META;
        // This member comes from memory while the other two come from disk, so both kinds of
        // source pass through the same archive.
        members[2].content = "{\"app\": \"quorvel\"}";
        const fs::path out = dir / (compress ? "c.7z" : "s.7z");
        std::vector<std::uint64_t> progress;
        WriteOptions o = fast_options();
        o.progress = [&](std::uint64_t n) { progress.push_back(n); };
        write_archive(out, members, "p\xC3\xA4ss \xF0\x9F\x94\x91", compress, o);
        EXPECT_FALSE(fs::exists(dir / (out.filename().string() + ".part")));
        ASSERT_FALSE(progress.empty());
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
        // Progress counts input bytes before compression and has to end at the exact total: the
        // dump plus the 18 bytes of the meta text. The empty member adds nothing.
        EXPECT_EQ(progress.back(), big.size() + members[2].content.size());
        if (compress) {
            // Of roughly 9 MiB, about 5 MiB is random and cannot shrink. The bound of three
            // quarters, about 6.75 MiB, is met only if the text really is compressed.
            EXPECT_LT(fs::file_size(out), big.size() * 3 / 4);
        }

        ArchiveReader reader(out, "p\xC3\xA4ss \xF0\x9F\x94\x91");
        EXPECT_TRUE(reader.header_encrypted());
        // ASSERT stops the test here, because the indexing below would be out of range with fewer
        // entries.
        ASSERT_EQ(reader.entries().size(), 3u);
        EXPECT_EQ(reader.entries()[0].name, "dump.sql");
        EXPECT_EQ(reader.entries()[0].size, big.size());
        // An empty file has no data stream, and neither does a directory, so the reader has to
        // tell the two apart by the directory flag.
        EXPECT_FALSE(reader.entries()[1].has_stream);
        EXPECT_FALSE(reader.entries()[1].is_directory);
        EXPECT_EQ(reader.entries()[2].name, "quorvel.json");
        // Checking and then extracting with one reader also shows that it can go through the data
        // more than once.
        reader.test();
        // Each mode gets its own target, because extraction refuses files that already exist.
        const fs::path to = dir / (compress ? "xc" : "xs");
        auto written = reader.extract(to);
        EXPECT_EQ(written.size(), 3u);
        EXPECT_EQ(read_file(to / "dump.sql"), big);
        EXPECT_EQ(read_file(to / "empty.txt"), "");
        EXPECT_EQ(read_file(to / "quorvel.json"), members[2].content);
        // Extracted files are readable and writable by their owner alone. The mask drops the
        // set-id and sticky bits from the comparison.
        EXPECT_EQ(fs::status(to / "dump.sql").permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
    }
}

TEST_F(ArchiveRoundTrip, EncryptWritesDumpThenMetaAndReplacesTheTarget) {
    write_file(dir / "Sales-DB_shop_20240305_140709.dump", "PGDMP custom dump bytes");
    const fs::path out = dir / "Sales-DB_shop_20240305_140709.7z";
    // Writing replaces an existing target, whereas extraction refuses to.
    write_file(out, "an older archive of the same name");
    ArchiveMeta m;
    m.engine = "postgresql";
    m.dump_file = "Sales-DB_shop_20240305_140709.dump";
    encrypt(dir / m.dump_file, out, "pw", serialize_meta(m), false, fast_options());
    ArchiveReader reader(out, "pw");
    ASSERT_EQ(reader.entries().size(), 2u);
    EXPECT_EQ(reader.entries()[0].name, m.dump_file);
    EXPECT_EQ(reader.entries()[1].name, ARCHIVE_META);
    reader.extract(dir / "x");
    EXPECT_EQ(read_file(dir / "x" / ARCHIVE_META), serialize_meta(m));
}

TEST_F(ArchiveRoundTrip, ThreadsAndBlockWindowDoNotChangeTheContent) {
    // Text, an incompressible stretch and an odd-sized tail: compressed blocks of odd lengths
    // meet the 16-byte AES blocks at every kind of boundary. The compressed stream depends
    // only on the input, so every setting gives an archive of the same size, and the digest
    // the writer reports is that of the file on disk.
    const std::string text = sql_text(3 << 20) + random_bytes((2 << 20) + 5, 3) + sql_text(777777);
    std::optional<std::uint64_t> size;
    // The last three cases allow fewer blocks in flight than there are threads (1 and 2 for 4, 5
    // for 16), so the threads cannot all hold a block at once.
    struct Case {
        unsigned threads;
        std::size_t window;
    } cases[] = {{1, 0}, {3, 0}, {16, 0}, {4, 1}, {4, 2}, {16, 5}};
    for (const auto& c : cases) {
        const std::string tag = std::to_string(c.threads) + "_" + std::to_string(c.window);
        SCOPED_TRACE(tag);
        std::vector<MemberSource> members(1);
        members[0].name = "d.sql";
        members[0].content = text;
        WriteOptions o = fast_options();
        o.threads = c.threads;
        o.max_blocks_in_flight = c.window;
        o.sha256 = true;
        const fs::path out = dir / ("t" + tag + ".7z");
        WriteResult result = write_archive(out, members, "pw", true, o);
        EXPECT_EQ(result.size, fs::file_size(out));
        // An outside tool hashes the finished file, so a digest that missed bytes written late
        // would show up here.
        EXPECT_EQ(result.sha256, run("sha256sum " + q(out) + " | cut -c1-64").output.substr(0, 64));
        // The first case sets the reference size that the later ones must match.
        if (!size) size = result.size;
        EXPECT_EQ(result.size, *size);
        ArchiveReader reader(out, "pw");
        reader.extract(dir / ("x" + tag));
        EXPECT_EQ(read_file(dir / ("x" + tag) / "d.sql"), text);
    }
    // Without the option no digest is computed.
    std::vector<MemberSource> one(1);
    one[0].name = "d.sql";
    one[0].content = "x";
    EXPECT_EQ(write_archive(dir / "n.7z", one, "pw", false, fast_options()).sha256, "");
}

TEST_F(ArchiveRoundTrip, SimultaneousWritersOfOneNameNeverMixTheirBytes) {
    // Two backups of the same database within one second target the same archive name; each
    // must produce a complete archive, and the last rename wins.
    std::vector<std::string> texts = {sql_text(6 << 20), std::string(6 << 20, 'z')};
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (const auto& text : texts) {
        // Each thread captures its own copy of the text, and the counter is atomic because both
        // threads may increment it.
        threads.emplace_back([&, text] {
            std::vector<MemberSource> members(1);
            members[0].name = "d.sql";
            members[0].content = text;
            try {
                write_archive(dir / "same.7z", members, "pw", true, fast_options());
            } catch (const ArchiveError&) {
                ++failures;
            }
        });
    }
    // Joining has to come before the counter and the archive are read. Destroying a thread that is
    // still joinable would end the process.
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    ArchiveReader r(dir / "same.7z", "pw");
    r.extract(dir / "x");
    const std::string got = read_file(dir / "x" / "d.sql");
    // Either writer may finish last, so both contents are accepted. A plain boolean also avoids
    // printing megabytes on failure.
    EXPECT_TRUE(got == texts[0] || got == texts[1]);
    // The full listing proves that no temporary file of either writer remains.
    EXPECT_EQ(tree(dir), (std::vector<std::string>{"same.7z", "x", "x/d.sql"}));
}

TEST_F(ArchiveRoundTrip, WriterRefusesBadInput) {
    std::vector<MemberSource> members(1);
    members[0].name = "a";
    members[0].content = "x";
    expect_failure(FailureKind::invalid_input,
                   [&] { write_archive(dir / "a.7z", members, "", false, fast_options()); });
    // The writer is stricter than safe_components: "sub/a" is a valid path of two components
    // there, but member names must be flat here.
    for (const char* bad : {"../a", "sub/a", "", "C:a"}) {
        members[0].name = bad;
        expect_failure(
            FailureKind::invalid_input,
            [&] { write_archive(dir / "a.7z", members, "pw", false, fast_options()); }, bad);
    }
    // A fresh vector drops the name and content left by the cases above, so the duplicate name is
    // the one thing wrong.
    members = std::vector<MemberSource>(2);
    members[0].name = members[1].name = "same";
    expect_failure(FailureKind::invalid_input,
                   [&] { write_archive(dir / "a.7z", members, "pw", false, fast_options()); });
    members.resize(1);
    members[0].file = dir / "missing.sql";
    expect_failure(FailureKind::io_error,
                   [&] { write_archive(dir / "a.7z", members, "pw", false, fast_options()); });
    // One check at the end covers every refusal above: no target and no temporary file was left by
    // any of them.
    EXPECT_EQ(tree(dir), std::vector<std::string>{});
}

TEST_F(ArchiveRoundTrip, CancelStopsAndLeavesNoFile) {
    write_file(dir / "d.sql", sql_text(12 << 20));
    for (bool compress : {true, false}) {
        std::vector<MemberSource> members(1);
        members[0].name = "d.sql";
        members[0].file = dir / "d.sql";
        WriteOptions o = fast_options();
        int polls = 0;
        // The first three polls answer no and the fourth answers yes. The input is large so that a
        // fourth poll comes before the write is done; if it did not, the write would succeed and
        // the test would fail.
        o.cancel_requested = [&] { return ++polls > 3; };
        expect_failure(FailureKind::cancelled,
                       [&] { write_archive(dir / "c.7z", members, "pw", compress, o); });
        EXPECT_FALSE(fs::exists(dir / "c.7z"));
        EXPECT_FALSE(fs::exists(dir / "c.7z.part"));
    }
}

// An archive with the dump and the meta document, for the damage tests.
class ArchiveDamage : public ScratchTest {
  protected:
    void SetUp() override {
        // The base fixture has to run first, since the lines below already write into the scratch
        // directory.
        ScratchTest::SetUp();
        std::vector<MemberSource> members(2);
        members[0].name = "dump.sql";
        members[0].content = sql_text(300000);
        members[1].name = ARCHIVE_META;
        members[1].content = "{}";
        for (bool compress : {true, false}) {
            fs::path p = dir / (compress ? "c.7z" : "s.7z");
            write_archive(p, members, "right", compress, fast_options());
            archives.push_back(p);
        }
    }
    // The compressed archive first, then the stored one, both written with the password "right".
    // They are rebuilt for each test.
    std::vector<fs::path> archives;
};

TEST_F(ArchiveDamage, WrongPasswordIsReportedAndNothingIsWritten) {
    for (const auto& a : archives) {
        // Constructing the reader is enough to fail, so a wrong password is known before
        // extraction is asked for. An empty password counts as wrong here, while the writer
        // rejects it as invalid input.
        expect_failure(FailureKind::wrong_password, [&] { ArchiveReader(a, "wrong"); });
        expect_failure(FailureKind::wrong_password, [&] { ArchiveReader(a, ""); });
    }
    EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST_F(ArchiveDamage, FlippedBytesAndTruncationAreCorrupt) {
    for (const auto& a : archives) {
        const std::string good = read_file(a);
        const std::size_t n = good.size();
        struct Case {
            const char* what;
            std::string bytes;
        };
        // Changes the lowest bit of one byte in a copy, so the length stays the same and a size
        // check alone cannot notice it.
        auto flip = [&](std::size_t at) {
            std::string s = good;
            s[at] = static_cast<char>(s[at] ^ 0x01);
            return s;
        };
        // A 7z file starts with a 32-byte start header whose first six bytes are the signature.
        // Offset 2 is thus in the signature, 14 in the field that locates the next header, and 32
        // is the first byte after the start header.
        std::vector<Case> cases = {
            {"signature", flip(2)},
            {"start header", flip(14)},
            {"first data byte", flip(32)},
            {"middle of the data", flip(n / 2)},
            {"encrypted header", flip(n - 60)},
            {"next header", flip(n - 5)},
            {"half", good.substr(0, n / 2)},
            {"last 10 bytes cut", good.substr(0, n - 10)},
            {"only the start header", good.substr(0, 32)},
            {"empty file", ""},
        };
        for (const auto& c : cases) {
            const fs::path bad = dir / "bad.7z";
            write_file(bad, c.bytes);
            expect_failure(
                FailureKind::corrupt,
                [&] {
                    // Opening and extracting share one lambda because header damage can show on
                    // opening and data damage may show only on extraction. The password is right,
                    // so the failure must be reported as corrupt and not as a wrong password.
                    ArchiveReader r(bad, "right");
                    r.extract(dir / "out");
                },
                a.filename().string() + ": " + c.what);
            EXPECT_FALSE(fs::exists(dir / "out")) << c.what;
        }
    }
}

class ArchiveExtract : public ScratchTest {
  protected:
    // Stores the given name and content pairs in order, without compression. The file is a.7z each
    // time, so a second call in one test would replace the first archive.
    fs::path make(const std::vector<std::pair<std::string, std::string>>& files) {
        std::vector<MemberSource> members;
        for (const auto& [name, content] : files) {
            MemberSource m;
            m.name = name;
            m.content = content;
            members.push_back(m);
        }
        fs::path p = dir / "a.7z";
        write_archive(p, members, "pw", false, fast_options());
        return p;
    }
};

TEST_F(ArchiveExtract, NeverOverwritesAndRollsBack) {
    fs::path a = make({{"one.txt", "1"}, {"two.txt", "2"}, {"three.txt", "3"}});
    // The clash is on the second of three members, so a plain loop would already have written
    // one.txt when it noticed.
    write_file(dir / "out" / "two.txt", "precious");
    ArchiveReader r(a, "pw");
    expect_failure(FailureKind::unsafe_path, [&] { r.extract(dir / "out"); });
    EXPECT_EQ(read_file(dir / "out" / "two.txt"), "precious");
    // The existing file and its directory survive, and neither of the other members is left beside
    // it.
    EXPECT_EQ(tree(dir / "out"), std::vector<std::string>{"two.txt"});
}

TEST_F(ArchiveExtract, DoesNotFollowALinkPlantedInTheTarget) {
    fs::path a = make({{"dump.sql", "data"}});
    fs::create_directories(dir / "outside");
    fs::create_directories(dir / "out");
    // The link's target does not exist, so an existence test that follows links would find
    // nothing, and creating the file through the link would write into the outside directory.
    fs::create_symlink(dir / "outside" / "dump.sql", dir / "out" / "dump.sql");
    ArchiveReader r(a, "pw");
    expect_failure(FailureKind::unsafe_path, [&] { r.extract(dir / "out"); });
    EXPECT_EQ(tree(dir / "outside"), std::vector<std::string>{});
}

TEST_F(ArchiveExtract, SizeLimitIsCheckedBeforeWriting) {
    fs::path a = make({{"small", "x"}, {"big", std::string(5000, 'b')}});
    ReadOptions o;
    // The members total 1 + 5000 = 5001 bytes. The small one would fit under 4000, so the missing
    // output directory shows that the total is checked before the first file is created.
    o.limits.max_total_size = 4000;
    expect_failure(FailureKind::too_large, [&] {
        ArchiveReader r(a, "pw", o);
        r.extract(dir / "out");
    });
    EXPECT_FALSE(fs::exists(dir / "out"));
    // The limit is inclusive: a total of exactly 5001 is accepted.
    o.limits.max_total_size = 5001;
    ArchiveReader r(a, "pw", o);
    EXPECT_EQ(r.extract(dir / "out").size(), 2u);
}

TEST_F(ArchiveExtract, NamesOutsideTheBasicPlaneRoundTrip) {
    // 7z stores names as UTF-16, so U+1F600 needs a surrogate pair, while the other non-ASCII
    // character fits in one unit.
    const std::string name = "d\xF0\x9F\x98\x80 \xE6\x9D\xB1.sql";
    fs::path a = make({{name, "x"}});
    ArchiveReader r(a, "pw");
    EXPECT_EQ(r.entries().at(0).name, name);
    r.extract(dir / "out");
    EXPECT_EQ(read_file(dir / "out" / name), "x");
}

TEST_F(ArchiveExtract, CancelDuringExtractRemovesPartialOutput) {
    std::vector<MemberSource> members(1);
    members[0].name = "d.sql";
    members[0].content = sql_text(4 << 20);
    write_archive(dir / "a.7z", members, "pw", true, fast_options());
    ReadOptions o;
    int polls = 0;
    // Opening the reader uses the same counter and is expected to succeed, so it may take at most
    // five polls. The sixth poll has to arrive during extraction.
    o.cancel_requested = [&] { return ++polls > 5; };
    ArchiveReader r(dir / "a.7z", "pw", o);
    expect_failure(FailureKind::cancelled, [&] { r.extract(dir / "out"); });
    // The directory did not exist before, so undoing the extraction has to remove it along with
    // the partial file.
    EXPECT_FALSE(fs::exists(dir / "out"));
}

}  // namespace
}  // namespace quorvel::archive::testing
