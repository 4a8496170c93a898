#include "gui/profiles/pending_step.h"

#include <QLabel>
#include <QVBoxLayout>

#include "gui/common/look.h"

namespace ravlo::gui {

PendingStep::PendingStep(const QString& title, Carry carry, QWidget* parent)
    : WizardStep(parent), carry_(std::move(carry)) {
    auto* layout = new QVBoxLayout(this);
    auto* heading = new QLabel(title);
    set_look(heading, "PageTitle");
    auto* note = new QLabel("The stored settings of this step are kept unchanged.");
    set_look(note, "Subtle");
    layout->addWidget(heading);
    layout->addWidget(note);
    layout->addStretch(1);
}

}  // namespace ravlo::gui
