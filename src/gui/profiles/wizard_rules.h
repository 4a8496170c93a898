#pragma once
// The widget-free rules of the Processing Profiles page and its wizard: the archive root a
// draft implies, the templates a type starts from, when a template switch may replace the
// pages and when it must ask, internal keys and copy names, and the display texts.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/profiles/processing_profiles.h"

namespace ravlo::gui {

// The archive root of a new profile before anything is typed.
inline constexpr std::string_view DEFAULT_NAS_ROOT = "";

inline constexpr std::array<std::string_view, 8> STEP_NAMES = {
    "Profile type",       "Folder locations",   "Document structure", "Required fields",
    "Examples and zones", "Destination rules",  "Extraction testing", "Schedule and activate"};

// The names the templates give; a typed name equal to one of them follows a template switch.
inline constexpr std::array<std::string_view, 4> DEFAULT_PROFILE_NAMES = {
    "Standard Invoice Archive", "Corvane Document Archive", "New Custom Processing Profile", "Document Archive"};

// The archive root implied by the draft's first "incoming" folder: its path without trailing
// separators and without a last "scanned" part (any case); "" when there is no such folder
// or its last part is not "scanned".
std::string archive_root_of(const ProcessingProfileDraft& draft);

// The firm template renamed "Document Archive", with a disabled Ravlo task and its own note.
// The wizard's templates start in Shadow mode, the only mode the schedule step gives back, so
// an untouched template gathers back as it was loaded.
ProcessingProfileDraft new_bundle_set_template(std::string_view archive_root);
// The template of a profile type: standard_invoice, custom, else the Bundle and Set one.
ProcessingProfileDraft template_for_type(std::string_view profile_type, std::string_view archive_root);

// What a template switch does with the type and root chosen on step 1.
enum class TemplateSwitch {
    keep,     // same type and root: only the name is taken
    replace,  // the pages hold nothing but the loaded template: replace them
    ask,      // the pages hold the person's work: replace them only after a Yes
};
// pages: what steps 2 to 8 hold now (name ignored); gathered is false when a page could not
// give its values (it then holds typed work).
TemplateSwitch template_switch(std::string_view selected_type, std::string_view typed_root,
                               std::string_view loaded_type, std::string_view loaded_root,
                               const ProcessingProfileDraft& pages, bool gathered);

// The name kept by a template switch: the typed one unless empty or a template name.
std::string switched_name(std::string_view typed_name, std::string_view template_name);

// A typed internal key: trimmed, lower-cased, each U+0020 made "_" (nothing else changes).
std::string normalise_key(std::string_view typed);

// The key of a copy: key + "_2", "_3", ... the first not in `used`.
std::string copy_key(std::string_view key, const std::vector<std::string>& used);
// The label of a copy.
std::string copy_label(std::string_view label);
// The number of a new field: the first n >= 1 with "field_n" not in `used`.
int new_field_number(const std::vector<std::string>& used);

// The name of a new example: the file's stem, or stem + " 2", " 3", ... the first free one.
std::string example_name(std::string_view stem, const std::vector<std::string>& used);

// Display texts of the profile list.
std::string profile_type_text(std::string_view profile_type);
std::string profile_status_text(std::string_view status);

// The zoom label: "Fit" at 1.0, else the percent rounded half to even and "%".
std::string zoom_label(double zoom);
// The zoom after "−" (factor 0.8) or "+" (1.25), kept within 0.5 to 4.0.
double zoomed(double zoom, double factor);

// The list operations steps 3 and 4 share on their tables of rules (document types and
// fields: records with a `key`, a `label` and a `sort_order`). Each operation gives the row
// to select afterwards, or -1 when it changed nothing.

template <class Rule>
std::vector<std::string> rule_keys(const std::vector<Rule>& rules) {
    std::vector<std::string> keys;
    keys.reserve(rules.size());
    for (const Rule& rule : rules) keys.push_back(rule.key);
    return keys;
}

// Whether a rule other than the one at except_row (-1: none) has this key.
template <class Rule>
bool key_in_use(const std::vector<Rule>& rules, const std::string& key, int except_row = -1) {
    for (std::size_t index = 0; index < rules.size(); ++index) {
        if (static_cast<int>(index) != except_row && rules[index].key == key) return true;
    }
    return false;
}

// Inserts a copy of the row right after it: the first free key suffix and the copy label.
template <class Rule>
int duplicate_rule(std::vector<Rule>& rules, int row) {
    if (row < 0 || row >= static_cast<int>(rules.size())) return -1;
    Rule copy = rules[static_cast<std::size_t>(row)];
    copy.key = copy_key(copy.key, rule_keys(rules));
    copy.label = copy_label(copy.label);
    rules.insert(rules.begin() + row + 1, std::move(copy));
    return row + 1;
}

// Removes the row while another remains; the row now at its place (or the last) follows.
template <class Rule>
int remove_rule(std::vector<Rule>& rules, int row) {
    if (row < 0 || row >= static_cast<int>(rules.size()) || rules.size() <= 1) return -1;
    rules.erase(rules.begin() + row);
    return std::min(row, static_cast<int>(rules.size()) - 1);
}

// Swaps the row with its neighbour offset rows away when there is one; the moved row follows.
template <class Rule>
int move_rule(std::vector<Rule>& rules, int row, int offset) {
    const int target = row + offset;
    const int count = static_cast<int>(rules.size());
    if (row < 0 || row >= count || target < 0 || target >= count || target == row) return -1;
    std::swap(rules[static_cast<std::size_t>(row)], rules[static_cast<std::size_t>(target)]);
    return target;
}

// The rules in list order with sort_order 1, 2, 3...
template <class Rule>
std::vector<Rule> renumbered(std::vector<Rule> rules) {
    for (std::size_t index = 0; index < rules.size(); ++index) rules[index].sort_order = static_cast<std::int64_t>(index) + 1;
    return rules;
}

}  // namespace ravlo::gui
