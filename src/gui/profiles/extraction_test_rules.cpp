/*
 * Turns JSON about AI providers and test runs into plain structs and strings, keeping no state
 * between calls. Lookups go through member() and text_of(), so a null value becomes an empty text
 * that the caller can replace with its own wording. is_local_run() decides how both the result
 * rows and the summary read. The testing page calls these functions when it loads examples, polls
 * a run or shows one, and uses the signature to notice that its results belong to other examples.
 */
#include "gui/profiles/extraction_test_rules.h"

#include <algorithm>

#include "gui/common/format.h"
#include "support/json_text.h"
#include "support/text.h"

namespace ravlo::gui {
namespace {

const Json& member(const Json& object, const char* name) { return reply_member(object, name); }

// Null becomes an empty string here, so callers can test with empty() instead of showing a null to
// the person.
std::string text_of(const Json& value) { return value.is_null() ? std::string() : as_text(value); }

// The first of the values that is present and not 0 (a count of 0 means "not known yet").
std::int64_t first_count(std::initializer_list<std::int64_t> counts) {
    // Negative counts are not skipped, since the test is for 0 alone; run_progress() clamps what
    // comes out.
    for (std::int64_t count : counts) {
        if (count != 0) return count;
    }
    return 0;
}

}  // namespace

std::string example_signature(const std::vector<ExampleDocument>& examples) {
    Json signature = Json::array();
    for (const ExampleDocument& example : examples) {
        Json expected = Json::array();
        // Key and value stay separate array elements, so the pair "ab", "c" cannot give the same
        // signature as "a", "bc".
        for (const auto& [key, value] : example.expected_values) expected.push_back(Json::array({key, value}));
        // A missing checksum is written as null, which keeps it distinct from an empty one. The
        // order of the examples counts too: the same documents in another order give another
        // signature.
        signature.push_back(Json::array({example.name, example.file_path,
                                         example.file_checksum ? Json(*example.file_checksum) : Json(nullptr),
                                         std::move(expected)}));
    }
    return json_text(signature, JsonStyle::Canonical);
}

// The cost row has three sources in order: a minimum price gives a range, else the estimate's
// label is used, else a fixed text. With a minimum of 2 and a maximum of 5 the row reads "GBP
// 2-GBP 5 estimated". The call limit is simply the number of examples.
ProviderDisclosure provider_disclosure(const Json& status, std::int64_t example_count) {
    ProviderDisclosure shown;
    shown.configured = truthy(member(status, "configured"));
    if (shown.configured) {
        shown.provider = text_of(member(status, "provider"));
        shown.model = text_of(member(status, "model"));
        shown.access = text_of(member(status, "credential_source"));
    } else {
        shown.provider = "Not configured";
        shown.model = "Select in Settings";
        shown.access = "Required before AI testing";
    }
    shown.maximum_calls = "Up to " + std::to_string(example_count) + " call(s)";
    const Json& estimate = member(status, "test_cost_estimate");
    const Json& minimum = member(estimate, "minimum_gbp");
    if (minimum.is_null()) {
        const std::string label = text_of(member(estimate, "label"));
        shown.estimated_cost = label.empty() ? "Estimate unavailable" : label;
    } else {
        shown.estimated_cost =
            "GBP " + as_text(minimum) + "-GBP " + text_of(member(estimate, "maximum_gbp")) + " estimated";
    }
    return shown;
}

// Works on a copy of the rows shown before, so the other rows keep their texts. Clearing the
// configured flag also makes start_buttons() refuse the AI test.
ProviderDisclosure failed_provider_disclosure(ProviderDisclosure shown, std::string_view error) {
    shown.access = std::string(error);
    shown.configured = false;
    return shown;
}

// The local check needs examples and no followed run; the AI test needs the same plus a configured
// provider and consent. With 0 examples both stay off, whatever the other arguments are.
StartButtons start_buttons(bool following_run, std::int64_t example_count, bool configured, bool consent) {
    const bool idle = !following_run && example_count > 0;
    return {idle, idle && configured && consent};
}

RunProgress run_progress(const Json& run, std::int64_t example_count) {
    const Json& result = member(run, "result");
    // For example, a result with current 0 and total 0, a bundle_count of 3 and 2 examples gives
    // current 3 and total 2, which ends as value 2 of maximum 2.
    const std::int64_t current = first_count({count_value(member(result, "current")), count_value(member(run, "bundle_count"))});
    const std::int64_t total = first_count({count_value(member(result, "total")), example_count, 1});
    RunProgress progress;
    // The lower bound of 1 also catches a negative total; std::clamp below requires that its upper
    // limit is not under its lower one.
    progress.maximum = std::max<std::int64_t>(total, 1);
    progress.value = std::clamp<std::int64_t>(current, 0, progress.maximum);
    return progress;
}

std::string status_words(std::string_view status) { return key_title(status); }

// Either place may carry the mode, and one "local" is enough, so a run whose result has no mode
// yet is still recognised by its test_mode.
bool is_local_run(const Json& run) {
    return text_of(member(member(run, "result"), "mode")) == "local" || text_of(member(run, "test_mode")) == "local";
}

std::vector<ResultRow> result_rows(const Json& run) {
    const bool local = is_local_run(run);
    std::vector<ResultRow> rows;
    const Json& examples = member(member(run, "result"), "examples");
    if (!examples.is_array()) return rows;
    for (const Json& example : examples) {
        const Json& fields = member(example, "fields");
        // An example without a field list adds no rows, but the examples after it are still read.
        if (!fields.is_array()) continue;
        for (const Json& field : fields) {
            ResultRow row;
            row[0] = text_of(member(example, "example"));
            row[1] = text_of(member(field, "label"));
            row[2] = text_of(member(field, "expected"));
            row[7] = text_of(member(field, "comparison"));
            // A local check extracts nothing, so its rows get fixed wording for the raw, cleaned,
            // confidence and source columns, even if the run carries such values. The expected
            // value and the comparison in row[7] are real in both modes.
            if (local) {
                if (row[2].empty()) row[2] = "Not entered";
                row[3] = row[4] = "Not extracted";
                row[5] = "N/A";
                row[6] = "Local checks only";
            } else {
                row[3] = text_of(member(field, "raw"));
                row[4] = text_of(member(field, "cleaned"));
                const std::optional<double> confidence = real_value(member(field, "confidence"));
                // A missing confidence leaves the cell empty rather than showing it as zero
                // percent.
                row[5] = confidence ? format_fraction_percent(*confidence) : std::string();
                row[6] = text_of(member(field, "source"));
            }
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

// One unpriced call is enough to withhold the amount, because a sum that leaves calls out would
// read as the full cost. Without unpriced calls a missing estimate counts as 0.
std::string usage_cost_text(const Json& usage) {
    if (count_value(member(usage, "unpriced_calls")) > 0) return "Unavailable \u2014 see provider billing";
    return "GBP " + format_fixed(real_value(member(usage, "estimated_cost_gbp")).value_or(0.0), 4);
}

std::string run_summary(const Json& run) {
    const Json& result = member(run, "result");
    const Json& usage = member(run, "usage");
    std::string summary = "Passed: " + std::to_string(count_value(member(result, "passed_set_count"))) +
                          "   |   Needs attention: " + std::to_string(count_value(member(result, "attention_set_count"))) +
                          "   |   API calls: " + std::to_string(count_value(member(usage, "calls"))) +
                          "   |   Estimated cost: " + usage_cost_text(usage) +
                          "\nPDF, archive and progress.json writes: 0";
    if (is_local_run(run)) summary += "\nLocal Safety Check validates setup only; it does not extract values from PDFs.";
    return summary;
}

std::string reviewed_line(std::string_view review_status, std::string_view reviewed_by) {
    return "Reviewed: " + status_words(review_status) + " by " + std::string(reviewed_by);
}

std::string review_line(const Json& run) {
    const std::string status = text_of(member(run, "review_status"));
    if (status.empty()) return REVIEW_REQUIRED;
    return reviewed_line(status, text_of(member(run, "reviewed_by")));
}

// With widths adding up to 650, 700 available and 150 for the last column, room is 550 and a width
// of 120 becomes 120 * 550 / 650 = 101. Division rounds down, so scaling alone never exceeds the
// room, but the minimums can push the sum above it.
std::vector<int> fitted_widths(const std::vector<int>& starting, const std::vector<int>& minimums, int available,
                               int last_minimum) {
    long total = 0;
    for (int width : starting) total += width;
    const long room = available - last_minimum;
    // Returning early for a total of 0 or less also protects the division below.
    if (total <= room || total <= 0) return starting;
    std::vector<int> widths;
    for (std::size_t index = 0; index < starting.size(); ++index) {
        // A last minimum larger than the available width makes room negative; it then counts as 0
        // and the columns fall back to their minimums.
        const int scaled = static_cast<int>(static_cast<long>(starting[index]) * std::max(room, 0L) / total);
        widths.push_back(std::max(scaled, index < minimums.size() ? minimums[index] : 0));
    }
    return widths;
}

std::string history_label(const Json& run) {
    // Nineteen characters keep a timestamp down to the second, as in 2026-01-05T02:00:01, and drop
    // a fraction or zone behind it.
    return "#" + text_of(member(run, "id")) + "  " + to_upper(text_of(member(run, "test_mode"))) + "  " +
           capitalize(text_of(member(run, "status"))) + "  " + cut_code_points(text_of(member(run, "started_at")), 19);
}

}  // namespace ravlo::gui
