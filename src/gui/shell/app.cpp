/*
 * Carries the panel from its arguments to its exit code. run_panel() loads the configuration,
 * calls the three window functions it was given and owns both the HostClient and, in the host
 * role, the server with the thread that serves it. The client lives in an inner block, so it is
 * signed out and gone before the server it talks to is stopped. Window work is awaited before the
 * dialog, window or client it uses is destroyed.
 */
#include "gui/shell/app.h"

#include <QApplication>
#include <QDialog>
#include <QLineEdit>

#include <chrono>
#include <cstdio>
#include <thread>

#include <pthread.h>

#include "gui/common/busy.h"
#include "gui/common/interaction.h"
#include "gui/shell/dashboard.h"
#include "gui/shell/login.h"
#include "gui/shell/setup.h"
#include "host/client.h"
#include "host/host.h"
#include "host/routes_profiles.h"
#include "host/task_control.h"
#include "support/text.h"

namespace ravlo::gui {

namespace {

// The longest wait for window work still under way (a client call ends within its time-out).
constexpr std::chrono::seconds WINDOW_WORK_LIMIT{130};
// The limit handed to the wait for extraction tests at shut-down. The processing and Shadow scan
// locks have no such limit.
constexpr std::chrono::minutes PROFILE_TEST_LIMIT{10};

// Polls every 50 ms until the lock can be taken, with no time limit, and says so once on stderr.
// The lock is given back at once: taking it merely proves that its last holder has finished.
void wait_for_lock(InProcessLock& lock, const char* what) {
    bool said = false;
    while (!lock.try_acquire()) {
        if (!said) {
            std::fprintf(stderr, "Ravlo: waiting for %s to finish before closing.\n", what);
            said = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    lock.release();
}

void sign_out(HostClient& client) {
    try {
        client.logout();
    } catch (const std::exception&) {
        // Ignored: the program ends either way.
    }
}

}  // namespace

QString PanelArguments::preferred_role() const {
    if (prefer_host) return QStringLiteral("host");
    if (prefer_client) return QStringLiteral("client");
    return {};
}

// For example, "--prefer-client --prefer-host" sets both flags; preferred_role() then gives "host"
// and role_change_asked() is true, so the setup wizard runs even when a configuration exists.
PanelArguments parse_panel_arguments(const QStringList& arguments) {
    PanelArguments parsed;
    for (qsizetype index = 1; index < arguments.size(); ++index) {
        const QString& argument = arguments[index];
        if (argument == QStringLiteral("--smoke-test")) parsed.smoke_test = true;
        else if (argument == QStringLiteral("--prefer-host")) parsed.prefer_host = true;
        else if (argument == QStringLiteral("--prefer-client")) parsed.prefer_client = true;
        else if (argument == QStringLiteral("--change-role")) parsed.change_role = true;
    }
    return parsed;
}

PanelWindows default_panel_windows(QApplication& application) {
    PanelWindows windows;
    windows.setup = [](const std::optional<LocalConfig>& existing, const QString& preferred_role) {
        SetupWizard wizard(existing, preferred_role);
        return wizard.exec() == QDialog::Accepted;
    };
    windows.sign_in = [](LocalConfig& config, HostClient& client) -> std::optional<QString> {
        LoginDialog dialog(config, client);
        const bool accepted = dialog.exec() == QDialog::Accepted;
        const QString username = QString::fromStdString(trim(dialog.username_field()->text().toStdString()));
        // A health check or sign-in still under way comes back before the dialog goes.
        wait_for_background_work(WINDOW_WORK_LIMIT);
        if (!accepted) return std::nullopt;
        return username;
    };
    windows.main_window = [&application](const LocalConfig& config, HostClient& client, const QString& username) {
        DashboardWindow window(config, client, username);
        // Queued, so that quit() runs from the event loop after the window's close handler has
        // returned, not in the middle of it.
        QObject::connect(&window, &DashboardWindow::closed, &application, &QApplication::quit, Qt::QueuedConnection);
        window.show();
        const int result = QApplication::exec();
        wait_for_background_work(WINDOW_WORK_LIMIT);
        return result;
    };
    return windows;
}

void stop_host_server(const std::shared_ptr<RavloHTTPServer>& server) {
    if (!server) return;
    server->shutdown();
    server->server_close();
    // Failing to get the lock means a run is under way: it is asked to stop early and then
    // awaited. If the lock was free, it is released again straight away.
    if (!server->processor_lock.try_acquire()) {
        try {
            stop_after_current(server->database);
        } catch (const std::exception&) {
            // The run is then awaited to its end.
        }
        wait_for_lock(server->processor_lock, "the running Ravlo processing");
    } else {
        server->processor_lock.release();
    }
    wait_for_lock(server->shadow_lock, "the running Shadow scan");
    wait_for_profile_test_jobs(PROFILE_TEST_LIMIT);
}

// Returns 0 for a smoke test, a declined wizard or a declined sign-in, 1 when the configuration or
// the server fails, and otherwise the result of the main window.
int run_panel(const PanelArguments& arguments, const PanelWindows& windows) {
    if (arguments.smoke_test) return 0;

    const auto load = [](std::optional<LocalConfig>& config) {
        try {
            config = LocalConfig::load();
            return true;
        } catch (const std::exception& error) {
            interaction().critical(nullptr, QStringLiteral("Ravlo"),
                                   QStringLiteral("Ravlo could not read its configuration file.\n\n") +
                                       QString::fromUtf8(error.what()));
            return false;
        }
    };

    std::optional<LocalConfig> config;
    if (!load(config)) return 1;
    if (!config || arguments.role_change_asked()) {
        if (!windows.setup(config, arguments.preferred_role())) return 0;
        // The wizard gets the old configuration as a const reference, so its result has to be read
        // back through load().
        if (!load(config)) return 1;
        if (!config) return 1;
    }

    std::shared_ptr<RavloHTTPServer> server;
    if (config->mode == "host") {
        try {
            server = create_server(*config);
        } catch (const std::exception& error) {
            interaction().critical(nullptr, QStringLiteral("Ravlo Host"),
                                   QStringLiteral("The Ravlo Host could not start.\n\n") + QString::fromUtf8(error.what()));
            return 1;
        }
    }
    // serve_forever only waits for shutdown(); the server accepts on its own threads.
    std::thread serve_thread;
    if (server) {
        // The thread holds its own shared_ptr, which keeps the server alive for as long as
        // serve_forever() runs.
        serve_thread = std::thread([server] {
            pthread_setname_np(pthread_self(), "RavloHost");
            server->serve_forever();
        });
    }
    // stop_host_server() comes first because its shutdown() is what lets serve_forever() return;
    // joining before it would wait forever. In the client role both steps do nothing.
    const auto stop = [&] {
        stop_host_server(server);
        if (serve_thread.joinable()) serve_thread.join();
    };

    int result = 0;
    {
        HostClient client(config->host_url);
        const std::optional<QString> username = windows.sign_in(*config, client);
        if (username) result = windows.main_window(*config, client, *username);
        wait_for_background_work(WINDOW_WORK_LIMIT);
        if (client.signed_in()) sign_out(client);
    }
    stop();
    return result;
}

}  // namespace ravlo::gui
