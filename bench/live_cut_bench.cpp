// Cutting one scan-like Bundle into Sets: the live processor's in-process cut (one MuPDF
// document per Set, grafted pages, saved; a few threads) against `mutool merge` started once per Set.
// Builds a 200-page A4 Bundle of grayscale JPEG pages at 200 dpi, cuts it into 50 Sets of
// 4 pages both ways, and prints the wall times and their ratio (target: at least 3x).
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/live_processor.h"
#include "support/files.h"
#include "support/fixtures/pdf_maker.h"
#include "support/pdf.h"
#include "support/process.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main() {
    const fs::path folder = fs::temp_directory_path() / fmt::format("ravlo_cut_bench_{}", ::getpid());
    fs::create_directories(folder / "ours");
    fs::create_directories(folder / "mutool");
    const fs::path bundle = folder / "bundle.pdf";
    ravlo::test::ScanPdfOptions options;
    options.pages = 200;
    options.width_px = 1654;  // A4 at 200 dpi
    options.height_px = 2339;
    options.quality = 75;
    ravlo::test::make_scan_pdf(bundle, options);
    fmt::print("Bundle: 200 pages, {:.1f} MiB\n", static_cast<double>(fs::file_size(bundle)) / (1024.0 * 1024.0));

    constexpr int SETS = 50;
    constexpr int PAGES_PER_SET = 4;

    std::vector<std::pair<int, int>> ranges;
    for (int set = 0; set < SETS; ++set) ranges.emplace_back(set * PAGES_PER_SET + 1, (set + 1) * PAGES_PER_SET);
    const auto ours_start = Clock::now();
    const auto cuts = ravlo::cut_sets(bundle, ranges, folder / "ours");
    const double ours = std::chrono::duration<double>(Clock::now() - ours_start).count();

    const auto mutool_start = Clock::now();
    for (int set = 0; set < SETS; ++set) {
        const int first = set * PAGES_PER_SET + 1;
        ravlo::ProcessRequest request;
        request.argv = {"mutool", "merge", "-o", (folder / "mutool" / fmt::format("set{}.pdf", set + 1)).string(),
                        bundle.string(), fmt::format("{}-{}", first, first + PAGES_PER_SET - 1)};
        request.timeout = std::chrono::minutes(2);
        const auto result = ravlo::run_process(request);
        if (result.exit_code != 0) {
            fmt::print(stderr, "mutool merge failed: {}\n", result.stderr_text);
            return 1;
        }
    }
    const double mutool = std::chrono::duration<double>(Clock::now() - mutool_start).count();

    for (int set = 1; set <= SETS; ++set) {
        if (ravlo::pdf_page_count(cuts[set - 1]) != PAGES_PER_SET) {
            fmt::print(stderr, "set {} has the wrong page count\n", set);
            return 1;
        }
    }
    fmt::print("in-process cut: {:.3f} s\nmutool merge:   {:.3f} s\nspeed-up:       {:.1f}x (target >= 3x)\n", ours,
               mutool, mutool / ours);
    fs::remove_all(folder);
    return 0;
}
