#pragma once
// The nightly live run: every ready Bundle in the Waiting folder is analysed by the AI
// provider, cut into one PDF per Set, and each Set filed into the archive or sent to
// Attention, under the archive lock, with progress.json, sorter.log and audit events.
// A Bundle leaves the Waiting folder only after its recovery copy and every Set copy
// exist and were verified; nothing is ever filed over an existing file.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/ai/ai_providers.h"
#include "engine/processing/bundle_readiness.h"
#include "engine/store/database.h"
#include "engine/profiles/processing_profiles.h"
#include "support/errors.h"
#include "support/text.h"

namespace ravlo {

using SettingsMap = std::map<std::string, std::string>;

// Called with (message, current, total) for every message of a run, on the run's thread.
using ProgressCallback = std::function<void(const std::string& message, int current, int total)>;

// One message of a Bundle in hand.
using EmitFunction = std::function<void(const std::string& message)>;

inline constexpr const char* SKIP_MARKER_NAME = ".ravlo-skip-next";
inline constexpr const char* STOP_MARKER_NAME = ".ravlo-stop-after-current";

// The AI's Set boundaries do not cover the Bundle safely; carries one of three texts.
class UnsafeSetBoundaries : public InputError {
public:
    using InputError::InputError;
};

// One cut Set: the PDF's bytes and their SHA-256 (lower-case hex).
struct CutSet {
    std::string bytes;
    std::string sha256;
};

// One Set of a Bundle as planned: where it goes and why. `cut` is its PDF (not part of
// the JSON form).
struct SetPlan {
    int set_number = 0;
    CutSet cut;  // the Set's PDF, in memory until it is filed
    std::filesystem::path destination;
    int start_page = 0;
    int end_page = 0;
    bool attention = false;
    std::string reason;
    bool duplicate = false;
    TextMap values;
    std::vector<std::string> value_order;  // labels in the Set's field order, each once
};
// {set_number, destination, start_page, end_page, attention, reason, duplicate, values}.
void to_json(Json& json, const SetPlan& plan);

// A whole Bundle sent to Attention because its Set boundaries were unsafe.
struct BundleAttention {
    std::string reason;
    std::filesystem::path destination;
    Json proposed_ranges = Json::array();  // [{start_page, end_page}] as the AI gave them
};

// One Bundle as the run handled it. A Bundle that failed has only `bundle` and `error`.
struct BundleResult {
    std::string bundle;
    int set_count = 0;
    int filed_count = 0;
    int attention_count = 0;
    int duplicate_count = 0;
    std::filesystem::path recovery;
    std::optional<BundleAttention> bundle_attention;
    std::vector<SetPlan> sets;
    Json usage;
    std::optional<std::string> error;
};
// {bundle, set_count, filed_count, attention_count, duplicate_count, recovery,
// [bundle_attention,] sets, usage}, or {bundle, error}.
void to_json(Json& json, const BundleResult& result);

// The result of one run.
struct LiveRunResult {
    std::string operation_id;
    std::string status;  // "running" while under way, then "complete", "completed_with_failures", "stopped", "skipped"
    bool dry_run = false;
    int total = 0;
    int completed = 0;
    int failed = 0;
    int filed_sets = 0;
    int attention_sets = 0;
    int duplicates = 0;
    std::vector<std::string> events;
    std::vector<BundleResult> bundles;
    std::vector<std::string> record_failures;  // records of done work that could not be written
};
// {operation_id, status, dry_run, total, completed, failed, filed_sets, attention_sets,
// duplicates, events, bundles[, record_failures]} (the last only when there are any).
void to_json(Json& json, const LiveRunResult& result);

// Runs one live run (or a dry run) over the Waiting folder and returns its result;
// throws when the run cannot run or fails.
LiveRunResult run_live_processor(const Database& database, const std::string& username = "scheduled-task",
                        bool dry_run = false, const ProgressCallback& progress = {});

// ---- One Bundle (exposed for the tests and the manual split) ---------------------------

// Checks the proposed page ranges against the page count; throws UnsafeSetBoundaries.
// Returns the (start, end) pairs.
std::vector<std::pair<int, int>> page_ranges(const Json& sets, int page_count);

// Cuts each (start, end) range of the Bundle into a PDF in memory (on a few threads),
// hashing each as it is made; returns them in range order. Nothing is written: each Set
// is written once, where it is filed.
std::vector<CutSet> cut_sets(const std::filesystem::path& bundle, const std::vector<std::pair<int, int>>& ranges);

// The Attention reasons of one predicted Set, joined by ", " without repeats.
std::string set_reason(const Json& set, const ProcessingProfileDraft& draft);

// Label (or key) -> cleaned value, trimmed.
TextMap set_values(const Json& set);

// Folder names directly inside the archive folder, sorted by character code.
std::vector<std::string> existing_customers(const std::filesystem::path& sorted_path);

// What the AI made of one Bundle: the Shadow prediction (its "sets") and the usage record
// of the call. A Bundle without pages has no call: no Sets and a null usage.
struct BundleAnalysis {
    Json prediction = Json{{"sets", Json::array()}};
    Json usage;
};

// The analysis with retries while the provider reports a rate limit.
BundleAnalysis analyse_with_retry(const ProcessingProfileDraft& draft, const std::filesystem::path& bundle,
                                  ShadowProvider& provider, const EmitFunction& emit);

// Processes one Bundle: analysis, planning, cutting, verified copies, removal of the
// Bundle and its marker, usage record and index refresh. Returns the Bundle result;
// every error but unsafe boundaries (which send the whole Bundle to Attention) passes on.
// With `listed` (what the run's listing saw), a Bundle that is not ready before the
// analysis or changed before the filing throws BundleNotReady and is left untouched.
// With `next` (the Bundle the run takes after this one), the provider is asked to prepare
// that Bundle's request once this one's analysis is done, while this one is filed.
BundleResult process_bundle(const Database& database, std::int64_t version_id, const ProcessingProfileDraft& draft,
                    ShadowProvider& provider, const std::filesystem::path& bundle, const SettingsMap& settings,
                    const std::string& operation_id, bool dry_run, const EmitFunction& emit,
                    const ListedBundle* listed = nullptr, const std::filesystem::path* next = nullptr);

// ---- Files of the run ------------------------------------------------------------------

// progress.json read tolerantly (missing/unreadable/non-object: empty) with the five keys
// added when missing; members it does not know are kept in their order.
Json read_progress(const std::filesystem::path& path);
// Indented by 2, ASCII only, through ".progress.json.<32 hex>.tmp" and one atomic rename.
void write_progress(const std::filesystem::path& path, const Json& progress);

// One sorter.log line: local time with milliseconds, two spaces, the level padded to 8,
// two spaces and the message; the folder is made when missing.
std::string log_line(const std::string& message, const std::string& level = "INFO");
void write_log(const std::filesystem::path& path, const std::string& message, const std::string& level = "INFO");


}  // namespace ravlo
