#pragma once
// The Windows Task Scheduler of the host computer: reading a task by name, preparing the
// own nightly task (always left disabled), enabling, disabling and re-timing it, the
// reversible cutover from the firm's earlier sorter task and its rollback, and the two
// request markers the processor reads.
//
// Every Task Scheduler action is a fixed PowerShell script handed to a ScriptRunner. The
// values a script needs travel only in environment variables added to the child's copy
// of this process's environment; no value is ever written into a script text or an
// argument (the one exception: the marker path of the unattended access check, inside a
// command that itself travels Base64-encoded in RAVLO_TEST_COMMAND).
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/store/database.h"
#include "support/errors.h"
#include "support/json_text.h"

namespace ravlo {

inline constexpr const char* RAVLO_TASK_NAME = "Ravlo Nightly Processor";
inline constexpr const char* LEGACY_COMPAT_TASK_NAME = "Corvane Archive Sorter";

inline constexpr std::chrono::milliseconds TASK_READ_TIMEOUT{15000};
inline constexpr std::chrono::milliseconds TASK_SCRIPT_TIMEOUT{30000};

// The fixed scripts. Each has one identity, so a runner that is not PowerShell (the
// emulated scheduler) knows which script it was handed without reading the text.
enum class TaskScript {
    inspect,             // RAVLO_TASK_QUERY_NAME; exit 3 when missing; prints one JSON object
    prepare_signed_in,   // RAVLO_TASK_NAME/EXE/ARGS/WORK/TIME and the host's USERNAME
    prepare_unattended,  // the same with RAVLO_TASK_USER and RAVLO_TASK_PASSWORD
    enable,              // RAVLO_TASK_NAME
    disable,             // RAVLO_TASK_NAME
    change_time,         // RAVLO_TASK_NAME, RAVLO_TASK_TIME
    access_check,        // RAVLO_TEST_TASK/USER/PASSWORD/COMMAND
    access_cleanup,      // RAVLO_TEST_TASK
};

std::string_view task_script_identity(TaskScript script);  // "inspect", "prepare_signed_in", ...
const std::string& task_script_text(TaskScript script);   // the PowerShell text

using EnvironmentList = std::vector<std::pair<std::string, std::string>>;

// One script run: the child gets this process's environment with `environment` added.
struct ScriptRequest {
    TaskScript script = TaskScript::inspect;
    std::string text;  // task_script_text(script)
    EnvironmentList environment;
    std::chrono::milliseconds timeout = TASK_SCRIPT_TIMEOUT;
};

struct ScriptOutcome {
    int exit_code = 0;
    std::string stdout_text;
    std::string stderr_text;
    bool operator==(const ScriptOutcome&) const = default;
};

// A run that went over its time limit.
class ScriptTimeout : public RuntimeFailure {
public:
    using RuntimeFailure::RuntimeFailure;
};

// Runs one script. A non-zero exit status is returned, not raised. Raises ScriptTimeout
// over the time limit and RuntimeFailure when the script host could not be started.
class ScriptRunner {
public:
    virtual ~ScriptRunner() = default;
    // False where there is no Task Scheduler at all (then nothing is ever run).
    virtual bool task_scheduler_available() const = 0;
    // Empty where registered tasks start by themselves; otherwise the line the task status
    // and the readiness checklist show instead of a schedule.
    virtual std::string scheduler_note() const { return {}; }
    virtual ScriptOutcome run(const ScriptRequest& request) = 0;
};

// The runner of a computer without a Task Scheduler: never runs anything.
class UnavailableScriptRunner : public ScriptRunner {
public:
    bool task_scheduler_available() const override { return false; }
    ScriptOutcome run(const ScriptRequest& request) override;  // raises RuntimeFailure
};

// powershell.exe -NoProfile -NonInteractive -Command <text>, through support/process.
class PowerShellScriptRunner : public ScriptRunner {
public:
    explicit PowerShellScriptRunner(std::string program = "powershell.exe") : program_(std::move(program)) {}
    bool task_scheduler_available() const override { return true; }
    ScriptOutcome run(const ScriptRequest& request) override;
    // The child's argument list: the program, the three switches and the script text.
    std::vector<std::string> arguments(const ScriptRequest& request) const;

private:
    std::string program_;
};

// The runner every task function uses. Unless set, it is made on first use: PowerShell on
// Windows, elsewhere the emulated scheduler with its state file in the data folder.
std::shared_ptr<ScriptRunner> script_runner();
void set_script_runner(std::shared_ptr<ScriptRunner> runner);  // nullptr: back to the default

// One scheduled task as read (found), or only found false, task_name and detail.
struct TaskDescription {
    bool found = false;
    std::string task_name;
    std::string task_path;
    std::string state;
    bool enabled = false;
    std::string last_run;  // round-trip ISO form with offset; "" when never run
    std::string next_run;
    std::int64_t last_result = 0;
    std::vector<std::string> actions;
    std::string detail;
    bool operator==(const TaskDescription&) const = default;
};
void to_json(Json& json, const TaskDescription& task);

inline constexpr const char* TASK_DETAIL_FOUND = "Existing Windows task detected; no changes made";
inline constexpr const char* TASK_DETAIL_UNAVAILABLE = "Windows Task Scheduler is unavailable";
inline constexpr const char* TASK_DETAIL_CHECK_FAILED = "Task check failed: ";
inline constexpr const char* TASK_DETAIL_NOT_FOUND = "Not detected on this Ravlo Host; it may run on another computer";
inline constexpr const char* TASK_DETAIL_UNREADABLE = "Task status could not be read";
inline constexpr const char* TASK_DETAIL_INVALID = "Task status response was invalid";

// The active processing profile version as the task functions see it.
struct ProfileSummary {
    bool active = false;
    std::int64_t version_id = 0;
    std::string name;
    std::int64_t version = 0;
    std::string mode;
    std::string task_strategy = "ravlo_disabled";
    std::string configured_time;
    std::vector<std::string> days;
    std::string detail;
    bool operator==(const ProfileSummary&) const = default;
};
// Active: every member in order; otherwise only active, task_strategy and detail.
void to_json(Json& json, const ProfileSummary& summary);

// The task name that goes with the active profile (its schedule's task_name, else the
// default name; RAVLO_TASK_NAME without an active version) and the profile summary. Given a
// version, that version stands in for the active one.
std::pair<std::string, ProfileSummary> task_name_and_profile(const Database& database,
                                                             std::optional<std::int64_t> version_id = std::nullopt);

// Program, argument text and working folder of the own task.
struct ProcessorAction {
    std::string program;
    std::string arguments;  // --database "<database path>"
    std::string working_directory;
    bool operator==(const ProcessorAction&) const = default;
};
ProcessorAction processor_action(const Database& database);

struct CutoverResult {
    std::string status = "live";
    bool replacement_mode = false;
    std::optional<TaskDescription> legacy_task;  // absent: no earlier task ({"found": false})
    TaskDescription ravlo_task;
};
struct RollbackResult {
    std::string status = "rolled_back";
    std::optional<TaskDescription> legacy_task;
    TaskDescription ravlo_task;
};
void to_json(Json& json, const CutoverResult& result);   // status, replacement_mode, legacy_task, ravlo_task
void to_json(Json& json, const RollbackResult& result);  // status, legacy_task, ravlo_task

// True for "HH:MM" on a 24-hour clock (two digits each).
bool is_task_time(std::string_view text);

// Never fails: every failure is a description with found false.
TaskDescription inspect_windows_task(std::string_view task_name);

// Registers (or replaces) the own task, disabled, and records it in the settings.
TaskDescription prepare_ravlo_task(const Database& database, std::string_view start_time = {},
                                   std::string_view run_mode = "signed_in", std::string_view windows_user = {},
                                   std::string_view windows_password = {});

TaskDescription set_ravlo_task_enabled(bool enabled);
TaskDescription change_ravlo_task_time(const Database& database, std::string_view start_time);

// Makes `version_id` live, or without one the active processing profile version. A given
// version must be locked: the desktop names the version it has just locked for Shadow Mode,
// because the active version prefers the profile that is live already.
CutoverResult activate_ravlo_cutover(const Database& database, std::string_view username,
                                     std::optional<std::int64_t> version_id = std::nullopt);
RollbackResult rollback_ravlo_cutover(const Database& database, std::string_view username);

// Write the request marker into the archive root and return its path.
std::filesystem::path skip_next_run(const Database& database);
std::filesystem::path stop_after_current(const Database& database);

// The task status record of the Scheduled Task tab. `dashboard` is the archive's
// dashboard record (its processed_total, failed_total and last_run are read).
Json task_status(const Database& database, const Json& dashboard);

// The cutover readiness checklist built on the task status.
Json task_preflight(const Database& database, const Json& dashboard);

// The characters PowerShell takes for a single quote: ' and U+2018 to U+201B. Inside a
// single-quoted text each is written twice.
inline constexpr std::array<std::string_view, 5> POWERSHELL_SINGLE_QUOTES = {"'", "\u2018", "\u2019", "\u201A",
                                                                             "\u201B"};

// The unattended access check's encoded command: the UTF-16LE bytes of the PowerShell
// command, in standard Base64, and the command itself (exposed for tests and the emulator).
std::string access_check_command(const std::filesystem::path& marker);
std::string encode_powershell_command(std::string_view command);

}  // namespace ravlo
