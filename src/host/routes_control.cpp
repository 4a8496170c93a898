// Production task, Shadow Mode and AI provider routes, with the Run Now and Shadow scan jobs.
#include "host/routes_control.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/ai/ai_providers.h"
#include "engine/ai/ai_settings.h"
#include "engine/ai/credentials.h"
#include "engine/store/database_accounts.h"
#include "engine/profiles/database_profiles.h"
#include "engine/processing/live_processor.h"
#include "engine/archive/visibility.h"
#include "host/archive_status.h"
#include "host/handler_rules.h"
#include "host/routing.h"
#include "engine/processing/shadow_comparison.h"
#include "host/task_control.h"
#include "support/errors.h"
#include "support/text.h"
#include "support/times.h"

namespace ravlo {

namespace fs = std::filesystem;

namespace {

// A missing setting reads as an empty string. For cutover_state that means "not live", and for a
// folder setting it makes pdfs_in return nullopt.
std::string setting(const SettingsMap& settings, const char* key) {
    const auto found = settings.find(key);
    return found == settings.end() ? std::string() : found->second;
}

// The OS thread name (the kernel keeps at most 15 bytes).
void name_this_thread(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

std::string error_text(const std::exception& error) { return error.what(); }

// PDF files directly in the folder, in Windows path order (letter case ignored);
// nullopt when the folder cannot be listed.
std::optional<std::vector<fs::path>> pdfs_in(const std::string& folder) {
    // Callers rely on nullopt being different from an empty vector: the status route sends a null
    // waiting_count for the first and 0 for the second, and a scan fails on the first but
    // completes on the second.
    if (folder.empty()) return std::nullopt;
    std::vector<fs::path> files;
    std::error_code error;
    fs::directory_iterator it(fs::path(folder), error);
    if (error) return std::nullopt;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) return std::nullopt;
        // Kept apart from error, so an entry whose type cannot be read is passed over without the
        // whole listing counting as failed.
        std::error_code type_error;
        if (!it->is_regular_file(type_error)) continue;
        // Lowering the extension first lets "Scan.PDF" through as well as "scan.pdf".
        if (to_lower(it->path().extension().string()) != ".pdf") continue;
        files.push_back(it->path());
    }
    // A failed increment turns the iterator into the end iterator and so ends the loop. Testing
    // the error once more here keeps a listing that broke off halfway from being returned as
    // complete.
    if (error) return std::nullopt;
    // Only file names are compared, since the files share one folder: "b.pdf" and "A.pdf" come out
    // as "A.pdf", "b.pdf". Names that are equal apart from letter case keep the order in which the
    // directory gave them.
    std::stable_sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
        return casefold(a.filename().string()) < casefold(b.filename().string());
    });
    return files;
}

// Equal as JSON values, whatever the order of object members (stored records come back
// with sorted keys).
bool same_value(const Json& a, const Json& b) {
    // nlohmann::json keeps object members sorted by key, so parsing both texts into it removes
    // differences of member order: {"b":1,"a":2} equals {"a":2,"b":1}. The order of array elements
    // still counts.
    return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump());
}

// Finds the production outcome of a bundle by its file name alone, with letter case ignored, so
// the keys of outcomes must be casefolded names: "Scan 01.PDF" is looked up as "scan 01.pdf". The
// folder plays no part, which lets a stored path and a freshly listed one find the same entry. A
// missing entry, or one that is not an object, gives {}, so callers can treat the result as an
// object.
Json outcome_for(const Json& outcomes, const fs::path& bundle) {
    const std::string key = casefold(bundle.filename().string());
    const auto found = outcomes.find(key);
    if (found == outcomes.end() || !found->is_object()) return Json::object();
    return *found;
}

// ---- Task routes ---------------------------------------------------------------------

struct TaskRouteRules {
    // Refuses the action unless the cutover_state setting is exactly "live". The route table fills
    // this struct by position, {live_only, confirmed_and_password}, so the order of the two fields
    // matters.
    bool live_only = true;
    // Asks for "confirmed" in the body and for the signed-in user's own password.
    bool confirmed_and_password = false;
};

using TaskAction = std::function<Json(RavloRequestHandler& handler, const Json& body, const std::string& username)>;

// Runs one task route: the cutover check, the confirmation and password, then the action.
// Every failure from the checks on is audited and answered 400 with its text.
HttpServerResponse task_route(RavloRequestHandler& handler, TaskRouteRules rules, const TaskAction& action) {
    // The actions signal failure by throwing and leave the reply to this function. InputError,
    // RuntimeFailure and filesystem_error end in the shared code at the bottom; an exception of
    // another type passes through to the caller without an audit entry from here.
    const Database& database = handler.server().database;
    const std::string username = handler.username().value_or("");
    std::string failure;
    try {
        const Json& body = handler.json_body_or_invalid();
        // The cheaper checks come first: the cutover state, then the confirmation, then the
        // password. The first one that fails decides the text of the reply, and the action has not
        // started when any of them throws.
        if (rules.live_only && setting(get_settings(database), "cutover_state") != "live")
            throw InputError(CUTOVER_NOT_ACTIVE);
        if (rules.confirmed_and_password) {
            if (!member_true(body, "confirmed")) throw InputError(CONFIRM_TASK_ACTION);
            if (!verify_user_password(database, username, member_text(body, "password")))
                throw InputError(PASSWORD_INCORRECT);
        }
        // The action runs inside the try, so what it throws is audited as failed in the same way
        // as a refused check.
        return handler.send(200, action(handler, body, username));
    } catch (const InputError& error) {
        failure = error_text(error);
    } catch (const RuntimeFailure& error) {
        failure = error_text(error);
    } catch (const fs::filesystem_error& error) {
        failure = error_text(error);
    }
    // Reached only from a catch, since success has already returned. The path tells the task
    // routes apart, because their failures are all audited under the same action name.
    Json details = Json::object();
    details["path"] = handler.request().path;
    details["error"] = failure;
    audit(database, "task", "Production Task Control", "failed", username, std::nullopt, std::nullopt, details);
    return handler.send_error(400, failure);
}

// Writes the success entry of a task action. Actions call it after the operation has returned, so
// a call that throws leaves only the failed entry written by task_route.
void audit_task(const Database& database, const std::string& username, const char* action,
                const Json& details = Json::object()) {
    audit(database, "task", action, "success", username, std::nullopt, std::nullopt, details);
}

Json description_json(const TaskDescription& task) {
    Json json;
    to_json(json, task);
    return json;
}

Json task_prepare(RavloRequestHandler& handler, const Json& body, const std::string& username) {
    const Database& database = handler.server().database;
    const std::string start_time = member_text(body, "start_time");
    // The default applies only when the key is absent; a run_mode that is present is passed on as
    // member_text reads it, and prepare_ravlo_task gets to judge it.
    const std::string run_mode = body.contains("run_mode") ? member_text(body, "run_mode") : std::string("signed_in");
    const TaskDescription task = prepare_ravlo_task(
        database, start_time, run_mode, member_text(body, "windows_username"), member_text(body, "windows_password"));
    // Built from named fields and not copied from the body, because the body also carries
    // windows_username and windows_password, which must stay out of the audit trail.
    Json details = Json::object();
    details["task"] = task.task_name;
    details["run_mode"] = run_mode;
    details["start_time"] = start_time;
    audit_task(database, username, "Prepare Disabled Ravlo Task", details);
    return description_json(task);
}

Json task_activate(RavloRequestHandler& handler, const Json& body, const std::string& username) {
    // The desktop's activation names the version it has just locked; other callers make the
    // active version live.
    std::optional<std::int64_t> version_id;
    // A version_id of null counts as not given. One that is given but is not a whole number is
    // refused and not dropped, since dropping it would make the active version live in place of
    // the one the caller named.
    if (body.contains("version_id") && !body["version_id"].is_null()) {
        version_id = whole_number(body["version_id"]);
        if (!version_id) throw InputError("No approved locked Processing Profile is available.");
    }
    Json reply;
    to_json(reply, activate_ravlo_cutover(handler.server().database, username, version_id));
    return reply;
}

Json task_rollback(RavloRequestHandler& handler, const Json&, const std::string& username) {
    Json reply;
    to_json(reply, rollback_ravlo_cutover(handler.server().database, username));
    return reply;
}

// Starts the processor on a detached thread and answers at once; progress is then read through the
// task progress route. The lock is taken here and released by the thread, so a second request is
// refused for as long as the run lasts.
Json task_run(RavloRequestHandler& handler, const Json&, const std::string& username) {
    RavloHTTPServer& server = handler.server();
    if (setting(get_settings(server.database), "cutover_state") != "live") throw InputError(CUTOVER_NOT_ACTIVE);
    // Does not wait: an empty result means that a run already has the lock, and the progress
    // record of that run must be left alone. For this reason the record is replaced only after the
    // lock has been gained.
    auto hold = try_hold(server.processor_lock);
    if (!hold) throw InputError(PROCESSOR_RUNNING);
    ProcessorProgress progress;
    progress.running = true;
    progress.status = "starting";
    progress.events = {"Run Now requested"};
    progress.started_at = utc_now_text();
    // Replaced before the thread starts, so a client that polls straight after the reply sees this
    // run and not the summary or error of the last one. A replacement after the start could wipe
    // out progress already reported by the thread.
    server.processor_state.replace(progress);
    // The detached thread can outlast this request, so it is given shared ownership of the server
    // and not the reference above.
    const std::shared_ptr<RavloHTTPServer> self = server.shared_from_this();
    // After this, hold no longer releases the lock when the route returns. The thread takes it
    // over with its own InProcessLockHold; the raw pointer is kept for the one case in which no
    // thread comes into being.
    InProcessLock* lock = hold->hand_over();
    try {
        std::thread([self, username] { run_live_processor_background(self, username); }).detach();
    } catch (const std::system_error& error) {
        lock->release();
        const std::string text = std::string("Run Now could not be started: ") + error.what();
        server.processor_state.update([&](ProcessorProgress& record) {
            record.running = false;
            record.status = "failed";
            record.error = text;
            record.completed_at = utc_now_text();
        });
        // Caught by task_route, which audits it and sends the text with status 400.
        throw RuntimeFailure(text);
    }
    // Records that the run was started, not how it ended; the thread may already be at work when
    // this is written.
    audit_task(server.database, username, "Run Ravlo Processor Now");
    Json reply = Json::object();
    reply["status"] = "started";
    return reply;
}

Json task_enabled(RavloRequestHandler& handler, const Json& body, const std::string& username) {
    const bool enabled = member_true(body, "enabled");
    const TaskDescription task = set_ravlo_task_enabled(enabled);
    // The audit name follows the requested state, and the entry is written only once
    // set_ravlo_task_enabled has returned.
    audit_task(handler.server().database, username, enabled ? "Enable Ravlo Task" : "Disable Ravlo Task");
    return description_json(task);
}

Json task_skip_next(RavloRequestHandler& handler, const Json&, const std::string& username) {
    // The request is left as a marker, whose path is returned to the client. The
    // stop-after-current action works in the same way with its own marker.
    const fs::path marker = skip_next_run(handler.server().database);
    audit_task(handler.server().database, username, "Skip Next Ravlo Run");
    Json reply = Json::object();
    reply["status"] = "skip_requested";
    reply["request"] = marker.string();
    return reply;
}

Json task_change_time(RavloRequestHandler& handler, const Json& body, const std::string& username) {
    const std::string start_time = member_text(body, "start_time");
    const TaskDescription task = change_ravlo_task_time(handler.server().database, start_time);
    // Written after the change, so the entry holds a start time that change_ravlo_task_time has
    // accepted.
    Json details = Json::object();
    details["start_time"] = start_time;
    audit_task(handler.server().database, username, "Change Ravlo Task Time", details);
    return description_json(task);
}

Json task_stop_after_current(RavloRequestHandler& handler, const Json&, const std::string& username) {
    const fs::path marker = stop_after_current(handler.server().database);
    audit_task(handler.server().database, username, "Stop Ravlo After Current Bundle");
    Json reply = Json::object();
    reply["status"] = "stop_requested";
    reply["request"] = marker.string();
    return reply;
}

// The dashboard counts, with the archive's listing from the server's listing cache.
Json dashboard_json(RavloHTTPServer& server) {
    const SettingsMap settings = get_settings(server.database);
    // Keeps the shared listing alive while read_dashboard works on the raw pointer. The task
    // status and preflight routes both build on this result, so they see the same counts for the
    // same settings and folders.
    const auto customer_folders = server.customer_folders.read(trimmed_setting(settings, "sorted_path"));
    Json dashboard;
    to_json(dashboard, read_dashboard(settings, customer_folders.get()));
    return dashboard;
}

HttpServerResponse get_task_progress(RavloRequestHandler& handler) {
    Json reply;
    // Works on a copy of the record, so building the reply does not read fields that the processor
    // thread may be changing.
    to_json(reply, handler.server().processor_state.copy());
    return handler.send(200, reply);
}

HttpServerResponse get_task_status(RavloRequestHandler& handler) {
    RavloHTTPServer& server = handler.server();
    return handler.send(200, task_status(server.database, dashboard_json(server)));
}

HttpServerResponse get_task_preflight(RavloRequestHandler& handler) {
    RavloHTTPServer& server = handler.server();
    return handler.send(200, task_preflight(server.database, dashboard_json(server)));
}

// ---- Shadow routes -------------------------------------------------------------------

Json safety_counters() {
    // The zeros are constants stated with the status reply, not tallies read from a scan.
    Json safety = Json::object();
    for (const char* key : {"pdf_writes", "archive_writes", "progress_json_writes", "task_changes"}) safety[key] = 0;
    return safety;
}

// Puts together what the Shadow Mode page needs: the active version, provider, cost estimate, scan
// progress and stored results. It only reads, and it answers without an active version or a
// reachable waiting folder, with null or empty values in their place.
HttpServerResponse get_shadow_status(RavloRequestHandler& handler) {
    RavloHTTPServer& server = handler.server();
    const SettingsMap settings = get_settings(server.database);
    const std::optional<std::int64_t> version = active_shadow_profile_version(server.database);
    const auto waiting = pdfs_in(setting(settings, "scanned_path"));
    // An unreadable folder counts as 0 calls here but is sent as a null waiting_count below. With
    // 12 PDFs waiting, maximum_calls and waiting_count are both 12. It is a maximum because a scan
    // passes over bundles that already have a matching result.
    const std::int64_t calls = waiting ? static_cast<std::int64_t>(waiting->size()) : 0;
    const Json provider = provider_status(settings);
    Json items = Json::array();
    // Results belong to a profile version, so without an active one the list stays empty.
    if (version) {
        for (const ShadowResult& result : list_shadow_results(server.database, *version)) {
            Json item;
            to_json(item, result);
            // Works out the documents anew for each result, and each call lists the Attention
            // folder again, so the cost of this route grows with the number of results as well as
            // the size of that folder.
            item["review_documents"] = shadow_review_documents(settings, result);
            items.push_back(std::move(item));
        }
    }
    Json state;
    to_json(state, server.shadow_state.copy());
    Json reply = Json::object();
    reply["active_version_id"] = version ? Json(*version) : Json(nullptr);
    reply["profile_active"] = version.has_value();
    reply["provider"] = provider;
    reply["maximum_calls"] = calls;
    reply["estimated_cost"] = estimated_test_cost(calls, as_text(provider.value("model", Json(""))));
    reply["waiting_count"] = waiting ? Json(calls) : Json(nullptr);
    // Tells only whether the request is local, in line with the host_only rule on the scan route.
    // It does not say that a profile is active or that no scan is running; those come from other
    // fields, and the scan route checks them itself.
    reply["can_run"] = handler.is_local_request();
    reply["state"] = std::move(state);
    reply["items"] = std::move(items);
    reply["safety"] = safety_counters();
    return handler.send(200, reply);
}

HttpServerResponse post_shadow_reconcile(RavloRequestHandler& handler) {
    const Database& database = handler.server().database;
    const auto version = active_shadow_profile_version(database);
    if (!version) return handler.send_error(409, NO_SHADOW_VERSION);
    // Compares stored predictions with the production log again without running a new prediction.
    // The number sent back is that of the results that changed, so 0 is an ordinary answer.
    const std::int64_t updated = reconcile_shadow_results(database, *version);
    Json details = Json::object();
    details["version_id"] = *version;
    details["updated"] = updated;
    audit(database, "shadow", "Refresh Production Comparisons", "success", handler.username(), std::nullopt,
          std::nullopt, details);
    Json reply = Json::object();
    reply["updated"] = updated;
    return handler.send(200, reply);
}

// The checks for a version, a confirmation, a configured provider and a free lock come in this
// order, and the first three touch neither the lock nor the progress record. A refused request
// therefore leaves a running scan and its progress as they were.
HttpServerResponse post_shadow_scan(RavloRequestHandler& handler) {
    RavloHTTPServer& server = handler.server();
    const auto version = active_shadow_profile_version(server.database);
    if (!version) return handler.send_error(409, NO_SHADOW_VERSION);
    const Json& body = handler.json_body_or_invalid();
    if (!member_true(body, "confirmed")) return handler.send_error(400, CONFIRM_SHADOW_SCAN);
    if (!truthy(provider_status(get_settings(server.database)).value("configured", Json(false))))
        return handler.send_error(409, AI_NOT_CONFIGURED);
    auto hold = try_hold(server.shadow_lock);
    if (!hold) return handler.send_error(409, SHADOW_SCAN_RUNNING);
    ShadowProgress progress;
    progress.running = true;
    progress.events = {"Starting no-write Shadow scan"};
    server.shadow_state.replace(progress);
    const std::shared_ptr<RavloHTTPServer> self = server.shared_from_this();
    const std::string username = handler.username().value_or("");
    // The version is fixed at the time of the request and passed by value, so the scan keeps to it
    // even if another version becomes active meanwhile.
    const std::int64_t version_id = *version;
    // From here the scan thread is responsible for the lock, as with Run Now; the catch below
    // releases it when there is no thread to do so.
    InProcessLock* lock = hold->hand_over();
    try {
        std::thread([self, version_id, username] { run_shadow_scan_background(self, version_id, username); }).detach();
    } catch (const std::system_error& error) {
        lock->release();
        server.shadow_state.update([&](ShadowProgress& record) {
            record.running = false;
            record.error = std::string("Shadow scan could not be started: ") + error.what();
        });
        // This route does not run inside task_route, so the error is put into the progress record
        // and then passed on to the caller unchanged.
        throw;
    }
    Json reply = Json::object();
    reply["status"] = "started";
    reply["version_id"] = version_id;
    // 202 says that the scan was accepted but is not finished; its outcome appears in the state
    // and items of the status route.
    return handler.send(202, reply);
}

// /api/v1/shadow/results/<id>/<action>, whatever the id; the route checks it.
bool is_shadow_result_path(std::string_view path, std::string_view action) {
    // "/api/v1/shadow/results/42/review" splits into six parts, with "42" at index 4 and the
    // action at index 5. The size is tested first, so the indexes that follow are in range.
    // Leaving the id untested lets a bad one reach the route, which answers with a reason and
    // audits it.
    const auto parts = path_segments(path);
    return parts.size() == 6 && parts[0] == "api" && parts[1] == "v1" && parts[2] == "shadow" &&
           parts[3] == "results" && parts[5] == action;
}

// The id of the path as a whole number; InputError INVALID_PATH_ID otherwise.
std::int64_t shadow_result_id(RavloRequestHandler& handler) {
    // The route matched a path of six segments, so index 4 exists. The bytes come from the client,
    // and sanitize_utf8 runs first so that the Json string is built from valid UTF-8.
    const auto id = whole_number(Json(sanitize_utf8(handler.path_segments().at(4))));
    if (!id) throw InputError(INVALID_PATH_ID);
    return *id;
}

HttpServerResponse post_shadow_review(RavloRequestHandler& handler) {
    const Database& database = handler.server().database;
    const std::string username = handler.username().value_or("");
    try {
        // Read inside the try, so a bad id in the path is audited as a failed review, like a
        // refused decision.
        const std::int64_t id = shadow_result_id(handler);
        const Json& body = handler.json_body_or_invalid();
        const ShadowReview review =
            review_shadow_result(database, id, username, member_text(body, "decision"), member_text(body, "notes"));
        // The audit entry takes the decision and notes from the returned review and not from the
        // request body, so it shows the review as it was recorded.
        Json details = Json::object();
        details["shadow_result_id"] = id;
        details["review_id"] = review.id;
        details["decision"] = review.decision;
        details["notes"] = review.notes;
        details["production_files_changed"] = 0;
        audit(database, "shadow", "Review Shadow Difference", "success", username, std::nullopt, std::nullopt, details);
        Json reply;
        to_json(reply, review);
        return handler.send(200, reply);
    } catch (const InputError& error) {
        Json details = Json::object();
        details["error"] = error.what();
        details["production_files_changed"] = 0;
        audit(database, "shadow", "Review Shadow Difference", "failed", username, std::nullopt, std::nullopt, details);
        return handler.send_error(400, error.what());
    }
}

HttpServerResponse post_shadow_correction(RavloRequestHandler& handler) {
    const Database& database = handler.server().database;
    const std::string username = handler.username().value_or("");
    try {
        const std::int64_t id = shadow_result_id(handler);
        const Json& body = handler.json_body_or_invalid();
        // A missing set_number means set 0. One that is present but not a whole number comes back
        // empty and is refused, so a mistyped number is not recorded against set 0.
        const auto set_number =
            body.contains("set_number") ? whole_number(body["set_number"]) : std::optional<std::int64_t>(0);
        if (!set_number) throw InputError("Set number must be a whole number");
        // The arguments after set_number are all texts, so the compiler does not notice two that
        // are swapped. The Ravlo value, the production value and the corrected value must stay in
        // this order.
        const ShadowCorrection correction = correct_shadow_result(
            database, id, username, *set_number, member_text(body, "field_key"), member_text(body, "field_label"),
            member_text(body, "ravlo_value"), member_text(body, "production_value"),
            member_text(body, "corrected_value"), member_text(body, "value_source"), member_text(body, "notes"));
        // Apart from the id and the two zero markers, the values come from the returned
        // correction, so the entry matches what was recorded.
        Json details = Json::object();
        details["shadow_result_id"] = id;
        details["correction_id"] = correction.id;
        details["set_number"] = correction.set_number;
        details["field_key"] = correction.field_key;
        details["ravlo_value"] = correction.ravlo_value;
        details["production_value"] = correction.production_value;
        details["corrected_value"] = correction.corrected_value;
        details["value_source"] = correction.value_source;
        details["notes"] = correction.notes;
        details["production_files_changed"] = 0;
        details["locked_profile_changed"] = 0;
        audit(database, "shadow", "Correct Shadow Difference", "success", username, std::nullopt, std::nullopt,
              details);
        Json reply;
        to_json(reply, correction);
        return handler.send(200, reply);
    } catch (const InputError& error) {
        Json details = Json::object();
        details["error"] = error.what();
        details["production_files_changed"] = 0;
        details["locked_profile_changed"] = 0;
        audit(database, "shadow", "Correct Shadow Difference", "failed", username, std::nullopt, std::nullopt, details);
        return handler.send_error(400, error.what());
    }
}

// ---- AI routes -----------------------------------------------------------------------

HttpServerResponse get_ai_provider_status(RavloRequestHandler& handler) {
    const auto asked = whole_number(Json(handler.query("examples")));
    // Text that is not a whole number counts as 0, and the rest is held to 0 to 100: "250" gives
    // an estimate for 100 examples, "-3" and "abc" for none.
    const std::int64_t examples = std::clamp<std::int64_t>(asked.value_or(0), 0, 100);
    Json status = provider_status(get_settings(handler.server().database));
    status["test_cost_estimate"] = estimated_test_cost(examples, as_text(status.value("model", Json(""))));
    return handler.send(200, status);
}

HttpServerResponse get_ai_settings(RavloRequestHandler& handler) {
    const Database& database = handler.server().database;
    const Json status = provider_status(get_settings(database));
    Json providers = Json::object();
    // Turns the table into an object from provider key to display name, so a client can fill its
    // choices without a list of its own. The default models below are keyed in the same way.
    for (const auto& [key, name] : SUPPORTED_PROVIDERS) providers[key] = name;
    Json models = Json::object();
    for (const auto& [key, names] : DEFAULT_MODELS) models[key] = names;
    Json usage;
    to_json(usage, ai_usage_summary(database));
    Json reply = Json::object();
    reply["provider"] = status.value("provider_key", Json(""));
    reply["model"] = status.value("model", Json(""));
    reply["status"] = status;
    reply["providers"] = std::move(providers);
    reply["default_models"] = std::move(models);
    // Matches the host_only rule on the POST route, so a remote client can show the settings as
    // read-only before it tries to save them.
    reply["can_edit"] = handler.is_local_request();
    reply["usage"] = std::move(usage);
    reply["key_is_returned"] = false;
    return handler.send(200, reply);
}

HttpServerResponse post_ai_test_connection(RavloRequestHandler& handler) {
    const Database& database = handler.server().database;
    // Tests the saved provider and model. The request body is not read, so edits on the page have
    // to be saved before this test covers them.
    const Json status = provider_status(get_settings(database));
    const std::string provider = as_text(status.value("provider_key", Json("")));
    const std::string model = as_text(status.value("model", Json("")));
    try {
        const Json result = test_ai_connection(provider, model);
        Json details = Json::object();
        // The result's own names are preferred; when it lacks one, the setting that was tested is
        // recorded instead.
        details["provider"] = result.value("provider", Json(provider));
        details["model"] = result.value("model", Json(model));
        details["model_available"] = result.value("model_available", Json(false));
        audit(database, "ai_settings", "Test AI Provider Connection", "success", handler.username(), std::nullopt,
              std::nullopt, details);
        return handler.send(200, result);
    } catch (const InputError& error) {
        Json details = Json::object();
        details["error"] = error.what();
        audit(database, "ai_settings", "Test AI Provider Connection", "failed", handler.username(), std::nullopt,
              std::nullopt, details);
        return handler.send_error(400, error.what());
    }
}

HttpServerResponse post_ai_settings(RavloRequestHandler& handler) {
    const Database& database = handler.server().database;
    const std::string username = handler.username().value_or("");
    const Json& body = handler.json_body_or_invalid();
    // The password is checked before the provider and model are looked at, and before a key or a
    // setting is touched.
    if (!verify_user_password(database, username, member_text(body, "password")))
        return handler.send_error(403, PASSWORD_INCORRECT);
    const auto [provider, model] = validate_ai_settings(member_text(body, "provider"), member_text(body, "model"));
    // Trimming takes off spaces and line ends picked up when a key is pasted. A field holding only
    // blanks becomes empty, which means "leave the stored key alone".
    const std::string api_key = trim(member_text(body, "api_key"));
    const bool remove_key = member_true(body, "remove_key");
    try {
        // Storing comes before deleting, so when a request has both a new key and remove_key, the
        // removal is the last step for that provider. Such a request is not removal_only, and its
        // provider and model are still saved.
        if (!api_key.empty()) store_api_key(provider, api_key);
        if (remove_key) delete_api_key(provider);
    } catch (const CredentialError& error) {
        return handler.send_error(400, error.what());
    }
    // Removing a stored key changes nothing else: the provider and model shown beside the
    // removal may be unsaved edits, so they are written only by a save.
    const bool removal_only = remove_key && api_key.empty();
    if (!removal_only) set_settings(database, SettingsMap{{"ai_provider", provider}, {"ai_model", model}});
    // Read again after the write, so the status describes what is now stored. After a pure removal
    // that is the old provider and model, while provider and model in the reply repeat the
    // request.
    const SettingsMap settings = get_settings(database);
    const Json status = provider_status(settings);
    Json details = Json::object();
    details["provider"] = provider;
    details["model"] = model;
    details["credential_source"] = status.value("credential_source", Json(""));
    // Records that a key was stored or removed, never the key itself.
    details["key_changed"] = !api_key.empty() || remove_key;
    audit(database, "ai_settings", "Save AI Provider Settings", "success", username, std::nullopt, std::nullopt,
          details);
    Json reply = Json::object();
    reply["provider"] = provider;
    reply["model"] = model;
    reply["status"] = status;
    reply["key_is_returned"] = false;
    return handler.send(200, reply);
}

}  // namespace

// ---- Jobs ----------------------------------------------------------------------------

void record_processor_progress(ProgressRecord<ProcessorProgress>& record, const std::string& message,
                               std::int64_t current, std::int64_t total) {
    // Counts and message change within one update, so they are not written as separate steps.
    record.update([&](ProcessorProgress& progress) {
        progress.current = current;
        progress.total = total;
        progress.events.push_back(message);
        // Keeps the newest RUN_NOW_EVENT_LIMIT messages. With one message too many, end minus the
        // limit is begin plus 1, so just the oldest goes. The cast keeps the iterator arithmetic
        // signed.
        if (progress.events.size() > RUN_NOW_EVENT_LIMIT)
            progress.events.erase(progress.events.begin(),
                                  progress.events.end() - static_cast<std::ptrdiff_t>(RUN_NOW_EVENT_LIMIT));
    });
}

// Body of the Run Now thread. The processor lock must already be held when it starts. Whatever
// run_live_processor throws is turned into a failed record, because an exception that leaves a
// thread's function ends the whole process.
void run_live_processor_background(const std::shared_ptr<RavloHTTPServer>& server, const std::string& username) {
    InProcessLockHold hold(server->processor_lock);  // taken by the route; released on every path out
    name_this_thread(MANUAL_PROCESSOR_THREAD);
    auto& record = server->processor_state;
    // Adds one message, so dropping one is enough to get back to the limit.
    const auto failed = [&](const std::string& text) {
        record.update([&](ProcessorProgress& progress) {
            progress.status = "failed";
            progress.error = text;
            progress.events.push_back("Run failed: " + text);
            if (progress.events.size() > RUN_NOW_EVENT_LIMIT) progress.events.erase(progress.events.begin());
        });
    };
    try {
        const Json result = run_live_processor(server->database, username, false,
                                               [&](const std::string& message, int current, int total) {
                                                   record_processor_progress(record, message, current, total);
                                               });
        record.update([&](ProcessorProgress& progress) {
            const auto status = result.find("status");
            // A run that returns without a text status counts as "complete", so the record does
            // not stay at "starting".
            progress.status = status != result.end() && status->is_string() ? status->get<std::string>() : "complete";
            // A missing or unusable number gives nullopt. For current and total this keeps the
            // last values reported during the run, while the summary shows 0. A result of
            // {"completed":3,"total":5} sets current to 3 and total to 5, and failed, filed_sets,
            // attention_sets and duplicates become 0 in the summary.
            const auto number = [&](const char* key) -> std::optional<std::int64_t> {
                const auto found = result.find(key);
                return found == result.end() ? std::nullopt : whole_number(*found);
            };
            if (const auto completed = number("completed")) progress.current = *completed;
            if (const auto total = number("total")) progress.total = *total;
            Json summary = Json::object();
            for (const char* key : {"total", "completed", "failed", "filed_sets", "attention_sets", "duplicates"})
                summary[key] = number(key).value_or(0);
            progress.summary = std::move(summary);
        });
    } catch (const std::exception& error) {
        failed(error.what());
    } catch (...) {
        failed("Unexpected processor failure");
    }
    // Runs after success and failure alike. hold is still alive here and releases the lock only
    // when the function ends, so this cannot mark the fresh record of a following run as finished.
    record.update([](ProcessorProgress& progress) {
        progress.running = false;
        progress.completed_at = utc_now_text();
    });
}

// Body of the Shadow scan thread, started with the shadow lock already held. It works through the
// waiting bundles in name order and stores each result as soon as it has one. An error stops the
// scan but keeps the results stored before it.
void run_shadow_scan_background(const std::shared_ptr<RavloHTTPServer>& server, std::int64_t version_id,
                                const std::string& username) {
    InProcessLockHold hold(server->shadow_lock);  // taken by the route; released on every path out
    name_this_thread(SHADOW_SCAN_THREAD);
    auto& record = server->shadow_state;
    const Database& database = server->database;
    // Appends one line to the progress record. It is also passed to run_shadow_bundle, so messages
    // from within a bundle land in the same list.
    const auto event = [&](const std::string& message) {
        record.update([&](ShadowProgress& progress) { progress.events.push_back(message); });
    };
    ShadowProgress start;
    start.running = true;
    start.events = {"No-write Shadow scan started"};
    record.replace(start);
    try {
        // Loaded once from the version given by the route, so all bundles of a scan are predicted
        // with the same draft.
        const ProcessingProfileDraft draft = get_processing_profile_version(database, version_id).draft;
        const SettingsMap settings = get_settings(database);
        const std::string scanned = setting(settings, "scanned_path");
        const auto listed = pdfs_in(scanned);
        // A folder that cannot be listed is a failure, whereas a folder that is listed and holds
        // no PDFs ends as a success below. Treating both as empty would hide a disconnected
        // folder.
        if (!listed) throw RuntimeFailure("Waiting folder is unavailable: " + scanned);
        const std::vector<fs::path>& bundles = *listed;
        record.update([&](ShadowProgress& progress) { progress.total = static_cast<std::int64_t>(bundles.size()); });
        // With nothing to do, the scan ends before a provider is created, and is audited as a
        // success with 0 bundles and 0 calls.
        if (bundles.empty()) {
            const std::string message = "Completed - no waiting Bundles found";
            event(message);
            Json details = Json::object();
            details["version_id"] = version_id;
            details["bundle_count"] = 0;
            details["api_calls"] = 0;
            details["message"] = message;
            details["production_files_changed"] = 0;
            audit(database, "shadow", "Run No-Write Shadow Scan", "success", username, std::nullopt, std::nullopt,
                  details);
        } else {
            const Json status = provider_status(settings);
            const auto provider = bundle_provider(as_text(status.value("provider_key", Json(""))),
                                                  as_text(status.value("model", Json(""))), fs::path(scanned));
            // The log is read once for the whole loop. Outcomes added while the scan runs are
            // picked up by the reconcile at the end, which reads it again.
            const Json outcomes = production_log_outcomes(fs::path(setting(settings, "log_path")));
            std::int64_t number = 0;
            for (const fs::path& bundle : bundles) {
                ++number;
                const std::string name = bundle.filename().string();
                record.update([&](ShadowProgress& progress) {
                    // current counts finished bundles: with three waiting, it is 1 while the
                    // second is being checked and 2 once that is done.
                    progress.current = number - 1;
                    progress.events.push_back("Checking " + name);
                });
                const std::string fingerprint = bundle_fingerprint(bundle);
                // A bundle is passed over when a result is already stored for this version, path,
                // fingerprint, provider and model. This makes it possible to repeat a scan, or
                // resume one that failed halfway, without paying for the same prediction twice.
                if (matching_shadow_result(database, version_id, bundle.string(), fingerprint, provider->name(),
                                           provider->model())) {
                    record.update([&](ShadowProgress& progress) {
                        progress.events.push_back("Already recorded: " + name);
                        // A bundle that is passed over counts as finished too, so current still
                        // reaches total at the end.
                        progress.current = number;
                    });
                    continue;
                }
                const auto [prediction, usage] = run_shadow_bundle(draft, bundle, *provider, event);
                // A bundle the log does not know yet gives {}, and the prediction is compared with
                // that and stored anyway. A later reconcile replaces the comparison once the log
                // has an outcome.
                const Json production = outcome_for(outcomes, bundle);
                const auto [verdict, comparison] = compare_shadow_outcomes(prediction, production);
                Json stored = Json::object();
                stored["bundle_fingerprint"] = fingerprint;
                stored["provider"] = provider->name();
                stored["model"] = provider->model();
                stored["comparison"] = comparison;
                // file_size throws if the bundle has been moved away since the folder was listed.
                // The catch below then ends the scan, and no result is stored for this bundle.
                stored["source_size"] = static_cast<std::int64_t>(fs::file_size(bundle));
                stored["production_files_changed"] = 0;
                const std::int64_t result_id = create_shadow_result(database, version_id, bundle.string(), prediction,
                                                                    production, verdict, stored);
                record_ai_usage(database, version_id, std::nullopt, usage, PRICE_TABLE_VERSION);
                Json details = Json::object();
                details["result_id"] = result_id;
                details["version_id"] = version_id;
                details["bundle"] = name;
                details["comparison"] = verdict;
                details["production_files_changed"] = 0;
                audit(database, "shadow", "Record No-Write Shadow Prediction", "success", username, std::nullopt,
                      std::nullopt, details);
                record.update([&](ShadowProgress& progress) { progress.current = number; });
            }
            // Covers all results of the version, among them those of bundles the loop passed over,
            // whose production outcome may have changed since they were stored.
            reconcile_shadow_results(database, version_id);
            event("Shadow scan complete");
        }
    } catch (const std::exception& error) {
        const std::string text = error.what();
        record.update([&](ShadowProgress& progress) {
            progress.error = text;
            progress.events.push_back("Shadow scan failed: " + text);
        });
        Json details = Json::object();
        details["version_id"] = version_id;
        details["error"] = text;
        // Writing the audit entry can throw as well, and an exception leaving this handler would
        // end the process, since nothing above it on this thread catches it.
        try {
            audit(database, "shadow", "Run No-Write Shadow Scan", "failed", username, std::nullopt, std::nullopt,
                  details);
        } catch (const std::exception&) {
            // The store itself failed; the progress record already carries the error.
        }
    }
    // Runs on success and failure, while hold still has the lock, so it cannot clear the running
    // flag of a scan started afterwards. current stays where the scan stopped.
    record.update([](ShadowProgress& progress) { progress.running = false; });
}

// Compares each stored prediction of the version with the present production log and writes back
// only the differences. Predictions are not changed or made again, so the function can be repeated
// freely; with an unchanged log, a second call finds nothing to update.
std::int64_t reconcile_shadow_results(const Database& database, std::int64_t version_id) {
    const Json outcomes = production_log_outcomes(fs::path(setting(get_settings(database), "log_path")));
    std::int64_t updated = 0;
    for (const ShadowResult& result : list_shadow_results(database, version_id)) {
        const Json production = outcome_for(outcomes, fs::path(result.bundle_path));
        const auto [verdict, details] = compare_shadow_outcomes(result.predicted, production);
        // Both the verdict and the production record must be unchanged for a result to be left
        // alone, as the record can change while the verdict stays the same. same_value is needed
        // because a plain comparison could take another member order for a change and rewrite the
        // result each time.
        if (verdict == result.comparison_result && same_value(production, result.production)) continue;
        update_shadow_comparison(database, result.id, production, verdict, details);
        ++updated;
    }
    return updated;
}

// Lists the PDFs a reviewer can open beside a result: first the production destinations, then
// files in the Attention folder whose names begin with the bundle's. Both go through add, which
// applies the same path test as the preview route and drops repeats.
Json shadow_review_documents(const TextMap& settings, const ShadowResult& result) {
    Json documents = Json::array();
    std::set<std::string> seen;
    const auto add = [&](const std::string& label, const std::string& path, const char* source) {
        if (path.empty() || !path_is_allowed(fs::path(path), settings)) return;
        // Paths are compared in normalised form, so two spellings of one file give one entry. The
        // first one wins, so a file found both ways keeps its production label.
        if (!seen.insert(normalise_windows_path(path)).second) return;
        Json entry = Json::object();
        entry["label"] = label;
        entry["path"] = path;
        entry["source"] = source;
        documents.push_back(std::move(entry));
    };
    const auto destinations = result.production.find("destinations");
    if (destinations != result.production.end() && destinations->is_array()) {
        std::int64_t number = 0;
        for (const Json& destination : *destinations) {
            // Counts positions in destinations, including entries that add drops. If the second of
            // three is not allowed, the labels are "Production 1" and "Production 3", which still
            // match the order in the production record.
            ++number;
            // An entry that is not text becomes an empty path, which add drops.
            const std::string path = destination.is_string() ? destination.get<std::string>() : std::string();
            add(fmt::format("Production {}: {}", number, fs::path(path).filename().string()), path, "production");
        }
    }
    // Compared as a prefix without regard to letter case: for "Scan 07.pdf" the stem is "scan 07",
    // which matches "SCAN 07 - page 2.pdf".
    const std::string stem = casefold(fs::path(result.bundle_path).stem().string());
    // If the Attention folder is not set or cannot be listed, the production documents are
    // returned alone.
    if (const auto attention = pdfs_in(setting(settings, "attention_path"))) {
        std::int64_t number = 0;
        for (const fs::path& file : *attention) {
            if (!casefold(file.stem().string()).starts_with(stem)) continue;
            ++number;
            add(fmt::format("Attention {}: {}", number, file.filename().string()), file.string(), "attention");
        }
    }
    return documents;
}

void register_control_routes(RouteTable& table) {
    // Registers a task action so that it cannot be added without task_route and the host_only
    // rule. The rules and the function pointer are captured by value, because the handler is
    // called long after this function has returned.
    const auto task = [&table](const char* path, TaskRouteRules rules,
                               Json (*action)(RavloRequestHandler&, const Json&, const std::string&)) {
        table.add(
            "POST", path, [rules, action](RavloRequestHandler& handler) { return task_route(handler, rules, action); },
            host_only(TASK_HOST_ONLY));
    };
    table.add("GET", "/api/v1/task/progress", get_task_progress);
    table.add("GET", "/api/v1/task-status", get_task_status);
    table.add("GET", "/api/v1/task-preflight", get_task_preflight);
    // Preparing and activating come before the cutover, so they must not ask for a live state, but
    // they need the confirmation and password. Rollback needs both, and the everyday actions below
    // need only the live state.
    task("/api/v1/task/prepare", {false, true}, task_prepare);
    task("/api/v1/task/activate", {false, true}, task_activate);
    task("/api/v1/task/rollback", {true, true}, task_rollback);
    task("/api/v1/task/run", {true, false}, task_run);
    task("/api/v1/task/enabled", {true, false}, task_enabled);
    task("/api/v1/task/skip-next", {true, false}, task_skip_next);
    task("/api/v1/task/change-time", {true, false}, task_change_time);
    task("/api/v1/task/stop-after-current", {true, false}, task_stop_after_current);

    table.add("GET", "/api/v1/shadow/status", get_shadow_status);
    table.add("POST", "/api/v1/shadow/reconcile", post_shadow_reconcile, host_only(SHADOW_HOST_ONLY));
    table.add("POST", "/api/v1/shadow/scan", post_shadow_scan, host_only(SHADOW_HOST_ONLY));
    // The id sits in the middle of the path, so these two routes are matched by a function and not
    // by a fixed text. The last segment decides which of them takes the request.
    table.add_matching(
        "POST", [](std::string_view path) { return is_shadow_result_path(path, "review"); }, post_shadow_review);
    table.add_matching(
        "POST", [](std::string_view path) { return is_shadow_result_path(path, "corrections"); },
        post_shadow_correction);

    table.add("GET", "/api/v1/ai/provider-status", get_ai_provider_status);
    table.add("GET", "/api/v1/ai/settings", get_ai_settings);
    table.add("POST", "/api/v1/ai/test-connection", post_ai_test_connection, host_only(AI_HOST_ONLY));
    table.add("POST", "/api/v1/ai/settings", post_ai_settings, host_only(AI_HOST_ONLY));
}

}  // namespace ravlo
