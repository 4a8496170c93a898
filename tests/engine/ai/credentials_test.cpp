#include <gtest/gtest.h>

#include "fixtures/env_guard.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "engine/ai/credentials.h"
#include "support/platform/credential_vault.h"

namespace ravlo {
namespace {

using namespace std::string_literals;

// Clears the variable for the test and restores it afterwards.
class ClearedEnv : public test::EnvGuard {
public:
    explicit ClearedEnv(const char* name) : EnvGuard(name) { unset(); }
};

class CredentialsTest : public ::testing::Test {
protected:
    void TearDown() override { set_credential_vault(nullptr); }
    std::shared_ptr<CredentialVault> install_memory_vault(unsigned long write_error = 0) {
        auto vault = make_memory_vault(write_error);
        set_credential_vault(vault);
        return vault;
    }
    ClearedEnv anthropic_{"ANTHROPIC_API_KEY"}, openai_{"OPENAI_API_KEY"};
};

TEST_F(CredentialsTest, TargetIsThePrefixAndTheTrimmedLowerCaseProvider) {
    EXPECT_EQ(credential_target("openai"), "Ravlo/AI/openai");
    EXPECT_EQ(credential_target("  Anthropic \t"), "Ravlo/AI/anthropic");
}

TEST_F(CredentialsTest, Utf16LittleEndianWithoutTerminator) {
    EXPECT_EQ(encode_utf16le("sk-1"), "s\0k\0-\0001\0"s);
    EXPECT_EQ(encode_utf16le("\xc3\xa9"), "\xe9\0"s);                         // é
    EXPECT_EQ(encode_utf16le("\xf0\x9f\x94\x91"), "\x3d\xd8\x11\xdd"s);       // 🔑 as a surrogate pair
    EXPECT_EQ(decode_utf16le("\x3d\xd8\x11\xdd" "a\0"s), "\xf0\x9f\x94\x91" "a");
    EXPECT_EQ(decode_utf16le("a\0\x3d\xd8"s), "a\xef\xbf\xbd");              // lone high surrogate
    EXPECT_EQ(decode_utf16le("a\0b"s), "a\xef\xbf\xbd");                     // odd byte count
}

TEST_F(CredentialsTest, StoredKeyIsWrittenAsTheDocumentedRecordAndReadBack) {
    auto vault = install_memory_vault();
    store_api_key(" Anthropic ", "  sk-ant-\xc3\xa9xyz  ");
    auto stored = vault->read("Ravlo/AI/anthropic");
    ASSERT_TRUE(stored.has_value());
    GenericCredential expected;
    expected.target_name = "Ravlo/AI/anthropic";
    expected.comment = "Ravlo AI provider credential";
    expected.user_name = "Ravlo Host";
    expected.blob = encode_utf16le("sk-ant-\xc3\xa9xyz");
    expected.type = 1;
    expected.persistence = 2;
    EXPECT_EQ(*stored, expected);
    EXPECT_EQ(stored->blob.size(), 22U);

    EXPECT_EQ(read_windows_credential("anthropic"), "sk-ant-\xc3\xa9xyz");
    EXPECT_EQ(load_api_key("ANTHROPIC"), std::make_pair("sk-ant-\xc3\xa9xyz"s, "Windows Credential Manager"s));

    store_api_key("anthropic", "sk-second");  // replaces
    EXPECT_EQ(read_windows_credential("anthropic"), "sk-second");
    EXPECT_TRUE(delete_api_key(" anthropic"));
    EXPECT_FALSE(delete_api_key("anthropic"));
    EXPECT_EQ(read_windows_credential("anthropic"), "");
}

TEST_F(CredentialsTest, ReadKeyIsNotTrimmed) {
    auto vault = install_memory_vault();
    GenericCredential raw;
    raw.target_name = "Ravlo/AI/openai";
    raw.blob = encode_utf16le(" sk-spaced ");
    ASSERT_EQ(vault->write(raw), 0UL);
    EXPECT_EQ(read_windows_credential("openai"), " sk-spaced ");
}

TEST_F(CredentialsTest, EmptyBlobCountsAsNoCredentialSoTheEnvironmentIsUsed) {
    auto vault = install_memory_vault();
    GenericCredential empty;
    empty.target_name = "Ravlo/AI/anthropic";
    ASSERT_EQ(vault->write(empty), 0UL);
    setenv("ANTHROPIC_API_KEY", "  sk-from-env \n", 1);
    EXPECT_EQ(read_windows_credential("anthropic"), "");
    EXPECT_EQ(load_api_key(" Anthropic"), std::make_pair("sk-from-env"s, "Windows environment"s));
}

TEST_F(CredentialsTest, KeyOfBlanksIsRefusedAndNothingIsStored) {
    auto vault = install_memory_vault();
    try {
        store_api_key("openai", " \t ");
        FAIL() << "blank key stored";
    } catch (const CredentialError& error) {
        EXPECT_STREQ(error.what(), "Enter an API key");
    }
    EXPECT_FALSE(vault->read("Ravlo/AI/openai").has_value());
}

TEST_F(CredentialsTest, RefusedWriteNamesTheSystemCodeAndNoPartOfTheKey) {
    install_memory_vault(1312);
    try {
        store_api_key("openai", "sk-secret-value");
        FAIL() << "refused write reported as success";
    } catch (const CredentialError& error) {
        EXPECT_STREQ(error.what(), "Windows could not store the credential (1312)");
    }
}

TEST_F(CredentialsTest, WithoutAVaultOnlyTheEnvironmentGivesKeys) {
    set_credential_vault(nullptr);
    EXPECT_EQ(read_windows_credential("openai"), "");
    EXPECT_FALSE(delete_api_key("openai"));
    try {
        store_api_key("openai", "sk-x");
        FAIL() << "stored without a vault";
    } catch (const CredentialError& error) {
        EXPECT_STREQ(error.what(), "Windows Credential Manager is unavailable");
    }
    // Unavailability is reported before the key is even looked at.
    try {
        store_api_key("openai", "   ");
        FAIL() << "blank key accepted without a vault";
    } catch (const CredentialError& error) {
        EXPECT_STREQ(error.what(), "Windows Credential Manager is unavailable");
    }

    EXPECT_EQ(load_api_key("openai"), std::make_pair(""s, "Not configured"s));
    setenv("OPENAI_API_KEY", "sk-openai", 1);
    setenv("ANTHROPIC_API_KEY", "   ", 1);
    EXPECT_EQ(load_api_key("OpenAI "), std::make_pair("sk-openai"s, "Windows environment"s));
    EXPECT_EQ(load_api_key("anthropic"), std::make_pair(""s, "Not configured"s));
    EXPECT_EQ(load_api_key("mistral"), std::make_pair(""s, "Not configured"s));
}

}  // namespace
}  // namespace ravlo
