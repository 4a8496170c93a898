#pragma once
// Attention and follow-up filing: the Attention list, the follow-up intake folder and its
// listing, the guarded deletion of one Attention PDF, and the filing of one PDF (from
// Attention, from Waiting or from the follow-up intake) into the archive.
//
// Filing is a preview that builds a plan and writes nothing, and an execution that
// carries the plan out:
//  - "append" joins the source's pages before or after an archived Set's pages and
//    replaces the Set in place;
//  - "supplementary" stores the source as its own PDF in an archive folder, normally a
//    new folder beside the Set into which the Set itself moves.
// Before anything is written the execution checks that the source and the Set are as
// the plan saw them (size, modification time in nanoseconds, SHA-256) and that no destination
// has appeared. It then makes a new recovery folder with verified copies (SHA-256) of
// the source and of every Set it will replace or move, and only then puts the new files
// in place through hidden temporaries and no-replace renames (the joined Set alone
// replaces its old file, by an atomic rename). Originals are deleted last. Nothing is
// undone after a failure: the recovery folder keeps its copies, temporaries are removed,
// and a file is at worst in two places, never missing.
//
// The functions keep no state, take no locks and touch no database; the routes hold the
// file-operation lock and the archive lock file around delete_attention and
// execute_resolution.
//
// Fault points (support/files.h), besides those of verified_copy and rename_no_replace:
// "attention.delete <path>", "attention.recovery_folder <path>",
// "attention.destination_folder <path>", "attention.merge <temporary>",
// "attention.merge_verify <temporary>" (the joined file is complete at that moment),
// "attention.replace_set <set>", "attention.remove_source <path>",
// "attention.remove_old_set <path>", "attention.remove_duplicate <path>".
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/profiles/processing_profiles.h"
#include "support/text.h"

namespace ravlo {

inline constexpr const char* FOLLOW_UP_INTAKE_FOLDER = "follow_up_intake";
inline constexpr const char* DEFAULT_RECOVERY_FOLDER = "Ravlo Recovery";
inline constexpr const char* ATTENTION_REASON = "Needs manual filing";
inline constexpr const char* FOLLOW_UP_READY = "Ready";

inline constexpr const char* SOURCE_AREA_ATTENTION = "attention";
inline constexpr const char* SOURCE_AREA_WAITING = "waiting";
inline constexpr const char* SOURCE_AREA_FOLLOW_UP = "follow_up";
inline constexpr const char* ACTION_APPEND = "append";
inline constexpr const char* ACTION_SUPPLEMENTARY = "supplementary";
inline constexpr const char* PAGE_ORDER_AFTER = "after";
inline constexpr const char* PAGE_ORDER_BEFORE = "before";

// Refused in user-entered folder and file names (control characters are refused too).
inline constexpr std::string_view INVALID_NAME_CHARACTERS = "<>:\"/\\|?*";
inline constexpr std::size_t MAX_NAME_LENGTH = 150;  // code points
inline constexpr const char* FOLDER_NAME_LABEL = "supplementary folder name";
inline constexpr const char* FILENAME_LABEL = "supplementary filename";

// Messages.
inline constexpr const char* DELETE_OUTSIDE_ATTENTION = "Choose a PDF inside the configured Attention folder";
inline constexpr const char* DELETE_CHANGED = "The Attention PDF changed; select and preview it again";
inline constexpr const char* INVALID_SOURCE_AREA = "Choose a valid filing source";
inline constexpr const char* INVALID_PAGE_ORDER = "Choose a valid page order";
inline constexpr const char* SET_REQUIRED = "Choose an existing archived Set PDF";
inline constexpr const char* FOLDER_NOT_IN_ARCHIVE = "Choose a supplementary folder inside the archive";
inline constexpr const char* FOLDER_OUTSIDE_ARCHIVE = "The supplementary folder must stay inside the archive";
inline constexpr const char* RECOVERY_ROOT_UNSET = "The recovery folder is not configured";
inline constexpr const char* SOURCE_CHANGED = "The Attention PDF changed after the preview; preview it again";
inline constexpr const char* SET_CHANGED = "The archived Set changed after the preview; preview it again";
inline constexpr const char* DESTINATION_APPEARED = "A destination PDF appeared after the preview; preview it again";
inline constexpr const char* RECOVERY_COPY_FAILED = "Recovery-copy verification failed";
inline constexpr const char* SUPPLEMENTARY_COPY_FAILED = "Supplementary-copy verification failed";
inline constexpr const char* SET_MOVE_FAILED = "Archived Set move verification failed";
inline constexpr const char* MERGED_PAGES_FAILED = "Merged PDF page verification failed";

// ---- Records ---------------------------------------------------------------------------

// One PDF offered for follow-up filing: an intake PDF (with sha256 and duplicate_paths)
// or a ready Waiting PDF (without them).
struct FollowUpSource {
    std::string path;
    std::string filename;
    std::int64_t size_bytes = 0;
    std::optional<std::string> sha256;
    std::string modified_at;
    std::string status = FOLLOW_UP_READY;
    std::string source_area = SOURCE_AREA_FOLLOW_UP;
    std::optional<std::vector<std::string>> duplicate_paths;
    bool operator==(const FollowUpSource&) const = default;
};

struct AttentionItem {
    std::string path;
    std::string filename;
    std::int64_t size_bytes = 0;
    std::string modified_at;
    std::string reason = ATTENTION_REASON;
    bool operator==(const AttentionItem&) const = default;
};

struct AttentionDeletion {
    std::string path;
    std::string filename;
    std::string sha256;
    std::int64_t size_bytes = 0;
    bool operator==(const AttentionDeletion&) const = default;
};

// A filing plan. The members after `originals_preserved` depend on the action: an append
// plan writes destination_path, page_order, summary and conflict; a supplementary plan
// writes folder_name, filename, destination_path, move_archived_set,
// archived_set_destination, page_order (null), summary and conflict.
struct FilingPlan {
    std::string action;
    std::string source_area;
    std::string source_path;
    std::int64_t source_size = 0;
    std::int64_t source_modified_at = 0;  // nanoseconds
    std::string target_path;              // "" when no valid Set was given
    std::optional<std::int64_t> target_size;
    std::optional<std::int64_t> target_modified_at;
    std::string recovery_root;
    bool production_overwrite = false;
    bool originals_preserved = true;
    std::string folder_name;
    std::string filename;
    std::string destination_path;
    bool move_archived_set = false;
    std::string archived_set_destination;
    std::optional<std::string> page_order;
    std::string summary;
    std::string conflict;
    // Set by the follow-up routes: the source item's duplicate_paths.
    std::optional<std::vector<std::string>> duplicate_intake_paths;
    // SHA-256 of the source and of the Set ("" without one) as the plan saw them, so that
    // the execution also notices a rewrite that kept size and time. Not in the JSON form.
    std::string source_sha256;
    std::string target_sha256;
    bool operator==(const FilingPlan&) const = default;
};

struct FilingResult {
    FilingPlan plan;
    std::string operation_id;  // 32 lower-case hex digits (random UUID)
    std::string completed_at;
    std::string source_checksum;
    std::string target_original_checksum;
    std::string recovery_folder;
    std::string source_backup;
    std::string target_backup;
    std::optional<int> pages_added;
    bool source_removed_from_attention = false;
    bool source_removed_from_waiting = false;
    bool source_removed_from_follow_up_intake = false;
    bool destination_exists = false;
    std::vector<std::string> duplicate_intake_removed;
    std::vector<std::string> duplicate_intake_errors;
    bool operator==(const FilingResult&) const = default;
};

// JSON forms in the documented key order; a filing result is every key of its plan
// followed by its own (the resolution log stores it whole).
void to_json(Json& json, const FollowUpSource& item);
void to_json(Json& json, const AttentionItem& item);
void to_json(Json& json, const AttentionDeletion& record);
void to_json(Json& json, const FilingPlan& plan);
void to_json(Json& json, const FilingResult& result);

// ---- Helpers ---------------------------------------------------------------------------

// A name ending in ".pdf" in any letter case.
bool has_pdf_extension(std::string_view name);
// A regular file (links followed) whose name ends in ".pdf" in any case.
bool is_pdf_file(const std::filesystem::path& path);

// The recovery root: recovery_path, else "Ravlo Recovery" inside archive_root. For a
// filing plan (for_plan true) a missing archive_root key stands for the parent folder of
// sorted_path. nullopt when none of them names a folder.
std::optional<std::filesystem::path> recovery_root(const TextMap& settings, bool for_plan = false);

// Trims white space at both ends, then trailing dots and spaces. Refuses (InputError)
// an empty result with "Enter a {label}", and one longer than `limit` code points or
// holding a character of INVALID_NAME_CHARACTERS or a control character with
// "The {label} contains invalid Windows filename characters".
std::string clean_name(std::string_view value, std::string_view label, std::size_t limit = MAX_NAME_LENGTH);

// "Attention" for the area "attention", "follow-up" for the others.
std::string source_label(std::string_view source_area);

// ---- Operations ------------------------------------------------------------------------

// The intake folder inside the recovery root (not created). InputError
// RECOVERY_ROOT_UNSET when no recovery root is configured.
std::filesystem::path follow_up_intake_path(const TextMap& settings);

// The intake PDFs, one item per content (later copies go to duplicate_paths), with the
// ready Waiting PDFs first when include_waiting; sorted by case-folded file name.
// Never fails: unreadable folders give no items, unreadable files are skipped.
std::vector<FollowUpSource> list_follow_up_sources(const TextMap& settings, bool include_waiting = false);

// Every PDF in attention_path and its sub-folders, sorted by case-folded file name.
std::vector<AttentionItem> list_attention(const TextMap& settings);

// Deletes one Attention PDF when it is still as listed (UTC time text and size).
AttentionDeletion delete_attention(const TextMap& settings, std::string_view source_path,
                                   std::string_view modified_at, std::int64_t size_bytes);

// Builds a filing plan; writes nothing. Refusals are InputError with the user's text.
FilingPlan preview_resolution(const TextMap& settings, std::string_view source_path,
                              std::string_view target_path, std::string_view action,
                              std::string_view folder_name = "", std::string_view filename = "",
                              std::string_view page_order = PAGE_ORDER_AFTER,
                              std::string_view source_area = SOURCE_AREA_ATTENTION);

// Carries a plan out. A change since the plan is refused (InputError) before anything is
// written; a failed file step raises its RuntimeFailure and leaves what is described above.
FilingResult execute_resolution(const FilingPlan& plan);

}  // namespace ravlo
