/*
 * Tests the set-up wizard on two levels: first the plain rules for page order, input checks and
 * summary texts, then the wizard itself. The fixture gives the wizard tests a temporary data
 * folder, an emulated task scheduler and recorded message boxes. A typical test walks the pages
 * with next(), calls accept() to carry out the installation and reads the result back from the
 * configuration, the database and the scheduler. Several tests run a second wizard over the state
 * left by a first one, to check what a role change or a repeated set-up keeps.
 */
#include "gui/shell/setup.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QTimeEdit>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "engine/store/database.h"
#include "engine/store/database_accounts.h"
#include "fixtures/env_guard.h"
#include "fixtures/temp_dir.h"
#include "gui/shell/setup_rules.h"
#include "gui/support/gui_test.h"
#include "gui/support/scripted_interaction.h"
#include "host/task_control.h"
#include "host/task_scheduler_emulation.h"
#include "support/sqlite.h"

namespace ravlo::gui {
namespace {

using ravlo::test::ScriptedInteraction;

// The second argument is true for a client, which goes from the details straight to the summary.
// The value -1 means that no page follows.
TEST(SetupRules, PageOrderSkipsCredentialsAndTaskForAClient) {
    EXPECT_EQ(setup_next_page(ROLE_PAGE, false), DETAILS_PAGE);
    EXPECT_EQ(setup_next_page(DETAILS_PAGE, false), CREDENTIALS_PAGE);
    EXPECT_EQ(setup_next_page(CREDENTIALS_PAGE, false), TASK_PAGE);
    EXPECT_EQ(setup_next_page(TASK_PAGE, false), SUMMARY_PAGE);
    EXPECT_EQ(setup_next_page(SUMMARY_PAGE, false), -1);
    EXPECT_EQ(setup_next_page(ROLE_PAGE, true), DETAILS_PAGE);
    EXPECT_EQ(setup_next_page(DETAILS_PAGE, true), SUMMARY_PAGE);
}

// A check returns the first failure it meets, as a box title and a text, or an empty optional when
// the input passes.
TEST(SetupRules, ValidationMessagesInOrder) {
    using F = std::optional<SetupFailure>;
    const F none;
    struct Case {
        F got;
        F expected;
    };
    const Case cases[] = {
        {check_details(true, "  ", ""), SetupFailure{"Archive root", "Choose the archive root folder."}},
        {check_details(true, " /srv/archive ", ""), none},
        {check_details(false, "", " "), SetupFailure{"Host address", "Enter the Ravlo Host address."}},
        {check_details(false, "", "192.168.1.20:8765"),
         SetupFailure{"Host address", "Enter a complete address beginning with http:// or https://."}},
        {check_details(false, "", "HTTP://host"),
         SetupFailure{"Host address", "Enter a complete address beginning with http:// or https://."}},
        {check_details(false, "", " http://"), none},
        {check_details(false, "", "https://host:8765/"), none},
        {check_credentials(" ", "longenough", "longenough"), SetupFailure{"Credentials", "Enter a username."}},
        {check_credentials("ravlo", "seven77", "seven77"),
         SetupFailure{"Credentials", "Password must be at least 8 characters."}},
        // Eight characters counted as code points, not bytes.
        {check_credentials("ravlo", "ääääääää", "ääääääää"), none},
        {check_credentials("ravlo", "ääää", "ääää"), SetupFailure{"Credentials", "Password must be at least 8 characters."}},
        {check_credentials("ravlo", "longenough", "longenougH"), SetupFailure{"Credentials", "Passwords do not match."}},
        {check_task(false, true, "", "", ""), none},
        {check_task(true, false, "", "", ""), none},
        {check_task(true, true, " ", "pw", "pw"),
         SetupFailure{"Scheduled Processing", "Enter the Windows account and password."}},
        {check_task(true, true, "OFFICE\\ravlo", "", ""),
         SetupFailure{"Scheduled Processing", "Enter the Windows account and password."}},
        {check_task(true, true, "OFFICE\\ravlo", "pw", "pW"),
         SetupFailure{"Scheduled Processing", "Windows passwords do not match."}},
        {check_client_finish("http://"), SetupFailure{"Host address", "Enter a complete http:// or https:// address."}},
        {check_client_finish(" http://host:8765// "), none},
    };
    // The index in the message is zero-based and follows the order of the table.
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        EXPECT_EQ(cases[index].got, cases[index].expected) << "case " << index;
    }
    // Surrounding blanks go first, then the whole run of trailing slashes, not just one.
    EXPECT_EQ(client_address("  http://host:8765/// "), "http://host:8765");
}

TEST(SetupRules, SystemCheckTexts) {
    // The flags stand for a reachable archive, a wanted task and an unattended run, in that order.
    // The archive path is trimmed before it is shown.
    EXPECT_EQ(host_summary({" /srv/archive ", true, true, "01:00", true, "OFFICE\\ravlo"}),
              QStringLiteral("Installation: Host\nArchive: /srv/archive\nNAS status: Connected (read-only status)\n"
                             "Scheduled task: Daily at 01:00 - unattended as OFFICE\\ravlo\n\nRavlo will create its local "
                             "database and a disabled task. The task cannot process documents until a Processing "
                             "Profile is approved and activated."));
    EXPECT_TRUE(host_summary({"/x", false, true, "23:30", false, ""})
                    .contains("NAS status: Not currently reachable\nScheduled task: Daily at 23:30 - while this Windows "
                              "user is signed in\n"));
    // Without a task the start time is still passed in, but the text leaves it out.
    EXPECT_TRUE(host_summary({"/x", true, false, "01:00", false, ""}).contains("Scheduled task: Not created during setup"));
    EXPECT_EQ(client_summary(" http://host:8765 "),
              QStringLiteral("Installation: Connected Client\nHost: http://host:8765\n\nThe connection will be checked at Login."));
}

// Domain and user are trimmed separately before the backslash joins them; trimming only the joined
// text would leave the inner blanks.
TEST(SetupRules, DefaultWindowsAccount) {
    test::EnvGuard domain("USERDOMAIN");
    test::EnvGuard user("USERNAME");
    domain.set(" OFFICE ");
    user.set(" ravlo ");
    EXPECT_EQ(default_windows_account(), "OFFICE\\ravlo");
}

// A data folder of its own and the emulated scheduler in it.
struct WizardFixture : ::testing::Test {
    test::TempDir folder;
    test::EnvGuard data_dir{"RAVLO_DATA_DIR"};
    std::filesystem::path archive;
    std::shared_ptr<EmulatedTaskScheduler> scheduler;
    // Records the wizard's message boxes, so that tests can compare their kind, title and text.
    ScriptedInteraction dialogs;

    void SetUp() override {
        // Has to be set before a configuration or database path is used, because those files are
        // looked up under this folder.
        data_dir.set((folder / "data").string());
        archive = folder / "archive";
        std::filesystem::create_directories(archive);
        scheduler = std::make_shared<EmulatedTaskScheduler>(folder / "data" / "task_scheduler.json");
        // The runner is shared by the whole process, so it is installed for each test and cleared
        // again in TearDown().
        set_script_runner(scheduler);
    }
    void TearDown() override { set_script_runner(nullptr); }

    // Opens the database at the default path, the same one the wizard writes to, so checks see
    // what was really stored.
    Database database() const { return Database(LocalConfig{}.database_path()); }
    std::int64_t user_count() const {
        std::int64_t count = 0;
        // The query result leaves the callback through the captured count.
        database().run([&](Connection& connection) {
            count = connection.query_one("SELECT COUNT(*) AS n FROM users")->integer("n");
        });
        return count;
    }
    // Fills the host pages and walks to System Check.
    static void walk_host(SetupWizard& wizard, const std::filesystem::path& root, bool task = true) {
        // A QWizard that has not been shown has no current page; restart() enters the first one,
        // and next() works from there.
        wizard.restart();
        wizard.host_radio()->setChecked(true);
        wizard.next();
        ASSERT_EQ(wizard.currentId(), DETAILS_PAGE);
        // The added blanks check that the path is trimmed before it is stored; tests compare the
        // setting with the bare path.
        wizard.archive_root()->setText(QString::fromStdString(" " + root.string() + " "));
        wizard.next();
        ASSERT_EQ(wizard.currentId(), CREDENTIALS_PAGE);
        // The fields are disabled when an existing sign-in is retained, and the page is then left
        // without input.
        if (wizard.username()->isEnabled()) {
            wizard.username()->setText(" Office Admin ");
            wizard.password()->setText("first password");
            wizard.confirm_password()->setText("first password");
        }
        wizard.next();
        ASSERT_EQ(wizard.currentId(), TASK_PAGE);
        wizard.task_box()->setChecked(task);
        wizard.next();
        ASSERT_EQ(wizard.currentId(), SUMMARY_PAGE);
    }
};

// The baseline case: the wizard's defaults plus an archive and a user are enough for a complete
// host.
TEST_F(WizardFixture, FirstHostInstallationCreatesEverything) {
    SetupWizard wizard(std::nullopt, QString());
    EXPECT_EQ(wizard.windowTitle(), QStringLiteral("Ravlo Setup Wizard"));
    EXPECT_EQ(wizard.buttonText(QWizard::FinishButton), QStringLiteral("Install Ravlo"));
    EXPECT_TRUE(wizard.host_radio()->isChecked());
    walk_host(wizard, archive);
    EXPECT_TRUE(wizard.summary()->text().startsWith(
        QStringLiteral("Installation: Host\nArchive: ") + QString::fromStdString(archive.string()) +
        "\nNAS status: Connected (read-only status)\nScheduled task: Daily at 01:00 - while this Windows user is signed in"));
    // Does the work of the Finish button. Nothing is looked for on disk before this call.
    wizard.accept();
    EXPECT_EQ(wizard.result(), QDialog::Accepted);
    EXPECT_TRUE(dialogs.dialogs().empty());

    const std::optional<LocalConfig> config = LocalConfig::load();
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->mode, "host");
    EXPECT_EQ(config->host_bind, "127.0.0.1");
    EXPECT_EQ(config->host_url, "http://127.0.0.1:8765");
    EXPECT_EQ(config->installation_name, "Ravlo Host");
    // The installation name is kept both in the configuration file and in the database settings,
    // so both are checked. The scanned path is derived from the archive root.
    const SettingsMap settings = get_settings(database());
    EXPECT_EQ(settings.at("archive_root"), archive.string());
    EXPECT_EQ(settings.at("scanned_path"), (archive / "scanned").string());
    EXPECT_EQ(settings.at("installation_name"), "Ravlo Host");
    EXPECT_TRUE(verify_user_password(database(), "Office Admin", "first password"));
    const TaskDescription task = inspect_windows_task(RAVLO_TASK_NAME);
    ASSERT_TRUE(task.found) << task.detail;
    // Set-up registers the task but leaves it off, as the summary text announces.
    EXPECT_FALSE(task.enabled);
}

TEST_F(WizardFixture, LeavingAPageWithBadInputWarnsAndStays) {
    SetupWizard wizard(std::nullopt, QString());
    wizard.restart();
    wizard.next();
    // Blanks alone count as no folder. The warning must appear and the page must stay the same.
    wizard.archive_root()->setText("   ");
    wizard.next();
    EXPECT_EQ(wizard.currentId(), DETAILS_PAGE);
    EXPECT_EQ(dialogs.last(), (test::RecordedDialog{"warn", "Archive root", "Choose the archive root folder.", {}}));
    wizard.archive_root()->setText(QString::fromStdString(archive.string()));
    wizard.next();
    // No username is typed, yet the complaint is about the password. The username is checked
    // first, so the field must already hold a name.
    wizard.password()->setText("short");
    wizard.confirm_password()->setText("short");
    wizard.next();
    EXPECT_EQ(wizard.currentId(), CREDENTIALS_PAGE);
    EXPECT_EQ(dialogs.last().text, QStringLiteral("Password must be at least 8 characters."));
    wizard.password()->setText("longenough");
    wizard.confirm_password()->setText("longenough");
    wizard.next();
    ASSERT_EQ(wizard.currentId(), TASK_PAGE);

    // Enabling rule: account fields only for an unattended task.
    EXPECT_TRUE(wizard.task_box()->isChecked());
    EXPECT_TRUE(wizard.start_time()->isEnabled());
    EXPECT_FALSE(wizard.windows_account()->isEnabled());
    // Choosing the unattended run opens the account fields; clearing the task box closes them
    // again along with the time and the choice itself.
    wizard.unattended_radio()->setChecked(true);
    EXPECT_TRUE(wizard.windows_account()->isEnabled());
    EXPECT_TRUE(wizard.windows_confirm()->isEnabled());
    wizard.task_box()->setChecked(false);
    EXPECT_FALSE(wizard.start_time()->isEnabled());
    EXPECT_FALSE(wizard.unattended_radio()->isEnabled());
    EXPECT_FALSE(wizard.windows_account()->isEnabled());
    // Ticking the box again brings back the unattended choice made earlier. The mismatch message
    // also shows that the account field is already filled, since an empty one would be reported
    // first.
    wizard.task_box()->setChecked(true);
    wizard.windows_password()->setText("a");
    wizard.windows_confirm()->setText("b");
    wizard.next();
    EXPECT_EQ(wizard.currentId(), TASK_PAGE);
    EXPECT_EQ(dialogs.last().text, QStringLiteral("Windows passwords do not match."));
}

// Covers a finish that stops half-way. The user is created before the task step fails, while the
// configuration is not yet written, so a retry must cope with a user that already exists.
TEST_F(WizardFixture, AFailedTaskStepThenARetryKeepsOneUser) {
    SetupWizard wizard(std::nullopt, QString());
    const std::filesystem::path missing = folder / "not-there";
    // The details page accepts a folder that does not exist; the summary merely reports it as not
    // reachable.
    walk_host(wizard, missing);
    EXPECT_TRUE(wizard.summary()->text().contains("NAS status: Not currently reachable"));
    wizard.accept();
    EXPECT_NE(wizard.result(), QDialog::Accepted);
    EXPECT_EQ(dialogs.last().title, QStringLiteral("Scheduled Processing"));
    EXPECT_EQ(dialogs.last().text, QStringLiteral("Ravlo could not prepare the Windows task.\n\nThe configured NAS "
                                                  "archive is not available on this Ravlo Host."));
    EXPECT_FALSE(LocalConfig::load().has_value());
    EXPECT_EQ(user_count(), 1);

    // Removes the cause of the failure, then finishes the same wizard again with its fields
    // unchanged. The count must stay at one.
    std::filesystem::create_directories(missing);
    wizard.accept();
    EXPECT_EQ(wizard.result(), QDialog::Accepted);
    EXPECT_EQ(user_count(), 1);
    EXPECT_TRUE(LocalConfig::load().has_value());
}

TEST_F(WizardFixture, AFirstRunOverALeftOverUserKeepsItAndAsksForNone) {
    // Builds a database with a user but no configuration file, the state an unfinished set-up
    // leaves behind. The tables must exist before the user can be added.
    Database left(LocalConfig{}.database_path());
    left.migrate();
    create_initial_user(left, "Earlier Admin", "earlier password");

    SetupWizard wizard(std::nullopt, QString());
    EXPECT_TRUE(wizard.sign_in_retained());
    walk_host(wizard, archive, false);
    // Two steps back from the summary lead over the task page to the credentials.
    wizard.back();
    wizard.back();
    ASSERT_EQ(wizard.currentId(), CREDENTIALS_PAGE);
    EXPECT_FALSE(wizard.username()->isEnabled());
    EXPECT_EQ(wizard.currentPage()->subTitle(), QStringLiteral("The existing Ravlo sign-in will be retained."));
    wizard.next();
    wizard.next();
    wizard.accept();
    EXPECT_EQ(wizard.result(), QDialog::Accepted);
    EXPECT_EQ(user_count(), 1);
    EXPECT_TRUE(verify_user_password(database(), "Earlier Admin", "earlier password"));
}

TEST_F(WizardFixture, AHostStayingAHostKeepsItsUserAndResetsOtherFields) {
    {
        // The inner scope ends the first wizard before its results are loaded and changed.
        SetupWizard first(std::nullopt, QString());
        walk_host(first, archive, false);
        first.accept();
        ASSERT_EQ(first.result(), QDialog::Accepted);
    }
    LocalConfig existing = *LocalConfig::load();
    // Each value differs from what a fresh set-up writes, so the checks at the end can tell a
    // field that was kept from one that was reset.
    existing.remember_username = "Office Admin";
    existing.auto_check_updates = false;
    existing.host_bind = "0.0.0.0";
    existing.installation_name = "Front Office";
    existing.save();

    SetupWizard wizard(existing, QString());
    EXPECT_EQ(wizard.windowTitle(), QStringLiteral("Change Ravlo Installation Type"));
    EXPECT_EQ(wizard.buttonText(QWizard::FinishButton), QStringLiteral("Apply Change"));
    // The box is filled from the bind address saved above, which is how the network choice
    // survives the change.
    EXPECT_TRUE(wizard.allow_network()->isChecked());
    EXPECT_EQ(wizard.installation_name()->text(), QStringLiteral("Front Office"));
    EXPECT_EQ(wizard.archive_root()->text(), QString::fromStdString(archive.string()));
    wizard.restart();
    // The role is not clicked: the existing configuration already selects the host.
    wizard.next();
    wizard.next();
    ASSERT_EQ(wizard.currentId(), CREDENTIALS_PAGE);
    EXPECT_FALSE(wizard.password()->isEnabled());
    wizard.next();
    EXPECT_FALSE(wizard.task_box()->isChecked()) << "already a host";
    wizard.next();
    wizard.accept();
    ASSERT_EQ(wizard.result(), QDialog::Accepted);
    const LocalConfig saved = *LocalConfig::load();
    // The remembered name and the update choice go back to their defaults, while the bind address
    // and the installation name are carried over.
    EXPECT_EQ(saved.remember_username, "");
    EXPECT_TRUE(saved.auto_check_updates);
    EXPECT_EQ(saved.host_bind, "0.0.0.0");
    EXPECT_EQ(saved.installation_name, "Front Office");
    EXPECT_EQ(get_settings(database()).at("installation_name"), "Front Office");
    EXPECT_TRUE(verify_user_password(database(), "Office Admin", "first password"));
}

TEST_F(WizardFixture, ClientAddressIsCheckedAtFinishAndSavedWithoutSlashes) {
    SetupWizard wizard(std::nullopt, QStringLiteral("client"));
    // The second constructor argument preselects the role.
    EXPECT_TRUE(wizard.client_radio()->isChecked());
    wizard.restart();
    wizard.next();
    // The wizard is not on screen, so isVisible() would be false for every widget; isVisibleTo()
    // asks whether the group would show if the wizard did.
    EXPECT_FALSE(wizard.host_group()->isVisibleTo(&wizard));
    // Enough to leave the page but not to finish, so the refusal comes from accept().
    wizard.host_address()->setText("http://");
    wizard.next();
    ASSERT_EQ(wizard.currentId(), SUMMARY_PAGE) << "a client skips Credentials and Scheduled Processing";
    wizard.accept();
    EXPECT_NE(wizard.result(), QDialog::Accepted);
    EXPECT_EQ(dialogs.last(), (test::RecordedDialog{"warn", "Host address", "Enter a complete http:// or https:// address.", {}}));
    wizard.back();
    wizard.host_address()->setText(" http://192.168.1.20:8765// ");
    wizard.next();
    // The summary trims the blanks but still shows the slashes; they are removed only when the
    // address is saved.
    EXPECT_EQ(wizard.summary()->text(),
              QStringLiteral("Installation: Connected Client\nHost: http://192.168.1.20:8765//\n\nThe connection will be checked at Login."));
    wizard.accept();
    ASSERT_EQ(wizard.result(), QDialog::Accepted);
    const LocalConfig saved = *LocalConfig::load();
    EXPECT_EQ(saved.mode, "client");
    EXPECT_EQ(saved.host_url, "http://192.168.1.20:8765");
    // A client keeps its data on the host, so no local database may appear.
    EXPECT_FALSE(std::filesystem::exists(LocalConfig{}.database_path()));
}

TEST_F(WizardFixture, AHostBecomingAClientPausesItsTask) {
    {
        SetupWizard first(std::nullopt, QString());
        walk_host(first, archive, true);
        first.accept();
        ASSERT_EQ(first.result(), QDialog::Accepted);
    }
    // Set-up creates the task disabled. Without this step the final check would hold even if the
    // wizard did nothing.
    set_ravlo_task_enabled(true);
    ASSERT_TRUE(inspect_windows_task(RAVLO_TASK_NAME).enabled);

    // Visiting the host pages first, then choosing the client role, finishes as a client.
    SetupWizard wizard(*LocalConfig::load(), QStringLiteral("host"));
    walk_host(wizard, archive, true);
    while (wizard.currentId() != ROLE_PAGE) wizard.back();
    wizard.client_radio()->setChecked(true);
    wizard.next();
    wizard.host_address()->setText("http://192.168.1.20:8765");
    wizard.next();
    wizard.accept();
    ASSERT_EQ(wizard.result(), QDialog::Accepted);
    EXPECT_EQ(LocalConfig::load()->mode, "client");
    // Without the pause, the nightly task would go on starting on a machine that is no longer the
    // host.
    EXPECT_FALSE(inspect_windows_task(RAVLO_TASK_NAME).enabled);
}

TEST_F(WizardFixture, AHostWithoutATaskBecomesAClientWithoutTouchingTheScheduler) {
    {
        SetupWizard first(std::nullopt, QString());
        // No task is requested, so the scheduler's state file does not exist before the role
        // change.
        walk_host(first, archive, false);
        first.accept();
    }
    SetupWizard wizard(*LocalConfig::load(), QStringLiteral("client"));
    wizard.restart();
    wizard.next();
    wizard.host_address()->setText("https://archive-host:8765");
    wizard.next();
    wizard.accept();
    ASSERT_EQ(wizard.result(), QDialog::Accepted);
    // The emulated scheduler keeps its tasks in this file; its absence shows that neither wizard
    // stored anything there.
    EXPECT_FALSE(std::filesystem::exists(scheduler->state_file()));
}

}  // namespace
}  // namespace ravlo::gui
