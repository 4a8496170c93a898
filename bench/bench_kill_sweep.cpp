// Kills the real ravlo-processor at random moments of a run and runs it again, round after
// round, and checks after each round that every page is present exactly once, nothing was
// overwritten, and no temporary, filing record, work folder or lock is left.
//
//   bench_kill_sweep [rounds (200)] [seed (1)] [reply delay in ms (20)] [processor program]
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "fixtures/kill_sweep.h"

int main(int argc, char** argv) {
    ravlo::test::KillSweepOptions options;
    options.rounds = argc > 1 ? std::atoi(argv[1]) : 200;
    options.seed = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 1u;
    options.reply_delay = std::chrono::milliseconds(argc > 3 ? std::atoi(argv[3]) : 20);
    if (argc > 4) options.processor = argv[4];
    options.on_round = [](int round, const std::vector<std::string>& failures) {
        if (!failures.empty() || round % 25 == 0)
            std::fprintf(stderr, "round %d: %s\n", round, failures.empty() ? "ok" : failures.front().c_str());
    };
    const auto report = ravlo::test::run_kill_sweep(options);
    fmt::print("rounds {}, killed mid-run {}, finished before the kill {}\n", report.rounds, report.killed,
               report.finished_first);
    fmt::print("one uninterrupted run: {:.2f} s; whole sweep: {:.1f} s\n", report.full_run_seconds, report.seconds);
    fmt::print("where the kills landed (what the killed run left):\n");
    for (const auto& [point, count] : report.kill_points) fmt::print("  {:4}  {}\n", count, point);
    fmt::print("rounds with a broken rule: {}\n", report.failures.size());
    for (const auto& failure : report.failures) fmt::print("  {}\n", failure);
    return report.failures.empty() ? 0 : 1;
}
