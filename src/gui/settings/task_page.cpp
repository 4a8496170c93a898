/*
 * Shows the state of the scheduled Ravlo task and sends the user's changes to the host. Each
 * button handler first collects its answers, then passes one client call to run_action, which runs
 * it through run_busy, reports success and reloads the status. The reply becomes a TaskView, and
 * show_view is the one place that writes it to the widgets. Two later decisions rest on the last
 * view shown: the text of the enable button and the stored replacement mode.
 */
#include "gui/settings/task_page.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "gui/common/busy.h"
#include "gui/common/interaction.h"
#include "gui/common/run_modes.h"
#include "host/client.h"
#include "support/text.h"

namespace ravlo::gui {
namespace {

QString qtext(const std::string& text) { return QString::fromStdString(text); }

constexpr const char* TITLE = "Scheduled Task";
constexpr const char* LIVE_TOOLTIP = "Available while Ravlo production processing is active";
// The order matters: configure_task treats index 1 as the unattended mode and offers index 0 as
// the default.
const char* const RUN_MODES[] = {RUN_SIGNED_IN, RUN_UNATTENDED};

// The shared password for an action, or nullopt when cancelled or left empty.
std::optional<std::string> shared_password(QWidget* parent, const QString& title) {
    const std::optional<QString> password = interaction().password(parent, title, "Shared Ravlo password");
    // The password is not trimmed, so one made of spaces is accepted and passed on as typed.
    if (!password || password->isEmpty()) return std::nullopt;
    return password->toStdString();
}

// A start time typed by the user, trimmed; nullopt when cancelled or blank.
std::optional<std::string> start_time(QWidget* parent, const QString& title) {
    const std::optional<QString> text = interaction().text(parent, title, "Daily start time (HH:MM)", "01:00");
    if (!text) return std::nullopt;
    // Only the outer blanks go: " 02:30 " becomes "02:30". The format is not checked here.
    std::string time = trim(text->toStdString());
    if (time.empty()) return std::nullopt;
    return time;
}

}  // namespace

TaskPage::TaskPage(HostClient& client, bool is_host, std::string host_url, QWidget* parent)
    : QWidget(parent), client_(client), is_host_(is_host), host_url_(std::move(host_url)) {
    auto* layout = new QVBoxLayout(this);

    auto* top = new QHBoxLayout;
    auto* titles = new QVBoxLayout;
    auto* title = new QLabel(TITLE);
    title->setObjectName("PageTitle");
    titles->addWidget(title);
    titles->addWidget(new QLabel("Ravlo automatic processing schedule and controls."));
    top->addLayout(titles);
    top->addStretch(1);
    refresh_ = new QPushButton("Refresh Status");
    refresh_->setObjectName("Primary");
    top->addWidget(refresh_);
    layout->addLayout(top);

    safety_ = new QLabel;
    safety_->setObjectName("Warning");
    safety_->setWordWrap(true);
    layout->addWidget(safety_);

    auto* card = new QFrame;
    card->setObjectName("Card");
    auto* grid = new QGridLayout(card);
    for (int i = 0; i < 8; ++i) {
        labels_[i] = new QLabel;
        labels_[i]->setWordWrap(true);
        // Fills the grid row by row, two labels to a row: label 5 lands in row 2, column 1. The
        // same index picks the text in show_view.
        grid->addWidget(labels_[i], i / 2, i % 2);
    }
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    layout->addWidget(card);

    auto* live = new QHBoxLayout;
    run_now_ = new QPushButton("Run Now");
    stop_ = new QPushButton("Stop After Current Bundle");
    enable_ = new QPushButton("Enable / Disable");
    skip_ = new QPushButton("Skip Next Run");
    change_time_ = new QPushButton("Change Time");
    for (QPushButton* button : {run_now_, stop_, enable_, skip_, change_time_}) {
        button->setToolTip(LIVE_TOOLTIP);
        live->addWidget(button);
    }
    live->addStretch(1);
    layout->addLayout(live);

    // Both host-only buttons sit in one widget, so a single setVisible call hides them together on
    // other computers.
    management_ = new QWidget;
    auto* management = new QHBoxLayout(management_);
    management->setContentsMargins(0, 0, 0, 0);
    configure_ = new QPushButton("Configure Scheduled Task");
    deactivate_ = new QPushButton("Deactivate Ravlo");
    management->addWidget(configure_);
    management->addWidget(deactivate_);
    management->addStretch(1);
    layout->addWidget(management_);
    management_->setVisible(is_host_);

    auto* note = new QLabel(
        "Task status is checked only when Refresh Status is pressed. Profile activation is completed from the "
        "Processing Profile Wizard.");
    note->setObjectName("Subtle");
    note->setWordWrap(true);
    layout->addWidget(note);
    layout->addStretch(1);

    // Must come after all labels and buttons are created, because show_view writes to them. It
    // shows a starting view without asking the host.
    show_view(initial_task_view(is_host_, host_url_));

    connect(refresh_, &QPushButton::clicked, this, &TaskPage::refresh);
    connect(run_now_, &QPushButton::clicked, this, &TaskPage::run_now);
    connect(stop_, &QPushButton::clicked, this, &TaskPage::stop_after_current);
    connect(enable_, &QPushButton::clicked, this, &TaskPage::toggle_enabled);
    connect(skip_, &QPushButton::clicked, this, &TaskPage::skip_next_run);
    connect(change_time_, &QPushButton::clicked, this, &TaskPage::change_time);
    connect(configure_, &QPushButton::clicked, this, &TaskPage::configure_task);
    connect(deactivate_, &QPushButton::clicked, this, &TaskPage::deactivate);
}

void TaskPage::show_view(const TaskView& view) {
    // The order here decides which grid position shows which text. The pointers refer to the
    // caller's view and are used only during this call.
    const std::string* texts[8] = {&view.state,    &view.schedule,     &view.last_run, &view.next_run,
                                   &view.provider, &view.archive_lock, &view.waiting,  &view.windows_task};
    for (int i = 0; i < 8; ++i) labels_[i]->setText(qtext(*texts[i]));
    safety_->setText(qtext(view.safety));
    // Kept for deactivate(), so that its question matches the label the button got from the same
    // view.
    replacement_mode_ = view.replacement_mode;
    deactivate_->setText(qtext(view.deactivate_label));
    // This label is also state: toggle_enabled reads it back to decide whether to enable or
    // disable.
    enable_->setText(qtext(view.enable_label));
    // The five live controls are switched together; Configure and Deactivate each have their own
    // flag.
    for (QPushButton* button : {run_now_, stop_, enable_, skip_, change_time_})
        button->setEnabled(view.live_controls_enabled);
    configure_->setEnabled(view.configure_enabled);
    deactivate_->setEnabled(view.deactivate_enabled);
}

// Asks for the status and shows it. On failure a warning appears and the previous view stays, so
// the page may then show an older state.
void TaskPage::refresh() {
    run_busy(
        this, "Loading Scheduled Task status...", [client = &client_] { return std::any(client->task_status()); },
        [this](const std::any& reply) { show_view(task_view(std::any_cast<const Json&>(reply), is_host_)); },
        [this](std::exception_ptr error) { interaction().warn(this, TITLE, error_text(error)); });
}

// The shared path of the actions that change something on the host. The call receives the client
// as its argument and must capture what it needs by value, because the handler that built it may
// have returned before it runs.
void TaskPage::run_action(const QString& busy_message, std::function<Json(HostClient&)> call,
                          const QString& success) {
    // The reply's content is ignored: returning without an exception counts as success.
    run_busy(
        this, busy_message, [client = &client_, call = std::move(call)] { return std::any(call(*client)); },
        [this, success](const std::any&) {
            interaction().inform(this, TITLE, success);
            // The status is reloaded after a success, so labels and enabled buttons follow the new
            // state. After a failure nothing is reloaded.
            refresh();
        },
        [this](std::exception_ptr error) { interaction().warn(this, TITLE, error_text(error)); });
}

void TaskPage::run_now() {
    if (!interaction().ask(this, "Run Ravlo Now", "Start Ravlo production processing now?")) return;
    run_action(QString::fromUtf8("Starting Ravlo production processing…"),
               [](HostClient& client) { return client.run_ravlo_now(); }, "Ravlo production processing has started.");
}

void TaskPage::stop_after_current() {
    // Sent without a question, unlike Run Now and Skip Next Run.
    run_action(QString::fromUtf8("Sending the safe stop request…"),
               [](HostClient& client) { return client.stop_ravlo_after_current(); },
               "Ravlo will stop after the current Bundle.");
}

void TaskPage::toggle_enabled() {
    // The wanted state comes from the button's label, so it is relative to the last status shown
    // and not to the host's state at this moment. It is read once, so the request and the success
    // message agree.
    const bool enable = enable_flag_for(enable_->text().toStdString());
    run_action(QString::fromUtf8("Updating the Ravlo task…"),
               [enable](HostClient& client) { return client.set_ravlo_task_enabled(enable); },
               enable ? "The Ravlo task is enabled." : "The Ravlo task is disabled.");
}

void TaskPage::skip_next_run() {
    if (!interaction().ask(this, "Skip Next Run", "Skip the next Ravlo production run once?")) return;
    run_action(QString::fromUtf8("Recording the skipped run…"),
               [](HostClient& client) { return client.skip_next_ravlo_run(); },
               "The next Ravlo run will be skipped once.");
}

void TaskPage::change_time() {
    const std::optional<std::string> time = start_time(this, "Change Ravlo Time");
    if (!time) return;
    // The lambda gets its own copy of the time, which leaves the original intact for the success
    // message.
    run_action(QString::fromUtf8("Changing the Ravlo schedule…"),
               [time = *time](HostClient& client) { return client.change_ravlo_task_time(time); },
               "The Ravlo task time is now " + qtext(*time) + ".");
}

// Collects the answers in steps: run mode, start time, the Windows account if unattended, a
// confirmation and the shared password. Cancelling any step returns before anything is sent, so a
// half-answered sequence changes nothing.
void TaskPage::configure_task() {
    const QStringList modes = {RUN_MODES[0], RUN_MODES[1]};
    const std::optional<QString> mode =
        interaction().choice(this, "Ravlo Task Operation", "How should the nightly task run?", modes, 0);
    if (!mode) return;
    // Compares with the very text offered in the list, so rewording a mode in its constant does
    // not break the choice.
    const bool unattended = *mode == RUN_MODES[1];
    const std::optional<std::string> time = start_time(this, "Ravlo Task Time");
    if (!time) return;
    TaskPreparation task;
    task.start_time = *time;
    // The request carries these fixed names, not the texts shown in the list.
    task.run_mode = unattended ? "unattended" : "signed_in";
    // In the signed-in mode no account is asked for, and the two Windows fields keep the defaults
    // of TaskPreparation.
    if (unattended) {
        const std::optional<QString> account = interaction().text(
            this, "Unattended Windows Account", "Windows account (for example DOMAIN\\username)");
        // An account of only blanks counts as cancelled. The name is stored trimmed below, while
        // the Windows password is kept exactly as typed.
        if (!account || trim(account->toStdString()).empty()) return;
        const std::optional<QString> windows_password = interaction().password(
            this, "Unattended Windows Account",
            "Windows password\n\nRavlo will pass it directly to Windows Task Scheduler and will not save it.");
        if (!windows_password || windows_password->isEmpty()) return;
        task.windows_username = trim(account->toStdString());
        task.windows_password = windows_password->toStdString();
    }
    if (!interaction().ask(this, "Prepare Ravlo Task",
                           "Create or refresh the disabled Ravlo task on this computer?\n\nIt will remain disabled "
                           "and cannot process documents."))
        return;
    const std::optional<std::string> password = shared_password(this, "Prepare Ravlo Task");
    if (!password) return;
    run_action(QString::fromUtf8("Preparing the disabled Ravlo task…"),
               [password = *password, task](HostClient& client) {
                   return client.prepare_ravlo_task(password, true, task);
               },
               "The disabled Ravlo task is prepared.");
}

void TaskPage::deactivate() {
    // The texts are fetched once, so the question, the password prompt and the success message
    // describe the same operation even if the view changes in between.
    const DeactivationTexts texts = deactivation_texts(replacement_mode_);
    if (!interaction().ask(this, qtext(texts.question_title), qtext(texts.question))) return;
    // The password is asked for only after the question is confirmed; cancelling either one sends
    // nothing.
    const std::optional<std::string> password = shared_password(this, qtext(texts.question_title));
    if (!password) return;
    run_action(QString::fromUtf8("Updating Ravlo production processing…"),
               [password = *password](HostClient& client) { return client.rollback_ravlo_cutover(password); },
               qtext(texts.success));
}

}  // namespace ravlo::gui
