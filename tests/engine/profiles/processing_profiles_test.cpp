/*
 * Checks the processing profile draft: its validation rules, its built-in templates and its JSON
 * form. base_draft supplies a valid Corvane draft with one example and one zone; the validation
 * tests break it in memory, and the wire tests break its JSON before reading it back. Writing
 * validates before it produces JSON, and reading checks the shape of the data and then applies the
 * same validation, so both report problems as InputError. message_of and reader_message turn that
 * error into text, with an empty string meaning that the input was accepted.
 */
#include "engine/profiles/processing_profiles.h"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "profile_printing.h"

#include "support/errors.h"
#include "support/files.h"

namespace ravlo {
namespace {

// A sound draft with one example and one zone, so every rule has something to break.
ProcessingProfileDraft base_draft() {
    ProcessingProfileDraft draft = corvane_profile_template("/srv/archive");
    // Two pages are needed by the zone tests: page 2 is the last valid page and page 3 the first
    // one outside.
    draft.examples = {ExampleDocument{"first", "/srv/samples/first.pdf", 2, "Standard", {}, std::nullopt}};
    // The zone refers to the example by name and to the field by key, so renaming either of them
    // must be matched here. It ends at 30 percent across and 20 percent down, which leaves room to
    // move each edge separately.
    draft.zones = {FieldZone{"first", "customer_name", 1, 10.0, 10.0, 20.0, 10.0, "", ""}};
    // Fails here if the starting draft itself is invalid, so a message seen later can be put down
    // to the change a test made.
    draft.validate();
    return draft;
}

// Returns the first validation message, or an empty string for a valid draft. Only InputError is
// caught; any other exception escapes and fails the calling test.
std::string message_of(const ProcessingProfileDraft& draft) {
    try {
        draft.validate();
    } catch (const InputError& error) {
        return error.what();
    }
    return "";
}

// Pairs one change to a valid draft with the exact message that change must produce. The change
// edits the draft in place.
struct Rule {
    std::string message;
    std::function<void(ProcessingProfileDraft&)> mutate;
};

// One row per validation rule, in the order the rules are checked.
const std::vector<Rule>& rules() {
    // Position matters here: RulesAreCheckedInOrder walks this table backwards and expects each
    // row to outrank the rows after it. A new rule needs its row at the point where validate
    // checks it, not simply at the end.
    static const std::vector<Rule> table = {
        {"Profile name is required.", [](auto& d) { d.name = " \t\u00a0 "; }},
        {"Unsupported profile type: bespoke", [](auto& d) { d.profile_type = "bespoke"; }},
        {"At least one folder location is required.", [](auto& d) { d.folders.clear(); }},
        {"Folder purposes must be unique.", [](auto& d) { d.folders.push_back(d.folders[1]); }},
        {"Every folder requires a purpose and path.", [](auto& d) { d.folders[0].path = "  "; }},
        {"Document type keys are required and must be unique.",
         [](auto& d) { d.document_types.push_back(d.document_types[0]); }},
        {"Unsupported set role: middle", [](auto& d) { d.document_types[2].set_role = "middle"; }},
        {"The set-start document type is not configured.",
         [](auto& d) { d.bundle_set_rules.start_document_type = "cover"; }},
        {"The set-end document type is not configured.",
         [](auto& d) { d.bundle_set_rules.end_document_type = "back"; }},
        {"Field keys are required and must be unique.", [](auto& d) { d.fields.push_back(d.fields[0]); }},
        {"Unsupported field value type: money", [](auto& d) { d.fields[0].value_type = "money"; }},
        {"Minimum confidence must be between 0 and 1.", [](auto& d) { d.fields[0].minimum_confidence = 1.01; }},
        {"Field customer_name references unknown document type ghost.",
         [](auto& d) { d.fields[0].sources.push_back({"ghost", 2}); }},
        {"Field customer_name names document type invoice more than once.",
         [](auto& d) { d.fields[0].sources.push_back({"invoice", 3}); }},
        {"Example document names must be unique.", [](auto& d) { d.examples.push_back(d.examples[0]); }},
        {"Example documents must contain at least one page.",
         [](auto& d) { d.examples.push_back({"empty", "/x.pdf", 0, "Standard", {}, std::nullopt}); }},
        {"Zone references unknown example: missing", [](auto& d) { d.zones[0].example_name = "missing"; }},
        {"Zone references unknown field: ghost_field", [](auto& d) { d.zones[0].field_key = "ghost_field"; }},
        {"Zone page number is outside its example document.", [](auto& d) { d.zones[0].page_number = 3; }},
        {"Zone coordinates must be percentages between 0 and 100.", [](auto& d) { d.zones[0].top_percent = -0.5; }},
        {"Zone width and height must be greater than zero.", [](auto& d) { d.zones[0].height_percent = 0.0; }},
        {"Zone extends beyond the right edge of the page.",
         [](auto& d) {
             // Each number is within 0 to 100 on its own, so the coordinate rule passes, but 40.5
             // + 60 = 100.5 crosses the right edge.
             d.zones[0].left_percent = 40.5;
             d.zones[0].width_percent = 60.0;
         }},
        {"Zone extends beyond the bottom edge of the page.",
         [](auto& d) {
             // Here 50 + 50.5 = 100.5 crosses the bottom. Left and width are untouched, so the
             // right edge, which is checked first, does not answer instead.
             d.zones[0].top_percent = 50.0;
             d.zones[0].height_percent = 50.5;
         }},
        {"A filename pattern is required.", [](auto& d) { d.output_rules.filename_pattern = " "; }},
        {"A destination folder pattern is required.", [](auto& d) { d.output_rules.folder_pattern = ""; }},
        {"Unclear customer matches must be sent to Attention.",
         [](auto& d) { d.output_rules.ambiguous_customer_action = "create"; }},
        {"Unsupported new-customer action.", [](auto& d) { d.output_rules.new_customer_action = "ignore"; }},
        {"Unsupported collision action.", [](auto& d) { d.output_rules.collision_action = "overwrite"; }},
        {"Unsupported schedule mode.", [](auto& d) { d.schedule.mode = "Live"; }},
        {"Unsupported Windows task strategy.", [](auto& d) { d.schedule.task_strategy = "replace"; }},
        {"Retry settings cannot be negative.", [](auto& d) { d.schedule.maximum_retries = -1; }},
    };
    return table;
}

TEST(ProfileValidation, EachRuleAloneGivesItsMessage) {
    for (const auto& rule : rules()) {
        // A fresh draft for each row keeps one broken rule from masking the next, since validate
        // reports only the first problem.
        ProcessingProfileDraft draft = base_draft();
        rule.mutate(draft);
        EXPECT_EQ(message_of(draft), rule.message);
    }
}

TEST(ProfileValidation, RulesAreCheckedInOrder) {
    // Break the rules from the last to the first: each step must report the earliest one.
    ProcessingProfileDraft draft = base_draft();
    const auto& table = rules();
    // The draft is not reset between steps, so the rules handled earlier in this loop stay broken
    // and the new message must win over theirs. Going backwards also keeps the changes applicable:
    // the duplicate purpose row reads folders[1] before the row that clears the folder list has
    // run.
    for (auto it = table.rbegin(); it != table.rend(); ++it) {
        it->mutate(draft);
        EXPECT_EQ(message_of(draft), it->message);
    }
}

TEST(ProfileValidation, EdgeValues) {
    struct Case {
        const char* what;
        std::function<void(ProcessingProfileDraft&)> mutate;
        std::string message;
    };
    // Ordered comparisons with NaN are false, so a check that only asks whether a value is below
    // the minimum or above the maximum would let it through. The NaN rows make sure that the range
    // rules reject it.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // An empty message marks a value that must be accepted. Limits are inclusive: a zone at 40
    // with width 60 ends at exactly 100 and passes. Two empty folder purposes are reported as
    // duplicates because uniqueness is tested before emptiness. "archive " with a trailing blank
    // counts as different from "archive", so purposes are compared without trimming.
    const std::vector<Case> cases = {
        {"confidence 0", [](auto& d) { d.fields[1].minimum_confidence = 0.0; }, ""},
        {"confidence 1", [](auto& d) { d.fields[1].minimum_confidence = 1.0; }, ""},
        {"confidence NaN", [&](auto& d) { d.fields[1].minimum_confidence = nan; },
         "Minimum confidence must be between 0 and 1."},
        {"confidence negative", [](auto& d) { d.fields[4].minimum_confidence = -0.01; },
         "Minimum confidence must be between 0 and 1."},
        {"zone flush right", [](auto& d) { d.zones[0].left_percent = 40.0, d.zones[0].width_percent = 60.0; }, ""},
        {"zone flush bottom", [](auto& d) { d.zones[0].top_percent = 0.0, d.zones[0].height_percent = 100.0; }, ""},
        {"zone page 0", [](auto& d) { d.zones[0].page_number = 0; }, "Zone page number is outside its example document."},
        {"zone last page", [](auto& d) { d.zones[0].page_number = 2; }, ""},
        {"zone NaN left", [&](auto& d) { d.zones[0].left_percent = nan; },
         "Zone coordinates must be percentages between 0 and 100."},
        {"zone NaN width", [&](auto& d) { d.zones[0].width_percent = nan; },
         "Zone coordinates must be percentages between 0 and 100."},
        {"zone infinite height", [](auto& d) { d.zones[0].height_percent = INFINITY; },
         "Zone coordinates must be percentages between 0 and 100."},
        {"zone width above 100", [](auto& d) { d.zones[0].left_percent = 0, d.zones[0].width_percent = 100.5; },
         "Zone coordinates must be percentages between 0 and 100."},
        {"two empty purposes", [](auto& d) { d.folders[0].purpose = "", d.folders[1].purpose = ""; },
         "Folder purposes must be unique."},
        {"purposes differing by a blank", [](auto& d) { d.folders[0].purpose = "archive "; }, ""},
        {"no document types", [](auto& d) { d.document_types.clear(); },
         "Document type keys are required and must be unique."},
        {"empty but unique key", [](auto& d) { d.document_types[4].key = ""; }, ""},
        {"no fields", [](auto& d) { d.fields.clear(), d.zones.clear(); }, "Field keys are required and must be unique."},
        {"supplementary pattern empty", [](auto& d) { d.output_rules.supplementary_folder_pattern = ""; }, ""},
        {"new customers to attention", [](auto& d) { d.output_rules.new_customer_action = "attention"; }, ""},
        {"retry delay negative", [](auto& d) { d.schedule.retry_delay_seconds = -5; },
         "Retry settings cannot be negative."},
        {"unknown page action is not checked", [](auto& d) { d.bundle_set_rules.unclear_page_action = "x"; }, ""},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh draft, so accepted changes do not pile up and influence
        // the rows that follow.
        ProcessingProfileDraft draft = base_draft();
        c.mutate(draft);
        EXPECT_EQ(message_of(draft), c.message) << c.what;
    }
}

// Builds a validations map in which each given name is switched on with the JSON value true. An
// empty list gives an empty map.
JsonMap on(std::initializer_list<const char*> names) {
    JsonMap map;
    for (const char* name : names) map[name] = true;
    return map;
}

// Fills in what the expected template fields have in common: a minimum confidence of 0.85 and
// keeping the original value. A template field that departs from either cannot be described with
// this helper and needs a full FieldRule.
FieldRule field(const char* key, const char* label, const char* type, bool required, const char* example,
                const char* guidance, std::vector<FieldSource> sources, JsonMap validations, std::int64_t sort) {
    return FieldRule{key, label, type, required, example, guidance, 0.85, std::move(sources), std::move(validations),
                     true, sort};
}

// This field and the two after it are expected in both the Corvane and the standard invoice
// templates, so changing the wording in just one template fails that template's test.
const FieldRule CUSTOMER_NAME = field("customer_name", "Customer Name", "text", true, "Example Customer Ltd",
                                      "Find the invoiced customer or company name. Do not use the supplier name.",
                                      {{"invoice", 1}}, on({"not_blank"}), 1);
const FieldRule INVOICE_DATE = field("invoice_date", "Invoice Date", "date", true, "14/08/2026",
                                     "Find the invoice issue date. Do not use delivery, print or payment dates.",
                                     {{"invoice", 1}}, on({"not_blank", "valid_date"}), 2);
const FieldRule INVOICE_NUMBER =
    field("invoice_number", "Invoice Number", "identifier", true, "INV-1001",
          "Find the invoice number exactly as printed, retaining letters and leading zeros.", {{"invoice", 1}},
          on({"not_blank", "keep_leading_zeros"}), 3);

TEST(ProfileModel, RecordDefaults) {
    // The defaults as a peer sees them: the wire form of a draft that sets only what it must.
    ProcessingProfileDraft draft;
    draft.name = "Defaults";
    draft.profile_type = "custom";
    draft.folders = {FolderLocation{"archive", "/srv/sorted"}};
    // These two keys are not arbitrary. The untouched bundle set rules start with "invoice" and
    // end with "job_card", and the writer validates first, so leaving either type out would raise
    // an error before any default could be compared.
    draft.document_types = {DocumentTypeRule{"invoice", "Invoice", false, false, "starts_set", 1, {}},
                            DocumentTypeRule{"job_card", "Job Card", false, false, "ends_set", 2, {}}};
    // Members are assigned one by one so that the rest keep the defaults declared in the record,
    // which is what the comparison below is meant to reveal.
    FieldRule rule;
    rule.key = "ref";
    rule.label = "Ref";
    rule.value_type = "text";
    draft.fields = {rule};
    ExampleDocument example;
    example.name = "e";
    example.file_path = "/e.pdf";
    draft.examples = {example};
    draft.output_rules.filename_pattern = "{Ref}.pdf";
    draft.output_rules.folder_pattern = "{Year}";
    const Json wire = processing_profile_to_dict(draft);
    EXPECT_EQ(wire["folders"][0], (Json{{"purpose", "archive"}, {"path", "/srv/sorted"}, {"required", true},
                                        {"sort_order", 0}}));
    EXPECT_EQ(wire["bundle_set_rules"],
              (Json{{"allow_multiple_sets", true}, {"start_document_type", "invoice"},
                    {"end_document_type", "job_card"}, {"visual_separator_enabled", true},
                    {"ai_boundary_confirmation", true}, {"merge_consecutive_end_pages", true},
                    {"unclear_page_action", "nearest_set_attention"}, {"no_boundary_action", "single_set_attention"},
                    {"protect_original_bundle", true}}));
    EXPECT_EQ(wire["fields"][0],
              (Json{{"key", "ref"}, {"label", "Ref"}, {"value_type", "text"}, {"required", false},
                    {"example_value", ""}, {"guidance", ""}, {"minimum_confidence", 0.85},
                    {"sources", Json::array()}, {"validations", Json::object()}, {"retain_original_value", true},
                    {"sort_order", 0}}));
    // A checksum that was not set is written as an explicit null; the member is not left out.
    EXPECT_EQ(wire["examples"][0], (Json{{"name", "e"}, {"file_path", "/e.pdf"}, {"page_count", 1},
                                         {"layout_name", "Standard"}, {"expected_values", Json::object()},
                                         {"file_checksum", nullptr}}));
    EXPECT_EQ(wire["output_rules"],
              (Json{{"filename_pattern", "{Ref}.pdf"}, {"folder_pattern", "{Year}"},
                    {"supplementary_folder_pattern", ""}, {"match_existing_customer", true},
                    {"ambiguous_customer_action", "attention"}, {"collision_action", "attention"},
                    {"remove_invalid_windows_characters", true}, {"retain_original_values", true},
                    {"customer_aliases", Json::object()}, {"new_customer_action", "create"}}));
    // The seven days come from the default of the record itself. The reader does not supply them
    // when the member is absent, as AbsentMembersTakeTheirDefaults shows.
    EXPECT_EQ(wire["schedule"],
              (Json{{"days", {"mon", "tue", "wed", "thu", "fri", "sat", "sun"}}, {"start_time", "01:00"},
                    {"retry_delay_seconds", 300}, {"maximum_retries", 3}, {"task_host", ""}, {"mode", "inactive"},
                    {"prevent_concurrent_run", true}, {"task_strategy", "ravlo_disabled"},
                    {"task_name", "Ravlo Nightly Processor"}, {"automatic_rollback", true}}));
    EXPECT_EQ(wire["notes"], "");
}

TEST(ProfileTemplates, CorvaneContent) {
    const ProcessingProfileDraft d = corvane_profile_template("/srv/archive");
    EXPECT_EQ(d.name, "Corvane Document Archive");
    EXPECT_EQ(d.profile_type, "corvane");
    EXPECT_EQ(d.notes, "Created from the approved Corvane template.");
    // Has to be an ASSERT: the loop below indexes six folders, and with a shorter list it would
    // read past the end.
    ASSERT_EQ(d.folders.size(), 6u);
    const char* purposes[] = {"incoming", "archive", "attention", "quarantine", "recovery", "audit_backup"};
    const char* names[] = {"scanned", "sorted", "attention", "quarantine", "recovery", "ravlo_logs"};
    for (int i = 0; i < 6; ++i) {
        // Purpose and directory name are separate things: "incoming" lives in "scanned" and
        // "archive" in "sorted". Sort order counts from 1, hence i + 1.
        EXPECT_EQ(d.folders[i], (FolderLocation{purposes[i], std::string("/srv/archive/") + names[i], true, i + 1}));
    }
    // This proves only that the template keeps the defaults. The next two checks spell out the
    // start and end types, so a changed default cannot slip by when it is compared with itself.
    EXPECT_EQ(d.bundle_set_rules, BundleSetRules{});
    EXPECT_EQ(d.bundle_set_rules.start_document_type, "invoice");
    EXPECT_EQ(d.bundle_set_rules.end_document_type, "job_card");
    EXPECT_EQ(d.document_types, (std::vector<DocumentTypeRule>{
                                    {"invoice", "Invoice", true, false, "starts_set", 1, {}},
                                    {"job_card", "Job Card", true, false, "ends_set", 2, {}},
                                    {"delivery_note", "Delivery Note", false, true, "inside_set", 3, {}},
                                    {"purchase_order", "Purchase Order", false, true, "inside_set", 4, {}},
                                    {"correspondence", "Email / Correspondence", false, true, "inside_set", 5, {}},
                                    {"unknown_supporting", "Unknown Supporting Document", false, true,
                                     "keep_with_set", 6, {}},
                                }));
    // The job number is looked for on the job card with priority 1 and then on the invoice with
    // priority 2, in line with its guidance text. The wire test for required members also relies
    // on this second source when it erases the priority from it.
    EXPECT_EQ(d.fields,
              (std::vector<FieldRule>{
                  CUSTOMER_NAME, INVOICE_DATE, INVOICE_NUMBER,
                  field("job_number", "Job Number", "identifier", true, "1001",
                        "Find the job number on the Job Card first, then check the Invoice.",
                        {{"job_card", 1}, {"invoice", 2}},
                        on({"not_blank", "letters_and_numbers", "keep_leading_zeros", "flag_conflicts"}), 4),
                  field("description", "Description", "text", false, "Example service",
                        "Create a short description from the set. Do not invent detail.",
                        {{"invoice", 1}, {"unknown_supporting", 2}}, {}, 5),
              }));
    // Starting from a default OutputRules and setting just the three patterns states that the
    // template leaves the other output settings alone. The schedule below is handled the same way,
    // with two settings changed.
    OutputRules output;
    output.filename_pattern = "Job{Job Number}_Invoice{Invoice Number}.pdf";
    output.folder_pattern = "{Customer Name}\\{Year}\\{Month}";
    output.supplementary_folder_pattern = "Job{Job Number}_Invoice{Invoice Number}_Documents";
    EXPECT_EQ(d.output_rules, output);
    ScheduleRules schedule;
    schedule.task_strategy = "existing";
    schedule.task_name = "Corvane Archive Sorter";
    EXPECT_EQ(d.schedule, schedule);
    EXPECT_EQ(d.schedule.days, (std::vector<std::string>{"mon", "tue", "wed", "thu", "fri", "sat", "sun"}));
    EXPECT_EQ(d.schedule.mode, "inactive");
    // Templates come without examples or zones, which is why base_draft adds one of each.
    EXPECT_TRUE(d.examples.empty());
    EXPECT_TRUE(d.zones.empty());
}

TEST(ProfileTemplates, StandardInvoiceAndBlankCustom) {
    const ProcessingProfileDraft s = standard_invoice_profile_template("/a");
    EXPECT_EQ(s.name, "Standard Invoice Archive");
    EXPECT_EQ(s.profile_type, "standard_invoice");
    EXPECT_EQ(s.notes, "Created from the standard invoice template.");
    BundleSetRules rules;
    // The start type keeps its default of "invoice", so in this template the same document type
    // both opens and closes a set.
    rules.end_document_type = "invoice";
    // The chained assignment clears all three flags. The bundle rules not named here are expected
    // to keep their defaults.
    rules.visual_separator_enabled = rules.ai_boundary_confirmation = rules.merge_consecutive_end_pages = false;
    EXPECT_EQ(s.bundle_set_rules, rules);
    EXPECT_EQ(s.document_types,
              (std::vector<DocumentTypeRule>{
                  {"invoice", "Invoice", true, false, "starts_set", 1, {}},
                  {"supporting_document", "Supporting Document", false, true, "keep_with_set", 2, {}}}));
    EXPECT_EQ(s.fields, (std::vector<FieldRule>{
                            CUSTOMER_NAME, INVOICE_DATE, INVOICE_NUMBER,
                            field("invoice_total", "Invoice Total", "number", false, "900.00",
                                  "Find the final invoice total including tax when shown.", {{"invoice", 1}},
                                  on({"non_negative"}), 4)}));
    OutputRules output;
    output.filename_pattern = "Invoice{Invoice Number}_{Invoice Date}.pdf";
    output.folder_pattern = "{Customer Name}\\{Year}\\{Month}";
    output.supplementary_folder_pattern = "Invoice{Invoice Number}_Documents";
    EXPECT_EQ(s.output_rules, output);
    // Unlike the Corvane template, this one leaves the schedule untouched. The two literal checks
    // that follow tie down the default name and strategy, which comparing with ScheduleRules{}
    // alone would not do.
    EXPECT_EQ(s.schedule, ScheduleRules{});
    EXPECT_EQ(s.schedule.task_name, "Ravlo Nightly Processor");
    EXPECT_EQ(s.schedule.task_strategy, "ravlo_disabled");
    // The folder layout depends only on the root, so the Corvane list, already checked in full,
    // serves as the expected value.
    EXPECT_EQ(s.folders, corvane_profile_template("/a").folders);

    const ProcessingProfileDraft b = blank_custom_profile_template("/a");
    EXPECT_EQ(b.name, "New Custom Processing Profile");
    EXPECT_EQ(b.profile_type, "custom");
    EXPECT_EQ(b.notes, "Custom starter with editable placeholder rules.");
    // Reset before reuse: otherwise merge_consecutive_end_pages would still be false from the
    // standard invoice block, while this template is expected to keep it true.
    rules = BundleSetRules{};
    rules.allow_multiple_sets = false;
    rules.start_document_type = "main_document";
    rules.end_document_type = "completion_document";
    rules.visual_separator_enabled = rules.ai_boundary_confirmation = false;
    EXPECT_EQ(b.bundle_set_rules, rules);
    EXPECT_EQ(b.document_types,
              (std::vector<DocumentTypeRule>{
                  {"main_document", "Main Document", true, false, "starts_set", 1, {}},
                  {"completion_document", "Completion Document", false, false, "ends_set", 2, {}},
                  {"supporting_document", "Supporting Document", false, true, "keep_with_set", 3, {}}}));
    EXPECT_EQ(b.fields, (std::vector<FieldRule>{field("reference", "Reference", "identifier", true, "ABC-123",
                                                      "Find the main reference used to identify this set.",
                                                      {{"main_document", 1}}, on({"not_blank"}), 1)}));
    // Starts again from the defaults, so the output rules expected here depend on nothing set for
    // the previous template.
    output = OutputRules{};
    output.filename_pattern = "{Reference}.pdf";
    output.folder_pattern = "{Year}\\{Month}";
    output.supplementary_folder_pattern = "{Reference}_Documents";
    EXPECT_EQ(b.output_rules, output);
    EXPECT_EQ(b.schedule, ScheduleRules{});
    EXPECT_EQ(b.folders, corvane_profile_template("/a").folders);
    EXPECT_TRUE(b.examples.empty() && b.zones.empty() && s.examples.empty() && s.zones.empty());
}

TEST(ProfileTemplates, RootsAreStrippedAndJoinedNatively) {
    using Make = ProcessingProfileDraft (*)(std::string_view);
    for (Make make : {Make(corvane_profile_template), Make(standard_invoice_profile_template),
                      Make(blank_custom_profile_template)}) {
        // Any number of trailing separators is stripped before joining, so two slashes at the end
        // of the root do not end up doubled in the folder path.
        EXPECT_EQ(make("/srv/share//").folders[0].path, "/srv/share/scanned");
        // A trailing backslash is stripped as well, even when the rest of the root uses forward
        // slashes.
        EXPECT_EQ(make("/srv/share\\").folders[1].path, "/srv/share/sorted");
        // A share name written the Windows way keeps its text; only trailing separators go.
        EXPECT_EQ(make("\\\\nas\\archive\\").folders[2].path,
                  join_native("\\\\nas\\archive", "attention").string());
        // An empty root gives paths that begin with the separator, never relative ones.
        EXPECT_EQ(make("").folders[5].path, "/ravlo_logs");
        // Stripping "/" leaves an empty root, so this ends the same way as the empty case above:
        // one leading separator and then the folder name.
        EXPECT_EQ(make("/").folders[0].path, "/scanned");
    }
}

// ---- Wire form --------------------------------------------------------------------------

ProcessingProfileDraft rich_draft() {
    // Adds values that are easily damaged on the way through JSON to the basic draft: non-ASCII
    // text, nested settings, tiny decimals, a checksum and an unusual day order.
    ProcessingProfileDraft d = base_draft();
    // The outer blanks must survive. Validation only refuses a name that is blank as a whole and
    // does not trim the stored text. The emoji needs four bytes in UTF-8, so it also exercises
    // characters beyond the common range.
    d.name = "  Kundenarchiv Müller 😀 ";
    d.notes = "Notizen über das Archiv";
    // Settings hold free-form JSON, so the nested value mixes an integer, a decimal, a null and
    // non-ASCII text, and each has to keep its type.
    d.document_types[0].settings = {{"nested", Json{{"b", Json::array({1, 2.5, nullptr})}, {"a", "ü"}}}};
    d.fields[0].validations["custom"] = Json{{"limit", 3}};
    d.examples.push_back(ExampleDocument{"zweites Beispiel", "/srv/samples/ß.pdf", 4, "Breit",
                                         {{"customer_name", "Café Ltd"}, {"job_number", "0042"}},
                                         std::string(64, 'a')});
    // Page 4 is the last page of the second example. The width of 1e-05 is tiny but above zero,
    // and 51.842333 + 0.85 stays below 100, so the zone is valid while its decimals test that no
    // precision is lost in text.
    d.zones.push_back(FieldZone{"zweites Beispiel", "job_number", 4, 0.0001, 51.842333, 1e-05, 0.85, "0042", "Job"});
    d.output_rules.customer_aliases = {{"Müller GmbH", "Mueller"}};
    // Sunday before Monday is deliberate test data: the days must come back in the order given,
    // neither sorted nor completed to a full week.
    d.schedule.days = {"sun", "mon"};
    d.schedule.task_host = "NAS";
    d.validate();
    return d;
}

TEST(ProfileWire, WriterEmitsEveryMemberInFieldOrder) {
    // The rich draft is used because its first example has no checksum and its second has one, so
    // both written forms can be checked below.
    const Json wire = processing_profile_to_dict(rich_draft());
    std::vector<std::string> top;
    for (auto it = wire.begin(); it != wire.end(); ++it) top.push_back(it.key());
    EXPECT_EQ(top, (std::vector<std::string>{"name", "profile_type", "folders", "bundle_set_rules", "document_types",
                                             "fields", "examples", "zones", "output_rules", "schedule", "notes"}));
    std::vector<std::string> field_members;
    for (auto it = wire["fields"][0].begin(); it != wire["fields"][0].end(); ++it) field_members.push_back(it.key());
    EXPECT_EQ(field_members, (std::vector<std::string>{"key", "label", "value_type", "required", "example_value",
                                                       "guidance", "minimum_confidence", "sources", "validations",
                                                       "retain_original_value", "sort_order"}));
    // The sizes catch a member that is added or dropped without a matching change here. Whoever
    // extends one of these records has to raise its count.
    EXPECT_EQ(wire["bundle_set_rules"].size(), 9u);
    EXPECT_EQ(wire["output_rules"].size(), 10u);
    EXPECT_EQ(wire["schedule"].size(), 10u);
    EXPECT_EQ(wire["zones"][0].size(), 9u);
    EXPECT_TRUE(wire["examples"][0]["file_checksum"].is_null());
    EXPECT_EQ(wire["examples"][1]["file_checksum"], std::string(64, 'a'));
    EXPECT_TRUE(wire["folders"][0]["required"].is_boolean());
    // The number kind matters as well as the value: confidence must be written as a decimal and
    // sort order as an integer, so that the other side reads the type it expects.
    EXPECT_TRUE(wire["fields"][0]["minimum_confidence"].is_number_float());
    EXPECT_TRUE(wire["fields"][0]["sort_order"].is_number_integer());
}

TEST(ProfileWire, WriterValidatesFirst) {
    ProcessingProfileDraft draft = base_draft();
    draft.schedule.mode = "sometimes";
    EXPECT_THROW(
        {
            try {
                processing_profile_to_dict(draft);
            } catch (const InputError& e) {
                EXPECT_STREQ(e.what(), "Unsupported schedule mode.");
                // Throwing again lets the surrounding EXPECT_THROW see the InputError. Without it
                // the message would be checked, but the outer expectation would fail for want of
                // an exception.
                throw;
            }
        },
        InputError);
}

TEST(ProfileWire, RoundTripKeepsEveryDraft) {
    // The blank template is built with an empty root, so the trip also covers folder paths that
    // consist of a separator and a name only.
    const std::vector<ProcessingProfileDraft> drafts = {
        corvane_profile_template("/srv/a"), standard_invoice_profile_template("/srv/a"),
        blank_custom_profile_template(""), rich_draft()};
    for (const auto& draft : drafts) {
        const Json wire = processing_profile_to_dict(draft);
        EXPECT_EQ(processing_profile_from_dict(wire), draft) << draft.name;
        // Through text as well: the reader sees only what a peer would send.
        EXPECT_EQ(processing_profile_from_dict(Json::parse(wire.dump())), draft) << draft.name;
        // The conversions used by nlohmann::json itself, through the constructor and get, must
        // agree with the two named functions, so callers may use either way.
        EXPECT_EQ(Json(draft), wire);
        EXPECT_EQ(wire.get<ProcessingProfileDraft>(), draft);
    }
}

// The counterpart of message_of for JSON input. It returns both complaints about the shape of the
// data and messages from validation, because the reader raises InputError for either; an empty
// string means the data was read.
std::string reader_message(const Json& wire) {
    try {
        processing_profile_from_dict(wire);
    } catch (const InputError& error) {
        return error.what();
    }
    return "";
}

TEST(ProfileWire, MissingRequiredMembersAreNamed) {
    struct Case {
        std::function<void(Json&)> mutate;
        std::string missing;
    };
    // The message names the absent member but not the record that holds it, so erasing "name" from
    // the profile or from an example gives the same text. The indexes rely on base_draft: one
    // example, one zone and a second source on the fourth field.
    const std::vector<Case> cases = {
        {[](Json& w) { w.erase("name"); }, "name"},
        {[](Json& w) { w.erase("profile_type"); }, "profile_type"},
        {[](Json& w) { w.erase("bundle_set_rules"); }, "bundle_set_rules"},
        {[](Json& w) { w["bundle_set_rules"].erase("start_document_type"); }, "start_document_type"},
        {[](Json& w) { w["bundle_set_rules"].erase("end_document_type"); }, "end_document_type"},
        {[](Json& w) { w.erase("output_rules"); }, "output_rules"},
        {[](Json& w) { w["output_rules"].erase("filename_pattern"); }, "filename_pattern"},
        {[](Json& w) { w["output_rules"].erase("folder_pattern"); }, "folder_pattern"},
        {[](Json& w) { w["output_rules"].erase("supplementary_folder_pattern"); }, "supplementary_folder_pattern"},
        {[](Json& w) { w["folders"][0].erase("purpose"); }, "purpose"},
        {[](Json& w) { w["document_types"][1].erase("key"); }, "key"},
        {[](Json& w) { w["document_types"][1].erase("label"); }, "label"},
        {[](Json& w) { w["fields"][2].erase("key"); }, "key"},
        {[](Json& w) { w["fields"][2].erase("label"); }, "label"},
        {[](Json& w) { w["fields"][0]["sources"][0].erase("document_type_key"); }, "document_type_key"},
        {[](Json& w) { w["examples"][0].erase("name"); }, "name"},
        {[](Json& w) { w["examples"][0].erase("file_path"); }, "file_path"},
        {[](Json& w) { w["zones"][0].erase("field_key"); }, "field_key"},
        {[](Json& w) { w["zones"][0].erase("page_number"); }, "page_number"},
        {[](Json& w) { w["zones"][0].erase("left_percent"); }, "left_percent"},
        {[](Json& w) { w["zones"][0].erase("top_percent"); }, "top_percent"},
        {[](Json& w) { w["zones"][0].erase("width_percent"); }, "width_percent"},
        {[](Json& w) { w.erase("schedule"); }, "schedule"},
        {[](Json& w) { w["folders"][1].erase("path"); }, "path"},
        {[](Json& w) { w["document_types"][0].erase("set_role"); }, "set_role"},
        {[](Json& w) { w["fields"][0].erase("value_type"); }, "value_type"},
        {[](Json& w) { w["fields"][3]["sources"][1].erase("priority"); }, "priority"},
        {[](Json& w) { w["examples"][0].erase("page_count"); }, "page_count"},
        {[](Json& w) { w["zones"][0].erase("height_percent"); }, "height_percent"},
        {[](Json& w) { w["zones"][0].erase("example_name"); }, "example_name"},
    };
    const Json wire = processing_profile_to_dict(base_draft());
    for (const auto& c : cases) {
        // Each case works on its own copy, so exactly one member is absent. With two gone, the
        // result would depend on which of them the reader looks for first.
        Json broken = wire;
        c.mutate(broken);
        EXPECT_EQ(reader_message(broken), "Invalid Processing Profile data: '" + c.missing + "'");
    }
}

TEST(ProfileWire, AbsentMembersTakeTheirDefaults) {
    // Holds little beyond what must be present. The schedule may be empty but must exist, and the
    // supplementary pattern may be an empty text but must be given, whereas zones and notes can be
    // left out. Both set rules name the single document type "main", which is enough for
    // validation. Json::array is spelled out because nested braces alone could be taken for an
    // object.
    Json wire = {{"name", "Minimal"},
                 {"profile_type", "custom"},
                 {"folders", Json::array({{{"purpose", "archive"}, {"path", "/srv/sorted"}}})},
                 {"bundle_set_rules", {{"start_document_type", "main"}, {"end_document_type", "main"}}},
                 {"document_types", Json::array({{{"key", "main"}, {"label", "Main"}, {"set_role", "starts_set"}}})},
                 {"fields", Json::array({{{"key", "ref"}, {"label", "Ref"}, {"value_type", "text"}}})},
                 {"examples", Json::array({{{"name", "e"}, {"file_path", "/e.pdf"}, {"page_count", 1},
                                            {"file_checksum", nullptr}}})},
                 {"output_rules", {{"filename_pattern", "{Ref}.pdf"}, {"folder_pattern", "{Year}"},
                                   {"supplementary_folder_pattern", ""}}},
                 {"schedule", Json::object()}};
    const ProcessingProfileDraft d = processing_profile_from_dict(wire);
    EXPECT_EQ(d.folders[0], (FolderLocation{"archive", "/srv/sorted", true, 0}));
    BundleSetRules rules;
    // The start and end types come from the data; the remaining bundle rules must equal the
    // defaults of the record.
    rules.start_document_type = rules.end_document_type = "main";
    EXPECT_EQ(d.bundle_set_rules, rules);
    EXPECT_EQ(d.document_types[0], (DocumentTypeRule{"main", "Main", false, false, "starts_set", 0, {}}));
    EXPECT_EQ(d.fields[0], (FieldRule{"ref", "Ref", "text", false, "", "", 0.85, {}, {}, true, 0}));
    EXPECT_EQ(d.examples[0], (ExampleDocument{"e", "/e.pdf", 1, "Standard", {}, std::nullopt}));
    EXPECT_TRUE(d.zones.empty());
    OutputRules output;
    output.filename_pattern = "{Ref}.pdf";
    output.folder_pattern = "{Year}";
    EXPECT_EQ(d.output_rules, output);
    ScheduleRules schedule;
    schedule.days.clear();  // an absent day list reads as no days, not the seven
    EXPECT_EQ(d.schedule, schedule);
    EXPECT_EQ(d.notes, "");
}

TEST(ProfileWire, TypesAreTakenStrictly) {
    struct Case {
        const char* what;
        std::function<void(Json&)> mutate;
    };
    // No value is converted to suit its member: "1" is not a number, 0 is not a flag and 2.5 is
    // not a page count. The retry count used here is 2^64 - 1, more than a signed 64-bit integer
    // can hold. NaN cannot be written in JSON text, but a value built in memory can carry it, so
    // the reader has to refuse it itself.
    const std::vector<Case> cases = {
        {"text where a text belongs is a number", [](Json& w) { w["name"] = 12; }},
        {"null notes", [](Json& w) { w["notes"] = nullptr; }},
        {"number as text", [](Json& w) { w["folders"][0]["sort_order"] = "1"; }},
        {"fractional integer", [](Json& w) { w["examples"][0]["page_count"] = 2.5; }},
        {"integer too large", [](Json& w) { w["schedule"]["maximum_retries"] = 18446744073709551615ull; }},
        {"flag as text", [](Json& w) { w["folders"][0]["required"] = "false"; }},
        {"flag as number", [](Json& w) { w["bundle_set_rules"]["protect_original_bundle"] = 0; }},
        {"flag as null", [](Json& w) { w["schedule"]["automatic_rollback"] = nullptr; }},
        {"decimal as text", [](Json& w) { w["fields"][0]["minimum_confidence"] = "0.9"; }},
        {"decimal NaN", [](Json& w) { w["zones"][0]["left_percent"] = std::numeric_limits<double>::quiet_NaN(); }},
        {"decimal as flag", [](Json& w) { w["zones"][0]["top_percent"] = true; }},
        {"list as object", [](Json& w) { w["folders"] = Json::object(); }},
        {"record as list", [](Json& w) { w["output_rules"] = Json::array(); }},
        {"item not an object", [](Json& w) { w["fields"][0]["sources"][0] = "invoice"; }},
        {"text map value a number", [](Json& w) { w["output_rules"]["customer_aliases"] = {{"A", 1}}; }},
        {"settings as list", [](Json& w) { w["document_types"][0]["settings"] = Json::array(); }},
        {"days with a number", [](Json& w) { w["schedule"]["days"] = Json::array({"mon", 2}); }},
        {"checksum as number", [](Json& w) { w["examples"][0]["file_checksum"] = 5; }},
        {"schedule as text", [](Json& w) { w["schedule"] = "nightly"; }},
    };
    const Json wire = processing_profile_to_dict(base_draft());
    // Shows that the untouched data is accepted. Otherwise an unrelated error in the starting
    // point could make every case below appear to pass, since only the beginning of the message is
    // compared.
    ASSERT_EQ(reader_message(wire), "");
    for (const auto& c : cases) {
        Json broken = wire;
        c.mutate(broken);
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test. The detail after the prefix is left open and printed when the check fails.
        EXPECT_EQ(reader_message(broken).rfind("Invalid Processing Profile data: ", 0), 0u)
            << c.what << ": " << reader_message(broken);
    }
    // A whole document of the wrong kind gets the same prefix as a single bad member.
    EXPECT_EQ(reader_message(Json::array()).rfind("Invalid Processing Profile data: ", 0), 0u);
    // Integral numbers written as floats are whole numbers.
    Json integral = wire;
    // The value decides, not the notation: 2.0 has no fractional part and reads as 2, while 2.5 is
    // refused above.
    integral["examples"][0]["page_count"] = 2.0;
    EXPECT_EQ(processing_profile_from_dict(integral).examples[0].page_count, 2);
}

TEST(ProfileWire, ReadDraftIsValidated) {
    Json wire = processing_profile_to_dict(base_draft());
    // The data has the right shape and types, so it gets through reading and is stopped by
    // validation. The message therefore appears without the "Invalid Processing Profile data"
    // prefix.
    wire["output_rules"]["ambiguous_customer_action"] = "create";
    EXPECT_EQ(reader_message(wire), "Unclear customer matches must be sent to Attention.");
    wire = processing_profile_to_dict(base_draft());
    // Zero is a proper integer, so the type checks let it pass; the page range rule is what
    // refuses it, because pages count from 1.
    wire["zones"][0]["page_number"] = 0;
    EXPECT_EQ(reader_message(wire), "Zone page number is outside its example document.");
}

TEST(ProfileModel, ArchiveFolderPath) {
    // The folder is found by its purpose, "archive", and the result is the path stored with it,
    // here ending in "sorted".
    EXPECT_EQ(archive_folder_path(corvane_profile_template("/r")), std::optional<std::string>("/r/sorted"));
    ProcessingProfileDraft draft = corvane_profile_template("/r");
    // Position 1 holds the archive folder in this template. Five other folders remain, so the
    // empty result means that no folder has the purpose, not that the list is empty.
    draft.folders.erase(draft.folders.begin() + 1);
    EXPECT_EQ(archive_folder_path(draft), std::nullopt);
}

}  // namespace
}  // namespace ravlo
