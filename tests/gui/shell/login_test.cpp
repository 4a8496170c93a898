/*
 * Drives LoginDialog against the host that GuiTestHost supplies, from its first state through
 * accepted, refused and abandoned sign-ins. Tests build their own dialog on a configuration and a
 * client, let the opening health check settle and then fill fields or press keys. Requests run in
 * the background, so a result is read only after waiting for that work to end. Outcomes are
 * checked in the dialog's labels, in the client's signed-in state and in the configuration read
 * back from disk.
 */
#include "gui/shell/login.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <fstream>

#include <gtest/gtest.h>

#include "gui/common/busy.h"
#include "gui/support/gui_host.h"
#include "gui/support/gui_test.h"
#include "fixtures/temp_dir.h"

namespace ravlo::gui {
namespace {

using ravlo::test::GuiTestHost;
using ravlo::test::GuiTestHostOptions;
using ravlo::test::show_and_expose;
using ravlo::test::wait_for_background;
using ravlo::test::wait_until;

// The name is judged after trimming, and the ideographic space U+3000 counts as blank too. The
// password is taken as typed, so a single space is enough to enable the button.
TEST(SignInRule, NeedsANonBlankNameAndAPassword) {
    struct Case {
        const char* username;
        const char* password;
        bool enabled;
    };
    const Case cases[] = {
        {"ravlo", "x", true}, {"  ravlo ", "x", true}, {"", "x", false}, {" \t\u3000", "x", false},
        {"ravlo", "", false}, {"ravlo", " ", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sign_in_enabled(QString::fromUtf8(c.username), QString::fromUtf8(c.password)), c.enabled)
            << "'" << c.username << "' / '" << c.password << "'";
    }
}

struct LoginFixture : ::testing::Test {
    GuiTestHost host{signed_out()};
    // Static because the initialiser of host calls it while the fixture is still being
    // constructed.
    static GuiTestHostOptions signed_out() {
        GuiTestHostOptions options;
        options.signed_in = false;
        return options;
    }

    // Opens the dialog and waits for its health check.
    void open(LoginDialog& dialog) {
        // The label has to leave its checking text first; the second wait then lets the remaining
        // background work end. A failed ASSERT here returns from this helper only, not from the
        // calling test.
        show_and_expose(dialog);
        ASSERT_TRUE(wait_until([&] { return dialog.host_status_label()->text() != QStringLiteral("Host: Checking..."); }));
        ASSERT_TRUE(wait_for_background());
    }
    void sign_in_with(LoginDialog& dialog, const QString& name, const QString& password) {
        dialog.username_field()->setText(name);
        dialog.password_field()->setText(password);
        // Calls sign_in() directly, so the button's enabled state plays no part, and returns after
        // the reply has been handled.
        dialog.sign_in();
        ASSERT_TRUE(wait_for_background());
    }
};

TEST_F(LoginFixture, OpensWithItsTextsAndChecksTheHost) {
    LoginDialog dialog(host.config(), host.client());
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Ravlo Login"));
    EXPECT_EQ(dialog.size(), QSize(560, 390));
    EXPECT_EQ(dialog.username_field()->text(), QStringLiteral("ravlo"));
    EXPECT_EQ(dialog.password_field()->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(dialog.remember_box()->isChecked());
    EXPECT_FALSE(dialog.show_password_box()->isChecked());
    EXPECT_FALSE(dialog.sign_in_button()->isEnabled());
    open(dialog);
    // The expected name is asked of the host itself, so the test does not depend on the machine it
    // runs on.
    const std::string host_name = host.client().health()["host_name"].get<std::string>();
    EXPECT_EQ(dialog.host_status_label()->text(), QStringLiteral("Host: Connected (%1)").arg(QString::fromStdString(host_name)));
    EXPECT_EQ(dialog.host_status_label()->objectName(), QStringLiteral("Good"));
    EXPECT_TRUE(dialog.message_label()->text().isEmpty());

    dialog.show_password_box()->setChecked(true);
    EXPECT_EQ(dialog.password_field()->echoMode(), QLineEdit::Normal);
    dialog.password_field()->setText("x");
    EXPECT_TRUE(dialog.sign_in_button()->isEnabled());
}

TEST_F(LoginFixture, EnterSignsInEvenWhileTheButtonIsDisabled) {
    LoginDialog dialog(host.config(), host.client());
    open(dialog);
    // The password stays empty, which keeps the button disabled. Return in the password field
    // still starts a request, and the refusal leaves the dialog open with the focus back in that
    // field.
    dialog.username_field()->setText(QString::fromUtf8(test::TEST_HOST_USERNAME));
    ASSERT_FALSE(dialog.sign_in_button()->isEnabled());
    QTest::keyClick(dialog.password_field(), Qt::Key_Return);
    ASSERT_TRUE(wait_for_background());
    EXPECT_EQ(dialog.message_label()->text(), QStringLiteral("Incorrect username or password"));
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_TRUE(dialog.password_field()->hasFocus());
    EXPECT_FALSE(host.client().signed_in());
}

TEST_F(LoginFixture, SignsInWithBlanksAndAnotherCaseAndRemembersTheStoredName) {
    LoginDialog dialog(host.config(), host.client());
    open(dialog);
    sign_in_with(dialog, QStringLiteral("  archive ADMIN "), QString::fromUtf8(test::TEST_HOST_PASSWORD));
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_TRUE(host.client().signed_in());
    // Reading from disk proves that the name was saved; the later check on host.config() proves
    // that the caller's object was updated as well. Both hold the stored spelling, not the typed
    // one.
    const std::optional<LocalConfig> saved = LocalConfig::load();
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->remember_username, test::TEST_HOST_USERNAME);
    // The host role's loopback address goes with it.
    EXPECT_EQ(saved->host_url, "http://127.0.0.1:" + std::to_string(host.config().host_port));
    EXPECT_EQ(host.config().remember_username, test::TEST_HOST_USERNAME);

    LoginDialog again(host.config(), host.client());
    EXPECT_EQ(again.username_field()->text(), QString::fromUtf8(test::TEST_HOST_USERNAME));
}

TEST_F(LoginFixture, RememberUntickedLeavesConfigUntouched) {
    // The exact text, with its layout and a different name, is compared at the end, so even a
    // rewrite with equal values would show.
    const std::string before = "{\n  \"mode\": \"host\",\n  \"remember_username\": \"someone\"\n}\n";
    std::filesystem::create_directories(host.data_folder());
    {
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the dialog is built.
        std::ofstream(host.data_folder() / "config.json") << before;
    }
    LoginDialog dialog(host.config(), host.client());
    open(dialog);
    dialog.remember_box()->setChecked(false);
    sign_in_with(dialog, QString::fromUtf8(test::TEST_HOST_USERNAME), QString::fromUtf8(test::TEST_HOST_PASSWORD));
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(test::slurp(host.data_folder() / "config.json"), before);
}

TEST_F(LoginFixture, UnreachableHostIsReportedAndRetried) {
    LocalConfig config = host.config();
    HostClient dead("http://127.0.0.1:9", host.data_folder());
    LoginDialog dialog(config, dead);
    open(dialog);
    EXPECT_EQ(dialog.host_status_label()->text(), QStringLiteral("Host: Unavailable"));
    EXPECT_EQ(dialog.message_label()->text(), QStringLiteral("Ravlo Host is unavailable"));
    // With no host to judge the password, the message stays the unavailable one and does not turn
    // into a credentials error.
    sign_in_with(dialog, "ravlo", "whatever");
    EXPECT_EQ(dialog.message_label()->text(), QStringLiteral("Ravlo Host is unavailable"));

    LoginDialog working(config, host.client());
    open(working);
    working.retry_button()->click();
    ASSERT_TRUE(wait_for_background());
    EXPECT_TRUE(working.host_status_label()->text().startsWith("Host: Connected ("));
    EXPECT_TRUE(working.message_label()->text().isEmpty());
}

TEST_F(LoginFixture, ExitWhileASignInRunsIsSafe) {
    // Held by pointer so that the test can choose the moment of destruction.
    auto dialog = std::make_unique<LoginDialog>(host.config(), host.client());
    open(*dialog);
    dialog->username_field()->setText(QString::fromUtf8(test::TEST_HOST_USERNAME));
    dialog->password_field()->setText(QString::fromUtf8(test::TEST_HOST_PASSWORD));
    dialog->sign_in();
    // Proves that the request is still running; otherwise the test would not cover destruction
    // during a sign-in.
    ASSERT_TRUE(window_busy(dialog.get()));
    dialog->reject();
    dialog.reset();  // destroyed while the request is still under way
    // The missing configuration means something only once the outstanding work has ended.
    ASSERT_TRUE(wait_for_background());
    EXPECT_FALSE(LocalConfig::load().has_value()) << "a late reply saves nothing";
}

}  // namespace
}  // namespace ravlo::gui
