#pragma once
// Step 1: the profile's name, its archive root and the template it starts from. The page
// keeps no draft; the wizard's template switch reads it.
#include <QString>

#include "gui/profiles/wizard_step.h"

class QButtonGroup;
class QLineEdit;
class QRadioButton;

namespace ravlo::gui {

class ProfileTypePage : public WizardStep {
    Q_OBJECT
public:
    explicit ProfileTypePage(QWidget* parent = nullptr);

    void load_step(const ProcessingProfileDraft& draft) override;
    // The name (trimmed) and the selected type; the folders stay as they are.
    void gather_step(ProcessingProfileDraft& draft) override;

    // The key of the selected template ("corvane" when none is selected).
    QString selected_type() const;
    void select_type(const QString& key);
    QString typed_name() const;
    void set_name(const QString& name);
    QString typed_root() const;  // trimmed
    void set_root(const QString& root);
    QRadioButton* radio(const QString& key) const;
    QLineEdit* name_field() const { return name_; }
    QLineEdit* root_field() const { return root_; }

private:
    QLineEdit* name_;
    QLineEdit* root_;
    QButtonGroup* group_;
};

}  // namespace ravlo::gui
