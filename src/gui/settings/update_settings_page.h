#pragma once
// The "Updates" tab of the Settings page: checks the maker's update site for a newer
// Ravlo, downloads and verifies the installer and starts it, after which the panel quits.
// It also holds the automatic check after sign-in. Nothing here talks to the host.
#include <functional>
#include <memory>

#include <QString>
#include <QWidget>

#include "engine/config/config.h"
#include "gui/common/json_value.h"
#include "gui/settings/updater.h"

class QCheckBox;
class QLabel;
class QPushButton;

namespace ravlo::gui {

class UpdateSettingsPage : public QWidget {
    Q_OBJECT
public:
    // updater: nullptr uses the build's update site, this platform's signature check and
    // the detached launcher.
    UpdateSettingsPage(LocalConfig& config, std::shared_ptr<const Updater> updater = nullptr,
                       QWidget* parent = nullptr);

    // A silent check when automatic checks are on (the main window calls it once).
    void check_automatic();
    void check(bool manual);
    void open_release_notes();
    void download();
    void install();

    const Json& result() const { return result_; }
    const QString& installer_path() const { return installer_; }

    // What opening the release notes and quitting do (tests replace them).
    void set_url_opener(std::function<void(const QString&)> opener) { open_url_ = std::move(opener); }
    void set_quit_action(std::function<void()> quit) { quit_ = std::move(quit); }

    QLabel* latest_label() const { return latest_; }
    QLabel* status_label() const { return status_; }
    QLabel* release_notes_label() const { return notes_; }
    QCheckBox* automatic_box() const { return automatic_; }
    QPushButton* check_button() const { return check_; }
    QPushButton* notes_button() const { return view_notes_; }
    QPushButton* download_button() const { return download_; }
    QPushButton* install_button() const { return install_; }

signals:
    // An automatic check found an update (the check result).
    void update_available(const ravlo::gui::JsonValue& update);

private:
    void show_result(const Json& result);
    void set_status(const QString& text, const char* look);
    void automatic_toggled(bool on);

    LocalConfig& config_;
    std::shared_ptr<const Updater> updater_;
    Json result_ = Json::object();
    QString installer_;
    std::function<void(const QString&)> open_url_;
    std::function<void()> quit_;

    QLabel* latest_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* notes_ = nullptr;
    QCheckBox* automatic_ = nullptr;
    QPushButton* check_ = nullptr;
    QPushButton* view_notes_ = nullptr;
    QPushButton* download_ = nullptr;
    QPushButton* install_ = nullptr;
};

}  // namespace ravlo::gui
