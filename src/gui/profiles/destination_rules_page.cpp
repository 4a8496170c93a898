/*
 * Shows the destination step's widgets and keeps the preview in step with them. Edits in the
 * connected widgets lead to refresh_preview, which packs the widgets into DestinationInputs and
 * lets the widget-free rules work out the texts. The fields and folders from other steps are held
 * as copies and come in through set_context, which carries renamed labels into the templates and
 * rebuilds the example table and token buttons. Code that fills widgets blocks their signals and
 * refreshes once at the end, so no preview is computed from a half-filled page. Gathering takes
 * the new context first and reads the rules afterwards, and the host check runs only on request.
 */
#include "gui/profiles/destination_rules_page.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTableWidget>
#include <QVBoxLayout>

#include "gui/common/interaction.h"
#include "gui/common/look.h"
#include "gui/profiles/step_widgets.h"
#include "host/client.h"
#include "support/errors.h"

namespace ravlo::gui {
namespace {

constexpr const char* PREVIEW_TITLE = "Destination Preview";

// Both directions use UTF-8, so customer names and folders with accents survive the trip between
// widget and rules.
QString q(const std::string& text) { return QString::fromStdString(text); }
std::string s(const QString& text) { return text.toStdString(); }

// The stored value travels as the entry's item data, so the shown text can be reworded without
// touching what goes into the rules.
template <std::size_t N>
void fill_choice(QComboBox* box, const std::pair<const char*, const char*> (&entries)[N]) {
    for (const auto& [text, value] : entries) box->addItem(text, QString(value));
}

// A value that is not among the entries selects the first one: findData gives -1, which becomes
// index 0. The next gathering then stores that first entry's value, so the order of the choice
// tables also decides the fallback.
void choose_value(QComboBox* box, const std::string& value) {
    const int index = box->findData(q(value));
    box->setCurrentIndex(index < 0 ? 0 : index);
}

// The text can be selected with the mouse so that a long path can be copied out of the preview.
QLabel* wrapped_label(const QString& text = {}) {
    auto* label = new QLabel(text);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

}  // namespace

// The widgets are created without a parent and get one when the layouts take them over, so a
// widget added here must also be placed in a layout. The page starts without fields or templates;
// load fills it. The client is held by reference and must outlive the page.
DestinationRulesPage::DestinationRulesPage(HostClient& client, std::function<ProcessingProfileDraft()> collect_all,
                                           QWidget* parent)
    : WizardStep(parent), client_(client), collect_all_(std::move(collect_all)), folder_(new QLineEdit),
      filename_(new QLineEdit), supplementary_(new QLineEdit), archive_root_(new QLabel), token_row_(new QHBoxLayout),
      match_(new QCheckBox("Match existing customer folders and aliases")), aliases_(new QPlainTextEdit),
      new_customer_(new QComboBox), collision_(new QComboBox),
      clean_(new QCheckBox("Remove invalid Windows filename characters")),
      retain_(new QCheckBox("Retain original extracted values in the audit record")),
      examples_(new QTableWidget(0, 2)), destination_(wrapped_label()), supplementary_destination_(wrapped_label()),
      customer_result_(new QLabel), status_(new QLabel),
      host_button_(new QPushButton("Check Customer and Collision on Host")) {
    QVBoxLayout* layout =
        step_layout(this, "Filename and Destination Rules",
                    "Build the final archive path and supplementary folder. The examples below are previews only.");

    auto* templates = new QGroupBox("Folder and filename templates");
    auto* template_form = new QFormLayout(templates);
    archive_root_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    template_form->addRow("Archive root", archive_root_);
    template_form->addRow("Folder layout", folder_);
    template_form->addRow("PDF filename", filename_);
    template_form->addRow("Supplementary folder", supplementary_);
    folder_->setAccessibleName("Folder layout");
    filename_->setAccessibleName("PDF filename");
    supplementary_->setAccessibleName("Supplementary folder");
    // textChanged also fires for text set by code, which is why load and set_context block it. The
    // cursor signal remembers which template was edited last, so a token button knows where to
    // insert. The field is captured by value because the loop variable is gone when the signal
    // fires.
    for (QLineEdit* field : {folder_, filename_, supplementary_}) {
        connect(field, &QLineEdit::textChanged, this, [this] { refresh_preview(); });
        connect(field, &QLineEdit::cursorPositionChanged, this, [this, field] { active_ = field; });
    }
    layout->addWidget(templates);

    token_row_->addWidget(new QLabel("Insert field"));
    // The row starts as label, then stretch. rebuild_token_buttons inserts from position 1, so the
    // buttons land between the two and stay on the left.
    token_row_->addStretch(1);
    layout->addLayout(token_row_);

    auto* boxes = new QHBoxLayout;
    auto* customer_box = new QGroupBox("Customer and safety rules");
    auto* customer_layout = new QVBoxLayout(customer_box);
    customer_layout->addWidget(match_);
    auto* alias_label = new QLabel("Customer aliases (one per line: alias = folder name)");
    alias_label->setWordWrap(true);
    customer_layout->addWidget(alias_label);
    aliases_->setFixedHeight(82);
    aliases_->setAccessibleName("Customer aliases");
    customer_layout->addWidget(aliases_);
    auto* choices = new QFormLayout;
    fill_choice(new_customer_, NEW_CUSTOMER_CHOICES);
    fill_choice(collision_, COLLISION_CHOICES);
    choices->addRow("New customer", new_customer_);
    choices->addRow("Existing destination", collision_);
    customer_layout->addLayout(choices);
    auto* unclear = new QLabel("Similar or unclear customer matches always go to Attention.");
    unclear->setWordWrap(true);
    customer_layout->addWidget(unclear);
    customer_layout->addWidget(clean_);
    customer_layout->addWidget(retain_);
    customer_layout->addStretch(1);
    // The retain box has no connection here, so toggling it does not recompute the preview; its
    // state is read when the inputs are next collected.
    connect(match_, &QCheckBox::toggled, this, [this] { refresh_preview(); });
    connect(aliases_, &QPlainTextEdit::textChanged, this, [this] { refresh_preview(); });
    connect(new_customer_, &QComboBox::currentIndexChanged, this, [this] { refresh_preview(); });
    connect(collision_, &QComboBox::currentIndexChanged, this, [this] { refresh_preview(); });
    connect(clean_, &QCheckBox::toggled, this, [this] { refresh_preview(); });

    auto* example_box = new QGroupBox("Example extracted values");
    auto* example_layout = new QVBoxLayout(example_box);
    examples_->setAccessibleName("Example extracted values");
    examples_->setHorizontalHeaderLabels({"Field", "Example value"});
    examples_->verticalHeader()->setVisible(false);
    examples_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    examples_->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    example_layout->addWidget(examples_);
    // itemChanged reports cells set by code as well as by typing, so set_context has to block it
    // while it fills the table.
    connect(examples_, &QTableWidget::itemChanged, this, [this] { refresh_preview(); });

    auto* preview_box = new QGroupBox("Live destination preview");
    auto* preview_layout = new QVBoxLayout(preview_box);
    preview_layout->addWidget(new QLabel("Final PDF"));
    preview_layout->addWidget(destination_);
    preview_layout->addWidget(new QLabel("Supplementary documents"));
    preview_layout->addWidget(supplementary_destination_);
    customer_result_->setWordWrap(true);
    status_->setWordWrap(true);
    preview_layout->addWidget(customer_result_);
    preview_layout->addWidget(status_);
    preview_layout->addWidget(host_button_);
    auto* only = new QLabel("Preview only - no folders or files will be created, moved or overwritten.");
    only->setWordWrap(true);
    set_look(only, "Good");
    preview_layout->addWidget(only);
    preview_layout->addStretch(1);
    connect(host_button_, &QPushButton::clicked, this, [this] { check_host(); });

    boxes->addWidget(customer_box, 1);
    boxes->addWidget(example_box, 1);
    boxes->addWidget(preview_box, 1);
    layout->addLayout(boxes, 1);
}

void DestinationRulesPage::load_step(const ProcessingProfileDraft& draft) {
    load(draft.output_rules, draft.fields, draft.folders);
}

// Without the context first, a label renamed in another step would still be checked against the
// old field list, and the old token would go into the draft. If values() throws,
// draft.output_rules keeps what it had.
void DestinationRulesPage::gather_step(ProcessingProfileDraft& draft) {
    set_context(draft.fields, draft.folders);
    draft.output_rules = values();
}

// Only the context is renewed. Templates and choices are not read from the draft again, so what
// was typed here stays, apart from tokens that follow a renamed label.
void DestinationRulesPage::enter_step(const ProcessingProfileDraft& current) {
    set_context(current.fields, current.folders);
}

// Fills the rule widgets first and takes the context second, so the preview is computed once both
// belong to the same profile.
void DestinationRulesPage::load(const OutputRules& rules, const std::vector<FieldRule>& fields,
                                const std::vector<FolderLocation>& folders) {
    {
        // The inner block ends the blocking before set_context runs. The retain box is not in the
        // list because nothing listens to it.
        const QSignalBlocker blocks[] = {QSignalBlocker(folder_),  QSignalBlocker(filename_),
                                         QSignalBlocker(supplementary_), QSignalBlocker(match_),
                                         QSignalBlocker(aliases_), QSignalBlocker(new_customer_),
                                         QSignalBlocker(collision_), QSignalBlocker(clean_)};
        folder_->setText(q(rules.folder_pattern));
        filename_->setText(q(rules.filename_pattern));
        supplementary_->setText(q(rules.supplementary_folder_pattern));
        match_->setChecked(rules.match_existing_customer);
        clean_->setChecked(rules.remove_invalid_windows_characters);
        retain_->setChecked(rules.retain_original_values);
        aliases_->setPlainText(q(alias_text(rules.customer_aliases)));
        choose_value(new_customer_, rules.new_customer_action);
        choose_value(collision_, rules.collision_action);
    }
    set_context(fields, folders);
    // After a load the token buttons write into the folder layout until the cursor moves in
    // another template.
    active_ = folder_;
    refresh_preview();
}

// Replaces the fields and folders while keeping what the person typed. The old fields_ and the old
// table are needed to work out renames and earlier examples, so both are read before either is
// overwritten. For example, when the field with key "customer" changes its label from "Customer"
// to "Client", "{Customer}/{Year}" becomes "{Client}/{Year}" and the example typed for "Customer"
// moves to the "Client" row.
void DestinationRulesPage::set_context(const std::vector<FieldRule>& fields, const std::vector<FolderLocation>& folders) {
    // Must come before the rows are removed below, or typed example values would be lost.
    const TextMap earlier = example_values();
    const auto renames = renamed_labels(fields_, fields);
    if (!renames.empty()) {
        // An unblocked setText would compute a preview with new tokens against old example labels.
        // It would also report a cursor move and so change the field that token buttons write to.
        const QSignalBlocker blocks[] = {QSignalBlocker(folder_), QSignalBlocker(filename_),
                                         QSignalBlocker(supplementary_)};
        for (QLineEdit* field : {folder_, filename_, supplementary_}) {
            field->setText(q(follow_labels(s(field->text()), renames)));
        }
    }
    // Matched by key, since the key is what identifies a field across a label change. This has to
    // be filled before fields_ is replaced.
    std::map<std::string, std::string> old_labels;
    for (const FieldRule& field : fields_) old_labels[field.key] = field.label;
    fields_ = fields;
    folders_ = folders;
    const std::string archive = archive_folder_of(folders_);
    archive_root_->setText(archive.empty() ? QString(NO_ARCHIVE_FOLDER) : q(archive));

    {
        const QSignalBlocker block(examples_);
        examples_->setRowCount(0);
        for (const FieldRule& field : fields_) {
            const int row = examples_->rowCount();
            examples_->insertRow(row);
            auto* label = new QTableWidgetItem(q(field.label));
            // example_values uses this cell as the name of the value, so it must not be editable.
            label->setFlags(label->flags() & ~Qt::ItemIsEditable);
            examples_->setItem(row, 0, label);
            const auto old = old_labels.find(field.key);
            // A field that was not there before has no old label, and the empty string stands for
            // that.
            const std::string old_label = old == old_labels.end() ? std::string() : old->second;
            examples_->setItem(row, 1, new QTableWidgetItem(q(example_value_for(field, old_label, earlier))));
        }
    }
    rebuild_token_buttons();
    refresh_preview();
}

// Deletes the buttons directly, so this must not be reached from a token button's own click.
// insert_token keeps to that: its text change only refreshes the preview.
void DestinationRulesPage::rebuild_token_buttons() {
    // Deleted at once: a button made and replaced before the layout ever placed it would
    // otherwise stay visible at its default size until the event loop deletes it.
    for (QPushButton* button : token_buttons_) {
        token_row_->removeWidget(button);
        delete button;
    }
    // The pointers are dangling after the deletes and must go before new ones are added.
    token_buttons_.clear();
    int position = 1;  // after the "Insert field" label
    for (const std::string& label : token_button_labels(fields_)) {
        auto* button = new QPushButton(q(label));
        // A button that took the focus would end the selection of the field being edited.
        button->setFocusPolicy(Qt::NoFocus);
        // The lambda holds its own copy of the text, as the label list is gone by the time of a
        // click.
        connect(button, &QPushButton::clicked, this, [this, text = q(label)] { insert_token(text); });
        token_row_->insertWidget(position++, button);
        token_buttons_.push_back(button);
    }
}

// Writes at the cursor and replaces any selected text, so "Year" goes in as "{Year}". The file
// name template is the target as long as no field has become active. The change itself triggers
// the preview.
void DestinationRulesPage::insert_token(const QString& label) {
    QLineEdit* field = active_ != nullptr ? active_ : filename_;
    field->insert("{" + label + "}");
    field->setFocus();
}

TextMap DestinationRulesPage::example_values() const {
    std::vector<std::pair<std::string, std::string>> rows;
    for (int row = 0; row < examples_->rowCount(); ++row) {
        const QTableWidgetItem* label = examples_->item(row, 0);
        const QTableWidgetItem* value = examples_->item(row, 1);
        // A row that was inserted but not yet filled has no items; it is skipped, while a missing
        // value cell counts as empty text.
        if (label == nullptr) continue;
        rows.emplace_back(s(label->text()), value == nullptr ? std::string() : s(value->text()));
    }
    // The qualifier is needed: inside the class the plain name would find this method instead of
    // the free function.
    return gui::example_values(rows);
}

// Takes the widget contents as they are. Trimming and reading the aliases happen in
// gather_output_rules, so this cannot fail on half-typed text.
DestinationInputs DestinationRulesPage::inputs() const {
    DestinationInputs inputs;
    inputs.folder_pattern = s(folder_->text());
    inputs.filename_pattern = s(filename_->text());
    inputs.supplementary_pattern = s(supplementary_->text());
    inputs.match_existing_customer = match_->isChecked();
    inputs.alias_text = s(aliases_->toPlainText());
    inputs.new_customer_action = s(new_customer_->currentData().toString());
    inputs.collision_action = s(collision_->currentData().toString());
    inputs.remove_invalid_windows_characters = clean_->isChecked();
    inputs.retain_original_values = retain_->isChecked();
    return inputs;
}

// Checks in a fixed order, and the first failure is the message shown: alias lines, then unknown
// tokens, then the naming of the example destination. It relies on fields_ being current, so
// gather_step calls set_context before it.
OutputRules DestinationRulesPage::values() {
    const DestinationInputs current = inputs();
    OutputRules rules = gather_output_rules(current);
    std::vector<std::string> labels;
    for (const FieldRule& field : fields_) labels.push_back(field.label);
    check_template_tokens(rules, labels);
    // The preview reports failures as a status instead of throwing, so a result that is not ok is
    // turned into an InputError here.
    const DestinationPreview preview = local_destination_preview(current, archive_folder_of(folders_), example_values());
    if (!preview.ok) throw InputError(preview.status);
    return rules;
}

// Used for local results, host results and putting back earlier texts. It does not look at the ok
// flag; the look alone decides how the status appears.
void DestinationRulesPage::show_preview(const DestinationPreview& preview) {
    destination_->setText(q(preview.destination));
    supplementary_destination_->setText(q(preview.supplementary_destination));
    customer_result_->setText(q(preview.customer_result));
    status_->setText(q(preview.status));
    set_look(status_, q(preview.status_look));
}

// Computes everything again from the widgets. An unfinished alias line such as "North" without "="
// ends up as status text, so typing never raises an error from here.
void DestinationRulesPage::refresh_preview() {
    show_preview(local_destination_preview(inputs(), archive_folder_of(folders_), example_values()));
}

// Replaces the local preview with the host's answer until the next change on the page recomputes
// it locally. A failure while gathering the draft and a failure of the host call are handled
// alike: a warning, with the old texts put back.
void DestinationRulesPage::check_host() {
    // Gathering the draft refreshes the local preview; a failed check leaves the lines as the
    // person saw them.
    const DestinationPreview shown{true, s(destination_->text()), s(supplementary_destination_->text()),
                                   s(customer_result_->text()), s(status_->text()), s(status_->objectName())};
    try {
        const ProcessingProfileDraft draft = collect_all_();
        Json values = Json::object();
        // Read after the draft is gathered, so the names match the labels that gathering may just
        // have renewed.
        for (const auto& [label, value] : example_values()) values[label] = value;
        show_preview(host_destination_preview(client_.preview_processing_profile_output(draft, values)));
    } catch (const std::exception& error) {
        show_preview(shown);
        interaction().warn(this, PREVIEW_TITLE, QString::fromStdString(error.what()));
    }
}

}  // namespace ravlo::gui
