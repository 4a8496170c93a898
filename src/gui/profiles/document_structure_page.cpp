/*
 * Edits a profile's document types and the rules for splitting a Bundle into Sets. The list types_
 * is the source, and the table and the two boundary boxes are redrawn from it, with rows in the
 * same order so that a row number is also an index into the list. Each list action changes types_
 * and passes the row to select to after_change, which redraws and selects. The dialog only
 * produces a rule; the page checks its key against the others before storing it. The remaining
 * rules live in their widgets until gathering.
 */
#include "gui/profiles/document_structure_page.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "gui/common/format.h"
#include "gui/common/interaction.h"
#include "gui/common/look.h"
#include "gui/profiles/step_widgets.h"
#include "gui/profiles/wizard_rules.h"

namespace ravlo::gui {
namespace {

// One entry of a choice box: the text shown and the key stored in the draft.
struct Choice {
    const char* text;
    const char* key;
};

constexpr Choice SET_ROLE_CHOICES[] = {
    {"Starts set", "starts_set"}, {"Ends set", "ends_set"}, {"Inside set", "inside_set"}, {"Keep with set", "keep_with_set"}};
constexpr Choice UNCLEAR_CHOICES[] = {
    {"Keep with nearest Set and flag Attention", "nearest_set_attention"},
    {"Send complete Bundle to Attention", "bundle_attention"},
    {"Treat as a separate Set", "separate_set"}};
constexpr Choice NO_BOUNDARY_CHOICES[] = {
    {"Keep as one Set and flag Attention", "single_set_attention"},
    {"Send complete Bundle to Attention", "bundle_attention"}};

// Keeps the key as item data, where choose_key and chosen_key look for it. The first entry is
// selected until something else is chosen, so the order of a choice table sets the default.
template <std::size_t N>
QComboBox* choice_box(const Choice (&choices)[N], const QString& name) {
    auto* box = new QComboBox;
    box->setAccessibleName(name);
    for (const Choice& choice : choices) box->addItem(choice.text, QString(choice.key));
    return box;
}

// Chooses the entry of this key; the first entry when the key is not offered.
void choose_key(QComboBox* box, const std::string& key) {
    // An empty box has no first entry, so it gets index -1, meaning no selection. This happens to
    // the start and end boxes while there are no document types.
    const int index = box->findData(QString::fromStdString(key));
    box->setCurrentIndex(index >= 0 ? index : (box->count() > 0 ? 0 : -1));
}

// Gives an empty string when nothing is selected, because there is no item data to convert.
std::string chosen_key(const QComboBox* box) { return box->currentData().toString().toStdString(); }

QCheckBox* check_box(const QString& text) {
    auto* box = new QCheckBox(text);
    return box;
}

}  // namespace

// Copies the existing rule into the widgets and does not keep the pointer, so it needs to be valid
// only during construction. A null pointer means a new type.
DocumentTypeDialog::DocumentTypeDialog(const DocumentTypeRule* existing, QWidget* parent)
    : QDialog(parent), name_(new QLineEdit), key_(new QLineEdit), role_(choice_box(SET_ROLE_CHOICES, "Set role")),
      required_(new QCheckBox), repeat_(new QCheckBox) {
    setWindowTitle("Document Type");
    name_->setAccessibleName("Name");
    key_->setAccessibleName("Internal key");
    required_->setAccessibleName("Required in every set");
    repeat_->setAccessibleName("May repeat inside a set");
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    form->addRow("Name", name_);
    form->addRow("Internal key", key_);
    form->addRow("Set role", role_);
    form->addRow("Required in every set", required_);
    form->addRow("May repeat inside a set", repeat_);
    layout->addLayout(form);
    auto* buttons = new QHBoxLayout;
    auto* cancel = new QPushButton("Cancel");
    auto* save_button = new QPushButton("Save");
    set_look(save_button, "Primary");
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    buttons->addWidget(save_button);
    layout->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(save_button, &QPushButton::clicked, this, &DocumentTypeDialog::save);

    // These are the values for a new type; an existing rule overwrites them below. A role that is
    // not offered falls back to the first one, "Starts set".
    repeat_->setChecked(true);
    role_->setCurrentIndex(0);
    if (existing) {
        name_->setText(QString::fromStdString(existing->label));
        key_->setText(QString::fromStdString(existing->key));
        required_->setChecked(existing->required);
        repeat_->setChecked(existing->may_repeat);
        choose_key(role_, existing->set_role);
    }
}

// Reads the widgets, so it must be called while the dialog still exists. The key is normalised
// here, which means the stored key can differ from the text typed. The position is not edited in
// the dialog and comes from the caller.
DocumentTypeRule DocumentTypeDialog::rule(std::int64_t sort_order) const {
    DocumentTypeRule rule;
    rule.key = normalise_key(key_->text().toStdString());
    rule.label = name_->text().trimmed().toStdString();
    rule.required = required_->isChecked();
    rule.may_repeat = repeat_->isChecked();
    rule.set_role = chosen_key(role_);
    rule.sort_order = sort_order;
    return rule;
}

// Tests the normalised key instead of the typed text, since that is the form rule() returns. After
// the warning the dialog stays open with its contents. Whether another type has the same key is
// not known here; the page checks that.
void DocumentTypeDialog::save() {
    if (name_->text().trimmed().isEmpty() || normalise_key(key_->text().toStdString()).empty()) {
        interaction().warn(this, "Document Type", "Enter a name and internal key.");
        return;
    }
    accept();
}

// Builds the page with an empty list. The start and end boxes begin without entries because theirs
// are the document types themselves, while the other two choice boxes have fixed entries.
DocumentStructurePage::DocumentStructurePage(QWidget* parent)
    : WizardStep(parent), table_(list_table({"Document type", "Required", "Repeat", "Set role"}, "Document types")),
      multiple_(check_box("A Bundle may contain several Sets")), start_(new QComboBox), end_(new QComboBox),
      separator_(check_box("Use coloured page margins as possible separators")),
      confirmation_(check_box("AI confirms detected Set boundaries")),
      merge_(check_box("Consecutive ending documents form one boundary")),
      unclear_(choice_box(UNCLEAR_CHOICES, "Unclear pages")),
      no_boundary_(choice_box(NO_BOUNDARY_CHOICES, "No boundary found")),
      protect_(check_box("Protect the original Bundle until every Set is handled")) {
    // add_type and edit_type get their rule through this function. An empty result means the
    // dialog was cancelled, and both then leave the list alone.
    editor_ = [](QWidget* parent, const DocumentTypeRule* existing, std::int64_t sort_order)
        -> std::optional<DocumentTypeRule> {
        DocumentTypeDialog dialog(existing, parent);
        if (dialog.exec() != QDialog::Accepted) return std::nullopt;
        return dialog.rule(sort_order);
    };
    QVBoxLayout* layout = step_layout(this, "Document Types, Bundles and Sets",
                                      "A Bundle is the complete scanned PDF. Each Bundle contains one or more Sets.");

    auto* boxes = new QHBoxLayout;
    // The captured actions work on the table's current row, so the buttons need no row of their
    // own. An offset of -1 moves towards the top, 1 towards the bottom.
    QGroupBox* types_box = list_box("Document Types", table_, this,
                                    {{"Add", [this] { add_type(); }},
                                     {"Edit", [this] { edit_type(); }},
                                     {"Duplicate", [this] { duplicate_type(); }},
                                     {"Remove", [this] { remove_type(); }},
                                     {"Move Up", [this] { move_type(-1); }},
                                     {"Move Down", [this] { move_type(1); }}});

    auto* rules_box = new QGroupBox("Bundle and Set Structure");
    auto* form = new QFormLayout(rules_box);
    start_->setAccessibleName("Set starts with");
    end_->setAccessibleName("Set ends with");
    form->addRow(multiple_);
    form->addRow("Set starts with", start_);
    form->addRow("Set ends with", end_);
    form->addRow(separator_);
    form->addRow(confirmation_);
    form->addRow(merge_);
    form->addRow("Unclear pages", unclear_);
    form->addRow("No boundary found", no_boundary_);
    form->addRow(protect_);
    boxes->addWidget(types_box, 3);
    boxes->addWidget(rules_box, 2);
    layout->addLayout(boxes, 1);

    // The double click has already made its cell the current one, so edit_type can read the row
    // from the table.
    connect(table_, &QTableWidget::cellDoubleClicked, this, [this] { edit_type(); });
}

// Redraws the table and both boundary boxes from types_. The chosen keys are read first because
// clearing the boxes loses them, and they are chosen again by key because positions may have
// shifted. If the chosen type was removed or got another key, the box falls back to the first
// type: with "a", "b" and "c" and "b" as the start, removing "b" leaves "a" chosen. The table's
// selection is not kept here.
void DocumentStructurePage::repopulate() {
    const std::string start = chosen_key(start_);
    const std::string end = chosen_key(end_);
    table_->setRowCount(0);
    start_->clear();
    end_->clear();
    for (const DocumentTypeRule& type : types_) {
        const int row = table_->rowCount();
        table_->insertRow(row);
        table_->setItem(row, 0, new QTableWidgetItem(QString::fromStdString(type.label)));
        table_->setItem(row, 1, new QTableWidgetItem(type.required ? "Yes" : "No"));
        table_->setItem(row, 2, new QTableWidgetItem(type.may_repeat ? "Yes" : "No"));
        table_->setItem(row, 3, new QTableWidgetItem(QString::fromStdString(key_title(type.set_role))));
        start_->addItem(QString::fromStdString(type.label), QString::fromStdString(type.key));
        end_->addItem(QString::fromStdString(type.label), QString::fromStdString(type.key));
    }
    choose_key(start_, start);
    choose_key(end_, end);
}

// The list must be redrawn before the start and end keys are chosen, as the boxes have no matching
// entries until then.
void DocumentStructurePage::load_step(const ProcessingProfileDraft& draft) {
    types_ = draft.document_types;
    const BundleSetRules& rules = draft.bundle_set_rules;
    // Emptied first so that repopulate does not carry over a choice made for the profile shown
    // before.
    start_->clear();
    end_->clear();
    repopulate();
    multiple_->setChecked(rules.allow_multiple_sets);
    separator_->setChecked(rules.visual_separator_enabled);
    confirmation_->setChecked(rules.ai_boundary_confirmation);
    merge_->setChecked(rules.merge_consecutive_end_pages);
    protect_->setChecked(rules.protect_original_bundle);
    // A stored key without a matching type selects the first type, and gathering then returns that
    // type's key.
    choose_key(start_, rules.start_document_type);
    choose_key(end_, rules.end_document_type);
    choose_key(unclear_, rules.unclear_page_action);
    choose_key(no_boundary_, rules.no_boundary_action);
}

// The method is const, so the numbering is applied to what is handed out and types_ stays as it
// is.
std::vector<DocumentTypeRule> DocumentStructurePage::document_types() const { return renumbered(types_); }

// The values are matched to the members of BundleSetRules by position. Several neighbours have the
// same type, so a swapped pair would still compile; keep this order equal to the struct's. Without
// document types the start and end keys are empty.
BundleSetRules DocumentStructurePage::bundle_set_rules() const {
    return {multiple_->isChecked(), chosen_key(start_),         chosen_key(end_),
            separator_->isChecked(), confirmation_->isChecked(), merge_->isChecked(),
            chosen_key(unclear_),    chosen_key(no_boundary_),  protect_->isChecked()};
}

// Overwrites both parts of the draft and makes no checks of its own.
void DocumentStructurePage::gather_step(ProcessingProfileDraft& draft) {
    draft.document_types = document_types();
    draft.bundle_set_rules = bundle_set_rules();
}

// The new type goes to the end, so with three types it is offered position 4. A cancelled dialog
// or a key already in use leaves the list unchanged.
void DocumentStructurePage::add_type() {
    std::optional<DocumentTypeRule> rule = editor_(this, nullptr, static_cast<std::int64_t>(types_.size()) + 1);
    if (!rule) return;
    if (key_in_use(types_, rule->key)) {
        interaction().warn(this, "Document Type", "That internal key already exists.");
        return;
    }
    types_.push_back(std::move(*rule));
    after_change(static_cast<int>(types_.size()) - 1);
}

void DocumentStructurePage::edit_type() {
    const int row = table_->currentRow();
    // The current row is -1 when nothing is selected, for example in an empty table.
    if (row < 0 || row >= static_cast<int>(types_.size())) return;
    // The pointer refers into types_, so the list must not change while the editor is open.
    // Positions count from 1, hence row 0 gives 1.
    std::optional<DocumentTypeRule> rule = editor_(this, &types_[static_cast<std::size_t>(row)], row + 1);
    if (!rule) return;
    // The row is passed along so that a type keeping its own key does not count as a clash with
    // itself.
    if (key_in_use(types_, rule->key, row)) {
        interaction().warn(this, "Document Type", "That internal key already exists.");
        return;
    }
    types_[static_cast<std::size_t>(row)] = std::move(*rule);
    after_change(row);
}

// Like the two methods below, relies on the helper changing types_ in place and returning the row
// to select.
void DocumentStructurePage::duplicate_type() { after_change(duplicate_rule(types_, table_->currentRow())); }

void DocumentStructurePage::remove_type() { after_change(remove_rule(types_, table_->currentRow())); }

void DocumentStructurePage::move_type(int offset) { after_change(move_rule(types_, table_->currentRow(), offset)); }

// The common end of every list change. A negative row means there is nothing to redraw, so the
// table and its selection stay as they are.
void DocumentStructurePage::after_change(int selected_row) {
    if (selected_row < 0) return;
    repopulate();
    // Redrawing removed the selection. Selecting the row makes it current again, so the next Edit,
    // Remove or Move acts on it without another click. A row past the end, possible once the list
    // is empty, is left alone.
    if (selected_row < table_->rowCount()) table_->selectRow(selected_row);
}

}  // namespace ravlo::gui
