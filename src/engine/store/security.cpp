/*
 * Turns passwords and session tokens into text that can be stored and compared, with OpenSSL doing
 * the cryptography. Binary values travel in std::string between the helpers and leave as
 * lower-case hex, except a new session token, which leaves as Base64. Checking a password means
 * deriving its key again through the same path as hashing, so the salt and the iteration count
 * must be the ones used the first time. Failures of OpenSSL surface as std::runtime_error,
 * malformed hex as std::invalid_argument.
 */
#include "engine/store/security.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>

#include "support/http_client.h"

namespace ravlo {

namespace {

constexpr int DERIVED_KEY_BYTES = 32;

std::string pbkdf2_sha256(std::string_view password, std::string_view salt, int iterations) {
    std::string key(DERIVED_KEY_BYTES, '\0');
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          iterations, EVP_sha256(), DERIVED_KEY_BYTES,
                          reinterpret_cast<unsigned char*>(key.data())) != 1) {
        throw std::runtime_error("password key derivation failed");
    }
    return key;
}

// Gives 0 to 15 for a digit of either case and -1 for other characters, which from_hex turns into
// an exception.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string random_bytes(std::size_t count) {
    std::string bytes(count, '\0');
    if (count > 0 &&
        RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
        throw std::runtime_error("the secure random source failed");
    }
    return bytes;
}

std::string to_hex(std::string_view bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    // Reading as unsigned char keeps the table index in 0 to 15: 0xAF gives 10 and 15, so "af". A
    // signed char would shift to a negative index.
    for (unsigned char byte : bytes) {
        hex.push_back(DIGITS[byte >> 4]);
        hex.push_back(DIGITS[byte & 0x0f]);
    }
    return hex;
}

std::string from_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) throw std::invalid_argument("hexadecimal text of odd length");
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int high = hex_digit(hex[i]);
        int low = hex_digit(hex[i + 1]);
        if (high < 0 || low < 0) throw std::invalid_argument("not a hexadecimal text");
        // "4F" gives high 4 and low 15, so 4 * 16 + 15 = 79.
        bytes.push_back(static_cast<char>((high << 4) | low));
    }
    return bytes;
}

// The input must hold at least nine bytes, since indexes 6 and 8 are written unchecked. Byte 6
// keeps its low four bits (0xAB becomes 0x4B), byte 8 its low six (0xFF becomes 0xBF).
std::string version4_uuid_hex(std::string bytes) {
    bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0f) | 0x40);
    bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3f) | 0x80);
    return to_hex(bytes);
}

std::pair<std::string, std::string> hash_password(std::string_view password, std::string_view salt_hex,
                                                  int iterations) {
    const std::string salt = salt_hex.empty() ? random_bytes(PASSWORD_SALT_BYTES) : from_hex(salt_hex);
    return {to_hex(salt), to_hex(pbkdf2_sha256(password, salt, iterations))};
}

bool verify_password(std::string_view password, std::string_view salt_hex, std::string_view key_hex,
                     int iterations) {
    // hash_password would answer an empty salt with a random one, so the comparison would be
    // meaningless.
    if (salt_hex.empty()) return false;
    std::string derived;
    try {
        derived = hash_password(password, salt_hex, iterations).second;
    } catch (const std::invalid_argument&) {
        return false;
    }
    // CRYPTO_memcmp reads the same number of bytes from both texts, so a shorter key_hex would be
    // read past its end.
    if (derived.size() != key_hex.size()) return false;
    return CRYPTO_memcmp(derived.data(), key_hex.data(), derived.size()) == 0;
}

std::string new_session_token() { return base64url_encode(random_bytes(SESSION_TOKEN_BYTES)); }

std::string token_fingerprint(std::string_view token) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    unsigned int size = 0;
    if (EVP_Digest(token.data(), token.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
    return to_hex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

}  // namespace ravlo
