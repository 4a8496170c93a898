/*
 * Builds, checks and converts processing profiles. The three template functions start from one
 * common draft, change what differs and validate the result. The writer validates a draft and lays
 * it out as JSON; the reader walks JSON through Reader, which knows its place in the document for
 * messages, fills a draft and validates it as well. Trouble with the JSON's shape travels as
 * WireError and becomes an InputError in processing_profile_from_dict, while broken rules throw
 * InputError straight from validate. A member added to the profile therefore needs a line in both
 * the writer and read_draft.
 */
#include "engine/profiles/processing_profiles.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "support/errors.h"
#include "support/files.h"
#include "support/json_text.h"
#include "support/text.h"

namespace ravlo {

namespace {

// Compares exactly, so case and stray blanks matter: "Invoice " is not "invoice".
template <std::size_t N>
bool member_of(const std::array<std::string_view, N>& vocabulary, std::string_view value) {
    return std::find(vocabulary.begin(), vocabulary.end(), value) != vocabulary.end();
}

// Marked as not returning, so code after a failed check can rely on it; validate_zones uses its
// example pointer directly after the null test for this reason.
[[noreturn]] void refuse(const std::string& message) { throw InputError(message); }

// Inclusive range test that refuses NaN.
bool within(double value, double low, double high) { return value >= low && value <= high; }

// Runs after validate has found the document type and field keys unique, so a key names one entry.
// Checks each field's value type and confidence, then its sources against the configured document
// types.
void validate_fields(const ProcessingProfileDraft& draft) {
    std::set<std::string> type_keys;
    for (const auto& type : draft.document_types) type_keys.insert(type.key);
    for (const auto& field : draft.fields) {
        if (!member_of(VALUE_TYPES, field.value_type))
            refuse("Unsupported field value type: " + field.value_type);
        if (!within(field.minimum_confidence, 0.0, 1.0))
            refuse("Minimum confidence must be between 0 and 1.");
        for (const auto& source : field.sources) {
            if (!type_keys.count(source.document_type_key))
                refuse("Field " + field.key + " references unknown document type " +
                       source.document_type_key + ".");
        }
        std::set<std::string> seen;
        // Runs after the test for unknown types, so a field with both faults is reported for the
        // unknown type. Naming one document type twice would leave two priorities for the same
        // source.
        for (const auto& source : field.sources) {
            if (!seen.insert(source.document_type_key).second)
                refuse("Field " + field.key + " names document type " + source.document_type_key +
                       " more than once.");
        }
    }
}

// Ties a zone to an example and a field by name and key. validate calls it after checking that
// example names are unique and page counts are at least 1, so the first example found is the one
// meant and its page range is not empty.
void validate_zones(const ProcessingProfileDraft& draft) {
    std::set<std::string> field_keys;
    for (const auto& field : draft.fields) field_keys.insert(field.key);
    for (const auto& zone : draft.zones) {
        const ExampleDocument* example = nullptr;
        for (const auto& candidate : draft.examples) {
            if (candidate.name == zone.example_name) {
                example = &candidate;
                break;
            }
        }
        if (!example) refuse("Zone references unknown example: " + zone.example_name);
        if (!field_keys.count(zone.field_key)) refuse("Zone references unknown field: " + zone.field_key);
        // Pages count from 1, and the upper limit comes from the zone's own example: for an
        // example of 3 pages, 1 to 3 are accepted and 0 and 4 refused.
        if (zone.page_number < 1 || zone.page_number > example->page_count)
            refuse("Zone page number is outside its example document.");
        for (double value : {zone.left_percent, zone.top_percent, zone.width_percent, zone.height_percent}) {
            if (!within(value, 0.0, 100.0)) refuse("Zone coordinates must be percentages between 0 and 100.");
        }
        // The range check above lets 0 through, since 0 is a valid left or top edge. A width or
        // height of 0 would give a zone without area, so it is refused here.
        if (!(zone.width_percent > 0.0) || !(zone.height_percent > 0.0))
            refuse("Zone width and height must be greater than zero.");
        // Two values can each lie within 0 to 100 and still leave the page together: left 60 with
        // width 50 reaches 110 and is refused, while left 60 with width 40 ends at 100, on the
        // edge, and is accepted.
        if (zone.left_percent + zone.width_percent > 100.0)
            refuse("Zone extends beyond the right edge of the page.");
        if (zone.top_percent + zone.height_percent > 100.0)
            refuse("Zone extends beyond the bottom edge of the page.");
    }
}

}  // namespace

// Throws InputError at the first broken rule, so the order of the checks decides which message the
// user sees. The order also matters to the helpers: keys and names are proved unique before fields
// and zones are resolved against them. The draft itself is not changed, not even to trim blanks.
void ProcessingProfileDraft::validate() const {
    if (trim(name).empty()) refuse("Profile name is required.");
    if (!member_of(PROFILE_TYPES, profile_type)) refuse("Unsupported profile type: " + profile_type);
    if (folders.empty()) refuse("At least one folder location is required.");
    {
        // Uniqueness is tested before blankness, so two folders with an empty purpose are reported
        // as duplicates and not as blank ones.
        std::set<std::string> purposes;
        for (const auto& folder : folders) {
            if (!purposes.insert(folder.purpose).second) refuse("Folder purposes must be unique.");
        }
    }
    for (const auto& folder : folders) {
        if (trim(folder.purpose).empty() || trim(folder.path).empty())
            refuse("Every folder requires a purpose and path.");
    }
    {
        std::set<std::string> keys;
        // Starts as false for an empty list, so "no document types" and "a key used twice" end in
        // the same refusal. The fields below are handled the same way.
        bool unique = !document_types.empty();
        for (const auto& type : document_types) unique = keys.insert(type.key).second && unique;
        if (!unique) refuse("Document type keys are required and must be unique.");
        for (const auto& type : document_types) {
            if (!member_of(SET_ROLES, type.set_role)) refuse("Unsupported set role: " + type.set_role);
        }
        // The set boundaries refer to document types by key, so both must be among the keys just
        // collected. Start and end may name the same type, as the standard invoice template does.
        if (!keys.count(bundle_set_rules.start_document_type))
            refuse("The set-start document type is not configured.");
        if (!keys.count(bundle_set_rules.end_document_type))
            refuse("The set-end document type is not configured.");
    }
    {
        std::set<std::string> keys;
        bool unique = !fields.empty();
        for (const auto& field : fields) unique = keys.insert(field.key).second && unique;
        if (!unique) refuse("Field keys are required and must be unique.");
    }
    validate_fields(*this);
    {
        std::set<std::string> names;
        for (const auto& example : examples) {
            if (!names.insert(example.name).second) refuse("Example document names must be unique.");
        }
        for (const auto& example : examples) {
            if (example.page_count < 1) refuse("Example documents must contain at least one page.");
        }
    }
    validate_zones(*this);
    // A pattern of blanks counts as empty. The supplementary folder pattern has no such check, so
    // a profile may leave it empty.
    if (trim(output_rules.filename_pattern).empty()) refuse("A filename pattern is required.");
    if (trim(output_rules.folder_pattern).empty()) refuse("A destination folder pattern is required.");
    if (!member_of(AMBIGUOUS_CUSTOMER_ACTIONS, output_rules.ambiguous_customer_action))
        refuse("Unclear customer matches must be sent to Attention.");
    if (!member_of(NEW_CUSTOMER_ACTIONS, output_rules.new_customer_action))
        refuse("Unsupported new-customer action.");
    if (!member_of(COLLISION_ACTIONS, output_rules.collision_action)) refuse("Unsupported collision action.");
    if (!member_of(SCHEDULE_MODES, schedule.mode)) refuse("Unsupported schedule mode.");
    if (!member_of(TASK_STRATEGIES, schedule.task_strategy)) refuse("Unsupported Windows task strategy.");
    // Zero is allowed for both: no waiting between attempts, and no retries.
    if (schedule.retry_delay_seconds < 0 || schedule.maximum_retries < 0)
        refuse("Retry settings cannot be negative.");
}

// Returns the first folder with the purpose "archive". In a validated draft purposes are unique,
// so there is at most one; a draft without it gives nullopt, since validate does not ask for that
// purpose.
std::optional<std::string> archive_folder_path(const ProcessingProfileDraft& draft) {
    for (const auto& folder : draft.folders) {
        if (folder.purpose == "archive") return folder.path;
    }
    return std::nullopt;
}

// ---- Templates ------------------------------------------------------------------------

namespace {

std::string folder_under(std::string_view root, std::string_view name) {
    // An empty root still gives an absolute path that begins with the separator.
    if (root.empty()) return join_native(fs::path("/"), name).string();
    return join_native(fs::path(std::string(root)), name).string();
}

// Trailing separators are cut first, so "/data/ravlo/" and "/data/ravlo" give the same six
// folders, for example "/data/ravlo/sorted" on a system with forward slashes. A root made of
// separators alone becomes empty and takes the special case in folder_under. The purpose "archive"
// is the one archive_folder_path looks up.
std::vector<FolderLocation> template_folders(std::string_view archive_root) {
    std::string root(archive_root);
    while (!root.empty() && (root.back() == '\\' || root.back() == '/')) root.pop_back();
    return {
        {"incoming", folder_under(root, "scanned"), true, 1},
        {"archive", folder_under(root, "sorted"), true, 2},
        {"attention", folder_under(root, "attention"), true, 3},
        {"quarantine", folder_under(root, "quarantine"), true, 4},
        {"recovery", folder_under(root, "recovery"), true, 5},
        {"audit_backup", folder_under(root, "ravlo_logs"), true, 6},
    };
}

// Builds the validations of a template field: a rule that applies is present with the value true,
// and one that does not apply is left out rather than stored as false.
JsonMap switched_on(std::initializer_list<const char*> names) {
    JsonMap result;
    for (const char* name : names) result[name] = true;
    return result;
}

// Fixes two settings for the template fields: a minimum confidence of 0.85 and keeping the
// original value. The braces fill FieldRule by position, so the order here must follow the order
// of the struct's members.
FieldRule template_field(std::string key, std::string label, std::string value_type, bool required,
                         std::string example, std::string guidance, std::vector<FieldSource> sources,
                         JsonMap validations, std::int64_t sort_order) {
    return FieldRule{std::move(key), std::move(label), std::move(value_type), required, std::move(example),
                     std::move(guidance), 0.85, std::move(sources), std::move(validations), true, sort_order};
}

// The source keys must match document types of the draft that takes these fields, or validate
// refuses it. Priorities give the order of the sources: the job number lists the job card as 1 and
// the invoice as 2. The order of the list matters as well, because the standard invoice template
// takes the first three entries.
std::vector<FieldRule> corvane_fields() {
    return {
        template_field("customer_name", "Customer Name", "text", true, "Example Customer Ltd",
                       "Find the invoiced customer or company name. Do not use the supplier name.",
                       {{"invoice", 1}}, switched_on({"not_blank"}), 1),
        template_field("invoice_date", "Invoice Date", "date", true, "14/08/2026",
                       "Find the invoice issue date. Do not use delivery, print or payment dates.",
                       {{"invoice", 1}}, switched_on({"not_blank", "valid_date"}), 2),
        template_field("invoice_number", "Invoice Number", "identifier", true, "INV-1001",
                       "Find the invoice number exactly as printed, retaining letters and leading zeros.",
                       {{"invoice", 1}}, switched_on({"not_blank", "keep_leading_zeros"}), 3),
        template_field("job_number", "Job Number", "identifier", true, "1001",
                       "Find the job number on the Job Card first, then check the Invoice.",
                       {{"job_card", 1}, {"invoice", 2}},
                       switched_on({"not_blank", "letters_and_numbers", "keep_leading_zeros", "flag_conflicts"}),
                       4),
        template_field("description", "Description", "text", false, "Example service",
                       "Create a short description from the set. Do not invent detail.",
                       {{"invoice", 1}, {"unknown_supporting", 2}}, {}, 5),
    };
}

// The common starting point of the three templates. It does not validate, since two of the callers
// go on to replace parts of it; each public function validates its finished draft instead.
// Examples and zones are left as a new draft has them.
ProcessingProfileDraft corvane_draft(std::string_view archive_root) {
    ProcessingProfileDraft draft;
    draft.name = "Corvane Document Archive";
    draft.profile_type = "corvane";
    draft.folders = template_folders(archive_root);
    draft.bundle_set_rules = BundleSetRules{};
    draft.document_types = {
        {"invoice", "Invoice", true, false, "starts_set", 1, {}},
        {"job_card", "Job Card", true, false, "ends_set", 2, {}},
        {"delivery_note", "Delivery Note", false, true, "inside_set", 3, {}},
        {"purchase_order", "Purchase Order", false, true, "inside_set", 4, {}},
        {"correspondence", "Email / Correspondence", false, true, "inside_set", 5, {}},
        {"unknown_supporting", "Unknown Supporting Document", false, true, "keep_with_set", 6, {}},
    };
    draft.fields = corvane_fields();
    // The names in braces are field labels, not keys, apart from Year and Month, which naming
    // derives from the invoice date. With the example values the file becomes
    // "Job1001_InvoiceINV-1001.pdf" in "Example Customer Ltd\2026\August". Renaming a label
    // without changing the patterns would leave a missing token.
    draft.output_rules.filename_pattern = "Job{Job Number}_Invoice{Invoice Number}.pdf";
    draft.output_rules.folder_pattern = "{Customer Name}\\{Year}\\{Month}";
    draft.output_rules.supplementary_folder_pattern = "Job{Job Number}_Invoice{Invoice Number}_Documents";
    draft.schedule.task_strategy = "existing";
    draft.schedule.task_name = "Corvane Archive Sorter";
    draft.notes = "Created from the approved Corvane template.";
    return draft;
}

}  // namespace

// Validates its own output, so a slip in the tables above shows up as an InputError when the
// template is asked for, not later when a profile is saved.
ProcessingProfileDraft corvane_profile_template(std::string_view archive_root) {
    ProcessingProfileDraft draft = corvane_draft(archive_root);
    draft.validate();
    return draft;
}

// Keeps the folders, the customer folder pattern and the first three fields of the common draft
// and replaces what depends on job cards. The document types, fields and boundary rules have to
// change together, because validate checks them against one another.
ProcessingProfileDraft standard_invoice_profile_template(std::string_view archive_root) {
    ProcessingProfileDraft draft = corvane_draft(archive_root);
    draft.name = "Standard Invoice Archive";
    draft.profile_type = "standard_invoice";
    draft.notes = "Created from the standard invoice template.";
    // The invoice is both start and end, as this profile has no job card to close a set. The keys
    // must exist in the document types assigned below; nothing checks that until validate runs at
    // the end.
    draft.bundle_set_rules.start_document_type = "invoice";
    draft.bundle_set_rules.end_document_type = "invoice";
    draft.bundle_set_rules.visual_separator_enabled = false;
    draft.bundle_set_rules.ai_boundary_confirmation = false;
    draft.bundle_set_rules.merge_consecutive_end_pages = false;
    draft.document_types = {
        {"invoice", "Invoice", true, false, "starts_set", 1, {}},
        {"supporting_document", "Supporting Document", false, true, "keep_with_set", 2, {}},
    };
    // Takes customer name, invoice date and invoice number by position. Job number and description
    // stay behind because they name the types job_card and unknown_supporting, which this profile
    // does not have, and validate would refuse them. Reordering corvane_fields changes what is
    // kept here.
    std::vector<FieldRule> fields(draft.fields.begin(), draft.fields.begin() + 3);
    fields.push_back(template_field("invoice_total", "Invoice Total", "number", false, "900.00",
                                    "Find the final invoice total including tax when shown.", {{"invoice", 1}},
                                    switched_on({"non_negative"}), 4));
    draft.fields = std::move(fields);
    // A printed date holds slashes, which a file name cannot. With cleaning switched on they are
    // dropped, so INV-1001 of 14/08/2026 gives "InvoiceINV-1001_14082026.pdf"; with it off the
    // preview throws.
    draft.output_rules.filename_pattern = "Invoice{Invoice Number}_{Invoice Date}.pdf";
    draft.output_rules.supplementary_folder_pattern = "Invoice{Invoice Number}_Documents";
    // Puts the schedule back to its defaults, so the task name and strategy of the common draft do
    // not carry over into this profile.
    draft.schedule = ScheduleRules{};
    draft.validate();
    return draft;
}

// Of the common draft just the folders survive; names, rules, types, fields, patterns and schedule
// are replaced. What remains is the smallest set of rules that still passes validate: one field,
// its source type and a pair of boundary types.
ProcessingProfileDraft blank_custom_profile_template(std::string_view archive_root) {
    ProcessingProfileDraft draft = corvane_draft(archive_root);
    draft.name = "New Custom Processing Profile";
    draft.profile_type = "custom";
    draft.notes = "Custom starter with editable placeholder rules.";
    draft.bundle_set_rules = BundleSetRules{};
    draft.bundle_set_rules.allow_multiple_sets = false;
    draft.bundle_set_rules.start_document_type = "main_document";
    draft.bundle_set_rules.end_document_type = "completion_document";
    draft.bundle_set_rules.visual_separator_enabled = false;
    draft.bundle_set_rules.ai_boundary_confirmation = false;
    // main_document and completion_document must keep these keys, as the boundary rules above name
    // them and the reference field reads from main_document.
    draft.document_types = {
        {"main_document", "Main Document", true, false, "starts_set", 1, {}},
        {"completion_document", "Completion Document", false, false, "ends_set", 2, {}},
        {"supporting_document", "Supporting Document", false, true, "keep_with_set", 3, {}},
    };
    draft.fields = {template_field("reference", "Reference", "identifier", true, "ABC-123",
                                   "Find the main reference used to identify this set.", {{"main_document", 1}},
                                   switched_on({"not_blank"}), 1)};
    // Starts again from the defaults rather than overwriting single patterns, so a setting later
    // added to the common draft's output rules will not leak into custom profiles.
    draft.output_rules = OutputRules{};
    draft.output_rules.filename_pattern = "{Reference}.pdf";
    draft.output_rules.folder_pattern = "{Year}\\{Month}";
    draft.output_rules.supplementary_folder_pattern = "{Reference}_Documents";
    draft.schedule = ScheduleRules{};
    draft.validate();
    return draft;
}

// ---- Wire writer ----------------------------------------------------------------------

namespace {

// Begins with an explicit empty object, because a default JSON value is null. An empty map is thus
// written as {}, which Reader accepts, whereas it refuses null for a map.
Json json_map(const JsonMap& map) {
    Json object = Json::object();
    for (const auto& [key, value] : map) object[key] = value;
    return object;
}

Json text_map(const TextMap& map) {
    Json object = Json::object();
    for (const auto& [key, value] : map) object[key] = value;
    return object;
}

}  // namespace

// Validates before writing, so a draft that breaks a rule throws InputError and gives no output.
// The member names are the ones read_draft asks for; renaming one on a single side would make the
// reader fail on a required member or silently use its default for an optional one.
Json processing_profile_to_dict(const ProcessingProfileDraft& draft) {
    draft.validate();
    Json out = Json::object();
    out["name"] = draft.name;
    out["profile_type"] = draft.profile_type;
    Json folders = Json::array();
    for (const auto& f : draft.folders) {
        folders.push_back(
            Json{{"purpose", f.purpose}, {"path", f.path}, {"required", f.required}, {"sort_order", f.sort_order}});
    }
    out["folders"] = std::move(folders);
    const auto& b = draft.bundle_set_rules;
    out["bundle_set_rules"] = Json{{"allow_multiple_sets", b.allow_multiple_sets},
                                   {"start_document_type", b.start_document_type},
                                   {"end_document_type", b.end_document_type},
                                   {"visual_separator_enabled", b.visual_separator_enabled},
                                   {"ai_boundary_confirmation", b.ai_boundary_confirmation},
                                   {"merge_consecutive_end_pages", b.merge_consecutive_end_pages},
                                   {"unclear_page_action", b.unclear_page_action},
                                   {"no_boundary_action", b.no_boundary_action},
                                   {"protect_original_bundle", b.protect_original_bundle}};
    // The lists are written in the order they have in the draft. sort_order travels as an ordinary
    // member and does not rearrange anything here.
    Json types = Json::array();
    for (const auto& t : draft.document_types) {
        types.push_back(Json{{"key", t.key},
                             {"label", t.label},
                             {"required", t.required},
                             {"may_repeat", t.may_repeat},
                             {"set_role", t.set_role},
                             {"sort_order", t.sort_order},
                             {"settings", json_map(t.settings)}});
    }
    out["document_types"] = std::move(types);
    Json fields = Json::array();
    for (const auto& f : draft.fields) {
        Json sources = Json::array();
        // The sources are nested inside their field, so their messages on reading carry both
        // positions, such as "fields[2].sources[0].priority".
        for (const auto& s : f.sources)
            sources.push_back(Json{{"document_type_key", s.document_type_key}, {"priority", s.priority}});
        fields.push_back(Json{{"key", f.key},
                              {"label", f.label},
                              {"value_type", f.value_type},
                              {"required", f.required},
                              {"example_value", f.example_value},
                              {"guidance", f.guidance},
                              {"minimum_confidence", f.minimum_confidence},
                              {"sources", std::move(sources)},
                              {"validations", json_map(f.validations)},
                              {"retain_original_value", f.retain_original_value},
                              {"sort_order", f.sort_order}});
    }
    out["fields"] = std::move(fields);
    Json examples = Json::array();
    // The checksum is the one optional value of an example. On the way back the reader treats both
    // null and a missing member as "no checksum".
    for (const auto& e : draft.examples) {
        examples.push_back(Json{{"name", e.name},
                                {"file_path", e.file_path},
                                {"page_count", e.page_count},
                                {"layout_name", e.layout_name},
                                {"expected_values", text_map(e.expected_values)},
                                {"file_checksum", optional_json(e.file_checksum)}});
    }
    out["examples"] = std::move(examples);
    Json zones = Json::array();
    for (const auto& z : draft.zones) {
        zones.push_back(Json{{"example_name", z.example_name},
                             {"field_key", z.field_key},
                             {"page_number", z.page_number},
                             {"left_percent", z.left_percent},
                             {"top_percent", z.top_percent},
                             {"width_percent", z.width_percent},
                             {"height_percent", z.height_percent},
                             {"expected_value", z.expected_value},
                             {"label", z.label}});
    }
    out["zones"] = std::move(zones);
    const auto& o = draft.output_rules;
    out["output_rules"] = Json{{"filename_pattern", o.filename_pattern},
                               {"folder_pattern", o.folder_pattern},
                               {"supplementary_folder_pattern", o.supplementary_folder_pattern},
                               {"match_existing_customer", o.match_existing_customer},
                               {"ambiguous_customer_action", o.ambiguous_customer_action},
                               {"collision_action", o.collision_action},
                               {"remove_invalid_windows_characters", o.remove_invalid_windows_characters},
                               {"retain_original_values", o.retain_original_values},
                               {"customer_aliases", text_map(o.customer_aliases)},
                               {"new_customer_action", o.new_customer_action}};
    // The days are written even when the list is empty. That matches the reader, which takes a
    // missing list as no days.
    const auto& s = draft.schedule;
    out["schedule"] = Json{{"days", s.days},
                           {"start_time", s.start_time},
                           {"retry_delay_seconds", s.retry_delay_seconds},
                           {"maximum_retries", s.maximum_retries},
                           {"task_host", s.task_host},
                           {"mode", s.mode},
                           {"prevent_concurrent_run", s.prevent_concurrent_run},
                           {"task_strategy", s.task_strategy},
                           {"task_name", s.task_name},
                           {"automatic_rollback", s.automatic_rollback}};
    out["notes"] = draft.notes;
    return out;
}

// ---- Wire reader ----------------------------------------------------------------------

namespace {

// A read failure below the reader; turned into the InputError with the prefix.
struct WireError {
    // Holds the place and the trouble without the common prefix, which
    // processing_profile_from_dict adds once for the whole read.
    std::string text;
};

[[noreturn]] void wire_fail(std::string text) { throw WireError{std::move(text)}; }

// One object being read, with its place in the whole for messages.
class Reader {
public:
    // Refuses anything but an object at once, so the methods below can look up members without
    // testing again. An empty place stands for the profile itself and gives "the profile must be
    // an object"; inside a list the message reads like "fields[2] must be an object".
    Reader(const Json& object, std::string place) : object_(object), place_(std::move(place)) {
        if (!object_.is_object()) wire_fail(where() + "must be an object");
    }

    // Asks whether the member is there, not whether it holds something: null counts as present. An
    // optional member set to null therefore does not fall back to its default but fails the type
    // check.
    bool has(const char* name) const {
        auto it = object_.find(name);
        return it != object_.end();
    }

    // For required members. The message is the bare quoted name, so a profile without a name ends
    // as "Invalid Processing Profile data: 'name'", without the place of the object it is missing
    // from.
    const Json& need(const char* name) const {
        auto it = object_.find(name);
        if (it == object_.end()) wire_fail(fmt::format("'{}'", name));
        return *it;
    }

    std::string text(const char* name) const { return as_string(need(name), name); }
    // The fallback covers absence alone. A member that is there with the wrong type is still
    // refused, so a typing slip in the JSON does not quietly turn into a default.
    std::string text(const char* name, const std::string& fallback) const {
        return has(name) ? as_string(object_.at(name), name) : fallback;
    }

    std::int64_t integer(const char* name) const { return as_integer(need(name), name); }
    std::int64_t integer(const char* name, std::int64_t fallback) const {
        return has(name) ? as_integer(object_.at(name), name) : fallback;
    }

    double decimal(const char* name) const { return as_decimal(need(name), name); }
    double decimal(const char* name, double fallback) const {
        return has(name) ? as_decimal(object_.at(name), name) : fallback;
    }

    // Takes JSON true and false and nothing else; 1, 0 and "true" are refused rather than
    // converted.
    bool flag(const char* name, bool fallback) const {
        if (!has(name)) return fallback;
        const Json& value = object_.at(name);
        if (!value.is_boolean()) wire_fail(member(name) + " must be true or false");
        return value.get<bool>();
    }

    // A missing map is an empty one. The values are kept as JSON without a look at their type,
    // unlike text_map below, which insists on texts.
    JsonMap json_map(const char* name) const {
        JsonMap result;
        if (!has(name)) return result;
        const Json& value = object_.at(name);
        if (!value.is_object()) wire_fail(member(name) + " must be an object");
        for (auto it = value.begin(); it != value.end(); ++it) result[it.key()] = it.value();
        return result;
    }

    TextMap text_map(const char* name) const {
        TextMap result;
        if (!has(name)) return result;
        const Json& value = object_.at(name);
        if (!value.is_object()) wire_fail(member(name) + " must be an object");
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!it.value().is_string()) wire_fail(member(name) + " values must be texts");
            result[it.key()] = it.value().get<std::string>();
        }
        return result;
    }

    // nullptr means that the member is absent, which callers treat as an empty list; a member that
    // is present but no list is refused. The pointer leads into the JSON being read, so it is
    // valid as long as that is.
    const Json* array(const char* name) const {
        if (!has(name)) return nullptr;
        const Json& value = object_.at(name);
        if (!value.is_array()) wire_fail(member(name) + " must be a list");
        return &value;
    }

    // The new Reader carries the longer place, so messages from inside it name the full path. The
    // member is required: a missing object fails in need before the Reader is built.
    Reader object(const char* name) const { return Reader(need(name), member(name)); }

    // Gives the path used in messages: "name" at the top, "schedule.days" one level down.
    std::string member(const char* name) const { return place_.empty() ? name : place_ + "." + name; }

private:
    std::string where() const { return place_.empty() ? "the profile " : place_ + " "; }

    std::string as_string(const Json& value, const char* name) const {
        if (!value.is_string()) wire_fail(member(name) + " must be a text");
        return value.get<std::string>();
    }

    // Accepts whole numbers however the JSON library stores them. Its parser keeps non-negative
    // integers as unsigned and negative ones as signed, so both forms need a branch, and a value
    // that passes none of the tests falls through to the refusal at the end.
    std::int64_t as_integer(const Json& value, const char* name) const {
        if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
        if (value.is_number_unsigned()) {
            auto number = value.get<std::uint64_t>();
            // Unsigned values above the signed 64-bit maximum are refused; converting them would
            // turn a large count into a negative one.
            if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return static_cast<std::int64_t>(number);
        } else if (value.is_number_float()) {
            double number = value.get<double>();
            // A decimal is taken when it has no fraction: 3.0 reads as 3, while 2.5 is refused.
            // The limit of 9.0e15 lies just below 2 to the power 53, up to which a double holds
            // each whole number exactly, and it keeps the conversion far inside the 64-bit range.
            if (std::isfinite(number) && number == std::trunc(number) && std::fabs(number) < 9.0e15)
                return static_cast<std::int64_t>(number);
        }
        wire_fail(member(name) + " must be a whole number");
    }

    // Whole numbers are welcome too, so 50 reads as 50.0. Infinity and NaN are refused here by
    // name, before validate compares the value with a range.
    double as_decimal(const Json& value, const char* name) const {
        if (!value.is_number()) wire_fail(member(name) + " must be a number");
        double number = value.get<double>();
        if (!std::isfinite(number)) wire_fail(member(name) + " must be a finite number");
        return number;
    }

    // A reference, not a copy: the JSON must outlive the Reader. Within read_draft this holds,
    // since the Readers there refer into the data passed in by the caller. A Reader over a
    // temporary would dangle.
    const Json& object_;
    std::string place_;
};

// Calls build once per entry, in order, with a Reader whose place includes the index counted from
// 0, so the third field reads as "fields[2]". A missing list gives no items; for folders, document
// types and fields validate then refuses the empty list.
template <class Item, class Build>
std::vector<Item> read_list(const Reader& parent, const char* name, Build build) {
    std::vector<Item> items;
    const Json* list = parent.array(name);
    if (!list) return items;
    for (std::size_t i = 0; i < list->size(); ++i)
        items.push_back(build(Reader((*list)[i], fmt::format("{}[{}]", parent.member(name), i))));
    return items;
}

// Checks shape and types, not rules: unknown keys, ranges and vocabularies are left to validate.
// Members are read in the order written here, braces included, and the first failure ends the
// read, so that order decides which message appears. Members that the reader does not ask for are
// ignored.
ProcessingProfileDraft read_draft(const Json& data) {
    Reader root(data, "");
    ProcessingProfileDraft draft;
    draft.name = root.text("name");
    draft.profile_type = root.text("profile_type");
    draft.folders = read_list<FolderLocation>(root, "folders", [](const Reader& r) {
        return FolderLocation{r.text("purpose"), r.text("path"), r.flag("required", true), r.integer("sort_order", 0)};
    });
    {
        Reader r = root.object("bundle_set_rules");
        // A default-made struct supplies the fallbacks, so the defaults live in the struct alone
        // and a change there reaches the reader too. The start and end types have no fallback
        // because they must name types of this very profile.
        const BundleSetRules d;
        draft.bundle_set_rules = BundleSetRules{r.flag("allow_multiple_sets", d.allow_multiple_sets),
                                                r.text("start_document_type"),
                                                r.text("end_document_type"),
                                                r.flag("visual_separator_enabled", d.visual_separator_enabled),
                                                r.flag("ai_boundary_confirmation", d.ai_boundary_confirmation),
                                                r.flag("merge_consecutive_end_pages", d.merge_consecutive_end_pages),
                                                r.text("unclear_page_action", d.unclear_page_action),
                                                r.text("no_boundary_action", d.no_boundary_action),
                                                r.flag("protect_original_bundle", d.protect_original_bundle)};
    }
    draft.document_types = read_list<DocumentTypeRule>(root, "document_types", [](const Reader& r) {
        return DocumentTypeRule{r.text("key"),          r.text("label"),
                                r.flag("required", false), r.flag("may_repeat", false),
                                r.text("set_role"),     r.integer("sort_order", 0),
                                r.json_map("settings")};
    });
    draft.fields = read_list<FieldRule>(root, "fields", [](const Reader& r) {
        FieldRule field;
        field.key = r.text("key");
        field.label = r.text("label");
        field.value_type = r.text("value_type");
        field.required = r.flag("required", false);
        field.example_value = r.text("example_value", "");
        field.guidance = r.text("guidance", "");
        // The same 0.85 that template_field uses, written out here a second time; a change to one
        // of them should consider the other.
        field.minimum_confidence = r.decimal("minimum_confidence", 0.85);
        field.sources = read_list<FieldSource>(r, "sources", [](const Reader& s) {
            return FieldSource{s.text("document_type_key"), s.integer("priority")};
        });
        field.validations = r.json_map("validations");
        field.retain_original_value = r.flag("retain_original_value", true);
        field.sort_order = r.integer("sort_order", 0);
        return field;
    });
    draft.examples = read_list<ExampleDocument>(root, "examples", [](const Reader& r) {
        ExampleDocument example;
        example.name = r.text("name");
        example.file_path = r.text("file_path");
        example.page_count = r.integer("page_count");
        example.layout_name = r.text("layout_name", "Standard");
        example.expected_values = r.text_map("expected_values");
        // A null checksum is let through as "none" before the text check would refuse it. Testing
        // has first matters, because need throws when the member is absent.
        if (r.has("file_checksum") && !r.need("file_checksum").is_null())
            example.file_checksum = r.text("file_checksum");
        return example;
    });
    draft.zones = read_list<FieldZone>(root, "zones", [](const Reader& r) {
        return FieldZone{r.text("example_name"),        r.text("field_key"),          r.integer("page_number"),
                         r.decimal("left_percent"),     r.decimal("top_percent"),     r.decimal("width_percent"),
                         r.decimal("height_percent"),   r.text("expected_value", ""), r.text("label", "")};
    });
    {
        Reader r = root.object("output_rules");
        // Same pattern as the boundary rules: the three name patterns are required, the switches
        // and actions fall back to the struct's defaults, and missing aliases mean an empty map.
        const OutputRules d;
        draft.output_rules = OutputRules{r.text("filename_pattern"),
                                         r.text("folder_pattern"),
                                         r.text("supplementary_folder_pattern"),
                                         r.flag("match_existing_customer", d.match_existing_customer),
                                         r.text("ambiguous_customer_action", d.ambiguous_customer_action),
                                         r.text("collision_action", d.collision_action),
                                         r.flag("remove_invalid_windows_characters", d.remove_invalid_windows_characters),
                                         r.flag("retain_original_values", d.retain_original_values),
                                         r.text_map("customer_aliases"),
                                         r.text("new_customer_action", d.new_customer_action)};
    }
    {
        Reader r = root.object("schedule");
        const ScheduleRules d;
        ScheduleRules schedule;
        // Emptied first, so that the texts in the JSON replace the default days instead of being
        // added to them. A schedule without a list of days ends with none, not with the defaults.
        schedule.days.clear();
        if (const Json* days = r.array("days")) {
            for (const auto& day : *days) {
                // The entries are tested for being texts and nothing more; neither this loop nor
                // validate looks at which days they name.
                if (!day.is_string()) wire_fail(r.member("days") + " must be a list of texts");
                schedule.days.push_back(day.get<std::string>());
            }
        }
        schedule.start_time = r.text("start_time", d.start_time);
        schedule.retry_delay_seconds = r.integer("retry_delay_seconds", d.retry_delay_seconds);
        schedule.maximum_retries = r.integer("maximum_retries", d.maximum_retries);
        schedule.task_host = r.text("task_host", "");
        schedule.mode = r.text("mode", d.mode);
        schedule.prevent_concurrent_run = r.flag("prevent_concurrent_run", d.prevent_concurrent_run);
        schedule.task_strategy = r.text("task_strategy", d.task_strategy);
        schedule.task_name = r.text("task_name", d.task_name);
        schedule.automatic_rollback = r.flag("automatic_rollback", d.automatic_rollback);
        draft.schedule = std::move(schedule);
    }
    draft.notes = root.text("notes", "");
    return draft;
}

}  // namespace

// The entry point for JSON from outside. A shape problem gets the common prefix here, for example
// "Invalid Processing Profile data: schedule.days must be a list", so callers deal with one kind
// of exception.
ProcessingProfileDraft processing_profile_from_dict(const Json& data) {
    ProcessingProfileDraft draft;
    try {
        draft = read_draft(data);
    } catch (const WireError& error) {
        throw InputError("Invalid Processing Profile data: " + error.text);
    }
    // Stands outside the try block: rule messages already are InputErrors and reach the caller in
    // validate's own words, without the prefix.
    draft.validate();
    return draft;
}

// Found by the JSON library when a draft is converted. It goes through the validating writer, so
// even an implicit conversion can throw InputError.
void to_json(Json& json, const ProcessingProfileDraft& draft) { json = processing_profile_to_dict(draft); }

// The draft is assigned after the read and the validation have succeeded, so the caller's object
// keeps its old content when the JSON is refused.
void from_json(const Json& json, ProcessingProfileDraft& draft) { draft = processing_profile_from_dict(json); }

}  // namespace ravlo
