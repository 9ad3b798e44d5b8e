// Salted one-way password hashes. New hashes are Argon2id strings (libsodium); verification also
// accepts the "scrypt:N:r:p$salt$hex" and "pbkdf2:sha256:N$salt$hex" forms of older stores.
#pragma once
#include <string>
#include <string_view>

#include "core/text.h"  // utf8_length, which password rules count in

namespace quorvel::core {

// A self-describing Argon2id string of about 97 characters. Thread-safe; ~85 ms.
std::string hash_password(std::string_view password);
// True when the password matches; false for a wrong password or an unreadable hash.
bool verify_password(std::string_view stored, std::string_view password);
// True when the stored hash is of an older form and should be replaced at the next sign-in.
bool password_needs_rehash(std::string_view stored);

}  // namespace quorvel::core
