/*
 * Shows the profile name, the archive root and one radio button per template, and moves them
 * between widgets and draft. The widgets are the only state: load_step fills them, gather_step
 * writes name and type back, and the root is left for the caller to read through typed_root. Each
 * radio button carries its template key as a property, and radio() searches by that key, so
 * selection and lookup never depend on the button's text.
 */
#include "gui/profiles/profile_type_page.h"

#include <QButtonGroup>
#include <QFormLayout>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "gui/common/interaction.h"
#include "gui/common/look.h"
#include "gui/profiles/step_widgets.h"
#include "gui/profiles/wizard_rules.h"

namespace ravlo::gui {
namespace {

struct TemplateChoice {
    const char* key;
    const char* text;
    const char* detail;
};

// The order sets both the grid position and the default: the first entry is checked when the page
// is built. The keys are the values stored as the draft's profile_type.
constexpr TemplateChoice TEMPLATE_CHOICES[] = {
    {"corvane", "Bundle and Set Archive", "A multi-document Bundle containing one or more Sets."},
    {"standard_invoice", "Standard Invoice", "A simple invoice-led archive."},
    {"custom", "Blank Custom Profile", "Editable starter fields and document types."},
    {"imported", "Import Existing Profile", "Available when profile import is implemented."},
};

}  // namespace

ProfileTypePage::ProfileTypePage(QWidget* parent)
    : WizardStep(parent), name_(new QLineEdit("Document Archive")),
      root_(new QLineEdit(QString::fromStdString(std::string(DEFAULT_NAS_ROOT)))), group_(new QButtonGroup(this)) {
    QVBoxLayout* layout = step_layout(this, "Create Processing Profile",
                                      "Choose a starting point. Everything can be reviewed before saving.");

    auto* form = new QFormLayout;
    name_->setAccessibleName("Profile name");
    root_->setAccessibleName("Archive root");
    form->addRow("Profile name", name_);
    auto* root_row = new QHBoxLayout;
    auto* browse = new QPushButton("Browse");
    root_row->addWidget(root_, 1);
    root_row->addWidget(browse);
    form->addRow("Archive root", root_row);
    layout->addLayout(form);
    connect(browse, &QPushButton::clicked, this, [this] {
        // The result is optional: a choice that yields no folder leaves the typed root as it was.
        if (auto folder = interaction().choose_folder(this, "Choose archive root", root_->text())) root_->setText(*folder);
    });

    auto* grid = new QGridLayout;
    int index = 0;
    for (const TemplateChoice& choice : TEMPLATE_CHOICES) {
        auto* box = new QFrame;
        box->setFrameShape(QFrame::StyledPanel);
        auto* box_layout = new QVBoxLayout(box);
        auto* radio = new QRadioButton(choice.text);
        radio->setProperty("template_key", QString(choice.key));
        auto* detail = new QLabel(choice.detail);
        detail->setWordWrap(true);
        set_look(detail, "Subtle");
        box_layout->addWidget(radio);
        box_layout->addWidget(detail);
        group_->addButton(radio, index);
        // Disabled, so a click cannot select it, but select_type can still check it from code when
        // a loaded draft has this type.
        if (QString(choice.key) == "imported") radio->setEnabled(false);
        if (index == 0) radio->setChecked(true);
        // Two columns filled row by row: index 2 goes to row 1, column 0, and index 3 to row 1,
        // column 1.
        grid->addWidget(box, index / 2, index % 2);
        ++index;
    }
    layout->addLayout(grid);
    layout->addStretch(1);
    auto* note = new QLabel("Draft only. Creating a profile does not run AI or change any document file.");
    set_look(note, "Good");
    layout->addWidget(note);
}

void ProfileTypePage::load_step(const ProcessingProfileDraft& draft) {
    name_->setText(QString::fromStdString(draft.name));
    root_->setText(QString::fromStdString(archive_root_of(draft)));
    const QString key = QString::fromStdString(draft.profile_type);
    // A type with no button here is shown as custom, and a later gather_step then writes "custom"
    // into the draft in its place.
    select_type(radio(key) ? key : QString("custom"));
}

void ProfileTypePage::gather_step(ProcessingProfileDraft& draft) {
    draft.name = typed_name().trimmed().toStdString();
    draft.profile_type = selected_type().toStdString();
}

// Returns null for an unknown key, which load_step and select_type both test. The cast holds
// because the constructor adds nothing but QRadioButtons to the group.
QRadioButton* ProfileTypePage::radio(const QString& key) const {
    for (QAbstractButton* button : group_->buttons()) {
        if (button->property("template_key").toString() == key) return static_cast<QRadioButton*>(button);
    }
    return nullptr;
}

QString ProfileTypePage::selected_type() const {
    QAbstractButton* checked = group_->checkedButton();
    return checked ? checked->property("template_key").toString() : QString("corvane");
}

// The group is exclusive, so checking one button clears the other. An unknown key leaves the
// selection unchanged.
void ProfileTypePage::select_type(const QString& key) {
    if (QRadioButton* button = radio(key)) button->setChecked(true);
}

QString ProfileTypePage::typed_name() const { return name_->text(); }
void ProfileTypePage::set_name(const QString& name) { name_->setText(name); }
QString ProfileTypePage::typed_root() const { return root_->text().trimmed(); }
void ProfileTypePage::set_root(const QString& root) { root_->setText(root); }

}  // namespace ravlo::gui
