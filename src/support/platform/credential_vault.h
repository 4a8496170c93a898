#pragma once
// The Windows Credential Manager behind a narrow interface. The generic-credential calls
// (read, write, delete by target name) are all the engine needs. On this platform the
// installed vault is the unavailable one: reads find nothing, deletes report false and
// writes are refused, which is the documented behaviour away from Windows.
#include <memory>
#include <optional>
#include <string>

namespace ravlo {

struct GenericCredential {
    std::string target_name;
    std::string comment;
    std::string user_name;
    std::string blob;  // raw bytes (the key as UTF-16LE)
    int type = 1;         // CRED_TYPE_GENERIC
    int persistence = 2;  // CRED_PERSIST_LOCAL_MACHINE
    bool operator==(const GenericCredential&) const = default;
};

class CredentialVault {
public:
    virtual ~CredentialVault() = default;
    virtual bool available() const = 0;
    virtual std::optional<GenericCredential> read(const std::string& target_name) = 0;
    // Returns 0 on success, else the system error code of the failed write.
    virtual unsigned long write(const GenericCredential& credential) = 0;
    virtual bool remove(const std::string& target_name) = 0;
};

// The vault in use (the unavailable one unless a test installs another).
CredentialVault& credential_vault();
void set_credential_vault(std::shared_ptr<CredentialVault> vault);  // nullptr restores

// A vault in memory, for tests of the Windows-side logic.
std::shared_ptr<CredentialVault> make_memory_vault(unsigned long write_error = 0);

}  // namespace ravlo
