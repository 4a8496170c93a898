/*
 * Controls the scheduled task that runs the processor, and moves production between an earlier
 * task and this one. Each operation picks a fixed PowerShell script, passes its values as
 * environment variables and hands both to one process-wide ScriptRunner. Reading a task gives a
 * TaskDescription whose detail says why nothing was found, while changes throw on failure.
 * Preparing registers the task disabled, activation switches the tasks and then records the
 * cutover, and rollback uses the earlier task's name from the settings. The status and preflight
 * functions only read.
 */
#include "host/task_control.h"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include <mutex>
#include <tuple>

#include "engine/store/database_accounts.h"
#include "engine/profiles/database_profiles.h"
#include "engine/ai/ai_providers.h"
#include "engine/processing/live_processor.h"
#include "engine/archive/operation_lock.h"
#include "engine/archive/visibility.h"
#include "engine/store/security.h"
#include "host/task_scheduler_emulation.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/platform/platform_scheduler.h"
#include "support/platform/system_info.h"
#include "support/platform/windows_command_line.h"
#include "support/process.h"
#include "support/text.h"
#include "support/times.h"
#include "support/json_text.h"

namespace ravlo {

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------------------
// The scripts. Each reads its values from $env: only.

const std::string INSPECT_SCRIPT = R"ps(# Ravlo task script: inspect
$ErrorActionPreference = 'Stop'
$name = $env:RAVLO_TASK_QUERY_NAME
$task = Get-ScheduledTask -TaskName ([WildcardPattern]::Escape($name)) -ErrorAction SilentlyContinue | Where-Object { $_.TaskName -eq $name } | Select-Object -First 1
if ($null -eq $task) { exit 3 }
$info = Get-ScheduledTaskInfo -InputObject $task
function Format-RavloRunTime($value) {
    if ($null -eq $value -or $value.Year -lt 2000) { return '' }
    return $value.ToString('o')
}
$actions = @($task.Actions | ForEach-Object { ([string]$_.Execute + ' ' + [string]$_.Arguments).Trim() })
[ordered]@{
    task_name = [string]$task.TaskName
    task_path = [string]$task.TaskPath
    state = [string]$task.State
    enabled = [bool]$task.Settings.Enabled
    last_run = Format-RavloRunTime $info.LastRunTime
    next_run = Format-RavloRunTime $info.NextRunTime
    last_result = [int64]$info.LastTaskResult
    actions = $actions
} | ConvertTo-Json -Compress
exit 0
)ps";

// Interactive logon needs no stored password, but the task then runs only while that user is
// signed in. Force replaces a task of the same name, and the Disable call follows at once, so
// preparing again also turns off a task that was enabled. The name is escaped for Disable because
// its TaskName parameter accepts wildcards.
const std::string PREPARE_SIGNED_IN_SCRIPT = R"ps(# Ravlo task script: prepare_signed_in
$ErrorActionPreference = 'Stop'
try {
    $action = New-ScheduledTaskAction -Execute $env:RAVLO_TASK_EXE -Argument $env:RAVLO_TASK_ARGS -WorkingDirectory $env:RAVLO_TASK_WORK
    $trigger = New-ScheduledTaskTrigger -Daily -At $env:RAVLO_TASK_TIME
    $settings = New-ScheduledTaskSettingsSet -MultipleInstances IgnoreNew -StartWhenAvailable -ExecutionTimeLimit (New-TimeSpan -Hours 8)
    $principal = New-ScheduledTaskPrincipal -UserId $env:USERNAME -LogonType Interactive -RunLevel Limited
    Register-ScheduledTask -TaskName $env:RAVLO_TASK_NAME -Action $action -Trigger $trigger -Settings $settings -Principal $principal -Force | Out-Null
    Disable-ScheduledTask -TaskName ([WildcardPattern]::Escape($env:RAVLO_TASK_NAME)) | Out-Null
} catch {
    [Console]::Error.WriteLine($_.Exception.Message)
    exit 1
}
exit 0
)ps";

// Differs from the signed-in script only in how the account is given: with a user and password
// Windows can start the task while nobody is signed in. Changes to the action, trigger or settings
// belong in both scripts.
const std::string PREPARE_UNATTENDED_SCRIPT = R"ps(# Ravlo task script: prepare_unattended
$ErrorActionPreference = 'Stop'
try {
    $action = New-ScheduledTaskAction -Execute $env:RAVLO_TASK_EXE -Argument $env:RAVLO_TASK_ARGS -WorkingDirectory $env:RAVLO_TASK_WORK
    $trigger = New-ScheduledTaskTrigger -Daily -At $env:RAVLO_TASK_TIME
    $settings = New-ScheduledTaskSettingsSet -MultipleInstances IgnoreNew -StartWhenAvailable -ExecutionTimeLimit (New-TimeSpan -Hours 8)
    Register-ScheduledTask -TaskName $env:RAVLO_TASK_NAME -Action $action -Trigger $trigger -Settings $settings -User $env:RAVLO_TASK_USER -Password $env:RAVLO_TASK_PASSWORD -RunLevel Limited -Force | Out-Null
    Disable-ScheduledTask -TaskName ([WildcardPattern]::Escape($env:RAVLO_TASK_NAME)) | Out-Null
} catch {
    [Console]::Error.WriteLine($_.Exception.Message)
    exit 1
}
exit 0
)ps";

// The lookup filters by name again and takes the first hit, since several task folders may hold
// the same name. Each cmdlet carries ErrorAction Stop, so its errors reach the catch block, which
// writes the message to standard error and exits with 1. That message becomes the text of the
// exception in set_windows_task_enabled.
const std::string ENABLE_SCRIPT = R"ps(# Ravlo task script: enable
try {
    $name = $env:RAVLO_TASK_NAME
    $task = Get-ScheduledTask -TaskName ([WildcardPattern]::Escape($name)) -ErrorAction Stop | Where-Object { $_.TaskName -eq $name } | Select-Object -First 1
    if ($null -eq $task) { throw 'No scheduled task has exactly this name.' }
    $task | Enable-ScheduledTask -ErrorAction Stop | Out-Null
} catch {
    [Console]::Error.WriteLine($_.Exception.Message)
    exit 1
}
exit 0
)ps";

// Uses the same lookup as the enable script. The two must stay alike, or switching a task off and
// on again could touch two different tasks.
const std::string DISABLE_SCRIPT = R"ps(# Ravlo task script: disable
try {
    $name = $env:RAVLO_TASK_NAME
    $task = Get-ScheduledTask -TaskName ([WildcardPattern]::Escape($name)) -ErrorAction Stop | Where-Object { $_.TaskName -eq $name } | Select-Object -First 1
    if ($null -eq $task) { throw 'No scheduled task has exactly this name.' }
    $task | Disable-ScheduledTask -ErrorAction Stop | Out-Null
} catch {
    [Console]::Error.WriteLine($_.Exception.Message)
    exit 1
}
exit 0
)ps";

// Set-ScheduledTask replaces the task's triggers with this single daily one and leaves its action
// as it was.
const std::string CHANGE_TIME_SCRIPT = R"ps(# Ravlo task script: change_time
try {
    $name = $env:RAVLO_TASK_NAME
    $task = Get-ScheduledTask -TaskName ([WildcardPattern]::Escape($name)) -ErrorAction Stop | Where-Object { $_.TaskName -eq $name } | Select-Object -First 1
    if ($null -eq $task) { throw 'No scheduled task has exactly this name.' }
    $trigger = New-ScheduledTaskTrigger -Daily -At $env:RAVLO_TASK_TIME
    $task | Set-ScheduledTask -Trigger $trigger -ErrorAction Stop | Out-Null
} catch {
    [Console]::Error.WriteLine($_.Exception.Message)
    exit 1
}
exit 0
)ps";

// The task gets no trigger, so it runs only through the explicit start. That start returns without
// waiting for the task to end, which is why the caller polls for the marker file. The command
// travels encoded, so quotes and spaces in the archive path need no further escaping in the
// argument string.
const std::string ACCESS_CHECK_SCRIPT = R"ps(# Ravlo task script: access_check
$ErrorActionPreference = 'Stop'
try {
    $action = New-ScheduledTaskAction -Execute 'powershell.exe' -Argument ('-NoProfile -NonInteractive -EncodedCommand ' + $env:RAVLO_TEST_COMMAND)
    $settings = New-ScheduledTaskSettingsSet -MultipleInstances IgnoreNew -ExecutionTimeLimit (New-TimeSpan -Minutes 2)
    Register-ScheduledTask -TaskName $env:RAVLO_TEST_TASK -Action $action -Settings $settings -User $env:RAVLO_TEST_USER -Password $env:RAVLO_TEST_PASSWORD -RunLevel Limited -Force | Out-Null
    Start-ScheduledTask -TaskName ([WildcardPattern]::Escape($env:RAVLO_TEST_TASK))
} catch {
    [Console]::Error.WriteLine($_.Exception.Message)
    exit 1
}
exit 0
)ps";

// Exits with 0 even when there is no such task, as after a failed registration. Confirm is
// switched off because a non-interactive PowerShell cannot answer the question.
const std::string ACCESS_CLEANUP_SCRIPT = R"ps(# Ravlo task script: access_cleanup
Unregister-ScheduledTask -TaskName ([WildcardPattern]::Escape($env:RAVLO_TEST_TASK)) -Confirm:$false -ErrorAction SilentlyContinue
exit 0
)ps";

// ---------------------------------------------------------------------------------------

std::mutex runner_mutex;
// Empty until script_runner first needs it, and read or replaced only under runner_mutex. Callers
// get a shared pointer, so a script under way keeps its runner alive when another one is set.
std::shared_ptr<ScriptRunner> current_runner;

// Clears every password entry of a request's environment, the memory included.
void blank_passwords(EnvironmentList& environment) {
    for (auto& [name, value] : environment) {
        // Matches by the end of the name: RAVLO_TASK_PASSWORD and RAVLO_TEST_PASSWORD are cleared,
        // RAVLO_TASK_USER is not. A new secret variable must end in PASSWORD as well, or it stays
        // in memory.
        if (name.size() >= 8 && name.compare(name.size() - 8, 8, "PASSWORD") == 0) {
            // A plain overwrite just before clear could be optimised away; OPENSSL_cleanse is made
            // so that it is not.
            if (!value.empty()) OPENSSL_cleanse(value.data(), value.size());
            value.clear();
        }
    }
}

// Runs one script; the request's password entries are blanked afterwards, also on failure.
ScriptOutcome run_powershell(TaskScript script, EnvironmentList environment,
                             std::chrono::milliseconds timeout = TASK_SCRIPT_TIMEOUT) {
    ScriptRequest request;
    request.script = script;
    request.text = task_script_text(script);
    // The request takes over the list, so the blanking below acts on the very strings the runner
    // was given. A runner that makes its own copy has to clear that copy itself, as
    // PowerShellScriptRunner does.
    request.environment = std::move(environment);
    request.timeout = timeout;
    const auto runner = script_runner();
    try {
        ScriptOutcome outcome = runner->run(request);
        blank_passwords(request.environment);
        return outcome;
    } catch (...) {
        blank_passwords(request.environment);
        throw;
    }
}

// Standard error, else standard output, else the fallback, trimmed.
std::string powershell_error_text(const ScriptOutcome& outcome, std::string_view fallback) {
    std::string text = trim(outcome.stderr_text);
    if (text.empty()) text = trim(outcome.stdout_text);
    if (text.empty()) text = trim(fallback);
    return text;
}

// Callers tell a missing task from one that could not be read only by comparing the detail with
// TASK_DETAIL_NOT_FOUND, so the constant must be passed on unchanged.
TaskDescription not_read(std::string_view task_name, std::string detail) {
    TaskDescription task;
    task.found = false;
    task.task_name = std::string(task_name);
    task.detail = std::move(detail);
    return task;
}

// Throws on any exit code but 0, with the script's own message where there is one. It does not
// read the task back; callers that report a state inspect it afterwards.
void set_windows_task_enabled(std::string_view task_name, bool enabled) {
    const ScriptOutcome outcome = run_powershell(enabled ? TaskScript::enable : TaskScript::disable,
                                                 {{"RAVLO_TASK_NAME", std::string(task_name)}});
    if (outcome.exit_code != 0) throw RuntimeFailure(powershell_error_text(outcome, "Task change failed"));
}

// Follows the link that Linux keeps for the running program. When it cannot be read the path is
// empty, and processor_action then starts its search from the current folder.
fs::path running_executable() {
    std::error_code error;
    fs::path path = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : path;
}

#ifdef _WIN32
constexpr const char* PROCESSOR_PROGRAM = "ravlo-processor.exe";
#else
constexpr const char* PROCESSOR_PROGRAM = "ravlo-processor";
#endif

// A byte gives two digits, so an odd count is rounded up and then cut: 7 digits take 4 random
// bytes, whose 8 digits are shortened by one.
std::string random_hex(std::size_t digits) { return to_hex(random_bytes((digits + 1) / 2)).substr(0, digits); }

// Writes the UTC time of the request into a marker file of the archive root.
fs::path write_request_marker(const Database& database, const char* marker_name) {
    const std::string root = setting_value(get_settings(database), "archive_root");
    // With a blank root the marker would be a relative path and land in the working directory,
    // where the request would be lost without notice.
    if (trim(root).empty()) throw InputError("The configured NAS archive is not available on this Ravlo Host.");
    const fs::path marker = fs::path(root) / marker_name;
    write_file_atomic(marker, utc_now_text());
    return marker;
}

// The throw-away test task that proves the unattended account can write to the archive.
void test_unattended_nas_access(const fs::path& archive_root, const std::string& account, std::string password) {
    // Random parts keep two checks at the same time from seeing each other's marker or removing
    // each other's task.
    const fs::path marker = archive_root / (".ravlo-task-access-" + random_hex(32) + ".tmp");
    const std::string test_task = "Ravlo NAS Access Test " + random_hex(8);
    EnvironmentList environment = {
        {"RAVLO_TEST_TASK", test_task},
        {"RAVLO_TEST_USER", account},
        {"RAVLO_TEST_PASSWORD", std::move(password)},
        {"RAVLO_TEST_COMMAND", encode_powershell_command(access_check_command(marker))},
    };
    // Runs on success and on failure, and lets no exception out, so it cannot hide the error being
    // rethrown. The marker goes first because removing it does not depend on PowerShell working.
    auto clean_up = [&] {
        std::error_code ignored;
        fs::remove(marker, ignored);
        try {
            run_powershell(TaskScript::access_cleanup, {{"RAVLO_TEST_TASK", test_task}});
        } catch (...) {
            // The clean-up's own failures are ignored.
        }
    };
    try {
        const ScriptOutcome outcome = run_powershell(TaskScript::access_check, std::move(environment));
        if (outcome.exit_code != 0) throw RuntimeFailure("Windows could not start the unattended NAS access check.");
        bool written = false;
        // Looks up to 80 times with 250 ms between, about 20 seconds in all, because the task runs
        // on its own after the start script has ended. The marker's appearance is the only proof
        // of success; the task's own result is not read.
        for (int attempt = 0; attempt < 80 && !written; ++attempt) {
            if (path_exists(marker)) {
                written = true;
                break;
            }
            sleep_for(std::chrono::milliseconds(250));
        }
        if (!written) throw RuntimeFailure("The unattended Windows account could not write to the configured NAS archive.");
    } catch (...) {
        // The list was moved into the call, so normally nothing is left here. The blanking covers
        // a failure that came before the move.
        blank_passwords(environment);
        clean_up();
        throw;
    }
    blank_passwords(environment);
    clean_up();
}

// Takes the first time that is not blank: the argument, the saved setting, the active profile's
// start time, then 01:00. The format is checked at the end, so a malformed saved or profile time
// is refused like a typed one. Outer blanks do no harm: " 02:30 " becomes "02:30".
std::string read_time(const Database& database, std::string_view given) {
    std::string time = trim(given);
    if (time.empty()) time = trim(setting_value(get_settings(database), "ravlo_schedule_time"));
    if (time.empty()) {
        if (const auto version = active_processing_profile_version(database)) {
            try {
                time = trim(get_processing_profile_version(database, *version).draft.schedule.start_time);
            } catch (const InputError&) {
                // An unreadable version gives no time of its own.
            }
        }
    }
    if (time.empty()) time = "01:00";
    if (!is_task_time(time)) throw InputError("Enter the task time as HH:MM, for example 01:00.");
    return time;
}

bool same_task_name(std::string_view a, std::string_view b) { return to_lower(a) == to_lower(b); }

// Replacement mode: the profile names an existing production task, or the earlier
// sorter's task is present under exactly its name. The own task is never its own
// predecessor (a rollback would otherwise enable it again).
struct ProductionTasks {
    // The task name the profile asks for, or a default. When no replacement applies, task_status
    // inspects the task of this name.
    std::string named_task;
    ProfileSummary summary;
    bool replacement = false;
    std::string earlier_name;
    std::optional<TaskDescription> earlier;  // read already when it was detected by name
    std::string legacy_read_failure;         // the earlier sorter's task could not be read
};

// Decides in two steps. A profile with the "existing" strategy that names a task other than the
// own one settles it without reading the scheduler, so earlier stays empty and the caller must
// inspect that task. Otherwise the legacy name is looked up, and the description read there is
// kept to save a second script run.
ProductionTasks production_tasks(const Database& database, std::optional<std::int64_t> version_id = std::nullopt) {
    ProductionTasks tasks;
    std::tie(tasks.named_task, tasks.summary) = task_name_and_profile(database, version_id);
    if (tasks.summary.task_strategy == "existing" && !same_task_name(tasks.named_task, RAVLO_TASK_NAME)) {
        tasks.replacement = true;
        tasks.earlier_name = tasks.named_task;
        return tasks;
    }
    TaskDescription legacy = inspect_windows_task(LEGACY_COMPAT_TASK_NAME);
    // inspect_windows_task accepts a name that differs only in case and returns the scheduler's
    // spelling. This second comparison asks for the exact spelling before the task counts as the
    // earlier sorter's.
    if (legacy.found && legacy.task_name == LEGACY_COMPAT_TASK_NAME) {
        tasks.replacement = true;
        tasks.earlier_name = LEGACY_COMPAT_TASK_NAME;
        // A missing task or an unavailable scheduler is a clear answer and means no replacement.
        // Any other detail leaves open whether the task exists, so it is kept: activation refuses
        // to go on with it, while task_status still reports.
        tasks.earlier = std::move(legacy);
    } else if (!legacy.found && legacy.detail != TASK_DETAIL_NOT_FOUND && legacy.detail != TASK_DETAIL_UNAVAILABLE) {
        tasks.legacy_read_failure = legacy.detail;
    }
    return tasks;
}

// An unreachable path counts as no folder, since the error code overload returns false instead of
// throwing.
bool is_folder(const std::string& path) {
    std::error_code error;
    return !path.empty() && fs::is_directory(path, error);
}

}  // namespace

// ---------------------------------------------------------------------------------------

std::string_view task_script_identity(TaskScript script) {
    switch (script) {
        case TaskScript::inspect: return "inspect";
        case TaskScript::prepare_signed_in: return "prepare_signed_in";
        case TaskScript::prepare_unattended: return "prepare_unattended";
        case TaskScript::enable: return "enable";
        case TaskScript::disable: return "disable";
        case TaskScript::change_time: return "change_time";
        case TaskScript::access_check: return "access_check";
        case TaskScript::access_cleanup: return "access_cleanup";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // with that warning on can point out a script added without a name.
    return "unknown";
}

const std::string& task_script_text(TaskScript script) {
    switch (script) {
        case TaskScript::inspect: return INSPECT_SCRIPT;
        case TaskScript::prepare_signed_in: return PREPARE_SIGNED_IN_SCRIPT;
        case TaskScript::prepare_unattended: return PREPARE_UNATTENDED_SCRIPT;
        case TaskScript::enable: return ENABLE_SCRIPT;
        case TaskScript::disable: return DISABLE_SCRIPT;
        case TaskScript::change_time: return CHANGE_TIME_SCRIPT;
        case TaskScript::access_check: return ACCESS_CHECK_SCRIPT;
        case TaskScript::access_cleanup: return ACCESS_CLEANUP_SCRIPT;
    }
    // A value outside the enumeration gets the inspect script, which changes nothing in the
    // scheduler.
    return INSPECT_SCRIPT;
}

// Throws instead of returning an exit code, so no change can pass for done where there is no
// scheduler.
ScriptOutcome UnavailableScriptRunner::run(const ScriptRequest&) {
    throw RuntimeFailure("Windows Task Scheduler is unavailable.");
}

// The whole script is one argument after -Command, so no script file has to be written. Its values
// are not in the argument list, where other processes could often read them, but in the
// environment.
std::vector<std::string> PowerShellScriptRunner::arguments(const ScriptRequest& request) const {
    return {program_, "-NoProfile", "-NonInteractive", "-Command", request.text};
}

ScriptOutcome PowerShellScriptRunner::run(const ScriptRequest& request) {
    ProcessRequest process;
    process.argv = arguments(request);
    process.environment = request.environment;
    process.timeout = request.timeout;
    ProcessResult result;
    try {
        result = run_process(process);
    } catch (...) {
        // The process request holds a second copy of the environment. run_powershell clears only
        // its own, so this one is cleared here on both ways out.
        blank_passwords(process.environment);
        throw;
    }
    blank_passwords(process.environment);
    // Checked before the exit code, because a process stopped at the time limit has no result of
    // its own. A limit of 30000 ms is reported as 30 seconds, one of 1500 ms as 1500 milliseconds.
    if (result.timed_out) {
        const auto ms = request.timeout.count();
        throw ScriptTimeout(ms % 1000 == 0 ? fmt::format("PowerShell did not finish within {} seconds", ms / 1000)
                                           : fmt::format("PowerShell did not finish within {} milliseconds", ms));
    }
    ScriptOutcome outcome;
    // A negative exit code stands for an end by signal and becomes 128 plus its number, as shells
    // do: signal 9 gives 137. The result is never 0, so callers see a failure.
    outcome.exit_code = result.exit_code >= 0 ? result.exit_code : 128 + result.signal;
    outcome.stdout_text = std::move(result.stdout_text);
    outcome.stderr_text = std::move(result.stderr_text);
    return outcome;
}

std::shared_ptr<ScriptRunner> script_runner() {
    // The lock is held while the runner is made, so two first calls at the same time share one
    // runner.
    std::lock_guard lock(runner_mutex);
    if (!current_runner) {
#ifdef _WIN32
        current_runner = std::make_shared<PowerShellScriptRunner>();
#else
        // The emulated scheduler is the model; this computer's own scheduler carries its
        // tasks out.
        const fs::path state_file = EmulatedTaskScheduler::default_state_file();
        current_runner = std::make_shared<EmulatedTaskScheduler>(
            state_file, choose_platform_scheduler(EmulatedTaskScheduler::run_folder_of(state_file)));
#endif
    }
    return current_runner;
}

// Setting a null pointer makes the next script_runner call build the platform's default again.
void set_script_runner(std::shared_ptr<ScriptRunner> runner) {
    std::lock_guard lock(runner_mutex);
    current_runner = std::move(runner);
}

// A task that was not found has only three keys. Readers must look at found before they use
// enabled, state or the run times.
void to_json(Json& json, const TaskDescription& task) {
    if (!task.found) {
        json = Json{{"found", false}, {"task_name", task.task_name}, {"detail", task.detail}};
        return;
    }
    json = Json{{"found", true},
                {"task_name", task.task_name},
                {"task_path", task.task_path},
                {"state", task.state},
                {"enabled", task.enabled},
                {"last_run", task.last_run},
                {"next_run", task.next_run},
                {"last_result", task.last_result},
                {"actions", task.actions},
                {"detail", task.detail}};
}

// The keys active, task_strategy and detail are present in both forms, so the preflight can read
// active and detail without a case of its own.
void to_json(Json& json, const ProfileSummary& summary) {
    if (!summary.active) {
        json = Json{{"active", false}, {"task_strategy", summary.task_strategy}, {"detail", summary.detail}};
        return;
    }
    json = Json{{"active", true},
                {"version_id", summary.version_id},
                {"name", summary.name},
                {"version", summary.version},
                {"mode", summary.mode},
                {"task_strategy", summary.task_strategy},
                {"configured_time", summary.configured_time},
                {"days", summary.days},
                {"detail", summary.detail}};
}

// With no earlier task, legacy_task is an object holding found as false instead of null, so a
// reader tests the same key either way. The rollback result follows the same rule.
void to_json(Json& json, const CutoverResult& result) {
    json = Json{{"status", result.status},
                {"replacement_mode", result.replacement_mode},
                {"legacy_task", result.legacy_task ? Json(*result.legacy_task) : Json{{"found", false}}},
                {"ravlo_task", Json(result.ravlo_task)}};
}

void to_json(Json& json, const RollbackResult& result) {
    json = Json{{"status", result.status},
                {"legacy_task", result.legacy_task ? Json(*result.legacy_task) : Json{{"found", false}}},
                {"ravlo_task", Json(result.ravlo_task)}};
}

bool is_task_time(std::string_view text) {
    // The length is checked first, which makes the fixed positions below valid. "1:00" fails here,
    // "24:00" passes the digit test and fails on the hours, and "23:59" is accepted.
    if (text.size() != 5 || text[2] != ':') return false;
    for (const std::size_t i : {0, 1, 3, 4}) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    const int hours = (text[0] - '0') * 10 + (text[1] - '0');
    const int minutes = (text[3] - '0') * 10 + (text[4] - '0');
    return hours <= 23 && minutes <= 59;
}

// Does not throw for a missing or unreadable version: it then returns the own task's name and a
// summary with active left false, whose detail gives the reason. A chosen version takes precedence
// over the active one, which lets activation look at a version before it goes live.
std::pair<std::string, ProfileSummary> task_name_and_profile(const Database& database,
                                                             std::optional<std::int64_t> chosen_version) {
    ProfileSummary summary;
    const auto version_id = chosen_version ? chosen_version : active_processing_profile_version(database);
    if (!version_id) {
        summary.detail = "No locked Shadow profile is active";
        return {RAVLO_TASK_NAME, summary};
    }
    StoredProfileVersion version;
    try {
        version = get_processing_profile_version(database, *version_id);
    } catch (const std::exception&) {
        summary.detail = "The active Shadow profile is unavailable";
        return {RAVLO_TASK_NAME, summary};
    }
    const ScheduleRules& schedule = version.draft.schedule;
    summary.active = true;
    summary.version_id = *version_id;
    summary.name = version.metadata.name;
    summary.version = version.metadata.version_number;
    summary.mode = schedule.mode;
    summary.task_strategy = schedule.task_strategy;
    summary.configured_time = schedule.start_time;
    summary.days = schedule.days;
    summary.detail = fmt::format("{} v{} locked for {}", summary.name, summary.version, version.metadata.status);
    // A name of blanks counts as none and gives the default. The trimming serves only this test;
    // any other name is returned as the profile holds it.
    std::string task_name = trim(schedule.task_name).empty() ? std::string(DEFAULT_TASK_NAME) : schedule.task_name;
    return {task_name, summary};
}

ProcessorAction processor_action(const Database& database) {
    // Made absolute because the scheduled task starts in the program's folder, where a relative
    // database path would lead to another file.
    const std::string database_path = fs::absolute(database.path()).lexically_normal().string();
    const fs::path executable = running_executable();
    const fs::path folder = executable.empty() ? fs::current_path() : executable.parent_path();
    // Installed: beside the running program. Development layout (a build tree): the
    // processor's own build folder next to the running program's.
    fs::path program = folder / PROCESSOR_PROGRAM;
    // For a host in /build/host the search goes on to /build/processor and then
    // /build/src/processor. The first hit wins; with none, the path beside the running program
    // stays.
    if (!path_exists(program)) {
        for (const fs::path& candidate : {folder.parent_path() / "processor" / PROCESSOR_PROGRAM,
                                          folder.parent_path() / "src" / "processor" / PROCESSOR_PROGRAM}) {
            if (path_exists(candidate)) {
                program = candidate.lexically_normal();
                break;
            }
        }
    }
    ProcessorAction action;
    action.program = program.string();
    // The path in double quotes, escaped so that a quote or a final backslash in it survives.
    action.arguments = "--database " + quote_windows_argument(database_path);
    action.working_directory = program.parent_path().string();
    return action;
}

// The path stands in a single-quoted PowerShell string, where a quote is written twice: Team's
// scans becomes Team''s scans. The list holds several characters because PowerShell also takes
// typographic quotes as string delimiters. LiteralPath keeps square brackets in a folder name from
// acting as wildcards.
std::string access_check_command(const fs::path& marker) {
    std::string quoted = marker.string();
    for (const std::string_view quote : POWERSHELL_SINGLE_QUOTES) {
        const std::string one(quote);
        quoted = replace_all(quoted, one, one + one);
    }
    return "$ErrorActionPreference = 'Stop'; Set-Content -LiteralPath '" + quoted +
           "' -Value 'Ravlo task access check' -Encoding UTF8";
}

// PowerShell's EncodedCommand expects Base64 over UTF-16 with the low byte first. "A" becomes the
// bytes 41 00 and then "QQA=".
std::string encode_powershell_command(std::string_view command) {
    std::string bytes;
    for (const char32_t c : to_u32(command)) {
        auto unit = [&bytes](std::uint32_t u) {
            bytes.push_back(static_cast<char>(u & 0xFF));
            bytes.push_back(static_cast<char>((u >> 8) & 0xFF));
        };
        // Characters above U+FFFF need a surrogate pair. For U+1F600 the rest is 0xF600; its upper
        // bits give D83D and its low ten bits DE00.
        if (c >= 0x10000) {
            const std::uint32_t v = static_cast<std::uint32_t>(c) - 0x10000;
            unit(0xD800 + (v >> 10));
            unit(0xDC00 + (v & 0x3FF));
        } else {
            unit(static_cast<std::uint32_t>(c));
        }
    }
    return base64_encode(bytes);
}

// Turns each failure of the script or its output into a description with found false, so status
// pages keep working when the scheduler does not. Callers that go on to change something must look
// at found and, where the difference matters, at the detail.
TaskDescription inspect_windows_task(std::string_view task_name) {
    const auto runner = script_runner();
    if (!runner->task_scheduler_available()) return not_read(task_name, TASK_DETAIL_UNAVAILABLE);
    ScriptOutcome outcome;
    try {
        outcome = run_powershell(TaskScript::inspect, {{"RAVLO_TASK_QUERY_NAME", std::string(task_name)}},
                                 TASK_READ_TIMEOUT);
    } catch (const std::exception& error) {
        return not_read(task_name, std::string(TASK_DETAIL_CHECK_FAILED) + error.what());
    }
    // The inspect script exits with 3 when it finds no such task. This has to come before the
    // general test, which would report the task as unreadable.
    if (outcome.exit_code == 3) return not_read(task_name, TASK_DETAIL_NOT_FOUND);
    const std::string output = trim(outcome.stdout_text);
    if (outcome.exit_code != 0 || output.empty()) return not_read(task_name, TASK_DETAIL_UNREADABLE);
    Json data;
    try {
        data = parse_json_text(output);
    } catch (const Json::exception&) {
        return not_read(task_name, TASK_DETAIL_INVALID);
    }
    if (!data.is_object()) return not_read(task_name, TASK_DETAIL_INVALID);
    // A key that is absent or null reads as empty text, so a task that has never run gives an
    // empty last_run.
    auto text = [&data](const char* key) {
        const auto it = data.find(key);
        return it == data.end() || it->is_null() ? std::string() : as_text(*it);
    };
    // Only a task of the very name asked for counts (Windows compares names ignoring case).
    if (!same_task_name(text("task_name"), task_name)) return not_read(task_name, TASK_DETAIL_NOT_FOUND);
    TaskDescription task;
    task.found = true;
    task.task_name = text("task_name");
    task.task_path = text("task_path");
    task.state = text("state");
    task.enabled = data.contains("enabled") && truthy(data["enabled"]);
    task.last_run = text("last_run");
    task.next_run = text("next_run");
    task.last_result = data.contains("last_result") ? whole_number(data["last_result"]).value_or(0) : 0;
    if (const auto it = data.find("actions"); it != data.end()) {
        // ConvertTo-Json writes a list of one as the bare text in some PowerShell versions.
        if (it->is_array()) {
            // The order of the actions is kept, each as program and arguments in one text.
            for (const Json& action : *it) task.actions.push_back(as_text(action));
        } else if (!it->is_null()) {
            task.actions.push_back(as_text(*it));
        }
    }
    task.detail = TASK_DETAIL_FOUND;
    return task;
}

// Checks the time, mode, account and archive folder before the scheduler is touched. Then it
// registers the task disabled, proves the archive access in unattended mode, and saves the
// settings last. A failure on the way therefore leaves the earlier settings standing. What it
// returns is read back from the scheduler.
TaskDescription prepare_ravlo_task(const Database& database, std::string_view start_time, std::string_view run_mode,
                                   std::string_view windows_user, std::string_view windows_password) {
    if (!script_runner()->task_scheduler_available()) throw RuntimeFailure("Windows Task Scheduler is unavailable.");
    const std::string time = read_time(database, start_time);
    if (run_mode != "signed_in" && run_mode != "unattended")
        throw InputError("Choose signed-in or unattended task operation.");
    const bool unattended = run_mode == "unattended";
    const std::string account = trim(windows_user);
    // The account is trimmed but the password is taken as given, since blanks may belong to it.
    if (unattended && (account.empty() || windows_password.empty()))
        throw InputError("Windows account name and password are required for unattended operation.");
    const std::string archive_root = setting_value(get_settings(database), "archive_root");
    std::error_code error;
    if (archive_root.empty() || !fs::is_directory(archive_root, error))
        throw InputError("The configured NAS archive is not available on this Ravlo Host.");

    const ProcessorAction action = processor_action(database);
    EnvironmentList environment = {
        {"RAVLO_TASK_NAME", RAVLO_TASK_NAME},
        {"RAVLO_TASK_EXE", action.program},
        {"RAVLO_TASK_ARGS", action.arguments},
        {"RAVLO_TASK_WORK", action.working_directory},
        {"RAVLO_TASK_TIME", time},
    };
    if (unattended) {
        environment.emplace_back("RAVLO_TASK_USER", account);
        environment.emplace_back("RAVLO_TASK_PASSWORD", std::string(windows_password));
    }
    const ScriptOutcome outcome = run_powershell(
        unattended ? TaskScript::prepare_unattended : TaskScript::prepare_signed_in, std::move(environment));
    if (outcome.exit_code != 0) {
        std::string message = powershell_error_text(outcome, "Task creation failed");
        // Adds the likeliest cause in front and keeps the text from Windows behind it.
        if (unattended)
            message = "Windows could not create the unattended task. Check the Windows account and password. " + message;
        throw RuntimeFailure(message);
    }
    // Comes after the registration, so it runs only with credentials that Windows has already
    // accepted. The password is copied afresh because the environment above was handed over and
    // cleared.
    if (unattended) test_unattended_nas_access(archive_root, account, std::string(windows_password));

    // For signed-in operation the account recorded is the user running this process. The saved
    // time becomes the one read_time uses when no time is given the next time.
    set_settings(database, std::vector<std::pair<std::string, std::string>>{
                               {"ravlo_task_name", RAVLO_TASK_NAME},
                               {"ravlo_task_prepared", utc_now_text()},
                               {"ravlo_task_executable", action.program},
                               {"ravlo_task_run_mode", std::string(run_mode)},
                               {"ravlo_task_account",
                                unattended ? account : user_name()},
                               {"ravlo_schedule_time", time},
                           });
    return inspect_windows_task(RAVLO_TASK_NAME);
}

// Both missing and unreadable tasks have found false and end in the same message. The returned
// description comes from a second read, so it shows what the scheduler holds and not what was
// asked for.
TaskDescription set_ravlo_task_enabled(bool enabled) {
    if (!inspect_windows_task(RAVLO_TASK_NAME).found) throw InputError("The Ravlo task is not prepared on this host.");
    set_windows_task_enabled(RAVLO_TASK_NAME, enabled);
    return inspect_windows_task(RAVLO_TASK_NAME);
}

// The text is not trimmed here, so " 01:00" is refused. The setting is written only after the
// scheduler has taken the new time, which keeps the two in step when the script fails.
TaskDescription change_ravlo_task_time(const Database& database, std::string_view start_time) {
    if (!is_task_time(start_time)) throw InputError("Enter the time as HH:MM, for example 01:00.");
    if (!inspect_windows_task(RAVLO_TASK_NAME).found) throw InputError("The Ravlo task is not prepared on this host.");
    const ScriptOutcome outcome = run_powershell(
        TaskScript::change_time, {{"RAVLO_TASK_NAME", RAVLO_TASK_NAME}, {"RAVLO_TASK_TIME", std::string(start_time)}});
    if (outcome.exit_code != 0) throw RuntimeFailure(powershell_error_text(outcome, "Schedule change failed"));
    set_settings(database, SettingsMap{{"ravlo_schedule_time", std::string(start_time)}});
    return inspect_windows_task(RAVLO_TASK_NAME);
}

// Works in four stages: read and check, switch the tasks, record the cutover, audit. Before the
// switch a failure changes nothing; during the switch or the recording, the tasks are put back and
// the error goes on to the caller.
CutoverResult activate_ravlo_cutover(const Database& database, std::string_view username,
                                     std::optional<std::int64_t> chosen_version) {
    // A named version must be locked before anything is read or changed.
    if (chosen_version) {
        // Stays false both for a version that does not exist and for one in another state, so the
        // two give the same message.
        bool locked = false;
        try {
            locked = get_processing_profile_version(database, *chosen_version).metadata.state == "locked";
        } catch (const InputError&) {
            // A version that is not there is not locked either.
        }
        if (!locked) throw InputError("No approved locked Processing Profile is available.");
    }
    // Replacement mode and the earlier task.
    ProductionTasks tasks = production_tasks(database, chosen_version);
    // Not knowing whether the earlier sorter's task is there would leave it running beside
    // the own task, with no record for a rollback.
    if (!tasks.legacy_read_failure.empty()) throw RuntimeFailure(tasks.legacy_read_failure);
    const bool replacement = tasks.replacement;
    const std::string earlier_name = tasks.earlier_name;
    std::optional<TaskDescription> earlier = std::move(tasks.earlier);
    // Read both tasks and the active version; nothing changes on these failures.
    if (replacement && !earlier) earlier = inspect_windows_task(earlier_name);
    // Read before the switch because its enabled flag decides below whether the own task must be
    // turned off first.
    const TaskDescription own = inspect_windows_task(RAVLO_TASK_NAME);
    if (replacement && !earlier->found)
        throw InputError(
            "The existing production task was not found on this computer. Open the Ravlo Host on the computer that "
            "owns that task.");
    if (!own.found) throw InputError("Prepare the disabled Ravlo task before cutover.");
    const auto version_id = chosen_version ? chosen_version : active_processing_profile_version(database);
    if (!version_id) throw InputError("No approved locked Processing Profile is available.");

    // Puts the tasks back as they were: the own task disabled, the earlier task enabled
    // again when it was enabled before. Failures of the restoring are ignored.
    const bool earlier_was_enabled = replacement && earlier->enabled;
    // The two steps have separate try blocks, so a failure to disable the own task does not stop
    // the earlier one from being enabled. An earlier task that was already off stays off.
    auto restore = [&] {
        try {
            set_windows_task_enabled(RAVLO_TASK_NAME, false);
        } catch (...) {
        }
        if (earlier_was_enabled) {
            try {
                set_windows_task_enabled(earlier_name, true);
            } catch (...) {
            }
        }
    };

    // Switch the tasks.
    try {
        // Both tasks are off before the own one is turned on. In any other order there would be a
        // moment when both could start and work on the same archive.
        if (own.enabled) set_windows_task_enabled(RAVLO_TASK_NAME, false);
        if (replacement) set_windows_task_enabled(earlier_name, false);
        set_windows_task_enabled(RAVLO_TASK_NAME, true);
    } catch (...) {
        restore();
        throw;
    }

    // Make the version live and record the cutover. Should the store fail, the tasks
    // go back too, so production is never left with no task running it.
    try {
        activate_processing_profile_live(database, *version_id);
        std::vector<std::pair<std::string, std::string>> values = {
            {"cutover_state", "live"},
            {"cutover_approved_at", utc_now_text()},
            {"cutover_approved_by", std::string(username)},
        };
        // The rollback finds the task to enable again through this setting.
        if (replacement) values.emplace_back("legacy_task_name", earlier_name);
        set_settings(database, values);
    } catch (...) {
        restore();
        throw;
    }

    // Audit.
    audit(database, "task", "Activate Ravlo Production Cutover", "success", std::string(username), std::nullopt,
          computer_name(),
          Json{{"existing_task", replacement ? earlier_name : std::string()},
               {"ravlo_task", RAVLO_TASK_NAME},
               {"version_id", *version_id}});

    // Both tasks as they are now.
    CutoverResult result;
    result.replacement_mode = replacement;
    // Read again after the switch, so the reply shows the earlier task as disabled only if the
    // scheduler says so.
    if (replacement) result.legacy_task = inspect_windows_task(earlier_name);
    result.ravlo_task = inspect_windows_task(RAVLO_TASK_NAME);
    return result;
}

// Disables the own task, enables the earlier one when the settings name it, and only then records
// the new state. An error from the scheduler therefore ends the call before the settings claim a
// rollback.
RollbackResult rollback_ravlo_cutover(const Database& database, std::string_view username) {
    const std::string legacy_name = setting_value(get_settings(database), "legacy_task_name");
    // A task that could not be read is not a missing one: the rollback stops there rather
    // than report a state it does not know. A missing own task has nothing to disable.
    const TaskDescription own = inspect_windows_task(RAVLO_TASK_NAME);
    if (!own.found && own.detail != TASK_DETAIL_NOT_FOUND) throw RuntimeFailure(own.detail);
    // Comes before the earlier task is enabled, so the two are not on together.
    if (own.found) set_windows_task_enabled(RAVLO_TASK_NAME, false);
    if (!legacy_name.empty()) {
        const TaskDescription legacy = inspect_windows_task(legacy_name);
        if (!legacy.found && legacy.detail != TASK_DETAIL_NOT_FOUND) throw RuntimeFailure(legacy.detail);
        // Reporting success here would leave production with no task at all.
        if (!legacy.found)
            throw InputError("The earlier production task " + legacy_name +
                             " was not found on this computer and could not be enabled again, so no production task "
                             "is active. Open the Ravlo Host on the computer that owns that task.");
        set_windows_task_enabled(legacy_name, true);
    }
    set_settings(database, std::vector<std::pair<std::string, std::string>>{
                               {"cutover_state", "rolled_back"},
                               {"cutover_rolled_back_at", utc_now_text()},
                           });
    audit(database, "task", "Rollback Ravlo Production Cutover", "success", std::string(username), std::nullopt,
          computer_name(), Json{{"existing_task", legacy_name}, {"ravlo_task", RAVLO_TASK_NAME}});
    RollbackResult result;
    if (!legacy_name.empty()) result.legacy_task = inspect_windows_task(legacy_name);
    result.ravlo_task = inspect_windows_task(RAVLO_TASK_NAME);
    return result;
}

// Only reads, and puts the scheduler, lock, waiting list, provider and settings into one reply.
// The dashboard argument supplies the totals and a last run to fall back on; anything but an
// object there gives zeros and an empty text.
Json task_status(const Database& database, const Json& dashboard) {
    // Settings, the tasks, the lock, the waiting list and the provider.
    const SettingsMap settings = get_settings(database);
    const ProductionTasks tasks = production_tasks(database);
    // Uses the description that production_tasks already read when the earlier task was detected
    // by name. In the other cases the task is inspected here.
    const TaskDescription task =
        tasks.earlier ? *tasks.earlier
                      : inspect_windows_task(tasks.replacement ? tasks.earlier_name : tasks.named_task);
    const TaskDescription own = inspect_windows_task(RAVLO_TASK_NAME);
    Json lock;
    try {
        lock = archive_operation_lock(settings).status();
    } catch (const InputError&) {
        // When the settings do not allow a lock to be built, the reply shows it as free with an
        // empty path, and the rest of the status still appears.
        lock = Json{{"locked", false}, {"path", ""}};
    }
    // The token stays inside the host; the reply carries only what describes the lock.
    lock.erase("token");
    const std::vector<WaitingEntry> waiting = list_waiting(settings);
    const Json provider = provider_status(settings);
    const std::string scheduler_note = script_runner()->scheduler_note();

    // The production task and what it says.
    const bool live = setting_value(settings, "cutover_state") == "live";
    // Before the cutover this is the task named by the profile or the earlier sorter's, afterwards
    // the own one. It decides the state, schedule and run times shown, while the reply still
    // carries both tasks separately.
    const TaskDescription& production = live ? own : task;
    const Json dashboard_last_run = dashboard.is_object() ? dashboard.value("last_run", Json()) : Json();
    const std::string fallback_last_run = dashboard_last_run.is_null() ? std::string() : as_text(dashboard_last_run);
    std::string state, schedule, last_run;
    if (production.found) {
        state = production.state.empty() ? "Unknown" : production.state;
        schedule = production.next_run.empty() ? "No next run recorded" : production.next_run;
        last_run = production.last_run.empty() ? fallback_last_run : production.last_run;
    } else {
        state = tasks.replacement ? "Existing task not detected on this host" : "Ravlo task is not prepared on this host";
        std::string time = setting_value(settings, "ravlo_schedule_time");
        if (time.empty()) time = "01:00";
        schedule = tasks.replacement ? "Existing production schedule unavailable" : "Configured for " + time + " daily";
        last_run = fallback_last_run;
    }
    // Where nothing starts tasks by themselves, no schedule is promised.
    if (!scheduler_note.empty()) schedule = scheduler_note;
    std::int64_t ready = 0;
    // The comparison adds 1 or 0. Each entry that is not Ready counts as held: 5 waiting with 2
    // ready gives 3 held.
    for (const WaitingEntry& entry : waiting) ready += entry.status == "Ready";
    auto count = [&dashboard](const char* key) -> std::int64_t {
        return dashboard.is_object() && dashboard.contains(key) ? whole_number(dashboard[key]).value_or(0) : 0;
    };
    std::string run_mode = setting_value(settings, "ravlo_task_run_mode");
    if (run_mode.empty()) run_mode = "signed_in";
    std::string safety;
    if (live)
        safety = tasks.replacement ? "Ravlo is live. The previous production task is retained for rollback."
                                   : "Ravlo is the live production processor.";
    else
        safety = tasks.replacement ? "The existing production task is unchanged. Ravlo is not active."
                                   : "Ravlo production processing is not active.";
    const std::string log_path = setting_value(settings, "log_path");

    // The controls need both a live cutover and an own task found on this computer, so a host that
    // does not hold the task offers none.
    return Json{{"state", state},
                {"schedule", schedule},
                {"last_run", last_run},
                {"next_run", production.found ? production.next_run : std::string()},
                {"processed_total", count("processed_total")},
                {"failed_total", count("failed_total")},
                {"waiting_count", static_cast<std::int64_t>(waiting.size())},
                {"ready_count", ready},
                {"held_count", static_cast<std::int64_t>(waiting.size()) - ready},
                {"provider", as_text(provider.value("provider", Json(""))) + " / " +
                                 as_text(provider.value("model", Json("")))},
                {"provider_configured", truthy(provider.value("configured", Json(false)))},
                {"log_lines", log_path.empty() ? std::vector<std::string>{} : tail_text_file(log_path, 200)},
                {"controls_enabled", live && own.found},
                {"operation_lock", lock},
                {"task", Json(task)},
                {"ravlo_task", Json(own)},
                {"ravlo_task_run_mode", run_mode},
                {"ravlo_task_account", setting_value(settings, "ravlo_task_account")},
                {"production_task", Json(production)},
                {"profile", Json(tasks.summary)},
                {"replacement_mode", tasks.replacement},
                {"safety_message", safety}};
}

// Builds its checks on task_status, so both pages judge the same reading of the tasks and the
// lock. It changes nothing, which is why production_changed is fixed at false.
Json task_preflight(const Database& database, const Json& dashboard) {
    const Json status = task_status(database, dashboard);
    const SettingsMap settings = get_settings(database);
    const bool replacement = status["replacement_mode"].get<bool>();
    Json checks = Json::array();
    // Only a required check with the result "fail" blocks the cutover. A warning is counted but
    // does not block, even on a required check.
    auto check = [&checks](std::string name, std::string result, std::string detail, bool required) {
        checks.push_back(Json{{"name", std::move(name)}, {"status", std::move(result)}, {"detail", std::move(detail)},
                              {"required", required}});
    };

    std::vector<std::string> missing;
    for (const auto& [key, label] : {std::pair{"scanned_path", "Waiting"}, std::pair{"sorted_path", "Archive"},
                                     std::pair{"attention_path", "Attention"}, std::pair{"recovery_path", "Recovery"}}) {
        // An empty setting is treated like a folder that cannot be reached, and the labels of all
        // such folders go into one message.
        if (!is_folder(setting_value(settings, key))) missing.emplace_back(label);
    }
    check("Archive folders", missing.empty() ? "pass" : "fail",
          missing.empty() ? "All required NAS folders are available" : "Unavailable: " + join(missing, ", "), true);

    const Json& lock = status["operation_lock"];
    const bool locked = lock.contains("locked") && truthy(lock["locked"]);
    std::string operation = lock.contains("operation") && !lock["operation"].is_null() ? as_text(lock["operation"]) : "";
    if (operation.empty()) operation = "archive operation";
    // A lock in use is a warning because it passes when the running operation ends. Replies
    // without an operation name show a general wording.
    check("Shared archive lock", locked ? "warning" : "pass", locked ? "Currently in use: " + operation : "Free", true);

    const Json provider = provider_status(settings);
    const bool configured = truthy(provider.value("configured", Json(false)));
    check("AI provider", configured ? "pass" : "fail",
          configured ? "Configured: " + as_text(provider.value("provider", Json("")))
                     : "Provider access is not configured on the Ravlo Host",
          true);

    const Json& profile = status["profile"];
    check("Locked Processing Profile", truthy(profile["active"]) ? "pass" : "fail", as_text(profile["detail"]), true);

    const Json& task = status["task"];
    const bool task_found = truthy(task["found"]);
    // In replacement mode this judges the task that would be replaced; otherwise it judges the
    // task the profile names. The label changes with it, and the detail is the text from the
    // inspection.
    check(replacement ? "Existing Windows task" : "Ravlo Windows task", task_found ? "pass" : "fail",
          as_text(task["detail"]), true);

    check("Ravlo live processor", "pass", "Production processor is installed in Ravlo", true);

    if (const std::string note = script_runner()->scheduler_note(); !note.empty())
        check("Nightly scheduler", "warning", note, false);

    const Json& own = status["ravlo_task"];
    if (replacement) {
        // Optional, since a missing own task is a warning here. Activation itself still refuses to
        // run without it.
        const bool own_found = truthy(own["found"]);
        check("Disabled Ravlo task package", own_found ? "pass" : "warning",
              own_found ? std::string("Prepared and currently ") + (truthy(own["enabled"]) ? "enabled" : "disabled")
                        : "Not prepared on this host yet",
              false);
    }

    const std::string approved_at = setting_value(settings, "cutover_approved_at");
    std::string approved_by = setting_value(settings, "cutover_approved_by");
    if (approved_by.empty()) approved_by = "user";
    check("Cutover approval", approved_at.empty() ? "warning" : "pass",
          approved_at.empty() ? "User approval is present in this task; record it during cutover" : "Approved by " + approved_by,
          false);

    // With an unavailable folder and a lock in use the counts are one failure and one warning, and
    // ready_for_cutover is false. Without the folder problem the warning alone would leave it
    // true.
    std::int64_t failures = 0;
    std::int64_t warnings = 0;
    for (const Json& item : checks) {
        if (item["status"] == "fail" && item["required"].get<bool>()) ++failures;
        if (item["status"] == "warning") ++warnings;
    }
    std::string task_name = as_text(task["task_name"]);
    if (task_name.empty()) task_name = std::string(DEFAULT_TASK_NAME);
    std::string next_step;
    if (setting_value(settings, "cutover_state") == "live")
        next_step = "Cutover is active. Monitor the first live run.";
    else if (replacement)
        next_step = "Prepare the disabled Ravlo task on the computer that owns the existing production task, then "
                    "activate the reversible cutover.";
    else
        next_step = "Prepare the disabled Ravlo task, then activate Ravlo production processing.";

    return Json{{"checks", checks},
                {"ready_for_cutover", failures == 0},
                {"failure_count", failures},
                {"warning_count", warnings},
                {"waiting_count", status["waiting_count"]},
                {"ready_count", status["ready_count"]},
                {"held_count", status["held_count"]},
                {"task_name", task_name},
                {"production_changed", false},
                {"next_step", next_step}};
}

// Leaves a marker file in the archive root and returns its path without waiting for any effect.
// Throws InputError when no archive root is set.
fs::path skip_next_run(const Database& database) { return write_request_marker(database, SKIP_MARKER_NAME); }

// Works like skip_next_run but under its own marker name, so the two requests can stand side by
// side.
fs::path stop_after_current(const Database& database) { return write_request_marker(database, STOP_MARKER_NAME); }

}  // namespace ravlo
