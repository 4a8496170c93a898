/*
 * Tests a Processing Profile draft against its example documents and reports the outcome as JSON.
 * The local path judges the draft alone, while the AI path asks the provider about one example
 * after another and compares each answer with the expected values. Both build their example
 * records and the head of the result with the same helpers, so the counts come from the finished
 * "status" members and not from separate tallies. No state outlives a call. In the AI path the
 * fingerprint comes before the first provider call, and a comparison comes before its usage
 * record, which repeats the status.
 */
#include "engine/processing/extraction_testing.h"

#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "engine/profiles/database_profiles.h"
#include "support/json_text.h"
#include "support/times.h"

namespace ravlo {

namespace {

// Text of nothing but whitespace counts as no value, for expected values and answers alike.
bool has_value(const std::string& text) { return !trim(text).empty(); }

// Comparison ignores case and outer whitespace only: " ACME Ltd " matches "acme ltd", but "1,200"
// does not match "1200".
std::string match_key(std::string_view text) { return trim(casefold(text)); }

std::string expected_value(const ExampleDocument& example, const std::string& key) {
    auto found = example.expected_values.find(key);
    return found == example.expected_values.end() ? std::string() : found->second;
}

// A member of a field answer; null when the answer is not an object or lacks it.
const Json* member(const Json& answer, const char* name) {
    if (!answer.is_object()) return nullptr;
    auto found = answer.find(name);
    // The pointer leads into the answer itself, so it may be used only while that answer lives.
    return found == answer.end() ? nullptr : &*found;
}

std::string member_text(const Json& answer, const char* name) {
    const Json* value = member(answer, name);
    return value == nullptr ? std::string() : as_text(*value);
}

// The three write counts are fixed zeros, not measurements; only the number of calls comes from
// the caller.
Json safety(std::int64_t api_calls) {
    Json record = Json::object();
    record["pdf_writes"] = 0;
    record["archive_writes"] = 0;
    record["progress_json_writes"] = 0;
    record["api_calls"] = api_calls;
    return record;
}

struct Counts {
    std::int64_t passed = 0;
    std::int64_t attention = 0;
};

// Anything but "passed" counts as attention, so the two counts add up to the number of examples. A
// record without "status" makes at() throw.
Counts count_statuses(const Json& examples) {
    Counts counts;
    for (const auto& example : examples) {
        if (example.at("status") == "passed")
            ++counts.passed;
        else
            ++counts.attention;
    }
    return counts;
}

// The members every test result starts with: the mode, the examples and their counts.
Json result_head(const char* mode, Json examples, std::int64_t total) {
    // Counted before the examples are moved into the result below; afterwards the array would no
    // longer hold them.
    const Counts counts = count_statuses(examples);
    Json result = Json::object();
    result["mode"] = mode;
    result["examples"] = std::move(examples);
    result["bundle_count"] = total;
    result["set_count"] = total;
    result["passed_set_count"] = counts.passed;
    result["attention_set_count"] = counts.attention;
    return result;
}

// The status and the suggestion both follow from `failed`, so they cannot disagree; a passed
// example keeps an empty suggestions array.
Json example_record(const ExampleDocument& example, Json fields, bool failed, const char* suggestion) {
    Json record = Json::object();
    record["example"] = example.name;
    record["layout"] = example.layout_name;
    record["status"] = failed ? "attention" : "passed";
    record["fields"] = std::move(fields);
    record["suggestions"] = Json::array();
    if (failed) record["suggestions"].push_back(suggestion);
    return record;
}

}  // namespace

Json local_profile_test(const ProcessingProfileDraft& draft) {
    Json examples = Json::array();
    for (const auto& example : draft.examples) {
        Json fields = Json::array();
        bool failed = false;
        for (const auto& rule : draft.fields) {
            std::int64_t zone_count = 0;
            // A zone counts only for its own example and field, so a zone drawn on one example
            // does not satisfy another.
            for (const auto& zone : draft.zones)
                if (zone.example_name == example.name && zone.field_key == rule.key) ++zone_count;
            const std::string expected = expected_value(example, rule.key);
            std::string verdict;
            // The first matching case wins: a required field lacking both value and zone reports
            // only the missing value. An optional field with an expected value is ready even with
            // a zone count of 0.
            if (rule.required && !has_value(expected)) {
                verdict = "Expected value missing";
                failed = true;
            } else if (rule.required && zone_count == 0) {
                verdict = "Field zone missing";
                failed = true;
            } else if (has_value(expected)) {
                verdict = "Ready for extraction test";
            } else {
                verdict = "Optional field not configured";
            }
            Json field = Json::object();
            field["field_key"] = rule.key;
            field["label"] = rule.label;
            field["expected"] = expected;
            // Nothing is extracted here, so these members stay empty, but they are present to keep
            // the field records of both tests alike.
            field["raw"] = "";
            field["cleaned"] = "";
            field["confidence"] = nullptr;
            field["source"] = LOCAL_TEST_SOURCE;
            field["comparison"] = verdict;
            field["zone_count"] = zone_count;
            fields.push_back(std::move(field));
        }
        examples.push_back(example_record(example, std::move(fields), failed, LOCAL_TEST_SUGGESTION));
    }
    // Counts rules, not rule and example pairs: 3 required rules on 4 examples give 3.
    std::int64_t required = 0;
    for (const auto& rule : draft.fields)
        if (rule.required) ++required;
    Json result = result_head("local", std::move(examples), static_cast<std::int64_t>(draft.examples.size()));
    result["required_field_count"] = required;
    result["profile_rule_fingerprint"] = profile_rule_fingerprint(draft);
    result["safety"] = safety(0);
    return result;
}

Json compare_provider_result(const ProcessingProfileDraft& draft, const ExampleDocument& example,
                             const ProviderResult& answer) {
    // Static, so that the reference bound below for an absent field refers to an object that still
    // exists.
    static const Json EMPTY = Json::object();
    Json fields = Json::array();
    bool failed = false;
    for (const auto& rule : draft.fields) {
        const Json* found = nullptr;
        if (answer.fields.is_object()) {
            auto it = answer.fields.find(rule.key);
            if (it != answer.fields.end()) found = &*it;
        }
        const Json& value = found == nullptr ? EMPTY : *found;
        const std::string raw = member_text(value, "raw");
        std::string cleaned = member_text(value, "cleaned");
        // An answer with only a raw text is judged by that text. A cleaned text of mere spaces is
        // not replaced.
        if (cleaned.empty()) cleaned = raw;
        const std::string expected = expected_value(example, rule.key);

        std::string verdict;
        // An expected value is compared for optional fields too, so a wrong optional answer fails
        // the example. Without one, only a required field with an empty answer fails; a required
        // field with some answer gets "No expected value" and passes.
        if (has_value(expected) && match_key(cleaned) == match_key(expected)) {
            verdict = "Match";
        } else if (has_value(expected)) {
            verdict = "Mismatch";
            failed = true;
        } else if (rule.required && !has_value(cleaned)) {
            verdict = "Required value missing";
            failed = true;
        } else {
            verdict = "No expected value";
        }

        Json field = Json::object();
        field["field_key"] = rule.key;
        field["label"] = rule.label;
        field["expected"] = expected;
        field["raw"] = raw;
        field["cleaned"] = cleaned;
        const Json* confidence = member(value, "confidence");
        field["confidence"] = confidence == nullptr ? Json(nullptr) : *confidence;
        const Json* source_page = member(value, "source_page");
        field["source"] = source_page == nullptr ? Json("") : *source_page;
        field["comparison"] = verdict;
        fields.push_back(std::move(field));
    }
    Json record = example_record(example, std::move(fields), failed, AI_TEST_SUGGESTION);
    record["raw_response"] = answer.raw_response;
    return record;
}

AiTestOutcome run_ai_test(const ProcessingProfileDraft& draft, ExtractionProvider& provider,
                          const TestProgress& progress, const UsageSink& record_usage) {
    // Negative settings count as 0: no wait between attempts, or no retry at all.
    const std::int64_t delay_seconds = std::max<std::int64_t>(0, draft.schedule.retry_delay_seconds);
    const std::int64_t maximum_retries = std::max<std::int64_t>(0, draft.schedule.maximum_retries);
    const int total = static_cast<int>(draft.examples.size());
    // Before any paid call: a draft that cannot be fingerprinted fails here.
    const std::string fingerprint = profile_rule_fingerprint(draft);
    auto report = [&](const std::string& message, int current) {
        if (progress) progress(message, current, total);
    };

    AiTestOutcome outcome;
    Json examples = Json::array();
    for (int i = 0; i < total; ++i) {
        const ExampleDocument& example = draft.examples[static_cast<std::size_t>(i)];
        report("Testing " + example.name, i);
        ProviderResult answer;
        // Attempts start at 0 for each example. With 2 retries, attempts 0 and 1 wait and try
        // again, and a rate limit on attempt 2 is thrown on: three calls, two waits.
        for (std::int64_t attempt = 0;; ++attempt) {
            try {
                answer = provider.extract(draft, example);
                break;
            } catch (const RateLimited&) {
                if (attempt >= maximum_retries) throw;
                report(fmt::format("Rate limited - retrying in {} seconds", delay_seconds), i);
                sleep_for(std::chrono::seconds(delay_seconds));
            }
        }
        Json example_result = compare_provider_result(draft, example, answer);

        Json usage = Json::object();
        usage["provider"] = provider.name();
        usage["model"] = provider.model();
        usage["purpose"] = EXTRACTION_TEST_PURPOSE;
        // Read before the example result is moved into the array below.
        usage["result"] = example_result.at("status");
        usage["input_units"] = answer.input_units;
        usage["output_units"] = answer.output_units;
        const auto cost = estimated_usage_cost(provider.model(), answer.input_units, answer.output_units);
        usage["estimated_cost"] = optional_json(cost);

        examples.push_back(std::move(example_result));
        outcome.usage.push_back(usage);
        // An exception from the sink ends the test, and the outcome gathered so far is not
        // returned.
        if (record_usage) record_usage(usage);
    }

    Json result = result_head("ai", std::move(examples), total);
    result["profile_rule_fingerprint"] = fingerprint;
    // Counts calls that returned; attempts refused by a rate limit are not in it.
    result["safety"] = safety(static_cast<std::int64_t>(outcome.usage.size()));
    outcome.result = std::move(result);
    return outcome;
}

}  // namespace ravlo
