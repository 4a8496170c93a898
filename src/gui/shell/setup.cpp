/*
 * Builds the setup wizard, which makes this computer a host or a connected client, and carries out
 * the choice at the end. The constructor reads what an earlier installation or attempt left, then
 * builds the pages; initializePage fits each page to the earlier answers and validateCurrentPage
 * refuses to leave one whose input fails its check. Nothing the user enters is stored before
 * accept(), which runs finish_host or finish_client and closes the wizard only when that succeeds.
 * Because a failed finish can be tried again, the role, sign_in_retained_ and previous_role_ must
 * stay right between attempts.
 */
#include "gui/shell/setup.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTime>
#include <QTimeEdit>
#include <QVBoxLayout>

#include <filesystem>

#include "engine/store/database.h"
#include "engine/store/database_accounts.h"
#include "gui/common/interaction.h"
#include "gui/common/look.h"
#include "gui/common/run_modes.h"
#include "gui/shell/setup_rules.h"
#include "host/task_control.h"
#include "support/text.h"

namespace ravlo::gui {

namespace {

std::string text_of(const QLineEdit* field) { return field->text().toStdString(); }

QLabel* wrapped_label(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    return label;
}

// Runs a step; a failure is shown as the title and the lead text, an empty line and the
// failure's own text. True when the step succeeded.
template <class Step>
bool guarded(QWidget* parent, const QString& title, const QString& lead, Step&& step) {
    try {
        step();
        return true;
    } catch (const std::exception& failure) {
        interaction().warn(parent, title, lead + QString::fromUtf8(failure.what()));
        return false;
    }
}

// True means a failure was shown and the caller must stop, the opposite sense of guarded().
bool warn_failure(QWidget* parent, const std::optional<SetupFailure>& failure) {
    if (!failure) return false;
    interaction().warn(parent, failure->title, failure->text);
    return true;
}

// A page that follows the wizard's page order.
class SetupPage : public QWizardPage {
public:
    // The wizard is only pointed to; it owns the page and so outlives it.
    SetupPage(const SetupWizard* wizard, QWidget* parent) : QWizardPage(parent), wizard_(wizard) {}
    // The answer is for the wizard's current page, whichever page asks. There is no endless call
    // back and forth, because SetupWizard::nextId works from the current id and the role and does
    // not ask the page.
    int nextId() const override { return wizard_->nextId(); }

private:
    const SetupWizard* wizard_;
};

}  // namespace

SetupWizard::SetupWizard(std::optional<LocalConfig> existing, const QString& preferred_role, QWidget* parent)
    : QWizard(parent), existing_(std::move(existing)) {
    // Remembers what the computer was before the wizard. It helps preselect the role, decides
    // whether the task box starts ticked and tells finish_client whether a host's task may need
    // pausing.
    if (existing_) previous_role_ = existing_->mode;

    // The database of this computer: an existing installation's, and on a first run the one an
    // earlier, cancelled attempt may have left, so its user is kept rather than asked for again.
    const std::filesystem::path database_path = (existing_ ? *existing_ : LocalConfig{}).database_path();
    // With an error code, a path that cannot be examined counts as no database instead of throwing
    // out of the constructor.
    std::error_code error;
    if (std::filesystem::exists(database_path, error)) {
        try {
            Database database(database_path);
            // Brings an older database up to date before the settings and the user are read from
            // it.
            database.migrate();
            // The archive root is taken over only from an existing installation; a database left
            // by a cancelled first run contributes just its user.
            if (existing_) existing_archive_root_ = setting_value(get_settings(database), "archive_root");
            sign_in_retained_ = has_user(database);
        } catch (const std::exception& failure) {
            // A database that cannot be read is reported, and the wizard opens all the same.
            interaction().warn(this, QStringLiteral("Ravlo Database"),
                               QStringLiteral("The Ravlo database could not be read.\n\n") +
                                   QString::fromUtf8(failure.what()));
        }
    }

    setWindowTitle(existing_ ? QStringLiteral("Change Ravlo Installation Type") : QStringLiteral("Ravlo Setup Wizard"));
    setMinimumSize(760, 520);
    setWizardStyle(QWizard::ClassicStyle);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setOption(QWizard::HaveHelpButton, false);
    setButtonText(QWizard::FinishButton, existing_ ? QStringLiteral("Apply Change") : QStringLiteral("Install Ravlo"));

    // The pages come before the role is set below, since build_role_page creates the two radio
    // buttons used there.
    build_role_page();
    build_details_page();
    build_credentials_page();
    build_task_page();
    build_summary_page();

    // A valid preferred role wins over the previous one: "client" on a computer that was a host
    // preselects the client. Any other preference falls back to the previous role, and whatever is
    // not "client" after that selects the host.
    const QString role = preferred_role == QStringLiteral("host") || preferred_role == QStringLiteral("client")
                             ? preferred_role
                             : QString::fromStdString(previous_role_);
    (role == QStringLiteral("client") ? client_radio_ : host_radio_)->setChecked(true);
    setStartId(ROLE_PAGE);
}

// Read from the button on each call and not stored, so page order, visible fields and the
// finishing step follow the same state.
bool SetupWizard::client_role() const { return client_radio_->isChecked(); }

// This gives "signed_in" even when no task is wanted; finish_host asks for it only when the task
// box is ticked.
QString SetupWizard::run_mode() const {
    return unattended_radio_->isChecked() ? QStringLiteral("unattended") : QStringLiteral("signed_in");
}

int SetupWizard::nextId() const { return setup_next_page(currentId(), client_role()); }

void SetupWizard::build_role_page() {
    auto* page = new SetupPage(this, this);
    page->setTitle(QStringLiteral("Choose Installation Type"));
    page->setSubTitle(QStringLiteral("Select the role this computer will have on the local network."));
    auto* layout = new QVBoxLayout(page);
    // The radio button is passed as a reference to a pointer, so each call fills in the member
    // itself.
    const auto role_box = [&](QRadioButton*& radio, const QString& label, const QString& tooltip, const QString& text) {
        auto* box = new QGroupBox(page);
        auto* box_layout = new QVBoxLayout(box);
        radio = new QRadioButton(label, box);
        radio->setToolTip(tooltip);
        box_layout->addWidget(radio);
        box_layout->addWidget(wrapped_label(text, box));
        layout->addWidget(box);
    };
    role_box(host_radio_, QStringLiteral("Host Installation"),
             QStringLiteral("Runs the Ravlo host and reads the existing archive status."),
             QStringLiteral("This computer runs or manages the scheduled task and central Ravlo settings."));
    role_box(client_radio_, QStringLiteral("Connected Client"), QStringLiteral("Connects to an existing Ravlo host."),
             QStringLiteral("This computer connects to an existing Ravlo host using existing credentials."));
    layout->addWidget(wrapped_label(
        QStringLiteral("Host setup can create and manage the scheduled Ravlo task. Connected Clients never create a task."),
        page));
    layout->addStretch();
    setPage(ROLE_PAGE, page);
}

void SetupWizard::build_details_page() {
    auto* page = new SetupPage(this, this);
    page->setTitle(QStringLiteral("Host or Connection"));
    auto* layout = new QVBoxLayout(page);

    host_group_ = new QGroupBox(QStringLiteral("Host Installation"), page);
    auto* host_form = new QFormLayout(host_group_);
    const QString name = existing_ ? QString::fromStdString(existing_->installation_name) : QString();
    installation_name_ = new QLineEdit(name.isEmpty() ? QStringLiteral("Ravlo Host") : name, host_group_);
    installation_name_->setAccessibleName(QStringLiteral("Installation name"));
    host_form->addRow(QStringLiteral("Installation name"), installation_name_);
    auto* root_row = new QHBoxLayout();
    // Empty unless the constructor found a root in an existing installation's database; the
    // placeholder then shows.
    archive_root_ = new QLineEdit(QString::fromStdString(existing_archive_root_), host_group_);
    archive_root_->setPlaceholderText(QStringLiteral("Choose the archive root folder or network share"));
    archive_root_->setAccessibleName(QStringLiteral("Archive root"));
    browse_ = new QPushButton(QStringLiteral("Browse"), host_group_);
    connect(browse_, &QPushButton::clicked, this, [this] {
        const std::optional<QString> folder =
            interaction().choose_folder(this, QStringLiteral("Choose archive root"), archive_root_->text());
        // A cancelled or empty choice keeps the path already in the field.
        if (folder && !folder->isEmpty()) archive_root_->setText(*folder);
    });
    root_row->addWidget(archive_root_, 1);
    root_row->addWidget(browse_);
    host_form->addRow(QStringLiteral("Archive root"), root_row);
    allow_network_ = new QCheckBox(QStringLiteral("Allow connected Ravlo desktops on the local network"), host_group_);
    allow_network_->setChecked(existing_ && existing_->host_bind == "0.0.0.0");
    host_form->addRow(QString(), allow_network_);
    layout->addWidget(host_group_);

    client_group_ = new QGroupBox(QStringLiteral("Connected Client"), page);
    auto* client_form = new QFormLayout(client_group_);
    // Only a client's saved address is offered again. A host's is the loopback address set in
    // finish_host, which would point a client at itself.
    host_address_ = new QLineEdit(
        existing_ && existing_->mode == "client" ? QString::fromStdString(existing_->host_url) : QString(), client_group_);
    host_address_->setPlaceholderText(QStringLiteral("Example: http://192.168.1.20:8765"));
    host_address_->setAccessibleName(QStringLiteral("Ravlo host address"));
    client_form->addRow(QStringLiteral("Ravlo host address"), host_address_);
    client_form->addRow(QString(), wrapped_label(QStringLiteral("Enter the computer name or IPv4 address supplied by "
                                                                "the Ravlo Host administrator."),
                                                 client_group_));
    layout->addWidget(client_group_);
    layout->addStretch();
    setPage(DETAILS_PAGE, page);
}

void SetupWizard::build_credentials_page() {
    auto* page = new SetupPage(this, this);
    page->setTitle(QStringLiteral("Credentials"));
    auto* form = new QFormLayout(page);
    username_ = new QLineEdit(QStringLiteral("ravlo"), page);
    username_->setAccessibleName(QStringLiteral("Username"));
    password_ = new QLineEdit(page);
    password_->setEchoMode(QLineEdit::Password);
    password_->setAccessibleName(QStringLiteral("Password"));
    confirm_password_ = new QLineEdit(page);
    confirm_password_->setEchoMode(QLineEdit::Password);
    confirm_password_->setAccessibleName(QStringLiteral("Confirm password"));
    form->addRow(QStringLiteral("Username"), username_);
    form->addRow(QStringLiteral("Password"), password_);
    form->addRow(QStringLiteral("Confirm password"), confirm_password_);
    setPage(CREDENTIALS_PAGE, page);
}

void SetupWizard::build_task_page() {
    auto* page = new SetupPage(this, this);
    page->setTitle(QStringLiteral("Scheduled Processing"));
    page->setSubTitle(QStringLiteral("Choose how this Host should run Ravlo automatically."));
    auto* layout = new QVBoxLayout(page);
    task_box_ = new QCheckBox(QStringLiteral("Create and manage the scheduled Ravlo task"), page);
    layout->addWidget(task_box_);

    auto* schedule = new QGroupBox(QStringLiteral("Schedule"), page);
    auto* schedule_form = new QFormLayout(schedule);
    start_time_ = new QTimeEdit(QTime(1, 0), schedule);
    start_time_->setDisplayFormat(QStringLiteral("HH:mm"));
    start_time_->setAccessibleName(QStringLiteral("Daily start time"));
    schedule_form->addRow(QStringLiteral("Daily start time"), start_time_);
    layout->addWidget(schedule);

    auto* operation = new QGroupBox(QStringLiteral("Windows operation"), page);
    auto* operation_form = new QFormLayout(operation);
    signed_in_radio_ = new QRadioButton(QString::fromUtf8(RUN_SIGNED_IN), operation);
    // One of the two modes has to be chosen from the start, as run_mode() and apply_task_rule()
    // look only at the unattended button.
    signed_in_radio_->setChecked(true);
    unattended_radio_ = new QRadioButton(QString::fromUtf8(RUN_UNATTENDED), operation);
    operation_form->addRow(signed_in_radio_);
    operation_form->addRow(unattended_radio_);
    windows_account_ = new QLineEdit(QString::fromStdString(default_windows_account()), operation);
    windows_account_->setAccessibleName(QStringLiteral("Windows account"));
    windows_password_ = new QLineEdit(operation);
    windows_password_->setEchoMode(QLineEdit::Password);
    windows_password_->setAccessibleName(QStringLiteral("Windows password"));
    windows_confirm_ = new QLineEdit(operation);
    windows_confirm_->setEchoMode(QLineEdit::Password);
    windows_confirm_->setAccessibleName(QStringLiteral("Confirm password"));
    operation_form->addRow(QStringLiteral("Windows account"), windows_account_);
    operation_form->addRow(QStringLiteral("Windows password"), windows_password_);
    operation_form->addRow(QStringLiteral("Confirm password"), windows_confirm_);
    auto* notice = wrapped_label(
        QStringLiteral("For unattended operation, Windows Task Scheduler stores the account credential securely. Ravlo "
                       "does not save or display the Windows password. The chosen account must be allowed to access "
                       "the archive on the NAS."),
        operation);
    set_look(notice, QStringLiteral("Warning"));
    operation_form->addRow(notice);
    layout->addWidget(operation);
    layout->addStretch();

    // Connected last because apply_task_rule touches the widgets of both groups, which must all
    // exist by then.
    connect(task_box_, &QCheckBox::toggled, this, &SetupWizard::apply_task_rule);
    // One connection is enough for both modes: the two buttons share a parent and exclude each
    // other, so choosing either one toggles this one.
    connect(unattended_radio_, &QRadioButton::toggled, this, &SetupWizard::apply_task_rule);
    setPage(TASK_PAGE, page);
}

void SetupWizard::build_summary_page() {
    auto* page = new SetupPage(this, this);
    page->setTitle(QStringLiteral("System Check"));
    auto* layout = new QVBoxLayout(page);
    summary_ = new QLabel(page);
    summary_->setWordWrap(true);
    // The summary contains text the user typed, such as paths, which must not be read as markup.
    summary_->setTextFormat(Qt::PlainText);
    layout->addWidget(summary_);
    layout->addStretch();
    setPage(SUMMARY_PAGE, page);
}

// Box clear: everything below it is disabled. Box ticked with the signed-in mode: the time and
// both modes are enabled, the three account fields are not. Box ticked with the unattended mode:
// all are enabled. Disabled fields keep their contents.
void SetupWizard::apply_task_rule() {
    const bool ticked = task_box_->isChecked();
    const bool account = ticked && unattended_radio_->isChecked();
    start_time_->setEnabled(ticked);
    signed_in_radio_->setEnabled(ticked);
    unattended_radio_->setEnabled(ticked);
    windows_account_->setEnabled(account);
    windows_password_->setEnabled(account);
    windows_confirm_->setEnabled(account);
}

// QWizard calls this when a page is reached with Next, not when the user goes back to it, so each
// page is set up from the answers given before it.
void SetupWizard::initializePage(int id) {
    switch (id) {
    case DETAILS_PAGE:
        // Both groups live on one page, and the role decides which one is seen; going back and
        // choosing again therefore has to set both.
        host_group_->setVisible(!client_role());
        client_group_->setVisible(client_role());
        break;
    case CREDENTIALS_PAGE: {
        // The sign-in is also retained after finish_host has stored the user and a later step has
        // failed, so a second pass does not ask for it again.
        const bool editable = !sign_in_retained_;
        for (QLineEdit* field : {username_, password_, confirm_password_}) field->setEnabled(editable);
        page(CREDENTIALS_PAGE)->setSubTitle(editable ? QStringLiteral("Create the shared Ravlo username and password.")
                                                     : QStringLiteral("The existing Ravlo sign-in will be retained."));
        break;
    }
    case TASK_PAGE:
        task_box_->setEnabled(true);
        // A first run or a former client starts with the box ticked. A computer that is already a
        // host starts with it clear, so its task is not prepared again unless the user asks.
        // Reaching the page again with Next puts this start value back.
        task_box_->setChecked(previous_role_ != "host");
        // setChecked() emits toggled only when the state changes, so the rule is applied directly
        // as well; otherwise the fields could keep their initial enabled state.
        apply_task_rule();
        break;
    case SUMMARY_PAGE:
        if (client_role()) {
            summary_->setText(client_summary(text_of(host_address_)));
        } else {
            const std::string root = trim(text_of(archive_root_));
            std::error_code error;
            // An empty root counts as not found without a look at the disk, and the error code
            // turns an unreachable share into "not found" instead of an exception.
            summary_->setText(host_summary({root, !root.empty() && std::filesystem::exists(root, error),
                                            task_box_->isChecked(), start_time_->time().toString(QStringLiteral("HH:mm")),
                                            unattended_radio_->isChecked(), text_of(windows_account_)}));
        }
        break;
    default:
        break;
    }
    QWizard::initializePage(id);
}

// Runs on Next and on Finish. Returning false keeps the user on the page after the warning has
// been shown; the base call at the end adds the page's own validation.
bool SetupWizard::validateCurrentPage() {
    switch (currentId()) {
    case DETAILS_PAGE:
        if (warn_failure(this, check_details(!client_role(), text_of(archive_root_), text_of(host_address_)))) return false;
        break;
    case CREDENTIALS_PAGE:
        // With a retained sign-in the three fields are disabled and may be empty, so checking them
        // would block the wizard.
        if (!sign_in_retained_ &&
            warn_failure(this, check_credentials(text_of(username_), text_of(password_), text_of(confirm_password_)))) {
            return false;
        }
        break;
    case TASK_PAGE:
        if (warn_failure(this, check_task(task_box_->isChecked(), unattended_radio_->isChecked(),
                                          text_of(windows_account_), text_of(windows_password_),
                                          text_of(windows_confirm_)))) {
            return false;
        }
        break;
    default:
        break;
    }
    return QWizard::validateCurrentPage();
}

// When finishing fails the base accept() is not called, so the wizard stays open with its entries
// and the user can try again.
void SetupWizard::accept() {
    if (client_role() ? finish_client() : finish_host()) QWizard::accept();
}

// Works in the order database, scheduled task, configuration file. The file comes last, so a
// failure in an earlier step leaves the saved configuration as it was. The configuration starts
// from defaults and not from existing_, so values not set here are not carried over.
bool SetupWizard::finish_host() {
    LocalConfig config;
    config.mode = "host";
    // The host's own desktop uses the loopback address, which works with either bind address
    // below.
    config.host_url = "http://127.0.0.1:8765";
    config.host_bind = allow_network_->isChecked() ? "0.0.0.0" : "127.0.0.1";
    const std::string name = trim(text_of(installation_name_));
    config.installation_name = name.empty() ? "Ravlo Host" : name;

    // An optional lets the database be opened inside the try block and still be open for the task
    // step after it.
    std::optional<Database> database;
    try {
        database.emplace(config.database_path());
        database->migrate();
        // A user left by an earlier attempt stays; a retry never makes a second one.
        if (!has_user(*database)) {
            create_initial_user(*database, text_of(username_), text_of(password_));
        }
        // Set as soon as a user is known to exist, before the settings are written, so a failure
        // from here on leads to a retry that keeps this user.
        sign_in_retained_ = true;
        set_settings(*database, archive_paths(trim(text_of(archive_root_))));
        set_settings(*database, SettingsMap{{"installation_name", config.installation_name}});
    } catch (const std::exception& failure) {
        interaction().warn(this, QStringLiteral("Ravlo Database"),
                           QStringLiteral("Ravlo could not set up its database.\n\n") + QString::fromUtf8(failure.what()));
        return false;
    }

    // With the box clear the step is skipped, and a task that already exists is left alone.
    if (task_box_->isChecked() &&
        !guarded(this, QStringLiteral("Scheduled Processing"), QStringLiteral("Ravlo could not prepare the Windows task.\n\n"),
                 [&] {
                     // The account is trimmed, but the password is passed exactly as typed, since
                     // blanks may belong to it.
                     prepare_ravlo_task(*database, start_time_->time().toString(QStringLiteral("HH:mm")).toStdString(),
                                        run_mode().toStdString(), trim(text_of(windows_account_)),
                                        text_of(windows_password_));
                 })) {
        return false;
    }
    return guarded(this, QStringLiteral("Ravlo Setup"), QString(), [&] { config.save(); });
}

bool SetupWizard::finish_client() {
    // The address is checked once more before the task or the configuration is touched.
    if (warn_failure(this, check_client_finish(text_of(host_address_)))) return false;
    LocalConfig config;
    config.mode = "client";
    config.host_url = client_address(text_of(host_address_));

    // A former host's task is paused before the client configuration is saved. If pausing fails,
    // the computer stays configured as a host instead of becoming a client whose task still runs.
    // The task is disabled and not deleted, and when none is found there is nothing to pause.
    if (previous_role_ == "host") {
        const TaskDescription task = inspect_windows_task(RAVLO_TASK_NAME);
        if (task.found && !guarded(this, QStringLiteral("Change Installation Type"),
                                   QStringLiteral("Ravlo could not pause its scheduled task.\n\n"),
                                   [] { set_ravlo_task_enabled(false); })) {
            return false;
        }
    }
    return guarded(this, QStringLiteral("Ravlo Setup"), QString(), [&] { config.save(); });
}

}  // namespace ravlo::gui
