// The sign-in back-off on its own, with times given by the test: per peer, overall, attempts
// still running, and forgetting.
#include <gtest/gtest.h>

#include <string>

#include "host/sign_in_throttle.h"

namespace ravlo {
namespace {

using namespace std::chrono_literals;
using Clock = SignInThrottle::Clock;
using Outcome = SignInThrottle::Outcome;

const Clock::time_point T0{};

// One finished attempt; false when the throttle refused it.
bool attempt(SignInThrottle& throttle, const std::string& peer, Outcome outcome, Clock::time_point at) {
    if (throttle.begin(peer, at)) return false;
    throttle.finish(peer, outcome, at);
    return true;
}

TEST(SignInThrottle, APeerWaitsLongerAfterEachFailureUpToTheCeiling) {
    SignInThrottleRules rules;
    rules.free_failures_per_peer = 2;
    rules.first_peer_delay = 1s;
    rules.longest_peer_delay = 5s;
    SignInThrottle throttle(rules);
    EXPECT_TRUE(attempt(throttle, "10.0.0.5", Outcome::Failed, T0));
    EXPECT_TRUE(attempt(throttle, "10.0.0.5", Outcome::Failed, T0));
    struct Step {
        Clock::duration at;
        bool runs;
        std::chrono::seconds wait;  // when refused
    };
    // Failures at 0 (x2), then 1 s (3rd: next waits 2 s), 3 s (4th: 4 s), 7 s (5th: 5 s, the ceiling).
    const Step steps[] = {
        {0ms, false, 1s}, {999ms, false, 1s}, {1s, true, 0s},   {2500ms, false, 1s},
        {3s, true, 0s},   {6s, false, 1s},    {7s, true, 0s},   {9s, false, 3s},
        {12s, true, 0s},  {16s, false, 1s},   {17s, true, 0s},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(step.at).count());
        const auto wait = throttle.begin("10.0.0.5", T0 + step.at);
        EXPECT_EQ(!wait.has_value(), step.runs);
        if (wait) {
            EXPECT_EQ(*wait, step.wait);
        }
        if (!wait) throttle.finish("10.0.0.5", Outcome::Failed, T0 + step.at);
    }
    // Another peer is not held back, and a success clears the count.
    EXPECT_TRUE(attempt(throttle, "10.0.0.6", Outcome::Failed, T0 + 17s));
    EXPECT_TRUE(attempt(throttle, "10.0.0.5", Outcome::Succeeded, T0 + 22s));
    EXPECT_TRUE(attempt(throttle, "10.0.0.5", Outcome::Failed, T0 + 22s));
    EXPECT_TRUE(attempt(throttle, "10.0.0.5", Outcome::Failed, T0 + 22s));
}

TEST(SignInThrottle, ManyPeersTogetherAreSlowedOverall) {
    SignInThrottleRules rules;
    rules.free_failures_overall = 10;
    rules.overall_delay = 1s;
    SignInThrottle throttle(rules);
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(attempt(throttle, "10.0.1." + std::to_string(i), Outcome::Failed, T0));
    // A new address changes nothing: one attempt per second for the whole host.
    EXPECT_EQ(throttle.begin("10.0.2.1", T0 + 500ms), std::chrono::seconds(1));
    EXPECT_TRUE(attempt(throttle, "10.0.2.1", Outcome::Failed, T0 + 1s));
    EXPECT_FALSE(attempt(throttle, "10.0.2.2", Outcome::Failed, T0 + 1500ms));
    // A success clears the overall count.
    EXPECT_TRUE(attempt(throttle, "10.0.2.3", Outcome::Succeeded, T0 + 2s));
    EXPECT_TRUE(attempt(throttle, "10.0.2.4", Outcome::Failed, T0 + 2s));
    EXPECT_TRUE(attempt(throttle, "10.0.2.5", Outcome::Failed, T0 + 2s));
}

TEST(SignInThrottle, RunningAttemptsAreLimited) {
    SignInThrottleRules rules;
    rules.attempts_at_once_per_peer = 1;
    rules.attempts_at_once_overall = 2;
    SignInThrottle throttle(rules);
    EXPECT_FALSE(throttle.begin("a", T0).has_value());
    EXPECT_EQ(throttle.begin("a", T0), std::chrono::seconds(1));  // the same peer, still running
    EXPECT_FALSE(throttle.begin("b", T0).has_value());
    EXPECT_EQ(throttle.begin("c", T0), std::chrono::seconds(1));  // the host runs two already
    throttle.finish("a", Outcome::NotCounted, T0);
    EXPECT_FALSE(throttle.begin("c", T0).has_value());
    throttle.finish("b", Outcome::NotCounted, T0);
    throttle.finish("c", Outcome::NotCounted, T0);
    // Attempts that were not counted leave no failures behind.
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(attempt(throttle, "a", Outcome::NotCounted, T0));
}

TEST(SignInThrottle, QuietPeersAreForgottenAndTheTableStaysBounded) {
    SignInThrottleRules rules;
    rules.free_failures_per_peer = 1;
    rules.first_peer_delay = 1h;
    rules.longest_peer_delay = 1h;
    rules.forget_after = 10min;
    rules.most_peers_remembered = 3;
    SignInThrottle throttle(rules);
    EXPECT_TRUE(attempt(throttle, "a", Outcome::Failed, T0));
    EXPECT_FALSE(attempt(throttle, "a", Outcome::Failed, T0 + 9min));
    EXPECT_TRUE(attempt(throttle, "a", Outcome::Failed, T0 + 10min));  // forgotten: never locked for good

    EXPECT_TRUE(attempt(throttle, "b", Outcome::Failed, T0 + 11min));
    EXPECT_TRUE(attempt(throttle, "c", Outcome::Failed, T0 + 12min));
    EXPECT_TRUE(attempt(throttle, "d", Outcome::Failed, T0 + 13min));  // "a" (oldest) made room
    EXPECT_TRUE(attempt(throttle, "a", Outcome::Failed, T0 + 14min));
    EXPECT_FALSE(attempt(throttle, "d", Outcome::Failed, T0 + 14min));
}

}  // namespace
}  // namespace ravlo
