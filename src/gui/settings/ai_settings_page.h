#pragma once
// The "AI Provider" tab of the Settings page: the host's AI provider and model, whether a
// key is stored, and this month's recorded AI usage. On the host computer itself it also
// saves the provider, model and key, tests the connection and removes the stored key; on
// any other computer those controls are disabled and a notice says why.
#include <QWidget>

#include "support/json_text.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;

namespace ravlo {
class HostClient;
}

namespace ravlo::gui {

class AISettingsPage : public QWidget {
    Q_OBJECT
public:
    explicit AISettingsPage(HostClient& client, QWidget* parent = nullptr);

    // Loads the settings and the usage through the window's busy runner.
    void refresh();

    // The last reply of the settings request (empty before the first).
    const Json& payload() const { return payload_; }

    QComboBox* provider_list() const { return provider_; }
    QComboBox* model_list() const { return model_; }
    QLineEdit* key_field() const { return key_; }
    QLabel* status_label() const { return status_; }
    QLabel* host_notice() const { return host_notice_; }
    QPushButton* save_button() const { return save_; }
    QPushButton* test_button() const { return test_; }
    QPushButton* remove_button() const { return remove_; }
    QPushButton* refresh_button() const { return refresh_; }
    QLabel* usage_card(int index) const { return cards_[index]; }
    QLabel* cost_notice() const { return cost_notice_; }
    QTableWidget* usage_table() const { return usage_table_; }

    // The provider key and the model the controls show now.
    std::string chosen_provider() const;
    std::string chosen_model() const;

    void save_settings();
    void test_connection();
    void remove_stored_key();

private:
    void show_payload(const Json& payload);
    void fill_models(const std::string& provider, const std::string* model_to_select);
    void provider_changed();
    void apply_selection_rule();
    void show_status();
    void show_usage(const Json& usage);

    HostClient& client_;
    Json payload_ = Json::object();
    QPushButton* refresh_ = nullptr;
    QComboBox* provider_ = nullptr;
    QComboBox* model_ = nullptr;
    QLineEdit* key_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* save_ = nullptr;
    QPushButton* test_ = nullptr;
    QPushButton* remove_ = nullptr;
    QLabel* host_notice_ = nullptr;
    QLabel* cards_[4] = {};
    QLabel* cost_notice_ = nullptr;
    QTableWidget* usage_table_ = nullptr;
};

}  // namespace ravlo::gui
