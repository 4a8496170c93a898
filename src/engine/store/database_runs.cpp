/*
 * Stores extraction test runs, AI usage and Shadow results, and gives each its JSON wire form. A
 * test run is created as queued, updated with its status and result, and can be reviewed once
 * complete. Usage rows are added one call at a time and summed by SQL, per test run or per month.
 * A Shadow result is created, may be compared again, and while its comparison reads "difference"
 * it gathers reviews and corrections, which are joined to it on reading. Input checks mostly run
 * before a connection is leased; checks on stored rows run inside the operation, where a throw
 * rolls it back.
 */
#include "engine/store/database_runs.h"

#include <algorithm>
#include <map>

#include "support/errors.h"
#include "support/text.h"
#include "support/times.h"

namespace ravlo {

namespace {

SqlValue text_value(const std::string& text) { return SqlValue(text); }
SqlValue int_value(std::int64_t number) { return SqlValue(number); }
// Both branches are wrapped so that the conditional has one type. Absence must reach the table as
// NULL and not as an empty text: usage_totals counts a NULL estimated_cost as an unpriced call.
SqlValue optional_text_value(const std::optional<std::string>& text) {
    return text ? SqlValue(*text) : SqlValue(nullptr);
}
SqlValue optional_int_value(const std::optional<std::int64_t>& number) {
    return number ? SqlValue(*number) : SqlValue(nullptr);
}

// Sorted keys give equal objects the same stored text, whatever order their members were added in.
std::string stored_json(const Json& value) { return json_text(value, JsonStyle::Sorted); }

Json parsed(const std::string& text, std::string_view what) { return parse_json(text, what); }

// Reads by column name, so the query must select every name used here; TEST_RUN_COLUMNS is the
// list to keep in step. The result is parsed on each read, which is why a new run is stored with
// '{}' and not with an empty text.
ProfileTestRun test_run_of(const Row& r) {
    ProfileTestRun run;
    run.id = r.integer("id");
    run.version_id = r.integer("version_id");
    run.started_at = r.text("started_at");
    run.completed_at = r.optional_text("completed_at");
    run.test_mode = r.text("test_mode");
    run.status = r.text("status");
    run.bundle_count = r.integer("bundle_count");
    run.set_count = r.integer("set_count");
    run.passed_set_count = r.integer("passed_set_count");
    run.attention_set_count = r.integer("attention_set_count");
    run.provider = r.optional_text("provider");
    run.model = r.optional_text("model");
    run.reviewed_at = r.optional_text("reviewed_at");
    run.reviewed_by = r.optional_text("reviewed_by");
    run.review_status = r.optional_text("review_status");
    run.result = parsed(r.text("result_json"), "stored test result");
    return run;
}

constexpr const char* TEST_RUN_COLUMNS =
    "id, version_id, started_at, completed_at, test_mode, status, bundle_count, set_count, passed_set_count, "
    "attention_set_count, provider, model, reviewed_at, reviewed_by, review_status, result_json";

// Filled by position: the values must follow the member order of ShadowReview. Most are texts, so
// two swapped ones would still compile. review_shadow_result builds the same struct in the same
// order.
ShadowReview review_of(const Row& r) {
    return {r.integer("id"),          r.integer("shadow_result_id"), r.text("reviewed_at"),
            r.text("reviewed_by"),    r.text("decision"),            r.text("notes")};
}

// Positional like review_of, with nine texts among its twelve values. A new member needs its place
// here, in correct_shadow_result and in the wire form.
ShadowCorrection correction_of(const Row& r) {
    return {r.integer("id"),
            r.integer("shadow_result_id"),
            r.integer("set_number"),
            r.text("field_key"),
            r.text("field_label"),
            r.text("ravlo_value"),
            r.text("production_value"),
            r.text("corrected_value"),
            r.text("value_source"),
            r.text("notes"),
            r.text("corrected_at"),
            r.text("corrected_by")};
}

// A count member of a test result: absent or null reads 0; anything but a whole number fails.
std::int64_t result_count(const Json& result, const char* name) {
    // A result that is not an object has no counts, so all four read 0 and the update still goes
    // through.
    if (!result.is_object()) return 0;
    auto it = result.find(name);
    if (it == result.end() || it->is_null()) return 0;
    auto number = whole_number(*it);
    if (!number) throw InputError(std::string("Test result member ") + name + " is not a whole number");
    return *number;
}

// Reads results, reviews and corrections with three queries and joins them in memory by result id,
// which spares one query per result. The version filter applies to the results alone; reviews and
// corrections of other versions are read too, but no result picks them up.
std::vector<ShadowResult> read_shadow_results(Connection& c, std::optional<std::int64_t> version_id) {
    std::vector<Row> rows;
    constexpr const char* columns =
        "SELECT id, version_id, bundle_path, compared_at, comparison_result, predicted_json, production_json, "
        "details_json FROM profile_shadow_results ";
    if (version_id) {
        rows = c.query(std::string(columns) + "WHERE version_id = ? ORDER BY compared_at DESC, id DESC",
                       {int_value(*version_id)});
    } else {
        rows = c.query(std::string(columns) + "ORDER BY compared_at DESC, id DESC");
    }
    // The rows arrive newest first and are appended in that order, so each list in the map is
    // newest first as well.
    std::map<std::int64_t, std::vector<ShadowReview>> reviews;
    for (const auto& r : c.query("SELECT * FROM shadow_result_reviews ORDER BY reviewed_at DESC, id DESC"))
        reviews[r.integer("shadow_result_id")].push_back(review_of(r));
    std::map<std::int64_t, std::vector<ShadowCorrection>> corrections;
    for (const auto& r : c.query("SELECT * FROM shadow_result_corrections ORDER BY corrected_at DESC, id DESC"))
        corrections[r.integer("shadow_result_id")].push_back(correction_of(r));

    std::vector<ShadowResult> results;
    results.reserve(rows.size());
    for (const auto& r : rows) {
        ShadowResult result;
        result.id = r.integer("id");
        result.version_id = r.integer("version_id");
        result.bundle_path = r.text("bundle_path");
        result.compared_at = r.text("compared_at");
        result.comparison_result = r.text("comparison_result");
        result.predicted = parsed(r.text("predicted_json"), "stored Shadow prediction");
        result.production = parsed(r.text("production_json"), "stored production outcome");
        result.details = parsed(r.text("details_json"), "stored Shadow details");
        // The list is moved out of the map, so the map's entry must not be read again afterwards.
        // A result without reviews keeps its empty list.
        if (auto it = reviews.find(result.id); it != reviews.end()) result.reviews = std::move(it->second);
        // The front is the latest review: of two made at 10:00 and 12:00 it is the one of 12:00,
        // and at equal times the one with the higher id. Without reviews the field stays absent.
        if (!result.reviews.empty()) result.review = result.reviews.front();
        if (auto it = corrections.find(result.id); it != corrections.end())
            result.corrections = std::move(it->second);
        results.push_back(std::move(result));
    }
    return results;
}

// Returns a pointer into the object, valid only while that object lives unchanged. A member that
// is present but null gives a pointer to a null value, not nullptr, so callers that treat both
// alike test is_null as well.
const Json* member(const Json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// Nothing is converted: a member holding the number 5 does not equal the text "5", and a missing
// member equals nothing, not even an empty text.
bool member_equals(const Json& object, const char* name, const std::string& expected) {
    const Json* value = member(object, name);
    return value && value->is_string() && value->get<std::string>() == expected;
}

// The comparison result of an existing Shadow result, with the "does not exist" failure.
std::string shadow_comparison_of(Connection& c, std::int64_t result_id) {
    // Runs on the caller's connection, inside its operation, so the throw below also ends that
    // operation before anything is inserted.
    auto row = c.query_one("SELECT comparison_result FROM profile_shadow_results WHERE id = ?", {int_value(result_id)});
    if (!row) throw InputError("Shadow result does not exist");
    return row->text("comparison_result");
}

}  // namespace

// ---- Wire forms ---------------------------------------------------------------------

void to_json(Json& json, const ProfileTestRun& r) {
    // Absent values go out as null members, not left out, so a reader finds the same keys in each
    // run. The result is nested as JSON, not as the text the table holds.
    json = Json{{"id", r.id},
                {"version_id", r.version_id},
                {"started_at", r.started_at},
                {"completed_at", optional_json(r.completed_at)},
                {"test_mode", r.test_mode},
                {"status", r.status},
                {"bundle_count", r.bundle_count},
                {"set_count", r.set_count},
                {"passed_set_count", r.passed_set_count},
                {"attention_set_count", r.attention_set_count},
                {"provider", optional_json(r.provider)},
                {"model", optional_json(r.model)},
                {"reviewed_at", optional_json(r.reviewed_at)},
                {"reviewed_by", optional_json(r.reviewed_by)},
                {"review_status", optional_json(r.review_status)},
                {"result", r.result}};
}

void to_json(Json& json, const TestRunReview& r) {
    json = Json{{"test_run_id", r.test_run_id},
                {"review_status", r.review_status},
                {"reviewed_at", r.reviewed_at},
                {"reviewed_by", r.reviewed_by}};
}

void to_json(Json& json, const AiUsageTotals& t) {
    // AiUsageSummary copies these members to its own top level, so a name changed or added here
    // changes the summary's wire form too.
    json = Json{{"calls", t.calls},
                {"input_units", t.input_units},
                {"output_units", t.output_units},
                {"estimated_cost_gbp", t.estimated_cost_gbp},
                {"unpriced_calls", t.unpriced_calls}};
}

void to_json(Json& json, const AiUsageEntry& e) {
    json = Json{{"occurred_at", e.occurred_at},
                {"provider", e.provider},
                {"model", e.model},
                {"purpose", e.purpose},
                {"result", e.result},
                {"input_units", optional_json(e.input_units)},
                {"output_units", optional_json(e.output_units)},
                {"estimated_cost", optional_json(e.estimated_cost)},
                {"currency", e.currency}};
}

void to_json(Json& json, const AiUsageSummary& s) {
    json = Json::object();
    json["month"] = s.month;
    // The conversion above turns the totals into an object, whose members are then laid beside
    // month, recent and cost_notice: three calls appear as "calls": 3 at the top level, not under
    // a "totals" key. A total must not share a name with those three, as one would overwrite the
    // other.
    const Json totals = s.totals;
    for (auto it = totals.begin(); it != totals.end(); ++it) json[it.key()] = it.value();
    Json recent = Json::array();
    for (const auto& entry : s.recent) recent.push_back(Json(entry));
    json["recent"] = std::move(recent);
    json["cost_notice"] = s.cost_notice;
}

void to_json(Json& json, const ShadowReview& r) {
    json = Json{{"id", r.id},
                {"shadow_result_id", r.shadow_result_id},
                {"reviewed_at", r.reviewed_at},
                {"reviewed_by", r.reviewed_by},
                {"decision", r.decision},
                {"notes", r.notes}};
}

void to_json(Json& json, const ShadowCorrection& c) {
    json = Json{{"id", c.id},
                {"shadow_result_id", c.shadow_result_id},
                {"set_number", c.set_number},
                {"field_key", c.field_key},
                {"field_label", c.field_label},
                {"ravlo_value", c.ravlo_value},
                {"production_value", c.production_value},
                {"corrected_value", c.corrected_value},
                {"value_source", c.value_source},
                {"notes", c.notes},
                {"corrected_at", c.corrected_at},
                {"corrected_by", c.corrected_by}};
}

// The latest review goes out twice, as the first of reviews and alone as review, which is null
// when there is none.
void to_json(Json& json, const ShadowResult& r) {
    Json reviews = Json::array();
    for (const auto& review : r.reviews) reviews.push_back(Json(review));
    Json corrections = Json::array();
    for (const auto& correction : r.corrections) corrections.push_back(Json(correction));
    json = Json{{"id", r.id},
                {"version_id", r.version_id},
                {"bundle_path", r.bundle_path},
                {"compared_at", r.compared_at},
                {"comparison_result", r.comparison_result},
                {"predicted", r.predicted},
                {"production", r.production},
                {"details", r.details},
                {"reviews", std::move(reviews)},
                {"review", optional_json(r.review)},
                {"corrections", std::move(corrections)}};
}

// ---- Extraction test runs -----------------------------------------------------------

std::int64_t create_profile_test_run(const Database& database, std::int64_t version_id, const std::string& test_mode,
                                     const std::optional<std::string>& provider,
                                     const std::optional<std::string>& model) {
    // Refused before a connection is leased, as the text alone decides it.
    if (test_mode != "ai" && test_mode != "local") throw InputError("Unsupported extraction test mode");
    return database.run([&](Connection& c) {
        // Looked up first so that an unknown version gives an InputError with a plain message.
        if (!c.query_one("SELECT id FROM processing_profile_versions WHERE id = ?", {int_value(version_id)}))
            throw InputError("Processing Profile version not found");
        return c.insert(
            "INSERT INTO profile_test_runs (version_id, started_at, test_mode, status, provider, model, result_json) "
            "VALUES (?, ?, ?, 'queued', ?, ?, '{}')",
            {int_value(version_id), text_value(utc_now_text()), text_value(test_mode), optional_text_value(provider),
             optional_text_value(model)});
    });
}

void update_profile_test_run(const Database& database, std::int64_t test_run_id, const std::string& status,
                             const Json& result) {
    // These two states set a completion time. With any other status completed_at is written as
    // NULL, which also clears a time set by an earlier update.
    const bool finished = status == "complete" || status == "failed";
    // The four counts are copied from the result into columns of their own, next to the full JSON.
    // A result of {"set_count": 4, "passed_set_count": 3} stores 4 and 3, and 0 for the other two.
    // All are read before the operation starts, so one that is not a whole number throws and
    // leaves the row as it was.
    const std::int64_t bundles = result_count(result, "bundle_count");
    const std::int64_t sets = result_count(result, "set_count");
    const std::int64_t passed = result_count(result, "passed_set_count");
    const std::int64_t attention = result_count(result, "attention_set_count");
    const std::string text = stored_json(result);
    database.run([&](Connection& c) {
        c.execute(
            "UPDATE profile_test_runs SET status = ?, completed_at = ?, bundle_count = ?, set_count = ?, "
            "passed_set_count = ?, attention_set_count = ?, result_json = ? WHERE id = ?",
            {text_value(status), finished ? SqlValue(utc_now_text()) : SqlValue(nullptr), int_value(bundles),
             int_value(sets), int_value(passed), int_value(attention), text_value(text), int_value(test_run_id)});
    });
}

ProfileTestRun get_profile_test_run(const Database& database, std::int64_t test_run_id) {
    return database.run([&](Connection& c) {
        auto row = c.query_one(std::string("SELECT ") + TEST_RUN_COLUMNS + " FROM profile_test_runs WHERE id = ?",
                               {int_value(test_run_id)});
        // A missing run is an error here, whereas list_profile_test_runs returns an empty list for
        // a version without runs.
        if (!row) throw InputError("Extraction test not found");
        return test_run_of(*row);
    });
}

std::vector<ProfileTestRun> list_profile_test_runs(const Database& database, std::int64_t version_id) {
    return database.run([&](Connection& c) {
        std::vector<ProfileTestRun> runs;
        // The highest ids come first, so when there are more runs than the limit the oldest drop
        // out of the list; get_profile_test_run still reads them by id.
        for (const auto& r : c.query(std::string("SELECT ") + TEST_RUN_COLUMNS +
                                         " FROM profile_test_runs WHERE version_id = ? ORDER BY id DESC LIMIT ?",
                                     {int_value(version_id), int_value(TEST_RUN_LIST_LIMIT)}))
            runs.push_back(test_run_of(r));
        return runs;
    });
}

TestRunReview review_profile_test_run(const Database& database, std::int64_t test_run_id,
                                      const std::string& username, const std::string& review_status) {
    // The two accepted values are a closed set; a new one must be added here before it can be
    // stored.
    if (review_status != "accepted" && review_status != "needs_changes")
        throw InputError("Unsupported extraction-test review result");
    return database.run([&](Connection& c) {
        auto row = c.query_one("SELECT status FROM profile_test_runs WHERE id = ?", {int_value(test_run_id)});
        // A missing run and one that is queued, failed or otherwise unfinished get the same
        // message. The row test must stay first, as the status is read through it.
        if (!row || row->text("status") != "complete")
            throw InputError("Only a completed extraction test can be reviewed");
        const std::string now = utc_now_text();
        // The review lives in the run's own row, so a second review replaces the first. Shadow
        // reviews differ: each of them adds a row.
        c.execute("UPDATE profile_test_runs SET reviewed_at = ?, reviewed_by = ?, review_status = ? WHERE id = ?",
                  {text_value(now), text_value(username), text_value(review_status), int_value(test_run_id)});
        // Built from the values just written, with the same time, so no second read is needed.
        return TestRunReview{test_run_id, review_status, now, username};
    });
}

// ---- AI usage -----------------------------------------------------------------------

void record_ai_usage(const Database& database, std::optional<std::int64_t> version_id,
                     std::optional<std::int64_t> test_run_id, const Json& usage,
                     const std::string& price_table_version) {
    // The whole record is checked before a connection is leased, so a bad member means no usage
    // row at all. This test comes first because member returns nullptr for a non-object, which
    // would otherwise be reported as a missing provider.
    if (!usage.is_object()) throw InputError("AI usage record must be an object");
    // Presence and type are checked, not content: an empty text passes, while null or a number
    // throws.
    auto required_text = [&](const char* name) {
        const Json* value = member(usage, name);
        if (!value || !value->is_string()) throw InputError(std::string("AI usage record requires ") + name);
        return value->get<std::string>();
    };
    // Absent and null both mean unknown and are stored as NULL. The number must be an integer in
    // the JSON itself: 1500 is taken, 1500.0 and "1500" are refused.
    auto optional_units = [&](const char* name) -> std::optional<std::int64_t> {
        const Json* value = member(usage, name);
        if (!value || value->is_null()) return std::nullopt;
        if (!value->is_number_integer()) throw InputError(std::string("AI usage member ") + name + " is not a whole number");
        return value->get<std::int64_t>();
    };
    const std::string provider = required_text("provider");
    const std::string model = required_text("model");
    const std::string purpose = required_text("purpose");
    const std::string result = required_text("result");
    const auto input_units = optional_units("input_units");
    const auto output_units = optional_units("output_units");
    std::optional<std::string> estimate;
    // The cost arrives as text and is stored unchanged, so no digits are lost to a floating-point
    // value on the way in; usage_totals converts it when summing. Absent or null leaves the
    // estimate empty, which marks the call as unpriced.
    if (const Json* value = member(usage, "estimated_cost"); value && !value->is_null()) {
        if (!value->is_string()) throw InputError("AI usage member estimated_cost is not a decimal text");
        estimate = value->get<std::string>();
    }
    database.run([&](Connection& c) {
        c.insert(
            "INSERT INTO ai_usage (version_id, test_run_id, occurred_at, provider, model, purpose, result, "
            "input_units, output_units, estimated_cost, currency, price_table_version, details_json) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'GBP', ?, '{}')",
            {optional_int_value(version_id), optional_int_value(test_run_id), text_value(utc_now_text()),
             text_value(provider), text_value(model), text_value(purpose), text_value(result),
             optional_int_value(input_units), optional_int_value(output_units), optional_text_value(estimate),
             text_value(price_table_version)});
    });
}

namespace {

// Totals over the usage rows a fixed WHERE clause selects.
AiUsageTotals usage_totals(Connection& c, const std::string& where, const std::vector<SqlValue>& params) {
    // The where text becomes part of the statement, so callers must pass fixed text and put values
    // into params. SUM skips NULL, and over no rows it gives NULL, which COALESCE turns into 0.
    // Costs of "0.10", NULL and "0.25" give three calls, a total of about 0.35 and one unpriced
    // call.
    auto row = c.query_one(
        "SELECT COUNT(*) AS calls, COALESCE(SUM(input_units), 0) AS input_units, "
        "COALESCE(SUM(output_units), 0) AS output_units, "
        "COALESCE(SUM(CAST(estimated_cost AS REAL)), 0.0) AS estimated_cost_gbp, "
        "COALESCE(SUM(CASE WHEN estimated_cost IS NULL THEN 1 ELSE 0 END), 0) AS unpriced_calls "
        "FROM ai_usage WHERE " + where,
        params);
    AiUsageTotals totals;
    // An aggregate without GROUP BY returns one row even when nothing matches, so zero totals
    // normally come from the query and not from this fallback.
    if (!row) return totals;
    totals.calls = row->integer("calls");
    totals.input_units = row->integer("input_units");
    totals.output_units = row->integer("output_units");
    totals.estimated_cost_gbp = row->real("estimated_cost_gbp");
    totals.unpriced_calls = row->integer("unpriced_calls");
    return totals;
}

}  // namespace

AiUsageTotals ai_usage_for_test_run(const Database& database, std::int64_t test_run_id) {
    // A run without usage rows gives zero totals, not an error; the run itself is not looked up.
    return database.run([&](Connection& c) { return usage_totals(c, "test_run_id = ?", {int_value(test_run_id)}); });
}

AiUsageSummary ai_usage_summary(const Database& database) {
    // The UTC month of the current time, as the first seven characters of its ISO text.
    const std::string month = utc_now_text().substr(0, 7);
    return database.run([&](Connection& c) {
        AiUsageSummary summary;
        // The same month text labels the summary and selects its rows. It was read from the clock
        // once, before the operation, so the two agree even when a month ends in between.
        summary.month = month;
        // substr() rather than LIKE: no pattern characters from the data reach a pattern.
        summary.totals = usage_totals(c, "substr(occurred_at, 1, ?) = ?",
                                      {int_value(static_cast<std::int64_t>(month.size())), text_value(month)});
        // The recent calls are not bound to the month. Early in a new month the totals can be zero
        // while this list still shows calls of the month before.
        for (const auto& r : c.query("SELECT occurred_at, provider, model, purpose, result, input_units, output_units, "
                                     "estimated_cost, currency FROM ai_usage ORDER BY occurred_at DESC, id DESC LIMIT ?",
                                     {int_value(RECENT_USAGE_LIMIT)})) {
            // Positional again: the order must follow the members of AiUsageEntry, and the first
            // five are all texts.
            summary.recent.push_back({r.text("occurred_at"), r.text("provider"), r.text("model"), r.text("purpose"),
                                      r.text("result"), r.optional_integer("input_units"),
                                      r.optional_integer("output_units"), r.optional_text("estimated_cost"),
                                      r.text("currency")});
        }
        // One call of the month without a cost is enough to change the notice, because the sum
        // then leaves that call out. Unpriced calls of earlier months do not count, even when they
        // show in the recent list.
        summary.cost_notice = summary.totals.unpriced_calls > 0 ? COST_NOTICE_UNPRICED : COST_NOTICE_ESTIMATED;
        return summary;
    });
}

// ---- Shadow results -----------------------------------------------------------------

std::int64_t create_shadow_result(const Database& database, std::int64_t version_id, const std::string& bundle_path,
                                  const Json& predicted, const Json& production, const std::string& comparison_result,
                                  const Json& details) {
    // The three values are turned into text before a connection is leased, so the operation does
    // nothing but the insert.
    const std::string predicted_text = stored_json(predicted);
    const std::string production_text = stored_json(production);
    const std::string details_text = stored_json(details);
    return database.run([&](Connection& c) {
        // The comparison result is stored as given. The text "difference" has a meaning further
        // down: it is what allows a review or a correction.
        return c.insert(
            "INSERT INTO profile_shadow_results (version_id, bundle_path, compared_at, predicted_json, "
            "production_json, comparison_result, details_json) VALUES (?, ?, ?, ?, ?, ?, ?)",
            {int_value(version_id), text_value(bundle_path), text_value(utc_now_text()), text_value(predicted_text),
             text_value(production_text), text_value(comparison_result), text_value(details_text)});
    });
}

std::vector<ShadowResult> list_shadow_results(const Database& database, std::optional<std::int64_t> version_id) {
    // Without a version id the results of all versions are returned.
    return database.run([&](Connection& c) { return read_shadow_results(c, version_id); });
}

std::optional<ShadowResult> matching_shadow_result(const Database& database, std::int64_t version_id,
                                                   const std::string& bundle_path,
                                                   const std::string& bundle_fingerprint,
                                                   const std::optional<std::string>& provider,
                                                   const std::optional<std::string>& model) {
    // The list is newest first, so the first match is the most recent one. The fingerprint,
    // provider and model sit inside the details JSON, which is why they are compared here on
    // parsed values and not in the query.
    for (auto& result : list_shadow_results(database, version_id)) {
        if (result.bundle_path != bundle_path) continue;
        if (!member_equals(result.details, "bundle_fingerprint", bundle_fingerprint)) continue;
        // When neither is given, the stored provider and model are not looked at, and a result
        // made with any of them can match.
        if (provider || model) {
            // Both are compared when either is given; a missing one must be missing in the details too.
            const Json* stored_provider = member(result.details, "provider");
            const Json* stored_model = member(result.details, "model");
            auto same = [](const Json* stored, const std::optional<std::string>& wanted) {
                // Wanting a provider but no model matches details whose model is absent or null;
                // details that name a model are passed over.
                if (!wanted) return !stored || stored->is_null();
                return stored && stored->is_string() && stored->get<std::string>() == *wanted;
            };
            if (!same(stored_provider, provider) || !same(stored_model, model)) continue;
        }
        // result is a reference into the list, which a plain return would copy; the move takes the
        // element's contents, as the list is dropped on return.
        return std::move(result);
    }
    return std::nullopt;
}

void update_shadow_comparison(const Database& database, std::int64_t result_id, const Json& production,
                              const std::string& comparison_result, const Json& comparison_details) {
    database.run([&](Connection& c) {
        auto row = c.query_one("SELECT details_json FROM profile_shadow_results WHERE id = ?", {int_value(result_id)});
        if (!row) throw InputError("Shadow result does not exist");
        // The stored details are read and extended, not replaced. They carry the fingerprint,
        // provider and model that matching_shadow_result compares, and without them the result
        // would no longer be found.
        Json details = parsed(row->text("details_json"), "stored Shadow details");
        // Setting a named member on an array, text or number throws, so details of such a kind
        // start again as an empty object.
        if (!details.is_object()) details = Json::object();
        // Holds the latest comparison; an earlier one under this key is overwritten, and the other
        // members stay.
        details["comparison"] = comparison_details;
        // The prediction is left as it was. compared_at is renewed, which moves the result to the
        // front of the lists ordered by that time.
        c.execute(
            "UPDATE profile_shadow_results SET production_json = ?, comparison_result = ?, details_json = ?, "
            "compared_at = ? WHERE id = ?",
            {text_value(stored_json(production)), text_value(comparison_result), text_value(stored_json(details)),
             text_value(utc_now_text()), int_value(result_id)});
    });
}

ShadowReview review_shadow_result(const Database& database, std::int64_t result_id, const std::string& username,
                                  const std::string& decision, const std::string& notes) {
    if (std::find(SHADOW_REVIEW_DECISIONS.begin(), SHADOW_REVIEW_DECISIONS.end(), decision) ==
        SHADOW_REVIEW_DECISIONS.end())
        throw InputError("Choose a valid Shadow review decision");
    const std::string trimmed_notes = trim(notes);
    // Measured after trimming and in code points, so blanks at the ends and multi-byte letters do
    // not use up the limit. The message spells the number out and must change with the constant.
    if (code_point_length(trimmed_notes) > REVIEW_NOTES_MAX)
        throw InputError("Review notes must be 2,000 characters or fewer");
    return database.run([&](Connection& c) {
        // Tested against the stored comparison at the time of the review: once
        // update_shadow_comparison has written another outcome, new reviews are refused while the
        // earlier ones stay.
        if (shadow_comparison_of(c, result_id) != "difference")
            throw InputError("Only a Different Shadow result requires review");
        const std::string now = utc_now_text();
        // Adds a row and leaves earlier reviews in place; on the next read this one, being the
        // newest, becomes the result's current review.
        const std::int64_t id = c.insert(
            "INSERT INTO shadow_result_reviews (shadow_result_id, reviewed_at, reviewed_by, decision, notes) "
            "VALUES (?, ?, ?, ?, ?)",
            {int_value(result_id), text_value(now), text_value(username), text_value(decision),
             text_value(trimmed_notes)});
        return ShadowReview{id, result_id, now, username, decision, trimmed_notes};
    });
}

ShadowCorrection correct_shadow_result(const Database& database, std::int64_t result_id, const std::string& username,
                                       std::int64_t set_number, const std::string& field_key,
                                       const std::string& field_label, const std::string& ravlo_value,
                                       const std::string& production_value, const std::string& corrected_value,
                                       const std::string& value_source, const std::string& notes) {
    // Sets are numbered from 1, so 0 and negative numbers are refused. The checks run in order and
    // the first that fails decides the message.
    if (set_number < 1) throw InputError("Choose a valid Set");
    const std::string key = trim(field_key);
    const std::string label = trim(field_label);
    // Tested after trimming, so a key or label made of blanks counts as missing.
    if (key.empty() || label.empty()) throw InputError("Choose a valid field");
    if (value_source != "ravlo" && value_source != "manual" && value_source != "production")
        throw InputError("Choose a valid correction source");
    const std::string corrected = trim(corrected_value);
    // The corrected value is the one that must have content; the ravlo and production values may
    // be empty, as when one side read nothing.
    if (corrected.empty()) throw InputError("Enter the correct printed value");
    // The loop goes over pointers, so the five texts are measured in place and not copied.
    for (const std::string* value : {&key, &label, &ravlo_value, &production_value, &corrected}) {
        if (code_point_length(*value) > CORRECTION_VALUE_MAX)
            throw InputError("Correction values must be 500 characters or fewer");
    }
    const std::string trimmed_notes = trim(notes);
    if (code_point_length(trimmed_notes) > REVIEW_NOTES_MAX)
        throw InputError("Correction notes must be 2,000 characters or fewer");
    // The trimmed forms are what the row and the returned value both hold, so the caller sees what
    // a later read gives.
    const std::string ravlo = trim(ravlo_value);
    const std::string production = trim(production_value);
    return database.run([&](Connection& c) {
        if (shadow_comparison_of(c, result_id) != "difference")
            throw InputError("Only a Different Shadow result can be corrected");
        const std::string now = utc_now_text();
        // Each correction is a new row, so a field corrected twice keeps both, and
        // read_shadow_results lists the later one first.
        const std::int64_t id = c.insert(
            "INSERT INTO shadow_result_corrections (shadow_result_id, set_number, field_key, field_label, "
            "ravlo_value, production_value, corrected_value, value_source, notes, corrected_at, corrected_by) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {int_value(result_id), int_value(set_number), text_value(key), text_value(label), text_value(ravlo),
             text_value(production), text_value(corrected), text_value(value_source), text_value(trimmed_notes),
             text_value(now), text_value(username)});
        // The same member order as in correction_of, taken from the values just stored.
        return ShadowCorrection{id,         result_id,  set_number,    key,           label, ravlo,
                                production, corrected,  value_source,  trimmed_notes, now,   username};
    });
}

}  // namespace ravlo
