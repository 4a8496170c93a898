#pragma once
// The widget-free rules of the extraction testing step: the identity of the examples a run
// belongs to, the provider disclosure, when the start buttons may be used, the progress of a
// followed run and every text of a shown run (table rows, summary, review line, history
// entry). The page copies these results into its widgets.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/profiles/processing_profiles.h"

namespace ravlo::gui {

inline constexpr const char* NO_COMPLETED_TEST = "No completed test selected";
inline constexpr const char* EXAMPLES_CHANGED = "Examples changed - run a new test.";
inline constexpr const char* SELECT_COMPLETED_TEST = "Select a completed test record first.";
inline constexpr const char* REVIEW_REQUIRED = "Completed result requires explicit review.";
inline constexpr const char* NO_TEST_RUN = "No test has been run.";

// Per example, in order: name, file path, checksum and the expected values sorted by key.
// Two lists with the same signature hold the same examples for a test.
std::string example_signature(const std::vector<ExampleDocument>& examples);

// The rows of "AI test disclosure" and whether the provider counts as configured (the notice
// and "Configure AI Provider" show when it does not).
struct ProviderDisclosure {
    std::string provider = "Checking...";
    std::string model;
    std::string access;
    std::string maximum_calls;
    std::string estimated_cost;
    bool configured = false;
    bool operator==(const ProviderDisclosure&) const = default;
};
ProviderDisclosure provider_disclosure(const Json& status, std::int64_t example_count);
// The host could not be asked: the rows stay, "API access" shows the error, not configured.
ProviderDisclosure failed_provider_disclosure(ProviderDisclosure shown, std::string_view error);

struct StartButtons {
    bool local = false;
    bool ai = false;
    bool operator==(const StartButtons&) const = default;
};
StartButtons start_buttons(bool following_run, std::int64_t example_count, bool configured, bool consent);

// The progress bar of a followed run: range 0..maximum (at least 1), value capped at it. A
// count of 0 counts as absent, so the next source is taken.
struct RunProgress {
    std::int64_t maximum = 1;
    std::int64_t value = 0;
    bool operator==(const RunProgress&) const = default;
};
RunProgress run_progress(const Json& run, std::int64_t example_count);

// A status or review key as shown everywhere on the step: underscores as blanks, each word
// capitalised ("needs_changes" gives "Needs Changes").
std::string status_words(std::string_view status);

bool is_local_run(const Json& run);
// One row per field result of every example result: Example, Field, Expected, Raw, Cleaned,
// Confidence, Source, Result.
using ResultRow = std::array<std::string, 8>;
std::vector<ResultRow> result_rows(const Json& run);
std::string usage_cost_text(const Json& usage);
// Two lines, and a third for a local run.
std::string run_summary(const Json& run);
// "Reviewed: ..." for a reviewed run, else the line asking for a review.
std::string review_line(const Json& run);
// The review line after a review was sent.
std::string reviewed_line(std::string_view review_status, std::string_view reviewed_by);
// The starting widths of the resizable result columns, narrowed in proportion (never below
// each column's minimum) when they would leave the last column less than `last_minimum` of
// the `available` width.
std::vector<int> fitted_widths(const std::vector<int>& starting, const std::vector<int>& minimums, int available,
                               int last_minimum);
// "#12  AI  Complete  2026-01-05T02:00:01".
std::string history_label(const Json& run);

}  // namespace ravlo::gui
