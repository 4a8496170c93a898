/*
 * Predicts where the Sets of a Bundle would be filed, rebuilds from the sorter's log what became
 * of the same Bundles, and compares the two. run_shadow_bundle asks the provider once and hands
 * the one answer to build_shadow_prediction and shadow_usage. production_log_outcomes turns the
 * log into records keyed by Bundle name. Prediction and log record share the keys "destinations"
 * and "attention_count", and compare_shadow_outcomes judges by these two alone, so renaming either
 * key must be done on both sides. Apart from the compiled patterns, no state survives a call.
 */
#include "engine/processing/shadow_comparison.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <set>

#include "engine/profiles/output_naming.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/json_text.h"
#include "support/regex.h"

namespace ravlo {

namespace {

// A line of the sorter's log: date, a space, then after the shortest stretch one white-space
// character, the level word and white space; the rest is the message.
const Regex& log_message_pattern() {
    static const Regex pattern(R"(^\d{4}-\d{2}-\d{2} .*?\s(?:INFO|WARNING|ERROR)\s+(.*)$)");
    return pattern;
}

// Opens a new block of the log. The name must end in .pdf, in either letter case, with only white
// space after it: "Processing: Scan 12.PDF" gives "Scan 12.PDF".
const Regex& processing_pattern() {
    static const Regex pattern(R"(^Processing:\s*(.+\.pdf)\s*$)", RegexOptions{.case_insensitive = true});
    return pattern;
}

// Used with search, so the marker may stand anywhere in the message: "a.pdf -> D:\Out\b.pdf" gives
// "D:\Out\b.pdf". Text that does not end in .pdf is not taken as a destination.
const Regex& destination_pattern() {
    static const Regex pattern(R"((?:Destination:|->)\s*(.+\.pdf)\s*$)", RegexOptions{.case_insensitive = true});
    return pattern;
}

// An absent key, a null and a parent that is not an object all read as empty text, so an
// incomplete answer ends as a missing value and not as an error.
std::string text_member(const Json& object, const char* key) {
    if (!object.is_object()) return "";
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return "";
    return as_text(*found);
}

// Keeps the JSON type of the value, unlike text_member. An absent key becomes null, so the
// prediction carries the key either way.
Json member_or_null(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    return found == object.end() ? Json(nullptr) : *found;
}

Json sorted_array(const std::set<std::string>& values) {
    Json array = Json::array();
    for (const auto& value : values) array.push_back(value);
    return array;
}

// Anything but a number counts as 0, so a record without the key equals one whose count is 0.
std::int64_t count_member(const Json& object, const char* key) {
    if (!object.is_object()) return 0;
    auto found = object.find(key);
    if (found == object.end() || !found->is_number()) return 0;
    return found->get<std::int64_t>();
}

}  // namespace

std::string bundle_fingerprint(const std::filesystem::path& path) { return sha256_file(path); }

Json build_shadow_prediction(const ProcessingProfileDraft& draft, const std::filesystem::path& bundle_path,
                             const ShadowProviderResult& result) {
    std::vector<std::string> required_keys;
    for (const auto& rule : draft.fields)
        if (rule.required) required_keys.push_back(rule.key);
    // Sorting here puts missing_required in key order, whatever the order of the fields in the
    // draft.
    std::sort(required_keys.begin(), required_keys.end());

    const std::string archive_root = archive_folder_path(draft).value_or("");
    Json sets = Json::array();
    Json destinations = Json::array();
    std::int64_t attention_count = 0;
    std::int64_t set_number = 0;
    for (const Json& proposed : result.sets) {
        // Sets are numbered from 1 by their position in the answer; a number given by the provider
        // is not read.
        ++set_number;
        if (!proposed.is_object()) throw RuntimeFailure("AI returned a Set that is not an object.");
        // A named object, so that the reference below can bind to it or to the answer's own fields
        // without a copy.
        const Json empty_fields = Json::object();
        auto fields_found = proposed.find("fields");
        const Json& answer_fields =
            (fields_found == proposed.end() || fields_found->is_null()) ? empty_fields : *fields_found;
        // A malformed shape abandons the prediction of the whole Bundle, while a merely missing
        // value only sends its Set to attention.
        if (!answer_fields.is_object()) throw RuntimeFailure("AI returned Set fields that are not an object.");

        Json fields = Json::object();
        TextMap values;
        std::map<std::string, std::string> cleaned_by_key;
        // The draft decides which fields appear: extra keys in the answer are ignored, and a field
        // the answer lacks gets empty texts with null confidence and page.
        for (const auto& rule : draft.fields) {
            Json entry = Json::object();
            auto found = answer_fields.find(rule.key);
            if (found != answer_fields.end() && !found->is_null()) {
                if (!found->is_object()) throw RuntimeFailure("AI returned a field value that is not an object.");
                entry = *found;
            }
            std::string raw = trim(text_member(entry, "raw"));
            std::string cleaned = trim(text_member(entry, "cleaned"));
            // raw stands in for an empty cleaned value, so a required field counts as missing only
            // when both are blank.
            if (cleaned.empty()) cleaned = raw;
            Json field = Json::object();
            field["label"] = rule.label;
            field["raw"] = raw;
            field["cleaned"] = cleaned;
            field["confidence"] = member_or_null(entry, "confidence");
            field["source_page"] = member_or_null(entry, "source_page");
            fields[rule.key] = std::move(field);
            // The same value is kept twice: by label for build_output_preview, by key for the
            // check of the required fields.
            values[rule.label] = cleaned;
            cleaned_by_key[rule.key] = cleaned;
        }
        Json missing = Json::array();
        for (const auto& key : required_keys)
            if (cleaned_by_key[key].empty()) missing.push_back(key);

        Json set = Json::object();
        set["set_number"] = set_number;
        set["start_page"] = member_or_null(proposed, "start_page");
        set["end_page"] = member_or_null(proposed, "end_page");
        set["fields"] = std::move(fields);
        set["missing_required"] = missing;
        // With a required value missing no destination is worked out; missing_required holds the
        // reason, so the warnings stay empty.
        if (!missing.empty()) {
            set["status"] = "attention";
            set["destination"] = "";
            set["warnings"] = Json::array();
        } else {
            try {
                OutputPreview preview = build_output_preview(archive_root, draft.output_rules, values);
                set["status"] = "proposed";
                set["destination"] = preview.destination;
                Json warnings = Json::array();
                for (const auto& warning : preview.warnings) warnings.push_back(warning);
                set["warnings"] = std::move(warnings);
            } catch (const InputError& error) {
                // Output rules that refuse these values cost only this Set its destination: the
                // error text becomes its single warning and the other Sets go on. Exceptions of
                // other kinds leave the function.
                set["status"] = "attention";
                set["destination"] = "";
                set["warnings"] = Json::array({std::string(error.what())});
            }
        }
        // Must run before the Set is moved into the array below. A Set either raises
        // attention_count or offers its destination, so 3 Sets with one missing a required value
        // give a count of 1 and at most 2 destinations.
        if (set["status"] == "attention") {
            ++attention_count;
        } else if (!set["destination"].get<std::string>().empty()) {
            destinations.push_back(set["destination"]);
        }
        sets.push_back(std::move(set));
    }

    Json prediction = Json::object();
    prediction["bundle_name"] = bundle_path.filename().string();
    prediction["bundle_path"] = bundle_path.string();
    // Read the size before the next line moves the array away.
    prediction["set_count"] = static_cast<std::int64_t>(sets.size());
    prediction["sets"] = std::move(sets);
    prediction["destinations"] = std::move(destinations);
    prediction["attention_count"] = attention_count;
    prediction["provider"] = result.raw_response.empty() ? "Unknown" : "AI";
    // Fixed zeros, not counts taken while running.
    prediction["safety"] = Json{{"pdf_writes", 0}, {"archive_writes", 0}, {"progress_json_writes", 0},
                                {"source_deletes", 0}};
    return prediction;
}

Json shadow_usage(const ShadowProvider& provider, const ShadowProviderResult& result) {
    Json usage = Json::object();
    usage["provider"] = provider.name();
    usage["model"] = provider.model();
    usage["purpose"] = "shadow_bundle_analysis";
    usage["result"] = "complete";
    usage["input_units"] = result.input_units;
    usage["output_units"] = result.output_units;
    auto cost = estimated_usage_cost(provider.model(), result.input_units, result.output_units);
    usage["estimated_cost"] = optional_json(cost);
    usage["price_table_version"] = PRICE_TABLE_VERSION;
    return usage;
}

std::pair<Json, Json> run_shadow_bundle(const ProcessingProfileDraft& draft, const std::filesystem::path& bundle_path,
                                        ShadowProvider& provider, const ShadowMessageCallback& progress) {
    const std::string name = bundle_path.filename().string();
    if (progress) progress("Reading " + name);
    ShadowProviderResult result = provider.analyze(draft, bundle_path);
    if (progress) progress("Built no-write proposal for " + name);
    return {build_shadow_prediction(draft, bundle_path, result), shadow_usage(provider, result)};
}

// Walks the log as a small state machine: a "Processing:" line selects a Bundle, and the lines
// after it belong to that Bundle until the next such line. Status is overwritten as lines arrive,
// so the last telling line decides.
Json production_log_outcomes(const std::filesystem::path& log_path) {
    Json outcomes = Json::object();
    std::string text;
    try {
        text = sanitize_utf8(read_file(log_path));
    } catch (const std::exception&) {
        return outcomes;
    }
    std::string current;  // case-folded key of the block in hand
    for (const auto& line : split_lines(text)) {
        std::string message;
        if (auto match = log_message_pattern().match_start(line)) {
            message = trim(match->group(1));
        } else {
            // A line without date and level, such as the continuation of a longer message, is used
            // whole.
            message = trim(line);
        }
        if (auto match = processing_pattern().match_start(message)) {
            std::string name = trim(match->group(1));
            current = casefold(name);
            Json outcome = Json::object();
            outcome["bundle_name"] = name;
            outcome["status"] = "processing";
            outcome["destinations"] = Json::array();
            outcome["attention_count"] = 0;
            outcome["messages"] = Json::array({message});
            // Assignment replaces an earlier block of the same name, so a Bundle processed twice
            // is judged by its last run only.
            outcomes[current] = std::move(outcome);
            continue;
        }
        // Lines before the first "Processing:" line belong to no Bundle.
        if (current.empty()) continue;
        Json& outcome = outcomes[current];
        outcome["messages"].push_back(message);
        if (auto match = destination_pattern().search(message)) {
            std::string path = trim(match->group(1));
            Json& destinations = outcome["destinations"];
            // A path repeated in the same spelling is listed once; other spellings are reconciled
            // later by normalise_windows_path.
            if (std::find(destinations.begin(), destinations.end(), Json(path)) == destinations.end())
                destinations.push_back(path);
            outcome["status"] = "sorted";
        }
        const std::string folded = casefold(message);
        // These checks follow the destination check on purpose of order: a line that names a path
        // and also tells of attention ends as "attention", not "sorted".
        if (folded.find("sending to attention") != std::string::npos ||
            folded.find("moved to attention folder") != std::string::npos) {
            outcome["attention_count"] = outcome["attention_count"].get<std::int64_t>() + 1;
            outcome["status"] = "attention";
        }
        if (folded.find("unexpected error:") != std::string::npos ||
            folded.find("rate limit retries exhausted") != std::string::npos) {
            outcome["status"] = "failed";
        }
        // Success counts only once a destination is known. It can lift "attention" back to
        // "sorted", but attention_count keeps its value.
        if (folded.find("moved successfully") != std::string::npos && !outcome["destinations"].empty()) {
            outcome["status"] = "sorted";
        }
    }
    return outcomes;
}

// Works on the text alone and never asks the file system. "C:/Scans//A/../b.PDF" splits into drive
// "C:", root and the parts Scans, A, "..", b.PDF; ".." removes A, and the result is
// "c:\scans\b.pdf".
std::string normalise_windows_path(std::string_view input) {
    std::string path(input);
    std::replace(path.begin(), path.end(), '/', '\\');
    // Drive: "C:" or a UNC "\\server\share".
    std::string drive;
    std::string rest = path;
    if (path.size() >= 2 && path[0] == '\\' && path[1] == '\\' && (path.size() == 2 || path[2] != '\\')) {
        std::size_t server_end = path.find('\\', 2);
        if (server_end == std::string::npos) {
            drive = path;
            rest.clear();
        } else {
            std::size_t share_end = path.find('\\', server_end + 1);
            if (share_end == server_end + 1) {
                // "\\server\\x": no share name; treat like a plain rooted path.
                drive.clear();
            } else {
                drive = share_end == std::string::npos ? path : path.substr(0, share_end);
                rest = share_end == std::string::npos ? "" : path.substr(share_end);
            }
        }
    } else if (path.size() >= 2 && path[1] == ':') {
        drive = path.substr(0, 2);
        rest = path.substr(2);
    }
    std::string root;
    if (!rest.empty() && rest[0] == '\\') {
        root = "\\";
        // All leading separators go, since root already stands for one of them; a rest made only
        // of separators becomes empty.
        rest.erase(0, rest.find_first_not_of('\\') == std::string::npos ? rest.size() : rest.find_first_not_of('\\'));
    }
    std::vector<std::string> parts;
    for (auto& part : split(rest, "\\")) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // ".." removes the part before it. At a root it is dropped, as nothing lies above; in
            // a relative path it stays, so "a\..\..\b" becomes "..\b".
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
                continue;
            }
            if (parts.empty() && !root.empty()) continue;
        }
        parts.push_back(part);
    }
    std::string result = drive + root + join(parts, "\\");
    if (result.empty()) result = ".";
    return to_lower(result);
}

std::pair<std::string, Json> compare_shadow_outcomes(const Json& prediction, const Json& production) {
    // Without a log record there is nothing to judge yet, which differs from a record whose
    // destinations are empty.
    if (!production.is_object() || production.empty()) {
        return {"awaiting_production", Json{{"message", "Waiting for the existing sorter"}}};
    }
    auto normalised = [](const Json& record) {
        std::set<std::string> paths;
        if (record.is_object()) {
            auto found = record.find("destinations");
            if (found != record.end() && found->is_array())
                for (const auto& path : *found)
                    if (path.is_string()) paths.insert(normalise_windows_path(path.get<std::string>()));
        }
        return paths;
    };
    const auto predicted = normalised(prediction);
    const auto produced = normalised(production);
    // Sets are compared, so order and repeats do not matter. Two empty sets are equal, and then
    // the attention counts alone decide.
    const bool destination_match = predicted == produced;
    const bool attention_match =
        count_member(prediction, "attention_count") == count_member(production, "attention_count");
    Json details = Json::object();
    details["destination_match"] = destination_match;
    details["attention_match"] = attention_match;
    details["predicted_destinations"] = sorted_array(predicted);
    details["production_destinations"] = sorted_array(produced);
    return {destination_match && attention_match ? "match" : "difference", std::move(details)};
}

}  // namespace ravlo
