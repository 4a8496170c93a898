#pragma once
// The rules of the Folder Merging page that need no widget: which rows the folder table
// shows, the decisions a conflict may take, when a merge may run, and the page's texts.
// Names are compared with the same full case folding the host uses for its pair keys.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/archive/database_index.h"
#include "support/text.h"

namespace ravlo::gui {

// One row of the folder table: a folder record as the host sent it and, for a pair row, the
// similar folder's name ("" for a folder shown alone).
struct FolderRow {
    Json folder;
    std::string similar;
    bool is_pair() const { return !similar.empty(); }
    // The pair an Ignore tick sends: {folder_a: the folder's name, folder_b: the similar name}.
    FolderPair pair() const;
};

// The rows for a listing's items, the filter text and the "only similar names" tick:
// first one row per distinct pair (by the sorted, case-folded pair of names, in list order)
// whose "name similar" text holds every term; then, with the tick off, every folder in no
// pair at all (also not in a pair the terms left out) whose name holds every term.
std::vector<FolderRow> filter_folder_rows(const Json& items, std::string_view filter_text, bool only_similar);

// The decisions of a conflicting file, in the order the chooser lists them.
struct ActionLabel {
    const char* value;
    const char* label;
};
inline constexpr ActionLabel ACTION_LABELS[] = {
    {"", "Choose what Ravlo should do"},
    {"keep_destination", "Keep destination; source stays in recovery"},
    {"keep_source", "Use source; destination stays in recovery"},
    {"keep_both_rename_source", "Keep both; rename incoming source file"},
    {"cancel", "Cancel the merge"},
};
// The chooser's entry for a file's planned action: its index, or 0 when it is none of them.
int action_index(std::string_view action);

// "No conflict", "Exact duplicate", "Same path, different contents", or the value itself.
std::string finding_text(std::string_view conflict);

// A plan may be merged when it is held and every decision is made and none is "cancel".
bool merge_ready(bool plan_held, const std::vector<std::string>& decisions);

// Preview Merge may run when both choices name listed folders and differ.
bool preview_ready(const std::string& source_path, const std::string& destination_path, const Json& items);

// Texts.
std::string folders_summary(const Json& listing);
std::string ignored_summary(const Json& reply);
// The information under a chooser: the folder's similar names and path, or "Choose a folder".
std::string folder_information(const Json* folder);
std::string plan_summary(const Json& plan);
std::string final_merge_question(const Json& final_plan);
std::string merge_complete_text(const Json& result);

}  // namespace ravlo::gui
