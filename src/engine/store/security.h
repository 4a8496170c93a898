#pragma once
// Password hashing and session tokens of the store.
#include <string>
#include <string_view>
#include <utility>

namespace ravlo {

inline constexpr int PBKDF2_ITERATIONS = 600'000;
inline constexpr int PASSWORD_SALT_BYTES = 16;
inline constexpr int SESSION_TOKEN_BYTES = 32;

// PBKDF2-HMAC-SHA256 of the password's UTF-8 bytes (as given, not trimmed): gives
// (salt as hex, derived 32-byte key as hex). An empty salt_hex draws a new random salt.
// A salt_hex that is not hexadecimal throws std::invalid_argument.
std::pair<std::string, std::string> hash_password(std::string_view password, std::string_view salt_hex = {},
                                                  int iterations = PBKDF2_ITERATIONS);

// Derives the key again with the stored salt and compares the hex texts in constant time.
// A stored salt that is not hexadecimal gives false.
bool verify_password(std::string_view password, std::string_view salt_hex, std::string_view key_hex,
                     int iterations = PBKDF2_ITERATIONS);

// 32 random bytes as URL-safe Base64 without "=" padding: 43 characters.
std::string new_session_token();

// SHA-256 of the token's bytes as 64 lower-case hex digits.
std::string token_fingerprint(std::string_view token);

// Helpers shared with the tests.
std::string random_bytes(std::size_t count);  // RAND_bytes; throws std::runtime_error on failure
std::string to_hex(std::string_view bytes);   // lower case
std::string from_hex(std::string_view hex);   // throws std::invalid_argument
// 16 random bytes as a version 4 UUID (version and variant bits set): 32 lower-case hex digits.
std::string version4_uuid_hex(std::string bytes);

}  // namespace ravlo
