#pragma once
// The scheduler this computer already has, behind one narrow interface: a systemd user
// timer and service per entry, else one marked line per entry in the user's crontab,
// else none (nothing starts by itself, and the note says so). An entry is one daily
// command; its id names it on the platform (unit names, crontab marker), so the caller
// keeps ids apart between installations.
//
// Every value reaches the platform quoted for it: an ExecStart= line for systemd, a
// /bin/sh command with cron's % rule for the crontab. A value that the platform cannot
// carry (a line break, for example) is refused with InputError before anything changes.
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/errors.h"

namespace ravlo {

struct ScheduledEntry {
    std::string id;         // [a-z0-9-], unique for the caller's installation and task
    std::string task_name;  // shown in the entry's description or comment
    std::vector<std::string> command;  // the program (an absolute path) and its arguments
    std::string working_directory;
    int hour = 1;  // the daily start, local time
    int minute = 0;
    bool enabled = false;
    bool start_when_available = false;  // a start missed while the computer was off runs later
    bool single_instance = true;        // a start while a run goes on is ignored
    std::chrono::seconds time_limit{0};  // 0: no limit
    bool operator==(const ScheduledEntry&) const = default;
};

// The last run the platform knows of.
struct ScheduledRun {
    std::optional<std::time_t> started;  // absent: never ran
    std::optional<int> exit_status;      // absent: still running or not recorded
    bool running = false;
    bool operator==(const ScheduledRun&) const = default;
};

class PlatformScheduler {
public:
    virtual ~PlatformScheduler() = default;
    virtual std::string_view kind() const = 0;  // "systemd", "crontab" or "none"
    // Empty where entries start by themselves; otherwise the line that says they do not.
    virtual std::string unavailable_note() const { return {}; }
    // The ids of the entries present whose id starts with the prefix.
    virtual std::vector<std::string> entry_ids(std::string_view prefix) = 0;
    // Adds or replaces the entry and gives it its enabled state. A run that is going on is
    // left to finish.
    virtual void install(const ScheduledEntry& entry) = 0;
    // Removes the entry; an absent entry is no error.
    virtual void remove(std::string_view id) = 0;
    virtual ScheduledRun last_run(std::string_view id) = 0;
};

inline constexpr const char* NO_SCHEDULER_NOTE =
    "No scheduler is available on this computer; the nightly run starts only with Run Now.";

class NoPlatformScheduler : public PlatformScheduler {
public:
    std::string_view kind() const override { return "none"; }
    std::string unavailable_note() const override { return NO_SCHEDULER_NOTE; }
    std::vector<std::string> entry_ids(std::string_view) override { return {}; }
    void install(const ScheduledEntry&) override {}
    void remove(std::string_view) override {}
    ScheduledRun last_run(std::string_view) override { return {}; }
};

// <id>.service and <id>.timer in the user's unit folder, changed with systemctl --user.
// The timer is OnCalendar= the daily time with Persistent= as start_when_available says;
// the service runs the command with RuntimeMaxSec= the time limit, and a timer that fires
// while it runs starts nothing new. The last run is the service's, read with
// systemctl --user show.
class SystemdUserScheduler : public PlatformScheduler {
public:
    explicit SystemdUserScheduler(std::filesystem::path unit_folder = default_unit_folder(),
                                  std::string systemctl = "systemctl");
    // $XDG_CONFIG_HOME/systemd/user, else ~/.config/systemd/user.
    static std::filesystem::path default_unit_folder();
    // Whether a systemd user manager answers.
    static bool manager_answers(const std::string& systemctl = "systemctl");

    std::string_view kind() const override { return "systemd"; }
    std::vector<std::string> entry_ids(std::string_view prefix) override;
    void install(const ScheduledEntry& entry) override;
    void remove(std::string_view id) override;
    ScheduledRun last_run(std::string_view id) override;

    const std::filesystem::path& unit_folder() const { return unit_folder_; }

private:
    std::filesystem::path unit_folder_;
    std::string systemctl_;
};

// One line per entry in the user's crontab, marked "# ravlo-task <id>" at its end and
// commented out while the entry is disabled. The line runs the command through /bin/sh
// under flock (single instance) and timeout (the time limit), writes its output to
// <id>.out and its start time and exit status to <id>.result in the run folder. Lines
// that are not marked are kept as they are.
class CrontabScheduler : public PlatformScheduler {
public:
    explicit CrontabScheduler(std::filesystem::path run_folder, std::string crontab = "crontab");

    std::string_view kind() const override { return "crontab"; }
    std::vector<std::string> entry_ids(std::string_view prefix) override;
    void install(const ScheduledEntry& entry) override;
    void remove(std::string_view id) override;
    ScheduledRun last_run(std::string_view id) override;

    // The crontab line of an entry (without its line break).
    std::string line(const ScheduledEntry& entry) const;
    const std::filesystem::path& run_folder() const { return run_folder_; }

private:
    std::string read_crontab() const;
    void write_crontab(const std::string& text) const;

    std::filesystem::path run_folder_;
    std::string crontab_;
};

// The scheduler of this computer, chosen when called: RAVLO_TASK_SCHEDULER ("systemd",
// "crontab" or "none") when set to one of these, else a systemd user manager when one
// answers, else crontab when the program exists, else none.
std::shared_ptr<PlatformScheduler> choose_platform_scheduler(const std::filesystem::path& run_folder);

// Quoting, exposed for tests. One argument of an ExecStart= line (in double quotes, with
// C escapes, %% and $$), and one /bin/sh word of a crontab line (single quotes; each % as
// '\%' so that cron hands the shell a plain %).
std::string systemd_quote(std::string_view argument);
std::string crontab_quote(std::string_view argument);

}  // namespace ravlo
