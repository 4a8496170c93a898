/*
 * Edits a list of field rules one at a time: the table summarises the rules, and the form beside
 * it holds a working copy of one of them. load() copies rules and document types in, selecting a
 * row fills the form through load_row(), and store_row() writes the form back before it moves on
 * or values() is read; only removal skips that. editor_row_ names the rule the form holds, or -1
 * for none, and loading_ silences the table's signal while code changes the table. Changes to the
 * list end in after_change(), which rebuilds the table and reloads the form.
 */
#include "gui/profiles/required_fields_page.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>

#include "gui/common/format.h"
#include "gui/common/interaction.h"
#include "gui/common/look.h"
#include "gui/profiles/step_widgets.h"
#include "gui/profiles/wizard_rules.h"
#include "support/errors.h"

namespace ravlo::gui {
namespace {

// Text has to stay first: a stored type that is not offered falls back to index 0 in load_row().
constexpr const char* OFFERED_VALUE_TYPES[] = {"text", "identifier", "date", "number", "boolean"};
// Each pair is the key in a rule's validations and the caption of its checkbox. Position counts
// too: flags_ and EditorState::flags use the same index, so index 1 is keep_leading_zeros in all
// three.
constexpr std::array<std::pair<const char*, const char*>, 3> FLAGS = {{
    {"not_blank", "Must not be blank"},
    {"keep_leading_zeros", "Keep leading zeros"},
    {"flag_conflicts", "Flag conflicting values"},
}};

// Reduces a stored flag of whatever JSON type to a checkbox state. Zero, null, an empty string and
// an empty array or object count as false. A string is judged by its length alone, so "false"
// gives true.
bool truthy(const Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_null()) return false;
    if (value.is_number()) return value.get<double>() != 0.0;
    if (value.is_string()) return !value.get<std::string>().empty();
    return !value.empty();
}

// Selects by the item's data, not its visible text. A key that is not in the box selects the
// fallback index, and a fallback of -1 leaves nothing selected.
void choose_data(QComboBox* box, const QString& key, int fallback) {
    const int index = box->findData(key);
    box->setCurrentIndex(index >= 0 ? index : fallback);
}

}  // namespace

RequiredFieldsPage::RequiredFieldsPage(QWidget* parent)
    : WizardStep(parent), table_(list_table({"Field", "Required", "Type", "Primary source"}, "Fields")), name_(new QLineEdit), key_(new QLineEdit),
      value_type_(new QComboBox), required_(new QCheckBox), first_source_(new QComboBox), second_source_(new QComboBox),
      example_(new QLineEdit), guidance_(new QPlainTextEdit), confidence_(new QSpinBox),
      keep_original_(new QCheckBox("Keep original and cleaned values")) {
    QVBoxLayout* layout = step_layout(this, "Required Fields and Validation",
                                      "Choose what Ravlo must find in every Set and what counts as valid.");

    auto* boxes = new QHBoxLayout;
    QGroupBox* fields_box = list_box("Fields", table_, this,
                                     {{"Add", [this] { add_field(); }},
                                      {"Duplicate", [this] { duplicate_field(); }},
                                      {"Remove", [this] { remove_field(); }},
                                      {"Move Up", [this] { move_field(-1); }},
                                      {"Move Down", [this] { move_field(1); }}});

    auto* editor_box = new QGroupBox("Selected Field");
    auto* form = new QFormLayout(editor_box);
    for (const char* type : OFFERED_VALUE_TYPES) value_type_->addItem(QString::fromStdString(capitalize(type)), QString(type));
    guidance_->setMaximumHeight(90);
    confidence_->setRange(0, 100);
    confidence_->setSuffix("%");
    const std::pair<QWidget*, const char*> rows[] = {
        {name_, "Name"},
        {key_, "Internal key"},
        {value_type_, "Value type"},
        {required_, "Required in every Set"},
        {first_source_, "First source"},
        {second_source_, "Second source"},
        {example_, "Example"},
        {guidance_, "AI guidance"},
        {confidence_, "Minimum confidence"},
    };
    for (const auto& [widget, label] : rows) {
        widget->setAccessibleName(label);
        form->addRow(label, widget);
    }
    for (std::size_t index = 0; index < FLAGS.size(); ++index) {
        flags_[index] = new QCheckBox(FLAGS[index].second);
        form->addRow(flags_[index]);
    }
    form->addRow(keep_original_);
    auto* update = new QPushButton("Update Selected Field");
    set_look(update, "Primary");
    form->addRow(update);
    boxes->addWidget(fields_box, 3);
    boxes->addWidget(editor_box, 2);
    layout->addLayout(boxes, 1);
    auto* warning = new QLabel(
        "Missing, uncertain or conflicting required values send that Set to Attention. Ravlo never invents a "
        "replacement.");
    warning->setWordWrap(true);
    set_look(warning, "Warning");
    layout->addWidget(warning);

    connect(table_, &QTableWidget::currentCellChanged, this, [this](int row, int, int previous, int) {
        if (loading_) return;
        // The form must be stored before load_row() overwrites it: going from row 0 to row 2
        // writes the form to rule 0, then fills it from rule 2. A change of column alone also
        // arrives here and stores and reloads the same row.
        if (previous >= 0) store_row(editor_row_ >= 0 ? editor_row_ : previous);
        load_row(row);
    });
    connect(update, &QPushButton::clicked, this, &RequiredFieldsPage::update_selected);
}

// Rebuilds both boxes from document_types_, with the label shown and the key as data. Only the
// second box gets a None entry, whose empty data makes store_row() leave that source out.
void RequiredFieldsPage::fill_sources() {
    first_source_->clear();
    second_source_->clear();
    second_source_->addItem("None", QString());
    for (const DocumentTypeRule& type : document_types_) {
        first_source_->addItem(QString::fromStdString(type.label), QString::fromStdString(type.key));
        second_source_->addItem(QString::fromStdString(type.label), QString::fromStdString(type.key));
    }
}

void RequiredFieldsPage::load_step(const ProcessingProfileDraft& draft) { load(draft.fields, draft.document_types); }

void RequiredFieldsPage::load(const std::vector<FieldRule>& fields, const std::vector<DocumentTypeRule>& document_types) {
    loading_ = true;
    fields_ = fields;
    document_types_ = document_types;
    // The form still holds a field of the previous list. With -1 here, store_row() refuses to
    // write that text into the new rules.
    editor_row_ = -1;
    // The boxes have to be filled before select() loads a row, since load_row() looks up the
    // source keys in them.
    fill_sources();
    loading_ = false;
    repopulate();
    if (!fields_.empty()) select(0);
}

void RequiredFieldsPage::repopulate() {
    // Clearing the table changes its current cell. Without the guard that signal would store the
    // form by row number into a list whose rows may just have moved.
    loading_ = true;
    table_->setRowCount(0);
    for (const FieldRule& field : fields_) {
        const int row = table_->rowCount();
        table_->insertRow(row);
        QString source;
        if (!field.sources.empty()) {
            for (const DocumentTypeRule& type : document_types_) {
                // The column shows the first source only, and stays empty when the rule has none
                // or its document type is not in the list.
                if (type.key == field.sources.front().document_type_key) source = QString::fromStdString(type.label);
            }
        }
        table_->setItem(row, 0, new QTableWidgetItem(QString::fromStdString(field.label)));
        table_->setItem(row, 1, new QTableWidgetItem(field.required ? "Yes" : "No"));
        table_->setItem(row, 2, new QTableWidgetItem(QString::fromStdString(capitalize(field.value_type))));
        table_->setItem(row, 3, new QTableWidgetItem(source));
    }
    loading_ = false;
}

void RequiredFieldsPage::select(int row) {
    if (row < 0 || row >= table_->rowCount()) return;
    // The guard covers both selection calls because load_row() is called directly afterwards. That
    // also reloads the form when the row was already current and the table would send no signal.
    loading_ = true;
    table_->setCurrentCell(row, 0);
    table_->selectRow(row);
    loading_ = false;
    load_row(row);
}

// Takes the raw contents of the form, before any trimming or key normalising, so two snapshots
// differ as soon as one input differs.
RequiredFieldsPage::EditorState RequiredFieldsPage::editor_state() const {
    EditorState state;
    state.name = name_->text();
    state.key = key_->text();
    state.value_type = value_type_->currentData().toString();
    state.first = first_source_->currentData().toString();
    state.second = second_source_->currentData().toString();
    state.example = example_->text();
    state.guidance = guidance_->toPlainText();
    state.required = required_->isChecked();
    state.confidence = confidence_->value();
    for (std::size_t index = 0; index < flags_.size(); ++index) state.flags[index] = flags_[index]->isChecked();
    state.keep_original = keep_original_->isChecked();
    return state;
}

void RequiredFieldsPage::load_row(int row) {
    // The form belongs to no rule while it is being filled. A row outside the list leaves this at
    // -1, so what the form shows cannot be stored.
    editor_row_ = -1;
    if (row < 0 || row >= static_cast<int>(fields_.size())) return;
    loading_ = true;
    const FieldRule& field = fields_[static_cast<std::size_t>(row)];
    name_->setText(QString::fromStdString(field.label));
    key_->setText(QString::fromStdString(field.key));
    example_->setText(QString::fromStdString(field.example_value));
    guidance_->setPlainText(QString::fromStdString(field.guidance));
    choose_data(value_type_, QString::fromStdString(field.value_type), 0);
    required_->setChecked(field.required);
    // The box holds whole percents: 0.856 becomes 85.6 and shows as 86. store_row() keeps 0.856
    // while the form is unedited, but an edit to any input writes 0.86.
    confidence_->setValue(static_cast<int>(round_half_even(field.minimum_confidence * 100.0)));
    // A first source that is missing or not offered shows the first document type, or nothing when
    // there are no types.
    choose_data(first_source_,
                field.sources.empty() ? QString() : QString::fromStdString(field.sources[0].document_type_key),
                first_source_->count() > 0 ? 0 : -1);
    choose_data(second_source_,
                field.sources.size() < 2 ? QString() : QString::fromStdString(field.sources[1].document_type_key), 0);
    if (field.sources.size() < 2) second_source_->setCurrentIndex(0);
    for (std::size_t index = 0; index < FLAGS.size(); ++index) {
        const auto it = field.validations.find(FLAGS[index].first);
        flags_[index]->setChecked(it != field.validations.end() && truthy(it->second));
    }
    keep_original_->setChecked(field.retain_original_value);
    loading_ = false;
    editor_row_ = row;
    // Read back from the inputs rather than from the rule, so that rounding and fallbacks made
    // while loading do not look like edits.
    loaded_state_ = editor_state();
}

// Writes the form to the given rule. It returns false and changes nothing when the form does not
// hold that row, the name is blank, or the key is empty after normalising or already in use.
// Callers decide what a refusal means: update_selected() warns and values() throws.
bool RequiredFieldsPage::store_row(int row) {
    if (loading_ || row < 0 || row >= static_cast<int>(fields_.size()) || row != editor_row_) return false;
    const std::string name = name_->text().trimmed().toStdString();
    const std::string key = normalise_key(key_->text().toStdString());
    if (name.empty() || key.empty() || key_in_use(fields_, key, row)) return false;
    const FieldRule& previous = fields_[static_cast<std::size_t>(row)];
    const std::string first = first_source_->currentData().toString().toStdString();
    const std::string second = second_source_->currentData().toString().toStdString();
    std::vector<FieldSource> sources;
    if (!first.empty()) sources.push_back({first, 1});
    // The same type chosen twice counts once: a and a give {a, 1}, while a and b give {a, 1} and
    // {b, 2}.
    if (!second.empty() && second != first) sources.push_back({second, 2});
    if (editor_state() == loaded_state_) {
        // An editor left as it was loaded keeps the stored rule: the boxes show confidence and
        // flags only approximately, so writing them back would change the rules by a mere
        // visit. Only a first source the editor could not show (its type is gone) becomes
        // the type it shows.
        FieldRule kept = previous;
        const bool source_shown = !previous.sources.empty() &&
                                  first_source_->findData(QString::fromStdString(previous.sources[0].document_type_key)) >= 0;
        if (!source_shown && !first.empty()) kept.sources = sources;
        fields_[static_cast<std::size_t>(row)] = std::move(kept);
        return true;
    }
    FieldRule field;
    field.key = key;
    field.label = name;
    field.value_type = value_type_->currentData().toString().toStdString();
    field.required = required_->isChecked();
    field.example_value = example_->text().trimmed().toStdString();
    field.guidance = guidance_->toPlainText().trimmed().toStdString();
    field.minimum_confidence = confidence_->value() / 100.0;
    field.sources = std::move(sources);
    // Starting from the stored validations keeps entries that have no checkbox; the loop then
    // overwrites just the keys in FLAGS.
    field.validations = previous.validations;
    for (std::size_t index = 0; index < FLAGS.size(); ++index) field.validations[FLAGS[index].first] = flags_[index]->isChecked();
    field.retain_original_value = keep_original_->isChecked();
    field.sort_order = row + 1;
    fields_[static_cast<std::size_t>(row)] = std::move(field);
    // The form now counts as unedited, so storing it again keeps this rule instead of building it
    // anew.
    loaded_state_ = editor_state();
    return true;
}

void RequiredFieldsPage::update_selected() {
    const int row = table_->currentRow();
    if (row < 0) return;
    if (!store_row(row)) {
        interaction().warn(this, "Required Field", "Enter a unique name and internal key.");
        return;
    }
    after_change(row);
}

void RequiredFieldsPage::add_field() {
    // Pending edits are stored first, because after_change() loads the new field over them.
    store_row(table_->currentRow());
    const int number = new_field_number(rule_keys(fields_));
    FieldRule field;
    field.key = "field_" + std::to_string(number);
    field.label = "New Field " + std::to_string(number);
    field.value_type = "text";
    if (!document_types_.empty()) field.sources.push_back({document_types_.front().key, 1});
    // The size is read before push_back(), so a list of 3 fields gives the new one order 4, at row
    // 3.
    field.sort_order = static_cast<std::int64_t>(fields_.size()) + 1;
    fields_.push_back(std::move(field));
    after_change(static_cast<int>(fields_.size()) - 1);
}

void RequiredFieldsPage::duplicate_field() {
    const int row = table_->currentRow();
    // Storing first means the copy is taken from the edited rule, not from the one last loaded.
    store_row(row);
    after_change(duplicate_rule(fields_, row));
}

void RequiredFieldsPage::remove_field() {
    const int selected = remove_rule(fields_, table_->currentRow());
    if (selected >= 0) editor_row_ = -1;  // the editor's field is gone: nothing to store
    after_change(selected);
}

void RequiredFieldsPage::move_field(int offset) {
    const int row = table_->currentRow();
    // The store has to come before the move: the form belongs to a row number, and after the move
    // that number may mean another field.
    store_row(row);
    after_change(move_rule(fields_, row, offset));
}

void RequiredFieldsPage::after_change(int selected_row) {
    if (selected_row < 0) return;
    // The table is rebuilt first because select() checks the row against the table's row count and
    // would refuse a row just added.
    repopulate();
    select(selected_row);
}

std::vector<FieldRule> RequiredFieldsPage::values() {
    const int row = table_->currentRow();
    // Reading the values also stores the form, so edits count without a press of the update
    // button. With no current row, as in an empty list, there is nothing to store.
    if (row >= 0 && row < static_cast<int>(fields_.size()) && !store_row(row)) {
        throw InputError("Enter a unique field name and internal key.");
    }
    return renumbered(fields_);
}

void RequiredFieldsPage::gather_step(ProcessingProfileDraft& draft) {
    document_types_ = draft.document_types;
    // When values() throws, the assignment does not happen and the draft keeps its earlier fields.
    draft.fields = values();
}

}  // namespace ravlo::gui
