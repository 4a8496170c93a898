/*
 * Shows the provider, model and key settings held by the host together with this month's usage,
 * and sends changes back. The last reply is kept in payload_, and show_payload fills the whole
 * page from it. Each edit goes through apply_selection_rule, which checks the choice on screen
 * against that reply and sets the status and buttons. A successful save, test or removal ends in
 * refresh, so the page shows what the host reports. The constructor requests nothing: the controls
 * stay disabled until refresh is called and a reply allows editing.
 */
#include "gui/settings/ai_settings_page.h"

#include <QComboBox>
#include <QFormLayout>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTableWidget>
#include <QVBoxLayout>

#include "gui/common/busy.h"
#include "gui/common/interaction.h"
#include "gui/common/look.h"
#include "gui/settings/ai_settings_rules.h"
#include "host/client.h"
#include "support/text.h"

namespace ravlo::gui {
namespace {

QString qtext(const std::string& text) { return QString::fromStdString(text); }

constexpr const char* PASSWORD_LABEL = "Enter the shared Ravlo password:";

// A Card frame with a caption over a large value; returns the value label.
QLabel* add_card(QHBoxLayout* row, const QString& caption) {
    auto* card = new QFrame;
    card->setObjectName("Card");
    auto* layout = new QVBoxLayout(card);
    auto* caption_label = new QLabel(caption);
    // The dash stands until the first reply brings figures.
    auto* value = new QLabel(QString::fromUtf8("—"));
    value->setStyleSheet("font-size: 18px; font-weight: bold; color: #0a246a;");
    layout->addWidget(caption_label);
    layout->addWidget(value);
    row->addWidget(card, 1);
    return value;
}

// The shared password, or nullopt when the prompt was cancelled or left empty.
std::optional<std::string> ask_password(QWidget* parent, const QString& title) {
    const std::optional<QString> password = interaction().password(parent, title, PASSWORD_LABEL);
    if (!password || password->isEmpty()) return std::nullopt;
    return password->toStdString();
}

}  // namespace

AISettingsPage::AISettingsPage(HostClient& client, QWidget* parent) : QWidget(parent), client_(client) {
    auto* layout = new QVBoxLayout(this);

    auto* heading = new QHBoxLayout;
    auto* titles = new QVBoxLayout;
    auto* title = new QLabel("AI Provider");
    title->setObjectName("PageTitle");
    auto* subtitle = new QLabel("AI provider access and usage");
    subtitle->setObjectName("Subtle");
    titles->addWidget(title);
    titles->addWidget(subtitle);
    heading->addLayout(titles);
    heading->addStretch(1);
    refresh_ = new QPushButton("Refresh");
    heading->addWidget(refresh_);
    layout->addLayout(heading);

    auto* top = new QHBoxLayout;
    auto* provider_group = new QGroupBox("AI Provider");
    auto* form = new QFormLayout(provider_group);
    provider_ = new QComboBox;
    provider_->setAccessibleName("Provider");
    model_ = new QComboBox;
    model_->setEditable(true);
    // Text typed here must not become a list entry, because chosen_model reads the list back as
    // the models on offer.
    model_->setInsertPolicy(QComboBox::NoInsert);
    model_->setAccessibleName("Model");
    key_ = new QLineEdit;
    key_->setEchoMode(QLineEdit::Password);
    key_->setPlaceholderText("Leave blank to keep the stored key");
    key_->setAccessibleName("New API key");
    status_ = new QLabel(QString::fromUtf8("Checking…"));
    status_->setWordWrap(true);
    form->addRow("Provider", provider_);
    form->addRow("Model", model_);
    form->addRow("New API key", key_);
    form->addRow("Status", status_);
    auto* buttons = new QHBoxLayout;
    save_ = new QPushButton("Save AI Settings");
    test_ = new QPushButton("Test Connection");
    remove_ = new QPushButton("Remove Stored Key");
    buttons->addWidget(save_);
    buttons->addWidget(test_);
    buttons->addWidget(remove_);
    buttons->addStretch(1);
    form->addRow(buttons);
    top->addWidget(provider_group, 2);

    auto* security = new QGroupBox("Security");
    auto* security_layout = new QVBoxLayout(security);
    auto* security_text = new QLabel(
        "The API key is stored in Windows Credential Manager on the Ravlo Host. It is never shown again, "
        "synchronized to clients, stored in the Ravlo database or written to audit records.");
    security_text->setWordWrap(true);
    host_notice_ = new QLabel("Only the Ravlo Host can save, remove or test provider credentials.");
    host_notice_->setObjectName("Warning");
    host_notice_->setWordWrap(true);
    security_layout->addWidget(security_text);
    security_layout->addWidget(host_notice_);
    security_layout->addStretch(1);
    top->addWidget(security, 1);
    layout->addLayout(top);

    auto* usage = new QGroupBox("This month's recorded Ravlo AI usage");
    auto* usage_layout = new QVBoxLayout(usage);
    auto* card_row = new QHBoxLayout;
    // show_usage fills these by index from usage_cards, so the captions have to keep the order of
    // its values.
    cards_[0] = add_card(card_row, "API calls");
    cards_[1] = add_card(card_row, "Input units");
    cards_[2] = add_card(card_row, "Output units");
    cards_[3] = add_card(card_row, "Estimated cost");
    usage_layout->addLayout(card_row);
    cost_notice_ = new QLabel(QString::fromUtf8("Estimated only — provider billing is authoritative."));
    cost_notice_->setObjectName("Subtle");
    cost_notice_->setWordWrap(true);
    usage_layout->addWidget(cost_notice_);
    usage_table_ = new QTableWidget(0, 7);
    // The headings have to keep the order of the cells usage_row returns. The column count of 7 is
    // repeated in the loop below and in show_usage.
    usage_table_->setHorizontalHeaderLabels(
        {"Time", "Provider", "Model", "Purpose", "Result", "Units", "Estimated cost"});
    usage_table_->setAccessibleName("Recent AI usage");
    usage_table_->verticalHeader()->setVisible(false);
    usage_table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    for (int column = 0; column < 7; ++column)
        usage_table_->horizontalHeader()->setSectionResizeMode(
            column, column == 3 ? QHeaderView::Stretch : QHeaderView::ResizeToContents);
    usage_layout->addWidget(usage_table_, 1);
    layout->addWidget(usage, 1);

    // Nothing is editable until a reply says this computer may edit.
    for (QWidget* control : {static_cast<QWidget*>(provider_), static_cast<QWidget*>(model_),
                             static_cast<QWidget*>(key_), static_cast<QWidget*>(save_), static_cast<QWidget*>(test_),
                             static_cast<QWidget*>(remove_)})
        control->setEnabled(false);

    // Connected after the controls are set up, so building the page does not run the handlers.
    connect(refresh_, &QPushButton::clicked, this, &AISettingsPage::refresh);
    connect(provider_, &QComboBox::currentIndexChanged, this, [this] { provider_changed(); });
    // Fires both for typing and for picking an entry with a different text, so one connection
    // covers the two ways to choose a model.
    connect(model_, &QComboBox::editTextChanged, this, [this] { apply_selection_rule(); });
    connect(key_, &QLineEdit::textChanged, this, [this] { apply_selection_rule(); });
    connect(save_, &QPushButton::clicked, this, &AISettingsPage::save_settings);
    connect(test_, &QPushButton::clicked, this, &AISettingsPage::test_connection);
    connect(remove_, &QPushButton::clicked, this, &AISettingsPage::remove_stored_key);
}

std::string AISettingsPage::chosen_provider() const {
    // The item data holds the provider's id, while the visible text is only its label. With
    // nothing selected this gives an empty string.
    return provider_->currentData().toString().toStdString();
}

std::string AISettingsPage::chosen_model() const {
    std::vector<ModelEntry> entries;
    for (int i = 0; i < model_->count(); ++i)
        entries.push_back({model_->itemText(i).toStdString(), model_->itemData(i).toString().toStdString()});
    // Index and text are both passed because they can disagree: typing over an entry leaves the
    // combo's index on that entry.
    return selected_model(entries, model_->currentIndex(), model_->currentText().toStdString());
}

void AISettingsPage::refresh() {
    // The first callback does the host call and touches no widget; the other two put the outcome
    // on the page. Its result travels in a std::any, so the type in any_cast has to be the one
    // ai_settings returns. After a failure only the status text changes and the earlier payload
    // stays in use.
    run_busy(
        this, QString::fromUtf8("Loading AI settings and usage…"),
        [client = &client_] { return std::any(client->ai_settings()); },
        [this](const std::any& reply) { show_payload(std::any_cast<const Json&>(reply)); },
        [this](std::exception_ptr error) { status_->setText(error_text(error)); });
}

void AISettingsPage::show_payload(const Json& payload) {
    // Stored before anything else, because the model list, the status and the selection rule all
    // read payload_. A reply that is not an object is treated as an empty one.
    payload_ = payload.is_object() ? payload : Json::object();
    const std::string provider = saved_provider(payload_).value_or("anthropic");
    {
        // Refilling the combo would otherwise fire provider_changed, which clears a key the person
        // has typed and fills the models while the provider list is still incomplete.
        const QSignalBlocker block(provider_);
        provider_->clear();
        const auto providers = payload_.find("providers");
        if (providers != payload_.end() && providers->is_object()) {
            for (const auto& item : providers->items())
                provider_->addItem(qtext(as_text(item.value())), qtext(item.key()));
        }
        const int index = provider_->findData(qtext(provider));
        // The wanted provider if it is listed, else the first entry, else -1 for an empty list.
        provider_->setCurrentIndex(index >= 0 ? index : (provider_->count() > 0 ? 0 : -1));
    }
    const std::optional<std::string> model = saved_model(payload_);
    const std::string empty;
    // The models follow the provider really selected in the combo, which may be the fallback.
    // Without a saved model an empty string is passed rather than null, so that the field comes up
    // blank instead of on the first entry.
    fill_models(chosen_provider(), model ? &*model : &empty);

    show_status();
    // Only editable is read from this result, so the choice arguments can stay empty.
    const bool editable = ai_choice_state(payload_, "", "", "").editable;
    for (QWidget* control : {static_cast<QWidget*>(provider_), static_cast<QWidget*>(model_),
                             static_cast<QWidget*>(key_), static_cast<QWidget*>(save_), static_cast<QWidget*>(test_),
                             static_cast<QWidget*>(remove_)})
        control->setEnabled(editable);
    host_notice_->setVisible(!editable);

    const auto usage = payload_.find("usage");
    show_usage(usage != payload_.end() ? *usage : Json::object());
    // Has to come after the loop above: that enables test_ with the other controls, and the rule
    // then decides whether testing is possible for the current choice. It also replaces the status
    // text if the choice is unsaved.
    apply_selection_rule();
}

void AISettingsPage::fill_models(const std::string& provider, const std::string* model_to_select) {
    // Keeps the rule from running on a half-filled list; both callers apply it themselves
    // afterwards.
    const QSignalBlocker block(model_);
    model_->clear();
    for (const ModelEntry& entry : model_entries(payload_, provider))
        model_->addItem(qtext(entry.label), qtext(entry.model));
    // Null keeps the first entry, which the combo selects by itself when items are added to an
    // empty list.
    if (model_to_select == nullptr) return;
    const int index = model_->findData(qtext(*model_to_select));
    if (index >= 0) {
        model_->setCurrentIndex(index);
    } else {
        // A saved model that is no longer offered is still shown. With entries A and B and a saved
        // X, the field reads X while the index stays on A, which is why chosen_model looks at the
        // text as well.
        model_->setEditText(qtext(*model_to_select));
    }
}

void AISettingsPage::provider_changed() {
    {
        // A key typed for the previous provider must not be sent along with the new one. The
        // signal is blocked because the rule would otherwise run with the old provider's models
        // still listed.
        const QSignalBlocker block(key_);
        key_->clear();
    }
    const std::string provider = chosen_provider();
    const std::optional<std::string> saved = saved_provider(payload_);
    const std::optional<std::string> model = saved_model(payload_);
    // Going back to the saved provider brings its saved model back. If P is saved with model M,
    // switching to Q selects Q's first model, and returning to P selects M rather than P's first.
    if (saved && *saved == provider && model) {
        fill_models(provider, &*model);
    } else {
        fill_models(provider, nullptr);
    }
    apply_selection_rule();
}

// Runs after each change of provider, model text or key, and works from payload_ and the fields
// alone without asking the host.
void AISettingsPage::apply_selection_rule() {
    const AiChoiceState state =
        ai_choice_state(payload_, chosen_provider(), chosen_model(), key_->text().toStdString());
    test_->setEnabled(state.test_enabled);
    set_next_step(save_, state.save_next_step);
    set_next_step(test_, state.test_next_step);
    if (!state.saved) {
        status_->setText(UNSAVED_CHOICE_TEXT);
    } else {
        show_status();  // back on the saved choice: the host's status again
    }
}

void AISettingsPage::show_status() {
    const StatusText status = ai_status_text(payload_);
    status_->setText(qtext(status.text));
    set_look(status_, qtext(status.look));
}

void AISettingsPage::show_usage(const Json& usage) {
    const std::vector<std::string> cards = usage_cards(usage);
    // Reads four values by index, so usage_cards has to return at least that many, also for empty
    // usage.
    for (int i = 0; i < 4; ++i) cards_[i]->setText(qtext(cards[static_cast<std::size_t>(i)]));
    // For usage that is not an object the end iterator stands for not found, which leaves the
    // notice blank.
    const auto notice = usage.is_object() ? usage.find("cost_notice") : usage.end();
    cost_notice_->setText(notice != usage.end() ? qtext(as_text(*notice)) : QString());
    // Clears the earlier rows first, so that a reply without a recent list leaves an empty table
    // and not old figures.
    usage_table_->setRowCount(0);
    const auto recent = usage.is_object() ? usage.find("recent") : usage.end();
    if (recent == usage.end() || !recent->is_array()) return;
    // The rows must exist before setItem can place cells in them.
    usage_table_->setRowCount(static_cast<int>(recent->size()));
    int row = 0;
    for (const Json& record : *recent) {
        const std::vector<std::string> cells = usage_row(record);
        // The table takes ownership of each new item. usage_row has to supply a cell for all seven
        // columns.
        for (int column = 0; column < 7; ++column)
            usage_table_->setItem(row, column, new QTableWidgetItem(qtext(cells[static_cast<std::size_t>(column)])));
        ++row;
    }
}

void AISettingsPage::save_settings() {
    const std::optional<std::string> password = ask_password(this, "Save AI Settings");
    if (!password) return;
    // The choice is copied here and captured by value, so the request does not depend on the
    // widgets once it has started.
    const std::string provider = chosen_provider();
    const std::string model = chosen_model();
    // A field holding nothing but blanks counts as empty, which the placeholder describes as
    // keeping the stored key.
    const std::string key = trim(key_->text().toStdString());
    run_busy(
        this, QString::fromUtf8("Saving AI settings…"),
        [client = &client_, provider, model, password = *password, key] {
            return std::any(client->save_ai_settings(provider, model, password, key));
        },
        [this](const std::any&) {
            // Cleared only after success; if saving fails, the typed key stays in the field for
            // another try.
            key_->clear();
            interaction().inform(this, "AI Settings Saved",
                                 "Provider settings were saved. The API key was not retained by this screen.");
            refresh();
        },
        [this](std::exception_ptr error) { interaction().warn(this, "AI Settings", error_text(error)); });
}

void AISettingsPage::test_connection() {
    run_busy(
        this, QString::fromUtf8("Testing AI connection…"),
        [client = &client_] { return std::any(client->test_ai_connection()); },
        [this](const std::any& reply) {
            const Json& result = std::any_cast<const Json&>(reply);
            const auto message = result.is_object() ? result.find("message") : result.end();
            interaction().inform(this, "AI Connection", message != result.end() ? qtext(as_text(*message)) : QString());
            // Brings in whatever the test changed in the host's status or usage. A failed call
            // shows the warning and leaves the page as it was.
            refresh();
        },
        [this](std::exception_ptr error) { interaction().warn(this, "AI Connection", error_text(error)); });
}

void AISettingsPage::remove_stored_key() {
    // The question comes before the password, and declining either one ends here with nothing
    // sent. The text names the provider chosen in the combo, the same one the call below passes
    // on.
    if (!interaction().ask(this, "Remove Stored API Key",
                           "Remove the " + provider_->currentText() + " credential from Windows Credential Manager?"))
        return;
    const std::optional<std::string> password = ask_password(this, "Remove Stored API Key");
    if (!password) return;
    // A short call on the GUI thread. The host deletes the key and leaves the saved
    // provider and model as they are.
    try {
        // The final true asks for removal. Without it, an empty key would look the same as a save
        // with the key field left blank.
        client_.save_ai_settings(chosen_provider(), chosen_model(), *password, "", true);
    } catch (const std::exception& error) {
        // This call does not go through run_busy, so its failure has to be caught here. Returning
        // early keeps the typed key and the page unchanged.
        interaction().warn(this, "AI Settings", QString::fromStdString(error.what()));
        return;
    }
    // Also drops a key that was typed but not saved, before the host's new state is loaded.
    key_->clear();
    refresh();
}

}  // namespace ravlo::gui
