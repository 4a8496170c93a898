// Saves a picture of every window and page of the panel, drawn against a demo host, into
// the folder given (docs/screenshots by scripts/screenshots). Run it under Xvfb so the
// pictures use the real font rendering.
//
// Adding a picture is one line in shots() below.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include "fixtures/env_guard.h"
#include "fixtures/temp_dir.h"
#include "gui/common/busy.h"
#include "gui/common/look.h"
#include "gui/shell/dashboard.h"
#include "gui/shell/login.h"
#include "gui/settings/settings_page.h"
#include "gui/settings/task_page.h"
#include "gui/shell/setup.h"
#include "gui/support/demo_host.h"
#include "gui/support/gui_test.h"
#include "gui/support/scripted_interaction.h"

namespace {

using namespace ravlo;
using namespace ravlo::gui;
using ravlo::test::DemoHost;
using ravlo::test::wait_until;

// What the pictures share: the demo host and the windows made so far.
struct Studio {
    DemoHost demo;
    std::vector<std::unique_ptr<QWidget>> windows;
    DashboardWindow* main_window = nullptr;

    template <class Window>
    Window* keep(Window* window) {
        windows.emplace_back(window);
        return window;
    }
    bool ran = false;
    // One Run Sorter Now over the waiting Bundles, once: its filing, AI usage and audit
    // events are what the later pictures show.
    DashboardWindow& after_run() {
        DashboardWindow& window = dashboard();
        if (ran) return window;
        ran = true;
        test::ScriptedInteraction dialogs;
        dialogs.answer_yes();
        demo.script_answers();
        window.run_button()->click();
        wait_until([&] {
            const QString status = window.live_status()->text();
            return !window_busy(&window) && !window.polling() &&
                   (status.startsWith("Completed") || status.startsWith("Failed"));
        }, std::chrono::seconds(120));
        wait_for_background_work(std::chrono::seconds(20));
        return window;
    }
    // The main window on the Settings page at one of its tabs, loaded.
    SettingsPage& settings_at(const QString& tab) {
        DashboardWindow& window = after_run();
        window.select_page(QStringLiteral("Settings"));
        auto* settings = dynamic_cast<SettingsPage*>(window.page(QStringLiteral("Settings")));
        settings->select_tab(tab);
        wait_for_background_work(std::chrono::seconds(20));
        return *settings;
    }
    DashboardWindow& dashboard() {
        if (main_window == nullptr) {
            main_window = keep(new DashboardWindow(demo.config(), demo.client(), QString::fromUtf8(test::DEMO_USERNAME)));
            main_window->show();
            wait_until([&] { return main_window->system_label()->text() != QStringLiteral("● Checking systems"); });
            // The automatic update check runs 4 s after the window opens and holds the window's
            // busy slot: let it pass first, so no later button press of a picture is refused.
            QElapsedTimer opened;
            opened.start();
            wait_until([&] { return opened.elapsed() > 4500 && !window_busy(main_window); }, std::chrono::seconds(60));
            wait_for_background_work(std::chrono::seconds(20));
        }
        return *main_window;
    }
    // A first-run wizard on a data folder of its own, shown at one page.
    QWidget* wizard_at(int page_count, bool client = false) {
        test::TempDir* empty = new test::TempDir();
        empty_folders.emplace_back(empty);
        test::EnvGuard data("RAVLO_DATA_DIR");
        data.set(empty->path().string());
        auto* wizard = keep(new SetupWizard(std::nullopt, client ? QStringLiteral("client") : QString()));
        wizard->show();
        wizard->restart();
        if (!client) wizard->archive_root()->setText(QString::fromStdString(demo.archive().root().string()));
        if (client) wizard->host_address()->setText(QStringLiteral("http://192.168.1.20:8765"));
        wizard->password()->setText(QStringLiteral("password"));
        wizard->confirm_password()->setText(QStringLiteral("password"));
        for (int step = 0; step < page_count; ++step) wizard->next();
        return wizard;
    }
    std::vector<std::unique_ptr<test::TempDir>> empty_folders;
};

struct Shot {
    const char* name;
    std::function<QWidget*(Studio&)> make;
};

std::vector<Shot> shots() {
    return {
        {"setup-wizard-role", [](Studio& s) { return s.wizard_at(0); }},
        {"setup-wizard-host", [](Studio& s) { return s.wizard_at(1); }},
        {"setup-wizard-credentials", [](Studio& s) { return s.wizard_at(2); }},
        {"setup-wizard-task", [](Studio& s) { return s.wizard_at(3); }},
        {"setup-wizard-check", [](Studio& s) { return s.wizard_at(4); }},
        {"setup-wizard-client", [](Studio& s) { return s.wizard_at(1, true); }},
        {"sign-in", [](Studio& s) -> QWidget* {
             auto* dialog = s.keep(new LoginDialog(s.demo.config(), s.demo.client()));
             dialog->show();
             wait_until([&] { return dialog->host_status_label()->text() != QStringLiteral("Host: Checking..."); });
             wait_for_background_work(std::chrono::seconds(20));
             return dialog;
         }},
        {"dashboard", [](Studio& s) -> QWidget* { return &s.dashboard(); }},
        {"dashboard-after-run", [](Studio& s) -> QWidget* { return &s.after_run(); }},
        // Pages add their pictures here, for example:
        // {"page-quarantine", [](Studio& s) -> QWidget* { s.dashboard().select_page("Quarantine"); return &s.dashboard(); }},

        // Settings: the four tabs, after a run has recorded AI usage and audit events.
        {"settings-ai", [](Studio& s) -> QWidget* {
             s.settings_at(QStringLiteral("AI Provider"));
             return &s.dashboard();
         }},
        {"settings-updates", [](Studio& s) -> QWidget* {
             s.settings_at(QStringLiteral("Updates"));
             return &s.dashboard();
         }},
        {"settings-task", [](Studio& s) -> QWidget* {
             SettingsPage& settings = s.settings_at(QStringLiteral("Scheduled Task"));
             settings.task_page()->refresh_button()->click();
             wait_for_background_work(std::chrono::seconds(20));
             return &s.dashboard();
         }},
        {"settings-audit", [](Studio& s) -> QWidget* {
             s.settings_at(QStringLiteral("Audit Trail"));
             return &s.dashboard();
         }},
    };
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER [NAME...]\n", argv[0]);
        return 2;
    }
    QApplication application(argc, argv);
    apply_application_look(application);
    const std::filesystem::path output = argv[1];
    std::filesystem::create_directories(output);
    std::vector<std::string> wanted(argv + 2, argv + argc);

    Studio studio;
    int failures = 0;
    for (const Shot& shot : shots()) {
        if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), shot.name) == wanted.end()) continue;
        QWidget* widget = shot.make(studio);
        // Let layouts, repaints and cursors settle before the picture.
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < 300) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        const std::filesystem::path file = output / (std::string(shot.name) + ".png");
        if (!widget->grab().save(QString::fromStdString(file.string()))) {
            std::fprintf(stderr, "could not save %s\n", file.c_str());
            ++failures;
        } else {
            std::printf("%s\n", file.c_str());
        }
        if (widget != studio.main_window) widget->hide();
    }
    wait_for_background_work(std::chrono::seconds(30));
    return failures == 0 ? 0 : 1;
}
