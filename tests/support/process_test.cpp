/*
 * Runs real commands through run_process and start_detached_process and checks what comes back:
 * exit status or signal, captured streams, environment, time limits and start errors. Scripts go
 * through shell(), while program() passes an argument list straight on for cases that must not
 * start. Effects that outlast a call, such as a killed grandchild or a reaped detached child, are
 * polled with wait_until because they happen at no fixed moment.
 */
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/temp_dir.h"
#include "support/process.h"

namespace ravlo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

ProcessRequest shell(const std::string& script) {
    ProcessRequest request;
    request.argv = {"/bin/sh", "-c", script};
    request.timeout = 10s;
    return request;
}

ProcessRequest program(std::vector<std::string> argv) {
    ProcessRequest request;
    request.argv = std::move(argv);
    return request;
}

// A process that has ended (gone, or a zombie waiting for its parent).
bool has_ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The command name sits in parentheses and may itself hold spaces or ')', so the last ')' is
    // the reliable anchor. In "42 (sh) Z 1" it is at index 6 and the state letter at 8.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5000ms) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    // One last look, so a condition that came true during the final sleep still counts.
    return condition();
}

TEST(Process, ExitStatusAndBothStreams) {
    struct Case {
        const char* script;
        int exit_code;
        int signal;
        const char* out;
        const char* err;
    };
    const Case cases[] = {
        {"exit 0", 0, 0, "", ""},
        {"exit 3", 3, 0, "", ""},
        {"echo out; echo err >&2; exit 7", 7, 0, "out\n", "err\n"},
        {"printf 'no newline'", 0, 0, "no newline", ""},
        {"echo before; kill -TERM $$", -1, SIGTERM, "before\n", ""},
    };
    for (const auto& c : cases) {
        const ProcessResult result = run_process(shell(c.script));
        EXPECT_EQ(result.exit_code, c.exit_code) << c.script;
        EXPECT_EQ(result.signal, c.signal) << c.script;
        EXPECT_EQ(result.stdout_text, c.out) << c.script;
        EXPECT_EQ(result.stderr_text, c.err) << c.script;
        EXPECT_FALSE(result.timed_out) << c.script;
    }
}

TEST(Process, ArgumentsReachTheProgramUnchanged) {
    const std::vector<std::string> arguments = {
        "$(echo injected)", "`id`", "*", "a b", ";", "| cat", "'quoted'", "\"dq\"", "", "$HOME", "line\nbreak",
    };
    ProcessRequest request;
    // printf repeats its format for each argument left over, so every argument comes back in its
    // own brackets and an empty one shows as [].
    request.argv = {"printf", "[%s]\n"};  // found through PATH
    request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
    const ProcessResult result = run_process(request);
    std::string expected;
    for (const auto& argument : arguments) expected += "[" + argument + "]\n";
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.stdout_text, expected);
}

TEST(Process, EnvironmentIsInheritedOverriddenAndRemoved) {
    setenv("RAVLO_PROCESS_KEPT", "kept", 1);
    setenv("RAVLO_PROCESS_REMOVED", "should not be seen", 1);
    setenv("RAVLO_PROCESS_REPLACED", "old", 1);
    // ${NAME-unset} without a colon prints "unset" only if the variable is absent, so an empty
    // value left in place of a removal would show up.
    ProcessRequest request = shell(
        "printf '%s|%s|%s|%s' \"$RAVLO_PROCESS_KEPT\" \"${RAVLO_PROCESS_REMOVED-unset}\" "
        "\"$RAVLO_PROCESS_REPLACED\" \"$RAVLO_PROCESS_NEW\"");
    request.environment = {{"RAVLO_PROCESS_REPLACED", "new value"}, {"RAVLO_PROCESS_NEW", "a b;$(x)"}};
    request.unset_environment = {"RAVLO_PROCESS_REMOVED"};
    const ProcessResult result = run_process(request);
    EXPECT_EQ(result.stdout_text, "kept|unset|new value|a b;$(x)");
    EXPECT_STREQ(std::getenv("RAVLO_PROCESS_REPLACED"), "old");  // this process is untouched
    unsetenv("RAVLO_PROCESS_KEPT");
    unsetenv("RAVLO_PROCESS_REMOVED");
    unsetenv("RAVLO_PROCESS_REPLACED");

    ProcessRequest invalid = shell("true");
    invalid.environment = {{"BAD=NAME", "x"}};
    EXPECT_THROW(run_process(invalid), ProcessStartError);
}

TEST(Process, WorkingFolderAndStartFailures) {
    test::TempDir dir;
    ProcessRequest request;
    request.argv = {"pwd", "-P"};
    request.working_directory = dir.path().string();
    // pwd -P prints the path with links resolved, so the expected side has to be canonical too.
    EXPECT_EQ(run_process(request).stdout_text, std::filesystem::canonical(dir.path()).string() + "\n");

    request.working_directory = (dir / "missing").string();
    EXPECT_THROW(run_process(request), ProcessStartError);

    dir.write("not-a-program", "data");
    // In order: a name not on PATH, a missing path, an existing file that can't be executed, an
    // empty argument list, and an argument with a NUL inside. The explicit length 10 keeps the
    // bytes after the NUL, which a C string would lose.
    const ProcessRequest failures[] = {
        program({"ravlo-no-such-program-anywhere"}),
        program({(dir / "missing-program").string()}),
        program({(dir / "not-a-program").string()}),
        program({}),
        program({"printf", std::string("nul\0inside", 10)}),
    };
    for (const auto& failure : failures) EXPECT_THROW(run_process(failure), ProcessStartError);
}

TEST(Process, StandardInputIsFedWithoutDeadlock) {
    ProcessRequest request;
    request.argv = {"cat"};
    request.timeout = 10s;
    request.stdin_text = "hello\nworld";
    EXPECT_EQ(run_process(request).stdout_text, "hello\nworld");

    // Far more than a pipe holds, in both directions at once.
    std::string big(3 * 1024 * 1024, 'x');
    for (std::size_t i = 0; i < big.size(); i += 1000) big[i] = '\n';
    request.stdin_text = big;
    // cat stops reading once its output pipe is full, so writing all 3 MiB before reading any
    // output would leave both sides waiting for each other.
    const ProcessResult echoed = run_process(request);
    EXPECT_EQ(echoed.exit_code, 0);
    EXPECT_TRUE(echoed.stdout_text == big);

    // A child that never reads its input: no SIGPIPE here, and the exit status is kept.
    ProcessRequest ignores = shell("exit 4");
    ignores.stdin_text = big;
    EXPECT_EQ(run_process(ignores).exit_code, 4);

    // Without stdin text the child reads end of file at once.
    request.stdin_text.reset();
    EXPECT_EQ(run_process(request).stdout_text, "");
}

TEST(Process, TimeOutKillsTheWholeProcessGroup) {
    // The shell prints the pid of its background sleep and then waits, so the limit of 300 ms hits
    // while both are alive.
    ProcessRequest request = shell("sleep 30 & echo $!; wait");
    request.timeout = 300ms;
    const auto start = Clock::now();
    const ProcessResult result = run_process(request);
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_TRUE(result.timed_out);
    EXPECT_EQ(result.signal, SIGKILL);
    EXPECT_EQ(result.exit_code, -1);
    const pid_t grandchild = std::atoi(result.stdout_text.c_str());
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(wait_until([&] { return has_ended(grandchild); }));
}

TEST(Process, EndsWhenTheChildEndsEvenIfItsChildKeepsTheOutputOpen) {
    // sleep inherits the output pipe and holds it for 3 seconds after the shell is gone. Finishing
    // within 2 seconds shows that the run ends with the child, not at end of file.
    ProcessRequest request = shell("sleep 3 & echo done");
    request.timeout = 20s;
    const auto start = Clock::now();
    const ProcessResult result = run_process(request);
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.stdout_text, "done\n");
}

TEST(Process, OutputBeyondTheCapIsDropped) {
    // 200000 bytes are more than a default Linux pipe holds, so head can only finish normally if
    // output past the cap is still read and thrown away.
    ProcessRequest request = shell("head -c 200000 /dev/zero; echo tail >&2");
    request.max_output_bytes = 1000;
    const ProcessResult result = run_process(request);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.stdout_text, std::string(1000, '\0'));
    EXPECT_EQ(result.stderr_text, "tail\n");
    EXPECT_TRUE(result.output_truncated);
}

TEST(Process, RunsFromManyThreadsAtOnce) {
    std::vector<std::future<ProcessResult>> runs;
    for (int i = 0; i < 8; ++i) {
        // launch::async forces a thread per run, and i is copied in because the loop changes it.
        // Each child prints and exits with its own number, so a stream or status handed to the
        // wrong run shows up.
        runs.push_back(std::async(std::launch::async, [i] {
            ProcessRequest request = shell("sleep 0.1; printf %s \"$N\"; exit $N");
            request.environment = {{"N", std::to_string(i)}};
            return run_process(request);
        }));
    }
    for (int i = 0; i < 8; ++i) {
        const ProcessResult result = runs[i].get();
        EXPECT_EQ(result.stdout_text, std::to_string(i));
        EXPECT_EQ(result.exit_code, i);
    }
}

TEST(Process, DetachedChildRunsOnItsOwn) {
    test::TempDir dir;
    // The rename makes pid appear with its content complete, since the test reads it as soon as it
    // exists. The final sleep keeps the process alive for the getsid check.
    ProcessRequest request = shell("echo $$ > pid.tmp; mv pid.tmp pid; sleep 0.5");
    request.working_directory = dir.path().string();
    const int pid = start_detached_process(request);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(dir / "pid"); }));
    EXPECT_EQ(test::slurp(dir / "pid"), std::to_string(pid) + "\n");
    EXPECT_EQ(getsid(pid), pid);  // a session of its own
    // Reaped in the background: no zombie stays.
    EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }));
    EXPECT_THROW(start_detached_process(program({"ravlo-no-such-program-anywhere"})),
                 ProcessStartError);
}

}  // namespace
}  // namespace ravlo
