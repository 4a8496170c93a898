/*
 * Moves a PDF from the waiting folder into quarantine, brings it back, and lists what lies there,
 * with a JSON sidecar beside a moved PDF to tell where it came from and why. Both directions work
 * in two steps: a preview checks the request and returns a plan, and the execute function takes
 * that plan and refuses when the file or the destination no longer matches it. Execution makes a
 * verified copy, commits, and only then removes the source, so a failed removal leaves two files
 * rather than none. No state is kept between calls; the plan carries it from preview to execution.
 */
#include "host/quarantine.h"


#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "engine/archive/archive_change.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/text.h"
#include "support/times.h"

namespace ravlo {

namespace {

// The two texts about a changed source are each thrown at two points, before the copy starts and
// again just before the commit. The two about failed verification are handed to the copy step as
// its message.
constexpr const char* WAITING_UNAVAILABLE = "The waiting Bundle is unavailable";
constexpr const char* WAITING_CHANGED = "The waiting Bundle changed after the preview; preview it again";
constexpr const char* QUARANTINE_DESTINATION_CHANGED = "The Quarantine destination changed; preview the action again";
constexpr const char* QUARANTINE_COPY_FAILED = "Quarantine-copy verification failed";
constexpr const char* QUARANTINED_UNAVAILABLE = "The quarantined PDF is unavailable";
constexpr const char* NO_RECOVERY_RECORD = "This item has no valid Ravlo recovery record";
constexpr const char* ORIGINAL_OUTSIDE = "The recorded original location is outside the configured archive";
constexpr const char* QUARANTINED_CHANGED = "The quarantined PDF changed after the preview; preview it again";
constexpr const char* RECOVERY_DESTINATION_CHANGED = "The recovery destination changed; preview the action again";
constexpr const char* RECOVERY_COPY_FAILED = "Recovery-copy verification failed";

// Exclusive bound of the name search, so the highest number tried is 9999.
constexpr int MAX_NUMBER = 10000;

// A configured folder, resolved; nullopt when the setting is empty.
std::optional<fs::path> folder_setting(const SettingsMap& settings, const char* key) {
    // Callers treat nullopt as "not configured". A path that cannot be resolved gives the same
    // answer as an empty setting, so an exception from the file system does not leave this
    // function.
    std::string text = trimmed_setting(settings, key);
    if (text.empty()) return std::nullopt;
    try {
        return resolve_path(fs::absolute(fs::path(text)));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool has_pdf_name(const fs::path& path) {
    std::string name = path.filename().string();
    if (name.size() < 4) return false;
    std::string tail = name.substr(name.size() - 4);
    // Lowers ASCII letters only, whatever the locale, so "SCAN.PDF" and "scan.Pdf" both pass.
    std::transform(tail.begin(), tail.end(), tail.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); });
    return tail == ".pdf";
}

// The stamp of a regular file that is not a link; nullopt otherwise.
std::optional<FileStamp> regular_file_facts(const fs::path& path) { return file_stamp(path, false, LinkRule::NoFollow); }

// The source of a preview: a PDF file (not a link) inside `root`, as a resolved path with its
// facts; nullopt when it is anything else.
struct Source {
    // The resolved path, which the plan keeps and the execute step checks again.
    fs::path path;
    FileStamp facts;
};

std::optional<Source> pdf_inside(std::string_view source_text, const std::optional<fs::path>& root) {
    std::string text = trim(source_text);
    // A NUL would cut the path short for the system calls while the checks saw all of it.
    if (!root || text.empty() || text.find('\0') != std::string::npos) return std::nullopt;
    try {
        fs::path given = fs::absolute(fs::path(text));
        if (!has_pdf_name(given)) return std::nullopt;
        // Looked at before resolving, because resolving would follow a link and hide that the
        // named file was one.
        auto given_facts = regular_file_facts(given);  // the named file itself, not a link
        if (!given_facts) return std::nullopt;
        fs::path resolved = resolve_path(given);
        // Containment is tested on the resolved path, so a text that climbs out of the folder with
        // ".." is judged by where it ends, not by how it begins.
        if (!is_inside(resolved, *root)) return std::nullopt;
        // Size and time are read from the resolved path, since that is the path later compared
        // with the plan.
        auto facts = regular_file_facts(resolved);
        if (!facts) return std::nullopt;
        return Source{resolved, *facts};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool name_free_in_quarantine(const fs::path& candidate) {
    return !path_exists(candidate) && !path_exists(quarantine_sidecar_path(candidate));
}

// The quarantine name: the Bundle's name, else "stem (2).pdf", ... A name counts as taken when
// either the PDF or its sidecar exists, so a move never writes over a left-over record.
fs::path unique_quarantine_path(const fs::path& desired) {
    if (name_free_in_quarantine(desired)) return desired;
    const std::string stem = desired.stem().string();
    const std::string extension = desired.extension().string();
    // When "Job.pdf" is taken, the search tries "Job (2).pdf", then "Job (3).pdf", and takes the
    // first free one; the extension keeps its own spelling.
    for (int number = 2; number < MAX_NUMBER; ++number) {
        fs::path candidate = desired.parent_path() / fmt::format("{} ({}){}", stem, number, extension);
        if (name_free_in_quarantine(candidate)) return candidate;
    }
    // Reached when the wanted name and the numbers 2 to 9999 are all taken; giving up here keeps
    // an existing file from being chosen.
    throw RuntimeFailure(fmt::format("No safe unused filename is available for {}.", desired.filename().string()));
}


// A JSON object read from a sidecar; nullopt when it is missing, unreadable, not UTF-8 JSON
// or not an object.
std::optional<Json> read_sidecar(const fs::path& sidecar) {
    try {
        if (!is_file_following_links(sidecar)) return std::nullopt;
        std::string text = read_file(sidecar);
        // Tested before parsing so that damaged bytes count as no record at all.
        if (!is_valid_utf8(text)) return std::nullopt;
        Json record = parse_json(text, "Quarantine record");
        if (!record.is_object()) return std::nullopt;
        return record;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A sidecar value: the text, or empty when absent, empty or not a text.
std::string record_text(const Json& record, const char* key) {
    // A value of another type, such as a number, is treated like an absent one, so a sidecar
    // edited by hand cannot make the readers throw here.
    auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// An unset folder contains nothing, and a failed test counts as outside, so callers can join
// several folders with || without handling errors.
bool inside_folder(const fs::path& path, const std::optional<fs::path>& folder) {
    if (!folder) return false;
    try {
        return is_inside(path, *folder);
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<fs::path> absolute_recorded_path(const std::string& text) {
    // A NUL is refused for the same reason as in pdf_inside: the system calls would see a shorter
    // path than the checks.
    if (text.empty() || text.find('\0') != std::string::npos) return std::nullopt;
    fs::path path(text);
    // A relative path would be resolved against the current directory of the process, which says
    // nothing about where the file once lay.
    if (!path.is_absolute()) return std::nullopt;
    try {
        return resolve_path(path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Names the folder that holds the recorded path. The tests run in order and the first match wins,
// so if one configured folder lies inside another, the earlier test decides. Outside all three, or
// without a usable path, the answer is "Not recorded".
std::string area_of(const std::string& original_path, const SettingsMap& settings) {
    auto recorded = absolute_recorded_path(original_path);
    if (!recorded) return "Not recorded";
    if (inside_folder(*recorded, folder_setting(settings, "scanned_path"))) return "Waiting";
    if (inside_folder(*recorded, folder_setting(settings, "attention_path"))) return "Attention";
    if (inside_folder(*recorded, folder_setting(settings, "sorted_path"))) return "Archive";
    return "Not recorded";
}

// True while the file still has the size and modification time noted in the preview. The plan
// carries just these two values, so the third part of the stamp stays empty; a link in the file's
// place is not followed.
bool unchanged(const fs::path& path, std::int64_t size, std::int64_t mtime_ns) {
    return matches_stamp(path, FileStamp{size, mtime_ns, {}}, LinkRule::NoFollow);
}

// Gathers what the sidecar will hold. The source is hashed here, before it is copied, and the same
// checksum is later the value the copy must match, so bytes that change in between make the
// verification fail.
QuarantineRecord quarantine_record(const QuarantineMovePlan& plan, std::string_view username,
                                   std::string_view workstation) {
    QuarantineRecord record;
    record.operation_id = uuid_operation_id();
    record.checksum = sha256_file(plan.source_path);
    record.quarantined_at = utc_now_text();
    record.original_path = plan.source_path.string();
    record.reason = plan.reason;
    record.size_bytes = plan.source_size;
    record.username = std::string(username);
    // Cut by code points rather than bytes, so a multi-byte character is not split and the sidecar
    // stays valid UTF-8.
    record.workstation = cut_code_points(workstation, QUARANTINE_WORKSTATION_MAX);
    return record;
}

// Settings shared by both directions: copy through the given temporary file and compare the result
// with the checksum taken from the source.
PlaceOptions verified_into(const fs::path& temporary, const char* failure, const std::string& checksum) {
    PlaceOptions options;
    // The callers have already created the folder with create_directories_durable.
    options.create_parents = false;
    options.temp_path = temporary;
    options.verification_message = failure;
    options.expected_sha256 = checksum;
    return options;
}

// Removal after the commit: a failure leaves the file in both places, which the result says.
void remove_after_commit(const fs::path& path, const std::string& fault_step) noexcept {
    try {
        // An exception from this step is swallowed like a failed removal; the file then stays, and
        // the caller finds that out with path_exists.
        fault_point(fault_step);
        fs::remove(path);
    } catch (const std::exception&) {
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Records

fs::path quarantine_sidecar_path(const fs::path& pdf) {
    // The suffix is appended to the whole name, extension included, so "Job.pdf" and "Job (2).pdf"
    // have separate sidecars.
    fs::path sidecar = pdf;
    sidecar += QUARANTINE_SIDECAR_SUFFIX;
    return sidecar;
}

std::string quarantine_conflict_text(const fs::path& requested, const fs::path& chosen) {
    // Gives "None" when the wanted name was free; otherwise, for instance, "Job.pdf exists; Ravlo
    // will use Job (2).pdf."
    if (requested == chosen) return "None";
    return fmt::format("{} exists; Ravlo will use {}.", requested.filename().string(), chosen.filename().string());
}

void to_json(Json& json, const QuarantineMovePlan& plan) {
    json = Json::object();
    json["action"] = plan.action;
    json["source_path"] = plan.source_path.string();
    json["destination_path"] = plan.destination_path.string();
    json["reason"] = plan.reason;
    json["conflict"] = plan.conflict;
    json["source_size"] = plan.source_size;
    json["source_modified_at"] = plan.source_modified_at;
    json["summary"] = plan.summary;
}

void to_json(Json& json, const QuarantineRecord& record) {
    json = Json::object();
    json["checksum"] = record.checksum;
    json["operation_id"] = record.operation_id;
    json["original_path"] = record.original_path;
    json["quarantined_at"] = record.quarantined_at;
    json["reason"] = record.reason;
    json["size_bytes"] = record.size_bytes;
    json["username"] = record.username;
    json["workstation"] = record.workstation;
}

std::string sidecar_text(const QuarantineRecord& record) {
    return json_text(Json(record), JsonStyle::IndentedSorted);
}

void to_json(Json& json, const QuarantineMoveResult& result) {
    // Assigning the plan replaces the whole object, so it must come first; the record and the
    // result's own fields are then added at the same level.
    json = result.plan;
    const Json record = result.record;
    // Plan and record share just the key "reason", and quarantine_record copied that value from
    // the plan, so the overwrite changes nothing.
    for (const auto& [key, value] : record.items()) json[key] = value;
    json["completed_at"] = result.completed_at;
    json["source_removed_from_waiting"] = result.source_removed_from_waiting;
    json["destination_exists"] = result.destination_exists;
    json["metadata_path"] = result.metadata_path.string();
}

void to_json(Json& json, const RestorePlan& plan) {
    json = Json::object();
    json["action"] = plan.action;
    json["source_path"] = plan.source_path.string();
    json["metadata_path"] = plan.metadata_path.string();
    json["destination_path"] = plan.destination_path.string();
    json["recorded_original_path"] = plan.recorded_original_path;
    json["reason"] = plan.reason;
    json["conflict"] = plan.conflict;
    json["source_size"] = plan.source_size;
    json["source_modified_at"] = plan.source_modified_at;
    json["summary"] = plan.summary;
}

void to_json(Json& json, const RestoreResult& result) {
    // As with the quarantine result, the plan's fields come first and the outcome is added beside
    // them.
    json = result.plan;
    json["operation_id"] = result.operation_id;
    json["completed_at"] = result.completed_at;
    json["checksum"] = result.checksum;
    json["source_removed_from_quarantine"] = result.source_removed_from_quarantine;
    json["destination_exists"] = result.destination_exists;
}

void to_json(Json& json, const QuarantineItem& item) {
    json = Json::object();
    json["path"] = item.path.string();
    json["filename"] = item.filename;
    json["size_bytes"] = item.size_bytes;
    json["quarantined_at"] = item.quarantined_at;
    json["original_path"] = item.original_path;
    json["original_area"] = item.original_area;
    json["reason"] = item.reason;
    json["username"] = item.username;
    json["workstation"] = item.workstation;
    json["recoverable"] = item.recoverable;
}

void to_json(Json& json, const QuarantineListing& listing) {
    json = Json::object();
    Json items = Json::array();
    // Each item becomes JSON through its own to_json above.
    for (const auto& item : listing.items) items.push_back(item);
    json["items"] = std::move(items);
    json["count"] = listing.count;
    json["total_size_bytes"] = listing.total_size_bytes;
    json["oldest_at"] = optional_json(listing.oldest_at);
}

// ---------------------------------------------------------------------------------------
// Move to quarantine

QuarantineMovePlan preview_move_to_quarantine(const SettingsMap& settings, std::string_view source_path,
                                              std::string_view reason) {
    std::string trimmed = trim(reason);
    if (trimmed.empty()) throw InputError("Enter a reason for moving this Bundle to Quarantine");
    // Counted in code points on the trimmed text; a reason of exactly the maximum length is
    // accepted.
    if (code_point_length(trimmed) > QUARANTINE_REASON_MAX) throw InputError("Quarantine reason is too long");

    // One message covers an empty text, a wrong type, a link and a path outside the waiting
    // folder; the caller is not told which.
    auto source = pdf_inside(source_path, folder_setting(settings, "scanned_path"));
    if (!source) throw InputError(WAITING_UNAVAILABLE);

    auto quarantine = folder_setting(settings, "quarantine_path");
    if (!quarantine) throw InputError("The Quarantine folder is not configured");

    QuarantineMovePlan plan;
    plan.source_path = source->path;
    fs::path requested = *quarantine / source->path.filename();
    // Only a proposal: nothing is reserved on disk, which is why the execute step tests the name
    // again.
    plan.destination_path = unique_quarantine_path(requested);
    plan.reason = trimmed;
    plan.conflict = quarantine_conflict_text(requested, plan.destination_path);
    // These two values tie the plan to the file as it was seen; unchanged() compares them before
    // the copy and before the commit.
    plan.source_size = source->facts.size;
    plan.source_modified_at = source->facts.modified_ns;
    return plan;
}

QuarantineMoveResult execute_move_to_quarantine(const QuarantineMovePlan& plan, std::string_view username,
                                                std::string_view workstation) {
    const fs::path& source = plan.source_path;
    const fs::path& destination = plan.destination_path;
    const fs::path sidecar = quarantine_sidecar_path(destination);
    if (!unchanged(source, plan.source_size, plan.source_modified_at)) throw InputError(WAITING_CHANGED);
    // Either file may have appeared since the preview. The move stops rather than pick another
    // name, because the user was shown this one.
    if (path_exists(destination) || path_exists(sidecar)) throw InputError(QUARANTINE_DESTINATION_CHANGED);

    QuarantineMoveResult result;
    result.plan = plan;
    const fs::path folder = destination.parent_path();
    // Comes before the copy, which does not create parent folders itself.
    create_directories_durable(folder);
    // Binds a reference to the record stored in the result, so the sidecar text, the copy check
    // and the returned result use the same values.
    const QuarantineRecord& record = result.record = quarantine_record(plan, username, workstation);

    ArchiveChange change;
    // Both final paths are announced to the change before either file is put there.
    change.plan_placement(destination);
    change.plan_placement(sidecar);
    fs::path sidecar_temp = sidecar;
    sidecar_temp += ".tmp";
    // Registered before it is written, so the change already knows of the file if the write fails
    // halfway.
    change.track_temporary(sidecar_temp);
    write_file_atomic(sidecar_temp, sidecar_text(record));
    // The temporary lies in the destination folder and bears the new operation id. Its name does
    // not end in ".pdf", so list_quarantine passes over it while the copy runs.
    change.place_copy(source, destination,
                      verified_into(folder / fmt::format(".{}.tmp", record.operation_id), QUARANTINE_COPY_FAILED,
                                    record.checksum));
    change.place_temporary(sidecar_temp, sidecar);
    // Asks for the new directory entries to reach the disk while the source still exists; removing
    // the source first could lose both after a power failure.
    fsync_directory(folder);
    // The Bundle must still be the one that was copied before it is removed.
    if (!unchanged(source, plan.source_size, plan.source_modified_at)) throw InputError(WAITING_CHANGED);
    // Up to this point an exception leaves the source in the waiting folder, since nothing above
    // removes it. After it, the quarantine copy counts and failures are no longer thrown by the
    // removal.
    change.commit();

    remove_after_commit(source, "quarantine.remove_bundle " + source.string());
    flush_directory_quietly(source.parent_path());
    // The time is the one written to the sidecar, so the result and the record on disk agree.
    result.completed_at = record.quarantined_at;
    // Read from the disk rather than assumed, because the removal above reports no failure; false
    // means that the PDF now lies in both folders.
    result.source_removed_from_waiting = !path_exists(source);
    result.destination_exists = path_exists(destination);
    result.metadata_path = sidecar;
    return result;
}

// ---------------------------------------------------------------------------------------
// Restore

RestorePlan preview_restore(const SettingsMap& settings, std::string_view source_path, std::string_view action) {
    // Any other word is refused before a file is touched, so the else branch below can only mean
    // "return_to_waiting".
    if (action != "restore_original" && action != "return_to_waiting")
        throw InputError("Choose a valid recovery action");

    auto source = pdf_inside(source_path, folder_setting(settings, "quarantine_path"));
    if (!source) throw InputError(QUARANTINED_UNAVAILABLE);

    const fs::path sidecar = quarantine_sidecar_path(source->path);
    auto record = read_sidecar(sidecar);
    // Both actions need a readable sidecar, even the return to waiting, which does not use the
    // original path.
    if (!record) throw InputError(NO_RECOVERY_RECORD);

    RestorePlan plan;
    plan.action = std::string(action);
    plan.source_path = source->path;
    plan.metadata_path = sidecar;
    plan.recorded_original_path = record_text(*record, "original_path");
    plan.reason = record_text(*record, "reason");
    plan.source_size = source->facts.size;
    plan.source_modified_at = source->facts.modified_ns;

    fs::path requested;
    if (action == "restore_original") {
        // Trimmed for the checks only; the plan keeps the text as it was recorded.
        std::string original = trim(plan.recorded_original_path);
        if (original.empty()) throw InputError("The original location was not recorded");
        auto recorded = absolute_recorded_path(original);
        // The sidecar is a plain file whose content may have changed, so its path is accepted only
        // inside one of the three folders configured now. A file whose old folder has since been
        // moved in the settings is refused here.
        if (!recorded || !(inside_folder(*recorded, folder_setting(settings, "scanned_path")) ||
                           inside_folder(*recorded, folder_setting(settings, "attention_path")) ||
                           inside_folder(*recorded, folder_setting(settings, "sorted_path"))))
            throw InputError(ORIGINAL_OUTSIDE);
        requested = *recorded;
        plan.summary = RESTORE_ORIGINAL_SUMMARY;
    } else {
        auto waiting = folder_setting(settings, "scanned_path");
        if (!waiting) throw InputError("The Waiting folder is not configured");
        // Uses the name the PDF bears in quarantine, so one stored as "Job (2).pdf" returns under
        // that name and not as "Job.pdf".
        requested = *waiting / source->path.filename();
        plan.summary = RETURN_TO_WAITING_SUMMARY;
    }
    // No sidecar is placed at the destination, so the name search of the quarantine, which also
    // avoids left-over sidecars, is not used here.
    plan.destination_path = unique_path(requested);
    plan.conflict = quarantine_conflict_text(requested, plan.destination_path);
    return plan;
}

RestoreResult execute_restore(const RestorePlan& plan) {
    const fs::path& source = plan.source_path;
    const fs::path& destination = plan.destination_path;
    // Both tests repeat what the preview saw, since any time may have passed between the two
    // calls.
    if (!unchanged(source, plan.source_size, plan.source_modified_at)) throw InputError(QUARANTINED_CHANGED);
    if (path_exists(destination)) throw InputError(RECOVERY_DESTINATION_CHANGED);

    RestoreResult result;
    result.plan = plan;
    result.operation_id = uuid_operation_id();
    // Hashed before the copy, which must then match it; the value also goes into the result.
    result.checksum = sha256_file(source);
    const fs::path folder = destination.parent_path();
    create_directories_durable(folder);
    {
        // The block ends the change's lifetime before the quarantined PDF is removed.
        ArchiveChange change;
        change.plan_placement(destination);
        change.place_copy(source, destination,
                          verified_into(folder / fmt::format(".{}.tmp", result.operation_id), RECOVERY_COPY_FAILED,
                                        result.checksum));
        // The quarantined PDF must still be the one that was copied before it is removed.
        if (!unchanged(source, plan.source_size, plan.source_modified_at)) throw InputError(QUARANTINED_CHANGED);
        change.commit();
    }

    remove_after_commit(source, "quarantine.remove_pdf " + source.string());
    result.source_removed_from_quarantine = !path_exists(source);
    // The sidecar goes only after its PDF has gone. If the PDF could not be removed, it keeps its
    // record and can still be listed with its origin and restored.
    if (result.source_removed_from_quarantine) {
        // A record without its PDF is ignored by the listing; a missing sidecar is no error.
        remove_after_commit(plan.metadata_path, "quarantine.remove_sidecar " + plan.metadata_path.string());
        try {
            // The restored file is already committed, so a failed sync of the quarantine folder
            // must not turn the result into an error.
            fsync_directory(source.parent_path());
        } catch (const std::exception&) {
        }
    }
    result.completed_at = utc_now_text();
    result.destination_exists = path_exists(destination);
    return result;
}

// ---------------------------------------------------------------------------------------
// Listing

QuarantineListing list_quarantine(const SettingsMap& settings) {
    QuarantineListing listing;
    auto quarantine = folder_setting(settings, "quarantine_path");
    // An unset folder gives an empty listing, not an error, and so does one that cannot be read
    // below.
    if (!quarantine) return listing;

    std::vector<fs::path> names;
    try {
        // The names are gathered first, so a failure halfway through the directory yields an empty
        // list rather than a partial one.
        for (const auto& entry : fs::directory_iterator(*quarantine)) names.push_back(entry.path());
    } catch (const std::exception&) {
        return listing;
    }

    for (const auto& path : names) {
        if (!has_pdf_name(path)) continue;
        auto facts = regular_file_facts(path);
        // Drops folders, links and files that vanished after the names were read.
        if (!facts) continue;
        QuarantineItem item;
        item.path = path;
        item.filename = path.filename().string();
        item.size_bytes = facts->size;
        // A PDF without a usable sidecar is still listed; the empty object makes each lookup below
        // come back empty, and the item keeps its defaults.
        Json record = read_sidecar(quarantine_sidecar_path(path)).value_or(Json::object());
        std::string recorded_at = record_text(record, "quarantined_at");
        if (!recorded_at.empty()) {
            item.quarantined_at = recorded_at;
        } else {
            // The file's modification time stands in for the missing record, so the item still
            // takes a place in the sort and in oldest_at.
            item.quarantined_at = iso_utc(from_unix_ns(facts->modified_ns));
        }
        std::string original = record_text(record, "original_path");
        if (!original.empty()) {
            item.original_path = original;
            item.original_area = area_of(trim(original), settings);
            // Says only that an origin was recorded; preview_restore makes its own checks and may
            // still refuse.
            item.recoverable = true;
        }
        if (auto reason = record_text(record, "reason"); !reason.empty()) item.reason = reason;
        if (auto user = record_text(record, "username"); !user.empty()) item.username = user;
        if (auto station = record_text(record, "workstation"); !station.empty()) item.workstation = station;
        listing.items.push_back(std::move(item));
    }

    // Newest first, and by filename where the times are equal. The times are compared as text,
    // which matches time order as long as they are written in the same ISO form.
    std::stable_sort(listing.items.begin(), listing.items.end(), [](const QuarantineItem& a, const QuarantineItem& b) {
        if (a.quarantined_at != b.quarantined_at) return a.quarantined_at > b.quarantined_at;
        return a.filename < b.filename;
    });
    listing.count = static_cast<std::int64_t>(listing.items.size());
    for (const auto& item : listing.items) {
        listing.total_size_bytes += item.size_bytes;
        // Uses the same text comparison as the sort. For an empty list the loop does not run and
        // oldest_at keeps its initial state.
        if (!listing.oldest_at || item.quarantined_at < *listing.oldest_at) listing.oldest_at = item.quarantined_at;
    }
    return listing;
}

}  // namespace ravlo
