/*
 * Declares plain structs for stored rows and sums, and free functions that write and read them
 * through a Database. The id returned by a create function is the key for the later calls: a test
 * run is created, then updated with a status and result, then reviewed, and a shadow result is
 * created, compared, reviewed and corrected in the same way. Usage rows stand beside this and may
 * point to a version, a test run, both or neither. The structs hold values and no link to the
 * store, so one that was read earlier does not follow later writes. The tables and review columns
 * behind them are made by Database::migrate, which has to run first.
 */
#pragma once
// Evidence about profiles before and while they run: extraction test runs and their
// reviews, metered AI usage with its totals, and Shadow results with their reviews and
// field corrections.
#include <array>
#include <cstdint>
#include <string_view>
#include <optional>
#include <string>
#include <vector>

#include "engine/store/database.h"
#include "support/json_text.h"

namespace ravlo {

inline constexpr int TEST_RUN_LIST_LIMIT = 50;
inline constexpr int RECENT_USAGE_LIMIT = 50;
// SQLite puts no length limit on the TEXT columns for notes and corrected values, so this limit
// and the next hold only where code applies them.
inline constexpr std::size_t REVIEW_NOTES_MAX = 2000;
inline constexpr std::size_t CORRECTION_VALUE_MAX = 500;

// One extraction test run as stored.
struct ProfileTestRun {
    std::int64_t id = 0;
    std::int64_t version_id = 0;
    std::string started_at;
    // The column may be null while started_at may not, so a run can be stored before it has an end
    // time.
    std::optional<std::string> completed_at;
    std::string test_mode;                  // "local" or "ai"
    // The status column has no CHECK, unlike test_mode, so SQLite accepts a misspelled word here
    // without an error.
    std::string status;                     // "queued", "running", "complete", "failed"
    // This count and the next three are NOT NULL with default 0 in the table, so a zero alone does
    // not tell an empty run from one that has not been counted yet.
    std::int64_t bundle_count = 0;
    std::int64_t set_count = 0;
    std::int64_t passed_set_count = 0;
    std::int64_t attention_set_count = 0;
    std::optional<std::string> provider;
    std::optional<std::string> model;
    // The three review columns are added to the table without a default, so rows older than the
    // columns read as null, the same as a run nobody has reviewed.
    std::optional<std::string> reviewed_at;
    std::optional<std::string> reviewed_by;
    std::optional<std::string> review_status;  // "accepted" or "needs_changes"
    Json result = Json::object();

    bool operator==(const ProfileTestRun&) const = default;
};

// A review has no row of its own: the schema keeps it in three columns of the test run, which
// leaves room for one review per run. Shadow reviews differ, since each has its own row.
struct TestRunReview {
    std::int64_t test_run_id = 0;
    std::string review_status;
    std::string reviewed_at;
    std::string reviewed_by;

    bool operator==(const TestRunReview&) const = default;
};

// Sums over usage rows.
struct AiUsageTotals {
    std::int64_t calls = 0;
    std::int64_t input_units = 0;
    std::int64_t output_units = 0;
    // Single rows keep their cost as text, but this sum is a binary double: 0.1 + 0.2 gives
    // 0.30000000000000004. The defaulted comparison below is exact, so two totals that print alike
    // can still be unequal.
    double estimated_cost_gbp = 0.0;
    std::int64_t unpriced_calls = 0;

    bool operator==(const AiUsageTotals&) const = default;
};

// One row of the recent-usage list.
struct AiUsageEntry {
    std::string occurred_at;
    std::string provider;
    std::string model;
    std::string purpose;
    std::string result;
    // Null and 0 differ here: the column is nullable, so null means no figure was recorded, while
    // 0 is a recorded figure.
    std::optional<std::int64_t> input_units;
    std::optional<std::int64_t> output_units;
    std::optional<std::string> estimated_cost;
    std::string currency = "GBP";

    bool operator==(const AiUsageEntry&) const = default;
};

inline constexpr const char* COST_NOTICE_UNPRICED =
    "Some calls have no GBP estimate, including OpenAI. See provider billing for actual costs.";
inline constexpr const char* COST_NOTICE_ESTIMATED = "Estimated only - provider billing is authoritative";

// The current UTC month's totals with the newest usage of all time.
struct AiUsageSummary {
    std::string month;                      // "%Y-%m" in UTC
    AiUsageTotals totals;
    // Not bound to the month, so early in a month the totals can be zero while this list still
    // holds calls from the month before.
    std::vector<AiUsageEntry> recent;
    std::string cost_notice;

    bool operator==(const AiUsageSummary&) const = default;
};

struct ShadowReview {
    std::int64_t id = 0;
    std::int64_t shadow_result_id = 0;
    std::string reviewed_at;
    std::string reviewed_by;
    std::string decision;
    std::string notes;

    bool operator==(const ShadowReview&) const = default;
};

// The table has no unique rule on set and field, so one field of a result can be corrected
// repeatedly and the rows form a history.
struct ShadowCorrection {
    std::int64_t id = 0;
    std::int64_t shadow_result_id = 0;
    std::int64_t set_number = 0;
    std::string field_key;
    std::string field_label;
    std::string ravlo_value;
    std::string production_value;
    std::string corrected_value;
    std::string value_source;               // "ravlo", "production" or "manual"
    std::string notes;
    std::string corrected_at;
    std::string corrected_by;

    bool operator==(const ShadowCorrection&) const = default;
};

// The same four words stand in the CHECK of shadow_result_reviews, and both lists must change
// together: a word added only here is refused on insert. Editing the CHECK text does not alter a
// table that already exists, because it is created with IF NOT EXISTS.
inline constexpr std::array<std::string_view, 4> SHADOW_REVIEW_DECISIONS = {
    "ravlo_correct", "production_correct", "formatting_only", "needs_profile_change"};

struct ShadowResult {
    std::int64_t id = 0;
    std::int64_t version_id = 0;
    std::string bundle_path;
    std::string compared_at;
    std::string comparison_result;          // "awaiting_production", "match", "difference"
    Json predicted = Json::object();
    Json production = Json::object();
    Json details = Json::object();
    std::vector<ShadowReview> reviews;      // newest first
    // Repeats the first element of reviews, so code that changes one has to change the other.
    std::optional<ShadowReview> review;     // the newest, or none
    std::vector<ShadowCorrection> corrections;  // newest first

    bool operator==(const ShadowResult&) const = default;
};

// These overloads sit in the namespace of their structs so that argument-dependent lookup finds
// them from an unqualified to_json call.
void to_json(Json& json, const ProfileTestRun& value);
void to_json(Json& json, const TestRunReview& value);
void to_json(Json& json, const AiUsageTotals& value);
void to_json(Json& json, const AiUsageEntry& value);
void to_json(Json& json, const AiUsageSummary& value);  // month, the five totals, recent, cost_notice
void to_json(Json& json, const ShadowReview& value);
void to_json(Json& json, const ShadowCorrection& value);
void to_json(Json& json, const ShadowResult& value);

// ---- Extraction test runs -----------------------------------------------------------

std::int64_t create_profile_test_run(const Database& database, std::int64_t version_id,
                                     const std::string& test_mode,
                                     const std::optional<std::string>& provider = std::nullopt,
                                     const std::optional<std::string>& model = std::nullopt);

void update_profile_test_run(const Database& database, std::int64_t test_run_id, const std::string& status,
                             const Json& result);

// The return type has no empty case, so a missing id cannot be told by an empty value as it can
// with matching_shadow_result.
ProfileTestRun get_profile_test_run(const Database& database, std::int64_t test_run_id);

// The version's newest 50 runs, newest first.
std::vector<ProfileTestRun> list_profile_test_runs(const Database& database, std::int64_t version_id);

TestRunReview review_profile_test_run(const Database& database, std::int64_t test_run_id,
                                      const std::string& username, const std::string& review_status);

// ---- AI usage -----------------------------------------------------------------------

// usage: {provider, model, purpose, result (texts, required), input_units, output_units
// (whole numbers or absent/null), estimated_cost (text or absent/null)}.
void record_ai_usage(const Database& database, std::optional<std::int64_t> version_id,
                     std::optional<std::int64_t> test_run_id, const Json& usage,
                     const std::string& price_table_version);

AiUsageTotals ai_usage_for_test_run(const Database& database, std::int64_t test_run_id);

AiUsageSummary ai_usage_summary(const Database& database);

// ---- Shadow results -----------------------------------------------------------------

std::int64_t create_shadow_result(const Database& database, std::int64_t version_id,
                                  const std::string& bundle_path, const Json& predicted,
                                  const Json& production, const std::string& comparison_result,
                                  const Json& details);

// The results of one version, or of all versions, newest comparison first.
std::vector<ShadowResult> list_shadow_results(const Database& database,
                                              std::optional<std::int64_t> version_id = std::nullopt);

// The results table has columns for the version and the path, but none for fingerprint, provider
// or model, so an SQL filter on a column for those would need a schema change first.
std::optional<ShadowResult> matching_shadow_result(const Database& database, std::int64_t version_id,
                                                   const std::string& bundle_path,
                                                   const std::string& bundle_fingerprint,
                                                   const std::optional<std::string>& provider = std::nullopt,
                                                   const std::optional<std::string>& model = std::nullopt);

// Takes no prediction: that is given once at creation, while the production side can follow later
// for a result that began as "awaiting_production".
void update_shadow_comparison(const Database& database, std::int64_t result_id, const Json& production,
                              const std::string& comparison_result, const Json& comparison_details);

ShadowReview review_shadow_result(const Database& database, std::int64_t result_id,
                                  const std::string& username, const std::string& decision,
                                  const std::string& notes);

// Seven of the parameters are neighbouring strings of one type, so swapped arguments, such as
// ravlo_value and production_value, still compile.
ShadowCorrection correct_shadow_result(const Database& database, std::int64_t result_id,
                                       const std::string& username, std::int64_t set_number,
                                       const std::string& field_key, const std::string& field_label,
                                       const std::string& ravlo_value, const std::string& production_value,
                                       const std::string& corrected_value, const std::string& value_source,
                                       const std::string& notes);

}  // namespace ravlo
