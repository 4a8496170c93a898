#pragma once
// Step 4: the fields read from every Set, with their sources, confidence, validation flags and
// the keep-original rule, edited one at a time in a form beside the list.
#include <vector>

#include "gui/profiles/wizard_step.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QSpinBox;
class QTableWidget;

namespace ravlo::gui {

class RequiredFieldsPage : public WizardStep {
    Q_OBJECT
public:
    explicit RequiredFieldsPage(QWidget* parent = nullptr);

    void load_step(const ProcessingProfileDraft& draft) override;
    // Takes the draft's document types as its list, stores the field being edited (failing with
    // "Enter a unique field name and internal key.") and gives the fields renumbered.
    void gather_step(ProcessingProfileDraft& draft) override;

    void load(const std::vector<FieldRule>& fields, const std::vector<DocumentTypeRule>& document_types);
    std::vector<FieldRule> values();
    void set_document_types(const std::vector<DocumentTypeRule>& document_types) { document_types_ = document_types; }

    void update_selected();
    void add_field();
    void duplicate_field();
    void remove_field();
    void move_field(int offset);

    QTableWidget* table() const { return table_; }
    QLineEdit* name_field() const { return name_; }
    QLineEdit* key_field() const { return key_; }
    QLineEdit* example_field() const { return example_; }
    QComboBox* first_source() const { return first_source_; }
    QComboBox* second_source() const { return second_source_; }
    QSpinBox* confidence_box() const { return confidence_; }
    QCheckBox* flag_box(int index) const { return flags_[static_cast<std::size_t>(index)]; }

private:
    struct EditorState {
        QString name, key, value_type, first, second, example, guidance;
        bool required = false;
        int confidence = 0;
        std::array<bool, 3> flags{};
        bool keep_original = false;
        bool operator==(const EditorState&) const = default;
    };
    EditorState editor_state() const;
    void fill_sources();
    void repopulate();
    void load_row(int row);
    bool store_row(int row);
    void select(int row);
    // Shows the table again with this row selected and loaded, unless nothing changed (-1).
    void after_change(int selected_row);

    std::vector<FieldRule> fields_;
    std::vector<DocumentTypeRule> document_types_;
    bool loading_ = false;
    int editor_row_ = -1;
    EditorState loaded_state_;
    QTableWidget* table_;
    QLineEdit* name_;
    QLineEdit* key_;
    QComboBox* value_type_;
    QCheckBox* required_;
    QComboBox* first_source_;
    QComboBox* second_source_;
    QLineEdit* example_;
    QPlainTextEdit* guidance_;
    QSpinBox* confidence_;
    std::array<QCheckBox*, 3> flags_{};
    QCheckBox* keep_original_;
};

}  // namespace ravlo::gui
