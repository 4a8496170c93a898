#pragma once
// Back-off after failed sign-ins, by peer address and for the whole host.
//
// - A peer may fail a few times freely; after that each further attempt must wait for a
//   delay after its last failure that doubles with every failure, up to a ceiling.
// - Across all peers, once many failures have come in a row, attempts are spaced out by a
//   fixed delay after the last failure, so guessing from many addresses is slowed too.
// - Attempts that are still running count: a peer may run one at a time, the host a few.
// - Nothing locks the account for good: every delay ends, a success clears the peer's and
//   the overall count, and a peer (or the host) that stays quiet long enough is forgotten.
//
// A refused attempt costs no key derivation and is not counted as a failure.
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace ravlo {

struct SignInThrottleRules {
    int free_failures_per_peer = 5;
    std::chrono::milliseconds first_peer_delay{1000};  // doubles with each further failure
    std::chrono::milliseconds longest_peer_delay{60000};
    int free_failures_overall = 50;
    std::chrono::milliseconds overall_delay{1000};
    int attempts_at_once_per_peer = 1;
    int attempts_at_once_overall = 4;
    std::chrono::milliseconds forget_after{std::chrono::minutes(15)};
    std::size_t most_peers_remembered = 10000;
};

class SignInThrottle {
public:
    using Clock = std::chrono::steady_clock;
    enum class Outcome { Succeeded, Failed, NotCounted };

    explicit SignInThrottle(SignInThrottleRules rules = {}) : rules_(rules) {}

    // Whether an attempt from the peer may run now: nullopt when it may (it then counts as
    // running until finish), else how long to wait (at least one second, rounded up).
    std::optional<std::chrono::seconds> begin(const std::string& peer, Clock::time_point now);
    // Ends an attempt that begin let run.
    void finish(const std::string& peer, Outcome outcome, Clock::time_point now);

private:
    struct Record {
        int failures = 0;
        int running = 0;
        Clock::time_point last_failure{};
    };
    void forget_quiet_peers(Clock::time_point now);

    SignInThrottleRules rules_;
    std::mutex mutex_;
    std::map<std::string, Record> peers_;
    Record overall_;
};

}  // namespace ravlo
