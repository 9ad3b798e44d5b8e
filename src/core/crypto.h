// Cryptographic helpers on OpenSSL: digests, HMAC, secure random bytes, base64 forms, and Fernet
// tokens (AES-128-CBC + HMAC-SHA256) for the secrets the store must be able to read back.
// All functions are stateless and thread-safe.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.h"

namespace quorvel::core {

std::string random_bytes(size_t n);         // throws CoreError if the random source fails
std::string sha256(std::string_view data);  // raw 32 bytes
std::string sha1(std::string_view data);    // raw 20 bytes
std::string sha256_hex(std::string_view data);
std::string hex(std::string_view bytes);                               // lowercase
std::string hmac_sha256(std::string_view key, std::string_view data);  // raw 32 bytes
// Constant-time comparison of two byte strings (false when the lengths differ).
bool equal_constant_time(std::string_view a, std::string_view b);

std::string base64_encode(std::string_view data, bool url_safe, bool pad);
// Decodes standard or URL-safe base64, with or without padding; nullopt on any invalid character.
std::optional<std::string> base64_decode(std::string_view text);

// Fernet with an explicit key text (44 characters of URL-safe base64, 32 bytes).
class FernetError : public CoreError {
  public:
    using CoreError::CoreError;
    const char* type_name() const noexcept override { return "FernetError"; }
};
// Throws FernetError("invalid key") for a key that is not 32 bytes of URL-safe base64.
std::string fernet_encrypt(std::string_view key, std::string_view plain);
// Same, with a fixed time and IV (16 bytes); for the published test vectors.
std::string fernet_encrypt_at(std::string_view key, std::string_view plain, std::uint64_t when,
                              std::string_view iv);
// nullopt when the token fails its signature or format check. No age limit.
std::optional<std::string> fernet_decrypt(std::string_view key, std::string_view token);
std::string fernet_new_key();

// The stored-secret helpers: use FERNET_KEY of the running configuration at every call.
// `encrypt(nullopt)` gives nullopt; the empty text is encrypted like any other.
// `decrypt` of nullopt or "" gives nullopt.
// Missing key: CoreError "QUORVEL_FERNET_KEY is not set in .env".
// Malformed key: FernetError "QUORVEL_FERNET_KEY must be 32 url-safe base64-encoded bytes.".
// Bad token or another key: CoreError "Cannot decrypt secret: QUORVEL_FERNET_KEY differs from the
// key used when it was saved".
std::optional<std::string> encrypt(const std::optional<std::string>& text);
std::optional<std::string> decrypt(const std::optional<std::string>& token);
std::string new_key();

}  // namespace quorvel::core
