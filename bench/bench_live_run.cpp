// Whole live run: Bundles of scan-like pages processed by run_live_processor against the
// fake AI provider on loopback, which answers at once, so the time measured is the local
// work (rendering, the request body, cutting, copying, hashing, flushing, the store).
//
//   bench_live_run [bundles] [pages] [rounds] [folder of the made Bundles]
//   (defaults: 20 Bundles of 50 pages, 9 rounds, $TMPDIR/ravlo-bench-live-<bundles>x<pages>)
//
// Each round runs on a fresh archive; the figure is the median round's time per Bundle.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/processing/live_processor.h"
#include "fixtures/fake_ai_server.h"
#include "fixtures/live_archive.h"
#include "fixtures/pdf_maker.h"

namespace fs = std::filesystem;

namespace {

constexpr int SET_PAGES = 5;
const char* CUSTOMERS[] = {"Acme", "Hartley Plumbing", "Northwind", "Blue Harbour", "Kestrel Foods"};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) try {
    const int bundles = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const int pages = argc > 2 ? std::max(SET_PAGES, std::atoi(argv[2])) : 50;
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 9;

    ravlo::test::FakeAiServer server;
    ravlo::test::ScopedAiEnvironment environment(server);
    // The Bundles are made once (making them costs more than processing them), kept for
    // later runs, and copied into each round's fresh archive.
    const fs::path made = argc > 4 ? fs::path(argv[4])
                                   : fs::temp_directory_path() / fmt::format("ravlo-bench-live-{}x{}", bundles, pages);
    if (!fs::exists(made / "made.ok")) {
        fs::create_directories(made);
        for (int b = 0; b < bundles; ++b) {
            ravlo::test::ScanPdfOptions options;
            options.pages = pages;
            options.seed = static_cast<unsigned>(b + 1);
            ravlo::test::make_scan_pdf(made / fmt::format("Bundle {:03d}.pdf", b), options);
        }
        std::ofstream(made / "made.ok") << "ok\n";
    }
    std::vector<double> per_bundle;
    for (int round = 0; round < rounds; ++round) {
        ravlo::test::LiveArchive archive;
        for (int b = 0; b < bundles; ++b) {
            const std::string name = fmt::format("Bundle {:03d}.pdf", b);
            const fs::path bundle = archive.scanned() / name;
            fs::copy_file(made / name, bundle);
            fs::last_write_time(bundle, fs::file_time_type::clock::now() - std::chrono::minutes(5));
            std::vector<ravlo::test::LiveJson> sets;
            for (int first = 1, n = 0; first <= pages; first += SET_PAGES, ++n) {
                const std::string number = fmt::format("{}{:03d}{:02d}", round, b, n);
                sets.push_back(ravlo::test::answer_set(first, std::min(pages, first + SET_PAGES - 1),
                                                       CUSTOMERS[(b + n) % std::size(CUSTOMERS)], number, number));
            }
            server.push_anthropic_text(ravlo::test::bundle_answer(sets));
        }
        const auto start = std::chrono::steady_clock::now();
        const auto result = ravlo::run_live_processor(archive.database());
        const double elapsed = seconds_since(start);
        if (result.completed != bundles || result.failed != 0) {
            ravlo::Json json;
            to_json(json, result);
            std::fprintf(stderr, "bench_live_run: the run did not file every Bundle: %s\n", json.dump().c_str());
            return 1;
        }
        per_bundle.push_back(elapsed / bundles);
        fmt::print("round {}: {:.3f} s for {} Bundles ({} Sets filed), {:.3f} s per Bundle\n", round + 1, elapsed,
                   bundles, result.filed_sets, elapsed / bundles);
    }
    std::sort(per_bundle.begin(), per_bundle.end());
    fmt::print("local work per {}-page Bundle (median of {} rounds): {:.3f} s (rounds from {:.3f} to {:.3f} s)\n",
               pages, rounds, per_bundle[per_bundle.size() / 2], per_bundle.front(), per_bundle.back());
    return 0;
} catch (const std::exception& error) {
    std::fprintf(stderr, "bench_live_run: %s\n", error.what());
    return 1;
}
