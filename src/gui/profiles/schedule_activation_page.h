#pragma once
// Step 8: the profile's summary and processing schedule, the host's nightly task (prepare,
// check, pause), the Shadow Mode readiness checks, and the activation that makes the profile
// the live production processor: a new central version, the checks, a question and the
// shared password, then on the wizard's worker the Shadow lock, the cutover of that very
// version and, when asked, the pause of the task. Preparing, pausing and activating are for
// the host computer only; a client edits the schedule and reads the status and the checks.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "gui/profiles/schedule_rules.h"
#include "gui/profiles/wizard_step.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTableWidget;
class QTimeEdit;

namespace ravlo::gui {

class ScheduleActivationPage : public WizardStep {
    Q_OBJECT
public:
    ScheduleActivationPage(HostClient& client, std::function<std::optional<std::int64_t>()> ensure_version,
                           bool is_host = true, QWidget* parent = nullptr);

    void load_step(const ProcessingProfileDraft& draft) override { load(draft); }
    void gather_step(ProcessingProfileDraft& draft) override { draft.schedule = values(); }
    void enter_step(const ProcessingProfileDraft& current) override { load(current); }

    void load(const ProcessingProfileDraft& draft);
    ScheduleRules values() const;
    void refresh_task();
    void create_task();
    void set_task_paused(bool paused);
    void check_readiness();
    void activate_ravlo();

    bool task_live() const { return task_live_; }
    bool task_found() const { return task_found_; }
    QCheckBox* day_box(int index) const { return days_.at(static_cast<std::size_t>(index)); }
    QTimeEdit* start_field() const { return start_; }
    QSpinBox* retry_delay_field() const { return retry_delay_; }
    QSpinBox* retries_field() const { return retries_; }
    QLineEdit* task_host_field() const { return task_host_; }
    QLabel* summary_row(int row) const { return summary_.at(static_cast<std::size_t>(row)); }
    QLabel* task_summary_label() const { return task_summary_; }
    QPushButton* create_button() const { return create_; }
    QPushButton* status_button() const { return status_; }
    QCheckBox* pause_box() const { return pause_; }
    QLabel* mode_label() const { return mode_; }
    QTableWidget* readiness_table() const { return readiness_; }
    QLabel* activation_label() const { return activation_; }
    QPushButton* readiness_button() const { return check_; }
    QPushButton* activate_button() const { return activate_; }

private:
    // The checks of a new version shown; nullopt when the save or the request failed.
    std::optional<ReadinessView> run_checks(std::int64_t version_id);
    void show_task(const ScheduledTaskView& view);
    void show_live();
    void update_task_controls();

    HostClient& client_;
    std::function<std::optional<std::int64_t>()> ensure_version_;
    bool is_host_;
    std::string task_strategy_ = "ravlo_disabled";
    std::string task_name_ = std::string(DEFAULT_TASK_NAME);
    std::string filled_task_host_;
    bool task_live_ = false;
    bool task_found_ = false;
    // Read by the activation's worker when it reaches the pause; the box may change meanwhile.
    std::shared_ptr<std::atomic<bool>> pause_after_activation_ = std::make_shared<std::atomic<bool>>(false);

    std::array<QLabel*, 4> summary_{};
    std::array<QCheckBox*, 7> days_{};
    QTimeEdit* start_;
    QSpinBox* retry_delay_;
    QSpinBox* retries_;
    QLineEdit* task_host_;
    QLabel* task_summary_;
    QPushButton* create_;
    QPushButton* status_;
    QCheckBox* pause_;
    QLabel* mode_;
    QTableWidget* readiness_;
    QLabel* activation_;
    QPushButton* check_;
    QPushButton* activate_;
};

}  // namespace ravlo::gui
