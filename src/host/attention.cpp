/*
 * Lists PDFs awaiting a decision, deletes one on request, and files one into the customer archive.
 * Filing has two stages: preview_resolution reads the disk and returns a FilingPlan with paths,
 * sizes, times and checksums, and execute_resolution compares the files with that plan before it
 * writes. Nothing is locked between the stages, so these comparisons are what detects a file
 * changed in the meantime. Execution copies the originals to a recovery folder, places the new
 * files through ArchiveChange, removes the source and finally clears duplicate intake copies.
 * Rejected requests and changed files raise InputError.
 */
#include "host/attention.h"

#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "engine/store/database_accounts.h"
#include "engine/archive/archive_change.h"
#include "engine/store/security.h"
#include "engine/archive/visibility.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/json_text.h"
#include "support/pdf.h"
#include "support/times.h"

namespace ravlo {

namespace fs = std::filesystem;

namespace {

// A path text that can name a file: not empty and without NUL (which the system calls
// would cut short, so that another path than the one checked would be used).
bool usable_path(std::string_view text) { return !text.empty() && text.find('\0') == std::string_view::npos; }

// execute_resolution calls this after the files have moved, when an exception would turn a
// finished filing into an error. A path that cannot be looked up counts as absent.
bool exists_quietly(const fs::path& path) noexcept {
    try {
        return path_exists(path);
    } catch (const std::exception&) {
        return false;
    }
}

// Compares the files themselves and not the path texts, so two spellings of one path, or a link
// and its target, match. An error, such as a missing file, gives false.
bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
}

// The entries of one folder (names only); nullopt when it cannot be listed.
std::optional<std::vector<std::string>> folder_names(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    std::vector<std::string> names;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) names.push_back(it->path().filename().string());
    // A failed increment ends the loop like the normal end does, so this test keeps a partial list
    // from passing as complete.
    if (ec) return std::nullopt;
    return names;
}

// Every PDF file below a folder at any depth; folders behind links are not entered, and
// folders that cannot be listed are skipped.
void collect_pdfs(const fs::path& folder, std::vector<fs::path>& found, int depth = 0) {
    // Bounds the recursion, and with it the stack. The starting folder is depth 0, level 256 is
    // still read, and anything deeper is left out.
    if (depth > 256) return;
    auto names = folder_names(folder);
    if (!names) return;
    // Directory order depends on the file system; sorting makes the result repeatable.
    std::sort(names->begin(), names->end());
    for (const auto& name : *names) {
        const fs::path path = folder / name;
        std::error_code ec;
        // symlink_status looks at the entry itself, so a link to a folder is not taken for a
        // folder and links cannot lead the recursion in circles. A link to a PDF file is still
        // collected, because the test further down follows links.
        const fs::file_status own = fs::symlink_status(path, ec);
        if (ec) continue;
        if (fs::is_directory(own)) {
            collect_pdfs(path, found, depth + 1);
        } else if (has_pdf_extension(name) && is_file_following_links(path)) {
            found.push_back(path);
        }
    }
}

// Waiting sources share the "Follow-Up" wording; Attention alone has its own. source_label makes
// the same split for use within a sentence.
std::string title_label(std::string_view source_area) {
    return source_area == SOURCE_AREA_ATTENTION ? "Attention" : "Follow-Up";
}

std::string unavailable_message(std::string_view source_area) {
    return fmt::format("The {} PDF is unavailable", source_label(source_area));
}

// The last component of a chosen folder text, separators backslash and "/" alike and
// "." components left out; "" for a root (the POSIX root, a drive root such as C: or a
// share root such as \\server\share).
std::string last_component(std::string_view text) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : text) {
        if (c == '/' || c == '\\') {
            if (!part.empty() && part != ".") parts.push_back(part);
            part.clear();
        } else {
            part.push_back(c);
        }
    }
    if (!part.empty() && part != ".") parts.push_back(part);
    if (parts.empty()) return "";
    // The drive or share prefix is no folder name. "C:\" leaves one part, "C:", and "\\nas\share"
    // leaves two, so both give ""; "\\nas\share\Smith" leaves three and gives "Smith".
    const bool drive = parts.front().size() == 2 && parts.front()[1] == ':';
    const bool share = text.starts_with("\\\\");
    if ((drive && parts.size() == 1) || (share && parts.size() <= 2)) return "";
    return parts.back();
}

std::string strip_trailing_separators(std::string_view text) {
    // The loop stops at one character, so the root "/" stays "/" and does not become an empty
    // path.
    std::string out(text);
    while (out.size() > 1 && (out.back() == '/' || out.back() == '\\')) out.pop_back();
    return out;
}

void remove_file(const fs::path& path) {
    // A file that is already gone is an error here too, since unlink then fails. On a link, unlink
    // removes the link and leaves its target.
    if (::unlink(path.c_str()) != 0)
        throw RuntimeFailure(fmt::format("Cannot delete {}: {}", path.string(), std::strerror(errno)));
}

void check_unchanged(const fs::path& path, std::int64_t size, std::optional<std::int64_t> modified_ns,
                     const char* message) {
    // The time is compared to the nanosecond, and a plan without a time matches no file. A missing
    // file and a changed one give the same message, the one the caller passes in.
    std::optional<FileStamp> facts = file_stamp(path);
    if (!facts || !is_file_following_links(path) || facts->size != size || !modified_ns ||
        facts->modified_ns != *modified_ns)
        throw InputError(message);
}

// The same, and the content still has the plan's SHA-256 (when the plan knows it).
void check_content(const fs::path& path, std::int64_t size, std::optional<std::int64_t> modified_ns,
                   const std::string& sha256, const char* message) {
    // The cheap comparison of size and time comes first, so a file that visibly changed is refused
    // without reading its content.
    check_unchanged(path, size, modified_ns, message);
    if (sha256.empty()) return;
    std::string now_sha;
    try {
        now_sha = sha256_file(path);
    } catch (const std::exception&) {
        // Content that can no longer be read is reported as changed, because it cannot be shown to
        // match the plan.
        throw InputError(message);
    }
    if (now_sha != sha256) throw InputError(message);
}

}  // namespace

// ---- JSON forms ------------------------------------------------------------------------

void to_json(Json& json, const FollowUpSource& item) {
    json = Json::object();
    json["path"] = item.path;
    json["filename"] = item.filename;
    json["size_bytes"] = item.size_bytes;
    if (item.sha256) json["sha256"] = *item.sha256;
    json["modified_at"] = item.modified_at;
    json["status"] = item.status;
    json["source_area"] = item.source_area;
    if (item.duplicate_paths) json["duplicate_paths"] = *item.duplicate_paths;
}

void to_json(Json& json, const AttentionItem& item) {
    json = Json::object();
    json["path"] = item.path;
    json["filename"] = item.filename;
    json["size_bytes"] = item.size_bytes;
    json["modified_at"] = item.modified_at;
    json["reason"] = item.reason;
}

void to_json(Json& json, const AttentionDeletion& record) {
    json = Json::object();
    json["path"] = record.path;
    json["filename"] = record.filename;
    json["sha256"] = record.sha256;
    json["size_bytes"] = record.size_bytes;
}

// The two SHA-256 values of the plan are not written to this form. check_content skips its hash
// comparison for a plan in which they are empty, leaving size and time as the test.
void to_json(Json& json, const FilingPlan& plan) {
    json = Json::object();
    json["action"] = plan.action;
    json["source_area"] = plan.source_area;
    json["source_path"] = plan.source_path;
    json["source_size"] = plan.source_size;
    json["source_modified_at"] = plan.source_modified_at;
    json["target_path"] = plan.target_path;
    json["target_size"] = optional_json(plan.target_size);
    json["target_modified_at"] = optional_json(plan.target_modified_at);
    json["recovery_root"] = plan.recovery_root;
    json["production_overwrite"] = plan.production_overwrite;
    json["originals_preserved"] = plan.originals_preserved;
    // An append has no folder, file name or Set move of its own, so these keys are left out
    // instead of being sent empty.
    if (plan.action == ACTION_SUPPLEMENTARY) {
        json["folder_name"] = plan.folder_name;
        json["filename"] = plan.filename;
        json["destination_path"] = plan.destination_path;
        json["move_archived_set"] = plan.move_archived_set;
        json["archived_set_destination"] = plan.archived_set_destination;
    } else {
        json["destination_path"] = plan.destination_path;
    }
    json["page_order"] = optional_json(plan.page_order);
    json["summary"] = plan.summary;
    json["conflict"] = plan.conflict;
    if (plan.duplicate_intake_paths) json["duplicate_intake_paths"] = *plan.duplicate_intake_paths;
}

void to_json(Json& json, const FilingResult& result) {
    // This has to come first: the plan's to_json starts by making `json` a new empty object, which
    // would erase result keys written before it.
    to_json(json, result.plan);
    json["operation_id"] = result.operation_id;
    json["completed_at"] = result.completed_at;
    json["source_checksum"] = result.source_checksum;
    json["target_original_checksum"] = result.target_original_checksum;
    json["recovery_folder"] = result.recovery_folder;
    json["source_backup"] = result.source_backup;
    json["target_backup"] = result.target_backup;
    json["pages_added"] = optional_json(result.pages_added);
    json["source_removed_from_attention"] = result.source_removed_from_attention;
    json["source_removed_from_waiting"] = result.source_removed_from_waiting;
    json["source_removed_from_follow_up_intake"] = result.source_removed_from_follow_up_intake;
    json["destination_exists"] = result.destination_exists;
    json["duplicate_intake_removed"] = result.duplicate_intake_removed;
    json["duplicate_intake_errors"] = result.duplicate_intake_errors;
}

// ---- Helpers ---------------------------------------------------------------------------

bool has_pdf_extension(std::string_view name) {
    // The shortest name accepted is ".pdf" itself. Letter case does not matter and the dot does:
    // "scan.PDF" passes, "scanpdf" does not.
    if (name.size() < 4) return false;
    std::string_view tail = name.substr(name.size() - 4);
    return tail[0] == '.' && equals_ignoring_ascii_case(tail.substr(1), "pdf");
}

bool is_pdf_file(const fs::path& path) {
    // The text is tested before the file system sees it, so a path cut short at a NUL cannot be
    // the one looked up.
    if (!usable_path(path.native())) return false;
    return has_pdf_extension(path.filename().string()) && is_file_following_links(path);
}

std::optional<fs::path> recovery_root(const TextMap& settings, bool for_plan) {
    if (std::string recovery = trimmed_setting(settings, "recovery_path"); !recovery.empty()) return fs::path(recovery);
    // An archive_root that is present but blank ends the search with nullopt. The fallback beside
    // the sorted folder is reached when the key is missing altogether.
    if (settings.find("archive_root") != settings.end()) {
        std::string archive = trimmed_setting(settings, "archive_root");
        if (archive.empty()) return std::nullopt;
        return fs::path(archive) / DEFAULT_RECOVERY_FOLDER;
    }
    if (!for_plan) return std::nullopt;
    // Without the stripping, parent_path of "/nas/Sorted/" would be "/nas/Sorted", which puts the
    // recovery folder inside the archive. Stripped to "/nas/Sorted", the parent is "/nas".
    std::string sorted = strip_trailing_separators(trimmed_setting(settings, "sorted_path"));
    if (sorted.empty()) return std::nullopt;
    fs::path parent = fs::path(sorted).parent_path();
    if (parent.empty()) return std::nullopt;
    return parent / DEFAULT_RECOVERY_FOLDER;
}

std::string clean_name(std::string_view value, std::string_view label, std::size_t limit) {
    // Windows drops dots and blanks at the end of a name, so they are removed here: "Smith Ltd. ."
    // becomes "Smith Ltd". A name of dots alone, such as "..", ends up empty and is refused, so it
    // cannot lead to a parent folder.
    std::string name = trim(value);
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
    if (name.empty()) throw InputError(fmt::format("Enter a {}", label));
    const bool invalid = std::any_of(name.begin(), name.end(), [](char c) {
        // The cast matters where char is signed: the bytes of a letter such as "é" would be
        // negative there, count as below 0x20 and be refused as control characters.
        return INVALID_NAME_CHARACTERS.find(c) != std::string_view::npos || static_cast<unsigned char>(c) < 0x20;
    });
    if (invalid || code_point_length(name) > limit)
        throw InputError(fmt::format("The {} contains invalid Windows filename characters", label));
    return name;
}

std::string source_label(std::string_view source_area) {
    return source_area == SOURCE_AREA_ATTENTION ? "Attention" : "follow-up";
}

// ---- Listings --------------------------------------------------------------------------

fs::path follow_up_intake_path(const TextMap& settings) {
    std::optional<fs::path> root = recovery_root(settings);
    // Callers decide what an unset root means: list_follow_up_sources treats the intake as empty,
    // and preview_resolution lets its source check fail.
    if (!root) throw InputError(RECOVERY_ROOT_UNSET);
    return *root / FOLLOW_UP_INTAKE_FOLDER;
}

std::vector<FollowUpSource> list_follow_up_sources(const TextMap& settings, bool include_waiting) {
    std::vector<FollowUpSource> items;
    if (include_waiting) {
        for (const WaitingEntry& entry : list_waiting(settings)) {
            // Entries in another state are left out. Those taken over get no SHA-256 here, so a
            // waiting file is not matched against intake copies of the same content.
            if (entry.status != WAITING_READY) continue;
            FollowUpSource item;
            item.path = entry.path;
            item.filename = entry.filename;
            item.size_bytes = entry.size_bytes;
            item.modified_at = entry.modified_at.value_or("");
            item.status = entry.status;
            item.source_area = SOURCE_AREA_WAITING;
            items.push_back(std::move(item));
        }
    }

    std::optional<fs::path> intake;
    try {
        // Without a recovery root there is no intake folder to list; the exception is swallowed so
        // that waiting entries still appear.
        intake = follow_up_intake_path(settings);
    } catch (const std::exception&) {
    }
    std::optional<std::vector<std::string>> names;
    if (intake) names = folder_names(*intake);
    if (names) {
        // Shortest name first, so that "Invoice.pdf" holds the copies "Invoice (2).pdf", ...
        struct Named {
            std::size_t length;
            std::string folded;
            std::string name;
        };
        std::vector<Named> ordered;
        // Braces evaluate their values from left to right, so the length and the folded name are
        // read before the name is moved away. Reordering the members of Named would break this.
        for (auto& name : *names) ordered.push_back(Named{code_point_length(name), casefold(name), std::move(name)});
        std::sort(ordered.begin(), ordered.end(), [](const Named& a, const Named& b) {
            if (a.length != b.length) return a.length < b.length;
            if (a.folded != b.folded) return a.folded < b.folded;
            return a.name < b.name;
        });
        // Indexes are kept, not pointers or references, because `items` may move its elements when
        // it grows.
        std::map<std::string, std::size_t> by_checksum;  // SHA-256 -> index in items
        for (const Named& entry : ordered) {
            const fs::path path = *intake / entry.name;
            if (!is_pdf_file(path)) continue;
            FollowUpSource item;
            try {
                // A file can vanish or become unreadable after the folder was listed. It is then
                // skipped, and the rest of the list stays usable.
                FileStamp facts = take_file_stamp(path);
                item.size_bytes = facts.size;
                item.modified_at = iso_utc(from_unix_ns(facts.modified_ns));
                item.sha256 = sha256_file(path);
            } catch (const std::exception&) {
                continue;
            }
            item.path = path.string();
            // The first file with a given content, which has the shortest name, becomes the item;
            // later ones add their path to it. With equal content, "Invoice.pdf" is listed and
            // "Invoice (2).pdf" becomes one of its duplicate paths.
            if (auto known = by_checksum.find(*item.sha256); known != by_checksum.end()) {
                items[known->second].duplicate_paths->push_back(item.path);
                continue;
            }
            item.filename = entry.name;
            item.status = FOLLOW_UP_READY;
            item.source_area = SOURCE_AREA_FOLLOW_UP;
            // Set even when no copy follows, because the branch above dereferences the list of any
            // item found through by_checksum.
            item.duplicate_paths.emplace();
            // Must come before push_back: the present size is the index the item is about to get,
            // and the checksum is read before the item is moved.
            by_checksum.emplace(*item.sha256, items.size());
            items.push_back(std::move(item));
        }
    }

    std::vector<std::pair<std::string, FollowUpSource>> keyed;
    keyed.reserve(items.size());
    // casefold returns its own string and std::move is just a cast, so the key comes from an
    // intact item whatever the order of the arguments.
    for (auto& item : items) keyed.emplace_back(casefold(item.filename), std::move(item));
    // The sort is stable, so of two items with the same name a waiting file stays ahead of an
    // intake file.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<FollowUpSource> sorted;
    sorted.reserve(keyed.size());
    for (auto& [key, item] : keyed) sorted.push_back(std::move(item));
    return sorted;
}

std::vector<AttentionItem> list_attention(const TextMap& settings) {
    const std::string attention = trimmed_setting(settings, "attention_path");
    // A blank setting gives an empty list, not an error, and keeps an empty path away from the
    // folder walk.
    if (attention.empty()) return {};
    std::vector<fs::path> found;
    collect_pdfs(fs::path(attention), found);
    std::vector<std::pair<std::string, AttentionItem>> keyed;
    for (const fs::path& path : found) {
        // A file removed since the walk has no stamp and is left out.
        std::optional<FileStamp> facts = file_stamp(path);
        if (!facts) continue;
        AttentionItem item;
        item.path = path.string();
        item.filename = path.filename().string();
        item.size_bytes = facts->size;
        item.modified_at = iso_utc(from_unix_ns(facts->modified_ns));
        keyed.emplace_back(casefold(item.filename), std::move(item));
    }
    // Files of one name can lie in different sub-folders, so the path decides between them and the
    // order stays the same from call to call.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : a.second.path < b.second.path;
    });
    std::vector<AttentionItem> items;
    items.reserve(keyed.size());
    for (auto& [key, item] : keyed) items.push_back(std::move(item));
    return items;
}

// ---- Deletion --------------------------------------------------------------------------

AttentionDeletion delete_attention(const TextMap& settings, std::string_view source_path,
                                   std::string_view modified_at, std::int64_t size_bytes) {
    const std::string attention = trimmed_setting(settings, "attention_path");
    // A blank setting is refused before the paths are compared: without an Attention folder,
    // nothing can lie inside it.
    if (attention.empty() || !usable_path(source_path)) throw InputError(DELETE_OUTSIDE_ATTENTION);
    const fs::path source{std::string(source_path)};
    if (!is_pdf_file(source) || !is_inside(source, fs::path(attention), true)) throw InputError(DELETE_OUTSIDE_ATTENTION);

    std::optional<FileStamp> facts = file_stamp(source);
    // The caller sends back the time and size it was given. The time is formatted as in
    // list_attention and compared as text, so any difference means the file is not the one the
    // user saw.
    if (!facts || iso_utc(from_unix_ns(facts->modified_ns)) != modified_at || facts->size != size_bytes)
        throw InputError(DELETE_CHANGED);

    AttentionDeletion record;
    record.path = source.string();
    record.filename = source.filename().string();
    // The hash is taken before the removal, as the content is gone afterwards. If the file cannot
    // be read, the exception leaves it in place.
    record.sha256 = sha256_file(source);
    record.size_bytes = facts->size;
    fault_point("attention.delete " + source.string());
    remove_file(source);
    // A removal is a change to the parent folder's entries, so it is the parent that is flushed.
    flush_directory_quietly(source.parent_path());
    return record;
}

// ---- Filing plan -----------------------------------------------------------------------

FilingPlan preview_resolution(const TextMap& settings, std::string_view source_path, std::string_view target_path,
                              std::string_view action, std::string_view folder_name, std::string_view filename,
                              std::string_view page_order, std::string_view source_area) {
    // 1-2. Area, action and page order.
    std::optional<fs::path> area_folder;
    // The area decides which folder the source must lie in. A blank setting leaves area_folder
    // empty, which step 3 reports as an unavailable PDF; an unknown area is refused at once.
    if (source_area == SOURCE_AREA_ATTENTION) {
        if (std::string folder = trimmed_setting(settings, "attention_path"); !folder.empty()) area_folder = folder;
    } else if (source_area == SOURCE_AREA_WAITING) {
        if (std::string folder = trimmed_setting(settings, "scanned_path"); !folder.empty()) area_folder = folder;
    } else if (source_area == SOURCE_AREA_FOLLOW_UP) {
        try {
            area_folder = follow_up_intake_path(settings);
        } catch (const InputError&) {
        }
    } else {
        throw InputError(INVALID_SOURCE_AREA);
    }
    const std::string label = source_label(source_area);
    if (action != ACTION_APPEND && action != ACTION_SUPPLEMENTARY)
        throw InputError(fmt::format("Choose how to file the {} document", label));
    // Checked for both actions, so a supplementary request also needs a valid value, although its
    // plan carries no page order.
    if (page_order != PAGE_ORDER_AFTER && page_order != PAGE_ORDER_BEFORE) throw InputError(INVALID_PAGE_ORDER);
    const bool append = action == ACTION_APPEND;

    // 3. The source.
    const fs::path source{std::string(source_path)};
    std::optional<FileStamp> source_facts;
    // Each failed condition leaves source_facts empty and ends in the same message below. The text
    // is tested first, before the path reaches the file system.
    if (area_folder && usable_path(source_path) && is_pdf_file(source) && is_inside(source, *area_folder, true))
        source_facts = file_stamp(source);
    std::string source_sha256;
    if (source_facts) {
        try {
            // The stamp was taken before the hash. If the file is rewritten while it is being
            // read, its new time differs from the planned one and execution refuses it.
            source_sha256 = sha256_file(source);
        } catch (const std::exception&) {
            source_facts.reset();
        }
    }
    if (!source_facts) throw InputError(unavailable_message(source_area));

    // 4. A selected archive folder: an absolute path given for a supplementary filing.
    const std::string chosen = trim(folder_name);
    // "/nas/Sorted/Smith" selects that folder itself, while "Smith" is a name for a folder beside
    // the Set. An append does not use the folder name.
    const bool selected_folder = !append && is_absolute_archive_path(chosen);

    // 5. The Set.
    const std::string sorted = trimmed_setting(settings, "sorted_path");
    const fs::path target{std::string(target_path)};
    std::optional<FileStamp> target_facts;
    // The Set must be another file than the source. Otherwise an append would join a PDF to
    // itself, and removing the source would then delete the archived file.
    if (!sorted.empty() && usable_path(target_path) && is_pdf_file(target) && is_inside(target, fs::path(sorted), true) &&
        !same_file(target, source))
        target_facts = file_stamp(target);
    std::string target_sha256;
    if (target_facts) {
        try {
            target_sha256 = sha256_file(target);
        } catch (const std::exception&) {
            target_facts.reset();
        }
    }
    // An append needs a Set to extend, and a plain folder name needs one to say where the folder
    // goes. A selected folder says that by itself, so the Set is optional there.
    const bool set_required = append || !selected_folder;
    if (set_required && !target_facts) throw InputError(SET_REQUIRED);

    // 6. The keys of every plan.
    std::optional<fs::path> recovery = recovery_root(settings, true);
    if (!recovery) throw InputError(RECOVERY_ROOT_UNSET);
    FilingPlan plan;
    plan.action = std::string(action);
    plan.source_area = std::string(source_area);
    plan.source_path = std::string(source_path);
    plan.source_size = source_facts->size;
    plan.source_modified_at = source_facts->modified_ns;
    plan.source_sha256 = source_sha256;
    // Without a Set these fields stay unset, and the execution steps read an empty target_path as
    // "no Set".
    if (target_facts) {
        plan.target_path = std::string(target_path);
        plan.target_sha256 = target_sha256;
        plan.target_size = target_facts->size;
        plan.target_modified_at = target_facts->modified_ns;
    }
    plan.recovery_root = recovery->string();

    // 7. Append: the Set is replaced in place.
    if (append) {
        // The destination is the Set's own path, which is why execution leaves out the
        // "destination must be free" test for an append.
        plan.destination_path = plan.target_path;
        plan.page_order = std::string(page_order);
        plan.summary = page_order == PAGE_ORDER_BEFORE
                           ? fmt::format("{} pages first, followed by the existing archived PDF.", title_label(source_area))
                           : fmt::format("Existing archived pages first, followed by the {} PDF.", label);
        plan.conflict = "The archived PDF will be replaced only after verified recovery copies are created.";
        return plan;
    }

    // 8. Supplementary: the folder.
    fs::path folder;
    if (selected_folder) {
        // The name comes from the chosen path itself. A root has no last component and is refused,
        // as it cannot be a customer folder.
        plan.folder_name = last_component(chosen);
        if (plan.folder_name.empty()) throw InputError(FOLDER_NOT_IN_ARCHIVE);
        folder = fs::path(strip_trailing_separators(chosen));
    } else {
        // The folder lies within the Set's own folder: with the Set "/nas/Sorted/Smith/Set.pdf"
        // and the name "Extra" it is "/nas/Sorted/Smith/Extra". set_required holds on this branch,
        // so the target has been checked.
        plan.folder_name = clean_name(folder_name, FOLDER_NAME_LABEL);
        folder = target.parent_path() / plan.folder_name;
    }

    // 9. The file name.
    const std::string source_name = source.filename().string();
    // An empty file name keeps the source's own name, which goes through the same cleaning.
    // "Letter" becomes "Letter.pdf" below, while "Letter.PDF" stays as typed.
    std::string name = clean_name(filename.empty() ? std::string_view(source_name) : filename, FILENAME_LABEL);
    if (!has_pdf_extension(name)) name += ".pdf";

    // 10. The folder stays strictly inside the archive: the sorted root itself is no
    // customer folder, and the archive browser would not show what lands there. (A Windows
    // form such as C:\x names no folder on this platform: it would be taken relative to the
    // working folder.)
    if (sorted.empty() || (selected_folder && !folder.is_absolute()) || !is_inside(folder, fs::path(sorted)))
        throw InputError(FOLDER_OUTSIDE_ARCHIVE);

    // 11. A taken file name is numbered.
    std::vector<std::string> notes;
    fs::path destination = folder / name;
    // Nothing is reserved on disk by the preview. If the chosen name is taken before execution,
    // the check there refuses the plan instead of overwriting the file.
    if (path_exists(destination)) {
        destination = unique_path(destination);
        notes.push_back(fmt::format("Filename already exists; Ravlo will use {} instead.", destination.filename().string()));
    }

    // 12. The Set moves into a folder other than its own.
    fs::path set_destination;
    if (target_facts) {
        // Both paths are resolved before comparing, so another spelling of the Set's present
        // folder does not count as a move.
        plan.move_archived_set = resolve_path(target.parent_path()) != resolve_path(folder);
        set_destination = target;
        if (plan.move_archived_set) {
            set_destination = folder / target.filename();
            if (path_exists(set_destination)) {
                set_destination = unique_path(set_destination);
                notes.push_back(fmt::format("Archived Set filename already exists; Ravlo will use {} instead.",
                                            set_destination.filename().string()));
            }
        }
    }

    // 13. Both PDFs would get one name: the follow-up is numbered afresh.
    if (plan.move_archived_set && set_destination == destination) {
        // Neither file is in the folder yet, so steps 11 and 12 saw no clash. If the source and
        // the moved Set are both "Set.pdf" and the folder is empty, the Set keeps its name and the
        // follow-up becomes "Set (2).pdf".
        const fs::path base(name);
        const std::string stem = base.stem().string();
        const std::string extension = base.extension().string();
        // Numbers 2 to 9999 are tried, after which the preview gives up. A candidate must also
        // differ from the Set's planned path, which a look at the disk would not show as taken.
        for (int number = 2;; ++number) {
            if (number >= 10000)
                throw RuntimeFailure(fmt::format("No safe unused filename is available for {}.", name));
            fs::path candidate = folder / fmt::format("{} ({}){}", stem, number, extension);
            if (candidate != set_destination && !path_exists(candidate)) {
                destination = std::move(candidate);
                break;
            }
        }
        notes.push_back(fmt::format("Both PDFs had the same name; the follow-up will use {}.",
                                    destination.filename().string()));
    }

    // 14. The supplementary keys.
    plan.filename = destination.filename().string();
    plan.destination_path = destination.string();
    // Empty without a Set; for a Set that stays where it is, this is its present path.
    plan.archived_set_destination = target_facts ? set_destination.string() : std::string();
    plan.page_order.reset();
    if (plan.move_archived_set)
        plan.summary = fmt::format("Move the selected archived Set into the chosen folder and store the {} PDF beside it.", label);
    else if (selected_folder)
        plan.summary = fmt::format("Store the {} PDF separately in the selected archive folder.", label);
    else
        plan.summary = fmt::format("Store the {} PDF separately beside the selected archived Set.", label);
    plan.conflict = notes.empty() ? "None" : join(notes, " ");
    return plan;
}

// ---- Filing ----------------------------------------------------------------------------

namespace {

// Step 1: nothing changed since the plan, and no destination appeared.
void check_filing_still_planned(const FilingPlan& plan) {
    // The plan arrives as a plain value, so its action is tested again before anything relies on
    // it.
    if (plan.action != ACTION_APPEND && plan.action != ACTION_SUPPLEMENTARY)
        throw InputError(fmt::format("Choose how to file the {} document", source_label(plan.source_area)));
    const bool append = plan.action == ACTION_APPEND;
    const bool set_moves = !append && plan.move_archived_set;
    if (!usable_path(plan.source_path)) throw InputError(SOURCE_CHANGED);
    check_content(plan.source_path, plan.source_size, plan.source_modified_at, plan.source_sha256, SOURCE_CHANGED);
    if (!plan.target_path.empty()) {
        if (!usable_path(plan.target_path)) throw InputError(SET_CHANGED);
        // No file has the size -1, so a plan that names a Set without its size is refused as
        // changed.
        check_content(plan.target_path, plan.target_size.value_or(-1), plan.target_modified_at, plan.target_sha256,
                      SET_CHANGED);
    }
    // An append and a move both work on the Set, so an empty path must stop them before any folder
    // is made.
    if ((append || set_moves) && plan.target_path.empty()) throw InputError(SET_REQUIRED);
    if (!append) {
        // Catches a file created since the preview. The path text is tested first, so an empty
        // destination is refused in the same way.
        if (!usable_path(plan.destination_path) || path_exists(fs::path(plan.destination_path)))
            throw InputError(DESTINATION_APPEARED);
        if (set_moves && (!usable_path(plan.archived_set_destination) || path_exists(fs::path(plan.archived_set_destination))))
            throw InputError(DESTINATION_APPEARED);
    }
    if (!usable_path(plan.recovery_root)) throw InputError(RECOVERY_ROOT_UNSET);
}

// create_parents is off because the callers make the folder beforehand. Recovery copies leave
// `expected` empty and have their checksum compared with the plan afterwards; supplementary
// placements pass the checksum of the recovery copy, which ties the placed file to the saved one.
PlaceOptions verified_into(fs::path temporary, const char* failure, std::string expected = {}) {
    PlaceOptions options;
    options.create_parents = false;
    options.temp_path = std::move(temporary);
    options.verification_message = failure;
    options.expected_sha256 = std::move(expected);
    return options;
}

// Steps 2-4: the recovery folder with verified copies of the source and of the Set it
// replaces or moves; what was copied must be what the plan saw.
void keep_filing_recovery_copies(ArchiveChange& change, const FilingPlan& plan, bool set_needed, FilingResult& result) {
    const fs::path source(plan.source_path);
    const fs::path target(plan.target_path);
    // The folder is named after the operation id, which gives each filing a recovery folder of its
    // own.
    const fs::path recovery_folder = fs::path(plan.recovery_root) / recovery_folder_name(result.operation_id);
    fault_point("attention.recovery_folder " + recovery_folder.string());
    change.make_recovery_folder(recovery_folder);
    result.recovery_folder = recovery_folder.string();

    // The prefixes keep the two backups apart when the source and the Set have the same file name,
    // since both go into this one folder.
    const fs::path source_backup = recovery_folder / ("source_original_" + source.filename().string());
    result.source_checksum = change.keep_recovery_copy(source, source_backup, verified_into({}, RECOVERY_COPY_FAILED));
    result.source_backup = source_backup.string();
    // At this point only the recovery folder has been written, so stopping here leaves the archive
    // and the source as they were.
    if (!plan.source_sha256.empty() && result.source_checksum != plan.source_sha256) throw InputError(SOURCE_CHANGED);
    // A supplementary filing that leaves the Set in place does not touch it, so no copy is made
    // and the target backup fields stay empty.
    if (!set_needed) return;
    const fs::path target_backup = recovery_folder / ("archive_original_" + target.filename().string());
    result.target_original_checksum =
        change.keep_recovery_copy(target, target_backup, verified_into({}, RECOVERY_COPY_FAILED));
    result.target_backup = target_backup.string();
    if (!plan.target_sha256.empty() && result.target_original_checksum != plan.target_sha256)
        throw InputError(SET_CHANGED);
}

// The source is removed only while it is still what was copied (the commit point).
void remove_filed_source(ArchiveChange& change, const FilingPlan& plan, const FilingResult& result) {
    // Size and time come from the plan and the checksum from the recovery copy. Together they
    // describe the file that was saved, so a newer one under the same path is not removed as if it
    // were that file.
    const FileStamp copied{plan.source_size, plan.source_modified_at, result.source_checksum};
    change.remove_original(plan.source_path, copied, InputError(SOURCE_CHANGED),
                           "attention.remove_source " + plan.source_path);
}

// Step 5, supplementary: the moved Set first, then the new PDF, originals deleted last.
void file_supplementary(ArchiveChange& change, const FilingPlan& plan, FilingResult& result) {
    const fs::path destination(plan.destination_path);
    const fs::path folder = destination.parent_path();
    const bool set_moves = plan.move_archived_set;
    if (set_moves) change.plan_placement(plan.archived_set_destination);
    change.plan_placement(destination);
    fault_point("attention.destination_folder " + folder.string());
    // The placements below do not create parent folders, so the folder has to exist before the
    // first of them.
    create_directories_durable(folder);
    // The Set is copied and its old file kept until the end, so a failure on the way leaves it in
    // two places. Both temporary names lie in the destination folder and carry the operation id;
    // ".archive.tmp" keeps the Set's apart from that of the new PDF.
    if (set_moves)
        change.place_copy(plan.target_path, plan.archived_set_destination,
                          verified_into(folder / ("." + result.operation_id + ".archive.tmp"), SET_MOVE_FAILED,
                                        result.target_original_checksum));
    change.place_copy(plan.source_path, destination,
                      verified_into(folder / ("." + result.operation_id + ".tmp"), SUPPLEMENTARY_COPY_FAILED,
                                    result.source_checksum));
    // Comes after both placements: once the source is gone, its content must already stand in the
    // archive.
    remove_filed_source(change, plan, result);
    if (set_moves) {
        fault_point("attention.remove_old_set " + plan.target_path);
        // If this last removal fails, the call throws although the new PDF and the moved Set are
        // in place; the old Set file then remains as well.
        remove_file(plan.target_path);
    }
}

// Step 6, append: the joined pages replace the Set by one rename.
void file_append(ArchiveChange& change, const FilingPlan& plan, FilingResult& result) {
    const fs::path source(plan.source_path);
    const fs::path target(plan.target_path);
    change.plan_placement(target, true);
    // Both counts are taken before joining and give the expected total: a Set of 12 pages and a
    // source of 3 must make 15, and pages_added becomes 3.
    const int set_pages = pdf_page_count(target);
    const int source_pages = pdf_page_count(source);
    const std::string joined = plan.page_order == PAGE_ORDER_BEFORE ? pdf_append_documents(source, {target})
                                                                     : pdf_append_documents(target, {source});
    // The temporary file lies beside the Set because a rename cannot cross file systems; this
    // allows the finished PDF to take the Set's place in one step.
    const fs::path temporary = target.parent_path() / ("." + result.operation_id + ".pdf");
    fault_point("attention.merge " + temporary.string());
    change.write_temporary(temporary, joined);
    fault_point("attention.merge_verify " + temporary.string());
    // -1 cannot equal a sum of page counts, so a joined file that cannot be read as a PDF fails
    // the same test as one with pages missing.
    int joined_pages = -1;
    try {
        joined_pages = pdf_page_count(temporary);
    } catch (const PdfError&) {
    }
    if (joined_pages != set_pages + source_pages) throw RuntimeFailure(MERGED_PAGES_FAILED);
    // The Set and the source must still be what was copied to the recovery folder.
    check_content(target, plan.target_size.value_or(-1), plan.target_modified_at, result.target_original_checksum,
                  SET_CHANGED);
    // Both checks use the hash of the recovery copy and not the plan's, so the content is compared
    // even if the plan carries no SHA-256.
    check_content(source, plan.source_size, plan.source_modified_at, result.source_checksum, SOURCE_CHANGED);
    fault_point("attention.replace_set " + target.string());
    // The recovery copy of the Set was made and compared earlier, so the old pages are still on
    // hand when the archived file is replaced.
    change.replace_with_temporary(temporary, target, result.target_backup);
    // The Set already holds the new pages here. Were the source removed before the rename, a
    // failure between the two would leave its pages in the recovery folder alone.
    remove_filed_source(change, plan, result);
    result.pages_added = source_pages;
}

// Step 7: duplicate intake copies of the same content; each failure is reported.
void remove_duplicate_intake_copies(const FilingPlan& plan, FilingResult& result) {
    if (!plan.duplicate_intake_paths) return;
    // The intake is derived from the plan's own recovery root and not from the settings, so a
    // setting changed since the preview does not move the boundary tested below.
    const fs::path intake = fs::path(plan.recovery_root) / FOLLOW_UP_INTAKE_FOLDER;
    for (const std::string& duplicate : *plan.duplicate_intake_paths) {
        try {
            if (!usable_path(duplicate)) continue;
            const fs::path path(duplicate);
            // A listed path that has vanished or lies outside the intake is passed over without an
            // error entry.
            if (!is_file_following_links(path) || !is_inside(path, intake)) continue;
            // The content is hashed again just before removal. A file that took the duplicate's
            // place since the preview has another hash and stays.
            if (sha256_file(path) != result.source_checksum) continue;
            fault_point("attention.remove_duplicate " + duplicate);
            remove_file(path);
            result.duplicate_intake_removed.push_back(duplicate);
        } catch (const std::exception& error) {
            // The filing itself is complete by now, so a failure is noted with its path and the
            // loop goes on to the next copy.
            result.duplicate_intake_errors.push_back(duplicate + ": " + error.what());
        }
    }
}

}  // namespace

FilingResult execute_resolution(const FilingPlan& plan) {
    // Runs before the operation id and the recovery folder are made, so a plan that no longer fits
    // leaves nothing behind.
    check_filing_still_planned(plan);
    const bool append = plan.action == ACTION_APPEND;
    FilingResult result;
    result.plan = plan;
    result.operation_id = uuid_operation_id();
    {
        // A failed step undoes nothing that completed: a file may then stand in two places,
        // never in none.
        ArchiveChange change(FailedChange::KeepPlacements);
        // The Set needs a recovery copy if it is replaced or moved. A failure here ends the filing
        // before either branch below starts, so no original is touched without its copy.
        keep_filing_recovery_copies(change, plan, append || plan.move_archived_set, result);
        if (append)
            file_append(change, plan, result);
        else
            file_supplementary(change, plan, result);
    }
    // Runs after the ArchiveChange has gone out of scope, and does not affect the filed documents:
    // its failures end up in the result.
    remove_duplicate_intake_copies(plan, result);

    // Step 8: the result.
    result.completed_at = utc_now_text();
    // The flags are read from the disk and not assumed from the steps. A file that has appeared
    // again under the source path makes all three removal flags false.
    const bool source_gone = !exists_quietly(fs::path(plan.source_path));
    const std::string& area = plan.source_area;
    // A plan without a source area counts as an Attention filing, so at most one of the three
    // flags can be true.
    result.source_removed_from_attention = (area == SOURCE_AREA_ATTENTION || area.empty()) && source_gone;
    result.source_removed_from_waiting = area == SOURCE_AREA_WAITING && source_gone;
    result.source_removed_from_follow_up_intake = area == SOURCE_AREA_FOLLOW_UP && source_gone;
    result.destination_exists = exists_quietly(fs::path(plan.destination_path));
    return result;
}

}  // namespace ravlo
