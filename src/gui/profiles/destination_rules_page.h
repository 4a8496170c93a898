#pragma once
// Step 6: where filed Sets go and what they are called. The folder, file name and
// supplementary folder templates (with a button per field token), the customer and safety
// rules, example values, and a preview of the destination: computed locally on every change,
// and on request by the host against the real archive folder (customer matching and the
// collision check). Nothing here creates, moves or overwrites a file.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "gui/profiles/destination_rules.h"
#include "gui/profiles/wizard_step.h"

class QCheckBox;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTableWidget;

namespace ravlo::gui {

class DestinationRulesPage : public WizardStep {
    Q_OBJECT
public:
    DestinationRulesPage(HostClient& client, std::function<ProcessingProfileDraft()> collect_all,
                         QWidget* parent = nullptr);

    void load_step(const ProcessingProfileDraft& draft) override;
    // Takes step 4's fields and step 2's folders first, then gives back the output rules.
    void gather_step(ProcessingProfileDraft& draft) override;
    void enter_step(const ProcessingProfileDraft& current) override;

    void load(const OutputRules& rules, const std::vector<FieldRule>& fields, const std::vector<FolderLocation>& folders);
    void set_context(const std::vector<FieldRule>& fields, const std::vector<FolderLocation>& folders);
    // Checks the tokens and names the example once; throws InputError with the message.
    OutputRules values();
    TextMap example_values() const;
    void insert_token(const QString& label);
    void refresh_preview();
    void check_host();

    QLineEdit* folder_field() const { return folder_; }
    QLineEdit* filename_field() const { return filename_; }
    QLineEdit* supplementary_field() const { return supplementary_; }
    QLineEdit* active_field() const { return active_; }
    QLabel* archive_root_label() const { return archive_root_; }
    QPlainTextEdit* alias_box() const { return aliases_; }
    QCheckBox* match_box() const { return match_; }
    QCheckBox* clean_box() const { return clean_; }
    QCheckBox* retain_box() const { return retain_; }
    QComboBox* new_customer_choice() const { return new_customer_; }
    QComboBox* collision_choice() const { return collision_; }
    QTableWidget* example_table() const { return examples_; }
    std::vector<QPushButton*> token_buttons() const { return token_buttons_; }
    QLabel* destination_label() const { return destination_; }
    QLabel* supplementary_label() const { return supplementary_destination_; }
    QLabel* customer_label() const { return customer_result_; }
    QLabel* status_label() const { return status_; }
    QPushButton* host_button() const { return host_button_; }

private:
    DestinationInputs inputs() const;
    void show_preview(const DestinationPreview& preview);
    void rebuild_token_buttons();

    HostClient& client_;
    std::function<ProcessingProfileDraft()> collect_all_;
    std::vector<FieldRule> fields_;
    std::vector<FolderLocation> folders_;
    QLineEdit* folder_;
    QLineEdit* filename_;
    QLineEdit* supplementary_;
    QLineEdit* active_ = nullptr;
    QLabel* archive_root_;
    QHBoxLayout* token_row_;
    std::vector<QPushButton*> token_buttons_;
    QCheckBox* match_;
    QPlainTextEdit* aliases_;
    QComboBox* new_customer_;
    QComboBox* collision_;
    QCheckBox* clean_;
    QCheckBox* retain_;
    QTableWidget* examples_;
    QLabel* destination_;
    QLabel* supplementary_destination_;
    QLabel* customer_result_;
    QLabel* status_;
    QPushButton* host_button_;
};

}  // namespace ravlo::gui
