#pragma once
// Output naming and customer matching: from the values read from one Set and a
// profile's output rules, decide the customer folder, the folder, file name and
// supplementary folder, whether the destination exists, and which warnings keep
// the Set from being filed unattended. The processor, the Shadow prediction, the
// host's preview route and the wizard all call build_output_preview, so a preview
// names a Set exactly as the processor later does. Nothing here writes to disk.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/profiles/processing_profiles.h"

namespace ravlo {

// A token: "{", one or more characters other than braces, "}"; the name is the
// text between, trimmed.
inline constexpr const char* TOKEN_PATTERN = R"(\{([^{}]+)\})";

// The token names of a template, in order, each as often as it appears.
std::vector<std::string> template_tokens(std::string_view template_text);
// The template with each token replaced by what `replace` gives for its raw name (the text
// between the braces, untrimmed); the text between tokens is kept as it is.
std::string replace_template_tokens(std::string_view template_text,
                                    const std::function<std::string(std::string_view raw_name)>& replace);

inline constexpr const char* CUSTOMER_MATCHING_DISABLED = "Customer matching disabled";
inline constexpr const char* MATCHED_CUSTOMER_ALIAS = "Matched customer alias";
inline constexpr const char* MATCHED_EXISTING_CUSTOMER = "Matched existing customer folder";
inline constexpr const char* SIMILAR_CUSTOMER_ATTENTION = "Similar customer folder found - send to Attention";
inline constexpr const char* NEW_CUSTOMER_ATTENTION = "New customer - send to Attention";
inline constexpr const char* NEW_CUSTOMER_CREATE = "New customer folder would be created";

inline constexpr const char* TEMPLATE_OUTSIDE_ARCHIVE = "Folder templates must stay inside the archive folder.";
inline constexpr const char* INVALID_WINDOWS_CHARACTERS =
    "The preview contains invalid Windows characters. Enable safe Windows cleaning.";

// Ratios of customer matching: whole match keys, and distinctive words.
inline constexpr double CUSTOMER_KEY_RATIO = 0.82;
inline constexpr double CUSTOMER_WORD_RATIO = 0.84;

struct OutputPreview {
    std::string customer_name;
    std::string folder;                 // segments joined by "\"
    std::string filename;               // always ends in ".pdf"
    std::string supplementary_folder;   // segments joined by "\" (may be empty)
    std::string destination;            // native path of the file to write
    std::string supplementary_destination;
    std::string customer_result;
    bool collision = false;
    std::vector<std::string> warnings;
    bool operator==(const OutputPreview&) const = default;
};

void to_json(nlohmann::ordered_json& json, const OutputPreview& preview);
void to_json(nlohmann::json& json, const OutputPreview& preview);

// Values keyed by field label (and optionally field key).
using PreviewValues = TextMap;

// The values of a JSON object, each converted "as text".
PreviewValues preview_values_from_json(const nlohmann::ordered_json& values);

// Throws InputError with one of the two failure texts above.
OutputPreview build_output_preview(std::string_view archive_folder, const OutputRules& rules,
                                   const PreviewValues& values,
                                   const std::vector<std::string>& existing_customers = {},
                                   bool check_collision = false);

// The names of the folders directly inside the archive folder, sorted by character
// code (capitals before small letters): the existing customers the callers pass to
// build_output_preview. Empty when the folder cannot be listed.
std::vector<std::string> customer_folder_names(const std::filesystem::path& archive_folder);

// (customer folder name, customer result).
std::pair<std::string, std::string> choose_customer(std::string_view customer_name,
                                                    const std::vector<std::string>& existing_customers,
                                                    const OutputRules& rules);

struct RenderedTemplate {
    std::string text;
    std::vector<std::string> missing;   // each missing token once, in order of first appearance
    bool operator==(const RenderedTemplate&) const = default;
};

RenderedTemplate render_template(std::string_view template_text, const PreviewValues& values, bool is_path,
                                 bool clean);

// The Windows-safe form of one name segment.
std::string safe_segment(std::string_view segment, bool clean = true);

// A copy with "Year" and "Month" added (unless present) when the invoice date reads.
PreviewValues sample_values(const PreviewValues& values);

// Case-folded, NFC, every run of characters other than Unicode letters, digits and
// combining marks made one blank, blanks trimmed.
std::string normalise_customer(std::string_view customer_name);

// The normalised words without the legal-form words, joined by single blanks.
// An empty key never matches anything.
std::string customer_match_key(std::string_view customer_name);

// Whether some distinctive word of the one name is similar (ratio >= 0.84) to some
// distinctive word of the other.
bool meaningful_customer_similarity(std::string_view name, std::string_view existing);

}  // namespace ravlo
