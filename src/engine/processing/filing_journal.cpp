/*
 * Keeps a crash in the middle of a filing from leaving half a Bundle behind. A JSON record of the
 * planned placements is written beside the recovery copy, and the next clean-up reads each record
 * it finds and either undoes the placements or completes the filing. Which of the two is decided
 * by whether the Bundle still holds the recorded content. After the records, the clean-up sweeps
 * hidden temporaries beside the lock and the progress file, then work folders in the temporary
 * folder. Nothing is kept in memory between calls: the files on disk are the whole state.
 */
#include "engine/processing/filing_journal.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "engine/archive/archive_change.h"
#include "engine/archive/database_index.h"
#include "engine/archive/operation_lock.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/json_text.h"
#include "support/platform/process_table.h"
#include "support/text.h"
#include "support/times.h"

namespace ravlo {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

bool is_hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// ".<target>.<32 hex digits>.tmp": the in-progress name of a copy to `target` (any target
// when it is empty).
bool is_in_progress_name(const std::string& name, const std::string& target = "") {
    // A dot, 32 hex digits and ".tmp" make 37 characters. The in-progress name of "a.pdf" is
    // therefore 1 + 5 + 37 = 43 characters long.
    constexpr std::size_t TAIL = 1 + 32 + 4;
    if (name.size() < 1 + TAIL + 1 || name.front() != '.' || !name.ends_with(".tmp")) return false;
    const std::string_view middle(name.data() + name.size() - TAIL, TAIL);
    if (middle.front() != '.' || !is_hex(middle.substr(1, 32))) return false;
    if (target.empty()) return true;
    // The length must fit too; otherwise a copy to "a.pdf.b" would pass as one to "a.pdf", because
    // its name begins the same way.
    return name.size() == 1 + target.size() + TAIL && name.compare(1, target.size(), target) == 0;
}

// The listing is complete before a caller deletes anything, so removals cannot disturb the
// iteration. A folder that is missing or unreadable gives an empty list, and an error on the way
// ends the list early.
std::vector<fs::path> entries_of(const fs::path& folder) {
    std::vector<fs::path> entries;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        entries.push_back(it->path());
    std::sort(entries.begin(), entries.end());
    return entries;
}

// The status is that of the path itself, so a link to a folder is not a plain folder and the
// clean-up neither enters nor removes it.
bool is_plain_folder(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() == fs::file_type::directory;
}

// Links, folders and missing paths are all refused, which keeps the removals below to regular
// files.
bool is_plain_file(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() == fs::file_type::regular;
}

// Removes the in-progress copies in `folder` (of `target` only, when given); returns how many.
int remove_in_progress(const fs::path& folder, const std::string& target = "") {
    int removed = 0;
    for (const auto& entry : entries_of(folder)) {
        if (!is_plain_file(entry) || !is_in_progress_name(entry.filename().string(), target)) continue;
        std::error_code error;
        if (fs::remove(entry, error)) ++removed;
    }
    return removed;
}

// The keys must stay the ones intent_from asks for, or records left by a crash could not be read.
// Both arrays keep their order, which the undo walks backwards.
Json intent_json(const FilingIntent& intent) {
    Json placements = Json::array();
    for (const auto& placement : intent.placements)
        placements.push_back(Json{{"path", placement.path.string()}, {"sha256", placement.sha256}});
    Json folders = Json::array();
    for (const auto& folder : intent.new_folders) folders.push_back(folder.string());
    return Json{{"operation_id", intent.operation_id},
                {"bundle", intent.bundle.string()},
                {"bundle_sha256", intent.bundle_sha256},
                {"recovery", intent.recovery.string()},
                {"manual_set_marker", intent.marker.string()},
                {"placements", std::move(placements)},
                {"new_folders", std::move(folders)}};
}

// A search in a JSON value that is not an object finds nothing, so a placement that is a bare
// string ends in this error as well.
std::string text_member(const Json& json, const char* key) {
    auto it = json.find(key);
    if (it == json.end() || !it->is_string()) throw InputError(fmt::format("The filing record has no {}.", key));
    return it->get<std::string>();
}

// All or nothing: one missing or mistyped member throws, so settle never acts on a partly read
// record.
FilingIntent intent_from(const Json& json) {
    if (!json.is_object()) throw InputError("The filing record is not a JSON object.");
    FilingIntent intent;
    intent.operation_id = text_member(json, "operation_id");
    intent.bundle = text_member(json, "bundle");
    intent.bundle_sha256 = text_member(json, "bundle_sha256");
    intent.recovery = text_member(json, "recovery");
    intent.marker = text_member(json, "manual_set_marker");
    auto placements = json.find("placements");
    auto folders = json.find("new_folders");
    if (placements == json.end() || !placements->is_array() || folders == json.end() || !folders->is_array())
        throw InputError("The filing record has no placements.");
    for (const auto& placement : *placements)
        intent.placements.push_back({text_member(placement, "path"), text_member(placement, "sha256")});
    for (const auto& folder : *folders) {
        if (!folder.is_string()) throw InputError("The filing record has a bad folder.");
        intent.new_folders.emplace_back(folder.get<std::string>());
    }
    return intent;
}

// False when no stamp can be had or the content differs. This check guards each removal of a
// placed copy, so a file that has since been changed stays.
bool holds(const fs::path& path, const std::string& sha256) {
    const auto stamp = file_stamp(path, true, LinkRule::NoFollow);
    return stamp && stamp->sha256 == sha256;
}

// Deals with one filing record; returns the messages for the log.
std::vector<std::string> settle(const Database& database, const fs::path& record_path, const fs::path& sorted) {
    std::vector<std::string> messages;
    FilingIntent intent;
    try {
        intent = intent_from(parse_json(read_file(record_path), record_path.filename().string()));
    } catch (const std::exception& error) {
        // Returning here skips the removal of the record at the end, so the next run meets it
        // again.
        messages.push_back(fmt::format("Filing record could not be read and is kept: {} - {}", record_path.string(),
                                       error.what()));
        return messages;
    }
    // Half-written copies of the planned destinations go in either outcome below, since they are
    // of no use to an undone filing or a finished one.
    const std::string name = intent.bundle.filename().string();
    for (const auto& placement : intent.placements)
        remove_in_progress(placement.path.parent_path(), placement.path.filename().string());

    // The Bundle still waits with the content that was being filed: the filing never got to
    // its removal, so what it placed goes again and the Bundle is filed anew.
    const bool unfinished = holds(intent.bundle, intent.bundle_sha256);
    // A missing Bundle and one rewritten under the same name both take the other branch, where the
    // placed copies stay.
    if (unfinished) {
        int removed = 0;
        for (auto it = intent.placements.rbegin(); it != intent.placements.rend(); ++it) {
            if (!holds(it->path, it->sha256)) continue;  // never placed, or not ours any more
            std::error_code error;
            if (fs::remove(it->path, error)) {
                ++removed;
                flush_directory_quietly(it->path.parent_path());
            }
        }
        // Inner folders go first: with "Acme" and "Acme/2024" recorded in that order, "2024" is
        // removed and only then can "Acme" be empty. A folder that holds anything else stays.
        for (auto it = intent.new_folders.rbegin(); it != intent.new_folders.rend(); ++it) {
            std::error_code error;
            if (is_plain_folder(*it) && fs::is_empty(*it, error)) fs::remove(*it, error);
        }
        if (removed > 0)
            messages.push_back(fmt::format(
                "Removed {} copy(ies) that an interrupted filing of {} had placed; the Bundle is processed again",
                removed, name));
    } else {
        // Past the Bundle's removal: the filing stands. Its archived Sets are indexed and a
        // manual-set marker left behind goes.
        std::vector<fs::path> indexed;
        // Copies placed outside the sorted folder, such as those in Attention, are neither indexed
        // nor counted in the message below.
        for (const auto& placement : intent.placements)
            if (is_inside(placement.path, sorted) && holds(placement.path, placement.sha256))
                indexed.push_back(placement.path);
        try {
            if (!indexed.empty()) update_archive_paths(database, indexed);
        } catch (const std::exception& error) {
            messages.push_back(std::string("Filed successfully; archive search index needs refresh: ") + error.what());
        }
        std::error_code error;
        // When a file exists again under the Bundle's name, the marker may belong to that one and
        // is left.
        if (!path_exists(intent.bundle) && is_plain_file(intent.marker)) fs::remove(intent.marker, error);
        messages.push_back(fmt::format("Completed the records of an interrupted filing of {}: {} Set(s) in place",
                                       name, indexed.size()));
    }
    // The record goes last. A crash during the steps above leaves it in place, and the next run
    // can repeat them: a copy already removed just fails the content check.
    std::error_code error;
    fs::remove(record_path, error);
    flush_directory_quietly(record_path.parent_path());
    return messages;
}

}  // namespace

// For "op/scan.pdf" this gives "op/.scan.pdf.ravlo-filing.json". The leading dot and the suffix
// are what the clean-up searches for.
fs::path filing_intent_path(const fs::path& recovery_copy) {
    // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) about "." + a temporary.
    std::string name = ".";
    name += recovery_copy.filename().string();
    name += FILING_INTENT_SUFFIX;
    return recovery_copy.parent_path() / name;
}

// Walks up from the destination's folder to the first one that exists. With only "/s" present,
// "/s/Acme/2024/x.pdf" gives "/s/Acme" and "/s/Acme/2024". A destination outside the root ends at
// an existing folder or the top of the file system.
std::vector<fs::path> missing_folders(const fs::path& root, const fs::path& destination) {
    std::vector<fs::path> missing;
    for (fs::path folder = destination.parent_path(); !folder.empty() && folder != root && folder != folder.parent_path();
         folder = folder.parent_path()) {
        if (path_exists(folder)) break;
        missing.push_back(folder);
    }
    std::reverse(missing.begin(), missing.end());
    return missing;
}

void write_filing_intent(const FilingIntent& intent) {
    fault_point("live.filing_intent " + intent.recovery.string());
    write_file_atomic(filing_intent_path(intent.recovery), json_text(intent_json(intent), JsonStyle::Indented));
}

// Errors are ignored because a leftover record does no harm: after a finished filing it is settled
// as complete, and after an undone one no placed copies are left to remove.
void remove_filing_intent(const fs::path& recovery_copy) noexcept {
    std::error_code error;
    fs::remove(filing_intent_path(recovery_copy), error);
}

std::vector<std::string> clean_up_interrupted_filings(const Database& database,
                                                      const std::map<std::string, std::string>& settings) {
    std::vector<std::string> messages;
    // A missing key and a blank value both read as empty, and the recovery and progress steps are
    // then skipped.
    auto setting = [&](const char* key) {
        auto it = settings.find(key);
        return it == settings.end() ? std::string() : trim(it->second);
    };
    const fs::path sorted = setting("sorted_path");
    int temporaries = 0;
    if (const std::string recovery = setting("recovery_path"); !recovery.empty()) {
        const fs::path live = fs::path(recovery) / "live_processing";
        // Each run keeps its recovery copies in a folder named by its operation id, so records of
        // earlier runs are found here too.
        for (const auto& folder : entries_of(live)) {
            if (!is_plain_folder(folder)) continue;
            temporaries += remove_in_progress(folder);
            for (const auto& entry : entries_of(folder)) {
                const std::string name = entry.filename().string();
                if (!is_plain_file(entry) || !name.starts_with(".") || !name.ends_with(FILING_INTENT_SUFFIX)) continue;
                for (auto& message : settle(database, entry, sorted)) messages.push_back(std::move(message));
            }
            // A recovery folder that a broken-off run made but never filled.
            std::error_code error;
            // Tested after the records are settled, so a folder that held nothing but a record
            // goes as well.
            if (fs::is_empty(folder, error) && !error) fs::remove(folder, error);
        }
    }
    // The lock is written under a hidden name and linked into place; a holder killed in
    // between leaves that name. (A process trying for the lock right now whose name goes
    // is refused as busy, as it would be anyway.)
    try {
        // A failure here is swallowed so that the progress file and the work folders still get
        // their turn.
        const fs::path lock = operation_lock_path(settings);
        for (const auto& entry : entries_of(lock.parent_path().empty() ? fs::path(".") : lock.parent_path())) {
            if (!is_plain_file(entry) || !is_in_progress_name(entry.filename().string(), lock.filename().string()))
                continue;
            std::error_code error;
            if (fs::remove(entry, error)) ++temporaries;
        }
    } catch (const std::exception&) {
    }
    if (const std::string progress = setting("progress_path"); !progress.empty()) {
        const fs::path path(progress);
        temporaries += remove_in_progress(path.parent_path(), path.filename().string());
    }
    if (temporaries > 0)
        messages.push_back(fmt::format("Removed {} unfinished temporary copy(ies) of an interrupted run", temporaries));
    if (const int folders = sweep_work_folders(); folders > 0)
        messages.push_back(fmt::format("Removed {} work folder(s) of interrupted runs", folders));
    return messages;
}

// Process 4242 gives "ravlo_live_4242_". The closing underscore marks where the number ends.
std::string work_folder_prefix() { return fmt::format("{}{}_", WORK_FOLDER_PREFIX, ::getpid()); }

int sweep_work_folders() {
    int removed = 0;
    std::error_code error;
    const fs::path temp = fs::temp_directory_path(error);
    if (error) return 0;
    for (const auto& entry : entries_of(temp)) {
        const std::string name = entry.filename().string();
        if (!name.starts_with(WORK_FOLDER_PREFIX) || !is_plain_folder(entry)) continue;
        // "ravlo_live_4242_ab" leaves "4242_ab", so the number is what stands before the
        // underscore.
        const std::string rest = name.substr(std::string(WORK_FOLDER_PREFIX).size());
        const auto underscore = rest.find('_');
        bool gone = false;
        // The underscore must not come first: all_of accepts an empty range, and stoll would then
        // throw on an empty text.
        if (underscore != std::string::npos && underscore > 0 &&
            std::all_of(rest.begin(), rest.begin() + static_cast<long>(underscore), [](char c) { return c >= '0' && c <= '9'; })) {
            gone = !process_is_running(std::stoll(rest.substr(0, underscore)));
        } else {
            // An older name without its process: gone once it is a day old (a Bundle's work
            // folder lives only while that one Bundle is cut and filed).
            std::error_code time_error;
            const auto modified = fs::last_write_time(entry, time_error);
            gone = !time_error && fs::file_time_type::clock::now() - modified > std::chrono::hours(24);
        }
        if (!gone) continue;
        std::error_code remove_error;
        // On failure remove_all returns the largest unsigned value, which is above 0 too, so the
        // error must be tested as well. A folder only partly removed is not counted.
        if (fs::remove_all(entry, remove_error) > 0 && !remove_error) ++removed;
    }
    return removed;
}

}  // namespace ravlo
