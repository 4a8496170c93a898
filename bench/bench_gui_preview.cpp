// The PDF preview against `mutool draw`, and its memory on a large-format page.
//
// 1. Page 1 of a 200-page scan-like Bundle (A4 pages, one grayscale JPEG each, as in
//    bench_pdf) shown at fit size from the local file, as the preview shows a cached
//    download: PdfPreview::load_local (open the document, render page 1 into the label)
//    against `mutool draw` rendering the same page at the same pixel size to PNM in a process
//    of its own. Target: at most 1.5x of mutool's wall time. Medians of several rounds, the
//    two sides alternating.
// 2. Zoom 4 on an A0 page: the rendered image stays under the preview's pixel cap, and the
//    peak resident set grows by no more than the cap's bytes (read before and after from
//    /proc/self/status).
//
//   bench_gui_preview [rounds] [folder]    (defaults: 7 rounds, a temporary folder)
#include <QApplication>
#include <QScrollArea>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fixtures/pdf_maker.h"
#include "fixtures/sized_pdf.h"
#include "fixtures/temp_dir.h"
#include "gui/common/pdf_preview.h"
#include "host/client.h"
#include "support/process.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double TARGET_RATIO = 1.5;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "bench_gui_preview: %s\n", message.c_str());
    std::exit(1);
}

// A field of /proc/self/status in KiB (VmRSS, VmHWM).
double status_mib(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    ravlo::test::TempDir temp;
    const fs::path folder = argc > 2 ? fs::path(argv[2]) : temp.path();
    fs::create_directories(folder);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    ravlo::HostClient client("http://127.0.0.1:9", folder / "data");

    // ---- 2. memory on a large-format page (first, while the process is still small) ----
    const std::string a0 = ravlo::test::make_sized_pdf(folder / "a0.pdf", {ravlo::test::A0_POINTS}).string();
    {
        ravlo::gui::PdfPreview preview(client);
        preview.resize(1000, 900);
        preview.show();
        QApplication::processEvents();
        preview.load_local(QString::fromStdString(a0), "/sorted/Plans/a0.pdf");
        const double before = status_mib("VmHWM");
        for (int i = 0; i < 10; ++i) preview.change_zoom(ravlo::gui::PREVIEW_ZOOM_IN_STEP);
        QApplication::processEvents();
        const double after = status_mib("VmHWM");
        const QSize shown = preview.image()->pixmap().size();
        const double cap_mib = ravlo::gui::PREVIEW_MAX_RENDER_PIXELS * 4.0 / (1024.0 * 1024.0);
        const double uncapped = 2384 * 1.45 * 4 * 3370 * 1.45 * 4 / 1e6;
        std::printf("A0 at zoom 4: %d x %d px (%.1f Mpx; uncapped it would be %.1f Mpx, %.0f MiB)\n",
                    shown.width(), shown.height(), shown.width() * double(shown.height()) / 1e6, uncapped,
                    uncapped * 1e6 * 4 / (1024 * 1024));
        std::printf("  peak resident set: %.1f MiB before, %.1f MiB after (+%.1f MiB; cap %.1f MiB)\n", before, after,
                    after - before, cap_mib);
    }

    // ---- 1. page 1 of a 200-page Bundle at fit size ----
    ravlo::test::ScanPdfOptions options;
    options.pages = 200;
    options.width_px = 1654;  // A4 at 200 dpi
    options.height_px = 2339;
    const fs::path bundle = ravlo::test::make_scan_pdf(folder / "bundle.pdf", options);
    ravlo::gui::PdfPreview preview(client);
    preview.resize(900, 1100);
    preview.show();
    QApplication::processEvents();
    const QSize viewport = preview.scroll_area()->viewport()->size();
    const double scale = ravlo::gui::preview_scale({595, 842}, 0, true, 1.0, viewport);
    const QSize pixels = ravlo::gui::render_pixel_size({595, 842}, scale);

    std::vector<double> ours, theirs;
    for (int round = 0; round < rounds; ++round) {
        preview.unload();
        const auto start = Clock::now();
        preview.load_local(QString::fromStdString(bundle.string()), "/scanned/bundle.pdf");
        ours.push_back(seconds_since(start));
        if (preview.page_count() != 200 || preview.image()->pixmap().size() != pixels) fail("the preview did not render");

        ravlo::ProcessRequest draw;
        draw.argv = {"mutool", "draw", "-q", "-r", fmt::format("{:.4f}", scale * 72.0), "-c", "rgb", "-F", "pnm",
                     "-o", (folder / "page.pnm").string(), bundle.string(), "1"};
        const auto mutool_start = Clock::now();
        const ravlo::ProcessResult result = ravlo::run_process(draw);
        theirs.push_back(seconds_since(mutool_start));
        if (result.exit_code != 0) fail("mutool draw failed: " + result.stderr_text);
    }
    const double ratio = median(ours) / median(theirs);
    std::printf("page 1 of 200 at fit size (%d x %d px, %.3f px/pt): preview %.4f s, mutool draw %.4f s, ratio %.2fx "
                "(target at most %.1fx)\n",
                pixels.width(), pixels.height(), scale, median(ours), median(theirs), ratio, TARGET_RATIO);
    return 0;
}
