#include "engine/processing/live_processor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "engine/ai/ai_settings.h"
#include "engine/config/config.h"
#include "engine/store/database_accounts.h"
#include "engine/archive/archive_change.h"
#include "engine/archive/database_index.h"
#include "engine/profiles/database_profiles.h"
#include "engine/store/database_runs.h"
#include "engine/profiles/date_values.h"
#include "engine/archive/manual_set_marker.h"
#include "engine/archive/operation_lock.h"
#include "engine/profiles/output_naming.h"
#include "engine/processing/filing_journal.h"
#include "engine/processing/shadow_comparison.h"
#include "engine/archive/visibility.h"
#include "support/files.h"
#include "support/json_text.h"
#include "support/pdf.h"
#include "support/platform/system_info.h"
#include "support/times.h"
#include "support/unique_fd.h"

namespace ravlo {

namespace {

namespace fs = std::filesystem;

const char* const PATH_KEYS[] = {"archive_root", "scanned_path", "log_path",     "progress_path",
                                 "sorted_path",  "attention_path", "recovery_path"};

fs::path path_setting(const SettingsMap& settings, const std::string& key) {
    std::string value = trimmed_setting(settings, key);
    if (value.empty()) throw InputError("Setting " + key + " is not configured.");
    return fs::path(value);
}

void remove_file(const fs::path& path) {
    std::error_code error;
    if (!fs::remove(path, error) && error)
        throw RuntimeFailure("Cannot remove " + path.string() + ": " + error.message());
}

// The Bundle is deleted only while it still holds exactly what its recovery copy holds, so
// a file rewritten under the same name meanwhile is never lost.
RuntimeFailure bundle_changed(const fs::path& bundle) {
    return RuntimeFailure("Bundle changed while it was processed; it stays in the Waiting folder: " +
                          bundle.filename().string());
}

}  // namespace

void to_json(Json& json, const SetPlan& plan) {
    json = Json::object();
    json["set_number"] = plan.set_number;
    json["destination"] = plan.destination.string();
    json["start_page"] = plan.start_page;
    json["end_page"] = plan.end_page;
    json["attention"] = plan.attention;
    json["reason"] = plan.reason;
    json["duplicate"] = plan.duplicate;
    Json values = Json::object();
    for (const auto& label : plan.value_order) values[label] = plan.values.at(label);
    json["values"] = std::move(values);
}

void to_json(Json& json, const BundleResult& result) {
    json = Json::object();
    json["bundle"] = result.bundle;
    if (result.error) {
        json["error"] = *result.error;
        return;
    }
    json["set_count"] = result.set_count;
    json["filed_count"] = result.filed_count;
    json["attention_count"] = result.attention_count;
    json["duplicate_count"] = result.duplicate_count;
    json["recovery"] = result.recovery.string();
    if (result.bundle_attention) {
        Json attention = Json::object();
        attention["reason"] = result.bundle_attention->reason;
        attention["destination"] = result.bundle_attention->destination.string();
        attention["proposed_ranges"] = result.bundle_attention->proposed_ranges;
        json["bundle_attention"] = std::move(attention);
    }
    json["sets"] = result.sets;
    json["usage"] = result.usage;
}

void to_json(Json& json, const LiveRunResult& result) {
    json = Json::object();
    json["operation_id"] = result.operation_id;
    json["status"] = result.status;
    json["dry_run"] = result.dry_run;
    json["total"] = result.total;
    json["completed"] = result.completed;
    json["failed"] = result.failed;
    json["filed_sets"] = result.filed_sets;
    json["attention_sets"] = result.attention_sets;
    json["duplicates"] = result.duplicates;
    json["events"] = result.events;
    json["bundles"] = result.bundles;
    if (!result.record_failures.empty()) json["record_failures"] = result.record_failures;
}

namespace {

// The name a Set value goes by: the field's label, or its key when the label is empty.
std::string value_label(const std::string& key, const Json& entry) {
    std::string label = entry.is_object() && entry.contains("label") ? as_text(entry["label"]) : "";
    return label.empty() ? key : label;
}

// True when the file holds exactly the cut Set.
bool file_holds(const fs::path& file, const CutSet& cut) {
    std::error_code error;
    if (!fs::is_regular_file(file, error)) return false;
    if (fs::file_size(file, error) != cut.bytes.size() || error) return false;
    return sha256_file(file) == cut.sha256;
}

std::vector<SetPlan> plan_bundle(const ProcessingProfileDraft& draft, const fs::path& bundle, const Json& sets,
                                 const SettingsMap& settings) {
    const int page_count = pdf_page_count(bundle);
    const auto ranges = page_ranges(sets, page_count);
    const fs::path sorted = path_setting(settings, "sorted_path");
    const fs::path attention = path_setting(settings, "attention_path");
    // Grows with the new customer folders that earlier Sets of this Bundle will make, so
    // two Sets that name one new customer in different case share one folder.
    auto customers = existing_customers(sorted);
    const std::string stem = bundle.stem().string();
    std::vector<CutSet> cuts = cut_sets(bundle, ranges);

    std::vector<SetPlan> plans;
    for (std::size_t index = 0; index < ranges.size(); ++index) {
        const Json& set = sets[index];
        SetPlan plan;
        plan.set_number = static_cast<int>(index) + 1;
        plan.start_page = ranges[index].first;
        plan.end_page = ranges[index].second;
        plan.cut = std::move(cuts[index]);

        plan.reason = set_reason(set, draft);
        plan.values = set_values(set);
        if (auto fields = set.find("fields"); fields != set.end() && fields->is_object()) {
            for (const auto& [key, entry] : fields->items()) {
                const std::string label = value_label(key, entry);
                if (std::find(plan.value_order.begin(), plan.value_order.end(), label) == plan.value_order.end())
                    plan.value_order.push_back(label);
            }
        }
        const auto attention_name = [&] {
            return unique_path(attention / fmt::format("{}__bundle{}.pdf", stem, plan.set_number));
        };
        std::optional<OutputPreview> preview;
        if (plan.reason.empty()) {
            try {
                preview = build_output_preview(sorted.string(), draft.output_rules, plan.values, customers, true);
                if (!preview->warnings.empty()) plan.reason = join(preview->warnings, "; ");
            } catch (const std::exception& error) {
                preview.reset();
                plan.reason = error.what();
            }
        }
        // A customer folder (or any folder on the way) that is a link leading out of the
        // archive is never filed into.
        if (preview && plan.reason.empty() && !is_inside(preview->destination, sorted)) {
            plan.reason = "Destination is outside the archive folder";
            preview.reset();
        }
        plan.destination = (preview && plan.reason.empty()) ? fs::path(preview->destination) : attention_name();
        if (preview && preview->collision) {
            const fs::path existing = join_native(join_native(sorted, preview->folder), preview->filename);
            if (file_holds(existing, plan.cut)) {
                plan.reason.clear();
                plan.duplicate = true;
                plan.destination = existing;
            } else {
                plan.reason = "Destination already exists with different contents";
                plan.destination = attention_name();
            }
        }
        if (plan.reason.empty() && !plan.duplicate) {
            for (const auto& earlier : plans) {
                if (earlier.attention || earlier.destination != plan.destination) continue;
                if (plan.cut.bytes.size() == earlier.cut.bytes.size() && plan.cut.sha256 == earlier.cut.sha256) {
                    plan.duplicate = true;
                } else {
                    plan.reason = "Destination already exists with different contents";
                    plan.destination = attention_name();
                }
                break;
            }
        }
        plan.attention = !plan.reason.empty();
        if (preview && !plan.attention && preview->customer_result == NEW_CUSTOMER_CREATE) {
            const std::string folder = preview->folder.substr(0, preview->folder.find_first_of("\\/"));
            if (!folder.empty() && std::find(customers.begin(), customers.end(), folder) == customers.end())
                customers.push_back(folder);
        }
        plans.push_back(std::move(plan));
    }
    return plans;
}

void record_usage(const Database& database, std::int64_t version_id, const Json& usage) {
    record_ai_usage(database, version_id, std::nullopt, usage, PRICE_TABLE_VERSION);
}

BundleResult bundle_result(const std::string& name, const fs::path& recovery, const Json& usage) {
    BundleResult result;
    result.bundle = name;
    result.recovery = recovery;
    result.usage = usage;
    return result;
}

}  // namespace

std::vector<CutSet> cut_sets(const fs::path& bundle, const std::vector<std::pair<int, int>>& ranges) {
    const std::string stem = bundle.stem().string();
    for (std::size_t index = 0; index < ranges.size(); ++index)
        fault_point(fmt::format("live.cut {}__set{}.pdf", stem, index + 1));
    std::vector<CutSet> cuts(ranges.size());
    std::vector<std::exception_ptr> errors(ranges.size());
    // Each Set is cut and hashed on one of a few threads (every MuPDF call has its own
    // context); the first failure, in Set order, is passed on after all have ended.
    const std::size_t workers = std::max<std::size_t>(
        1, std::min<std::size_t>({ranges.size(), 4, std::max(1u, std::thread::hardware_concurrency())}));
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t index = next++; index < ranges.size(); index = next++) {
            try {
                std::vector<int> pages;
                for (int page = ranges[index].first; page <= ranges[index].second; ++page) pages.push_back(page);
                cuts[index].bytes = pdf_extract_pages(bundle, pages);
                cuts[index].sha256 = sha256_hex(cuts[index].bytes);
            } catch (...) {
                errors[index] = std::current_exception();
            }
        }
    };
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < workers; ++i) threads.emplace_back(work);
    work();
    for (auto& thread : threads) thread.join();
    for (const auto& error : errors)
        if (error) std::rethrow_exception(error);
    return cuts;
}

// ---- Checks and names ---------------------------------------------------------------------

std::vector<std::pair<int, int>> page_ranges(const Json& sets, int page_count) {
    std::vector<std::pair<int, int>> ranges;
    if (!sets.is_array() || sets.empty())
        throw UnsafeSetBoundaries("AI Set boundaries do not safely cover every Bundle page.");
    std::int64_t expected = 1;
    for (const Json& set : sets) {
        const Json start = set.is_object() && set.contains("start_page") ? set["start_page"] : Json();
        const Json end = set.is_object() && set.contains("end_page") ? set["end_page"] : Json();
        if (!start.is_number_integer() || !end.is_number_integer())
            throw UnsafeSetBoundaries("AI returned an incomplete Set page range.");
        const std::int64_t first = start.get<std::int64_t>();
        const std::int64_t last = end.get<std::int64_t>();
        if (first != expected || last < first || last > page_count)
            throw UnsafeSetBoundaries("AI Set boundaries do not safely cover the Bundle in page order.");
        ranges.emplace_back(static_cast<int>(first), static_cast<int>(last));
        expected = last + 1;
    }
    if (ranges.back().second != page_count)
        throw UnsafeSetBoundaries("AI Set boundaries do not safely cover every Bundle page.");
    return ranges;
}

std::string set_reason(const Json& set, const ProcessingProfileDraft& draft) {
    std::vector<std::string> reasons;
    auto add = [&](std::string reason) {
        if (std::find(reasons.begin(), reasons.end(), reason) == reasons.end()) reasons.push_back(std::move(reason));
    };
    if (auto missing = set.find("missing_required"); missing != set.end() && missing->is_array())
        for (const auto& key : *missing) add("missing " + as_text(key));
    const Json empty = Json::object();
    auto fields_found = set.find("fields");
    const Json& fields = (fields_found != set.end() && fields_found->is_object()) ? *fields_found : empty;
    for (const auto& rule : draft.fields) {
        auto entry = fields.find(rule.key);
        if (entry == fields.end() || !entry->is_object()) continue;
        std::string value;
        if (auto cleaned = entry->find("cleaned"); cleaned != entry->end()) value = trim(as_text(*cleaned));
        if (value.empty()) continue;
        if (auto confidence = entry->find("confidence");
            confidence != entry->end() && confidence->is_number() && confidence->get<double>() < rule.minimum_confidence)
            add("low confidence " + rule.label);
        auto validation = rule.validations.find("valid_date");
        if (validation != rule.validations.end() && truthy(validation->second) && !parse_document_date(value))
            add("invalid " + rule.label);
    }
    return join(reasons, ", ");
}

TextMap set_values(const Json& set) {
    TextMap values;
    auto fields = set.find("fields");
    if (fields == set.end() || !fields->is_object()) return values;
    for (const auto& [key, entry] : fields->items()) {
        std::string value = entry.is_object() && entry.contains("cleaned") ? trim(as_text(entry["cleaned"])) : "";
        values[value_label(key, entry)] = value;
    }
    return values;
}

std::vector<std::string> existing_customers(const fs::path& sorted_path) {
    std::vector<std::string> names;
    std::error_code error;
    fs::directory_iterator it(sorted_path, error);
    if (error) return {};
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) return {};
        std::error_code kind_error;
        if (it->is_directory(kind_error)) names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

BundleAnalysis analyse_with_retry(const ProcessingProfileDraft& draft, const fs::path& bundle,
                                         ShadowProvider& provider, const EmitFunction& emit) {
    const std::int64_t retries = std::max<std::int64_t>(0, draft.schedule.maximum_retries);
    const std::int64_t attempts = retries + 1;
    const std::int64_t delay = std::max<std::int64_t>(0, draft.schedule.retry_delay_seconds);
    for (std::int64_t attempt = 1;; ++attempt) {
        try {
            auto [prediction, usage] = run_shadow_bundle(draft, bundle, provider, emit);
            return BundleAnalysis{std::move(prediction), std::move(usage)};
        } catch (const RateLimited&) {
            if (attempt >= attempts) throw;
            emit(fmt::format("AI is busy; retry {} of {} in {} seconds", attempt, retries, delay));
            sleep_for(std::chrono::seconds(delay));
        }
    }
}

// ---- One Bundle -----------------------------------------------------------------------------

namespace {

// The Bundle's recovery copy, its stamp holding the copy's checksum: the Bundle is removed
// only while it still matches it.
// With the Bundle's checksum taken before the analysis, the copy must hold what the AI
// was shown, and the Bundle is not hashed again while it is copied.
FileStamp keep_bundle_recovery_copy(ArchiveChange& change, const fs::path& bundle, const fs::path& recovery,
                                    const std::string& analysed_sha = {}) {
    FileStamp stamp = take_file_stamp(bundle);
    PlaceOptions options;
    options.expected_sha256 = analysed_sha;
    if (!analysed_sha.empty()) options.verification_message = bundle_changed(bundle).what();
    stamp.sha256 = change.keep_recovery_copy(bundle, recovery, options);
    return stamp;
}

void remove_bundle(ArchiveChange& change, const fs::path& bundle, const FileStamp& recovered) {
    change.remove_original(bundle, recovered, bundle_changed(bundle), "live.bundle_removal " + bundle.string());
}

// The filing record of a change: written (durably, beside the recovery copy) just before
// the first placement, so that the next run can undo what a crash leaves half done.
// `contents` gives the SHA-256 that each planned destination will hold.
PlacementJournal filing_journal(const fs::path& bundle, const fs::path& recovery, const FileStamp& recovered,
                                const std::string& operation_id, const SettingsMap& settings,
                                const std::function<std::string(const fs::path&)>& contents) {
    return [=, &recovered](const std::vector<PlannedPlacement>& planned) {
        FilingIntent intent{operation_id, bundle, recovered.sha256, recovery, manual_set_marker(bundle), {}, {}};
        const fs::path sorted = path_setting(settings, "sorted_path");
        const fs::path attention = path_setting(settings, "attention_path");
        for (const auto& placement : planned) {
            intent.placements.push_back({placement.destination, contents(placement.destination)});
            const fs::path root = is_inside(placement.destination, sorted) ? sorted : attention;
            for (auto& folder : missing_folders(root, placement.destination))
                if (std::find(intent.new_folders.begin(), intent.new_folders.end(), folder) == intent.new_folders.end())
                    intent.new_folders.push_back(std::move(folder));
        }
        write_filing_intent(intent);
    };
}

// Files every Set that is not a duplicate, then removes the Bundle (the commit point). The
// Sets are filed only when the recovery copy holds what the AI was shown.
void file_bundle_sets(const fs::path& bundle, const std::vector<SetPlan>& plans, const fs::path& recovery,
                      const std::string& analysed_sha, const std::string& operation_id, const SettingsMap& settings) {
    ArchiveChange change;
    std::map<fs::path, std::string> checksums;
    for (const auto& plan : plans) {
        if (plan.duplicate) continue;
        change.plan_placement(plan.destination);
        checksums[plan.destination] = plan.cut.sha256;
    }
    const FileStamp recovered = keep_bundle_recovery_copy(change, bundle, recovery, analysed_sha);
    change.set_journal(filing_journal(bundle, recovery, recovered, operation_id, settings,
                                      [&](const fs::path& destination) { return checksums.at(destination); }));
    try {
        // Each Set is written once, straight beside its destination, and checked against
        // the checksum taken when it was cut.
        for (const auto& plan : plans) {
            if (plan.duplicate) continue;
            PlaceOptions options;
            options.expected_sha256 = plan.cut.sha256;
            change.place_bytes(plan.cut.bytes, plan.destination, options);
        }
        remove_bundle(change, bundle, recovered);
    } catch (...) {
        change.undo();  // the placements go before their record does
        remove_filing_intent(recovery);
        throw;
    }
}

// The whole Bundle to Attention, as one archive change.
void file_unsafe_bundle(const fs::path& bundle, const fs::path& destination, const fs::path& recovery,
                        const std::string& operation_id, const SettingsMap& settings) {
    ArchiveChange change;
    change.plan_placement(destination);
    const FileStamp recovered = keep_bundle_recovery_copy(change, bundle, recovery);
    change.set_journal(filing_journal(bundle, recovery, recovered, operation_id, settings,
                                      [&](const fs::path&) { return recovered.sha256; }));
    try {
        change.place_copy(bundle, destination);
        remove_bundle(change, bundle, recovered);
    } catch (...) {
        change.undo();
        remove_filing_intent(recovery);
        throw;
    }
}

// After the commit: the marker removal is reported, never undone. "" when it went well.
std::string remove_marker_after_filing(const fs::path& bundle) {
    const fs::path marker = manual_set_marker(bundle);
    try {
        fault_point("live.marker_removal " + marker.string());
        remove_file(marker);
    } catch (const std::exception& error) {
        return error.what();
    }
    return {};
}

BundleResult unsafe_bundle_result(const std::string& name, const fs::path& recovery, const Json& usage,
                                  const std::string& reason, const fs::path& destination, const Json& sets) {
    BundleAttention attention{reason, destination, Json::array()};
    for (const auto& set : sets)
        attention.proposed_ranges.push_back(
            Json{{"start_page", set.is_object() && set.contains("start_page") ? set["start_page"] : Json()},
                 {"end_page", set.is_object() && set.contains("end_page") ? set["end_page"] : Json()}});
    BundleResult result = bundle_result(name, recovery, usage);
    result.attention_count = 1;
    result.bundle_attention = std::move(attention);
    return result;
}

BundleResult route_unsafe_bundle(const fs::path& bundle, const Json& sets, const SettingsMap& settings,
                         const fs::path& recovery, const Json& usage, const std::string& reason, bool dry_run,
                         const std::string& operation_id, const EmitFunction& emit) {
    const std::string name = bundle.filename().string();
    const fs::path destination = unique_path(path_setting(settings, "attention_path") / name);
    std::string marker_error;
    if (!dry_run) {
        file_unsafe_bundle(bundle, destination, recovery, operation_id, settings);
        marker_error = remove_marker_after_filing(bundle);
        remove_filing_intent(recovery);
    }
    emit(std::string("Bundle ") + (dry_run ? "would move to Attention" : "moved to Attention") + ": " + name + " - " +
         reason);
    if (!marker_error.empty())
        throw RuntimeFailure("Bundle was moved to Attention, but its manual-set marker could not be removed: " +
                             marker_error);
    return unsafe_bundle_result(name, recovery, usage, reason, destination, sets);
}

BundleResult planned_bundle_result(const std::string& name, const fs::path& recovery, const Json& usage,
                                   const std::vector<SetPlan>& plans) {
    BundleResult result = bundle_result(name, recovery, usage);
    for (const auto& plan : plans) {
        if (plan.duplicate)
            ++result.duplicate_count;
        else if (plan.attention)
            ++result.attention_count;
        else
            ++result.filed_count;
    }
    result.set_count = static_cast<int>(plans.size());
    result.sets = plans;
    return result;
}

// Reported once the filing is committed, so the log never names a copy that was undone.
void report_filed_sets(const std::vector<SetPlan>& plans, const EmitFunction& emit) {
    for (const auto& plan : plans) {
        if (plan.duplicate)
            emit(fmt::format("Set {}: identical archived PDF already exists", plan.set_number));
        else if (plan.attention)
            emit(fmt::format("Set {}: Attention - {}", plan.set_number, plan.reason));
        else
            emit(fmt::format("Set {}: Filed - {}", plan.set_number, plan.destination.string()));
    }
}

void index_filed_sets(const Database& database, const std::vector<SetPlan>& plans, const EmitFunction& emit) {
    std::vector<fs::path> indexed;
    for (const auto& plan : plans)
        if (!plan.attention) indexed.push_back(plan.destination);
    try {
        update_archive_paths(database, indexed);
    } catch (const std::exception& error) {
        emit(std::string("Filed successfully; archive search index needs refresh: ") + error.what());
    }
}

}  // namespace

BundleResult process_bundle(const Database& database, std::int64_t version_id, const ProcessingProfileDraft& draft,
                    ShadowProvider& provider, const fs::path& bundle, const SettingsMap& settings,
                    const std::string& operation_id, bool dry_run, const EmitFunction& emit,
                    const ListedBundle* listed, const fs::path* next) {
    const std::string name = bundle.filename().string();
    // Nothing is paid for and nothing touched while a writer may still be at work.
    if (listed) {
        if (auto why = bundle_not_ready(*listed)) throw BundleNotReady(*why);
    }
    const int page_count = pdf_page_count(bundle);
    check_bundle_name_length(name, page_count);
    // What the AI is shown: the Sets are filed only when the recovery copy holds exactly
    // this, so pages written into the Bundle after the analysis are never filed under
    // names read from other pages.
    const std::string analysed_sha = sha256_file(bundle);
    // A Bundle without pages has nothing to analyse: it goes whole to Attention.
    BundleAnalysis analysis;
    if (page_count > 0) {
        try {
            analysis = analyse_with_retry(draft, bundle, provider, emit);
        } catch (const std::exception&) {
            // A reply came but could not be used: the call is paid for, so it is recorded.
            if (const auto& units = provider.last_reply_units(); units && !dry_run) {
                ShadowProviderResult paid;
                paid.input_units = units->first;
                paid.output_units = units->second;
                Json failed_usage = shadow_usage(provider, paid);
                failed_usage["result"] = "failed";
                try {
                    record_usage(database, version_id, failed_usage);
                } catch (const std::exception&) {
                }
            }
            throw;
        }
        // The provider call is paid for as soon as it returned: record it before any filing,
        // so a Bundle that fails later still shows its cost.
        if (!dry_run) record_usage(database, version_id, analysis.usage);
    }
    // The next Bundle's pages are rendered while this one is cut and filed.
    if (next) provider.prepare_ahead(draft, *next);
    const Json& usage = analysis.usage;
    // Called before the first file step: a Bundle that a writer touched while the AI read it
    // waits for the next run.
    const auto check_unchanged = [&] {
        if (!listed) return;
        if (auto why = bundle_not_ready(*listed, false)) throw BundleNotReady(*why);
    };

    const fs::path recovery =
        dry_run ? fs::path() : path_setting(settings, "recovery_path") / "live_processing" / operation_id / name;
    const Json& sets = analysis.prediction["sets"];
    std::vector<SetPlan> plans;
    try {
        if (page_count == 0) throw UnsafeSetBoundaries("The Bundle has no pages.");
        plans = plan_bundle(draft, bundle, sets, settings);
    } catch (const UnsafeSetBoundaries& unsafe) {
        if (!dry_run) check_unchanged();
        return route_unsafe_bundle(bundle, sets, settings, recovery, usage, unsafe.what(), dry_run, operation_id, emit);
    }
    BundleResult result = planned_bundle_result(name, recovery, usage, plans);
    if (dry_run) return result;

    check_unchanged();
    file_bundle_sets(bundle, plans, recovery, analysed_sha, operation_id, settings);
    // The Bundle is gone and its Sets are in place: the filing stands from here on, whatever
    // fails after it.
    const std::string marker_error = remove_marker_after_filing(bundle);
    report_filed_sets(plans, emit);
    index_filed_sets(database, plans, emit);
    remove_filing_intent(recovery);
    if (!marker_error.empty())
        throw RuntimeFailure("Bundle was filed, but its manual-set marker could not be removed: " + marker_error);
    return result;
}

// ---- Files of the run -------------------------------------------------------------------------

Json read_progress(const fs::path& path) {
    Json progress = Json::object();
    try {
        Json parsed = parse_json(read_file(path), "progress.json");
        if (parsed.is_object()) progress = std::move(parsed);
    } catch (const std::exception&) {
    }
    for (const char* key : {"processed", "failed", "pending"})
        if (!progress.contains(key) || !progress[key].is_array()) progress[key] = Json::array();
    for (const char* key : {"last_run", "stopped_at"})
        if (!progress.contains(key)) progress[key] = nullptr;
    return progress;
}

void write_progress(const fs::path& path, const Json& progress) {
    const fs::path folder = path.parent_path();
    if (!folder.empty()) fs::create_directories(folder);
    write_file_atomic(path, json_text(progress, JsonStyle::Indented));
}

static std::string log_message_text(const std::string& message) {
    // Control characters (and the Unicode line and paragraph separators) are written as
    // escapes, so a name read from outside can never start a line of its own.
    std::string text;
    text.reserve(message.size());
    for (std::size_t i = 0; i < message.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(message[i]);
        if (c < 0x20 || c == 0x7f) {
            switch (c) {
                case '\n': text += "\\n"; break;
                case '\r': text += "\\r"; break;
                case '\t': text += "\\t"; break;
                default: text += fmt::format("\\x{:02x}", c);
            }
        } else if (c == 0xc2 && i + 1 < message.size() && static_cast<unsigned char>(message[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(message[i + 1]) <= 0x9f) {
            text += fmt::format("\\x{:02x}", static_cast<unsigned char>(message[++i]));
        } else if (c == 0xe2 && i + 2 < message.size() && static_cast<unsigned char>(message[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(message[i + 2]) == 0xa8 ||
                    static_cast<unsigned char>(message[i + 2]) == 0xa9)) {
            text += static_cast<unsigned char>(message[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            text.push_back(static_cast<char>(c));
        }
    }
    return text;
}

std::string log_line(const std::string& message, const std::string& level) {
    std::string stamp = local_stamp(now(), "%Y-%m-%d %H:%M:%S,%f");
    stamp.resize(stamp.size() - 3);
    return fmt::format("{}  {:<8}  {}", stamp, level, log_message_text(message));
}

void write_log(const fs::path& path, const std::string& message, const std::string& level) {
    const auto failure = [&](int error) {
        return RuntimeFailure("Cannot write the log " + path.string() + ": " + std::strerror(error));
    };
    const fs::path folder = path.parent_path();
    if (!folder.empty()) fs::create_directories(folder);
    std::string line = log_line(message, level) + "\n";
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!fd.open()) throw failure(errno);
    struct stat before {};
    if (::fstat(fd.get(), &before) != 0) throw failure(errno);
    if (!S_ISREG(before.st_mode)) throw failure(EINVAL);
    // A line cut short earlier (a full disk) is ended first, so this line starts fresh.
    if (before.st_size > 0) {
        char last = '\n';
        if (::pread(fd.get(), &last, 1, before.st_size - 1) == 1 && last != '\n') line.insert(line.begin(), '\n');
    }
    fault_point("write_log " + path.string());
    // One write for the whole line; if only part of it reached the file, it is cut off
    // again when nothing else was appended meanwhile.
    std::size_t written = 0;
    while (written < line.size()) {
        const ssize_t n = ::write(fd.get(), line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : EIO;
            struct stat after {};
            if (written > 0 && ::fstat(fd.get(), &after) == 0 &&
                after.st_size == before.st_size + static_cast<off_t>(written)) {
                // When the cut fails too, the next line still starts on a fresh line.
                if (::ftruncate(fd.get(), before.st_size) != 0) {
                }
            }
            throw failure(error);
        }
        written += static_cast<std::size_t>(n);
    }
    if (fd.close_checked() != 0) throw failure(errno);
}

// ---- The run ----------------------------------------------------------------------------------

namespace {

// The run result without its events and Bundles (the closing audit event's details).
Json run_summary(const LiveRunResult& result) {
    Json summary = result;
    summary.erase("events");
    summary.erase("bundles");
    return summary;
}

void write_audit(const Database& database, const std::string& category, const std::string& action,
                 const std::string& result, const std::string& username, const Json& details) {
    audit(database, category, action, result, username, std::nullopt, computer_name(), details);
}

LiveRunResult new_result(const std::string& operation_id, const std::string& status, bool dry_run) {
    LiveRunResult result;
    result.operation_id = operation_id;
    result.status = status;
    result.dry_run = dry_run;
    return result;
}

std::string audit_failure_text(const std::string& action, const std::exception& error) {
    return "Audit event \"" + action + "\" could not be written: " + error.what();
}

std::string log_failure_text(const std::exception& error) {
    return std::string("sorter.log could not be written: ") + error.what();
}

bool remove_marker(const fs::path& marker) {
    std::error_code error;
    if (!fs::exists(fs::symlink_status(marker, error))) return false;
    remove_file(marker);
    return true;
}

}  // namespace

namespace {

// A run that the skip marker asked to skip: the marker is gone, so the skip has happened,
// and a failed record of it is reported with the result rather than as a failure.
LiveRunResult skipped_run(const Database& database, const std::string& username, const fs::path& log_path,
                 const fs::path& skip_marker) {
    remove_marker(skip_marker);
    LiveRunResult result = new_result("", "skipped", false);
    const std::string message = "Ravlo run skipped by user request";
    result.events.push_back(message);
    try {
        write_audit(database, "task", "Skip Ravlo Production Run", "success", username,
                    Json{{"reason", "Skip Next Run was requested"}});
    } catch (const std::exception& error) {
        result.record_failures.push_back(audit_failure_text("Skip Ravlo Production Run", error));
    }
    try {
        write_log(log_path, message);
    } catch (const std::exception& error) {
        result.record_failures.push_back(log_failure_text(error));
    }
    return result;
}

// The Waiting folder as the run takes it: the ready Bundles (each observed once) in folded
// name order, and the others with their status. Read under the lock, so no other archive
// operation changes it between the listing and the processing.
struct WaitingBundles {
    std::vector<ListedBundle> ready;
    std::vector<std::pair<std::string, std::string>> not_ready;
};

WaitingBundles list_waiting_bundles(const SettingsMap& settings, const fs::path& scanned) {
    // A Waiting folder that cannot be listed ends the run with the file system's error.
    fs::directory_iterator probe(scanned);
    WaitingBundles waiting;
    for (const auto& entry : list_waiting(settings)) {
        std::optional<ListedBundle> seen;
        if (entry.status == WAITING_READY) seen = observe_bundle(entry.path);
        if (seen)
            waiting.ready.push_back(std::move(*seen));
        else
            waiting.not_ready.emplace_back(entry.filename, entry.status == WAITING_READY ? WAITING_ERROR : entry.status);
    }
    std::sort(waiting.ready.begin(), waiting.ready.end(), [](const ListedBundle& a, const ListedBundle& b) {
        return casefold(a.path.string()) < casefold(b.path.string());
    });
    std::sort(waiting.not_ready.begin(), waiting.not_ready.end(),
              [](const auto& a, const auto& b) { return casefold(a.first) < casefold(b.first); });
    return waiting;
}

// One run under way: its result, progress.json, sorter.log, the progress callback and the
// audit events.
class LiveRun {
public:
    LiveRun(const Database& database, const std::string& username, bool dry_run, const SettingsMap& settings,
            const ProgressCallback& progress, const std::string& operation_id)
        : database_(database),
          username_(username),
          dry_run_(dry_run),
          log_path_(path_setting(settings, "log_path")),
          progress_path_(path_setting(settings, "progress_path")),
          progress_(progress),
          operation_id_(operation_id),
          result_(new_result(operation_id, "running", dry_run)) {}

    LiveRunResult& result() { return result_; }
    int completed() const { return result_.completed; }

    // Only the first line of a run may stop it (nothing has been done yet). Once the run is
    // under way, a line that cannot be written must neither undo nor hide the work it
    // reports: the failure is noted in the result (once) and the run goes on recording the
    // rest (index, audit, progress).
    void emit(const std::string& message, int current) {
        result_.events.push_back(message);
        if (!dry_run_) {
            try {
                write_log(log_path_, message);
            } catch (const std::exception& error) {
                if (!started_) throw;
                if (!log_failed_) result_.record_failures.push_back(log_failure_text(error));
                log_failed_ = true;
            }
        }
        if (progress_) progress_(message, current, total_);
    }

    // An audit event of work that was done and counted.
    void audit_done(const std::string& category, const std::string& action, const std::string& outcome,
                    const Json& details) {
        try {
            write_audit(database_, category, action, outcome, username_, details);
        } catch (const std::exception& error) {
            const std::string text = audit_failure_text(action, error);
            result_.record_failures.push_back(text);
            emit(text, completed());
        }
    }

    void start(const WaitingBundles& waiting) {
        total_ = static_cast<int>(waiting.ready.size());
        result_.total = total_;
        if (!dry_run_) {
            state_ = read_progress(progress_path_);
            state_["last_run"] = local_stamp(now(), "%Y-%m-%d %H:%M:%S");
            Json pending = Json::array();
            for (const auto& bundle : waiting.ready) pending.push_back(bundle.path.filename().string());
            state_["pending"] = std::move(pending);
            state_["stopped_at"] = nullptr;
            save();
        }
    }

    void announce(const WaitingBundles& waiting) {
        emit(fmt::format("Ravlo production run started - {} waiting Bundle(s)", total_), 0);
        started_ = true;
        for (const auto& [name, status] : waiting.not_ready)
            emit(fmt::format("Not ready, left in scanned for the next run: {} - {}", name, status), 0);
    }

    void begin_bundle(const std::string& name, int index) {
        if (!dry_run_) {
            state_["stopped_at"] = name;
            save();
        }
        emit("Processing: " + name, index);
    }

    void count_done(const std::string& name, BundleResult bundle) {
        ++result_.completed;
        // The Bundle is in Attention whatever happens to its audit event.
        if (!dry_run_ && bundle.bundle_attention) {
            const BundleAttention& attention = *bundle.bundle_attention;
            audit_done("attention", "Route Unsafe Bundle to Attention", "success",
                       Json{{"bundle", name},
                            {"reason", attention.reason},
                            {"destination", attention.destination.string()},
                            {"proposed_ranges", attention.proposed_ranges},
                            {"recovery", bundle.recovery.string()},
                            {"operation_id", operation_id_}});
        }
        result_.filed_sets += bundle.filed_count;
        result_.attention_sets += bundle.attention_count;
        result_.duplicates += bundle.duplicate_count;
        if (!dry_run_) {
            Json& processed = state_["processed"];
            if (std::find(processed.begin(), processed.end(), Json(name)) == processed.end()) processed.push_back(name);
        }
        result_.bundles.push_back(std::move(bundle));
    }

    void count_failed(const std::string& name, const std::string& error) {
        ++result_.failed;
        BundleResult failed;
        failed.bundle = name;
        failed.error = error;
        result_.bundles.push_back(std::move(failed));
        if (!dry_run_) state_["failed"].push_back(Json{{"file", name}, {"reason", error}});
        emit("Failed: " + name + " - " + error, completed());
    }

    // Returns false when a stop was requested.
    bool end_bundle(const std::string& name, const fs::path& stop_marker) {
        if (dry_run_) return true;
        Json& pending = state_["pending"];
        auto found = std::find(pending.begin(), pending.end(), Json(name));
        if (found != pending.end()) pending.erase(found);
        save();
        if (!path_exists(stop_marker)) return true;
        remove_marker(stop_marker);
        result_.status = "stopped";
        emit("Stop requested - run ended after the current Bundle", completed());
        return false;
    }

    void finish() {
        if (result_.status == "running") result_.status = result_.failed == 0 ? "complete" : "completed_with_failures";
        if (!dry_run_) {
            state_["stopped_at"] = nullptr;
            save();
        }
        emit(fmt::format("Ravlo run {}: {} Bundle(s), {} Set(s) filed, {} Attention",
                         result_.status, completed(), result_.filed_sets, result_.attention_sets),
             completed());
    }

    // The run's work is done and stays reported as it is; a closing audit event that
    // cannot be written is noted in the result.
    void audit_finished() {
        if (dry_run_) return;
        const std::string status = result_.status;
        audit_done("production", "Run Ravlo Processor", status == "complete" ? "success" : status, run_summary(result_));
    }

    // The original error is what the caller hears about: a log, callback or audit failure
    // here must neither replace it nor skip the steps after it.
    void report_failure(const std::exception& error) noexcept {
        const std::string text = error.what();
        const std::string message = "Ravlo production run failed: " + text;
        try {
            result_.status = "failed";
            result_.events.push_back(message);
        } catch (const std::exception&) {
        }
        if (!dry_run_) {
            try {
                write_log(log_path_, message);
            } catch (const std::exception&) {
            }
        }
        if (progress_) {
            try {
                progress_(message, completed(), total_);
            } catch (const std::exception&) {
            }
        }
        if (!dry_run_) {
            try {
                write_audit(database_, "production", "Run Ravlo Processor", "failed", username_,
                            Json{{"operation_id", operation_id_}, {"error", text}});
            } catch (const std::exception&) {
            }
        }
    }

private:
    void save() {
        if (!dry_run_) write_progress(progress_path_, state_);
    }

    const Database& database_;
    const std::string& username_;
    const bool dry_run_;
    const fs::path log_path_;
    const fs::path progress_path_;
    const ProgressCallback& progress_;
    const std::string operation_id_;
    LiveRunResult result_;
    Json state_;
    int total_ = 0;
    bool started_ = false;
    bool log_failed_ = false;
};

}  // namespace

LiveRunResult run_live_processor(const Database& database, const std::string& username, bool dry_run,
                                 const ProgressCallback& progress) {
    const SettingsMap settings = get_settings(database);
    if (!dry_run && setting_value(settings, "cutover_state") != "live")
        throw InputError("Ravlo production processing is not active.");
    for (const char* key : PATH_KEYS) path_setting(settings, key);
    const fs::path archive_root = path_setting(settings, "archive_root");
    const fs::path scanned = path_setting(settings, "scanned_path");
    // A share that is not mounted must not be replaced by folders on the local disk: the
    // lock, the log and the progress file would otherwise create the archive root.
    if (!is_folder_following_links(archive_root))
        throw RuntimeFailure("The archive folder is unavailable: " + archive_root.string());
    if (!dry_run && path_exists(archive_root / SKIP_MARKER_NAME))
        return skipped_run(database, username, path_setting(settings, "log_path"), archive_root / SKIP_MARKER_NAME);

    const auto version_id = active_processing_profile_version(database);
    if (!version_id) throw InputError("No approved locked Processing Profile is available.");
    const ProcessingProfileDraft draft = get_processing_profile_version(database, *version_id).draft;
    const std::string operation_id = local_time_operation_id();
    LiveRun run(database, username, dry_run, settings, progress, operation_id);

    ArchiveLockHold lock(settings, "Nightly document processing", "Ravlo on " + computer_name());
    const WaitingBundles waiting = list_waiting_bundles(settings, scanned);
    try {
        run.start(waiting);
        const Json provider_state = provider_status(settings);
        std::unique_ptr<ShadowProvider> provider = bundle_provider(
            provider_state.value("provider_key", std::string("anthropic")),
            provider_state.value("model", std::string()), scanned);
        run.announce(waiting);
        // Before any Bundle is filed again: what a broken-off run left behind.
        if (!dry_run)
            for (const auto& message : clean_up_interrupted_filings(database, settings)) run.emit(message, 0);
        for (std::size_t index = 0; index < waiting.ready.size(); ++index) {
            const ListedBundle& bundle = waiting.ready[index];
            const std::string name = bundle.path.filename().string();
            run.begin_bundle(name, static_cast<int>(index));
            try {
                run.count_done(name, process_bundle(database, *version_id, draft, *provider, bundle.path, settings,
                                                    operation_id, dry_run,
                                                    [&](const std::string& message) { run.emit(message, run.completed()); },
                                                    &bundle,
                                                    index + 1 < waiting.ready.size() ? &waiting.ready[index + 1].path
                                                                                     : nullptr));
            } catch (const BundleNotReady& wait) {
                // Untouched and neither handled nor failed: the next run takes it again.
                run.emit(fmt::format("Not ready, left in scanned for the next run: {} - {}", name, wait.what()),
                         run.completed());
            } catch (const std::exception& error) {
                run.count_failed(name, error.what());
            }
            if (!run.end_bundle(name, archive_root / STOP_MARKER_NAME)) break;
        }
        run.finish();
        lock.release();
        run.audit_finished();
        return run.result();
    } catch (const std::exception& error) {
        run.report_failure(error);
        throw;  // the lock goes with the hold, quietly, after the failure is recorded
    }
}

}  // namespace ravlo
