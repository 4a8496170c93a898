#pragma once
// Manual split of an Attention Bundle: a person says after which pages a Set ends and
// which pages belong to no Set. The plan (preview_manual_split) changes nothing; the
// execution (execute_manual_split) writes one PDF per Set into the Waiting folder with
// its manual-set marker beside it, one PDF per run of skipped pages into Attention, a
// verified recovery copy of the Bundle under "manual_splits", and only then removes the
// Bundle. When any step fails, everything written so far (except the recovery copy) is
// removed again, newest first, and the Bundle stays where it was.
//
// Order of the file steps of one Set: the PDF is cut into a private temporary folder,
// its marker is put beside the destination, then the PDF is copied in with verification
// (hidden in-progress name, size and SHA-256 compared, no-replace rename). A Set PDF is
// therefore never visible in the Waiting folder without its marker.
//
// Fault points (support/files.h): "manual_split.count <path>" (planning, before the pages
// are counted), "manual_split.recovery_copy <path>",
// "manual_split.cut <path>", "manual_split.marker <path>", "manual_split.set <path>",
// "manual_split.skipped <path>", "manual_split.remove_source <path>",
// "manual_split.flush_attention <folder>" (after the removal; its failure is ignored),
// besides those of verified_copy and rename_no_replace.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/text.h"

namespace ravlo {

inline constexpr const char* MANUAL_SPLITS_FOLDER = "manual_splits";
inline constexpr const char* MANUAL_SPLIT_TEMP_PREFIX = "ravlo_manual_split_";

// One Set of the plan: its range between dividers (skipped pages included) and the
// pages of that range that are not skipped.
struct ManualSplitSet {
    int set_number = 0;
    int start_page = 0;
    int end_page = 0;
    std::vector<int> pages;
    int page_count = 0;
    std::string suggested_filename;  // "<stem>__Set01.pdf"
    bool operator==(const ManualSplitSet&) const = default;
};

// One run of consecutive skipped pages.
struct SkippedPageGroup {
    int group_number = 0;
    int start_page = 0;
    int end_page = 0;
    std::vector<int> pages;
    int page_count = 0;
    std::string suggested_filename;  // "<stem>__Skipped01.pdf"
    bool operator==(const SkippedPageGroup&) const = default;
};

struct ManualSplitPlan {
    std::string source_path;                 // the Attention Bundle, links resolved
    std::int64_t source_modified_at = 0;     // nanoseconds
    std::string source_checksum;             // SHA-256, lower-case hex
    int page_count = 0;
    std::vector<int> dividers_after;         // sorted, each once
    std::vector<int> skipped_pages;          // sorted, each once
    std::vector<SkippedPageGroup> skipped_groups;
    std::vector<ManualSplitSet> sets;
    std::string attention_root;              // setting attention_path
    std::string waiting_root;                // setting scanned_path
    std::string recovery_root;               // recovery_path joined with "manual_splits"
    std::string summary;
    std::string production_changes = "No archived PDF will be overwritten.";
    bool operator==(const ManualSplitPlan&) const = default;
};

struct ManualSplitResult {
    ManualSplitPlan plan;
    std::string operation_id;        // local "%Y%m%d%H%M%S", "-", 8 hex digits
    std::string recovery_folder;     // recovery_root / operation_id
    std::string recovery_path;       // recovery_folder / the Bundle's name
    std::vector<std::string> created_sets;
    int created_count = 0;
    std::vector<std::string> created_skipped;
    int skipped_count = 0;
    bool source_removed = false;
    bool operator==(const ManualSplitResult&) const = default;
};

// JSON forms: the plan's keys in table order; the result is every key of its plan
// followed by its own.
void to_json(Json& json, const ManualSplitSet& value);
void to_json(Json& json, const SkippedPageGroup& value);
void to_json(Json& json, const ManualSplitPlan& value);
void to_json(Json& json, const ManualSplitResult& value);

// Plans the split of `source` (a PDF inside attention_path) after the given dividers,
// leaving out the given skipped pages. Both lists must be JSON arrays of integers (null
// counts as an empty list). Changes nothing. Refusals are InputError with the user's
// text; an unreadable, encrypted or damaged PDF is an InputError naming the file.
ManualSplitPlan preview_manual_split(const std::map<std::string, std::string>& settings,
                                     const std::string& source, const Json& dividers_after,
                                     const Json& skipped_pages = Json());

// Carries out a plan. Fails with InputError when the Bundle changed since the plan, or
// with the error of the failing file step after the rollback.
ManualSplitResult execute_manual_split(const ManualSplitPlan& plan);

}  // namespace ravlo
