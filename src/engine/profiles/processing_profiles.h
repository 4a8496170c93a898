#pragma once
// The Processing Profile: the whole rule set by which one archive is processed, as a
// tree of plain value records, its value vocabularies, the one validation routine, the
// three starter templates and the JSON wire form.
//
// The field order of every record is a contract: callers build several of them
// positionally (aggregate initialisation), so never reorder or insert fields.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ravlo {

using Json = nlohmann::ordered_json;

// Free-form maps whose values are any JSON value (document type settings, field
// validations); kept in key order so equal maps compare equal.
using JsonMap = std::map<std::string, Json>;
// Text-to-text maps (expected values, customer aliases).
using TextMap = std::map<std::string, std::string>;

// ---- Vocabularies -------------------------------------------------------------------

inline constexpr std::array<std::string_view, 4> PROFILE_TYPES = {"custom", "imported", "corvane",
                                                                  "standard_invoice"};
inline constexpr std::array<std::string_view, 4> SET_ROLES = {"starts_set", "ends_set", "inside_set",
                                                              "keep_with_set"};
inline constexpr std::array<std::string_view, 5> VALUE_TYPES = {"text", "date", "number", "boolean",
                                                                "identifier"};
inline constexpr std::array<std::string_view, 3> SCHEDULE_MODES = {"live", "shadow", "inactive"};
inline constexpr std::array<std::string_view, 2> TASK_STRATEGIES = {"existing", "ravlo_disabled"};
inline constexpr std::array<std::string_view, 2> NEW_CUSTOMER_ACTIONS = {"create", "attention"};
inline constexpr std::array<std::string_view, 2> COLLISION_ACTIONS = {"attention", "unique_suffix"};
inline constexpr std::array<std::string_view, 1> AMBIGUOUS_CUSTOMER_ACTIONS = {"attention"};

// Offered by the wizard; not checked by validation.
inline constexpr std::array<std::string_view, 3> UNCLEAR_PAGE_ACTIONS = {
    "nearest_set_attention", "bundle_attention", "separate_set"};
inline constexpr std::array<std::string_view, 2> NO_BOUNDARY_ACTIONS = {"single_set_attention",
                                                                        "bundle_attention"};
inline constexpr std::array<std::string_view, 6> FOLDER_PURPOSES = {
    "incoming", "archive", "attention", "quarantine", "recovery", "audit_backup"};
// Field validation names in use; only "valid_date" changes processing.
inline constexpr std::array<std::string_view, 6> VALIDATION_NAMES = {
    "not_blank", "valid_date", "keep_leading_zeros", "letters_and_numbers", "flag_conflicts",
    "non_negative"};
// The seven day keys, Monday first (the schedule's default days).
inline constexpr std::array<std::string_view, 7> DAY_KEYS = {"mon", "tue", "wed", "thu",
                                                             "fri", "sat", "sun"};

inline constexpr std::string_view DEFAULT_TASK_NAME = "Ravlo Nightly Processor";

// ---- Records ------------------------------------------------------------------------

// One folder the profile uses.
struct FolderLocation {
    std::string purpose;        // unique within the profile
    std::string path;
    bool required = true;
    std::int64_t sort_order = 0;

    bool operator==(const FolderLocation&) const = default;
};

// How a Bundle divides into Sets.
struct BundleSetRules {
    bool allow_multiple_sets = true;
    std::string start_document_type = "invoice";
    std::string end_document_type = "job_card";
    bool visual_separator_enabled = true;
    bool ai_boundary_confirmation = true;
    bool merge_consecutive_end_pages = true;
    std::string unclear_page_action = "nearest_set_attention";
    std::string no_boundary_action = "single_set_attention";
    bool protect_original_bundle = true;

    bool operator==(const BundleSetRules&) const = default;
};

// One kind of document inside a Set.
struct DocumentTypeRule {
    std::string key;            // unique within the profile
    std::string label;
    bool required = false;
    bool may_repeat = false;
    std::string set_role;       // one of SET_ROLES
    std::int64_t sort_order = 0;
    JsonMap settings;           // carried, no behaviour depends on it

    bool operator==(const DocumentTypeRule&) const = default;
};

// A document type a field is read from; priority 1 is tried first.
struct FieldSource {
    std::string document_type_key;
    std::int64_t priority = 1;

    bool operator==(const FieldSource&) const = default;
};

// One field read from every Set.
struct FieldRule {
    std::string key;            // unique within the profile; the AI result is keyed by it
    std::string label;          // naming templates refer to fields by this label
    std::string value_type;     // one of VALUE_TYPES
    bool required = false;
    std::string example_value;
    std::string guidance;
    double minimum_confidence = 0.85;
    std::vector<FieldSource> sources;
    JsonMap validations;        // validation name -> value (true switches it on)
    bool retain_original_value = true;
    std::int64_t sort_order = 0;

    bool operator==(const FieldRule&) const = default;
};

// An example PDF that teaches the readers.
struct ExampleDocument {
    std::string name;           // unique within the profile
    std::string file_path;      // the host's copy of the PDF
    std::int64_t page_count = 1;
    std::string layout_name = "Standard";
    TextMap expected_values;    // field key -> value
    std::optional<std::string> file_checksum;  // SHA-256 hex of the uploaded file

    bool operator==(const ExampleDocument&) const = default;
};

// A marked rectangle on an example page where a field is printed (percentages).
struct FieldZone {
    std::string example_name;
    std::string field_key;
    std::int64_t page_number = 1;
    double left_percent = 0.0;
    double top_percent = 0.0;
    double width_percent = 0.0;
    double height_percent = 0.0;
    std::string expected_value;
    std::string label;

    bool operator==(const FieldZone&) const = default;
};

// Naming and customer rules.
struct OutputRules {
    std::string filename_pattern;
    std::string folder_pattern;                 // parts separated by a backslash
    std::string supplementary_folder_pattern;
    bool match_existing_customer = true;
    std::string ambiguous_customer_action = "attention";
    std::string collision_action = "attention";
    bool remove_invalid_windows_characters = true;
    bool retain_original_values = true;
    TextMap customer_aliases;                   // name as read -> folder name
    std::string new_customer_action = "create";

    bool operator==(const OutputRules&) const = default;
};

// When and under which scheduled task the profile runs.
struct ScheduleRules {
    std::vector<std::string> days = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
    std::string start_time = "01:00";           // 24-hour "HH:mm"
    std::int64_t retry_delay_seconds = 300;
    std::int64_t maximum_retries = 3;
    std::string task_host;
    std::string mode = "inactive";              // one of SCHEDULE_MODES
    bool prevent_concurrent_run = true;
    std::string task_strategy = "ravlo_disabled";  // one of TASK_STRATEGIES
    std::string task_name = std::string(DEFAULT_TASK_NAME);
    bool automatic_rollback = true;

    bool operator==(const ScheduleRules&) const = default;
};

// The whole profile.
struct ProcessingProfileDraft {
    std::string name;
    std::string profile_type;   // one of PROFILE_TYPES
    std::vector<FolderLocation> folders;
    BundleSetRules bundle_set_rules;
    std::vector<DocumentTypeRule> document_types;
    std::vector<FieldRule> fields;
    std::vector<ExampleDocument> examples;
    std::vector<FieldZone> zones;
    OutputRules output_rules;
    ScheduleRules schedule;
    std::string notes;

    // Returns when the draft is sound; otherwise throws InputError with the message of
    // the first broken rule.
    void validate() const;

    bool operator==(const ProcessingProfileDraft&) const = default;
};

// ---- Templates (each validated; no examples, no zones) ---------------------------------

// Trailing "\" and "/" are removed from the root; folders are joined natively.
ProcessingProfileDraft corvane_profile_template(std::string_view archive_root);
ProcessingProfileDraft standard_invoice_profile_template(std::string_view archive_root);
ProcessingProfileDraft blank_custom_profile_template(std::string_view archive_root);

// ---- Wire form ------------------------------------------------------------------------

// Validates, then gives every member in field order (absent checksum as null).
Json processing_profile_to_dict(const ProcessingProfileDraft& draft);

// Reads a wire object with strict JSON types, then validates. Any missing required
// member, wrong type or unconvertible value throws InputError
// "Invalid Processing Profile data: ..." (a missing member named in single quotes).
ProcessingProfileDraft processing_profile_from_dict(const Json& data);

// The same, for Json(draft) and json.get<ProcessingProfileDraft>().
void to_json(Json& json, const ProcessingProfileDraft& draft);
void from_json(const Json& json, ProcessingProfileDraft& draft);

// The path of the folder whose purpose is "archive", or nullopt.
std::optional<std::string> archive_folder_path(const ProcessingProfileDraft& draft);

}  // namespace ravlo
