#pragma once
// The "Scheduled Task" tab of the Settings page: the nightly task and live processing as
// the host reports them, read only when "Refresh Status" is pressed. On the host computer
// it also offers the live controls (Run Now, stop after the current Bundle, enable or
// disable, skip the next run, change the time) and the management of the task (prepare
// it, deactivate live processing or restore the earlier task). The host decides and
// refuses what it does not allow.
#include <functional>
#include <string>

#include <QWidget>

#include "gui/settings/task_rules.h"

class QLabel;
class QPushButton;

namespace ravlo {
class HostClient;
}

namespace ravlo::gui {

class TaskPage : public QWidget {
    Q_OBJECT
public:
    TaskPage(HostClient& client, bool is_host, std::string host_url, QWidget* parent = nullptr);

    // Loads the status (the action of "Refresh Status").
    void refresh();

    void run_now();
    void stop_after_current();
    void toggle_enabled();
    void skip_next_run();
    void change_time();
    void configure_task();
    void deactivate();

    bool replacement_mode() const { return replacement_mode_; }

    QLabel* safety_label() const { return safety_; }
    // The eight status labels in reading order: State, Schedule, Last run, Next run,
    // AI provider, Archive lock, Waiting Bundles, Windows task.
    QLabel* status_label(int index) const { return labels_[index]; }
    QPushButton* refresh_button() const { return refresh_; }
    QPushButton* run_now_button() const { return run_now_; }
    QPushButton* stop_button() const { return stop_; }
    QPushButton* enable_button() const { return enable_; }
    QPushButton* skip_button() const { return skip_; }
    QPushButton* change_time_button() const { return change_time_; }
    QPushButton* configure_button() const { return configure_; }
    QPushButton* deactivate_button() const { return deactivate_; }
    QWidget* management_row() const { return management_; }

private:
    void show_view(const TaskView& view);
    void run_action(const QString& busy_message, std::function<Json(HostClient&)> call, const QString& success);

    HostClient& client_;
    const bool is_host_;
    const std::string host_url_;
    bool replacement_mode_ = false;

    QPushButton* refresh_ = nullptr;
    QLabel* safety_ = nullptr;
    QLabel* labels_[8] = {};
    QPushButton* run_now_ = nullptr;
    QPushButton* stop_ = nullptr;
    QPushButton* enable_ = nullptr;
    QPushButton* skip_ = nullptr;
    QPushButton* change_time_ = nullptr;
    QWidget* management_ = nullptr;
    QPushButton* configure_ = nullptr;
    QPushButton* deactivate_ = nullptr;
};

}  // namespace ravlo::gui
