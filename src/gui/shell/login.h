#pragma once
// The sign-in dialog: checks that the host answers, signs in through the shared client and
// may remember the user name in config.json.
#include <QDialog>
#include <QPointer>

#include "engine/config/config.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace ravlo {
class HostClient;
}

namespace ravlo::gui {

// The Sign In button's rule: a user name that is not blank once trimmed and any password.
bool sign_in_enabled(const QString& username, const QString& password);

class LoginDialog : public QDialog {
    Q_OBJECT
public:
    // config is the computer's configuration; a remembered user name is saved into it.
    LoginDialog(LocalConfig& config, HostClient& client, QWidget* parent = nullptr);

    void check_connection();
    void sign_in();

    // The user name as typed; callers trim it.
    QLineEdit* username_field() const { return username_; }
    QLineEdit* password_field() const { return password_; }
    QCheckBox* show_password_box() const { return show_password_; }
    QCheckBox* remember_box() const { return remember_; }
    QLabel* host_status_label() const { return host_status_; }
    QLabel* message_label() const { return message_; }
    QPushButton* sign_in_button() const { return sign_in_button_; }
    QPushButton* retry_button() const { return retry_button_; }
    QPushButton* exit_button() const { return exit_button_; }

    void done(int result) override;

private:
    void update_sign_in_button();

    LocalConfig& config_;
    HostClient& client_;
    bool closed_ = false;
    QLineEdit* username_;
    QLineEdit* password_;
    QCheckBox* show_password_;
    QCheckBox* remember_;
    QLabel* host_status_;
    QLabel* message_;
    QPushButton* sign_in_button_;
    QPushButton* retry_button_;
    QPushButton* exit_button_;
};

}  // namespace ravlo::gui
