// The whole panel as a person uses it, through the real windows: first-run host set-up,
// sign-in, Run Sorter Now against the fake AI provider, log-out, a new sign-in and close.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/store/database_accounts.h"
#include "fixtures/env_guard.h"
#include "fixtures/fake_ai_server.h"
#include "fixtures/live_archive.h"
#include "gui/common/busy.h"
#include "gui/shell/app.h"
#include "gui/shell/dashboard.h"
#include "gui/shell/login.h"
#include "gui/shell/setup.h"
#include "gui/support/gui_test.h"
#include "gui/support/scripted_interaction.h"
#include "host/task_control.h"
#include "host/task_scheduler_emulation.h"

namespace ravlo::gui {
namespace {

namespace fs = std::filesystem;

template <class Window>
Window* visible_window() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* window = qobject_cast<Window*>(widget); window != nullptr && window->isVisible()) return window;
    }
    return nullptr;
}

std::size_t pdfs_below(const fs::path& folder) {
    std::size_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file() && entry.path().extension() == ".pdf") ++count;
    }
    return count;
}

TEST(PanelEndToEnd, HostSetUpSignInRunNowLogOutSignInAgainAndClose) {
    test::LiveArchive live;  // a live profile and the cutover live, but no user yet
    test::EnvGuard data_dir("RAVLO_DATA_DIR");
    data_dir.set(live.data_dir().string());
    test::FakeAiServer ai;
    test::ScopedAiEnvironment ai_environment(ai);
    set_script_runner(std::make_shared<EmulatedTaskScheduler>(live.data_dir() / "task_scheduler.json"));
    live.add_bundle("Scan_A.pdf", 4);
    live.add_bundle("Scan_B.pdf", 4);
    for (const char* customer : {"Abbott Farms", "Birchwood Dental"}) {
        ai.push_anthropic_text(test::bundle_answer({test::answer_set(1, 2, customer, "9101", "5201"),
                                                    test::answer_set(3, 4, customer, "9102", "5202")}));
    }
    test::ScriptedInteraction dialogs;
    dialogs.answer_yes();  // "Start Ravlo production processing now?"

    PanelWindows windows = default_panel_windows(*qApp);
    const auto real_setup = windows.setup;
    std::uint16_t port = 0;
    windows.setup = [&](const std::optional<LocalConfig>& existing, const QString& preferred) {
        const bool accepted = real_setup(existing, preferred);
        if (accepted) {  // the default port may be taken on a shared machine
            LocalConfig config = *LocalConfig::load();
            port = test::free_loopback_port();
            config.host_port = static_cast<std::int64_t>(port);
            config.save();
        }
        return accepted;
    };

    int stage = 0;
    QStringList seen;
    QString run_status;
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QTimer driver;
    driver.setInterval(30);
    QObject::connect(&driver, &QTimer::timeout, [&] {
        // Only the Run Now question is expected; any other box (a refused start, a refused
        // log-out) would leave the flow waiting, so it ends the run at once.
        for (const test::RecordedDialog& shown : dialogs.dialogs()) {
            if (shown.kind != QStringLiteral("ask")) {
                ADD_FAILURE() << "unexpected " << shown.kind.toStdString() << " \"" << shown.title.toStdString()
                              << "\": " << shown.text.toStdString() << " at stage " << stage;
                stage = -1;
                watchdog.start(0);
                dialogs.clear();
                return;
            }
        }
        if (stage == 0) {
            if (auto* wizard = visible_window<SetupWizard>()) {
                seen << wizard->windowTitle();
                wizard->host_radio()->setChecked(true);
                wizard->next();
                wizard->archive_root()->setText(QString::fromStdString(live.root().string()));
                wizard->next();
                wizard->username()->setText(" Office Admin ");
                wizard->password()->setText("office password");
                wizard->confirm_password()->setText("office password");
                wizard->next();
                wizard->next();  // the task box is ticked on a first run
                wizard->accept();
                stage = 1;
            }
        } else if (stage == 1 || stage == 4) {
            auto* dialog = visible_window<LoginDialog>();
            if (dialog == nullptr || window_busy(dialog) ||
                dialog->host_status_label()->text() == QStringLiteral("Host: Checking...")) {
                return;
            }
            seen << dialog->host_status_label()->text();
            dialog->username_field()->setText("office admin");
            dialog->password_field()->setText("office password");
            dialog->sign_in_button()->click();
            stage += 1;
        } else if (stage == 2) {
            auto* window = visible_window<DashboardWindow>();
            if (window == nullptr || !window->run_button()->isEnabled()) return;
            seen << window->user_label()->text() << window->cards()[0].value->text();
            window->run_button()->click();
            stage = 3;
        } else if (stage == 3) {
            // The start request runs on the window's worker first (the status still reads
            // "Ready." meanwhile, however long a loaded machine takes), then the poll: the run
            // is over only once its end state is shown.
            auto* window = visible_window<DashboardWindow>();
            if (window == nullptr || window_busy(window) || window->polling()) return;
            const QString status = window->live_status()->text();
            if (!status.startsWith("Completed") && !status.startsWith("Failed") &&
                !status.startsWith("Progress unavailable")) {
                return;
            }
            run_status = status;
            stage = 4;
            QTimer::singleShot(0, window, &DashboardWindow::log_out);
        } else if (stage == 5) {
            auto* window = visible_window<DashboardWindow>();
            if (window == nullptr || window->dashboard_read_running()) return;
            seen << window->user_label()->text();
            stage = 6;
            window->close();
        }
    });
    QObject::connect(&watchdog, &QTimer::timeout, [&] {
        if (stage >= 0) ADD_FAILURE() << "stuck at stage " << stage;
        if (auto* window = visible_window<DashboardWindow>()) window->hide();
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* dialog = qobject_cast<QDialog*>(widget); dialog != nullptr && dialog->isVisible()) dialog->reject();
        }
        QApplication::quit();
    });
    driver.start();
    watchdog.start(180000);

    const int result = run_panel(parse_panel_arguments({"ravlo-panel"}), windows);
    driver.stop();
    watchdog.stop();
    set_script_runner(nullptr);

    EXPECT_EQ(result, 0);
    EXPECT_EQ(stage, 6);
    ASSERT_GE(seen.size(), 6);
    EXPECT_EQ(seen[0], QStringLiteral("Ravlo Setup Wizard"));
    EXPECT_TRUE(seen[1].startsWith("Host: Connected (")) << seen[1].toStdString();
    EXPECT_EQ(seen[2], QStringLiteral("Signed in: office admin"));
    EXPECT_EQ(seen[3], QStringLiteral("2"));
    EXPECT_EQ(seen.last(), QStringLiteral("Signed in: office admin"));
    EXPECT_TRUE(run_status.startsWith("Completed - 2 Bundle(s), ")) << run_status.toStdString();

    // The set-up: the user, the configuration and the disabled nightly task.
    const std::optional<LocalConfig> config = LocalConfig::load();
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->mode, "host");
    EXPECT_EQ(config->remember_username, "Office Admin");
    EXPECT_TRUE(verify_user_password(live.database(), "Office Admin", "office password"));
    const TaskDescription task = [&] {
        set_script_runner(std::make_shared<EmulatedTaskScheduler>(live.data_dir() / "task_scheduler.json"));
        const TaskDescription found = inspect_windows_task(RAVLO_TASK_NAME);
        set_script_runner(nullptr);
        return found;
    }();
    EXPECT_TRUE(task.found);
    EXPECT_FALSE(task.enabled);

    // The run: both Bundles processed, their Sets filed or sent to Attention, nothing lost.
    EXPECT_EQ(pdfs_below(live.scanned()), 0u);
    EXPECT_EQ(pdfs_below(live.sorted()) + pdfs_below(live.attention()), 4u);
    EXPECT_EQ(pdfs_below(live.recovery()), 2u);
    EXPECT_EQ(ai.request_count(), 2u);

    // Shut-down: signed out, port released.
    std::int64_t sessions = -1;
    live.database().run([&](Connection& connection) {
        sessions = connection.query_one("SELECT COUNT(*) AS n FROM sessions")->integer("n");
    });
    EXPECT_EQ(sessions, 0);
    EXPECT_TRUE(test::loopback_port_free(port)) << "the port is free again";
}

}  // namespace
}  // namespace ravlo::gui
