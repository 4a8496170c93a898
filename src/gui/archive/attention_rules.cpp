/*
 * Plain functions over host records and typed input, with no widgets and no state kept between
 * calls. filing_readiness turns what the user has chosen into one verdict, whether filing can be
 * completed and which button comes next, while the text functions build labels and messages from a
 * record's members. The text functions and the source list read members through text_or, so an
 * absent, null or empty member becomes a fallback instead of an error. shown_sources and
 * archive_folders reduce a host reply to the entries a page needs, keeping the reply's order.
 */
#include "gui/archive/attention_rules.h"

#include "support/files.h"
#include "support/text.h"

namespace ravlo::gui {

namespace {

// A member's text; absent, null and "" give the fallback.
std::string text_or(const Json& record, const char* key, const std::string& fallback) {
    if (!record.is_object()) return fallback;
    auto it = record.find(key);
    if (it == record.end() || it->is_null()) return fallback;
    std::string text = as_text(*it);
    return text.empty() ? fallback : text;
}

}  // namespace

// At most one of ready, search_next, folder_next and browse_pdf_next comes out true: the first
// three need a source, the last needs its absence, and a typed search decides between the middle
// two.
FilingReadiness filing_readiness(const FilingInputs& inputs) {
    FilingReadiness result;
    const std::string folder = trim(inputs.folder);
    if (inputs.has_source) {
        if (inputs.action == "append") {
            // Appending writes into the chosen Set, so folder and filename play no part. An action
            // other than the two named here leaves ready false.
            result.ready = inputs.has_target;
        } else if (inputs.action == "supplementary") {
            // A relative folder needs a target Set as well. For example, "Extras" with no target
            // is not ready, while an absolute archive path is enough without one. Blank-only input
            // counts as empty because both boxes are trimmed.
            result.ready = !folder.empty() && !trim(inputs.filename).empty() &&
                           (inputs.has_target || is_absolute_archive_path(folder));
        }
    }
    const bool searching = !trim(inputs.search).empty();
    result.search_next = inputs.has_source && !result.ready && searching;
    result.folder_next = inputs.has_source && !result.ready && inputs.action == "supplementary" && !searching;
    result.browse_pdf_next = inputs.follow_up && !inputs.has_source;
    result.plan_text = result.ready ? "Ready — Complete Filing will check and file this PDF."
                                    : "Choose the source PDF and its filing destination.";
    return result;
}

std::string target_label_text(const Json& target) {
    return "Selected: " + text_or(target, "customer", "Archived Set") + "  |  Job " + text_or(target, "job_number", "-") +
           "  |  Invoice " + text_or(target, "invoice_number", "-");
}

std::string folder_suggestion(const Json& target) {
    // Only the last extension goes: "scan.v2.pdf" gives "scan.v2_Documents". A name whose only dot
    // comes first, such as ".pdf", is kept whole, since cutting there would leave an empty stem.
    const std::string name = text_or(target, "filename", "Archived Set.pdf");
    const auto dot = name.rfind('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    return stem + "_Documents";
}

std::string target_date_text(const Json& target) {
    std::vector<std::string> parts;
    for (const char* key : {"month", "year"}) {
        std::string part = text_or(target, key, "");
        if (!part.empty()) parts.push_back(std::move(part));
    }
    return join(parts, " ");
}

std::string filing_success_text(const Json& reply) {
    // Starts with its own line break so that, when no Set was moved, the empty string adds nothing
    // and Recovery still follows after one blank line.
    std::string archived_line;
    if (reply.is_object() && truthy(reply.value("move_archived_set", Json(false))))
        archived_line = "\nArchived Set: " + text_or(reply, "archived_set_destination", "");
    return "Filed successfully.\n\nDestination: " + text_or(reply, "destination_path", "") + "\n" + archived_line +
           "\nRecovery: " + text_or(reply, "recovery_folder", "");
}

std::string already_filed_text(const Json& reply) {
    std::string note;
    // Tested before the removal flag, so an original kept on purpose is not reported as a failed
    // removal. An absent original_file_removed counts as removed and adds no note.
    if (reply.is_object() && truthy(reply.value("original_kept_in_archive", Json(false))))
        note = "\n\nThe original stays where it is, inside the archive folders:\n" + text_or(reply, "original_path", "");
    else if (reply.is_object() && !truthy(reply.value("original_file_removed", Json(true))))
        note = "\n\nThe original could not be removed:\n" + text_or(reply, "original_removal_error", "");
    return "This exact PDF has already been filed and will not be added again.\n\nDestination: " +
           text_or(reply, "destination_path", "") + note;
}

std::vector<Json> shown_sources(const Json& items, const Json& imported, bool follow_up) {
    std::vector<Json> result;
    // An empty object counts as no import, just like null.
    const bool has_import = follow_up && imported.is_object() && !imported.empty();
    const std::string imported_path = has_import ? text_or(imported, "path", "") : "";
    if (has_import) result.push_back(imported);
    if (items.is_array()) {
        for (const Json& item : items) {
            if (has_import && text_or(item, "path", "") == imported_path) continue;
            result.push_back(item);
        }
    }
    if (follow_up) {
        // Runs after the import was added, so the imported record is dropped too unless its status
        // is "Ready".
        std::erase_if(result, [](const Json& item) { return text_or(item, "status", "") != "Ready"; });
    }
    return result;
}

std::vector<std::filesystem::path> archive_folders(const Json& paths_reply) {
    std::vector<std::filesystem::path> folders;
    if (!paths_reply.is_object()) return folders;
    for (const auto& [key, value] : paths_reply.items()) {
        if (!value.is_string() || value.get<std::string>().empty()) continue;
        // archive_root is named separately because it lacks the "_path" ending that selects the
        // other members.
        if (key == "archive_root" || key.ends_with("_path")) folders.emplace_back(value.get<std::string>());
    }
    return folders;
}

}  // namespace ravlo::gui
