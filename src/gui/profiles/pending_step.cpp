/*
 * Builds the visible part of a placeholder step: title, notice and stretch, keeping carry for
 * gather_step to call later.
 */
#include "gui/profiles/pending_step.h"

#include <QLabel>
#include <QVBoxLayout>

#include "gui/profiles/step_widgets.h"

namespace ravlo::gui {

PendingStep::PendingStep(const QString& title, Carry carry, QWidget* parent)
    : WizardStep(parent), carry_(std::move(carry)) {
    step_layout(this, title, "The stored settings of this step are kept unchanged.")->addStretch(1);
}

}  // namespace ravlo::gui
