#pragma once
// The widget-free rules of the destination step: example values for the preview, the alias
// text, which template tokens the step accepts, how renamed field labels follow into the
// templates, and the local preview's texts. The page only copies these results into widgets.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/profiles/processing_profiles.h"

namespace ravlo::gui {

inline constexpr const char* ORIGINAL_FILENAME_TOKEN = "Original Filename";
inline constexpr const char* ORIGINAL_FILENAME_EXAMPLE = "20260815103000.pdf";
inline constexpr const char* NO_ARCHIVE_FOLDER = "Archive folder not configured";
inline constexpr const char* PREVIEW_UNAVAILABLE = "Preview unavailable";
inline constexpr const char* LOCAL_PREVIEW_VALID = "Preview is valid. Host collision has not been checked.";
inline constexpr const char* HOST_PREVIEW_PASSED = "Host check passed. No collision found.";

// The entries of the two choices: (shown text, stored value), in order.
inline constexpr std::pair<const char*, const char*> NEW_CUSTOMER_CHOICES[] = {
    {"Create a new customer folder", "create"}, {"Send to Attention", "attention"}};
inline constexpr std::pair<const char*, const char*> COLLISION_CHOICES[] = {
    {"Send to Attention", "attention"}, {"Add a unique suffix", "unique_suffix"}};

// The example value a field gets when it has none of its own: looked up by label, then by
// key, else "Example".
std::string default_example_value(std::string_view label, std::string_view key);

// The alias text box: one "alias = folder" line per alias, in the map's order.
std::string alias_text(const TextMap& aliases);
// Reads the alias text: blank lines are skipped, each other line is split at its first "="
// and both sides trimmed; a later alias replaces an earlier one. Throws InputError for a
// line without "=" or with an empty side.
TextMap parse_aliases(std::string_view text);

// What the page's widgets hold, before it becomes OutputRules.
struct DestinationInputs {
    std::string folder_pattern;
    std::string filename_pattern;
    std::string supplementary_pattern;
    bool match_existing_customer = true;
    std::string alias_text;
    std::string new_customer_action = "create";
    std::string collision_action = "attention";
    bool remove_invalid_windows_characters = true;
    bool retain_original_values = true;
};
// The rules the widgets stand for (patterns trimmed, the ambiguous action always
// "attention"); throws InputError with the alias texts.
OutputRules gather_output_rules(const DestinationInputs& inputs);

// The token names the step accepts: the field labels, "Year", "Month", "Original Filename".
// Throws InputError "Unknown filename field: " and the first other trimmed name, checking
// the folder pattern, then the file name, then the supplementary folder.
void check_template_tokens(const OutputRules& rules, const std::vector<std::string>& labels);

// (old label, new label) for every field of `now` whose key had a different, non-empty label
// in `before`.
std::vector<std::pair<std::string, std::string>> renamed_labels(const std::vector<FieldRule>& before,
                                                                const std::vector<FieldRule>& now);
// The template with every token written exactly as "{old}" replaced by "{new}", all in one
// pass, so two labels that swap names swap their tokens too. Tokens with other spelling (blanks
// inside the braces, another case) are left as they are.
std::string follow_labels(std::string_view pattern, const std::vector<std::pair<std::string, std::string>>& renames);

// The example value shown for a field: the first non-empty of the earlier value under its
// label, the earlier value under its old label, its own example value, the default by label,
// the default by key, "Example".
std::string example_value_for(const FieldRule& field, std::string_view old_label, const TextMap& earlier);

// The preview values: "Original Filename" with its example, then each (label, trimmed value).
TextMap example_values(const std::vector<std::pair<std::string, std::string>>& rows);

// The path of the first "archive" folder; "" when there is none.
std::string archive_folder_of(const std::vector<FolderLocation>& folders);

// The labels of the token buttons: every field label in order, then "Year" and "Month".
std::vector<std::string> token_button_labels(const std::vector<FieldRule>& fields);

// What the preview box shows.
struct DestinationPreview {
    bool ok = false;
    std::string destination;
    std::string supplementary_destination;
    std::string customer_result;
    std::string status;
    std::string status_look;  // "Good" or "Warning"
    bool operator==(const DestinationPreview&) const = default;
};
// The local preview: no existing customers, no collision check. Failures of the gathering or
// the naming show as the status text.
DestinationPreview local_destination_preview(const DestinationInputs& inputs, std::string_view archive_folder,
                                             const TextMap& values);
// The host's preview reply as shown: its destinations and customer result, its warnings one
// per line or the passed line.
DestinationPreview host_destination_preview(const nlohmann::ordered_json& reply);

}  // namespace ravlo::gui
