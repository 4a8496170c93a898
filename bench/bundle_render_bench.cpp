// Rendering one Bundle request's pages: 100 scan-like A4 pages rendered to JPEG in-process
// on several threads (zoom 1.15, quality 82, as a Bundle request does) against `mutool draw`
// at the same zoom. Prints both wall times, their ratio (target at most 0.35) and the peak
// memory of the in-process render, measured in a child process (target at most 250 MiB).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/fixtures/pdf_maker.h"
#include "support/pdf.h"
#include "support/process.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main() {
    const fs::path folder = fs::temp_directory_path() / fmt::format("ravlo_render_bench_{}", ::getpid());
    fs::create_directories(folder / "mutool");
    const fs::path bundle = folder / "bundle.pdf";
    ravlo::test::ScanPdfOptions options;
    options.pages = 100;
    options.width_px = 1654;  // A4 at 200 dpi
    options.height_px = 2339;
    ravlo::test::make_scan_pdf(bundle, options);
    constexpr double ZOOM = 1.15;
    const int threads = static_cast<int>(std::max(2u, std::min(8u, std::thread::hardware_concurrency())));
    std::vector<int> pages;
    for (int page = 1; page <= options.pages; ++page) pages.push_back(page);

    // In-process, in a child so that its peak memory is its own.
    const auto ours_start = Clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        const auto images = ravlo::pdf_render_pages_jpeg(bundle, pages, ZOOM, 82, threads);
        std::size_t bytes = 0;
        for (const auto& image : images) bytes += image.size();
        ::_exit(images.size() == pages.size() && bytes > 0 ? 0 : 1);
    }
    int status = 0;
    struct rusage usage {};
    ::wait4(child, &status, 0, &usage);
    const double ours = std::chrono::duration<double>(Clock::now() - ours_start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fmt::print(stderr, "in-process render failed\n");
        return 1;
    }

    const auto mutool_start = Clock::now();
    ravlo::ProcessRequest request;
    request.argv = {"mutool", "draw", "-q", "-r", fmt::format("{:.1f}", 72.0 * ZOOM), "-c", "rgb", "-o",
                    (folder / "mutool" / "page%d.png").string(), bundle.string()};
    request.timeout = std::chrono::minutes(10);
    const auto result = ravlo::run_process(request);
    const double mutool = std::chrono::duration<double>(Clock::now() - mutool_start).count();
    if (result.exit_code != 0) {
        fmt::print(stderr, "mutool draw failed: {}\n", result.stderr_text);
        return 1;
    }
    fmt::print("threads: {}\nin-process render: {:.3f} s\nmutool draw:       {:.3f} s\nratio:             {:.2f} "
               "(target <= 0.35)\npeak memory:       {:.1f} MiB (target <= 250)\n",
               threads, ours, mutool, ours / mutool, static_cast<double>(usage.ru_maxrss) / 1024.0);
    fs::remove_all(folder);
    return 0;
}
