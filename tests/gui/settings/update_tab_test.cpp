// The Updates tab against the local HTTPS update site.
#include "gui/settings/update_settings_page.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "engine/config/config.h"
#include "fixtures/env_guard.h"
#include "fixtures/temp_dir.h"
#include "gui/support/https_site.h"
#include "gui/support/scripted_interaction.h"
#include "support/files.h"

namespace ravlo::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HttpsSite;
using test::ScriptedInteraction;
using test::SiteReply;

// Drives the updates page through its public calls, then reads back labels, buttons, dialogs and
// site traffic. The fixture joins the page to a real Updater, a local site, a checker that answers
// Valid and a launcher that records. A test publishes a version and then goes through check,
// download and install in that order, because each step builds on the state left by the one
// before. Failures are staged by replacing a site reply between two steps.
constexpr const char* META = "/downloads/ravlo/update.json";
constexpr const char* SETUP = "/downloads/ravlo/RavloSetup-0.7.0.exe";

class ValidChecker : public SignatureChecker {
public:
    std::string status(const fs::path&) override { return "Valid"; }
};

class RecordingLauncher : public InstallerLauncher {
public:
    void launch(const fs::path& installer) override { launched.push_back(installer); }
    std::vector<fs::path> launched;
};

// The page marks the button it suggests next with the dynamic property nextStep. An unset property
// gives an invalid QVariant, which toBool turns into false, so an unmarked button reads as not
// suggested.
bool next_step(const QPushButton* button) { return button->property("nextStep").toBool(); }

class UpdateTabTest : public testing::Test {
protected:
    UpdateTabTest() {
        // The data folder is redirected before the page exists; the download test later expects
        // the Updates folder below this temporary one.
        data_dir.set(folder.path().string());
        // 2048 bytes lie above the updater's lower size limit, and a single repeated letter makes
        // it easy to serve a body of the same length with other content.
        installer = std::string(2048, 'r');
        UpdaterSettings settings;
        settings.accepted_host = "localhost";
        settings.metadata_url = site.url(META);
        settings.ca_file = site.ca_file().string();
        // The launcher can be passed here because default member initialisers run before the
        // constructor body.
        updater = std::make_shared<const Updater>(settings, std::make_shared<ValidChecker>(), launcher);
        tab = std::make_unique<UpdateSettingsPage>(config, updater);
        // Quitting and opening a page are replaced by a counter and a list, so the test process
        // keeps running and no browser starts.
        tab->set_quit_action([this] { ++quits; });
        tab->set_url_opener([this](const QString& url) { opened << url; });
    }
    void publish(const std::string& version) {
        Json m = Json::object();
        m["latest_version"] = version;
        // The address follows the version, but the bytes are served at SETUP, which names 0.7.0.
        // After publish("0.6.15") the address ends in RavloSetup-0.6.15.exe, where the fixture
        // serves nothing, so a test that downloads has to publish 0.7.0.
        m["download_url"] = site.url("/downloads/ravlo/RavloSetup-" + version + ".exe");
        m["release_notes_url"] = site.url("/notes");
        m["file_size"] = installer.size();
        m["sha256"] = sha256_hex(installer);
        m["message"] = "Faster filing.";
        site.set(META, SiteReply{200, {}, m.dump()});
        site.set(SETUP, SiteReply{200, {}, installer});
    }

    test::TempDir folder;
    test::EnvGuard data_dir{"RAVLO_DATA_DIR"};
    HttpsSite site;
    ScriptedInteraction dialogs;
    LocalConfig config;
    std::string installer;
    std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>();
    std::shared_ptr<const Updater> updater;
    std::unique_ptr<UpdateSettingsPage> tab;
    QStringList opened;
    int quits = 0;
};

TEST_F(UpdateTabTest, FirstLook) {
    EXPECT_EQ(tab->latest_label()->text(), "Not checked");
    EXPECT_EQ(tab->status_label()->text(), "Press Check for Updates.");
    EXPECT_TRUE(next_step(tab->check_button()));
    EXPECT_FALSE(tab->notes_button()->isEnabled());
    EXPECT_FALSE(tab->download_button()->isEnabled());
    EXPECT_FALSE(tab->install_button()->isEnabled());
    EXPECT_TRUE(tab->automatic_box()->isChecked());
}

TEST_F(UpdateTabTest, ManualChecksTellTheUserOnlyWhenNothingIsNew) {
    publish("0.6.15");
    tab->check(true);
    EXPECT_EQ(dialogs.last(), (test::RecordedDialog{"inform", "Ravlo Updates", "Ravlo 0.6.15 is up to date.", {}}));
    EXPECT_EQ(tab->status_label()->objectName(), "Good");
    // The metadata does carry a message, but it is shown as release notes for an available update
    // and not for an up-to-date one.
    EXPECT_TRUE(tab->release_notes_label()->text().isEmpty());
    EXPECT_TRUE(next_step(tab->check_button()));

    site.set(META, SiteReply{404, {}, ""});
    tab->check(true);
    EXPECT_EQ(dialogs.last().text, "No public Ravlo update has been published yet.");
    EXPECT_EQ(tab->latest_label()->text(), "Not published");
    EXPECT_FALSE(tab->notes_button()->isEnabled());

    publish("0.7.0");
    // The earlier manual checks have already left dialogs behind, so the count is compared with
    // this starting value and not with zero.
    const std::size_t shown = dialogs.dialogs().size();
    tab->check(true);
    EXPECT_EQ(dialogs.dialogs().size(), shown);  // an update shows only in the tab
    EXPECT_EQ(tab->latest_label()->text(), "0.7.0");
    EXPECT_EQ(tab->status_label()->objectName(), "Warning");
    EXPECT_EQ(tab->release_notes_label()->text(), "Faster filing.");
    EXPECT_TRUE(tab->download_button()->isEnabled());
    EXPECT_TRUE(next_step(tab->download_button()));
    EXPECT_FALSE(next_step(tab->check_button()));
    tab->open_release_notes();
    EXPECT_EQ(opened, QStringList{QString::fromStdString(site.url("/notes"))});
}

TEST_F(UpdateTabTest, AutomaticChecksAreSilentAndSignalAnUpdate) {
    QSignalSpy spy(tab.get(), &UpdateSettingsPage::update_available);
    publish("0.6.15");
    tab->check_automatic();
    EXPECT_EQ(spy.count(), 0);
    publish("0.7.0");
    tab->check_automatic();
    // An ASSERT, because the next line indexes the first recorded signal and must not run on an
    // empty spy.
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).value<JsonValue>().value["latest_version"], "0.7.0");
    site.set(META, SiteReply{500, {}, ""});
    tab->check_automatic();
    EXPECT_EQ(tab->status_label()->text(), "The update service returned error 500");
    EXPECT_EQ(tab->status_label()->objectName(), "Warning");
    EXPECT_TRUE(dialogs.dialogs().empty());

    tab->check(true);  // the same failure, manual: also a warning box
    EXPECT_EQ(dialogs.last(), (test::RecordedDialog{"warn", "Ravlo Updates", "The update service returned error 500", {}}));
}

TEST_F(UpdateTabTest, UntickingSavesAtOnceAndStopsTheAutomaticCheck) {
    // A newer version is on offer, so the zero hits at the end come from the unticked box and not
    // from having nothing to find.
    publish("0.7.0");
    tab->automatic_box()->setChecked(false);
    const std::optional<LocalConfig> saved = LocalConfig::load();
    ASSERT_TRUE(saved);
    EXPECT_FALSE(saved->auto_check_updates);
    tab->check_automatic();
    EXPECT_EQ(site.hits(META), 0);
}

TEST_F(UpdateTabTest, DownloadThenInstallQuits) {
    publish("0.7.0");
    tab->check(true);
    tab->install();  // nothing downloaded yet: nothing happens
    EXPECT_TRUE(dialogs.dialogs().empty());
    tab->download();
    EXPECT_EQ(tab->status_label()->text(), "Download complete and verified. Ready to install.");
    EXPECT_TRUE(tab->install_button()->isEnabled());
    EXPECT_TRUE(next_step(tab->install_button()));
    EXPECT_FALSE(tab->download_button()->isEnabled());
    const fs::path path = tab->installer_path().toStdString();
    EXPECT_EQ(path, folder / "Updates" / "RavloSetup-0.7.0.exe");

    dialogs.answer_no();
    tab->install();
    EXPECT_EQ(dialogs.last().title, "Install Ravlo Update");
    EXPECT_EQ(dialogs.last().text, "Close Ravlo and start the verified update installer now?");
    EXPECT_TRUE(launcher->launched.empty());
    EXPECT_EQ(quits, 0);

    // A new check forgets the download.
    tab->check(true);
    EXPECT_TRUE(tab->installer_path().isEmpty());
    EXPECT_FALSE(tab->install_button()->isEnabled());
    // The path was forgotten but the verified file is still on disk, so this call finds it again
    // and the hit count stays at the 1 of the first download.
    tab->download();  // reused, no new traffic
    EXPECT_EQ(site.hits(SETUP), 1);
    dialogs.answer_yes();
    tab->install();
    ASSERT_EQ(launcher->launched.size(), 1u);
    EXPECT_EQ(quits, 1);
}

TEST_F(UpdateTabTest, AFailedDownloadIsAWarning) {
    publish("0.7.0");
    tab->check(true);
    // Replaced after the check, so the page still holds the checksum of the 'r' bytes. The length
    // is unchanged at 2048, which lets the body pass the size comparison and fail at the checksum.
    site.set(SETUP, SiteReply{200, {}, std::string(2048, 'x')});
    tab->download();
    EXPECT_EQ(dialogs.last(),
              (test::RecordedDialog{"warn", "Ravlo Update", "The downloaded installer checksum does not match", {}}));
    EXPECT_FALSE(tab->install_button()->isEnabled());
    EXPECT_FALSE(fs::exists(folder / "Updates" / "RavloSetup-0.7.0.exe.part"));
}

}  // namespace
}  // namespace ravlo::gui
