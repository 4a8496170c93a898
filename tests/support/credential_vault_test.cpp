/*
 * Checks the process-wide credential vault: the default one refuses everything, and a memory vault
 * put in its place stores, replaces and removes entries by target name. The tests reach the
 * installed vault through credential_vault(), so they share one global setting. Each test that
 * installs a vault first creates a guard that puts the default back, which keeps the tests
 * independent of their order.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/platform/credential_vault.h"

namespace ravlo {
namespace {

class VaultGuard {
public:
    // Runs on every way out of a test, also when an ASSERT returns early. Otherwise the memory
    // vault would stay installed for the tests that follow.
    ~VaultGuard() { set_credential_vault(nullptr); }
};

GenericCredential credential(const std::string& target, const std::string& blob) {
    GenericCredential c;
    c.target_name = target;
    c.comment = "comment";
    c.user_name = "Ravlo Host";
    c.blob = blob;
    return c;
}

TEST(CredentialVault, DefaultVaultIsUnavailable) {
    CredentialVault& vault = credential_vault();
    EXPECT_FALSE(vault.available());
    // The length is given because the text contains NUL bytes; without it the string would end
    // after "k".
    EXPECT_NE(vault.write(credential("Ravlo/AI/openai", std::string("k\0e\0y\0", 6))), 0u);
    EXPECT_EQ(vault.read("Ravlo/AI/openai"), std::nullopt);
    EXPECT_FALSE(vault.remove("Ravlo/AI/openai"));
}

TEST(CredentialVault, MemoryVaultStoresReplacesAndRemoves) {
    VaultGuard guard;
    set_credential_vault(make_memory_vault());
    CredentialVault& vault = credential_vault();
    ASSERT_TRUE(vault.available());

    const std::string blob("a\0b\0", 4);  // NUL bytes survive
    EXPECT_EQ(vault.write(credential("Ravlo/AI/openai", blob)), 0u);
    auto read = vault.read("Ravlo/AI/openai");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, credential("Ravlo/AI/openai", blob));
    EXPECT_EQ(read->blob.size(), 4u);

    EXPECT_EQ(vault.write(credential("Ravlo/AI/openai", "new")), 0u);
    EXPECT_EQ(vault.read("Ravlo/AI/openai")->blob, "new");
    EXPECT_EQ(vault.read("Ravlo/AI/anthropic"), std::nullopt);

    EXPECT_TRUE(vault.remove("Ravlo/AI/openai"));
    EXPECT_FALSE(vault.remove("Ravlo/AI/openai"));
    EXPECT_EQ(vault.read("Ravlo/AI/openai"), std::nullopt);
}

TEST(CredentialVault, ForcedWriteErrorStoresNothing) {
    VaultGuard guard;
    // The number given here is what write returns in place of 0, and the entry is not stored.
    set_credential_vault(make_memory_vault(1312));
    EXPECT_EQ(credential_vault().write(credential("Ravlo/AI/anthropic", "x")), 1312u);
    EXPECT_EQ(credential_vault().read("Ravlo/AI/anthropic"), std::nullopt);
}

TEST(CredentialVault, NullRestoresDefaultAndInstalledVaultsAreSeparate) {
    VaultGuard guard;
    auto first = make_memory_vault();
    set_credential_vault(first);
    credential_vault().write(credential("t", "1"));
    set_credential_vault(make_memory_vault());
    EXPECT_EQ(credential_vault().read("t"), std::nullopt);
    // The replaced vault keeps its content and can still be read through first.
    EXPECT_EQ(first->read("t")->blob, "1");
    set_credential_vault(nullptr);
    EXPECT_FALSE(credential_vault().available());
}

TEST(CredentialVault, MemoryVaultIsSafeAcrossThreads) {
    VaultGuard guard;
    set_credential_vault(make_memory_vault());
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                // Each thread uses its own prefix and five targets, so threads share the vault but
                // never an entry. That makes the final values predictable.
                const std::string target = "t" + std::to_string(t) + "/" + std::to_string(i % 5);
                credential_vault().write(credential(target, std::to_string(i)));
                credential_vault().read(target);
                // The last removal is at i = 198, for target 3. At i = 199 the remainder is 1, so
                // target 4 stays.
                if (i % 3 == 0) credential_vault().remove(target);
            }
        });
    }
    // All threads must have ended before the results are read.
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < 8; ++t) {
        // i = 199 wrote target ".../4" last and did not remove it.
        auto last = credential_vault().read("t" + std::to_string(t) + "/4");
        ASSERT_TRUE(last.has_value());
        EXPECT_EQ(last->blob, "199");
    }
}

}  // namespace
}  // namespace ravlo
