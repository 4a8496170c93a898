/*
 * Leads the user through check, download and install, and shows the outcome of each step in the
 * widgets. A check stores its reply in result_, and that reply opens the later steps: download
 * needs the status "available" and hands the same reply to the updater, while install needs the
 * path that a finished download left in installer_. A new check result clears that path, so an
 * earlier file is not paired with a newer reply. Check and download go through run_busy with
 * separate functions for success and failure; install runs directly and quits the program once the
 * launch succeeds.
 */
#include "gui/settings/update_settings_page.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "engine/config/version.h"
#include "gui/common/busy.h"
#include "gui/common/interaction.h"
#include "gui/common/look.h"
#include "support/text.h"

namespace ravlo::gui {
namespace {

// A missing member and a value that is not an object both give an empty string, so callers need
// only one test for "nothing there".
QString member_text(const Json& object, const char* name) {
    if (!object.is_object()) return {};
    const auto it = object.find(name);
    return it == object.end() ? QString() : QString::fromStdString(as_text(*it));
}

}  // namespace

UpdateSettingsPage::UpdateSettingsPage(LocalConfig& config, std::shared_ptr<const Updater> updater, QWidget* parent)
    : QWidget(parent), config_(config), updater_(std::move(updater)) {
    // The member is tested, not the parameter, because the parameter was moved from and is null by
    // now.
    if (!updater_) updater_ = std::make_shared<const Updater>(build_updater_settings(), nullptr, nullptr);
    open_url_ = [](const QString& url) { QDesktopServices::openUrl(QUrl(url)); };
    quit_ = [] { QCoreApplication::quit(); };

    auto* layout = new QVBoxLayout(this);
    auto* title = new QLabel("Ravlo Updates");
    title->setObjectName("PageTitle");
    auto* subtitle = new QLabel("Check for a newer Ravlo installer. Downloads are verified before they can run.");
    subtitle->setObjectName("Subtle");
    subtitle->setWordWrap(true);
    layout->addWidget(title);
    layout->addWidget(subtitle);

    auto* group = new QGroupBox("Update status");
    auto* form = new QFormLayout(group);
    form->addRow("Installed version", new QLabel(APP_VERSION));
    latest_ = new QLabel("Not checked");
    status_ = new QLabel("Press Check for Updates.");
    status_->setWordWrap(true);
    form->addRow("Latest published version", latest_);
    form->addRow("Status", status_);
    layout->addWidget(group);

    notes_ = new QLabel;
    notes_->setObjectName("Subtle");
    notes_->setWordWrap(true);
    layout->addWidget(notes_);

    automatic_ = new QCheckBox("Automatically check for updates after sign-in");
    // Set before the toggled signal is connected below, so showing the stored value does not save
    // the configuration again.
    automatic_->setChecked(config_.auto_check_updates);
    layout->addWidget(automatic_);

    auto* buttons = new QHBoxLayout;
    check_ = new QPushButton("Check for Updates");
    view_notes_ = new QPushButton("View Release Notes");
    download_ = new QPushButton("Download Update");
    install_ = new QPushButton("Install Update");
    view_notes_->setEnabled(false);
    download_->setEnabled(false);
    install_->setEnabled(false);
    set_next_step(check_, true);
    for (QPushButton* button : {check_, view_notes_, download_, install_}) buttons->addWidget(button);
    buttons->addStretch(1);
    layout->addLayout(buttons);

    auto* note = new QLabel(
        "Only the official HTTPS download is accepted, and only with the exact published file size, the matching "
        "SHA-256 checksum and a valid Windows signature.");
    note->setObjectName("Good");
    note->setWordWrap(true);
    layout->addWidget(note);
    layout->addStretch(1);

    connect(automatic_, &QCheckBox::toggled, this, &UpdateSettingsPage::automatic_toggled);
    // The lambda keeps the signal's own bool away from check: clicked sends false for a plain
    // button, which would arrive as manual and make the check silent.
    connect(check_, &QPushButton::clicked, this, [this] { check(true); });
    connect(view_notes_, &QPushButton::clicked, this, &UpdateSettingsPage::open_release_notes);
    connect(download_, &QPushButton::clicked, this, &UpdateSettingsPage::download);
    connect(install_, &QPushButton::clicked, this, &UpdateSettingsPage::install);
}

// The value changes in memory first and is not set back here when saving fails; the user is only
// warned.
void UpdateSettingsPage::automatic_toggled(bool on) {
    config_.auto_check_updates = on;
    try {
        config_.save();
    } catch (const std::exception& error) {
        interaction().warn(this, "Ravlo Updates", QString::fromStdString(error.what()));
    }
}

void UpdateSettingsPage::check_automatic() {
    if (config_.auto_check_updates) check(false);
}

// Both kinds of check update the page alike; manual decides how else the outcome is told. A silent
// check emits update_available when it finds one and opens no message box. A manual one reports
// "nothing newer" and errors in a box, and leaves an available update to the page.
void UpdateSettingsPage::check(bool manual) {
    // The work function holds its own reference to the updater and does not touch the page; only
    // the two functions after it do.
    run_busy(
        this, QString::fromUtf8("Checking for Ravlo updates…"),
        [updater = updater_] { return std::any(updater->check_for_updates(APP_VERSION)); },
        [this, manual](const std::any& reply) {
            const Json& result = std::any_cast<const Json&>(reply);
            show_result(result);
            const QString status = member_text(result, "status");
            if (!manual && status == "available") emit update_available(JsonValue{result});
            if (manual && (status == "up_to_date" || status == "not_published"))
                interaction().inform(this, "Ravlo Updates", member_text(result, "message"));
        },
        [this, manual](std::exception_ptr error) {
            const QString text = error_text(error);
            // A failed check changes only the status line. result_ and the buttons stay as they
            // were, so an update found earlier can still be downloaded.
            set_status(text, "Warning");
            if (manual) interaction().warn(this, "Ravlo Updates", text);
        });
}

void UpdateSettingsPage::show_result(const Json& result) {
    // A reply that is not an object becomes an empty one, whose missing status keeps the download
    // closed.
    result_ = result.is_object() ? result : Json::object();
    // Without this, install could pair the old file with the size and checksum of the new reply.
    installer_.clear();
    const bool available = member_text(result_, "status") == "available";
    const QString latest = member_text(result_, "latest_version");
    latest_->setText(latest.isEmpty() ? QString("Not published") : latest);
    set_status(member_text(result_, "message"), available ? "Warning" : "Good");
    if (available) {
        const QString release = member_text(result_, "release_message");
        notes_->setText(release.isEmpty() ? member_text(result_, "message") : release);
    } else {
        notes_->clear();
    }
    // Either download or check is marked as the next step, never both, and install stays closed
    // until a new download has finished.
    download_->setEnabled(available);
    set_next_step(download_, available);
    set_next_step(check_, !available);
    install_->setEnabled(false);
    set_next_step(install_, false);
    view_notes_->setEnabled(!member_text(result_, "release_notes_url").isEmpty());
}

void UpdateSettingsPage::set_status(const QString& text, const char* look) {
    status_->setText(text);
    set_look(status_, look);
}

void UpdateSettingsPage::open_release_notes() {
    const QString url = member_text(result_, "release_notes_url");
    if (!url.isEmpty() && open_url_) open_url_(url);
}

void UpdateSettingsPage::download() {
    // Tested here as well as through the disabled button, because the method is public and can be
    // called without a click.
    if (member_text(result_, "status") != "available") return;
    // The work gets a copy of the reply, so it does not read result_ while the page may change it.
    // After a failure the download button stays enabled for another try.
    run_busy(
        this, QString::fromUtf8("Downloading and verifying the Ravlo update…"),
        [updater = updater_, result = result_] { return std::any(updater->download_update(result)); },
        [this](const std::any& reply) {
            installer_ = member_text(std::any_cast<const Json&>(reply), "path");
            set_status("Download complete and verified. Ready to install.", "Good");
            install_->setEnabled(true);
            set_next_step(install_, true);
            download_->setEnabled(false);
            set_next_step(download_, false);
        },
        [this](std::exception_ptr error) { interaction().warn(this, "Ravlo Update", error_text(error)); });
}

void UpdateSettingsPage::install() {
    if (installer_.isEmpty()) return;
    if (!interaction().ask(this, "Install Ravlo Update", "Close Ravlo and start the verified update installer now?",
                           AnswerDefault::no, AskIcon::warning))
        return;
    try {
        // The file is compared with result_ again before it starts, so one whose contents changed
        // since the download makes this throw, and the program stays open.
        updater_->launch_installer(installer_.toStdString(), result_);
    } catch (const std::exception& error) {
        interaction().warn(this, "Ravlo Update", QString::fromStdString(error.what()));
        return;
    }
    // Reached only after a launch that did not throw.
    if (quit_) quit_();
}

}  // namespace ravlo::gui
