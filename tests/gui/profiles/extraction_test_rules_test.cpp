/*
 * Checks the rules behind the extraction test screen: what the provider panel says, which start
 * buttons are on, how a run becomes progress, rows and summary text, and how columns share the
 * width. The functions take host JSON or plain values and return structs or strings, so the tests
 * need no window. Much of the JSON here has missing keys, nulls or zeros on purpose, because the
 * cases fix what is shown for such gaps.
 */
#include "gui/profiles/extraction_test_rules.h"

#include <gtest/gtest.h>

namespace ravlo::gui {
namespace {

// Builds the status of a configured provider in which just the estimate varies, so a difference
// between those cases comes from the estimate or the example count.
Json configured_status(const Json& estimate) {
    return {{"provider", "Anthropic"},   {"model", "claude-opus-4-5"}, {"configured", true},
            {"credential_source", "Windows Credential Manager"}, {"test_cost_estimate", estimate}};
}

TEST(ExtractionDisclosure, ConfiguredUnconfiguredUnpricedAndHostError) {
    const Json priced = {{"minimum_gbp", "0.03"}, {"maximum_gbp", "0.09"}, {"label", "Estimated range"}};
    const Json unpriced = {{"minimum_gbp", nullptr}, {"maximum_gbp", nullptr}, {"label", "Estimate unavailable"}};
    struct Case {
        Json status;
        std::int64_t examples;
        ProviderDisclosure shown;
    };
    // When both bounds are given, the range is shown and the label is ignored. With a null minimum
    // the label takes its place, and with no label either, a fixed text does. The last case names
    // a provider and model but is not configured, so the panel hides both names. The call count
    // follows the examples, even at zero.
    const Case cases[] = {
        {configured_status(priced), 3,
         {"Anthropic", "claude-opus-4-5", "Windows Credential Manager", "Up to 3 call(s)",
          "GBP 0.03-GBP 0.09 estimated", true}},
        {configured_status(unpriced), 1,
         {"Anthropic", "claude-opus-4-5", "Windows Credential Manager", "Up to 1 call(s)", "Estimate unavailable", true}},
        {configured_status({{"minimum_gbp", nullptr}, {"label", "Custom model, not priced"}}), 2,
         {"Anthropic", "claude-opus-4-5", "Windows Credential Manager", "Up to 2 call(s)", "Custom model, not priced",
          true}},
        {configured_status({{"minimum_gbp", nullptr}}), 0,
         {"Anthropic", "claude-opus-4-5", "Windows Credential Manager", "Up to 0 call(s)", "Estimate unavailable",
          true}},
        {{{"provider", "Anthropic"}, {"model", "m"}, {"configured", false}, {"test_cost_estimate", unpriced}}, 2,
         {"Not configured", "Select in Settings", "Required before AI testing", "Up to 2 call(s)",
          "Estimate unavailable", false}},
    };
    for (const Case& c : cases) EXPECT_EQ(provider_disclosure(c.status, c.examples), c.shown) << c.status.dump();

    const ProviderDisclosure before = provider_disclosure(configured_status(priced), 3);
    // A failed status request keeps the last known provider and cost on screen, puts the error in
    // the access line and clears configured. With configured false, start_buttons leaves the AI
    // test off.
    ProviderDisclosure failed = failed_provider_disclosure(before, "Ravlo Host is unavailable");
    EXPECT_EQ(failed.provider, "Anthropic");
    EXPECT_EQ(failed.estimated_cost, before.estimated_cost);
    EXPECT_EQ(failed.access, "Ravlo Host is unavailable");
    EXPECT_FALSE(failed.configured);
}

TEST(ExtractionButtons, StartRules) {
    struct Case {
        bool following;
        std::int64_t examples;
        bool configured;
        bool consent;
        StartButtons buttons;
    };
    // Each pair is the local check first and the AI test second. The local check needs at least
    // one example and no followed run; the AI test needs those two plus configuration and consent.
    const Case cases[] = {
        {false, 0, true, true, {false, false}},    // no examples: neither, whatever the provider
        {false, 2, true, true, {true, true}},
        {false, 2, true, false, {true, false}},    // consent unticked: only the AI test
        {false, 2, false, true, {true, false}},    // not configured: AI stays off even with consent
        {true, 2, true, true, {false, false}},     // a run is followed
        {true, 0, false, false, {false, false}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(start_buttons(c.following, c.examples, c.configured, c.consent), c.buttons)
            << c.following << c.examples << c.configured << c.consent;
    }
}

TEST(ExtractionProgress, ZeroCountsAsAbsent) {
    struct Case {
        Json run;
        std::int64_t examples;
        RunProgress progress;
    };
    // The expected pair is total first, then current. A zero or missing total falls back to the
    // example count and then to 1; a zero or missing current falls back to bundle_count and then
    // to 0. So 0 of 0 with three examples and one bundle gives {3, 1}. Current is also capped at
    // the total: 9 of 2 becomes {2, 2}.
    const Case cases[] = {
        {{{"result", {{"current", 2}, {"total", 4}}}}, 3, {4, 2}},
        {{{"result", {{"current", 0}, {"total", 0}}}, {"bundle_count", 1}}, 3, {3, 1}},
        {{{"result", Json::object()}, {"bundle_count", 0}}, 0, {1, 0}},
        {{{"result", {{"current", 9}, {"total", 2}}}}, 3, {2, 2}},
        {{{"result", nullptr}}, 5, {5, 0}},
        {Json::object(), 0, {1, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(run_progress(c.run, c.examples), c.progress) << c.run.dump();
}

TEST(ExtractionTexts, StatusesAndReviewsAreSpelledOneWay) {
    EXPECT_EQ(status_words("queued"), "Queued");
    EXPECT_EQ(status_words("complete"), "Complete");
    EXPECT_EQ(status_words("needs_changes"), "Needs Changes");
    // review_line reads a run's JSON and reviewed_line takes the two values directly. Both must
    // produce the same sentence, so the same inputs go through each.
    EXPECT_EQ(review_line({{"review_status", "needs_changes"}, {"reviewed_by", "alice"}}),
              "Reviewed: Needs Changes by alice");
    EXPECT_EQ(reviewed_line("needs_changes", "alice"), "Reviewed: Needs Changes by alice");
    EXPECT_EQ(review_line({{"review_status", "accepted"}, {"reviewed_by", "bob"}}), "Reviewed: Accepted by bob");
    // A null review status and a missing one both mean that nobody has reviewed the run yet.
    EXPECT_EQ(review_line({{"review_status", nullptr}}), REVIEW_REQUIRED);
    EXPECT_EQ(review_line(Json::object()), REVIEW_REQUIRED);
}

TEST(ExtractionTexts, HistoryEntries) {
    // The start time is cut after the seconds, which drops the fraction and the offset without
    // converting the time. A shorter value such as "2026" stays whole.
    EXPECT_EQ(history_label({{"id", 12}, {"test_mode", "ai"}, {"status", "complete"},
                             {"started_at", "2026-01-05T02:00:01.123456+00:00"}}),
              "#12  AI  Complete  2026-01-05T02:00:01");
    EXPECT_EQ(history_label({{"id", 3}, {"test_mode", "local"}, {"status", "FAILED"}, {"started_at", "2026"}}),
              "#3  LOCAL  Failed  2026");
}

// cleaned repeats raw, so the two columns match in the expected rows. The field key is fixed
// because the rows do not show it.
Json field_result(const std::string& label, const Json& expected, const Json& raw, const Json& confidence,
                  const Json& source, const std::string& comparison) {
    return {{"field_key", "k"}, {"label", label},           {"expected", expected}, {"raw", raw},
            {"cleaned", raw},   {"confidence", confidence}, {"source", source},     {"comparison", comparison}};
}

TEST(ExtractionResults, AiRowsShowPercentagesAndPages) {
    // The fields cover a full match, a row of nulls that must turn into empty text, and a
    // confidence chosen for its rounding.
    const Json run = {{"test_mode", "ai"},
                      {"result",
                       {{"mode", "ai"},
                        {"examples",
                         {{{"example", "scan1"},
                           {"fields",
                            {field_result("Job Number", "1001", "1001", 0.934, 2, "match"),
                             field_result("Customer", "", nullptr, nullptr, "", "missing"),
                             field_result("Half", "x", "y", 0.125, 1, "mismatch")}}}}},
                        {"passed_set_count", 1},
                        {"attention_set_count", 2}}},
                      {"usage", {{"calls", 3}, {"estimated_cost_gbp", 0.01234}, {"unpriced_calls", 0}}}};
    const auto rows = result_rows(run);
    ASSERT_EQ(rows.size(), 3u);
    // The columns run example, label, expected, raw, cleaned, confidence, source, comparison; the
    // indexes used below depend on that order. A confidence of 0.934 becomes 93%.
    EXPECT_EQ(rows[0], (ResultRow{"scan1", "Job Number", "1001", "1001", "1001", "93%", "2", "match"}));
    EXPECT_EQ(rows[1], (ResultRow{"scan1", "Customer", "", "", "", "", "", "missing"}));
    // 0.125 is exact in binary, so 12.5 is a true tie. Rounding half up would give 13%.
    EXPECT_EQ(rows[2][5], "12%");  // half to even
    EXPECT_EQ(run_summary(run),
              "Passed: 1   |   Needs attention: 2   |   API calls: 3   |   Estimated cost: GBP 0.0123\n"
              "PDF, archive and progress.json writes: 0");
}

TEST(ExtractionResults, LocalRowsShowNoExtraction) {
    // The first field carries a raw value, a confidence and a page on purpose. A local run must
    // replace them with fixed texts, so the row cannot look like a real extraction. The run's
    // test_mode decides this, as the result has no mode here.
    const Json run = {{"test_mode", "local"},
                      {"result",
                       {{"examples",
                         {{{"example", "scan1"},
                           {"fields",
                            {field_result("Job Number", "", "raw", 0.9, 4, "Missing expected value"),
                             field_result("Customer", "Smith", nullptr, nullptr, "x", "Ready")}}}}}}},
                      {"usage", Json::object()}};
    const auto rows = result_rows(run);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (ResultRow{"scan1", "Job Number", "Not entered", "Not extracted", "Not extracted", "N/A",
                                  "Local checks only", "Missing expected value"}));
    EXPECT_EQ(rows[1][2], "Smith");
    // The result holds no set counts and the usage is empty, so the numbers are shown as zero and
    // the cost keeps its four decimals.
    EXPECT_EQ(run_summary(run),
              "Passed: 0   |   Needs attention: 0   |   API calls: 0   |   Estimated cost: GBP 0.0000\n"
              "PDF, archive and progress.json writes: 0\n"
              "Local Safety Check validates setup only; it does not extract values from PDFs.");
}

TEST(ExtractionResults, CostTexts) {
    // One unpriced call makes the total unknown, so the recorded 2.0 is not shown.
    EXPECT_EQ(usage_cost_text({{"unpriced_calls", 1}, {"estimated_cost_gbp", 2.0}}),
              "Unavailable \u2014 see provider billing");
    // The cost may arrive as text or as a number; both are printed with four decimals.
    EXPECT_EQ(usage_cost_text({{"estimated_cost_gbp", "0.004000"}}), "GBP 0.0040");
    EXPECT_EQ(usage_cost_text(Json::object()), "GBP 0.0000");
    EXPECT_EQ(usage_cost_text(nullptr), "GBP 0.0000");
}

TEST(ExtractionResults, ColumnsNarrowOnlyWhenTheResultWouldNotFit) {
    // The starting widths add up to 650. With the 80 set aside, 730 is the smallest width at which
    // they fit unchanged. The sixth minimum, 80, is above its starting 75, which shows that
    // minimums apply just when narrowing.
    const std::vector<int> starting{120, 100, 85, 85, 85, 75, 100};
    const std::vector<int> minimums{60, 40, 60, 40, 60, 80, 50};
    EXPECT_EQ(fitted_widths(starting, minimums, 900, 80), starting);
    EXPECT_EQ(fitted_widths(starting, minimums, 730, 80), starting);
    // 405 - 80 leaves 325, half of 650, so each width is halved and then raised to its minimum:
    // 120 becomes 60, 85 becomes 42 and 75 becomes 37, lifted to 80. The minimums win even though
    // the sum, 402, is more than the room.
    const std::vector<int> narrowed = fitted_widths(starting, minimums, 405, 80);  // half the room
    EXPECT_EQ(narrowed, (std::vector<int>{60, 50, 60, 42, 60, 80, 50}));
    // Here the room is negative, 10 - 80, and the minimums are still the floor.
    EXPECT_EQ(fitted_widths(starting, minimums, 10, 80), minimums);
}

TEST(ExtractionExamples, TheSignatureChangesWithWhatATestReads) {
    ExampleDocument example;
    example.name = "scan1";
    example.file_path = "/samples/a.pdf";
    example.expected_values = {{"job_number", "1001"}};
    const std::string base = example_signature({example});
    EXPECT_EQ(example_signature({example}), base);
    EXPECT_NE(example_signature({}), base);

    // Each change touches one input of a run. The last adds a key with an empty value, which must
    // count as different from having no such key.
    const std::function<void(ExampleDocument&)> changes[] = {
        [](ExampleDocument& e) { e.name = "scan2"; },
        [](ExampleDocument& e) { e.file_path = "/samples/b.pdf"; },
        [](ExampleDocument& e) { e.file_checksum = "ab"; },
        [](ExampleDocument& e) { e.expected_values["job_number"] = "1002"; },
        [](ExampleDocument& e) { e.expected_values["other"] = ""; },
    };
    for (const auto& change : changes) {
        // Each change starts from a fresh copy, so one that the signature ignored could not hide
        // behind an earlier one.
        ExampleDocument changed = example;
        change(changed);
        EXPECT_NE(example_signature({changed}), base);
    }
    ExampleDocument zoned = example;
    zoned.layout_name = "Other";  // not part of what a run reads
    EXPECT_EQ(example_signature({zoned}), base);
}

}  // namespace
}  // namespace ravlo::gui
