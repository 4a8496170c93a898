/*
 * Starts programs through posix_spawn and, for a child that is waited for, exchanges data with it
 * over pipes. Each start goes through spawn(), which checks the request, builds the child's
 * environment, finds the program with that environment's PATH and sets up descriptors, signals and
 * process group. run_process() then drives one poll() loop that feeds standard input, drains both
 * outputs and watches for the child's end or the time-out; doing these one after another could
 * leave both processes blocked on full pipes. start_detached_process() leaves only the wait to a
 * background thread.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "support/files.h"
#include "support/unique_fd.h"

extern char** environ;

namespace ravlo {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto EXIT_GRACE = 200ms;  // reading left-over output after the child has ended

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// Both ends are close-on-exec from birth, so a program started at the same moment by another
// thread does not inherit them and hold the pipe open.
Pipe make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw ProcessStartError(std::string("Could not create a pipe: ") + std::strerror(errno));
    }
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

UniqueFd open_null(int flags) {
    const int fd = ::open("/dev/null", flags | O_CLOEXEC);
    if (fd < 0) throw ProcessStartError(std::string("Could not open /dev/null: ") + std::strerror(errno));
    return UniqueFd(fd);
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

bool has_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

// Copies this process's variables except those replaced or unset, then adds the requested pairs. A
// name listed both as a pair and as unset therefore ends up set.
std::vector<std::string> build_environment(const ProcessRequest& request) {
    auto valid_name = [](const std::string& name) {
        return !name.empty() && name.find('=') == std::string::npos && !has_nul(name);
    };
    for (const auto& [name, value] : request.environment) {
        if (!valid_name(name) || has_nul(value)) throw ProcessStartError("Invalid environment variable");
    }
    for (const auto& name : request.unset_environment) {
        if (!valid_name(name)) throw ProcessStartError("Invalid environment variable");
    }
    auto replaced = [&](std::string_view entry) {
        const auto equals = entry.find('=');
        const std::string_view name = entry.substr(0, equals);
        return std::any_of(request.environment.begin(), request.environment.end(),
                           [&](const auto& pair) { return pair.first == name; }) ||
               std::find(request.unset_environment.begin(), request.unset_environment.end(), name) !=
                   request.unset_environment.end();
    };
    std::vector<std::string> out;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (!replaced(*entry)) out.emplace_back(*entry);
    }
    // The '=' test keeps PATH from also removing PATHEXT, and the length test keeps that index
    // inside the entry.
    for (const auto& pair : request.environment) {
        const std::string& name = pair.first;  // a named variable: clang 14 lambdas cannot capture bindings
        const std::string& value = pair.second;
        // A later pair for the same name wins.
        std::erase_if(out, [&](const std::string& e) { return e.size() > name.size() && e[name.size()] == '=' &&
                                                              e.compare(0, name.size(), name) == 0; });
        out.push_back(name + "=" + value);
    }
    return out;
}

// The file test is needed because access() also grants X_OK on a folder that may be entered.
bool is_executable_file(const std::string& path) {
    return is_file_following_links(path) && ::access(path.c_str(), X_OK) == 0;
}

// A program name looked up in a PATH value.
std::optional<std::string> search_path(const std::string& program, const std::string& path) {
    std::size_t start = 0;
    // The bound includes path.size(), so a trailing colon still yields its empty element: "/bin:"
    // tries /bin, then start is 5 and the current folder is tried.
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find(':', start), path.size());
        // An empty PATH element names the current folder.
        std::string candidate = end > start ? path.substr(start, end - start) : std::string(1, '.');
        candidate.push_back('/');
        candidate.append(program);
        if (is_executable_file(candidate)) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

constexpr const char* DEFAULT_PATH = "/usr/local/bin:/usr/bin:/bin";

// The program to execute: a path as given, or a name looked up in the child's PATH.
std::string resolve_program(const std::string& program, const std::vector<std::string>& environment) {
    if (program.find('/') != std::string::npos) return program;
    // The default serves only when PATH is absent; a PATH set to nothing replaces it and leaves
    // the current folder as the one place searched.
    std::string path = DEFAULT_PATH;
    for (const auto& entry : environment) {
        if (entry.compare(0, 5, "PATH=") == 0) path = entry.substr(5);
    }
    if (auto found = search_path(program, path)) return *found;
    throw ProcessStartError("Could not start " + program + ": program not found");
}

struct SpawnStreams {
    int in;
    int out;
    int err;
};

// Returns the id of a started child that the caller must reap, or throws ProcessStartError. The
// stream descriptors are borrowed: the caller still owns and closes them.
pid_t spawn(const ProcessRequest& request, const SpawnStreams& streams, bool detached) {
    if (request.argv.empty() || request.argv.front().empty()) throw ProcessStartError("No program to start");
    for (const auto& argument : request.argv) {
        if (has_nul(argument)) throw ProcessStartError("A program argument contains a NUL character");
    }
    if (has_nul(request.working_directory)) throw ProcessStartError("Invalid working folder");
    const std::vector<std::string> environment = build_environment(request);
    const std::string program = resolve_program(request.argv.front(), environment);

    // These arrays only point into request.argv and environment, so neither may change or go away
    // before posix_spawn() returns.
    std::vector<char*> argv;
    for (const auto& argument : request.argv) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    struct Cleanup {
        posix_spawn_file_actions_t* actions;
        posix_spawnattr_t* attributes;
        ~Cleanup() {
            posix_spawn_file_actions_destroy(actions);
            posix_spawnattr_destroy(attributes);
        }
    } cleanup{&actions, &attributes};

    // The child performs these actions in the order added: the streams must reach 0, 1 and 2
    // before everything from 3 up is closed, since the pipe ends themselves usually lie there.
    posix_spawn_file_actions_adddup2(&actions, streams.in, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, streams.out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, streams.err, STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);  // nothing else of ours leaks in
    if (!request.working_directory.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, request.working_directory.c_str());
    }

    // Default signal handling and an empty mask in the child, whatever this process uses.
    sigset_t defaults;
    // Ignored signals and the blocked mask survive an exec, so without this a child could start
    // deaf to, say, SIGPIPE or SIGTERM. SIGKILL and SIGSTOP are left out because their handling
    // cannot be changed.
    sigemptyset(&defaults);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) sigaddset(&defaults, sig);
    }
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &empty);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (detached) {
        flags |= POSIX_SPAWN_SETSID;
    } else {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attributes, 0);  // its own group, killed as one on time-out
    }
    posix_spawnattr_setflags(&attributes, flags);

    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    if (error != 0) {
        throw ProcessStartError("Could not start " + request.argv.front() + ": " + std::strerror(error));
    }
    return pid;
}

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

// write() on a pipe whose reader is gone raises SIGPIPE; keep it from reaching this process.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
    // Blocks SIGPIPE for this thread only, writes, then takes back the signal a failed write
    // raised before restoring the mask; otherwise it would be delivered at that moment. A SIGPIPE
    // pending beforehand has another cause and stays. errno is put back because the calls after
    // write() may change it.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &block, &old);
    const ssize_t n = ::write(fd, data, size);
    const int saved = errno;
    if (n < 0 && saved == EPIPE && !was_pending) {
        const timespec zero{0, 0};
        while (sigtimedwait(&block, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return n;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    // A pidfd becomes readable when the child ends, which lets poll() wait for output and exit
    // together. With -1 the caller falls back to short waits.
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return static_cast<int>(fd);
    }
#endif
    (void)pid;
    return -1;
}

}  // namespace

std::optional<std::string> find_program(const std::string& program) {
    if (program.empty()) return std::nullopt;
    if (program.find('/') != std::string::npos) {
        if (is_executable_file(program)) return program;
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    return search_path(program, path != nullptr ? std::string(path) : std::string(DEFAULT_PATH));
}

ProcessResult run_process(const ProcessRequest& request) {
    Pipe out = make_pipe();
    Pipe err = make_pipe();
    Pipe in;
    if (request.stdin_text) {
        in = make_pipe();
    } else {
        in.read = open_null(O_RDONLY);
    }
    const pid_t pid = spawn(request, {in.read.get(), out.write.get(), err.write.get()}, false);
    // The child has its own copies now. Keeping the write ends here would mean the output pipes
    // never report end of stream.
    in.read.reset();
    out.write.reset();
    err.write.reset();
    // collect() reads until a read would block. Only the parent's ends change; the child's ends
    // are separate file descriptions and stay blocking.
    set_nonblocking(out.read.get());
    set_nonblocking(err.read.get());
    if (in.write.open()) set_nonblocking(in.write.get());
    UniqueFd pidfd(open_pidfd(pid));

    ProcessResult result;
    const std::string& input = request.stdin_text ? *request.stdin_text : std::string();
    std::size_t written = 0;
    if (in.write.open() && input.empty()) in.write.reset();

    const bool limited = request.timeout.count() > 0;
    const auto deadline = Clock::now() + request.timeout;
    std::optional<Clock::time_point> output_deadline;  // set once the child has ended
    bool reaped = false;
    int status = 0;

    auto collect = [&](UniqueFd& fd, std::string& text) {
        char buffer[65536];
        while (true) {
            const ssize_t n = ::read(fd.get(), buffer, sizeof(buffer));
            if (n > 0) {
                // Output past the limit is read but not kept, so the child does not block on a
                // full pipe. With a limit of 10, 8 bytes stored and 5 read, room is 2: two bytes
                // are appended and the result is marked truncated.
                const std::size_t room = request.max_output_bytes - std::min(request.max_output_bytes, text.size());
                const std::size_t keep = std::min(room, static_cast<std::size_t>(n));
                text.append(buffer, keep);
                if (keep < static_cast<std::size_t>(n)) result.output_truncated = true;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            fd.reset();  // end of stream or error
            return;
        }
    };
    // Once waitpid() has returned the id, the system may reuse it; reaped guards against waiting
    // for it or killing it again.
    auto try_reap = [&] {
        if (reaped) return;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            reaped = true;
            output_deadline = Clock::now() + EXIT_GRACE;
        }
    };

    while (out.read.open() || err.read.open() || !reaped) {
        try_reap();
        const auto now = Clock::now();
        // try_reap() ran first, so a child already found ended is not counted as timed out. The
        // negative id addresses the group, whose leader is still unreaped.
        if (!reaped && limited && now >= deadline) {
            ::kill(-pid, SIGKILL);  // the whole group: the child and whatever it started
            result.timed_out = true;
            status = wait_for(pid);
            reaped = true;
            output_deadline = Clock::now() + EXIT_GRACE;
            continue;
        }
        // A process the child left behind may hold the pipes open for good; its output is awaited
        // only for EXIT_GRACE after the child's end.
        if (reaped && (!(out.read.open() || err.read.open()) || now >= *output_deadline)) break;

        pollfd fds[4];
        nfds_t count = 0;
        auto add = [&](int fd, short events) {
            fds[count] = pollfd{fd, events, 0};
            return count++;
        };
        const nfds_t out_index = out.read.open() ? add(out.read.get(), POLLIN) : 99;
        const nfds_t err_index = err.read.open() ? add(err.read.get(), POLLIN) : 99;
        const nfds_t in_index = in.write.open() ? add(in.write.get(), POLLOUT) : 99;
        // This entry's result is not looked at: it only wakes poll(), and the next pass reaps.
        if (pidfd.open() && !reaped) add(pidfd.get(), POLLIN);

        auto until = reaped ? *output_deadline : (limited ? deadline : now + 1h);
        // The cast drops fractions: with 0.4 ms left the wait would be 0 and the loop would spin,
        // so one is added.
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now) + 1ms;
        // Without a pidfd nothing announces the child's end, so the loop looks for it about every
        // 20 ms.
        if (!pidfd.open() && !reaped) wait = std::min<std::chrono::milliseconds>(wait, 20ms);
        const int ready = ::poll(fds, count, static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, 60000)));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;

        if (out_index != 99 && fds[out_index].revents != 0) collect(out.read, result.stdout_text);
        if (err_index != 99 && fds[err_index].revents != 0) collect(err.read, result.stderr_text);
        if (in_index != 99 && fds[in_index].revents != 0) {
            if ((fds[in_index].revents & (POLLERR | POLLHUP)) != 0) {
                in.write.reset();  // the child closed its input: the rest is not wanted
            } else {
                // The pipe may take less than offered, so written advances by the accepted count.
                // An input of 100000 bytes is offered as 65536 first and, if all were taken, 34464
                // next; closing after the last byte gives the child its end of file.
                const std::size_t chunk = std::min<std::size_t>(input.size() - written, 65536);
                const ssize_t n = write_without_sigpipe(in.write.get(), input.data() + written, chunk);
                if (n > 0) written += static_cast<std::size_t>(n);
                if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) in.write.reset();
            }
        }
    }
    if (!reaped) status = wait_for(pid);

    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

int start_detached_process(const ProcessRequest& request) {
    UniqueFd null_in = open_null(O_RDONLY);
    UniqueFd null_out = open_null(O_WRONLY);
    const pid_t pid = spawn(request, {null_in.get(), null_out.get(), null_out.get()}, true);
    try {
        std::thread([pid] { wait_for(pid); }).detach();  // no zombie is left behind
    } catch (const std::system_error&) {
        // Without a thread the child is reaped when this process ends.
    }
    return pid;
}

}  // namespace ravlo
