// Desktop timings against a demo host with 5,000 customer folders:
//   1. start-up to the sign-in dialog shown (host role, index built), against the panel's
//      --smoke-test plus the server's own start;
//   2. the longest stall of the GUI thread (largest gap of a 10 ms timer) while the
//      dashboard refreshes and a Run Now is in progress.
// Usage: bench_gui_panel [panel program] (default: ravlo-panel of this build tree).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QWindow>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include "engine/config/config.h"
#include "gui/common/busy.h"
#include "gui/common/look.h"
#include "gui/shell/app.h"
#include "gui/shell/dashboard.h"
#include "gui/shell/login.h"
#include "gui/support/demo_host.h"
#include "gui/support/gui_test.h"
#include "gui/support/scripted_interaction.h"
#include "host/host.h"
#include "support/process.h"

namespace {

using namespace ravlo;
using namespace ravlo::gui;
using Clock = std::chrono::steady_clock;

// Based on the steady clock, so changes to the system time do not affect the result.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Works on a copy and needs at least one value; the callers here pass five.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Wall time of `panel --smoke-test` as a child process (offscreen).
double smoke_test_seconds(const std::string& panel) {
    std::vector<double> runs;
    // A failing child is reported on stderr, but its time still counts towards the median.
    for (int round = 0; round < 5; ++round) {
        ProcessRequest request;
        request.argv = {panel, "--smoke-test"};
        request.environment = {{"QT_QPA_PLATFORM", "offscreen"}};
        const auto start = Clock::now();
        const ProcessResult result = run_process(request);
        runs.push_back(seconds_since(start));
        if (result.exit_code != 0) std::fprintf(stderr, "--smoke-test exited %d\n", result.exit_code);
    }
    return median(runs);
}

}  // namespace

int main(int argc, char** argv) {
    // Has to come before QApplication, which picks its platform plugin on construction. The last
    // argument 0 keeps a value already set in the environment, so the benchmark can be run on a
    // real display; the smoke-test child is always offscreen.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    apply_application_look(application);
    const std::string panel = argc > 1 ? argv[1] : std::string(RAVLO_TEST_BIN_DIR) + "/src/gui/ravlo-panel";

    test::DemoOptions options;
    options.customers = 5000;
    options.waiting_bundles = 6;
    test::DemoHost demo(options);
    // Done before any timing, so that building the index does not fall into the start-up figures.
    demo.client().refresh_archive_index();

    // 1. Start-up to the sign-in dialog.
    const double smoke = smoke_test_seconds(panel);
    std::vector<double> server_runs;
    std::vector<double> dialog_runs;
    for (int round = 0; round < 5; ++round) {
        LocalConfig config = demo.config();
        config.host_port = 0;
        const auto start = Clock::now();
        ServerOptions server_options;
        // The server opens the demo archive's own database, so its start is measured with the
        // 5,000 customers in place.
        server_options.database_path = demo.archive().database().path();
        auto server = create_server(config, std::move(server_options));
        // Taken before the shutdown, so stopping the server is not part of the figure.
        server_runs.push_back(seconds_since(start));
        server->shutdown();
        server->server_close();
    }
    for (int round = 0; round < 5; ++round) {
        LocalConfig config = demo.config();
        config.host_port = test::free_loopback_port();
        // run_panel receives only arguments and window callbacks, so the configuration with this
        // round's port is saved to disk before it starts.
        config.save();
        PanelWindows windows;
        windows.setup = [](const std::optional<LocalConfig>&, const QString&) { return false; };
        // Declared ahead of the callback, which captures it by reference, and set just before
        // run_panel. The callback thus measures everything run_panel does before asking for a
        // sign-in, plus showing the dialog.
        Clock::time_point start;
        windows.sign_in = [&](LocalConfig& seen, HostClient& client) -> std::optional<QString> {
            LoginDialog dialog(seen, client);
            dialog.show();
            // A widget counts as visible as soon as show() returns, while exposure is reported
            // through the event loop, so events are processed until the window is exposed. The
            // null check must precede isExposed(), as a widget without a native window has no
            // handle.
            while (!dialog.isVisible() || dialog.windowHandle() == nullptr || !dialog.windowHandle()->isExposed()) {
                QCoreApplication::processEvents();
            }
            dialog_runs.push_back(seconds_since(start));
            // The time is already recorded, so this wait costs nothing in the figure. It gives
            // background work up to 10 seconds to end while the dialog still exists.
            wait_for_background_work(std::chrono::seconds(10));
            return std::nullopt;
        };
        // Replaces the real main window, so nothing after the sign-in step opens one.
        windows.main_window = [](const LocalConfig&, HostClient&, const QString&) { return 0; };
        start = Clock::now();
        run_panel(parse_panel_arguments({"ravlo-panel"}), windows);
    }
    const double server = median(server_runs);
    const double dialog = median(dialog_runs);
    std::printf("start-up: --smoke-test %.3f s, server start %.3f s, run_panel to sign-in shown %.3f s\n", smoke,
                server, dialog);
    // The smoke test stands on both sides, so the ratio compares reaching the dialog with a bare
    // server start. With smoke 0.2 s, server 0.1 s and dialog 0.2 s it is 0.4 / 0.3 = 1.33.
    std::printf("start-up ratio: (smoke + to dialog) / (smoke + server) = %.2f (target at most 1.5)\n",
                (smoke + dialog) / (smoke + server));

    // 2. GUI stalls during dashboard refreshes and a Run Now.
    demo.script_answers();
    demo.ai().delay_queued_replies(std::chrono::milliseconds(700));  // each Bundle's AI call takes a while
    DashboardWindow window(demo.config(), demo.client(), QStringLiteral("ravlo"));
    window.show();
    // An enabled button is the sign that the dashboard is ready for a run; without this wait the
    // click below could have no effect.
    if (!test::wait_until([&] { return window.run_button()->isEnabled(); }, std::chrono::seconds(120))) {
        std::fprintf(stderr, "Run Sorter Now never became available: %s / %s / %s\n",
                     window.host_label()->text().toStdString().c_str(), window.task_label()->text().toStdString().c_str(),
                     window.system_label()->text().toStdString().c_str());
        return 1;
    }
    // Set up before the click, so that a confirmation question is answered without a user.
    test::ScriptedInteraction dialogs;
    dialogs.answer_yes();

    QElapsedTimer clock;
    test::GuiStallMeter stalls;
    QTimer refresher;
    refresher.setInterval(250);
    QObject::connect(&refresher, &QTimer::timeout, &window, &DashboardWindow::refresh);
    // Clock, meter and refresher all start before the click, so the work done inside the click
    // handler is measured too.
    clock.start();
    stalls.start();
    refresher.start();
    window.run_button()->click();
    // Polling may not have begun right after the click, so the 1.5 second minimum keeps the wait
    // from ending at once. The result is not checked here; a run that times out is caught by the
    // status check below.
    test::wait_until([&] { return !window.polling() && clock.elapsed() > 1500; }, std::chrono::seconds(180));
    refresher.stop();
    stalls.stop();
    std::printf("GUI stall: longest gap of a 10 ms timer %.0f ms over %.1f s of Run Now and refreshes (target at most 50 ms)\n",
                stalls.longest_gap_ms(), clock.elapsed() / 1000.0);
    std::printf("run: %s\n", window.live_status()->text().toStdString().c_str());
    // The 6 must equal options.waiting_bundles above. A run that handled fewer would have loaded
    // the GUI thread less, so its stall figure is rejected with exit code 1.
    if (!window.live_status()->text().startsWith("Completed - 6 Bundle(s)")) {
        std::fprintf(stderr, "the run did not process every Bundle: the figure above does not count\n");
        return 1;
    }
    // The window and the demo host are still alive here, so work in progress can end before they
    // are destroyed.
    wait_for_background_work(std::chrono::seconds(30));
    return 0;
}
