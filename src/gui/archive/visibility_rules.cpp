/*
 * Turns the host's JSON replies into the status texts, dialog questions and yes/no decisions of
 * the two pages, keeping no state between calls. Plain record members are read through member_text
 * and member_count_text, so a missing or null one becomes empty text or "0" and not an exception.
 * search_status looks into nested parts of its reply and checks their types itself before indexing
 * them.
 */
#include "gui/archive/visibility_rules.h"

#include "gui/common/display.h"

namespace ravlo::gui {

std::string waiting_summary(const Json& items) {
    std::size_t count = 0, ready = 0;
    if (items.is_array()) {
        for (const Json& item : items) {
            ++count;
            // The bool adds 1 or 0, so the Ready figure follows the same rule as a move to
            // Quarantine.
            ready += can_quarantine(item);
        }
    }
    return "Waiting: " + std::to_string(count) + "   Ready: " + std::to_string(ready) + "   Held: 0   Processing: 0";
}

bool can_quarantine(const Json& item) { return member_text(item, "status") == "Ready"; }

std::string quarantine_plan_question(const Json& plan) {
    return "Source:\n" + member_text(plan, "source_path") + "\n\nQuarantine destination:\n" +
           member_text(plan, "destination_path") + "\n\nReason: " + member_text(plan, "reason") +
           "\nConflict: " + member_text(plan, "conflict") + "\n\n" + member_text(plan, "summary") + "\n\nContinue?";
}

std::string quarantine_done_text(const Json& result) {
    return "The Bundle is protected in Quarantine.\n\n" + member_text(result, "destination_path");
}

std::optional<std::size_t> letter_jump_index(const std::vector<std::string>& names, std::string_view letter) {
    const std::string folded_letter = casefold(letter);
    // With the names Adams, baker and Brown, the letter "B" gives 1: list order decides, not the
    // better match in case.
    for (std::size_t i = 0; i < names.size(); ++i)
        if (casefold(names[i]).starts_with(folded_letter)) return i;
    return std::nullopt;
}

std::string root_status(std::size_t top_level_count) {
    return "Customer folders: " + std::to_string(top_level_count) + " | No recursive scan performed";
}

std::string entry_label(const Json& entry) {
    const std::string name = member_text(entry, "name");
    return name.empty() ? "folder" : name;
}

std::string opening_message(const Json& entry) { return "Opening " + entry_label(entry) + "..."; }

std::string folder_status(const Json& reply, const Json& entry) {
    return "Showing " + member_count_text(reply, "count") + " item(s) in " + entry_label(entry);
}

std::string search_status(const Json& reply) {
    const std::size_t count =
        reply.is_object() && reply.contains("items") && reply["items"].is_array() ? reply["items"].size() : 0;
    // A reply without an index leaves an empty object here, which gives "0" PDFs below.
    const Json index = reply.is_object() && reply.contains("index") ? reply["index"] : Json::object();
    // A missing time stays null, and local_time_minutes turns null into EMPTY_VALUE.
    const Json completed = index.is_object() && index.contains("completed_at") ? index["completed_at"] : Json();
    return (count == 500 ? std::string("Showing first 500 results") : "Showing " + std::to_string(count) + " results") +
           "   |   Indexed: " + member_count_text(index, "item_count") + " PDFs   |   Updated: " + local_time_minutes(completed);
}

bool is_blank_search(std::string_view text) { return trim(text).empty(); }

std::string index_refreshed_status(const Json& reply) {
    return "Archive index refreshed: " + member_count_text(reply, "item_count") + " PDFs";
}

}  // namespace ravlo::gui
