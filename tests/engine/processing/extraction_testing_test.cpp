/*
 * Checks the two ways a processing profile is tried on its example documents. The local check
 * looks at the draft alone and reports whether each field has an expected value and a zone, while
 * the AI test asks a provider per example and compares its answer with the expected values. The AI
 * runs are driven first by a scripted provider, then by the Messages API client talking to a fake
 * server, so answers, rate limits and failures come in a chosen order. A recording sleeper
 * replaces real waits. Usage is handed to a sink after each answered example, so it survives a
 * later failure.
 */
#include "engine/processing/extraction_testing.h"

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "engine/profiles/database_profiles.h"
#include "engine/store/database_runs.h"
#include "support/errors.h"
#include "fixtures/checks.h"
#include "fixtures/fake_ai_server.h"
#include "fixtures/pdf_maker.h"
#include "fixtures/temp_dir.h"
#include "fixtures/test_database.h"
#include "support/times.h"

namespace ravlo {
namespace {

namespace fs = std::filesystem;
using test::keys_of;

FieldRule field_rule(std::string key, std::string label, bool required) {
    FieldRule rule;
    rule.key = std::move(key);
    rule.label = std::move(label);
    rule.value_type = "text";
    rule.required = required;
    return rule;
}

// An empty file_path becomes the name plus ".pdf", so "first" points to "first.pdf". The name is
// copied, not moved, because the path and the layout name are still built from it.
ExampleDocument example_document(std::string name, TextMap expected, std::string file_path = "") {
    ExampleDocument example;
    example.name = name;
    example.file_path = file_path.empty() ? name + ".pdf" : std::move(file_path);
    example.page_count = 2;
    example.layout_name = "Layout " + name;
    example.expected_values = std::move(expected);
    return example;
}

// All zones share one position on page 1, since the tests look at how many zones a field has and
// not at where they lie.
FieldZone zone(std::string example, std::string field) {
    return FieldZone{std::move(example), std::move(field), 1, 10.0, 10.0, 20.0, 5.0, "", ""};
}

// Fields: customer_name (required), job_number (optional).
ProcessingProfileDraft test_draft() {
    ProcessingProfileDraft draft = blank_custom_profile_template("/archive");
    // The order matters: tests read customer_name as fields[0] and job_number as fields[1] in the
    // results.
    draft.fields = {field_rule("customer_name", "Customer Name", true),
                    field_rule("job_number", "Job Number", false)};
    draft.fields[0].sources.clear();
    draft.fields[1].sources.clear();
    return draft;
}

// Restores the real sleeper when it goes; records every wait.
class RecordingSleeper {
public:
    RecordingSleeper() {
        // The callback captures this, so the recorder has to stay in place until its destructor
        // resets the sleeper. Delays such as 300 seconds are noted and cost no time.
        set_sleeper([this](std::chrono::milliseconds wait) { waits.push_back(wait); });
    }
    ~RecordingSleeper() { set_sleeper(nullptr); }
    std::vector<std::chrono::milliseconds> waits;
};

// ---- Local check ------------------------------------------------------------------

TEST(LocalProfileTest, VerdictsPerExampleAndField) {
    ProcessingProfileDraft draft = test_draft();
    draft.examples = {
        example_document("ready", {{"customer_name", "ACME Ltd"}}),
        example_document("no_zone", {{"customer_name", "ACME Ltd"}, {"job_number", "J1"}}),
        example_document("no_value", {{"customer_name", "  "}}),
    };
    // The repeated zone on "ready" is deliberate: both must be counted, giving a zone_count of 2.
    // "no_zone" has a zone for the optional field but none for the required one.
    draft.zones = {zone("ready", "customer_name"), zone("ready", "customer_name"), zone("no_zone", "job_number"),
                   zone("no_value", "customer_name")};
    draft.validate();

    const Json result = local_profile_test(draft);
    // Compares names and order together, so adding, dropping or moving a key in the result fails
    // here.
    EXPECT_EQ(keys_of(result), (std::vector<std::string>{"mode", "examples", "bundle_count", "set_count",
                                                         "passed_set_count", "attention_set_count",
                                                         "required_field_count", "profile_rule_fingerprint",
                                                         "safety"}));
    EXPECT_EQ(result["mode"], "local");
    EXPECT_EQ(result["bundle_count"], 3);
    EXPECT_EQ(result["set_count"], 3);
    EXPECT_EQ(result["passed_set_count"], 1);
    EXPECT_EQ(result["attention_set_count"], 2);
    // Counts the required rules of the profile, not their uses: it is 1 although three examples
    // are checked.
    EXPECT_EQ(result["required_field_count"], 1);
    EXPECT_EQ(result["profile_rule_fingerprint"], profile_rule_fingerprint(draft));
    EXPECT_EQ(result["safety"], Json::parse(R"({"pdf_writes":0,"archive_writes":0,"progress_json_writes":0,"api_calls":0})"));

    struct Expected {
        const char* example;
        const char* status;
        const char* customer_verdict;
        int customer_zones;
        const char* job_verdict;
        int job_zones;
    };
    // A field needs both a value and a zone to be ready. "no_zone" has the customer's value but no
    // zone, and "no_value" has the zone but a value of blanks, which counts as missing. An
    // optional field with neither is not configured and does not stop an example from passing.
    const Expected table[] = {
        {"ready", "passed", "Ready for extraction test", 2, "Optional field not configured", 0},
        {"no_zone", "attention", "Field zone missing", 0, "Ready for extraction test", 1},
        {"no_value", "attention", "Expected value missing", 1, "Optional field not configured", 0},
    };
    ASSERT_EQ(result["examples"].size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const Json& example = result["examples"][i];
        // The results come in the draft's example order, so the table is matched by index.
        const Expected& want = table[i];
        SCOPED_TRACE(want.example);
        EXPECT_EQ(keys_of(example),
                  (std::vector<std::string>{"example", "layout", "status", "fields", "suggestions"}));
        EXPECT_EQ(example["example"], want.example);
        EXPECT_EQ(example["layout"], std::string("Layout ") + want.example);
        EXPECT_EQ(example["status"], want.status);
        if (std::string(want.status) == "passed")
            EXPECT_EQ(example["suggestions"], Json::array());
        else
            EXPECT_EQ(example["suggestions"], Json::array({LOCAL_TEST_SUGGESTION}));
        ASSERT_EQ(example["fields"].size(), 2u);
        const Json& customer = example["fields"][0];
        EXPECT_EQ(keys_of(customer), (std::vector<std::string>{"field_key", "label", "expected", "raw", "cleaned",
                                                               "confidence", "source", "comparison",
                                                               "zone_count"}));
        EXPECT_EQ(customer["field_key"], "customer_name");
        EXPECT_EQ(customer["label"], "Customer Name");
        // Nothing is extracted locally, so raw and cleaned stay empty and the confidence is null,
        // while the keys are still present for readers of the result.
        EXPECT_EQ(customer["raw"], "");
        EXPECT_EQ(customer["cleaned"], "");
        EXPECT_TRUE(customer["confidence"].is_null());
        EXPECT_EQ(customer["source"], "Local profile check");
        EXPECT_EQ(customer["comparison"], want.customer_verdict);
        EXPECT_EQ(customer["zone_count"], want.customer_zones);
        EXPECT_EQ(example["fields"][1]["comparison"], want.job_verdict);
        EXPECT_EQ(example["fields"][1]["zone_count"], want.job_zones);
    }
    EXPECT_EQ(result["examples"][1]["fields"][1]["expected"], "J1");
    // A field for which the example has no expected value is reported with an empty string, not
    // null.
    EXPECT_EQ(result["examples"][0]["fields"][1]["expected"], "");
}

TEST(LocalProfileTest, DraftWithoutExamplesGivesZeroCounts) {
    const Json result = local_profile_test(test_draft());
    EXPECT_EQ(result["examples"], Json::array());
    EXPECT_EQ(result["bundle_count"], 0);
    EXPECT_EQ(result["passed_set_count"], 0);
    EXPECT_EQ(result["attention_set_count"], 0);
    // Still 1 without any examples, because this count comes from the field rules.
    EXPECT_EQ(result["required_field_count"], 1);
}

// ---- Comparison ---------------------------------------------------------------------

TEST(CompareProviderResult, FieldVerdictsAndValues) {
    // confidence and source are written as JSON to keep null apart from an empty string: an answer
    // without source_page gives "" as its source, while an explicit null stays null.
    struct Case {
        const char* name;
        bool required;
        std::optional<std::string> expected;
        const char* answer;  // the field's answer as JSON, or "absent"
        const char* verdict;
        const char* raw;
        const char* cleaned;
        const char* confidence;  // as JSON
        const char* source;      // as JSON
    };
    // Matching ignores case and outer blanks, but the report keeps the cleaned text as given.
    // "Straße" equals "STRASSE" only under full case folding, where ß becomes ss. A null, empty or
    // absent cleaned value takes raw, whereas one of blanks is kept. The verdict uses cleaned, so
    // 12 against 12.5 is a mismatch although raw is 12. An answer that is not an object counts as
    // empty, and without an expected value a field fails only when it is required and empty.
    const Case cases[] = {
        {"case and trailing blank", true, "ACME Ltd", R"({"raw":"ACME LTD","cleaned":"acme ltd ","confidence":0.9,"source_page":1})",
         "Match", "ACME LTD", "acme ltd ", "0.9", "1"},
        {"full case folding", true, "Straße", R"({"raw":"x","cleaned":"  STRASSE","confidence":1,"source_page":2})",
         "Match", "x", "  STRASSE", "1", "2"},
        {"differs", false, "Beta", R"({"raw":"Alpha","cleaned":"Alpha"})", "Mismatch", "Alpha", "Alpha", "null",
         "\"\""},
        {"empty extraction with expected value", true, "ACME Ltd", R"({"raw":null,"cleaned":null,"confidence":0.1,"source_page":null})",
         "Mismatch", "", "", "0.1", "null"},
        {"required and empty", true, std::nullopt, R"({"raw":"","cleaned":"   "})", "Required value missing", "",
         "   ", "null", "\"\""},
        {"required and absent", true, std::nullopt, "absent", "Required value missing", "", "", "null", "\"\""},
        {"optional without expected value", false, std::nullopt, R"({"raw":"anything","cleaned":"anything"})",
         "No expected value", "anything", "anything", "null", "\"\""},
        {"required without expected value but found", true, std::nullopt, R"({"raw":"Found"})",
         "No expected value", "Found", "Found", "null", "\"\""},
        {"cleaned null takes raw", true, "Raw Value", R"({"raw":"Raw Value","cleaned":null})", "Match",
         "Raw Value", "Raw Value", "null", "\"\""},
        {"cleaned empty takes raw", true, "r", R"({"raw":"R","cleaned":""})", "Match", "R", "R", "null", "\"\""},
        {"number values as text", true, "12", R"({"raw":12,"cleaned":12.5,"source_page":3})", "Mismatch", "12",
         "12.5", "null", "3"},
        {"boolean as text", false, "True", R"({"cleaned":true})", "Match", "", "True", "null", "\"\""},
        {"answer that is not an object", true, "X", R"("X")", "Mismatch", "", "", "null", "\"\""},
        {"answer null", true, std::nullopt, "null", "Required value missing", "", "", "null", "\"\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessingProfileDraft draft = test_draft();
        draft.fields = {field_rule("value", "Value", c.required)};
        TextMap expected;
        // Left out of the map when not set, so the code under test meets an absent key and not an
        // empty value.
        if (c.expected) expected["value"] = *c.expected;
        ExampleDocument example = example_document("ex", expected);
        ProviderResult answer;
        answer.fields = Json::object();
        // "absent" leaves the key out altogether, which is a different input from the JSON null of
        // the last case.
        if (std::string(c.answer) != "absent") answer.fields["value"] = Json::parse(c.answer);
        // A provider may return keys the profile has no rule for. They must be dropped, which the
        // size check below proves.
        answer.fields["not_a_rule"] = Json::parse(R"({"raw":"ignored"})");
        answer.raw_response = "{...}";

        const Json result = compare_provider_result(draft, example, answer);
        ASSERT_EQ(result["fields"].size(), 1u);
        const Json& field = result["fields"][0];
        EXPECT_EQ(keys_of(field), (std::vector<std::string>{"field_key", "label", "expected", "raw", "cleaned",
                                                            "confidence", "source", "comparison"}));
        EXPECT_EQ(field["comparison"], c.verdict);
        EXPECT_EQ(field["expected"], c.expected.value_or(""));
        EXPECT_EQ(field["raw"], c.raw);
        EXPECT_EQ(field["cleaned"], c.cleaned);
        EXPECT_EQ(field["confidence"], Json::parse(c.confidence));
        EXPECT_EQ(field["source"], Json::parse(c.source));
        // These two verdicts alone count as failures, so "No expected value" leaves an example
        // passed.
        const bool failed = std::string(c.verdict) == "Mismatch" || std::string(c.verdict) == "Required value missing";
        EXPECT_EQ(result["status"], failed ? "attention" : "passed");
        EXPECT_EQ(result["suggestions"], failed ? Json::array({AI_TEST_SUGGESTION}) : Json::array());
        EXPECT_EQ(result["raw_response"], "{...}");
        EXPECT_EQ(keys_of(result), (std::vector<std::string>{"example", "layout", "status", "fields", "suggestions",
                                                             "raw_response"}));
    }
}

TEST(CompareProviderResult, OneFailingFieldMakesTheExampleAttention) {
    ProcessingProfileDraft draft = test_draft();
    ExampleDocument example = example_document("ex", {{"customer_name", "ACME"}, {"job_number", "7"}});
    ProviderResult answer;
    // "acme" matches "ACME" and "8" differs from "7". One match does not outweigh one mismatch.
    answer.fields = Json::parse(R"({"customer_name":{"cleaned":"acme"},"job_number":{"cleaned":"8"}})");
    const Json result = compare_provider_result(draft, example, answer);
    EXPECT_EQ(result["fields"][0]["comparison"], "Match");
    EXPECT_EQ(result["fields"][1]["comparison"], "Mismatch");
    EXPECT_EQ(result["status"], "attention");
}

// ---- AI test with a scripted provider -------------------------------------------------

// One step of the script: an answer, or an error to raise.
struct RateLimit {};
// The text becomes the message of the RuntimeFailure thrown for this step, so tests can check that
// it arrives unchanged.
struct Failure {
    std::string text;
};
using Step = std::variant<ProviderResult, RateLimit, Failure>;

// Plays back one script across all examples, one step per call. A retry after a rate limit
// therefore consumes the next step, just as a call for the next example does.
class ScriptedProvider : public ExtractionProvider {
public:
    ScriptedProvider(std::string model, std::deque<Step> script) : model_(std::move(model)), script_(std::move(script)) {}
    std::string name() const override { return "Scripted"; }
    std::string model() const override { return model_; }
    ProviderResult extract(const ProcessingProfileDraft&, const ExampleDocument& example) override {
        // Noted before anything is thrown, so calls includes the failed attempts and can show how
        // often a document was tried.
        calls.push_back(example.name);
        // One call more than scripted raises an error, so a test cannot pass with an unexpected
        // extra request.
        if (script_.empty()) throw RuntimeFailure("script exhausted");
        // Copied before the pop, which destroys the front element.
        Step step = script_.front();
        script_.pop_front();
        if (std::holds_alternative<RateLimit>(step)) throw RateLimited("Provider rate limit reached");
        if (auto* failure = std::get_if<Failure>(&step)) throw RuntimeFailure(failure->text);
        return std::get<ProviderResult>(step);
    }
    std::vector<std::string> calls;

private:
    std::string model_;
    std::deque<Step> script_;
};

// Answers customer_name and nothing else. job_number, which is optional and has no expected value
// in these drafts, then cannot make an example fail.
ProviderResult answer_with(const std::string& customer, std::int64_t input_units, std::int64_t output_units) {
    ProviderResult result;
    result.fields = Json::object();
    result.fields["customer_name"] = Json{{"raw", customer}, {"cleaned", customer}, {"confidence", 0.9},
                                         {"source_page", 1}};
    result.input_units = input_units;
    result.output_units = output_units;
    result.raw_response = "answer for " + customer;
    return result;
}

struct Report {
    std::string message;
    int current = 0;
    int total = 0;
    // Lets whole lists of reports be compared with EXPECT_EQ.
    bool operator==(const Report&) const = default;
};

// "first" expects "ACME Ltd" and "second" expects "Bolt plc", so a test picks pass or attention
// through the customer name it scripts.
ProcessingProfileDraft two_example_draft(std::int64_t maximum_retries, std::int64_t delay_seconds) {
    ProcessingProfileDraft draft = test_draft();
    draft.examples = {example_document("first", {{"customer_name", "ACME Ltd"}}),
                      example_document("second", {{"customer_name", "Bolt plc"}})};
    draft.schedule.maximum_retries = maximum_retries;
    draft.schedule.retry_delay_seconds = delay_seconds;
    return draft;
}

TEST(RunAiTest, TwoExamplesOneFailingGiveCountsUsageAndProgress) {
    RecordingSleeper sleeper;
    ProcessingProfileDraft draft = two_example_draft(3, 300);
    // "acme ltd" differs from the expected text in case alone and passes. "Other" is not "Bolt
    // plc", so the second example needs attention, which does not end the run.
    ScriptedProvider provider("claude-opus-4-5", {answer_with("acme ltd", 1234, 567), answer_with("Other", 10, 20)});
    std::vector<Report> reports;
    std::vector<Json> sunk;
    const AiTestOutcome outcome = run_ai_test(
        draft, provider, [&](const std::string& m, int c, int t) { reports.push_back({m, c, t}); },
        [&](const Json& usage) { sunk.push_back(usage); });

    // The number reported is of examples already finished: 0 before the first and 1 before the
    // second. No closing report of 2 out of 2 follows.
    EXPECT_EQ(reports, (std::vector<Report>{{"Testing first", 0, 2}, {"Testing second", 1, 2}}));
    EXPECT_TRUE(sleeper.waits.empty());
    const Json& result = outcome.result;
    EXPECT_EQ(keys_of(result), (std::vector<std::string>{"mode", "examples", "bundle_count", "set_count",
                                                         "passed_set_count", "attention_set_count",
                                                         "profile_rule_fingerprint", "safety"}));
    EXPECT_EQ(result["mode"], "ai");
    EXPECT_EQ(result["bundle_count"], 2);
    EXPECT_EQ(result["set_count"], 2);
    EXPECT_EQ(result["passed_set_count"], 1);
    EXPECT_EQ(result["attention_set_count"], 1);
    EXPECT_EQ(result["safety"]["api_calls"], 2);
    EXPECT_EQ(result["safety"]["pdf_writes"], 0);
    EXPECT_EQ(result["profile_rule_fingerprint"], profile_rule_fingerprint(draft));
    EXPECT_EQ(result["examples"][0]["status"], "passed");
    EXPECT_EQ(result["examples"][0]["raw_response"], "answer for acme ltd");
    EXPECT_EQ(result["examples"][1]["status"], "attention");

    ASSERT_EQ(outcome.usage.size(), 2u);
    // The cost is text with six decimals. Both costs in this test fit 0.000004 per input unit and
    // 0.00002 per output unit: 1234 units give 0.004936 and 567 give 0.01134, together 0.016276.
    EXPECT_EQ(outcome.usage[0], Json::parse(R"({"provider":"Scripted","model":"claude-opus-4-5",
        "purpose":"profile_extraction_test","result":"passed","input_units":1234,"output_units":567,
        "estimated_cost":"0.016276"})"));
    EXPECT_EQ(outcome.usage[1]["result"], "attention");
    // 10 input units give 0.00004 and 20 output units give 0.0004, and the trailing zero is kept.
    EXPECT_EQ(outcome.usage[1]["estimated_cost"], "0.000440");
    // The sink must see the same records in the same order as the outcome, so a caller may rely on
    // either.
    EXPECT_EQ(sunk, outcome.usage);
}

TEST(RunAiTest, UnpricedModelHasNullEstimate) {
    ProcessingProfileDraft draft = two_example_draft(0, 1);
    draft.examples.pop_back();
    ScriptedProvider provider("gpt-6-sol", {answer_with("ACME Ltd", 5, 6)});
    const AiTestOutcome outcome = run_ai_test(draft, provider);
    ASSERT_EQ(outcome.usage.size(), 1u);
    // An unknown price is null and not zero, so it cannot be mistaken for a free call. The units
    // are still recorded.
    EXPECT_TRUE(outcome.usage[0]["estimated_cost"].is_null());
    EXPECT_EQ(outcome.usage[0]["model"], "gpt-6-sol");
}

TEST(RunAiTest, RateLimitRetries) {
    struct Case {
        const char* name;
        std::int64_t maximum_retries;
        int rate_limits;      // before the answer
        bool completes;
        std::size_t calls;
    };
    // An example gets one call plus at most maximum_retries more. Three rate limits therefore need
    // three retries and four calls, and with two retries the third call is the last.
    const Case cases[] = {
        {"no retries: first rate limit ends the test", 0, 1, false, 1},
        {"three retries absorb three rate limits", 3, 3, true, 4},
        {"two retries do not absorb three", 2, 3, false, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSleeper sleeper;
        ProcessingProfileDraft draft = two_example_draft(c.maximum_retries, 7);
        draft.examples.pop_back();
        // The rate limits come first and the answer last. In the cases that do not complete, the
        // answer is never reached.
        std::deque<Step> script(static_cast<std::size_t>(c.rate_limits), RateLimit{});
        script.push_back(answer_with("ACME Ltd", 1, 1));
        ScriptedProvider provider("claude-opus-4-5", script);
        std::vector<Report> reports;
        auto progress = [&](const std::string& m, int cur, int tot) { reports.push_back({m, cur, tot}); };
        // Waits happen between attempts, so the smaller number counts: 3 limits with 2 retries
        // give 2 waits, and 1 limit with 0 retries gives none.
        const auto retries = static_cast<std::size_t>(std::min<std::int64_t>(c.rate_limits, c.maximum_retries));
        if (c.completes) {
            const AiTestOutcome outcome = run_ai_test(draft, provider, progress);
            EXPECT_EQ(outcome.result["examples"].size(), 1u);
            // Counts the answered call and not the attempts: it stays 1 in the case where the
            // provider was called four times.
            EXPECT_EQ(outcome.result["safety"]["api_calls"], 1);
            EXPECT_EQ(outcome.usage.size(), 1u);
        } else {
            // Once the retries are used up, the provider's own RateLimited reaches the caller, and
            // no outcome is returned.
            EXPECT_THROW(run_ai_test(draft, provider, progress), RateLimited);
        }
        EXPECT_EQ(provider.calls.size(), c.calls);
        // One report for the start of the example plus one per wait. The example is not announced
        // again when it is retried.
        ASSERT_EQ(reports.size(), 1 + retries);
        EXPECT_EQ(reports[0], (Report{"Testing first", 0, 1}));
        for (std::size_t i = 1; i < reports.size(); ++i)
            EXPECT_EQ(reports[i], (Report{"Rate limited - retrying in 7 seconds", 0, 1}));
        // Every wait has the configured length. The delay does not grow from one retry to the
        // next.
        EXPECT_EQ(sleeper.waits, std::vector<std::chrono::milliseconds>(retries, std::chrono::seconds(7)));
    }
}

TEST(RunAiTest, OtherErrorEndsAtOnceAndEarlierUsageIsStillRecorded) {
    RecordingSleeper sleeper;
    test::TestDatabase db;
    ProcessingProfileDraft draft = two_example_draft(3, 5);
    const SavedProfileVersion saved = create_processing_profile(db.database(), draft, std::string("tester"));
    // Usage is stored against a saved profile version and a test run, so both must exist before
    // the AI test starts.
    const std::int64_t run = create_profile_test_run(db.database(), saved.version_id, "ai", "Scripted", "claude-opus-4-5");
    ScriptedProvider provider("claude-opus-4-5", {answer_with("ACME Ltd", 1234, 567), Failure{"Provider returned 500"}});
    std::vector<Json> sunk;
    try {
        // The progress callback may be empty. The sink writes to the database while the test is
        // running, which matters because the exception below leaves no outcome to read usage from.
        run_ai_test(draft, provider, {}, [&](const Json& usage) {
            sunk.push_back(usage);
            record_ai_usage(db.database(), saved.version_id, run, usage, PRICE_TABLE_VERSION);
        });
        FAIL() << "the second call's failure must end the test";
    } catch (const RuntimeFailure& error) {
        EXPECT_STREQ(error.what(), "Provider returned 500");
    }
    // "second" appears once: although three retries are allowed, an error other than a rate limit
    // is not tried again.
    EXPECT_EQ(provider.calls, (std::vector<std::string>{"first", "second"}));
    EXPECT_TRUE(sleeper.waits.empty());
    ASSERT_EQ(sunk.size(), 1u);
    EXPECT_EQ(sunk[0]["result"], "passed");
    // Read back from the database and not from sunk, which shows that the first example's usage
    // outlived the failed run.
    const AiUsageTotals totals = ai_usage_for_test_run(db.database(), run);
    EXPECT_EQ(totals.calls, 1);
    EXPECT_EQ(totals.input_units, 1234);
    EXPECT_EQ(totals.output_units, 567);
    // The cost leaves the test as text and comes back from the totals as a number, without losing
    // its six decimals.
    EXPECT_DOUBLE_EQ(totals.estimated_cost_gbp, 0.016276);
}

TEST(RunAiTest, DraftWithoutExamplesMakesNoCalls) {
    // With an empty script any call would throw, so the test would fail even before the checks on
    // calls.
    ScriptedProvider provider("claude-opus-4-5", {});
    const AiTestOutcome outcome = run_ai_test(test_draft(), provider);
    EXPECT_TRUE(provider.calls.empty());
    EXPECT_TRUE(outcome.usage.empty());
    EXPECT_EQ(outcome.result["bundle_count"], 0);
    EXPECT_EQ(outcome.result["safety"]["api_calls"], 0);
}

// ---- AI test through the Messages API client ---------------------------------------------

class AiTestThroughMessagesApi : public ::testing::Test {
protected:
    void SetUp() override {
        // canonical throws for a path that does not exist, so it is applied to the existing
        // temporary folder and the subfolder is appended afterwards. Resolving links first keeps
        // the example paths and the folder given to the provider in the same form.
        samples = fs::canonical(folder.path()) / "profile_samples";
        // Two pages, in line with the page_count that example_document sets.
        test::make_numbered_pdf(samples / "first.pdf", 2);
        test::make_numbered_pdf(samples / "second.pdf", 2);
        draft = two_example_draft(1, 30);
        draft.examples[0].file_path = (samples / "first.pdf").string();
        draft.examples[1].file_path = (samples / "second.pdf").string();
    }
    // Wraps the JSON in a Markdown code fence, so the client has to find the object inside it. The
    // customer text is inserted without escaping and must not contain quotes or backslashes.
    static std::string answer_text(const std::string& customer) {
        return R"(```json
{"customer_name": {"raw": ")" + customer + R"(", "cleaned": ")" + customer +
               R"(", "confidence": 0.95, "source_page": 1}, "job_number": {"raw": null, "cleaned": null, "confidence": 0.2, "source_page": null}}
```)";
    }
    test::TempDir folder;
    fs::path samples;
    ProcessingProfileDraft draft;
    test::FakeAiServer server;
    // Built from the server, so it must be declared after it. Members are destroyed in reverse,
    // and the server thus outlives the environment that refers to it.
    test::ScopedAiEnvironment env{server};
    RecordingSleeper sleeper;
};

TEST_F(AiTestThroughMessagesApi, RetriesARateLimitedCallAndComparesTheAnswers) {
    // Replies are served in the order they are queued: the first example is answered, the second
    // is rate limited once and then answered. The one retry this fixture allows is just enough.
    server.push_anthropic_text(answer_text("ACME LTD"), 1234, 567);
    server.push_anthropic_error(429, "rate limited");
    server.push_anthropic_text(answer_text("Someone Else"), 100, 50);
    AnthropicExtractionProvider provider("claude-opus-4-5", samples);
    std::vector<std::string> messages;
    const AiTestOutcome outcome =
        run_ai_test(draft, provider, [&](const std::string& m, int, int) { messages.push_back(m); });

    EXPECT_EQ(server.request_count(), 3u);
    // "Testing second" is not repeated after the wait. The retry belongs to the same example.
    EXPECT_EQ(messages, (std::vector<std::string>{"Testing first", "Testing second",
                                                  "Rate limited - retrying in 30 seconds"}));
    EXPECT_EQ(sleeper.waits, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(30)}));
    const Json& examples = outcome.result["examples"];
    ASSERT_EQ(examples.size(), 2u);
    EXPECT_EQ(examples[0]["status"], "passed");
    EXPECT_EQ(examples[0]["fields"][0]["comparison"], "Match");
    EXPECT_EQ(examples[0]["fields"][0]["confidence"], 0.95);
    EXPECT_EQ(examples[0]["fields"][1]["comparison"], "No expected value");
    // The answer gives source_page as an explicit null, which is passed on as null, unlike an
    // absent key, which would give an empty string.
    EXPECT_TRUE(examples[0]["fields"][1]["source"].is_null());
    // The reply is kept word for word, including the fence that had to be removed for parsing.
    EXPECT_EQ(examples[0]["raw_response"].get<std::string>().substr(0, 7), "```json");
    EXPECT_EQ(examples[1]["status"], "attention");
    EXPECT_EQ(examples[1]["fields"][0]["comparison"], "Mismatch");
    ASSERT_EQ(outcome.usage.size(), 2u);
    EXPECT_EQ(outcome.usage[0]["provider"], "Anthropic");
    EXPECT_EQ(outcome.usage[0]["estimated_cost"], "0.016276");
    EXPECT_EQ(outcome.usage[1]["input_units"], 100);
    // Two answered calls, although the server received three requests.
    EXPECT_EQ(outcome.result["safety"]["api_calls"], 2);
}

TEST_F(AiTestThroughMessagesApi, FailedSecondCallKeepsTheFirstCallsUsage) {
    server.push_anthropic_text(answer_text("ACME Ltd"), 1234, 567);
    // A server error is not a rate limit, so the one allowed retry stays unused: two requests in
    // all and no wait.
    server.push_anthropic_error(500, "overloaded");
    AnthropicExtractionProvider provider("claude-opus-4-5", samples);
    std::vector<Json> sunk;
    EXPECT_THROW(run_ai_test(draft, provider, {}, [&](const Json& usage) { sunk.push_back(usage); }),
                 RuntimeFailure);
    EXPECT_EQ(server.request_count(), 2u);
    EXPECT_TRUE(sleeper.waits.empty());
    // The failed call leaves no usage record of its own, so the sink holds the first example's
    // record alone.
    ASSERT_EQ(sunk.size(), 1u);
    EXPECT_EQ(sunk[0]["result"], "passed");
    EXPECT_EQ(sunk[0]["input_units"], 1234);
    EXPECT_EQ(sunk[0]["estimated_cost"], "0.016276");
}

}  // namespace
}  // namespace ravlo
