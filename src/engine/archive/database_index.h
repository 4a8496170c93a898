#pragma once
// Store operations about the archive: the search index (archive_documents and its
// "archive" state row), the filing records of Attention and follow-up filings, the
// checksums of already filed sources derived from them, and the folder pairs that a
// user told the system not to flag as similar.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/store/database.h"
#include "engine/archive/visibility.h"

namespace ravlo {

// One row of the search index, with every column.
struct ArchiveIndexRow {
    std::int64_t id = 0;
    std::string path;
    std::string filename;
    std::string customer;
    std::string year;
    std::string month;
    std::string job_number;
    std::string invoice_number;
    std::string document_type;
    std::int64_t size_bytes = 0;
    std::string modified_at;
    std::int64_t accessible = 1;
    std::string indexed_at;
    bool operator==(const ArchiveIndexRow&) const = default;
};
void to_json(nlohmann::ordered_json& json, const ArchiveIndexRow& row);

struct ArchiveIndexStatus {
    std::optional<std::string> completed_at;
    std::int64_t item_count = 0;
    std::optional<std::string> error;
    bool operator==(const ArchiveIndexStatus&) const = default;
};
void to_json(nlohmann::ordered_json& json, const ArchiveIndexStatus& status);

// Where a filed source went.
struct FiledChecksum {
    std::string destination_path;
    std::string completed_at;
    bool operator==(const FiledChecksum&) const = default;
};

struct FolderPair {
    std::string folder_a;
    std::string folder_b;
};

inline constexpr const char* INVALID_FOLDER_PAIR = "Choose a valid folder similarity pair";

// The key of a folder pair: both names case-folded, sorted, joined by one NUL character.
std::string similarity_pair_key(std::string_view folder_a, std::string_view folder_b);

// Stores one completed filing (the filing result record as a JSON object), then
// refreshes the index for its target, destination and archived-Set destination; a
// failed refresh is audited ("archive" / "Update Search Index" / "failed") and does not
// fail the filing. Returns {id, username, every member of the result}.
nlohmann::ordered_json record_attention_resolution(const Database& database, std::string_view username,
                                                   const nlohmann::ordered_json& result);

// Checksum of every filed waiting or follow-up source, newest filing first wins.
std::map<std::string, FiledChecksum> completed_follow_up_checksums(const Database& database);

std::set<std::string> folder_similarity_ignores(const Database& database);

// Stores the pairs not stored yet; returns how many were newly stored. Throws
// InputError INVALID_FOLDER_PAIR (storing nothing) for an empty name or a pair of one
// folder.
int ignore_folder_similarities(const Database& database, const std::vector<FolderPair>& pairs,
                               std::string_view username);

// Replaces the index with the records of a full scan. With a scan start time, rows
// written after it (by a path refresh during the scan) are kept and win over the scan.
void replace_archive_index(const Database& database, const std::vector<ArchiveRecord>& records,
                           const std::optional<std::string>& scan_started_at = std::nullopt);

ArchiveIndexStatus archive_index_status(const Database& database);

// Rows matching every one of the first 12 words (SQLite LIKE, ASCII case-insensitive),
// newest first; supplementary rows beside a fetched archived Set are dropped. No limit
// when limit is nullopt.
std::vector<ArchiveIndexRow> search_archive(const Database& database, std::string_view text,
                                            std::optional<std::size_t> limit = 500);

// The parts of the indexed search that the host's in-memory search structure
// (archive_search_cache.h) shares with search_archive.

// The search words of a text: split at white space, at most the first 12.
std::vector<std::string> archive_search_terms(std::string_view text);
// True when a word holds a LIKE wildcard ("%" or "_").
bool has_like_wildcards(const std::vector<std::string>& terms);
// Drops every row that is not an archived Set and lies in a folder holding one of the
// given rows that is; the order stays.
void drop_supplements_beside_archived_sets(std::vector<ArchiveIndexRow>& rows);
// The rows with the given ids, in the order given; an id without a row (or given a second
// time) is left out.
std::vector<ArchiveIndexRow> archive_index_rows(Connection& connection, const std::vector<std::int64_t>& ids);
// A text that changes whenever a row of the index is written or removed (every writer
// of the index counts its changes in the "archive_changes" state row).
std::string archive_index_generation(Connection& connection);

// Refreshes the index rows of the given PDFs below "sorted_path" (in whatever form the
// caller names them); a missing file loses its row. Nothing happens without the
// "sorted_path" setting.
void update_archive_paths(const Database& database, const std::vector<std::filesystem::path>& paths);

}  // namespace ravlo
