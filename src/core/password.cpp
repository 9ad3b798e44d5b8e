// Password hashing: Argon2id for new hashes; scrypt and PBKDF2 strings only verified.
#include "core/password.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/errors.h"

namespace quorvel::core {

namespace {
// The static runs sodium_init() once, even with several threads arriving together. A result of 1
// means already initialised and counts as success; a failure is remembered, so later calls throw
// too.
void ensure_sodium() {
    static const bool ok = sodium_init() >= 0;
    if (!ok) throw CoreError("libsodium could not be initialised.");
}

// Empty fields are kept: "a::b" gives "a", "" and "b", and text without the separator gives one
// part. verify_legacy relies on this for its exact part counts.
std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t p = s.find(sep, start);
        parts.emplace_back(
            s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
        if (p == std::string_view::npos) break;
        start = p + 1;
    }
    return parts;
}

bool parse_u64(const std::string& s, unsigned long long& out) {
    // Twelve digits always fit in 64 bits, so strtoull cannot overflow. The digit check also
    // refuses the signs and leading spaces strtoull would accept.
    if (s.empty() || s.size() > 12) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    out = std::strtoull(s.c_str(), nullptr, 10);
    return true;
}

// Splits the stored text into method, salt and hex digest, derives a digest from the password with
// the same parameters, and compares the two. Malformed or unsupported text gives false rather than
// an exception.
bool verify_legacy(std::string_view stored, std::string_view password) {
    auto parts = split(stored, '$');
    if (parts.size() != 3) return false;
    const std::string& method = parts[0];
    const std::string& salt = parts[1];
    const std::string& want_hex = parts[2];
    // The stored digest decides how many bytes are derived: 128 hex characters mean 64 bytes, and
    // 256 is the upper limit.
    if (want_hex.empty() || want_hex.size() % 2 != 0 || want_hex.size() > 256) return false;
    std::string derived(want_hex.size() / 2, '\0');
    auto m = split(method, ':');
    if (m.size() == 4 && m[0] == "scrypt") {
        unsigned long long n, r, p;
        if (!parse_u64(m[1], n) || !parse_u64(m[2], r) || !parse_u64(m[3], p)) return false;
        // These caps bound the time and memory one stored string can demand, and keep the product
        // below within 64 bits.
        if (n < 2 || r == 0 || p == 0 || n > (1ull << 22) || r > 64 || p > 16) return false;
        // OpenSSL refuses to run scrypt above maxmem, so the limit follows the parameters. With n
        // = 32768, r = 8 and p = 1 it is 32 + 32 + 64 = 128 MiB.
        uint64_t maxmem = 128 * r * n * p + 128 * r * n + (1ull << 26);
        if (EVP_PBE_scrypt(password.data(), password.size(),
                           reinterpret_cast<const unsigned char*>(salt.data()), salt.size(), n, r,
                           p, maxmem, reinterpret_cast<unsigned char*>(derived.data()),
                           derived.size()) != 1)
            return false;
    } else if (m.size() == 3 && m[0] == "pbkdf2" && m[1] == "sha256") {
        unsigned long long iters;
        if (!parse_u64(m[2], iters) || iters == 0 || iters > 10'000'000) return false;
        if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                              reinterpret_cast<const unsigned char*>(salt.data()),
                              static_cast<int>(salt.size()), static_cast<int>(iters), EVP_sha256(),
                              static_cast<int>(derived.size()),
                              reinterpret_cast<unsigned char*>(derived.data())) != 1)
            return false;
    } else {
        return false;
    }
    // hex() writes lowercase, so a stored digest with uppercase letters does not match.
    return equal_constant_time(hex(derived), want_hex);
}
}  // namespace

std::string hash_password(std::string_view password) {
    ensure_sodium();
    char out[crypto_pwhash_STRBYTES];
    // The output string carries its own salt and cost settings, so verification needs nothing else
    // stored.
    if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        throw CoreError("Password hashing ran out of memory.");
    return std::string(out);
}

bool verify_password(std::string_view stored, std::string_view password) {
    if (stored.rfind("$argon2", 0) == 0) {
        ensure_sodium();
        // libsodium expects a NUL-terminated string, which a string_view does not guarantee.
        std::string s(stored);
        return crypto_pwhash_str_verify(s.c_str(), password.data(), password.size()) == 0;
    }
    return verify_legacy(stored, password);
}

// Only the Argon2id prefix is tested, so other Argon2 variants and the older forms report true,
// while differing cost settings within Argon2id do not.
bool password_needs_rehash(std::string_view stored) {
    return stored.rfind("$argon2id$", 0) != 0;
}

}  // namespace quorvel::core
