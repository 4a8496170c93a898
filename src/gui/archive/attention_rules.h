#pragma once
// The rules of the Attention / Review and Add Follow-up pages that need no widget: when
// filing may be completed and which button is the next step, the texts made from host
// records, the order of the source list, and which local files belong to the archive.
#include <filesystem>
#include <string>
#include <vector>

#include "support/json_text.h"

namespace ravlo::gui {

struct FilingInputs {
    bool follow_up = false;  // the Add Follow-up page
    bool has_source = false;
    bool has_target = false;
    std::string action;  // "supplementary" or "append"
    std::string folder;  // the Folder box as typed
    std::string filename;
    std::string search;  // the search box as typed
    bool operator==(const FilingInputs&) const = default;
};

struct FilingReadiness {
    bool ready = false;           // "Complete Filing" enabled and the next step
    bool search_next = false;     // "Search" is the next step
    bool folder_next = false;     // "Browse / Create Folder" is the next step
    bool browse_pdf_next = false; // "Browse for PDF" is the next step (follow-up page)
    std::string plan_text;
    bool operator==(const FilingReadiness&) const = default;
};

FilingReadiness filing_readiness(const FilingInputs& inputs);

// "Selected: {customer}  |  Job {job}  |  Invoice {invoice}" with "Archived Set" and "-" for
// absent, null or empty values.
std::string target_label_text(const Json& target);
// The Set's file name without its last extension, then "_Documents".
std::string folder_suggestion(const Json& target);
// The "Date" cell: month and year joined by one blank, empty parts left out.
std::string target_date_text(const Json& target);
// The success text of a filing reply.
std::string filing_success_text(const Json& reply);
// The text of an upload that the host recognised as filed before.
std::string already_filed_text(const Json& reply);

// The source list as the page shows it: on the follow-up page the imported record first
// (listed copies of it dropped), then only the "Ready" items.
std::vector<Json> shown_sources(const Json& items, const Json& imported, bool follow_up);

// The folders of the archive named in an archive-paths reply (every *_path member and
// archive_root that is a folder path), as this computer would see them.
std::vector<std::filesystem::path> archive_folders(const Json& paths_reply);

}  // namespace ravlo::gui
