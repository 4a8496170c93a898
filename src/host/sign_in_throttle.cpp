/*
 * Decides from counters whether a sign-in may run now, with one record per peer and one for the
 * whole host. A granted begin raises the running counts, and one finish with the same peer text
 * must follow to lower them and apply the outcome; a refused begin needs no finish. Both hold the
 * mutex throughout and take the time from the caller, who must use the same steady clock for both.
 */
#include "host/sign_in_throttle.h"

#include <algorithm>

namespace ravlo {

namespace {

using std::chrono::milliseconds;

// Rounds up so a client that waits as told is not refused again: 1200 ms gives 2 seconds. A rest
// below one millisecond arrives as 0 and still gives 1.
std::chrono::seconds whole_seconds_up(milliseconds wait) {
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait);
    return std::max(seconds, std::chrono::seconds(1));
}

// The delay after the given number of failures: none within the free ones, then the
// first delay doubling per failure, never beyond the ceiling.
milliseconds peer_delay(const SignInThrottleRules& rules, int failures) {
    if (failures < rules.free_failures_per_peer) return milliseconds(0);
    milliseconds delay = rules.first_peer_delay;
    // With the default rules 5 failures give 1 s, 8 give 8 s, and 11 reach 64 s, which the last
    // line cuts to 60 s. Stopping at the ceiling also keeps a long run of failures from
    // overflowing the value.
    for (int extra = failures - rules.free_failures_per_peer; extra > 0 && delay < rules.longest_peer_delay; --extra) {
        delay *= 2;
    }
    return std::min(delay, rules.longest_peer_delay);
}

}  // namespace

std::optional<std::chrono::seconds> SignInThrottle::begin(const std::string& peer, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    forget_quiet_peers(now);
    if (overall_.running >= rules_.attempts_at_once_overall) return std::chrono::seconds(1);
    if (overall_.failures >= rules_.free_failures_overall && now < overall_.last_failure + rules_.overall_delay) {
        return whole_seconds_up(std::chrono::duration_cast<milliseconds>(overall_.last_failure + rules_.overall_delay - now));
    }
    const auto found = peers_.find(peer);
    if (found != peers_.end()) {
        const Record& record = found->second;
        if (record.running >= rules_.attempts_at_once_per_peer) return std::chrono::seconds(1);
        const milliseconds delay = peer_delay(rules_, record.failures);
        if (delay.count() > 0 && now < record.last_failure + delay) {
            return whole_seconds_up(std::chrono::duration_cast<milliseconds>(record.last_failure + delay - now));
        }
    } else if (peers_.size() >= rules_.most_peers_remembered) {
        // Full: the peer whose last failure is oldest (and that runs nothing) makes room.
        auto oldest = peers_.end();
        for (auto it = peers_.begin(); it != peers_.end(); ++it) {
            // A peer with a running attempt is not evicted, because its finish still needs the
            // record.
            if (it->second.running == 0 && (oldest == peers_.end() || it->second.last_failure < oldest->second.last_failure)) {
                oldest = it;
            }
        }
        if (oldest == peers_.end()) return std::chrono::seconds(1);
        peers_.erase(oldest);
    }
    // Reached only when each check has passed, so a refusal leaves the running counts alone. The
    // index operator creates the record of a new peer.
    ++peers_[peer].running;
    ++overall_.running;
    return std::nullopt;
}

void SignInThrottle::finish(const std::string& peer, Outcome outcome, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    overall_.running = std::max(0, overall_.running - 1);
    const auto found = peers_.find(peer);
    if (found == peers_.end()) return;
    Record& record = found->second;
    record.running = std::max(0, record.running - 1);
    switch (outcome) {
        case Outcome::Succeeded:
            // One success from any peer also ends the host-wide row of failures.
            record.failures = 0;
            overall_.failures = 0;
            break;
        case Outcome::Failed:
            ++record.failures;
            record.last_failure = now;
            ++overall_.failures;
            overall_.last_failure = now;
            break;
        case Outcome::NotCounted:
            break;
    }
    // A peer with nothing to remember leaves the map, so successful sign-ins do not fill it.
    if (record.failures == 0 && record.running == 0) peers_.erase(found);
}

void SignInThrottle::forget_quiet_peers(Clock::time_point now) {
    if (overall_.failures > 0 && now - overall_.last_failure >= rules_.forget_after) overall_.failures = 0;
    for (auto it = peers_.begin(); it != peers_.end();) {
        const bool quiet = it->second.running == 0 && now - it->second.last_failure >= rules_.forget_after;
        it = quiet ? peers_.erase(it) : std::next(it);
    }
}

}  // namespace ravlo
