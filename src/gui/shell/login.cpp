/*
 * Builds the sign-in dialog and runs its two host calls, a health check and a login. Both calls go
 * through run_busy in the same shape: a piece of work that uses no widgets returns its result in a
 * std::any, one handler takes that result and another takes the exception. The health check starts
 * by itself once the dialog is up and can be repeated with the retry button; a login that succeeds
 * closes the dialog. The handlers share the closed_ flag with done(), so a result that arrives
 * after closing changes nothing.
 */
#include "gui/shell/login.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "engine/config/version.h"
#include "gui/common/busy.h"
#include "gui/common/interaction.h"
#include "gui/common/look.h"
#include "host/client.h"
#include "support/platform/system_info.h"
#include "support/text.h"

namespace ravlo::gui {

// Only the user name is trimmed: a name of three blanks with password "x" gives false, while
// "ravlo" with a password of one blank gives true.
bool sign_in_enabled(const QString& username, const QString& password) {
    return !trim(username.toStdString()).empty() && !password.isEmpty();
}

// config and client are kept as references, so both must outlive the dialog.
LoginDialog::LoginDialog(LocalConfig& config, HostClient& client, QWidget* parent)
    : QDialog(parent), config_(config), client_(client) {
    setWindowTitle(QStringLiteral("Ravlo Login"));
    setFixedSize(560, 390);

    auto* layout = new QVBoxLayout(this);
    auto* title = new QLabel(QStringLiteral("RV   Ravlo Control Panel"), this);
    set_look(title, QStringLiteral("TitleBar"));
    layout->addWidget(title);
    auto* heading = new QLabel(QStringLiteral("Document archive management"), this);
    set_look(heading, QStringLiteral("PageTitle"));
    layout->addWidget(heading);

    auto* middle = new QHBoxLayout();
    auto* form_box = new QWidget(this);
    auto* form = new QFormLayout(form_box);
    const QString remembered = QString::fromStdString(config_.remember_username);
    username_ = new QLineEdit(remembered.isEmpty() ? QStringLiteral("ravlo") : remembered, form_box);
    username_->setAccessibleName(QStringLiteral("Username"));
    password_ = new QLineEdit(form_box);
    password_->setEchoMode(QLineEdit::Password);
    password_->setAccessibleName(QStringLiteral("Password"));
    show_password_ = new QCheckBox(QStringLiteral("Show password"), form_box);
    remember_ = new QCheckBox(QStringLiteral("Remember username"), form_box);
    remember_->setChecked(true);
    form->addRow(QStringLiteral("Username"), username_);
    form->addRow(QStringLiteral("Password"), password_);
    form->addRow(QString(), show_password_);
    form->addRow(QString(), remember_);
    middle->addWidget(form_box, 2);

    auto* card = new QFrame(this);
    set_look(card, QStringLiteral("Card"));
    auto* card_layout = new QVBoxLayout(card);
    card_layout->addWidget(new QLabel(QStringLiteral("Connection"), card));
    host_status_ = new QLabel(QStringLiteral("Host: Checking..."), card);
    card_layout->addWidget(host_status_);
    card_layout->addWidget(new QLabel(QStringLiteral("NAS: Checked after sign in"), card));
    card_layout->addStretch();
    auto* url = new QLabel(card);
    // Plain text keeps Qt from reading markup in the configured address.
    url->setTextFormat(Qt::PlainText);
    url->setText(QString::fromStdString(config_.host_url));
    url->setWordWrap(true);
    card_layout->addWidget(url);
    middle->addWidget(card, 1);
    layout->addLayout(middle);

    message_ = new QLabel(this);
    message_->setWordWrap(true);
    message_->setTextFormat(Qt::PlainText);
    layout->addWidget(message_);

    auto* buttons = new QHBoxLayout();
    buttons->addWidget(new QLabel(QStringLiteral("Ravlo v") + QString::fromUtf8(APP_VERSION), this));
    buttons->addStretch();
    retry_button_ = new QPushButton(QStringLiteral("Retry Connection"), this);
    exit_button_ = new QPushButton(QStringLiteral("Exit"), this);
    sign_in_button_ = new QPushButton(QStringLiteral("Sign In"), this);
    set_look(sign_in_button_, QStringLiteral("Primary"));
    sign_in_button_->setEnabled(false);
    // Push buttons in a QDialog are auto-default unless told otherwise. Enter in the password
    // field would then click one of these buttons as well as start sign_in through returnPressed.
    sign_in_button_->setAutoDefault(false);
    retry_button_->setAutoDefault(false);
    exit_button_->setAutoDefault(false);
    buttons->addWidget(retry_button_);
    buttons->addWidget(exit_button_);
    buttons->addWidget(sign_in_button_);
    layout->addLayout(buttons);

    connect(username_, &QLineEdit::textChanged, this, &LoginDialog::update_sign_in_button);
    connect(password_, &QLineEdit::textChanged, this, &LoginDialog::update_sign_in_button);
    connect(show_password_, &QCheckBox::toggled, this, [this](bool shown) {
        password_->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
    });
    // Enter in the password field signs in even while the button is disabled.
    connect(password_, &QLineEdit::returnPressed, this, &LoginDialog::sign_in);
    connect(sign_in_button_, &QPushButton::clicked, this, &LoginDialog::sign_in);
    connect(retry_button_, &QPushButton::clicked, this, &LoginDialog::check_connection);
    connect(exit_button_, &QPushButton::clicked, this, &LoginDialog::reject);
    // The user name was filled in before the signals were connected, so the first state has to be
    // worked out here. The password is still empty, which leaves the button disabled.
    update_sign_in_button();
    // The zero delay puts the check off until the event loop runs, after the constructor has
    // returned, so run_busy gets a fully built dialog as its parent.
    QTimer::singleShot(0, this, &LoginDialog::check_connection);
}

void LoginDialog::update_sign_in_button() {
    sign_in_button_->setEnabled(sign_in_enabled(username_->text(), password_->text()));
}

// accept(), reject() and closing the window all end here. The flag is set before the base call, so
// it already holds while QDialog reports the result.
void LoginDialog::done(int result) {
    closed_ = true;
    QDialog::done(result);
}

void LoginDialog::check_connection() {
    if (closed_) return;
    // The work captures this pointer and not the dialog, which keeps widgets and members out of
    // it.
    HostClient* client = &client_;
    run_busy(
        this, QStringLiteral("Checking Ravlo Host…"), [client] { return std::any(client->health()); },
        [this](const std::any& result) {
            if (closed_) return;
            // The cast needs the std::any to hold exactly a Json; another return type from
            // health() would throw std::bad_any_cast here.
            const Json& reply = std::any_cast<const Json&>(result);
            // A reply that is no object or has no host_name still counts as connected and shows
            // "Host: Connected ()".
            const std::string name = reply.is_object() && reply.contains("host_name") ? as_text(reply["host_name"]) : "";
            host_status_->setText(QStringLiteral("Host: Connected (") + QString::fromStdString(name) + QStringLiteral(")"));
            set_look(host_status_, QStringLiteral("Good"));
            // Removes the error text of an earlier failed check or sign-in.
            message_->clear();
        },
        [this](std::exception_ptr error) {
            if (closed_) return;
            host_status_->setText(QStringLiteral("Host: Unavailable"));
            message_->setText(error_text(error));
        });
}

// The fields are not tested here; whatever they hold goes to client->login, and a refusal comes
// back through the error handler.
void LoginDialog::sign_in() {
    if (closed_) return;
    // The values are read now and captured by copy, so the work needs no widget and later typing
    // cannot change a sign-in under way.
    const std::string username = username_->text().toStdString();
    const std::string password = password_->text().toStdString();
    const std::string workstation = computer_name();
    const std::string windows_user = user_name();
    HostClient* client = &client_;
    run_busy(
        this, QStringLiteral("Signing in…"),
        [client, username, password, workstation, windows_user] {
            return std::any(client->login(username, password, workstation, windows_user));
        },
        [this](const std::any& result) {
            if (closed_) return;
            // The name to remember is the one login returned, which need not be spelled as typed.
            const std::string& stored = std::any_cast<const std::string&>(result);
            if (remember_->isChecked()) {
                // The shared configuration changes in memory before it is saved, so it holds the
                // new name for this session even if save() throws.
                config_.remember_username = stored;
                try {
                    config_.save();
                } catch (const std::exception& error) {
                    // The sign-in stands; only the remembered name is lost.
                    interaction().warn(this, QStringLiteral("Ravlo Login"),
                                       QStringLiteral("Signed in, but the username could not be remembered.\n\n") +
                                           QString::fromUtf8(error.what()));
                }
            }
            accept();
        },
        [this](std::exception_ptr error) {
            if (closed_) return;
            message_->setText(error_text(error));
            // The dialog stays open with the password selected, so the next typing replaces it.
            password_->selectAll();
            password_->setFocus();
        });
}

}  // namespace ravlo::gui
