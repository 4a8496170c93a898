/*
 * Checks the rules behind the destination settings as plain functions, without any widget. Alias
 * text, template tokens, renamed labels and example values are each tested as tables of input and
 * expected result. The preview tests then join them: a template's output rules become the raw
 * inputs of a form, and these go with an archive folder and example values into the local preview.
 * Expected errors are compared by their full message, since that text is also what a failed
 * preview shows as its status.
 */
#include "gui/profiles/destination_rules.h"

#include <gtest/gtest.h>

#include "engine/profiles/output_naming.h"
#include "support/errors.h"

namespace ravlo::gui {
namespace {

// Turns a thrown InputError into its message, so a table can hold failures and successes in one
// column. An empty result means that nothing was thrown. Any other exception type passes through
// and fails the test.
std::string error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const InputError& error) {
        return error.what();
    }
    return "";
}

// Gives the members these tests depend on; the others keep the defaults of FieldRule.
FieldRule field(const std::string& key, const std::string& label, const std::string& example = "") {
    FieldRule rule;
    rule.key = key;
    rule.label = label;
    rule.value_type = "text";
    rule.example_value = example;
    return rule;
}

// Goes the opposite way to gather_output_rules(): stored rules become what a form would hold, with
// the alias map written out as text. The action for ambiguous customers is left out, as gathering
// sets that one itself.
DestinationInputs inputs_of(const OutputRules& rules) {
    DestinationInputs inputs;
    inputs.folder_pattern = rules.folder_pattern;
    inputs.filename_pattern = rules.filename_pattern;
    inputs.supplementary_pattern = rules.supplementary_folder_pattern;
    inputs.match_existing_customer = rules.match_existing_customer;
    inputs.alias_text = alias_text(rules.customer_aliases);
    inputs.new_customer_action = rules.new_customer_action;
    inputs.collision_action = rules.collision_action;
    inputs.remove_invalid_windows_characters = rules.remove_invalid_windows_characters;
    inputs.retain_original_values = rules.retain_original_values;
    return inputs;
}

TEST(DestinationAliases, LinesSplitAtTheFirstEqualsSign) {
    struct Case {
        std::string text;
        TextMap aliases;
        std::string error;
    };
    // Blank lines are skipped and both sides are trimmed, which also takes off the carriage return
    // of a Windows line end. With A=B=C the first sign splits, so the alias is A and the folder
    // B=C. A repeated alias keeps its last folder. One bad line fails the whole text, even after a
    // good one.
    const Case cases[] = {
        {"", {}, ""},
        {"\n  \n\t\n", {}, ""},
        {"  Smith Bros =  Smith Brothers Ltd ", {{"Smith Bros", "Smith Brothers Ltd"}}, ""},
        {"A=B=C", {{"A", "B=C"}}, ""},
        {"Acme = First\nOther = X\nAcme = Second", {{"Acme", "Second"}, {"Other", "X"}}, ""},
        {"Windows line = Folder\r\nNext = One\r\n", {{"Next", "One"}, {"Windows line", "Folder"}}, ""},
        {"Acme", {}, "Customer aliases must use: alias = folder name"},
        {"Good = One\nno equals here", {}, "Customer aliases must use: alias = folder name"},
        {"= Folder", {}, "Customer aliases require both names."},
        {"Alias =   ", {}, "Customer aliases require both names."},
        {"=", {}, "Customer aliases require both names."},
    };
    for (const Case& c : cases) {
        TextMap parsed;
        EXPECT_EQ(error_of([&] { parsed = parse_aliases(c.text); }), c.error) << c.text;
        // A failed parse assigns nothing, so the map is compared just for the rows that should
        // succeed.
        if (c.error.empty()) {
            EXPECT_EQ(parsed, c.aliases) << c.text;
        }
    }
}

TEST(DestinationAliases, TheWrittenTextReadsBackAsTheSameMap) {
    const TextMap aliases{{"Acme Ltd", "ACME"}, {"Smith Bros", "Smith Brothers"}};
    // One line per pair with no line break at the end, so an empty map gives an empty text.
    EXPECT_EQ(alias_text(aliases), "Acme Ltd = ACME\nSmith Bros = Smith Brothers");
    EXPECT_EQ(parse_aliases(alias_text(aliases)), aliases);
    EXPECT_EQ(alias_text({}), "");
}

TEST(DestinationTokens, OnlyFieldLabelsYearMonthAndTheOriginalNamePass) {
    const std::vector<std::string> labels{"Customer Name", "Job Number", "Job No"};
    struct Case {
        std::string folder;
        std::string filename;
        std::string supplementary;
        std::string error;
    };
    // The patterns are checked in the order folder, filename, supplementary, and the first unknown
    // token is the one reported: {Customer} wins over {Reference}. Spaces inside the braces are
    // ignored, upper and lower case are not, so {year} fails. Doubled braces are read by their
    // inner token, and {} passes.
    const Case cases[] = {
        {"{Customer Name}\\{Year}\\{Month}", "Job{Job Number}.pdf", "", ""},
        {"{ Customer Name }", "{Original Filename}", "{Job No}_Documents", ""},
        {"{Customer Name}", "{Reference}.pdf", "", "Unknown filename field: Reference"},
        {"{Customer}", "{Reference}.pdf", "", "Unknown filename field: Customer"},
        {"{Year}", "{Job Number}.pdf", "{Day}", "Unknown filename field: Day"},
        {"{Year}", "{year}.pdf", "", "Unknown filename field: year"},
        {"{Year}", "{Job Number}{Oops}{Later}.pdf", "", "Unknown filename field: Oops"},
        {"{Year}", "{{Job Number}}.pdf", "", ""},
        {"{}", "plain.pdf", "", ""},
    };
    for (const Case& c : cases) {
        OutputRules rules;
        rules.folder_pattern = c.folder;
        rules.filename_pattern = c.filename;
        rules.supplementary_folder_pattern = c.supplementary;
        EXPECT_EQ(error_of([&] { check_template_tokens(rules, labels); }), c.error) << c.folder << " " << c.filename;
    }
}

TEST(DestinationLabels, RenamedLabelsFollowIntoTemplatesInOnePass) {
    const std::vector<FieldRule> before{field("job_number", "Job Number"), field("invoice_number", "Invoice Number"),
                                        field("a", "Alpha"), field("b", "Beta"), field("blank", "")};
    const std::vector<FieldRule> after{field("job_number", "Job No"), field("invoice_number", "Invoice Number"),
                                       field("a", "Beta"), field("b", "Alpha"), field("blank", "Filled"),
                                       field("new", "New Field")};
    // Fields are matched by key, not by position or label. Three pairs come out: job_number, a and
    // b. The invoice label has not changed, the blank field had no old label to look for, and the
    // new field has no earlier version.
    const auto renames = renamed_labels(before, after);
    // An ASSERT, as the next line reads the first element.
    ASSERT_EQ(renames.size(), 3u);
    EXPECT_EQ(renames[0], (std::pair<std::string, std::string>{"Job Number", "Job No"}));

    struct Case {
        std::string pattern;
        std::string followed;
    };
    // The token has to equal the old label exactly, so one with inner spaces or other case is left
    // alone, and so is the same text outside braces. The last row shows that a field whose label
    // was empty does not claim {}.
    const Case cases[] = {
        {"Job{Job Number}_Invoice{Invoice Number}.pdf", "Job{Job No}_Invoice{Invoice Number}.pdf"},
        {"{Job Number}\\{Job Number}", "{Job No}\\{Job No}"},
        {"{ Job Number }", "{ Job Number }"},
        {"{job number}", "{job number}"},
        {"Job Number", "Job Number"},
        // Two labels that swap names swap their tokens; replacing one after the other would
        // have merged them into one.
        {"{Alpha}-{Beta}", "{Beta}-{Alpha}"},
        {"{{Alpha}}", "{{Beta}}"},
        {"{Filled}{}", "{Filled}{}"},
    };
    for (const Case& c : cases) EXPECT_EQ(follow_labels(c.pattern, renames), c.followed) << c.pattern;
}

TEST(DestinationExamples, ValuesFollowTheirOrderOfPrecedence) {
    // The empty value for Invoice Number is deliberate: it must count as no value, so the search
    // goes on to the built-in example.
    const TextMap earlier{{"Job No", "J-77"}, {"Invoice Number", ""}, {"Old Label", "from old"}};
    struct Case {
        FieldRule field;
        std::string old_label;
        std::string value;
    };
    // The order is: the earlier value under the present label, then the one under the old label,
    // then the field's own example, then a built-in one. The second and third rows differ in the
    // old label alone, and the result changes from "from old" to "own". A customer_name field
    // labelled Client still gets the customer example, so the key is enough to choose it.
    const Case cases[] = {
        {field("job_number", "Job No", "own"), "", "J-77"},
        {field("x", "New Label", "own"), "Old Label", "from old"},
        {field("x", "New Label", "own"), "", "own"},
        {field("invoice_number", "Invoice Number"), "", "INV-1001"},
        {field("customer_name", "Client"), "", "Example Customer Ltd"},
        {field("invoice_date", "Invoice Date"), "", "15/08/2026"},
        {field("job_number", "Job"), "", "1001"},
        {field("original", "Original Filename"), "", "20260815103000.pdf"},
        {field("reference", "Reference"), "", "Example"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(example_value_for(c.field, c.old_label, earlier), c.value) << c.field.label;
    }
}

TEST(DestinationExamples, TableRowsOverrideTheOriginalFilenameAndAreTrimmed) {
    // The original filename is there even with no rows at all, so a template with that token can
    // be previewed at once.
    EXPECT_EQ(example_values({}), (TextMap{{"Original Filename", "20260815103000.pdf"}}));
    EXPECT_EQ(example_values({{"Job Number", "  12 "}, {"Original Filename", "scan.pdf"}}),
              (TextMap{{"Job Number", "12"}, {"Original Filename", "scan.pdf"}}));
}

TEST(DestinationPreviewRules, TheLocalPreviewOfTheBundleTemplate) {
    const ProcessingProfileDraft draft = corvane_profile_template("/srv/archive");
    const std::string archive = archive_folder_of(draft.folders);
    EXPECT_EQ(archive, "/srv/archive/sorted");
    // No Year or Month is given. They come from the invoice date, read with the day first:
    // 14/08/2026 gives 2026 and August.
    TextMap values{{"Customer Name", "Smith Ltd"}, {"Job Number", "1001"}, {"Invoice Number", "INV-1001"},
                   {"Invoice Date", "14/08/2026"}};
    const DestinationPreview preview = local_destination_preview(inputs_of(draft.output_rules), archive, values);
    EXPECT_TRUE(preview.ok);
    // The backslashes of a template end up as the separators of the archive path, here forward
    // slashes.
    EXPECT_EQ(preview.destination, "/srv/archive/sorted/Smith Ltd/2026/August/Job1001_InvoiceINV-1001.pdf");
    EXPECT_EQ(preview.status, LOCAL_PREVIEW_VALID);
    EXPECT_EQ(preview.status_look, "Good");
    EXPECT_EQ(preview.customer_result, "New customer folder would be created");

    // An empty example is treated as missing. The destination is still built, with a marker in the
    // gap, so the user can see where the value belongs.
    values["Job Number"] = "";
    const DestinationPreview missing = local_destination_preview(inputs_of(draft.output_rules), archive, values);
    EXPECT_EQ(missing.status, "Missing example value: Job Number");
    EXPECT_EQ(missing.status_look, "Warning");
    EXPECT_NE(missing.destination.find("Job[Job Number missing]"), std::string::npos) << missing.destination;
}

TEST(DestinationPreviewRules, CustomerResultsAndFailures) {
    OutputRules rules = corvane_profile_template("/a").output_rules;
    const TextMap values{{"Customer Name", "Smith Bros"}, {"Job Number", "1"}, {"Invoice Number", "2"},
                         {"Invoice Date", "14/08/2026"}};
    // An empty destination or status in a row means that it is not checked there. The customer
    // result is compared in each row, also when it is expected to be empty.
    struct Case {
        std::function<void(DestinationInputs&)> change;
        std::string destination;
        std::string customer_result;
        std::string status;
    };
    const Case cases[] = {
        {[](DestinationInputs& i) { i.new_customer_action = "attention"; }, "", "New customer - send to Attention", ""},
        {[](DestinationInputs& i) { i.alias_text = "Smith Bros = Smith Brothers"; }, "", "Matched customer alias", ""},
        {[](DestinationInputs& i) { i.match_existing_customer = false; }, "", "Customer matching disabled", ""},
        {[](DestinationInputs& i) { i.alias_text = "broken"; }, PREVIEW_UNAVAILABLE, "",
         "Customer aliases must use: alias = folder name"},
        {[](DestinationInputs& i) { i.folder_pattern = "..\\{Customer Name}"; }, PREVIEW_UNAVAILABLE, "",
         "Folder templates must stay inside the archive folder."},
        {[](DestinationInputs& i) {
             // A question mark is not allowed in a Windows file name. With cleaning off it stays
             // in the name, so the preview has to refuse it.
             i.remove_invalid_windows_characters = false;
             i.filename_pattern = "{Customer Name}?.pdf";
         },
         PREVIEW_UNAVAILABLE, "", "The preview contains invalid Windows characters. Enable safe Windows cleaning."},
    };
    for (const Case& c : cases) {
        // Built anew for each row, so one row's change cannot reach the next.
        DestinationInputs inputs = inputs_of(rules);
        c.change(inputs);
        const DestinationPreview preview = local_destination_preview(inputs, "/a/sorted", values);
        if (!c.destination.empty()) {
            EXPECT_EQ(preview.destination, c.destination);
        }
        EXPECT_EQ(preview.customer_result, c.customer_result);
        if (!c.status.empty()) {
            EXPECT_FALSE(preview.ok);
            EXPECT_EQ(preview.status, c.status);
            // A failed preview must not leave a supplementary path standing beside the message.
            EXPECT_TRUE(preview.supplementary_destination.empty());
        }
    }
}

TEST(DestinationPreviewRules, WithoutAnArchiveFolderTheDestinationStartsAtTheTemplate) {
    std::vector<FolderLocation> folders{{"incoming", "/srv/scanned", true, 1}};
    // The one folder here is not an archive, and the answer is an empty string rather than an
    // error.
    EXPECT_EQ(archive_folder_of(folders), "");
    const OutputRules rules = corvane_profile_template("/a").output_rules;
    const DestinationPreview preview = local_destination_preview(
        inputs_of(rules), "", {{"Customer Name", "Smith"}, {"Job Number", "1"}, {"Invoice Number", "2"},
                               {"Invoice Date", "14/08/2026"}});
    // Searching backwards from position 0 can match at the very start alone, so this is a
    // starts-with test. It also rules out a leading separator, which would turn the path into an
    // absolute one.
    EXPECT_EQ(preview.destination.rfind("Smith", 0), 0u) << preview.destination;
}

TEST(DestinationPreviewRules, GatheringTrimsAndAlwaysSendsAmbiguousToAttention) {
    DestinationInputs inputs;
    inputs.folder_pattern = "  {Year} ";
    inputs.filename_pattern = " a.pdf\t";
    // The tab checks that trimming covers more than spaces. A supplementary pattern made of one
    // space becomes empty.
    inputs.supplementary_pattern = " ";
    inputs.collision_action = "unique_suffix";
    inputs.new_customer_action = "attention";
    inputs.retain_original_values = false;
    const OutputRules rules = gather_output_rules(inputs);
    EXPECT_EQ(rules.folder_pattern, "{Year}");
    EXPECT_EQ(rules.filename_pattern, "a.pdf");
    EXPECT_EQ(rules.supplementary_folder_pattern, "");
    // Nothing was set for this above, so the value comes from the gathering itself.
    EXPECT_EQ(rules.ambiguous_customer_action, "attention");
    EXPECT_EQ(rules.collision_action, "unique_suffix");
    EXPECT_EQ(rules.new_customer_action, "attention");
    EXPECT_FALSE(rules.retain_original_values);
}

TEST(DestinationPreviewRules, HostRepliesListTheirWarnings) {
    const Json passed = {{"destination", "/a/x.pdf"}, {"supplementary_destination", "/a/x"},
                         {"customer_result", "Matched existing customer folder"}, {"warnings", Json::array()}};
    const DestinationPreview shown = host_destination_preview(passed);
    EXPECT_EQ(shown.destination, "/a/x.pdf");
    EXPECT_EQ(shown.status, HOST_PREVIEW_PASSED);
    // This reply has no supplementary destination and no customer result, so reading it must cope
    // with absent keys.
    const Json warned = {{"destination", "/a/x.pdf"}, {"warnings", {"Destination already exists", "Second"}}};
    // The warnings take the place of the passed text, one to a line in the order of the reply.
    EXPECT_EQ(host_destination_preview(warned).status, "Destination already exists\nSecond");
    EXPECT_EQ(host_destination_preview(warned).status_look, "Warning");
}

TEST(DestinationTokens, ButtonsOfferTheLabelsThenYearAndMonth) {
    EXPECT_EQ(token_button_labels({field("a", "Customer Name"), field("b", "Job Number")}),
              (std::vector<std::string>{"Customer Name", "Job Number", "Year", "Month"}));
    // The callback gets the text between the braces as it stands, spaces included, so each caller
    // decides about trimming: the token check ignores such spaces, label following does not. An
    // opening brace without a closing one is copied unchanged.
    EXPECT_EQ(replace_template_tokens("a{b}c{ d }{", [](std::string_view raw) { return "<" + std::string(raw) + ">"; }),
              "a<b>c< d >{");
}

}  // namespace
}  // namespace ravlo::gui
