// Control routes over a real server on loopback: Run Now and the Shadow scan against a real
// archive and the fake AI provider, the task routes against the emulated Task Scheduler,
// the AI settings routes with an in-memory credential vault, and their audit events.
#include "host/routes_control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "engine/ai/ai_providers.h"
#include "engine/ai/credentials.h"
#include "engine/store/database_accounts.h"
#include "engine/profiles/database_profiles.h"
#include "engine/store/database_runs.h"
#include "host/task_control.h"
#include "host/task_scheduler_emulation.h"
#include "fixtures/env_guard.h"
#include "fixtures/fake_ai_server.h"
#include "fixtures/live_archive.h"
#include "fixtures/test_host.h"
#include "support/platform/credential_vault.h"
#include "support/times.h"

namespace ravlo {
namespace {

namespace fs = std::filesystem;
using test::FakeAiServer;
using test::reply_json;
using test::ScopedAiEnvironment;
using test::TestHost;
using test::TestHostOptions;

// A private network address other than loopback. It is what the server is told about its caller,
// while the test connection itself still runs over loopback.
constexpr const char* LAN_PEER = "192.168.1.20";

// Replaces the server's lookup of the caller's address, so every request to a host built with
// these options appears to come from another machine.
TestHostOptions from_lan() {
    TestHostOptions options;
    options.server.peer_address = [](const std::string&) { return std::string(LAN_PEER); };
    return options;
}

// Keeps the listing's order, newest first, so index 0 is the latest event and the last index the
// earliest. It asks for the maximum list length because the action is filtered here, after the
// rows have been fetched.
std::vector<AuditEvent> events_of(const Database& database, const std::string& action) {
    std::vector<AuditEvent> found;
    for (const AuditEvent& event : list_audit_events(database, {}, {}, {}, AUDIT_LIST_MAXIMUM))
        if (event.action == action) found.push_back(event);
    return found;
}

// The marker tells a setting that was never stored from one stored as an empty string. The tests
// use it to show that a refused save wrote nothing.
std::string setting_of(const Database& database, const std::string& key) {
    const SettingsMap settings = get_settings(database);
    const auto it = settings.find(key);
    return it == settings.end() ? "<absent>" : it->second;
}

// Whether a thread of this process carries the name (as the kernel keeps it, 15 bytes).
bool thread_named(const std::string& name) {
    // Linux lists one entry per thread of the calling process here. The server runs in the test
    // process, so its job threads appear among them.
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        // An exact match, so the expected name may have at most 15 characters. RavloManualProc and
        // RavloShadowScan both have exactly 15; a longer name would be shortened by the kernel and
        // never be found.
        if (comm == name) return true;
    }
    return false;
}

// Waits (bounded) until the condition holds; the jobs under test end on their own.
bool eventually(const std::function<bool()>& condition) {
    // A steady clock, so a change of the system time neither shortens nor stretches the wait. The
    // 60 seconds are an upper bound; a condition that holds returns at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Asked once more after the deadline, so a condition that came true during the last sleep
    // still counts.
    return condition();
}

// A host over an archive with the firm's profile locked for Shadow Mode (and made live
// when asked), Anthropic configured through the fake provider.
class ControlHost {
public:
    // The profile is created, then locked for Shadow Mode, and only then made live if asked. The
    // cutover setting is written separately, which lets a test make the setting and the profile
    // disagree.
    explicit ControlHost(bool live, TestHostOptions options = {})
        : host(std::move(options)), ai(std::make_unique<FakeAiServer>()), environment(*ai) {
        root = host.make_archive();
        set_settings(host.database(), SettingsMap{{"ai_provider", "anthropic"},
                                                  {"ai_model", "claude-opus-4-5"},
                                                  {"cutover_state", live ? "live" : "not_started"}});
        ProcessingProfileDraft draft = corvane_profile_template(root.string());
        // With no retries and no delay, one failed provider answer ends the work on a Bundle at
        // once. It also keeps the number of requests to the fake server predictable.
        draft.schedule.mode = "shadow";
        draft.schedule.retry_delay_seconds = 0;
        draft.schedule.maximum_retries = 0;
        version_id = create_processing_profile(host.database(), draft, std::string("tester")).version_id;
        lock_processing_profile_for_shadow(host.database(), version_id);
        if (live) activate_processing_profile_live(host.database(), version_id);
    }
    // Runs before the members are destroyed, so the host, the archive and the settings still exist
    // while it waits. Each wait is bounded; a test that holds back a provider answer should
    // release the fake server before it gets here.
    ~ControlHost() {
        // No job may outlive the archive it works on.
        eventually([&] { return !host.server().processor_state.copy().running; });
        eventually([&] { return !host.server().shadow_state.copy().running; });
    }

    fs::path scanned() const { return root / "scanned"; }
    // Dates the PDF five minutes back so that it does not look like a file that has just been
    // written. The page count has to fit the page range in the answer queued for this Bundle.
    fs::path add_bundle(const std::string& name, int pages) {
        const fs::path path = scanned() / name;
        test::write_numbered_pdf(path, pages);
        fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::minutes(5));
        return path;
    }
    Json progress() const { return reply_json(host.get("/api/v1/task/progress")); }
    // Reads the progress a second time after the run has ended, so the returned record is the
    // final one. Call it after the start request: an idle record also says it is not running, and
    // the wait would return immediately.
    Json wait_run_end() const {
        EXPECT_TRUE(eventually([&] { return progress()["running"] == false; }));
        return progress();
    }
    Json shadow_state() const { return reply_json(host.get("/api/v1/shadow/status"))["state"]; }
    // Waits on the state but returns the full status reply, since callers also check items, counts
    // and the safety figures. Like wait_run_end, it is meaningful only after a scan was started.
    Json wait_scan_end() const {
        EXPECT_TRUE(eventually([&] { return shadow_state()["running"] == false; }));
        return reply_json(host.get("/api/v1/shadow/status"));
    }

    TestHost host;
    // Held through a pointer so that a test can destroy the fake server in the middle of a job
    // with reset(), which is how a held answer is ended early.
    std::unique_ptr<FakeAiServer> ai;
    // Declared after ai because it is constructed from that server, and therefore destroyed before
    // it.
    ScopedAiEnvironment environment;
    fs::path root;
    std::int64_t version_id = 0;
};

// ---------------------------------------------------------------------------------------
// Run Now

TEST(RunNow, StartsFilesTheBundleAndReportsTheResult) {
    ControlHost control(true);
    control.add_bundle("scan-001.pdf", 2);
    // The answer describes one set covering pages 1 to 2, which is the whole Bundle. It has to be
    // queued before the run is posted, since the job may ask the provider right away.
    control.ai->push_anthropic_text(test::bundle_answer({test::answer_set(1, 2, "Acme Ltd", "INV-1", "0042")}));

    // Progress can be read before any run has taken place and then reports idle, not an error.
    const Json idle = control.progress();
    EXPECT_EQ(idle["status"], "idle");
    EXPECT_EQ(idle["running"], false);

    const HttpResponse started = control.host.post("/api/v1/task/run", Json::object());
    ASSERT_EQ(started.status, 200) << started.body;
    // The reply only says that the job has started. Its outcome is available through the progress
    // route, which the test polls next.
    EXPECT_EQ(reply_json(started), Json({{"status", "started"}}));

    const Json done = control.wait_run_end();
    EXPECT_EQ(done["status"], "complete") << done.dump();
    EXPECT_EQ(done["error"], "");
    EXPECT_EQ(done["current"], 1);
    EXPECT_EQ(done["total"], 1);
    // The first event is written for the request itself and the later ones by the run, so a list
    // with more than one entry shows that the job reported its own steps.
    EXPECT_EQ(done["events"].front(), "Run Now requested");
    EXPECT_GT(done["events"].size(), 1u);
    EXPECT_EQ(done["summary"]["total"], 1);
    EXPECT_EQ(done["summary"]["completed"], 1);
    EXPECT_EQ(done["summary"]["filed_sets"], 1);
    EXPECT_EQ(done["summary"]["duplicates"], 0);
    EXPECT_TRUE(parse_iso(done["started_at"].get<std::string>()).has_value());
    EXPECT_TRUE(parse_iso(done["completed_at"].get<std::string>()).has_value());
    EXPECT_FALSE(fs::exists(control.scanned() / "scan-001.pdf"));
    // One Bundle costs one provider request, although it has two pages.
    EXPECT_EQ(control.ai->request_count(), 1u);

    const auto requested = events_of(control.host.database(), "Run Ravlo Processor Now");
    ASSERT_EQ(requested.size(), 1u);
    EXPECT_EQ(requested[0].result, "success");
    EXPECT_EQ(requested[0].username, test::TEST_HOST_USERNAME);
    // The request came from the host itself, so the event names no workstation.
    EXPECT_FALSE(requested[0].workstation.has_value());
    // The lock went with the job: a new run may start.
    EXPECT_TRUE(control.host.server().processor_lock.try_acquire());
    // The successful try_acquire above took the lock for the test, so it must be handed back.
    control.host.server().processor_lock.release();
}

TEST(RunNow, SecondRequestIsRefusedWhileTheFirstRuns) {
    ControlHost control(true);
    control.add_bundle("scan-001.pdf", 1);
    // The provider holds its answer until the test lets the fake server go.
    control.ai->push_delay(std::chrono::minutes(10));

    // Returns as soon as the job has started, so the second request below arrives while the first
    // run is still waiting for the provider.
    ASSERT_EQ(control.host.post("/api/v1/task/run", Json::object()).status, 200);
    const HttpResponse second = control.host.post("/api/v1/task/run", Json::object());
    // A second Run Now is answered with 400. The Shadow scan uses 409 for the same situation, so
    // clients cannot treat the two alike.
    EXPECT_EQ(second.status, 400);
    EXPECT_EQ(reply_json(second)["error"], PROCESSOR_RUNNING);
    EXPECT_EQ(control.progress()["running"], true);
    // Polled, because the new thread may not have taken its name yet when the start request
    // returns.
    EXPECT_TRUE(eventually([] { return thread_named("RavloManualProc"); })) << "the job runs on its own named thread";

    // Refusals of the task routes share this one action and name the route in their details. The
    // event for a started run is written for the first request only, as the count below shows.
    const auto refused = events_of(control.host.database(), "Production Task Control");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].result, "failed");
    EXPECT_EQ(refused[0].details, Json({{"error", PROCESSOR_RUNNING}, {"path", "/api/v1/task/run"}}));
    EXPECT_EQ(events_of(control.host.database(), "Run Ravlo Processor Now").size(), 1u);

    control.ai.reset();  // the held answer never comes: the Bundle fails, the run ends
    const Json done = control.wait_run_end();
    // The exact final status is left open. What matters is that the run left its starting state
    // and did not report success.
    EXPECT_NE(done["status"], "starting");
    EXPECT_NE(done["status"], "complete");
    EXPECT_TRUE(fs::exists(control.scanned() / "scan-001.pdf")) << "a Bundle whose analysis failed stays waiting";
}

TEST(RunNow, RefusedWhenTheCutoverIsNotLive) {
    ControlHost control(true);
    // The profile stays live and only the setting is changed, so this refusal comes from the
    // cutover state and not from a missing live profile.
    set_settings(control.host.database(), SettingsMap{{"cutover_state", "rolled_back"}});
    const HttpResponse refused = control.host.post("/api/v1/task/run", Json::object());
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(reply_json(refused)["error"], CUTOVER_NOT_ACTIVE);
    // Still idle, not failed: the refusal happens before any job or progress record is started.
    EXPECT_EQ(control.progress()["status"], "idle");
    const auto failed = events_of(control.host.database(), "Production Task Control");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].details["error"], CUTOVER_NOT_ACTIVE);
    EXPECT_TRUE(events_of(control.host.database(), "Run Ravlo Processor Now").empty());
}

TEST(RunNow, ARunThatRaisesEndsFailedWithItsError) {
    ControlHost control(true);
    // The Waiting folder is a file: the run cannot list it.
    fs::remove_all(control.scanned());
    // Writes a PDF at the very path of the Waiting folder that was just removed, so the path
    // exists but cannot be listed.
    test::write_numbered_pdf(control.scanned(), 1);

    // The start is accepted all the same. The unreadable folder is noticed inside the job, so its
    // error can reach the client only through the progress record.
    ASSERT_EQ(control.host.post("/api/v1/task/run", Json::object()).status, 200);
    const Json done = control.wait_run_end();
    EXPECT_EQ(done["status"], "failed") << done.dump();
    const std::string error = done["error"];
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(done["events"].back(), "Run failed: " + error);
    // A failed run leaves an empty object as its summary, so readers must not expect the counters
    // to be there.
    EXPECT_EQ(done["summary"], Json::object());
    // The lock is released on the failure path too. Otherwise one broken run would block the later
    // ones.
    EXPECT_TRUE(control.host.server().processor_lock.try_acquire());
    control.host.server().processor_lock.release();
}

TEST(RunNow, ProgressKeepsTheLastFiveHundredEvents) {
    ProgressRecord<ProcessorProgress> record;
    ProcessorProgress start;
    start.events = {"Run Now requested"};
    record.replace(start);
    // With the opening event this makes 601 entries. Keeping the last 500 drops "Run Now
    // requested" and messages 1 to 100, so the list starts at message 101. The current and total
    // numbers are not affected by the cut.
    for (int i = 1; i <= 600; ++i) record_processor_progress(record, "message " + std::to_string(i), i, 600);
    const ProcessorProgress progress = record.copy();
    ASSERT_EQ(progress.events.size(), RUN_NOW_EVENT_LIMIT);
    EXPECT_EQ(progress.events.front(), "message 101");
    EXPECT_EQ(progress.events.back(), "message 600");
    EXPECT_EQ(progress.current, 600);
    EXPECT_EQ(progress.total, 600);
}

// ---------------------------------------------------------------------------------------
// Task routes

class TaskRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        // Fixes the Windows user name the task code may read from the environment, so the result
        // does not depend on the account that runs the tests.
        username_.set("alice");
        scheduler_ = std::make_shared<EmulatedTaskScheduler>(host_.folder() / "task_scheduler.json");
        // The script runner is shared by the whole process, so the task routes of this host reach
        // the emulation without being handed it. That is also why TearDown has to reset it.
        set_script_runner(scheduler_);
        const fs::path root = host_.make_archive();
        ProcessingProfileDraft draft = corvane_profile_template(root.string());
        draft.schedule.mode = "shadow";
        // A locked profile with its own task and no cutover yet. The live-only routes must refuse
        // in this state, while prepare and activate can go ahead.
        draft.schedule.task_strategy = "ravlo_disabled";
        draft.schedule.task_name = RAVLO_TASK_NAME;
        const auto version = create_processing_profile(host_.database(), draft, std::string("tester")).version_id;
        lock_processing_profile_for_shadow(host_.database(), version);
    }
    void TearDown() override { set_script_runner(nullptr); }

    // Takes the body by value and adds the two members that guarded routes ask for, overwriting
    // any already present. Tests of a missing confirmation or a wrong password therefore write
    // their bodies by hand.
    Json confirmed(Json body = Json::object()) const {
        body["confirmed"] = true;
        body["password"] = test::TEST_HOST_PASSWORD;
        return body;
    }
    // Checks a refusal from both sides: the reply and exactly one new audit event. It counts
    // events before the request because one test calls it many times on the same database.
    void expect_refused(const std::string& path, const Json& body, const std::string& text) {
        const std::size_t before = events_of(host_.database(), "Production Task Control").size();
        const HttpResponse reply = host_.post(path, body);
        EXPECT_EQ(reply.status, 400) << path << " " << reply.body;
        EXPECT_EQ(reply_json(reply)["error"], text) << path;
        const auto failed = events_of(host_.database(), "Production Task Control");
        // Ends the helper on a mismatch, so front() is not called on an empty list. The front
        // entry is the newest event, the one caused by this request.
        ASSERT_EQ(failed.size(), before + 1) << path;
        EXPECT_EQ(failed.front().details["path"], path);
        EXPECT_EQ(failed.front().details["error"], text);
        EXPECT_EQ(failed.front().result, "failed");
    }

    test::EnvGuard username_{"USERNAME"};
    TestHost host_;
    // Shared with the script runner, so the test can look at the emulated tasks directly and
    // compare them with what the routes report.
    std::shared_ptr<EmulatedTaskScheduler> scheduler_;
};

TEST_F(TaskRoutes, ChecksComeInOrderAndEachFailureIsAudited) {
    // Live-only routes before the cutover.
    for (const char* path : {"/api/v1/task/run", "/api/v1/task/enabled", "/api/v1/task/skip-next",
                             "/api/v1/task/change-time", "/api/v1/task/stop-after-current", "/api/v1/task/rollback"})
        expect_refused(path, confirmed(), CUTOVER_NOT_ACTIVE);
    // The confirmation is looked at before the password.
    expect_refused("/api/v1/task/activate", Json{{"password", "wrong"}}, CONFIRM_TASK_ACTION);
    // A named version must be a locked one.
    for (const Json& version : {Json("abc"), Json(2.5), Json(9999)}) {
        // A text, a fraction and a number that belongs to no version get the same message.
        // Confirmation and password are correct here, so only the version can be the cause.
        expect_refused("/api/v1/task/activate", confirmed(Json{{"version_id", version}}),
                       "No approved locked Processing Profile is available.");
    }
    expect_refused("/api/v1/task/prepare", Json{{"confirmed", false}, {"password", test::TEST_HOST_PASSWORD}},
                   CONFIRM_TASK_ACTION);
    // Here the confirmation is given, so the password is the check that fails. In the case before
    // it the password was right and the confirmation false.
    expect_refused("/api/v1/task/prepare", Json{{"confirmed", true}, {"password", "wrong password"}},
                   PASSWORD_INCORRECT);
    // None of the refused requests reached the scheduler, not even to create a disabled task.
    EXPECT_TRUE(scheduler_->task_names().empty());
}

TEST_F(TaskRoutes, PrepareCutoverControlsAndRollback) {
    // The stages depend on each other: the task is prepared first, the cutover makes the live-only
    // controls available, and the rollback at the end takes them away again.
    const HttpResponse prepared = host_.post("/api/v1/task/prepare", confirmed(Json{{"start_time", "03:15"}}));
    ASSERT_EQ(prepared.status, 200) << prepared.body;
    EXPECT_EQ(reply_json(prepared)["task_name"], RAVLO_TASK_NAME);
    // The task is created disabled, so preparing it does not start nightly processing before the
    // cutover.
    EXPECT_EQ(reply_json(prepared)["enabled"], false);
    const auto prepare_events = events_of(host_.database(), "Prepare Disabled Ravlo Task");
    ASSERT_EQ(prepare_events.size(), 1u);
    // The request named no run mode, so signed_in is the default the route fills in and records.
    EXPECT_EQ(prepare_events[0].details,
              Json({{"run_mode", "signed_in"}, {"start_time", "03:15"}, {"task", RAVLO_TASK_NAME}}));

    // Without a version_id the route takes the locked version that the fixture prepared.
    const HttpResponse live = host_.post("/api/v1/task/activate", confirmed());
    ASSERT_EQ(live.status, 200) << live.body;
    EXPECT_EQ(reply_json(live)["status"], "live");
    EXPECT_EQ(setting_of(host_.database(), "cutover_state"), "live");

    const HttpResponse enabled = host_.post("/api/v1/task/enabled", Json{{"enabled", false}});
    ASSERT_EQ(enabled.status, 200) << enabled.body;
    EXPECT_EQ(reply_json(enabled)["enabled"], false);
    // Looks at the scheduler instead of the reply, which shows that the change reached the task
    // itself.
    EXPECT_FALSE(scheduler_->task(RAVLO_TASK_NAME)->enabled);
    // The number 1 is accepted as true; the member does not have to be a JSON boolean.
    ASSERT_EQ(host_.post("/api/v1/task/enabled", Json{{"enabled", 1}}).status, 200);
    EXPECT_TRUE(scheduler_->task(RAVLO_TASK_NAME)->enabled);

    const HttpResponse retimed = host_.post("/api/v1/task/change-time", Json{{"start_time", "04:45"}});
    ASSERT_EQ(retimed.status, 200) << retimed.body;
    EXPECT_EQ(scheduler_->task(RAVLO_TASK_NAME)->trigger_time, "04:45");
    const auto time_events = events_of(host_.database(), "Change Ravlo Task Time");
    ASSERT_EQ(time_events.size(), 1u);
    EXPECT_EQ(time_events[0].details, Json({{"start_time", "04:45"}}));
    const HttpResponse bad_time = host_.post("/api/v1/task/change-time", Json{{"start_time", "25:00"}});
    EXPECT_EQ(bad_time.status, 400);
    // The refused time 25:00 leaves the earlier 04:45 in place, so the time is checked before the
    // task is changed.
    EXPECT_EQ(scheduler_->task(RAVLO_TASK_NAME)->trigger_time, "04:45");

    // Both routes work by leaving a request file behind. The reply names its path, and the test
    // checks that the file really exists.
    for (const auto& [path, status, action] :
         {std::tuple{"/api/v1/task/skip-next", "skip_requested", "Skip Next Ravlo Run"},
          std::tuple{"/api/v1/task/stop-after-current", "stop_requested", "Stop Ravlo After Current Bundle"}}) {
        const HttpResponse reply = host_.post(path, Json::object());
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply_json(reply)["status"], status);
        EXPECT_TRUE(fs::is_regular_file(reply_json(reply)["request"].get<std::string>()));
        EXPECT_EQ(events_of(host_.database(), action).size(), 1u);
    }

    const HttpResponse rolled = host_.post("/api/v1/task/rollback", confirmed());
    ASSERT_EQ(rolled.status, 200) << rolled.body;
    EXPECT_EQ(reply_json(rolled)["status"], "rolled_back");
    EXPECT_EQ(setting_of(host_.database(), "cutover_state"), "rolled_back");
    // The rollback closes the live-only routes again. This refused attempt is audited as a
    // failure, not as an enabling, which is why the count of enable events below is still 1.
    expect_refused("/api/v1/task/enabled", Json{{"enabled", true}}, CUTOVER_NOT_ACTIVE);

    EXPECT_EQ(events_of(host_.database(), "Enable Ravlo Task").size(), 1u);
    EXPECT_EQ(events_of(host_.database(), "Disable Ravlo Task").size(), 1u);
}

TEST_F(TaskRoutes, StatusAndPreflightAnswer) {
    const HttpResponse status = host_.get("/api/v1/task-status");
    ASSERT_EQ(status.status, 200) << status.body;
    EXPECT_TRUE(reply_json(status).is_object());
    const HttpResponse preflight = host_.get("/api/v1/task-preflight");
    ASSERT_EQ(preflight.status, 200) << preflight.body;
    EXPECT_FALSE(reply_json(preflight).empty());
    // Reading the status also needs a session; an empty token is turned away.
    EXPECT_EQ(host_.get("/api/v1/task-status", "").status, 401);
}

TEST_F(TaskRoutes, WithoutASchedulerStatusAndChecklistSaySo) {
    // Points to the same JSON file but with a platform side that has no scheduler. The runner has
    // to be set again, because it still holds the emulation from SetUp.
    scheduler_ = std::make_shared<EmulatedTaskScheduler>(host_.folder() / "task_scheduler.json",
                                                         std::make_shared<NoPlatformScheduler>());
    set_script_runner(scheduler_);
    ASSERT_EQ(host_.post("/api/v1/task/prepare", confirmed(Json{{"start_time", "03:15"}})).status, 200);
    ASSERT_EQ(host_.post("/api/v1/task/activate", confirmed()).status, 200);
    const Json status = reply_json(host_.get("/api/v1/task-status"));
    // The note takes the place of a schedule and next_run is empty. The controls stay enabled,
    // since the tasks can still be managed without a platform scheduler.
    EXPECT_EQ(status["schedule"], NO_SCHEDULER_NOTE);
    EXPECT_EQ(status["next_run"], "");
    EXPECT_EQ(status["controls_enabled"], true);
    const Json checklist = reply_json(host_.get("/api/v1/task-preflight"));
    bool shown = false;
    // Looks through the whole checklist, so the position of the entry does not matter. One entry
    // must have the name, the note and the warning status together.
    for (const Json& check : checklist["checks"])
        shown |= check["name"] == "Nightly scheduler" && check["detail"] == NO_SCHEDULER_NOTE && check["status"] == "warning";
    EXPECT_TRUE(shown) << checklist.dump();
}

TEST(TaskRoutesFromLan, AreRefusedWithoutAnAuditEvent) {
    TestHost host(from_lan());
    for (const char* path : {"/api/v1/task/prepare", "/api/v1/task/activate", "/api/v1/task/rollback",
                             "/api/v1/task/run", "/api/v1/task/enabled", "/api/v1/task/skip-next",
                             "/api/v1/task/change-time", "/api/v1/task/stop-after-current"}) {
        // Confirmation and password are both right, so nothing but the caller's address can cause
        // the 403.
        const HttpResponse reply = host.post(path, Json{{"confirmed", true}, {"password", test::TEST_HOST_PASSWORD}});
        EXPECT_EQ(reply.status, 403) << path;
        EXPECT_EQ(reply_json(reply)["error"], TASK_HOST_ONLY);
    }
    // Differs from refusals on the host itself, which are audited: a caller from the network
    // leaves no event in the task category.
    EXPECT_TRUE(list_audit_events(host.database(), {}, "task").empty());
}

// ---------------------------------------------------------------------------------------
// Shadow scan

TEST(ShadowScan, RecordsEachBundleOnceAndNeverCallsAgainForUnchangedBundles) {
    ControlHost control(false);
    // Created in the reverse of the expected order, so the order of creation cannot produce the
    // right result by accident.
    control.add_bundle("b-second.pdf", 1);
    control.add_bundle("A-first.pdf", 2);
    // Answers are served in the order they are queued, so this one, for two pages, must belong to
    // A-first.pdf and the next, for one page, to b-second.pdf.
    control.ai->push_anthropic_text(test::bundle_answer({test::answer_set(1, 2, "Acme Ltd", "INV-1", "0042")}));
    control.ai->push_anthropic_text(test::bundle_answer({test::answer_set(1, 1, "Beta Ltd", "INV-2", "0043")}));
    const auto before = fs::last_write_time(control.scanned() / "A-first.pdf");

    const HttpResponse unconfirmed = control.host.post("/api/v1/shadow/scan", Json::object());
    EXPECT_EQ(unconfirmed.status, 400);
    EXPECT_EQ(reply_json(unconfirmed)["error"], CONFIRM_SHADOW_SCAN);

    const HttpResponse started = control.host.post("/api/v1/shadow/scan", Json{{"confirmed", true}});
    // 202 instead of 200, because the scan goes on in the background after the reply. The reply
    // names the version the predictions are recorded under.
    ASSERT_EQ(started.status, 202) << started.body;
    EXPECT_EQ(reply_json(started), Json({{"status", "started"}, {"version_id", control.version_id}}));
    Json status = control.wait_scan_end();
    Json state = status["state"];
    EXPECT_EQ(state["error"], "") << state.dump();
    EXPECT_EQ(state["current"], 2);
    EXPECT_EQ(state["total"], 2);
    EXPECT_EQ(state["events"].front(), "No-write Shadow scan started");
    EXPECT_EQ(state["events"].back(), "Shadow scan complete");
    const std::string events = state["events"].dump();
    // Compares positions in the dumped event list; a smaller position means the Bundle was checked
    // earlier.
    EXPECT_LT(events.find("Checking A-first.pdf"), events.find("Checking b-second.pdf")) << "Windows path order";
    EXPECT_EQ(status["items"].size(), 2u);
    EXPECT_EQ(status["safety"],
              Json({{"pdf_writes", 0}, {"archive_writes", 0}, {"progress_json_writes", 0}, {"task_changes", 0}}));
    EXPECT_EQ(status["waiting_count"], 2);
    // The version is active for Shadow Mode although it was never made live.
    EXPECT_EQ(status["active_version_id"], control.version_id);
    EXPECT_EQ(control.ai->request_count(), 2u);
    // Nothing was written: the Bundles stay as they were.
    EXPECT_EQ(fs::last_write_time(control.scanned() / "A-first.pdf"), before);
    // One audit event per recorded prediction. The usage summary below counts the same two calls
    // from the provider's side.
    EXPECT_EQ(events_of(control.host.database(), "Record No-Write Shadow Prediction").size(), 2u);
    EXPECT_EQ(ai_usage_summary(control.host.database()).totals.calls, 2);

    // No further answers are queued. A scan that asked again about a known Bundle would raise the
    // request count and could not finish in the same way.
    ASSERT_EQ(control.host.post("/api/v1/shadow/scan", Json{{"confirmed", true}}).status, 202);
    state = control.wait_scan_end()["state"];
    EXPECT_EQ(control.ai->request_count(), 2u) << "no second call for an unchanged Bundle";
    const std::string again = state["events"].dump();
    EXPECT_NE(again.find("Already recorded: A-first.pdf"), std::string::npos);
    EXPECT_NE(again.find("Already recorded: b-second.pdf"), std::string::npos);
    // Unchanged Bundles are reported in the events of the scan but not recorded or audited a
    // second time.
    EXPECT_EQ(events_of(control.host.database(), "Record No-Write Shadow Prediction").size(), 2u);
}

TEST(ShadowScan, WithoutWaitingBundlesEndsAtOnceWithOneEvent) {
    ControlHost control(false);
    ASSERT_EQ(control.host.post("/api/v1/shadow/scan", Json{{"confirmed", true}}).status, 202);
    const Json state = control.wait_scan_end()["state"];
    // An empty Waiting folder is a normal end, not an error: the event below is a success with a
    // Bundle count of 0, and the provider is never asked.
    EXPECT_EQ(state["events"].back(), "Completed - no waiting Bundles found");
    const auto scans = events_of(control.host.database(), "Run No-Write Shadow Scan");
    ASSERT_EQ(scans.size(), 1u);
    EXPECT_EQ(scans[0].result, "success");
    EXPECT_EQ(scans[0].details["bundle_count"], 0);
    EXPECT_EQ(control.ai->request_count(), 0u);
}

TEST(ShadowScan, AProviderFailureEndsTheScanWithItsErrorAndKeepsEarlierResults) {
    ControlHost control(false);
    control.add_bundle("a.pdf", 1);
    control.add_bundle("b.pdf", 1);
    // The first answer serves a.pdf and the 429 goes to b.pdf, so the scan fails after one result
    // has already been stored.
    control.ai->push_anthropic_text(test::bundle_answer({test::answer_set(1, 1, "Acme Ltd", "INV-1", "0042")}));
    control.ai->push_anthropic_error(429, "rate limited");  // never retried by the scan
    ASSERT_EQ(control.host.post("/api/v1/shadow/scan", Json{{"confirmed", true}}).status, 202);
    const Json status = control.wait_scan_end();
    const std::string error = status["state"]["error"];
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(status["state"]["events"].back(), "Shadow scan failed: " + error);
    // The prediction for a.pdf stays although the scan as a whole failed.
    EXPECT_EQ(status["items"].size(), 1u);
    // One request per Bundle. A retry after the 429 would make this 3.
    EXPECT_EQ(control.ai->request_count(), 2u);
    const auto scans = events_of(control.host.database(), "Run No-Write Shadow Scan");
    ASSERT_EQ(scans.size(), 1u);
    EXPECT_EQ(scans[0].result, "failed");
    EXPECT_EQ(scans[0].details, Json({{"error", error}, {"version_id", control.version_id}}));
    // Taking the lock here shows that the failed scan released it, so a new scan can start.
    EXPECT_TRUE(control.host.server().shadow_lock.try_acquire());
    control.host.server().shadow_lock.release();
}

TEST(ShadowScan, ASecondScanIsRefusedWhileTheFirstRunsAndIsNotAudited) {
    ControlHost control(false);
    control.add_bundle("a.pdf", 1);
    control.ai->push_delay(std::chrono::minutes(10));  // held until the fake server goes
    // Returns while the scan is held at the provider, which keeps it running for the checks that
    // follow.
    ASSERT_EQ(control.host.post("/api/v1/shadow/scan", Json{{"confirmed", true}}).status, 202);
    const HttpResponse second = control.host.post("/api/v1/shadow/scan", Json{{"confirmed", true}});
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(reply_json(second)["error"], SHADOW_SCAN_RUNNING);
    EXPECT_EQ(control.shadow_state()["running"], true);
    EXPECT_TRUE(eventually([] { return thread_named("RavloShadowScan"); }));
    // The refused second request leaves no event, and the first scan has not ended yet, so the
    // shadow category is still empty.
    EXPECT_TRUE(list_audit_events(control.host.database(), {}, "shadow").empty());

    // Dropping the fake server ends the held request with an error, so the scan can finish well
    // before the delay has passed.
    control.ai.reset();
    const Json state = control.wait_scan_end()["state"];
    EXPECT_NE(state["error"], "");
    const auto scans = events_of(control.host.database(), "Run No-Write Shadow Scan");
    // The single event belongs to the first scan. The refusal has not added one later either.
    ASSERT_EQ(scans.size(), 1u);
    EXPECT_EQ(scans[0].result, "failed");
}

TEST(ShadowScan, RefusalsBeforeTheScanStarts) {
    ControlHost control(false);
    // Takes away the key the fixture set up, while the provider and the model remain in the
    // settings. The missing key alone makes the AI count as not configured.
    control.environment.set("ANTHROPIC_API_KEY", std::nullopt);
    const HttpResponse unconfigured = control.host.post("/api/v1/shadow/scan", Json{{"confirmed", true}});
    EXPECT_EQ(unconfigured.status, 409);
    EXPECT_EQ(reply_json(unconfigured)["error"], AI_NOT_CONFIGURED);
    // Sends the body as raw text with an explicit token, because a Json argument could not carry
    // malformed JSON.
    const HttpResponse invalid =
        control.host.post("/api/v1/shadow/scan", std::string("{not json"), control.host.token());
    EXPECT_EQ(invalid.status, 400);
    EXPECT_EQ(reply_json(invalid)["error"], "Invalid request");

    // Has neither an archive nor a profile, so there is no version to scan or reconcile against.
    // The status route still answers, with a null version and an empty list.
    TestHost empty;
    EXPECT_EQ(reply_json(empty.post("/api/v1/shadow/scan", Json{{"confirmed", true}}))["error"], NO_SHADOW_VERSION);
    EXPECT_EQ(empty.post("/api/v1/shadow/reconcile", Json::object()).status, 409);
    const Json status = reply_json(empty.get("/api/v1/shadow/status"));
    EXPECT_EQ(status["active_version_id"], nullptr);
    EXPECT_EQ(status["profile_active"], false);
    EXPECT_EQ(status["items"], Json::array());
    EXPECT_EQ(status["state"]["running"], false);
    EXPECT_TRUE(list_audit_events(empty.database(), {}, "shadow").empty());
    // Checked on both hosts: a scan that was refused before it started leaves no event in the
    // shadow category.
    EXPECT_TRUE(list_audit_events(control.host.database(), {}, "shadow").empty());
}

TEST(ShadowScan, LanCallersSeeTheStatusButCannotRun) {
    ControlHost control(false, from_lan());
    // Reading is open to callers from the network. can_run tells their page that the actions are
    // not available to them, although the profile is active.
    const Json status = reply_json(control.host.get("/api/v1/shadow/status"));
    EXPECT_EQ(status["can_run"], false);
    EXPECT_EQ(status["profile_active"], true);
    for (const char* path : {"/api/v1/shadow/scan", "/api/v1/shadow/reconcile"}) {
        // The body confirms the scan, so the refusal rests on the caller's address and not on a
        // missing confirmation.
        const HttpResponse reply = control.host.post(path, Json{{"confirmed", true}});
        EXPECT_EQ(reply.status, 403);
        EXPECT_EQ(reply_json(reply)["error"], SHADOW_HOST_ONLY);
    }
}

TEST(ShadowReconcile, TakesTheProductionLogAndListsTheDocumentsToReview) {
    ControlHost control(false);
    control.add_bundle("scan-7.pdf", 1);
    control.ai->push_anthropic_text(test::bundle_answer({test::answer_set(1, 1, "Acme Ltd", "INV-1", "0042")}));
    ASSERT_EQ(control.host.post("/api/v1/shadow/scan", Json{{"confirmed", true}}).status, 202);
    Json status = control.wait_scan_end();
    ASSERT_EQ(status["items"].size(), 1u);
    // Until production has handled the Bundle there is nothing to compare, so the item waits and
    // offers no documents.
    EXPECT_EQ(status["items"][0]["comparison_result"], "awaiting_production");
    EXPECT_EQ(status["items"][0]["review_documents"], Json::array());

    // The earlier sorter filed the Bundle: one destination that is gone, one that exists.
    const fs::path filed = control.root / "sorted" / "Acme Ltd" / "Acme Ltd INV-1.pdf";
    fs::create_directories(filed.parent_path());
    test::write_numbered_pdf(filed, 1);
    // Only the name is used; the file is never created, so the log points to a destination that no
    // longer exists.
    const fs::path gone = control.root / "sorted" / "Acme Ltd" / "moved away.pdf";
    const fs::path attention = control.root / "attention";
    // Two names begin with scan-7 in different case and must both be found for the Bundle.
    // other.pdf has nothing to do with it and must be left out.
    for (const char* name : {"scan-7__set2.pdf", "SCAN-7 extra.pdf", "other.pdf"})
        test::write_numbered_pdf(attention / name, 1);
    // The stream is a temporary and closes at the end of this statement, so the log is completely
    // on disk before the request reads it.
    std::ofstream(control.root / "sorter.log")
        << "2026-12-20 02:00:01,000  INFO      Processing: scan-7.pdf\n"
        << "2026-12-20 02:00:02,000  INFO      Destination: " << gone.string() << "\n"
        << "2026-12-20 02:00:03,000  INFO      Destination: " << filed.string() << "\n"
        << "2026-12-20 02:00:04,000  INFO      Moved successfully\n";

    const HttpResponse reconciled = control.host.post("/api/v1/shadow/reconcile", Json::object());
    ASSERT_EQ(reconciled.status, 200) << reconciled.body;
    // The first call takes in one result. The second finds nothing new in the same log and reports
    // 0, so repeating the request does no harm.
    EXPECT_EQ(reply_json(reconciled), Json({{"updated", 1}}));
    EXPECT_EQ(reply_json(control.host.post("/api/v1/shadow/reconcile", Json::object())), Json({{"updated", 0}}));
    const auto refreshed = events_of(control.host.database(), "Refresh Production Comparisons");
    ASSERT_EQ(refreshed.size(), 2u);
    // Both calls are audited, also the one without changes. The list is newest first, so index 1
    // is the first call.
    EXPECT_EQ(refreshed[1].details, Json({{"updated", 1}, {"version_id", control.version_id}}));

    status = reply_json(control.host.get("/api/v1/shadow/status"));
    const Json item = status["items"][0];
    EXPECT_NE(item["comparison_result"], "awaiting_production");
    EXPECT_EQ(item["production"]["status"], "sorted");
    // A destination that is gone keeps its number; Attention files follow in name order.
    EXPECT_EQ(item["review_documents"],
              Json::parse(Json::array({Json{{"label", "Production 2: Acme Ltd INV-1.pdf"},
                                            {"path", filed.string()},
                                            {"source", "production"}},
                                       Json{{"label", "Attention 1: SCAN-7 extra.pdf"},
                                            {"path", (attention / "SCAN-7 extra.pdf").string()},
                                            {"source", "attention"}},
                                       Json{{"label", "Attention 2: scan-7__set2.pdf"},
                                            {"path", (attention / "scan-7__set2.pdf").string()},
                                            {"source", "attention"}}})
                              .dump()));
}

TEST(ShadowReview, ReviewAndCorrectionAreAuditedBothWays) {
    ControlHost control(false);
    // Stores a result directly, so the review can be tested without a scan or a provider answer.
    // The PDF it names does not have to exist.
    const std::int64_t id =
        create_shadow_result(control.host.database(), control.version_id, (control.scanned() / "a.pdf").string(),
                             Json::object(), Json::object(), "difference", Json::object());
    const std::string base = "/api/v1/shadow/results/" + std::to_string(id);
    const HttpResponse reviewed =
        control.host.post(base + "/review", Json{{"decision", "ravlo_correct"}, {"notes", "fine"}});
    ASSERT_EQ(reviewed.status, 200) << reviewed.body;
    EXPECT_EQ(reply_json(reviewed)["decision"], "ravlo_correct");
    // The decision is not one of the accepted values. The refusal is audited under the same action
    // as a successful review, as the two events below show.
    const HttpResponse bad = control.host.post(base + "/review", Json{{"decision", "maybe"}});
    EXPECT_EQ(bad.status, 400);
    const auto reviews = events_of(control.host.database(), "Review Shadow Difference");
    ASSERT_EQ(reviews.size(), 2u);
    // Newest first: index 0 is the refused decision and index 1 the accepted one. The failed event
    // also states that no production files were changed.
    EXPECT_EQ(reviews[0].result, "failed");
    EXPECT_EQ(reviews[0].details["production_files_changed"], 0);
    EXPECT_EQ(reviews[1].details["decision"], "ravlo_correct");
    EXPECT_EQ(reviews[1].details["shadow_result_id"], id);

    const HttpResponse corrected = control.host.post(base + "/corrections", Json{{"set_number", 1},
                                                                                 {"field_key", "invoice_number"},
                                                                                 {"field_label", "Invoice number"},
                                                                                 {"ravlo_value", "1"},
                                                                                 {"production_value", "2"},
                                                                                 {"corrected_value", "2"},
                                                                                 {"value_source", "production"}});
    ASSERT_EQ(corrected.status, 200) << corrected.body;
    const auto corrections = events_of(control.host.database(), "Correct Shadow Difference");
    ASSERT_EQ(corrections.size(), 1u);
    // A correction is recorded beside the result and leaves the locked profile alone; the event
    // says so explicitly.
    EXPECT_EQ(corrections[0].details["locked_profile_changed"], 0);
    EXPECT_EQ(corrections[0].details["corrected_value"], "2");
}

// An id that is not a whole number is the route's own refusal: after the session check,
// answered 400 and audited as failed like any other refusal of the route.
TEST(ShadowReview, AnIdThatIsNoWholeNumberIsRefusedAndAudited) {
    ControlHost control(false);
    // Without a session the bad id is never looked at: the answer is 401 and nothing is audited.
    EXPECT_EQ(control.host.post("/api/v1/shadow/results/x1/review", Json::object().dump(), "").status, 401);
    EXPECT_TRUE(events_of(control.host.database(), "Review Shadow Difference").empty());
    struct Case {
        std::string path;
        const char* action;
    };
    // 2.5 begins with a digit, so a parser that stopped at the first other character would read it
    // as 2. The whole segment has to be a number.
    const Case cases[] = {
        {"/api/v1/shadow/results/x1/review", "Review Shadow Difference"},
        {"/api/v1/shadow/results/2.5/review", "Review Shadow Difference"},
        {"/api/v1/shadow/results/x1/corrections", "Correct Shadow Difference"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const HttpResponse response = control.host.post(c.path, Json{{"decision", "ravlo_correct"}});
        EXPECT_EQ(response.status, 400);
        EXPECT_EQ(reply_json(response)["error"], "The id in the path must be a whole number");
        const auto events = events_of(control.host.database(), c.action);
        // The first two cases share an action, so the list may already hold an earlier event.
        // Index 0 is the newest, the one this request caused.
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events[0].result, "failed");
        EXPECT_EQ(events[0].details["error"], "The id in the path must be a whole number");
    }
}

// ---------------------------------------------------------------------------------------
// AI routes

class AiRoutes : public ::testing::Test {
protected:
    // A new in-memory vault for each test keeps the keys away from the real credential store and
    // from the other tests. The vault is shared by the whole process, so TearDown puts the
    // platform's own back.
    void SetUp() override { set_credential_vault(make_memory_vault()); }
    void TearDown() override { set_credential_vault(nullptr); }
};

TEST_F(AiRoutes, SaveWithAWrongPasswordIsRefusedAndStoresNothing) {
    TestHost host;
    const HttpResponse refused = host.post(
        "/api/v1/ai/settings",
        Json{{"password", "not the password"}, {"provider", "openai"}, {"model", "gpt-5"}, {"api_key", "sk-secret"}});
    // A wrong password is answered with 403 here, while the task routes answer 400 with the same
    // text. It is not audited either.
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(reply_json(refused)["error"], PASSWORD_INCORRECT);
    EXPECT_EQ(setting_of(host.database(), "ai_provider"), "<absent>");
    EXPECT_EQ(read_windows_credential("openai"), "");
    EXPECT_TRUE(list_audit_events(host.database(), {}, "ai_settings").empty());

    // The password is right this time, so the request gets as far as the provider check and is
    // refused with 400.
    const HttpResponse unsupported = host.post(
        "/api/v1/ai/settings", Json{{"password", test::TEST_HOST_PASSWORD}, {"provider", "acme"}, {"model", "m"}});
    EXPECT_EQ(unsupported.status, 400);
    EXPECT_EQ(reply_json(unsupported)["error"], "Unsupported AI provider");
    EXPECT_TRUE(list_audit_events(host.database(), {}, "ai_settings").empty());
}

TEST_F(AiRoutes, SaveStoresTheKeyAndNeverReturnsOrAuditsIt) {
    TestHost host;
    const std::string key = "sk-openai-very-secret-0042";
    // The provider is sent in mixed case and all three values have blanks around them. The stored
    // forms are trimmed, and the provider is also put in lower case.
    const HttpResponse saved = host.post("/api/v1/ai/settings", Json{{"password", test::TEST_HOST_PASSWORD},
                                                                     {"provider", " OpenAI "},
                                                                     {"model", " gpt-5 "},
                                                                     {"api_key", "  " + key + " "}});
    ASSERT_EQ(saved.status, 200) << saved.body;
    // Searches the raw reply, so the key would be found under whatever member it might appear.
    EXPECT_EQ(saved.body.find(key), std::string::npos);
    const Json reply = reply_json(saved);
    EXPECT_EQ(reply["provider"], "openai");
    EXPECT_EQ(reply["model"], "gpt-5");
    EXPECT_EQ(reply["key_is_returned"], false);
    EXPECT_EQ(reply["status"]["credential_source"], SOURCE_CREDENTIAL_MANAGER);
    EXPECT_EQ(read_windows_credential("openai"), key);
    EXPECT_EQ(setting_of(host.database(), "ai_provider"), "openai");
    EXPECT_EQ(setting_of(host.database(), "ai_model"), "gpt-5");
    auto saves = events_of(host.database(), "Save AI Provider Settings");
    ASSERT_EQ(saves.size(), 1u);
    // The details say that the key changed and where it is kept, but do not contain the key
    // itself.
    EXPECT_EQ(saves[0].details, Json({{"credential_source", SOURCE_CREDENTIAL_MANAGER},
                                      {"key_changed", true},
                                      {"model", "gpt-5"},
                                      {"provider", "openai"}}));

    // A key sent together with removal is stored and then removed.
    ASSERT_EQ(host.post("/api/v1/ai/settings", Json{{"password", test::TEST_HOST_PASSWORD},
                                                    {"provider", "openai"},
                                                    {"model", "gpt-5"},
                                                    {"api_key", "sk-other"},
                                                    {"remove_key", true}})
                  .status,
              200);
    EXPECT_EQ(read_windows_credential("openai"), "");
    // Both keys used in this test begin with sk-, so one search through the details of the listed
    // events covers the two of them.
    for (const AuditEvent& event : list_audit_events(host.database()))
        EXPECT_EQ(event.details.dump().find("sk-"), std::string::npos);
}

TEST_F(AiRoutes, RemovingAKeyLeavesTheProviderAndModelAsSaved) {
    TestHost host;
    // The saved provider differs from the one whose key is removed, so an accidental save of the
    // submitted values would show at once.
    set_settings(host.database(), SettingsMap{{"ai_provider", "anthropic"}, {"ai_model", "claude-opus-4-5"}});
    store_api_key("openai", "sk-openai-old");
    // The tab sends the provider and model on show, which may be unsaved edits.
    const HttpResponse removed = host.post("/api/v1/ai/settings", Json{{"password", test::TEST_HOST_PASSWORD},
                                                                       {"provider", "openai"},
                                                                       {"model", "gpt-6-sol"},
                                                                       {"remove_key", true}});
    ASSERT_EQ(removed.status, 200) << removed.body;
    EXPECT_EQ(read_windows_credential("openai"), "");
    // Only the key was removed. The submitted openai and gpt-6-sol are ignored as settings,
    // although the event is still recorded as a save with a changed key.
    EXPECT_EQ(setting_of(host.database(), "ai_provider"), "anthropic");
    EXPECT_EQ(setting_of(host.database(), "ai_model"), "claude-opus-4-5");
    const auto saves = events_of(host.database(), "Save AI Provider Settings");
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_EQ(saves[0].details["key_changed"], true);
}

TEST_F(AiRoutes, AVaultThatCannotStoreIsA400) {
    set_credential_vault(nullptr);  // the platform's unavailable vault
    TestHost host;
    const HttpResponse refused = host.post("/api/v1/ai/settings", Json{{"password", test::TEST_HOST_PASSWORD},
                                                                       {"provider", "anthropic"},
                                                                       {"model", "claude-opus-4-5"},
                                                                       {"api_key", "sk-ant"}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(reply_json(refused)["error"], "Windows Credential Manager is unavailable");
    // When the key cannot be stored, the provider and the model are not saved either, so the
    // settings never name a provider whose key was lost.
    EXPECT_EQ(setting_of(host.database(), "ai_provider"), "<absent>");
    EXPECT_TRUE(list_audit_events(host.database(), {}, "ai_settings").empty());
}

TEST_F(AiRoutes, ProviderStatusHoldsTheExampleCountBetweenZeroAndAHundred) {
    TestHost host;
    set_settings(host.database(), SettingsMap{{"ai_provider", "anthropic"}, {"ai_model", "claude-opus-4-5"}});
    struct Case {
        const char* query;
        std::int64_t examples;
    };
    // 250 is held at 100 and -4 at 0. Text and fractions count as 0 instead of being refused, and
    // 7 passes unchanged.
    for (const Case& c : {Case{"250", 100}, Case{"abc", 0}, Case{"2.5", 0}, Case{"-4", 0}, Case{"7", 7}}) {
        const Json status = reply_json(host.get(std::string("/api/v1/ai/provider-status?examples=") + c.query));
        // Compares with the estimate for the limited count, since the reply does not show the
        // count itself.
        EXPECT_EQ(status["test_cost_estimate"], estimated_test_cost(c.examples, "claude-opus-4-5")) << c.query;
        EXPECT_EQ(status["model"], "claude-opus-4-5");
    }
}

TEST_F(AiRoutes, SettingsFromTheLanCannotEditAndSeeNoKey) {
    TestHost host(from_lan());
    // The page can still be read from the network, with providers, default models and usage. It
    // only says that editing is not possible.
    const Json settings = reply_json(host.get("/api/v1/ai/settings"));
    EXPECT_EQ(settings["can_edit"], false);
    EXPECT_EQ(settings["key_is_returned"], false);
    EXPECT_TRUE(settings["providers"].contains("openai"));
    EXPECT_TRUE(settings["default_models"]["anthropic"].is_array());
    EXPECT_TRUE(settings["usage"].contains("cost_notice"));
    for (const char* path : {"/api/v1/ai/settings", "/api/v1/ai/test-connection"}) {
        // The password is correct, so it does not help a caller from another machine: both routes
        // refuse by address.
        const HttpResponse reply = host.post(path, Json{{"password", test::TEST_HOST_PASSWORD}});
        EXPECT_EQ(reply.status, 403);
        EXPECT_EQ(reply_json(reply)["error"], AI_HOST_ONLY);
    }
}

TEST_F(AiRoutes, ConnectionTestIsAuditedBothWays) {
    FakeAiServer ai;
    ScopedAiEnvironment environment(ai);
    TestHost host;
    set_settings(host.database(), SettingsMap{{"ai_provider", "anthropic"}, {"ai_model", "claude-opus-4-5"}});
    // The connection test asks for the provider's list of models, so the fake server gets a list
    // that contains the configured one.
    ai.push_anthropic_models({"claude-opus-4-5"});
    const HttpResponse passed = host.post("/api/v1/ai/test-connection", Json::object());
    ASSERT_EQ(passed.status, 200) << passed.body;
    EXPECT_EQ(reply_json(passed)["model_available"], true);
    // Queued after the first test has passed, so the two requests meet different answers with the
    // same settings.
    ai.push_anthropic_error(401, "invalid x-api-key");
    const HttpResponse failed = host.post("/api/v1/ai/test-connection", Json::object());
    EXPECT_EQ(failed.status, 400);
    const auto tests = events_of(host.database(), "Test AI Provider Connection");
    ASSERT_EQ(tests.size(), 2u);
    // Newest first, so index 0 is the refused test. Its details hold just the error text the
    // caller received, while the successful one records the provider, the model and its
    // availability.
    EXPECT_EQ(tests[0].result, "failed");
    EXPECT_EQ(tests[0].details, Json({{"error", reply_json(failed)["error"]}}));
    EXPECT_EQ(tests[1].details,
              Json({{"model", "claude-opus-4-5"}, {"model_available", true}, {"provider", "Anthropic"}}));
}

}  // namespace
}  // namespace ravlo
