// The POST routes that change the archive or the records about it: folder similarity
// ignores, the follow-up upload, the Attention and follow-up deletions, folder merge and
// undo, quarantine move and restore, the index refresh, follow-up and Attention filing and
// the manual split.
//
// Every execute route follows one pattern: compute the plan again from the request's
// values, check `confirmed` (and the password where asked), take the in-process
// file-operation lock without waiting, take the archive lock file under the route's
// operation name, execute, release the lock file and then the in-process lock on every
// path, do the work that needs no lock (filing record, index rebuild), audit and answer.
// A failure the route answers is 400 with its text and one failed audit event; only the
// 409 busy answers of the manual split and the Attention filing skip the event.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "engine/store/database_accounts.h"
#include "engine/archive/database_index.h"
#include "engine/processing/manual_split.h"
#include "engine/archive/archive_change.h"
#include "engine/archive/operation_lock.h"
#include "engine/store/security.h"
#include "engine/archive/visibility.h"
#include "host/attention.h"
#include "host/folder_merge.h"
#include "host/handler_rules.h"
#include "host/host.h"
#include "host/quarantine.h"
#include "host/routing.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/http_server.h"
#include "support/text.h"
#include "support/times.h"

namespace ravlo {

namespace {

namespace fs = std::filesystem;

// Carried by FileOperationBusy as its message. The client sees it with 409 where run_audited is
// called with conflict_on_busy, otherwise with 400.
constexpr const char* FILE_OPERATION_BUSY = "Another Ravlo file operation is already running";
// Joined to the user name to form the owner text given to ArchiveLockHold. A request without a
// user name leaves the bare prefix.
constexpr const char* LOCK_OWNER_PREFIX = "Ravlo user ";
// Answers three refusals in follow_up_upload: a missing or zero declared length, a declared length
// above MAX_UPLOAD_BODY_BYTES, and a received size that differs from the declared one.
constexpr const char* UPLOAD_TOO_LARGE = "Follow-up PDF must be under 100 MB";
constexpr const char* UPLOAD_NOT_PDF = "Only valid PDF files can be added";
constexpr const char* UPLOAD_BAD_NAME = "The follow-up PDF name is invalid";
constexpr const char* DEFAULT_UPLOAD_NAME = "follow-up.pdf";
// Sent as original_file_handling when an intake copy exists, whether just stored or found from an
// earlier upload. DUPLICATE_HANDLING takes its place when the document is already filed and no
// copy is kept.
constexpr const char* INTAKE_HANDLING = "Remove after verified intake upload";
constexpr const char* DUPLICATE_HANDLING = "Remove after verified duplicate check";

// The in-process file-operation lock was held by another request.
class FileOperationBusy : public RuntimeFailure {
public:
    // A type of its own lets run_audited tell a busy lock from other runtime failures. Code that
    // catches RuntimeFailure catches this one too, so the narrower handler has to come first.
    FileOperationBusy() : RuntimeFailure(FILE_OPERATION_BUSY) {}
};

bool confirmed(const Json& body) { return member_true(body, "confirmed"); }

// Stricter than confirmed(): the member must be the JSON boolean true. A string "true" or the
// number 1 counts as unconfirmed, and so does a missing member. attention_delete uses it.
bool confirmed_exactly(const Json& body) {
    const auto found = body.find("confirmed");
    return found != body.end() && found->is_boolean() && found->get<bool>();
}

// The audit record of one route family.
struct AuditFamily {
    // Category and action name the event. A handler may change its family while its work runs, as
    // the restore routes do with the action once the body is read, and the event carries the
    // values held when it is written.
    std::string category;
    std::string action;
    bool with_workstation = true;
    // The deletion routes start this with an empty source_path and fill it in after reading the
    // body, so their failed events have that member even when the body could not be read.
    Json failure_details = Json::object();  // members added to {error} of a failure
};

// Writes one event for the handler's user. With with_workstation off, the workstation and the
// Windows user are both passed as empty optionals and handler.workstation() is not called.
void write_audit(RavloRequestHandler& handler, const AuditFamily& family, std::string_view result,
                 const Json& details) {
    std::optional<std::string> workstation;
    std::optional<std::string> windows_user;
    if (family.with_workstation) {
        // The pair arrives as workstation first, Windows user second, while audit() below takes
        // the Windows user first. Both are optional strings there, so swapping them would still
        // compile.
        auto [station, user] = handler.workstation();
        workstation = std::move(station);
        windows_user = std::move(user);
    }
    audit(handler.server().database, family.category, family.action, result, handler.username(), windows_user,
          workstation, details);
}

// What a route's work gives back.
struct Outcome {
    // The JSON sent to the client. Unless audit_details is set, it is also what the success event
    // stores, so a member added here ends up in the audit trail as well.
    Json body;
    int status = 200;
    bool audited = true;                 // false: a preview, no success event
    // file_plan sets this to keep a member meant for the client out of the event.
    std::optional<Json> audit_details;   // nullopt: the body
};

// Status 200 with the audited flag off. A preview that throws is still audited as failed, because
// that path in run_audited does not look at the flag.
Outcome preview(Json plan) { return Outcome{std::move(plan), 200, false, std::nullopt}; }
Outcome done(Json result) { return Outcome{std::move(result), 200, true, std::nullopt}; }

// Runs the work and audits its outcome as described at the top of the file.
HttpServerResponse run_audited(RavloRequestHandler& handler, AuditFamily& family,
                               const std::function<Outcome()>& work, bool conflict_on_busy = false) {
    // Reads the family by reference at the moment of failure, so it picks up an action or
    // source_path that the work set before throwing. The details are copied first, which leaves
    // the family itself unchanged.
    const auto failed = [&](const std::exception& error) {
        Json details = family.failure_details;
        details["error"] = error.what();
        write_audit(handler, family, "failed", details);
        return handler.send_error(400, error.what());
    };
    Outcome outcome;
    try {
        // The body is read, the plan made and the change executed inside this call, so an error
        // from any of these steps reaches the handlers below. Exception types not listed there
        // pass through to the caller of the route.
        outcome = work();
    } catch (const FileOperationBusy& error) {
        // Returns before failed() is reached, which is why this answer leaves no event. With the
        // flag off, a busy lock is treated like other failures.
        if (conflict_on_busy) return handler.send_error(409, error.what());
        return failed(error);
    } catch (const InputError& error) {
        return failed(error);
    } catch (const RuntimeFailure& error) {
        return failed(error);
    } catch (const fs::filesystem_error& error) {
        return failed(error);
    }
    // Stands after the try block, so an error while writing the success event is not caught above
    // and turned into a second, failed event for work that has already been done.
    if (outcome.audited) write_audit(handler, family, "success", outcome.audit_details.value_or(outcome.body));
    return handler.send(outcome.status, outcome.body);
}

// Steps 5 to 8 of the execute pattern: both locks around `execute`, the lock file released
// before the in-process lock on every path. A failure to release the lock file after a
// successful execution is the request's failure; after a failed one, the first error wins.
// Whatever must be recorded of the execution is recorded inside `execute`, so it is never
// lost to a failed release.
template <class Execute>
auto under_locks(RavloRequestHandler& handler, const SettingsMap& settings, std::string_view operation,
                 Execute&& execute) -> decltype(execute()) {
    // try_hold gives an empty result instead of waiting when another request has the lock. The
    // hold is declared before the lock file object, and since locals are destroyed in reverse
    // order, the lock file goes first when execute() throws.
    auto hold = try_hold(handler.server().file_operation_lock);
    if (!hold) throw FileOperationBusy();
    ArchiveLockHold lock(settings, operation, LOCK_OWNER_PREFIX + handler.username().value_or(""));
    // The result is stored before the release so that it can be returned afterwards. The callable
    // must therefore return a value; one returning void would not compile here.
    auto result = execute();
    // The explicit call lets a release error reach the caller as an exception. When execute()
    // throws, this line is skipped and its error travels on.
    lock.release();
    return result;
}

SettingsMap settings_of(RavloRequestHandler& handler) { return get_settings(handler.server().database); }

// build_archive_index runs to its end before replace_archive_index is entered, so a build that
// throws leaves the stored index untouched. The merge and undo routes call this after under_locks
// has returned, with neither lock held.
void rebuild_index(RavloRequestHandler& handler, const SettingsMap& settings) {
    replace_archive_index(handler.server().database, build_archive_index(settings));
}

// A path made absolute with links followed; empty when it cannot be resolved.
std::string comparable_path(std::string_view text) {
    // System calls end a path at the first NUL, so a text with one inside could be compared as one
    // path and opened as another. Such a text gets the empty result, which the callers in this
    // namespace treat as matching nothing.
    if (text.empty() || text.find('\0') != std::string_view::npos) return {};
    try {
        return resolve_path(fs::path(std::string(text))).string();
    } catch (const std::exception&) {
        return {};
    }
}

// Whether a requested path (already made comparable) names a listed file. Equal resolved
// paths match. Paths that differ only in letter case match only when both name the same
// file, which is what a case-blind file system gives; on a case-sensitive one "scan.pdf"
// and "Scan.pdf" are two documents and never stand for each other.
bool names_same_file(const std::string& wanted, const std::string& listed_path) {
    // The listed path is resolved here, but `wanted` must already have gone through
    // comparable_path. The callers do that once before their loop and stop if it came back empty.
    const std::string listed = comparable_path(listed_path);
    if (listed.empty()) return false;
    if (listed == wanted) return true;
    // Comes before the file-system check on purpose. Two hard links such as "a.pdf" and "b.pdf"
    // are the same file to fs::equivalent, yet they are separate entries and must not match.
    if (casefold(listed) != casefold(wanted)) return false;
    std::error_code error;
    // Reached only by paths that differ in letter case, such as "/in/scan.pdf" and "/in/Scan.pdf".
    // The error_code form does not throw; if a file has vanished or cannot be examined, the answer
    // is no match.
    const bool same = fs::equivalent(fs::path(wanted), fs::path(listed), error);
    return !error && same;
}

// ---- Follow-up sources -----------------------------------------------------------------

std::optional<FollowUpSource> intake_item(const SettingsMap& settings, std::string_view source_path) {
    // The requested path is used only to pick an entry from a fresh listing. follow_up_delete then
    // removes the paths of that entry, not the text from the request, so a path outside the
    // listing removes nothing.
    const std::string wanted = comparable_path(source_path);
    if (wanted.empty()) return std::nullopt;
    for (FollowUpSource& item : list_follow_up_sources(settings)) {
        // Entries from other source areas are passed over even when the path matches. The loop
        // variable is a reference into a temporary list, so std::move takes the entry out instead
        // of copying it.
        if (item.source_area == SOURCE_AREA_FOLLOW_UP && names_same_file(wanted, item.path)) return std::move(item);
    }
    return std::nullopt;
}

// Finds the entry that may be filed now: listed, in the ready state and not yet filed. No match
// gives nullopt, which follow_up_plan turns into a refusal.
std::optional<FollowUpSource> ready_follow_up_source(RavloRequestHandler& handler, const SettingsMap& settings,
                                                     std::string_view source_path) {
    const std::string wanted = comparable_path(source_path);
    if (wanted.empty()) return std::nullopt;
    const auto filed = completed_follow_up_checksums(handler.server().database);
    for (FollowUpSource& item : list_follow_up_sources(settings, true)) {
        // A document whose checksum has a completed filing is skipped, so the same content cannot
        // be chosen again under another name. An entry without a checksum passes this test and is
        // judged by its status.
        if (item.sha256 && filed.count(*item.sha256)) continue;
        if (item.status != FOLLOW_UP_READY) continue;
        if (names_same_file(wanted, item.path)) return std::move(item);
    }
    return std::nullopt;
}

// ---- Filing ----------------------------------------------------------------------------

struct FilingValues {
    // The order of these six strings matters: filing_values fills them by position, and as they
    // share one type, a swap would compile and send values to the wrong member.
    std::string source_path, target_path, action, folder_name, filename, page_order;
};

FilingValues filing_values(const Json& body) {
    FilingValues values{member_text(body, "source_path"), member_text(body, "target_path"), member_text(body, "action"),
                        member_text(body, "folder_name"), member_text(body, "filename"),    member_text(body, "page_order")};
    // The default applies only when the member is absent. A page_order that is present but empty
    // is passed on to preview_resolution as it came.
    if (body.find("page_order") == body.end()) values.page_order = PAGE_ORDER_AFTER;
    return values;
}

// Used by both the preview and the filing route, so filing repeats the search and the planning on
// the current state of the disk and the database. The client sends back its choices, not the plan.
FilingPlan follow_up_plan(RavloRequestHandler& handler, const SettingsMap& settings, const FilingValues& values) {
    const auto source = ready_follow_up_source(handler, settings, values.source_path);
    if (!source) throw InputError("Choose a ready follow-up PDF");
    // An entry that names no area is planned as one from Waiting.
    const std::string area = source->source_area.empty() ? SOURCE_AREA_WAITING : source->source_area;
    FilingPlan plan = preview_resolution(settings, values.source_path, values.target_path, values.action,
                                         values.folder_name, values.filename, values.page_order, area);
    // preview_resolution is not told about further copies of the same document, so they are put on
    // the plan here. file_plan later passes this plan on to execute_resolution.
    plan.duplicate_intake_paths = source->duplicate_paths.value_or(std::vector<std::string>{});
    return plan;
}

// Needs no search like the one in follow_up_plan: the source area is fixed, and the requested path
// goes straight to preview_resolution.
FilingPlan attention_plan(const SettingsMap& settings, const FilingValues& values) {
    return preview_resolution(settings, values.source_path, values.target_path, values.action, values.folder_name,
                              values.filename, values.page_order, SOURCE_AREA_ATTENTION);
}

// Executes a filing plan and records it, both under the locks.
Outcome file_plan(RavloRequestHandler& handler, const SettingsMap& settings, const FilingPlan& plan,
                  std::string_view operation) {
    // The argument is evaluated first, so the files are changed before the filing is recorded.
    // Both happen inside the callable, which keeps the record in place even if releasing the lock
    // file then fails.
    Json record = under_locks(handler, settings, operation, [&] {
        return record_attention_resolution(handler.server().database, handler.username().value_or(""),
                                           Json(execute_resolution(plan)));
    });
    // The reply is a copy because the audit event should hold the bare record.
    // archive_refresh_required is a hint for the client and would not belong in the history.
    Json reply = record;
    reply["archive_refresh_required"] = true;
    return Outcome{std::move(reply), 200, true, std::move(record)};
}

AuditFamily follow_up_filing_family() { return {"follow_up", "File Follow-up Document", true, Json::object()}; }
// Unlike the follow-up family above, this one turns the workstation details off, so its events
// carry the user name alone.
AuditFamily attention_filing_family() { return {"attention", "Resolve Attention Document", false, Json::object()}; }

HttpServerResponse follow_up_preview(RavloRequestHandler& handler) {
    AuditFamily family = follow_up_filing_family();
    return run_audited(handler, family, [&] {
        const Json& body = handler.json_body_or_invalid();
        const SettingsMap settings = settings_of(handler);
        return preview(Json(follow_up_plan(handler, settings, filing_values(body))));
    });
}

HttpServerResponse follow_up_file(RavloRequestHandler& handler) {
    AuditFamily family = follow_up_filing_family();
    return run_audited(handler, family, [&] {
        const Json& body = handler.json_body_or_invalid();
        const SettingsMap settings = settings_of(handler);
        // The plan is made before the confirmation is checked, so a request that is both
        // impossible and unconfirmed is refused for the reason found while planning. Nothing is
        // locked until both have passed.
        const FilingPlan plan = follow_up_plan(handler, settings, filing_values(body));
        if (!confirmed(body)) throw InputError("Confirm the displayed follow-up filing plan first");
        return file_plan(handler, settings, plan, "File Follow-up Document");
    });
}

HttpServerResponse attention_preview(RavloRequestHandler& handler) {
    AuditFamily family = attention_filing_family();
    return run_audited(handler, family, [&] {
        const Json& body = handler.json_body_or_invalid();
        return preview(Json(attention_plan(settings_of(handler), filing_values(body))));
    });
}

HttpServerResponse attention_resolve(RavloRequestHandler& handler) {
    AuditFamily family = attention_filing_family();
    return run_audited(
        handler, family,
        [&] {
            const Json& body = handler.json_body_or_invalid();
            const SettingsMap settings = settings_of(handler);
            const FilingPlan plan = attention_plan(settings, filing_values(body));
            if (!confirmed(body)) throw InputError("Confirm the displayed filing plan first");
            return file_plan(handler, settings, plan, "Resolve Attention Document");
        },
        true);
}

// ---- Deletions -------------------------------------------------------------------------

HttpServerResponse attention_delete(RavloRequestHandler& handler) {
    AuditFamily family{"attention", "Delete Attention PDF", true, Json{{"source_path", ""}}};
    return run_audited(handler, family, [&] {
        const Json& body = handler.json_body_or_invalid();
        const std::string source_path = member_text(body, "source_path");
        // Set before the checks that follow, so a refusal for missing confirmation already names
        // the file in its event.
        family.failure_details["source_path"] = source_path;
        const std::string modified_at = member_text(body, "modified_at");
        // Stays 0 when size_bytes is absent or is not a whole number. The value goes to
        // delete_attention as it is, without a refusal at this point.
        std::int64_t size_bytes = 0;
        if (const auto found = body.find("size_bytes"); found != body.end()) {
            size_bytes = whole_number(*found).value_or(0);
        }
        if (!confirmed_exactly(body)) throw InputError("Confirm deletion of the selected Attention PDF");
        const SettingsMap settings = settings_of(handler);
        // This route makes no plan. The path, modification time and size that the client sent are
        // handed to delete_attention instead.
        const AttentionDeletion deletion = under_locks(handler, settings, "Delete Attention PDF", [&] {
            return delete_attention(settings, source_path, modified_at, size_bytes);
        });
        return done(Json(deletion));
    });
}

void delete_intake_file(const std::string& path) {
    std::error_code error;
    // fs::remove returns false without an error when there is nothing at the path, so both results
    // are tested. A file already gone is a failure here, for example "Could not delete /in/a.pdf:
    // the file is missing".
    if (!fs::remove(fs::path(path), error) || error) {
        const std::string reason = error ? error.message() : "the file is missing";
        throw RuntimeFailure("Could not delete " + path + ": " + reason);
    }
}

HttpServerResponse follow_up_delete(RavloRequestHandler& handler) {
    AuditFamily family{"follow_up", "Delete Loaded Follow-up Document", true, Json{{"source_path", ""}}};
    return run_audited(handler, family, [&] {
        const Json& body = handler.json_body_or_invalid();
        const std::string source_path = member_text(body, "source_path");
        family.failure_details["source_path"] = source_path;
        if (!confirmed(body)) throw InputError("Confirm deletion of the loaded follow-up document");
        const SettingsMap settings = settings_of(handler);
        // From finding the item to removing it, no upload checks for intake duplicates.
        std::lock_guard intake_guard(handler.server().follow_up_intake_lock);
        const auto item = intake_item(settings, source_path);
        if (!item) throw InputError("Choose a loaded follow-up document");
        const std::vector<std::string> deleted = under_locks(handler, settings, "Delete Loaded Follow-up Document", [&] {
            // Collects the paths in the order of removal, the chosen item first and then its
            // duplicates. The first removal that fails throws and ends the loop.
            std::vector<std::string> paths;
            fault_point("follow_up_delete.remove " + item->path);
            delete_intake_file(item->path);
            paths.push_back(item->path);
            // The further copies hold the same document, so removing only the chosen one would
            // leave it loaded under another name. No recorded duplicates means an empty list and
            // no passes.
            for (const std::string& duplicate : item->duplicate_paths.value_or(std::vector<std::string>{})) {
                delete_intake_file(duplicate);
                paths.push_back(duplicate);
            }
            flush_directory_quietly(fs::path(item->path).parent_path());
            return paths;
        });
        Json reply = Json::object();
        // This object is both the reply and the success event, so the audit trail lists the
        // deleted paths. sha256 is null when the listing had no checksum for the item.
        reply["path"] = item->path;
        reply["filename"] = item->filename;
        reply["sha256"] = item->sha256 ? Json(*item->sha256) : Json(nullptr);
        reply["deleted_paths"] = deleted;
        return done(std::move(reply));
    });
}

// ---- Folder merge and undo -------------------------------------------------------------

MergePlan merge_plan(const Json& body, const SettingsMap& settings) {
    // The member must be present and an object, but it may be empty, which is how a merge with no
    // decisions yet is previewed. Keys that become equal after sanitize_utf8 share one entry, and
    // the later value wins.
    std::map<std::string, std::string> decisions;
    const auto found = body.find("decisions");
    if (found == body.end() || !found->is_object()) throw InputError("Conflict decisions are invalid");
    for (const auto& [key, value] : found->items()) decisions[sanitize_utf8(key)] = sanitize_utf8(as_text(value));
    return preview_folder_merge(settings, fs::path(member_text(body, "source_path")),
                                fs::path(member_text(body, "destination_path")), decisions);
}

AuditFamily merge_family() { return {"merge", "Merge Customer Folders", true, Json::object()}; }
AuditFamily undo_family() { return {"merge", "Undo Customer Folder Merge", true, Json::object()}; }

HttpServerResponse merge_preview(RavloRequestHandler& handler) {
    AuditFamily family = merge_family();
    return run_audited(handler, family, [&] {
        const Json& body = handler.json_body_or_invalid();
        return preview(Json(merge_plan(body, settings_of(handler))));
    });
}

HttpServerResponse merge_execute(RavloRequestHandler& handler) {
    AuditFamily family = merge_family();
    return run_audited(handler, family, [&] {
        const Json& body = handler.json_body_or_invalid();
        const SettingsMap settings = settings_of(handler);
        const MergePlan plan = merge_plan(body, settings);
        if (!confirmed(body)) throw InputError("Confirm the displayed merge plan first");
        // Open conflicts are allowed in a preview, where the user still has to see and decide
        // them. Execution stops here while the count is not zero, before any lock is taken.
        if (plan.unresolved_count != 0) throw InputError("Resolve every file conflict before merging");
        Json result = under_locks(handler, settings, "Merge Customer Folders", [&] { return execute_folder_merge(plan); });
        // Runs after under_locks has returned, so reading the archive for the index does not keep
        // other file operations out.
        rebuild_index(handler, settings);
        return done(std::move(result));
    });
}

HttpServerResponse undo_preview(RavloRequestHandler& handler) {
    AuditFamily family = undo_family();
    return run_audited(handler, family, [&] {
        const Json& body = handler.json_body_or_invalid();
        return preview(Json(preview_undo_folder_merge(settings_of(handler), fs::path(member_text(body, "manifest_path")))));
    });
}

HttpServerResponse undo_execute(RavloRequestHandler& handler) {
    AuditFamily family = undo_family();
    return run_audited(handler, family, [&] {
        const Json& body = handler.json_body_or_invalid();
        const SettingsMap settings = settings_of(handler);
        const UndoPlan plan = preview_undo_folder_merge(settings, fs::path(member_text(body, "manifest_path")));
        if (!confirmed(body)) throw InputError("Confirm the displayed merge undo plan first");
        // A preview may show a merge that cannot be undone. This check keeps such a plan from
        // being executed, even when the request confirms it.
        if (!plan.can_undo) throw InputError("This merge cannot be safely undone");
        Json result =
            under_locks(handler, settings, "Undo Customer Folder Merge", [&] { return execute_undo_folder_merge(plan); });
        rebuild_index(handler, settings);
        return done(std::move(result));
    });
}

// ---- Quarantine ------------------------------------------------------------------------

constexpr const char* QUARANTINE_MOVE_ACTION = "Move Waiting Bundle to Quarantine";

std::string restore_action_name(std::string_view action) {
    // Every value other than "restore_original" gets the second name, including empty and unknown
    // ones. The value itself is not judged here; it goes unchanged to preview_restore.
    return action == "restore_original" ? "Restore Quarantined PDF" : "Return Quarantined PDF to Waiting";
}

// Shared by the two quarantine routes that change files; their previews ask for no password.
// Confirmation is tested first, so an unconfirmed request does not reach the password check. A
// missing user name is checked as an empty one.
void check_confirmed_password(RavloRequestHandler& handler, const Json& body) {
    if (!confirmed(body)) throw InputError("Confirm the displayed operation plan first");
    if (!verify_user_password(handler.server().database, handler.username().value_or(""), member_text(body, "password")))
        throw InputError("Password incorrect");
}

HttpServerResponse quarantine_preview_move(RavloRequestHandler& handler) {
    AuditFamily family{"quarantine", QUARANTINE_MOVE_ACTION, true, Json::object()};
    return run_audited(handler, family, [&] {
        const Json& body = handler.json_body_or_invalid();
        return preview(Json(preview_move_to_quarantine(settings_of(handler), member_text(body, "source_path"),
                                                       member_text(body, "reason"))));
    });
}

HttpServerResponse quarantine_move(RavloRequestHandler& handler) {
    AuditFamily family{"quarantine", QUARANTINE_MOVE_ACTION, true, Json::object()};
    return run_audited(handler, family, [&] {
        const Json& body = handler.json_body_or_invalid();
        const SettingsMap settings = settings_of(handler);
        const QuarantineMovePlan plan =
            preview_move_to_quarantine(settings, member_text(body, "source_path"), member_text(body, "reason"));
        // Comes after the plan and before the locks, so a wrong password does not occupy the
        // file-operation lock while it is being verified.
        check_confirmed_password(handler, body);
        // User name and workstation are copied into locals that outlive the locked call, because
        // execute_move_to_quarantine takes them as string views.
        const std::string username = handler.username().value_or("");
        const std::string workstation = handler.workstation().first;
        const QuarantineMoveResult result = under_locks(handler, settings, QUARANTINE_MOVE_ACTION, [&] {
            return execute_move_to_quarantine(plan, username, workstation);
        });
        return done(Json(result));
    });
}

// The body is read before the family's action is known; an unreadable body is audited
// under the "Return" action, as any value that is not "restore_original".
HttpServerResponse quarantine_preview_restore(RavloRequestHandler& handler) {
    AuditFamily family{"quarantine", restore_action_name(""), true, Json::object()};
    return run_audited(handler, family, [&] {
        const Json& body = handler.json_body_or_invalid();
        const std::string action = member_text(body, "action");
        // Set before preview_restore is called, so a refused restore is audited under the action
        // that was asked for.
        family.action = restore_action_name(action);
        return preview(Json(preview_restore(settings_of(handler), member_text(body, "source_path"), action)));
    });
}

HttpServerResponse quarantine_restore(RavloRequestHandler& handler) {
    AuditFamily family{"quarantine", restore_action_name(""), true, Json::object()};
    return run_audited(handler, family, [&] {
        const Json& body = handler.json_body_or_invalid();
        const std::string action = member_text(body, "action");
        family.action = restore_action_name(action);
        const SettingsMap settings = settings_of(handler);
        const RestorePlan plan = preview_restore(settings, member_text(body, "source_path"), action);
        check_confirmed_password(handler, body);
        const RestoreResult result =
            under_locks(handler, settings, family.action, [&] { return execute_restore(plan); });
        return done(Json(result));
    });
}

// ---- Index refresh ---------------------------------------------------------------------

HttpServerResponse archive_refresh(RavloRequestHandler& handler) {
    AuditFamily family{"archive", "Refresh read-only archive index", false, Json::object()};
    const SettingsMap settings = settings_of(handler);
    std::vector<ArchiveRecord> records;
    try {
        // Built outside run_audited because a runtime failure here means the archive could not be
        // read, which is answered with 503 instead of 400. The stored index has not been touched
        // at that point.
        records = build_archive_index(settings);
    } catch (const RuntimeFailure& error) {
        write_audit(handler, family, "failed", Json{{"error", error.what()}});
        return handler.send_error(503, error.what());
    }
    return run_audited(handler, family, [&] {
        // From here on the usual rules of run_audited apply, so a failed replacement gives 400.
        // The records are already complete, and this step takes no file-operation lock.
        replace_archive_index(handler.server().database, records);
        Json reply = Json::object();
        // The size of the new index goes to the client and into the event; the records themselves
        // go to neither.
        reply["item_count"] = records.size();
        return done(std::move(reply));
    });
}

// ---- Manual split ----------------------------------------------------------------------

ManualSplitPlan split_plan(const Json& body, const SettingsMap& settings) {
    // Checks only that both members are present and are arrays; an empty array is accepted. The
    // elements are handed on unconverted for preview_manual_split to judge.
    const auto dividers = body.find("dividers_after");
    if (dividers == body.end() || !dividers->is_array()) throw InputError("Choose valid Set dividers.");
    const auto skipped = body.find("skipped_pages");
    if (skipped == body.end() || !skipped->is_array()) throw InputError("Choose valid skipped pages.");
    return preview_manual_split(settings, member_text(body, "source_path"), *dividers, *skipped);
}

AuditFamily split_family() { return {"attention", "Manually Split Bundle into Sets", false, Json::object()}; }

HttpServerResponse split_preview(RavloRequestHandler& handler) {
    AuditFamily family = split_family();
    return run_audited(handler, family, [&] {
        const Json& body = handler.json_body_or_invalid();
        return preview(Json(split_plan(body, settings_of(handler))));
    });
}

HttpServerResponse split_complete(RavloRequestHandler& handler) {
    AuditFamily family = split_family();
    return run_audited(
        handler, family,
        [&] {
            const Json& body = handler.json_body_or_invalid();
            const SettingsMap settings = settings_of(handler);
            const ManualSplitPlan plan = split_plan(body, settings);
            if (!confirmed(body)) throw InputError("Preview the current manual split first.");
            // The lock file gets the operation name "Split Attention Bundle", while the audit
            // event uses the family's longer action text. The two are separate and need not match.
            const ManualSplitResult result =
                under_locks(handler, settings, "Split Attention Bundle", [&] { return execute_manual_split(plan); });
            return done(Json(result));
        },
        true);
}

// ---- Similarity ignores ----------------------------------------------------------------

HttpServerResponse ignore_similarities(RavloRequestHandler& handler) {
    // Handles its own errors instead of using run_audited: a refusal is answered with 400 and
    // writes no event. It takes no file-operation lock, as it stores choices in the database and
    // does not move folders.
    try {
        const Json& body = handler.json_body_or_invalid();
        const auto pairs = body.find("pairs");
        if (pairs == body.end() || !pairs->is_array() || pairs->empty())
            throw InputError("Tick at least one folder similarity to ignore");
        const SettingsMap settings = settings_of(handler);
        // The inventory's folders; their suggestions play no part here.
        std::map<std::string, std::string> names;  // case-folded name to name
        // The folders found now under "sorted_path" decide what may be chosen. If two names differ
        // only in letter case, such as "Alpha" and "ALPHA", emplace keeps the one listed first.
        for (const std::string& name : plain_customer_folders(setting_value(settings, "sorted_path")))
            names.emplace(casefold(name), name);
        std::vector<FolderPair> valid;
        Json stored = Json::array();
        // The whole selection is checked before anything is stored, so one bad pair refuses the
        // request and leaves no part of it applied.
        for (const Json& element : *pairs) {
            if (!element.is_object()) throw InputError("A folder similarity selection is invalid");
            const auto a = names.find(casefold(member_text(element, "folder_a")));
            const auto b = names.find(casefold(member_text(element, "folder_b")));
            // Covers a folder that has gone since the page was shown, and a pair that names one
            // folder twice. Comparing the case-folded keys also catches "Alpha" with "alpha".
            if (a == names.end() || b == names.end() || a->first == b->first)
                throw InputError("A selected folder similarity is no longer available");
            // Takes the spelling found on disk, not the one in the request, so the stored pair
            // does not depend on how the client wrote the letters.
            valid.push_back(FolderPair{a->second, b->second});
            stored.push_back(Json{{"folder_a", a->second}, {"folder_b", b->second}});
        }
        const Database& database = handler.server().database;
        const int applied = ignore_folder_similarities(database, valid, handler.username().value_or(""));
        AuditFamily family{"merge", "Ignore Folder Similarity", true, Json::object()};
        write_audit(handler, family, "success", Json{{"pairs", stored}, {"applied", applied}});
        // Made after the ignores are stored and with the ignores read afresh, so the list in the
        // reply already reflects this request.
        Json reply = list_customer_folders(settings, folder_similarity_ignores(database),
                                           &handler.server().folder_suggestions);
        reply["applied"] = applied;
        return handler.send(200, reply);
    } catch (const InputError& error) {
        return handler.send_error(400, error.what());
    } catch (const RuntimeFailure& error) {
        return handler.send_error(400, error.what());
    }
}

// ---- Follow-up upload ------------------------------------------------------------------

// The stored name of an upload: the header percent-decoded, its last path component (either
// separator), ".pdf" appended unless present in any letter case.
std::string upload_filename(const HttpServerRequest& request) {
    const std::string header = request.header("x-ravlo-filename");
    // Decoding comes before the path is cut, so an encoded separator is seen as one: "a%2Fb.pdf"
    // becomes "a/b.pdf" and then "b.pdf". Cutting first would let the separator into the stored
    // name.
    std::string name = header.empty() ? DEFAULT_UPLOAD_NAME : sanitize_utf8(percent_decode(header));
    if (const auto separator = name.find_last_of("/\\"); separator != std::string::npos) name.erase(0, separator + 1);
    // A header that ends in a separator leaves an empty name and is refused here. The cast
    // matters: where char is signed, the bytes of non-ASCII UTF-8 letters are negative and would
    // otherwise count as control characters.
    if (name.empty() || name == "." || name == ".." ||
        std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
        throw InputError(UPLOAD_BAD_NAME);
    // "scan" becomes "scan.pdf", while "SCAN.PDF" stays as it is. free_intake_target relies on
    // this four-character ending.
    if (!has_pdf_extension(name)) name += ".pdf";
    return name;
}

fs::path free_intake_target(const fs::path& folder, const std::string& filename) {
    fs::path target = folder / filename;
    // Drops the last four characters, so the name must end in ".pdf" in some letter case.
    // upload_filename guarantees that for the one path that leads here.
    const std::string stem = filename.substr(0, filename.size() - 4);
    // With "scan.pdf" taken, the next names tried are "scan (2).pdf" and "scan (3).pdf", up to
    // 9999. The result was free only when it was looked at, which is why keep_intake_copy has to
    // allow for a clash.
    for (int number = 2; path_exists(target); ++number) {
        if (number >= 10000) throw RuntimeFailure("No safe unused filename is available for " + filename + ".");
        target = folder / (stem + " (" + std::to_string(number) + ").pdf");
    }
    return target;
}

// Moves the received upload to the first free name, without replacing anything; a name
// taken meanwhile moves on to the next free number.
fs::path keep_intake_copy(NewFileWriter& upload, const fs::path& folder, const std::string& filename) {
    for (int attempt = 0;; ++attempt) {
        const fs::path target = free_intake_target(folder, filename);
        try {
            upload.keep_as(target);
            return target;
        } catch (const RuntimeFailure&) {
            // Another try makes sense only if the name was taken meanwhile and the temporary file
            // is still there. Otherwise the failure has another cause and is passed on. Counting
            // from 0, this allows four tries.
            if (attempt >= 3 || !path_exists(target) || !path_exists(upload.path())) throw;
        }
    }
}

// Receives the file, then takes one of three ways: already filed, already in the intake folder, or
// new. Only the last keeps the upload. Refusals are answered with 400 and are not audited here.
HttpServerResponse follow_up_upload(RavloRequestHandler& handler) {
    const HttpServerRequest& request = handler.request();
    Json reply = Json::object();
    std::string action;
    int status = 200;
    try {
        // Checked before any of the body is received. A request that declares no length counts as
        // 0 and is refused.
        const std::uint64_t length = request.content_length.value_or(0);
        if (length < 1 || length > MAX_UPLOAD_BODY_BYTES) throw InputError(UPLOAD_TOO_LARGE);
        const SettingsMap settings = settings_of(handler);
        const fs::path folder = follow_up_intake_path(settings);

        // The body streams into a hidden temporary in the intake folder (removed on every
        // path out unless it becomes the intake copy); it is never held whole in memory.
        std::unique_ptr<NewFileWriter> upload;
        // The inner try gives a full upload queue its own 503 answer, apart from the 400 answers
        // of the outer handlers.
        try {
            upload = handler.receive_pdf_upload(
                [&] {
                    // Runs when receive_pdf_upload calls for a path, so the folder is created at
                    // that time. The 16 random bytes give 32 hex digits, which keeps simultaneous
                    // uploads from sharing a temporary name.
                    create_directories_durable(folder);
                    return folder / ("." + to_hex(random_bytes(16)) + ".follow-up.tmp");
                },
                "The follow-up PDF could not be stored");
        } catch (const UploadsBusy& busy) {
            return handler.send_error(503, busy.what());
        }
        // An empty pointer is how receive_pdf_upload reports content that is not a PDF. It has to
        // be tested before the size and checksum are read through the pointer.
        if (!upload) throw InputError(UPLOAD_NOT_PDF);
        if (upload->size() != length) throw InputError(UPLOAD_TOO_LARGE);
        const std::string filename = upload_filename(request);
        const std::string checksum = upload->sha256();

        // From the duplicate check to the answer, no follow-up delete runs.
        std::lock_guard intake_guard(handler.server().follow_up_intake_lock);
        const auto filed = completed_follow_up_checksums(handler.server().database);
        std::optional<FollowUpSource> duplicate;
        // The intake folder is listed only when the content is not already filed, because a filed
        // checksum decides the answer by itself.
        if (!filed.count(checksum)) {
            fault_point("follow_up_upload.duplicate_check");
            for (FollowUpSource& item : list_follow_up_sources(settings)) {
                // An item without a checksum never equals the upload's, since an empty optional
                // differs from every string. Content alone decides here; the file names are not
                // compared.
                if (item.source_area == SOURCE_AREA_FOLLOW_UP && item.sha256 == checksum) {
                    duplicate = std::move(item);
                    break;
                }
            }
        }
        if (const auto found = filed.find(checksum); found != filed.end()) {
            // An empty path tells the client that no intake copy was made. The temporary file is
            // removed when its writer goes out of scope.
            reply["path"] = "";
            reply["filename"] = filename;
            reply["sha256"] = checksum;
            reply["status"] = "Already filed";
            reply["already_filed"] = true;
            reply["destination_path"] = found->second.destination_path;
            reply["completed_at"] = found->second.completed_at;
            reply["original_file_handling"] = DUPLICATE_HANDLING;
            action = "Recognise Previously Filed Follow-up";
        } else if (duplicate) {
            // The reply describes the copy that was already there, including its name, which may
            // differ from the uploaded one. duplicate_upload marks the difference from a fresh
            // import.
            reply = Json(*duplicate);
            reply["sha256"] = checksum;
            reply["duplicate_upload"] = true;
            reply["original_file_handling"] = INTAKE_HANDLING;
            action = "Reuse Existing Follow-up Intake Copy";
        } else {
            const fs::path target = keep_intake_copy(*upload, folder, filename);
            reply["path"] = target.string();
            // Taken from the path actually used, because a name clash may have turned "scan.pdf"
            // into "scan (2).pdf".
            reply["filename"] = target.filename().string();
            reply["size_bytes"] = upload->size();
            reply["sha256"] = checksum;
            reply["modified_at"] = file_mtime_text(target);
            reply["status"] = FOLLOW_UP_READY;
            reply["source_area"] = SOURCE_AREA_FOLLOW_UP;
            reply["original_file_handling"] = INTAKE_HANDLING;
            action = "Import Follow-up PDF";
            // 201 is kept for this branch, the one that creates a file. The other two answer 200.
            status = 201;
        }
        write_audit(handler, AuditFamily{"follow_up", action, true, Json::object()}, "success", reply);
    } catch (const InputError& error) {
        return handler.send_error(400, error.what());
    } catch (const RuntimeFailure& error) {
        return handler.send_error(400, error.what());
    }
    return handler.send(status, reply);
}

}  // namespace

// The handlers have internal linkage, so this function is how the rest of the program reaches
// them. The previews are POST routes as well, because they read their values from a JSON body. A
// new route that changes files should go through run_audited and under_locks like its neighbours.
void register_archive_file_routes(RouteTable& table) {
    table.add("POST", "/api/v1/customer-folders/ignore-similarities", ignore_similarities);
    table.add("POST", "/api/v1/follow-up/upload", follow_up_upload);
    table.add("POST", "/api/v1/attention/delete", attention_delete);
    table.add("POST", "/api/v1/follow-up/delete", follow_up_delete);
    table.add("POST", "/api/v1/customer-folders/merge-preview", merge_preview);
    table.add("POST", "/api/v1/customer-folders/merge", merge_execute);
    table.add("POST", "/api/v1/merge-recoveries/undo-preview", undo_preview);
    table.add("POST", "/api/v1/merge-recoveries/undo", undo_execute);
    table.add("POST", "/api/v1/quarantine/preview-move", quarantine_preview_move);
    table.add("POST", "/api/v1/quarantine/move", quarantine_move);
    table.add("POST", "/api/v1/quarantine/preview-restore", quarantine_preview_restore);
    table.add("POST", "/api/v1/quarantine/restore", quarantine_restore);
    table.add("POST", "/api/v1/archive/refresh", archive_refresh);
    table.add("POST", "/api/v1/follow-up/preview", follow_up_preview);
    table.add("POST", "/api/v1/follow-up/file", follow_up_file);
    table.add("POST", "/api/v1/attention/manual-split/preview", split_preview);
    table.add("POST", "/api/v1/attention/manual-split/complete", split_complete);
    table.add("POST", "/api/v1/attention/preview", attention_preview);
    table.add("POST", "/api/v1/attention/resolve", attention_resolve);
}

}  // namespace ravlo
