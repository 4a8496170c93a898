/*
 * Drives the real DashboardWindow against a test host, with recording pages in place of the real
 * ones. Creating the window schedules a first read of the dashboard, so tests prepare files,
 * settings and role before make_window and then wait for that read to be shown. Selecting pages,
 * logging out, closing and starting a run go through the window's own methods, and the page
 * counters, labels and dialogs show what it did. The reload rules use a clock that stands still
 * until a test moves it. TearDown lets background work finish before it destroys the window.
 */
#include "gui/shell/dashboard.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QStyle>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <semaphore>

#include "engine/config/version.h"
#include "engine/store/database_accounts.h"
#include "gui/common/busy.h"
#include "gui/shell/navigation.h"
#include "gui/support/gui_host.h"
#include "gui/support/gui_test.h"
#include "gui/support/scripted_interaction.h"

namespace ravlo::gui {
namespace {

using ravlo::test::GuiTestHost;
using ravlo::test::ScriptedInteraction;
using ravlo::test::show_and_expose;
using ravlo::test::wait_for_background;
using ravlo::test::wait_until;

// A page that records what the main window asks of it.
class RecordingPage : public Page {
public:
    using Page::Page;
    int refreshes = 0;
    int roots = 0;
    int opens = 0;
    int resets = 0;
    int unloads = 0;
    bool source = false;
    QStringList tabs;
    void refresh() override { ++refreshes; }
    void load_root() override { ++roots; }
    void open_page() override { ++opens; }
    // Dropping the source with the reset makes has_source() false again, so the window no longer
    // holds back a reload of this page.
    void reset_page() override {
        ++resets;
        source = false;
    }
    bool has_source() const override { return source; }
    void unload_preview() override { ++unloads; }
    void select_tab(const QString& label) override { tabs << label; }
    int entries() const { return refreshes + roots + opens; }
};

// Passes factories and not finished pages, so the window creates the pages and the tests fetch
// them back through page().
std::vector<PageEntry> recording_pages(const QStringList& names) {
    std::vector<PageEntry> pages;
    for (const QString& name : names) pages.push_back({name, make_page<RecordingPage>});
    return pages;
}

const QStringList ALL_PAGES = {"Waiting Documents", "Archive", "Processing Profiles", "Attention / Review",
                               "Add Follow-up", "Folder Merging", "Quarantine", "Settings"};

struct WindowFixture : ::testing::Test {
    GuiTestHost host;
    // The window's time in seconds. It changes only when a test adds to it, so reload intervals do
    // not depend on how fast the test runs.
    double now = 1000.0;
    std::unique_ptr<DashboardWindow> window;

    void make_window(const QStringList& pages = ALL_PAGES) {
        window = std::make_unique<DashboardWindow>(host.config(), host.client(), QStringLiteral("Archive Admin"),
                                                   recording_pages(pages));
        // The lambda reads the field on each call, so a later change of now takes effect at once.
        window->set_monotonic_clock([this] { return now; });
    }
    // The cast holds because every page here comes from recording_pages. The name must be one that
    // was built: for others the window returns null, and this would dereference it.
    RecordingPage& page(const QString& name) { return *static_cast<RecordingPage*>(window->page(name)); }
    void TearDown() override {
        // A test may end before it has made a window. Otherwise background work has to end first,
        // so that none of it reports to a window that is gone.
        if (window) {
            wait_for_background();
            window.reset();
        }
    }
    // Waits for the first dashboard read (scheduled at 0 ms) to be shown.
    void wait_for_dashboard() {
        // The label leaves its first text whether the read succeeds or fails, so this also works
        // with a host that is down. A failed ASSERT returns from this helper only, not from the
        // calling test.
        ASSERT_TRUE(wait_until([&] { return window->system_label()->text() != QStringLiteral("● Checking systems"); }));
        ASSERT_TRUE(wait_for_background());
    }
};

TEST_F(WindowFixture, ListsOnlyBuiltPagesInNavigationOrder) {
    make_window({"Settings", "Quarantine", "Archive"});
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Ravlo Control Panel — Dashboard"));
    EXPECT_EQ(window->size(), QSize(1260, 800));
    QStringList listed;
    for (const QString& name : navigation()) {
        if (window->nav_button(name) != nullptr) listed << name;
    }
    // Dashboard is listed although it was not passed in, because the window brings it along
    // itself.
    EXPECT_EQ(listed, (QStringList{"Dashboard", "Archive", "Quarantine", "Settings"}));
    EXPECT_TRUE(window->nav_button("Dashboard")->isChecked());
    EXPECT_EQ(window->page("Waiting Documents"), nullptr);
    window->select_page("Waiting Documents");  // not built: nothing happens
    EXPECT_EQ(window->current_page(), QStringLiteral("Dashboard"));

    window->select_page("Quarantine");
    EXPECT_EQ(window->current_page(), QStringLiteral("Quarantine"));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Ravlo Control Panel — Quarantine"));
    EXPECT_TRUE(window->nav_button("Quarantine")->isChecked());
    EXPECT_FALSE(window->nav_button("Dashboard")->isChecked());

    const auto* status = window->statusBar()->findChild<QLabel*>();
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->text(), QStringLiteral("Ravlo v") + APP_VERSION + "   |   Host   |   " +
                                  QString::fromStdString(host.config().host_url) + "   |   Controlled filing");
}

TEST_F(WindowFixture, PagesLoadByTheirReloadRules) {
    make_window();
    // The first visit at 1000 loads the page and the second at the same moment does not. At 1030
    // it loads again, so exactly 30 seconds are enough.
    window->select_page("Quarantine");
    window->select_page("Quarantine");
    EXPECT_EQ(page("Quarantine").refreshes, 1);
    now += 30;
    window->select_page("Quarantine");
    EXPECT_EQ(page("Quarantine").refreshes, 2);

    // These two pages are entered through load_root and open_page, not through refresh.
    window->select_page("Archive");
    EXPECT_EQ(page("Archive").roots, 1);
    window->select_page("Add Follow-up");
    EXPECT_EQ(page("Add Follow-up").opens, 1);

    // This page has no waiting time: each visit loads it, even at the same clock reading.
    window->select_page("Waiting Documents");
    window->select_page("Waiting Documents");
    EXPECT_EQ(page("Waiting Documents").refreshes, 2);

    window->select_page("Attention / Review");
    // With a source open, the next visit leaves the page as it is, so a document being worked on
    // is not replaced. The count stays at the 1 from the first visit.
    page("Attention / Review").source = true;
    window->select_page("Attention / Review");
    EXPECT_EQ(page("Attention / Review").refreshes, 1);
}

TEST_F(WindowFixture, ShowsTheHostsCountsAndBadges) {
    // The files have to be there before the window is made, since its first read counts them. The
    // one customer folder becomes the Archive card's 1, and the two scanned files the 2 on the
    // waiting card.
    std::filesystem::create_directories(host.archive_root() / "sorted" / "Acme Ltd");
    for (const char* name : {"a.pdf", "b.pdf"}) {
        std::ofstream(host.archive_root() / "scanned" / name) << "%PDF-1.4\n";
    }
    std::ofstream(host.archive_root() / "attention" / "c.pdf") << "%PDF-1.4\n";
    make_window();
    wait_for_dashboard();
    EXPECT_EQ(window->cards()[0].value->text(), QStringLiteral("2"));
    EXPECT_EQ(window->cards()[1].value->text(), QStringLiteral("1"));
    EXPECT_EQ(window->cards()[3].value->text(), QStringLiteral("1"));
    EXPECT_EQ(window->cards()[4].value->text(), QStringLiteral("—"));
    EXPECT_EQ(window->nas_label()->text(), QStringLiteral("● NAS"));
    EXPECT_EQ(window->nav_button("Waiting Documents")->text(), QStringLiteral("Waiting Documents   (2)"));
    // The warning icon goes with the count: it is there for 2 waiting documents and absent for an
    // empty quarantine.
    EXPECT_FALSE(window->nav_button("Waiting Documents")->icon().isNull());
    EXPECT_EQ(window->nav_button("Quarantine")->text(), QStringLiteral("Quarantine"));
    EXPECT_TRUE(window->nav_button("Quarantine")->icon().isNull());
    // The attention count also appears on this shortcut, and a count above zero sets the nextStep
    // property.
    EXPECT_EQ(window->shortcut_button("Review Documents")->text(), QStringLiteral("Review Documents   (1)"));
    EXPECT_TRUE(window->shortcut_button("Review Documents")->property("nextStep").toBool());
    // Not live yet: Run Sorter Now stays off.
    EXPECT_FALSE(window->run_button()->isEnabled());
    EXPECT_EQ(window->run_button()->toolTip(),
              QStringLiteral("Activate scheduled processing from the Processing Profile first"));

    // The Folder Merging page's count applies at once, between reads.
    emit page("Folder Merging").attention_count_changed(3);
    EXPECT_EQ(window->nav_button("Folder Merging")->text(), QStringLiteral("Folder Merging   (3)"));
    EXPECT_TRUE(window->shortcut_button("Folder Merging")->property("nextStep").toBool());
    // Back at zero, both the number and the mark must go, not just the number.
    emit page("Folder Merging").attention_count_changed(0);
    EXPECT_EQ(window->shortcut_button("Folder Merging")->text(), QStringLiteral("Folder Merging"));
    EXPECT_FALSE(window->shortcut_button("Folder Merging")->property("nextStep").toBool());
}

TEST_F(WindowFixture, AFailedReadShowsTheHostUnavailable) {
    // Stopped before the window exists, so its very first read already fails and no earlier values
    // could remain on show.
    host.server().shutdown();
    host.server().server_close();
    make_window();
    wait_for_dashboard();
    EXPECT_EQ(window->host_label()->text(), QStringLiteral("● Host unavailable"));
    EXPECT_EQ(window->system_label()->text(), QStringLiteral("Ravlo Host is unavailable"));
    EXPECT_FALSE(window->run_button()->isEnabled());
}

TEST_F(WindowFixture, LogOutSignsOutAndANewSignInReloadsEveryPage) {
    make_window();
    wait_for_dashboard();
    // Loads the page once before the log-out, which gives the later count of 2 its meaning.
    window->select_page("Quarantine");
    page("Attention / Review").source = true;
    // Starts as true, so only a runner that was really called and found the client signed out can
    // make it false.
    bool was_signed_in_during_dialog = true;
    // Stands in for the sign-in dialog and runs inside log_out. The session must be ended and the
    // window hidden before it is called.
    window->set_sign_in_runner([&](LocalConfig&, HostClient& client) -> std::optional<QString> {
        was_signed_in_during_dialog = client.signed_in();
        EXPECT_FALSE(window->isVisible());
        client.login(test::TEST_HOST_USERNAME, test::TEST_HOST_PASSWORD, "WS", "tester");
        return QStringLiteral("Archive Admin");
    });
    // Shown first, because the check inside the runner that the window is hidden would otherwise
    // prove nothing.
    show_and_expose(*window);
    window->log_out();
    EXPECT_FALSE(was_signed_in_during_dialog);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->user_label()->text(), QStringLiteral("Signed in: Archive Admin"));
    EXPECT_EQ(page("Attention / Review").resets, 1);
    EXPECT_EQ(page("Add Follow-up").resets, 1);
    // The clock has not moved, so the 30 second rule alone would skip this load. It happens
    // because the new sign-in clears what the window remembers about earlier loads.
    window->select_page("Quarantine");
    EXPECT_EQ(page("Quarantine").refreshes, 2) << "the page loads again after a new sign-in";
    EXPECT_TRUE(host.client().signed_in());
}

TEST_F(WindowFixture, LogOutRejectedClosesTheWindow) {
    make_window();
    wait_for_dashboard();
    bool closed = false;
    QObject::connect(window.get(), &DashboardWindow::closed, [&] { closed = true; });
    // An empty result means the dialog was left without a login. The window then closes instead of
    // coming back without a session.
    window->set_sign_in_runner([](LocalConfig&, HostClient&) { return std::optional<QString>(); });
    show_and_expose(*window);
    window->log_out();
    EXPECT_TRUE(closed);
    EXPECT_TRUE(window->closing());
}

TEST_F(WindowFixture, CloseUnloadsPreviewsAndSignsOut) {
    make_window();
    wait_for_dashboard();
    show_and_expose(*window);
    bool closed = false;
    QObject::connect(window.get(), &DashboardWindow::closed, [&] { closed = true; });
    EXPECT_TRUE(window->close());
    EXPECT_TRUE(closed);
    // The session has already ended when close() returns; no further waiting is needed.
    EXPECT_FALSE(host.client().signed_in());
    for (const char* name : {"Waiting Documents", "Archive", "Attention / Review", "Add Follow-up", "Quarantine"}) {
        EXPECT_EQ(page(name).unloads, 1) << name;
    }
    // Settings is the counterpart to the list above: closing does not ask every page to unload.
    EXPECT_EQ(page("Settings").unloads, 0);
    window->refresh();  // closing: nothing starts
    EXPECT_FALSE(window->dashboard_read_running());
}

TEST_F(WindowFixture, CloseRefusedWhileAnOperationRuns) {
    ScriptedInteraction dialogs;
    make_window();
    wait_for_dashboard();
    show_and_expose(*window);
    // Starts at 0, so the worker blocks in acquire() and the operation stays open until release().
    // Only EXPECT checks may stand in between: an ASSERT would leave the test early, with the
    // worker still waiting on a semaphore that is gone.
    std::binary_semaphore gate{0};
    ASSERT_TRUE(run_busy(window.get(), "Working…", [&] { gate.acquire(); return std::any(); }, nullptr, nullptr));
    EXPECT_FALSE(window->close());
    EXPECT_EQ(dialogs.last().title, QStringLiteral("Ravlo is Working"));
    EXPECT_EQ(dialogs.last().text, QStringLiteral("Wait for the current operation to finish."));
    window->log_out();
    // The refused log-out shows a box of its own after the one from close(), hence two, and the
    // session stays.
    EXPECT_EQ(dialogs.dialogs().size(), 2u);
    EXPECT_TRUE(host.client().signed_in());

    // A 30 s page visited meanwhile loads once the operation has ended.
    window->select_page("Quarantine");
    // The visit is counted even during the operation, but it does not settle the matter: the page
    // is loaded once more afterwards.
    EXPECT_EQ(page("Quarantine").refreshes, 1);
    gate.release();
    // The second load comes by itself after the operation, without another visit.
    ASSERT_TRUE(wait_until([&] { return page("Quarantine").refreshes == 2; }));
    // The clock still stands at 1000, so the load that was made up for counts as fresh and this
    // visit adds none.
    window->select_page("Quarantine");
    EXPECT_EQ(page("Quarantine").refreshes, 2);
}

TEST_F(WindowFixture, SidebarButtonsKeepTheirWholeTextWithALargeBadge) {
    make_window();
    wait_for_dashboard();
    show_and_expose(*window);
    const QIcon warning = window->style()->standardIcon(QStyle::SP_MessageBoxWarning);
    for (const QString& name : navigation()) {
        QPushButton* button = window->nav_button(name);
        ASSERT_NE(button, nullptr) << name.toStdString();
        // Sets the widest case directly on each button, so the host does not have to hold 999
        // files for every page.
        button->setText(badge_text(name, 999));
        button->setIcon(warning);
    }
    // Lets the layout take in the new texts and icons; measured earlier, the buttons would still
    // have their old widths.
    QCoreApplication::processEvents();
    for (const QString& name : navigation()) {
        QPushButton* button = window->nav_button(name);
        // A button narrower than its size hint would cut off its text or badge.
        EXPECT_GE(button->width(), button->sizeHint().width()) << name.toStdString();
        EXPECT_GE(button->parentWidget()->width(), 195) << name.toStdString();
    }
}

TEST_F(WindowFixture, UpdatePromptOpensTheUpdatesTab) {
    ScriptedInteraction dialogs;
    make_window();
    // The answer must be in place before the signal, because the question is asked while emit is
    // still running.
    dialogs.answer_yes();
    emit page("Settings").update_available(JsonValue{Json::parse(R"({"latest_version": "0.7.0", "message": "Fixes"})")});
    EXPECT_EQ(dialogs.last().title, QStringLiteral("Ravlo Update Available"));
    EXPECT_EQ(dialogs.last().text, QStringLiteral("Ravlo 0.7.0 is available.\n\nFixes\n\nOpen Update Settings now?"));
    EXPECT_EQ(window->current_page(), QStringLiteral("Settings"));
    // Opening the page is not enough: the window also has to pick the tab, and it does so once.
    EXPECT_EQ(page("Settings").tabs, QStringList{"Updates"});
}

TEST_F(WindowFixture, RunNowShowsTheRunUntilItEnds) {
    ScriptedInteraction dialogs;
    // Set before the window is made, so the first read already reports a live task and enables the
    // button.
    set_settings(host.database(), SettingsMap{{"cutover_state", "live"}});
    make_window();
    wait_for_dashboard();
    ASSERT_TRUE(window->run_button()->isEnabled());
    show_and_expose(*window);
    // The click asks for confirmation before it returns, so the answer has to be set first.
    dialogs.answer_yes();
    window->run_button()->click();
    EXPECT_EQ(dialogs.last().text, QStringLiteral("Start Ravlo production processing now?"));
    // No locked profile is live, so the run fails on the host; the poll shows how it ended.
    ASSERT_TRUE(wait_until([&] { return !window->polling() && window->live_status()->text().startsWith("Failed - "); }))
        << window->live_status()->text().toStdString();
    // A maximum of 1 keeps the bar still after a run without a total; 0 would leave it in Qt's
    // busy state.
    EXPECT_EQ(window->progress_bar()->maximum(), 1);
    // The button stays off while the run is polled. It takes one more dashboard read after the end
    // to switch it on.
    ASSERT_TRUE(wait_for_background());
    EXPECT_TRUE(window->run_button()->isEnabled()) << "the next read enables it again";
}

TEST_F(WindowFixture, ClientRoleNeverEnablesRunNow) {
    // The role is changed before the window is made. The task is set to live as well, so the role
    // is what keeps the button off.
    host.config().mode = "client";
    set_settings(host.database(), SettingsMap{{"cutover_state", "live"}});
    make_window();
    wait_for_dashboard();
    EXPECT_FALSE(window->run_button()->isEnabled());
    EXPECT_EQ(window->run_button()->toolTip(), QStringLiteral("Run Now is available only on the Ravlo Host"));
    window->run_now();  // does nothing
    EXPECT_FALSE(window->polling());
}

}  // namespace
}  // namespace ravlo::gui
