#pragma once
// The updater: reads the published update.json from the maker's update site, decides
// whether a newer Ravlo exists, downloads the installer into the data folder, proves it
// (exact size, SHA-256, a valid signature) and starts it detached.
//
// Every address the updater follows, each redirect hop included, must be HTTPS on the one
// accepted host; addresses are read with libcurl's own URL parser, the one that fetches
// them. Waits are limits on silence (no byte for that long), not on the whole transfer.
// Reads stop at the published size; the installer goes to a ".part" file beside its name
// and is renamed into place only once size, checksum and signature hold. No Qt here: the
// Updates tab runs these calls on its busy worker.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/errors.h"
#include "support/json_text.h"

namespace ravlo::gui {

// The failure of every update step; the text is shown unchanged.
class UpdateError : public RuntimeFailure {
public:
    using RuntimeFailure::RuntimeFailure;
};

inline constexpr std::uint64_t MIN_INSTALLER_BYTES = 1024;
inline constexpr std::uint64_t MAX_INSTALLER_BYTES = 524288000;
inline constexpr std::size_t UPDATE_METADATA_LIMIT = 262144;
inline constexpr const char* UPDATE_METADATA_PATH = "/downloads/ravlo/update.json";
inline constexpr const char* INSTALLER_PATH_PREFIX = "/downloads/ravlo/RavloSetup-";
inline constexpr const char* SIGNATURE_VALID = "Valid";
inline constexpr const char* SIGNATURE_UNAVAILABLE = "Unavailable";

// Where the updater looks and how long it waits. The defaults are settings of the build
// (RAVLO_UPDATE_HOST, RAVLO_UPDATE_METADATA_URL, RAVLO_UPDATE_CA_FILE and the three waits);
// tests point them at a local server.
struct UpdaterSettings {
    std::string accepted_host;          // compared in lower case, without port or user part
    std::string metadata_url;           // UPDATE_METADATA_URL
    std::string ca_file;                // trusted certificates; empty: the system's
    std::chrono::milliseconds metadata_wait{20000};
    std::chrono::milliseconds download_wait{180000};
    std::chrono::milliseconds signature_wait{30000};
};
UpdaterSettings build_updater_settings();

// "Ravlo/<APP_VERSION> Windows Update Checker", sent on every request.
std::string update_user_agent();

// The signature status of a downloaded installer, as the platform reports it
// ("Valid", "NotSigned", ...) or "Unavailable" when it cannot be determined.
class SignatureChecker {
public:
    virtual ~SignatureChecker() = default;
    virtual std::string status(const std::filesystem::path& installer) = 0;
};

// Runs a checker program with the installer's path in the environment variable
// RAVLO_UPDATE_INSTALLER (never on its command line). The status is its trimmed standard
// output when it exits 0 with some output; a program that cannot start, fails, prints
// nothing or outlives the wait gives "Unavailable".
class ProgramSignatureChecker : public SignatureChecker {
public:
    explicit ProgramSignatureChecker(std::vector<std::string> argv,
                                     std::chrono::milliseconds wait = std::chrono::milliseconds(30000));
    std::string status(const std::filesystem::path& installer) override;
private:
    std::vector<std::string> argv_;
    std::chrono::milliseconds wait_;
};

// The checker of this platform. Windows asks Authenticode through PowerShell; this
// platform has no Authenticode, so every status is "Unavailable" and downloads are refused.
std::shared_ptr<SignatureChecker> platform_signature_checker(std::chrono::milliseconds wait);

// Starts a verified installer and does not wait for it.
class InstallerLauncher {
public:
    virtual ~InstallerLauncher() = default;
    virtual void launch(const std::filesystem::path& installer) = 0;
};

// A new process in its own session with the installer's folder as working folder and no
// descriptors inherited.
class DetachedInstallerLauncher : public InstallerLauncher {
public:
    void launch(const std::filesystem::path& installer) override;
};

// The address rule: HTTPS on the accepted host, and exactly required_path when one is
// given. Throws UpdateError "The published Ravlo download address is invalid" or
// "The published Ravlo installer name is invalid".
void validate_public_url(const UpdaterSettings& settings, std::string_view url, std::string_view required_path = {});

// Three groups of ASCII digits separated by points, surrounding blanks ignored; the
// trimmed text, or UpdateError with error_text.
std::string checked_version(std::string_view text, const char* error_text);
// Compares two checked versions group by group as numbers of any length: <0, 0, >0.
int compare_versions(std::string_view a, std::string_view b);

class Updater {
public:
    Updater(UpdaterSettings settings, std::shared_ptr<SignatureChecker> checker,
            std::shared_ptr<InstallerLauncher> launcher);

    const UpdaterSettings& settings() const { return settings_; }

    // The check result {status, current_version, latest_version, download_url,
    // release_notes_url, file_size, sha256, message, release_message}; "not_published"
    // carries only status, current_version and message. metadata_url empty: the setting's.
    Json check_for_updates(const std::string& installed_version, const std::string& metadata_url = {}) const;

    // {path, signature, reused}. target_folder empty: "Updates" in the data folder.
    Json download_update(const Json& check_result, const std::filesystem::path& target_folder = {}) const;

    // The installer's signature status through the checker.
    std::string installer_signature_status(const std::filesystem::path& installer) const;

    // Checks the file against the check result once more and starts it.
    void launch_installer(const std::filesystem::path& installer, const Json& check_result) const;

private:
    UpdaterSettings settings_;
    std::shared_ptr<SignatureChecker> checker_;
    std::shared_ptr<InstallerLauncher> launcher_;
};

}  // namespace ravlo::gui
