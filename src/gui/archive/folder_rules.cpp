/*
 * Turns the host's folder listings, merge plans and replies into table rows, yes/no answers and
 * message texts, holding no state of its own. A listing's items go through filter_folder_rows,
 * whose rows carry their own copy of the folder record. preview_ready and merge_ready answer
 * separately for the two steps of a merge, from the chosen paths and the decisions. The text
 * functions read JSON members through shared helpers, so counts and names are worded alike across
 * the page.
 */
#include "gui/archive/folder_rules.h"

#include <algorithm>
#include <set>

#include "gui/common/display.h"

namespace ravlo::gui {
namespace {

// Terms match as substrings in any order: "smith anna" finds "anna smithson". An empty term list
// accepts everything, so a blank filter hides nothing. The caller must fold both sides first, as
// the search itself is case-sensitive.
bool holds_every_term(const std::string& folded, const std::vector<std::string>& terms) {
    return std::all_of(terms.begin(), terms.end(),
                       [&](const std::string& term) { return folded.find(term) != std::string::npos; });
}

// A record without a "similar" array simply has no similar names. Empty names are dropped because
// FolderRow reads an empty similar name as a folder shown alone.
std::vector<std::string> similar_names(const Json& folder) {
    std::vector<std::string> names;
    if (!folder.is_object()) return names;
    const auto similar = folder.find("similar");
    if (similar == folder.end() || !similar->is_array()) return names;
    for (const Json& name : *similar)
        if (name.is_string() && !name.get_ref<const std::string&>().empty()) names.push_back(name.get<std::string>());
    return names;
}

}  // namespace

FolderPair FolderRow::pair() const { return {member_text(folder, "name"), similar}; }

std::vector<FolderRow> filter_folder_rows(const Json& items, std::string_view filter_text, bool only_similar) {
    std::vector<FolderRow> rows;
    if (!items.is_array()) return rows;
    const std::vector<std::string> terms = split_words(casefold(filter_text));
    std::set<std::string> seen_keys;
    std::set<std::string> names_in_pairs;
    for (const Json& folder : items) {
        const std::string name = member_text(folder, "name");
        for (const std::string& similar : similar_names(folder)) {
            // When folders A and B list each other, both give the same key, so only the row of the
            // one earlier in the list is kept.
            if (!seen_keys.insert(similarity_pair_key(name, similar)).second) continue;
            // Both names are noted before the terms are tested. Otherwise a pair hidden by the
            // filter could come back below as two single rows.
            names_in_pairs.insert(casefold(name));
            names_in_pairs.insert(casefold(similar));
            // The terms may be spread over the two names: "acme west" keeps the pair "Acme" and
            // "West Trading".
            if (holds_every_term(casefold(name + " " + similar), terms)) rows.push_back({folder, similar});
        }
    }
    if (!only_similar) {
        for (const Json& folder : items) {
            const std::string folded = casefold(member_text(folder, "name"));
            if (names_in_pairs.count(folded) == 0 && holds_every_term(folded, terms)) rows.push_back({folder, ""});
        }
    }
    return rows;
}

// "keep_source" gives 2. An unknown action falls back to 0, whose value is empty, so merge_ready
// counts that file as undecided.
int action_index(std::string_view action) {
    for (int i = 0; i < static_cast<int>(std::size(ACTION_LABELS)); ++i)
        if (action == ACTION_LABELS[i].value) return i;
    return 0;
}

std::string finding_text(std::string_view conflict) {
    if (conflict == "none") return "No conflict";
    if (conflict == "identical") return "Exact duplicate";
    if (conflict == "different") return "Same path, different contents";
    return std::string(conflict);
}

// A plan without conflicts has no decisions and is ready at once; {"keep_source", "cancel"} is
// not.
bool merge_ready(bool plan_held, const std::vector<std::string>& decisions) {
    return plan_held && std::none_of(decisions.begin(), decisions.end(), [](const std::string& decision) {
               return decision.empty() || decision == "cancel";
           });
}

bool preview_ready(const std::string& source_path, const std::string& destination_path, const Json& items) {
    if (source_path.empty() || destination_path.empty() || source_path == destination_path) return false;
    bool source = false, destination = false;
    if (items.is_array()) {
        // The two paths may turn up in either order, so each flag stays set once found. A chosen
        // folder that has left the listing makes the answer false.
        for (const Json& folder : items) {
            const std::string path = member_text(folder, "path");
            source = source || path == source_path;
            destination = destination || path == destination_path;
        }
    }
    return source && destination;
}

std::string folders_summary(const Json& listing) {
    const std::size_t count = listing.contains("items") && listing["items"].is_array() ? listing["items"].size() : 0;
    return "Folders: " + std::to_string(count) + "   Potential matches: " + member_count_text(listing, "similarity_count");
}

std::string ignored_summary(const Json& reply) {
    const std::string applied = member_count_text(reply, "applied");
    // The count is compared as text: "1" gives "match", while "0" and "2" give "matches".
    return "Ignored " + applied + " folder match" + (applied == "1" ? "" : "es") +
           ". Potential matches: " + member_count_text(reply, "similarity_count");
}

std::string folder_information(const Json* folder) {
    if (folder == nullptr) return "Choose a folder";
    const std::vector<std::string> names = similar_names(*folder);
    return "File totals are calculated only when Preview Merge is pressed.\nSimilar names: " +
           (names.empty() ? std::string("None") : join(names, ", ")) + "\n" + member_text(*folder, "path");
}

std::string plan_summary(const Json& plan) {
    const Json total = plan.is_object() && plan.contains("total_bytes") ? plan["total_bytes"] : Json(0);
    return member_count_text(plan, "file_count") + " files · " + human_size(total) + " · " +
           member_count_text(plan, "conflict_count") + " conflicts · " + member_count_text(plan, "api_calls") +
           " AI calls. Resolve every red row before completing the merge.";
}

// Both paths come from the plan passed in, so the question names the folders that this plan holds.
std::string final_merge_question(const Json& final_plan) {
    return "SOURCE — will be removed after recovery:\n" + member_text(final_plan, "source_path") +
           "\n\nDESTINATION — will remain:\n" + member_text(final_plan, "destination_path") +
           "\n\nFiles: " + member_count_text(final_plan, "file_count") +
           "\nConflicts resolved: " + member_count_text(final_plan, "conflict_count") +
           "\nAI calls: 0\n\nA complete verified recovery copy will be kept. Continue?";
}

std::string merge_complete_text(const Json& result) {
    return "The folders were merged and verified.\n\nDestination:\n" + member_text(result, "destination_path") +
           "\n\nRecovery:\n" + member_text(result, "recovery_folder");
}

}  // namespace ravlo::gui
