#pragma once
// No-write extraction tests of a Processing Profile on its example PDFs: the local
// safety check (no AI call) and the AI extraction test (one call per example through an
// ExtractionProvider, retried on rate limits), with the per-field comparison of an
// answer against the example's expected values. Neither test writes a PDF, an archive
// file or progress.json.
//
// The records are JSON maps with their keys in a fixed order:
//   test result    mode, examples, bundle_count, set_count, passed_set_count,
//                  attention_set_count, required_field_count (local only),
//                  profile_rule_fingerprint, safety
//   example result example, layout, status, fields, suggestions, raw_response (AI only)
//   field result   field_key, label, expected, raw, cleaned, confidence, source,
//                  comparison, zone_count (local only)
//   usage record   provider, model, purpose, result, input_units, output_units,
//                  estimated_cost
#include <functional>
#include <string>
#include <vector>

#include "engine/ai/ai_providers.h"
#include "engine/profiles/processing_profiles.h"
#include "support/text.h"

namespace ravlo {

inline constexpr const char* EXTRACTION_TEST_PURPOSE = "profile_extraction_test";
inline constexpr const char* LOCAL_TEST_SUGGESTION =
    "Add expected values and zones for every required field before an AI test.";
inline constexpr const char* AI_TEST_SUGGESTION =
    "Review mismatched fields, guidance and zone coverage. No profile change was made.";
inline constexpr const char* LOCAL_TEST_SOURCE = "Local profile check";

// Progress of a test: the message, the current position (from 0) and the total.
using TestProgress = std::function<void(const std::string& message, int current, int total)>;
// Receives each usage record as soon as its call has returned.
using UsageSink = std::function<void(const Json& usage)>;

struct AiTestOutcome {
    Json result = Json::object();
    std::vector<Json> usage;  // one per extraction call that returned, in example order
    bool operator==(const AiTestOutcome&) const = default;
};

// The local check: every required field needs an expected value and a zone on every
// example. Reads nothing but the draft.
Json local_profile_test(const ProcessingProfileDraft& draft);

// The AI example result of one extraction answer. Accepts any answer shape: a field
// value that is not an object counts as an empty answer for that field.
Json compare_provider_result(const ProcessingProfileDraft& draft, const ExampleDocument& example,
                             const ProviderResult& answer);

// The AI test: one extract call per example, in the draft's example order. A RateLimited
// call is retried after schedule.retry_delay_seconds (through sleep_for) up to
// schedule.maximum_retries times; the last allowed one passes the error on. Any other
// error ends the test at once.
//
// Every call that returned has been paid for: when `record_usage` is given, its usage
// record is handed to it right after the call's comparison, before the next call, so
// the usage of the calls made before a failure is recorded too. A caller that records
// through the sink must not record the returned list again.
AiTestOutcome run_ai_test(const ProcessingProfileDraft& draft, ExtractionProvider& provider,
                          const TestProgress& progress = {}, const UsageSink& record_usage = {});

}  // namespace ravlo
