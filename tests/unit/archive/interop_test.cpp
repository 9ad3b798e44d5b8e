// Interoperability with the real 7z program (skipped when it is not installed): our archives
// open in 7-Zip, 7-Zip's archives open in ours, and hostile or damaged 7-Zip archives give
// the right failure kind without writing outside the target folder. Also the command line.

#include <cstdlib>

#include "archive/internal.h"
#include "test_util.h"

namespace quorvel::archive::testing {
namespace {

// Fixture for the tests that need the 7z program. SetUp skips before the scratch folder is made,
// so `dir` is then still empty and the inherited TearDown has nothing to remove. `seven` starts
// the program, while `make_tree` and `expect_same_tree` serve the tests that let 7-Zip write the
// archive.
class Interop : public ScratchTest {
  protected:
    void SetUp() override {
        if (!have_7z()) GTEST_SKIP() << "7z program not installed";
        ScratchTest::SetUp();
    }

    // Runs 7z in `cwd` with the given arguments.
    CommandResult seven(const fs::path& cwd, const std::string& args) {
        // Standard input comes from /dev/null so that a password or overwrite prompt meets end of
        // file instead of hanging the test. A failed `cd` also gives a non-zero status, because of
        // the `&&`. `args` is pasted in as it is, so callers quote their paths.
        return run("cd " + q(cwd) + " && 7z " + args + " </dev/null");
    }

    // Source tree used for 7-Zip archives: text, random bytes, an empty file, folders.
    void make_tree(const fs::path& root) {
        write_file(root / "dump.sql", sql_text(3 << 20));
        write_file(root / "sub" / "random.bin", random_bytes(1 << 20, 3));
        write_file(root / "sub" / "deeper" / "note.txt", "caf\xC3\xA9\n");
        write_file(root / "empty.txt", "");
        fs::create_directories(root / "emptydir");
    }

    // The path lists are compared first, which also catches a lost or extra empty folder. A
    // mismatch there returns from this helper only; the calling test carries on.
    void expect_same_tree(const fs::path& a, const fs::path& b) {
        ASSERT_EQ(tree(a), tree(b));
        for (const auto& rel : tree(a)) {
            // `tree` gives bare paths without their type, so a folder extracted as an empty file
            // of the same name would pass the list comparison. This check catches that.
            if (fs::is_directory(a / rel)) {
                EXPECT_TRUE(fs::is_directory(b / rel)) << rel;
            } else {
                EXPECT_EQ(read_file(a / rel), read_file(b / rel)) << rel;
            }
        }
    }
};

TEST_F(Interop, OurArchivesPassSevenZipTestAndExtractIdentically) {
    // Three LZMA2 blocks with an incompressible one between: a stray inner end marker or a
    // wrong dictionary byte makes 7-Zip fail here.
    const std::string dump = sql_text(3 << 20) + random_bytes(5 << 20, 9) + sql_text(2 << 20);
    write_file(dir / "in" / "Sales-DB_shop_20240305_140709.sql", dump);
    ArchiveMeta m;
    m.engine = "mysql";
    m.connection = "Sales DB \xC3\xA9";
    m.dump_file = "Sales-DB_shop_20240305_140709.sql";
    m.dump_size = dump.size();
    for (bool compress : {true, false}) {
        SCOPED_TRACE(compress ? "lzma2" : "copy");
        const fs::path out = dir / (compress ? "c.7z" : "s.7z");
        WriteOptions o;
        o.threads = 3;
        // The password holds a two-byte UTF-8 character, so both programs must derive the same key
        // from text that is not plain ASCII. The same bytes are given to 7z below.
        encrypt(dir / "in" / m.dump_file, out, "s3cr\xC3\xABt", serialize_meta(m), compress, o);

        auto t = seven(dir, "t -p's3cr\xC3\xABt' " + q(out));
        EXPECT_EQ(t.status, 0) << t.output;
        EXPECT_NE(t.output.find("Everything is Ok"), std::string::npos) << t.output;
        const fs::path x = dir / (compress ? "xc" : "xs");
        auto e = seven(dir, "x -p's3cr\xC3\xABt' -o" + q(x) + " " + q(out));
        // Stops here on failure, because `read_file` returns an empty string for a missing file
        // and the comparisons below would only hide the real error.
        ASSERT_EQ(e.status, 0) << e.output;
        EXPECT_EQ(read_file(x / m.dump_file), dump);
        EXPECT_EQ(read_file(x / ARCHIVE_META), serialize_meta(m));

        // Names are hidden: without the right password nothing is listed.
        auto l = seven(dir, "l " + q(out));
        EXPECT_NE(l.status, 0);
        EXPECT_EQ(l.output.find(m.dump_file), std::string::npos) << l.output;
        auto lw = seven(dir, "l -pwrong " + q(out));
        EXPECT_NE(lw.status, 0);
        EXPECT_EQ(lw.output.find(m.dump_file), std::string::npos) << lw.output;
    }
    // The encoded header's folder is AES.
    const std::string bytes = read_file(dir / "c.7z");
    // A 7z file starts with 32 fixed bytes. Byte 12 holds the 64-bit offset of the header, counted
    // from the end of those 32 bytes, hence `32 + off` below. The plain memcpy relies on a
    // little-endian host.
    std::uint64_t off = 0;
    std::memcpy(&off, bytes.data() + 12, 8);
    const std::string next = bytes.substr(32 + off);
    EXPECT_EQ(static_cast<std::uint8_t>(next[0]), 0x17);
    EXPECT_NE(next.find(std::string("\x06\xF1\x07\x01", 4)), std::string::npos);
}

TEST_F(Interop, ArchivesFromASmallBlockWindowPassSevenZipTest) {
    // One block in flight at a time and odd block boundaries (an incompressible block, an
    // odd-sized tail): what 7-Zip sees must not depend on the memory setting.
    const std::string dump = sql_text((2 << 20) + 12345) + random_bytes(1 << 20, 4) + sql_text(999);
    write_file(dir / "in" / "d.sql", dump);
    // Both windows are smaller than the 8 threads asked for, so the window is the tighter limit in
    // each round. With 1, no second block may be in flight while the first is unfinished.
    for (std::size_t window : {std::size_t{1}, std::size_t{3}}) {
        SCOPED_TRACE(window);
        const fs::path out = dir / ("w" + std::to_string(window) + ".7z");
        WriteOptions o;
        o.threads = 8;
        o.max_blocks_in_flight = window;
        o.sync = false;
        encrypt(dir / "in" / "d.sql", out, "pw", "{}", true, o);
        auto t = seven(dir, "t -ppw " + q(out));
        EXPECT_EQ(t.status, 0) << t.output;
        // Each window gets its own output folder. Extracting twice into one would make 7z ask
        // about overwriting, and it can get no answer from /dev/null.
        const fs::path x = dir / ("xw" + std::to_string(window));
        ASSERT_EQ(seven(dir, "x -ppw -o" + q(x) + " " + q(out)).status, 0);
        EXPECT_EQ(read_file(x / "d.sql"), dump);
    }
}

TEST_F(Interop, SevenZipArchivesExtractIdentically) {
    make_tree(dir / "src");
    // Header encryption needs a password, so the cases with `-mhe=on` all set `password`. That
    // option must also stay first in its string, because the check of `header_encrypted` below
    // looks for it at position 0.
    struct Case {
        const char* options;
        bool password;
    } cases[] = {
        {"-mhe=on -m0=lzma2 -mx1", true},
        {"-mhe=on -m0=lzma", true},
        {"-mhe=on -m0=copy", true},
        {"-mhe=on -ms=on -mx5", true},
        {"-mhe=on -ms=off", true},
        {"-mhe=on -mhc=off", true},
        {"-m0=lzma2", true},  // data encrypted, header plain
        {"-m0=lzma -mx3", false},
        {"-mhc=off -m0=copy", false},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const fs::path a = dir / ("a" + std::to_string(i) + ".7z");
        // The counter moves on only here, after the archive name has used it, so archive a0.7z is
        // extracted into x0, a1.7z into x1 and so on.
        const fs::path x = dir / ("x" + std::to_string(i++));
        auto r = seven(dir / "src", std::string("a ") + c.options + (c.password ? " -ppw " : " ") +
                                        q(a) + " dump.sql sub empty.txt emptydir");
        ASSERT_EQ(r.status, 0) << r.output;
        ArchiveReader reader(a, c.password ? "pw" : "");
        EXPECT_EQ(reader.header_encrypted(), std::string(c.options).find("-mhe=on") == 0);
        // `test` and `extract` run on the same reader, so a full pass over the data must leave it
        // usable for another one.
        reader.test();
        reader.extract(x);
        expect_same_tree(dir / "src", x);
    }
}

TEST_F(Interop, SevenZipWrongPasswordAndDamage) {
    make_tree(dir / "src");
    const fs::path he = dir / "he.7z", plain = dir / "plain.7z", copy = dir / "copy.7z";
    ASSERT_EQ(seven(dir / "src", "a -mhe=on -ppw " + q(he) + " dump.sql sub").status, 0);
    ASSERT_EQ(seven(dir / "src", "a -m0=lzma2 -ppw " + q(plain) + " dump.sql sub").status, 0);
    ASSERT_EQ(seven(dir / "src", "a -m0=copy -ppw " + q(copy) + " dump.sql").status, 0);
    for (const auto& a : {he, plain, copy}) {
        SCOPED_TRACE(a.filename().string());
        // Opening and extracting both sit inside the lambda, because the stage at which a wrong
        // password can show depends on the archive: an encrypted header needs the key to be read
        // at all, while a plain one can be listed without it.
        expect_failure(FailureKind::wrong_password, [&] {
            ArchiveReader r(a, "nope");
            r.extract(dir / "out");
        });
        EXPECT_FALSE(fs::exists(dir / "out"));
    }
    // Damage after the header opened with the right password is corruption, not the password.
    std::string bytes = read_file(he);
    // The header lies at the end of the file, so byte 1000 after the 32 fixed bytes falls in the
    // packed data. The member sub/random.bin alone keeps that data far longer than 1000 bytes. One
    // flipped bit leaves the header readable and spoils only the contents.
    bytes[32 + 1000] = static_cast<char>(bytes[32 + 1000] ^ 0x10);
    write_file(dir / "flipped.7z", bytes);
    expect_failure(FailureKind::corrupt, [&] {
        ArchiveReader r(dir / "flipped.7z", "pw");
        r.extract(dir / "out");
    });
    EXPECT_FALSE(fs::exists(dir / "out"));
    // Cutting the last 10 bytes removes part of the header itself, while the fixed start still
    // gives its full size. Opening alone must therefore fail, with no call to `extract`. `bytes`
    // still has the original length, since only one bit in it was changed.
    write_file(dir / "cut.7z", read_file(he).substr(0, bytes.size() - 10));
    expect_failure(FailureKind::corrupt, [&] { ArchiveReader(dir / "cut.7z", "pw"); });
}

// Rewrites a member name inside a plain-header 7-Zip archive (same length), mending the CRCs,
// to obtain names that 7-Zip itself would never store.
std::string rename_member(std::string archive, const std::string& from, const std::string& to) {
    // Puts a zero byte after each character, which is UTF-16LE for ASCII text only: "zz" becomes
    // 7A 00 7A 00. Names with other characters would need a real conversion.
    auto utf16 = [](const std::string& s) {
        std::string out;
        for (char c : s) {
            out += c;
            out += '\0';
        }
        return out;
    };
    // The header stores the length of its name block and its own total size, so a longer or
    // shorter name would break the structure. The names used here all have 11 characters, that is
    // 22 bytes in the header.
    EXPECT_EQ(from.size(), to.size());
    const std::size_t at = archive.find(utf16(from));
    EXPECT_NE(at, std::string::npos);
    archive.replace(at, from.size() * 2, utf16(to));
    std::uint64_t off = 0, size = 0;
    std::memcpy(&off, archive.data() + 12, 8);
    std::memcpy(&size, archive.data() + 20, 8);
    // The order matters. The header's CRC goes to byte 28, which is inside the 20 bytes from byte
    // 12 that the second CRC covers. Computing the second one first would leave it stale, and the
    // archive would be refused as damaged before its names were looked at.
    std::uint32_t crc = detail::crc32(archive.data() + 32 + off, size);
    std::memcpy(archive.data() + 28, &crc, 4);
    crc = detail::crc32(archive.data() + 12, 20);
    std::memcpy(archive.data() + 8, &crc, 4);
    return archive;
}

TEST_F(Interop, HostileMembersAreRefusedAndNothingLeavesTheFolder) {
    write_file(dir / "src" / "zz" / "evil.txt", "evil");
    write_file(dir / "src" / "ok.txt", "fine");
    // `-mhc=off` leaves the header uncompressed and no password is given, so `rename_member` can
    // find the name as plain UTF-16 bytes.
    ASSERT_EQ(seven(dir / "src", "a -mhc=off -m0=copy base.7z ok.txt zz/evil.txt").status, 0);
    const std::string base = read_file(dir / "src" / "base.7z");
    // Sanity: the untouched archive extracts.
    write_file(dir / "base.7z", base);
    ArchiveReader(dir / "base.7z", "").extract(dir / "good");
    EXPECT_EQ(read_file(dir / "good" / "zz" / "evil.txt"), "evil");

    // Covers climbing out with either kind of slash, an absolute path and a drive letter. In
    // "z/../../e.t" the path goes one folder down and two up, so it ends one level above the
    // target although it does not begin with dots.
    for (const char* name : {"../evil.txt", "z/../../e.t", "/z/evil.txt", "..\\evil.txt",
                             "C:\\evil.txt", "z\\..\\..\\e.t"}) {
        SCOPED_TRACE(name);
        write_file(dir / "bad.7z", rename_member(base, "zz/evil.txt", name));
        // The target is box/out, so a member that climbs one level would land in box. An empty
        // listing of box therefore shows both that nothing escaped there and that the target
        // itself was not left behind.
        fs::create_directories(dir / "box");
        expect_failure(FailureKind::unsafe_path, [&] {
            ArchiveReader r(dir / "bad.7z", "");
            r.extract(dir / "box" / "out");
        });
        EXPECT_EQ(tree(dir / "box"), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(dir / "evil.txt"));
        EXPECT_FALSE(fs::exists("/z/evil.txt"));
    }

    // A symbolic link stored by 7-Zip (-snl) is never created.
    fs::create_symlink("/etc/passwd", dir / "src" / "lnk");
    ASSERT_EQ(seven(dir / "src", "a -snl -ppw link.7z ok.txt lnk").status, 0);
    ArchiveReader r(dir / "src" / "link.7z", "pw");
    ASSERT_EQ(r.entries().size(), 2u);
    for (const auto& e : r.entries()) EXPECT_EQ(e.is_link, e.name == "lnk") << e.name;
    // ok.txt is an ordinary member of the same archive, yet box must stay empty: one refused
    // member means that no other member is left on disk either.
    expect_failure(FailureKind::unsafe_path, [&] { r.extract(dir / "box" / "out"); });
    EXPECT_EQ(tree(dir / "box"), std::vector<std::string>{});
}

TEST_F(Interop, OtherMethodsAreUnsupported) {
    fs::copy_file("/bin/true", dir / "true.bin");  // an ELF file makes 7-Zip add BCJ
    write_file(dir / "t.txt", sql_text(100000));
    struct Case {
        const char* options;
        const char* file;
    } cases[] = {{"-mf=BCJ", "true.bin"},
                 {"-m0=bzip2", "t.txt"},
                 {"-m0=ppmd", "t.txt"},
                 {"-mx9 -mf=BCJ2", "true.bin"}};
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const std::string a = "u" + std::to_string(i++) + ".7z";
        ASSERT_EQ(seven(dir, std::string("a ") + c.options + " " + a + " " + c.file).status, 0);
        // The reader is created inside the lambda, so the refusal may come while the header is
        // read or while the data is unpacked. Either way it must be reported as unsupported, not
        // as corrupt.
        expect_failure(FailureKind::unsupported, [&] {
            ArchiveReader r(dir / a, "");
            r.test();
        });
    }
}

TEST_F(Interop, BeyondFourGibibytesBothWays) {
    // Sparse input keeps the disk cost low; sizes above 2^32 exercise the long encodings.
    const std::uint64_t size = (std::uint64_t{1} << 32) + 12345;
    {
        std::ofstream f(dir / "big.bin", std::ios::binary);
        // Seeking to 4 bytes before the end and writing 4 gives exactly 2^32 + 12345 = 4294979641
        // bytes, with a hole in front. The enclosing block closes the stream, so the data is on
        // file before the archive is written.
        f.seekp(static_cast<std::streamoff>(size - 4));
        f.write("tail", 4);
    }
    WriteOptions o;
    o.sync = false;
    o.kdf_cycles_power = 4;
    std::vector<MemberSource> members(1);
    members[0].name = "big.bin";
    members[0].file = dir / "big.bin";
    write_archive(dir / "big.7z", members, "pw", false, o);
    ArchiveReader r(dir / "big.7z", "pw");
    ASSERT_EQ(r.entries().at(0).size, size);
    r.test();
    auto t = seven(dir, "t -ppw big.7z");
    EXPECT_EQ(t.status, 0) << t.output;
    fs::remove(dir / "big.7z");

    // The copy method keeps the packed stream above 2^32 bytes too; the long run of zeros would
    // otherwise shrink to very little and leave only the unpacked size large.
    auto a = seven(dir, "a -m0=copy -mhe=on -ppw big7.7z big.bin");
    ASSERT_EQ(a.status, 0) << a.output;
    ArchiveReader theirs(dir / "big7.7z", "pw");
    ASSERT_EQ(theirs.entries().at(0).size, size);
    theirs.test();
}

// An archive as older 7-Zip versions wrote them: a salted key and an 8-byte IV (zero-padded to
// 16), in a plain header. 7-Zip 26 no longer writes these, so it is built by hand here.
class HandBuilt : public ScratchTest {};

TEST_F(HandBuilt, SaltedKeyAndShortIvAreRead) {
    const std::string data = sql_text(5000);
    const std::uint8_t salt[4] = {1, 2, 3, 4};
    std::uint8_t iv[16] = {9, 8, 7, 6, 5, 4, 3, 2};  // 8 bytes stored, the rest zero
    const unsigned cycles = 4;
    detail::Bytes packed(data.begin(), data.end());
    // AES-CBC works on whole 16-byte blocks, so the size is rounded up: (5000 + 15) with the low
    // four bits cleared is 5008, which adds 8 zero bytes. The header gives 5000 as the unpacked
    // size, which tells the reader to drop them.
    packed.resize((packed.size() + 15) & ~std::size_t{15}, 0);
    detail::AesCbc(detail::derive_key("old pw", salt, 4, cycles), iv, true)
        .process(packed.data(), packed.data(), packed.size());

    detail::ByteWriter h;
    h.byte(detail::kHeader);
    h.byte(detail::kMainStreamsInfo);
    h.byte(detail::kPackInfo);
    // The packed data starts at offset 0 after the 32 fixed bytes, and there is one packed stream.
    // This has to agree with the order in which the file is put together below.
    h.number(0);
    h.number(1);
    h.byte(detail::kSize);
    h.number(packed.size());
    h.byte(detail::kEnd);
    h.byte(detail::kUnpackInfo);
    h.byte(detail::kFolder);
    h.number(1);
    h.byte(0);
    // The folder has two coders, AES and then copy. In 0x24 the low four bits give the length of
    // the coder id, 4, and the 0x20 bit says that properties follow. Those are 14 bytes: two flag
    // bytes, 4 of salt and 8 of IV.
    h.number(2);
    h.byte(0x24);
    h.raw(detail::kCoderAes, 4);
    h.number(2 + 4 + 8);
    h.byte(0xC0 | cycles);  // salt and IV present
    h.byte(0x37);           // salt 3 + 1 bytes, IV 7 + 1 bytes
    h.raw(salt, 4);
    h.raw(iv, 8);
    h.byte(0x01);
    h.raw(detail::kCoderCopy, 1);
    // Joins the coders: input 1, that of the copy coder, takes output 0, that of the AES coder.
    // The AES input stays unbound and so reads the packed stream.
    h.number(1);
    h.number(0);
    h.byte(detail::kCodersUnpackSize);
    // One unpacked size for each coder. Both are 5000, not 5008, because the padding is not part
    // of the AES coder's output.
    h.number(data.size());
    h.number(data.size());
    h.byte(detail::kEnd);
    h.byte(detail::kSubStreamsInfo);
    h.byte(detail::kCrc);
    h.byte(1);
    // The checksum is of the plain text, so decrypting with the wrong key shows up as a mismatch
    // even though the header can be read without a password.
    h.u32(detail::crc32(data.data(), data.size()));
    h.byte(detail::kEnd);
    h.byte(detail::kEnd);
    h.byte(detail::kFilesInfo);
    h.number(1);
    detail::Bytes name = detail::utf8_to_utf16le("old.sql");
    h.byte(detail::kName);
    // The size counts one flag byte, the UTF-16LE name and a two-byte terminator. For "old.sql"
    // that is 1 + 14 + 2 = 17.
    h.number(1 + name.size() + 2);
    h.byte(0);
    h.raw(name.data(), name.size());
    h.byte(0);
    h.byte(0);
    h.byte(detail::kEnd);
    h.byte(detail::kEnd);

    detail::ByteWriter tail;
    // These 20 bytes are the offset, size and CRC of the header, the same fields that
    // `rename_member` patches at bytes 12, 20 and 28. The offset equals the packed size because
    // the header directly follows the data.
    tail.u64(packed.size());
    tail.u64(h.bytes().size());
    tail.u32(detail::crc32(h.bytes().data(), h.bytes().size()));
    detail::ByteWriter file;
    file.raw(detail::kSignature, 6);
    file.byte(0);
    file.byte(4);
    file.u32(detail::crc32(tail.bytes().data(), tail.bytes().size()));
    file.raw(tail.bytes().data(), tail.bytes().size());
    file.raw(packed.data(), packed.size());
    file.raw(h.bytes().data(), h.bytes().size());
    write_file(dir / "old.7z", std::string(file.bytes().begin(), file.bytes().end()));

    ArchiveReader r(dir / "old.7z", "old pw");
    EXPECT_FALSE(r.header_encrypted());
    r.extract(dir / "x");
    EXPECT_EQ(read_file(dir / "x" / "old.sql"), data);
    expect_failure(FailureKind::wrong_password, [&] { ArchiveReader(dir / "old.7z", "x").test(); });
    // Only this last step depends on 7z. The fixture does not skip without it, so our own reader
    // is checked either way.
    if (have_7z()) {
        // The hand-built archive is standard: 7-Zip reads it too.
        auto t = run("7z t '-pold pw' " + q(dir / "old.7z") + " </dev/null");
        EXPECT_EQ(t.status, 0) << t.output;
    }
}

class Cli : public ScratchTest {
  protected:
    CommandResult cli(const std::string& args, const std::string& password) {
        // An empty password removes the variable from the environment, so a value set in the shell
        // that started the tests cannot hide the "no password" failure. Other passwords are put in
        // single quotes and must not contain one.
        std::string env = password.empty() ? "env -u QUORVEL_ARCHIVE_PASSWORD "
                                           : "QUORVEL_ARCHIVE_PASSWORD='" + password + "' ";
        return run(env + QUORVEL_ARCHIVE_CLI + std::string(" archive ") + args + " </dev/null");
    }
};

TEST_F(Cli, CreateListTestExtract) {
    write_file(dir / "a.sql", sql_text(200000));
    write_file(dir / "b.txt", "bee");
    auto c = cli("create " + q(dir / "o.7z") + " " + q(dir / "a.sql") + " " + q(dir / "b.txt") +
                     " --compress",
                 "pw");
    ASSERT_EQ(c.status, 0) << c.output;
    auto l = cli("list " + q(dir / "o.7z"), "pw");
    EXPECT_EQ(l.status, 0);
    EXPECT_NE(l.output.find("a.sql"), std::string::npos);
    EXPECT_NE(l.output.find("b.txt"), std::string::npos);
    EXPECT_EQ(cli("test " + q(dir / "o.7z"), "pw").status, 0);
    auto x = cli("extract " + q(dir / "o.7z") + " --to " + q(dir / "x"), "pw");
    ASSERT_EQ(x.status, 0) << x.output;
    EXPECT_EQ(read_file(dir / "x" / "a.sql"), read_file(dir / "a.sql"));
    if (have_7z()) {
        EXPECT_EQ(run("7z t -ppw " + q(dir / "o.7z") + " </dev/null").status, 0);
    }

    // Failures: non-zero exit and a single line naming the reason.
    for (const auto& [args, pw, reason] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"list " + q(dir / "o.7z"), "wrong", "wrong password"},
             {"test " + q(dir / "a.sql"), "pw", "corrupt data"},
             {"extract " + q(dir / "o.7z") + " --to " + q(dir / "x"), "pw", "unsafe path"},
             {"list " + q(dir / "o.7z"), "", "no password"},
         }) {
        auto r = cli(args, pw);
        EXPECT_NE(r.status, 0) << args;
        EXPECT_NE(r.output.find(reason), std::string::npos) << r.output;
        // `run` merges standard error into the output, so this counts the lines of both streams
        // together.
        EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
    }
}

}  // namespace
}  // namespace quorvel::archive::testing
