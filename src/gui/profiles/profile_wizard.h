#pragma once
// The Processing Profile Wizard: a dialog of eight steps over one draft, with the step list on
// the left (steps in any order), the step pages in a stack and a footer (status line, Close,
// Back, Save Draft, Next). The wizard owns the draft: it hands each step its part, gathers all
// steps back into one validated draft, and saves it centrally, each save a new numbered
// version on the host. Step pages plug in as wizard_step.h describes.
//
// Where the person's work could be lost, the wizard asks first: a template switch on step 1
// that would replace what steps 2 to 8 hold, and Close (or the way to Settings) with edits
// that are not saved.
#include <array>
#include <cstdint>
#include <optional>

#include <QDialog>

#include "engine/profiles/processing_profiles.h"
#include "gui/profiles/wizard_step.h"

class QLabel;
class QListWidget;
class QPushButton;
class QStackedWidget;

namespace ravlo {
class HostClient;
}

namespace ravlo::gui {

class ProfileTypePage;

class ProcessingProfileWizard : public QDialog {
    Q_OBJECT
public:
    ProcessingProfileWizard(HostClient& client, std::optional<ProcessingProfileDraft> draft = std::nullopt,
                            std::optional<std::int64_t> profile_id = std::nullopt, QWidget* parent = nullptr,
                            bool is_host = true);

    std::optional<std::int64_t> profile_id() const { return profile_id_; }
    std::optional<std::int64_t> version_id() const { return version_id_; }
    void set_version_id(std::optional<std::int64_t> version_id) { version_id_ = version_id; }
    const ProcessingProfileDraft& draft() const { return draft_; }

    // The shown step (0-based) and the step pages.
    int current_step() const { return current_row_; }
    WizardStep* step(int index) const { return steps_.at(static_cast<std::size_t>(index)); }
    QListWidget* step_list() const { return step_list_; }
    QLabel* footer() const { return footer_; }
    QPushButton* back_button() const { return back_; }
    QPushButton* next_button() const { return next_; }
    QPushButton* save_button() const { return save_; }
    QPushButton* close_button() const { return close_; }

    // Gathers and validates the whole draft (running the template switch first); throws
    // InputError with the message. Stores the result as the wizard's draft.
    ProcessingProfileDraft collect_all();
    // The central save; false when it failed (a warning was shown) or the person kept their work.
    bool save_draft();
    std::optional<std::int64_t> ensure_profile_for_samples();
    std::optional<std::int64_t> ensure_version();
    void open_ai_settings();
    // True when the pages hold something that no central save holds yet.
    bool has_unsaved_changes();

    void reject() override;
    void done(int result) override;

signals:
    void saved();

private:
    enum class SwitchOutcome { applied, declined };
    SwitchOutcome apply_type_page();
    // Steps 2 to 8 gathered over the wizard's draft, with step 1's name and type; false in
    // `gathered` when a page could not give its values.
    ProcessingProfileDraft pages_draft(bool& gathered);
    void load_draft();
    void select_step(int row);
    void show_step(int row);
    void set_footer(const QString& text);

    HostClient& client_;
    bool is_host_;
    std::optional<std::int64_t> profile_id_;
    std::optional<std::int64_t> version_id_;
    ProcessingProfileDraft draft_;
    ProcessingProfileDraft saved_draft_;  // what the host holds (or the draft opened)
    std::string loaded_type_;
    std::string loaded_root_;
    WizardServices services_;
    std::array<WizardStep*, 8> steps_{};
    ProfileTypePage* type_page_ = nullptr;
    QListWidget* step_list_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    QLabel* footer_ = nullptr;
    QPushButton* close_ = nullptr;
    QPushButton* back_ = nullptr;
    QPushButton* save_ = nullptr;
    QPushButton* next_ = nullptr;
    int current_row_ = 0;
    bool finished_ = false;
    bool reverting_ = false;
};

}  // namespace ravlo::gui
