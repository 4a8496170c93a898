#pragma once
// Read-only views of the archive: the waiting list, the full scan that feeds the
// search index, a live search of the sorted tree, a one-level folder listing, the
// tail of a text file, and the test whether a PDF lies inside the archive's own
// folders. They read only the path settings and write nothing.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/profiles/processing_profiles.h"

namespace ravlo {

inline constexpr const char* DOCUMENT_TYPE_ARCHIVED_SET = "Archived set";
inline constexpr const char* DOCUMENT_TYPE_SUPPLEMENTARY = "Supplementary";
inline constexpr const char* DOCUMENT_TYPE_UNAVAILABLE = "Unavailable";

inline constexpr const char* WAITING_READY = "Ready";
inline constexpr const char* WAITING_SCANNING = "Still being scanned";
inline constexpr const char* WAITING_ERROR = "Error";

// A Waiting PDF is ready once it is this old (and not empty).
inline constexpr std::chrono::seconds WAITING_READY_AGE{30};

// The archived-Set file name: "Job" <job> "_Invoice" <invoice> ".pdf", without regard
// to case; the job number ends at the first "_Invoice".
struct ArchiveName {
    std::string job_number;
    std::string invoice_number;
    bool operator==(const ArchiveName&) const = default;
};
std::optional<ArchiveName> match_archive_name(std::string_view filename);

struct WaitingEntry {
    std::string path;
    std::string filename;
    std::int64_t size_bytes = 0;
    std::optional<std::string> modified_at;
    std::string status;
    bool operator==(const WaitingEntry&) const = default;
};

struct ArchiveRecord {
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
    bool accessible = true;
    bool operator==(const ArchiveRecord&) const = default;
};

struct ArchiveListingItem {
    std::string name;
    std::string path;
    std::string type;                       // "folder" or "pdf"
    std::optional<std::int64_t> size_bytes; // PDFs only
    std::optional<std::string> modified_at; // PDFs only
    bool operator==(const ArchiveListingItem&) const = default;
};

struct ArchiveListing {
    std::string root;
    std::string directory;
    std::vector<ArchiveListingItem> items;
    bool recursive_scan = false;
    bool operator==(const ArchiveListing&) const = default;
};

void to_json(nlohmann::ordered_json& json, const WaitingEntry& entry);
void to_json(nlohmann::ordered_json& json, const ArchiveRecord& record);
void to_json(nlohmann::ordered_json& json, const ArchiveListingItem& item);
void to_json(nlohmann::ordered_json& json, const ArchiveListing& listing);  // adds "count"

// The PDFs of "scanned_path", newest first (entries without a time last).
std::vector<WaitingEntry> list_waiting(const TextMap& settings);

// Every PDF below "sorted_path", folder by folder (a folder's PDFs, then its
// sub-folders, each in case-folded name order; links are not followed). Throws
// RuntimeFailure "Archive folder is unavailable: <path>" when it is not a folder.
std::vector<ArchiveRecord> build_archive_index(const TextMap& settings);

// The archive record of a PDF at the given relative folders below the sorted root.
ArchiveRecord archive_record(const std::filesystem::path& path, const std::vector<std::string>& folders,
                             std::int64_t size_bytes, std::string modified_at);

// Records matching every one of the first 12 words of the query, newest first.
std::vector<ArchiveRecord> search_archive_live(const TextMap& settings, std::string_view query,
                                               std::size_t limit = 500);

// One level of the sorted tree. Throws InputError with "The selected folder is outside
// the configured archive", "The selected archive folder is unavailable" or "The
// selected archive folder could not be read".
ArchiveListing list_archive_directory(const TextMap& settings, std::string_view directory = "");

// The last lines of a text file (at most `lines`), split on every Unicode line break,
// undecodable bytes replaced. Empty when the file cannot be read.
std::vector<std::string> tail_text_file(const std::filesystem::path& path, std::size_t lines = 200);

// Whether the path is an existing PDF inside one of the archive folders (scanned,
// attention, sorted, quarantine, recovery). Never throws.
bool path_is_allowed(const std::filesystem::path& path, const TextMap& settings);

}  // namespace ravlo
