/*
 * Splits one PDF from the Attention folder into Sets at page dividers a person chose, in two
 * steps. Preview checks the settings, the source and the page numbers, then returns a plan holding
 * page lists, suggested names, and the source's modification time and checksum. Execution takes
 * that plan, refuses it if the source no longer matches, and keeps a recovery copy before it
 * places anything. Through one ArchiveChange it then puts the Sets with their markers into the
 * Waiting folder and the skipped pages back into Attention, and removes the source last. The JSON
 * functions turn plan and result into objects.
 */
#include "engine/processing/manual_split.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "engine/store/database_accounts.h"
#include "engine/archive/archive_change.h"
#include "engine/archive/manual_set_marker.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/pdf.h"
#include "support/times.h"

namespace ravlo {

namespace fs = std::filesystem;

namespace {

constexpr const char* CHOOSE_ATTENTION_PDF = "Choose a PDF from Attention.";
constexpr const char* BAD_DIVIDERS = "Set dividers must be placed between existing pages.";
constexpr const char* BAD_SKIPPED = "Skipped pages must be existing Bundle pages.";
constexpr const char* DIVIDERS_NOT_WHOLE = "Set dividers must be whole page numbers.";
constexpr const char* SKIPPED_NOT_WHOLE = "Skipped pages must be whole page numbers.";
// Used when the modification time or file stamp no longer matches; the next text is for a checksum
// that differs although the time check passed.
constexpr const char* SOURCE_CHANGED = "The Attention Bundle changed after preview; preview it again.";
constexpr const char* SOURCE_CONTENTS_CHANGED = "The Attention Bundle contents changed after preview.";

// A list of page numbers from JSON: integers only (no booleans, fractions or texts);
// sorted and each once. Values beyond the int range are kept as out-of-range markers.
std::vector<std::int64_t> page_list(const Json& value, const char* not_whole) {
    // The set does the sorting and removes repeats: [5, 2, 5] becomes 2, 5. Both callers rely on
    // the ascending order, for Set ends and for grouping neighbouring skipped pages.
    std::set<std::int64_t> pages;
    // Null means nothing was chosen: without dividers the whole Bundle becomes one Set, without
    // skipped pages every page is kept.
    if (value.is_null()) return {};
    if (!value.is_array()) throw InputError(not_whole);
    for (const auto& item : value) {
        // Unsigned is tested first because the JSON library's is_number_integer is also true for
        // unsigned values. A number above the signed 64-bit maximum is clamped to it instead of
        // wrapping to a negative one, so it stays larger than any page count and the caller's
        // range check rejects it.
        if (item.is_number_unsigned()) {
            const auto number = item.get<std::uint64_t>();
            pages.insert(number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                             ? std::numeric_limits<std::int64_t>::max()
                             : static_cast<std::int64_t>(number));
        } else if (item.is_number_integer()) {
            pages.insert(item.get<std::int64_t>());
        } else {
            // A fraction such as 3.0 ends here too, since it is stored as a floating-point number;
            // one bad item rejects the whole list.
            throw InputError(not_whole);
        }
    }
    return {pages.begin(), pages.end()};
}

// Stem "scan", kind "Set" and number 3 give "scan__Set03.pdf"; the suffix goes between number and
// extension. Two digits are a minimum, so number 100 is written in full.
std::string numbered_name(const std::string& stem, const char* kind, int number, const std::string& suffix) {
    return fmt::format("{}__{}{:02d}{}.pdf", stem, kind, number, suffix);
}

}  // namespace

// ---- JSON forms -------------------------------------------------------------------------

void to_json(Json& json, const ManualSplitSet& value) {
    json = Json::object();
    json["set_number"] = value.set_number;
    // Start and end span the Set as divided, while `pages` and `page_count` leave out skipped
    // pages, so the count can be smaller than the span.
    json["start_page"] = value.start_page;
    json["end_page"] = value.end_page;
    json["pages"] = value.pages;
    json["page_count"] = value.page_count;
    json["suggested_filename"] = value.suggested_filename;
}

void to_json(Json& json, const SkippedPageGroup& value) {
    json = Json::object();
    json["group_number"] = value.group_number;
    json["start_page"] = value.start_page;
    json["end_page"] = value.end_page;
    json["pages"] = value.pages;
    json["page_count"] = value.page_count;
    json["suggested_filename"] = value.suggested_filename;
}

void to_json(Json& json, const ManualSplitPlan& value) {
    json = Json::object();
    json["source_path"] = value.source_path;
    json["source_modified_at"] = value.source_modified_at;
    json["source_checksum"] = value.source_checksum;
    json["page_count"] = value.page_count;
    json["dividers_after"] = value.dividers_after;
    json["skipped_pages"] = value.skipped_pages;
    json["skipped_groups"] = value.skipped_groups;
    json["sets"] = value.sets;
    json["attention_root"] = value.attention_root;
    json["waiting_root"] = value.waiting_root;
    json["recovery_root"] = value.recovery_root;
    json["summary"] = value.summary;
    json["production_changes"] = value.production_changes;
}

void to_json(Json& json, const ManualSplitResult& value) {
    // This must come first: the plan's form assigns a fresh object, which would wipe any key
    // written before it. The result is one flat object with the plan's keys beside its own.
    to_json(json, value.plan);
    json["operation_id"] = value.operation_id;
    json["recovery_folder"] = value.recovery_folder;
    json["recovery_path"] = value.recovery_path;
    json["created_sets"] = value.created_sets;
    json["created_count"] = value.created_count;
    json["created_skipped"] = value.created_skipped;
    json["skipped_count"] = value.skipped_count;
    json["source_removed"] = value.source_removed;
}

// ---- Planning ---------------------------------------------------------------------------

ManualSplitPlan preview_manual_split(const std::map<std::string, std::string>& settings,
                                     const std::string& source, const Json& dividers_after,
                                     const Json& skipped_pages) {
    const std::string attention = setting_value(settings, "attention_path");
    if (trim(attention).empty() || trim(source).empty()) throw InputError(CHOOSE_ATTENTION_PDF);
    fs::path resolved;
    try {
        // The checks below use the resolved path, so a source given through a link or ".." is
        // judged by the file it really leads to.
        resolved = resolve_path(fs::path(source));
    } catch (const RuntimeFailure&) {  // a link loop names no PDF at all
        throw InputError(CHOOSE_ATTENTION_PDF);
    }
    std::error_code ec;
    // With the error code overload a missing or unreadable path counts as not a regular file
    // instead of throwing, so the caller gets the same message for every unsuitable source. The
    // extension is compared without case, so ".PDF" passes.
    if (!fs::is_regular_file(resolved, ec) || casefold(resolved.extension().string()) != ".pdf" ||
        !is_inside(resolved, fs::path(attention)))
        throw InputError(CHOOSE_ATTENTION_PDF);

    const std::string waiting = setting_value(settings, "scanned_path");
    const std::string recovery = setting_value(settings, "recovery_path");
    if (trim(waiting).empty()) throw InputError("The Waiting folder is not configured.");
    if (trim(recovery).empty()) throw InputError("The recovery folder is not configured.");

    ManualSplitPlan plan;
    plan.source_path = resolved.string();
    // The time is read before the pages are counted and the contents hashed, so a Bundle
    // rewritten meanwhile fails the execution's change check instead of being cut by a
    // page count that is not its own.
    plan.source_modified_at = file_mtime_ns(resolved);
    fault_point("manual_split.count " + resolved.string());
    plan.page_count = pdf_page_count(resolved);
    const int pages = plan.page_count;

    for (std::int64_t divider : page_list(dividers_after, DIVIDERS_NOT_WHOLE)) {
        // A divider stands after its page, so the last page is refused: the end of the Bundle is
        // added below as the final Set's end. With 10 pages, 1 to 9 are accepted.
        if (divider < 1 || divider >= pages) throw InputError(BAD_DIVIDERS);
        plan.dividers_after.push_back(static_cast<int>(divider));
    }
    for (std::int64_t page : page_list(skipped_pages, SKIPPED_NOT_WHOLE)) {
        if (page < 1 || page > pages) throw InputError(BAD_SKIPPED);
        // The narrowing to int cannot lose anything, because the value was just checked to lie
        // between 1 and the int page count.
        plan.skipped_pages.push_back(static_cast<int>(page));
    }
    const std::set<int> skipped(plan.skipped_pages.begin(), plan.skipped_pages.end());

    const std::string name = resolved.filename().string();
    const std::string stem = resolved.stem().string();
    // Each end closes one Set and the next starts a page later. With 10 pages and dividers after 3
    // and 7 the ends are 3, 7, 10 and the Sets are 1-3, 4-7 and 8-10.
    std::vector<int> ends = plan.dividers_after;
    ends.push_back(pages);
    int start = 1;
    for (int end : ends) {
        ManualSplitSet set;
        set.set_number = static_cast<int>(plan.sets.size()) + 1;
        set.start_page = start;
        set.end_page = end;
        // Skipping removes pages from the Set but does not move its borders: Set 4-7 with page 5
        // skipped keeps start 4 and end 7, with pages 4, 6, 7.
        for (int page = start; page <= end; ++page)
            if (!skipped.count(page)) set.pages.push_back(page);
        // A Set without pages would have no PDF to cut, so the whole plan is refused here, before
        // anything is written.
        if (set.pages.empty())
            throw InputError(fmt::format(
                "Set {} contains only skipped pages. Choose a later Set ending or unskip a page.", set.set_number));
        set.page_count = static_cast<int>(set.pages.size());
        set.suggested_filename = numbered_name(stem, "Set", set.set_number, "");
        plan.sets.push_back(std::move(set));
        start = end + 1;
    }

    // Gathers runs of neighbouring skipped pages, which works only because the list is ascending
    // and without repeats. Pages 2, 3, 7 give group 1 with 2-3 and group 2 with 7. Dividers play
    // no part: skipped pages 3 and 4 share a group even with a divider after 3.
    for (int page : plan.skipped_pages) {
        if (plan.skipped_groups.empty() || plan.skipped_groups.back().end_page + 1 != page) {
            SkippedPageGroup group;
            group.group_number = static_cast<int>(plan.skipped_groups.size()) + 1;
            group.start_page = page;
            group.suggested_filename = numbered_name(stem, "Skipped", group.group_number, "");
            plan.skipped_groups.push_back(std::move(group));
        }
        SkippedPageGroup& group = plan.skipped_groups.back();
        // Moving the end along with each page is what lets the next page be recognised as a
        // neighbour.
        group.end_page = page;
        group.pages.push_back(page);
        group.page_count = static_cast<int>(group.pages.size());
    }

    plan.source_checksum = sha256_file(resolved);
    plan.attention_root = attention;
    plan.waiting_root = waiting;
    // Execution adds a folder named after its operation id below this one, so each split has its
    // own recovery folder.
    plan.recovery_root = join_native(fs::path(recovery), MANUAL_SPLITS_FOLDER).string();
    plan.summary = fmt::format("Split {} into {} manually confirmed Sets", name, plan.sets.size());
    if (!plan.skipped_groups.empty())
        plan.summary += fmt::format(" and {} skipped-page Attention PDF(s).", plan.skipped_groups.size());
    else
        plan.summary += ".";
    return plan;
}

// ---- Execution --------------------------------------------------------------------------

namespace {

// A source that has vanished has no stamp and is reported as changed, just like one with a
// different time.
void check_unchanged_time(const ManualSplitPlan& plan) {
    const std::optional<FileStamp> stamp = file_stamp(plan.source_path);
    if (!stamp || stamp->modified_ns != plan.source_modified_at) throw InputError(SOURCE_CHANGED);
}

// The destination for a numbered PDF: the suggested name, or the name with the operation
// id when the suggested one (or, for a Set, its marker) is taken.
fs::path destination(const fs::path& folder, const std::string& suggested, const std::string& stem, const char* kind,
                     int number, const std::string& operation_id, bool with_marker) {
    const fs::path preferred = folder / suggested;
    // For a Set a leftover marker also makes the name taken, even when the PDF beside it is gone,
    // because the new Set needs both paths. Skipped-page PDFs get no marker, so only the PDF
    // itself counts.
    const bool taken = path_exists(preferred) || (with_marker && path_exists(manual_set_marker(preferred)));
    if (!taken) return preferred;
    return folder / numbered_name(stem, kind, number, "_" + operation_id);
}

// Where every Set and skipped-page PDF goes, decided before the first one is placed.
struct SplitTargets {
    // Both lists run parallel to the plan's Sets and skipped groups; place_split pairs them by
    // index, so the order must stay the same.
    std::vector<fs::path> sets;
    std::vector<fs::path> skipped;
};

SplitTargets plan_targets(ArchiveChange& change, const ManualSplitPlan& plan, const std::string& operation_id) {
    const std::string stem = fs::path(plan.source_path).stem().string();
    SplitTargets targets;
    for (const ManualSplitSet& set : plan.sets) {
        targets.sets.push_back(destination(plan.waiting_root, set.suggested_filename, stem, "Set", set.set_number,
                                           operation_id, true));
        // The marker is announced before its Set, the same order in which place_set puts them
        // down.
        change.plan_placement(manual_set_marker(targets.sets.back()));
        change.plan_placement(targets.sets.back());
    }
    for (const SkippedPageGroup& group : plan.skipped_groups) {
        targets.skipped.push_back(destination(plan.attention_root, group.suggested_filename, stem, "Skipped",
                                              group.group_number, operation_id, false));
        change.plan_placement(targets.skipped.back());
    }
    return targets;
}

void keep_split_recovery_copy(ArchiveChange& change, const ManualSplitPlan& plan, const ManualSplitResult& result) {
    change.remove_if_empty_on_undo(result.recovery_folder);
    fault_point("manual_split.recovery_copy " + result.recovery_path);
    // The checksum of the copy is compared with the plan's, which catches a source rewritten after
    // execution hashed it. Nothing has been placed yet at this point.
    if (change.keep_recovery_copy(plan.source_path, result.recovery_path) != plan.source_checksum)
        throw InputError(SOURCE_CONTENTS_CHANGED);
}

fs::path cut_pages(const fs::path& source, const TemporaryFolder& temp, const std::vector<int>& pages,
                   const std::string& name) {
    // Suggested names differ by kind and number within one plan, so the exclusive write does not
    // collide in the shared temporary folder, even when the final target uses the longer fallback
    // name.
    const fs::path path = temp.path() / name;
    fault_point("manual_split.cut " + path.string());
    write_file_exclusive(path, pdf_extract_pages(source, pages));
    return path;
}

// A Set goes to the Waiting folder with its marker first, so a crash never leaves an
// unmarked Set there.
void place_set(ArchiveChange& change, const ManualSplitPlan& plan, const ManualSplitSet& set, const fs::path& cut,
               const fs::path& target, const std::string& operation_id) {
    ManualSetMarkerContent content;
    content.operation_id = operation_id;
    content.original_bundle = fs::path(plan.source_path).filename().string();
    content.set_number = set.set_number;
    content.original_start_page = set.start_page;
    content.original_end_page = set.end_page;
    // The marker records the page list as well as the start and end, since skipped pages make the
    // span alone insufficient to tell what the Set contains.
    content.original_pages = set.pages;
    const fs::path marker = manual_set_marker(target);
    fault_point("manual_split.marker " + marker.string());
    if (!fs::is_directory(plan.waiting_root)) create_directories_durable(plan.waiting_root);
    // The marker is written under an in-progress name and then placed, so its final name does not
    // show up with half-written text.
    const fs::path temporary = in_progress_path(marker);
    change.write_temporary(temporary, manual_set_marker_text(content));
    change.place_temporary(temporary, marker);
    fault_point("manual_split.set " + target.string());
    change.place_copy(cut, target);
}

void place_split(ArchiveChange& change, const ManualSplitPlan& plan, const SplitTargets& targets,
                 ManualSplitResult& result) {
    const fs::path source(plan.source_path);
    // The cut PDFs live in this folder, so it has to outlast both loops.
    TemporaryFolder temp(MANUAL_SPLIT_TEMP_PREFIX);
    for (std::size_t index = 0; index < plan.sets.size(); ++index) {
        const ManualSplitSet& set = plan.sets[index];
        const fs::path cut = cut_pages(source, temp, set.pages, set.suggested_filename);
        place_set(change, plan, set, cut, targets.sets[index], result.operation_id);
        // Noted only after the placement returned, so the list names Sets that are really in
        // place.
        result.created_sets.push_back(targets.sets[index].string());
    }
    for (std::size_t index = 0; index < plan.skipped_groups.size(); ++index) {
        const SkippedPageGroup& group = plan.skipped_groups[index];
        const fs::path cut = cut_pages(source, temp, group.pages, group.suggested_filename);
        fault_point("manual_split.skipped " + targets.skipped[index].string());
        change.place_copy(cut, targets.skipped[index]);
        result.created_skipped.push_back(targets.skipped[index].string());
    }
}

}  // namespace

// The order matters: verify the source, keep the recovery copy, choose targets, place the PDFs,
// remove the source. A failure before the removal leaves the original Bundle where it was.
ManualSplitResult execute_manual_split(const ManualSplitPlan& plan) {
    const fs::path source(plan.source_path);
    check_unchanged_time(plan);
    if (sha256_file(source) != plan.source_checksum) throw InputError(SOURCE_CONTENTS_CHANGED);
    // The stamp is taken after hashing and its time compared again, so a rewrite during the
    // hashing is noticed. The same stamp later decides whether the source may be removed.
    const FileStamp planned = take_file_stamp(source);
    if (planned.modified_ns != plan.source_modified_at) throw InputError(SOURCE_CHANGED);

    ManualSplitResult result;
    result.plan = plan;
    // One id ties the split together: it names the recovery folder, is written into each marker
    // and makes the fallback names for taken targets.
    result.operation_id = local_time_operation_id();
    const fs::path recovery_folder = join_native(fs::path(plan.recovery_root), result.operation_id);
    result.recovery_folder = recovery_folder.string();
    result.recovery_path = (recovery_folder / source.filename()).string();

    ArchiveChange change;
    keep_split_recovery_copy(change, plan, result);
    const SplitTargets targets = plan_targets(change, plan, result.operation_id);
    place_split(change, plan, targets, result);
    // The Bundle must still be the one that was copied and cut.
    change.remove_original(source, planned, InputError(SOURCE_CHANGED), "manual_split.remove_source " + source.string());

    // The Bundle is gone and its Sets, markers and skipped-page PDFs are in place: the split
    // is done and nothing may be rolled back any more. A folder flush that fails can at worst
    // bring the Bundle back after a crash, where it waits to be split again.
    try {
        // The fault point sits inside the try, so an injected failure is swallowed like a real
        // flush failure and the finished split is still reported as done.
        fault_point("manual_split.flush_attention " + source.parent_path().string());
        fsync_directory(source.parent_path());
    } catch (const std::exception&) {
    }
    result.created_count = static_cast<int>(result.created_sets.size());
    result.skipped_count = static_cast<int>(result.created_skipped.size());
    result.source_removed = true;
    return result;
}

}  // namespace ravlo
