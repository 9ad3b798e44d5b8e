// Fernet tokens: the published vectors, interoperability with Python's `cryptography`, and the
// stored-secret helpers that read the key from the running configuration.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "core/config.h"
#include "core/crypto.h"
#include "core/timeutil.h"

namespace fs = std::filesystem;
using namespace quorvel::core;
using Json = nlohmann::json;

namespace {

// Checks Fernet tokens against JSON vector files, against Python's cryptography package run as a
// child process, and through the encrypt and decrypt helpers. The fernet_ functions take the key
// as an argument and answer a bad token with an empty optional. The helpers instead take the key
// from the configuration last passed to set_app_config, and throw a runtime_error whose text the
// tests compare. Tests that need the vector files or Python skip themselves when these are
// missing, so a green run does not prove that they ran.
const char* kMismatch =
    "Cannot decrypt secret: QUORVEL_FERNET_KEY differs from the key used when it was saved";

// Only a file that cannot be opened gives nullopt, which the callers turn into a skip. A file that
// opens but holds broken JSON makes the parser throw, so the test fails instead of being skipped.
std::optional<Json> vectors(const char* name) {
    fs::path p = fs::path(QUORVEL_TESTDATA_DIR) / "fernet" / name;
    std::ifstream in(p);
    if (!in) return std::nullopt;
    return Json::parse(in);
}

// "1985-10-26T01:20:00-07:00" as Unix seconds.
std::uint64_t rfc3339_seconds(const std::string& s) {
    // The first 19 characters are the date and time, "1985-10-26T01:20:00", and what follows is
    // the zone, "-07:00".
    auto local = parse_timestamp(s.substr(0, 19));
    EXPECT_TRUE(local) << s;
    std::string off = s.substr(19);
    std::int64_t offset = 0;
    // "Z" leaves the offset at 0. For "-07:00" the hours are at positions 1 and 2 and the minutes
    // at 4 and 5, giving (7 * 3600 + 0 * 60) * -1 = -25200.
    if (off != "Z" && off.size() == 6) {
        offset = (std::stoi(off.substr(1, 2)) * 3600 + std::stoi(off.substr(4, 2)) * 60) *
                 (off[0] == '-' ? -1 : 1);
    }
    // Local time is UTC plus the offset, so the offset is subtracted: 499137600 - (-25200) =
    // 499162800, the value the Generate test expects.
    return static_cast<std::uint64_t>(local->wall - offset);
}

// With the time and the IV both given, encryption has no random part left, so the token can be
// compared character for character.
TEST(FernetVectors, Generate) {
    auto v = vectors("generate.json");
    if (!v) GTEST_SKIP() << "shared/testdata/fernet is not beside the repository";
    // An empty array would let the loop below pass without checking anything.
    ASSERT_FALSE(v->empty());
    for (const Json& e : *v) {
        std::string iv;
        // The IV is stored as a list of numbers, and each becomes one raw byte.
        for (int b : e["iv"]) iv += static_cast<char>(b);
        std::uint64_t when = rfc3339_seconds(e["now"]);
        // Checked apart from the token, so that a mistake in the time conversion is not taken for
        // one in the encryption.
        EXPECT_EQ(when, 499162800u);
        EXPECT_EQ(fernet_encrypt_at(e["secret"].get<std::string>(), e["src"].get<std::string>(),
                                    when, iv),
                  e["token"].get<std::string>());
    }
}

TEST(FernetVectors, Verify) {
    auto v = vectors("verify.json");
    if (!v) GTEST_SKIP() << "shared/testdata/fernet is not beside the repository";
    ASSERT_FALSE(v->empty());
    for (const Json& e : *v) {
        // No time or maximum age is passed in, so tokens stamped decades ago still decrypt.
        auto plain = fernet_decrypt(e["secret"].get<std::string>(), e["token"].get<std::string>());
        ASSERT_TRUE(plain);
        EXPECT_EQ(*plain, e["src"].get<std::string>());
    }
}

TEST(FernetVectors, InvalidTokensAreRefused) {
    auto v = vectors("invalid.json");
    if (!v) GTEST_SKIP() << "shared/testdata/fernet is not beside the repository";
    // Tokens are never aged, so the two time-based entries are valid tokens of empty text.
    const std::set<std::string> time_based = {"far-future TS (unacceptable clock skew)",
                                              "expired TTL"};
    // The two counts prove that both branches ran. If a description in the file changed, its entry
    // would fall into the refusing branch and the totals of 2 and 6 would no longer hold.
    int refused = 0, aged = 0;
    for (const Json& e : *v) {
        std::string desc = e["desc"];
        SCOPED_TRACE(desc);
        auto plain = fernet_decrypt(e["secret"].get<std::string>(), e["token"].get<std::string>());
        if (time_based.count(desc)) {
            // Empty text and a refusal are different results: the optional must hold a value, and
            // that value must be "".
            ASSERT_TRUE(plain);
            EXPECT_EQ(*plain, "");
            ++aged;
        } else {
            EXPECT_FALSE(plain);
            ++refused;
        }
    }
    EXPECT_EQ(aged, 2);
    EXPECT_EQ(refused, 6);
}

TEST(Fernet, MalformedTokensOfOurOwn) {
    std::string key = fernet_new_key();
    std::string good = fernet_encrypt(key, "secret text");
    ASSERT_EQ(fernet_decrypt(key, good), "secret text");
    // Working on the decoded bytes allows changes by position: byte 0 is the version, 1 to 8 the
    // time, 9 to 24 the IV, then the ciphertext, and the last 32 bytes are the signature.
    auto raw = *base64_decode(good);

    std::string other_version = raw;
    other_version[0] = '\x81';
    // Passing false as the second argument selects the alphabet with + and / in place of - and _.
    // The bytes are unchanged, so only the spelling of the token can cause the refusal.
    std::string std_alphabet = base64_encode(raw, false, true);
    std::string flipped = raw;
    // The 11 bytes of "secret text" are padded to one block of 16, which fills bytes 25 to 40, so
    // byte 30 lies inside the ciphertext.
    flipped[30] ^= 1;
    struct Case {
        const char* what;
        std::string token;
    } cases[] = {
        {"empty", ""},
        {"version byte 0x81", base64_encode(other_version, true, true)},
        {"standard base64 alphabet", std_alphabet},
        {"cut short", good.substr(0, good.size() - 8)},
        {"one ciphertext bit flipped", base64_encode(flipped, true, true)},
        {"space inside", good.substr(0, 10) + " " + good.substr(10)},
        {"another key", fernet_encrypt(fernet_new_key(), "secret text")},
    };
    for (const auto& c : cases) {
        // The standard-alphabet form is only a distinct token when it has + or /.
        if (std::string(c.what) == "standard base64 alphabet" &&
            c.token.find_first_of("+/") == std::string::npos)
            continue;
        EXPECT_FALSE(fernet_decrypt(key, c.token)) << c.what;
    }
}

TEST(Fernet, KeysAndTokenShape) {
    std::string key = fernet_new_key();
    // 32 bytes make ten full groups of three and one of two, so base64 needs 11 * 4 = 44
    // characters and ends in a single '='.
    EXPECT_EQ(key.size(), 44u);
    EXPECT_EQ(key.back(), '=');
    EXPECT_EQ(key.find_first_of("+/"), std::string::npos);
    EXPECT_EQ(base64_decode(key)->size(), 32u);
    EXPECT_NE(fernet_new_key(), key);
    EXPECT_EQ(new_key().size(), 44u);

    // A bad key throws, while a bad token only gives an empty result. The longest key here uses
    // the right alphabet but is still shorter than 44 characters.
    for (const char* bad : {"", "short", "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpw", "%%%%"})
        EXPECT_THROW(fernet_encrypt(bad, "x"), FernetError) << bad;

    std::string token = fernet_encrypt(key, "hello");
    auto raw = *base64_decode(token);
    // Version, time, IV, ciphertext and signature, in that order. "hello" fits in one padded
    // block, hence the second 16.
    ASSERT_EQ(raw.size(), 1u + 8 + 16 + 16 + 32);
    EXPECT_EQ(static_cast<unsigned char>(raw[0]), 0x80);
    std::uint64_t ts = 0;
    // The time is stored with its highest byte first. The cast matters where char is signed: a
    // byte of 0x80 or more would otherwise turn negative and set all the higher bits.
    for (int i = 1; i <= 8; ++i) ts = ts << 8 | static_cast<unsigned char>(raw[i]);
    EXPECT_NEAR(static_cast<double>(ts), static_cast<double>(std::time(nullptr)), 5);
}

// ---- interoperability with Python's cryptography package

bool python_has_cryptography() {
    // A static local is set once, so Python is started for this check a single time however many
    // tests ask.
    static const bool ok =
        std::system("/usr/bin/python3 -c 'import cryptography.fernet' >/dev/null 2>&1") == 0;
    return ok;
}

// Returns what the script wrote to standard output, or nullopt if it could not be started or
// exited with an error. The script sees `a` and `b` as sys.argv[1] and sys.argv[2]. It is itself
// wrapped in double quotes for the shell, so it must not contain double quotes, dollar signs or
// backticks.
std::optional<std::string> run_python(const std::string& script, const std::string& a,
                                      const std::string& b) {
    // Keys and tokens are URL-safe base64 and the plain texts below are fixed: single quotes are
    // enough for the shell.
    std::string cmd = "/usr/bin/python3 -c \"" + script + "\" '" + a + "' '" + b + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return std::nullopt;
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // The exit status is known only here, after the output has been read to its end. A Python
    // exception gives a non-zero status, so partial output is not returned.
    if (::pclose(p) != 0) return std::nullopt;
    return out;
}

TEST(FernetInterop, PythonTokenDecryptsHere) {
    if (!python_has_cryptography())
        GTEST_SKIP() << "/usr/bin/python3 with cryptography is not installed";
    std::string key = fernet_new_key();
    // The text travels as hex, so its non-ASCII bytes do not depend on the shell or on Python's
    // locale. The script uses write and not print, because a line end would become part of the
    // token.
    auto token = run_python(
        "import sys; from cryptography.fernet import Fernet; "
        "sys.stdout.write(Fernet(sys.argv[1].encode()).encrypt(bytes.fromhex(sys.argv[2])).decode()"
        ")",
        key, hex("p\xc3\xa4ss w\xc3\xb6rd \xe2\x82\xac"));
    ASSERT_TRUE(token);
    EXPECT_EQ(fernet_decrypt(key, *token), "p\xc3\xa4ss w\xc3\xb6rd \xe2\x82\xac");
}

TEST(FernetInterop, OurTokenDecryptsInPython) {
    if (!python_has_cryptography())
        GTEST_SKIP() << "/usr/bin/python3 with cryptography is not installed";
    std::string key = fernet_new_key();
    // The lengths matter for padding: empty text still gives one block, and 16 bytes fill a block
    // exactly and so need a second one made of padding alone.
    for (std::string plain : {std::string(""), std::string("hello"), std::string(16, 'x'),
                              std::string("\xe6\x97\xa5\xe6\x9c\xac \xc3\xa9")}) {
        std::string token = fernet_encrypt(key, plain);
        auto out = run_python(
            "import sys; from cryptography.fernet import Fernet; "
            "sys.stdout.write(Fernet(sys.argv[1].encode()).decrypt(sys.argv[2].encode()).hex())",
            key, token);
        ASSERT_TRUE(out) << "python refused the token for '" << plain << "'";
        EXPECT_EQ(*out, hex(plain));
    }
}

// ---- stored-secret helpers

class SecretHelpers : public ::testing::Test {
  protected:
    // Replaces the whole running configuration with defaults plus this key. It stays in force
    // after the test ends, so a test must choose its key before its first call to encrypt or
    // decrypt.
    void use_key(const std::string& key) {
        Config c;
        c.FERNET_KEY = key;
        set_app_config(c);
    }
};

TEST_F(SecretHelpers, RoundTripsAndAbsentValues) {
    use_key(new_key());
    EXPECT_EQ(encrypt(std::nullopt), std::nullopt);
    // An empty secret becomes a real token and comes back as "". An empty stored value, on the
    // other hand, is read as no secret at all, so decrypt("") gives nullopt.
    auto empty = encrypt(std::string());
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->empty());
    EXPECT_EQ(decrypt(empty), std::string());
    EXPECT_EQ(decrypt(std::nullopt), std::nullopt);
    EXPECT_EQ(decrypt(std::string()), std::nullopt);

    const std::string text = "Sandi \xe2\x80\x94 \xe5\xaf\x86\xe7\xa2\xbc \xf0\x9f\x94\x91";
    auto a = encrypt(text), b = encrypt(text);
    ASSERT_TRUE(a && b);
    // Equal texts give different tokens because each gets its own IV, so stored tokens cannot be
    // compared to find equal secrets.
    EXPECT_NE(*a, *b);
    EXPECT_EQ(decrypt(a), text);
    EXPECT_EQ(decrypt(b), text);
}

TEST_F(SecretHelpers, MissingKeyAndKeyChange) {
    use_key("");
    // The unary plus turns each lambda into a plain function pointer. Without it the two would
    // have different types and could not share one braced list.
    for (auto call : {+[] { encrypt(std::string("x")); }, +[] { decrypt(std::string("gAAAA")); }}) {
        try {
            call();
            ADD_FAILURE() << "no error without a key";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "QUORVEL_FERNET_KEY is not set in .env");
        }
    }
    // Absent values never need the key.
    EXPECT_EQ(encrypt(std::nullopt), std::nullopt);
    EXPECT_EQ(decrypt(std::nullopt), std::nullopt);

    use_key(new_key());
    auto old_token = encrypt(std::string("kept"));
    use_key(new_key());
    // A token of the former key, plain junk and a shortened token all give the same message, so
    // its wording cannot tell a changed key from damaged data.
    for (const std::string& t :
         {*old_token, std::string("not a token"), old_token->substr(0, 60)}) {
        try {
            decrypt(t);
            ADD_FAILURE() << "decrypted with another key: " << t;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), kMismatch);
        }
    }
    auto fresh = encrypt(std::string("new"));
    EXPECT_EQ(decrypt(fresh), "new");

    // A malformed key is a configuration error that names the setting.
    for (const char* bad : {"not-a-key", "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpw"}) {
        use_key(bad);
        for (auto call :
             {+[] { encrypt(std::string("x")); }, +[] { decrypt(std::string("gAAAA")); }}) {
            try {
                call();
                ADD_FAILURE() << "accepted the key " << bad;
            } catch (const std::runtime_error& e) {
                // Only the name of the setting is required in the message, so the rest of the
                // wording may change without breaking this test.
                EXPECT_NE(std::string(e.what()).find("QUORVEL_FERNET_KEY"), std::string::npos)
                    << e.what();
            }
        }
    }
}

}  // namespace
