/*
 * Turns the host's Json records into the page's wording and its yes/no decisions, keeping no state
 * and touching no widget. The local helpers flag, list_size and member check for an object and its
 * key before reading, so an incomplete record yields false, 0 or null instead of a failed lookup.
 * The functions that take a plan word what is about to happen, and those that take a result word
 * what has happened.
 */
#include "gui/archive/operations_rules.h"

#include "gui/archive/visibility_rules.h"
#include "gui/common/display.h"

namespace ravlo::gui {
namespace {

// The order of the tests matters: operator[] on a const Json must not be asked for a key that is
// not there, so contains() has to come first.
bool flag(const Json& record, const char* key) {
    return record.is_object() && record.contains(key) && truthy(record[key]);
}

std::size_t list_size(const Json& record, const char* key) {
    return record.is_object() && record.contains(key) && record[key].is_array() ? record[key].size() : 0;
}

// The null it returns for an absent key goes on to formatters such as human_size and local_time,
// which therefore have to accept null.
Json member(const Json& record, const char* key) {
    return record.is_object() && record.contains(key) ? record[key] : Json();
}

}  // namespace

// A count sent by the host wins over the length of the list. With no count and three entries in
// "items" the text starts "Items: 3"; with neither it starts "Items: 0".
std::string quarantine_summary(const Json& listing) {
    std::string count = member_text(listing, "count");
    if (count.empty()) count = std::to_string(list_size(listing, "items"));
    return "Items: " + count + "   Size: " + human_size(member(listing, "total_size_bytes"));
}

bool is_recoverable(const Json& item) { return flag(item, "recoverable"); }

std::string recoverable_text(const Json& item) { return is_recoverable(item) ? "Yes" : "Origin not recorded"; }

// The comparison is exact, so "Waiting" alone hides the button and any other area shows it.
bool shows_restore_original(const Json& item) { return member_text(item, "original_area") != "Waiting"; }

std::string quarantine_details(const Json& item) {
    return "Current location: " + member_text(item, "path") + "\nOriginal location: " +
           member_text(item, "original_path") + "\nReason: " + member_text(item, "reason") +
           "\nRavlo user: " + member_text(item, "username") + "\nWorkstation: " + member_text(item, "workstation");
}

std::string recovery_question(const Json& plan) {
    return "Quarantined PDF:\n" + member_text(plan, "source_path") + "\n\nDestination:\n" +
           member_text(plan, "destination_path") + "\n\nConflict: " + member_text(plan, "conflict") + "\n\n" +
           member_text(plan, "summary") + "\n\nContinue?";
}

std::string recovery_done_text(const Json& result) {
    return "The PDF was recovered successfully.\n\n" + member_text(result, "destination_path");
}

// The completed undo is tested first: a merge that carries both flags reads "Already undone".
std::string undo_status_text(const Json& item) {
    if (flag(item, "undo_completed")) return "Already undone";
    if (flag(item, "recovery_available")) return "Recovery available";
    return "Recovery unavailable";
}

std::string merge_details(const Json& item) {
    const std::string status = flag(item, "undo_completed")
                                   ? "Already undone: " + local_time(member(item, "undo_completed_at"))
                                   : std::string("A safety check is required before Undo.");
    return "Original source folder:\n" + member_text(item, "source_path") + "\n\nDestination kept by the merge:\n" +
           member_text(item, "destination_path") + "\n\nFiles handled: " + member_text(item, "file_count") +
           "\nConflicts resolved: " + member_text(item, "conflict_count") +
           "\nRecovery folder: " + member_text(item, "recovery_folder") + "\nStatus: " + status;
}

bool can_start_undo(const Json& item) { return flag(item, "recovery_available") && !flag(item, "undo_completed"); }

std::string undo_blocked_text(const Json& plan) {
    std::string text = "Ravlo will not undo this merge because later archive changes could be damaged.\n\n";
    const Json blockers = member(plan, "blockers");
    std::string lines;
    if (blockers.is_array()) {
        // The line break goes before each blocker but the first, so "a" and "b" become "• a\n• b"
        // with no break at the end.
        for (const Json& blocker : blockers) lines += (lines.empty() ? "" : "\n") + ("• " + as_text(blocker));
    }
    // A plan whose blockers are absent, empty or not an array still gets a reason to show.
    return text + (lines.empty() ? std::string("Recovery checks did not pass.") : lines);
}

// The two destination counts are the lengths of the plan's path lists, and an absent list counts
// as 0; the file count is the host's own value.
std::string undo_question(const Json& plan) {
    return "Restore original source folder:\n" + member_text(plan, "source_path") +
           "\n\nSafely reverse changes in destination:\n" + member_text(plan, "destination_path") +
           "\n\nFiles in original source: " + member_text(plan, "file_count") +
           "\nCreated destination files to remove: " + std::to_string(list_size(plan, "created_paths")) +
           "\nReplaced destination files to restore: " + std::to_string(list_size(plan, "replaced_paths")) +
           "\nAI calls: 0\n\nThe recovery copy will be retained. Continue?";
}

std::string undo_done_text(const Json& result) {
    return "The original source folder was restored.\n\n" + member_text(result, "source_path") +
           "\n\nThe recovery record has been retained and the action was audited.";
}

}  // namespace ravlo::gui
