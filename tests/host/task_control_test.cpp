// Task control against the emulated Task Scheduler and a real store: the scripts and their
// environment, reading tasks, preparing, switching and re-timing the own task, the
// cutover and its rollback with their settings and audit, and the request markers.
#include "host/task_control.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "engine/store/database_accounts.h"
#include "engine/ai/ai_providers.h"
#include "engine/profiles/database_profiles.h"
#include "engine/archive/operation_lock.h"
#include "engine/profiles/processing_profiles.h"
#include "host/task_scheduler_emulation.h"
#include "support/files.h"
#include "fixtures/checks.h"
#include "fixtures/env_guard.h"
#include "fixtures/fake_scheduler.h"
#include "fixtures/temp_dir.h"
#include "fixtures/test_database.h"
#include "support/platform/system_info.h"
#include "support/platform/windows_command_line.h"
#include "support/process.h"
#include "support/text.h"
#include "support/times.h"

namespace ravlo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using test::keys_of;

// Records every request (a copy taken before the call returns) and hands it to an inner
// runner, unless an override answers that script instead.
class RecordingRunner : public ScriptRunner {
public:
    using Override = std::function<ScriptOutcome(const ScriptRequest&)>;

    explicit RecordingRunner(std::shared_ptr<ScriptRunner> inner, bool available = true)
        : inner_(std::move(inner)), available_(available) {}

    bool task_scheduler_available() const override { return available_; }
    std::string scheduler_note() const override { return inner_ ? inner_->scheduler_note() : std::string(); }

    ScriptOutcome run(const ScriptRequest& request) override {
        requests.push_back(request);
        if (const auto it = overrides.find(request.script); it != overrides.end()) return it->second(request);
        if (!inner_) throw RuntimeFailure("no runner");
        return inner_->run(request);
    }

    std::vector<TaskScript> scripts() const {
        std::vector<TaskScript> out;
        for (const auto& request : requests) out.push_back(request.script);
        return out;
    }
    int count(TaskScript script) const {
        int n = 0;
        for (const auto& request : requests) n += request.script == script;
        return n;
    }

    std::vector<ScriptRequest> requests;
    std::map<TaskScript, Override> overrides;

private:
    std::shared_ptr<ScriptRunner> inner_;
    bool available_;
};

std::string env_of(const ScriptRequest& request, const std::string& name) {
    for (const auto& [key, value] : request.environment)
        if (key == name) return value;
    return "<absent>";
}

std::vector<std::string> env_names(const ScriptRequest& request) {
    std::vector<std::string> names;
    for (const auto& entry : request.environment) names.push_back(entry.first);
    return names;
}

class TaskControl : public ::testing::Test {
protected:
    void SetUp() override {
        username_.set("alice");
        fs::create_directories(archive_);
        set_settings(db(), SettingsMap{{"archive_root", archive_.string()}});
        scheduler_ = std::make_shared<EmulatedTaskScheduler>(store_.folder() / "data" / "task_scheduler.json");
        recorder_ = std::make_shared<RecordingRunner>(scheduler_);
        set_script_runner(recorder_);
        set_sleeper([this](std::chrono::milliseconds) { ++sleeps_; });
    }
    void TearDown() override {
        set_script_runner(nullptr);
        set_sleeper(nullptr);
    }

    const Database& db() const { return store_.database(); }
    std::string setting(const std::string& key) const {
        const SettingsMap settings = get_settings(db());
        const auto it = settings.find(key);
        return it == settings.end() ? "<absent>" : it->second;
    }

    // The earlier production sorter's task, enabled, as the firm has it.
    void add_legacy_task(const std::string& name = LEGACY_COMPAT_TASK_NAME) {
        EmulatedTask task;
        task.task_name = name;
        task.enabled = true;
        task.trigger_time = "02:00";
        task.actions = {{"C:\\Corvane\\sorter.exe", "--nightly", "C:\\Corvane"}};
        task.last_run = "2026-12-20T02:00:00.0000000+00:00";
        task.last_result = 0;
        scheduler_->put_task(task);
    }

    // A locked Shadow version of a profile whose schedule uses the given strategy.
    std::int64_t locked_profile(const std::string& strategy, const std::string& task_name = LEGACY_COMPAT_TASK_NAME,
                                const std::string& start_time = "01:00") {
        ProcessingProfileDraft draft = corvane_profile_template(archive_.string());
        draft.name = "Main";
        draft.schedule.mode = "shadow";
        draft.schedule.task_strategy = strategy;
        draft.schedule.task_name = task_name;
        draft.schedule.start_time = start_time;
        const SavedProfileVersion saved = create_processing_profile(db(), draft);
        lock_processing_profile_for_shadow(db(), saved.version_id);
        return saved.version_id;
    }

    void expect_cutover_refused(const std::string& message);
    bool own_enabled() const { return scheduler_->task(RAVLO_TASK_NAME).value().enabled; }
    bool legacy_enabled() const { return scheduler_->task(LEGACY_COMPAT_TASK_NAME).value().enabled; }

    test::EnvGuard username_{"USERNAME"};
    test::TestDatabase store_;
    fs::path archive_ = store_.folder() / "archive";
    std::shared_ptr<EmulatedTaskScheduler> scheduler_;
    std::shared_ptr<RecordingRunner> recorder_;
    std::atomic<int> sleeps_{0};
};

// ---------------------------------------------------------------------------------------
// Scripts and environment

TEST_F(TaskControl, ValuesTravelOnlyInTheEnvironmentAndThePasswordIsNeverKept) {
    const std::string password = "pa$$ 'w\"o`rd' $env:PATH";
    scheduler_->add_account("FIRM\\nightly", password, true);
    add_legacy_task();
    locked_profile("ravlo_disabled");

    prepare_ravlo_task(db(), " 03:15 ", "unattended", "  FIRM\\nightly ", password);
    change_ravlo_task_time(db(), "04:45");
    set_ravlo_task_enabled(true);
    set_ravlo_task_enabled(false);
    activate_ravlo_cutover(db(), "admin");
    rollback_ravlo_cutover(db(), "admin");

    const PowerShellScriptRunner powershell;
    ASSERT_GT(recorder_->requests.size(), 10u);
    for (const ScriptRequest& request : recorder_->requests) {
        SCOPED_TRACE(std::string(task_script_identity(request.script)));
        EXPECT_EQ(request.text, task_script_text(request.script));
        EXPECT_EQ(request.timeout, request.script == TaskScript::inspect ? TASK_READ_TIMEOUT : TASK_SCRIPT_TIMEOUT);
        const std::vector<std::string> argv = powershell.arguments(request);
        EXPECT_EQ(argv, (std::vector<std::string>{"powershell.exe", "-NoProfile", "-NonInteractive", "-Command",
                                                  request.text}));
        for (const auto& [name, value] : request.environment) {
            EXPECT_THAT(request.text, HasSubstr("$env:" + name)) << "the script reads every variable it is given";
            if (trim(value).size() < 3) continue;
            for (const std::string& argument : argv) EXPECT_EQ(argument.find(value), std::string::npos) << name;
        }
        const char* password_variable = request.script == TaskScript::prepare_unattended ? "RAVLO_TASK_PASSWORD"
                                        : request.script == TaskScript::access_check     ? "RAVLO_TEST_PASSWORD"
                                                                                         : "";
        for (const auto& [name, value] : request.environment) {
            if (name == password_variable) {
                EXPECT_EQ(value, password);
            } else {
                EXPECT_EQ(value.find(password), std::string::npos) << name;
            }
        }
    }

    // The registration's environment.
    const auto prepare_it = std::find_if(recorder_->requests.begin(), recorder_->requests.end(), [](const auto& r) {
        return r.script == TaskScript::prepare_unattended;
    });
    ASSERT_NE(prepare_it, recorder_->requests.end());
    const ScriptRequest& prepare = *prepare_it;
    ASSERT_EQ(prepare.script, TaskScript::prepare_unattended);
    const ProcessorAction action = processor_action(db());
    EXPECT_EQ(env_names(prepare), (std::vector<std::string>{"RAVLO_TASK_NAME", "RAVLO_TASK_EXE", "RAVLO_TASK_ARGS",
                                                            "RAVLO_TASK_WORK", "RAVLO_TASK_TIME", "RAVLO_TASK_USER",
                                                            "RAVLO_TASK_PASSWORD"}));
    EXPECT_EQ(env_of(prepare, "RAVLO_TASK_NAME"), "Ravlo Nightly Processor");
    EXPECT_EQ(env_of(prepare, "RAVLO_TASK_EXE"), action.program);
    EXPECT_EQ(env_of(prepare, "RAVLO_TASK_ARGS"), "--database \"" + fs::absolute(db().path()).string() + "\"");
    EXPECT_EQ(env_of(prepare, "RAVLO_TASK_WORK"), fs::path(action.program).parent_path().string());
    EXPECT_EQ(env_of(prepare, "RAVLO_TASK_TIME"), "03:15");
    EXPECT_EQ(env_of(prepare, "RAVLO_TASK_USER"), "FIRM\\nightly");

    // The access check and its clean-up (which carries only the test task's name).
    std::string test_task;
    for (const ScriptRequest& request : recorder_->requests) {
        if (request.script == TaskScript::access_check) {
            EXPECT_EQ(env_names(request), (std::vector<std::string>{"RAVLO_TEST_TASK", "RAVLO_TEST_USER",
                                                                    "RAVLO_TEST_PASSWORD", "RAVLO_TEST_COMMAND"}));
            test_task = env_of(request, "RAVLO_TEST_TASK");
            EXPECT_THAT(test_task, ::testing::MatchesRegex("Ravlo NAS Access Test [0-9a-f]{8}"));
        }
        if (request.script == TaskScript::access_cleanup) {
            EXPECT_EQ(env_names(request), (std::vector<std::string>{"RAVLO_TEST_TASK"}));
            EXPECT_EQ(env_of(request, "RAVLO_TEST_TASK"), test_task);
        }
    }
    EXPECT_EQ(recorder_->count(TaskScript::access_check), 1);
    EXPECT_EQ(recorder_->count(TaskScript::access_cleanup), 1);

    // Neither the store, its audit trail nor the scheduler's state holds the password.
    for (const fs::path& file : {db().path(), fs::path(db().path().string() + "-wal"), scheduler_->state_file()}) {
        EXPECT_EQ(test::slurp(file).find(password), std::string::npos) << file;
    }
    for (const AuditEvent& event : list_audit_events(db()))
        EXPECT_EQ(event.details.dump().find(password), std::string::npos);
}

TEST(TaskScripts, UseTheCmdletsAndParametersTheSchedulerNeeds) {
    const std::string EXACT_TASK =
        "$task = Get-ScheduledTask -TaskName ([WildcardPattern]::Escape($name)) -ErrorAction Stop | Where-Object { "
        "$_.TaskName -eq $name } | Select-Object -First 1";
    const std::vector<std::pair<TaskScript, std::vector<std::string>>> cases = {
        {TaskScript::inspect,
         {"$name = $env:RAVLO_TASK_QUERY_NAME",
          "Get-ScheduledTask -TaskName ([WildcardPattern]::Escape($name)) -ErrorAction SilentlyContinue",
          "Where-Object { $_.TaskName -eq $name }", "Select-Object -First 1", "exit 3", "Get-ScheduledTaskInfo",
          "ToString('o')", "-lt 2000", "ConvertTo-Json -Compress"}},
        {TaskScript::prepare_signed_in,
         {"-Execute $env:RAVLO_TASK_EXE", "-Argument $env:RAVLO_TASK_ARGS", "-WorkingDirectory $env:RAVLO_TASK_WORK",
          "New-ScheduledTaskTrigger -Daily -At $env:RAVLO_TASK_TIME", "-MultipleInstances IgnoreNew",
          "-StartWhenAvailable", "New-TimeSpan -Hours 8", "-UserId $env:USERNAME -LogonType Interactive -RunLevel Limited",
          "Register-ScheduledTask -TaskName $env:RAVLO_TASK_NAME", "-Force", "Disable-ScheduledTask"}},
        {TaskScript::prepare_unattended,
         {"-User $env:RAVLO_TASK_USER -Password $env:RAVLO_TASK_PASSWORD -RunLevel Limited -Force",
          "New-TimeSpan -Hours 8", "Disable-ScheduledTask"}},
        {TaskScript::enable, {EXACT_TASK, "$task | Enable-ScheduledTask -ErrorAction Stop", "exit 1"}},
        {TaskScript::disable, {EXACT_TASK, "$task | Disable-ScheduledTask -ErrorAction Stop", "exit 1"}},
        {TaskScript::change_time,
         {EXACT_TASK, "New-ScheduledTaskTrigger -Daily -At $env:RAVLO_TASK_TIME",
          "$task | Set-ScheduledTask -Trigger $trigger -ErrorAction Stop"}},
        {TaskScript::access_check,
         {"-NoProfile -NonInteractive -EncodedCommand ' + $env:RAVLO_TEST_COMMAND", "New-TimeSpan -Minutes 2",
          "-User $env:RAVLO_TEST_USER -Password $env:RAVLO_TEST_PASSWORD -RunLevel Limited -Force",
          "Start-ScheduledTask -TaskName ([WildcardPattern]::Escape($env:RAVLO_TEST_TASK))"}},
        {TaskScript::access_cleanup,
         {"Unregister-ScheduledTask -TaskName ([WildcardPattern]::Escape($env:RAVLO_TEST_TASK)) -Confirm:$false "
          "-ErrorAction SilentlyContinue"}},
    };
    // A name reaches -TaskName only escaped, so * ? [ ] never match other tasks; only the
    // registration takes the name as it is (it names the task it makes).
    for (const auto& [script, parts] : cases) {
        const std::string& text = task_script_text(script);
        for (std::size_t at = text.find("-TaskName "); at != std::string::npos; at = text.find("-TaskName ", at + 1)) {
            const std::string before = text.substr(0, at);
            const std::string rest = text.substr(at + 10);
            if (before.size() >= 23 && before.compare(before.size() - 23, 23, "Register-ScheduledTask ") == 0) continue;
            EXPECT_EQ(rest.rfind("([WildcardPattern]::Escape(", 0), 0u)
                << task_script_identity(script) << ": " << rest.substr(0, 40);
        }
    }
    for (const auto& [script, parts] : cases) {
        for (const std::string& part : parts) EXPECT_THAT(task_script_text(script), HasSubstr(part)) << part;
    }
}

TEST(TaskScripts, AccessCheckCommandIsUtf16Base64WithTheQuotedMarker) {
    const std::string command = access_check_command("/srv/O'Brien/.ravlo-task-access-1.tmp");
    EXPECT_EQ(command,
              "$ErrorActionPreference = 'Stop'; Set-Content -LiteralPath '/srv/O''Brien/.ravlo-task-access-1.tmp' "
              "-Value 'Ravlo task access check' -Encoding UTF8");
    // PowerShell also reads U+2018 to U+201B as single quotes: each is doubled too.
    EXPECT_EQ(access_check_command("/srv/O\u2019Brien \u2018x\u2019 \u201Ay\u201B/m.tmp"),
              "$ErrorActionPreference = 'Stop'; Set-Content -LiteralPath "
              "'/srv/O\u2019\u2019Brien \u2018\u2018x\u2019\u2019 \u201A\u201Ay\u201B\u201B/m.tmp' "
              "-Value 'Ravlo task access check' -Encoding UTF8");
    // "Aé€😀" as UTF-16LE: 41 00 E9 00 AC 20 3D D8 00 DE.
    EXPECT_EQ(encode_powershell_command("A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), "QQDpAKwgPdgA3g==");
}

TEST(TaskTime, ReadsOnlyTwoDigitHoursAndMinutesOfADay) {
    for (const char* good : {"00:00", "01:00", "23:59", "09:05"}) EXPECT_TRUE(is_task_time(good)) << good;
    for (const char* bad : {"24:00", "25:00", "12:60", "1:00", "01:0", " 01:00", "01:00 ", "01-00", "", "ab:cd", "0100"})
        EXPECT_FALSE(is_task_time(bad)) << bad;
}

// ---------------------------------------------------------------------------------------
// Reading a task

TEST(InspectWindowsTask, MapsEveryOutcomeToADescription) {
    struct Case {
        const char* label;
        bool available;
        std::function<ScriptOutcome(const ScriptRequest&)> answer;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {"not windows", false, nullptr, "Windows Task Scheduler is unavailable"},
        {"time-out", true,
         [](const ScriptRequest&) -> ScriptOutcome { throw ScriptTimeout("PowerShell did not finish within 15 seconds"); },
         "Task check failed: PowerShell did not finish within 15 seconds"},
        {"no powershell", true,
         [](const ScriptRequest&) -> ScriptOutcome { throw RuntimeFailure("powershell.exe: not found"); },
         "Task check failed: powershell.exe: not found"},
        {"missing", true, [](const ScriptRequest&) { return ScriptOutcome{3, "", ""}; },
         "Not detected on this Ravlo Host; it may run on another computer"},
        {"failed", true, [](const ScriptRequest&) { return ScriptOutcome{1, "{\"task_name\":\"x\"}", "Access is denied."}; },
         "Task status could not be read"},
        {"silent", true, [](const ScriptRequest&) { return ScriptOutcome{0, " \r\n", ""}; }, "Task status could not be read"},
        {"not json", true, [](const ScriptRequest&) { return ScriptOutcome{0, "Ready", ""}; },
         "Task status response was invalid"},
        {"not an object", true, [](const ScriptRequest&) { return ScriptOutcome{0, "[1,2]", ""}; },
         "Task status response was invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto runner = std::make_shared<RecordingRunner>(nullptr, c.available);
        if (c.answer) runner->overrides[TaskScript::inspect] = c.answer;
        set_script_runner(runner);
        const TaskDescription task = inspect_windows_task("Some Task");
        EXPECT_FALSE(task.found);
        EXPECT_EQ(Json(task), (Json{{"found", false}, {"task_name", "Some Task"}, {"detail", c.detail}}));
        EXPECT_EQ(runner->requests.size(), c.available ? 1u : 0u);
        if (c.available) {
            EXPECT_EQ(env_names(runner->requests[0]), std::vector<std::string>{"RAVLO_TASK_QUERY_NAME"});
            EXPECT_EQ(env_of(runner->requests[0], "RAVLO_TASK_QUERY_NAME"), "Some Task");
        }
    }
    set_script_runner(nullptr);
}

TEST(InspectWindowsTask, ReadsThePrintedMembers) {
    auto runner = std::make_shared<RecordingRunner>(nullptr);
    runner->overrides[TaskScript::inspect] = [](const ScriptRequest&) {
        return ScriptOutcome{0,
                             R"({"task_name":"Corvane Archive Sorter","task_path":"\\Firm\\","state":"Running",)"
                             R"("enabled":true,"last_run":"2026-12-20T02:00:00.0000000+00:00","next_run":"",)"
                             R"("last_result":2147942402,"actions":"C:\\sorter.exe --nightly"})" "\r\n",
                             ""};
    };
    set_script_runner(runner);
    const TaskDescription task = inspect_windows_task("corvane archive sorter");
    set_script_runner(nullptr);
    EXPECT_EQ(Json(task).dump(),
              R"({"found":true,"task_name":"Corvane Archive Sorter","task_path":"\\Firm\\","state":"Running",)"
              R"("enabled":true,"last_run":"2026-12-20T02:00:00.0000000+00:00","next_run":"",)"
              R"("last_result":2147942402,"actions":["C:\\sorter.exe --nightly"],)"
              R"("detail":"Existing Windows task detected; no changes made"})");
}

TEST_F(TaskControl, EmulatedSchedulerAnswersAsTheReadScriptWould) {
    add_legacy_task();
    EmulatedTask fresh;
    fresh.task_name = "Never Ran";
    fresh.enabled = true;
    fresh.trigger_time = "05:30";
    fresh.actions = {{"C:\\tool.exe", "", "C:\\"}};
    scheduler_->put_task(fresh);

    const TaskDescription legacy = inspect_windows_task("CORVANE ARCHIVE SORTER");
    EXPECT_TRUE(legacy.found);
    EXPECT_EQ(legacy.task_name, "Corvane Archive Sorter");
    EXPECT_EQ(legacy.task_path, "\\");
    EXPECT_EQ(legacy.state, "Ready");
    EXPECT_TRUE(legacy.enabled);
    EXPECT_EQ(legacy.last_run, "2026-12-20T02:00:00.0000000+00:00");
    EXPECT_EQ(legacy.actions, std::vector<std::string>{"C:\\Corvane\\sorter.exe --nightly"});
    EXPECT_EQ(legacy.detail, TASK_DETAIL_FOUND);

    const TaskDescription never = inspect_windows_task("Never Ran");
    EXPECT_EQ(never.last_run, "");
    EXPECT_EQ(never.last_result, 267011);
    EXPECT_EQ(never.actions, std::vector<std::string>{"C:\\tool.exe"});
    // The next start: 05:30 local time (TZ is set for the suite), round-trip form.
    ASSERT_THAT(never.next_run, ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T05:30:00\\.0000000[+-][0-9]{2}:[0-9]{2}"));
    const auto next = parse_iso(never.next_run.substr(0, 19) + never.next_run.substr(27));
    ASSERT_TRUE(next.has_value());
    EXPECT_GT(*next, now());
    EXPECT_LE(*next, now() + std::chrono::hours(25));

    const TaskDescription missing = inspect_windows_task("Nobody");
    EXPECT_EQ(missing.detail, TASK_DETAIL_NOT_FOUND);
}

TEST(EmulatedScheduler, ConcurrentChangesAreNotLost) {
    test::TempDir folder;
    const fs::path state = folder / "tasks.json";
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            EmulatedTaskScheduler scheduler(state);  // one object per thread, one file
            for (int i = 0; i < 10; ++i) {
                EmulatedTask task;
                task.task_name = "T" + std::to_string(t) + "-" + std::to_string(i);
                scheduler.put_task(task);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(EmulatedTaskScheduler(state).task_names().size(), 40u);
    EXPECT_FALSE(path_exists(in_progress_path(state)));
}

// ---------------------------------------------------------------------------------------
// Preparing the own task

TEST_F(TaskControl, PrepareRegistersTheDisabledTaskAndRecordsIt) {
    const TaskDescription task = prepare_ravlo_task(db());
    EXPECT_TRUE(task.found);
    EXPECT_EQ(task.task_name, RAVLO_TASK_NAME);
    EXPECT_FALSE(task.enabled);
    EXPECT_EQ(task.state, "Disabled");

    const EmulatedTask registered = scheduler_->task(RAVLO_TASK_NAME).value();
    const ProcessorAction action = processor_action(db());
    EXPECT_EQ(registered.trigger_time, "01:00");
    ASSERT_EQ(registered.actions.size(), 1u);
    EXPECT_EQ(registered.actions[0].execute, action.program);
    EXPECT_EQ(registered.actions[0].arguments, "--database \"" + fs::absolute(db().path()).string() + "\"");
    EXPECT_EQ(registered.actions[0].working_directory, fs::path(action.program).parent_path().string());
    // In this build tree the processor program is found, and it is the processor.
    EXPECT_TRUE(fs::is_regular_file(action.program)) << action.program;
    EXPECT_EQ(fs::path(action.program).filename(), "ravlo-processor");
    EXPECT_EQ(registered.multiple_instances, "IgnoreNew");
    EXPECT_TRUE(registered.start_when_available);
    EXPECT_EQ(registered.execution_time_limit, "PT8H");
    EXPECT_EQ(registered.user_id, "alice");
    EXPECT_EQ(registered.logon_type, "Interactive");
    EXPECT_EQ(registered.run_level, "Limited");

    EXPECT_EQ(setting("ravlo_task_name"), RAVLO_TASK_NAME);
    EXPECT_TRUE(parse_iso(setting("ravlo_task_prepared")).has_value());
    EXPECT_EQ(setting("ravlo_task_executable"), action.program);
    EXPECT_EQ(setting("ravlo_task_run_mode"), "signed_in");
    EXPECT_EQ(setting("ravlo_task_account"), "alice");
    EXPECT_EQ(setting("ravlo_schedule_time"), "01:00");
    EXPECT_TRUE(list_audit_events(db()).empty()) << "a direct preparation writes no audit event";

    // Re-preparing an enabled task leaves it disabled again.
    set_ravlo_task_enabled(true);
    EXPECT_TRUE(own_enabled());
    username_.set("bob");
    prepare_ravlo_task(db(), "", "signed_in");
    EXPECT_FALSE(own_enabled());
    EXPECT_EQ(scheduler_->task(RAVLO_TASK_NAME)->user_id, "bob") << "the script reads USERNAME from the host's environment";
    EXPECT_EQ(setting("ravlo_task_account"), "bob");
}

TEST_F(TaskControl, PrepareWithoutUSERNAMERunsAsTheLoginName) {
    username_.unset();
    const std::string login = user_name();
    ASSERT_FALSE(login.empty());
    const TaskDescription task = prepare_ravlo_task(db());
    EXPECT_TRUE(task.found);
    EXPECT_EQ(scheduler_->task(RAVLO_TASK_NAME)->user_id, login);
    EXPECT_EQ(setting("ravlo_task_account"), login);
}

TEST_F(TaskControl, PrepareTakesTheTimeFromTheCallTheSettingOrTheProfile) {
    locked_profile("ravlo_disabled", RAVLO_TASK_NAME, "02:30");
    prepare_ravlo_task(db());
    EXPECT_EQ(scheduler_->task(RAVLO_TASK_NAME)->trigger_time, "02:30");
    set_settings(db(), SettingsMap{{"ravlo_schedule_time", "03:45"}});
    prepare_ravlo_task(db(), "  ");
    EXPECT_EQ(scheduler_->task(RAVLO_TASK_NAME)->trigger_time, "03:45");
    prepare_ravlo_task(db(), " 22:10");
    EXPECT_EQ(scheduler_->task(RAVLO_TASK_NAME)->trigger_time, "22:10");
    EXPECT_EQ(setting("ravlo_schedule_time"), "22:10");
}

TEST_F(TaskControl, PrepareRefusalsRunNothingAndWriteNothing) {
    struct Case {
        const char* label;
        std::function<void()> arrange;
        std::string time, mode, user, password;
        std::string message;
    };
    const fs::path a_file = store_.folder().write("not-a-folder", "x");
    const std::vector<Case> cases = {
        {"bad hour", nullptr, "25:00", "signed_in", "", "", "Enter the task time as HH:MM, for example 01:00."},
        {"bad stored time", [&] { set_settings(db(), SettingsMap{{"ravlo_schedule_time", "7pm"}}); }, "", "signed_in", "",
         "", "Enter the task time as HH:MM, for example 01:00."},
        {"bad mode", nullptr, "01:00", "service", "", "", "Choose signed-in or unattended task operation."},
        {"blank password", nullptr, "01:00", "unattended", "FIRM\\nightly", "",
         "Windows account name and password are required for unattended operation."},
        {"blank account", nullptr, "01:00", "unattended", "   ", "secret",
         "Windows account name and password are required for unattended operation."},
        {"no archive", [&] { set_settings(db(), SettingsMap{{"archive_root", ""}}); }, "01:00", "signed_in", "", "",
         "The configured NAS archive is not available on this Ravlo Host."},
        {"archive is a file", [&] { set_settings(db(), SettingsMap{{"archive_root", a_file.string()}}); }, "01:00",
         "signed_in", "", "", "The configured NAS archive is not available on this Ravlo Host."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        set_settings(db(), SettingsMap{{"archive_root", archive_.string()}, {"ravlo_schedule_time", ""}});
        if (c.arrange) c.arrange();
        recorder_->requests.clear();
        EXPECT_EQ(test::error_of([&] { prepare_ravlo_task(db(), c.time, c.mode, c.user, c.password); }), c.message);
        EXPECT_TRUE(recorder_->requests.empty());
        EXPECT_TRUE(scheduler_->task_names().empty());
        EXPECT_EQ(setting("ravlo_task_prepared"), "<absent>");
    }

    set_script_runner(std::make_shared<RecordingRunner>(nullptr, false));
    EXPECT_EQ(test::error_of([&] { prepare_ravlo_task(db()); }), "Windows Task Scheduler is unavailable.");
    EXPECT_EQ(inspect_windows_task(RAVLO_TASK_NAME).detail, "Windows Task Scheduler is unavailable");
}

TEST_F(TaskControl, UnattendedPreparationProvesArchiveAccessAndCleansUp) {
    scheduler_->add_account("FIRM\\nightly", "right password", true);
    const TaskDescription task = prepare_ravlo_task(db(), "01:30", "unattended", " FIRM\\nightly ", "right password");
    EXPECT_TRUE(task.found);
    EXPECT_FALSE(task.enabled);
    const EmulatedTask registered = scheduler_->task(RAVLO_TASK_NAME).value();
    EXPECT_EQ(registered.user_id, "FIRM\\nightly");
    EXPECT_EQ(registered.logon_type, "Password");
    EXPECT_EQ(scheduler_->task_names(), std::vector<std::string>{RAVLO_TASK_NAME}) << "the test task is gone";
    EXPECT_TRUE(fs::is_empty(archive_)) << "the marker file is gone";
    EXPECT_EQ(setting("ravlo_task_run_mode"), "unattended");
    EXPECT_EQ(setting("ravlo_task_account"), "FIRM\\nightly");
    EXPECT_EQ(sleeps_, 0) << "the emulated test task writes its marker at once";
}

TEST_F(TaskControl, UnattendedFailuresLeaveNoTestTaskMarkerOrSetting) {
    struct Case {
        const char* label;
        std::function<void()> arrange;
        std::string password;
        std::string message;
        bool own_task_registered;
        int sleeps;
    };
    const std::vector<Case> cases = {
        {"wrong password", [&] { scheduler_->add_account("FIRM\\nightly", "right", true); }, "wrong",
         "Windows could not create the unattended task. Check the Windows account and password. The user name or "
         "password is incorrect. (Exception from HRESULT: 0x8007052E)",
         false, 0},
        {"cannot write", [&] { scheduler_->add_account("FIRM\\nightly", "right", false); }, "right",
         "The unattended Windows account could not write to the configured NAS archive.", true, 80},
        {"test task refused",
         [&] {
             scheduler_->add_account("FIRM\\nightly", "right", true);
             recorder_->overrides[TaskScript::access_check] = [](const ScriptRequest&) {
                 return ScriptOutcome{1, "", "Access is denied."};
             };
         },
         "right", "Windows could not start the unattended NAS access check.", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove(scheduler_->state_file());
        recorder_->overrides.clear();
        recorder_->requests.clear();
        sleeps_ = 0;
        c.arrange();
        EXPECT_EQ(test::error_of([&] { prepare_ravlo_task(db(), "01:00", "unattended", "FIRM\\nightly", c.password); }),
                  c.message);
        EXPECT_EQ(scheduler_->task_names(),
                  c.own_task_registered ? std::vector<std::string>{RAVLO_TASK_NAME} : std::vector<std::string>{});
        if (c.own_task_registered) {
            EXPECT_FALSE(own_enabled());
        }
        EXPECT_TRUE(fs::is_empty(archive_));
        EXPECT_EQ(setting("ravlo_task_prepared"), "<absent>");
        EXPECT_EQ(sleeps_, c.sleeps);
        EXPECT_EQ(recorder_->count(TaskScript::access_cleanup), c.own_task_registered ? 1 : 0);
    }
}

// ---------------------------------------------------------------------------------------
// Enabling, disabling and re-timing

TEST_F(TaskControl, EnableDisableAndChangeTimeNeedThePreparedTask) {
    EXPECT_EQ(test::error_of([&] { set_ravlo_task_enabled(true); }), "The Ravlo task is not prepared on this host.");
    EXPECT_EQ(test::error_of([&] { change_ravlo_task_time(db(), "02:00"); }), "The Ravlo task is not prepared on this host.");
    for (const char* bad : {" 02:00", "2:00", "24:00"})
        EXPECT_EQ(test::error_of([&] { change_ravlo_task_time(db(), bad); }), "Enter the time as HH:MM, for example 01:00.");
    EXPECT_EQ(recorder_->count(TaskScript::enable) + recorder_->count(TaskScript::change_time), 0);

    prepare_ravlo_task(db());
    EXPECT_TRUE(set_ravlo_task_enabled(true).enabled);
    EXPECT_EQ(inspect_windows_task(RAVLO_TASK_NAME).state, "Ready");
    const TaskDescription retimed = change_ravlo_task_time(db(), "04:20");
    EXPECT_TRUE(retimed.enabled) << "the task keeps its enabled state";
    EXPECT_THAT(retimed.next_run, HasSubstr("T04:20:00"));
    EXPECT_EQ(scheduler_->task(RAVLO_TASK_NAME)->trigger_time, "04:20");
    EXPECT_EQ(setting("ravlo_schedule_time"), "04:20");
    EXPECT_FALSE(set_ravlo_task_enabled(false).enabled);
    EXPECT_EQ(inspect_windows_task(RAVLO_TASK_NAME).next_run, "");
}

TEST_F(TaskControl, SchedulerFailuresCarryPowerShellsTextOrTheFallback) {
    prepare_ravlo_task(db());
    scheduler_->refuse(RAVLO_TASK_NAME, "enable", "Access is denied.");
    scheduler_->refuse(RAVLO_TASK_NAME, "change_time", "The task image is corrupt.");
    EXPECT_EQ(test::error_of([&] { set_ravlo_task_enabled(true); }), "Access is denied.");
    EXPECT_EQ(test::error_of([&] { change_ravlo_task_time(db(), "05:00"); }), "The task image is corrupt.");
    EXPECT_EQ(setting("ravlo_schedule_time"), "01:00") << "a failed change stores no time";

    const struct {
        TaskScript script;
        ScriptOutcome outcome;
        std::function<void()> call;
        std::string message;
    } cases[] = {
        {TaskScript::change_time, {1, "  ", " \r\n"}, [&] { change_ravlo_task_time(db(), "05:00"); }, "Schedule change failed"},
        {TaskScript::change_time, {2, " printed instead\r\n", ""}, [&] { change_ravlo_task_time(db(), "05:00"); },
         "printed instead"},
        {TaskScript::disable, {1, "", ""}, [&] { set_ravlo_task_enabled(false); }, "Task change failed"},
        {TaskScript::prepare_signed_in, {1, "", ""}, [&] { prepare_ravlo_task(db()); }, "Task creation failed"},
        {TaskScript::prepare_signed_in, {1, "out", "  err text \r\n"}, [&] { prepare_ravlo_task(db()); }, "err text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        recorder_->overrides.clear();
        const ScriptOutcome outcome = c.outcome;
        recorder_->overrides[c.script] = [outcome](const ScriptRequest&) { return outcome; };
        EXPECT_EQ(test::error_of(c.call), c.message);
    }
    recorder_->overrides.clear();
    recorder_->overrides[TaskScript::prepare_signed_in] = [](const ScriptRequest&) -> ScriptOutcome {
        throw ScriptTimeout("PowerShell did not finish within 30 seconds");
    };
    EXPECT_EQ(test::error_of([&] { prepare_ravlo_task(db(), "06:00"); }), "PowerShell did not finish within 30 seconds");
    EXPECT_EQ(setting("ravlo_schedule_time"), "01:00");
}

// ---------------------------------------------------------------------------------------
// Profile summary

TEST_F(TaskControl, TaskNameAndProfileDescribeTheActiveVersion) {
    auto [name, summary] = task_name_and_profile(db());
    EXPECT_EQ(name, RAVLO_TASK_NAME);
    EXPECT_EQ(Json(summary).dump(),
              R"({"active":false,"task_strategy":"ravlo_disabled","detail":"No locked Shadow profile is active"})");

    const std::int64_t version = locked_profile("existing", "Firm Sorter", "02:15");
    std::tie(name, summary) = task_name_and_profile(db());
    EXPECT_EQ(name, "Firm Sorter");
    EXPECT_EQ(Json(summary).dump(),
              fmt::format(R"({{"active":true,"version_id":{},"name":"Main","version":1,"mode":"shadow",)"
                          R"("task_strategy":"existing","configured_time":"02:15",)"
                          R"("days":["mon","tue","wed","thu","fri","sat","sun"],"detail":"Main v1 locked for shadow"}})",
                          version));
}

// ---------------------------------------------------------------------------------------
// Cutover and rollback

TEST_F(TaskControl, CutoverReplacesTheEarlierSorterAndRollbackRestoresIt) {
    add_legacy_task();
    const std::int64_t version = locked_profile("ravlo_disabled", RAVLO_TASK_NAME);  // the sorter is found by name
    prepare_ravlo_task(db());

    const CutoverResult live = activate_ravlo_cutover(db(), "admin");
    EXPECT_TRUE(own_enabled());
    EXPECT_FALSE(legacy_enabled());
    const Json reply = live;
    EXPECT_EQ(reply["status"], "live");
    EXPECT_EQ(reply["replacement_mode"], true);
    EXPECT_EQ(reply["legacy_task"]["task_name"], LEGACY_COMPAT_TASK_NAME);
    EXPECT_EQ(reply["legacy_task"]["enabled"], false);
    EXPECT_EQ(reply["ravlo_task"]["enabled"], true);
    EXPECT_EQ(setting("cutover_state"), "live");
    EXPECT_TRUE(parse_iso(setting("cutover_approved_at")).has_value());
    EXPECT_EQ(setting("cutover_approved_by"), "admin");
    EXPECT_EQ(setting("legacy_task_name"), LEGACY_COMPAT_TASK_NAME);
    EXPECT_EQ(get_processing_profile_version(db(), version).metadata.status, "live");
    auto events = list_audit_events(db());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].category, "task");
    EXPECT_EQ(events[0].action, "Activate Ravlo Production Cutover");
    EXPECT_EQ(events[0].result, "success");
    EXPECT_EQ(events[0].username, "admin");
    EXPECT_EQ(events[0].details, (Json{{"existing_task", LEGACY_COMPAT_TASK_NAME},
                                       {"ravlo_task", RAVLO_TASK_NAME},
                                       {"version_id", version}}));

    const RollbackResult rolled = rollback_ravlo_cutover(db(), "admin");
    EXPECT_FALSE(own_enabled());
    EXPECT_TRUE(legacy_enabled());
    const Json back = rolled;
    EXPECT_EQ(back["status"], "rolled_back");
    EXPECT_FALSE(back.contains("replacement_mode"));
    EXPECT_EQ(back["legacy_task"]["enabled"], true);
    EXPECT_EQ(back["ravlo_task"]["enabled"], false);
    EXPECT_EQ(setting("cutover_state"), "rolled_back");
    EXPECT_TRUE(parse_iso(setting("cutover_rolled_back_at")).has_value());
    EXPECT_EQ(get_processing_profile_version(db(), version).metadata.status, "live") << "profiles stay as they are";
    events = list_audit_events(db());
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].action, "Rollback Ravlo Production Cutover");
    EXPECT_EQ(events[0].details, (Json{{"existing_task", LEGACY_COMPAT_TASK_NAME}, {"ravlo_task", RAVLO_TASK_NAME}}));

    // Both can be repeated.
    activate_ravlo_cutover(db(), "admin");
    EXPECT_TRUE(own_enabled());
    EXPECT_FALSE(legacy_enabled());
}

TEST_F(TaskControl, CutoverToTheTaskTheProfileNames) {
    add_legacy_task("Firm Sorter");
    locked_profile("existing", "Firm Sorter");
    prepare_ravlo_task(db());
    const CutoverResult live = activate_ravlo_cutover(db(), "admin");
    EXPECT_TRUE(live.replacement_mode);
    EXPECT_FALSE(scheduler_->task("Firm Sorter")->enabled);
    EXPECT_TRUE(own_enabled());
    EXPECT_EQ(setting("legacy_task_name"), "Firm Sorter");
    rollback_ravlo_cutover(db(), "admin");
    EXPECT_TRUE(scheduler_->task("Firm Sorter")->enabled);
}

TEST_F(TaskControl, CutoverWithoutAnEarlierTaskOnlyEnablesTheOwnTask) {
    locked_profile("ravlo_disabled", RAVLO_TASK_NAME);
    prepare_ravlo_task(db());
    const Json reply = activate_ravlo_cutover(db(), "admin");
    EXPECT_EQ(reply["replacement_mode"], false);
    EXPECT_EQ(reply["legacy_task"], (Json{{"found", false}}));
    EXPECT_TRUE(own_enabled());
    EXPECT_EQ(setting("legacy_task_name"), "<absent>");
    EXPECT_EQ(list_audit_events(db())[0].details["existing_task"], "");

    recorder_->requests.clear();
    const Json back = rollback_ravlo_cutover(db(), "admin");
    EXPECT_EQ(back["legacy_task"], (Json{{"found", false}}));
    EXPECT_FALSE(own_enabled());
    EXPECT_EQ(recorder_->count(TaskScript::enable), 0) << "a rollback without a recorded task only disables";
}

TEST_F(TaskControl, CutoverOfANamedVersionMakesThatProfileLiveAndRetiresTheLiveOne) {
    const std::int64_t first = locked_profile("ravlo_disabled", RAVLO_TASK_NAME);
    prepare_ravlo_task(db());
    activate_ravlo_cutover(db(), "admin");
    ASSERT_EQ(get_processing_profile_version(db(), first).metadata.status, "live");

    // A second profile locked for Shadow Mode while the first is live: the active version
    // still prefers the live profile, so only naming the version makes the second one live.
    ProcessingProfileDraft other = corvane_profile_template(archive_.string());
    other.name = "Second";
    other.schedule.mode = "shadow";
    other.schedule.task_strategy = "ravlo_disabled";  // the named version's own task rules are read
    other.schedule.task_name = RAVLO_TASK_NAME;
    const std::int64_t second = create_processing_profile(db(), other).version_id;
    lock_processing_profile_for_shadow(db(), second);
    EXPECT_EQ(active_processing_profile_version(db()), first);
    const Json reply = activate_ravlo_cutover(db(), "admin", second);
    EXPECT_EQ(reply["status"], "live");
    EXPECT_EQ(get_processing_profile_version(db(), second).metadata.status, "live");
    EXPECT_EQ(get_processing_profile_version(db(), first).metadata.status, "retired");
    EXPECT_EQ(active_processing_profile_version(db()), second);
    EXPECT_EQ(list_audit_events(db())[0].details["version_id"], second);
    EXPECT_TRUE(own_enabled());
}

TEST_F(TaskControl, CutoverOfAVersionThatIsNotLockedChangesNothing) {
    locked_profile("ravlo_disabled", RAVLO_TASK_NAME);
    prepare_ravlo_task(db());
    ProcessingProfileDraft draft = corvane_profile_template(archive_.string());
    const std::int64_t draft_version = create_processing_profile(db(), draft).version_id;
    const std::string before = test::slurp(scheduler_->state_file());
    for (const std::int64_t version : {draft_version, draft_version + 100}) {
        EXPECT_EQ(test::error_of([&] { activate_ravlo_cutover(db(), "admin", version); }),
                  "No approved locked Processing Profile is available.");
    }
    EXPECT_EQ(test::slurp(scheduler_->state_file()), before);
    EXPECT_EQ(setting("cutover_state"), "<absent>");
    EXPECT_TRUE(list_audit_events(db()).empty());
}

// An activation refused before any switch: no task, setting, profile or audit changed.
void TaskControl::expect_cutover_refused(const std::string& message) {
    const std::string before = test::slurp(scheduler_->state_file());
    const auto version = active_processing_profile_version(db());
    recorder_->requests.clear();
    EXPECT_EQ(test::error_of([&] { activate_ravlo_cutover(db(), "admin"); }), message);
    EXPECT_EQ(recorder_->count(TaskScript::enable) + recorder_->count(TaskScript::disable), 0);
    EXPECT_EQ(test::slurp(scheduler_->state_file()), before);
    EXPECT_EQ(setting("cutover_state"), "<absent>");
    if (version) {
        EXPECT_EQ(get_processing_profile_version(db(), *version).metadata.status, "shadow");
    }
    EXPECT_TRUE(list_audit_events(db()).empty());
}

TEST_F(TaskControl, CutoverRefusedWithoutTheOwnTask) {
    add_legacy_task();
    locked_profile("ravlo_disabled", RAVLO_TASK_NAME);
    expect_cutover_refused("Prepare the disabled Ravlo task before cutover.");
}

TEST_F(TaskControl, CutoverRefusedWithoutTheTaskTheProfileNames) {
    locked_profile("existing", "Firm Sorter");
    prepare_ravlo_task(db());
    expect_cutover_refused(
        "The existing production task was not found on this computer. Open the Ravlo Host on the computer that owns "
        "that task.");
}

TEST_F(TaskControl, CutoverRefusedWhenTheEarlierSorterCannotBeRead) {
    // Unread, the earlier sorter's task would stay enabled beside the own task, unrecorded.
    add_legacy_task();
    locked_profile("ravlo_disabled", RAVLO_TASK_NAME);
    prepare_ravlo_task(db());
    recorder_->overrides[TaskScript::inspect] = [this](const ScriptRequest& request) {
        if (env_of(request, "RAVLO_TASK_QUERY_NAME") == LEGACY_COMPAT_TASK_NAME)
            return ScriptOutcome{1, {}, "Access is denied."};
        return scheduler_->run(request);
    };
    expect_cutover_refused(TASK_DETAIL_UNREADABLE);
    EXPECT_TRUE(legacy_enabled());
    EXPECT_FALSE(own_enabled());
}

TEST_F(TaskControl, CutoverRefusedWithoutALockedProfile) {
    add_legacy_task();
    prepare_ravlo_task(db());
    expect_cutover_refused("No approved locked Processing Profile is available.");
    EXPECT_TRUE(legacy_enabled());
    EXPECT_FALSE(own_enabled());
}

TEST_F(TaskControl, FailedSwitchRestoresBothTasks) {
    struct Case {
        const char* label;
        std::string task, operation;
    };
    for (const Case& c : {Case{"own task cannot be enabled", RAVLO_TASK_NAME, "enable"},
                          Case{"earlier task cannot be disabled", LEGACY_COMPAT_TASK_NAME, "disable"}}) {
        SCOPED_TRACE(c.label);
        fs::remove(scheduler_->state_file());
        add_legacy_task();
        if (!active_processing_profile_version(db())) locked_profile("ravlo_disabled", RAVLO_TASK_NAME);
        prepare_ravlo_task(db());
        scheduler_->refuse(c.task, c.operation, "Access is denied.");
        EXPECT_EQ(test::error_of([&] { activate_ravlo_cutover(db(), "admin"); }), "Access is denied.");
        EXPECT_FALSE(own_enabled());
        EXPECT_TRUE(legacy_enabled());
        EXPECT_EQ(setting("cutover_state"), "<absent>");
        EXPECT_EQ(get_processing_profile_version(db(), *active_processing_profile_version(db())).metadata.status,
                  "shadow");
        EXPECT_TRUE(list_audit_events(db()).empty());
    }
}

TEST_F(TaskControl, FailedSwitchDoesNotEnableAnEarlierTaskThatWasOff) {
    add_legacy_task();
    EmulatedTask legacy = scheduler_->task(LEGACY_COMPAT_TASK_NAME).value();
    legacy.enabled = false;
    scheduler_->put_task(legacy);
    locked_profile("ravlo_disabled", RAVLO_TASK_NAME);
    prepare_ravlo_task(db());
    scheduler_->refuse(RAVLO_TASK_NAME, "enable", "Access is denied.");
    EXPECT_EQ(test::error_of([&] { activate_ravlo_cutover(db(), "admin"); }), "Access is denied.");
    EXPECT_FALSE(own_enabled());
    EXPECT_FALSE(legacy_enabled());
}

TEST_F(TaskControl, FailedRollbackStepsStopTheRollback) {
    add_legacy_task();
    locked_profile("ravlo_disabled", RAVLO_TASK_NAME);
    prepare_ravlo_task(db());
    activate_ravlo_cutover(db(), "admin");

    scheduler_->refuse(RAVLO_TASK_NAME, "disable", "Access is denied.");
    EXPECT_EQ(test::error_of([&] { rollback_ravlo_cutover(db(), "admin"); }), "Access is denied.");
    EXPECT_TRUE(own_enabled());
    EXPECT_FALSE(legacy_enabled());
    EXPECT_EQ(setting("cutover_state"), "live");

    // Own task off, earlier task refuses to come back: the state is not written.
    scheduler_->refuse(RAVLO_TASK_NAME, "disable", "");  // an empty rule lifts the refusal
    scheduler_->refuse(LEGACY_COMPAT_TASK_NAME, "enable", "The task is locked by policy.");
    EXPECT_EQ(test::error_of([&] { rollback_ravlo_cutover(db(), "admin"); }), "The task is locked by policy.");
    EXPECT_FALSE(own_enabled());
    EXPECT_FALSE(legacy_enabled());
    EXPECT_EQ(setting("cutover_state"), "live");

    // The earlier task cannot be read (PowerShell too slow): that is no missing task, so
    // the rollback stops instead of reporting success with both tasks off.
    scheduler_->refuse(LEGACY_COMPAT_TASK_NAME, "enable", "");
    recorder_->overrides[TaskScript::inspect] = [this](const ScriptRequest& request) {
        if (env_of(request, "RAVLO_TASK_QUERY_NAME") == LEGACY_COMPAT_TASK_NAME)
            throw ScriptTimeout("PowerShell did not finish within 15 seconds");
        return scheduler_->run(request);
    };
    EXPECT_EQ(test::error_of([&] { rollback_ravlo_cutover(db(), "admin"); }),
              "Task check failed: PowerShell did not finish within 15 seconds");
    EXPECT_FALSE(legacy_enabled());
    EXPECT_EQ(setting("cutover_state"), "live");
    EXPECT_EQ(list_audit_events(db()).size(), 1u) << "only the activation";

    recorder_->overrides.clear();
    EXPECT_EQ(rollback_ravlo_cutover(db(), "admin").status, "rolled_back");
    EXPECT_TRUE(legacy_enabled());
    EXPECT_EQ(setting("cutover_state"), "rolled_back");
}

// ---------------------------------------------------------------------------------------
// Task status and readiness checklist

TEST_F(TaskControl, StatusAndChecklistBeforeAnythingIsPrepared) {
    test::EnvGuard anthropic("ANTHROPIC_API_KEY"), openai("OPENAI_API_KEY");
    anthropic.unset();
    openai.unset();
    const Json dashboard{{"last_run", "2026-12-20T01:00:00+00:00"}, {"processed_total", 7}, {"failed_total", 2}};
    const Json status = task_status(db(), dashboard);
    EXPECT_EQ(keys_of(status),
              (std::vector<std::string>{"state", "schedule", "last_run", "next_run", "processed_total", "failed_total",
                                        "waiting_count", "ready_count", "held_count", "provider", "provider_configured",
                                        "log_lines", "controls_enabled", "operation_lock", "task", "ravlo_task",
                                        "ravlo_task_run_mode", "ravlo_task_account", "production_task", "profile",
                                        "replacement_mode", "safety_message"}));
    EXPECT_EQ(status["state"], "Ravlo task is not prepared on this host");
    EXPECT_EQ(status["schedule"], "Configured for 01:00 daily");
    EXPECT_EQ(status["last_run"], "2026-12-20T01:00:00+00:00");
    EXPECT_EQ(status["next_run"], "");
    EXPECT_EQ(status["processed_total"], 7);
    EXPECT_EQ(status["failed_total"], 2);
    EXPECT_EQ(status["provider_configured"], false);
    EXPECT_EQ(status["controls_enabled"], false);
    EXPECT_FALSE(status["operation_lock"].contains("token"));
    EXPECT_EQ(status["task"]["detail"], TASK_DETAIL_NOT_FOUND);
    EXPECT_EQ(status["production_task"], status["task"]);
    EXPECT_EQ(status["ravlo_task_run_mode"], "signed_in");
    EXPECT_EQ(status["ravlo_task_account"], "");
    EXPECT_EQ(status["replacement_mode"], false);
    EXPECT_EQ(status["safety_message"], "Ravlo production processing is not active.");

    const Json checklist = task_preflight(db(), dashboard);
    EXPECT_EQ(checklist["checks"],
              Json::parse(R"([
        {"name":"Archive folders","status":"fail","detail":"Unavailable: Waiting, Archive, Attention, Recovery","required":true},
        {"name":"Shared archive lock","status":"pass","detail":"Free","required":true},
        {"name":"AI provider","status":"fail","detail":"Provider access is not configured on the Ravlo Host","required":true},
        {"name":"Locked Processing Profile","status":"fail","detail":"No locked Shadow profile is active","required":true},
        {"name":"Ravlo Windows task","status":"fail","detail":"Not detected on this Ravlo Host; it may run on another computer","required":true},
        {"name":"Ravlo live processor","status":"pass","detail":"Production processor is installed in Ravlo","required":true},
        {"name":"Cutover approval","status":"warning","detail":"User approval is present in this task; record it during cutover","required":false}
    ])"));
    EXPECT_EQ(checklist["ready_for_cutover"], false);
    EXPECT_EQ(checklist["failure_count"], 4);
    EXPECT_EQ(checklist["warning_count"], 1);
    EXPECT_EQ(checklist["task_name"], RAVLO_TASK_NAME);
    EXPECT_EQ(checklist["production_changed"], false);
    EXPECT_EQ(checklist["next_step"], "Prepare the disabled Ravlo task, then activate Ravlo production processing.");
}

TEST_F(TaskControl, StatusAndChecklistAfterCutoverFromTheEarlierSorter) {
    test::EnvGuard anthropic("ANTHROPIC_API_KEY");
    anthropic.set("sk-ant-test");
    SettingsMap folders;
    for (const char* key : {"scanned_path", "sorted_path", "attention_path", "recovery_path"}) {
        folders[key] = (archive_ / key).string();
        fs::create_directories(folders[key]);
    }
    folders["log_path"] = (archive_ / "sorter.log").string();
    set_settings(db(), folders);
    store_.folder().write("archive/sorter.log", "first\nsecond\n");
    store_.folder().write("archive/scanned_path/a.pdf", "%PDF-1.4");
    store_.folder().write("archive/scanned_path/b.pdf", "%PDF-1.4");
    add_legacy_task();
    locked_profile("ravlo_disabled", RAVLO_TASK_NAME);  // the sorter's task still puts the host in replacement mode
    prepare_ravlo_task(db(), "01:15");
    activate_ravlo_cutover(db(), "admin");
    ArchiveOperationLock lock = archive_operation_lock(get_settings(db()));
    lock.acquire("Manual split", "Ravlo user admin");

    const Json status = task_status(db(), Json{{"last_run", nullptr}});
    EXPECT_EQ(status["state"], "Ready");
    EXPECT_THAT(status["schedule"].get<std::string>(), HasSubstr("T01:15:00"));
    EXPECT_EQ(status["schedule"], status["next_run"]);
    EXPECT_EQ(status["last_run"], "");
    EXPECT_EQ(status["waiting_count"], 2);
    EXPECT_EQ(status["ready_count"].get<int>() + status["held_count"].get<int>(), 2);
    EXPECT_EQ(status["log_lines"], (Json{"first", "second"}));
    EXPECT_EQ(status["provider_configured"], true);
    const Json provider = provider_status(get_settings(db()));
    EXPECT_EQ(status["provider"], provider["provider"].get<std::string>() + " / " + provider["model"].get<std::string>());
    EXPECT_EQ(status["controls_enabled"], true);
    EXPECT_EQ(status["operation_lock"]["locked"], true);
    EXPECT_FALSE(status["operation_lock"].contains("token"));
    EXPECT_EQ(status["task"]["task_name"], LEGACY_COMPAT_TASK_NAME);
    EXPECT_EQ(status["production_task"], status["ravlo_task"]);
    EXPECT_EQ(status["replacement_mode"], true);
    EXPECT_EQ(status["safety_message"], "Ravlo is live. The previous production task is retained for rollback.");

    const Json checklist = task_preflight(db(), Json::object());
    std::map<std::string, Json> by_name;
    for (const Json& check : checklist["checks"]) by_name[check["name"].get<std::string>()] = check;
    EXPECT_EQ(by_name["Archive folders"]["detail"], "All required NAS folders are available");
    EXPECT_EQ(by_name["Shared archive lock"]["status"], "warning");
    EXPECT_EQ(by_name["Shared archive lock"]["detail"], "Currently in use: Manual split");
    EXPECT_EQ(by_name["AI provider"]["detail"], "Configured: " + provider["provider"].get<std::string>());
    EXPECT_EQ(by_name["Locked Processing Profile"]["detail"], "Main v1 locked for live");
    EXPECT_EQ(by_name["Existing Windows task"]["status"], "pass");
    EXPECT_EQ(by_name["Disabled Ravlo task package"]["detail"], "Prepared and currently enabled");
    EXPECT_EQ(by_name["Disabled Ravlo task package"]["required"], false);
    EXPECT_EQ(by_name["Cutover approval"]["detail"], "Approved by admin");
    EXPECT_EQ(checklist["checks"].size(), 8u);
    EXPECT_EQ(checklist["ready_for_cutover"], true) << "warnings alone do not block";
    EXPECT_EQ(checklist["failure_count"], 0);
    EXPECT_EQ(checklist["warning_count"], 1);
    EXPECT_EQ(checklist["task_name"], LEGACY_COMPAT_TASK_NAME);
    EXPECT_EQ(checklist["next_step"], "Cutover is active. Monitor the first live run.");
    lock.release();

    // Rolled back: the earlier task is production again.
    rollback_ravlo_cutover(db(), "admin");
    const Json after = task_status(db(), Json::object());
    EXPECT_EQ(after["production_task"], after["task"]);
    EXPECT_EQ(after["controls_enabled"], false);
    EXPECT_EQ(after["safety_message"], "The existing production task is unchanged. Ravlo is not active.");
    EXPECT_EQ(task_preflight(db(), Json::object())["next_step"],
              "Prepare the disabled Ravlo task on the computer that owns the existing production task, then activate "
              "the reversible cutover.");
}

TEST_F(TaskControl, StatusInReplacementModeWithoutTheNamedTask) {
    locked_profile("existing", "Firm Sorter");
    const Json status = task_status(db(), Json::object());
    EXPECT_EQ(status["state"], "Existing task not detected on this host");
    EXPECT_EQ(status["schedule"], "Existing production schedule unavailable");
    EXPECT_EQ(status["task"]["task_name"], "Firm Sorter");
    EXPECT_EQ(task_preflight(db(), Json::object())["task_name"], "Firm Sorter");
}

// ---------------------------------------------------------------------------------------
// Names, rollback answers

TEST_F(TaskControl, ATaskOfAnotherNameIsNotTheOneAskedFor) {
    // A wildcard lookup can answer with another task; it must count as not found.
    add_legacy_task("Firm Sorter Old");
    locked_profile("existing", "Firm Sorter");
    prepare_ravlo_task(db());
    recorder_->overrides[TaskScript::inspect] = [this](const ScriptRequest& request) {
        ScriptRequest widened = request;
        if (env_of(request, "RAVLO_TASK_QUERY_NAME") == "Firm Sorter")
            widened.environment = {{"RAVLO_TASK_QUERY_NAME", "Firm Sorter Old"}};
        return scheduler_->run(widened);
    };
    const TaskDescription task = inspect_windows_task("Firm Sorter");
    EXPECT_FALSE(task.found);
    EXPECT_EQ(task.detail, TASK_DETAIL_NOT_FOUND);
    EXPECT_EQ(inspect_windows_task("FIRM SORTER OLD").task_name, "Firm Sorter Old") << "letter case alone does not matter";
    expect_cutover_refused(
        "The existing production task was not found on this computer. Open the Ravlo Host on the computer that owns "
        "that task.");
    EXPECT_TRUE(scheduler_->task("Firm Sorter Old")->enabled);
}

TEST_F(TaskControl, RollbackWithoutTheOwnTaskRestoresTheEarlierTask) {
    add_legacy_task();
    locked_profile("ravlo_disabled", RAVLO_TASK_NAME);
    prepare_ravlo_task(db());
    activate_ravlo_cutover(db(), "admin");
    scheduler_->remove_task(RAVLO_TASK_NAME);

    const RollbackResult rolled = rollback_ravlo_cutover(db(), "admin");
    EXPECT_EQ(rolled.status, "rolled_back");
    EXPECT_FALSE(rolled.ravlo_task.found);
    ASSERT_TRUE(rolled.legacy_task.has_value());
    EXPECT_TRUE(rolled.legacy_task->enabled);
    EXPECT_TRUE(legacy_enabled());
    EXPECT_EQ(setting("cutover_state"), "rolled_back");
    EXPECT_EQ(list_audit_events(db())[0].action, "Rollback Ravlo Production Cutover");

    // Unreadable is not missing: nothing changes.
    prepare_ravlo_task(db());
    activate_ravlo_cutover(db(), "admin");
    recorder_->overrides[TaskScript::inspect] = [](const ScriptRequest&) { return ScriptOutcome{1, "", "Access is denied."}; };
    EXPECT_EQ(test::error_of([&] { rollback_ravlo_cutover(db(), "admin"); }), TASK_DETAIL_UNREADABLE);
    EXPECT_EQ(setting("cutover_state"), "live");
}

TEST_F(TaskControl, RollbackWithTheEarlierTaskGoneSaysNoTaskIsActive) {
    add_legacy_task();
    locked_profile("ravlo_disabled", RAVLO_TASK_NAME);
    prepare_ravlo_task(db());
    activate_ravlo_cutover(db(), "admin");
    scheduler_->remove_task(LEGACY_COMPAT_TASK_NAME);

    EXPECT_EQ(test::error_of([&] { rollback_ravlo_cutover(db(), "admin"); }),
              "The earlier production task Corvane Archive Sorter was not found on this computer and could not be "
              "enabled again, so no production task is active. Open the Ravlo Host on the computer that owns that "
              "task.");
    EXPECT_FALSE(own_enabled()) << "Ravlo is off, as asked";
    EXPECT_EQ(setting("cutover_state"), "live") << "the rollback did not complete";
    const auto events = list_audit_events(db());
    ASSERT_EQ(events.size(), 1u) << "no success is audited";
    EXPECT_EQ(events[0].action, "Activate Ravlo Production Cutover");
}

TEST(ProcessorAction, TheArgumentTextGivesBackAnyDatabasePath) {
    test::TempDir folder;
    for (const std::string& name :
         {std::string("Ravlo Data"), std::string("O'Brien \"Q\" 100% $HOME a\\%b"), std::string("ends with \\"),
          std::string("x\\\"y M\xC3\xBCller \xE2\x9C\x93")}) {
        SCOPED_TRACE(name);
        const Database database(folder / name / "ravlo.db");
        const ProcessorAction action = processor_action(database);
        EXPECT_EQ(split_windows_arguments(action.arguments),
                  (std::vector<std::string>{"--database", fs::absolute(database.path()).lexically_normal().string()}));
    }
    const Database plain(folder / "Ravlo Data" / "ravlo.db");
    EXPECT_EQ(processor_action(plain).arguments, "--database \"" + (folder / "Ravlo Data" / "ravlo.db").string() + "\"");
}

// ---------------------------------------------------------------------------------------
// The tasks carried out by this computer's scheduler (fake systemctl and crontab)

class TaskControlPlatform : public TaskControl, public ::testing::WithParamInterface<std::string> {
protected:
    void SetUp() override {
        TaskControl::SetUp();
        use(store_.folder() / "data" / "task_scheduler.json");
    }

    std::shared_ptr<PlatformScheduler> make_platform() const {
        if (GetParam() == "systemd") return std::make_shared<SystemdUserScheduler>(fake_.unit_folder());
        return std::make_shared<CrontabScheduler>(fake_.run_folder());
    }
    // An emulated scheduler with its state file there, on the fake platform.
    void use(const fs::path& state_file) {
        scheduler_ = std::make_shared<EmulatedTaskScheduler>(state_file, make_platform());
        recorder_ = std::make_shared<RecordingRunner>(scheduler_);
        set_script_runner(recorder_);
    }

    struct Entry {
        bool present = false;
        bool enabled = false;
        std::string time;  // "HH:MM"
    };
    Entry entry_of(const EmulatedTaskScheduler& scheduler, const std::string& task = RAVLO_TASK_NAME) const {
        Entry entry;
        const std::string id = scheduler.entry_id(task);
        if (GetParam() == "systemd") {
            const std::string timer = test::slurp(fake_.unit_folder() / (id + ".timer"));
            entry.present = !timer.empty() && fs::exists(fake_.unit_folder() / (id + ".service"));
            entry.enabled = fake_.timer_enabled(id + ".timer");
            if (const auto at = timer.find("OnCalendar=*-*-* "); at != std::string::npos) entry.time = timer.substr(at + 17, 5);
            return entry;
        }
        for (const std::string& line : split_lines(fake_.crontab())) {
            if (!line.ends_with(" # ravlo-task " + id)) continue;
            entry.present = true;
            entry.enabled = line.front() != '#';
            int minute = 0, hour = 0;
            std::sscanf(line.c_str() + (entry.enabled ? 0 : 1), "%d %d", &minute, &hour);
            entry.time = fmt::format("{:02}:{:02}", hour, minute);
        }
        return entry;
    }
    Entry own_entry() const { return entry_of(*scheduler_); }

    test::FakeSchedulerPrograms fake_;
};

INSTANTIATE_TEST_SUITE_P(Schedulers, TaskControlPlatform, ::testing::Values("systemd", "crontab"));

TEST_P(TaskControlPlatform, EveryChangeReachesThePlatformAtOnce) {
    prepare_ravlo_task(db(), "01:30");
    Entry entry = own_entry();
    EXPECT_TRUE(entry.present);
    EXPECT_FALSE(entry.enabled) << "prepared disabled";
    EXPECT_EQ(entry.time, "01:30");

    set_ravlo_task_enabled(true);
    EXPECT_TRUE(own_entry().enabled);
    const TaskDescription retimed = change_ravlo_task_time(db(), "04:20");
    EXPECT_THAT(retimed.next_run, HasSubstr("T04:20:00"));
    entry = own_entry();
    EXPECT_TRUE(entry.enabled);
    EXPECT_EQ(entry.time, "04:20");
    set_ravlo_task_enabled(false);
    EXPECT_FALSE(own_entry().enabled);
    EXPECT_EQ(inspect_windows_task(RAVLO_TASK_NAME).next_run, "");

    locked_profile("ravlo_disabled", RAVLO_TASK_NAME);
    activate_ravlo_cutover(db(), "admin");
    EXPECT_TRUE(own_entry().enabled);
    rollback_ravlo_cutover(db(), "admin");
    EXPECT_FALSE(own_entry().enabled);

    scheduler_->remove_task(RAVLO_TASK_NAME);
    EXPECT_FALSE(own_entry().present);
    if (GetParam() == "systemd") {
        EXPECT_TRUE(fs::is_empty(fake_.unit_folder()));
    } else {
        EXPECT_EQ(fake_.crontab(), "");
    }
}

TEST_P(TaskControlPlatform, OnlyTasksThatCanRunHereGetAnEntry) {
    // The earlier Windows sorter and the throw-away access test task stay in the model.
    add_legacy_task();
    scheduler_->add_account("FIRM\\nightly", "right", true);
    prepare_ravlo_task(db(), "01:00", "unattended", "FIRM\\nightly", "right");
    EXPECT_TRUE(own_entry().present);
    EXPECT_FALSE(entry_of(*scheduler_, LEGACY_COMPAT_TASK_NAME).present);
    if (GetParam() == "systemd") {
        EXPECT_EQ(std::distance(fs::directory_iterator(fake_.unit_folder()), fs::directory_iterator()), 2);
    } else {
        EXPECT_EQ(split_lines(fake_.crontab()).size(), 1u);
    }
    EXPECT_EQ(inspect_windows_task(LEGACY_COMPAT_TASK_NAME).next_run, "") << "nothing here starts it";
}

TEST_P(TaskControlPlatform, TwoDataFoldersKeepTheirOwnEntries) {
    prepare_ravlo_task(db(), "01:00");
    const auto first = scheduler_;
    const auto first_recorder = recorder_;
    test::TestDatabase other_store;
    set_settings(other_store.database(), SettingsMap{{"archive_root", archive_.string()}});
    use(other_store.folder() / "data" / "task_scheduler.json");
    prepare_ravlo_task(other_store.database(), "02:00");
    const auto second = scheduler_;
    EXPECT_NE(first->entry_id(RAVLO_TASK_NAME), second->entry_id(RAVLO_TASK_NAME));
    EXPECT_EQ(entry_of(*first).time, "01:00");
    EXPECT_EQ(entry_of(*second).time, "02:00");

    second->remove_task(RAVLO_TASK_NAME);
    EXPECT_FALSE(entry_of(*second).present);
    EXPECT_TRUE(entry_of(*first).present) << "the other installation's entry is left alone";
    set_script_runner(first_recorder);
    set_ravlo_task_enabled(true);
    EXPECT_TRUE(entry_of(*first).enabled);
    EXPECT_FALSE(entry_of(*second).present);
}

TEST_P(TaskControlPlatform, ARefusedChangeLeavesTheTaskAsItWas) {
    prepare_ravlo_task(db(), "01:00");
    if (GetParam() == "systemd") {
        fake_.fail_systemctl("enable", "Failed to enable unit: Access denied");
    } else {
        fake_.fail_crontab_write("crontab: installing new crontab failed");
    }
    EXPECT_THAT(test::error_of([&] { set_ravlo_task_enabled(true); }),
                ::testing::StartsWith("The scheduler of this computer refused the change: "));
    EXPECT_FALSE(own_enabled());
    EXPECT_FALSE(own_entry().enabled);
    EXPECT_EQ(setting("ravlo_schedule_time"), "01:00");

    fake_.fail_systemctl("enable", "");
    fake_.fail_crontab_write("");
    EXPECT_TRUE(set_ravlo_task_enabled(true).enabled);
    EXPECT_TRUE(own_entry().enabled);
}

TEST_P(TaskControlPlatform, TheLastRunComesFromThePlatform) {
    locked_profile("ravlo_disabled", RAVLO_TASK_NAME);
    prepare_ravlo_task(db(), "01:00");
    activate_ravlo_cutover(db(), "admin");
    const std::string id = scheduler_->entry_id(RAVLO_TASK_NAME);
    EXPECT_EQ(inspect_windows_task(RAVLO_TASK_NAME).last_run, "") << "never ran";

    if (GetParam() == "systemd") {
        fake_.answer_show(id + ".service",
                          "ActiveState=failed\nExecMainStartTimestamp=@1766710800\nExecMainCode=1\nExecMainStatus=1\n");
    } else {
        fs::create_directories(fake_.run_folder());
        std::FILE* file = std::fopen((fake_.run_folder() / (id + ".result")).c_str(), "w");
        std::fputs("1766710800 1\n", file);
        std::fclose(file);
    }
    const TaskDescription task = inspect_windows_task(RAVLO_TASK_NAME);
    EXPECT_EQ(task.last_run, "2025-12-26T01:00:00.0000000+00:00");  // Europe/London in winter
    EXPECT_EQ(task.last_result, 1);
    const Json status = task_status(db(), Json{{"last_run", "2020-01-01T00:00:00+00:00"}});
    EXPECT_EQ(status["last_run"], "2025-12-26T01:00:00.0000000+00:00");
    EXPECT_EQ(scheduler_->task(RAVLO_TASK_NAME)->last_run, task.last_run) << "the model keeps it";

    if (GetParam() == "systemd") {
        fake_.answer_show(id + ".service",
                          "ActiveState=active\nExecMainStartTimestamp=@1766797200\nExecMainCode=0\nExecMainStatus=0\n");
        const TaskDescription running = inspect_windows_task(RAVLO_TASK_NAME);
        EXPECT_EQ(running.state, "Running");
        EXPECT_EQ(running.last_run, "2025-12-27T01:00:00.0000000+00:00");
        EXPECT_EQ(running.last_result, 267009);
    }
}

// The whole road of the database path: the action's argument text, the platform entry,
// cron's % rule and /bin/sh, to the program the line starts.
TEST(TaskControlCrontab, TheNightlyLineHandsTheProcessorTheDatabaseItWasPreparedFor) {
    test::FakeSchedulerPrograms fake;
    test::EnvGuard username("USERNAME");
    username.set("alice");
    const fs::path awkward = fake.folder() / "Ann's \"Ravlo\" 100% a\\%b $HOME M\xC3\xBCller \xE2\x9C\x93";
    const Database database(awkward / "data" / "ravlo.db");
    database.migrate();
    fs::create_directories(awkward / "archive");
    set_settings(database, SettingsMap{{"archive_root", (awkward / "archive").string()}});
    const fs::path state_file = awkward / "data" / "task_scheduler.json";
    auto scheduler = std::make_shared<EmulatedTaskScheduler>(
        state_file, std::make_shared<CrontabScheduler>(EmulatedTaskScheduler::run_folder_of(state_file)));
    set_script_runner(scheduler);
    prepare_ravlo_task(database, "01:00");
    set_ravlo_task_enabled(true);

    // The same task with a stand-in processor that records what it receives.
    const fs::path program = fake.folder() / "bin" / "fake processor";
    {
        std::FILE* file = std::fopen(program.c_str(), "w");
        std::fputs("#!/bin/sh\nprintf '%s\\0' \"$@\" > \"$(dirname \"$0\")/arguments\"\nexit 0\n", file);
        std::fclose(file);
        fs::permissions(program, fs::perms::owner_all);
    }
    EmulatedTask task = scheduler->task(RAVLO_TASK_NAME).value();
    task.actions[0].execute = program.string();
    scheduler->put_task(task);

    std::string line;
    for (const std::string& text : split_lines(fake.crontab()))
        if (text.ends_with(scheduler->entry_id(RAVLO_TASK_NAME))) line = text;
    ASSERT_FALSE(line.empty()) << fake.crontab();
    ProcessRequest request;
    request.argv = {"/bin/sh", "-c", test::cron_command_of(line)};
    request.environment = {{"PATH", "/usr/bin:/bin"}};
    request.timeout = std::chrono::seconds(20);
    const ProcessResult result = run_process(request);
    ASSERT_EQ(result.exit_code, 0) << result.stderr_text;
    const std::string expected = std::string("--database") + '\0' + fs::absolute(database.path()).string() + '\0';
    EXPECT_EQ(test::slurp(program.parent_path() / "arguments"), expected);

    // The run's result is the task's last run.
    const TaskDescription after = inspect_windows_task(RAVLO_TASK_NAME);
    EXPECT_FALSE(after.last_run.empty());
    EXPECT_EQ(after.last_result, 0);
    set_script_runner(nullptr);
}

TEST_F(TaskControl, WithoutASchedulerTheStatusSaysOnlyRunNowStartsTheRun) {
    scheduler_ = std::make_shared<EmulatedTaskScheduler>(store_.folder() / "data" / "task_scheduler.json",
                                                         std::make_shared<NoPlatformScheduler>());
    recorder_ = std::make_shared<RecordingRunner>(scheduler_);
    set_script_runner(recorder_);
    locked_profile("ravlo_disabled", RAVLO_TASK_NAME);
    prepare_ravlo_task(db(), "01:00");
    activate_ravlo_cutover(db(), "admin");

    const TaskDescription own = inspect_windows_task(RAVLO_TASK_NAME);
    EXPECT_TRUE(own.enabled);
    EXPECT_EQ(own.next_run, "") << "no next run is promised";
    const Json status = task_status(db(), Json::object());
    EXPECT_EQ(status["schedule"], NO_SCHEDULER_NOTE);
    EXPECT_EQ(status["next_run"], "");
    EXPECT_EQ(status["controls_enabled"], true) << "Run Now stays available";

    const Json checklist = task_preflight(db(), Json::object());
    const Json expected{{"name", "Nightly scheduler"}, {"status", "warning"}, {"detail", NO_SCHEDULER_NOTE},
                        {"required", false}};
    EXPECT_THAT(checklist["checks"], ::testing::Contains(expected));
    std::vector<std::string> names;
    for (const Json& check : checklist["checks"]) names.push_back(check["name"].get<std::string>());
    EXPECT_EQ(std::find(names.begin(), names.end(), "Nightly scheduler") - names.begin(),
              std::find(names.begin(), names.end(), "Ravlo live processor") - names.begin() + 1);
}

TEST_F(TaskControl, UnattendedOperationWithoutAccountsHereSaysSo) {
    EXPECT_EQ(test::error_of([&] { prepare_ravlo_task(db(), "01:00", "unattended", "FIRM\\nightly", "secret"); }),
              "Windows could not create the unattended task. Check the Windows account and password. Running the task "
              "under another account is not available on this computer; choose signed-in operation.");
    EXPECT_TRUE(scheduler_->task_names().empty());
}

// ---------------------------------------------------------------------------------------
// Request markers

TEST_F(TaskControl, RequestMarkersHoldTheRequestTimeAndReplaceEarlierOnes) {
    for (auto [write, name] : {std::pair{&skip_next_run, ".ravlo-skip-next"},
                               std::pair{&stop_after_current, ".ravlo-stop-after-current"}}) {
        SCOPED_TRACE(name);
        store_.folder().write(std::string("archive/") + name, "old request, much longer than a time text");
        const fs::path marker = write(db());
        EXPECT_EQ(marker, archive_ / name);
        const std::string content = test::slurp(marker);
        EXPECT_TRUE(parse_iso(content).has_value()) << content;
        EXPECT_THAT(content, ::testing::EndsWith("+00:00"));
    }
    set_settings(db(), SettingsMap{{"archive_root", ""}});
    EXPECT_EQ(test::error_of([&] { skip_next_run(db()); }), "The configured NAS archive is not available on this Ravlo Host.");
}

}  // namespace
}  // namespace ravlo

namespace ravlo {
namespace {

// The PowerShell runner against a stand-in program: a real child process that gets the
// switches, the script text and the environment, and answers like the read script.
TEST(PowerShellRunner, RunsTheProgramWithTheScriptAndTheEnvironment) {
    test::TempDir folder;
    const fs::path program = folder.write("powershell", R"(#!/bin/sh
[ "$1 $2 $3" = "-NoProfile -NonInteractive -Command" ] || { echo "bad switches: $1 $2 $3" >&2; exit 9; }
case "$4" in "# Ravlo task script: inspect"*) ;; *) echo "not the read script" >&2; exit 9;; esac
[ "$RAVLO_TASK_QUERY_NAME" = "missing" ] && exit 3
[ "$RAVLO_TASK_QUERY_NAME" = "slow" ] && exec sleep 10
printf '{"task_name":"%s","state":"Ready","enabled":true,"actions":[]}\n' "$RAVLO_TASK_QUERY_NAME"
)");
    fs::permissions(program, fs::perms::owner_all);
    set_script_runner(std::make_shared<PowerShellScriptRunner>(program.string()));

    const TaskDescription task = inspect_windows_task("Nightly 'quoted' $name");
    EXPECT_TRUE(task.found) << task.detail;
    EXPECT_EQ(task.task_name, "Nightly 'quoted' $name");
    EXPECT_EQ(inspect_windows_task("missing").detail, TASK_DETAIL_NOT_FOUND);

    PowerShellScriptRunner runner(program.string());
    ScriptRequest slow{TaskScript::inspect, task_script_text(TaskScript::inspect), {{"RAVLO_TASK_QUERY_NAME", "slow"}},
                       std::chrono::milliseconds(300)};
    EXPECT_EQ(test::error_of([&] { runner.run(slow); }), "PowerShell did not finish within 300 milliseconds");
    EXPECT_THROW(PowerShellScriptRunner((folder / "absent.exe").string()).run(slow), RuntimeFailure);

    set_script_runner(std::make_shared<PowerShellScriptRunner>((folder / "absent.exe").string()));
    EXPECT_THAT(inspect_windows_task("x").detail, ::testing::StartsWith("Task check failed: "));
    set_script_runner(nullptr);
}

}  // namespace
}  // namespace ravlo
