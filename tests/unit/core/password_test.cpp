// Password hashes: Argon2id for new ones, and the scrypt and PBKDF2 strings of older stores.
#include "core/password.h"

#include <gtest/gtest.h>

using namespace quorvel::core;

namespace {

// Made with Python's hashlib (salt used as its ASCII bytes), password "s3cret-Pässword".
const char* kPassword = "s3cret-P\xc3\xa4ssword";
// Each string is a method with its parameters, the salt and a hex digest, separated by '$'. The
// digest length varies: 64 bytes in the first scrypt entry, 32 in the second. A later test picks
// the last entry by its index, so keep the order.
const char* kLegacy[] = {
    "scrypt:32768:8:1$Qx7aBcDeFgHiJkLm$55ae4d92dab74d8685402e4a773299c7fa98bddfdee8a7a304a47c953121"
    "4e6fdd4b57198a98178967329e17ddc2edbccc17d91a5b96447d0a5b4cdcfa232d79",
    "scrypt:1024:4:2$Qx7aBcDeFgHiJkLm$"
    "d0894000eb9ca50da9e5637334f8e244136670c239b3393c172443eed059c664",
    "pbkdf2:sha256:600000$Qx7aBcDeFgHiJkLm$"
    "1f5dbc6a3079a02b2116ba6b2d1bd793fdf9ce7cef25a6009dd83222beb93482",
    "pbkdf2:sha256:1000$Qx7aBcDeFgHiJkLm$"
    "16a257b68a4376b4c063280f3923c92e79bc283792a52a2d83d4513bfdd0cf72",
};

TEST(Passwords, Argon2idRoundTrip) {
    std::string h = hash_password(kPassword);
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(h.rfind("$argon2id$", 0), 0u) << h;
    EXPECT_LE(h.size(), 255u);
    EXPECT_TRUE(verify_password(h, kPassword));
    EXPECT_FALSE(verify_password(h, "s3cret-Password"));
    EXPECT_FALSE(verify_password(h, ""));
    EXPECT_FALSE(password_needs_rehash(h));
    // Salted: the same password hashes differently each time.
    EXPECT_NE(hash_password(kPassword), h);
    std::string empty = hash_password("");
    // An empty password is hashed like any other and matches nothing but itself.
    EXPECT_TRUE(verify_password(empty, ""));
    EXPECT_FALSE(verify_password(empty, " "));
}

TEST(Passwords, LegacyFormsVerify) {
    for (const char* stored : kLegacy) {
        SCOPED_TRACE(stored);
        EXPECT_TRUE(verify_password(stored, kPassword));
        EXPECT_FALSE(verify_password(stored, "s3cret-Password"));
        // Old forms still verify but are reported as due for a new hash, which can be made only
        // while the caller has the plain password at hand.
        EXPECT_TRUE(password_needs_rehash(stored));
    }
}

TEST(Passwords, UnreadableHashesNeverMatch) {
    // Its digest, the part after the last '$', is reused below with one other field changed, so a
    // match would mean that the changed field was ignored.
    std::string pb = kLegacy[3];
    const std::string cases[] = {
        "",
        "plain-text-password",
        kPassword,
        "$argon2id$v=19$m=65536,t=2,p=1$broken",
        "pbkdf2:sha256:1000$Qx7aBcDeFgHiJkLm",                                // no digest
        "pbkdf2:sha1:1000$Qx7aBcDeFgHiJkLm$" + pb.substr(pb.rfind('$') + 1),  // other digest
        "pbkdf2:sha256:0$Qx7aBcDeFgHiJkLm$" + pb.substr(pb.rfind('$') + 1),
        "pbkdf2:sha256:x$Qx7aBcDeFgHiJkLm$" + pb.substr(pb.rfind('$') + 1),
        "pbkdf2:sha256:1001$Qx7aBcDeFgHiJkLm$" + pb.substr(pb.rfind('$') + 1),  // other count
        "pbkdf2:sha256:1000$Qx7aBcDeFgHiJkLX$" + pb.substr(pb.rfind('$') + 1),  // other salt
        "scrypt:1000:8:1$salt$00ff",  // N not a power of two
        "scrypt:16384:8$salt$00ff",
        "scrypt:99999999999999:8:1$salt$00ff",
        "pbkdf2:sha256:1000$Qx7aBcDeFgHiJkLm$" + std::string(64, 'z'),
    };
    // Damaged or unknown strings must give false, not an exception. The run of 64 'z' has the
    // length of a 32-byte digest but is not hex.
    for (const auto& stored : cases) EXPECT_FALSE(verify_password(stored, kPassword)) << stored;
}

TEST(Passwords, Utf8Length) {
    EXPECT_EQ(utf8_length(""), 0u);
    EXPECT_EQ(utf8_length("abc"), 3u);
    // Characters are counted, not bytes: this text has 5 bytes and 4 characters.
    EXPECT_EQ(utf8_length("P\xc3\xa4ss"), 4u);
    EXPECT_EQ(utf8_length("\xf0\x9f\x94\x91\xe2\x82\xac"), 2u);
}

}  // namespace
