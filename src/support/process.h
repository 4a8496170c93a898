#pragma once
// Child processes without a shell: the program and its arguments are passed as they are.
// Safe to call from any thread. The child runs in its own process group, so a time-out
// kills it together with everything it started. Parent descriptors are never inherited.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/errors.h"

namespace ravlo {

struct ProcessRequest {
    std::vector<std::string> argv;  // argv[0] is the program: a path, or a name looked up in PATH
    // Added to (or replacing in) this process's environment; `unset_environment` names are removed.
    std::vector<std::pair<std::string, std::string>> environment;
    std::vector<std::string> unset_environment;
    std::string working_directory;  // empty: this process's working folder
    std::optional<std::string> stdin_text;  // absent: the child reads end of file at once
    std::chrono::milliseconds timeout{30000};  // 0: no limit
    std::size_t max_output_bytes = 64 * 1024 * 1024;  // per stream; more is read and dropped
};

struct ProcessResult {
    int exit_code = -1;   // when the child exited, else -1
    int signal = 0;       // the signal that ended it, else 0
    bool timed_out = false;  // killed (with its process group) at the time-out
    bool output_truncated = false;
    std::string stdout_text;
    std::string stderr_text;
    bool operator==(const ProcessResult&) const = default;
};

// A child that could not be started (missing program, bad working folder, no resources).
class ProcessStartError : public RuntimeFailure {
public:
    using RuntimeFailure::RuntimeFailure;
};

// The executable a program name stands for: a path as given when it is an executable file,
// else the first executable of that name in this process's PATH; nullopt when there is none.
std::optional<std::string> find_program(const std::string& program);

// Runs the child to its end (or its time-out) and collects both output streams.
ProcessResult run_process(const ProcessRequest& request);

// Starts a child that lives on by itself (own session, standard streams on /dev/null) and is
// reaped in the background; the time-out and output fields are not used. Returns its process id.
int start_detached_process(const ProcessRequest& request);

}  // namespace ravlo
