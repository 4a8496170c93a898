/*
 * Holds the process-wide credential store, which callers reach by reference and can replace at run
 * time. Until a vault is installed, calls land on a fallback that finds nothing and refuses
 * writes. The in-memory vault keeps credentials in a map that lasts as long as the object. One
 * lock guards the choice of vault, another the map.
 */
#include "support/platform/credential_vault.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace ravlo {

namespace {

// ERROR_NOT_SUPPORTED: what a write reports when there is no credential store.
constexpr unsigned long NO_VAULT_ERROR = 50;

class UnavailableVault final : public CredentialVault {
public:
    bool available() const override { return false; }
    std::optional<GenericCredential> read(const std::string&) override { return std::nullopt; }
    unsigned long write(const GenericCredential&) override { return NO_VAULT_ERROR; }
    bool remove(const std::string&) override { return false; }
};

class MemoryVault final : public CredentialVault {
public:
    explicit MemoryVault(unsigned long write_error) : write_error_(write_error) {}

    bool available() const override { return true; }

    std::optional<GenericCredential> read(const std::string& target_name) override {
        std::lock_guard lock(mutex_);
        auto found = credentials_.find(target_name);
        if (found == credentials_.end()) return std::nullopt;
        return found->second;
    }

    unsigned long write(const GenericCredential& credential) override {
        std::lock_guard lock(mutex_);
        // The code is fixed at construction: a vault made with 5 returns 5 from each write, so its
        // map stays empty and read finds nothing.
        if (write_error_ != 0) return write_error_;
        credentials_[credential.target_name] = credential;
        return 0;
    }

    bool remove(const std::string& target_name) override {
        std::lock_guard lock(mutex_);
        return credentials_.erase(target_name) > 0;
    }

private:
    const unsigned long write_error_;
    std::mutex mutex_;
    std::map<std::string, GenericCredential> credentials_;
};

struct VaultSlot {
    std::mutex mutex;
    std::shared_ptr<CredentialVault> current;
    // Every vault ever installed stays alive, so a reference handed out by credential_vault()
    // never dangles when another thread installs a different vault.
    std::vector<std::shared_ptr<CredentialVault>> installed;
};

VaultSlot& slot() {
    static VaultSlot instance;
    return instance;
}

CredentialVault& default_vault() {
    static UnavailableVault vault;
    return vault;
}

}  // namespace

CredentialVault& credential_vault() {
    VaultSlot& s = slot();
    // Guards only the choice of vault. Callers use the reference after the lock is released, so a
    // vault shared between threads needs its own locking.
    std::lock_guard lock(s.mutex);
    if (s.current) return *s.current;
    return default_vault();
}

void set_credential_vault(std::shared_ptr<CredentialVault> vault) {
    VaultSlot& s = slot();
    std::lock_guard lock(s.mutex);
    // Must come before the move below, which empties `vault`. Null is not recorded; it only brings
    // back the fallback.
    if (vault) s.installed.push_back(vault);
    s.current = std::move(vault);
}

std::shared_ptr<CredentialVault> make_memory_vault(unsigned long write_error) {
    return std::make_shared<MemoryVault>(write_error);
}

}  // namespace ravlo
