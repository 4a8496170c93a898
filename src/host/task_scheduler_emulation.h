#pragma once
// A stand-in for the Windows Task Scheduler on computers that have none. It keeps the
// tasks in one JSON state file, changed atomically under an exclusive file lock, and
// answers each of the fixed task scripts (recognised by their identity) as the real
// script would: the same exit statuses (3 for a missing task), the same printed members,
// error texts on standard error. Values are read from the request's environment only.
//
// Windows accounts for password-registered tasks are emulated too: an account must be
// listed (with a salted password hash, never the password) and may or may not be able to
// write to the archive, which decides whether the access check's test task writes its
// marker file.
//
// The tasks are carried out by this computer's own scheduler (a PlatformScheduler): each
// task with one action whose program is a full path and a daily trigger becomes one
// platform entry, named by the task and by this state file, so two data folders never
// touch each other's entries. Every change of the tasks is applied to the platform before
// the state is written; when the platform refuses, the state stays as it was and the
// script fails with the platform's text. Reading a task takes its last run from the
// platform. Without a platform scheduler (nullptr) the emulation is the model alone.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/task_control.h"
#include "support/platform/platform_scheduler.h"

namespace ravlo {

struct EmulatedTaskAction {
    std::string execute;
    std::string arguments;
    std::string working_directory;
    bool operator==(const EmulatedTaskAction&) const = default;
};

struct EmulatedTask {
    std::string task_name;
    std::string task_path = "\\";
    bool enabled = true;
    std::string trigger_time;  // "HH:MM" daily, local time; "" without a trigger
    std::vector<EmulatedTaskAction> actions;
    std::string multiple_instances;     // "IgnoreNew" ...
    bool start_when_available = false;
    std::string execution_time_limit;   // "PT8H", "PT2M"
    std::string user_id;
    std::string logon_type;             // "Interactive" or "Password"
    std::string run_level;              // "Limited"
    std::string last_run;               // round-trip form; "" when never run
    std::int64_t last_result = 267011;  // "the task has not yet run"
    bool operator==(const EmulatedTask&) const = default;
};

class EmulatedTaskScheduler : public ScriptRunner {
public:
    explicit EmulatedTaskScheduler(std::filesystem::path state_file,
                                   std::shared_ptr<PlatformScheduler> platform = nullptr);

    // task_scheduler.json in the data folder.
    static std::filesystem::path default_state_file();
    // The folder beside the state file where crontab lines leave their results.
    static std::filesystem::path run_folder_of(const std::filesystem::path& state_file);

    const std::filesystem::path& state_file() const { return state_file_; }
    const std::shared_ptr<PlatformScheduler>& platform() const { return platform_; }

    bool task_scheduler_available() const override { return true; }
    std::string scheduler_note() const override;
    ScriptOutcome run(const ScriptRequest& request) override;

    // The platform entry id of a task: "ravlo-", this state file's installation code, the
    // task's name in lower-case letters and digits, and a short hash of the name.
    std::string entry_id(std::string_view task_name) const;
    std::string entry_prefix() const;

    // Set-up and inspection (tests, demonstrations).
    void put_task(const EmulatedTask& task);  // adds or replaces by name
    void remove_task(std::string_view name);   // no error when absent
    std::optional<EmulatedTask> task(std::string_view name) const;
    std::vector<std::string> task_names() const;
    void add_account(std::string_view name, std::string_view password, bool can_write_archive);
    // Makes one operation on a task fail with the message (exit 1), as an access rule
    // would: operation "enable", "disable", "change_time" or "register". An empty message
    // lifts the rule.
    void refuse(std::string_view task_name, std::string_view operation, std::string_view message);

private:
    std::filesystem::path state_file_;
    std::shared_ptr<PlatformScheduler> platform_;
    std::string installation_;
};

}  // namespace ravlo
