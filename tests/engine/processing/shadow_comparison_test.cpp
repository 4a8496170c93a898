/*
 * Exercises the shadow comparison from both ends without contacting a real provider. On one side a
 * scripted answer plus a profile draft becomes a prediction with destinations, attention counts
 * and a usage record. On the other, text of a sorter log becomes one outcome per bundle. The last
 * tests normalise Windows paths and compare two such outcomes, since both sides carry the same
 * `destinations` and `attention_count` members. The helpers at the top build answers that a test
 * then alters for its own case, so their default values reappear in expected paths and costs.
 */
#include "engine/processing/shadow_comparison.h"

#include <gtest/gtest.h>

#include "support/files.h"
#include "fixtures/temp_dir.h"

namespace ravlo {
namespace {

using test::TempDir;

// A provider that answers from a script and counts its calls.
class ScriptedProvider : public ShadowProvider {
public:
    // The default model is one the price table knows, so tests that don't care about cost still
    // get a priced usage record. Pass another name to reach the unpriced path.
    explicit ScriptedProvider(ShadowProviderResult answer, std::string model = "claude-opus-4-5")
        : answer_(std::move(answer)), model_(std::move(model)) {}
    std::string name() const override { return "Anthropic"; }
    std::string model() const override { return model_; }
    ShadowProviderResult analyze(const ProcessingProfileDraft&, const std::filesystem::path& bundle) override {
        // Counted before the possible throw, so a failed attempt is included. The no-retry test
        // depends on this order.
        ++calls;
        seen = bundle;
        if (fail_with_rate_limit) throw RateLimited("AI provider rate limit reached.");
        // Returns a copy and leaves the script in place, so repeated calls on one provider give
        // the same answer.
        return answer_;
    }
    int calls = 0;
    bool fail_with_rate_limit = false;
    std::filesystem::path seen;

private:
    ShadowProviderResult answer_;
    std::string model_;
};

// Raw and cleaned are separate arguments so that a test can make them disagree, for instance a
// blank cleaned value beside usable raw text.
Json field(const Json& raw, const Json& cleaned, const Json& confidence = 0.95) {
    return Json{{"raw", raw}, {"cleaned", cleaned}, {"confidence", confidence}, {"source_page", 1}};
}

// A set of fields sufficient for a proposed destination. The date 14/08/2026 supplies the folders
// `2026/August`, and job number 0042 is a string, so its leading zeros survive into `Job0042`.
// There is no `description` here, which lets a test see how an absent field is reported.
Json full_fields(const std::string& customer, const std::string& invoice) {
    return Json{{"customer_name", field(customer, customer)},
                {"invoice_date", field("14/08/2026", "14/08/2026")},
                {"invoice_number", field(invoice, invoice)},
                {"job_number", field("0042", "0042")}};
}

// The raw text is independent of `sets`: its default lists no sets even when the parsed array
// holds three. Set counts in the assertions therefore come from the parsed array. The unit counts
// 1234 and 567 are the ones the usage test expects back.
ShadowProviderResult answer(Json sets, std::string raw = "{\"sets\": []}") {
    ShadowProviderResult result;
    result.sets = std::move(sets);
    result.input_units = 1234;
    result.output_units = 567;
    result.raw_response = std::move(raw);
    return result;
}

TEST(ShadowPrediction, NamesSetsFromTrimmedValuesAndMarksMissingRequired) {
    // The template's archive folder is `/archive/sorted`, as the expected destinations show, while
    // the bundle comes from `/archive/scanned`.
    const ProcessingProfileDraft draft = corvane_profile_template("/archive");
    Json second = full_fields("Beta Ltd", "INV-2");
    second["invoice_number"] = field("  INV-9 ", "   ");  // cleaned blank: the raw text, trimmed
    Json third = full_fields("Gamma Ltd", "INV-3");
    third["job_number"] = field("", "  ");               // blank after trimming: missing
    third["unknown_key"] = field("x", "x");              // not a field rule: dropped
    const auto result = answer(Json::array({
        Json{{"start_page", 1}, {"end_page", 2}, {"fields", full_fields("  Acme Ltd ", "INV-1")}},
        Json{{"start_page", 3}, {"end_page", 3}, {"fields", second}},
        Json{{"start_page", 4}, {"fields", third}},
    }));
    const Json prediction = build_shadow_prediction(draft, "/archive/scanned/B1.pdf", result);

    EXPECT_EQ(prediction["bundle_name"], "B1.pdf");
    EXPECT_EQ(prediction["bundle_path"], "/archive/scanned/B1.pdf");
    // Three sets go in, and the third lacks its job number. That gives one attention set and two
    // destinations, because the empty destination of an attention set is left out of the top-level
    // list.
    EXPECT_EQ(prediction["set_count"], 3);
    EXPECT_EQ(prediction["provider"], "AI");
    const Json& sets = prediction["sets"];
    // Surrounding spaces must go before the name is used, otherwise they would end up in the
    // customer's folder name.
    EXPECT_EQ(sets[0]["fields"]["customer_name"]["cleaned"], "Acme Ltd");
    EXPECT_EQ(sets[0]["status"], "proposed");
    EXPECT_EQ(sets[0]["destination"], join_native("/archive/sorted", "Acme Ltd/2026/August/Job0042_InvoiceINV-1.pdf").string());
    EXPECT_EQ(sets[1]["fields"]["invoice_number"]["raw"], "INV-9");
    EXPECT_EQ(sets[1]["fields"]["invoice_number"]["cleaned"], "INV-9");
    // Empty although the answer had no `description` either: an absent field counts as missing
    // only when the draft requires it.
    EXPECT_EQ(sets[1]["missing_required"], Json::array());
    EXPECT_EQ(sets[2]["missing_required"], Json::array({"job_number"}));
    EXPECT_EQ(sets[2]["status"], "attention");
    EXPECT_EQ(sets[2]["destination"], "");
    // This set was given without an end page. The prediction reports null and does not copy the
    // start page or reject the set.
    EXPECT_TRUE(sets[2]["end_page"].is_null());
    EXPECT_FALSE(sets[2]["fields"].contains("unknown_key"));
    EXPECT_EQ(prediction["attention_count"], 1);
    EXPECT_EQ(prediction["destinations"].size(), 2u);
    // Field entries follow the draft's field order, with all five members.
    std::vector<std::string> keys;
    for (const auto& [key, value] : sets[0]["fields"].items()) keys.push_back(key);
    // This order is not alphabetical, since `description` comes last, so the check also relies on
    // `Json` keeping insertion order. The absent `description` still gets an entry, with null
    // confidence.
    EXPECT_EQ(keys, (std::vector<std::string>{"customer_name", "invoice_date", "invoice_number", "job_number",
                                              "description"}));
    EXPECT_TRUE(sets[0]["fields"]["description"]["confidence"].is_null());
    EXPECT_EQ(prediction["safety"], (Json{{"pdf_writes", 0}, {"archive_writes", 0}, {"progress_json_writes", 0},
                                          {"source_deletes", 0}}));
}

TEST(ShadowPrediction, NamingErrorSendsOnlyThatSetToAttention) {
    ProcessingProfileDraft draft = corvane_profile_template("/archive");
    // With cleaning switched off, the angle brackets in `INV<1>` reach the file name and make
    // naming fail for the first set. The second set shares the draft but has a clean number, which
    // shows that the error stays within one set.
    draft.output_rules.remove_invalid_windows_characters = false;
    const auto result = answer(Json::array({Json{{"start_page", 1}, {"end_page", 1}, {"fields", full_fields("Acme", "INV<1>")}},
                                            Json{{"start_page", 2}, {"end_page", 2}, {"fields", full_fields("Acme", "INV-2")}}}),
                               "");
    const Json prediction = build_shadow_prediction(draft, "/archive/scanned/B.pdf", result);
    EXPECT_EQ(prediction["provider"], "Unknown");
    const Json& sets = prediction["sets"];
    EXPECT_EQ(sets[0]["status"], "attention");
    EXPECT_EQ(sets[0]["destination"], "");
    EXPECT_EQ(sets[0]["warnings"],
              Json::array({"The preview contains invalid Windows characters. Enable safe Windows cleaning."}));
    EXPECT_EQ(sets[1]["status"], "proposed");
    EXPECT_EQ(sets[1]["destination"],
              join_native("/archive/sorted", "Acme/2026/August/Job0042_InvoiceINV-2.pdf").string());
    EXPECT_EQ(prediction["attention_count"], 1);
    EXPECT_EQ(prediction["destinations"], Json::array({sets[1]["destination"]}));

    // A folder template that leaves the archive fails every Set the same way.
    draft.output_rules.folder_pattern = "..\\{Customer Name}";
    const Json outside = build_shadow_prediction(draft, "/archive/scanned/B.pdf", result);
    for (const auto& set : outside["sets"]) {
        EXPECT_EQ(set["status"], "attention");
        EXPECT_EQ(set["warnings"], Json::array({"Folder templates must stay inside the archive folder."}));
    }
}

TEST(ShadowPrediction, DraftWithoutArchiveFolderNamesRelativeToEmptyRoot) {
    ProcessingProfileDraft draft = corvane_profile_template("/archive");
    // Removes the folder entry that supplies the root. Prediction must still succeed, with the
    // destination built on an empty root and not on `/archive`.
    std::erase_if(draft.folders, [](const FolderLocation& folder) { return folder.purpose == "archive"; });
    const Json prediction = build_shadow_prediction(
        draft, "B.pdf", answer(Json::array({Json{{"start_page", 1}, {"end_page", 1}, {"fields", full_fields("Acme", "7")}}})));
    const std::string destination = prediction["sets"][0]["destination"];
    EXPECT_EQ(destination, join_native("", "Acme/2026/August/Job0042_Invoice7.pdf").string());
}

TEST(ShadowPrediction, AnswerWithNonObjectSetFails) {
    const ProcessingProfileDraft draft = corvane_profile_template("/archive");
    // A malformed set is treated differently from a naming error: the whole prediction throws and
    // no set is sent to attention. Both the set itself, here 42, and its `fields` member, here an
    // array, must be objects.
    EXPECT_THROW(build_shadow_prediction(draft, "B.pdf", answer(Json::array({42}))), RuntimeFailure);
    EXPECT_THROW(build_shadow_prediction(draft, "B.pdf", answer(Json::array({Json{{"fields", Json::array()}}}))),
                 RuntimeFailure);
}

TEST(ShadowUsage, PricedAndUnpricedModels) {
    ScriptedProvider priced(answer(Json::array()));
    // Name and model are read from the provider, the units from the answer passed in. The cost is
    // a string with six decimals, so the comparison is exact and involves no floating-point
    // rounding.
    const Json usage = shadow_usage(priced, answer(Json::array()));
    EXPECT_EQ(usage, (Json{{"provider", "Anthropic"},
                           {"model", "claude-opus-4-5"},
                           {"purpose", "shadow_bundle_analysis"},
                           {"result", "complete"},
                           {"input_units", 1234},
                           {"output_units", 567},
                           {"estimated_cost", "0.016276"},
                           {"price_table_version", "ravlo-estimate-2026-08-17"}}));
    ScriptedProvider unpriced(answer(Json::array()), "gpt-5");
    // An unknown price gives null, which keeps it distinct from a call that cost nothing.
    EXPECT_TRUE(shadow_usage(unpriced, answer(Json::array()))["estimated_cost"].is_null());
}

TEST(RunShadowBundle, ReportsAroundOneCallAndNeverRetries) {
    const ProcessingProfileDraft draft = corvane_profile_template("/archive");
    ScriptedProvider provider(answer(Json::array({Json{{"start_page", 1}, {"end_page", 1}, {"fields", full_fields("A", "1")}}})));
    std::vector<std::string> messages;
    auto [prediction, usage] =
        run_shadow_bundle(draft, "/archive/scanned/X.pdf", provider, [&](const std::string& m) { messages.push_back(m); });
    EXPECT_EQ(messages, (std::vector<std::string>{"Reading X.pdf", "Built no-write proposal for X.pdf"}));
    EXPECT_EQ(prediction["set_count"], 1);
    EXPECT_EQ(usage["purpose"], "shadow_bundle_analysis");

    provider.fail_with_rate_limit = true;
    // Drops the two messages of the successful run, so the later check sees the failing run alone.
    messages.clear();
    EXPECT_THROW(run_shadow_bundle(draft, "/archive/scanned/X.pdf", provider,
                                   [&](const std::string& m) { messages.push_back(m); }),
                 RateLimited);
    // One call from the successful run and one from the failing run. A single retry after the rate
    // limit would make this 3.
    EXPECT_EQ(provider.calls, 2);
    // The first message is sent before the provider is called and the second after the prediction
    // exists, so a throw in between leaves just the first.
    EXPECT_EQ(messages, (std::vector<std::string>{"Reading X.pdf"}));
}

TEST(BundleFingerprint, Sha256OfTheBytes) {
    TempDir dir;
    // 3 MiB plus 17 bytes is an odd length, so a reader working in power-of-two chunks must handle
    // a short last chunk correctly.
    std::string bytes(3 * 1024 * 1024 + 17, 'x');
    const auto path = dir.write("b.pdf", bytes);
    EXPECT_EQ(bundle_fingerprint(path), sha256_hex(bytes));
    // The published SHA-256 digest of `abc` is an independent reference. The check above compares
    // two project functions and would miss a mistake common to both.
    EXPECT_EQ(bundle_fingerprint(dir.write("e.pdf", "abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_ANY_THROW(bundle_fingerprint(dir / "missing.pdf"));
}

TEST(ProductionLog, ParsesBlocksDestinationsAndStatuses) {
    TempDir dir;
    // Mixes CRLF, LF and U+2028 line ends, trailing spaces and varying letter case. The parser has
    // to split at each of these line ends and trim what remains.
    const std::string log =
        "2026-08-14 00:59:00,001  INFO      Sorter started\r\n"
        "Destination: \\\\nas\\archive\\ignored.pdf\n"  // before any block: ignored
        "2026-08-14 01:00:03,125  INFO      Processing: Scan_0001.PDF\r\n"
        "2026-08-14 01:00:04,000  INFO      Destination: \\\\NAS\\Archive\\Acme\\Job1.pdf  \r\n"
        "2026-08-14 01:00:04,500  INFO      Renamed old.pdf -> \\\\nas\\archive\\Acme\\Job2.pdf\n"
        "2026-08-14 01:00:05,000  INFO      Destination: \\\\NAS\\Archive\\Acme\\Job1.pdf\n"
        "2026-08-14 01:00:05,100  WARNING   Set 2: Sending to ATTENTION\u2028"
        "2026-08-14 01:00:05,200  INFO      Set 1: Filed - \\\\nas\\archive\\Acme\\Job3.pdf\n"
        "2026-08-14 01:00:06,000  INFO      Bundle moved successfully\n"
        "2026-08-14 01:01:00,000  INFO      processing:   b2.pdf  \n"
        "2026-08-14 01:01:01,000  INFO      moved successfully\n"
        "2026-08-14 01:01:02,000  ERROR     Moved to Attention folder: b2.pdf\n"
        "2026-08-14 01:02:00,000  INFO      Processing: b3.pdf\n"
        "2026-08-14 01:02:01,000  ERROR     Unexpected error: disk full\n";
    const Json outcomes = production_log_outcomes(dir.write("sorter.log", log));
    ASSERT_EQ(outcomes.size(), 3u);
    // Outcomes are keyed by the lower-cased bundle name, while `bundle_name` keeps the spelling
    // from the log.
    const Json& first = outcomes["scan_0001.pdf"];
    EXPECT_EQ(first["bundle_name"], "Scan_0001.PDF");
    // Job1 is logged twice but listed once, Job2 comes from the path after the arrow of the rename
    // line, and Job3 on the `Filed` line is not taken.
    EXPECT_EQ(first["destinations"], Json::array({"\\\\NAS\\Archive\\Acme\\Job1.pdf", "\\\\nas\\archive\\Acme\\Job2.pdf"}));
    EXPECT_EQ(first["attention_count"], 1);
    EXPECT_EQ(first["status"], "sorted");  // "moved successfully" after the Attention message
    // Seven messages, from `Processing` through `Bundle moved successfully`. The repeated
    // destination is kept here although the destination list drops it. Index 4 below also proves
    // the split at U+2028, without which the `Filed` line would be joined to it.
    EXPECT_EQ(first["messages"].size(), 7u);
    EXPECT_EQ(first["messages"][0], "Processing: Scan_0001.PDF");
    EXPECT_EQ(first["messages"][4], "Set 2: Sending to ATTENTION");

    const Json& second = outcomes["b2.pdf"];
    EXPECT_EQ(second["bundle_name"], "b2.pdf");
    EXPECT_EQ(second["status"], "attention");  // "moved successfully" without destinations changed nothing
    EXPECT_EQ(second["attention_count"], 1);
    EXPECT_EQ(outcomes["b3.pdf"]["status"], "failed");
}

TEST(ProductionLog, LatestBlockOfANameWinsAndMissingLogIsEmpty) {
    TempDir dir;
    const auto path = dir.write("sorter.log",
                                "2026-01-01 01:00:00,000  INFO      Processing: A.pdf\n"
                                "2026-01-01 01:00:01,000  INFO      Destination: C:\\x\\1.pdf\n"
                                "2026-01-02 01:00:00,000  INFO      Processing: a.PDF\n"
                                "not a log line but a message\xff\n"
                                // Level words count only in their exact case: this is a message
                                // of a.PDF's block, not a new block.
                                "2026-01-02 01:00:02,000  info      Processing: c.pdf\n");
    const Json outcomes = production_log_outcomes(path);
    // `A.pdf` and `a.PDF` share one key. The later block replaces the earlier one entirely, so the
    // destination from the first day must not carry over.
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes["a.pdf"]["bundle_name"], "a.PDF");
    EXPECT_EQ(outcomes["a.pdf"]["destinations"], Json::array());
    // The byte 0xFF is not valid UTF-8 and is replaced by U+FFFD, whose encoding is EF BF BD. The
    // line has no log header, so it is kept whole as a message.
    EXPECT_EQ(outcomes["a.pdf"]["messages"][1], "not a log line but a message\xef\xbf\xbd");
    EXPECT_EQ(outcomes["a.pdf"]["messages"][2], "2026-01-02 01:00:02,000  info      Processing: c.pdf");
    EXPECT_EQ(production_log_outcomes(dir / "none.log"), Json::object());
    // A directory in place of a log file is handled like a missing log: an empty object, no
    // exception.
    EXPECT_EQ(production_log_outcomes(dir.path()), Json::object());
}

TEST(ProductionLog, ProcessorsOwnFilingLinesAddNoDestination) {
    TempDir dir;
    const auto path = dir.write("sorter.log",
                                "2026-08-14 01:00:03,125  INFO      Processing: B.pdf\n"
                                "2026-08-14 01:00:04,125  INFO      Set 1: Filed - /archive/sorted/A/Job1.pdf\n");
    EXPECT_EQ(production_log_outcomes(path)["b.pdf"]["destinations"], Json::array());
}

// Forward slashes become backslashes, letters become lower case, and `.` and doubled separators
// vanish. A `..` removes the segment before it but cannot climb above a root, and a UNC share
// counts as part of the root. Relative paths keep what cannot be resolved: in `a\..\..\b.pdf` the
// first `..` cancels `a` and the second stays, giving `..\b.pdf`.
TEST(WindowsPathNormalisation, Table) {
    const struct {
        const char* path;
        const char* normalised;
    } cases[] = {
        {"C:/Archive/Acme/Job1.pdf", "c:\\archive\\acme\\job1.pdf"},
        {"C:\\Archive\\\\Acme\\.\\Job1.pdf", "c:\\archive\\acme\\job1.pdf"},
        {"C:\\Archive\\Other\\..\\Acme\\Job1.pdf", "c:\\archive\\acme\\job1.pdf"},
        {"//NAS/Share/Acme/../Acme/Job1.pdf", "\\\\nas\\share\\acme\\job1.pdf"},
        {"\\\\nas\\share\\\\a\\b.pdf", "\\\\nas\\share\\a\\b.pdf"},
        {"\\\\nas\\share\\..\\b.pdf", "\\\\nas\\share\\b.pdf"},
        {"\\..\\a.pdf", "\\a.pdf"},
        {"..\\a.pdf", "..\\a.pdf"},
        {"a\\..\\..\\b.pdf", "..\\b.pdf"},
        {"", "."},
    };
    for (const auto& c : cases) EXPECT_EQ(normalise_windows_path(c.path), c.normalised) << c.path;
}

TEST(CompareShadowOutcomes, Verdicts) {
    // Both sides name the same two files in opposite order, with different case, slashes and dot
    // segments. A match therefore needs normalised paths and a comparison that ignores order.
    const Json prediction{{"destinations", Json::array({"\\\\NAS\\Archive\\Acme\\Job1.pdf", "//nas/archive/acme/./Job2.pdf"})},
                          {"attention_count", 1}};
    const Json production{{"destinations", Json::array({"\\\\nas\\archive\\acme\\job2.pdf", "\\\\nas\\archive\\ACME\\x\\..\\Job1.pdf"})},
                          {"attention_count", 1}};
    auto [verdict, details] = compare_shadow_outcomes(prediction, production);
    EXPECT_EQ(verdict, "match");
    EXPECT_EQ(details["predicted_destinations"],
              Json::array({"\\\\nas\\archive\\acme\\job1.pdf", "\\\\nas\\archive\\acme\\job2.pdf"}));
    EXPECT_EQ(details["production_destinations"], details["predicted_destinations"]);

    Json fewer = production;
    // Changes the attention count alone. The verdict needs both flags to be true, and the separate
    // flags tell which half disagreed.
    fewer["attention_count"] = 2;
    auto [differs, flags] = compare_shadow_outcomes(prediction, fewer);
    EXPECT_EQ(differs, "difference");
    EXPECT_EQ(flags["destination_match"], true);
    EXPECT_EQ(flags["attention_match"], false);

    // An empty object means no production outcome yet, so the details hold a message and no flags.
    auto [awaiting, message] = compare_shadow_outcomes(prediction, Json::object());
    EXPECT_EQ(awaiting, "awaiting_production");
    EXPECT_EQ(message, (Json{{"message", "Waiting for the existing sorter"}}));

    // Every Set in Attention on both sides.
    auto [all_attention, _] = compare_shadow_outcomes(
        Json{{"destinations", Json::array()}, {"attention_count", 2}},
        Json{{"bundle_name", "B.pdf"}, {"destinations", Json::array()}, {"attention_count", 2}});
    EXPECT_EQ(all_attention, "match");
}

}  // namespace
}  // namespace ravlo
