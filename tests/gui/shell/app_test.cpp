/*
 * Runs the panel's start-up from argument parsing to exit code, with recording callbacks in place
 * of the real windows. The fixture points RAVLO_DATA_DIR at a temporary folder, and each test
 * prepares a config, a damaged file or a database there before it calls run_panel. run_panel then
 * calls back into windows(), which notes the call and returns the answer the test has set.
 * Afterwards the tests compare the exit code, the calls, the captured dialogs and what remains on
 * disk or on the port. The default sign-in returns no user, which counts as cancelled, so a run
 * that gets that far ends with 0 and no main window.
 */
#include "gui/shell/app.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/store/database.h"
#include "engine/store/database_accounts.h"
#include "fixtures/env_guard.h"
#include "fixtures/temp_dir.h"
#include "fixtures/test_host.h"
#include "gui/support/gui_test.h"
#include "gui/support/scripted_interaction.h"
#include "host/client.h"
#include "support/sqlite.h"

namespace ravlo::gui {
namespace {

using ravlo::test::ScriptedInteraction;

TEST(PanelArgumentsTest, SwitchesAnywhereSpelledExactly) {
    // Adds the program name in front, because the parser skips the first argument; without it the
    // first switch of each list would be lost.
    const auto parse = [](QStringList arguments) {
        arguments.prepend("ravlo-panel");
        return parse_panel_arguments(arguments);
    };
    EXPECT_EQ(parse({}), PanelArguments{});
    EXPECT_TRUE(parse({"x", "--smoke-test"}).smoke_test);
    // A value suffix, upper case and a single dash all miss. They share one list, so a single
    // loose match would already fail the check.
    EXPECT_FALSE(parse({"--smoke-test=1", "--SMOKE-TEST", "-smoke-test"}).smoke_test);
    // Host wins when both switches are given, even though client comes first here, so the order on
    // the command line does not decide.
    EXPECT_EQ(parse({"--prefer-client", "--prefer-host"}).preferred_role(), QStringLiteral("host"));
    EXPECT_EQ(parse({"--prefer-client"}).preferred_role(), QStringLiteral("client"));
    EXPECT_TRUE(parse({"--change-role"}).role_change_asked());
    // A preferred role alone already counts as asking for a role change, which is why
    // --prefer-client opens the wizard over an existing config in the role table below.
    EXPECT_TRUE(parse({"--prefer-client"}).role_change_asked());
    EXPECT_FALSE(parse({"--other"}).role_change_asked());
    EXPECT_FALSE(parse_panel_arguments({"--smoke-test"}).smoke_test) << "the first argument is the program";
}

// Start-up with recording windows over a data folder of its own.
struct StartupFixture : ::testing::Test {
    test::TempDir folder;
    test::EnvGuard data_dir{"RAVLO_DATA_DIR"};
    ScriptedInteraction dialogs;
    struct WizardCall {
        bool existing;
        QString preferred;
        // The defaulted comparison lets a test compare the whole list of calls at once, including
        // their number and order.
        bool operator==(const WizardCall&) const = default;
    };
    std::vector<WizardCall> wizard_calls;
    bool wizard_accepts = false;
    // What an accepting wizard saves. Left empty while wizard_accepts is true, it plays a wizard
    // that accepts but leaves no config.json behind.
    std::optional<LocalConfig> wizard_writes;
    int sign_ins = 0;
    // Replaced by tests that want a real login. An empty optional means the user left the dialog.
    std::function<std::optional<QString>(LocalConfig&, HostClient&)> sign_in = [](LocalConfig&, HostClient&) {
        return std::optional<QString>();
    };
    int main_windows = 0;

    // The data subfolder is named here but not created: tests that write config.json by hand
    // create it first, while those that call save() do not need to.
    void SetUp() override { data_dir.set((folder / "data").string()); }

    // The callbacks hold this and read the fixture's fields when they are called, so answers must
    // be set before run_panel runs and the result must not outlive the fixture.
    PanelWindows windows() {
        PanelWindows result;
        result.setup = [this](const std::optional<LocalConfig>& existing, const QString& preferred) {
            wizard_calls.push_back({existing.has_value(), preferred});
            if (wizard_accepts && wizard_writes) wizard_writes->save();
            return wizard_accepts;
        };
        result.sign_in = [this](LocalConfig& config, HostClient& client) {
            // Counted before the answer is known, so a cancelled sign-in counts as well.
            ++sign_ins;
            return sign_in(config, client);
        };
        // Returns at once with 0, as if the user had closed the window, so run_panel goes straight
        // on to its clean-up.
        result.main_window = [this](const LocalConfig&, HostClient&, const QString&) {
            ++main_windows;
            return 0;
        };
        return result;
    }
    static PanelArguments args(QStringList list) {
        list.prepend("ravlo-panel");
        return parse_panel_arguments(list);
    }
    LocalConfig client_config() {
        LocalConfig config;
        config.mode = "client";
        config.host_url = "http://127.0.0.1:9";
        return config;
    }
};

TEST_F(StartupFixture, SmokeTestReadsAndWritesNothing) {
    std::filesystem::create_directories(folder / "data");
    // The damaged text works as a trap: a normal start that reads such a file shows a critical
    // box, so an empty dialog list means it was not read.
    std::ofstream(folder / "data" / "config.json") << "{ damaged";
    EXPECT_EQ(run_panel(args({"--smoke-test"}), windows()), 0);
    EXPECT_TRUE(wizard_calls.empty());
    EXPECT_EQ(sign_ins, 0);
    EXPECT_TRUE(dialogs.dialogs().empty());
    EXPECT_EQ(test::slurp(folder / "data" / "config.json"), "{ damaged");
    EXPECT_FALSE(std::filesystem::exists(folder / "data" / "ravlo.db"));
}

TEST_F(StartupFixture, RoleSwitchTable) {
    struct Case {
        bool config_exists;
        QStringList arguments;
        bool accepts;
        std::vector<WizardCall> calls;
        int code;
    };
    // Each row gives the config on disk, the switches, the wizard's answer, the expected wizard
    // calls and the exit code. With a config and --prefer-client, for example, the wizard is
    // called once with existing true and "client", and cancelling it ends with 0. The last row
    // accepts without writing a config, which ends with 1.
    const std::vector<Case> cases = {
        {false, {}, false, {{false, ""}}, 0},
        {false, {"--change-role"}, false, {{false, ""}}, 0},
        {false, {"--prefer-host", "--prefer-client"}, false, {{false, "host"}}, 0},
        {true, {"--prefer-client"}, false, {{true, "client"}}, 0},
        {true, {"--change-role"}, false, {{true, ""}}, 0},
        {true, {}, false, {}, 0},  // straight to sign-in, which is cancelled
        {false, {}, true, {{false, ""}}, 1},  // accepted, but no config.json afterwards
    };
    for (const Case& c : cases) {
        // Every row starts from an empty data folder, so a config saved for one row cannot decide
        // the next.
        std::filesystem::remove_all(folder / "data");
        if (c.config_exists) client_config().save();
        // Kept for the comparison after the run: neither a cancelled wizard nor the start itself
        // may change config.json.
        const std::string before = test::slurp(folder / "data" / "config.json");
        wizard_calls.clear();
        wizard_accepts = c.accepts;
        wizard_writes.reset();
        EXPECT_EQ(run_panel(args(c.arguments), windows()), c.code) << c.arguments.join(' ').toStdString();
        EXPECT_EQ(wizard_calls, c.calls) << c.arguments.join(' ').toStdString();
        EXPECT_EQ(test::slurp(folder / "data" / "config.json"), before);
    }
}

TEST_F(StartupFixture, DamagedConfigShowsACriticalBoxAndEndsWithOne) {
    std::filesystem::create_directories(folder / "data");
    // This is valid JSON but an array, so it is refused for its shape and not for its syntax.
    std::ofstream(folder / "data" / "config.json") << "[1, 2]";
    EXPECT_EQ(run_panel(args({}), windows()), 1);
    // Stops the test when no box was shown, before last() would read from an empty list.
    ASSERT_EQ(dialogs.dialogs().size(), 1u);
    EXPECT_EQ(dialogs.last().kind, QStringLiteral("critical"));
    EXPECT_EQ(dialogs.last().title, QStringLiteral("Ravlo"));
    EXPECT_TRUE(dialogs.last().text.startsWith("Ravlo could not read its configuration file.\n\n"));
    EXPECT_EQ(sign_ins, 0);
}

TEST_F(StartupFixture, AnOccupiedPortShowsTheHostCouldNotStart) {
    test::TestHost other;  // holds a port
    // The mode stays at its default, which is the host role, so run_panel tries to start a server
    // on the taken port.
    LocalConfig config;
    config.host_port = other.server().port();
    config.save();
    EXPECT_EQ(run_panel(args({}), windows()), 1);
    ASSERT_EQ(dialogs.dialogs().size(), 1u);
    EXPECT_EQ(dialogs.last().kind, QStringLiteral("critical"));
    EXPECT_EQ(dialogs.last().title, QStringLiteral("Ravlo Host"));
    EXPECT_TRUE(dialogs.last().text.startsWith("The Ravlo Host could not start.\n\n")) << dialogs.last().text.toStdString();
    // Longer than the fixed opening, so a reason follows it.
    EXPECT_GT(dialogs.last().text.size(), QStringLiteral("The Ravlo Host could not start.\n\n").size());
    EXPECT_EQ(sign_ins, 0);
}

TEST_F(StartupFixture, ANewerDatabaseShowsTheHostCouldNotStart) {
    LocalConfig config;
    config.host_port = test::free_loopback_port();
    config.save();
    // Plants schema version 99 before the start. The temporary Database is gone at the end of this
    // statement, before run_panel opens the same file.
    Database(config.database_path()).run([](Connection& connection) {
        connection.exec_script("CREATE TABLE schema_info (version INTEGER NOT NULL); INSERT INTO schema_info VALUES (99);");
    });
    EXPECT_EQ(run_panel(args({}), windows()), 1);
    EXPECT_EQ(dialogs.last().kind, QStringLiteral("critical"));
    EXPECT_TRUE(dialogs.last().text.contains("Unsupported database schema 99")) << dialogs.last().text.toStdString();
}

TEST_F(StartupFixture, HostRoleServesSignsInAndStopsTheServerAtTheEnd) {
    LocalConfig config;
    config.host_port = test::free_loopback_port();
    config.save();
    {
        // The tables must exist before the user can be added. The block closes this database
        // before the embedded server opens the file.
        Database database(config.database_path());
        database.migrate();
        create_initial_user(database, test::TEST_HOST_USERNAME, test::TEST_HOST_PASSWORD);
    }
    HostClient* used = nullptr;
    // Runs in the middle of run_panel, the one moment at which the test can see the server
    // listening; the port check after the run is its counterpart.
    sign_in = [&](LocalConfig& seen, HostClient& client) -> std::optional<QString> {
        EXPECT_EQ(client.base_url(), "http://127.0.0.1:" + std::to_string(config.host_port));
        EXPECT_FALSE(test::loopback_port_free(static_cast<std::uint16_t>(seen.host_port))) << "the embedded server listens";
        client.login(test::TEST_HOST_USERNAME, test::TEST_HOST_PASSWORD, "WS", "tester");
        // Kept only to show that the login succeeded. The client may be gone once run_panel
        // returns, so the pointer is compared with null and not followed.
        used = &client;
        return QString::fromUtf8(test::TEST_HOST_USERNAME);
    };
    EXPECT_EQ(run_panel(args({}), windows()), 0);
    EXPECT_EQ(main_windows, 1);
    ASSERT_NE(used, nullptr);
    EXPECT_TRUE(test::loopback_port_free(static_cast<std::uint16_t>(config.host_port))) << "the port is released";
    // The session was signed out: the store holds none.
    std::int64_t sessions = -1;
    // The count starts at -1, so a 0 can only come from this query, made after run_panel has
    // ended.
    Database(config.database_path()).run([&](Connection& connection) {
        sessions = connection.query_one("SELECT COUNT(*) AS n FROM sessions")->integer("n");
    });
    EXPECT_EQ(sessions, 0);
}

TEST_F(StartupFixture, ExitOnTheSignInDialogStopsTheServer) {
    LocalConfig config;
    config.host_port = test::free_loopback_port();
    config.save();
    // No user exists in this store, and none is needed: the default sign-in gives up without a
    // login, and the server must still be stopped.
    EXPECT_EQ(run_panel(args({}), windows()), 0);
    EXPECT_EQ(sign_ins, 1);
    EXPECT_EQ(main_windows, 0);
    EXPECT_TRUE(test::loopback_port_free(static_cast<std::uint16_t>(config.host_port)));
}

}  // namespace
}  // namespace ravlo::gui
