// The platform schedulers against fake systemctl and crontab programs: the unit files and
// crontab lines they write, the calls they make for each change, the last run they read,
// and the command a crontab line really runs through /bin/sh.
#include "support/platform/platform_scheduler.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>

#include "support/files.h"
#include "fixtures/checks.h"
#include "fixtures/env_guard.h"
#include "fixtures/fake_scheduler.h"
#include "fixtures/temp_dir.h"
#include "support/platform/windows_command_line.h"
#include "support/process.h"
#include "support/text.h"

namespace ravlo {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A folder name with everything a shell, cron, systemd or a Windows command line treats
// specially: blanks, both quotes, %, $, backslashes (one before %, one before a quote),
// a glob and non-ASCII letters.
const std::string AWKWARD = "Data 'O\xE2\x80\x99" "Brien' \"Q\" 100% a\\%b x\\\"y $HOME *?; M\xC3\xBCller";

// The tests take this entry and change single fields of their own copy. It starts disabled, which
// in a crontab means a commented-out line, so a test that needs the processor to run must set
// enabled first.
ScheduledEntry nightly_entry(const std::string& program = "/opt/ravlo/ravlo-processor") {
    ScheduledEntry entry;
    // The part up to and including the second dash names the installation, and entry_ids selects
    // by that prefix; the rest names the task.
    entry.id = "ravlo-0123456789ab-nightly-1a2b3c4d";
    entry.task_name = "Ravlo Nightly Processor";
    entry.command = {program, "--database", "/srv/ravlo data/ravlo.db"};
    entry.working_directory = fs::path(program).parent_path().string();
    entry.hour = 1;
    entry.minute = 0;
    entry.enabled = false;
    entry.start_when_available = true;
    entry.single_instance = true;
    entry.time_limit = std::chrono::hours(8);
    return entry;
}

// ---------------------------------------------------------------------------------------
// Quoting

TEST(WindowsCommandLine, QuotedArgumentsSplitBackUnchanged) {
    // On Windows, backslashes before a quote are read specially. Arguments that end in backslashes
    // are therefore the hard ones: unless doubled, the last would escape the closing quote and the
    // argument would run on.
    for (const std::string& argument :
         {std::string("C:\\Ravlo Data\\ravlo.db"), std::string("plain"), std::string(""), std::string("ends\\"),
          std::string("two\\\\"), std::string("q\"uote"), std::string("\\\"both\\\\\""), AWKWARD}) {
        SCOPED_TRACE(argument);
        // The neighbours show that the quoted argument neither swallows the next one nor breaks
        // early. The double blank must not produce an empty argument.
        const std::string text = "--database " + quote_windows_argument(argument) + "  --dry-run";
        EXPECT_EQ(split_windows_arguments(text), (std::vector<std::string>{"--database", argument, "--dry-run"}));
    }
    // The form a Windows path takes is simply quoted.
    EXPECT_EQ(quote_windows_argument("C:\\Users\\Ann\\AppData\\Local\\Ravlo\\ravlo.db"),
              "\"C:\\Users\\Ann\\AppData\\Local\\Ravlo\\ravlo.db\"");
    // Three backslashes and a quote give one backslash and a literal quote. A closing quote does
    // not end the word, so "c d"e becomes c de; a backslash before x stays as it is, and an empty
    // pair of quotes is an empty argument.
    EXPECT_EQ(split_windows_arguments(R"(a\\\"b "c d"e \x "")"),
              (std::vector<std::string>{"a\\\"b", "c de", "\\x", ""}));
}

TEST(SystemdQuote, EscapesWhatAnExecStartLineWouldReadOtherwise) {
    // systemd expands % and $ even inside quotes, so both are doubled. Valid UTF-8 passes
    // unchanged, but a byte that is not part of it is written as a hex escape.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/opt/ravlo/ravlo-processor", R"("/opt/ravlo/ravlo-processor")"},
        {"a b", R"("a b")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"back\\slash", R"("back\\slash")"},
        {"100%", R"("100%%")"},
        {"$HOME ${X}", R"("$$HOME $${X}")"},
        {"tab\tline", R"("tab\x09line")"},
        {"M\xC3\xBCller \xE2\x9C\x93", "\"M\xC3\xBCller \xE2\x9C\x93\""},
        {"bad \xFF byte", R"("bad \xff byte")"},
    };
    for (const auto& [argument, quoted] : cases) EXPECT_EQ(systemd_quote(argument), quoted) << argument;
}

// ---------------------------------------------------------------------------------------
// The crontab line, run for real

class CrontabLine : public ::testing::Test {
protected:
    // Tests steer the script through files in its own folder: hold makes it sleep for two seconds,
    // and exit-status contains the number to exit with, taken as 0 when the file is absent.
    void SetUp() override {
        // The fake processor lives in the awkward folder and records its arguments (NUL
        // separated), its working folder and its start, then exits with the status asked.
        program_ = folder_.write(AWKWARD + "/bin/fake processor", R"(#!/bin/sh
d=$(dirname "$0")
printf '%s\0' "$@" > "$d/arguments"
pwd > "$d/working-folder"
[ -f "$d/hold" ] && sleep 2
exit $(cat "$d/exit-status" 2>/dev/null || echo 0)
)");
        fs::permissions(program_, fs::perms::owner_all);
        database_ = (folder_ / AWKWARD / "data" / "ravlo.db").string();
        entry_ = nightly_entry(program_.string());
        entry_.command = {program_.string(), "--database", database_};
        entry_.enabled = true;
    }

    // Runs the command cron would hand to /bin/sh, with cron's small environment.
    ProcessResult run_line(const std::string& line) const {
        ProcessRequest request;
        request.argv = {"/bin/sh", "-c", test::cron_command_of(line)};
        request.environment = {{"PATH", "/usr/bin:/bin"}, {"SHELL", "/bin/sh"}};
        // The script pauses for two seconds at most, so only a command that hangs should reach
        // this limit.
        request.timeout = std::chrono::seconds(20);
        return run_process(request);
    }

    std::vector<std::string> recorded_arguments() const {
        const std::string text = test::slurp(program_.parent_path() / "arguments");
        std::vector<std::string> arguments;
        std::size_t start = 0;
        // An argument cannot contain NUL, so blanks and quotes inside it survive the split. The
        // loop relies on printf writing a NUL after the last argument too: it brings start to the
        // size of the text and ends the loop without an extra empty entry.
        while (start < text.size()) {
            const std::size_t end = text.find('\0', start);
            arguments.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return arguments;
    }

    // GoogleTest builds a new fixture for each test, so no lock, record or status file carries
    // over from one test to the next.
    test::TempDir folder_;
    fs::path program_;
    std::string database_;
    ScheduledEntry entry_;
};

TEST_F(CrontabLine, RunsTheProcessorWithTheExactDatabasePathAndRecordsTheResult) {
    const CrontabScheduler cron(folder_ / AWKWARD / "runs");
    // The line is used here without install, so the test makes the run folder itself.
    fs::create_directories(cron.run_folder());
    const std::string line = cron.line(entry_);
    // Cron puts the minute first, so 0 1 means 01:00.
    EXPECT_THAT(line, ::testing::StartsWith("0 1 * * * "));
    // To the shell this ending is a comment; it marks the line as belonging to the entry with that
    // id.
    EXPECT_THAT(line, ::testing::EndsWith(" # ravlo-task " + entry_.id));

    // Taken before the run, so that the recorded start can be bounded from both sides. Times are
    // whole seconds, hence the comparisons allow equality.
    const std::time_t before = std::time(nullptr);
    const ProcessResult result = run_line(line);
    ASSERT_EQ(result.exit_code, 0) << result.stderr_text;
    EXPECT_EQ(recorded_arguments(), (std::vector<std::string>{"--database", database_}));
    EXPECT_EQ(trim(test::slurp(program_.parent_path() / "working-folder")), program_.parent_path().string());

    // A second scheduler on the same folder reads the result, which proves that the record is on
    // disk and not in the object that made the line.
    CrontabScheduler reader(cron.run_folder());
    ScheduledRun run = reader.last_run(entry_.id);
    ASSERT_TRUE(run.started.has_value());
    EXPECT_GE(*run.started, before);
    EXPECT_LE(*run.started, std::time(nullptr));
    EXPECT_EQ(run.exit_status, 0);

    test::TempDir scratch;
    const fs::path status_file = program_.parent_path() / "exit-status";
    std::FILE* file = std::fopen(status_file.c_str(), "w");
    std::fputs("3\n", file);
    std::fclose(file);
    // The line itself exits with 0 although the processor exits with 3. The processor's own status
    // is found through last_run, where it replaces the 0 of the run before.
    ASSERT_EQ(run_line(line).exit_code, 0);
    EXPECT_EQ(reader.last_run(entry_.id).exit_status, 3);
}

TEST_F(CrontabLine, AStartWhileARunGoesOnIsIgnored) {
    const CrontabScheduler cron(folder_ / "runs");
    fs::create_directories(cron.run_folder());
    const std::string line = cron.line(entry_);
    // A run in progress holds the entry's lock.
    const fs::path lock = cron.run_folder() / (entry_.id + ".lock");
    // flock belongs to the open file, so an inherited descriptor would share the lock and could
    // keep it held after the close below. O_CLOEXEC keeps it out of the shell that is started.
    const int fd = ::open(lock.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    const ProcessResult result = run_line(line);
    ::close(fd);
    // A start that finds the lock taken ends with 0 and records nothing, so an overlap does not
    // look like a failed run.
    EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
    EXPECT_FALSE(fs::exists(program_.parent_path() / "arguments")) << "the second start ran the processor";
    EXPECT_FALSE(CrontabScheduler(cron.run_folder()).last_run(entry_.id).started.has_value());

    // Without the lock the same line runs.
    ASSERT_EQ(run_line(line).exit_code, 0);
    // The two arguments are --database and its path; their presence shows that the script ran this
    // time.
    EXPECT_EQ(recorded_arguments().size(), 2u);
}

TEST_F(CrontabLine, TimeLimitAndDisabledForm) {
    const CrontabScheduler cron(folder_ / "runs");
    // With hold present the script sleeps for two seconds, so a limit of one second strikes first.
    entry_.time_limit = std::chrono::seconds(1);
    std::FILE* file = std::fopen((program_.parent_path() / "hold").c_str(), "w");
    std::fclose(file);
    fs::create_directories(cron.run_folder());
    ASSERT_EQ(run_line(cron.line(entry_)).exit_code, 0);
    // 124 is the status the timeout command returns when it had to stop its program.
    EXPECT_EQ(CrontabScheduler(cron.run_folder()).last_run(entry_.id).exit_status, 124) << "stopped at the limit";

    entry_.enabled = false;
    // A disabled entry stays in the crontab as a comment: cron passes over it, but its id can
    // still be found.
    EXPECT_THAT(cron.line(entry_), ::testing::StartsWith("#0 1 * * * "));
}

// ---------------------------------------------------------------------------------------
// crontab changes

TEST(CrontabScheduler, InstallsChangesAndRemovesOnlyItsOwnLines) {
    test::FakeSchedulerPrograms fake;
    // A comment, a setting and a job of the user's own. They must survive each change byte for
    // byte, which is why the complete crontab text is compared.
    const std::string foreign = "# the user's own\nMAILTO=ann\n15 3 * * 1 /usr/bin/backup --all\n";
    fake.set_crontab(foreign);
    CrontabScheduler cron(fake.run_folder());
    ScheduledEntry entry = nightly_entry();

    cron.install(entry);
    EXPECT_EQ(fake.crontab(), foreign + cron.line(entry) + "\n");
    EXPECT_THAT(cron.line(entry), ::testing::StartsWith("#0 1 * * *")) << "registered disabled";

    // Another installation's entry beside it.
    ScheduledEntry other = nightly_entry();
    other.id = "ravlo-ffffffffffff-nightly-1a2b3c4d";
    cron.install(other);
    EXPECT_EQ(cron.entry_ids("ravlo-0123456789ab-"), std::vector<std::string>{entry.id});

    entry.enabled = true;
    entry.hour = 4;
    entry.minute = 20;
    cron.install(entry);
    EXPECT_THAT(fake.crontab(), HasSubstr("\n20 4 * * * "));
    // Three foreign lines and two entries make five. A second install of the same id replaces its
    // line, where appending would make six.
    EXPECT_EQ(split_lines(fake.crontab()).size(), 5u) << "one line per entry";

    fake.clear_calls();
    cron.install(entry);
    // The one call is the read that finds the line already in place; a write would appear as a
    // second call.
    EXPECT_EQ(fake.crontab_calls(), std::vector<std::string>{"-l"}) << "nothing changed, nothing written";

    cron.remove(entry.id);
    EXPECT_EQ(fake.crontab(), foreign + cron.line(other) + "\n");
    cron.remove(entry.id);  // absent: no error
    EXPECT_TRUE(cron.entry_ids("ravlo-0123456789ab-").empty());
}

TEST(CrontabScheduler, UnknownCrontabIsNeverReplaced) {
    test::FakeSchedulerPrograms fake;
    CrontabScheduler cron(fake.run_folder());
    // No crontab yet: the entry starts one.
    cron.install(nightly_entry());
    EXPECT_EQ(split_lines(fake.crontab()).size(), 1u);

    fake.set_crontab("15 3 * * 1 /usr/bin/backup\n");
    fake.clear_calls();
    // A crontab that cannot be read is not the same as none. Taking the failure for an empty
    // crontab would write back the new entry alone and lose the user's lines.
    fake.fail_crontab_list("crontab: cannot open /var/spool/cron/crontabs: Permission denied");
    EXPECT_EQ(test::error_of([&] { cron.install(nightly_entry()); }),
              "crontab -l failed: crontab: cannot open /var/spool/cron/crontabs: Permission denied");
    EXPECT_EQ(fake.crontab(), "15 3 * * 1 /usr/bin/backup\n");
    // New text goes in through "crontab -", so the absence of "-" shows that no write was even
    // tried.
    EXPECT_THAT(fake.crontab_calls(), ::testing::Not(::testing::Contains("-")));

    fake.fail_crontab_list("");
    fake.fail_crontab_write("crontab: installing new crontab failed");
    EXPECT_THAT(test::error_of([&] { cron.install(nightly_entry()); }), HasSubstr("installing new crontab failed"));
}

TEST(PlatformSchedulers, RefuseValuesTheyCannotCarry) {
    test::FakeSchedulerPrograms fake;
    CrontabScheduler cron(fake.run_folder());
    SystemdUserScheduler systemd(fake.unit_folder());
    // Each case spoils one field of a good entry, so the refusal can come only from that field. A
    // line break matters because both formats are read line by line and the rest would become a
    // line of its own.
    const std::vector<std::pair<std::function<void(ScheduledEntry&)>, std::string>> cases = {
        {[](ScheduledEntry& e) { e.command[2] = "/srv/two\nlines.db"; }, "line break"},
        {[](ScheduledEntry& e) { e.working_directory = "/srv/a\rb"; }, "line break"},
        {[](ScheduledEntry& e) { e.command[0] = "ravlo-processor"; }, "full path"},
        {[](ScheduledEntry& e) { e.id = "Ravlo Task"; }, "id"},
        {[](ScheduledEntry& e) { e.hour = 24; }, "00:00 and 23:59"},
    };
    for (const auto& [change, text] : cases) {
        ScheduledEntry entry = nightly_entry();
        change(entry);
        EXPECT_THROW(cron.install(entry), InputError);
        EXPECT_THROW(systemd.install(entry), InputError);
        EXPECT_THAT(test::error_of([&] { cron.install(entry); }), HasSubstr(text));
    }
    // The refusal comes before any effect: no crontab text, no unit folder and no systemctl call.
    EXPECT_EQ(fake.crontab(), "");
    EXPECT_FALSE(fs::exists(fake.unit_folder()));
    EXPECT_TRUE(fake.systemctl_calls().empty());
}

// ---------------------------------------------------------------------------------------
// systemd user timers

TEST(SystemdUserScheduler, WritesTheUnitsAndSwitchesTheTimer) {
    test::FakeSchedulerPrograms fake;
    SystemdUserScheduler systemd(fake.unit_folder());
    ScheduledEntry entry = nightly_entry("/opt/ravlo data/ravlo-processor");
    const std::string timer = entry.id + ".timer";

    systemd.install(entry);
    const std::string service = test::slurp(fake.unit_folder() / (entry.id + ".service"));
    const std::string timer_unit = test::slurp(fake.unit_folder() / timer);
    EXPECT_THAT(service, HasSubstr("Description=Ravlo task Ravlo Nightly Processor\n"));
    // WorkingDirectory takes the rest of the line as the path, so its blank needs no quotes,
    // unlike the arguments of ExecStart.
    EXPECT_THAT(service, HasSubstr("\nWorkingDirectory=/opt/ravlo data\n"));
    EXPECT_THAT(service, HasSubstr("\nExecStart=\"/opt/ravlo data/ravlo-processor\" \"--database\" \"/srv/ravlo data/ravlo.db\"\n"));
    // The limit of eight hours is 8 x 3600 = 28,800 seconds.
    EXPECT_THAT(service, HasSubstr("\nRuntimeMaxSec=28800\n"));
    EXPECT_THAT(timer_unit, HasSubstr("\nOnCalendar=*-*-* 01:00:00\n"));
    // start_when_available becomes Persistent, which makes systemd catch up on a run missed while
    // the computer was off.
    EXPECT_THAT(timer_unit, HasSubstr("\nPersistent=true\n"));
    EXPECT_THAT(timer_unit, HasSubstr("\nUnit=" + entry.id + ".service\n"));
    EXPECT_THAT(timer_unit, HasSubstr("\nWantedBy=timers.target\n"));
    // systemd takes up changed unit files at daemon-reload, so that call comes before the timer is
    // switched. A disabled entry still has its units written, with the timer off. ElementsAre
    // checks the order as well as the calls.
    EXPECT_THAT(fake.systemctl_changes(), ElementsAre("daemon-reload", "disable --now " + timer));
    EXPECT_FALSE(fake.timer_enabled(timer));

    fake.clear_calls();
    entry.enabled = true;
    systemd.install(entry);
    // Whether the entry is enabled is not part of the unit text, so switching it on needs no
    // reload.
    EXPECT_THAT(fake.systemctl_changes(), ElementsAre("enable --now " + timer)) << "the units did not change";
    EXPECT_TRUE(fake.timer_enabled(timer));

    fake.clear_calls();
    entry.hour = 4;
    entry.minute = 20;
    entry.start_when_available = false;
    systemd.install(entry);
    EXPECT_THAT(test::slurp(fake.unit_folder() / timer), HasSubstr("\nOnCalendar=*-*-* 04:20:00\n"));
    EXPECT_THAT(test::slurp(fake.unit_folder() / timer), HasSubstr("\nPersistent=false\n"));
    // enable --now does nothing to a timer that is already active, so a changed time is followed
    // by a restart. The reload comes first, or the restart would go by the old unit.
    EXPECT_THAT(fake.systemctl_changes(), ElementsAre("daemon-reload", "enable --now " + timer, "restart " + timer));

    EXPECT_EQ(systemd.entry_ids("ravlo-0123456789ab-"), std::vector<std::string>{entry.id});
    EXPECT_TRUE(systemd.entry_ids("ravlo-ffffffffffff-").empty());

    fake.clear_calls();
    systemd.remove(entry.id);
    // The order is the reverse of installing: the timer is stopped while systemd still knows its
    // unit, and the reload after the files are gone makes systemd forget it.
    EXPECT_THAT(fake.systemctl_changes(), ElementsAre("disable --now " + timer, "daemon-reload"));
    EXPECT_FALSE(fake.timer_enabled(timer));
    EXPECT_TRUE(fs::is_empty(fake.unit_folder()));
    fake.clear_calls();
    systemd.remove(entry.id);
    EXPECT_TRUE(fake.systemctl_calls().empty()) << "an absent entry needs no call";
}

TEST(SystemdUserScheduler, AFailedCallCarriesSystemctlsText) {
    test::FakeSchedulerPrograms fake;
    SystemdUserScheduler systemd(fake.unit_folder());
    fake.fail_systemctl("enable", "Failed to enable unit: Access denied");
    ScheduledEntry entry = nightly_entry();
    entry.enabled = true;
    EXPECT_EQ(test::error_of([&] { systemd.install(entry); }),
              "systemctl --user enable --now " + entry.id + ".timer failed: Failed to enable unit: Access denied");
}

TEST(SystemdUserScheduler, LastRunComesFromTheService) {
    test::FakeSchedulerPrograms fake;
    SystemdUserScheduler systemd(fake.unit_folder());
    const std::string unit = "ravlo-0123456789ab-nightly-1a2b3c4d.service";
    struct Case {
        const char* label;
        std::string show;
        ScheduledRun run;
    };
    // ExecMainCode tells how the process ended. With 1 it exited, and the status is its own; with
    // 2 a signal killed it, and signal 15 is reported as 128 + 15 = 143, as a shell does; with 0
    // it has not ended, so there is no exit status yet.
    const std::vector<Case> cases = {
        {"never ran", "", ScheduledRun{}},
        {"exited 0", "ActiveState=inactive\nExecMainStartTimestamp=@1766710800\nExecMainCode=1\nExecMainStatus=0\n",
         ScheduledRun{1766710800, 0, false}},
        {"exited 1", "ActiveState=failed\nExecMainStartTimestamp=@1766710800\nExecMainCode=1\nExecMainStatus=1\n",
         ScheduledRun{1766710800, 1, false}},
        {"stopped at its limit", "ActiveState=failed\nExecMainStartTimestamp=@1766710800\nExecMainCode=2\nExecMainStatus=15\n",
         ScheduledRun{1766710800, 143, false}},
        {"running", "ActiveState=active\nExecMainStartTimestamp=@1766710800\nExecMainCode=0\nExecMainStatus=0\n",
         ScheduledRun{1766710800, std::nullopt, true}},
        {"not a time", "ActiveState=inactive\nExecMainStartTimestamp=Sat 2026-12-26 01:00:00 UTC\nExecMainCode=1\n",
         ScheduledRun{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fake.answer_show(unit, c.show);
        // A start time that is not @ and a number of seconds gives the same empty run as a service
        // that never ran, even though ExecMainCode is present.
        EXPECT_EQ(systemd.last_run("ravlo-0123456789ab-nightly-1a2b3c4d"), c.run);
    }
    // This option makes systemctl print times as @ and seconds, the form used in the cases, free
    // of locale and time zone.
    EXPECT_THAT(fake.systemctl_calls().back(), HasSubstr("show --timestamp=unix"));
}

// The written units are valid for systemd itself, awkward paths included.
TEST(SystemdUserScheduler, UnitsPassSystemdAnalyzeVerify) {
    const auto analyze = find_program("systemd-analyze");
    if (!analyze) GTEST_SKIP() << "systemd-analyze is not installed";
    test::TempDir folder;
    const fs::path program = folder.write(AWKWARD + "/ravlo-processor", "#!/bin/sh\nexit 0\n");
    fs::permissions(program, fs::perms::owner_all);
    SystemdUserScheduler systemd(folder / "units", "/bin/true");  // systemctl calls succeed and do nothing
    ScheduledEntry entry = nightly_entry(program.string());
    entry.command[2] = (folder / AWKWARD / "ravlo.db").string();
    systemd.install(entry);
    ProcessRequest request;
    request.argv = {*analyze, "verify", "--man=no", (folder / "units" / (entry.id + ".service")).string(),
                    (folder / "units" / (entry.id + ".timer")).string()};
    request.timeout = std::chrono::seconds(60);
    const ProcessResult result = run_process(request);
    EXPECT_EQ(result.exit_code, 0) << result.stdout_text << result.stderr_text;
    // An exit status of 0 does not rule out warnings, so the error text is searched for the
    // entry's id. Complaints about other units of the computer do not count.
    EXPECT_EQ(result.stderr_text.find(entry.id), std::string::npos) << result.stderr_text;
}

// ---------------------------------------------------------------------------------------
// Choosing

TEST(ChoosePlatformScheduler, TakesTheSettingElseWhatAnswers) {
    // A value set on the computer running the tests would decide the choice, so the variable is
    // cleared before the first check.
    test::EnvGuard chosen("RAVLO_TASK_SCHEDULER");
    chosen.unset();
    {
        test::FakeSchedulerPrograms fake(true, true, false);
        // With both programs present systemd comes first. Once its manager is down the crontab is
        // chosen, so the choice depends on an answer and not only on what is installed.
        EXPECT_EQ(choose_platform_scheduler(fake.run_folder())->kind(), "systemd");
        fake.manager_down();
        EXPECT_EQ(choose_platform_scheduler(fake.run_folder())->kind(), "crontab");
        // The setting outranks what would answer: the crontab was chosen a moment ago, yet none is
        // returned.
        chosen.set("none");
        const auto none = choose_platform_scheduler(fake.run_folder());
        EXPECT_EQ(none->kind(), "none");
        EXPECT_EQ(none->unavailable_note(),
                  "No scheduler is available on this computer; the nightly run starts only with Run Now.");
        // The manager is still down from the step above, but the named scheduler is returned all
        // the same: an explicit setting is not replaced by one that answers.
        chosen.set("systemd");
        EXPECT_EQ(choose_platform_scheduler(fake.run_folder())->kind(), "systemd");
        chosen.unset();
    }
    test::FakeSchedulerPrograms neither(false, false, false);
    const auto none = choose_platform_scheduler(neither.run_folder());
    EXPECT_EQ(none->kind(), "none");
    // The note is filled in also when no setting was made and none is merely what remains.
    EXPECT_FALSE(none->unavailable_note().empty());
    test::FakeSchedulerPrograms cron_only(false, true, false);
    EXPECT_EQ(choose_platform_scheduler(cron_only.run_folder())->kind(), "crontab");
}

}  // namespace
}  // namespace ravlo
