/*
 * Turns a daily task into something the computer starts by itself, either as a pair of systemd
 * user units or as one marked crontab line, and reads back how the last run went. An install first
 * checks the entry, then builds the platform's text with that platform's quoting, and touches the
 * system only when this text differs from what is there. The state lives on the platform itself:
 * unit files, crontab lines and the files in the run folder, with the entry id as the key to them.
 * Calls to systemctl and crontab go through run_platform, and their callers judge the exit code.
 * The choice between the schedulers is made at the end, from an environment variable or by
 * probing.
 */
#include "support/platform/platform_scheduler.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "support/files.h"
#include "support/platform/system_info.h"
#include "support/process.h"
#include "support/text.h"

namespace ravlo {

namespace fs = std::filesystem;

namespace {

// Upper bound for one systemctl or crontab call. The probe below gets a shorter one because
// choosing a scheduler may have to wait for it.
constexpr std::chrono::milliseconds PLATFORM_CALL_TIMEOUT{30000};
constexpr std::chrono::milliseconds PROBE_TIMEOUT{5000};
// The leading blank matters: it makes the shell read the rest of the line as a comment, so the
// marker never reaches the command. Lines already in a crontab are found by this exact text, so
// changing it would orphan them.
constexpr const char* CRONTAB_MARKER = " # ravlo-task ";

// A non-negative decimal number of at most 18 digits, or nullopt.
std::optional<long long> decimal(const std::string& text) {
    // Eighteen digits stay below the largest long long (about 9.2e18), so stoll cannot overflow. A
    // sign, a blank or a decimal point is refused by the digit check.
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoll(text);
}

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// The checks every platform needs: a program given by its absolute path, and no line
// break anywhere (neither a unit file nor a crontab line can carry one).
void check_entry(const ScheduledEntry& entry) {
    // Without dots, slashes or blanks the id can be joined as it is into unit names, run folder
    // file names and the crontab marker. marked_id accepts the same alphabet, so the two must
    // change together or installed lines are no longer recognised.
    if (entry.id.empty() || entry.id.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") != std::string::npos)
        throw InputError("A scheduler entry needs an id of lower-case letters, digits and hyphens.");
    // The size and emptiness tests come first because front() on an empty vector or string is
    // undefined.
    if (entry.command.empty() || entry.command.front().empty() || entry.command.front().front() != '/')
        throw InputError("The scheduled program must be given by its full path.");
    for (const std::string& value : entry.command) {
        if (has_line_break(value) || value.find('\0') != std::string::npos)
            throw InputError("The scheduled command holds a line break, which the scheduler of this computer cannot carry.");
    }
    if (has_line_break(entry.working_directory) || entry.working_directory.find('\0') != std::string::npos)
        throw InputError("The working folder holds a line break, which the scheduler of this computer cannot carry.");
    if (entry.hour < 0 || entry.hour > 23 || entry.minute < 0 || entry.minute > 59)
        throw InputError("The daily start time must lie between 00:00 and 23:59.");
}

// The failure text of a platform program: standard error, else standard output, else the
// exit status.
std::string failure_text(const ProcessResult& result) {
    std::string text = trim(result.stderr_text);
    if (text.empty()) text = trim(result.stdout_text);
    // A timeout is named only when the program printed nothing; its own words take precedence.
    if (text.empty() && result.timed_out) text = "no answer in time";
    if (text.empty()) text = result.signal != 0 ? fmt::format("ended by signal {}", result.signal)
                                                : fmt::format("exit status {}", result.exit_code);
    return text;
}

// A non-zero exit is not an error here: the result comes back and the caller decides. Only a
// program that could not be started is turned into a RuntimeFailure, the type that manager_answers
// catches.
ProcessResult run_platform(std::vector<std::string> argv, std::optional<std::string> input = std::nullopt,
                           std::chrono::milliseconds timeout = PLATFORM_CALL_TIMEOUT) {
    ProcessRequest request;
    request.argv = std::move(argv);
    request.stdin_text = std::move(input);
    request.timeout = timeout;
    request.max_output_bytes = 4 * 1024 * 1024;
    try {
        return run_process(request);
    } catch (const ProcessStartError& error) {
        throw RuntimeFailure(error.what());
    }
}

// Text of a unit file line value: control characters become blanks, % is doubled (the
// specifier sign) and a trailing backslash (a line continuation) is dropped.
std::string unit_text(std::string_view text) {
    // "50% done\" becomes "50%% done". For a working folder only the doubling of % can take
    // effect, since install has already refused the values that the other steps would alter.
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            out.push_back(' ');
        } else if (c == '%') {
            out += "%%";
        } else {
            out.push_back(c);
        }
    }
    while (!out.empty() && out.back() == '\\') out.pop_back();
    return trim(out);
}

std::string unit_name(std::string_view id, std::string_view suffix) { return std::string(id) + std::string(suffix); }

// The result tells install whether systemd has to reload. Equal content is left alone, so
// installing the same entry again neither rewrites the files nor restarts the timer.
bool write_if_changed(const fs::path& path, const std::string& content) {
    std::error_code error;
    if (fs::is_regular_file(path, error) && read_file(path) == content) return false;
    write_file_atomic(path, content);
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Quoting

std::string systemd_quote(std::string_view argument) {
    // The argument 50% "x" $HOME comes out as "50%% \"x\" $$HOME", which systemd reads back as the
    // original text with no specifier or variable expanded.
    std::string out = "\"";
    std::size_t i = 0;
    while (i < argument.size()) {
        const auto byte = static_cast<unsigned char>(argument[i]);
        // Whole UTF-8 sequences stay as they are; a byte that starts none is escaped.
        std::size_t length = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC2 ? 2 : 0;
        // The lead byte only suggests a length; the whole sequence must also be present and valid.
        // The bytes C3 A9 pass unchanged, while a C3 at the end of the argument falls back to
        // length 0 and becomes \xc3, after which the scan goes on with the next byte.
        if (length > 1 && (i + length > argument.size() || !is_valid_utf8(argument.substr(i, length)))) length = 0;
        if (length == 0) {
            out += fmt::format("\\x{:02x}", byte);
            ++i;
            continue;
        }
        if (length > 1) {
            out.append(argument.substr(i, length));
            i += length;
            continue;
        }
        switch (argument[i]) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '%': out += "%%"; break;
            case '$': out += "$$"; break;
            default:
                // A line break, for example, becomes \x0a, so the unit line stays one line.
                if (byte < 0x20 || byte == 0x7F) {
                    out += fmt::format("\\x{:02x}", byte);
                } else {
                    out.push_back(argument[i]);
                }
        }
        ++i;
    }
    out.push_back('"');
    return out;
}

std::string crontab_quote(std::string_view argument) {
    // The text it's 5% becomes 'it'\''s 5'\%''. A quote cannot be escaped inside single quotes, so
    // the quoted part is closed, the character is written with a backslash, and the quoting opens
    // again. An empty argument gives '' and so still counts as a word.
    std::string out = "'";
    for (const char c : argument) {
        if (c == '\'') {
            out += "'\\''";
        } else if (c == '%') {
            // Outside the quotes: cron turns \% into %, which the shell then reads as itself.
            out += "'\\%'";
        } else {
            out.push_back(c);
        }
    }
    out.push_back('\'');
    return out;
}

// ---------------------------------------------------------------------------------------
// systemd user timers

SystemdUserScheduler::SystemdUserScheduler(fs::path unit_folder, std::string systemctl)
    : unit_folder_(std::move(unit_folder)), systemctl_(std::move(systemctl)) {}

fs::path SystemdUserScheduler::default_unit_folder() {
    const std::string config = environment_value("XDG_CONFIG_HOME").value_or("");
    // A relative XDG_CONFIG_HOME is passed over, as the XDG base directory rules ask, and the
    // folder under the home directory is used.
    const fs::path base = !config.empty() && config.front() == '/' ? fs::path(config) : home_directory() / ".config";
    return base / "systemd" / "user";
}

// An installed systemctl is not enough, since a session may have no user manager to talk to. The
// manager is therefore asked for its version, and a failed start, a non-zero exit or other output
// all count as no.
bool SystemdUserScheduler::manager_answers(const std::string& systemctl) {
    if (!find_program(systemctl)) return false;
    try {
        const ProcessResult result =
            run_platform({systemctl, "--user", "--no-pager", "show", "--property=Version"}, std::nullopt, PROBE_TIMEOUT);
        return result.exit_code == 0 && result.stdout_text.rfind("Version=", 0) == 0;
    } catch (const RuntimeFailure&) {
        return false;
    }
}

namespace {

// Raises a RuntimeFailure on a non-zero exit, so the steps of install and remove stop at the first
// one that fails.
void systemctl_call(const std::string& systemctl, std::vector<std::string> arguments) {
    std::vector<std::string> argv = {systemctl, "--user"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const ProcessResult result = run_platform(argv);
    if (result.exit_code != 0)
        throw RuntimeFailure(fmt::format("systemctl --user {} failed: {}", join(arguments, " "), failure_text(result)));
}

// systemd takes the program's path as it is (no $ expansion) and refuses one with a quote,
// a backslash or a control character; such a path goes to /bin/sh as an argument instead.
bool safe_program_path(std::string_view path) {
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || c == '\\' || c == '"' || c == '\'') return false;
    }
    return is_valid_utf8(path);
}

std::string service_text(const ScheduledEntry& entry) {
    std::vector<std::string> words;
    const std::string& program = entry.command.front();
    if (safe_program_path(program)) {
        // Only % needs doubling here: safe_program_path has ruled out quotes and backslashes, and
        // a $ in the program's path is not expanded. /opt/a%b is written as "/opt/a%%b".
        words.push_back("\"" + replace_all(program, "%", "%%") + "\"");
    } else {
        // The shell gets the program as $0 and the later words as "$@", so neither is parsed as
        // shell text. systemd_quote doubles the $ signs, which leaves their expansion to the
        // shell. exec replaces the shell, so the main process and its exit status are the
        // program's own.
        words = {"\"/bin/sh\"", "\"-c\"", systemd_quote("exec \"$0\" \"$@\""), systemd_quote(program)};
    }
    for (std::size_t i = 1; i < entry.command.size(); ++i) words.push_back(systemd_quote(entry.command[i]));
    std::string text = "# Written by Ravlo for one of its scheduled tasks; Ravlo changes and removes it.\n";
    text += "[Unit]\n";
    text += "Description=Ravlo task " + unit_text(entry.task_name) + "\n\n";
    text += "[Service]\n";
    text += "Type=simple\n";
    if (!entry.working_directory.empty()) text += "WorkingDirectory=" + unit_text(entry.working_directory) + "\n";
    text += "ExecStart=" + join(words, " ") + "\n";
    // With a limit of 0 the line is left out, and systemd then sets no limit on the run time.
    if (entry.time_limit.count() > 0) text += fmt::format("RuntimeMaxSec={}\n", entry.time_limit.count());
    return text;
}

std::string timer_text(const ScheduledEntry& entry) {
    std::string text = "# Written by Ravlo for one of its scheduled tasks; Ravlo changes and removes it.\n";
    text += "[Unit]\n";
    text += "Description=Daily start of the Ravlo task " + unit_text(entry.task_name) + "\n\n";
    text += "[Timer]\n";
    // Hour 1 and minute 5 give *-*-* 01:05:00, that is every day at that local time.
    text += fmt::format("OnCalendar=*-*-* {:02}:{:02}:00\n", entry.hour, entry.minute);
    // systemd may otherwise delay a timer by up to a minute to group wake-ups.
    text += "AccuracySec=1s\n";
    text += std::string("Persistent=") + (entry.start_when_available ? "true" : "false") + "\n";
    text += "Unit=" + unit_name(entry.id, ".service") + "\n\n";
    text += "[Install]\n";
    text += "WantedBy=timers.target\n";
    return text;
}

}  // namespace

std::vector<std::string> SystemdUserScheduler::entry_ids(std::string_view prefix) {
    // The set merges the two files of an entry into one id and sorts the ids. An entry with only
    // one of its files left is still listed, so a caller can find and remove it, and a disabled
    // entry is listed because its files stay.
    std::set<std::string> ids;
    std::error_code error;
    if (!fs::is_directory(unit_folder_, error)) return {};
    for (const auto& item : fs::directory_iterator(unit_folder_, error)) {
        const std::string name = item.path().filename().string();
        for (const std::string_view suffix : {std::string_view(".service"), std::string_view(".timer")}) {
            // The strict size comparison keeps a file named just ".service" or ".timer" from
            // yielding an empty id.
            if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
                name.compare(0, prefix.size(), prefix) == 0)
                ids.insert(name.substr(0, name.size() - suffix.size()));
        }
    }
    return {ids.begin(), ids.end()};
}

void SystemdUserScheduler::install(const ScheduledEntry& entry) {
    check_entry(entry);
    // WorkingDirectory= takes the rest of the line as the path: no quotes, no escapes.
    if (!entry.working_directory.empty() &&
        (entry.working_directory.front() != '/' || entry.working_directory.back() == '\\' ||
         trim(entry.working_directory) != entry.working_directory || !is_valid_utf8(entry.working_directory) ||
         std::any_of(entry.working_directory.begin(), entry.working_directory.end(), [](char c) {
             return static_cast<unsigned char>(c) < 0x20 || c == '\x7f';
         })))
        throw InputError("The working folder " + entry.working_directory + " cannot be written into a systemd unit.");
    // Everything that can be refused has been refused by now; from here on files and the manager's
    // state change.
    create_directories_durable(unit_folder_);
    const std::string timer = unit_name(entry.id, ".timer");
    bool changed = write_if_changed(unit_folder_ / unit_name(entry.id, ".service"), service_text(entry));
    // The call stands on the left of || so that it runs even when the service file has already
    // changed; the other way round the timer file would be skipped.
    changed = write_if_changed(unit_folder_ / timer, timer_text(entry)) || changed;
    // The manager works from its loaded copy of the units, so the reload has to come before the
    // timer is enabled or restarted.
    if (changed) systemctl_call(systemctl_, {"daemon-reload"});
    if (entry.enabled) {
        // enable brings the timer back whenever the user manager starts again, and --now also
        // starts it at once.
        systemctl_call(systemctl_, {"enable", "--now", timer});
        // A timer that was running keeps its old time until it starts again.
        if (changed) systemctl_call(systemctl_, {"restart", timer});
    } else {
        // Stops the timer only; a run that is going on finishes.
        systemctl_call(systemctl_, {"disable", "--now", timer});
    }
}

void SystemdUserScheduler::remove(std::string_view id) {
    const fs::path service = unit_folder_ / unit_name(id, ".service");
    const fs::path timer = unit_folder_ / unit_name(id, ".timer");
    if (!path_exists(service) && !path_exists(timer)) return;
    // The timer is disabled while its file still exists, because systemctl needs the unit to find
    // its links. If this fails, both files remain and the removal can be tried again. With only a
    // service file left there is nothing to disable.
    if (path_exists(timer)) systemctl_call(systemctl_, {"disable", "--now", unit_name(id, ".timer")});
    std::error_code error;
    fs::remove(timer, error);
    if (error) throw RuntimeFailure(fmt::format("{} could not be removed: {}", timer.string(), error.message()));
    fs::remove(service, error);
    if (error) throw RuntimeFailure(fmt::format("{} could not be removed: {}", service.string(), error.message()));
    // Makes the manager forget the units whose files are now gone.
    systemctl_call(systemctl_, {"daemon-reload"});
}

ScheduledRun SystemdUserScheduler::last_run(std::string_view id) {
    const ProcessResult result =
        run_platform({systemctl_, "--user", "--no-pager", "show", "--timestamp=unix",
                      "--property=ActiveState,ExecMainStartTimestamp,ExecMainCode,ExecMainStatus",
                      unit_name(id, ".service")});
    if (result.exit_code != 0)
        throw RuntimeFailure("systemctl --user show failed: " + failure_text(result));
    std::string state, started, code, status;
    // Values are matched by key, so the order in which systemctl prints the properties does not
    // matter. A property that is absent stays empty and is treated as unknown below.
    for (const std::string& line : split_lines(result.stdout_text)) {
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = line.substr(0, equals);
        const std::string value = trim(line.substr(equals + 1));
        if (key == "ActiveState") state = value;
        if (key == "ExecMainStartTimestamp") started = value;
        if (key == "ExecMainCode") code = value;
        if (key == "ExecMainStatus") status = value;
    }
    ScheduledRun run;
    run.running = state == "active" || state == "activating" || state == "deactivating" || state == "reloading";
    // With --timestamp=unix a start is printed as @1700000000. A service that never ran has no
    // such value, so started stays absent.
    if (started.size() > 1 && started.front() == '@') {
        if (const auto seconds = decimal(started.substr(1)); seconds && *seconds > 0)
            run.started = static_cast<std::time_t>(*seconds);
    }
    // While the service runs there is no final status yet, so exit_status stays absent.
    if (run.started && !run.running) {
        const auto main_code = decimal(code);
        const auto main_status = decimal(status);
        if (main_code && main_status) {
            // The code is the SIGCHLD reason: 1 for a normal exit, 2 for killed and 3 for killed
            // with a core dump. For the last two the status is the signal number, reported as a
            // shell would: signal 9 gives 137.
            if (*main_code == 1) run.exit_status = static_cast<int>(*main_status);  // exited
            if (*main_code == 2 || *main_code == 3) run.exit_status = 128 + static_cast<int>(*main_status);  // signal
        }
    }
    return run;
}

// ---------------------------------------------------------------------------------------
// crontab

CrontabScheduler::CrontabScheduler(fs::path run_folder, std::string crontab)
    : run_folder_(std::move(run_folder)), crontab_(std::move(crontab)) {}

// Builds a small shell program in one line: note the start time, run the command, then store
// "start status" in .result. That file is written under a temporary name and moved into place, so
// last_run does not meet a half-written one. The checks come first, which lets install rely on
// this call to refuse a bad entry.
std::string CrontabScheduler::line(const ScheduledEntry& entry) const {
    check_entry(entry);
    const std::string base = (run_folder_ / entry.id).string();
    if (has_line_break(base)) throw InputError("The data folder holds a line break, which a crontab line cannot carry.");
    std::vector<std::string> words;
    // timeout stands before the program and so covers the command but not the bookkeeping around
    // it. GNU timeout exits with 124 when the limit is reached, and that is then the recorded
    // status.
    if (entry.time_limit.count() > 0) words.push_back(fmt::format("timeout {}", entry.time_limit.count()));
    for (const std::string& value : entry.command) words.push_back(crontab_quote(value));
    // The single > empties the file at each start, so .out holds the output of the latest run
    // only.
    std::string run = join(words, " ") + " >" + crontab_quote(base + ".out") + " 2>&1";
    // If the folder cannot be entered the command is not started, and the status of cd is the one
    // recorded.
    if (!entry.working_directory.empty()) run = "cd " + crontab_quote(entry.working_directory) + " && " + run;
    // cron hands the shell everything after the five time fields, a % turned into a line
    // break unless written \%.
    std::string body = "s=$(date +\\%s); " + run + "; r=$?; echo \"$s $r\" >" + crontab_quote(base + ".result.tmp") +
                       " && mv -f " + crontab_quote(base + ".result.tmp") + " " + crontab_quote(base + ".result");
    // Descriptor 9 holds the lock for as long as the braces run. When another run has it, exit 0
    // leaves the shell before anything is written, so the .result of the earlier run stays. >>
    // creates the lock file when needed.
    if (entry.single_instance) {
        body = "{ flock -n 9 || exit 0; " + body + "; } 9>>" + crontab_quote(base + ".lock");
    } else {
        body = "{ " + body + "; }";
    }
    // A leading # makes cron skip a disabled entry, while the marker at the end still lets it be
    // found, replaced or removed. Minute comes before hour: 01:05 starts the line with "5 1 * *
    // *".
    return fmt::format("{}{} {} * * * {}{}{}", entry.enabled ? "" : "#", entry.minute, entry.hour, body, CRONTAB_MARKER,
                       entry.id);
}

namespace {

// The id of a marked line, or "".
std::string marked_id(std::string_view line) {
    // The last marker counts, because the command before it may contain the same text. A line
    // ending in " # ravlo-task nightly-1" gives nightly-1; when other characters follow the
    // marker, the line counts as unmarked and is kept.
    const auto at = line.rfind(CRONTAB_MARKER);
    if (at == std::string_view::npos) return {};
    const std::string id = trim(line.substr(at + std::string_view(CRONTAB_MARKER).size()));
    if (id.empty() || id.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") != std::string::npos) return {};
    return id;
}

}  // namespace

std::string CrontabScheduler::read_crontab() const {
    const ProcessResult result = run_platform({crontab_, "-l"});
    if (result.exit_code == 0) return result.stdout_text;
    // Only "no crontab for <user>" means empty: on any other failure the user's own lines
    // are unknown and must not be replaced.
    if (result.stderr_text.find("no crontab for") != std::string::npos) return {};
    throw RuntimeFailure("crontab -l failed: " + failure_text(result));
}

// "crontab -" replaces the user's whole table with its input, so the text has to hold every line
// that is to survive, not just the new one.
void CrontabScheduler::write_crontab(const std::string& text) const {
    const ProcessResult result = run_platform({crontab_, "-"}, text);
    if (result.exit_code != 0) throw RuntimeFailure("crontab - failed: " + failure_text(result));
}

std::vector<std::string> CrontabScheduler::entry_ids(std::string_view prefix) {
    // Disabled entries are included, since their marker is still there. An id that stands on
    // several lines is listed once, in the order of the crontab.
    std::vector<std::string> ids;
    for (const std::string& text : split_lines(read_crontab())) {
        const std::string id = marked_id(text);
        if (!id.empty() && id.compare(0, prefix.size(), prefix) == 0 &&
            std::find(ids.begin(), ids.end(), id) == ids.end())
            ids.push_back(id);
    }
    return ids;
}

namespace {

// The crontab without the entry's lines, and with the new line (if any) at the end.
std::string crontab_with(const std::string& current, std::string_view id, const std::string* new_line) {
    std::string out;
    for (const std::string& text : split_lines(current)) {
        // Drops each line with this id, so duplicates left from before collapse into the one new
        // line.
        if (marked_id(text) == id) continue;
        out += text;
        // Each line gets its own line break, the last one too, since cron needs a line break to
        // accept the final entry.
        out.push_back('\n');
    }
    if (new_line) {
        out += *new_line;
        out.push_back('\n');
    }
    return out;
}

}  // namespace

void CrontabScheduler::install(const ScheduledEntry& entry) {
    // Runs before the folder and the crontab are touched, so a refused entry leaves both as they
    // were.
    const std::string new_line = line(entry);
    // The folder must exist before cron can start the line, because the line's redirections write
    // into it.
    create_directories_durable(run_folder_);
    const std::string current = read_crontab();
    const std::string wanted = crontab_with(current, entry.id, &new_line);
    // The crontab is left alone when the same line already stands at its end and nothing else
    // differs.
    if (wanted != current) write_crontab(wanted);
}

void CrontabScheduler::remove(std::string_view id) {
    const std::string current = read_crontab();
    const std::string wanted = crontab_with(current, id, nullptr);
    // The line goes first: if the crontab cannot be written, the exception leaves the run files in
    // place. They are cleaned up even when no line was found.
    if (wanted != current) write_crontab(wanted);
    std::error_code ignored;
    for (const char* suffix : {".result", ".result.tmp", ".out", ".lock"})
        fs::remove(run_folder_ / (std::string(id) + suffix), ignored);
}

ScheduledRun CrontabScheduler::last_run(std::string_view id) {
    ScheduledRun run;
    const fs::path result = run_folder_ / (std::string(id) + ".result");
    // .result appears only after a command has ended, so an entry that has never finished a run
    // gives an empty ScheduledRun.
    if (!is_file_following_links(result)) return run;
    const std::vector<std::string> words = split_words(read_file(result));
    // Expects two words such as "1700000000 0", the start in seconds since the epoch and the
    // shell's exit status. Anything else is treated as no known run.
    if (words.size() != 2) return run;
    const auto started = decimal(words[0]);
    const auto status = decimal(words[1]);
    // A shell status fits in one byte, so a larger number means the file was not written by the
    // crontab line.
    if (!started || !status || *status > 255) return run;
    run.started = static_cast<std::time_t>(*started);
    run.exit_status = static_cast<int>(*status);
    return run;
}

// ---------------------------------------------------------------------------------------

std::shared_ptr<PlatformScheduler> choose_platform_scheduler(const fs::path& run_folder) {
    // A scheduler named here is taken without probing whether it works. An unknown or empty value
    // falls through to the detection below.
    const std::string chosen = trim(environment_value("RAVLO_TASK_SCHEDULER").value_or(""));
    if (chosen == "systemd") return std::make_shared<SystemdUserScheduler>();
    if (chosen == "crontab") return std::make_shared<CrontabScheduler>(run_folder);
    if (chosen == "none") return std::make_shared<NoPlatformScheduler>();
    // systemd is asked before crontab is looked for, so a computer with both uses the timers.
    if (SystemdUserScheduler::manager_answers()) return std::make_shared<SystemdUserScheduler>();
    if (find_program("crontab")) return std::make_shared<CrontabScheduler>(run_folder);
    return std::make_shared<NoPlatformScheduler>();
}

}  // namespace ravlo
