/*
 * Runs the eight step pages over one draft and saves the result to the host. Pages keep their
 * edits in their own widgets; draft_ catches up when select_step leaves certain pages and when
 * collect_all gathers them all. Two baselines sit beside it: loaded_type_ and loaded_root_ tell
 * whether step 1 asks for another template, and saved_draft_ tells whether edits are unsaved.
 * Steps that need a stored profile or version call back through services_, which leads to
 * save_draft. A declined template switch travels as WorkKept, so callers stop without a warning.
 */
#include "gui/profiles/profile_wizard.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "gui/common/interaction.h"
#include "gui/common/look.h"
#include "gui/common/page.h"
#include "gui/profiles/destination_rules_page.h"
#include "gui/profiles/document_structure_page.h"
#include "gui/profiles/extraction_testing_page.h"
#include "gui/profiles/example_zones_page.h"
#include "gui/profiles/folder_locations_page.h"
#include "gui/profiles/profile_type_page.h"
#include "gui/profiles/required_fields_page.h"
#include "gui/profiles/schedule_activation_page.h"
#include "gui/profiles/wizard_rules.h"
#include "host/client.h"
#include "support/errors.h"
#include "support/json_text.h"

namespace ravlo::gui {
namespace {

constexpr const char* WIZARD_TITLE = "Processing Profile";

// The person answered No to a template switch: the steps keep their work and the action that
// ran the switch stops without a further message.
class WorkKept : public InputError {
public:
    WorkKept() : InputError("The template was not changed; the steps keep what they hold.") {}
};

QString json_number_text(const Json& value) {
    if (value.is_number_integer()) return QString::number(value.get<std::int64_t>());
    if (value.is_string()) return QString::fromStdString(value.get<std::string>());
    return QString::fromStdString(value.dump());
}

// Indices are 0-based and fixed: the constructor casts index 0 to ProfileTypePage, and select_step
// addresses pages by number. Reordering the cases means changing both. Index 7 is reached through
// default.
WizardStep* make_step(int index, const WizardServices& services) {
    switch (index) {
    case 0:
        return new ProfileTypePage;
    case 1:
        return new FolderLocationsPage(services.client);
    case 2:
        return new DocumentStructurePage;
    case 3:
        return new RequiredFieldsPage;
    case 4:
        return new ExampleZonesPage(services.client, services.ensure_profile_for_samples);
    case 5:
        return new DestinationRulesPage(services.client, services.collect_all);
    case 6:
        return new ExtractionTestingPage(services.client, services.ensure_version_for_test, services.open_ai_settings);
    default:
        return new ScheduleActivationPage(services.client, services.ensure_version_for_activation, services.is_host);
    }
}

}  // namespace

ProcessingProfileWizard::ProcessingProfileWizard(HostClient& client, std::optional<ProcessingProfileDraft> draft,
                                                 std::optional<std::int64_t> profile_id, QWidget* parent,
                                                 bool is_host)
    : QDialog(parent), client_(client), is_host_(is_host), profile_id_(profile_id),
      services_{client, is_host, {}, {}, {}, {}, {}} {
    // The callbacks are filled in before the pages are made, because make_step hands them to the
    // page constructors.
    services_.ensure_profile_for_samples = [this] { return ensure_profile_for_samples(); };
    services_.collect_all = [this] { return collect_all(); };
    services_.ensure_version_for_test = [this] { return ensure_version(); };
    services_.ensure_version_for_activation = [this] { return ensure_version(); };
    services_.open_ai_settings = [this] { open_ai_settings(); };

    setWindowTitle("Ravlo - Processing Profile Wizard");
    resize(1180, 760);
    setMinimumSize(980, 650);

    auto* layout = new QVBoxLayout(this);
    auto* title_bar = new QLabel("RV   Ravlo - Processing Profile Wizard");
    set_look(title_bar, "TitleBar");
    layout->addWidget(title_bar);

    auto* body = new QHBoxLayout;
    step_list_ = new QListWidget;
    step_list_->setAccessibleName("Wizard steps");
    step_list_->setFixedWidth(210);
    for (std::size_t index = 0; index < STEP_NAMES.size(); ++index) {
        step_list_->addItem(QString("%1.  %2").arg(index + 1).arg(QString::fromUtf8(STEP_NAMES[index].data())));
    }
    stack_ = new QStackedWidget;
    for (int index = 0; index < 8; ++index) {
        steps_[static_cast<std::size_t>(index)] = make_step(index, services_);
        stack_->addWidget(steps_[static_cast<std::size_t>(index)]);
    }
    type_page_ = static_cast<ProfileTypePage*>(steps_[0]);
    body->addWidget(step_list_);
    body->addWidget(stack_, 1);
    layout->addLayout(body, 1);

    auto* footer_row = new QHBoxLayout;
    footer_ = new QLabel("Draft - no document files will be changed");
    close_ = new QPushButton("Close");
    back_ = new QPushButton("Back");
    save_ = new QPushButton("Save Draft");
    next_ = new QPushButton("Next");
    set_look(next_, "Primary");
    footer_row->addWidget(footer_, 1);
    footer_row->addWidget(close_);
    footer_row->addWidget(back_);
    footer_row->addWidget(save_);
    footer_row->addWidget(next_);
    layout->addLayout(footer_row);

    connect(close_, &QPushButton::clicked, this, &ProcessingProfileWizard::reject);
    // Both buttons just move the list's row and leave the work to select_step. The clamps keep the
    // row within 0 to 7: Back on row 0 stays at 0, Next on row 7 stays at 7.
    connect(back_, &QPushButton::clicked, this, [this] { step_list_->setCurrentRow(std::max(0, current_row_ - 1)); });
    connect(next_, &QPushButton::clicked, this, [this] { step_list_->setCurrentRow(std::min(7, current_row_ + 1)); });
    connect(save_, &QPushButton::clicked, this, [this] { save_draft(); });

    // Without a draft the wizard starts from the bundle template. That template also becomes
    // saved_draft_, so closing an untouched new wizard asks nothing as long as the pages give back
    // what they were loaded with.
    draft_ = draft ? std::move(*draft) : new_bundle_set_template(DEFAULT_NAS_ROOT);
    loaded_type_ = draft_.profile_type;
    loaded_root_ = archive_root_of(draft_);
    saved_draft_ = draft_;
    load_draft();
    step_list_->setCurrentRow(0);
    show_step(0);
    set_footer("Draft - no document files will be changed");
    // Connected last, so that setting the first row above does not run select_step while the
    // wizard is still being set up.
    connect(step_list_, &QListWidget::currentRowChanged, this, &ProcessingProfileWizard::select_step);
}

void ProcessingProfileWizard::load_draft() {
    for (WizardStep* page : steps_) page->load_step(draft_);
}

void ProcessingProfileWizard::set_footer(const QString& text) { footer_->setText(text); }

// Works on a copy and leaves draft_ alone. A page that throws InputError does not stop the loop:
// the later pages are still gathered, and gathered tells the caller that the result is incomplete.
// Other exceptions pass through.
ProcessingProfileDraft ProcessingProfileWizard::pages_draft(bool& gathered) {
    ProcessingProfileDraft draft = draft_;
    gathered = true;
    for (WizardStep* page : steps_) {
        try {
            page->gather_step(draft);
        } catch (const InputError&) {
            gathered = false;
        }
    }
    return draft;
}

// Compares step 1 with the type and root last applied and lets template_switch decide. Keep stores
// the new name and nothing else. Otherwise, after a Yes where one is needed, a fresh template
// replaces draft_ and the pages after step 1 are reloaded from it.
ProcessingProfileWizard::SwitchOutcome ProcessingProfileWizard::apply_type_page() {
    const std::string type = type_page_->selected_type().toStdString();
    const std::string root = type_page_->typed_root().toStdString();
    bool gathered = true;
    const ProcessingProfileDraft pages = pages_draft(gathered);
    const TemplateSwitch decision = template_switch(type, root, loaded_type_, loaded_root_, pages, gathered);
    if (decision == TemplateSwitch::keep) {
        draft_.name = type_page_->typed_name().trimmed().toStdString();
        return SwitchOutcome::applied;
    }
    if (decision == TemplateSwitch::ask &&
        !interaction().ask(this, WIZARD_TITLE,
                           "The chosen template or archive root replaces the folders, document types, fields, "
                           "examples, zones and rules on steps 2 to 8. Discard what they hold now?",
                           AnswerDefault::no, AskIcon::warning)) {
        // After a No, step 1 goes back to the applied type and root, so the next call does not
        // find the same difference and ask again. The typed name stays.
        type_page_->select_type(QString::fromStdString(loaded_type_));
        type_page_->set_root(QString::fromStdString(loaded_root_));
        return SwitchOutcome::declined;
    }
    ProcessingProfileDraft fresh = template_for_type(type, root);
    fresh.name = switched_name(type_page_->typed_name().toStdString(), fresh.name);
    type_page_->set_name(QString::fromStdString(fresh.name));
    // The baselines move with the draft; if they stayed behind, the next call would see a switch
    // again and could replace the work done since.
    loaded_type_ = type;
    loaded_root_ = root;
    draft_ = std::move(fresh);
    // Starts at 1 because step 1 already shows the chosen type and root, and its name field was
    // set above.
    for (std::size_t index = 1; index < steps_.size(); ++index) steps_[index]->load_step(draft_);
    return SwitchOutcome::applied;
}

// The template switch must come first, since it may reload the pages gathered next. Gathering and
// validation run on a copy, so when either throws, draft_ keeps its value from after the switch.
ProcessingProfileDraft ProcessingProfileWizard::collect_all() {
    if (apply_type_page() == SwitchOutcome::declined) throw WorkKept();
    ProcessingProfileDraft draft = draft_;
    for (WizardStep* page : steps_) page->gather_step(draft);
    // The notes are taken from draft_, whatever a page may have written to them.
    draft.notes = draft_.notes;
    draft.validate();
    draft_ = draft;
    return draft;
}

bool ProcessingProfileWizard::has_unsaved_changes() {
    // The root needs its own check because step 1's gather_step does not write it into the draft.
    // Type and root are compared with the applied template, the rest with the last saved draft.
    if (type_page_->selected_type().toStdString() != loaded_type_ ||
        type_page_->typed_root().toStdString() != loaded_root_) {
        return true;
    }
    bool gathered = true;
    const ProcessingProfileDraft pages = pages_draft(gathered);
    // A page that cannot give its values counts as changed, so closing asks rather than dropping a
    // half-typed entry.
    return !gathered || !(pages == saved_draft_);
}

// Validates on the host before storing. The first save creates the profile and keeps its id; later
// saves add versions to that id. saved_draft_ is updated after the ids are read from the reply, so
// a failed save still counts as unsaved.
bool ProcessingProfileWizard::save_draft() {
    try {
        const ProcessingProfileDraft draft = collect_all();
        client_.validate_processing_profile(draft);
        const Json reply = profile_id_ ? client_.save_processing_profile_version(*profile_id_, draft)
                                       : client_.create_processing_profile(draft);
        if (!profile_id_) profile_id_ = reply.at("profile_id").get<std::int64_t>();
        version_id_ = reply.at("version_id").get<std::int64_t>();
        saved_draft_ = draft;
        set_footer(QString::fromUtf8("Saved centrally — version %1 — no document files changed")
                       .arg(json_number_text(reply.value("version_number", Json()))));
        emit saved();
        return true;
    } catch (const WorkKept&) {
        return false;
    } catch (const std::exception& error) {
        interaction().warn(this, WIZARD_TITLE, QString::fromStdString(error.what()));
        return false;
    }
}

// An existing profile id is enough here, so unsaved edits are not stored; ensure_version, in
// contrast, saves on each call.
std::optional<std::int64_t> ProcessingProfileWizard::ensure_profile_for_samples() {
    if (profile_id_) return profile_id_;
    if (!save_draft()) return std::nullopt;
    set_footer("Central draft created - adding example PDFs");
    return profile_id_;
}

// Saves even when a version exists, so the id returned stands for what the pages hold now and not
// for an earlier save.
std::optional<std::int64_t> ProcessingProfileWizard::ensure_version() {
    if (!save_draft()) return std::nullopt;
    return version_id_;
}

void ProcessingProfileWizard::open_ai_settings() {
    QWidget* window = parentWidget();
    if (has_unsaved_changes() &&
        !interaction().ask(this, WIZARD_TITLE, "Close the wizard and discard the changes that are not saved centrally?",
                           AnswerDefault::no, AskIcon::warning)) {
        return;
    }
    QPointer<QWidget> target(window);
    // Calls the base class, because this class's reject would put the same question a second time.
    // The base still ends in the overridden done, so the steps are finished.
    QDialog::reject();
    // The page switch waits for the event loop, after this call has returned. The QPointer and the
    // timer's context object both cover a parent that is destroyed before then.
    if (target) QTimer::singleShot(0, target, [target] { select_page_from(target, "Settings"); });
}

void ProcessingProfileWizard::reject() {
    if (has_unsaved_changes() &&
        !interaction().ask(this, WIZARD_TITLE, "Close the wizard and discard the changes that are not saved centrally?",
                           AnswerDefault::no, AskIcon::warning)) {
        return;
    }
    QDialog::reject();
}

// Both ways of closing end here. The flag makes finish_step run once per page even if done is
// called again.
void ProcessingProfileWizard::done(int result) {
    if (!finished_) {
        finished_ = true;
        for (WizardStep* page : steps_) page->finish_step();
    }
    QDialog::done(result);
}

// The list has already moved when this runs, so a failure must move it back to previous;
// current_row_ changes in show_step alone. Going from 2 straight to 5, for example, stores page 2,
// reloads page 3, then enters page 5 with the fields and folders gathered.
void ProcessingProfileWizard::select_step(int row) {
    // A negative row means the list has no current item. reverting_ ignores the signal that the
    // handlers below cause by restoring the row.
    if (row < 0 || reverting_) return;
    const int previous = current_row_;
    try {
        if (previous == 0 && row > 0 && apply_type_page() == SwitchOutcome::declined) {
            throw WorkKept();
        }
        if (previous == 2 && row != 2) {
            // The fields page is loaded again because it builds on the document structure just
            // stored. Its own edits come back with it, since leaving page 3 stores them in draft_.
            steps_[2]->gather_step(draft_);
            steps_[3]->load_step(draft_);
        }
        if (previous == 3 && row != 3) {
            steps_[3]->gather_step(draft_);
            steps_[4]->fields_changed(draft_.fields);
        }
        if (row == 5 && previous != 5) {
            // Gathered into a copy, so draft_ is untouched by merely entering the page. The
            // folders must be fetched here because leaving page 1 does not store them.
            ProcessingProfileDraft current = draft_;
            steps_[3]->gather_step(current);
            steps_[1]->gather_step(current);
            steps_[5]->enter_step(current);
        }
        if (row == 6 && previous != 6) {
            ProcessingProfileDraft current = draft_;
            steps_[4]->gather_step(current);
            steps_[6]->enter_step(current);
        }
        // The last step needs a complete, valid draft: an error on one of the pages keeps the
        // person on the step they came from.
        if (row == 7 && previous != 7) steps_[7]->enter_step(collect_all());
    } catch (const WorkKept&) {
        // The person kept their work on step 1: stay there without a message.
        reverting_ = true;
        step_list_->setCurrentRow(previous);
        reverting_ = false;
        return;
    } catch (const std::exception& error) {
        interaction().warn(this, WIZARD_TITLE, QString::fromStdString(error.what()));
        reverting_ = true;
        step_list_->setCurrentRow(previous);
        reverting_ = false;
        return;
    }
    show_step(row);
}

// Row 7 hides Next and reads "Step 8 of 8". The footer text replaces an earlier save message.
void ProcessingProfileWizard::show_step(int row) {
    current_row_ = row;
    stack_->setCurrentIndex(row);
    back_->setEnabled(row >= 1);
    next_->setVisible(row < 7);
    next_->setEnabled(row < 7);
    set_footer(QString::fromUtf8("Step %1 of 8 — Draft only").arg(row + 1));
}

}  // namespace ravlo::gui
