#pragma once
// The main window after sign-in: toolbar, sidebar with count badges, the Dashboard page
// (statistic cards, shortcuts, Run Sorter Now and its live progress) and the page stack
// that holds every other page (gui/common/page.h).
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include <QMainWindow>
#include <QPointer>
#include <QTimer>

#include "engine/config/config.h"
#include "gui/common/page.h"
#include "gui/shell/dashboard_model.h"

class QFrame;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;

namespace ravlo {
class HostClient;
}

namespace ravlo::gui {

class BackgroundRead;

struct StatCard {
    QFrame* frame = nullptr;
    QLabel* caption = nullptr;
    QLabel* value = nullptr;
    QLabel* detail = nullptr;
};

class DashboardWindow : public QMainWindow {
    Q_OBJECT
public:
    // pages: the pages to build (page_factories() in the program; tests give their own).
    DashboardWindow(LocalConfig config, HostClient& client, QString username,
                    std::vector<PageEntry> pages = page_factories(), QWidget* parent = nullptr);
    ~DashboardWindow() override;

    Q_INVOKABLE void select_page(const QString& name);
    void refresh();
    void log_out();
    void run_now();
    void poll_progress();
    void exit_fullscreen();

    // The monotonic clock of the page reload rule, in seconds (tests set their own).
    void set_monotonic_clock(std::function<double()> clock) { monotonic_ = std::move(clock); }
    // Runs the sign-in dialog of a log-out; true when it was accepted (tests script it).
    using SignInRunner = std::function<std::optional<QString>(LocalConfig& config, HostClient& client)>;
    void set_sign_in_runner(SignInRunner runner) { sign_in_ = std::move(runner); }

    const LocalConfig& config() const { return config_; }
    const QString& username() const { return username_; }
    bool closing() const { return closing_; }
    bool polling() const { return poll_timer_.isActive(); }
    bool dashboard_read_running() const;
    QString current_page() const;
    Page* page(const QString& name) const;
    QPushButton* nav_button(const QString& name) const;
    QPushButton* shortcut_button(const QString& label) const;
    QPushButton* run_button() const { return run_button_; }
    QPushButton* log_out_button() const { return log_out_button_; }
    QLabel* host_label() const { return host_label_; }
    QLabel* nas_label() const { return nas_label_; }
    QLabel* task_label() const { return task_label_; }
    QLabel* user_label() const { return user_label_; }
    QLabel* system_label() const { return system_label_; }
    QLabel* live_status() const { return live_status_; }
    QProgressBar* progress_bar() const { return progress_; }
    QPlainTextEdit* output() const { return output_; }
    const std::vector<StatCard>& cards() const { return cards_; }

signals:
    // The close was accepted (the program then ends its event loop).
    void closed();

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* build_dashboard_page();
    void show_dashboard(const Json& reply);
    void show_dashboard_failure(const QString& text);
    void set_badge(QPushButton* button, const QString& name, std::int64_t count, bool highlight);
    void set_folder_merge_count(int count);
    void show_update_prompt(const JsonValue& update);
    void call_entry(const QString& name);
    void retry_pending_entry();
    bool host_role() const { return config_.mode == "host"; }

    LocalConfig config_;
    HostClient& client_;
    QString username_;
    bool closing_ = false;
    std::map<QString, double> page_loaded_;
    QPointer<BackgroundRead> read_;
    QTimer refresh_timer_;
    QTimer poll_timer_;
    QTimer pending_timer_;
    QString pending_entry_;
    std::function<double()> monotonic_;
    SignInRunner sign_in_;

    std::map<QString, QPushButton*> nav_buttons_;
    std::map<QString, QPushButton*> shortcuts_;
    std::map<QString, int> stack_index_;
    std::map<QString, Page*> pages_;
    QStackedWidget* stack_ = nullptr;
    QLabel* host_label_ = nullptr;
    QLabel* nas_label_ = nullptr;
    QLabel* task_label_ = nullptr;
    QLabel* user_label_ = nullptr;
    QPushButton* log_out_button_ = nullptr;
    QLabel* system_label_ = nullptr;
    std::vector<StatCard> cards_;
    QPushButton* run_button_ = nullptr;
    QLabel* live_status_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QPlainTextEdit* output_ = nullptr;
};

}  // namespace ravlo::gui
