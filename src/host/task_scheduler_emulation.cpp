/*
 * Answers the fixed task scripts without PowerShell: tasks and accounts live in a JSON state file,
 * and tasks that can be carried out here are mirrored to an optional platform scheduler. A request
 * enters through run, which turns away any text other than the known one, takes the file lock,
 * loads the state and passes it to the function for that script. That function edits the JSON in
 * memory; a change goes to the platform first and is saved only once the platform has accepted it,
 * while a failure puts back the copy taken beforehand. The other methods that touch the state use
 * the same locked read-change-write, so processes sharing the file do not overwrite each other's
 * changes.
 */
#include "host/task_scheduler_emulation.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <cstring>
#include <ctime>
#include <functional>

#include "engine/config/config.h"
#include "engine/store/security.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/platform/system_info.h"
#include "support/platform/windows_command_line.h"
#include "support/text.h"
#include "support/times.h"
#include "support/json_text.h"

namespace ravlo {

namespace fs = std::filesystem;

namespace {

// The count is not stored with an account, so changing it makes the keys already in a state file
// fail to verify.
constexpr int ACCOUNT_HASH_ITERATIONS = 1000;  // an emulated account database, not a credential store
constexpr const char* MISSING_TASK_TEXT = "The system cannot find the file specified.";
constexpr const char* BAD_ACCOUNT_TEXT = "The user name or password is incorrect. (Exception from HRESULT: 0x8007052E)";
// Prefix and suffix are compared byte for byte with the decoded command. If the wording of the
// command changes and these do not, marker_of_command returns "" and the access check records
// result 1.
constexpr const char* ACCESS_MARKER_PREFIX = "$ErrorActionPreference = 'Stop'; Set-Content -LiteralPath '";
constexpr const char* ACCESS_MARKER_SUFFIX = "' -Value 'Ravlo task access check' -Encoding UTF8";

// Holds the exclusive lock on "<state file>.lock" for one read-change-write.
class StateLock {
public:
    explicit StateLock(const fs::path& state_file) {
        // The folder has to exist first, because O_CREAT makes the lock file but not its parent.
        create_directories_durable(state_file.parent_path());
        // The lock sits on a file of its own, so it does not depend on how the state file is
        // written or replaced.
        const fs::path lock_path = fs::path(state_file.string() + ".lock");
        fd_ = ::open(lock_path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        if (fd_ < 0) throw RuntimeFailure(fmt::format("Task state lock could not be opened: {}", std::strerror(errno)));
        // Waits without a time limit for another holder; a signal that interrupts the wait (EINTR)
        // only starts it again.
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                // errno is copied before close can overwrite it. The descriptor is closed here
                // because the destructor does not run when a constructor throws.
                const int error = errno;
                ::close(fd_);
                throw RuntimeFailure(fmt::format("Task state lock could not be taken: {}", std::strerror(error)));
            }
        }
    }
    ~StateLock() {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
    // A copy would unlock and close the same descriptor a second time.
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

private:
    int fd_ = -1;
};

// Returns a state that has a "tasks" array and an "accounts" object, so callers index both without
// checking. A file that does not exist gives an empty state, while text that is not JSON raises
// instead of being taken for an empty scheduler.
Json load_state(const fs::path& state_file) {
    Json state;
    if (path_exists(state_file)) {
        try {
            state = parse_json_text(read_file(state_file));
        } catch (const Json::exception&) {
            throw RuntimeFailure("The emulated task scheduler state is damaged: " + state_file.string());
        }
    }
    if (!state.is_object()) state = Json::object();
    if (!state.contains("tasks") || !state["tasks"].is_array()) state["tasks"] = Json::array();
    if (!state.contains("accounts") || !state["accounts"].is_object()) state["accounts"] = Json::object();
    return state;
}

void save_state(const fs::path& state_file, const Json& state) { write_file_atomic(state_file, state.dump(2) + "\n"); }

// Runs one change of the state under the lock; the state is written only when changed.
template <class Change>
auto with_state(const fs::path& state_file, Change&& change) {
    // Taken before the load and held until after the save. With a later lock, two processes could
    // read the same state and the second save would drop the first one's change.
    StateLock lock(state_file);
    Json state = load_state(state_file);
    // The comparison with this copy keeps plain reads from rewriting the file. If the change
    // throws, the save is skipped and the file stays as it was.
    const Json before = state;
    // The result is kept in a variable across the save, so a change must return something; callers
    // with nothing to report return 0.
    auto result = change(state);
    if (state != before) save_state(state_file, state);
    return result;
}

// Task names are compared as Windows does, ignoring letter case.
Json* find_task(Json& state, std::string_view name) {
    // The returned pointer leads into the tasks array, so it must not be used after a task has
    // been added or erased.
    const std::string wanted = to_lower(name);
    for (Json& task : state["tasks"]) {
        if (to_lower(task.value("task_name", "")) == wanted) return &task;
    }
    return nullptr;
}

// An unknown name is no error: every task is kept and the state compares equal afterwards.
void erase_task(Json& state, std::string_view name) {
    const std::string wanted = to_lower(name);
    Json kept = Json::array();
    for (Json& task : state["tasks"]) {
        // Moving out of the old array is fine because it is replaced as a whole just below.
        if (to_lower(task.value("task_name", "")) != wanted) kept.push_back(std::move(task));
    }
    state["tasks"] = std::move(kept);
}

// The "refuse" rules are not part of EmulatedTask and are missing from this record; store_task
// carries them over.
Json task_to_json(const EmulatedTask& task) {
    Json actions = Json::array();
    for (const auto& action : task.actions) {
        actions.push_back(Json{{"execute", action.execute},
                               {"arguments", action.arguments},
                               {"working_directory", action.working_directory}});
    }
    return Json{{"task_name", task.task_name},
                {"task_path", task.task_path},
                {"enabled", task.enabled},
                {"trigger_time", task.trigger_time},
                {"actions", actions},
                {"multiple_instances", task.multiple_instances},
                {"start_when_available", task.start_when_available},
                {"execution_time_limit", task.execution_time_limit},
                {"user_id", task.user_id},
                {"logon_type", task.logon_type},
                {"run_level", task.run_level},
                {"last_run", task.last_run},
                {"last_result", task.last_result}};
}

// Absent keys get the defaults given here, so a record with fewer keys still loads.
EmulatedTask task_from_json(const Json& json) {
    EmulatedTask task;
    task.task_name = json.value("task_name", "");
    task.task_path = json.value("task_path", "\\");
    task.enabled = json.value("enabled", false);
    task.trigger_time = json.value("trigger_time", "");
    if (json.contains("actions") && json["actions"].is_array()) {
        for (const Json& action : json["actions"]) {
            task.actions.push_back(EmulatedTaskAction{action.value("execute", ""), action.value("arguments", ""),
                                                      action.value("working_directory", "")});
        }
    }
    task.multiple_instances = json.value("multiple_instances", "");
    task.start_when_available = json.value("start_when_available", false);
    task.execution_time_limit = json.value("execution_time_limit", "");
    task.user_id = json.value("user_id", "");
    task.logon_type = json.value("logon_type", "");
    task.run_level = json.value("run_level", "");
    task.last_run = json.value("last_run", "");
    // The type of the default decides the type value() returns, hence the explicit 64-bit literal.
    task.last_result = json.value("last_result", std::int64_t{267011});
    return task;
}

// Stores a task, replacing one of the same name (its refusal rules stay).
void store_task(Json& state, const EmulatedTask& task) {
    Json record = task_to_json(task);
    if (Json* existing = find_task(state, task.task_name)) {
        // The rules are copied before the assignment below, which overwrites the whole existing
        // record.
        if (existing->contains("refuse")) record["refuse"] = (*existing)["refuse"];
        *existing = std::move(record);
    } else {
        state["tasks"].push_back(std::move(record));
    }
}

// The refusal message of an operation on a task, or "".
std::string refusal(const Json& task, std::string_view operation) {
    // A rule with an empty message has no effect, since callers take "" to mean that the operation
    // is allowed.
    const auto it = task.find("refuse");
    if (it == task.end() || !it->is_object()) return {};
    const auto rule = it->find(std::string(operation));
    return rule == it->end() ? std::string() : rule->get<std::string>();
}

// "yyyy-MM-ddTHH:mm:ss.fffffff+hh:mm" in local time (DateTime.ToString("o") of a local time).
std::string round_trip_local(std::time_t seconds) {
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    // tm_gmtoff counts seconds east of UTC. The sign is split off so that hours and minutes are
    // both computed from a positive number: -12600 gives 12600 / 3600 = 3 and 1800 / 60 = 30,
    // printed as "-03:30".
    const long offset = local.tm_gmtoff;
    const long magnitude = offset < 0 ? -offset : offset;
    // A time_t holds whole seconds, so the seven fraction digits are fixed zeros.
    return fmt::format("{}.0000000{}{:02}:{:02}", text, offset < 0 ? '-' : '+', magnitude / 3600,
                       (magnitude % 3600) / 60);
}

// The next daily start at HH:MM local time after now.
std::string next_start(const std::string& trigger_time) {
    // A task without a valid trigger, such as the access check's test task, has no next start.
    if (!is_task_time(trigger_time)) return {};
    const std::time_t now_seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
    std::tm local{};
    localtime_r(&now_seconds, &local);
    // The check above has confirmed two digits on each side of the colon, so positions 0 and 3
    // begin the two numbers.
    local.tm_hour = std::stoi(trigger_time.substr(0, 2));
    local.tm_min = std::stoi(trigger_time.substr(3, 2));
    local.tm_sec = 0;
    // With -1, mktime works out itself whether daylight saving time applies at that moment.
    local.tm_isdst = -1;
    std::time_t start = std::mktime(&local);
    // A start at this very second counts as past: at 21:30:00 a 21:30 task is next due tomorrow.
    if (start <= now_seconds) {
        // mktime carries a day past the end of the month over, so 32 January becomes 1 February.
        local.tm_mday += 1;
        // The first mktime filled in today's daylight saving flag. Resetting it keeps the
        // wall-clock time right when the clocks change overnight.
        local.tm_isdst = -1;
        start = std::mktime(&local);
    }
    return round_trip_local(start);
}

// The request's own entries win over the host's environment. A variable set nowhere reads as "",
// so callers cannot tell it from an empty one.
std::string variable(const ScriptRequest& request, std::string_view name) {
    for (const auto& [key, value] : request.environment) {
        if (key == name) return value;
    }
    // The child's environment is a copy of the host's with the request's entries added.
    return environment_value(std::string(name).c_str()).value_or("");
}

ScriptOutcome success(std::string output = {}) { return ScriptOutcome{0, std::move(output), {}}; }
// Exit status 1 with the message on the error output; status 3 is kept for a missing task in
// inspect.
ScriptOutcome failure(std::string message) { return ScriptOutcome{1, {}, message + "\r\n"}; }

// Accounts are keyed by trimmed, lower-case name, the same form add_account writes. can_write is
// set only on success, so the caller must give it a starting value. An unknown user and a wrong
// password both give false.
bool account_accepts(const Json& state, std::string_view user, std::string_view password, bool* can_write = nullptr) {
    const auto it = state["accounts"].find(to_lower(trim(user)));
    if (it == state["accounts"].end()) return false;
    if (!verify_password(password, it->value("salt", ""), it->value("key", ""), ACCOUNT_HASH_ITERATIONS)) return false;
    if (can_write) *can_write = it->value("can_write_archive", false);
    return true;
}

std::string utf16le_to_utf8(std::string_view bytes) {
    std::u32string text;
    // A single byte left over at the end is ignored.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const std::uint32_t unit = static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < bytes.size()) {
            const std::uint32_t low =
                static_cast<unsigned char>(bytes[i + 2]) | (static_cast<unsigned char>(bytes[i + 3]) << 8);
            // Joins a surrogate pair into one character: the bytes 3D D8 00 DE give the units D83D
            // and DE00, and 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            text.push_back(static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
            // Skips the second unit of the pair; the loop itself steps over the first.
            i += 2;
        } else {
            text.push_back(static_cast<char32_t>(unit));
        }
    }
    return to_utf8(text);
}

// The marker path inside the access check's command, or "" when the command is not ours.
std::string marker_of_command(const std::string& encoded) {
    // Text that is not valid Base64 becomes an empty command, which fails the length test below.
    const std::string command = utf16le_to_utf8(base64_decode(encoded).value_or(""));
    const std::string prefix = ACCESS_MARKER_PREFIX;
    const std::string suffix = ACCESS_MARKER_SUFFIX;
    // The length is tested first: on a shorter command the subtractions would wrap below zero, or
    // prefix and suffix could overlap.
    if (command.size() < prefix.size() + suffix.size() || command.compare(0, prefix.size(), prefix) != 0 ||
        command.compare(command.size() - suffix.size(), suffix.size(), suffix) != 0)
        return {};
    std::string path = command.substr(prefix.size(), command.size() - prefix.size() - suffix.size());
    // PowerShell reads each doubled quote of a single-quoted text as one.
    for (const std::string_view quote : POWERSHELL_SINGLE_QUOTES) {
        const std::string one(quote);
        // For example, /data/O''Brien/marker becomes /data/O'Brien/marker.
        path = replace_all(path, one + one, one);
    }
    return path;
}

constexpr std::int64_t RESULT_RUNNING = 267009;  // SCHED_S_TASK_RUNNING

// "PT8H", "PT2M", "PT30S" (and combinations) as seconds; 0 for anything else.
std::chrono::seconds duration_of(const std::string& text) {
    // "PT1H30M" runs through as 1 * 3600 + 30 * 60 = 5400 seconds, and "PT8H" gives 28800.
    if (text.rfind("PT", 0) != 0) return std::chrono::seconds(0);
    long long total = 0;
    long long number = 0;
    bool digits = false;
    for (std::size_t i = 2; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            // Stops before another digit can bring the value near overflow: the largest number
            // that gets through is about ten billion, which still fits after multiplying by 3600.
            if (number > 1'000'000'000) return std::chrono::seconds(0);
            number = number * 10 + (c - '0');
            digits = true;
            continue;
        }
        // A unit letter with no number before it, as in "PTM", makes the whole text invalid.
        if (!digits) return std::chrono::seconds(0);
        if (c == 'H') total += number * 3600;
        else if (c == 'M') total += number * 60;
        else if (c == 'S') total += number;
        else return std::chrono::seconds(0);
        number = 0;
        digits = false;
    }
    // Digits still waiting for a unit, as in "PT30", void the total too.
    return std::chrono::seconds(digits ? 0 : total);
}

// What the emulation hands to the platform scheduler.
struct Platform {
    PlatformScheduler* scheduler = nullptr;  // nullptr: the model alone
    // Bound to the scheduler object's own entry_id, so a Platform must not outlive that object.
    std::function<std::string(std::string_view)> entry_id;
    std::string prefix;
};

// The platform entry of a task, when the task can be carried out here: one action whose
// program is a full path, and a daily trigger.
std::optional<ScheduledEntry> entry_of(const Platform& platform, const EmulatedTask& task) {
    // The access check's test task has no trigger and stops here, so it is never installed on the
    // platform.
    if (task.actions.size() != 1 || !is_task_time(task.trigger_time)) return std::nullopt;
    const EmulatedTaskAction& action = task.actions.front();
    if (action.execute.empty() || action.execute.front() != '/') return std::nullopt;
    ScheduledEntry entry;
    entry.id = platform.entry_id(task.task_name);
    entry.task_name = task.task_name;
    entry.command.push_back(action.execute);
    // The task stores its arguments as one Windows-style text, while the entry wants a list.
    // Splitting by the Windows quoting rules keeps a quoted database path with spaces as one
    // argument.
    for (std::string& argument : split_windows_arguments(action.arguments)) entry.command.push_back(std::move(argument));
    entry.working_directory = action.working_directory;
    entry.hour = std::stoi(task.trigger_time.substr(0, 2));
    entry.minute = std::stoi(task.trigger_time.substr(3, 2));
    entry.enabled = task.enabled;
    entry.start_when_available = task.start_when_available;
    // Any setting other than "Parallel", an empty one included, means one instance at a time.
    entry.single_instance = task.multiple_instances != "Parallel";
    entry.time_limit = duration_of(task.execution_time_limit);
    return entry;
}

// Tasks that cannot be carried out here are left out, so a task that stops qualifying looks to
// carry_out like one that vanished.
std::map<std::string, ScheduledEntry> entries_of(const Platform& platform, const Json& state) {
    std::map<std::string, ScheduledEntry> entries;
    for (const Json& record : state["tasks"]) {
        if (auto entry = entry_of(platform, task_from_json(record))) entries[entry->id] = std::move(*entry);
    }
    return entries;
}

// Brings the platform's entries of this installation from what `before` described to what
// `after` describes: entries of vanished tasks are removed, new or changed ones installed,
// and entries missing on the platform installed again.
void carry_out(const Platform& platform, const Json& before, const Json& after) {
    if (!platform.scheduler) return;
    const auto previous = entries_of(platform, before);
    const auto wanted = entries_of(platform, after);
    const std::vector<std::string> present = platform.scheduler->entry_ids(platform.prefix);
    // Removal goes by what the platform lists under this prefix, not by the earlier state, so
    // entries left behind by an interrupted change go as well.
    for (const std::string& id : present) {
        if (!wanted.contains(id)) platform.scheduler->remove(id);
    }
    for (const auto& [id, entry] : wanted) {
        // An entry that is unchanged and still present is left alone; the search through present
        // brings back one that was removed outside this program.
        const auto old = previous.find(id);
        if (old == previous.end() || old->second != entry ||
            std::find(present.begin(), present.end(), id) == present.end())
            platform.scheduler->install(entry);
    }
}

ScriptOutcome inspect(Json& state, const ScriptRequest& request, const Platform& platform) {
    Json* found = find_task(state, variable(request, "RAVLO_TASK_QUERY_NAME"));
    // Status 3 with no output is how the inspect script reports a missing task.
    if (!found) return ScriptOutcome{3, {}, {}};
    EmulatedTask task = task_from_json(*found);
    std::string state_name = task.enabled ? "Ready" : "Disabled";
    // Without a platform scheduler the model counts as starting its tasks, so a next run is still
    // reported.
    bool starts_by_itself = platform.scheduler == nullptr || platform.scheduler->unavailable_note().empty();
    if (platform.scheduler) {
        if (const auto entry = entry_of(platform, task)) {
            // The platform keeps the last run; the model keeps what it last said.
            try {
                const ScheduledRun run = platform.scheduler->last_run(entry->id);
                // The platform's figures are also written into the record, and with_state then
                // saves them, so a later inspect can fall back on them when the last run cannot be
                // read. A run that is neither running nor has an exit status leaves the recorded
                // result unchanged.
                if (run.started) {
                    task.last_run = round_trip_local(*run.started);
                    if (run.running)
                        task.last_result = RESULT_RUNNING;
                    else if (run.exit_status)
                        task.last_result = *run.exit_status;
                    (*found)["last_run"] = task.last_run;
                    (*found)["last_result"] = task.last_result;
                }
                // Replaces "Disabled" too, since a task may be disabled while its last run is
                // still going.
                if (run.running) state_name = "Running";
            } catch (const std::exception&) {
                // An unreadable last run leaves the recorded one.
            }
        } else {
            starts_by_itself = false;  // nothing on this computer can start it
        }
    }
    Json actions = Json::array();
    for (const auto& action : task.actions) actions.push_back(trim(action.execute + " " + action.arguments));
    // next_run is empty for a disabled task and wherever nothing would start it, so no start is
    // promised that will not happen.
    const Json output{{"task_name", task.task_name},
                      {"task_path", task.task_path},
                      {"state", state_name},
                      {"enabled", task.enabled},
                      {"last_run", task.last_run},
                      {"next_run", task.enabled && starts_by_itself ? next_start(task.trigger_time) : std::string()},
                      {"last_result", task.last_result},
                      {"actions", actions}};
    return success(output.dump() + "\r\n");
}

// Every check comes before store_task, so a refused registration leaves an existing task of the
// same name untouched.
ScriptOutcome prepare(Json& state, const ScriptRequest& request, bool unattended) {
    const std::string name = variable(request, "RAVLO_TASK_NAME");
    const std::string time = variable(request, "RAVLO_TASK_TIME");
    if (trim(name).empty()) return failure("Cannot validate argument on parameter 'TaskName'. The argument is null or empty.");
    if (trim(variable(request, "RAVLO_TASK_EXE")).empty())
        return failure("Cannot validate argument on parameter 'Execute'. The argument is null or empty.");
    if (!is_task_time(time))
        return failure(fmt::format("Cannot bind parameter 'At'. Cannot convert value \"{}\" to type \"System.DateTime\".",
                                   time));
    if (const Json* existing = find_task(state, name)) {
        if (std::string refused = refusal(*existing, "register"); !refused.empty()) return failure(refused);
    }
    // Built from scratch instead of from the existing record, so re-registering replaces the
    // recorded last run and result as well.
    EmulatedTask task;
    task.task_name = name;
    task.enabled = true;  // registered enabled, then disabled by the script's last step
    task.trigger_time = time;
    task.actions.push_back(EmulatedTaskAction{variable(request, "RAVLO_TASK_EXE"), variable(request, "RAVLO_TASK_ARGS"),
                                              variable(request, "RAVLO_TASK_WORK")});
    task.multiple_instances = "IgnoreNew";
    task.start_when_available = true;
    task.execution_time_limit = "PT8H";
    task.run_level = "Limited";
    if (unattended) {
        // With no accounts at all, every password would fail; this message points to the mode that
        // does work instead of blaming the password.
        if (state["accounts"].empty())
            return failure(
                "Running the task under another account is not available on this computer; choose signed-in "
                "operation.");
        const std::string user = variable(request, "RAVLO_TASK_USER");
        // The password is only checked; it is not put into the task record.
        if (!account_accepts(state, user, variable(request, "RAVLO_TASK_PASSWORD"))) return failure(BAD_ACCOUNT_TEXT);
        task.user_id = user;
        task.logon_type = "Password";
    } else {
        // The signed-in user: USERNAME as Windows sets it, else this computer's login name.
        std::string user = trim(variable(request, "USERNAME"));
        if (user.empty()) user = user_name();
        if (user.empty()) return failure("The name of the signed-in user could not be found on this computer.");
        task.user_id = user;
        task.logon_type = "Interactive";
    }
    store_task(state, task);
    // The lookup cannot fail right after the store. carry_out runs later, in run, so the platform
    // sees only the disabled form.
    find_task(state, name)->operator[]("enabled") = false;
    return success();
}

ScriptOutcome set_enabled(Json& state, const ScriptRequest& request, bool enabled) {
    Json* task = find_task(state, variable(request, "RAVLO_TASK_NAME"));
    if (!task) return failure(MISSING_TASK_TEXT);
    // The operation name must match the one given to refuse; an unmatched name lets the operation
    // through.
    if (std::string refused = refusal(*task, enabled ? "enable" : "disable"); !refused.empty()) return failure(refused);
    (*task)["enabled"] = enabled;
    return success();
}

// Changes the trigger alone, so the enabled state and last run stay. A bad time is reported before
// a missing task.
ScriptOutcome change_time(Json& state, const ScriptRequest& request) {
    Json* task = find_task(state, variable(request, "RAVLO_TASK_NAME"));
    const std::string time = variable(request, "RAVLO_TASK_TIME");
    if (!is_task_time(time))
        return failure(fmt::format("Cannot bind parameter 'At'. Cannot convert value \"{}\" to type \"System.DateTime\".",
                                   time));
    if (!task) return failure(MISSING_TASK_TEXT);
    if (std::string refused = refusal(*task, "change_time"); !refused.empty()) return failure(refused);
    (*task)["trigger_time"] = time;
    return success();
}

// A rejected account fails the script. An accepted account that cannot write still gives exit
// status 0, and the failed write shows only in the test task's last result.
ScriptOutcome access_check(Json& state, const ScriptRequest& request) {
    const std::string name = variable(request, "RAVLO_TEST_TASK");
    const std::string user = variable(request, "RAVLO_TEST_USER");
    const std::string encoded = variable(request, "RAVLO_TEST_COMMAND");
    bool can_write = false;
    if (!account_accepts(state, user, variable(request, "RAVLO_TEST_PASSWORD"), &can_write))
        return failure(BAD_ACCOUNT_TEXT);
    EmulatedTask task;
    task.task_name = name;
    task.enabled = true;
    task.actions.push_back(EmulatedTaskAction{"powershell.exe", "-NoProfile -NonInteractive -EncodedCommand " + encoded, ""});
    task.multiple_instances = "IgnoreNew";
    task.execution_time_limit = "PT2M";
    task.user_id = user;
    task.logon_type = "Password";
    task.run_level = "Limited";
    // Start-ScheduledTask: the test task runs at once as the account. Its command writes
    // the marker when the account may write to the archive.
    task.last_run = round_trip_local(std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count());
    // Counts as failed until the marker has been written.
    task.last_result = 1;
    const std::string marker = marker_of_command(encoded);
    if (can_write && !marker.empty()) {
        try {
            // The byte order mark and CRLF match what Set-Content with -Encoding UTF8 writes in
            // Windows PowerShell.
            write_file_atomic(marker, "\xEF\xBB\xBFRavlo task access check\r\n");
            task.last_result = 0;
        } catch (const std::exception&) {
            task.last_result = 1;
        }
    }
    // The test task stays in the state, where inspect can read its result, until access_cleanup
    // erases it.
    store_task(state, task);
    return success();
}

}  // namespace

// Derives the installation's id from the absolute, normalised state path, so two data folders on
// one computer get different entry prefixes and do not remove each other's entries. Spellings such
// as a/../b and b give the same id. A changed path or derivation gives a new prefix, under which
// entries installed earlier are no longer found.
EmulatedTaskScheduler::EmulatedTaskScheduler(fs::path state_file, std::shared_ptr<PlatformScheduler> platform)
    : state_file_(std::move(state_file)), platform_(std::move(platform)) {
    std::error_code error;
    fs::path absolute = fs::absolute(state_file_, error);
    if (error) absolute = state_file_;
    installation_ = sha256_hex(absolute.lexically_normal().string()).substr(0, 12);
}

fs::path EmulatedTaskScheduler::default_state_file() { return data_directory() / "task_scheduler.json"; }

fs::path EmulatedTaskScheduler::run_folder_of(const fs::path& state_file) { return state_file.parent_path() / "task_runs"; }

std::string EmulatedTaskScheduler::scheduler_note() const { return platform_ ? platform_->unavailable_note() : std::string(); }

std::string EmulatedTaskScheduler::entry_prefix() const { return "ravlo-" + installation_ + "-"; }

// Builds a readable and stable id: "Ravlo Nightly Processor" becomes the prefix, then
// "ravlo-nightly-processor", then a hyphen and eight hash digits.
std::string EmulatedTaskScheduler::entry_id(std::string_view task_name) const {
    // Task names are compared ignoring letter case, so the id is too.
    const std::string name = to_lower(task_name);
    std::string slug;
    for (const char c : name) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            slug.push_back(c);
        } else if (!slug.empty() && slug.back() != '-') {
            // A run of other characters gives a single hyphen, and none at the start.
            slug.push_back('-');
        }
        // The cut can fall just after a hyphen, which the loop below trims off.
        if (slug.size() >= 40) break;
    }
    while (!slug.empty() && slug.back() == '-') slug.pop_back();
    // A name without ASCII letters or digits leaves nothing to show, and the hash alone then tells
    // such names apart.
    if (slug.empty()) slug = "task";
    // The hash covers the whole lower-case name, so "A B" and "A-B", or long names that differ
    // only after the cut, still get different ids.
    return entry_prefix() + slug + "-" + sha256_hex(name).substr(0, 8);
}

ScriptOutcome EmulatedTaskScheduler::run(const ScriptRequest& request) {
    // The emulator answers only the scripts it knows, as given by task_control.
    if (request.text != task_script_text(request.script))
        return failure("The emulated task scheduler does not know this script.");
    const Platform platform{platform_.get(), [this](std::string_view name) { return entry_id(name); }, entry_prefix()};
    return with_state(state_file_, [&](Json& state) -> ScriptOutcome {
        // The copy serves both as the rollback point and as the description of what the platform
        // should hold at the start.
        const Json before = state;
        ScriptOutcome outcome;
        switch (request.script) {
            // Returns at once, past the platform update, because reading must not install or
            // remove entries; the refreshed last run is still saved by with_state.
            case TaskScript::inspect: return inspect(state, request, platform);
            case TaskScript::prepare_signed_in: outcome = prepare(state, request, false); break;
            case TaskScript::prepare_unattended: outcome = prepare(state, request, true); break;
            case TaskScript::enable: outcome = set_enabled(state, request, true); break;
            case TaskScript::disable: outcome = set_enabled(state, request, false); break;
            case TaskScript::change_time: outcome = change_time(state, request); break;
            case TaskScript::access_check: outcome = access_check(state, request); break;
            case TaskScript::access_cleanup:
                // Succeeds even when the test task is not there, so the cleanup can be repeated.
                erase_task(state, variable(request, "RAVLO_TEST_TASK"));
                outcome = success();
                break;
        }
        if (outcome.exit_code != 0) {
            // With the old state back in place, with_state sees no difference and does not write
            // the file.
            state = before;
            return outcome;
        }
        // The platform first: the state says what the platform does.
        try {
            carry_out(platform, before, state);
        } catch (const std::exception& error) {
            try {
                // The swapped arguments undo a change that was only partly carried out, bringing
                // the platform back to the earlier entries.
                carry_out(platform, state, before);
            } catch (const std::exception&) {
                // The next change tries again.
            }
            state = before;
            return failure(std::string("The scheduler of this computer refused the change: ") + error.what());
        }
        return outcome;
    });
}

// Stores the task as given, without asking the refusal rules and without disabling it. Unlike in
// run, a platform error is thrown to the caller, and the file is then not saved.
void EmulatedTaskScheduler::put_task(const EmulatedTask& task) {
    const Platform platform{platform_.get(), [this](std::string_view name) { return entry_id(name); }, entry_prefix()};
    with_state(state_file_, [&](Json& state) {
        const Json before = state;
        store_task(state, task);
        carry_out(platform, before, state);
        return 0;
    });
}

void EmulatedTaskScheduler::remove_task(std::string_view name) {
    const Platform platform{platform_.get(), [this](std::string_view task_name) { return entry_id(task_name); },
                            entry_prefix()};
    with_state(state_file_, [&](Json& state) {
        const Json before = state;
        erase_task(state, name);
        // Runs even when the name was unknown, so it also brings the platform's entries back in
        // line with the state.
        carry_out(platform, before, state);
        return 0;
    });
}

// Returns the recorded values without asking the platform, so the last run is the one stored by
// the latest inspect or change.
std::optional<EmulatedTask> EmulatedTaskScheduler::task(std::string_view name) const {
    return with_state(state_file_, [&](Json& state) -> std::optional<EmulatedTask> {
        const Json* found = find_task(state, name);
        if (!found) return std::nullopt;
        return task_from_json(*found);
    });
}

std::vector<std::string> EmulatedTaskScheduler::task_names() const {
    return with_state(state_file_, [&](Json& state) {
        std::vector<std::string> names;
        for (const Json& task : state["tasks"]) names.push_back(task.value("task_name", ""));
        return names;
    });
}

void EmulatedTaskScheduler::add_account(std::string_view name, std::string_view password, bool can_write_archive) {
    // Hashed before the lock is taken, so other processes do not wait for it.
    const auto salt_and_key = hash_password(password, {}, ACCOUNT_HASH_ITERATIONS);  // clang 14: no captured bindings
    with_state(state_file_, [&](Json& state) {
        // An account already stored under this name is replaced, password and write permission
        // included.
        state["accounts"][to_lower(trim(name))] = Json{{"name", trim(name)},
                                                       {"salt", salt_and_key.first},
                                                       {"key", salt_and_key.second},
                                                       {"can_write_archive", can_write_archive}};
        return 0;
    });
}

// Makes later runs of one operation on this task fail with the given message. The names looked up
// are "register", "enable", "disable" and "change_time". The rule survives re-registration but
// goes when the task is erased.
void EmulatedTaskScheduler::refuse(std::string_view task_name, std::string_view operation, std::string_view message) {
    with_state(state_file_, [&](Json& state) {
        Json* task = find_task(state, task_name);
        // Thrown inside the change, so the lock is released and nothing is written.
        if (!task) throw InputError("No emulated task named " + std::string(task_name));
        (*task)["refuse"][std::string(operation)] = std::string(message);
        return 0;
    });
}

}  // namespace ravlo
