/*
 * Pins down password hashing, session tokens and hex helpers through fixed expected values and
 * through properties of random output. Hashing yields a pair of hex texts, salt and key, which go
 * back into verification together with the same iteration count. Tests that don't check the
 * default count pass 1 or 2 to stay quick. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "engine/store/security.h"

namespace ravlo {
namespace {

// Published PBKDF2-HMAC-SHA256 vectors (RFC 7914 section 11 and the common
// "password"/"salt" set), truncated to the 32-byte key length used here.
TEST(Security, Pbkdf2MatchesPublishedVectors) {
    struct Case {
        const char* password;
        const char* salt_hex;
        int iterations;
        const char* key_hex;
    } cases[] = {
        {"password", "73616c74", 1, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
        {"password", "73616c74", 4096, "c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43"},
        {"passwd", "73616c74", 1, "55a1fa4ae808556f7f2768adb58865222bdc39ffaea92a38ec66276b6d81d7a5"},
    };
    for (const auto& c : cases) {
        // The salt goes in as hex and must come back unchanged: 73616c74 is the four bytes of
        // "salt".
        auto [salt, key] = hash_password(c.password, c.salt_hex, c.iterations);
        EXPECT_EQ(salt, c.salt_hex);
        EXPECT_EQ(key, c.key_hex) << c.password << " x" << c.iterations;
        EXPECT_TRUE(verify_password(c.password, c.salt_hex, c.key_hex, c.iterations));
    }
}

// The stored form: 600,000 iterations over the UTF-8 bytes exactly as typed (blanks kept).
TEST(Security, StoredHashUsesSixHundredThousandIterations) {
    const std::string typed = " P\xc3\xa4ssw\xc3\xb6rd1 ";  // " Pässwörd1 "
    // Leaving out the count puts the default under test; changing it would alter this key and make
    // keys stored under the old default fail to verify.
    auto [salt, key] = hash_password(typed, "009e604a6e419cd6a010ed980eea3d8a");
    EXPECT_EQ(key, "9969c9eb6687c26d252d6ee967d2b77f65bb94f6a028f146c243294aec1647b0");
    EXPECT_TRUE(verify_password(typed, salt, key));
    // The blanks are part of the password: the trimmed text is another one.
    auto [quick_salt, quick_key] = hash_password(typed, salt, 1);
    EXPECT_FALSE(verify_password("P\xc3\xa4ssw\xc3\xb6rd1", quick_salt, quick_key, 1));
}

TEST(Security, NewSaltsAreRandomSixteenBytesInLowerHex) {
    // An empty salt argument asks for a fresh one. With equal passwords and counts, only the salts
    // can make the two keys differ.
    auto [salt_a, key_a] = hash_password("same password", {}, 1);
    auto [salt_b, key_b] = hash_password("same password", {}, 1);
    EXPECT_EQ(salt_a.size(), 32U);
    EXPECT_EQ(key_a.size(), 64U);
    EXPECT_NE(salt_a, salt_b);
    EXPECT_NE(key_a, key_b);
    EXPECT_EQ(salt_a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(key_a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Security, VerifyRefusesWrongOrDamagedStoredValues) {
    auto [salt, key] = hash_password("correct horse", {}, 2);
    EXPECT_TRUE(verify_password("correct horse", salt, key, 2));
    EXPECT_FALSE(verify_password("correct horsE", salt, key, 2));
    EXPECT_FALSE(verify_password("correct horse", salt, key.substr(0, 63), 2));
    EXPECT_FALSE(verify_password("correct horse", salt, "", 2));
    // Text that isn't hex must give false here, although from_hex throws on such input.
    EXPECT_FALSE(verify_password("correct horse", "zz", key, 2));
    EXPECT_FALSE(verify_password("correct horse", "", key, 2));
    std::string upper = key;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // A key made only of digits has no upper-case form and would still verify, so the check is
    // skipped then.
    if (upper != key) {
        EXPECT_FALSE(verify_password("correct horse", salt, upper, 2));
    }
}

TEST(Security, SessionTokensAreFortyThreeUrlSafeCharacters) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string token = new_session_token();
        // 43 characters is the length of 32 bytes in unpadded base64url: 256 bits at 6 per
        // character, rounded up.
        ASSERT_EQ(token.size(), 43U);
        EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos)
            << token;
        seen.insert(token);
    }
    // The set drops repeats, so 200 entries mean that no token came twice.
    EXPECT_EQ(seen.size(), 200U);
}

TEST(Security, TokenFingerprintIsSha256Hex) {
    EXPECT_EQ(token_fingerprint("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(token_fingerprint(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Security, HexRoundTrip) {
    // The explicit length is needed because the literal starts with a zero byte, which would
    // otherwise end the string at once.
    EXPECT_EQ(to_hex(std::string("\x00\x7f\xff", 3)), "007fff");
    EXPECT_EQ(from_hex("007FfF"), std::string("\x00\x7f\xff", 3));
    // Odd length fails here; the next case has even length but a non-hex digit.
    EXPECT_THROW(from_hex("abc"), std::invalid_argument);
    EXPECT_THROW(from_hex("0g"), std::invalid_argument);
}

TEST(Security, Version4UuidSetsOnlyTheVersionAndVariantBits) {
    // Byte 6 keeps its low four bits and byte 8 its low six: ff becomes 4f and bf, while 00
    // becomes 40 and 80.
    EXPECT_EQ(version4_uuid_hex(std::string(16, '\xff')), "ffffffffffff4fffbfffffffffffffff");
    EXPECT_EQ(version4_uuid_hex(std::string(16, '\0')), "00000000000040008000000000000000");
}

}  // namespace
}  // namespace ravlo
