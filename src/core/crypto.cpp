// Digests, random bytes, base64 and Fernet tokens on OpenSSL.
#include "core/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <atomic>
#include <ctime>
#include <memory>

#include "core/config.h"

namespace quorvel::core {

// Returns n raw bytes and throws if the generator fails, so callers never go on with the
// zero-filled buffer. A length of 0 gives an empty string without asking the generator.
std::string random_bytes(size_t n) {
    std::string out(n, '\0');
    if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
        throw CoreError("The secure random source failed.");
    return out;
}

// The result is the raw 32-byte digest; sha256_hex gives the printable form.
std::string sha256(std::string_view data) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
    return std::string(reinterpret_cast<char*>(md), sizeof md);
}

std::string sha1(std::string_view data) {
    unsigned char md[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
    return std::string(reinterpret_cast<char*>(md), sizeof md);
}

// Writes the high half of each byte first, so 0xAF becomes "af". Reading as unsigned char keeps
// bytes from 0x80 up from turning into negative indexes.
std::string hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string sha256_hex(std::string_view data) {
    return hex(sha256(data));
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
    return std::string(reinterpret_cast<char*>(md), len);
}

// Different lengths return at once, so only the content is compared in constant time, not the
// length. This suits digests, whose length is no secret.
bool equal_constant_time(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string base64_encode(std::string_view data, bool url_safe, bool pad) {
    const char* alpha = url_safe
                            ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                            : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < data.size(); i += 3) {
        unsigned v = (unsigned char)data[i] << 16 | (unsigned char)data[i + 1] << 8 |
                     (unsigned char)data[i + 2];
        out += alpha[v >> 18];
        out += alpha[(v >> 12) & 63];
        out += alpha[(v >> 6) & 63];
        out += alpha[v & 63];
    }
    size_t rest = data.size() - i;
    // One byte fills two characters, the second with four zero bits at its end. For 0xFF the
    // indexes are 63 and 48, which gives "_w==" in the URL-safe alphabet.
    if (rest == 1) {
        unsigned v = (unsigned char)data[i] << 16;
        out += alpha[v >> 18];
        out += alpha[(v >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        unsigned v = (unsigned char)data[i] << 16 | (unsigned char)data[i + 1] << 8;
        out += alpha[v >> 18];
        out += alpha[(v >> 12) & 63];
        out += alpha[(v >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

// Accepts both alphabets, and padding may be left out. Blanks and line breaks are refused like any
// other foreign character. Characters are gathered six bits at a time, and a byte is written
// whenever eight are ready.
std::optional<std::string> base64_decode(std::string_view text) {
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    size_t padding = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '+' || c == '-')
            v = 62;
        else if (c == '/' || c == '_')
            v = 63;
        else if (c == '=') {
            ++padding;
            continue;
        } else
            return std::nullopt;
        if (padding) return std::nullopt;  // data after padding
        // Old bits are shifted out at the top of the accumulator; that does no harm, as only the
        // lowest bits not yet written are read again.
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        // For "TQ==" the values 19 and 16 give 1232 with 12 bits; shifting right by 4 writes 77,
        // the letter M, and leaves four zero bits.
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    if (bits >= 6) return std::nullopt;  // a lone trailing character cannot be a whole byte
    // "TR==" would also decode to M but leaves the bits 0001, so it is refused; otherwise several
    // texts would stand for the same bytes.
    if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;  // non-canonical trailing bits
    if (padding > 2) return std::nullopt;
    return out;
}

namespace {

struct FernetKey {
    std::string signing, encryption;
};

// The first 16 bytes sign and the last 16 encrypt. A key of another length or with foreign
// characters throws, as it is an error of the caller and not of a token.
FernetKey split_key(std::string_view key) {
    auto raw = base64_decode(key);
    if (!raw || raw->size() != 32)
        throw FernetError("Fernet key must be 32 url-safe base64-encoded bytes.");
    return FernetKey{raw->substr(0, 16), raw->substr(16)};
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

// Builds a token from a given time and IV, which makes the result repeatable. The IV must be 16
// bytes long, as the cipher reads that many without a check here. Ordinary callers use
// fernet_encrypt, which supplies the clock and a fresh random IV.
std::string fernet_encrypt_at(std::string_view key, std::string_view plain, std::uint64_t when,
                              std::string_view iv) {
    FernetKey k = split_key(key);
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // CBC padding adds 1 to 16 bytes, so this is always enough: 5 bytes become 16, and 16 become
    // 32. The surplus is cut off after encryption.
    std::string cipher(plain.size() + 16, '\0');
    int len1 = 0, len2 = 0;
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr,
                           reinterpret_cast<const unsigned char*>(k.encryption.data()),
                           reinterpret_cast<const unsigned char*>(iv.data())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()), &len1,
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()) + len1,
                            &len2) != 1)
        throw FernetError("Encryption failed.");
    cipher.resize(static_cast<size_t>(len1 + len2));
    std::string body;
    body += '\x80';
    // The time is written as eight bytes, highest first.
    for (int i = 7; i >= 0; --i) body += static_cast<char>((when >> (i * 8)) & 0xFF);
    body += iv;
    body += cipher;
    // The signature covers everything before it: version, time, IV and cipher text. It must
    // therefore be added last.
    body += hmac_sha256(k.signing, body);
    return base64_encode(body, true, true);
}

std::string fernet_encrypt(std::string_view key, std::string_view plain) {
    return fernet_encrypt_at(key, plain, static_cast<std::uint64_t>(std::time(nullptr)),
                             random_bytes(16));
}

// Returns nullopt for a token that is malformed, altered or made with another key, but throws for
// an unusable key. The time inside the token is not compared with the clock, so tokens do not
// expire here.
std::optional<std::string> fernet_decrypt(std::string_view key, std::string_view token) {
    FernetKey k = split_key(key);
    for (char c : token)
        if (c == '+' || c == '/') return std::nullopt;  // tokens are URL-safe base64 only
    auto raw = base64_decode(token);
    // The shortest possible frame is 57 bytes: version 1, time 8, IV 16 and signature 32.
    if (!raw || raw->size() < 1 + 8 + 16 + 32 || (*raw)[0] != '\x80') return std::nullopt;
    size_t cipher_len = raw->size() - (1 + 8 + 16 + 32);
    // Padding gives even an empty text one full block, so a cipher part that is empty or not a
    // multiple of 16 cannot be genuine.
    if (cipher_len == 0 || cipher_len % 16 != 0) return std::nullopt;
    std::string_view all(*raw);
    std::string_view signed_part = all.substr(0, all.size() - 32);
    // Checked before anything is decrypted, so altered data never reaches the cipher and padding
    // errors reveal nothing about it.
    if (!equal_constant_time(hmac_sha256(k.signing, signed_part), all.substr(all.size() - 32)))
        return std::nullopt;
    // The IV starts at 9, after the version and time, and the cipher text at 25, after the IV.
    std::string_view iv = all.substr(9, 16);
    std::string_view cipher = all.substr(25, cipher_len);
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::string plain(cipher.size() + 16, '\0');
    int len1 = 0, len2 = 0;
    if (!ctx ||
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr,
                           reinterpret_cast<const unsigned char*>(k.encryption.data()),
                           reinterpret_cast<const unsigned char*>(iv.data())) != 1 ||
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len1,
                          reinterpret_cast<const unsigned char*>(cipher.data()),
                          static_cast<int>(cipher.size())) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len1,
                            &len2) != 1)
        return std::nullopt;
    plain.resize(static_cast<size_t>(len1 + len2));
    return plain;
}

std::string fernet_new_key() {
    return base64_encode(random_bytes(32), true, true);
}
std::string new_key() {
    return fernet_new_key();
}

namespace {
// Fetches the key from the current application settings on each call, so a later set_app_config
// takes effect at once.
std::string active_key() {
    std::string key = app_config().FERNET_KEY;
    if (key.empty()) throw CoreError("QUORVEL_FERNET_KEY is not set in .env");
    // A malformed key is a configuration error: say which setting, not just "bad key".
    auto raw = base64_decode(key);
    if (!raw || raw->size() != 32)
        throw FernetError("QUORVEL_FERNET_KEY must be 32 url-safe base64-encoded bytes.");
    return key;
}
}  // namespace

// No text gives no token, but an empty text is encrypted like any other.
std::optional<std::string> encrypt(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return fernet_encrypt(active_key(), *text);
}

// A missing or empty token means that no secret is stored and gives nullopt. A token that cannot
// be read throws instead, so callers can tell the two cases apart.
std::optional<std::string> decrypt(const std::optional<std::string>& token) {
    if (!token || token->empty()) return std::nullopt;
    auto plain = fernet_decrypt(active_key(), *token);
    if (!plain)
        throw CoreError(
            "Cannot decrypt secret: QUORVEL_FERNET_KEY differs from the key used when it was "
            "saved");
    return plain;
}

}  // namespace quorvel::core
