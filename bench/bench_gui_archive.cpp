// The Archive page on a large archive: click to rows shown, and the longest stall of the GUI
// thread meanwhile.
//
// An in-process host (create_server on 127.0.0.1) over an archive of 100,000 PDFs: 490
// customers with 200 Sets each over two years, and one customer with 2,000 Sets in one month
// folder. The page runs in a shown window, so its requests go through the busy runner's worker
// thread as in the panel. Measured, from the call to the rows being in the widget:
// 1. expanding the month folder that holds 2,000 Sets (one folder listing on the host);
// 2. an index search that returns the 500-row maximum (the index is built beforehand).
// A 10 ms timer on the GUI thread records the longest gap between its ticks in each window.
// Targets: each under 150 ms; no stall over 50 ms. Medians of several rounds, each round on a
// new page.
//
//   bench_gui_archive [rounds]    (default: 5 rounds; the archive goes into a temporary folder)
#include <QApplication>
#include <QLineEdit>
#include <QElapsedTimer>
#include <QTableWidget>
#include <QTreeWidget>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine/config/config.h"
#include "fixtures/test_host.h"
#include "gui/archive/visibility_pages.h"
#include "gui/common/busy.h"
#include "gui/support/gui_test.h"
#include "host/client.h"

namespace fs = std::filesystem;

namespace {

constexpr int CUSTOMERS = 490;
constexpr int SETS_PER_MONTH = 100;  // two months per customer
constexpr int BIG_FOLDER_SETS = 2000;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "bench_gui_archive: %s\n", message.c_str());
    std::exit(1);
}

void touch(const fs::path& path) { std::ofstream(path, std::ios::binary) << "%PDF-1.4\n%%EOF\n"; }

// Runs `start`, then processes events until `done`; returns the milliseconds taken and the
// longest gap between ticks of a 10 ms timer.
std::pair<double, double> measure(const std::function<void()>& start, const std::function<bool()>& done) {
    QElapsedTimer clock;
    ravlo::test::GuiStallMeter stalls;
    stalls.start();
    clock.start();
    start();
    while (!done()) {
        if (clock.elapsed() > 60000) fail("the page did not show its rows within a minute");
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    const double taken = clock.nsecsElapsed() / 1e6;
    return {taken, stalls.longest_gap_ms(true)};
}

QTreeWidgetItem* child_named(QTreeWidget* tree, QTreeWidgetItem* parent, const QString& name) {
    const int count = parent ? parent->childCount() : tree->topLevelItemCount();
    for (int i = 0; i < count; ++i) {
        QTreeWidgetItem* item = parent ? parent->child(i) : tree->topLevelItem(i);
        if (item->text(0) == name) return item;
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);

    ravlo::test::TestHost host;
    const fs::path root = host.make_archive();
    const fs::path sorted = root / "sorted";
    std::printf("making the archive…\n");
    for (int c = 0; c < CUSTOMERS; ++c) {
        for (const char* month : {"2025/11", "2026/01"}) {
            const fs::path folder = sorted / fmt::format("Customer {:03}", c) / month;
            fs::create_directories(folder);
            for (int s = 0; s < SETS_PER_MONTH; ++s) touch(folder / fmt::format("Job{}_Invoice{}.pdf", s, c));
        }
    }
    const fs::path big = sorted / "Big Customer" / "2026" / "01";
    fs::create_directories(big);
    for (int s = 0; s < BIG_FOLDER_SETS; ++s) touch(big / fmt::format("Job{}_Invoice{}.pdf", 9000 + s, s));

    ravlo::HostClient client(host.server().base_url(), host.folder() / "client");
    client.login(ravlo::test::TEST_HOST_USERNAME, ravlo::test::TEST_HOST_PASSWORD, "BENCH", "bench");
    const ravlo::Json built = client.refresh_archive_index();
    std::printf("index: %s PDFs\n", built.value("item_count", ravlo::Json(0)).dump().c_str());
    ravlo::LocalConfig config;
    const ravlo::gui::PageContext context{client, config};

    std::vector<double> expand_ms, expand_gap, search_ms, search_gap;
    for (int round = 0; round < rounds; ++round) {
        QWidget window;
        window.resize(1300, 900);
        auto* page = new ravlo::gui::ArchivePage(context, &window);
        page->resize(window.size());
        window.show();
        QApplication::processEvents();
        page->load_root();
        while (!page->root_loaded() || ravlo::gui::window_busy(page)) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);

        QTreeWidget* tree = page->tree();
        QTreeWidgetItem* customer = child_named(tree, nullptr, "Big Customer");
        if (!customer) fail("no Big Customer folder");
        customer->setExpanded(true);
        while (ravlo::gui::window_busy(page) || customer->childCount() != 1 || customer->child(0)->text(0) != "2026")
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QTreeWidgetItem* year = customer->child(0);
        year->setExpanded(true);
        while (ravlo::gui::window_busy(page) || !child_named(tree, year, "01"))
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QTreeWidgetItem* month = child_named(tree, year, "01");

        const auto [expand, expand_stall] = measure([&] { month->setExpanded(true); }, [&] {
            return !ravlo::gui::window_busy(page) && month->childCount() == BIG_FOLDER_SETS;
        });
        expand_ms.push_back(expand);
        expand_gap.push_back(expand_stall);

        page->search_box()->setText("Big Customer");
        const auto [search, search_stall] = measure([&] { page->search(); }, [&] {
            return !ravlo::gui::window_busy(page) && page->results()->rowCount() == 500;
        });
        search_ms.push_back(search);
        search_gap.push_back(search_stall);
    }
    std::printf("expand a folder of %d Sets (archive of %d PDFs): %.1f ms, longest GUI stall %.1f ms\n",
                BIG_FOLDER_SETS, CUSTOMERS * 2 * SETS_PER_MONTH + BIG_FOLDER_SETS, median(expand_ms),
                *std::max_element(expand_gap.begin(), expand_gap.end()));
    std::printf("index search, 500 rows: %.1f ms, longest GUI stall %.1f ms (targets: under 150 ms, stall under 50 ms)\n",
                median(search_ms), *std::max_element(search_gap.begin(), search_gap.end()));
    ravlo::gui::wait_for_background_work(std::chrono::seconds(30));
    return 0;
}
