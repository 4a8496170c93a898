/*
 * Checks the stored test runs, AI usage records and Shadow results through the store's own
 * functions, with a real database file behind them and a clock the tests control. The fixture
 * saves two versions of one profile, so each test can show that a query keeps to the version it
 * was given. A typical test writes records, reads them back through the get, list or summary
 * functions, and compares rows, order and totals with values worked out by hand. Refusals are
 * compared by their message text, and row counts then show that a refused call stored nothing.
 * Many expectations on order rely on the clock advancing between writes, so the clock must be in
 * place before the first record is made.
 */
#include "engine/store/database_runs.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>

#include <gtest/gtest.h>

#include "engine/profiles/database_profiles.h"
#include "support/errors.h"
#include "fixtures/guards.h"
#include "fixtures/checks.h"
#include "fixtures/test_database.h"
#include "support/times.h"

namespace ravlo {
namespace {

using namespace std::chrono;
using test::failure_of;

// Builds a UTC instant from calendar parts. The cast brings the sum of days and clock parts to
// microseconds, the resolution that TimePoint is built from here.
TimePoint utc(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
    return time_point_cast<microseconds>(sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss});
}

// A clock the test moves: each reading advances it by one second from `at`.
class TestClock {
public:
    // The installed function captures `this`, so the clock object has to stay at one address for
    // as long as it is installed. The fixture holds it as a plain member, which meets that.
    TestClock() {
        // The old tick value is used before it is raised: the first reading gives 09:00:00 itself,
        // the second 09:00:01. Two records written one after the other therefore get different
        // times, which the newest-first tests need.
        set_clock([this] { return at_ + seconds(ticks_++); });
    }
    // Takes the function out before the object goes away. Without this, a later reading would call
    // a lambda holding a dangling pointer.
    ~TestClock() { set_clock(nullptr); }
    // Restarts the ticks as well, so the next reading is exactly `at` and not `at` plus the
    // seconds already used up.
    void set(TimePoint at) {
        at_ = at;
        ticks_ = 0;
    }

private:
    // The start lies in May 2026, and the empty summary in MonthlySummaryAndNotice expects that
    // month. Moving the start to another month means changing that test too.
    TimePoint at_ = utc(2026, 5, 1, 9, 0, 0);
    // Atomic, so readings from several threads would still get distinct ticks. `at_` has no such
    // protection: call set() while no other thread reads the clock.
    std::atomic<std::int64_t> ticks_{0};
};


// Shared setup of the tests. Members are built in declaration order, so the database exists before
// the clock is installed, and the constructor body runs with both ready. Destruction goes the
// other way round: the clock is taken out first, then the database closes. The profile saves in
// the constructor may already use up ticks, so a test that needs an exact time calls clock_.set()
// first.
class RunStore : public ::testing::Test {
protected:
    RunStore() {
        // The first save creates the profile together with its first version. The profile id is
        // needed just once more, for the second version, and is not kept.
        const auto saved = create_processing_profile(db(), corvane_profile_template("/srv/a"));
        version_ = saved.version_id;
        // A second version of the same profile with the same content. A query that filtered by
        // profile, or not at all, would mix up the two versions, and the listing tests would
        // notice.
        other_version_ = save_processing_profile_version(db(), saved.profile_id, corvane_profile_template("/srv/a"))
                             .version_id;
    }
    const Database& db() const { return store_.database(); }

    // Counts rows directly in SQL, past the functions under test, so a refusal that left a row
    // behind would show. The table name is joined into the statement as text because SQL cannot
    // bind a name; pass a literal.
    std::int64_t count(const std::string& table) const {
        return db().run([&](Connection& c) { return c.query_one("SELECT COUNT(*) AS n FROM " + table)->integer("n"); });
    }

    test::TestDatabase store_;
    TestClock clock_;
    std::int64_t version_ = 0;
    std::int64_t other_version_ = 0;
};

// ---- Test runs ------------------------------------------------------------------------

TEST_F(RunStore, TestRunLifeCycle) {
    const auto run = create_profile_test_run(db(), version_, "local");
    ProfileTestRun stored = get_profile_test_run(db(), run);
    EXPECT_EQ(stored.status, "queued");
    EXPECT_EQ(stored.test_mode, "local");
    EXPECT_EQ(stored.provider, std::nullopt);
    EXPECT_EQ(stored.model, std::nullopt);
    EXPECT_EQ(stored.completed_at, std::nullopt);
    EXPECT_EQ(stored.result, Json::object());
    EXPECT_FALSE(stored.started_at.empty());

    // The counts inside the result are copied to their own members of the run, while the result is
    // also kept whole: `set_count` is read from the run and `events` from the stored JSON.
    update_profile_test_run(db(), run, "running", Json{{"events", Json::array({"Reading example 1"})}, {"set_count", 1}});
    stored = get_profile_test_run(db(), run);
    EXPECT_EQ(stored.status, "running");
    EXPECT_EQ(stored.completed_at, std::nullopt);
    EXPECT_EQ(stored.set_count, 1);
    EXPECT_EQ(stored.result["events"][0], "Reading example 1");

    // The four counts are all different (2, 5, 4, 1), so two swapped columns would fail the
    // comparison below. The non-ASCII note checks that text survives the trip through the
    // database.
    const Json result = {{"bundle_count", 2}, {"set_count", 5}, {"passed_set_count", 4}, {"attention_set_count", 1},
                         {"profile_rule_fingerprint", "abc"}, {"note", "ü"}};
    update_profile_test_run(db(), run, "complete", result);
    stored = get_profile_test_run(db(), run);
    EXPECT_EQ(stored.status, "complete");
    ASSERT_TRUE(stored.completed_at.has_value());
    // Both times are text in one fixed UTC format, so comparing the strings compares the times.
    // Strictly greater holds because the test clock moved on between creating and completing the
    // run.
    EXPECT_GT(*stored.completed_at, stored.started_at);
    EXPECT_EQ((std::vector<std::int64_t>{stored.bundle_count, stored.set_count, stored.passed_set_count,
                                         stored.attention_set_count}),
              (std::vector<std::int64_t>{2, 5, 4, 1}));
    EXPECT_EQ(stored.result["note"], "ü");

    // A result without counts resets them to 0; a later non-final status clears completed_at.
    update_profile_test_run(db(), run, "running", Json::object());
    stored = get_profile_test_run(db(), run);
    EXPECT_EQ(stored.completed_at, std::nullopt);
    EXPECT_EQ(stored.bundle_count, 0);

    const auto ai = create_profile_test_run(db(), version_, "ai", "Anthropic", "claude-opus-4-5");
    EXPECT_EQ(get_profile_test_run(db(), ai).provider, std::optional<std::string>("Anthropic"));
    // The assignment converts the run to its JSON form. A missing optional value must appear there
    // as an explicit null, not as a missing member.
    const Json wire = get_profile_test_run(db(), ai);
    EXPECT_EQ(wire["model"], "claude-opus-4-5");
    EXPECT_TRUE(wire["completed_at"].is_null());
}

TEST_F(RunStore, TestRunRefusals) {
    // failure_of gives the message of the error that the call threw, so these lines pin the exact
    // wording. The mode is refused here although the version exists, and the version is refused
    // next although the mode is valid.
    EXPECT_EQ(failure_of([&] { create_profile_test_run(db(), version_, "remote"); }), "Unsupported extraction test mode");
    EXPECT_EQ(failure_of([&] { create_profile_test_run(db(), 777, "ai"); }), "Processing Profile version not found");
    EXPECT_EQ(failure_of([&] { get_profile_test_run(db(), 777); }), "Extraction test not found");
    EXPECT_EQ(count("profile_test_runs"), 0);

    // This run stays queued through the whole loop. If a bad count were found after the status had
    // been written, the read inside the loop would see "complete".
    const auto run = create_profile_test_run(db(), version_, "local");
    // Counts that are not whole numbers fail and store nothing.
    for (const Json& bad : {Json{{"set_count", 2.5}}, Json{{"bundle_count", "many"}}, Json{{"passed_set_count", true}}}) {
        // `true` is among the bad values because a JSON boolean must not pass as the number 1,
        // just as 2.5 must not be cut down to 2.
        EXPECT_THROW(update_profile_test_run(db(), run, "complete", bad), InputError) << bad.dump();
        EXPECT_EQ(get_profile_test_run(db(), run).status, "queued");
    }
    // An unknown id changes nothing.
    update_profile_test_run(db(), 999, "complete", Json::object());
    EXPECT_EQ(count("profile_test_runs"), 1);
}

TEST_F(RunStore, ListGivesTheNewestFiftyOfTheVersion) {
    std::vector<std::int64_t> ids;
    // Sixty runs against a limit of fifty: the list must hold ids[59] down to ids[10], and the ten
    // oldest, ids[0] to ids[9], fall off the end.
    for (int i = 0; i < 60; ++i) ids.push_back(create_profile_test_run(db(), version_, "local"));
    // This run is the newest of all. If the version filter were missing, or applied after the
    // limit, it would take a place in the list and push ids[10] out.
    create_profile_test_run(db(), other_version_, "local");
    const auto runs = list_profile_test_runs(db(), version_);
    ASSERT_EQ(runs.size(), 50u);
    EXPECT_EQ(runs.front().id, ids.back());
    EXPECT_EQ(runs.back().id, ids[10]);
    for (std::size_t i = 1; i < runs.size(); ++i) EXPECT_GT(runs[i - 1].id, runs[i].id);
    for (const auto& run : runs) EXPECT_EQ(run.version_id, version_);
    // A version without runs, or one that does not exist, gives an empty list and no error.
    EXPECT_TRUE(list_profile_test_runs(db(), 4242).empty());
}

TEST_F(RunStore, ReviewsNeedACompleteRun) {
    // One run is left in each state of interest: failed, running and complete. The error text in
    // the failed run has no counts beside it, which is allowed.
    const auto failed = create_profile_test_run(db(), version_, "local");
    update_profile_test_run(db(), failed, "failed", Json{{"error", "boom"}});
    const auto running = create_profile_test_run(db(), version_, "local");
    update_profile_test_run(db(), running, "running", Json::object());
    const auto complete = create_profile_test_run(db(), version_, "local");
    update_profile_test_run(db(), complete, "complete", Json::object());

    // An id that does not exist gives the same message as a run that is not complete, so a caller
    // cannot tell the two apart by the text.
    for (std::int64_t id : {failed, running, std::int64_t{999}})
        EXPECT_EQ(failure_of([&] { review_profile_test_run(db(), id, "anna", "accepted"); }),
                  "Only a completed extraction test can be reviewed");
    EXPECT_EQ(failure_of([&] { review_profile_test_run(db(), complete, "anna", "approved"); }),
              "Unsupported extraction-test review result");

    // A run holds one review. The second call replaces status, reviewer and time together, which
    // the reads below confirm: nothing of anna's review is left on the run.
    const TestRunReview first = review_profile_test_run(db(), complete, "anna", "needs_changes");
    EXPECT_EQ(first.test_run_id, complete);
    EXPECT_EQ(first.review_status, "needs_changes");
    const TestRunReview second = review_profile_test_run(db(), complete, "bob", "accepted");
    const ProfileTestRun stored = get_profile_test_run(db(), complete);
    EXPECT_EQ(stored.review_status, std::optional<std::string>("accepted"));
    EXPECT_EQ(stored.reviewed_by, std::optional<std::string>("bob"));
    EXPECT_EQ(stored.reviewed_at, std::optional<std::string>(second.reviewed_at));
    EXPECT_GT(second.reviewed_at, first.reviewed_at);
}

// ---- AI usage -------------------------------------------------------------------------

Json usage(const char* model, std::optional<const char*> cost, int in = 100, int out = 20) {
    Json record = {{"provider", std::string(model).rfind("gpt", 0) == 0 ? "OpenAI" : "Anthropic"},
                   {"model", model},
                   {"purpose", "profile_extraction_test"},
                   {"result", "passed"},
                   {"input_units", in},
                   {"output_units", out}};
    if (cost) record["estimated_cost"] = *cost;
    return record;
}

TEST_F(RunStore, UsageTotalsPerTestRun) {
    const auto run = create_profile_test_run(db(), version_, "ai", "Anthropic", "claude-opus-4-5");
    // With no calls recorded yet, the totals are plain zeros; the caller needs no special case for
    // an empty run.
    EXPECT_EQ(ai_usage_for_test_run(db(), run), AiUsageTotals{});
    record_ai_usage(db(), version_, run, usage("claude-opus-4-5", "0.012500"), "ravlo-estimate-2026-08-17");
    record_ai_usage(db(), version_, run, usage("claude-opus-4-5", "0.100000", 50, 5), "ravlo-estimate-2026-08-17");
    record_ai_usage(db(), version_, run, usage("gpt-5", std::nullopt, 7, 3), "ravlo-estimate-2026-08-17");
    // This call belongs to no test run. Its cost of 1.0 is large beside the others, so counting it
    // by mistake would show at once in the totals.
    Json shadow = usage("claude-opus-4-5", "1.000000");
    shadow["purpose"] = "shadow_bundle_analysis";
    record_ai_usage(db(), version_, std::nullopt, shadow, "ravlo-estimate-2026-08-17");

    const AiUsageTotals totals = ai_usage_for_test_run(db(), run);
    // The totals cover the three calls of this run: input 100 + 50 + 7 = 157, output 20 + 5 + 3 =
    // 28, cost 0.0125 + 0.1 = 0.1125. The call without a cost adds its units and counts as
    // unpriced, but adds nothing to the sum.
    EXPECT_EQ(totals.calls, 3);
    EXPECT_EQ(totals.input_units, 157);
    EXPECT_EQ(totals.output_units, 28);
    EXPECT_DOUBLE_EQ(totals.estimated_cost_gbp, 0.1125);
    EXPECT_EQ(totals.unpriced_calls, 1);

    // Reads the raw row to show that a missing cost is stored as NULL and not as zero, and that
    // currency and details are filled in although the record had neither. Exactly one row has this
    // model, so the query is unambiguous.
    const auto row = db().run([](Connection& c) {
        return *c.query_one("SELECT * FROM ai_usage WHERE model = 'gpt-5'");
    });
    EXPECT_TRUE(row.is_null("estimated_cost"));
    EXPECT_EQ(row.text("currency"), "GBP");
    EXPECT_EQ(row.text("price_table_version"), "ravlo-estimate-2026-08-17");
    EXPECT_EQ(row.text("details_json"), "{}");
    EXPECT_EQ(row.integer("test_run_id"), run);
}

TEST_F(RunStore, UsageRecordsNeedTheirTexts) {
    for (const char* member : {"provider", "model", "purpose", "result"}) {
        // A fresh record for each round, so exactly one member is missing at a time and the
        // failure can be put down to it.
        Json record = usage("claude-opus-4-5", "0.1");
        record.erase(member);
        EXPECT_THROW(record_ai_usage(db(), version_, std::nullopt, record, "p"), InputError) << member;
    }
    Json tokens_as_text = usage("claude-opus-4-5", "0.1");
    // A number written as text is refused and not converted.
    tokens_as_text["input_units"] = "100";
    EXPECT_THROW(record_ai_usage(db(), version_, std::nullopt, tokens_as_text, "p"), InputError);
    EXPECT_EQ(count("ai_usage"), 0);

    // Unit counts are optional: `input_units` is null here and `output_units` is absent, and both
    // are accepted. The single record keeps "unknown" as an empty value, while the totals treat it
    // as 0.
    Json no_tokens = {{"provider", "OpenAI"}, {"model", "gpt-5"}, {"purpose", "shadow_bundle_analysis"},
                      {"result", "complete"}, {"input_units", nullptr}};
    record_ai_usage(db(), std::nullopt, std::nullopt, no_tokens, "p");
    const AiUsageSummary summary = ai_usage_summary(db());
    ASSERT_EQ(summary.recent.size(), 1u);
    EXPECT_EQ(summary.recent[0].input_units, std::nullopt);
    EXPECT_EQ(summary.totals.input_units, 0);
}

TEST_F(RunStore, MonthlySummaryAndNotice) {
    AiUsageSummary empty = ai_usage_summary(db());
    EXPECT_EQ(empty.month, "2026-05");
    EXPECT_EQ(empty.totals, AiUsageTotals{});
    EXPECT_TRUE(empty.recent.empty());
    EXPECT_EQ(empty.cost_notice, "Estimated only - provider billing is authoritative");

    // Local time is an hour ahead of UTC in summer: the month must still be the UTC one.
    test::TimeZoneGuard london("Europe/London");
    // Recorded in the last seconds of May (UTC; already June in London), summarised in June.
    clock_.set(utc(2026, 5, 31, 23, 59, 58));
    record_ai_usage(db(), version_, std::nullopt, usage("gpt-5", std::nullopt), "p");
    // Two seconds after the May call, but in the next UTC month. The two calls therefore share the
    // recent list and are split by the monthly totals.
    clock_.set(utc(2026, 6, 1, 0, 0, 0));
    record_ai_usage(db(), version_, std::nullopt, usage("claude-opus-4-5", "0.250000", 10, 1), "p");
    // The totals cover June alone, so one call is counted and the unpriced May call does not
    // change the notice. The recent list has no month limit and still shows both.
    AiUsageSummary june = ai_usage_summary(db());
    EXPECT_EQ(june.month, "2026-06");
    EXPECT_EQ(june.totals.calls, 1);
    EXPECT_EQ(june.totals.unpriced_calls, 0);
    EXPECT_DOUBLE_EQ(june.totals.estimated_cost_gbp, 0.25);
    EXPECT_EQ(june.cost_notice, "Estimated only - provider billing is authoritative");
    ASSERT_EQ(june.recent.size(), 2u);
    EXPECT_EQ(june.recent[0].model, "claude-opus-4-5");
    EXPECT_EQ(june.recent[1].occurred_at, "2026-05-31T23:59:58+00:00");
    EXPECT_EQ(june.recent[1].estimated_cost, std::nullopt);

    // Late on the last day of June (UTC; July in London) the month is still June.
    clock_.set(utc(2026, 6, 30, 23, 30, 0));
    record_ai_usage(db(), version_, std::nullopt, usage("gpt-5", std::nullopt), "p");
    AiUsageSummary late_june = ai_usage_summary(db());
    EXPECT_EQ(late_june.month, "2026-06");
    // The two June calls are the priced one from the 1st and the unpriced one just recorded. That
    // single unpriced call is enough to switch the notice.
    EXPECT_EQ(late_june.totals.calls, 2);
    EXPECT_EQ(late_june.totals.unpriced_calls, 1);
    EXPECT_EQ(late_june.cost_notice,
              "Some calls have no GBP estimate, including OpenAI. See provider billing for actual costs.");

    // The expected names are not in alphabetical order, so the JSON type has to keep insertion
    // order. The totals appear as direct members between `month` and `recent`, not as a nested
    // object.
    const Json wire = late_june;
    std::vector<std::string> members;
    for (auto it = wire.begin(); it != wire.end(); ++it) members.push_back(it.key());
    EXPECT_EQ(members, (std::vector<std::string>{"month", "calls", "input_units", "output_units", "estimated_cost_gbp",
                                                 "unpriced_calls", "recent", "cost_notice"}));
    // Three calls are listed by now, newest first: 30 June, 1 June, 31 May. Index 2 is the May
    // call without a cost.
    EXPECT_TRUE(wire["recent"][2]["estimated_cost"].is_null());
    EXPECT_EQ(wire["recent"][0]["currency"], "GBP");
}

TEST_F(RunStore, RecentUsageIsTheNewestFiftyNewestFirst) {
    // Equal times are ordered by id, newest first.
    set_clock([] { return utc(2026, 5, 2, 8, 0, 0); });
    // The loop number is stored as the input units and so identifies each record. With 55 records
    // and a limit of 50, units 54 down to 5 remain in the list.
    for (int i = 0; i < 55; ++i) record_ai_usage(db(), version_, std::nullopt, usage("gpt-5", std::nullopt, i, 0), "p");
    const AiUsageSummary summary = ai_usage_summary(db());
    ASSERT_EQ(summary.recent.size(), 50u);
    EXPECT_EQ(summary.recent.front().input_units, 54);
    EXPECT_EQ(summary.recent.back().input_units, 5);
    // The totals count all 55 calls; the limit applies to the list alone.
    EXPECT_EQ(summary.totals.calls, 55);
}

// ---- Shadow results -------------------------------------------------------------------

Json details(const std::string& fingerprint, const std::string& provider, const std::string& model) {
    return {{"bundle_fingerprint", fingerprint}, {"provider", provider},     {"model", model},
            {"comparison", {{"state", "new"}}},  {"source_size", 1024},     {"production_files_changed", false}};
}

TEST_F(RunStore, ShadowResultsAreListedNewestFirstWithReviewsAndCorrections) {
    const auto a = create_shadow_result(db(), version_, "/scan/a.pdf", Json{{"sets", Json::array()}}, Json::object(),
                                        "awaiting_production", details("fa", "Anthropic", "m1"));
    const auto b = create_shadow_result(db(), version_, "/scan/b.pdf", Json{{"sets", 2}}, Json{{"files", 1}},
                                        "difference", details("fb", "Anthropic", "m1"));
    // The newest result belongs to the other version: it must lead the full list and be absent
    // from the filtered one.
    const auto c = create_shadow_result(db(), other_version_, "/scan/c.pdf", Json::object(), Json::object(), "match",
                                        details("fc", "OpenAI", "m2"));
    std::vector<std::int64_t> ids;
    for (const auto& r : list_shadow_results(db())) ids.push_back(r.id);
    EXPECT_EQ(ids, (std::vector<std::int64_t>{c, b, a}));
    ids.clear();
    for (const auto& r : list_shadow_results(db(), version_)) ids.push_back(r.id);
    EXPECT_EQ(ids, (std::vector<std::int64_t>{b, a}));

    const ShadowReview first = review_shadow_result(db(), b, "anna", "production_correct", "  first  ");
    EXPECT_EQ(first.notes, "first");
    // Unlike the review of a test run, this one is added to the earlier one. Both stay in
    // `reviews`, and `review` mirrors the newest.
    const ShadowReview second = review_shadow_result(db(), b, "bob", "needs_profile_change", "");
    correct_shadow_result(db(), b, "anna", 1, "invoice_number", "Invoice Number", "INV-1", "INV-01", "INV-01",
                          "production", "");
    // Blanks are put around nearly every text to show that they are trimmed before storing, the
    // compared values included.
    const ShadowCorrection newest = correct_shadow_result(db(), b, "bob", 2, " job_number ", " Job Number ", " 1001 ",
                                                          "1001", " 1001 ", "manual", " typed ");
    EXPECT_EQ(newest.field_key, "job_number");
    EXPECT_EQ(newest.field_label, "Job Number");
    EXPECT_EQ(newest.ravlo_value, "1001");
    EXPECT_EQ(newest.corrected_value, "1001");
    EXPECT_EQ(newest.notes, "typed");
    EXPECT_EQ(newest.shadow_result_id, b);

    const auto listed = list_shadow_results(db(), version_);
    // A reference into `listed`, which must therefore outlive it. Index 0 is b, the newest result
    // of this version.
    const ShadowResult& result = listed[0];
    EXPECT_EQ(result.predicted, (Json{{"sets", 2}}));
    EXPECT_EQ(result.production, (Json{{"files", 1}}));
    EXPECT_EQ(result.details["bundle_fingerprint"], "fb");
    ASSERT_EQ(result.reviews.size(), 2u);
    EXPECT_EQ(result.reviews[0], second);
    EXPECT_EQ(result.review, second);
    ASSERT_EQ(result.corrections.size(), 2u);
    EXPECT_EQ(result.corrections[0], newest);
    EXPECT_EQ(listed[1].review, std::nullopt);
    EXPECT_TRUE(listed[1].corrections.empty());
    // A result without reviews still carries both members in JSON: `review` as null and `reviews`
    // as an empty array.
    const Json wire = listed[1];
    EXPECT_TRUE(wire["review"].is_null());
    EXPECT_EQ(wire["reviews"], Json::array());
}

TEST_F(RunStore, MatchingShadowResult) {
    // Two results with identical keys: the lookup must choose the newer one.
    create_shadow_result(db(), version_, "/scan/a.pdf", Json::object(), Json::object(), "awaiting_production",
                         details("f1", "Anthropic", "m1"));
    const auto newer = create_shadow_result(db(), version_, "/scan/a.pdf", Json::object(), Json::object(), "match",
                                            details("f1", "Anthropic", "m1"));
    EXPECT_EQ(matching_shadow_result(db(), version_, "/scan/a.pdf", "f1", "Anthropic", "m1")->id, newer);
    // Provider and model may be left out, and the lookup then goes by version, path and
    // fingerprint. The four lookups after this one each change a single part of the key, and each
    // must find nothing; the path is compared with regard to case.
    EXPECT_EQ(matching_shadow_result(db(), version_, "/scan/a.pdf", "f1")->id, newer);
    EXPECT_EQ(matching_shadow_result(db(), version_, "/scan/a.pdf", "f1", "Anthropic", "m2"), std::nullopt);
    EXPECT_EQ(matching_shadow_result(db(), version_, "/scan/a.pdf", "f2", "Anthropic", "m1"), std::nullopt);
    EXPECT_EQ(matching_shadow_result(db(), version_, "/scan/A.pdf", "f1", "Anthropic", "m1"), std::nullopt);
    EXPECT_EQ(matching_shadow_result(db(), other_version_, "/scan/a.pdf", "f1", "Anthropic", "m1"), std::nullopt);
}

TEST_F(RunStore, RefreshingAComparisonReplacesOnlyTheComparison) {
    const auto older = create_shadow_result(db(), version_, "/scan/a.pdf", Json{{"p", 1}}, Json::object(),
                                            "awaiting_production", details("f1", "Anthropic", "m1"));
    const auto later = create_shadow_result(db(), version_, "/scan/b.pdf", Json::object(), Json::object(),
                                            "awaiting_production", details("f2", "Anthropic", "m1"));
    EXPECT_EQ(list_shadow_results(db())[0].id, later);
    // The refresh also moves the result to the front of the list, ahead of one with a higher id.
    // The list is therefore not ordered by id alone.
    update_shadow_comparison(db(), older, Json{{"target", "/sorted/x.pdf"}}, "difference",
                             Json{{"differences", Json::array({"file name"})}});
    const auto listed = list_shadow_results(db());
    EXPECT_EQ(listed[0].id, older);
    EXPECT_EQ(listed[0].comparison_result, "difference");
    EXPECT_EQ(listed[0].production, (Json{{"target", "/sorted/x.pdf"}}));
    // The new comparison replaces the old object completely; the earlier `state` member is not
    // merged in. The checks that follow show the rest of the details and the prediction unchanged.
    EXPECT_EQ(listed[0].details["comparison"], (Json{{"differences", Json::array({"file name"})}}));
    EXPECT_EQ(listed[0].details["bundle_fingerprint"], "f1");
    EXPECT_EQ(listed[0].details["provider"], "Anthropic");
    EXPECT_EQ(listed[0].details["model"], "m1");
    EXPECT_EQ(listed[0].details["source_size"], 1024);
    EXPECT_EQ(listed[0].predicted, (Json{{"p", 1}}));
    EXPECT_EQ(failure_of([&] { update_shadow_comparison(db(), 999, Json::object(), "match", Json::object()); }),
              "Shadow result does not exist");
}

TEST_F(RunStore, ReviewsAndCorrectionsNeedADifference) {
    const auto match = create_shadow_result(db(), version_, "/a.pdf", Json::object(), Json::object(), "match",
                                            details("f", "A", "m"));
    EXPECT_EQ(failure_of([&] { review_shadow_result(db(), match, "anna", "ravlo_correct", ""); }),
              "Only a Different Shadow result requires review");
    EXPECT_EQ(failure_of([&] {
                  correct_shadow_result(db(), match, "anna", 1, "k", "K", "", "", "v", "ravlo", "");
              }),
              "Only a Different Shadow result can be corrected");
    EXPECT_EQ(failure_of([&] { review_shadow_result(db(), 999, "anna", "ravlo_correct", ""); }),
              "Shadow result does not exist");
    EXPECT_EQ(failure_of([&] { correct_shadow_result(db(), 999, "anna", 1, "k", "K", "", "", "v", "ravlo", ""); }),
              "Shadow result does not exist");
    // Counts cannot be negative, so a sum of 0 means that both tables are empty.
    EXPECT_EQ(count("shadow_result_reviews") + count("shadow_result_corrections"), 0);
}

TEST_F(RunStore, ReviewInputChecks) {
    const auto diff = create_shadow_result(db(), version_, "/a.pdf", Json::object(), Json::object(), "difference",
                                           details("f", "A", "m"));
    EXPECT_EQ(failure_of([&] { review_shadow_result(db(), diff, "anna", "looks_fine", ""); }),
              "Choose a valid Shadow review decision");
    const std::string limit(2000, 'n');
    EXPECT_EQ(failure_of([&] { review_shadow_result(db(), diff, "anna", "formatting_only", limit + "n"); }),
              "Review notes must be 2,000 characters or fewer");
    // Characters, not bytes; blanks around the notes do not count.
    const ShadowReview stored = review_shadow_result(db(), diff, "anna", "formatting_only",
                                                     "  " + std::string(1000, 'x') + std::string(1000, 'x') + "\n");
    EXPECT_EQ(stored.notes.size(), 2000u);
    // In UTF-8 each "ü" takes two bytes, so this text is 4000 bytes long but 2000 characters. A
    // limit counted in bytes would refuse it.
    std::string umlauts;
    for (int i = 0; i < 2000; ++i) umlauts += "ü";
    EXPECT_EQ(review_shadow_result(db(), diff, "anna", "ravlo_correct", umlauts).notes, umlauts);
}

TEST_F(RunStore, CorrectionChecksInOrder) {
    const auto diff = create_shadow_result(db(), version_, "/a.pdf", Json::object(), Json::object(), "difference",
                                           details("f", "A", "m"));
    // One call of correct_shadow_result, with its inputs in argument order. An empty message means
    // that the correction must be accepted.
    struct Case {
        std::int64_t set;
        std::string key, label, ravlo, production, corrected, source, notes;
        std::string message;
    };
    const std::string v500(500, 'v');
    // The early rows break several rules at once, and the expected message names the one checked
    // first. Together they fix the order: Set, field, source, corrected value, value lengths,
    // notes. The corrected value is measured after trimming, so 502 characters with a blank at
    // each end pass and the row goes on to fail on its notes.
    const std::vector<Case> cases = {
        {0, "", "", "", "", "", "nobody", "", "Choose a valid Set"},
        {1, "  ", "Label", "", "", "", "nobody", "", "Choose a valid field"},
        {1, "key", "\t", "", "", "", "nobody", "", "Choose a valid field"},
        {1, "key", "Label", "", "", "", "nobody", "", "Choose a valid correction source"},
        {1, "key", "Label", "", "", "   ", "ravlo", "", "Enter the correct printed value"},
        {1, "key", "Label", v500 + "v", "", "x", "ravlo", "", "Correction values must be 500 characters or fewer"},
        // Compared values are measured as received: trimming would have shortened this one.
        {1, "key", "Label", "", " " + v500, "x", "production", "", "Correction values must be 500 characters or fewer"},
        {1, " " + v500 + " ", "Label", "", "", "x", "manual", "", ""},
        {1, "key", "Label", "", "", " " + v500 + " ", "manual", std::string(2001, 'n'),
         "Correction notes must be 2,000 characters or fewer"},
        {1, "key", "Label", v500, v500, v500, "ravlo", " " + std::string(2000, 'n') + " ", ""},
    };
    // Counts the accepted cases, two in this table, so the final row count shows that no refused
    // case was stored.
    std::int64_t stored = 0;
    for (const auto& c : cases) {
        const std::string message = failure_of([&] {
            correct_shadow_result(db(), diff, "anna", c.set, c.key, c.label, c.ravlo, c.production, c.corrected,
                                  c.source, c.notes);
        });
        EXPECT_EQ(message, c.message) << c.key << "/" << c.label;
        if (message.empty()) ++stored;
    }
    EXPECT_EQ(count("shadow_result_corrections"), stored);
    // The last case was accepted and is the newest correction, so it comes first. Its notes
    // arrived with 2002 characters and were stored as 2000.
    EXPECT_EQ(list_shadow_results(db())[0].corrections.front().notes.size(), 2000u);
}

}  // namespace
}  // namespace ravlo
