// The Processing Profile routes: listing, stored versions, validation, the output preview,
// the folder test, example PDF storage, creating profiles and saving versions, the
// no-write extraction tests with their history and review, the Shadow readiness checks and
// the Shadow Mode lock; and the extraction-test job.
#include "host/routes_profiles.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "engine/ai/ai_providers.h"
#include "engine/ai/ai_settings.h"
#include "engine/store/database_accounts.h"
#include "engine/profiles/database_profiles.h"
#include "engine/store/database_runs.h"
#include "engine/processing/extraction_testing.h"
#include "engine/profiles/output_naming.h"
#include "engine/profiles/processing_profiles.h"
#include "engine/store/security.h"
#include "host/handler_rules.h"
#include "host/host.h"
#include "host/routing.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/json_text.h"
#include "support/text.h"

namespace ravlo {

namespace fs = std::filesystem;

namespace {

constexpr const char* VERSION_NOT_FOUND = "Profile version not found";
constexpr const char* TEST_RUN_NOT_FOUND = "Extraction test not found";
constexpr const char* PROFILE_NOT_FOUND = "Processing Profile not found";
constexpr const char* SAMPLE_OUTSIDE = "Example PDF is outside Ravlo storage";
constexpr const char* SAMPLE_UNAVAILABLE = "Example PDF is unavailable";
constexpr const char* SAMPLE_TOO_LARGE = "Example PDF must be under 100 MB";
constexpr const char* SAMPLE_NOT_PDF = "Only valid PDF files can be added";
constexpr const char* SHADOW_HOST_ONLY = "Shadow Mode activation is available on the host only";
constexpr const char* PASSWORD_INCORRECT = "Password incorrect";
constexpr const char* READINESS_FAILED = "Shadow Mode readiness checks failed";
// The store's text for a version id that names no version.
constexpr const char* STORE_MISSING_VERSION = "Processing profile version does not exist.";

constexpr const char* TEST_STARTED = "No-write test started";
constexpr const char* NO_EXAMPLES = "Add at least one example PDF before testing.";

// ---- Small readers ----------------------------------------------------------------

// A path segment that is a whole number (ASCII digits only, no sign, fits 64 bits).
std::optional<std::int64_t> segment_id(std::string_view segment) {
    // The cap of 18 digits makes overflow impossible: the largest accepted value,
    // 999999999999999999, is below the 64-bit limit of about 9.22e18. Every 19-digit segment is
    // refused, even one that would still fit. Leading zeros pass, so "007" gives 7.
    if (segment.empty() || segment.size() > 18) return std::nullopt;
    // std::from_chars would accept a leading minus and return a negative id for "-5", so the
    // digits are checked first.
    for (const char c : segment) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(segment.data(), segment.data() + segment.size(), value);
    if (error != std::errc() || end != segment.data() + segment.size()) return std::nullopt;
    return value;
}

// A request without a user name gives an empty string here, so audit entries get "" instead of an
// absent value.
std::string username_of(RavloRequestHandler& handler) { return handler.username().value_or(""); }

void audit_event(const Database& database, std::string_view category, std::string_view action,
                 std::string_view result, const std::string& username, const Json& details) {
    audit(database, category, action, result, username, std::nullopt, std::nullopt, details);
}

// The match is on the exact message text, so STORE_MISSING_VERSION must stay equal to what the
// store throws. If the two drift apart, get_version_route rethrows the error instead of answering
// 404.
bool is_missing_version(const InputError& error) { return std::string_view(error.what()) == STORE_MISSING_VERSION; }

// ---- GET routes ---------------------------------------------------------------------

HttpServerResponse list_profiles(RavloRequestHandler& handler) {
    const Database& database = handler.server().database;
    Json reply = Json::object();
    reply["items"] = Json::array();
    for (const ProcessingProfileListItem& item : list_processing_profiles(database)) reply["items"].push_back(item);
    reply["revision"] = processing_profiles_revision(database);
    // The flag only tells the client whether to offer the action. lock_shadow makes the same
    // local-request test itself, so the rule does not depend on the client honouring it.
    reply["can_activate_shadow"] = handler.is_local_request();
    return handler.send(200, reply);
}

// The usage is looked up by run id and added beside the run's own fields. The run list of a
// version and the single-run route both build their records here, so they keep the same shape.
Json test_run_with_usage(const Database& database, const ProfileTestRun& run) {
    Json record = run;
    record["usage"] = ai_usage_for_test_run(database, run.id);
    return record;
}

// GET /api/v1/profile-versions/ID, .../ID/test-runs, .../ID/activation-checks.
HttpServerResponse get_version_route(RavloRequestHandler& handler) {
    const std::vector<std::string> segments = handler.path_segments();
    // Index 3 exists because is_version_get_path lets through only paths of four or five segments.
    // That matcher does not look at the id itself, so "/api/v1/profile-versions/abc" arrives here
    // and gets the 404 below.
    const auto version_id = segment_id(segments.at(3));
    if (!version_id) return handler.send_error(404, VERSION_NOT_FOUND);
    const Database& database = handler.server().database;
    const std::string part = segments.size() == 5 ? segments[4] : "";
    if (part == "test-runs") {
        Json reply = Json::object();
        reply["items"] = Json::array();
        for (const ProfileTestRun& run : list_profile_test_runs(database, *version_id)) {
            reply["items"].push_back(test_run_with_usage(database, run));
        }
        return handler.send(200, reply);
    }
    try {
        if (part == "activation-checks") {
            // The check result is converted to an object first and the two extra keys are added
            // after it. production_task_changed is a fixed statement: this route only reads the
            // checks.
            Json reply = processing_profile_activation_checks(database, *version_id);
            reply["can_activate_shadow"] = handler.is_local_request();
            reply["production_task_changed"] = false;
            return handler.send(200, reply);
        }
        const StoredProfileVersion stored = get_processing_profile_version(database, *version_id);
        Json reply = Json::object();
        reply["metadata"] = stored.metadata;
        reply["profile"] = processing_profile_to_dict(stored.draft);
        return handler.send(200, reply);
    } catch (const InputError& error) {
        // Only the missing-version error becomes a 404; any other InputError goes on to the
        // caller. The GET routes do not pass through profile_group_post, so its audited 400 answer
        // does not apply here.
        if (is_missing_version(error)) return handler.send_error(404, VERSION_NOT_FOUND);
        throw;
    }
}

// Works on segments instead of a prefix, so an unknown fifth segment such as
// "/api/v1/profile-versions/12/other" is not matched. get_version_route relies on this and treats
// any part it does not test for as the plain version request.
bool is_version_get_path(std::string_view path) {
    const std::vector<std::string> segments = path_segments(path);
    if (segments.size() < 4 || segments[0] != "api" || segments[1] != "v1" || segments[2] != "profile-versions") {
        return false;
    }
    return segments.size() == 4 ||
           (segments.size() == 5 && (segments[4] == "test-runs" || segments[4] == "activation-checks"));
}

bool is_test_run_get_path(std::string_view path) {
    const std::vector<std::string> segments = path_segments(path);
    return segments.size() == 4 && segments[0] == "api" && segments[1] == "v1" && segments[2] == "profile-test-runs";
}

// Every InputError from the store counts as "not found" here, without comparing the message as
// get_version_route does. A malformed id gets the same answer as an unknown one.
HttpServerResponse get_test_run_route(RavloRequestHandler& handler) {
    const auto test_run_id = segment_id(handler.path_segments().at(3));
    if (!test_run_id) return handler.send_error(404, TEST_RUN_NOT_FOUND);
    const Database& database = handler.server().database;
    try {
        return handler.send(200, test_run_with_usage(database, get_profile_test_run(database, *test_run_id)));
    } catch (const InputError&) {
        return handler.send_error(404, TEST_RUN_NOT_FOUND);
    }
}

// The path comes from the query string, so it must first pass safe_profile_sample_path, and only
// the path that check returns is opened. A refused path is a 403; an accepted path for which
// send_pdf gives no reply is a 404.
HttpServerResponse get_sample(RavloRequestHandler& handler) {
    const std::string requested = handler.query("path");
    const auto path = handler.safe_profile_sample_path(requested);
    if (!path) return handler.send_error(403, SAMPLE_OUTSIDE);
    auto reply = handler.send_pdf(*path);
    if (!reply) return handler.send_error(404, SAMPLE_UNAVAILABLE);
    return std::move(*reply);
}

// ---- Example upload -----------------------------------------------------------------

// The stored name of an upload: the header percent-decoded, its last path component
// (either separator), ".pdf" appended unless present in any letter case.
std::string sample_filename(const std::string& header) {
    // Decoding can produce bytes that are not valid UTF-8, so the text is sanitized after
    // percent-decoding, not before. For example "C%3A%5Cscans%5CInvoice.PDF" becomes
    // "C:\scans\Invoice.PDF", then "Invoice.PDF", and keeps its ending; "scan" becomes "scan.pdf".
    std::string name = sanitize_utf8(percent_decode(header));
    if (name.empty()) name = "example.pdf";
    const auto slash = name.find_last_of("/\\");
    if (slash != std::string::npos) name.erase(0, slash + 1);
    // The second empty check is for names that end in a separator: "scans/" is not empty at first,
    // but nothing is left once the folder part is removed.
    if (name.empty()) name = "example.pdf";
    if (!(name.size() >= 4 && to_lower(name.substr(name.size() - 4)) == ".pdf")) name += ".pdf";
    return name;
}

// Checks the profile and the declared length before any folder is created or any of the body is
// stored. The client's filename is used only in the reply and the audit entry; the name on disk is
// random, so two uploads with the same filename do not replace each other.
HttpServerResponse upload_sample(RavloRequestHandler& handler, std::int64_t profile_id) {
    const Database& database = handler.server().database;
    bool known = false;
    for (const ProcessingProfileListItem& item : list_processing_profiles(database)) known = known || item.id == profile_id;
    if (!known) return handler.send_error(404, PROFILE_NOT_FOUND);

    // A request without a content length counts as length 0 and is refused with the same message
    // as one that is too large.
    const std::uint64_t length = handler.request().content_length.value_or(0);
    if (length < 1 || length > MAX_UPLOAD_BODY_BYTES) return handler.send_error(400, SAMPLE_TOO_LARGE);
    const std::string filename = sample_filename(handler.request().header("x-ravlo-filename"));

    const fs::path root = handler.profile_samples_root();
    const fs::path folder = root / std::to_string(profile_id);
    // Sixteen random bytes give 32 hex characters. The temporary file and the final file share
    // this stem and folder, so finishing the upload is a rename within one directory, and the
    // leading dot and ".tmp" ending keep unfinished uploads apart from stored examples.
    const std::string hex = to_hex(random_bytes(16));
    const fs::path target = folder / (hex + ".pdf");

    // The body streams to the temporary file once its first bytes show a PDF; a body that
    // does not is read to its end and dropped, so nothing is written for it.
    std::unique_ptr<NewFileWriter> upload;
    try {
        upload = handler.receive_pdf_upload(
            [&] {
                create_directories_durable(folder);
                // Both paths are resolved before they are compared, so a profile folder that is a
                // symbolic link to somewhere else is caught before a temporary file is opened in
                // it. The folder is created first, which lets the check see the real directory.
                if (!is_inside(resolve_path(folder), resolve_path(root))) {
                    throw RuntimeFailure("The example folder lies outside Ravlo storage");
                }
                return folder / ("." + hex + ".tmp");
            },
            "The example PDF could not be stored");
    } catch (const UploadsBusy& busy) {
        return handler.send_error(503, busy.what());
    }
    if (!upload) return handler.send_error(400, SAMPLE_NOT_PDF);
    // The order matters: the file gets its final name, the checksum is taken from the writer, and
    // only then is the writer released. After reset() the pointer is null and sha256() can no
    // longer be called on it.
    upload->keep_as(target, "profile sample rename");
    const std::string checksum = upload->sha256();
    upload.reset();

    const std::string shown_name = cut_code_points(filename, SAMPLE_FILENAME_CHARACTERS);
    Json reply = Json::object();
    reply["path"] = target.string();
    reply["filename"] = shown_name;
    reply["size_bytes"] = length;
    reply["checksum"] = checksum;
    Json details = Json::object();
    details["profile_id"] = profile_id;
    details["path"] = target.string();
    details["filename"] = shown_name;
    details["size_bytes"] = length;
    details["checksum"] = checksum;
    audit_event(database, "profile", "Upload Processing Profile Example PDF", "success", username_of(handler), details);
    return handler.send(201, reply);
}

// ---- Folder test, preview, validation -----------------------------------------------

Json folder_test_item(const std::string& purpose, const std::string& path) {
    // Reports on one path without changing it. All four flags start false and are raised only by
    // what is found, so a path that names a file gives exists true and the other three false.
    Json item = Json::object();
    item["purpose"] = purpose;
    item["path"] = path;
    bool exists = false;
    bool is_folder = false;
    bool readable = false;
    bool writable = false;
    Json error = nullptr;
    std::error_code code;
    const fs::file_status status = fs::status(fs::path(path), code);
    // A missing path is an ordinary result, not an error: exists stays false and error stays null.
    // The same holds for "/data/a.txt/sub" where a.txt is a file. Other failures, such as a denied
    // permission on a parent folder, put the system's message in error.
    if (code && code != std::errc::no_such_file_or_directory && code != std::errc::not_a_directory) {
        error = code.message();
    } else if (!code && fs::exists(status)) {
        exists = true;
        is_folder = fs::is_directory(status);
        if (is_folder) {
            // access() asks the system about permissions and creates no file, which is why the
            // reply of test_folders states write_test_performed as false. The two flags are only
            // the answer at this moment; a later write can still fail, for example on a full disk.
            readable = ::access(path.c_str(), R_OK) == 0;
            writable = ::access(path.c_str(), W_OK) == 0;
        }
    }
    item["exists"] = exists;
    item["is_folder"] = is_folder;
    item["readable"] = readable;
    item["writable"] = writable;
    item["error"] = error;
    return item;
}

HttpServerResponse test_folders(RavloRequestHandler& handler) {
    const Json& body = handler.json_body();
    const Json& folders = member(body, "folders");
    Json reply = Json::object();
    reply["items"] = Json::array();
    if (folders.is_array()) {
        for (std::size_t i = 0; i < folders.size() && i < FOLDER_TEST_LIMIT; ++i) {
            const Json& entry = folders[i];
            // An entry that is not an object is treated as an empty one, so it still yields an
            // item and the reply stays in step with the request's order. If "folders" is not an
            // array, the reply is an empty list with status 200.
            const Json object = entry.is_object() ? entry : Json::object();
            const std::string purpose = cut_code_points(member_text(object, "purpose"), FOLDER_PURPOSE_CHARACTERS);
            const std::string path = cut_code_points(member_text(object, "path"), FOLDER_PATH_CHARACTERS);
            reply["items"].push_back(folder_test_item(purpose, path));
        }
    }
    reply["write_test_performed"] = false;
    return handler.send(200, reply);
}

HttpServerResponse preview_output(RavloRequestHandler& handler) {
    const Json& body = handler.json_body();
    const ProcessingProfileDraft draft = processing_profile_from_dict(member(body, "profile"));
    const Json& values_member = member(body, "values");
    const PreviewValues values = preview_values_from_json(values_member.is_object() ? values_member : Json::object());
    const std::string root = archive_folder_path(draft).value_or("");
    std::vector<std::string> customers;
    // Existing customer folders are read only when the draft names an archive folder that is a
    // directory now. The error_code overload makes an unreachable folder count as no directory
    // instead of throwing, and the preview is then built with an empty customer list.
    if (!root.empty()) {
        std::error_code code;
        if (fs::is_directory(fs::path(root), code)) customers = customer_folder_names(fs::path(root));
    }
    const OutputPreview preview = build_output_preview(root, draft.output_rules, values, customers, true);
    Json reply = preview;
    return handler.send(200, reply);
}

// The parsing is the validation: processing_profile_from_dict throws for a draft it rejects, and
// for an InputError profile_group_post sends the 400. The reply is built only for a draft that
// parsed, so "valid" is never false in it. Nothing is stored.
HttpServerResponse validate_profile(RavloRequestHandler& handler) {
    const Json& body = handler.json_body();
    const ProcessingProfileDraft draft = processing_profile_from_dict(member(body, "profile"));
    Json reply = Json::object();
    reply["valid"] = true;
    reply["profile_name"] = draft.name;
    reply["document_type_count"] = draft.document_types.size();
    reply["field_count"] = draft.fields.size();
    reply["example_count"] = draft.examples.size();
    reply["zone_count"] = draft.zones.size();
    return handler.send(200, reply);
}

// ---- Saving ---------------------------------------------------------------------------

HttpServerResponse saved_reply(RavloRequestHandler& handler, const SavedProfileVersion& saved,
                               const ProcessingProfileDraft& draft, const char* action) {
    Json details = Json::object();
    details["profile_id"] = saved.profile_id;
    details["version_id"] = saved.version_id;
    details["version_number"] = saved.version_number;
    details["profile_name"] = trim(draft.name);
    audit_event(handler.server().database, "profile", action, "success", username_of(handler), details);
    Json reply = Json::object();
    reply["profile_id"] = saved.profile_id;
    reply["version_id"] = saved.version_id;
    reply["version_number"] = saved.version_number;
    return handler.send(201, reply);
}

HttpServerResponse create_profile(RavloRequestHandler& handler) {
    const Json& body = handler.json_body();
    const ProcessingProfileDraft draft = processing_profile_from_dict(member(body, "profile"));
    const SavedProfileVersion saved = create_processing_profile(handler.server().database, draft, handler.username());
    return saved_reply(handler, saved, draft, "Create Processing Profile");
}

HttpServerResponse save_version(RavloRequestHandler& handler, std::int64_t profile_id) {
    const Json& body = handler.json_body();
    const ProcessingProfileDraft draft = processing_profile_from_dict(member(body, "profile"));
    const SavedProfileVersion saved =
        save_processing_profile_version(handler.server().database, profile_id, draft, handler.username());
    return saved_reply(handler, saved, draft, "Save Processing Profile Draft");
}

// ---- Tests and review -----------------------------------------------------------------

HttpServerResponse review_test_run(RavloRequestHandler& handler, std::int64_t test_run_id) {
    const Json& body = handler.json_body();
    const Database& database = handler.server().database;
    const std::string username = username_of(handler);
    const TestRunReview review =
        review_profile_test_run(database, test_run_id, username, member_text(body, "review_status"));
    const Json record = review;
    audit_event(database, "profile_test", "Review No-Write Extraction Test", "success", username, record);
    return handler.send(200, record);
}

// Refuses a bad request before anything is stored, then creates the run, audits it and starts the
// job. The run must exist first, because the job, the audit entry and the reply all refer to its
// id. The 202 means only that the job was started; its outcome is read later through the test-run
// routes.
HttpServerResponse start_test(RavloRequestHandler& handler, std::int64_t version_id) {
    const Json& body = handler.json_body();
    const Json& mode_member = member(body, "mode");
    // A missing or null mode means "local", so provider calls happen only when "ai" is asked for
    // by name. A value of another type is turned into text and then has to match like any other.
    const std::string mode = mode_member.is_null() ? "local" : sanitize_utf8(as_text(mode_member));
    if (mode != "ai" && mode != "local") throw InputError("Choose a local or AI extraction test.");
    const Database& database = handler.server().database;
    const Json provider = provider_status(get_settings(database));
    std::optional<std::string> provider_name;
    std::optional<std::string> model;
    if (mode == "ai") {
        const Json& confirmed = member(body, "confirmed");
        // Only the JSON boolean true counts as consent to the provider calls. The string "true" or
        // the number 1 is refused, as is a missing member.
        if (!(confirmed.is_boolean() && confirmed.get<bool>())) {
            return handler.send_error(400, "Confirm the disclosed provider calls and estimated cost first");
        }
        if (!truthy(member(provider, "configured"))) {
            return handler.send_error(409, "AI provider access is not configured on the Ravlo Host");
        }
        provider_name = as_text(member(provider, "provider"));
        model = as_text(member(provider, "model"));
    }
    // For a local test provider_name and model are still unset here, so the run is stored without
    // a provider.
    const std::int64_t test_run_id = create_profile_test_run(database, version_id, mode, provider_name, model);
    const std::string username = username_of(handler);
    Json details = Json::object();
    details["test_run_id"] = test_run_id;
    details["version_id"] = version_id;
    details["mode"] = mode;
    audit_event(database, "profile_test", "Start No-Write Extraction Test", "success", username, details);
    // If the thread cannot be started, this call marks the run as failed and throws, so the 202
    // below is not sent for a job that does not exist.
    start_profile_test_job(database, test_run_id, version_id, mode, username);
    Json reply = Json::object();
    reply["test_run_id"] = test_run_id;
    reply["status"] = "queued";
    reply["mode"] = mode;
    return handler.send(202, reply);
}

// The checks run in a fixed order: local request, password, readiness, lock. A wrong password
// therefore learns nothing about the version's readiness, and it is the one refusal here that
// writes its own audit entry. The version is locked only after all three have passed.
HttpServerResponse lock_shadow(RavloRequestHandler& handler, std::int64_t version_id) {
    if (!handler.is_local_request()) return handler.send_error(403, SHADOW_HOST_ONLY);
    const Json& body = handler.json_body();
    const Database& database = handler.server().database;
    const std::string username = username_of(handler);
    if (!verify_user_password(database, username, member_text(body, "password"))) {
        Json details = Json::object();
        details["version_id"] = version_id;
        details["reason"] = "password";
        audit_event(database, "profile", "Activate Processing Profile Shadow Mode", "failed", username, details);
        return handler.send_error(403, PASSWORD_INCORRECT);
    }
    const ActivationCheckResult checks = processing_profile_activation_checks(database, version_id);
    if (!checks.ready) {
        Json reply = Json::object();
        reply["error"] = READINESS_FAILED;
        const Json record = checks;
        // The fields of the check result are copied to the top level beside "error", so a client
        // can read them under the same names as in the activation-checks reply.
        for (const auto& [key, value] : record.items()) reply[key] = value;
        return handler.send(409, reply);
    }
    lock_processing_profile_for_shadow(database, version_id);
    Json details = Json::object();
    details["version_id"] = version_id;
    details["accepted_test_run_id"] = optional_json(checks.accepted_test_run_id);
    details["production_task_changed"] = false;
    details["live_mode_blocked"] = true;
    audit_event(database, "profile", "Activate Processing Profile Shadow Mode", "success", username, details);
    Json reply = Json::object();
    reply["status"] = "shadow";
    reply["version_id"] = version_id;
    return handler.send(200, reply);
}

// ---- The POST group ---------------------------------------------------------------------

std::int64_t id_segment(const std::string& segment) {
    const auto id = segment_id(segment);
    if (!id) throw InputError(INVALID_PATH_ID);
    return *id;
}

// Segment count and fixed words together select the handler, so the tests do not overlap:
// "/api/v1/profiles/validate" has four segments and "/api/v1/profiles/7/versions" has five. Their
// order does not matter as long as a new route keeps this property.
HttpServerResponse route_group_post(RavloRequestHandler& handler) {
    const std::vector<std::string> s = handler.path_segments();
    const std::size_t n = s.size();
    const bool api = n >= 3 && s[0] == "api" && s[1] == "v1";
    if (api && n == 5 && s[2] == "profile-test-runs" && s[4] == "review") return review_test_run(handler, id_segment(s[3]));
    if (api && n == 5 && s[2] == "profiles" && s[4] == "samples") return upload_sample(handler, id_segment(s[3]));
    if (api && n == 4 && s[2] == "profiles" && s[3] == "test-folders") return test_folders(handler);
    if (api && n == 4 && s[2] == "profiles" && s[3] == "preview-output") return preview_output(handler);
    if (api && n == 4 && s[2] == "profiles" && s[3] == "validate") return validate_profile(handler);
    if (api && n == 3 && s[2] == "profiles") return create_profile(handler);
    if (api && n == 5 && s[2] == "profile-versions" && s[4] == "test-runs") return start_test(handler, id_segment(s[3]));
    if (api && n == 5 && s[2] == "profiles" && s[4] == "versions") return save_version(handler, id_segment(s[3]));
    if (api && n == 5 && s[2] == "profile-versions" && s[4] == "lock-shadow") return lock_shadow(handler, id_segment(s[3]));
    return handler.send_error(404, NOT_FOUND);
}

// Every failure of the group without its own status: audited, answered 400 with its text.
HttpServerResponse profile_group_post(RavloRequestHandler& handler) {
    // Only InputError is handled here. Replies that a handler sends with its own status, such as
    // 403 or 409, return through this function untouched and get no failure entry from it.
    try {
        return route_group_post(handler);
    } catch (const InputError& error) {
        Json details = Json::object();
        details["path"] = sanitize_utf8(handler.request().path);
        details["error"] = sanitize_utf8(error.what());
        audit_event(handler.server().database, "profile", "Processing Profile request", "failed",
                    username_of(handler), details);
        return handler.send_error(400, error.what());
    }
}

// A plain prefix test, wider than the routes behind it: "/api/v1/profiles-old" also matches.
// route_group_post does the exact matching and answers 404 for the rest.
bool is_profile_group_path(std::string_view path) {
    return path.starts_with("/api/v1/profiles") || path.starts_with("/api/v1/profile-versions") ||
           path.starts_with("/api/v1/profile-test-runs");
}

// ---- The job --------------------------------------------------------------------------

struct JobCounter {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t running = 0;
};

JobCounter& job_counter() {
    // One counter for the process, created on first use. Each job keeps a reference to it, so a
    // job must finish before static objects are destroyed at exit; wait_for_profile_test_jobs is
    // the means to wait for that.
    static JobCounter counter;
    return counter;
}

// These zeros are fixed values, not measurements. They are attached to failed runs, which have no
// result of their own to carry a safety section.
Json no_writes() {
    Json safety = Json::object();
    safety["pdf_writes"] = 0;
    safety["archive_writes"] = 0;
    safety["progress_json_writes"] = 0;
    return safety;
}

Json events_json(const std::vector<std::string>& events) {
    Json list = Json::array();
    for (const std::string& event : events) list.push_back(event);
    return list;
}

// A missing count, or one that is not a whole number, becomes 0, so a result without these members
// can still be audited.
std::int64_t count_member(const Json& result, const char* name) {
    const auto found = result.find(name);
    if (found == result.end()) return 0;
    return whole_number(*found).value_or(0);
}

// Produces the final result but does not store it as complete; run_profile_test_background does
// that. Any exception thrown here turns the run into a failed one. Events are added to the
// caller's list so that they survive such an exception.
Json run_test(const Database& database, std::int64_t test_run_id, std::int64_t version_id, const std::string& mode,
              std::vector<std::string>& events) {
    const StoredProfileVersion stored = get_processing_profile_version(database, version_id);
    const ProcessingProfileDraft& draft = stored.draft;
    if (draft.examples.empty()) throw InputError(NO_EXAMPLES);

    if (mode == "local") {
        Json interim = Json::object();
        // The local branch builds its event lists from fixed texts and leaves the shared list
        // alone. If local_profile_test throws, the failed run therefore shows "No-write test
        // started" followed by the failure, without the "Checking profile locally" step.
        interim["events"] = events_json({TEST_STARTED, "Checking profile locally"});
        update_profile_test_run(database, test_run_id, "running", interim);
        Json result = local_profile_test(draft);
        result["events"] = events_json({TEST_STARTED, "Local checks complete"});
        return result;
    }

    // The provider settings are read from the store again instead of being handed over by
    // start_test, so the job uses what is stored when it reaches this line.
    const Json provider_state = provider_status(get_settings(database));
    // The samples folder is the sibling of the database file: a database at /data/app.db gives
    // /data/profile_samples. The examples were uploaded under the handler's
    // profile_samples_root(), so the two have to name the same folder.
    const fs::path samples = database.path().parent_path() / "profile_samples";
    const std::unique_ptr<ExtractionProvider> provider =
        extraction_provider(as_text(member(provider_state, "provider_key")), as_text(member(provider_state, "model")),
                            samples);
    // Each message is appended and the whole list is stored again, so a client that polls the run
    // sees the full history. After the third message the stored list has four entries, because it
    // began with TEST_STARTED.
    const TestProgress progress = [&](const std::string& message, int current, int total) {
        events.push_back(message);
        Json interim = Json::object();
        interim["events"] = events_json(events);
        interim["current"] = current;
        interim["total"] = total;
        interim["bundle_count"] = current;
        update_profile_test_run(database, test_run_id, "running", interim);
    };
    // Usage is stored as the calls return, not at the end, so a run that fails at a later example
    // keeps the usage of the calls already made.
    const UsageSink record = [&](const Json& usage) {
        record_ai_usage(database, version_id, test_run_id, usage, PRICE_TABLE_VERSION);
    };
    // The usage of every returned call went through the sink; the outcome's list is not
    // recorded again.
    AiTestOutcome outcome = run_ai_test(draft, *provider, progress, record);
    events.push_back("AI extraction test complete");
    outcome.result["events"] = events_json(events);
    // The move is needed because a member of a local object is not moved implicitly on return;
    // without it the whole result would be copied.
    return std::move(outcome.result);
}

}  // namespace

std::string profile_test_thread_name(std::int64_t test_run_id) {
    return PROFILE_TEST_THREAD_PREFIX + std::to_string(test_run_id);
}

// The body of a job: runs the test, stores "complete" or "failed", and audits the outcome. It runs
// on a detached thread, where an escaping exception would end the process, so both the work and
// the failure report are wrapped. If storing "complete" throws, the run is reported as failed.
void run_profile_test_background(const Database& database, std::int64_t test_run_id, std::int64_t version_id,
                                 const std::string& mode, const std::string& username) {
    std::vector<std::string> events{TEST_STARTED};
    std::string error_text;
    try {
        const Json result = run_test(database, test_run_id, version_id, mode, events);
        update_profile_test_run(database, test_run_id, "complete", result);
        Json details = Json::object();
        details["test_run_id"] = test_run_id;
        details["version_id"] = version_id;
        details["mode"] = mode;
        details["passed"] = count_member(result, "passed_set_count");
        details["attention"] = count_member(result, "attention_set_count");
        // This inner try keeps an audit failure away from the handlers below. Without it, a
        // finished run would be overwritten as "failed" and its result lost.
        try {
            audit_event(database, "profile_test", "Complete No-Write Extraction Test", "success", username, details);
        } catch (const std::exception&) {
            // The run is stored as complete; a store that fails now cannot take the event either.
        }
        return;
    } catch (const std::exception& error) {
        error_text = sanitize_utf8(error.what());
    } catch (...) {
        error_text = "The extraction test failed unexpectedly";
    }
    try {
        events.push_back("Test failed: " + error_text);
        Json result = Json::object();
        result["events"] = events_json(events);
        result["error"] = error_text;
        result["safety"] = no_writes();
        update_profile_test_run(database, test_run_id, "failed", result);
        Json details = Json::object();
        details["test_run_id"] = test_run_id;
        details["version_id"] = version_id;
        details["mode"] = mode;
        details["error"] = error_text;
        audit_event(database, "profile_test", "Complete No-Write Extraction Test", "failed", username, details);
    } catch (...) {
        // Nothing is left to tell: the run stays as the store last saw it.
    }
}

// Returns as soon as the thread exists. The caller must have created the run already, because the
// job and the error path here both update it by id.
void start_profile_test_job(const Database& database, std::int64_t test_run_id, std::int64_t version_id,
                            const std::string& mode, const std::string& username) {
    JobCounter& counter = job_counter();
    {
        std::lock_guard lock(counter.mutex);
        // The job is counted before its thread exists. If the thread counted itself, a wait that
        // began right after this function returned could see zero and miss the job.
        ++counter.running;
    }
    const auto finished = [&counter] {
        std::lock_guard lock(counter.mutex);
        --counter.running;
        counter.changed.notify_all();
    };
    try {
        // Everything the job needs is captured by value, because the request and its strings may
        // be gone while the thread still runs. Only the counter is held by reference, inside
        // finished, and it is static.
        std::thread([database, test_run_id, version_id, mode, username, finished] {
            // Linux allows 15 characters plus the terminator for a thread name and rejects
            // anything longer, so the name is cut. With a long prefix or id the visible name may
            // lack the last digits.
            const std::string name = profile_test_thread_name(test_run_id).substr(0, 15);
            pthread_setname_np(pthread_self(), name.c_str());
            run_profile_test_background(database, test_run_id, version_id, mode, username);
            // Reached because run_profile_test_background keeps its exceptions to itself. It must
            // stay the last step: once the count drops, a waiter may assume that this job has made
            // its last store write.
            finished();
        }).detach();
    } catch (const std::system_error& error) {
        finished();
        Json result = Json::object();
        const std::string text = std::string("The extraction test could not start: ") + error.what();
        result["events"] = events_json({TEST_STARTED, "Test failed: " + text});
        result["error"] = text;
        result["safety"] = no_writes();
        update_profile_test_run(database, test_run_id, "failed", result);
        throw RuntimeFailure(text);
    }
}

std::size_t running_profile_test_jobs() {
    JobCounter& counter = job_counter();
    std::lock_guard lock(counter.mutex);
    return counter.running;
}

// Returns true as soon as no job is counted, at once if there is none, and false if some still run
// when the timeout ends. Jobs started during the wait count too, so new tests should be stopped
// before this is used to shut down.
bool wait_for_profile_test_jobs(std::chrono::milliseconds timeout) {
    JobCounter& counter = job_counter();
    std::unique_lock lock(counter.mutex);
    return counter.changed.wait_for(lock, timeout, [&] { return counter.running == 0; });
}

void register_profile_routes(RouteTable& table) {
    table.add("GET", "/api/v1/profiles", list_profiles);
    table.add_matching("GET", is_version_get_path, get_version_route);
    table.add_matching("GET", is_test_run_get_path, get_test_run_route);
    table.add("GET", "/api/v1/profile-samples", get_sample);
    // All POST routes of the group share one entry, so each goes through the error handling in
    // profile_group_post. A new POST route belongs in route_group_post, under one of the prefixes
    // that is_profile_group_path accepts.
    table.add_matching("POST", is_profile_group_path, profile_group_post);
}

}  // namespace ravlo
