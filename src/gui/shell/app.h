#pragma once
// Start-up and shut-down of ravlo-panel: the setup wizard when needed, the embedded API
// server in the host role, sign-in, the main window and, at the end, an ordered shut-down
// (sign-out, the server stops accepting, running requests and host jobs end, then return).
#include <functional>
#include <memory>
#include <optional>

#include <QString>
#include <QStringList>

#include "engine/config/config.h"

class QApplication;

namespace ravlo {
class HostClient;
class RavloHTTPServer;
}

namespace ravlo::gui {

struct PanelArguments {
    bool smoke_test = false;
    bool prefer_host = false;
    bool prefer_client = false;
    bool change_role = false;
    // "host", "client" or "" (--prefer-host wins over --prefer-client).
    QString preferred_role() const;
    // --change-role or a preferred role.
    bool role_change_asked() const { return change_role || !preferred_role().isEmpty(); }
    bool operator==(const PanelArguments&) const = default;
};

// Each switch must be an argument of its own, spelled exactly; the first argument is the
// program and other arguments are ignored.
PanelArguments parse_panel_arguments(const QStringList& arguments);

// The windows start-up runs; the program uses the real dialogs, tests their own.
struct PanelWindows {
    // The setup wizard, modal; true when accepted.
    std::function<bool(const std::optional<LocalConfig>& existing, const QString& preferred_role)> setup;
    // The sign-in dialog, modal; the trimmed user name when signed in.
    std::function<std::optional<QString>(LocalConfig& config, HostClient& client)> sign_in;
    // The main window and the event loop; returns the loop's result.
    std::function<int(const LocalConfig& config, HostClient& client, const QString& username)> main_window;
};
PanelWindows default_panel_windows(QApplication& application);

// The whole start-up after the application object exists (steps from --smoke-test on).
int run_panel(const PanelArguments& arguments, const PanelWindows& windows);

// Stops the embedded server in order: no new connections, running requests end, then a
// Run Now is asked to stop after its current Bundle and awaited, as are a Shadow scan and
// extraction tests. Returns when nothing of the host runs any more.
void stop_host_server(const std::shared_ptr<RavloHTTPServer>& server);

}  // namespace ravlo::gui
