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
#include "engine/processing/live_processor.h"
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
constexpr const char* SOURCE_CHANGED = "The Attention Bundle changed after preview; preview it again.";
constexpr const char* SOURCE_CONTENTS_CHANGED = "The Attention Bundle contents changed after preview.";

// A list of page numbers from JSON: integers only (no booleans, fractions or texts);
// sorted and each once. Values beyond the int range are kept as out-of-range markers.
std::vector<std::int64_t> page_list(const Json& value, const char* not_whole) {
    std::set<std::int64_t> pages;
    if (value.is_null()) return {};
    if (!value.is_array()) throw InputError(not_whole);
    for (const auto& item : value) {
        if (item.is_number_unsigned()) {
            const auto number = item.get<std::uint64_t>();
            pages.insert(number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                             ? std::numeric_limits<std::int64_t>::max()
                             : static_cast<std::int64_t>(number));
        } else if (item.is_number_integer()) {
            pages.insert(item.get<std::int64_t>());
        } else {
            throw InputError(not_whole);
        }
    }
    return {pages.begin(), pages.end()};
}

std::string numbered_name(const std::string& stem, const char* kind, int number, const std::string& suffix) {
    return fmt::format("{}__{}{:02d}{}.pdf", stem, kind, number, suffix);
}

// A private folder for the cut PDFs, removed with everything in it when it goes.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / (std::string(MANUAL_SPLIT_TEMP_PREFIX) + "XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw RuntimeFailure(fmt::format("Cannot create a temporary folder: {}", std::strerror(errno)));
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Puts a marker in place through a hidden in-progress name, without replacing anything.
void put_marker(const fs::path& marker, const std::string& text) {
    const fs::path temp = in_progress_path(marker);
    try {
        write_file_exclusive(temp, text);
        rename_no_replace(temp, marker);
    } catch (...) {
        std::error_code ec;
        fs::remove(temp, ec);
        throw;
    }
}

}  // namespace

// ---- JSON forms -------------------------------------------------------------------------

void to_json(Json& json, const ManualSplitSet& value) {
    json = Json::object();
    json["set_number"] = value.set_number;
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
        resolved = resolve_path(fs::path(source));
    } catch (const RuntimeFailure&) {  // a link loop names no PDF at all
        throw InputError(CHOOSE_ATTENTION_PDF);
    }
    std::error_code ec;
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
        if (divider < 1 || divider >= pages) throw InputError(BAD_DIVIDERS);
        plan.dividers_after.push_back(static_cast<int>(divider));
    }
    for (std::int64_t page : page_list(skipped_pages, SKIPPED_NOT_WHOLE)) {
        if (page < 1 || page > pages) throw InputError(BAD_SKIPPED);
        plan.skipped_pages.push_back(static_cast<int>(page));
    }
    const std::set<int> skipped(plan.skipped_pages.begin(), plan.skipped_pages.end());

    const std::string name = resolved.filename().string();
    const std::string stem = resolved.stem().string();
    std::vector<int> ends = plan.dividers_after;
    ends.push_back(pages);
    int start = 1;
    for (int end : ends) {
        ManualSplitSet set;
        set.set_number = static_cast<int>(plan.sets.size()) + 1;
        set.start_page = start;
        set.end_page = end;
        for (int page = start; page <= end; ++page)
            if (!skipped.count(page)) set.pages.push_back(page);
        if (set.pages.empty())
            throw InputError(fmt::format(
                "Set {} contains only skipped pages. Choose a later Set ending or unskip a page.", set.set_number));
        set.page_count = static_cast<int>(set.pages.size());
        set.suggested_filename = numbered_name(stem, "Set", set.set_number, "");
        plan.sets.push_back(std::move(set));
        start = end + 1;
    }

    for (int page : plan.skipped_pages) {
        if (plan.skipped_groups.empty() || plan.skipped_groups.back().end_page + 1 != page) {
            SkippedPageGroup group;
            group.group_number = static_cast<int>(plan.skipped_groups.size()) + 1;
            group.start_page = page;
            group.suggested_filename = numbered_name(stem, "Skipped", group.group_number, "");
            plan.skipped_groups.push_back(std::move(group));
        }
        SkippedPageGroup& group = plan.skipped_groups.back();
        group.end_page = page;
        group.pages.push_back(page);
        group.page_count = static_cast<int>(group.pages.size());
    }

    plan.source_checksum = sha256_file(resolved);
    plan.attention_root = attention;
    plan.waiting_root = waiting;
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

std::optional<std::int64_t> modified_at(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    try {
        return file_mtime_ns(path);
    } catch (const RuntimeFailure&) {
        return std::nullopt;
    }
}

void check_unchanged_time(const ManualSplitPlan& plan) {
    if (modified_at(plan.source_path) != plan.source_modified_at) throw InputError(SOURCE_CHANGED);
}

// The destination for a numbered PDF: the suggested name, or the name with the operation
// id when the suggested one (or, for a Set, its marker) is taken.
fs::path destination(const fs::path& folder, const std::string& suggested, const std::string& stem, const char* kind,
                     int number, const std::string& operation_id, bool with_marker) {
    const fs::path preferred = folder / suggested;
    const bool taken = path_exists(preferred) || (with_marker && path_exists(manual_set_marker(preferred)));
    if (!taken) return preferred;
    return folder / numbered_name(stem, kind, number, "_" + operation_id);
}

}  // namespace

ManualSplitResult execute_manual_split(const ManualSplitPlan& plan) {
    const fs::path source(plan.source_path);
    check_unchanged_time(plan);
    if (sha256_file(source) != plan.source_checksum) throw InputError(SOURCE_CONTENTS_CHANGED);

    ManualSplitResult result;
    result.plan = plan;
    result.operation_id = new_operation_id();
    const fs::path recovery_folder = join_native(fs::path(plan.recovery_root), result.operation_id);
    const fs::path recovery_copy = recovery_folder / source.filename();
    result.recovery_folder = recovery_folder.string();
    result.recovery_path = recovery_copy.string();

    const std::string stem = source.stem().string();
    const std::string bundle_name = source.filename().string();
    std::vector<fs::path> written;  // in the order they appeared
    try {
        fault_point("manual_split.recovery_copy " + recovery_copy.string());
        const std::string copied = verified_copy(source, recovery_copy);
        if (copied != plan.source_checksum) throw InputError(SOURCE_CONTENTS_CHANGED);

        TempFolder temp;
        auto cut = [&](const std::vector<int>& pages, const std::string& name) {
            const fs::path path = temp.path() / name;
            fault_point("manual_split.cut " + path.string());
            write_file_exclusive(path, pdf_extract_pages(source, pages));
            return path;
        };

        for (const ManualSplitSet& set : plan.sets) {
            const fs::path cut_pdf = cut(set.pages, set.suggested_filename);
            const fs::path target = destination(plan.waiting_root, set.suggested_filename, stem, "Set",
                                                set.set_number, result.operation_id, true);
            const fs::path marker = manual_set_marker(target);
            ManualSetMarkerContent content;
            content.operation_id = result.operation_id;
            content.original_bundle = bundle_name;
            content.set_number = set.set_number;
            content.original_start_page = set.start_page;
            content.original_end_page = set.end_page;
            content.original_pages = set.pages;
            fault_point("manual_split.marker " + marker.string());
            if (!fs::is_directory(plan.waiting_root)) create_directories_durable(plan.waiting_root);
            put_marker(marker, manual_set_marker_text(content));
            written.push_back(marker);
            fault_point("manual_split.set " + target.string());
            verified_copy(cut_pdf, target);
            written.push_back(target);
            result.created_sets.push_back(target.string());
        }

        for (const SkippedPageGroup& group : plan.skipped_groups) {
            const fs::path cut_pdf = cut(group.pages, group.suggested_filename);
            const fs::path target = destination(plan.attention_root, group.suggested_filename, stem, "Skipped",
                                                group.group_number, result.operation_id, false);
            fault_point("manual_split.skipped " + target.string());
            verified_copy(cut_pdf, target);
            written.push_back(target);
            result.created_skipped.push_back(target.string());
        }

        // The Bundle must still be the one that was copied and cut.
        check_unchanged_time(plan);
        fault_point("manual_split.remove_source " + source.string());
        std::error_code ec;
        if (!fs::remove(source, ec) || ec)
            throw RuntimeFailure(fmt::format("Cannot remove {}: {}", source.string(),
                                             ec ? ec.message() : std::string("no such file")));
    } catch (...) {
        for (auto it = written.rbegin(); it != written.rend(); ++it) {
            std::error_code ec;
            fs::remove(*it, ec);
        }
        std::error_code ec;
        fs::remove(recovery_folder, ec);  // only when it stayed empty
        throw;
    }

    // The Bundle is gone and its Sets, markers and skipped-page PDFs are in place: the split
    // is done and nothing may be rolled back any more. A folder flush that fails can at worst
    // bring the Bundle back after a crash, where it waits to be split again.
    try {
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
