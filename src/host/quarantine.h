#pragma once
// Quarantine: moves a waiting Bundle out of the Waiting folder into the quarantine folder
// together with a JSON sidecar record ("<name>.pdf.ravlo.json") that says where it came
// from, why and who moved it; lists the quarantine folder; and brings a quarantined PDF back,
// either to the location its sidecar records or to Waiting.
//
// Every operation is a plain function of the settings map ("scanned_path", "attention_path",
// "sorted_path", "quarantine_path") and the disk, in preview and execute pairs. Previews
// write nothing. The execute functions check again that the file has not changed since its
// plan and that no destination has appeared, copy through a verified copy that never replaces
// a file, and remove the original only after the copy is in place. The caller runs them
// under the host's file-operation lock and the archive lock file. Refusals throw InputError,
// failed file steps RuntimeFailure; both carry the user-facing text.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/store/database_accounts.h"
#include "support/json_text.h"

namespace ravlo {

namespace fs = std::filesystem;

inline constexpr const char* QUARANTINE_SIDECAR_SUFFIX = ".ravlo.json";
inline constexpr std::size_t QUARANTINE_REASON_MAX = 500;
inline constexpr std::size_t QUARANTINE_WORKSTATION_MAX = 200;

inline constexpr const char* QUARANTINE_MOVE_SUMMARY =
    "Copy and verify the Bundle in Quarantine, then remove it from Waiting.";
inline constexpr const char* RESTORE_ORIGINAL_SUMMARY = "Restore the PDF to its recorded original location.";
inline constexpr const char* RETURN_TO_WAITING_SUMMARY = "Return the PDF to Waiting so it can be processed again.";

// The sidecar's path for a quarantined PDF: the PDF's path followed by ".ravlo.json".
fs::path quarantine_sidecar_path(const fs::path& pdf);

// The conflict text of a plan: "None" when the requested name was free, else
// "<requested name> exists; Ravlo will use <chosen name>."
std::string quarantine_conflict_text(const fs::path& requested, const fs::path& chosen);

struct QuarantineMovePlan {
    std::string action = "quarantine";
    fs::path source_path;       // resolved
    fs::path destination_path;  // resolved
    std::string reason;         // trimmed
    std::string conflict = "None";
    std::int64_t source_size = 0;
    std::int64_t source_modified_at = 0;  // nanoseconds
    std::string summary = QUARANTINE_MOVE_SUMMARY;
    bool operator==(const QuarantineMovePlan&) const = default;
};
void to_json(Json& json, const QuarantineMovePlan& plan);

// The sidecar record; its members are written in this (alphabetical) order.
struct QuarantineRecord {
    std::string checksum;
    std::string operation_id;
    std::string original_path;
    std::string quarantined_at;
    std::string reason;
    std::int64_t size_bytes = 0;
    std::string username;
    std::string workstation;
    bool operator==(const QuarantineRecord&) const = default;
};
void to_json(Json& json, const QuarantineRecord& record);
// The sidecar's file text: two-space indentation, ASCII only, no final line break.
std::string sidecar_text(const QuarantineRecord& record);

struct QuarantineMoveResult {
    QuarantineMovePlan plan;
    QuarantineRecord record;
    std::string completed_at;
    bool source_removed_from_waiting = false;
    bool destination_exists = false;
    fs::path metadata_path;
    bool operator==(const QuarantineMoveResult&) const = default;
};
// The plan's members, the eight sidecar members, completed_at, source_removed_from_waiting,
// destination_exists, metadata_path.
void to_json(Json& json, const QuarantineMoveResult& result);

struct RestorePlan {
    std::string action;       // "restore_original" or "return_to_waiting"
    fs::path source_path;     // resolved
    fs::path metadata_path;   // the sidecar
    fs::path destination_path;
    std::string recorded_original_path;
    std::string reason;
    std::string conflict = "None";
    std::int64_t source_size = 0;
    std::int64_t source_modified_at = 0;  // nanoseconds
    std::string summary;
    bool operator==(const RestorePlan&) const = default;
};
void to_json(Json& json, const RestorePlan& plan);

struct RestoreResult {
    RestorePlan plan;
    std::string operation_id;
    std::string completed_at;
    std::string checksum;
    bool source_removed_from_quarantine = false;
    bool destination_exists = false;
    bool operator==(const RestoreResult&) const = default;
};
void to_json(Json& json, const RestoreResult& result);

struct QuarantineItem {
    fs::path path;
    std::string filename;
    std::int64_t size_bytes = 0;
    std::string quarantined_at;
    std::string original_path = "Not recorded";
    std::string original_area = "Not recorded";
    std::string reason = "Existing quarantine item";
    std::string username = "Not recorded";
    std::string workstation = "Not recorded";
    bool recoverable = false;
    bool operator==(const QuarantineItem&) const = default;
};
void to_json(Json& json, const QuarantineItem& item);

struct QuarantineListing {
    std::vector<QuarantineItem> items;  // newest first
    std::int64_t count = 0;
    std::int64_t total_size_bytes = 0;
    std::optional<std::string> oldest_at;  // null when there are no items
    bool operator==(const QuarantineListing&) const = default;
};
void to_json(Json& json, const QuarantineListing& listing);

// Plans the move of a waiting Bundle (a PDF file inside "scanned_path") to the quarantine
// folder with a reason of 1 to 500 characters after trimming.
QuarantineMovePlan preview_move_to_quarantine(const SettingsMap& settings, std::string_view source_path,
                                              std::string_view reason);

// Moves the Bundle of the plan: verified copy into quarantine, sidecar beside it, then the
// Bundle removed from Waiting. `workstation` is cut to 200 characters.
QuarantineMoveResult execute_move_to_quarantine(const QuarantineMovePlan& plan, std::string_view username,
                                                std::string_view workstation);

// Plans the return of a quarantined PDF: "restore_original" to the location its sidecar
// records (inside Waiting, Attention or the archive as configured now), "return_to_waiting"
// to the Waiting folder under the quarantined file's name.
RestorePlan preview_restore(const SettingsMap& settings, std::string_view source_path, std::string_view action);

// Returns the PDF of the plan: verified copy to the destination, then the quarantined PDF
// and its sidecar removed.
RestoreResult execute_restore(const RestorePlan& plan);

// The PDFs directly in the quarantine folder with what their sidecars record.
QuarantineListing list_quarantine(const SettingsMap& settings);

}  // namespace ravlo
