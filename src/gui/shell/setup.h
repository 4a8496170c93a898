#pragma once
// The setup wizard: decides this computer's role and writes config.json. A host also gets
// its database, the one shared sign-in user, the archive settings and, when asked for, the
// disabled nightly task; a computer leaving the host role pauses its task. Everything runs
// on the GUI thread on this computer; the wizard sends no HTTP request.
#include <optional>
#include <string>

#include <QWizard>

#include "engine/config/config.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTimeEdit;

namespace ravlo::gui {

class SetupWizard : public QWizard {
    Q_OBJECT
public:
    // existing: the configuration of an existing installation, or none on a first run;
    // preferred_role: "host", "client" or "".
    SetupWizard(std::optional<LocalConfig> existing, const QString& preferred_role, QWidget* parent = nullptr);

    bool client_role() const;
    bool sign_in_retained() const { return sign_in_retained_; }
    QString run_mode() const;  // "unattended" or "signed_in"

    int nextId() const override;
    bool validateCurrentPage() override;
    void initializePage(int id) override;
    void accept() override;

    // The widgets (tests drive them).
    QRadioButton* host_radio() const { return host_radio_; }
    QRadioButton* client_radio() const { return client_radio_; }
    QGroupBox* host_group() const { return host_group_; }
    QGroupBox* client_group() const { return client_group_; }
    QLineEdit* installation_name() const { return installation_name_; }
    QLineEdit* archive_root() const { return archive_root_; }
    QPushButton* browse_button() const { return browse_; }
    QCheckBox* allow_network() const { return allow_network_; }
    QLineEdit* host_address() const { return host_address_; }
    QLineEdit* username() const { return username_; }
    QLineEdit* password() const { return password_; }
    QLineEdit* confirm_password() const { return confirm_password_; }
    QCheckBox* task_box() const { return task_box_; }
    QTimeEdit* start_time() const { return start_time_; }
    QRadioButton* signed_in_radio() const { return signed_in_radio_; }
    QRadioButton* unattended_radio() const { return unattended_radio_; }
    QLineEdit* windows_account() const { return windows_account_; }
    QLineEdit* windows_password() const { return windows_password_; }
    QLineEdit* windows_confirm() const { return windows_confirm_; }
    QLabel* summary() const { return summary_; }

private:
    void build_role_page();
    void build_details_page();
    void build_credentials_page();
    void build_task_page();
    void build_summary_page();
    void apply_task_rule();
    bool finish_host();
    bool finish_client();

    std::optional<LocalConfig> existing_;
    std::string previous_role_;
    std::string existing_archive_root_;
    bool sign_in_retained_ = false;

    QRadioButton* host_radio_ = nullptr;
    QRadioButton* client_radio_ = nullptr;
    QGroupBox* host_group_ = nullptr;
    QGroupBox* client_group_ = nullptr;
    QLineEdit* installation_name_ = nullptr;
    QLineEdit* archive_root_ = nullptr;
    QPushButton* browse_ = nullptr;
    QCheckBox* allow_network_ = nullptr;
    QLineEdit* host_address_ = nullptr;
    QLineEdit* username_ = nullptr;
    QLineEdit* password_ = nullptr;
    QLineEdit* confirm_password_ = nullptr;
    QCheckBox* task_box_ = nullptr;
    QTimeEdit* start_time_ = nullptr;
    QRadioButton* signed_in_radio_ = nullptr;
    QRadioButton* unattended_radio_ = nullptr;
    QLineEdit* windows_account_ = nullptr;
    QLineEdit* windows_password_ = nullptr;
    QLineEdit* windows_confirm_ = nullptr;
    QLabel* summary_ = nullptr;
};

}  // namespace ravlo::gui
