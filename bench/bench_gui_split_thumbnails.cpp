// The split dialog's page thumbnails against `mutool draw`, and the GUI thread's stalls.
//
// A 200-page scan-like Bundle (A4 pages, one grayscale JPEG each) lies in the client's
// preview cache, so the dialog opens it without a transfer, as it does a Bundle it has
// downloaded before. Measured: the time from showing the dialog until every thumbnail is
// shown, against `mutool draw` rendering the same 200 pages at 115 x 155 pixels in a process
// of its own; and the longest gap of a 10 ms timer on the GUI thread while the thumbnails
// fill in. Targets: at most 2x of mutool's wall time, no gap over 50 ms.
//
//   bench_gui_split_thumbnails [rounds] [folder]    (defaults: 3 rounds, a temporary folder)
#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/pdf_maker.h"
#include "fixtures/temp_dir.h"
#include "gui/archive/manual_split_dialog.h"
#include "gui/support/gui_test.h"
#include "host/client.h"
#include "support/files.h"
#include "support/process.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double TARGET_RATIO = 2.0;
constexpr double TARGET_STALL_MS = 50.0;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "bench_gui_split_thumbnails: %s\n", message.c_str());
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    ravlo::test::TempDir temp;
    const fs::path folder = argc > 2 ? fs::path(argv[2]) : temp.path();
    fs::create_directories(folder);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);

    ravlo::test::ScanPdfOptions options;
    options.pages = 200;
    const fs::path bundle = ravlo::test::make_scan_pdf(folder / "bundle.pdf", options);
    const std::string host_path = "/archive/attention/bundle.pdf";
    const std::string modified_at = "2026-03-01T09:00:00+00:00";
    const fs::path data = folder / "data";
    fs::create_directories(data / "preview_cache");
    fs::copy_file(bundle, data / "preview_cache" / (ravlo::sha256_hex(host_path + "|" + modified_at) + ".pdf"),
                  fs::copy_options::overwrite_existing);
    ravlo::HostClient client("http://127.0.0.1:9", data);  // nothing is sent: the copy is cached
    const ravlo::Json source = {{"path", host_path}, {"filename", "bundle.pdf"}, {"modified_at", modified_at}};

    std::vector<double> ours, theirs, stalls;
    for (int round = 0; round < rounds; ++round) {
        ravlo::test::GuiStallMeter meter;
        const auto start = Clock::now();
        {
            ravlo::gui::ManualBundleSplitter dialog(client, source);
            dialog.show();
            meter.start();
            while (!(dialog.model() && dialog.thumbnails_done() == dialog.model()->page_count())) {
                if (seconds_since(start) > 300) fail("the thumbnails did not finish");
                QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
            }
            ours.push_back(seconds_since(start));
            meter.stop();
            dialog.reject();
        }
        stalls.push_back(meter.longest_gap_ms() - ravlo::test::GuiStallMeter::INTERVAL_MS);

        ravlo::ProcessRequest draw;
        draw.argv = {"mutool", "draw", "-q", "-w", "115", "-h", "155", "-c", "rgb", "-F", "pnm",
                     "-o", (folder / "thumb%d.pnm").string(), bundle.string()};
        const auto mutool_start = Clock::now();
        const ravlo::ProcessResult result = ravlo::run_process(draw);
        theirs.push_back(seconds_since(mutool_start));
        if (result.exit_code != 0) fail("mutool draw failed: " + result.stderr_text);
    }
    const double ratio = median(ours) / median(theirs);
    const double worst_stall = *std::max_element(stalls.begin(), stalls.end());
    std::printf("200 thumbnails at 115 x 155: dialog %.3f s, mutool draw %.3f s, ratio %.2fx (target at most %.1fx)\n",
                median(ours), median(theirs), ratio, TARGET_RATIO);
    std::printf("longest GUI-thread stall while they fill in: %.1f ms (target at most %.0f ms)\n", worst_stall,
                TARGET_STALL_MS);
    return 0;
}
