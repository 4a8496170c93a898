// HostClient against a recording loopback server (the exact shape of every request, the
// error mapping, the caches and uploads, several threads at once) and against the
// in-process host for the routes it serves.
#include "host/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/config/config.h"
#include "engine/profiles/processing_profiles.h"
#include "support/files.h"
#include "fixtures/env_guard.h"
#include "fixtures/pdf_maker.h"
#include "fixtures/recording_server.h"
#include "fixtures/temp_dir.h"
#include "fixtures/test_host.h"

namespace ravlo {
namespace {

namespace fs = std::filesystem;
using test::json_response;
using test::RecordedRequest;
using test::RecordingServer;
using test::slurp;
using test::TempDir;
using PlainJson = nlohmann::json;

// The value is spelled out again inside the scripted reply of sign_in and in several "Bearer
// tok-1" expectations, so a change here alone makes the header checks fail.
constexpr const char* TOKEN = "tok-1";
constexpr const char* WORKSTATION = "WS-01";
constexpr const char* WINDOWS_USER = "DOMAIN\\alice";

// Runs the call and gives the HostError text ("" when nothing was raised).
std::string host_error(const std::function<void()>& call) {
    // Catches HostError alone. An exception outside that type leaves the helper and fails the
    // calling test, so a wrong error type is not mistaken for a wrong text.
    try {
        call();
    } catch (const HostError& error) {
        return error.what();
    }
    // A call that unexpectedly succeeds also ends here, so comparing the result with a non-empty
    // text fails in that case too.
    return {};
}

// Leaves the status at the struct's default, which the client accepts as success. The bytes are
// taken by value and moved on, so a fixture can pass its own pdf member and keep it for later
// comparison.
HttpServerResponse pdf_response(std::string bytes) {
    HttpServerResponse response;
    response.headers = {{"Content-Type", "application/pdf"}};
    response.body = std::move(bytes);
    return response;
}

// A loopback port on which nothing listens.
std::string closed_url() {
    std::string url;
    {
        // The inner scope ends this server before the function returns. Its port was really bound
        // a moment ago and is then released, so a connection to it is refused rather than left
        // waiting. The URL is copied out first because the server object is gone afterwards.
        RecordingServer gone;
        url = gone.base_url();
    }
    return url;
}

// Uses the error_code form of the iterator, so a folder that does not exist gives an empty list
// instead of an exception. The names are sorted because directory order is unspecified and callers
// compare whole lists.
std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Base fixture: a client wired to a loopback server that records requests and plays scripted
// replies. A reply given with enqueue is used once and goes before the responder given with
// set_responder, which answers the remaining requests. Tests therefore queue an exception to the
// rule on top of a standing responder. The derived fixtures sign in during SetUp, so a request
// count taken in their tests already includes the login.
class ClientTest : public ::testing::Test {
protected:
    // Signs the client in with a scripted reply; the labels carry blanks that login trims.
    void sign_in() {
        server.enqueue(json_response(200, R"({"token":"tok-1","username":"Archive Admin"})"));
        // A failed ASSERT leaves just this helper, not the test that called it. When the call
        // comes from SetUp, GoogleTest sees the fatal failure and skips the test body.
        ASSERT_EQ(client.login("admin", "pw", std::string(" ") + WORKSTATION + "\t", std::string(WINDOWS_USER) + " "),
                  "Archive Admin");
    }
    // Needs at least one recorded request, since back() on an empty vector is undefined. It
    // returns a copy, so the value stays the same while the client sends more.
    RecordedRequest last() const { return server.requests().back(); }

    RecordingServer server;
    TempDir data;
    // Declared after server and data because its initialiser reads both, and members are built in
    // declaration order. The two extra slashes are deliberate: a client that kept them would send
    // paths starting with "///api", and the path comparisons would fail.
    HostClient client{server.base_url() + "//", data.path()};
};

// ---- Request shape ---------------------------------------------------------------------

struct ShapeCase {
    // Shown through SCOPED_TRACE when a check fails, since the loop over the table reports the
    // same source line whichever row is at fault.
    const char* name;
    std::function<Json(HostClient&)> call;
    const char* method;
    const char* path;
    const char* query;  // as sent
    // Left empty for a request that must have no body and no Content-Type. This differs from an
    // empty object: the rows with "{}" demand that a JSON body of "{}" is really sent.
    std::optional<PlainJson> body;
};

// Gives a new draft on each call. The table sends one draft and builds the expected body from
// another, so the template has to give equal values for the same archive folder.
ProcessingProfileDraft sample_draft() { return blank_custom_profile_template("/srv/archive"); }

// Dumps and parses again to get from the client's Json type to plain nlohmann::json, where the
// order of object members does not affect equality. Expected and received bodies are both compared
// in that form.
PlainJson profile_member() { return PlainJson::parse(processing_profile_to_dict(sample_draft()).dump()); }

// Puts the draft under "profile" and copies the extra members beside it, not inside it. With
// {"values":{"Customer":"Acme Ltd"}} the result has two top-level members, "profile" and "values".
// An extra member called "profile" would replace the draft.
PlainJson with_profile(PlainJson extra = PlainJson::object()) {
    PlainJson body = PlainJson::object();
    body["profile"] = profile_member();
    for (auto& [key, value] : extra.items()) body[key] = value;
    return body;
}

// Builds the table that pins the wire format: a client call with its arguments, then the method,
// path, raw query and body it must produce. Many calls appear twice, once with default arguments
// and once with explicit ones, so a changed default shows up as a changed body. The lambdas
// capture draft, decisions and the other locals by value because they run after this function has
// returned.
std::vector<ShapeCase> shape_cases() {
    const auto j = [](const char* text) { return PlainJson::parse(text); };
    const ProcessingProfileDraft draft = sample_draft();
    // Has the shape of one entry in the attention listing. delete_attention takes such an entry
    // whole, sends "path" as "source_path", passes modified_at and size_bytes on unchanged and
    // leaves "name" out.
    Json attention_item = Json::object();
    attention_item["path"] = "/archive/attention/x.pdf";
    attention_item["name"] = "x.pdf";
    attention_item["modified_at"] = "2026-03-01T10:00:00.123456+00:00";
    attention_item["size_bytes"] = 1234;
    Json decisions = Json::object();
    decisions["Invoice 1.pdf"] = "keep_both";
    Json values = Json::object();
    values["Customer"] = "Acme Ltd";
    // Queries are compared as raw text, so the encoding itself is pinned: "a b&c=d" must arrive as
    // "a+b%26c%3Dd", and "ü" as its two UTF-8 bytes "%C3%BC". Optional parameters that are empty
    // are still sent, as in "q=&category=&result=". Preview calls use a route of their own, and
    // where they send "confirmed" it is false.
    return {
        {"health", [](HostClient& c) { return c.health(); }, "GET", "/api/v1/health", "", {}},
        {"dashboard", [](HostClient& c) { return c.dashboard(); }, "GET", "/api/v1/dashboard", "", {}},
        {"waiting", [](HostClient& c) { return c.waiting(); }, "GET", "/api/v1/waiting", "", {}},
        {"attention", [](HostClient& c) { return c.attention(); }, "GET", "/api/v1/attention", "", {}},
        {"audit_defaults", [](HostClient& c) { return c.audit_events(); }, "GET", "/api/v1/audit",
         "q=&category=&result=", {}},
        {"audit_encoded", [](HostClient& c) { return c.audit_events("a b&c=d", "login", "failed"); }, "GET",
         "/api/v1/audit", "q=a+b%26c%3Dd&category=login&result=failed", {}},
        {"quarantine", [](HostClient& c) { return c.quarantine(); }, "GET", "/api/v1/quarantine", "", {}},
        {"operation_lock", [](HostClient& c) { return c.operation_lock_status(); }, "GET", "/api/v1/operation-lock",
         "", {}},
        {"customer_folders", [](HostClient& c) { return c.customer_folders(); }, "GET", "/api/v1/customer-folders",
         "", {}},
        {"ignore_similarities",
         [](HostClient& c) { return c.ignore_folder_similarities({{"Acme", "Acme Ltd"}, {"B", "C"}}); }, "POST",
         "/api/v1/customer-folders/ignore-similarities", "",
         j(R"({"pairs":[{"folder_a":"Acme","folder_b":"Acme Ltd"},{"folder_a":"B","folder_b":"C"}]})")},
        {"merge_preview_without_decisions",
         [](HostClient& c) { return c.preview_customer_folder_merge("/a/Acme", "/a/Acme Ltd"); }, "POST",
         "/api/v1/customer-folders/merge-preview", "",
         j(R"({"source_path":"/a/Acme","destination_path":"/a/Acme Ltd","decisions":{}})")},
        {"merge_preview_null_decisions",
         [](HostClient& c) { return c.preview_customer_folder_merge("/a/Acme", "/a/B", Json()); }, "POST",
         "/api/v1/customer-folders/merge-preview", "",
         j(R"({"source_path":"/a/Acme","destination_path":"/a/B","decisions":{}})")},
        {"merge", [decisions](HostClient& c) { return c.merge_customer_folders("/a/Acme", "/a/B", decisions); },
         "POST", "/api/v1/customer-folders/merge", "",
         j(R"({"source_path":"/a/Acme","destination_path":"/a/B","decisions":{"Invoice 1.pdf":"keep_both"},
              "confirmed":true})")},
        {"merge_recoveries", [](HostClient& c) { return c.merge_recoveries(); }, "GET", "/api/v1/merge-recoveries",
         "", {}},
        {"undo", [](HostClient& c) { return c.undo_customer_folder_merge("/r/merge_manifest.json"); }, "POST",
         "/api/v1/merge-recoveries/undo", "", j(R"({"manifest_path":"/r/merge_manifest.json","confirmed":true})")},
        {"undo_preview", [](HostClient& c) { return c.undo_customer_folder_merge("/r/m.json", true); }, "POST",
         "/api/v1/merge-recoveries/undo-preview", "", j(R"({"manifest_path":"/r/m.json","confirmed":false})")},
        {"quarantine_move", [](HostClient& c) { return c.move_to_quarantine("/w/a.pdf", "Duplicate", "pw"); },
         "POST", "/api/v1/quarantine/move", "",
         j(R"({"source_path":"/w/a.pdf","reason":"Duplicate","password":"pw","confirmed":true})")},
        {"quarantine_preview_move",
         [](HostClient& c) { return c.move_to_quarantine("/w/a.pdf", "Duplicate", "", true); }, "POST",
         "/api/v1/quarantine/preview-move", "",
         j(R"({"source_path":"/w/a.pdf","reason":"Duplicate","password":"","confirmed":false})")},
        {"quarantine_restore", [](HostClient& c) { return c.restore_quarantine("/q/a.pdf", "restore", "pw"); },
         "POST", "/api/v1/quarantine/restore", "",
         j(R"({"source_path":"/q/a.pdf","action":"restore","password":"pw","confirmed":true})")},
        {"quarantine_preview_restore",
         [](HostClient& c) { return c.restore_quarantine("/q/a.pdf", "delete", "pw", true); }, "POST",
         "/api/v1/quarantine/preview-restore", "",
         j(R"({"source_path":"/q/a.pdf","action":"delete","password":"pw","confirmed":false})")},
        {"attention_preview_defaults",
         [](HostClient& c) { return c.preview_attention_resolution("/att/a.pdf", "/s/Acme", "existing"); }, "POST",
         "/api/v1/attention/preview", "",
         j(R"({"source_path":"/att/a.pdf","target_path":"/s/Acme","action":"existing","folder_name":"",
              "filename":"","page_order":"after"})")},
        {"attention_resolve",
         [](HostClient& c) {
             // The arguments after the action are folder name, file name and page order; "before"
             // replaces the default "after" seen in the preview row. Resolving adds
             // "confirmed":true, while the preview body has no such member.
             return c.resolve_attention("/att/a.pdf", "/s", "new_folder", "Acme", "Invoice.pdf", "before");
         },
         "POST", "/api/v1/attention/resolve", "",
         j(R"({"source_path":"/att/a.pdf","target_path":"/s","action":"new_folder","folder_name":"Acme",
              "filename":"Invoice.pdf","page_order":"before","confirmed":true})")},
        {"manual_split_preview", [](HostClient& c) { return c.preview_manual_split("/att/b.pdf", {2, 5}); }, "POST",
         "/api/v1/attention/manual-split/preview", "",
         j(R"({"source_path":"/att/b.pdf","dividers_after":[2,5],"skipped_pages":[]})")},
        {"manual_split_complete", [](HostClient& c) { return c.complete_manual_split("/att/b.pdf", {3}, {1, 7}); },
         "POST", "/api/v1/attention/manual-split/complete", "",
         j(R"({"source_path":"/att/b.pdf","dividers_after":[3],"skipped_pages":[1,7],"confirmed":true})")},
        {"follow_up_preview",
         [](HostClient& c) { return c.preview_follow_up("/f/a.pdf", "/s/Acme/x.pdf", "append_existing_set"); },
         "POST", "/api/v1/follow-up/preview", "",
         j(R"({"source_path":"/f/a.pdf","target_path":"/s/Acme/x.pdf","action":"append_existing_set",
              "folder_name":"","filename":"","page_order":"after"})")},
        {"follow_up_file",
         [](HostClient& c) { return c.file_follow_up("/f/a.pdf", "/s/Acme", "existing", "", "y.pdf"); }, "POST",
         "/api/v1/follow-up/file", "",
         j(R"({"source_path":"/f/a.pdf","target_path":"/s/Acme","action":"existing","folder_name":"",
              "filename":"y.pdf","page_order":"after","password":"","confirmed":true})")},
        {"archive_search_default", [](HostClient& c) { return c.archive_search(); }, "GET", "/api/v1/archive/search",
         "q=", {}},
        {"archive_search_utf8", [](HostClient& c) { return c.archive_search("Müller/2024 #1"); }, "GET",
         "/api/v1/archive/search", "q=M%C3%BCller%2F2024+%231", {}},
        {"archive_paths", [](HostClient& c) { return c.archive_paths(); }, "GET", "/api/v1/archive/paths", "", {}},
        {"follow_up_sources", [](HostClient& c) { return c.follow_up_sources(); }, "GET",
         "/api/v1/follow-up/sources", "", {}},
        {"follow_up_delete", [](HostClient& c) { return c.delete_follow_up("/f/a.pdf"); }, "POST",
         "/api/v1/follow-up/delete", "", j(R"({"source_path":"/f/a.pdf","confirmed":true})")},
        {"attention_delete", [attention_item](HostClient& c) { return c.delete_attention(attention_item); }, "POST",
         "/api/v1/attention/delete", "",
         j(R"({"source_path":"/archive/attention/x.pdf","modified_at":"2026-03-01T10:00:00.123456+00:00",
              "size_bytes":1234,"confirmed":true})")},
        {"archive_children_root", [](HostClient& c) { return c.archive_children(); }, "GET",
         "/api/v1/archive/children", "path=", {}},
        {"archive_children", [](HostClient& c) { return c.archive_children("/srv/archive/Acme Ltd"); }, "GET",
         "/api/v1/archive/children", "path=%2Fsrv%2Farchive%2FAcme+Ltd", {}},
        {"archive_live_search", [](HostClient& c) { return c.archive_live_search("x y"); }, "GET",
         "/api/v1/archive/live-search", "q=x+y", {}},
        {"archive_refresh", [](HostClient& c) { return c.refresh_archive_index(); }, "POST",
         "/api/v1/archive/refresh", "", j("{}")},
        {"task_status", [](HostClient& c) { return c.task_status(); }, "GET", "/api/v1/task-status", "", {}},
        {"task_preflight", [](HostClient& c) { return c.task_preflight(); }, "GET", "/api/v1/task-preflight", "",
         {}},
        {"task_prepare_defaults", [](HostClient& c) { return c.prepare_ravlo_task("pw"); }, "POST",
         "/api/v1/task/prepare", "",
         j(R"({"password":"pw","confirmed":true,"start_time":"","run_mode":"signed_in","windows_username":"",
              "windows_password":""})")},
        {"task_prepare",
         [](HostClient& c) {
             // The four fields become start_time, run_mode, windows_username and windows_password,
             // in that order. The row above shows what is sent without them: empty texts and the
             // run mode "signed_in". The false here reaches the body as "confirmed".
             return c.prepare_ravlo_task("pw", false, TaskPreparation{"02:30", "password", "DOMAIN\\svc", "secret"});
         },
         "POST", "/api/v1/task/prepare", "",
         j(R"({"password":"pw","confirmed":false,"start_time":"02:30","run_mode":"password",
              "windows_username":"DOMAIN\\svc","windows_password":"secret"})")},
        {"task_activate", [](HostClient& c) { return c.activate_ravlo_cutover("pw"); }, "POST",
         "/api/v1/task/activate", "", j(R"({"password":"pw","confirmed":true})")},
        {"task_activate_version", [](HostClient& c) { return c.activate_ravlo_cutover("pw", true, 42); }, "POST",
         "/api/v1/task/activate", "", j(R"({"password":"pw","confirmed":true,"version_id":42})")},
        {"task_rollback", [](HostClient& c) { return c.rollback_ravlo_cutover("pw", false); }, "POST",
         "/api/v1/task/rollback", "", j(R"({"password":"pw","confirmed":false})")},
        {"task_run", [](HostClient& c) { return c.run_ravlo_now(); }, "POST", "/api/v1/task/run", "", j("{}")},
        {"task_progress", [](HostClient& c) { return c.ravlo_run_progress(); }, "GET", "/api/v1/task/progress", "",
         {}},
        {"task_stop", [](HostClient& c) { return c.stop_ravlo_after_current(); }, "POST",
         "/api/v1/task/stop-after-current", "", j("{}")},
        {"task_enabled", [](HostClient& c) { return c.set_ravlo_task_enabled(false); }, "POST",
         "/api/v1/task/enabled", "", j(R"({"enabled":false})")},
        {"task_skip", [](HostClient& c) { return c.skip_next_ravlo_run(); }, "POST", "/api/v1/task/skip-next", "",
         j("{}")},
        {"task_time", [](HostClient& c) { return c.change_ravlo_task_time("03:15"); }, "POST",
         "/api/v1/task/change-time", "", j(R"({"start_time":"03:15"})")},
        {"profiles", [](HostClient& c) { return c.processing_profiles(); }, "GET", "/api/v1/profiles", "", {}},
        {"profile_version", [](HostClient& c) { return c.processing_profile_version(42); }, "GET",
         "/api/v1/profile-versions/42", "", {}},
        {"profile_validate", [draft](HostClient& c) { return c.validate_processing_profile(draft); }, "POST",
         "/api/v1/profiles/validate", "", with_profile()},
        {"profile_preview_output",
         [draft, values](HostClient& c) { return c.preview_processing_profile_output(draft, values); }, "POST",
         "/api/v1/profiles/preview-output", "", with_profile(j(R"({"values":{"Customer":"Acme Ltd"}})"))},
        {"ai_provider_status_default", [](HostClient& c) { return c.ai_provider_status(); }, "GET",
         "/api/v1/ai/provider-status", "examples=0", {}},
        {"ai_provider_status", [](HostClient& c) { return c.ai_provider_status(12); }, "GET",
         "/api/v1/ai/provider-status", "examples=12", {}},
        {"ai_settings", [](HostClient& c) { return c.ai_settings(); }, "GET", "/api/v1/ai/settings", "", {}},
        {"ai_settings_save_defaults",
         [](HostClient& c) { return c.save_ai_settings("anthropic", "claude-opus-4-5", "pw"); }, "POST",
         "/api/v1/ai/settings", "",
         j(R"({"provider":"anthropic","model":"claude-opus-4-5","password":"pw","api_key":"",
              "remove_key":false})")},
        {"ai_settings_save", [](HostClient& c) { return c.save_ai_settings("openai", "gpt", "pw", "sk-1", true); },
         "POST", "/api/v1/ai/settings", "",
         j(R"({"provider":"openai","model":"gpt","password":"pw","api_key":"sk-1","remove_key":true})")},
        {"ai_test_connection", [](HostClient& c) { return c.test_ai_connection(); }, "POST",
         "/api/v1/ai/test-connection", "", j("{}")},
        {"profile_test_start", [](HostClient& c) { return c.start_profile_test(42, "local"); }, "POST",
         "/api/v1/profile-versions/42/test-runs", "", j(R"({"mode":"local","confirmed":false})")},
        {"profile_test_start_confirmed", [](HostClient& c) { return c.start_profile_test(9, "ai", true); }, "POST",
         "/api/v1/profile-versions/9/test-runs", "", j(R"({"mode":"ai","confirmed":true})")},
        {"profile_test_run", [](HostClient& c) { return c.profile_test_run(7); }, "GET",
         "/api/v1/profile-test-runs/7", "", {}},
        {"profile_test_runs", [](HostClient& c) { return c.profile_test_runs(42); }, "GET",
         "/api/v1/profile-versions/42/test-runs", "", {}},
        {"profile_test_review", [](HostClient& c) { return c.review_profile_test_run(7, "accepted"); }, "POST",
         "/api/v1/profile-test-runs/7/review", "", j(R"({"review_status":"accepted"})")},
        {"profile_test_folders",
         [](HostClient& c) {
             // Each pair becomes an object with "purpose" and "path". JSON arrays compare by
             // position, so the order of the pairs has to survive.
             return c.test_processing_profile_folders({{"archive", "/srv/archive"}, {"scanned", "/srv/scan"}});
         },
         "POST", "/api/v1/profiles/test-folders", "",
         j(R"({"folders":[{"purpose":"archive","path":"/srv/archive"},{"purpose":"scanned","path":"/srv/scan"}]})")},
        {"profile_create", [draft](HostClient& c) { return c.create_processing_profile(draft); }, "POST",
         "/api/v1/profiles", "", with_profile()},
        {"profile_save_version", [draft](HostClient& c) { return c.save_processing_profile_version(3, draft); },
         "POST", "/api/v1/profiles/3/versions", "", with_profile()},
        {"profile_activation_checks", [](HostClient& c) { return c.processing_profile_activation_checks(42); },
         "GET", "/api/v1/profile-versions/42/activation-checks", "", {}},
        {"profile_lock_shadow", [](HostClient& c) { return c.lock_processing_profile_for_shadow(42, "pw"); }, "POST",
         "/api/v1/profile-versions/42/lock-shadow", "", j(R"({"password":"pw"})")},
        {"shadow_status", [](HostClient& c) { return c.shadow_status(); }, "GET", "/api/v1/shadow/status", "", {}},
        {"shadow_scan", [](HostClient& c) { return c.start_shadow_scan(); }, "POST", "/api/v1/shadow/scan", "",
         j(R"({"confirmed":false})")},
        {"shadow_reconcile", [](HostClient& c) { return c.reconcile_shadow_results(); }, "POST",
         "/api/v1/shadow/reconcile", "", j("{}")},
        {"shadow_review", [](HostClient& c) { return c.review_shadow_result(5, "accept_ravlo", "fine"); }, "POST",
         "/api/v1/shadow/results/5/review", "", j(R"({"decision":"accept_ravlo","notes":"fine"})")},
        {"shadow_correction",
         [](HostClient& c) {
             // The 5 goes into the route and the struct fields fill the body. The fields are given
             // by position, so a reordering of the struct would swap values without a compile
             // error; the distinct texts in most of them let the body comparison catch that.
             return c.correct_shadow_result(
                 5, ShadowCorrectionValues{2, "invoice_number", "Invoice number", "INV-1", "INV-7", "INV-7", "production",
                                     "typo"});
         },
         "POST", "/api/v1/shadow/results/5/corrections", "",
         j(R"({"set_number":2,"field_key":"invoice_number","field_label":"Invoice number","ravlo_value":"INV-1",
              "production_value":"INV-7","corrected_value":"INV-7","value_source":"production","notes":"typo"})")},
    };
}

// Drives the whole table through one signed-in client. For each row it makes the call, takes the
// request the server just recorded, compares it with the row, and then checks that the reply came
// back to the caller unaltered.
TEST_F(ClientTest, EveryJsonMethodSendsItsRouteBodyAndHeadersAndReturnsTheReply) {
    sign_in();
    // Echoes the requested path into the reply, so the returned value differs from route to route
    // and cannot be a leftover from the previous row. In the initialiser {1, 2} becomes an array,
    // because nlohmann makes an object only from pairs whose first element is a string.
    server.set_responder([](const RecordedRequest& request) {
        return json_response(200, PlainJson{{"answered", request.path}, {"list", {1, 2}}}.dump());
    });
    for (const ShapeCase& shape : shape_cases()) {
        SCOPED_TRACE(shape.name);
        const Json reply = shape.call(client);
        // The call is synchronous and no other thread uses the server here, so the newest recorded
        // request belongs to this row.
        const RecordedRequest request = last();
        EXPECT_EQ(request.method, shape.method);
        EXPECT_EQ(request.path, shape.path);
        EXPECT_EQ(request.query, shape.query);
        EXPECT_EQ(request.header("Accept"), "application/json");
        EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + TOKEN);
        EXPECT_EQ(request.header("X-Ravlo-Workstation"), WORKSTATION);
        EXPECT_EQ(request.header("X-Ravlo-Windows-User"), WINDOWS_USER);
        if (shape.body) {
            EXPECT_EQ(request.header("Content-Type"), "application/json");
            // Compares parsed values rather than text, so member order and spacing are free while
            // missing, additional or differently typed members still fail.
            EXPECT_EQ(PlainJson::parse(request.body), *shape.body);
        } else {
            // A request without a body must not announce a content type either; header() gives ""
            // for one that was not sent.
            EXPECT_EQ(request.body, "");
            EXPECT_EQ(request.header("Content-Type"), "");
        }
        EXPECT_EQ(PlainJson::parse(reply.dump()), (PlainJson{{"answered", shape.path}, {"list", {1, 2}}}));
    }
}

// The labels come from login, so a client that has not signed in has nothing to put in those
// headers and leaves them out. No reply is scripted: the recording server's standard answer is
// enough for the call to succeed.
TEST_F(ClientTest, SignedOutRequestsCarryNoTokenAndNoWorkstationLabels) {
    client.health();
    const RecordedRequest request = last();
    EXPECT_EQ(request.header("Authorization"), "");
    EXPECT_EQ(request.header("X-Ravlo-Workstation"), "");
    EXPECT_EQ(request.header("X-Ravlo-Windows-User"), "");
    EXPECT_EQ(client.base_url(), server.base_url());  // trailing slashes removed
}

// The draft is checked while the request is being built, so an empty name raises InputError, not
// HostError, and the host does not see the draft.
TEST_F(ClientTest, DraftThatBreaksItsRulesIsRefusedBeforeSending) {
    sign_in();
    ProcessingProfileDraft draft = sample_draft();
    draft.name = "";
    // The sign-in has already been counted, so the test compares with this mark instead of zero.
    // The exception alone would not tell whether a request had gone out first.
    const std::size_t before = server.request_count();
    EXPECT_THROW(client.validate_processing_profile(draft), InputError);
    EXPECT_EQ(server.request_count(), before);
}

// ---- Session -----------------------------------------------------------------------------

TEST_F(ClientTest, LoginSendsTheValuesAsGivenKeepsTheTokenAndTrimmedLabels) {
    server.enqueue(json_response(200, R"({"token":"tok-9","username":"Archive Admin"})"));
    // The three inputs test different rules. The user name keeps its blanks, because cleaning it
    // is left to the host. The labels lose theirs for later use, including U+3000, the ideographic
    // space, which takes three bytes in UTF-8 and which a trim limited to ASCII blanks would leave
    // in place.
    EXPECT_EQ(client.login("  archive admin ", "p w", " WS-01\t", "\u3000DOMAIN\\alice "), "Archive Admin");
    const RecordedRequest request = last();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/api/v1/auth/login");
    // The body keeps the blanks of all four values, whereas the headers of this same request carry
    // the trimmed labels.
    EXPECT_EQ(PlainJson::parse(request.body),
              (PlainJson{{"username", "  archive admin "}, {"password", "p w"}, {"workstation", " WS-01\t"},
                         {"windows_username", "\u3000DOMAIN\\alice "}}));
    // The labels are stored before the request, so the sign-in itself carries them.
    EXPECT_EQ(request.header("X-Ravlo-Workstation"), "WS-01");
    EXPECT_EQ(request.header("X-Ravlo-Windows-User"), "DOMAIN\\alice");
    EXPECT_EQ(client.token(), "tok-9");
    EXPECT_EQ(client.workstation(), "WS-01");
    EXPECT_EQ(client.windows_username(), "DOMAIN\\alice");
    // Shows that the token from the reply is used by the next ordinary call. The login could not
    // show this, since it went out before the token was known.
    client.dashboard();
    EXPECT_EQ(last().header("Authorization"), "Bearer tok-9");
}

// Covers two ways to fail: the host refuses with a text, which is passed on, and the host answers
// 200 without a token. The second counts as an unusable reply and gets the same text as an
// unreachable host. Neither leaves the client signed in.
TEST_F(ClientTest, FailedLoginRaisesTheHostTextAndStaysSignedOut) {
    server.enqueue(json_response(401, R"({"error":"Incorrect username or password"})"));
    EXPECT_EQ(host_error([&] { client.login("x", "y", "WS-02", "bob"); }), "Incorrect username or password");
    EXPECT_FALSE(client.signed_in());
    // The labels are kept from the failed attempt, because they are stored before the host has
    // answered.
    EXPECT_EQ(client.workstation(), "WS-02");

    server.enqueue(json_response(200, R"({"username":"x"})"));  // no token
    EXPECT_EQ(host_error([&] { client.login("x", "y", "WS-02", "bob"); }), HOST_UNAVAILABLE);
    EXPECT_FALSE(client.signed_in());
}

// The limit counts characters, not bytes. "é" takes two bytes in UTF-8, so 250 of them are 500
// bytes and the expected header is 200 characters or 400 bytes. A cut at 200 bytes would leave 100
// of them, and a cut at an odd byte would split one in half.
TEST_F(ClientTest, WorkstationLabelsAreCutToTwoHundredCharacters) {
    std::string long_name;
    for (int i = 0; i < 250; ++i) long_name += "é";
    std::string expected;
    for (int i = 0; i < 200; ++i) expected += "é";
    server.enqueue(json_response(200, R"({"token":"t","username":"u"})"));
    // The second label has 251 characters and ends in a different one, yet both headers must come
    // out the same because the cut falls before the difference.
    client.login("u", "p", long_name, long_name + "x");
    client.waiting();
    const RecordedRequest request = last();
    EXPECT_EQ(request.header("X-Ravlo-Workstation"), expected);
    EXPECT_EQ(request.header("X-Ravlo-Windows-User"), expected);
    EXPECT_EQ(client.workstation(), long_name);  // only the header is cut
}

// Without a token there is no session to end, so logout returns quietly and raises nothing.
// Callers may therefore call it without asking signed_in first.
TEST_F(ClientTest, LogoutWithoutTokenSendsNothing) {
    client.logout();
    EXPECT_EQ(server.request_count(), 0u);
}

// The local token goes whatever the host says, and the host's error is still raised. A caller that
// catches the error is signed out all the same and must not repeat the logout to get there.
TEST_F(ClientTest, LogoutForgetsTheTokenAlsoWhenTheHostRefuses) {
    sign_in();
    server.enqueue(json_response(401, R"({"error":"Authentication required"})"));
    EXPECT_EQ(host_error([&] { client.logout(); }), "Authentication required");
    const RecordedRequest request = last();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/api/v1/auth/logout");
    // The old token has to be on this request, so the client may drop it only after it has been
    // read for the header.
    EXPECT_EQ(request.header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(PlainJson::parse(request.body), PlainJson::object());
    EXPECT_FALSE(client.signed_in());
    EXPECT_EQ(client.workstation(), WORKSTATION);  // the labels stay from the last sign-in
}

// Uses a server held by pointer instead of the fixture, since it has to disappear while the client
// lives on. Both labels are empty, which login accepts.
TEST(ClientSession, LogoutAgainstUnreachableHostRaisesUnavailableAndSignsOut) {
    auto server = std::make_unique<RecordingServer>();
    HostClient client(server->base_url());
    server->enqueue(json_response(200, R"({"token":"t","username":"u"})"));
    client.login("u", "p", "", "");
    ASSERT_TRUE(client.signed_in());
    // Closes the host between login and logout. The client still holds its URL and token, so the
    // logout tries to send, fails and must forget the token even though no reply came.
    server.reset();
    EXPECT_EQ(host_error([&] { client.logout(); }), HOST_UNAVAILABLE);
    EXPECT_FALSE(client.signed_in());
}

// ---- Error mapping -----------------------------------------------------------------------

TEST_F(ClientTest, FailedExchangesBecomeHostErrors) {
    // Pairs one reply with the text the caller must see. The replies are queued one at a time, so
    // a row cannot use up the reply of another.
    struct Case {
        const char* name;
        HttpServerResponse response;
        std::string expected;
    };
    HttpServerResponse dropped;
    dropped.drop_connection = true;
    HttpServerResponse html;
    html.status = 500;
    html.headers = {{"Content-Type", "text/html"}};
    html.body = "<html>oops</html>";
    // The rule behind the rows: outside the success range, a JSON object whose "error" is a
    // non-empty text gives that text, and anything else gives "Host returned" with the status. So
    // {"error":17} with 400 becomes "Host returned 400". A redirect is not followed and counts as
    // a failure. A success that is not JSON, or a connection without a reply, gives
    // HOST_UNAVAILABLE.
    const std::vector<Case> cases = {
        {"host text", json_response(401, R"({"error":"Authentication required"})"), "Authentication required"},
        {"host text with more members", json_response(409, R"({"error":"Shadow Mode readiness checks failed",
                                                               "checks":[{"ok":false}]})"),
         "Shadow Mode readiness checks failed"},
        {"empty body", json_response(500, ""), "Host returned 500"},
        {"not JSON", html, "Host returned 500"},
        {"error not text", json_response(400, R"({"error":17})"), "Host returned 400"},
        {"empty error text", json_response(400, R"({"error":""})"), "Host returned 400"},
        {"not an object", json_response(404, R"(["error"])"), "Host returned 404"},
        {"redirect", json_response(302, ""), "Host returned 302"},
        {"success that is not JSON", json_response(200, "not json"), HOST_UNAVAILABLE},
        {"connection closed without a reply", dropped, HOST_UNAVAILABLE},
    };
    // One client goes through the rows in turn, so a failed exchange must not spoil the next one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.enqueue(c.response);
        EXPECT_EQ(host_error([&] { client.dashboard(); }), c.expected);
    }
}

// Login is checked beside an ordinary call to show that a refused connection gives both the same
// text and that neither leaks an error type of its own.
TEST(ClientErrors, RefusedConnectionIsUnavailable) {
    HostClient client(closed_url());
    EXPECT_EQ(host_error([&] { client.health(); }), HOST_UNAVAILABLE);
    EXPECT_EQ(host_error([&] { client.login("u", "p", "w", "x"); }), HOST_UNAVAILABLE);
}

TEST(ClientErrors, HostThatNeverAnswersTimesOut) {
    // A listening socket that is never served: the connection opens, no byte ever comes.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    // Value initialisation leaves the port at 0, which asks the kernel to pick a free one.
    // getsockname reads the chosen port back below, and it must run after bind for that.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // From here on the kernel completes incoming connections by itself and holds them in the
    // backlog, although accept is not called. The client therefore gets past connecting and waits
    // for the reply.
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof(address);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    HostClient client("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
    // A refused connection gives the same error text at once, so the elapsed time is what proves
    // that the client waited for an answer.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(host_error([&] { client.ravlo_run_progress(); }), HOST_UNAVAILABLE);  // a 5 s call
    // The bound is 100 ms below the 5 s timeout to allow for timer rounding. There is no upper
    // bound, so a slow machine does not fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4900));
    ::close(listener);
}

// ---- Profile cache -----------------------------------------------------------------------

class ProfileSyncTest : public ClientTest {
protected:
    // Plays a host with four profiles, of which only ids 1 and 4 have a latest version (7 and 9);
    // id 2 has null and id 3 lacks the member. A full sync therefore costs three requests, the
    // list and two versions, while a sync served from the cache costs one. The counts of 3 and 1
    // in the tests below rest on this.
    void SetUp() override {
        sign_in();
        server.set_responder([this](const RecordedRequest& request) {
            if (request.method == "GET" && request.path == "/api/v1/profiles") {
                PlainJson listing = {{"items",
                                      {{{"id", 1}, {"latest_version_id", 7}},
                                       {{"id", 2}, {"latest_version_id", nullptr}},
                                       {{"id", 3}},
                                       {{"id", 4}, {"latest_version_id", 9}}}},
                                     {"can_activate_shadow", true}};
                // Read through this at the time of the request, so a test changes the host's
                // revision simply by assigning the member. When it is empty the member is left out
                // of the listing altogether.
                if (revision) listing["revision"] = *revision;
                return json_response(200, listing.dump());
            }
            if (request.method == "GET" && request.path.starts_with("/api/v1/profile-versions/")) {
                // The prefix is 25 characters long, so "/api/v1/profile-versions/7" leaves "7".
                // Sending the id back as text lets a test see which version landed under which
                // key.
                return json_response(200, PlainJson{{"version", request.path.substr(25)}}.dump());
            }
            // Answers the remaining routes, here the create, save and lock calls. The tests use
            // these for their effect on the cache and do not look at the returned ids.
            return json_response(201, R"({"profile_id":1,"version_id":10,"version_number":2})");
        });
    }
    // Takes the requests once and works on that copy, starting at an index noted earlier with
    // request_count(). The result shows both how many requests a step caused and in what order.
    std::vector<std::string> paths_since(std::size_t first) const {
        std::vector<std::string> paths;
        const auto requests = server.requests();
        for (std::size_t i = first; i < requests.size(); ++i) paths.push_back(requests[i].path);
        return paths;
    }
    std::optional<std::string> revision = "r1";
};

// The list has to come first because it names the versions, which are then fetched one after the
// other in list order. Profiles without a latest version are skipped but stay in "items".
TEST_F(ProfileSyncTest, FetchesTheLatestVersionOfEveryProfileInListOrder) {
    const std::size_t first = server.request_count();
    const Json cache = client.sync_processing_profiles();
    EXPECT_EQ(paths_since(first), (std::vector<std::string>{"/api/v1/profiles", "/api/v1/profile-versions/7",
                                                            "/api/v1/profile-versions/9"}));
    // "versions" is keyed by the id as text, since JSON member names are strings; callers look a
    // version up with "7", not 7. The other members are taken over from the listing.
    EXPECT_EQ(PlainJson::parse(cache.dump()),
              PlainJson::parse(R"({"revision":"r1",
                  "items":[{"id":1,"latest_version_id":7},{"id":2,"latest_version_id":null},{"id":3},
                           {"id":4,"latest_version_id":9}],
                  "versions":{"7":{"version":"7"},"9":{"version":"9"}},
                  "can_activate_shadow":true})"));
}

// Walks one cache through its states: first fill, reuse, forced refresh, refresh after a change by
// this client and refresh after a change on the host.
TEST_F(ProfileSyncTest, UnchangedRevisionServesTheCacheUntilForcedOrMadeStale) {
    const Json first_cache = client.sync_processing_profiles();
    std::size_t mark = server.request_count();
    // Even a cached result costs the list request, because only the list tells whether the
    // revision has moved. What is saved is the fetching of the versions.
    EXPECT_EQ(client.sync_processing_profiles(), first_cache);
    EXPECT_EQ(paths_since(mark), std::vector<std::string>{"/api/v1/profiles"});

    mark = server.request_count();
    client.sync_processing_profiles(true);
    EXPECT_EQ(paths_since(mark).size(), 3u);

    // Creating, saving and locking each make the next sync fetch everything again, even
    // with the host's revision unchanged.
    const std::vector<std::function<void()>> changes = {
        [&] { client.create_processing_profile(sample_draft()); },
        [&] { client.save_processing_profile_version(1, sample_draft()); },
        [&] { client.lock_processing_profile_for_shadow(7, "pw"); },
    };
    for (const auto& change : changes) {
        // Runs before the mark is taken, so the change's own POST is not counted among the
        // requests of the sync.
        change();
        mark = server.request_count();
        client.sync_processing_profiles();
        EXPECT_EQ(paths_since(mark).size(), 3u);
        mark = server.request_count();
        // The second sync shows that the stale state is spent by one full fetch. If it stuck, each
        // later sync would fetch the versions again.
        client.sync_processing_profiles();
        EXPECT_EQ(paths_since(mark).size(), 1u);
    }

    revision = "r2";
    mark = server.request_count();
    EXPECT_EQ(client.sync_processing_profiles()["revision"], "r2");
    EXPECT_EQ(paths_since(mark).size(), 3u);
}

TEST_F(ProfileSyncTest, ListWithoutRevisionIsFetchedWhole) {
    // The result still has a "revision" member, set to "". That makes the absent case easy to
    // confuse with an equal empty revision, which is why the full fetch is checked along with it.
    revision.reset();
    const std::size_t mark = server.request_count();
    EXPECT_EQ(client.sync_processing_profiles()["revision"], "");
    EXPECT_EQ(paths_since(mark).size(), 3u);  // absent never equals any revision
}

// A sync has to gather the list and the versions completely before it replaces the cache.
// Otherwise a failure halfway would leave a new revision next to old or missing versions, and the
// next sync would take that for current.
TEST_F(ProfileSyncTest, FailedVersionFetchKeepsTheEarlierCache) {
    const Json before = client.sync_processing_profiles();
    revision = "r2";
    // Two queued replies go before the standing responder: a list with revision r2 and one
    // version, then a 404 for that version. The sync thus fails after it has already seen the new
    // revision.
    server.enqueue(json_response(200, PlainJson{{"items", {{{"latest_version_id", 7}}}}, {"revision", "r2"}}.dump()));
    server.enqueue(json_response(404, R"({"error":"Profile version not found"})"));
    EXPECT_EQ(host_error([&] { client.sync_processing_profiles(); }), "Profile version not found");
    // With the host back at r1, one request and the same content prove that the cache still holds
    // r1. Had the failed sync stored r2, the revisions would differ and the versions would be
    // fetched again.
    revision = "r1";
    const std::size_t mark = server.request_count();
    EXPECT_EQ(client.sync_processing_profiles(), before);
    EXPECT_EQ(paths_since(mark).size(), 1u);
}

// ---- Cached downloads --------------------------------------------------------------------

class DownloadTest : public ClientTest {
protected:
    void SetUp() override {
        sign_in();
        // Returns whatever pdf holds when the request comes in, so a test can change the host's
        // file by assigning the member.
        server.set_responder([this](const RecordedRequest&) { return pdf_response(pdf); });
    }
    // Leaves logins out, so a test can sign in a second client without disturbing the count.
    // Adding the comparison works because true counts as 1.
    std::size_t downloads() const {
        std::size_t count = 0;
        for (const auto& request : server.requests()) count += request.path != "/api/v1/auth/login";
        return count;
    }
    fs::path preview_folder() const { return data / PREVIEW_CACHE_FOLDER; }

    std::string pdf = test::numbered_pdf_bytes(2);
};

// The hash of path and modification time is the file name, so a changed PDF gets a new name and
// nothing has to be invalidated. It also keeps slashes and blanks of the host's path out of the
// local name.
TEST_F(DownloadTest, PreviewIsCachedUnderTheKeyOfPathAndModificationTime) {
    const fs::path local = client.download_preview("/srv/archive/Acme Ltd/a.pdf", "2026-01-02T03:04:05+00:00");
    // The key text is the path, a "|" and the time exactly as the caller gave it. The same moment
    // written in another form would be another key.
    EXPECT_EQ(local, preview_folder() / (sha256_hex("/srv/archive/Acme Ltd/a.pdf|2026-01-02T03:04:05+00:00") + ".pdf"));
    EXPECT_EQ(slurp(local), pdf);
    EXPECT_EQ(folder_names(preview_folder()), std::vector<std::string>{local.filename().string()});
    const RecordedRequest request = last();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/api/v1/preview");
    EXPECT_EQ(request.query, "path=%2Fsrv%2Farchive%2FAcme+Ltd%2Fa.pdf");
    EXPECT_EQ(request.header("Accept"), "application/pdf");
    EXPECT_EQ(request.header("Authorization"), "Bearer tok-1");
    // The label headers belong to the JSON calls and the follow-up upload; a download carries just
    // the token.
    EXPECT_EQ(request.header("X-Ravlo-Workstation"), "");

    EXPECT_EQ(client.download_preview("/srv/archive/Acme Ltd/a.pdf", "2026-01-02T03:04:05+00:00"), local);
    EXPECT_EQ(downloads(), 1u);

    // A new client signed in again finds the same file.
    HostClient again(server.base_url(), data.path());
    // Has to be queued, since the standing responder would answer the login with PDF bytes.
    server.enqueue(json_response(200, R"({"token":"tok-2","username":"u"})"));
    again.login("u", "p", "", "");
    EXPECT_EQ(again.download_preview("/srv/archive/Acme Ltd/a.pdf", "2026-01-02T03:04:05+00:00"), local);
    EXPECT_EQ(downloads(), 1u);

    // Another modification time is another key; no time at all is a key of its own.
    const fs::path changed = client.download_preview("/srv/archive/Acme Ltd/a.pdf", "2026-01-03T00:00:00+00:00");
    EXPECT_NE(changed, local);
    const fs::path without = client.download_preview("/srv/archive/Acme Ltd/a.pdf");
    EXPECT_EQ(without.filename().string(), sha256_hex("/srv/archive/Acme Ltd/a.pdf|") + ".pdf");
    EXPECT_EQ(downloads(), 3u);
    EXPECT_TRUE(fs::exists(local));  // old files stay
}

TEST_F(DownloadTest, KeyWithoutVersionIsDownloadedAgainOnEveryCall) {
    // Without a modification time the cached copy may be of an older file: the host's
    // current bytes replace it.
    const fs::path first = client.download_preview("/srv/archive/Acme Ltd/b.pdf");
    EXPECT_EQ(slurp(first), pdf);
    // A PDF with another page count stands for a file that was changed on the host under the same
    // path.
    pdf = test::numbered_pdf_bytes(3);
    // Passing "" explicitly means the same as leaving the argument out, so both calls share one
    // local file, which is overwritten.
    const fs::path second = client.download_preview("/srv/archive/Acme Ltd/b.pdf", "");
    EXPECT_EQ(second, first);
    EXPECT_EQ(slurp(second), pdf);
    EXPECT_EQ(downloads(), 2u);

    // The same holds for an example without a checksum; one with a checksum is reused.
    client.download_profile_sample("/s/1/a.pdf");
    client.download_profile_sample("/s/1/a.pdf");
    // Two earlier previews and two example downloads make four. The pair with a checksum adds one
    // more, because its second call finds the file.
    EXPECT_EQ(downloads(), 4u);
    client.download_profile_sample("/s/1/a.pdf", "c0ffee");
    client.download_profile_sample("/s/1/a.pdf", "c0ffee");
    EXPECT_EQ(downloads(), 5u);
}

// Starts from what an interrupted run may leave: an empty final file and an old temporary one.
// Neither may be taken for a finished download.
TEST_F(DownloadTest, EmptyCachedFileIsDownloadedAgainAndStaleTemporaryIsReplaced) {
    const std::string name = sha256_hex("/x.pdf|t");
    // The key has a modification time, so a file of this name would normally be reused without a
    // request. Its size of zero is what makes the client fetch it again.
    data.write(std::string(PREVIEW_CACHE_FOLDER) + "/" + name + ".pdf", "");
    data.write(std::string(PREVIEW_CACHE_FOLDER) + "/" + name + ".tmp",
               "left over from an earlier crash, longer than the pdf");
    const fs::path local = client.download_preview("/x.pdf", "t");
    EXPECT_EQ(slurp(local), pdf);
    EXPECT_EQ(downloads(), 1u);
    EXPECT_EQ(folder_names(preview_folder()), std::vector<std::string>{name + ".pdf"});
}

// Checks the order of work for a large body: write to the .tmp name, then rename to .pdf. A reader
// that finds the .pdf name can then rely on the whole content being there.
TEST_F(DownloadTest, BodyIsStreamedThroughTheTemporaryFileBeforeTheRename) {
    std::string big;
    // Just over 2 MiB, so the body takes several chunks and does not end on a round boundary. The
    // running numbers make a lost, doubled or swapped chunk visible in the final comparison.
    for (int i = 0; big.size() < 2 * 1024 * 1024 + 777; ++i) big += std::to_string(i) + ",";
    const std::string name = sha256_hex("/big.pdf|");
    // -1 means that the body callback has not run; afterwards the value is 1 or 0. Atomic because
    // the server writes it while the test thread waits in the client.
    std::atomic<int> temporary_seen{-1};
    std::atomic<int> final_seen{-1};
    server.set_responder([&](const RecordedRequest&) {
        HttpServerResponse response;
        response.headers = {{"Content-Type", "application/pdf"}};
        response.stream_length = big.size();
        // Shared because the callback is stored in a std::function, which needs to be copyable,
        // and is still called after the responder has returned. Copies then advance the same
        // position.
        auto offset = std::make_shared<std::size_t>(0);
        response.body_stream = [&, offset](char* buffer, std::size_t capacity) -> std::size_t {
            // Looks at the folder before the first byte is handed out. The temporary file must
            // exist by then, so the client has to open it before it starts to receive the body.
            if (*offset == 0) {
                temporary_seen = fs::exists(preview_folder() / (name + ".tmp"));
                final_seen = fs::exists(preview_folder() / (name + ".pdf"));
            }
            // At the end the remainder is 0, so nothing is copied and the callback reports 0.
            const std::size_t take = std::min(capacity, big.size() - *offset);
            std::memcpy(buffer, big.data() + *offset, take);
            *offset += take;
            return take;
        };
        return response;
    });
    const fs::path local = client.download_preview("/big.pdf");
    EXPECT_EQ(temporary_seen, 1);
    EXPECT_EQ(final_seen, 0);
    EXPECT_EQ(slurp(local), big);
    EXPECT_EQ(folder_names(preview_folder()), std::vector<std::string>{name + ".pdf"});
}

// A download that ends in an error must leave neither a .pdf nor a .tmp. A partial file under the
// final name would be served from the cache by later calls with the same key.
TEST_F(DownloadTest, FailedDownloadsLeaveNoFileBehind) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string expected;
    };
    const auto streamed_then_cut = [] {
        HttpServerResponse response;
        // Promises 3 MiB and then delivers a single buffer. The client can tell that the body is
        // short only by the announced length, since the data it did get looks normal.
        response.stream_length = 3 * 1024 * 1024;
        auto calls = std::make_shared<int>(0);
        response.body_stream = [calls](char* buffer, std::size_t capacity) -> std::size_t {
            if ((*calls)++ > 0) return 0;  // the connection ends after the first chunk
            std::memset(buffer, 'x', capacity);
            return capacity;
        };
        return response;
    };
    // Where the host answered, the text gives the status and not the host's own "error" text,
    // unlike the JSON calls. Where the transfer broke off, there is no useful status and a fixed
    // text is used.
    const std::vector<Case> cases = {
        {"not found", [&] { server.enqueue(json_response(404, R"({"error":"PDF is unavailable"})")); },
         "Preview unavailable (404)"},
        {"outside", [&] { server.enqueue(json_response(403, R"({"error":"PDF is outside the configured archive"})")); },
         "Preview unavailable (403)"},
        {"connection closed mid-body", [&] { server.enqueue(streamed_then_cut()); }, "Preview could not be downloaded"},
        {"connection closed before a reply",
         [&] {
             HttpServerResponse dropped;
             dropped.drop_connection = true;
             server.enqueue(dropped);
         },
         "Preview could not be downloaded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        // The case name serves as modification time, so each row has its own key and cannot meet a
        // file of another row.
        EXPECT_EQ(host_error([&] { client.download_preview("/p.pdf", c.name); }), c.expected);
        // An empty list is right both for an empty folder and for one that was not created.
        EXPECT_EQ(folder_names(preview_folder()), std::vector<std::string>{});
    }
}

TEST_F(DownloadTest, FileErrorsOfTheCacheAreDownloadFailures) {
    // A directory where the cache file must go: the rename fails and the temporary goes.
    const std::string name = sha256_hex("/d.pdf|");
    // The directory holds another one, so it can be neither replaced by the rename nor removed in
    // passing. The failure thus comes at the last step, after the body has been written.
    fs::create_directories(preview_folder() / (name + ".pdf") / "inside");
    EXPECT_EQ(host_error([&] { client.download_preview("/d.pdf"); }), "Preview could not be downloaded");
    EXPECT_FALSE(fs::exists(preview_folder() / (name + ".tmp")));

    // A file where the cache folder must go: nothing is sent.
    TempDir other;
    // Creating the cache folder fails because a file has its name. That happens before the
    // request, so the host is not asked for bytes that could not be stored, and the caller gets a
    // HostError instead of a filesystem exception.
    other.write(PROFILE_SAMPLE_CACHE_FOLDER, "not a folder");
    HostClient blocked(server.base_url(), other.path());
    const std::size_t before = server.request_count();
    EXPECT_EQ(host_error([&] { blocked.download_profile_sample("/s.pdf"); }), "Example PDF could not be downloaded");
    EXPECT_EQ(server.request_count(), before);
}

// Examples follow the same steps as previews, with the checksum in the place of the modification
// time and with their own folder, route and error texts.
TEST_F(DownloadTest, ExampleDownloadsUseTheirOwnCacheAndTexts) {
    const fs::path local = client.download_profile_sample("/data/profile_samples/1/ab.pdf", "c0ffee");
    EXPECT_EQ(local, data / PROFILE_SAMPLE_CACHE_FOLDER / (sha256_hex("/data/profile_samples/1/ab.pdf|c0ffee") + ".pdf"));
    EXPECT_EQ(slurp(local), pdf);
    EXPECT_EQ(last().path, "/api/v1/profile-samples");
    EXPECT_EQ(last().query, "path=%2Fdata%2Fprofile_samples%2F1%2Fab.pdf");
    EXPECT_EQ(last().header("Accept"), "application/pdf");
    EXPECT_EQ(client.download_profile_sample("/data/profile_samples/1/ab.pdf", "c0ffee"), local);
    EXPECT_EQ(downloads(), 1u);
    // Proves that the two caches are separate: an example download does not even create the
    // preview folder.
    EXPECT_FALSE(fs::exists(preview_folder()));

    server.enqueue(json_response(403, R"({"error":"Example PDF is outside Ravlo storage"})"));
    EXPECT_EQ(host_error([&] { client.download_profile_sample("/etc/x.pdf"); }), "Example PDF unavailable (403)");
    // Uses the same data folder but a path not fetched before, so the client has to go to the
    // closed port and cannot answer from the cache.
    EXPECT_EQ(host_error([&] {
                  HostClient gone(closed_url(), data.path());
                  gone.download_profile_sample("/other.pdf");
              }),
              "Example PDF could not be downloaded");
}

TEST_F(DownloadTest, DefaultCacheLivesInTheDataFolder) {
    test::EnvGuard guard("RAVLO_DATA_DIR");
    TempDir folder;
    // Set before the client is built without a data folder, so that the client takes the folder
    // from this variable.
    guard.set(folder.path().string());
    HostClient default_client(server.base_url());
    const fs::path local = default_client.download_preview("/a.pdf", "1");
    // Compares with the canonical form because the default folder is resolved, and a temporary
    // directory may be reached through a symbolic link.
    EXPECT_EQ(local.parent_path(), fs::weakly_canonical(folder.path()) / PREVIEW_CACHE_FOLDER);
    EXPECT_EQ(slurp(local), pdf);
}

// Threads that want the same key wait for the first download and then use its file. The key has a
// modification time; without one, each call would download again by design.
TEST_F(DownloadTest, SimultaneousDownloadsOfOneKeySendOneRequest) {
    server.set_responder([this](const RecordedRequest&) {
        // Holds the first request open long enough for the other threads to arrive. With an
        // instant reply they might find the finished file, and the test would pass even without
        // any waiting in the client.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        return pdf_response(pdf);
    });
    std::vector<std::thread> threads;
    // Sized before the threads start and not resized afterwards. Each thread writes its own
    // element, so no lock is needed, and the elements are read after the join.
    std::vector<fs::path> results(6);
    std::atomic<int> failures{0};
    for (std::size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([&, i] {
            // An exception that leaves a thread's function ends the whole program, so it is caught
            // and counted here.
            try {
                results[i] = client.download_preview("/same.pdf", "t");
            } catch (...) {
                ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(downloads(), 1u);
    for (const auto& result : results) EXPECT_EQ(result, results.front());
    EXPECT_EQ(slurp(results.front()), pdf);
}

// ---- Uploads ---------------------------------------------------------------------------

class UploadTest : public ClientTest {
protected:
    void SetUp() override {
        sign_in();
        // The host's answer: the checksum of what arrived.
        server.set_responder([](const RecordedRequest& request) {
            // Hashing the received body makes the standing reply pass the client's check for
            // whatever file was sent. Tests that need a mismatch queue their own reply.
            return json_response(201, PlainJson{{"status", "created"}, {"sha256", sha256_hex(request.body)}}.dump());
        });
    }
    // Holds the files a user would pick, apart from the client's data folder.
    TempDir local;
    std::string pdf = test::numbered_pdf_bytes(1);
};

TEST_F(UploadTest, FollowUpIsSentVerifiedAndRemovedLocally) {
    // Whichever of its successful answers the host gives (a new intake copy, a duplicate of
    // one, a PDF already filed), a matching checksum lets the local file go.
    const std::vector<std::pair<int, const char*>> answers = {
        {201, "created"}, {200, "duplicate"}, {200, "already_filed"}};
    for (const auto& [status, kind] : answers) {
        SCOPED_TRACE(kind);
        // Written again in each round, because the previous round ended with the file removed. The
        // name has a blank and an umlaut to exercise the header encoding.
        const fs::path file = local.write("scans/März Rechnung 1.pdf", pdf);
        server.enqueue(json_response(status, PlainJson{{"status", kind}, {"sha256", sha256_hex(pdf)}}.dump()));
        const Json reply = client.upload_follow_up(file);
        const RecordedRequest request = last();
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, "/api/v1/follow-up/upload");
        EXPECT_EQ(request.body, pdf);
        EXPECT_EQ(request.header("Accept"), "application/json");
        EXPECT_EQ(request.header("Content-Type"), "application/pdf");
        // The name is percent-encoded from its UTF-8 bytes, since a header is not a place for raw
        // non-ASCII text. A blank becomes "%20" here, while the query strings of the GET calls use
        // "+".
        EXPECT_EQ(request.header("X-Ravlo-Filename"), "M%C3%A4rz%20Rechnung%201.pdf");
        EXPECT_EQ(request.header("Authorization"), "Bearer tok-1");
        EXPECT_EQ(request.header("X-Ravlo-Workstation"), WORKSTATION);
        EXPECT_EQ(request.header("X-Ravlo-Windows-User"), WINDOWS_USER);
        EXPECT_FALSE(fs::exists(file));
        EXPECT_EQ(reply["status"], kind);
        // The client adds these members to the host's reply, so the caller learns from one object
        // what happened on the host and to the local file.
        EXPECT_EQ(reply["original_path"], file.string());
        EXPECT_EQ(reply["original_file_removed"], true);
        EXPECT_FALSE(reply.contains("original_removal_error"));
    }
}

// The local file may go only after the host has reported the checksum of exactly these bytes. A
// success status is not enough.
TEST_F(UploadTest, UnverifiedFollowUpKeepsTheLocalFile) {
    const fs::path file = local.write("a.pdf", pdf);
    const std::string message = "The protected follow-up copy could not be verified; the original was retained";
    // Four ways to lack the proof: another checksum, null, no checksum, and a reply that is not
    // JSON. They end in the same text. The same file serves all rounds, which works only because
    // it is kept each time.
    const std::vector<HttpServerResponse> answers = {
        json_response(201, PlainJson{{"sha256", sha256_hex("other bytes")}}.dump()),
        json_response(201, PlainJson{{"sha256", nullptr}}.dump()),
        json_response(200, R"({"status":"created"})"),
        json_response(201, "created"),
    };
    for (const auto& answer : answers) {
        server.enqueue(answer);
        EXPECT_EQ(host_error([&] { client.upload_follow_up(file); }), message);
        EXPECT_EQ(slurp(file), pdf);
    }
}

TEST_F(UploadTest, FileInsideTheArchiveFoldersIsNeverRemoved) {
    // A Bundle picked in the archive's Waiting folder belongs to the host, which moves it only
    // under its locks; files elsewhere are removed as usual.
    const fs::path archive = local.path() / "archive";
    const fs::path inside = local.write("archive/scanned/Bundle.pdf", pdf);
    const fs::path beside = local.write("archive-old/Bundle.pdf", pdf);
    // Only archive/scanned has been given a file here; the list may also name a folder that holds
    // nothing. The sibling archive-old lies outside both, so its file is treated like one from
    // elsewhere.
    const std::vector<fs::path> protected_folders = {archive / "sorted", archive / "scanned"};
    server.enqueue(json_response(201, PlainJson{{"sha256", sha256_hex(pdf)}}.dump()));
    // The upload itself runs as usual and is verified; just the removal is left out.
    // original_kept_in_archive tells the caller that this was on purpose, and no removal error is
    // set because nothing failed.
    const Json kept = client.upload_follow_up(inside, protected_folders);
    EXPECT_TRUE(fs::exists(inside));
    EXPECT_EQ(kept["original_file_removed"], false);
    EXPECT_EQ(kept["original_kept_in_archive"], true);
    EXPECT_FALSE(kept.contains("original_removal_error"));
    server.enqueue(json_response(201, PlainJson{{"sha256", sha256_hex(pdf)}}.dump()));
    const Json removed = client.upload_follow_up(beside, protected_folders);
    EXPECT_FALSE(fs::exists(beside));
    EXPECT_EQ(removed["original_file_removed"], true);
    EXPECT_FALSE(removed.contains("original_kept_in_archive"));
}

// At this point the host already has a verified copy, so a failed deletion is reported inside a
// successful reply. Raising an error would invite the caller to upload the same PDF again.
TEST_F(UploadTest, FailedDeletionIsReportedInTheReply) {
    const fs::path file = local.write("b.pdf", pdf);
    // While the host answers, the local name turns into a folder that cannot simply be removed.
    server.set_responder([&](const RecordedRequest& request) {
        // The responder runs once the body has been received, so swapping the file for a directory
        // now does not change the upload. The directory is not empty, and removing it as if it
        // were a file fails.
        fs::remove(file);
        fs::create_directories(file / "inside");
        return json_response(201, PlainJson{{"sha256", sha256_hex(request.body)}}.dump());
    });
    const Json reply = client.upload_follow_up(file);
    EXPECT_EQ(reply["original_file_removed"], false);
    // An ASSERT, because reading the member as text below would throw if it were missing or of
    // another type.
    ASSERT_TRUE(reply["original_removal_error"].is_string());
    EXPECT_FALSE(reply["original_removal_error"].get<std::string>().empty());
    EXPECT_TRUE(fs::exists(file / "inside"));
}

// Goes through the failures in the order they can occur on the host's side, then an unreachable
// host, then a file that cannot be read. In the first three the local file must survive with its
// content.
TEST_F(UploadTest, FollowUpFailuresKeepTheLocalFile) {
    const fs::path file = local.write("c.pdf", pdf);
    server.enqueue(json_response(400, R"({"error":"Only PDF files can be uploaded"})"));
    EXPECT_EQ(host_error([&] { client.upload_follow_up(file); }), "Only PDF files can be uploaded");
    // "boom" is not JSON, so there is no host text to pass on. Uploads then use a text of their
    // own with the status, not the "Host returned 500" of the other calls.
    server.enqueue(json_response(500, "boom"));
    EXPECT_EQ(host_error([&] { client.upload_follow_up(file); }), "Follow-up upload failed (500)");
    HostClient gone(closed_url(), data.path());
    EXPECT_EQ(host_error([&] { gone.upload_follow_up(file); }), "Follow-up PDF could not be uploaded");
    EXPECT_EQ(slurp(file), pdf);

    // A file that cannot be opened is found out before anything is sent, so the request count
    // stays where it was.
    const std::size_t before = server.request_count();
    EXPECT_EQ(host_error([&] { client.upload_follow_up(local / "missing.pdf"); }),
              "Follow-up PDF could not be uploaded");
    EXPECT_EQ(server.request_count(), before);
}

TEST_F(UploadTest, SizeLimitIsOneHundredMebibytesInclusive) {
    // Sparse files: quick to make, read as zeros.
    const fs::path exact = local.write("exact.pdf", "%");
    // Exactly at the limit, which must still pass; the file below is one byte larger and must be
    // refused. The pair pins the comparison as "greater than", not "greater or equal".
    fs::resize_file(exact, MAX_PDF_UPLOAD_BYTES);
    const fs::path over = local.write("over.pdf", "%");
    fs::resize_file(over, MAX_PDF_UPLOAD_BYTES + 1);

    // Taken before both refused uploads. The size is checked first, so neither a follow-up nor an
    // example over the limit costs a request, and the same mark then shows that the accepted file
    // costs exactly one.
    std::size_t before = server.request_count();
    EXPECT_EQ(host_error([&] { client.upload_follow_up(over); }), "Follow-up PDF must be under 100 MB");
    EXPECT_EQ(host_error([&] { client.upload_profile_sample(1, over); }), "Example PDF must be under 100 MB");
    EXPECT_EQ(server.request_count(), before);
    EXPECT_TRUE(fs::exists(over));

    const Json reply = client.upload_follow_up(exact);
    EXPECT_EQ(server.request_count(), before + 1);
    EXPECT_EQ(reply["original_file_removed"], true);
}

// Example uploads share the encoding and the size limit with follow-ups but leave the local file
// alone, check no checksum and send no labels. The reply here has no "sha256" and is accepted all
// the same.
TEST_F(UploadTest, ExampleUploadSendsTheFileAndDeletesNothing) {
    const fs::path file = local.write("Muster Beleg.PDF", pdf);
    server.enqueue(json_response(201, R"({"path":"/d/profile_samples/4/ab.pdf","filename":"Muster Beleg.PDF"})"));
    const Json reply = client.upload_profile_sample(4, file);
    EXPECT_EQ(reply["path"], "/d/profile_samples/4/ab.pdf");
    const RecordedRequest request = last();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/api/v1/profiles/4/samples");
    EXPECT_EQ(request.body, pdf);
    EXPECT_EQ(request.header("Accept"), "application/json");
    EXPECT_EQ(request.header("Content-Type"), "application/pdf");
    EXPECT_EQ(request.header("X-Ravlo-Filename"), "Muster%20Beleg.PDF");
    EXPECT_EQ(request.header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(request.header("X-Ravlo-Workstation"), "");
    EXPECT_EQ(slurp(file), pdf);

    // The same split as for follow-ups: a text from the host is passed on, an empty reply gives
    // the upload's own text with the status, and an unreachable host gives a third one.
    server.enqueue(json_response(404, R"({"error":"Processing Profile not found"})"));
    EXPECT_EQ(host_error([&] { client.upload_profile_sample(99, file); }), "Processing Profile not found");
    server.enqueue(json_response(502, ""));
    EXPECT_EQ(host_error([&] { client.upload_profile_sample(4, file); }), "Sample upload failed (502)");
    HostClient gone(closed_url(), data.path());
    EXPECT_EQ(host_error([&] { gone.upload_profile_sample(4, file); }), "Sample could not be uploaded");
}

// ---- Threads -----------------------------------------------------------------------------

TEST_F(ClientTest, OneClientServesManyThreadsWhileSigningInAndOut) {
    // One responder has to serve all threads, since queued replies would go to whichever request
    // came first. It keeps no state of its own and builds each reply from the request.
    server.set_responder([this](const RecordedRequest& request) {
        if (request.path == "/api/v1/auth/login") return json_response(200, R"({"token":"tok-A","username":"u"})");
        // Puts the query into the file content, so a thread can tell whether it got its own file
        // or that of another path.
        if (request.path == "/api/v1/preview") return pdf_response("%PDF-" + request.query);
        if (request.path == "/api/v1/profiles") {
            return json_response(200, R"({"items":[{"latest_version_id":3}],"revision":"r"})");
        }
        return json_response(200, PlainJson{{"path", request.path}}.dump());
    });
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            // Every second round forces a full sync, so full fetches and reuse of the cache mix
            // across threads. The paths repeat after three rounds and have no modification time,
            // so existing cache files are replaced while other downloads run.
            for (int i = 0; i < 15; ++i) {
                // Inside the loop, so one failed round is counted and the thread goes on to keep
                // up the load.
                try {
                    if (client.dashboard()["path"] != "/api/v1/dashboard") ++failures;
                    if (client.sync_processing_profiles(i % 2 == 0)["versions"].size() != 1) ++failures;
                    const auto path = "/t" + std::to_string(t) + "/" + std::to_string(i % 3) + ".pdf";
                    if (slurp(client.download_preview(path)) != "%PDF-path=" + form_encode(path)) ++failures;
                } catch (const std::exception&) {
                    ++failures;
                }
            }
        });
    }
    // Changes the token and the labels while the other threads are building requests from them.
    // Its last step is a logout, which is why the client must be signed out at the end.
    threads.emplace_back([&] {
        for (int i = 0; i < 15; ++i) {
            try {
                client.login("u", "p", "WS-" + std::to_string(i), "user");
                client.logout();
            } catch (const std::exception&) {
                ++failures;
            }
        }
    });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
    // A request may have been sent before, during or after a sign-in, so a missing header is fine.
    // What must not appear is a mixed or half-written value, which would mean that the session was
    // read while it changed.
    for (const auto& request : server.requests()) {
        const std::string authorization = request.header("Authorization");
        EXPECT_TRUE(authorization.empty() || authorization == "Bearer tok-A") << authorization;
        const std::string workstation = request.header("X-Ravlo-Workstation");
        EXPECT_TRUE(workstation.empty() || workstation.starts_with("WS-")) << workstation;
    }
    EXPECT_FALSE(client.signed_in());
}

// ---- Against the in-process host ---------------------------------------------------------

class HostRoutesTest : public ::testing::Test {
protected:
    // Declared before the client, which takes its address from it. This host runs the real routes
    // in the same process, so these tests check that both sides agree, where the recording server
    // checks just the client's half.
    test::TestHost host;
    TempDir data;
    HostClient client{host.server().base_url() + "/", data.path()};
};

TEST_F(HostRoutesTest, HealthNeedsNoSession) {
    const Json reply = client.health();
    EXPECT_EQ(reply["status"], "ok");
    EXPECT_EQ(reply["configured"], true);
}

TEST_F(HostRoutesTest, SignInAndOut) {
    // After the refusal the client has no token, so the next call is refused by the host for lack
    // of a session and not stopped by the client.
    EXPECT_EQ(host_error([&] { client.login(test::TEST_HOST_USERNAME, "wrong", "WS", "me"); }),
              "Incorrect username or password");
    EXPECT_EQ(host_error([&] { client.processing_profiles(); }), "Authentication required");

    // The client sends the blanks around the name unchanged, so it is the host that ignores them.
    // The returned name is the stored one without blanks.
    EXPECT_EQ(client.login(std::string("  ") + test::TEST_HOST_USERNAME + " ", test::TEST_HOST_PASSWORD, "WS", "me"),
              test::TEST_HOST_USERNAME);
    // Copied before the logout, because the client forgets it there and the check below needs it
    // to ask the host directly.
    const std::string token = *client.token();
    EXPECT_EQ(token.size(), 43u);
    EXPECT_TRUE(client.processing_profiles()["items"].is_array());

    client.logout();
    EXPECT_FALSE(client.signed_in());
    EXPECT_EQ(host.get("/api/v1/profiles", token).status, 401);  // the session is gone on the host
    EXPECT_EQ(host_error([&] { client.processing_profiles(); }), "Authentication required");
    client.logout();  // signed out: nothing to do
}

// Follows a profile through its life on the real host: validate, create, save a second version,
// then add an example and fetch it back. The profile id from the first step is used by the later
// ones.
TEST_F(HostRoutesTest, ProfilesExamplesAndTheCacheAgainstTheHost) {
    client.login(test::TEST_HOST_USERNAME, test::TEST_HOST_PASSWORD, "WS", "me");
    const ProcessingProfileDraft draft = blank_custom_profile_template((host.folder() / "archive").string());
    EXPECT_EQ(client.validate_processing_profile(draft)["valid"], true);

    const Json created = client.create_processing_profile(draft);
    const std::int64_t profile_id = created["profile_id"].get<std::int64_t>();
    const std::int64_t first_version = created["version_id"].get<std::int64_t>();
    // The create call has made the cache stale, so this sync fetches from the host.
    Json cache = client.sync_processing_profiles();
    ASSERT_EQ(cache["items"].size(), 1u);
    EXPECT_EQ(cache["versions"][std::to_string(first_version)]["profile"]["name"], draft.name);

    ProcessingProfileDraft changed = draft;
    changed.notes = "second version";
    const Json saved = client.save_processing_profile_version(profile_id, changed);
    cache = client.sync_processing_profiles();
    const std::string second = std::to_string(saved["version_id"].get<std::int64_t>());
    // The cache holds the latest version of each profile, not its history. With one profile there
    // is one entry, and the first version is no longer in it.
    EXPECT_EQ(cache["versions"].size(), 1u);
    EXPECT_EQ(cache["versions"][second]["profile"]["notes"], "second version");

    EXPECT_EQ(host_error([&] { client.processing_profile_version(999999); }), "Profile version not found");

    // An example goes up and comes back through the cache.
    TempDir local;
    const fs::path example = test::make_numbered_pdf(local / "Beispiel 1.pdf", 3);
    const Json uploaded = client.upload_profile_sample(profile_id, example);
    EXPECT_EQ(uploaded["filename"], "Beispiel 1.pdf");
    // The host's checksum equals that of the local file, so it identifies the content. It is
    // passed on below as the version part of the cache key.
    EXPECT_EQ(uploaded["checksum"], sha256_file(example));
    EXPECT_TRUE(fs::exists(example));
    const fs::path copy =
        client.download_profile_sample(uploaded["path"].get<std::string>(), uploaded["checksum"].get<std::string>());
    EXPECT_EQ(slurp(copy), slurp(example));
    // The host decides by the path whether a file may be read and refuses one outside its storage.
    // No checksum is given, so no cached file could answer instead.
    EXPECT_EQ(host_error([&] { client.download_profile_sample("/etc/passwd.pdf"); }),
              "Example PDF unavailable (403)");

    const fs::path text_file = local.write("notes.pdf", "plain text, no PDF");
    // The name ends in .pdf but the content is text. The client sends it without looking inside,
    // and the refusal comes from the host.
    EXPECT_EQ(host_error([&] { client.upload_profile_sample(profile_id, text_file); }),
              "Only valid PDF files can be added");
    EXPECT_EQ(host_error([&] { client.upload_profile_sample(profile_id + 100, example); }),
              "Processing Profile not found");

    // A folder that does not exist is a normal answer with "exists" false, not an error, so the
    // caller can show a result for each folder.
    const Json folders = client.test_processing_profile_folders({{"archive", (host.folder() / "nowhere").string()}});
    ASSERT_EQ(folders["items"].size(), 1u);
    EXPECT_EQ(folders["items"][0]["exists"], false);
}


// The setting of an archive root's derived folder ("attention_path", ...).
fs::path archive_setting(const fs::path& root, const std::string& key) {
    // Calls the engine's own archive_paths, not the client method of that name, so the expected
    // location does not come from the reply under test.
    for (const auto& [name, value] : archive_paths(root.string())) {
        if (name == key) return value;
    }
    // An unknown key gives an empty path. Joined with a file name, that would be a path relative
    // to the working directory, so callers have to pass a key that exists.
    return {};
}

TEST_F(HostRoutesTest, ArchiveReadsPreviewAndAttentionDeletionThroughTheHost) {
    // Both labels are looked up again at the end in the audit entry, which proves that they travel
    // from the sign-in through the request headers into the host's log.
    client.login(test::TEST_HOST_USERNAME, test::TEST_HOST_PASSWORD, "WS-7", "DOMAIN\\carol");
    const fs::path root = host.make_archive();
    EXPECT_EQ(client.archive_paths()["archive_root"], root.string());
    // Placed in the folder directly, without a host call; the listing below has to find it on
    // disk.
    const fs::path scan = test::make_numbered_pdf(archive_setting(root, "attention_path") / "Scan 1.pdf", 2);

    const Json listing = client.attention();
    ASSERT_EQ(listing["items"].size(), 1u);
    // Kept as received and used for both the download and the deletion. Building the entry by hand
    // would risk a time text that differs from the host's.
    const Json item = listing["items"][0];
    EXPECT_EQ(item["path"], scan.string());
    const fs::path copy = client.download_preview(item["path"].get<std::string>(), item["modified_at"].get<std::string>());
    EXPECT_EQ(slurp(copy), slurp(scan));
    EXPECT_EQ(host_error([&] { client.download_preview("/etc/hosts.pdf"); }), "Preview unavailable (403)");

    // The listed values go back unchanged, so the host's unchanged-file check passes.
    client.delete_attention(item);
    EXPECT_FALSE(fs::exists(scan));
    EXPECT_EQ(client.attention()["count"], 0);

    const Json events = client.audit_events("", "attention", "success");
    // A lower bound, because other audit entries may match the filter. It is an ASSERT since the
    // next lines read the first entry.
    ASSERT_GE(events["items"].size(), 1u);
    EXPECT_EQ(events["items"][0]["action"], "Delete Attention PDF");
    EXPECT_EQ(events["items"][0]["workstation"], "WS-7");
    EXPECT_EQ(events["items"][0]["windows_username"], "DOMAIN\\carol");
    EXPECT_EQ(client.ravlo_run_progress()["status"], "idle");
}

TEST_F(HostRoutesTest, FollowUpUploadThroughTheHostRemovesTheLocalCopy) {
    client.login(test::TEST_HOST_USERNAME, test::TEST_HOST_PASSWORD, "WS-8", "dave");
    host.make_archive();
    TempDir local;
    const fs::path file = test::make_numbered_pdf(local / "Nachtrag 1.pdf", 1);
    // Read before the upload, which removes the file. The later checks of the checksum and the
    // host's copy need these bytes.
    const std::string bytes = slurp(file);

    const Json reply = client.upload_follow_up(file);
    // The checksum comes from the real host here, so this shows that both sides hash the same
    // bytes, the condition for removing the local file.
    EXPECT_EQ(reply["sha256"], sha256_hex(bytes));
    EXPECT_EQ(reply["original_file_removed"], true);
    EXPECT_FALSE(fs::exists(file));
    ASSERT_TRUE(reply["path"].is_string());
    EXPECT_EQ(slurp(reply["path"].get<std::string>()), bytes);  // the host's intake copy
    EXPECT_EQ(fs::path(reply["path"].get<std::string>()).filename(), "Nachtrag 1.pdf");

    // The same content again is recognised as the existing intake copy; the local file still goes.
    const fs::path again = local.write("Nachtrag 1 (Kopie).pdf", bytes);
    // The local name differs while the bytes are the same, so the match is made by content. One
    // listed source afterwards shows that no second copy was stored.
    const Json second = client.upload_follow_up(again);
    EXPECT_EQ(second["duplicate_upload"], true);
    EXPECT_FALSE(fs::exists(again));
    EXPECT_EQ(client.follow_up_sources()["count"], 1);

    const Json events = client.audit_events("", "follow_up", "");
    ASSERT_GE(events["items"].size(), 1u);
    EXPECT_EQ(events["items"][0]["workstation"], "WS-8");
}

}  // namespace
}  // namespace ravlo
