#pragma once
// Customer folder merging: the similar-name suggestions of the customer folders, the merge
// of one customer folder into another with a decision for every file found on both sides,
// the recovery record `merge_manifest.json`, and the undo of a merge.
//
// Every operation is a plain function of the settings map ("sorted_path", "recovery_path")
// and the disk. Previews write nothing; the two execute functions check again that nothing
// they will touch has changed since the plan, copy through verified copies that never
// replace a file they do not own, and remove an original only after its verified copy exists.
// The caller runs the execute functions under the host's file-operation lock and the archive
// lock file, and rebuilds the search index afterwards. Refusals throw InputError, failed file
// steps RuntimeFailure; both carry the user-facing text.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/store/database_accounts.h"
#include "engine/archive/database_index.h"  // similarity_pair_key: the key of a pair of folder names
#include "support/text.h"

namespace ravlo {

namespace fs = std::filesystem;

// Decisions for a file that exists in both folders.
inline constexpr std::array<std::string_view, 4> CONFLICT_ACTIONS = {"keep_destination", "keep_source",
                                                                     "keep_both_rename_source", "cancel"};

inline constexpr double FOLDER_SIMILARITY_THRESHOLD = 0.62;
inline constexpr std::size_t MAX_SIMILAR_FOLDERS = 3;
inline constexpr std::size_t FOLDER_BUCKET_LENGTH = 3;

inline constexpr const char* MERGE_MANIFEST_NAME = "merge_manifest.json";
inline constexpr const char* MERGE_RECOVERY_PREFIX = "folder_merge_";
inline constexpr const char* MERGE_SOURCE_OUTCOME = "Removed only after verified recovery and destination copies";
inline constexpr const char* UNDO_SUMMARY =
    "Restore the complete original source folder, remove only unchanged files created by the merge, "
    "and restore replaced destination files from recovery.";

// One file of the source folder in a merge plan.
struct MergeFileRecord {
    std::string relative_path;  // below the source folder, native separators
    fs::path source_path;
    fs::path destination_path;
    std::int64_t size_bytes = 0;
    std::int64_t source_modified_at = 0;  // nanoseconds
    std::string conflict = "none";        // "none", "identical" or "different"
    std::string action = "copy";          // "copy", a decision, or "" when unresolved
    fs::path result_path;
    std::optional<std::int64_t> destination_modified_at;  // conflicts only (nanoseconds)
    std::optional<std::int64_t> destination_size;         // conflicts only
    bool operator==(const MergeFileRecord&) const = default;
};
void to_json(Json& json, const MergeFileRecord& record);

struct MergePlan {
    fs::path source_path;       // resolved
    fs::path destination_path;  // resolved
    std::string source_name;
    std::string destination_name;
    std::int64_t file_count = 0;
    std::int64_t total_bytes = 0;
    std::int64_t conflict_count = 0;
    std::int64_t unresolved_count = 0;
    std::vector<MergeFileRecord> files;
    std::map<std::string, std::string> decisions;  // relative path to decision, as received
    std::string recovery_root;                     // the "recovery_path" setting
    bool operator==(const MergePlan&) const = default;
};
// The plan's 13 members in their fixed order (api_calls 0, source_outcome the fixed text).
void to_json(Json& json, const MergePlan& plan);

struct ReplacedFile {
    fs::path destination;
    fs::path backup;
    bool operator==(const ReplacedFile&) const = default;
};

// What a file looked like when an undo was planned (type, size and nanosecond time).
struct FileState {
    bool regular = false;
    std::int64_t size = 0;
    std::int64_t modified_ns = 0;
    bool operator==(const FileState&) const = default;
};

struct UndoPlan {
    fs::path manifest_path;  // resolved
    std::string operation_id;
    fs::path source_path;
    fs::path destination_path;
    fs::path source_backup;
    Json file_count = 0;  // as the record holds it
    std::vector<fs::path> created_paths;
    std::vector<ReplacedFile> replaced_paths;
    std::vector<std::string> blockers;
    bool can_undo = false;
    // The created and replaced destination files as the plan saw them; the undo refuses when
    // one of them differs (it would otherwise delete or overwrite a later change).
    std::map<std::string, FileState> observed;
    bool operator==(const UndoPlan&) const = default;
};
// manifest_path, operation_id, source_path, destination_path, source_backup, file_count,
// created_paths, replaced_paths, blockers, can_undo, api_calls, summary.
void to_json(Json& json, const UndoPlan& plan);

// The similar-name suggestions over one set of customer folder names.
struct FolderSuggestions {
    std::vector<std::string> names;                 // in inventory order (case-folded name, then name)
    std::vector<std::vector<std::size_t>> similar;  // per name: up to three other names (indexes), best first
    std::size_t similarity_count = 0;               // distinct pair keys over all the lists
};

// Compares each name with the others of its bucket; `names` in any order.
FolderSuggestions suggest_similar_folders(const std::vector<std::string>& names,
                                          const std::set<std::string>& ignored_pair_keys);

// The suggestions of the last folder names and ignored pairs asked for. They depend on
// nothing else, so a request whose names and pairs are those of the last one gets the same
// suggestions without comparing again; any change to the folders or the pairs computes them
// afresh. Safe to share between threads: a hit only compares the names with the kept ones,
// and a computation runs once while the others that need it wait for its result.
class FolderSuggestionCache {
public:
    // `names` in any order (a folder listing's own order is enough).
    std::shared_ptr<const FolderSuggestions> get(const std::vector<std::string>& names,
                                                 const std::set<std::string>& ignored_pair_keys);
    // How often get() had to compare the folders (for tests and benchmarks).
    std::size_t computations() const;

private:
    struct Kept {
        std::vector<std::string> listed;  // the names as they were handed in
        std::vector<std::string> sorted;  // the same in byte order
        std::set<std::string> ignored;
        std::shared_ptr<const FolderSuggestions> suggestions;
    };
    std::shared_ptr<const Kept> kept() const;

    mutable std::mutex mutex_;   // guards kept_ and computations_
    std::mutex computing_;       // held while the folders are compared
    std::shared_ptr<const Kept> kept_;
    std::size_t computations_ = 0;
};

// The names of the folders directly in `root` that are not links, in byte order; empty when
// the folder cannot be listed or `root` is empty.
std::vector<std::string> plain_customer_folders(const std::string& root);

// The customer folders of "sorted_path" with up to three similar names each:
// {items, count, root, similarity_count, ignored_count}. With a cache, unchanged folder
// names and pairs reuse the suggestions it holds.
Json list_customer_folders(const SettingsMap& settings, const std::set<std::string>& ignored_pair_keys = {},
                           FolderSuggestionCache* cache = nullptr);

// The inventory's similarity_count alone (what the dashboard shows) for the folder names
// plain_customer_folders gives, without the items.
std::size_t folder_similarity_count(const std::vector<std::string>& names,
                                    const std::set<std::string>& ignored_pair_keys,
                                    FolderSuggestionCache* cache = nullptr);

// Plans the merge of `source` into `destination` (both direct customer folders of the archive).
MergePlan preview_folder_merge(const SettingsMap& settings, const fs::path& source, const fs::path& destination,
                               const std::map<std::string, std::string>& decisions = {});

// Carries out a plan; gives the recovery record written to merge_manifest.json plus `manifest_path`.
Json execute_folder_merge(const MergePlan& plan);

// The merge recovery records of "recovery_path", newest first: {items, count}.
Json list_merge_recoveries(const SettingsMap& settings);

UndoPlan preview_undo_folder_merge(const SettingsMap& settings, const fs::path& manifest_path);

// Carries out an undo plan; gives the plan plus undo_completed_at, source_restored and
// recovery_retained.
Json execute_undo_folder_merge(const UndoPlan& plan);

}  // namespace ravlo
