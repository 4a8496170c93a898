#pragma once
// The place of a step whose page is not built yet: it shows the step's title and carries its
// part of the draft through unchanged, so the wizard loads, gathers and saves whole drafts.
#include <functional>

#include <QString>

#include "gui/profiles/wizard_step.h"

namespace ravlo::gui {

class PendingStep : public WizardStep {
    Q_OBJECT
public:
    // carry copies the step's members from the loaded draft into a gathered one.
    using Carry = std::function<void(const ProcessingProfileDraft& from, ProcessingProfileDraft& to)>;
    PendingStep(const QString& title, Carry carry, QWidget* parent = nullptr);

    void load_step(const ProcessingProfileDraft& draft) override { loaded_ = draft; }
    void gather_step(ProcessingProfileDraft& draft) override { carry_(loaded_, draft); }

private:
    Carry carry_;
    ProcessingProfileDraft loaded_;
};

}  // namespace ravlo::gui
