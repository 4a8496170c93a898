#pragma once
// The "Audit Trail" tab of the Settings page: the host's audit events, newest first, with
// a search text and category and result filters, and the details of the selected event.
#include <QWidget>

#include "support/json_text.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSplitter;
class QTableWidget;
class QTextEdit;

namespace ravlo {
class HostClient;
}

namespace ravlo::gui {

class AuditTrailPage : public QWidget {
    Q_OBJECT
public:
    explicit AuditTrailPage(HostClient& client, QWidget* parent = nullptr);

    // Searches with the filters as they stand.
    void refresh();

    const Json& items() const { return items_; }

    QLineEdit* search_field() const { return search_; }
    QComboBox* category_list() const { return category_; }
    QComboBox* result_list() const { return result_; }
    QPushButton* search_button() const { return search_button_; }
    QLabel* summary_label() const { return summary_; }
    QTableWidget* event_table() const { return table_; }
    QTextEdit* details_box() const { return details_; }
    QSplitter* splitter() const { return splitter_; }

private:
    void show_items(const Json& items);
    void show_details();

    HostClient& client_;
    Json items_ = Json::array();
    QLineEdit* search_ = nullptr;
    QComboBox* category_ = nullptr;
    QComboBox* result_ = nullptr;
    QPushButton* search_button_ = nullptr;
    QLabel* summary_ = nullptr;
    QTableWidget* table_ = nullptr;
    QTextEdit* details_ = nullptr;
    QSplitter* splitter_ = nullptr;
};

}  // namespace ravlo::gui
