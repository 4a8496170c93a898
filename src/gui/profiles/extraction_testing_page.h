#pragma once
// Step 7: no-write extraction tests of the saved draft on the host. The page tells which AI
// provider and model a test would use and what it may cost, asks for consent before example
// pages leave the host, starts a local safety check or an AI test (each start saves a new
// version first), follows the run every second, shows expected against extracted values and
// the version's test history, and records the person's review of a completed run.
//
// Everything runs on the GUI thread, the host calls of the poll included.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QTimer>

#include "gui/profiles/extraction_test_rules.h"
#include "gui/profiles/wizard_step.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTableWidget;

namespace ravlo::gui {

class ExtractionTestingPage : public WizardStep {
    Q_OBJECT
public:
    ExtractionTestingPage(HostClient& client, std::function<std::optional<std::int64_t>()> ensure_version,
                          std::function<void()> open_ai_settings = {}, QWidget* parent = nullptr);

    // A draft or template was loaded: a run still followed belongs to other examples, so the
    // poll stops and the start buttons come back.
    void load_step(const ProcessingProfileDraft& draft) override;
    void gather_step(ProcessingProfileDraft&) override {}
    // Entering the step reloads the examples unless a run is being followed.
    void enter_step(const ProcessingProfileDraft& current) override;
    void finish_step() override { timer_.stop(); }

    void load(const std::vector<ExampleDocument>& examples);
    void refresh_provider();
    void start_test(const std::string& mode);
    void poll();
    void display_run(const Json& run);
    void refresh_history();
    void review(const std::string& review_status);
    bool following() const { return timer_.isActive(); }

    std::optional<std::int64_t> version_id() const { return version_id_; }
    std::optional<std::int64_t> test_run_id() const { return test_run_id_; }
    QLabel* disclosure_row(int row) const { return disclosure_.at(static_cast<std::size_t>(row)); }
    QLabel* notice() const { return notice_; }
    QPushButton* configure_button() const { return configure_; }
    QPushButton* local_button() const { return local_; }
    QPushButton* ai_button() const { return ai_; }
    QCheckBox* consent_box() const { return consent_; }
    QComboBox* history_box() const { return history_; }
    QPushButton* refresh_history_button() const { return refresh_history_; }
    QLabel* review_label() const { return review_line_; }
    QPushButton* accept_button() const { return accept_; }
    QPushButton* changes_button() const { return changes_; }
    QProgressBar* progress_bar() const { return progress_; }
    QLabel* run_status_label() const { return run_status_; }
    QTableWidget* results_table() const { return results_; }
    QPlainTextEdit* activity_box() const { return activity_; }
    QLabel* summary_label() const { return summary_; }

protected:
    // The first time the page is shown, the result columns are fitted to the table's width.
    void showEvent(QShowEvent* event) override;

private:
    void update_buttons();
    void show_disclosure(const ProviderDisclosure& shown);

    HostClient& client_;
    std::function<std::optional<std::int64_t>()> ensure_version_;
    std::function<void()> open_ai_settings_;
    std::optional<std::int64_t> version_id_;
    std::optional<std::int64_t> test_run_id_;
    Json current_run_;
    std::int64_t example_count_ = 0;
    std::optional<std::string> example_signature_;
    ProviderDisclosure provider_;
    QTimer timer_;
    bool columns_fitted_ = false;

    std::vector<QLabel*> disclosure_;
    QLabel* notice_;
    QPushButton* configure_;
    QPushButton* local_;
    QCheckBox* consent_;
    QPushButton* ai_;
    QComboBox* history_;
    QPushButton* refresh_history_;
    QLabel* review_line_;
    QPushButton* accept_;
    QPushButton* changes_;
    QProgressBar* progress_;
    QLabel* run_status_;
    QTableWidget* results_;
    QPlainTextEdit* activity_;
    QLabel* summary_;
};

}  // namespace ravlo::gui
