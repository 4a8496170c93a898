/*
 * Edits the processing schedule and takes a profile version live on the host. load() and values()
 * carry the schedule between the draft and the inputs, while the task buttons query, create or
 * pause the scheduled task through run_busy(), whose callbacks bring the page up to date.
 * Activation runs in a fixed order: obtain a version, run the readiness checks, confirm, ask for
 * the password, lock the version if needed, switch it live and then pause the task if that was
 * chosen. task_found_ and task_live_ hold the last known state of the task and decide which
 * actions are offered.
 */
#include "gui/profiles/schedule_activation_page.h"

#include <any>

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTableWidget>
#include <QTime>
#include <QTimeEdit>
#include <QVBoxLayout>

#include "gui/common/busy.h"
#include "gui/common/interaction.h"
#include "gui/common/look.h"
#include "gui/profiles/step_widgets.h"
#include "gui/shell/setup_rules.h"
#include "host/client.h"
#include "support/platform/system_info.h"
#include "support/text.h"

namespace ravlo::gui {
namespace {

constexpr const char* TASK_TITLE = "Scheduled Task";
constexpr const char* READINESS_TITLE = "Shadow Mode Readiness";
constexpr const char* ACTIVATE_TITLE = "Activate Ravlo";

QString q(const std::string& text) { return QString::fromStdString(text); }

// What the activation's worker reports: whether it paused the task.
struct ActivationOutcome {
    // Set only after the worker has disabled the task, so the closing message reports what was
    // done and not what the checkbox shows by then.
    bool paused = false;
};

std::string trim_backslashes(std::string text) {
    while (!text.empty() && text.front() == '\\') text.erase(text.begin());
    while (!text.empty() && text.back() == '\\') text.pop_back();
    return text;
}

}  // namespace

// The page keeps a reference to the client and the workers take its address, so the client must
// outlive the page and any call still running. ensure_version may be an empty function; it is
// tested before each use.
ScheduleActivationPage::ScheduleActivationPage(HostClient& client,
                                               std::function<std::optional<std::int64_t>()> ensure_version,
                                               bool is_host, QWidget* parent)
    : WizardStep(parent), client_(client), ensure_version_(std::move(ensure_version)), is_host_(is_host),
      start_(new QTimeEdit), retry_delay_(new QSpinBox), retries_(new QSpinBox), task_host_(new QLineEdit),
      task_summary_(new QLabel("Task not checked")), create_(new QPushButton("Create / Update Scheduled Task")),
      status_(new QPushButton(is_host ? "Check Task Status" : "View Host Task Status")),
      pause_(new QCheckBox("Pause scheduled task")), mode_(new QLabel(MODE_DRAFT)),
      readiness_(new QTableWidget(0, 3)), activation_(new QLabel(ACTIVATION_START)),
      check_(new QPushButton("Check Readiness")), activate_(new QPushButton("Activate Ravlo")) {
    auto* layout = new QVBoxLayout(this);
    auto* heading = new QLabel("Schedule, Review and Activation");
    set_look(heading, "PageTitle");
    layout->addWidget(heading);

    auto* upper = new QHBoxLayout;
    auto* summary_box = new QGroupBox("Profile summary");
    auto* summary_form = new QFormLayout(summary_box);
    const char* summary_rows[] = {"Profile", "Rules", "Examples", "Output"};
    // Rows are matched by index with the texts that load() builds, so the two lists must keep the
    // same order.
    for (std::size_t index = 0; index < summary_.size(); ++index) {
        summary_[index] = new QLabel("-");
        summary_[index]->setWordWrap(true);
        summary_form->addRow(summary_rows[index], summary_[index]);
    }
    auto* schedule_box = new QGroupBox("Processing schedule");
    auto* schedule_layout = new QVBoxLayout(schedule_box);
    auto* day_row = new QHBoxLayout;
    // The position of a day is its identity: load() and values() exchange the boxes with
    // ScheduleInputs::days by index, in the order of DAY_LABELS.
    for (std::size_t index = 0; index < days_.size(); ++index) {
        days_[index] = new QCheckBox(DAY_LABELS[index]);
        day_row->addWidget(days_[index]);
    }
    day_row->addStretch(1);
    schedule_layout->addLayout(day_row);
    auto* schedule_form = new QFormLayout;
    start_->setDisplayFormat("HH:mm");
    start_->setAccessibleName("Start");
    // A spin box clamps the value it is given. A stored delay outside these limits is shown as the
    // nearest limit, and values() then returns that limit.
    retry_delay_->setRange(static_cast<int>(MIN_RETRY_DELAY), static_cast<int>(MAX_RETRY_DELAY));
    retry_delay_->setSuffix(" seconds");
    retry_delay_->setAccessibleName("Retry delay");
    retries_->setRange(0, static_cast<int>(MAX_RETRIES));
    retries_->setAccessibleName("Maximum retries");
    task_host_->setReadOnly(true);
    task_host_->setPlaceholderText("This Ravlo Host");
    task_host_->setAccessibleName("Task host");
    schedule_form->addRow("Start", start_);
    schedule_form->addRow("Retry delay", retry_delay_);
    schedule_form->addRow("Maximum retries", retries_);
    schedule_form->addRow("Task host", task_host_);
    schedule_layout->addLayout(schedule_form);
    upper->addWidget(summary_box, 1);
    upper->addWidget(schedule_box, 2);
    layout->addLayout(upper);

    auto* middle = new QHBoxLayout;
    auto* task_box = new QGroupBox("Scheduled Windows task");
    auto* task_layout = new QVBoxLayout(task_box);
    task_summary_->setWordWrap(true);
    task_layout->addWidget(task_summary_);
    auto* task_row = new QHBoxLayout;
    task_row->addWidget(create_);
    task_row->addWidget(status_);
    task_row->addWidget(pause_);
    task_row->addStretch(1);
    task_layout->addLayout(task_row);
    auto* protects = new QLabel("Ravlo automatically prevents overlapping runs and protects original Bundles.");
    protects->setWordWrap(true);
    set_look(protects, "Subtle");
    task_layout->addWidget(protects);
    auto* mode_box = new QGroupBox("Operating mode");
    auto* mode_layout = new QVBoxLayout(mode_box);
    auto* mode_form = new QFormLayout;
    mode_->setWordWrap(true);
    mode_form->addRow("Status", mode_);
    mode_layout->addLayout(mode_form);
    auto* when = new QLabel("Activate Ravlo when the profile, AI test and processing schedule are ready.");
    when->setWordWrap(true);
    mode_layout->addWidget(when);
    mode_layout->addStretch(1);
    middle->addWidget(task_box, 2);
    middle->addWidget(mode_box, 1);
    layout->addLayout(middle);

    readiness_->setAccessibleName("Readiness checks");
    readiness_->setHorizontalHeaderLabels({"Readiness check", "Status", "Detail"});
    readiness_->verticalHeader()->setVisible(false);
    readiness_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    readiness_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    readiness_->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    readiness_->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Stretch);
    readiness_->setMaximumHeight(205);
    layout->addWidget(readiness_, 1);

    auto* bottom = new QHBoxLayout;
    activation_->setWordWrap(true);
    bottom->addWidget(activation_, 1);
    bottom->addWidget(check_);
    set_look(activate_, "Primary");
    bottom->addWidget(activate_);
    layout->addLayout(bottom);

    // Away from the host the page can still show the task's status and run the readiness checks;
    // creating and pausing the task are hidden.
    if (!is_host_) {
        create_->hide();
        pause_->hide();
        activate_->setEnabled(false);
        activate_->setToolTip("Activation is managed on the Ravlo Host computer");
    }
    connect(status_, &QPushButton::clicked, this, [this] { refresh_task(); });
    connect(create_, &QPushButton::clicked, this, [this] { create_task(); });
    // clicked is sent for a user's click but not for setChecked(), so showing the host's state in
    // show_task() does not send a pause request back.
    connect(pause_, &QCheckBox::clicked, this, [this](bool checked) { set_task_paused(checked); });
    connect(check_, &QPushButton::clicked, this, [this] { check_readiness(); });
    connect(activate_, &QPushButton::clicked, this, [this] { activate_ravlo(); });
}

void ScheduleActivationPage::load(const ProcessingProfileDraft& draft) {
    const std::string name = computer_name();
    // A computer name of "localhost" does not tell one computer from another, so it is passed on
    // as no name at all.
    const ScheduleInputs inputs =
        schedule_inputs(draft.schedule, is_host_, name == "localhost" ? std::nullopt : std::optional(name));
    for (std::size_t index = 0; index < days_.size(); ++index) days_[index]->setChecked(inputs.days[index]);
    start_->setTime(QTime::fromString(q(inputs.start_time), "HH:mm"));
    retry_delay_->setValue(static_cast<int>(inputs.retry_delay_seconds));
    retries_->setValue(static_cast<int>(inputs.maximum_retries));
    task_host_->setText(q(inputs.task_host));
    // These three have no input of their own. They are kept so that values() can hand them back to
    // schedule_values() with the visible ones.
    filled_task_host_ = inputs.filled_task_host;
    task_strategy_ = inputs.task_strategy;
    task_name_ = inputs.task_name;
    // Either sign is enough: a draft whose mode is live, or a task already seen to be live even
    // though the draft says otherwise.
    mode_->setText(draft.schedule.mode == "live" || task_live_ ? MODE_LIVE : MODE_DRAFT);
    const ProfileSummaryRows rows = profile_summary_rows(draft);
    const std::string texts[] = {rows.profile, rows.rules, rows.examples, rows.output};
    for (std::size_t index = 0; index < summary_.size(); ++index) summary_[index]->setText(q(texts[index]));
    // Once the task is known to be live, loading a draft must not replace its summary with the
    // text for an unchecked task.
    if (!task_live_) task_summary_->setText(q(task_summary_before_check(is_host_)));
}

// Reads the inputs as they stand and leaves the final rules to schedule_values(). The start time
// travels as text with two-digit hours and minutes, so five past seven is "07:05".
ScheduleRules ScheduleActivationPage::values() const {
    ScheduleInputs inputs;
    for (std::size_t index = 0; index < days_.size(); ++index) inputs.days[index] = days_[index]->isChecked();
    inputs.start_time = start_->time().toString("HH:mm").toStdString();
    inputs.retry_delay_seconds = retry_delay_->value();
    inputs.maximum_retries = retries_->value();
    inputs.task_host = task_host_->text().toStdString();
    inputs.filled_task_host = filled_task_host_;
    inputs.task_strategy = task_strategy_;
    inputs.task_name = task_name_;
    return schedule_values(inputs);
}

void ScheduleActivationPage::update_task_controls() {
    // While Ravlo is live, preparing the task again would register it disabled and stop
    // production without a word; the Settings page's task tab refuses it then too.
    create_->setEnabled(is_host_ && !task_live_);
}

void ScheduleActivationPage::show_task(const ScheduledTaskView& view) {
    task_found_ = view.found;
    task_live_ = view.live;
    // A view without a paused value leaves both the checkbox and the remembered choice alone.
    // Otherwise the two are set together, so a later activation follows what the box shows.
    if (view.paused) {
        pause_after_activation_->store(*view.paused);
        const QSignalBlocker block(pause_);
        pause_->setChecked(*view.paused);
    }
    task_summary_->setText(q(view.summary));
    pause_->setEnabled(is_host_);
    if (task_live_) show_live();
    // Comes after task_live_ is set, because the create button is enabled from that flag.
    update_task_controls();
}

// Shared by the task check, the readiness check and a finished activation. It can run repeatedly
// with the same result.
void ScheduleActivationPage::show_live() {
    mode_->setText(MODE_LIVE);
    activation_->setText(ACTIVATION_LIVE);
    activate_->setText("Ravlo Active");
    activate_->setEnabled(false);
}

void ScheduleActivationPage::refresh_task() {
    // Host and start time are read before the call begins, so the summary is built from the values
    // the user asked about even if the inputs change meanwhile.
    const std::string host = task_host_->text().toStdString();
    const std::string start = start_->time().toString("HH:mm").toStdString();
    run_busy(
        this, "Checking the scheduled task...", [client = &client_] { return std::any(client->task_status()); },
        [this, host, start](const std::any& reply) { show_task(scheduled_task_view(std::any_cast<const Json&>(reply), host, start)); },
        [this](std::exception_ptr error) { task_summary_->setText(error_text(error)); });
}

// Collects every answer before the host is contacted, so cancelling or leaving a required answer
// empty at any prompt ends the method with nothing changed.
void ScheduleActivationPage::create_task() {
    const std::optional<QString> mode = interaction().choice(this, "Create Scheduled Task", "How should Ravlo run?",
                                                             {RUN_UNATTENDED, RUN_SIGNED_IN}, 0);
    if (!mode) return;
    TaskPreparation task;
    task.start_time = start_->time().toString("HH:mm").toStdString();
    task.run_mode = *mode == RUN_UNATTENDED ? "unattended" : "signed_in";
    // Only an unattended task needs a Windows account and password. In signed-in mode both members
    // keep their defaults and the two prompts are skipped.
    if (task.run_mode == "unattended") {
        const std::optional<QString> account =
            interaction().text(this, "Windows Account", "Windows account used to access the archive:",
                               q(trim_backslashes(default_windows_account())));
        if (!account || trim(account->toStdString()).empty()) return;
        const std::optional<QString> windows_password = interaction().password(this, "Windows Account", "Windows password:");
        if (!windows_password || windows_password->isEmpty()) return;
        task.windows_username = trim(account->toStdString());
        // The account name is trimmed but the password is passed on exactly as typed, since spaces
        // can be part of it.
        task.windows_password = windows_password->toStdString();
    }
    const std::optional<QString> password =
        interaction().password(this, "Create Scheduled Task", "Shared Ravlo password:");
    if (!password || password->isEmpty()) return;
    const std::string host = task_host_->text().toStdString();
    run_busy(
        this, "Creating the scheduled task...",
        [client = &client_, shared = password->toStdString(), task] {
            return std::any(client->prepare_ravlo_task(shared, true, task));
        },
        [this, host](const std::any& result) {
            const Json& reply = std::any_cast<const Json&>(result);
            // The task counts as found unless the reply says otherwise: {"found": false} gives
            // false, while a reply without that entry gives true. The entry is read only after
            // contains() has confirmed it.
            task_found_ = !reply.is_object() || !reply.contains("found") || truthy(reply["found"]);
            // A newly prepared task waits for activation, so it is not live and may be prepared
            // again.
            task_live_ = false;
            task_summary_->setText(q(prepared_task_summary(host)));
            update_task_controls();
            interaction().inform(this, "Scheduled Task Created",
                                 "The scheduled task is ready. It will not process documents until you click "
                                 "Activate Ravlo.");
        },
        [this](std::exception_ptr error) { interaction().warn(this, TASK_TITLE, error_text(error)); });
}

void ScheduleActivationPage::set_task_paused(bool paused) {
    // The choice is remembered before the test below. Ticking the box before activation sends
    // nothing to the host, but activate_ravlo() applies it later.
    pause_after_activation_->store(paused);
    if (!task_found_ || !task_live_) return;
    run_busy(
        this, "Updating the scheduled task...",
        [client = &client_, paused] { return std::any(client->set_ravlo_task_enabled(!paused)); },
        [this](const std::any&) { refresh_task(); },
        [this](std::exception_ptr error) { interaction().warn(this, TASK_TITLE, error_text(error)); });
}

// Runs the checks and shows them. The call is made directly, not through run_busy(), because
// activate_ravlo() needs the result before it can go on. An empty result means the call failed and
// the user has already been warned.
std::optional<ReadinessView> ScheduleActivationPage::run_checks(std::int64_t version_id) {
    Json reply;
    try {
        reply = client_.processing_profile_activation_checks(version_id);
    } catch (const std::exception& error) {
        interaction().warn(this, READINESS_TITLE, QString::fromStdString(error.what()));
        return std::nullopt;
    }
    const ReadinessView view = readiness_view(reply, task_live_);
    // Cleared only once a reply has arrived, so a repeated check replaces the old rows and a
    // failed call leaves them in place.
    readiness_->setRowCount(0);
    for (const ReadinessRow& row : view.rows) {
        const int index = readiness_->rowCount();
        readiness_->insertRow(index);
        readiness_->setItem(index, 0, new QTableWidgetItem(q(row.name)));
        readiness_->setItem(index, 1, new QTableWidgetItem(q(row.status)));
        readiness_->setItem(index, 2, new QTableWidgetItem(q(row.detail)));
    }
    activation_->setText(q(view.status));
    // The view decides about the button. A value other than these two leaves its text and state as
    // they were.
    if (view.button == ActivateButton::active) {
        show_live();
    } else if (view.button == ActivateButton::enabled) {
        activate_->setText("Activate Ravlo");
        activate_->setEnabled(true);
    }
    return view;
}

void ScheduleActivationPage::check_readiness() {
    // An empty callback and a callback without a version end the same way: no check is run and
    // nothing is shown from here.
    const std::optional<std::int64_t> version = ensure_version_ ? ensure_version_() : std::nullopt;
    if (!version) return;
    run_checks(*version);
}

void ScheduleActivationPage::activate_ravlo() {
    const std::optional<std::int64_t> version = ensure_version_ ? ensure_version_() : std::nullopt;
    if (!version) return;
    // The checks are run again for this version on each attempt, so activation does not rest on
    // rows left in the table by an earlier check.
    const std::optional<ReadinessView> checks = run_checks(*version);
    if (!checks) return;
    // Tested before readiness, so a computer that cannot activate gets that reason even when
    // checks have failed too.
    if (!checks->can_activate) {
        interaction().inform(this, ACTIVATE_TITLE, "Ravlo can only be activated on the Ravlo Host computer.");
        return;
    }
    if (!checks->ready) {
        interaction().inform(this, "Ravlo Not Ready",
                             "Activation is blocked. Resolve the failed readiness checks shown above.");
        return;
    }
    if (!interaction().ask(this, ACTIVATE_TITLE, "Make Ravlo the live nightly document processor on this computer?"))
        return;
    const std::optional<QString> password =
        interaction().password(this, ACTIVATE_TITLE, "Enter the shared Ravlo password:");
    if (!password || password->isEmpty()) return;
    run_busy(
        this, "Activating Ravlo...",
        [client = &client_, version = *version, locked = checks->already_locked, shared = password->toStdString(),
         pause = pause_after_activation_] {
            // already_locked comes from the checks just made, so a version locked earlier is not
            // locked twice. If locking throws, the activation below is not reached.
            if (!locked) client->lock_processing_profile_for_shadow(version, shared);
            // The version just locked goes live, not whichever the host would pick.
            client->activate_ravlo_cutover(shared, true, version);
            ActivationOutcome outcome;
            // Pausing comes last, after the version has gone live, and disables the task without
            // undoing the activation.
            if (pause->load()) {
                client->set_ravlo_task_enabled(false);
                outcome.paused = true;
            }
            return std::any(outcome);
        },
        [this](const std::any& result) {
            const bool paused = std::any_cast<const ActivationOutcome&>(result).paused;
            // Both flags are set before update_task_controls(), which reads task_live_ to disable
            // the create button. They also let a later tick of the pause box reach the host at
            // once.
            task_live_ = true;
            task_found_ = true;
            show_live();
            update_task_controls();
            task_summary_->setText(q(activated_task_summary(paused)));
            interaction().inform(this, "Ravlo Active", q(activated_message(paused)));
        },
        [this](std::exception_ptr error) { interaction().warn(this, ACTIVATE_TITLE, error_text(error)); });
}

}  // namespace ravlo::gui
