#pragma once
// HostClient: the desktop side of the host's HTTP JSON API. One method per route the
// desktop calls; each builds one request (its own connection, nothing retried) and returns
// the decoded reply. Every failed exchange raises HostError with the text the pages show.
//
// Beside the JSON methods there are four raw PDF transfers: two cached downloads (archive
// previews and example PDFs, kept in the data folder under preview_cache and
// profile_sample_cache) and two uploads (an example PDF, and a follow-up PDF that is removed
// from the local disk once the host's copy is verified), plus a cache of the Processing
// Profile list keyed by the host's revision stamp.
//
// Threads: one client serves the GUI thread and every worker at once. Calls overlap freely;
// the session token, the workstation labels and the profile cache are guarded by a mutex,
// and two downloads of the same cache file wait for each other instead of sharing a
// temporary file.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/archive/database_index.h"
#include "engine/profiles/processing_profiles.h"
#include "support/errors.h"
#include "support/json_text.h"

namespace ravlo {

// A failed exchange with the host; the message is shown unchanged.
class HostError : public RuntimeFailure {
public:
    using RuntimeFailure::RuntimeFailure;
};

inline constexpr const char* HOST_UNAVAILABLE = "Ravlo Host is unavailable";
// The largest PDF an upload sends (100 MiB; exactly this size is accepted).
inline constexpr std::uint64_t MAX_PDF_UPLOAD_BYTES = 104857600;
inline constexpr const char* PREVIEW_CACHE_FOLDER = "preview_cache";
inline constexpr const char* PROFILE_SAMPLE_CACHE_FOLDER = "profile_sample_cache";

// One folder of a Processing Profile to be tested on the host.
struct ProfileFolderCheck {
    std::string purpose;
    std::string path;
    bool operator==(const ProfileFolderCheck&) const = default;
};

// The named values of prepare_ravlo_task besides the password and the confirmation.
struct TaskPreparation {
    std::string start_time;
    std::string run_mode = "signed_in";
    std::string windows_username;
    std::string windows_password;
};

// The values of a correction of one field of a Shadow result.
struct ShadowCorrectionValues {
    std::int64_t set_number = 0;
    std::string field_key;
    std::string field_label;
    std::string ravlo_value;
    std::string production_value;
    std::string corrected_value;
    std::string value_source;
    std::string notes;
};

class HostClient {
public:
    // A signed-out client for the host at base_url (host_url of the local configuration;
    // trailing slashes are removed). The caches live in data_folder, or, when it is empty,
    // in the local data folder as data_directory() names it at the time of each download.
    explicit HostClient(std::string base_url, std::filesystem::path data_folder = {});
    HostClient(const HostClient&) = delete;
    HostClient& operator=(const HostClient&) = delete;

    const std::string& base_url() const { return base_url_; }
    std::optional<std::string> token() const;
    bool signed_in() const { return token().has_value(); }
    std::string workstation() const;
    std::string windows_username() const;

    // ---- Session ----------------------------------------------------------------------
    Json health();
    // Stores the two labels trimmed, signs in, keeps the token and returns the user name as
    // the host stores it.
    std::string login(const std::string& username, const std::string& password, const std::string& workstation,
                      const std::string& windows_username);
    // Sends nothing without a token. The token is forgotten even when the request fails; the
    // failure is still raised.
    void logout();

    // ---- Archive ----------------------------------------------------------------------
    Json dashboard();
    Json waiting();
    Json attention();
    Json audit_events(const std::string& query = "", const std::string& category = "", const std::string& result = "");
    Json quarantine();
    Json operation_lock_status();
    Json customer_folders();
    // pairs: customer folder names (folder_a, folder_b).
    Json ignore_folder_similarities(const std::vector<FolderPair>& pairs);
    // decisions: an object (null counts as an empty one).
    Json preview_customer_folder_merge(const std::string& source_path, const std::string& destination_path,
                                       const Json& decisions = Json::object());
    Json merge_customer_folders(const std::string& source_path, const std::string& destination_path,
                                const Json& decisions = Json::object());
    Json merge_recoveries();
    Json undo_customer_folder_merge(const std::string& manifest_path, bool preview_only = false);
    Json move_to_quarantine(const std::string& source_path, const std::string& reason, const std::string& password,
                            bool preview_only = false);
    Json restore_quarantine(const std::string& source_path, const std::string& action, const std::string& password,
                            bool preview_only = false);
    Json preview_attention_resolution(const std::string& source_path, const std::string& target_path,
                                      const std::string& action, const std::string& folder_name = "",
                                      const std::string& filename = "", const std::string& page_order = "after");
    Json resolve_attention(const std::string& source_path, const std::string& target_path, const std::string& action,
                           const std::string& folder_name = "", const std::string& filename = "",
                           const std::string& page_order = "after");
    Json preview_manual_split(const std::string& source_path, const std::vector<std::int64_t>& dividers_after,
                              const std::vector<std::int64_t>& skipped_pages = {});
    Json complete_manual_split(const std::string& source_path, const std::vector<std::int64_t>& dividers_after,
                               const std::vector<std::int64_t>& skipped_pages = {});
    Json preview_follow_up(const std::string& source_path, const std::string& target_path, const std::string& action,
                           const std::string& folder_name = "", const std::string& filename = "",
                           const std::string& page_order = "after");
    Json file_follow_up(const std::string& source_path, const std::string& target_path, const std::string& action,
                        const std::string& folder_name = "", const std::string& filename = "",
                        const std::string& page_order = "after");
    Json archive_search(const std::string& query = "");
    Json archive_paths();
    Json follow_up_sources();
    Json delete_follow_up(const std::string& source_path);
    // item: an Attention list item; its path, modified_at and size_bytes are sent as listed.
    Json delete_attention(const Json& item);
    Json archive_children(const std::string& path = "");
    Json archive_live_search(const std::string& query);
    Json refresh_archive_index();

    // ---- Scheduled task ---------------------------------------------------------------
    Json task_status();
    Json task_preflight();
    Json prepare_ravlo_task(const std::string& password, bool confirmed = true, const TaskPreparation& task = {});
    // version_id: the version to make live (one just locked); without it the host's active one.
    Json activate_ravlo_cutover(const std::string& password, bool confirmed = true,
                                std::optional<std::int64_t> version_id = std::nullopt);
    Json rollback_ravlo_cutover(const std::string& password, bool confirmed = true);
    Json run_ravlo_now();
    Json ravlo_run_progress();
    Json stop_ravlo_after_current();
    Json set_ravlo_task_enabled(bool enabled);
    Json skip_next_ravlo_run();
    Json change_ravlo_task_time(const std::string& start_time);

    // ---- Processing Profiles, AI and Shadow -------------------------------------------
    // Drafts travel in their wire form under "profile"; a draft that fails its own rules
    // throws InputError before anything is sent.
    Json processing_profiles();
    Json processing_profile_version(std::int64_t version_id);
    Json validate_processing_profile(const ProcessingProfileDraft& draft);
    // values: token label -> example text.
    Json preview_processing_profile_output(const ProcessingProfileDraft& draft, const Json& values);
    Json ai_provider_status(std::int64_t example_count = 0);
    Json ai_settings();
    Json save_ai_settings(const std::string& provider, const std::string& model, const std::string& password,
                          const std::string& api_key = "", bool remove_key = false);
    Json test_ai_connection();
    Json start_profile_test(std::int64_t version_id, const std::string& mode, bool confirmed = false);
    Json profile_test_run(std::int64_t test_run_id);
    Json profile_test_runs(std::int64_t version_id);
    Json review_profile_test_run(std::int64_t test_run_id, const std::string& review_status);
    Json test_processing_profile_folders(const std::vector<ProfileFolderCheck>& folders);
    Json processing_profile_activation_checks(std::int64_t version_id);
    // Create, save and lock make the profile cache stale (the next sync fetches everything).
    Json create_processing_profile(const ProcessingProfileDraft& draft);
    Json save_processing_profile_version(std::int64_t profile_id, const ProcessingProfileDraft& draft);
    Json lock_processing_profile_for_shadow(std::int64_t version_id, const std::string& password);
    Json shadow_status();
    Json start_shadow_scan(bool confirmed = false);
    Json reconcile_shadow_results();
    Json review_shadow_result(std::int64_t result_id, const std::string& decision, const std::string& notes);
    Json correct_shadow_result(std::int64_t result_id, const ShadowCorrectionValues& correction);

    // The profile list with the latest version of every profile:
    // {revision, items, versions (version id as decimal text -> version reply), can_activate_shadow}.
    // Without force, an unchanged revision returns the cached record after the list request.
    Json sync_processing_profiles(bool force = false);

    // ---- PDF transfers ----------------------------------------------------------------
    // The local copy of an archive PDF (from preview_cache when present and not empty). The
    // cache is keyed on the path and the modification time the host listed; without a time
    // the PDF is downloaded again on every call, so a changed file never shows stale pages.
    std::filesystem::path download_preview(const std::string& path,
                                           const std::optional<std::string>& modified_at = std::nullopt);
    // The local copy of an example PDF (from profile_sample_cache when present and not empty;
    // without a checksum it is downloaded again on every call).
    std::filesystem::path download_profile_sample(const std::string& path,
                                                  const std::optional<std::string>& checksum = std::nullopt);
    Json upload_profile_sample(std::int64_t profile_id, const std::filesystem::path& local_file);
    // Sends the file; once the reply's sha256 matches the bytes sent, removes the local file
    // and adds original_path, original_file_removed and (when removal failed)
    // original_removal_error to the reply. A local file inside one of the protected folders
    // (the archive's own folders, as this computer sees them) is never removed: the host owns
    // it and moves it only under its locks; the reply then says original_kept_in_archive.
    Json upload_follow_up(const std::filesystem::path& local_file,
                          const std::vector<std::filesystem::path>& protected_folders = {});

private:
    struct Identity {
        std::optional<std::string> token;
        std::string workstation;
        std::string windows_username;
    };
    struct TransferTexts {
        std::string unavailable;  // the prefix of "... (status)"
        std::string failed;       // a network or file error
    };

    Identity identity() const;
    Json request(const std::string& method, const std::string& target, const std::optional<Json>& body,
                 std::chrono::seconds timeout);
    Json request_as(const Identity& who, const std::string& method, const std::string& target,
                    const std::optional<Json>& body, std::chrono::seconds timeout);
    Json get(const std::string& target, std::chrono::seconds timeout) {
        return request("GET", target, std::nullopt, timeout);
    }
    Json post(const std::string& target, const Json& body, std::chrono::seconds timeout) {
        return request("POST", target, body, timeout);
    }
    void forget_profiles_revision();
    std::filesystem::path cache_folder(const char* name) const;
    std::filesystem::path cached_download(const char* folder_name, const std::string& key_text, bool reusable,
                                          const std::string& target, const TransferTexts& texts);

    const std::string base_url_;
    const std::filesystem::path data_folder_;

    mutable std::mutex mutex_;  // guards the fields below
    std::optional<std::string> token_;
    std::string workstation_;
    std::string windows_username_;
    std::optional<std::string> profiles_revision_;
    Json profiles_cache_;

    std::mutex downloads_mutex_;  // guards downloads_
    std::condition_variable download_finished_;
    std::set<std::filesystem::path> downloads_;  // cache files being downloaded now
};

// The cache file name of a key text: the lower-case hex SHA-256 of its UTF-8 bytes and ".pdf".
std::string cache_file_name(const std::string& key_text);

}  // namespace ravlo
