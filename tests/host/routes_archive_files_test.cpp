// The archive file-operation routes against a real host on loopback, a real archive tree
// and real PDFs: previews, confirmed executions, the confirmation and password checks, both
// locks (busy answers and release on every path), the audit trail and the follow-up upload.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include "engine/store/database_accounts.h"
#include "engine/archive/database_index.h"
#include "engine/archive/operation_lock.h"
#include "host/handler_rules.h"
#include "host/host.h"
#include "support/errors.h"
#include "support/files.h"
#include "fixtures/guards.h"
#include "fixtures/pdf_maker.h"
#include "fixtures/raw_socket.h"
#include "fixtures/test_host.h"
#include "support/times.h"

namespace ravlo::test {
namespace {

namespace fs = std::filesystem;

// Refusal text when the host's in-process file-operation lock is held. The lock file has a
// different text of its own, built by lock_busy_text(), so an exact comparison shows which of the
// two locks refused a request.
constexpr const char* BUSY = "Another Ravlo file operation is already running";

// A reply without an "error" member gives an empty string instead of throwing. A comparison with
// an expected message then simply fails, and checks that the text is not empty also prove that the
// member was there.
std::string error_text(const HttpResponse& response) { return reply_json(response).value("error", std::string()); }

// The same members and values, in any order (the audit trail stores details with sorted keys).
nlohmann::json unordered(const Json& value) { return nlohmann::json::parse(value.dump()); }

// GoogleTest builds a new fixture object for each test, and the exact event counts below rely on
// starting from a new host. Members are initialised in the order they are declared: host must come
// before root, whose initialiser builds the archive through it, and root before the folders
// derived from it.
class ArchiveFileRoutes : public ::testing::Test {
public:
    TestHost host;
    // Replies carry paths as text and the tests compare them as text, so the root goes through
    // resolve_path once and the expected paths are built from that result.
    fs::path root = resolve_path(host.make_archive());
    fs::path scanned = root / "scanned";
    fs::path attention = root / "attention";
    fs::path sorted = root / "sorted";
    fs::path quarantine = root / "quarantine";
    // Uploads land here. A test must not assume that the folder exists before the first accepted
    // upload, so the checks that may run earlier look for the folder first.
    fs::path intake = root / "recovery" / "follow_up_intake";

    SettingsMap settings() const { return get_settings(host.database()); }

    // Audit events of one action, newest first.
    std::vector<AuditEvent> events(const std::string& action) const {
        // Filtering keeps the order of the list, so front() is the latest event of this action. An
        // action without events gives an empty vector, on which front() must not be called; use it
        // after a request that should have written an event, or check the size first.
        std::vector<AuditEvent> found;
        for (AuditEvent& event : list_audit_events(host.database())) {
            if (event.action == action) found.push_back(std::move(event));
        }
        return found;
    }
    // Counts events of whatever action. Comparing this number before and after a request shows
    // that nothing at all was audited, which a count under one action name could not show.
    std::size_t event_count() const { return list_audit_events(host.database()).size(); }

    // Sends the two station headers along with the session token. Whether they reach the audit
    // event depends on the route: the quarantine move and follow-up filing tests expect DESK-7 in
    // the event, the Attention filing test expects no workstation even though it was sent.
    HttpResponse post_with_station(std::string_view path, const Json& body) const {
        return host.post(path, body.dump(), host.token(),
                         {{"X-Ravlo-Workstation", "DESK-7"}, {"X-Ravlo-Windows-User", "anna"}});
    }

    // With no filename the header is left out altogether, which is how the default name gets
    // tested. Otherwise the name is percent-encoded, so that backslashes, spaces and slashes in a
    // test name travel inside one header value.
    HttpResponse upload(const std::string& bytes, const std::string& filename = "") const {
        HttpHeaders headers;
        if (!filename.empty()) headers.emplace_back("X-Ravlo-Filename", percent_encode(filename));
        return host.post("/api/v1/follow-up/upload", bytes, host.token(), headers);
    }

    // The Set that documents are filed into. Its pages carry the numbers 1, 2 and 3, while the
    // sources to be filed start at 101, 201 or 301, so page_numbers() on the result shows both
    // which pages arrived and in what order.
    fs::path set_pdf() const { return make_numbered_pdf(sorted / "Acme Ltd" / "2026" / "Job100.pdf", 3); }

    // Holds the archive lock file as the nightly processor would.
    ArchiveOperationLock hold_lock_file() const {
        // The caller must keep the returned lock for as long as the archive should look busy. The
        // tests call release() on it before leaving their block, so that the next request finds
        // the lock file gone.
        ArchiveOperationLock lock = archive_operation_lock(settings());
        lock.acquire("Nightly processing", "Ravlo processor");
        return lock;
    }
    // Builds the expected text from the lock's present status, so it has to be called while the
    // lock is held. After the release there is no holder left to describe.
    std::string lock_busy_text() const {
        return OperationLockBusy::message_for(archive_operation_lock(settings()).status());
    }

    // Neither lock is left held.
    void expect_locks_free() const {
        // Checks the two locks separately: the file on disk must be gone, and the in-process lock
        // must be obtainable. The hold taken for the second check is a temporary that ends with
        // the statement, so the check itself leaves nothing locked.
        EXPECT_FALSE(path_exists(operation_lock_path(settings())));
        EXPECT_TRUE(try_hold(host.server().file_operation_lock).has_value());
    }
};

// ---------------------------------------------------------------------------------------
// Quarantine

TEST_F(ArchiveFileRoutes, QuarantineMoveChecksConfirmationPasswordAndBothLocks) {
    const fs::path bundle = make_numbered_pdf(scanned / "Bundle.pdf", 2);
    const Json base{{"source_path", bundle.string()}, {"reason", "Damaged scan"}};
    const std::string action = "Move Waiting Bundle to Quarantine";

    // The preview gets neither a confirmation nor a password and still answers with the
    // destination. A successful preview leaves no audit event, which the empty list below
    // confirms.
    const HttpResponse plan = host.post("/api/v1/quarantine/preview-move", base);
    ASSERT_EQ(plan.status, 200) << plan.body;
    EXPECT_EQ(reply_json(plan)["destination_path"], (quarantine / "Bundle.pdf").string());
    EXPECT_TRUE(events(action).empty());

    Json body = base;
    body["password"] = TEST_HOST_PASSWORD;
    struct Case {
        const char* name;
        Json confirmed;
        std::string password;
        std::string error;
    };
    // A null in the confirmed column means that the member is left out of the request. The last
    // case sends the number 1 and is refused for its password, not for its confirmation, so this
    // route does not insist on the literal true.
    const Case refusals[] = {
        {"missing confirmed", nullptr, TEST_HOST_PASSWORD, "Confirm the displayed operation plan first"},
        {"false", false, TEST_HOST_PASSWORD, "Confirm the displayed operation plan first"},
        {"wrong password", true, "wrong horse", "Password incorrect"},
        {"no password", 1, "", "Password incorrect"},
    };
    for (const Case& c : refusals) {
        SCOPED_TRACE(c.name);
        Json request = base;
        if (!c.confirmed.is_null()) request["confirmed"] = c.confirmed;
        request["password"] = c.password;
        // The failed events of earlier cases stay in the trail, so the count is compared with the
        // one taken just before the request. The first case goes from 0 to 1, the fourth from 3 to
        // 4.
        const std::size_t before = events(action).size();
        const HttpResponse response = post_with_station("/api/v1/quarantine/move", request);
        EXPECT_EQ(response.status, 400);
        EXPECT_EQ(error_text(response), c.error);
        const auto after = events(action);
        ASSERT_EQ(after.size(), before + 1);
        EXPECT_EQ(after.front().result, "failed");
        // The details of a failed move hold the error and nothing else. The deletion routes differ
        // here: their failed events also carry the source path.
        EXPECT_EQ(after.front().details, (Json{{"error", c.error}}));
        EXPECT_EQ(after.front().workstation, "DESK-7");
        EXPECT_TRUE(fs::exists(bundle));
    }

    // A non-empty string is accepted as confirmation too. From here on the body is complete, so
    // the two refusals that follow can come from nothing but the locks.
    body["confirmed"] = "yes";
    {
        // The host runs inside the test process, so the test can take the server's own lock and
        // make the handler find it busy. The hold ends with the block; without that the next
        // request would be refused by this lock instead of the lock file.
        auto hold = try_hold(host.server().file_operation_lock);
        ASSERT_TRUE(hold);
        const HttpResponse response = host.post("/api/v1/quarantine/move", body);
        EXPECT_EQ(response.status, 400);
        EXPECT_EQ(error_text(response), BUSY);
        EXPECT_EQ(events(action).front().details, (Json{{"error", BUSY}}));
    }
    {
        ArchiveOperationLock held = hold_lock_file();
        const std::string busy = lock_busy_text();
        const HttpResponse response = host.post("/api/v1/quarantine/move", body);
        EXPECT_EQ(response.status, 400);
        EXPECT_EQ(error_text(response), busy);
        // The text names the owner that hold_lock_file() passed to acquire(), so the user is told
        // who is holding the archive.
        EXPECT_NE(busy.find("Ravlo processor"), std::string::npos);
        EXPECT_EQ(events(action).front().details, (Json{{"error", busy}}));
        held.release();
    }
    EXPECT_TRUE(fs::exists(bundle));
    // The refused requests must not have kept a lock for themselves. If the one stopped by the
    // lock file still held the in-process lock, the move below would answer with the busy text.
    expect_locks_free();

    const HttpResponse moved = post_with_station("/api/v1/quarantine/move", body);
    ASSERT_EQ(moved.status, 200) << moved.body;
    const Json result = reply_json(moved);
    EXPECT_FALSE(fs::exists(bundle));
    EXPECT_TRUE(fs::exists(quarantine / "Bundle.pdf"));
    // The request body names no user, so this name comes from the session that the token belongs
    // to.
    EXPECT_EQ(result["username"], TEST_HOST_USERNAME);
    EXPECT_EQ(result["workstation"], "DESK-7");
    const AuditEvent success = events(action).front();
    EXPECT_EQ(success.result, "success");
    EXPECT_EQ(success.category, "quarantine");
    EXPECT_EQ(success.username, TEST_HOST_USERNAME);
    EXPECT_EQ(success.windows_username, "anna");
    // The success event stores the whole reply as its details. Member order differs between the
    // two, so both sides are parsed again into the default JSON type, which sorts its keys, before
    // they are compared.
    EXPECT_EQ(unordered(success.details), unordered(result));
    expect_locks_free();
}

// One pair of routes serves two audit actions, and the "action" value in the request decides which
// one an event is filed under. The test checks both names, so an event under the wrong one is
// noticed.
TEST_F(ArchiveFileRoutes, QuarantineRestoreIsAuditedUnderTheActionItNames) {
    const fs::path bundle = make_numbered_pdf(scanned / "Bundle.pdf", 2);
    ASSERT_EQ(host.post("/api/v1/quarantine/move", Json{{"source_path", bundle.string()},
                                                          {"reason", "Check"},
                                                          {"confirmed", true},
                                                          {"password", TEST_HOST_PASSWORD}})
                  .status,
              200);
    const fs::path quarantined = quarantine / "Bundle.pdf";

    // An action that is neither of the known ones still needs a name for its failed event. It
    // falls under "Return Quarantined PDF to Waiting", and the check on the restore action makes
    // sure that it is not counted there as well. A failed preview is audited, unlike a successful
    // one.
    const HttpResponse invalid =
        host.post("/api/v1/quarantine/preview-restore", Json{{"source_path", quarantined.string()}, {"action", "burn"}});
    EXPECT_EQ(invalid.status, 400);
    EXPECT_FALSE(error_text(invalid).empty());
    const auto returned = events("Return Quarantined PDF to Waiting");
    ASSERT_EQ(returned.size(), 1u);
    EXPECT_EQ(returned.front().result, "failed");
    EXPECT_TRUE(events("Restore Quarantined PDF").empty());

    const Json restore{{"source_path", quarantined.string()}, {"action", "restore_original"}, {"confirmed", true}};
    Json wrong = restore;
    wrong["password"] = "nope";
    EXPECT_EQ(error_text(host.post("/api/v1/quarantine/restore", wrong)), "Password incorrect");
    EXPECT_TRUE(fs::exists(quarantined));

    Json right = restore;
    right["password"] = TEST_HOST_PASSWORD;
    const HttpResponse restored = host.post("/api/v1/quarantine/restore", right);
    ASSERT_EQ(restored.status, 200) << restored.body;
    EXPECT_TRUE(fs::exists(bundle));
    EXPECT_FALSE(fs::exists(quarantined));
    // Newest first: index 0 is the successful restore, index 1 the attempt with the wrong
    // password. The refused preview above went under the other action and is not among them.
    const auto restores = events("Restore Quarantined PDF");
    ASSERT_EQ(restores.size(), 2u);
    EXPECT_EQ(restores[0].result, "success");
    EXPECT_EQ(restores[1].result, "failed");
    expect_locks_free();
}


// Breaks the move in the middle of its copy with an injected exception. This is the path on which
// a lock would stay behind if it were released only after success.
TEST_F(ArchiveFileRoutes, BothLocksAreReleasedAfterAFailedExecution) {
    const fs::path bundle = make_numbered_pdf(scanned / "Bundle.pdf", 2);
    const Json body{{"source_path", bundle.string()}, {"reason", "Check"}, {"confirmed", true},
                    {"password", TEST_HOST_PASSWORD}};
    std::string lock_seen;
    {
        // The hook is called from inside the running operation. It reads the lock file first and
        // throws second, because after the exception has unwound the request the file is gone. The
        // enclosing block removes the hook before the later checks run.
        test::FaultHookGuard fault([&](std::string_view step) {
            if (step.starts_with("verified_copy.write")) {
                lock_seen = read_file(operation_lock_path(settings()));
                throw RuntimeFailure("Disk went away");
            }
        });
        const HttpResponse response = host.post("/api/v1/quarantine/move", body);
        EXPECT_EQ(response.status, 400);
        EXPECT_EQ(error_text(response), "Disk went away");
    }
    // The captured text shows that the lock file was on disk while the copy was being written, and
    // that it named the operation and the signed-in user. If no step had matched, there would be
    // nothing to parse and the test would fail here.
    const Json lock = Json::parse(lock_seen);
    EXPECT_EQ(lock["operation"], "Move Waiting Bundle to Quarantine");
    EXPECT_EQ(lock["owner"], std::string("Ravlo user ") + TEST_HOST_USERNAME);
    EXPECT_EQ(events("Move Waiting Bundle to Quarantine").front().details, (Json{{"error", "Disk went away"}}));
    // The fault strikes while the copy is being written, before the waiting bundle is removed, so
    // the original must still be in its place.
    EXPECT_TRUE(fs::exists(bundle));
    expect_locks_free();
}

// Ownership of the lock file is checked again when it is released. By then the files have been
// moved, so the caller gets an error for work that was done; the test fixes that outcome as the
// expected one.
TEST_F(ArchiveFileRoutes, ALockFileTakenOverDuringTheMoveFailsTheRequestButTheMoveStands) {
    const fs::path bundle = make_numbered_pdf(scanned / "Bundle.pdf", 2);
    const Json body{{"source_path", bundle.string()}, {"reason", "Check"}, {"confirmed", true},
                    {"password", TEST_HOST_PASSWORD}};
    const fs::path lock_path = operation_lock_path(settings());
    {
        test::FaultHookGuard fault([&](std::string_view step) {
            if (!step.starts_with("quarantine.remove_bundle")) return;
            // Everything in the lock file is kept except the token, so the token alone decides
            // whether the host still owns it. The hook returns normally, and the removal of the
            // bundle goes on.
            Json other = Json::parse(read_file(lock_path));
            other["token"] = "someone-else";
            write_file_atomic(lock_path, other.dump());
        });
        const HttpResponse response = host.post("/api/v1/quarantine/move", body);
        EXPECT_EQ(response.status, 400);
        EXPECT_EQ(error_text(response), "Archive operation lock ownership changed");
    }
    EXPECT_FALSE(fs::exists(bundle));
    EXPECT_TRUE(fs::exists(quarantine / "Bundle.pdf"));
    // The audit trail follows the answer and not the files: the event says failed although the PDF
    // now lies in quarantine.
    EXPECT_EQ(events("Move Waiting Bundle to Quarantine").front().result, "failed");
    EXPECT_TRUE(path_exists(lock_path));  // another holder's lock is never removed
    // The in-process lock must be free even though releasing the lock file failed.
    // expect_locks_free() cannot be used here, since it also demands that the lock file is gone.
    EXPECT_TRUE(try_hold(host.server().file_operation_lock).has_value());
}

// ---------------------------------------------------------------------------------------
// Attention filing, deletion and the manual split

TEST_F(ArchiveFileRoutes, AttentionFilingAnswersABusyFileOperation409WithoutAuditing) {
    // Two pages numbered 101 and 102, which makes them easy to tell from pages 1 to 3 of the Set
    // after filing.
    const fs::path source = make_numbered_pdf(attention / "Letter.pdf", 2, 101);
    const fs::path set = set_pdf();
    const Json values{{"source_path", source.string()}, {"target_path", set.string()}, {"action", "append"}};
    const std::string action = "Resolve Attention Document";

    const HttpResponse plan = host.post("/api/v1/attention/preview", values);
    ASSERT_EQ(plan.status, 200) << plan.body;
    // The request names no page order; "after" is what the plan fills in for an append.
    EXPECT_EQ(reply_json(plan)["page_order"], "after");
    EXPECT_TRUE(events(action).empty());

    Json body = values;
    body["confirmed"] = 1;
    {
        auto hold = try_hold(host.server().file_operation_lock);
        // Three requests are measured against this count. The preview and the refused filing must
        // leave it as it is, and the quarantine move must raise it by exactly one, so the two
        // routes' ways of answering the same busy lock are seen side by side.
        const std::size_t before = event_count();
        // A preview takes no lock: it runs beside a file operation.
        EXPECT_EQ(host.post("/api/v1/attention/preview", values).status, 200);
        const HttpResponse busy = host.post("/api/v1/attention/resolve", body);
        EXPECT_EQ(busy.status, 409);
        EXPECT_EQ(error_text(busy), BUSY);
        EXPECT_EQ(event_count(), before);

        // A quarantine move at the same moment is a 400 with a failed event.
        const fs::path bundle = make_numbered_pdf(scanned / "Bundle.pdf", 1);
        const HttpResponse move = host.post("/api/v1/quarantine/move", Json{{"source_path", bundle.string()},
                                                                           {"reason", "x"},
                                                                           {"confirmed", true},
                                                                           {"password", TEST_HOST_PASSWORD}});
        EXPECT_EQ(move.status, 400);
        EXPECT_EQ(error_text(move), BUSY);
        EXPECT_EQ(event_count(), before + 1);
    }
    {
        ArchiveOperationLock held = hold_lock_file();
        EXPECT_EQ(host.post("/api/v1/attention/preview", values).status, 200);
        const HttpResponse response = host.post("/api/v1/attention/resolve", body);
        // The lock file is treated differently from the in-process lock on this route: it gives a
        // 400 and a failed event, where the other gave a 409 and no event.
        EXPECT_EQ(response.status, 400);
        EXPECT_EQ(error_text(response), lock_busy_text());
        EXPECT_EQ(events(action).front().result, "failed");
        EXPECT_FALSE(events(action).front().workstation.has_value());
        held.release();
    }
    const HttpResponse unconfirmed = host.post("/api/v1/attention/resolve", values);
    EXPECT_EQ(error_text(unconfirmed), "Confirm the displayed filing plan first");

    const HttpResponse filed = post_with_station("/api/v1/attention/resolve", body);
    ASSERT_EQ(filed.status, 200) << filed.body;
    const Json record = reply_json(filed);
    EXPECT_EQ(record["archive_refresh_required"], true);
    EXPECT_EQ(record["username"], TEST_HOST_USERNAME);
    EXPECT_TRUE(record["id"].is_number_integer());
    // The source pages follow the Set's own pages in their original order, as the planned page
    // order said.
    EXPECT_EQ(page_numbers(set), (std::vector<int>{1, 2, 3, 101, 102}));
    EXPECT_FALSE(fs::exists(source));
    const AuditEvent success = events(action).front();
    EXPECT_EQ(success.result, "success");
    // This request did send the station headers, unlike the earlier ones, and the event still has
    // no workstation. The filing routes for Attention and follow-up documents differ in this.
    EXPECT_FALSE(success.workstation.has_value());
    EXPECT_EQ(success.details["id"], record["id"]);
    // The refresh flag belongs to the reply only. The event keeps the filing record, tied to the
    // reply by the same id.
    EXPECT_FALSE(success.details.contains("archive_refresh_required"));
    expect_locks_free();
}

TEST_F(ArchiveFileRoutes, AttentionDeleteNeedsExactlyTrueAndTheListedFile) {
    const fs::path pdf = make_numbered_pdf(attention / "Old.pdf", 1);
    // A deletion request has to describe the file as the listing showed it, by modification time
    // and size. The time is turned into the same kind of text from the file's nanosecond
    // timestamp; a mismatch would have the request refused.
    const std::string modified = iso_utc(from_unix_ns(file_mtime_ns(pdf)));
    const Json base{{"source_path", pdf.string()}, {"modified_at", modified},
                    {"size_bytes", static_cast<std::int64_t>(fs::file_size(pdf))}};
    // Deletion takes the boolean true and nothing that merely resembles it. The number 1 and a
    // non-empty string, both good enough for a quarantine move, are refused here. The three rounds
    // leave three failed events.
    for (const Json& confirmation : {Json(1), Json("true"), Json(nullptr)}) {
        Json body = base;
        body["confirmed"] = confirmation;
        const HttpResponse response = host.post("/api/v1/attention/delete", body);
        EXPECT_EQ(response.status, 400);
        EXPECT_EQ(error_text(response), "Confirm deletion of the selected Attention PDF");
    }
    // The body is not JSON, so there is no path to report. The attempt is audited all the same,
    // and its details keep the source_path member so that failed deletions have one shape.
    const HttpResponse garbled = host.post("/api/v1/attention/delete", "{not json", host.token());
    EXPECT_EQ(error_text(garbled), "Invalid request");
    EXPECT_EQ(events("Delete Attention PDF").front().details, (Json{{"error", "Invalid request"}, {"source_path", ""}}));

    Json changed = base;
    changed["confirmed"] = true;
    // The file is not empty, so a size of 0 stands for a listing that no longer matches the disk.
    // The confirmation is right this time, which leaves the mismatch as the cause of the refusal,
    // and the PDF must survive.
    changed["size_bytes"] = 0;
    EXPECT_EQ(host.post("/api/v1/attention/delete", changed).status, 400);
    const AuditEvent failure = events("Delete Attention PDF").front();
    EXPECT_EQ(failure.details["source_path"], pdf.string());
    EXPECT_FALSE(failure.details["error"].get<std::string>().empty());
    EXPECT_TRUE(fs::exists(pdf));
    expect_locks_free();

    Json body = base;
    body["confirmed"] = true;
    const HttpResponse deleted = host.post("/api/v1/attention/delete", body);
    ASSERT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_FALSE(fs::exists(pdf));
    EXPECT_EQ(reply_json(deleted)["filename"], "Old.pdf");
    EXPECT_EQ(events("Delete Attention PDF").front().result, "success");
    // Three wrong confirmations, one unreadable body, one outdated size and one success make 6.
    EXPECT_EQ(events("Delete Attention PDF").size(), 6u);
}

TEST_F(ArchiveFileRoutes, ManualSplitChecksItsListsAndTakesTheSplitLock) {
    const fs::path bundle = make_numbered_pdf(attention / "Bundle.pdf", 4);
    // Four pages with one divider after page 2 give two Sets. The empty list of skipped pages
    // means that no page is dropped.
    const Json values{{"source_path", bundle.string()}, {"dividers_after", {2}}, {"skipped_pages", Json::array()}};
    const std::string action = "Manually Split Bundle into Sets";

    const HttpResponse plan = host.post("/api/v1/attention/manual-split/preview", values);
    ASSERT_EQ(plan.status, 200) << plan.body;
    EXPECT_EQ(reply_json(plan)["sets"].size(), 2u);
    EXPECT_TRUE(events(action).empty());

    struct Case {
        const char* key;
        Json value;
        const char* error;
    };
    // Each case puts a value of the wrong kind under one key and leaves the other list valid, so
    // the message has to name the list that is wrong. Both are refused at the preview already, and
    // those failures are audited.
    const Case lists[] = {{"dividers_after", "2", "Choose valid Set dividers."},
                          {"skipped_pages", Json::object(), "Choose valid skipped pages."}};
    for (const Case& c : lists) {
        Json body = values;
        body[c.key] = c.value;
        const HttpResponse response = host.post("/api/v1/attention/manual-split/preview", body);
        EXPECT_EQ(response.status, 400);
        EXPECT_EQ(error_text(response), c.error);
        EXPECT_EQ(events(action).front().details, (Json{{"error", c.error}}));
    }
    // The values lack a confirmation, and the message asks for a preview first. The host is not
    // shown a preview in some other way: the confirmed member is what stands for it.
    EXPECT_EQ(error_text(host.post("/api/v1/attention/manual-split/complete", values)),
              "Preview the current manual split first.");

    Json body = values;
    body["confirmed"] = true;
    {
        auto hold = try_hold(host.server().file_operation_lock);
        const std::size_t before = event_count();
        // As with Attention filing, a busy in-process lock gives a 409 and no event, while the
        // lock file in the next block gives a 400.
        const HttpResponse busy = host.post("/api/v1/attention/manual-split/complete", body);
        EXPECT_EQ(busy.status, 409);
        EXPECT_EQ(error_text(busy), BUSY);
        EXPECT_EQ(event_count(), before);
    }
    {
        // The lock file names the operation while the split runs: a held one refuses it.
        ArchiveOperationLock held = hold_lock_file();
        const HttpResponse response = host.post("/api/v1/attention/manual-split/complete", body);
        EXPECT_EQ(response.status, 400);
        EXPECT_EQ(error_text(response), lock_busy_text());
        held.release();
    }
    const HttpResponse done = host.post("/api/v1/attention/manual-split/complete", body);
    ASSERT_EQ(done.status, 200) << done.body;
    // Both Sets are written to the waiting folder under the bundle's name with a numbered suffix,
    // and the bundle itself leaves the Attention folder.
    EXPECT_EQ(reply_json(done)["created_count"], 2);
    EXPECT_FALSE(fs::exists(bundle));
    EXPECT_TRUE(fs::exists(scanned / "Bundle__Set01.pdf"));
    EXPECT_EQ(events(action).front().result, "success");
    expect_locks_free();
}

// ---------------------------------------------------------------------------------------
// Folder merge, undo and similarity ignores

TEST_F(ArchiveFileRoutes, MergeNeedsResolvedConflictsThenRebuildsTheIndexAndCanBeUndone) {
    const fs::path source = sorted / "Acme Limited";
    const fs::path destination = sorted / "Acme Ltd";
    // The source has two files and the destination one. Same.pdf exists on both sides with
    // different page counts, so it is the one conflict; Only.pdf can move without a decision.
    make_numbered_pdf(source / "Only.pdf", 1);
    make_numbered_pdf(source / "Same.pdf", 2);
    make_numbered_pdf(destination / "Same.pdf", 3);
    const Json values{
        {"source_path", source.string()}, {"destination_path", destination.string()}, {"decisions", Json::object()}};

    // Decisions must be an object. An array, a string and a null are refused, while the empty
    // object in the base values is valid and just leaves the conflict open. These rounds account
    // for three of the events counted further down.
    for (const Json& decisions : {Json::array(), Json("keep_source"), Json(nullptr)}) {
        Json body = values;
        body["decisions"] = decisions;
        EXPECT_EQ(error_text(host.post("/api/v1/customer-folders/merge-preview", body)), "Conflict decisions are invalid");
    }

    const HttpResponse plan = host.post("/api/v1/customer-folders/merge-preview", values);
    ASSERT_EQ(plan.status, 200) << plan.body;
    EXPECT_EQ(reply_json(plan)["unresolved_count"], 1);

    // An open conflict is fine for a preview but stops the merge, even a confirmed one. The check
    // comes before any file is moved: Only.pdf, which has no conflict, must still be in the source
    // folder.
    Json unresolved = values;
    unresolved["confirmed"] = true;
    EXPECT_EQ(error_text(host.post("/api/v1/customer-folders/merge", unresolved)),
              "Resolve every file conflict before merging");
    EXPECT_TRUE(fs::exists(source / "Only.pdf"));
    EXPECT_FALSE(fs::exists(destination / "Only.pdf"));

    Json body = unresolved;
    // A decision is keyed by the file it concerns. This one keeps both versions and renames the
    // one from the source, so the destination ends up with three PDFs.
    body["decisions"] = Json{{"Same.pdf", "keep_both_rename_source"}};
    body.erase("confirmed");
    EXPECT_EQ(error_text(host.post("/api/v1/customer-folders/merge", body)), "Confirm the displayed merge plan first");
    body["confirmed"] = true;
    const HttpResponse merged = host.post("/api/v1/customer-folders/merge", body);
    ASSERT_EQ(merged.status, 200) << merged.body;
    EXPECT_TRUE(fs::exists(destination / "Only.pdf"));
    EXPECT_FALSE(fs::exists(source));
    // The test never calls the refresh route, so this count comes from the merge itself: Only.pdf,
    // the destination's Same.pdf and the renamed copy make 3.
    EXPECT_EQ(archive_index_status(host.database()).item_count, 3);
    const auto merge_events = events("Merge Customer Folders");
    ASSERT_EQ(merge_events.size(), 6u);  // 3 invalid decisions, unresolved, unconfirmed, success
    EXPECT_EQ(merge_events.front().result, "success");
    expect_locks_free();

    // The manifest path is the only thing the client carries over from the merge to its undo; the
    // three undo requests name nothing else.
    const std::string manifest = reply_json(merged)["manifest_path"];
    const HttpResponse undo_plan = host.post("/api/v1/merge-recoveries/undo-preview", Json{{"manifest_path", manifest}});
    ASSERT_EQ(undo_plan.status, 200) << undo_plan.body;
    EXPECT_EQ(reply_json(undo_plan)["can_undo"], true);
    EXPECT_EQ(error_text(host.post("/api/v1/merge-recoveries/undo", Json{{"manifest_path", manifest}})),
              "Confirm the displayed merge undo plan first");
    const HttpResponse undone =
        host.post("/api/v1/merge-recoveries/undo", Json{{"manifest_path", manifest}, {"confirmed", true}});
    ASSERT_EQ(undone.status, 200) << undone.body;
    EXPECT_TRUE(fs::exists(source / "Only.pdf"));
    EXPECT_FALSE(fs::exists(destination / "Only.pdf"));
    // The number is 3 again, with the files spread differently: Only.pdf and Same.pdf in the
    // source folder, Same.pdf in the destination.
    EXPECT_EQ(archive_index_status(host.database()).item_count, 3);
    const auto undo_events = events("Undo Customer Folder Merge");
    // The unconfirmed attempt and the success. The undo preview succeeded and so left no event.
    ASSERT_EQ(undo_events.size(), 2u);
    EXPECT_EQ(undo_events.front().result, "success");

    // The record now says the merge was undone: a second undo is refused and changes nothing.
    const HttpResponse again =
        host.post("/api/v1/merge-recoveries/undo", Json{{"manifest_path", manifest}, {"confirmed", true}});
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(error_text(again), "This merge cannot be safely undone");
    EXPECT_TRUE(fs::exists(source / "Only.pdf"));
    expect_locks_free();
}

TEST_F(ArchiveFileRoutes, IgnoringSimilaritiesStoresCurrentNamesAndAuditsOnlySuccess) {
    // The two folder names are close enough for the host to report them as similar. The refused
    // cases and the accepted pair all refer to these folders.
    fs::create_directories(sorted / "Acme Ltd");
    fs::create_directories(sorted / "Acme Limited");
    struct Case {
        const char* name;
        Json pairs;
        const char* error;
    };
    // A null again means that the member is left out. The last case names one folder twice in
    // different letter case; since names are matched without regard to case, both resolve to the
    // same folder, which cannot be similar to itself.
    const Case refusals[] = {
        {"absent", nullptr, "Tick at least one folder similarity to ignore"},
        {"empty", Json::array(), "Tick at least one folder similarity to ignore"},
        {"not an object", Json::array({"Acme Ltd"}), "A folder similarity selection is invalid"},
        {"unknown folder", Json::array({{{"folder_a", "Acme Ltd"}, {"folder_b", "Zeta"}}}),
         "A selected folder similarity is no longer available"},
        {"one folder in two spellings", Json::array({{{"folder_a", "Acme Ltd"}, {"folder_b", "ACME LTD"}}}),
         "A selected folder similarity is no longer available"},
    };
    for (const Case& c : refusals) {
        SCOPED_TRACE(c.name);
        Json body = Json::object();
        if (!c.pairs.is_null()) body["pairs"] = c.pairs;
        const HttpResponse response = host.post("/api/v1/customer-folders/ignore-similarities", body);
        EXPECT_EQ(response.status, 400);
        EXPECT_EQ(error_text(response), c.error);
    }
    // Five refusals and no event: this route audits success only, unlike the merge and quarantine
    // routes.
    EXPECT_TRUE(events("Ignore Folder Similarity").empty());

    // The names are deliberately in the wrong letter case. The event checked below has to show
    // "Acme Ltd" and "Acme Limited", the names on disk, and not what the client typed.
    const Json body{{"pairs", Json::array({{{"folder_a", "acme ltd"}, {"folder_b", "ACME LIMITED"}}})}};
    const HttpResponse first = post_with_station("/api/v1/customer-folders/ignore-similarities", body);
    ASSERT_EQ(first.status, 200) << first.body;
    const Json reply = reply_json(first);
    EXPECT_EQ(reply["applied"], 1);
    EXPECT_EQ(reply["ignored_count"], 1);
    EXPECT_EQ(reply["similarity_count"], 0);
    // The ignored pair must vanish from the folder's own list as well as from the total count.
    EXPECT_EQ(reply["items"][0]["similar"], Json::array());
    const AuditEvent event = events("Ignore Folder Similarity").front();
    EXPECT_EQ(event.details, (Json{{"applied", 1},
                                   {"pairs", Json::array({{{"folder_a", "Acme Ltd"}, {"folder_b", "Acme Limited"}}})}}));
    EXPECT_EQ(event.workstation, "DESK-7");

    // Sending the same pair again is no error. It counts as 0 applied because it was ignored
    // already.
    EXPECT_EQ(reply_json(host.post("/api/v1/customer-folders/ignore-similarities", body))["applied"], 0);
}

// ---------------------------------------------------------------------------------------
// Follow-up upload, filing and deletion

// Sends a head that declares a body larger than the upload limit, and no body.
std::string raw_oversized_upload(const TestHost& host) {
    // A plain socket is used because the declared length and the bytes really sent have to
    // disagree, and because this avoids building a body of more than 100 MB.
    const int socket_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(host.server().port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(socket_fd);
        // With no connection the reply is empty, and the caller's searches for the status and the
        // message then fail.
        return {};
    }
    // The limit is 100 x 1024 x 1024 = 104857600 bytes and the head declares one more. Just nine
    // bytes of body follow, so the refusal has to come from the declared length and not from
    // counting what arrives.
    const std::string head = "POST /api/v1/follow-up/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                             host.token() + "\r\nContent-Length: 104857601\r\n\r\n%PDF-1.7\n";
    (void)::send(socket_fd, head.data(), head.size(), MSG_NOSIGNAL);
    ::shutdown(socket_fd, SHUT_WR);
    std::string reply;
    char buffer[4096];
    // Reads until the server closes the connection or an error occurs; recv() returns 0 or a
    // negative number then. The reply may come in several pieces, so they are joined before
    // anything is searched.
    for (ssize_t got; (got = ::recv(socket_fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, got);
    ::close(socket_fd);
    return reply;
}

TEST_F(ArchiveFileRoutes, UploadRefusesEmptyOversizedAndNonPdfBodiesWithoutAuditing) {
    const HttpResponse empty = upload("");
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(error_text(empty), "Follow-up PDF must be under 100 MB");
    // The text starts almost like a PDF, but the dash of the "%PDF-" signature is missing.
    const HttpResponse dashless = upload("%PDF1.7 not quite");
    EXPECT_EQ(dashless.status, 400);
    EXPECT_EQ(error_text(dashless), "Only valid PDF files can be added");

    const std::string oversized = raw_oversized_upload(host);
    // The raw reply starts with its status line. The spaces around the number keep the search from
    // matching digits inside a longer one.
    EXPECT_NE(oversized.find(" 400 "), std::string::npos) << oversized;
    EXPECT_NE(oversized.find("Follow-up PDF must be under 100 MB"), std::string::npos);

    // Either the folder was never created or it is empty. The order of the two conditions matters,
    // since is_empty() throws for a path that does not exist.
    EXPECT_FALSE(fs::exists(intake) && !fs::is_empty(intake));

    // A file where the intake folder must go: the write fails cleanly.
    fs::remove_all(intake);
    write_file_exclusive(intake, "not a folder");
    const HttpResponse blocked = upload(numbered_pdf_bytes(1), "Letter.pdf");
    EXPECT_EQ(blocked.status, 400);
    EXPECT_FALSE(error_text(blocked).empty());
    // The file that blocks the folder must not be replaced or changed by the failed upload.
    EXPECT_EQ(read_file(intake), "not a folder");
    EXPECT_EQ(event_count(), 0u);
}

TEST_F(ArchiveFileRoutes, UploadNamesDuplicatesAndAlreadyFiledDocuments) {
    // Four different contents are needed because an upload is recognised by its bytes: the same
    // PDF under a new name would be answered with the stored copy and never reach the naming
    // rules.
    const std::string first_pdf = numbered_pdf_bytes(1, 11);
    const std::string second_pdf = numbered_pdf_bytes(1, 12);
    const std::string third_pdf = numbered_pdf_bytes(1, 13);
    const std::string fourth_pdf = numbered_pdf_bytes(1, 14);

    // A client may send a full Windows path. Only the last part is used, so C:\Scans\Scan.PDF
    // becomes Scan.PDF with its extension left in capitals.
    const HttpResponse upper = upload(first_pdf, "C:\\Scans\\Scan.PDF");
    ASSERT_EQ(upper.status, 201) << upper.body;
    const Json created = reply_json(upper);
    EXPECT_EQ(created["filename"], "Scan.PDF");
    EXPECT_EQ(created["path"], (intake / "Scan.PDF").string());
    EXPECT_EQ(created["sha256"], sha256_hex(first_pdf));
    EXPECT_EQ(created["status"], "Ready");
    EXPECT_EQ(created["modified_at"], file_mtime_text(intake / "Scan.PDF"));
    EXPECT_EQ(read_file(intake / "Scan.PDF"), first_pdf);

    // A name without an extension gets one: "scan" becomes scan.pdf, which does not clash with
    // Scan.PDF. The next upload drops its folder part, finds scan.pdf taken and becomes "scan
    // (2).pdf". The last sends no name and gets the default.
    EXPECT_EQ(reply_json(upload(second_pdf, "scan"))["filename"], "scan.pdf");
    EXPECT_EQ(reply_json(upload(third_pdf, "folder/scan.pdf"))["filename"], "scan (2).pdf");
    EXPECT_EQ(reply_json(upload(fourth_pdf))["filename"], "follow-up.pdf");

    // The same bytes as the first upload. The status is 200 and not 201, because nothing is
    // created; the reply points to the copy that is already there and the new name is not used.
    const HttpResponse again = upload(first_pdf, "Other name.pdf");
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(reply_json(again)["duplicate_upload"], true);
    EXPECT_EQ(reply_json(again)["path"], (intake / "Scan.PDF").string());
    EXPECT_FALSE(fs::exists(intake / "Other name.pdf"));
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(intake)) {
        EXPECT_NE(entry.path().filename().string().front(), '.');  // no temporary left
        ++files;
    }
    // Scan.PDF, scan.pdf, "scan (2).pdf" and follow-up.pdf. The repeated upload adds no fifth
    // file.
    EXPECT_EQ(files, 4u);

    EXPECT_EQ(events("Import Follow-up PDF").size(), 4u);
    const auto reused = events("Reuse Existing Follow-up Intake Copy");
    ASSERT_EQ(reused.size(), 1u);
    EXPECT_EQ(unordered(reused.front().details), unordered(reply_json(again)));
    EXPECT_EQ(reused.front().category, "follow_up");
}

// Sends the head of a follow-up upload and the first `sent` bytes of the body; the rest is
// the caller's to send. Returns the socket.
int start_upload(const TestHost& host, const std::string& pdf, std::size_t sent) {
    // The head promises the full length of the PDF but only part of it is sent, so the server has
    // to keep the request open and wait. The returned socket belongs to the caller, who hands it
    // to finish_upload() to be completed and closed.
    const int fd = raw_connect(host.server().port(), std::chrono::milliseconds(10000));
    const std::string head = "POST /api/v1/follow-up/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                             host.token() + "\r\nContent-Type: application/pdf\r\nX-Ravlo-Filename: Slow.pdf\r\n" +
                             "Content-Length: " + std::to_string(pdf.size()) + "\r\n\r\n" + pdf.substr(0, sent);
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    return fd;
}

// Takes the same PDF and the same `sent` as start_upload(); otherwise the bytes would not add up
// to the declared length. Reads the reply until the server closes the connection, then closes the
// socket.
std::string finish_upload(int fd, const std::string& pdf, std::size_t sent) {
    const std::string rest = pdf.substr(sent);
    ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    std::string reply;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return reply;
}

// The upload goes to a hidden temporary in the intake folder while it arrives; it is never
// held whole in memory first.
TEST_F(ArchiveFileRoutes, AnUploadStreamsIntoTheIntakeFolderAsItArrives) {
    // A small PDF followed by 3 MiB of newlines. The padding makes the body large enough to be
    // seen arriving, and it belongs to the content: the stored file is compared with the full
    // string at the end.
    const std::string pdf = numbered_pdf_bytes(3, 331) + std::string(3 * 1024 * 1024, '\n');
    // A little over 2 MiB is sent and more than 1 MiB is held back. The upload therefore cannot
    // finish while the loop below is watching the temporary grow.
    const std::size_t sent = 2 * 1024 * 1024 + 100;
    const int fd = start_upload(host, pdf, sent);
    std::uintmax_t growing = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls until the temporary holds 1 MiB or ten seconds have passed. The folder may not exist
    // in the first rounds, so it is tested through an error code, which gives false instead of an
    // exception.
    while (growing < 1024 * 1024 && std::chrono::steady_clock::now() < deadline) {
        std::error_code ignored;
        if (fs::is_directory(intake, ignored)) {
            for (const auto& entry : fs::directory_iterator(intake)) {
                if (entry.path().filename().string().ends_with(".follow-up.tmp")) growing = entry.file_size(ignored);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GE(growing, 1024u * 1024);  // a whole chunk is on disk before the body ended
    const std::string reply = finish_upload(fd, pdf, sent);
    // The line up to the first line break is the status line. The request was sent as HTTP/1.1 and
    // the server answers as HTTP/1.0.
    ASSERT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.0 201 Created");
    EXPECT_EQ(read_file(intake / "Slow.pdf"), pdf);
    // Once the upload is complete the hidden temporary must be gone, leaving the document under
    // its own name.
    for (const auto& entry : fs::directory_iterator(intake)) EXPECT_NE(entry.path().filename().string().front(), '.');
}

// Only a few uploads are received at once; a further one waits briefly, then is answered 503
// and nothing of it is written.
TEST(ArchiveFileUploads, UploadsBeyondTheirPlacesAreAnswered503) {
    // This test needs its own server limits, so it builds a host itself instead of using the
    // fixture: one place for uploads, and a wait of 300 ms for a place to become free.
    TestHostOptions options;
    options.server.max_uploads = 1;
    options.server.upload_wait = std::chrono::milliseconds(300);
    TestHost host(std::move(options));
    const fs::path intake = resolve_path(host.make_archive()) / "recovery" / "follow_up_intake";
    const std::string pdf = numbered_pdf_bytes(1, 341);
    // Ten bytes are enough to start the upload. The rest is held back, so the only place stays
    // taken until finish_upload() is called.
    const int fd = start_upload(host, pdf, 10);
    // Wait until the first upload holds its place (its temporary exists).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool holding = false;
    // Without this wait the second upload could reach the server first and take the place itself.
    // Once a hidden file has been seen, the flag stays true for the rest of the listing.
    while (!holding && std::chrono::steady_clock::now() < deadline) {
        std::error_code ignored;
        if (fs::is_directory(intake, ignored)) {
            for (const auto& entry : fs::directory_iterator(intake)) holding = holding || entry.path().filename().string().front() == '.';
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(holding);
    HttpHeaders headers{{"X-Ravlo-Filename", "Other.pdf"}};
    const HttpResponse busy = host.post("/api/v1/follow-up/upload", numbered_pdf_bytes(1, 342), host.token(), headers);
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(reply_json(busy)["error"], UPLOADS_BUSY);
    EXPECT_FALSE(fs::exists(intake / "Other.pdf"));

    // Completing the first upload gives its place back.
    const std::string reply = finish_upload(fd, pdf, 10);
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.0 201 Created");
    // The document that was turned away is now accepted with 201. A 200 would mean that the
    // refused attempt had left its content behind.
    EXPECT_EQ(host.post("/api/v1/follow-up/upload", numbered_pdf_bytes(1, 342), host.token(), headers).status, 201);
}

TEST_F(ArchiveFileRoutes, FollowUpFilingUsesReadyIntakeSourcesAndRecordsTheFiling) {
    const std::string pdf = numbered_pdf_bytes(2, 201);
    const Json uploaded = reply_json(upload(pdf, "Follow.pdf"));
    const std::string intake_path = uploaded["path"];
    // Written straight to disk because the upload route would not do it: it answers known content
    // with the stored copy instead of saving a second one.
    write_file_exclusive(intake / "Follow copy.pdf", pdf);  // a second copy of the same content
    const fs::path set = set_pdf();
    const Json values{{"source_path", intake_path}, {"target_path", set.string()}, {"action", "append"}};
    const std::string action = "File Follow-up Document";

    // The source is the Set itself, a real PDF that lies outside the intake folder. It must be
    // refused even for a preview.
    const HttpResponse outside = host.post("/api/v1/follow-up/preview",
                                           Json{{"source_path", set.string()}, {"target_path", set.string()},
                                                {"action", "append"}});
    EXPECT_EQ(error_text(outside), "Choose a ready follow-up PDF");

    const HttpResponse plan = host.post("/api/v1/follow-up/preview", values);
    ASSERT_EQ(plan.status, 200) << plan.body;
    EXPECT_EQ(reply_json(plan)["source_area"], "follow_up");
    // The plan lists other intake files with the same content, so the user can see beforehand what
    // the filing will also remove.
    EXPECT_EQ(reply_json(plan)["duplicate_intake_paths"], Json::array({(intake / "Follow copy.pdf").string()}));

    EXPECT_EQ(error_text(host.post("/api/v1/follow-up/file", values)), "Confirm the displayed follow-up filing plan first");
    Json body = values;
    body["confirmed"] = true;
    const HttpResponse filed = post_with_station("/api/v1/follow-up/file", body);
    ASSERT_EQ(filed.status, 200) << filed.body;
    EXPECT_EQ(reply_json(filed)["archive_refresh_required"], true);
    EXPECT_EQ(page_numbers(set), (std::vector<int>{1, 2, 3, 201, 202}));
    EXPECT_FALSE(fs::exists(intake_path));
    // Both copies go once the content is filed. One left behind would still be lying in the intake
    // folder although its pages are in the Set.
    EXPECT_FALSE(fs::exists(intake / "Follow copy.pdf"));
    const auto filing_events = events(action);
    // The preview with the outside source, the unconfirmed attempt and the success. The valid
    // preview adds nothing.
    ASSERT_EQ(filing_events.size(), 3u);
    EXPECT_EQ(filing_events.front().result, "success");
    EXPECT_EQ(filing_events.front().workstation, "DESK-7");
    expect_locks_free();

    // The same content uploaded again is recognised as filed and not written.
    const HttpResponse later = upload(pdf, "Follow.pdf");
    ASSERT_EQ(later.status, 200) << later.body;
    const Json recognised = reply_json(later);
    // Recognition works on the content, since the file itself has left the intake folder. The
    // reply names the Set it was filed into instead of a new intake copy.
    EXPECT_EQ(recognised["already_filed"], true);
    EXPECT_EQ(recognised["path"], "");
    EXPECT_EQ(recognised["destination_path"], set.string());
    EXPECT_FALSE(fs::exists(intake / "Follow.pdf"));
    EXPECT_EQ(events("Recognise Previously Filed Follow-up").size(), 1u);

    // A copy of filed content put into the intake folder by hand is no ready source.
    write_file_exclusive(intake / "Follow.pdf", pdf);
    // Being in the right folder is not enough. The file has the path of the source that was filed
    // earlier, and it is refused because its content is on record as filed.
    Json again = values;
    again["source_path"] = (intake / "Follow.pdf").string();
    EXPECT_EQ(error_text(host.post("/api/v1/follow-up/preview", again)), "Choose a ready follow-up PDF");
}

// The filing is recorded while the lock is still held: a lock file that another process
// took over fails the request, but the filing stands and a re-upload is recognised.
TEST_F(ArchiveFileRoutes, AFilingIsRecordedEvenWhenTheLockReleaseFails) {
    const std::string pdf = numbered_pdf_bytes(2, 301);
    const std::string intake_path = reply_json(upload(pdf, "Late.pdf"))["path"];
    const fs::path set = set_pdf();
    const Json body{{"source_path", intake_path}, {"target_path", set.string()}, {"action", "append"},
                    {"confirmed", true}};
    const fs::path lock_path = operation_lock_path(settings());
    {
        // Follow-up filing passes through a step named for Attention documents, so that name is
        // the one to wait for. The token is changed while the source is being removed, after which
        // the release of the lock must fail.
        test::FaultHookGuard fault([&](std::string_view step) {
            if (!step.starts_with("attention.remove_source")) return;
            Json other = Json::parse(read_file(lock_path));
            other["token"] = "someone-else";
            write_file_atomic(lock_path, other.dump());
        });
        const HttpResponse filed = host.post("/api/v1/follow-up/file", body);
        EXPECT_EQ(filed.status, 400);
        EXPECT_EQ(error_text(filed), "Archive operation lock ownership changed");
    }
    // The request failed, yet the pages are in the Set and the source is gone. If the filing were
    // recorded after the release instead, it would be missing from the record and the same
    // document could be filed twice.
    EXPECT_EQ(page_numbers(set), (std::vector<int>{1, 2, 3, 301, 302}));
    EXPECT_FALSE(fs::exists(intake_path));
    fs::remove(lock_path);  // the other holder is gone

    const Json recognised = reply_json(upload(pdf, "Late.pdf"));
    EXPECT_EQ(recognised["already_filed"], true);
    EXPECT_EQ(recognised["destination_path"], set.string());
}

TEST_F(ArchiveFileRoutes, FollowUpDeleteRemovesTheItemAndItsCopies) {
    const std::string pdf = numbered_pdf_bytes(1, 301);
    const std::string intake_path = reply_json(upload(pdf, "Loaded.pdf"))["path"];
    // A second copy made by hand. Deleting the document by one path has to remove this file as
    // well.
    write_file_exclusive(intake / "Loaded again.pdf", pdf);
    const fs::path waiting = make_numbered_pdf(scanned / "Waiting.pdf", 1);
    const std::string action = "Delete Loaded Follow-up Document";

    EXPECT_EQ(error_text(host.post("/api/v1/follow-up/delete", Json{{"source_path", intake_path}})),
              "Confirm deletion of the loaded follow-up document");
    EXPECT_EQ(error_text(host.post("/api/v1/follow-up/delete",
                                   Json{{"source_path", waiting.string()}, {"confirmed", true}})),
              "Choose a loaded follow-up document");
    EXPECT_TRUE(fs::exists(waiting));
    // A waiting bundle is a real PDF in the archive but no follow-up document. The event keeps the
    // path that was asked for next to the error.
    EXPECT_EQ(events(action).front().details,
              (Json{{"error", "Choose a loaded follow-up document"}, {"source_path", waiting.string()}}));
    {
        ArchiveOperationLock held = hold_lock_file();
        // The answer is the lock's and not the one about confirmation, although the value sent is
        // 1 and not true.
        EXPECT_EQ(error_text(host.post("/api/v1/follow-up/delete", Json{{"source_path", intake_path}, {"confirmed", 1}})),
                  lock_busy_text());
        held.release();
    }
    EXPECT_TRUE(fs::exists(intake_path));

    // The path is matched with links followed; on this case-sensitive file system a name in
    // other letters names no loaded document.
    fs::create_symlink(intake, root / "intake-link");
    EXPECT_EQ(error_text(host.post("/api/v1/follow-up/delete",
                                   Json{{"source_path", (root / "intake-link" / "LOADED.PDF").string()},
                                        {"confirmed", true}})),
              "Choose a loaded follow-up document");
    EXPECT_TRUE(fs::exists(intake_path));
    // The same document reached through the link, this time in its exact spelling. The reply below
    // reports the real intake paths and not the linked one, with the requested item first and its
    // copy second.
    std::string requested = (root / "intake-link" / "Loaded.pdf").string();
    const HttpResponse deleted =
        host.post("/api/v1/follow-up/delete", Json{{"source_path", requested}, {"confirmed", true}});
    ASSERT_EQ(deleted.status, 200) << deleted.body;
    const Json reply = reply_json(deleted);
    EXPECT_EQ(reply["deleted_paths"], Json::array({intake_path, (intake / "Loaded again.pdf").string()}));
    EXPECT_EQ(reply["sha256"], sha256_hex(pdf));
    EXPECT_FALSE(fs::exists(intake_path));
    EXPECT_FALSE(fs::exists(intake / "Loaded again.pdf"));
    EXPECT_EQ(events(action).front().result, "success");
    // Unconfirmed, outside the intake folder, lock held, wrong letter case and the success make 5.
    EXPECT_EQ(events(action).size(), 5u);
    expect_locks_free();
}

// Two loaded documents whose names differ only in letter case are two documents: deleting
// or filing one never touches the other.
TEST_F(ArchiveFileRoutes, IntakeNamesDifferingInLetterCaseAreDifferentDocuments) {
    // The contents must differ as well as the names. With equal bytes the second upload would be
    // answered with the first copy, and a delete would remove both as copies of one document.
    const std::string upper_pdf = numbered_pdf_bytes(1, 311);
    const std::string lower_pdf = numbered_pdf_bytes(1, 312);
    const std::string upper = reply_json(upload(upper_pdf, "Scan.pdf"))["path"];
    const std::string lower = reply_json(upload(lower_pdf, "scan.pdf"))["path"];
    // The second document keeps its own name and is not renumbered to "scan (2).pdf". The rest of
    // the test makes no sense without two such files, so it stops here if that fails.
    ASSERT_EQ(lower, (intake / "scan.pdf").string());

    const fs::path set = set_pdf();
    const HttpResponse plan = host.post("/api/v1/follow-up/preview",
                                        Json{{"source_path", lower}, {"target_path", set.string()}, {"action", "append"}});
    ASSERT_EQ(plan.status, 200) << plan.body;
    EXPECT_EQ(reply_json(plan)["source_path"], lower);
    EXPECT_EQ(reply_json(plan)["source_size"], lower_pdf.size());

    const HttpResponse deleted = host.post("/api/v1/follow-up/delete", Json{{"source_path", lower}, {"confirmed", true}});
    ASSERT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_EQ(reply_json(deleted)["deleted_paths"], Json::array({lower}));
    EXPECT_FALSE(fs::exists(lower));
    // The other document must still be there with its bytes unchanged.
    EXPECT_EQ(read_file(upper), upper_pdf);
}

// An upload that finds its content already in the intake folder answers with that copy only
// if no delete is removing it: a delete that has found the item finishes first, and the
// upload then stores a copy of its own.
TEST_F(ArchiveFileRoutes, AnUploadNeverReusesAnIntakeCopyThatADeleteIsRemoving) {
    const std::string pdf = numbered_pdf_bytes(1, 321);
    const std::string loaded = reply_json(upload(pdf, "Loaded.pdf"))["path"];

    // Both variables are captured by reference in the hook, so they are declared before it and
    // outlive it. The upload starts inside the hook, but its answer is collected after the delete
    // has returned.
    std::future<HttpResponse> second_upload;
    bool upload_finished_during_delete = false;
    FaultHookGuard hook([&](std::string_view step) {
        // The step text includes the path of the loaded copy, so the hook acts at the moment when
        // that very file is about to be removed and is still on disk.
        if (step != "follow_up_delete.remove " + loaded) return;
        // The upload needs a thread of its own. The hook runs inside the delete, and waiting here
        // for the full answer would block both: the upload waits for the delete, and the delete
        // for the hook.
        second_upload = std::async(std::launch::async, [&] { return upload(pdf, "Again.pdf"); });
        // The wait is expected to time out. An upload that was ready within 1.5 seconds would have
        // answered with the copy that the delete is about to remove, and the user would be left
        // with no file.
        upload_finished_during_delete =
            second_upload.wait_for(std::chrono::milliseconds(1500)) == std::future_status::ready;
    });
    const HttpResponse deleted = host.post("/api/v1/follow-up/delete", Json{{"source_path", loaded}, {"confirmed", true}});
    ASSERT_EQ(deleted.status, 200) << deleted.body;
    // If the step was never reached, no upload was started and get() must not be called on the
    // empty future.
    ASSERT_TRUE(second_upload.valid());
    const HttpResponse answer = second_upload.get();
    EXPECT_FALSE(upload_finished_during_delete);

    // A 201 without the duplicate flag means that the upload stored its own file. Reading that
    // file back proves that the delete did not take it along.
    ASSERT_EQ(answer.status, 201) << answer.body;
    const Json reply = reply_json(answer);
    EXPECT_FALSE(reply.contains("duplicate_upload"));
    EXPECT_EQ(read_file(reply["path"].get<std::string>()), pdf);
    EXPECT_FALSE(fs::exists(loaded));
}

// ---------------------------------------------------------------------------------------
// Index refresh and sessions

TEST_F(ArchiveFileRoutes, IndexRefreshReplacesTheIndexAndAnswers503WhenTheArchiveIsGone) {
    // One PDF here and one in a second folder give the two index items expected below.
    set_pdf();
    make_numbered_pdf(sorted / "Other" / "Two.pdf", 1);
    const HttpResponse refreshed = host.post("/api/v1/archive/refresh", Json::object());
    ASSERT_EQ(refreshed.status, 200) << refreshed.body;
    EXPECT_EQ(reply_json(refreshed), (Json{{"item_count", 2}}));
    EXPECT_EQ(archive_index_status(host.database()).item_count, 2);
    EXPECT_EQ(events("Refresh read-only archive index").front().details, (Json{{"item_count", 2}}));

    // With the sorted folder gone there is nothing to index. The answer is 503 and not 400, since
    // the request is valid and the archive is what cannot be reached.
    fs::remove_all(sorted);
    const HttpResponse gone = host.post("/api/v1/archive/refresh", Json::object());
    EXPECT_EQ(gone.status, 503);
    const auto refresh_events = events("Refresh read-only archive index");
    ASSERT_EQ(refresh_events.size(), 2u);
    EXPECT_EQ(refresh_events.front().result, "failed");
    // The event holds the same text that the client was given.
    EXPECT_EQ(refresh_events.front().details, (Json{{"error", error_text(gone)}}));
}

TEST_F(ArchiveFileRoutes, EveryRouteNeedsASessionAndAuditsNothingWithoutOne) {
    // The list is kept by hand, so a new file-operation route has to be added here to be covered.
    const char* routes[] = {
        "/api/v1/customer-folders/ignore-similarities", "/api/v1/follow-up/upload",
        "/api/v1/attention/delete",                     "/api/v1/follow-up/delete",
        "/api/v1/customer-folders/merge-preview",       "/api/v1/customer-folders/merge",
        "/api/v1/merge-recoveries/undo-preview",        "/api/v1/merge-recoveries/undo",
        "/api/v1/quarantine/preview-move",              "/api/v1/quarantine/move",
        "/api/v1/quarantine/preview-restore",           "/api/v1/quarantine/restore",
        "/api/v1/archive/refresh",                      "/api/v1/follow-up/preview",
        "/api/v1/follow-up/file",                       "/api/v1/attention/manual-split/preview",
        "/api/v1/attention/manual-split/complete",      "/api/v1/attention/preview",
        "/api/v1/attention/resolve",
    };
    for (const char* route : routes) {
        SCOPED_TRACE(route);
        // The empty last argument replaces the session token. One body serves the whole list, the
        // upload route included, because the session is checked before the content matters: each
        // route must give the same 401.
        const HttpResponse response = host.post(route, "{\"confirmed\": true}", "");
        EXPECT_EQ(response.status, 401);
        EXPECT_EQ(error_text(response), "Authentication required");
    }
    // Counted once after the loop and over all actions, so a single event from any of the routes
    // would fail the test.
    EXPECT_EQ(event_count(), 0u);
}

}  // namespace
}  // namespace ravlo::test
