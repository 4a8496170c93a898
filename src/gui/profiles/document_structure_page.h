#pragma once
// Step 3: the document types of a Set (with their dialog) and the rules by which a Bundle
// divides into Sets.
#include <functional>
#include <optional>
#include <vector>

#include <QDialog>

#include "gui/profiles/wizard_step.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QTableWidget;

namespace ravlo::gui {

// The modal dialog of one document type.
class DocumentTypeDialog : public QDialog {
    Q_OBJECT
public:
    // existing: the type being edited, or nullptr for a new one.
    explicit DocumentTypeDialog(const DocumentTypeRule* existing, QWidget* parent = nullptr);
    // The edited type: normalised key, trimmed label, the boxes, the role, this order number
    // and no settings.
    DocumentTypeRule rule(std::int64_t sort_order) const;
    // "Save": refuses an empty name or key with a warning, else accepts.
    void save();

    QLineEdit* name_field() const { return name_; }
    QLineEdit* key_field() const { return key_; }
    QComboBox* role_box() const { return role_; }
    QCheckBox* required_box() const { return required_; }
    QCheckBox* repeat_box() const { return repeat_; }

private:
    QLineEdit* name_;
    QLineEdit* key_;
    QComboBox* role_;
    QCheckBox* required_;
    QCheckBox* repeat_;
};

class DocumentStructurePage : public WizardStep {
    Q_OBJECT
public:
    // Asks for a document type (existing: the one edited, or nullptr); nullopt when cancelled.
    using TypeEditor = std::function<std::optional<DocumentTypeRule>(QWidget* parent, const DocumentTypeRule* existing,
                                                                     std::int64_t sort_order)>;
    explicit DocumentStructurePage(QWidget* parent = nullptr);

    void load_step(const ProcessingProfileDraft& draft) override;
    void gather_step(ProcessingProfileDraft& draft) override;

    std::vector<DocumentTypeRule> document_types() const;
    BundleSetRules bundle_set_rules() const;

    void add_type();
    void edit_type();
    void duplicate_type();
    void remove_type();
    void move_type(int offset);

    void set_type_editor(TypeEditor editor) { editor_ = std::move(editor); }
    QTableWidget* table() const { return table_; }
    QComboBox* start_box() const { return start_; }
    QComboBox* end_box() const { return end_; }

private:
    void repopulate();
    // Shows the list again with this row selected, unless a list operation changed nothing (-1).
    void after_change(int selected_row);

    std::vector<DocumentTypeRule> types_;
    TypeEditor editor_;
    QTableWidget* table_;
    QCheckBox* multiple_;
    QComboBox* start_;
    QComboBox* end_;
    QCheckBox* separator_;
    QCheckBox* confirmation_;
    QCheckBox* merge_;
    QComboBox* unclear_;
    QComboBox* no_boundary_;
    QCheckBox* protect_;
};

}  // namespace ravlo::gui
