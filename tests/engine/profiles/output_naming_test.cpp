/*
 * Exercises the step that turns output rules, example values and existing customer folders into a
 * preview of where a document would be filed. Most tests start from firm_rules and firm_values,
 * change one thing and read the folder, filename and warnings that build_output_preview returns.
 * The pieces behind it are also called on their own: customer matching, template rendering,
 * segment cleaning and the derived Year and Month values. Tests that look at the disk create their
 * own TempDir, while the others pass a plain "/archive" root and leave the disk check off.
 */
#include "engine/profiles/output_naming.h"

#include <gtest/gtest.h>

#include "support/errors.h"
#include "fixtures/temp_dir.h"

namespace ravlo {
namespace {

namespace fs = std::filesystem;

// Only the output rules of the template are kept. The root given here shapes the template's folder
// list, which is dropped, so it has no bearing on the archive root that each test passes to
// build_output_preview.
OutputRules firm_rules() { return corvane_profile_template("/archive").output_rules; }

// Keys are field labels, the same words the patterns put in braces. Year and Month are absent on
// purpose of the test data: the preview has to derive them from Invoice Date.
PreviewValues firm_values() {
    return {{"Customer Name", "Acme Ltd"},
            {"Invoice Date", "14/08/2026"},
            {"Job Number", "0042"},
            {"Invoice Number", "INV-7"}};
}

TEST(OutputPreview, FirmTemplateMatchesExistingFolder) {
    test::TempDir archive;
    // "Acme Ltd" and "ACME Limited" share the key "acme", so the existing folder's spelling
    // replaces the name that was read. The final true turns on the disk check, and the archive is
    // empty, so nothing collides.
    auto preview = build_output_preview(archive.path().string(), firm_rules(), firm_values(), {"ACME Limited"}, true);
    EXPECT_EQ(preview.customer_name, "ACME Limited");
    EXPECT_EQ(preview.folder, "ACME Limited\\2026\\August");
    EXPECT_EQ(preview.filename, "Job0042_InvoiceINV-7.pdf");
    EXPECT_EQ(preview.supplementary_folder, "Job0042_InvoiceINV-7_Documents");
    EXPECT_EQ(preview.customer_result, "Matched existing customer folder");
    // The folder text shown to the user uses backslashes, but the destination is joined with the
    // platform's own separators, so the expected value is built with std::filesystem instead of
    // being written out.
    EXPECT_EQ(preview.destination, (archive.path() / "ACME Limited" / "2026" / "August" / "Job0042_InvoiceINV-7.pdf").string());
    EXPECT_EQ(preview.supplementary_destination,
              (archive.path() / "ACME Limited" / "2026" / "August" / "Job0042_InvoiceINV-7_Documents").string());
    EXPECT_FALSE(preview.collision);
    EXPECT_TRUE(preview.warnings.empty());
}

TEST(OutputPreview, JsonFormHasTheNineMembersInOrder) {
    auto preview = build_output_preview("/archive", firm_rules(), firm_values(), {"ACME Limited"});
    // ordered_json keeps members in the order they were inserted. The plain nlohmann::json type
    // sorts its keys, which would hide the order this test is about.
    nlohmann::ordered_json json = preview;
    std::vector<std::string> keys;
    for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"customer_name", "folder", "filename", "supplementary_folder",
                                              "destination", "supplementary_destination", "customer_result",
                                              "collision", "warnings"}));
    EXPECT_TRUE(json["collision"].is_boolean());
    EXPECT_TRUE(json["warnings"].is_array());
}

TEST(OutputPreview, UnreadableDateLeavesYearAndMonthMissing) {
    auto values = firm_values();
    // Read day first, this text names month 14 and gives no date. The preview is still produced,
    // with a marker in place of each lost segment and one warning for each token.
    values["Invoice Date"] = "08/14/2026";
    auto preview = build_output_preview("/archive", firm_rules(), values, {"ACME Limited"});
    EXPECT_EQ(preview.folder, "ACME Limited\\[Year missing]\\[Month missing]");
    EXPECT_EQ(preview.warnings,
              (std::vector<std::string>{"Missing example value: Year", "Missing example value: Month"}));
}

TEST(OutputPreview, InvalidCharactersAreCleanedOrRefused) {
    auto values = firm_values();
    // Forbidden characters are deleted, not replaced: the slash and colon vanish and "A/B:
    // Holdings" becomes "AB Holdings", still one folder level.
    values["Customer Name"] = "A/B: Holdings";
    auto rules = firm_rules();
    auto preview = build_output_preview("/archive", rules, values);
    EXPECT_EQ(preview.folder, "AB Holdings\\2026\\August");
    // With cleaning off, the same value must raise InputError instead of giving a preview with a
    // name Windows would refuse.
    rules.remove_invalid_windows_characters = false;
    try {
        build_output_preview("/archive", rules, values);
        FAIL() << "expected a failure";
    } catch (const InputError& error) {
        EXPECT_STREQ(error.what(), "The preview contains invalid Windows characters. Enable safe Windows cleaning.");
    }
}

TEST(OutputPreview, FolderTemplatesMustStayInsideTheArchive) {
    // The patterns cover parent steps at the start and in the middle, drive letters with either
    // slash, and share paths with either slash. The template is refused outright, not cleaned.
    for (const char* pattern : {"..\\{Customer Name}", "{Year}\\..\\..\\x", "C:\\Archive\\{Year}", "c:/x",
                                "\\\\server\\share\\{Year}", "//server/share"}) {
        auto rules = firm_rules();
        rules.folder_pattern = pattern;
        try {
            build_output_preview("/archive", rules, firm_values());
            // ADD_FAILURE records the problem and lets the loop go on to the remaining patterns,
            // where FAIL would leave the test at the first one.
            ADD_FAILURE() << pattern;
        } catch (const InputError& error) {
            EXPECT_STREQ(error.what(), "Folder templates must stay inside the archive folder.") << pattern;
        }
    }
    // A value cannot climb out either: separators inside values are removed.
    auto values = firm_values();
    // Once the two backslashes are gone, "..\..\etc" collapses to "....etc", a single ordinary
    // segment and no longer a parent step.
    values["Customer Name"] = "..\\..\\etc";
    auto preview = build_output_preview("/archive", firm_rules(), values);
    EXPECT_EQ(preview.folder, "....etc\\2026\\August");
}

TEST(OutputPreview, PathTemplatesDropEmptySegmentsAndCleanDots) {
    PreviewValues values{{"A", "x"}};
    // The third argument selects path rendering. The pattern splits at both kinds of slash into
    // empty, x, empty, a dot, b and empty; the empty pieces are dropped, while the lone dot is a
    // real segment and is cleaned to "_missing_".
    EXPECT_EQ(render_template("\\{A}\\\\.\\b/", values, true, true).text, "x\\_missing_\\b");
    EXPECT_EQ(render_template("  {A}  ", values, true, true).text, "x");
    // An empty path template stays empty, unlike an empty single segment, which safe_segment turns
    // into "_missing_".
    EXPECT_EQ(render_template("", values, true, true).text, "");
}

TEST(OutputPreview, FileNames) {
    struct Case {
        const char* pattern;
        const char* value;
        const char* expected;
    };
    // The .pdf ending is added only when the text lacks it in any letter case. The value made of
    // dots and blanks is reduced to "_missing_" before the ending goes on; with the ending added
    // first there would be text left to keep. An empty value counts as missing and shows its token
    // name.
    const Case cases[] = {
        {"{Ref}", "AUX", "_AUX.pdf"},
        {"{Ref}", ". . ..", "_missing_.pdf"},
        {"{Ref}.PDF", "X1", "X1.PDF"},
        {"{Ref}.pdf", "con", "_con.pdf"},
        {"{Ref}", "Report.Pdf", "Report.Pdf"},
        {"{Ref}_x", "a", "a_x.pdf"},
        {"{Ref}", "", "[Ref missing].pdf"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(render_template(c.pattern, {{"Ref", c.value}}, false, true).text, c.expected) << c.pattern;
    }
}

TEST(OutputPreview, MissingTokensAreListedOnceInOrder) {
    // Blanks inside the braces are trimmed, so "{ A }" looks up "A". B occurs twice in the text
    // but once in the missing list, which follows first appearance.
    auto rendered = render_template("{B}_{ A }_{B}_{C}", {{"C", "c"}}, false, true);
    EXPECT_EQ(rendered.text, "[B missing]_[A missing]_[B missing]_c.pdf");
    EXPECT_EQ(rendered.missing, (std::vector<std::string>{"B", "A"}));
    // Braces that do not form a token stay as they are.
    EXPECT_EQ(render_template("{a{C}}{}", {{"C", "c"}}, false, true).text, "{ac}{}.pdf");
    // The opening brace before "x" is not closed before the next one starts, so only the inner
    // "{Invoice}" counts as a token.
    EXPECT_EQ(template_tokens("Job{ Job Number }_{x{Invoice}"), (std::vector<std::string>{"Job Number", "Invoice"}));
}

TEST(OutputPreview, MissingWarningsAcrossTemplatesAreDistinct) {
    auto rules = firm_rules();
    // The filename and the supplementary folder patterns both need Job Number and Invoice Number,
    // so each gap is met twice but must be reported once.
    PreviewValues values{{"Customer Name", "Acme"}, {"Invoice Date", "14/08/2026"}};
    auto preview = build_output_preview("/archive", rules, values);
    EXPECT_EQ(preview.warnings, (std::vector<std::string>{"Missing example value: Job Number",
                                                          "Missing example value: Invoice Number"}));
}

TEST(OutputPreview, EmptyCustomerName) {
    auto values = firm_values();
    values["Customer Name"] = "";
    auto rules = firm_rules();
    // An empty name has an empty key, and so does "Ltd" once its company word is dropped. The two
    // must not match, or unnamed documents would land in that folder.
    auto preview = build_output_preview("/archive", rules, values, {"Ltd", "Other"});
    EXPECT_EQ(preview.customer_result, "New customer folder would be created");
    EXPECT_EQ(preview.folder, "[Customer Name missing]\\2026\\August");
    EXPECT_EQ(preview.warnings, std::vector<std::string>{"Missing example value: Customer Name"});

    // Under "attention" the customer result is repeated as a warning, placed after the warnings
    // about missing values.
    rules.new_customer_action = "attention";
    preview = build_output_preview("/archive", rules, values, {"Ltd"});
    EXPECT_EQ(preview.customer_result, "New customer - send to Attention");
    EXPECT_EQ(preview.warnings, (std::vector<std::string>{"Missing example value: Customer Name",
                                                          "New customer - send to Attention"}));
}

TEST(OutputPreview, CustomerKeyFallsBackToFieldKey) {
    // Customer and date are given under their field keys instead of their labels. Both must still
    // feed the label tokens in the folder pattern, and the date also supplies Year and Month.
    PreviewValues values{{"customer_name", "Acme Ltd"}, {"invoice_date", "2026-02-03"}, {"Job Number", "1"},
                         {"Invoice Number", "2"}};
    auto preview = build_output_preview("/archive", firm_rules(), values, {"ACME"});
    EXPECT_EQ(preview.folder, "ACME\\2026\\February");
}

TEST(OutputPreview, Collisions) {
    test::TempDir archive;
    auto folder = archive.path() / "ACME Limited" / "2026" / "August";
    archive.write("ACME Limited/2026/August/Job0042_InvoiceINV-7.pdf", "a");
    archive.write("ACME Limited/2026/August/Job0042_InvoiceINV-7 (2).pdf", "b");
    auto rules = firm_rules();
    // The plain name and the one with "(2)" are both taken on disk, so the search must move on to
    // "(3)" instead of stopping at the first suffix.
    rules.collision_action = "unique_suffix";
    auto preview = build_output_preview(archive.path().string(), rules, firm_values(), {"ACME Limited"}, true);
    EXPECT_TRUE(preview.collision);
    EXPECT_EQ(preview.destination, (folder / "Job0042_InvoiceINV-7 (3).pdf").string());
    EXPECT_EQ(preview.warnings,
              std::vector<std::string>{"Destination exists - a unique suffix would be added; no overwrite"});

    rules.collision_action = "attention";
    // Under "attention" the destination keeps the taken name and the warning carries the outcome;
    // no suffix is tried.
    preview = build_output_preview(archive.path().string(), rules, firm_values(), {"ACME Limited"}, true);
    EXPECT_TRUE(preview.collision);
    EXPECT_EQ(preview.destination, (folder / "Job0042_InvoiceINV-7.pdf").string());
    EXPECT_EQ(preview.warnings,
              std::vector<std::string>{"Destination already exists - send to Attention; no overwrite"});

    // The file is still on disk. With the last argument false the preview does not report it, so a
    // false collision flag here says nothing about the archive.
    preview = build_output_preview(archive.path().string(), rules, firm_values(), {"ACME Limited"}, false);
    EXPECT_FALSE(preview.collision);
    EXPECT_TRUE(preview.warnings.empty());

    // A folder standing at the destination counts as a collision too.
    fs::remove(folder / "Job0042_InvoiceINV-7.pdf");
    // The file has to be removed first, because create_directories cannot make a directory where a
    // regular file already has that name.
    fs::create_directories(folder / "Job0042_InvoiceINV-7.pdf");
    preview = build_output_preview(archive.path().string(), rules, firm_values(), {"ACME Limited"}, true);
    EXPECT_TRUE(preview.collision);
}

TEST(OutputPreview, CustomerFolderNamesByCharacterCode) {
    test::TempDir archive;
    for (const char* name : {"acme", "Zeta", "ACME Ltd", "Acme Limited", "Über"}) fs::create_directories(archive / name);
    // A plain file in the archive root must not be listed as a customer.
    archive.write("loose.pdf", "x");
    auto names = customer_folder_names(archive.path());
    // Comparison is by character code: "ACME Ltd" precedes "Acme Limited" because capital C sorts
    // before small c, "acme" follows "Zeta", and the non-ASCII "Über" comes last.
    EXPECT_EQ(names, (std::vector<std::string>{"ACME Ltd", "Acme Limited", "Zeta", "acme", "Über"}));
    // With that order, the later of two folders with one key wins.
    auto rules = firm_rules();
    EXPECT_EQ(choose_customer("ACME LIMITED", names, rules).first, "acme");
    // An archive that does not exist yet reads as having no customers instead of raising an error.
    EXPECT_TRUE(customer_folder_names(archive / "missing").empty());
}

struct ChoiceCase {
    const char* read_name;
    std::vector<std::string> folders;
    const char* expected_name;
    const char* expected_result;
};

TEST(CustomerChoice, Rules) {
    OutputRules rules = firm_rules();
    // Aliases are compared by key, so "ACME HOLDINGS LTD" reaches the alias for "Acme Holdings".
    // That first row also has a folder with the same key, which shows that an alias is tried
    // before existing folders.
    rules.customer_aliases = {{"Acme Holdings", "Acme"}};
    // A near match, such as "North Steel" beside "North Steels", is flagged but keeps the name
    // that was read. Only an equal key or an alias may change the returned name.
    const ChoiceCase cases[] = {
        {"ACME HOLDINGS LTD", {"Acme Holdings Ltd"}, "Acme", MATCHED_CUSTOMER_ALIAS},
        {"Acme Ltd", {"ACME Limited"}, "ACME Limited", MATCHED_EXISTING_CUSTOMER},
        {"acme", {"ACME Ltd", "Acme Limited"}, "Acme Limited", MATCHED_EXISTING_CUSTOMER},
        {"Straße GmbH", {"STRASSE GMBH"}, "STRASSE GMBH", MATCHED_EXISTING_CUSTOMER},
        {"North Steel", {"North Steels"}, "North Steel", SIMILAR_CUSTOMER_ATTENTION},
        {"Jet Fabrications", {"Jay Fabrications"}, "Jet Fabrications", NEW_CUSTOMER_CREATE},
        {"Brand New Co", {}, "Brand New Co", NEW_CUSTOMER_CREATE},
        // Letters outside a-z are part of the name, not separators: two firms that
        // differ in one accented letter never share a folder.
        {"Müller GmbH", {"Møller GmbH"}, "Müller GmbH", SIMILAR_CUSTOMER_ATTENTION},
        {"Müller GmbH", {"Muller GmbH", "Mueller GmbH"}, "Müller GmbH", SIMILAR_CUSTOMER_ATTENTION},
        {"Müller GmbH", {"MÜLLER GMBH"}, "MÜLLER GMBH", MATCHED_EXISTING_CUSTOMER},
        {"Mu\xcc\x88ller GmbH", {"Müller GmbH"}, "Müller GmbH", MATCHED_EXISTING_CUSTOMER},  // decomposed ü
        // Names in non-Latin letters have their own keys.
        {"Иванов", {"Петров"}, "Иванов", NEW_CUSTOMER_CREATE},
        {"ИВАНОВ ООО", {"Иванов ООО"}, "Иванов ООО", MATCHED_EXISTING_CUSTOMER},
        {"東京商事", {"大阪商事"}, "東京商事", NEW_CUSTOMER_CREATE},
        // An empty key matches nothing, not even another empty key.
        {"Ltd", {"Limited"}, "Ltd", NEW_CUSTOMER_CREATE},
        {"", {"", "---"}, "", NEW_CUSTOMER_CREATE},
    };
    for (const auto& c : cases) {
        auto [name, result] = choose_customer(c.read_name, c.folders, rules);
        EXPECT_EQ(name, c.expected_name) << c.read_name;
        EXPECT_EQ(result, c.expected_result) << c.read_name;
    }
}

TEST(CustomerChoice, DisabledAndAttentionForNewCustomers) {
    OutputRules rules = firm_rules();
    rules.customer_aliases = {{"Acme", "Acme Target"}};
    // Switching matching off bypasses aliases as well as folders: the result is "Acme", not "Acme
    // Target".
    rules.match_existing_customer = false;
    EXPECT_EQ(choose_customer("Acme", {"Acme"}, rules),
              std::make_pair(std::string("Acme"), std::string(CUSTOMER_MATCHING_DISABLED)));
    rules.match_existing_customer = true;
    rules.new_customer_action = "attention";
    EXPECT_EQ(choose_customer("Zeta", {"Acme"}, rules),
              std::make_pair(std::string("Zeta"), std::string(NEW_CUSTOMER_ATTENTION)));
    // An alias whose key is empty never catches a name with an empty key.
    rules.customer_aliases = {{"Ltd", "Someone"}};
    EXPECT_EQ(choose_customer("Limited", {}, rules).second, NEW_CUSTOMER_ATTENTION);
}

TEST(CustomerChoice, SimilarFolderGoesToAttentionInThePreview) {
    auto values = firm_values();
    // The rules still say that new customers are created, yet a similar folder overrides this and
    // the result is raised as a warning.
    values["Customer Name"] = "North Steel";
    auto preview = build_output_preview("/archive", firm_rules(), values, {"North Steels"});
    EXPECT_EQ(preview.customer_name, "North Steel");
    EXPECT_EQ(preview.warnings, std::vector<std::string>{SIMILAR_CUSTOMER_ATTENTION});
}

TEST(CustomerNames, NormalisedFormsAndKeys) {
    struct Case {
        const char* name;
        const char* normalised;
        const char* key;
    };
    // Normalising lowers case, turns ß into ss, joins a decomposed ü into one letter and treats
    // punctuation as blanks. The key then drops company words such as ltd, so "Company Limited
    // Inc" ends up empty, while gmbh is kept.
    const Case cases[] = {
        {"  Acme   Ltd. ", "acme ltd", "acme"},
        {"Straße & Co", "strasse co", "strasse"},
        {"O'Brien-Smith  Limited", "o brien smith limited", "o brien smith"},
        {"Müller GmbH", "müller gmbh", "müller gmbh"},
        {"Mu\xcc\x88ller", "müller", "müller"},
        {"ΣΟΦΙΑ Ltd", "σοφια ltd", "σοφια"},
        {"Company Limited Inc", "company limited inc", ""},
        {"株式会社 東京", "株式会社 東京", "株式会社 東京"},
        {"---", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalise_customer(c.name), c.normalised) << c.name;
        EXPECT_EQ(customer_match_key(c.name), c.key) << c.name;
    }
}

TEST(SafeSegment, WindowsRules) {
    struct Case {
        const char* segment;
        const char* expected;
    };
    // The reserved device check ignores case and looks at the part before the first dot, so
    // "NUL.tar.gz" is caught while "COM10" and "CONSOLE" are not. Trailing dots and blanks go
    // because Windows does not keep them at the end of a name.
    const Case cases[] = {
        {"a<b>c:d\"e/f\\g|h?i*j", "abcdefghij"},
        {"tab\there\x01", "tabhere"},
        {"  name. . ", "name"},
        {"...", "_missing_"},
        {"", "_missing_"},
        {"con", "_con"},
        {"Con.pdf", "_Con.pdf"},
        {"NUL.tar.gz", "_NUL.tar.gz"},
        {"COM1", "_COM1"},
        {"lpt9.txt", "_lpt9.txt"},
        {"COM0", "COM0"},
        {"COM10", "COM10"},
        {"CONSOLE", "CONSOLE"},
        {"Ünïcode — ok", "Ünïcode — ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(safe_segment(c.segment), c.expected) << c.segment;
    // With cleaning off, a reserved name still gets its underscore; only forbidden and control
    // characters raise an error.
    EXPECT_EQ(safe_segment("con", false), "_con");
    EXPECT_THROW(safe_segment("a:b", false), InputError);
    EXPECT_THROW(safe_segment("a\nb", false), InputError);
}

TEST(SampleValues, YearAndMonthFromTheInvoiceDate) {
    // Read day first, "3-11-2025" is 3 November, not 11 March.
    auto values = sample_values({{"Invoice Date", "3-11-2025"}});
    EXPECT_EQ(values.at("Year"), "2025");
    EXPECT_EQ(values.at("Month"), "November");
    // Existing keys are kept.
    values = sample_values({{"Invoice Date", "2025-11-03"}, {"Year", "FY25"}});
    EXPECT_EQ(values.at("Year"), "FY25");
    EXPECT_EQ(values.at("Month"), "November");
    // "Invoice Date" wins over the field key even when empty.
    values = sample_values({{"Invoice Date", ""}, {"invoice_date", "2025-11-03"}});
    // The empty label value hides the readable field key, and Year is then left out altogether
    // instead of being added as an empty text.
    EXPECT_EQ(values.count("Year"), 0u);
    values = sample_values({{"invoice_date", "2025-11-03"}});
    EXPECT_EQ(values.at("Year"), "2025");
    // No calendar day, no tokens.
    values = sample_values({{"Invoice Date", "31/02/2026"}});
    EXPECT_EQ(values.count("Month"), 0u);
}

TEST(SampleValues, JsonValuesAsText) {
    // A boolean becomes "True" with a capital T, and null becomes an empty text, which template
    // rendering then treats as a missing value.
    nlohmann::ordered_json json{{"Job Number", 42}, {"Paid", true}, {"Note", nullptr}, {"Name", "x"}};
    auto values = preview_values_from_json(json);
    EXPECT_EQ(values.at("Job Number"), "42");
    EXPECT_EQ(values.at("Paid"), "True");
    EXPECT_EQ(values.at("Note"), "");
    EXPECT_EQ(values.at("Name"), "x");
}

}  // namespace
}  // namespace ravlo
