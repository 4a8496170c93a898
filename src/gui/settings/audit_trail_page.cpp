/*
 * Searches the host's audit events and shows them in a table above a details box. A search copies
 * the filter fields, runs the request through run_busy and hands the reply to show_items, which
 * refills the table and selects its first row. That selection signal leads to show_details, which
 * reads the event back from the JSON stored in the row's first cell. A failed search only shows a
 * warning and leaves the earlier rows in place.
 */
#include "gui/settings/audit_trail_page.h"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSplitter>
#include <QTableWidget>
#include <QTextEdit>
#include <QVBoxLayout>

#include "gui/common/busy.h"
#include "gui/common/interaction.h"
#include "gui/common/json_value.h"
#include "gui/settings/audit_rules.h"
#include "host/client.h"

namespace ravlo::gui {
namespace {

QString qtext(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

AuditTrailPage::AuditTrailPage(HostClient& client, QWidget* parent) : QWidget(parent), client_(client) {
    auto* layout = new QVBoxLayout(this);

    auto* top = new QHBoxLayout;
    auto* title = new QLabel("Activity and Audit Trail");
    title->setObjectName("PageTitle");
    top->addWidget(title);
    top->addStretch(1);
    summary_ = new QLabel(QString::fromUtf8("Events: —"));
    top->addWidget(summary_);
    layout->addLayout(top);

    auto* filters = new QHBoxLayout;
    search_ = new QLineEdit;
    search_->setPlaceholderText("Search action, user, workstation or details");
    search_->setAccessibleName("Search");
    category_ = new QComboBox;
    category_->setAccessibleName("Category");
    for (const std::string& entry : audit_categories()) category_->addItem(qtext(entry));
    result_ = new QComboBox;
    result_->setAccessibleName("Result");
    for (const std::string& entry : audit_results()) result_->addItem(qtext(entry));
    search_button_ = new QPushButton("Search / Refresh");
    search_button_->setObjectName("Primary");
    filters->addWidget(search_, 1);
    filters->addWidget(category_);
    filters->addWidget(result_);
    filters->addWidget(search_button_);
    layout->addLayout(filters);

    splitter_ = new QSplitter(Qt::Vertical);
    table_ = new QTableWidget(0, 6);
    table_->setHorizontalHeaderLabels({"Date and time", "Category", "Action", "Result", "Ravlo user", "Workstation"});
    table_->setAccessibleName("Audit events");
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->verticalHeader()->setVisible(false);
    // The Action column takes the width that is left; the others fit their contents.
    for (int column = 0; column < 6; ++column)
        table_->horizontalHeader()->setSectionResizeMode(
            column, column == 2 ? QHeaderView::Stretch : QHeaderView::ResizeToContents);
    splitter_->addWidget(table_);

    auto* card = new QFrame;
    card->setObjectName("Card");
    auto* card_layout = new QVBoxLayout(card);
    card_layout->addWidget(new QLabel("Selected event details"));
    details_ = new QTextEdit;
    details_->setReadOnly(true);
    details_->setPlaceholderText("Select an audit event");
    details_->setAccessibleName("Selected event details");
    card_layout->addWidget(details_);
    splitter_->addWidget(card);
    // Starting heights of the table and the details card; Qt scales them to the room there is.
    splitter_->setSizes({430, 170});
    layout->addWidget(splitter_, 1);

    // The two filter lists are not connected, so a new choice there takes effect only at the next
    // search.
    connect(search_button_, &QPushButton::clicked, this, &AuditTrailPage::refresh);
    connect(search_, &QLineEdit::returnPressed, this, &AuditTrailPage::refresh);
    connect(table_, &QTableWidget::itemSelectionChanged, this, &AuditTrailPage::show_details);
}

void AuditTrailPage::refresh() {
    // The filters are copied before the request starts, so the request touches no widget and later
    // edits do not change a running search.
    const std::string category = audit_filter(category_->currentText().toStdString());
    const std::string result = audit_filter(result_->currentText().toStdString());
    const std::string query = search_->text().toStdString();
    // The request captures the client's address rather than the page, so the HostClient must
    // outlive it.
    run_busy(
        this, QString::fromUtf8("Loading Audit Trail…"),
        [client = &client_, query, category, result] {
            return std::any(client->audit_events(query, category, result));
        },
        [this](const std::any& reply) {
            // The cast needs the exact type that the request put into the std::any, so the two
            // lambdas must change together.
            const Json& body = std::any_cast<const Json&>(reply);
            const auto items = body.is_object() ? body.find("items") : body.end();
            // A reply that is not an object, or has no "items" array, is shown as an empty list
            // and not as an error.
            show_items(items != body.end() && items->is_array() ? *items : Json::array());
        },
        [this](std::exception_ptr error) { interaction().warn(this, "Audit Trail", error_text(error)); });
}

void AuditTrailPage::show_items(const Json& items) {
    items_ = items;
    {
        // Signals stay blocked while the rows are rebuilt, so show_details does not run on a
        // half-filled table. The block ends with these braces, because the selectRow call below
        // has to be signalled.
        const QSignalBlocker block(table_);
        // Clearing the old selection makes selecting row 0 a change even if it was selected
        // before; without a change no signal would come and the details would stay blank.
        table_->clearSelection();
        table_->setRowCount(static_cast<int>(items_.size()));
        int row = 0;
        for (const Json& item : items_) {
            const std::vector<std::string> cells = audit_row(item);
            for (int column = 0; column < 6; ++column) {
                auto* cell = new QTableWidgetItem(qtext(cells[static_cast<std::size_t>(column)]));
                // The first cell carries the whole event for show_details, so the details need no
                // second request.
                if (column == 0) cell->setData(Qt::UserRole, json_variant(item));
                // The table takes ownership of the cell and deletes the one it replaces.
                table_->setItem(row, column, cell);
            }
            ++row;
        }
    }
    summary_->setText(qtext(audit_summary(items_.size())));
    details_->clear();
    // This fills the details box through the selection signal. With no rows the box stays empty
    // and shows its placeholder.
    if (table_->rowCount() > 0) table_->selectRow(0);
}

void AuditTrailPage::show_details() {
    const QList<QTableWidgetItem*> selected = table_->selectedItems();
    // Only one row can be selected, so the first selected cell is enough to find it; -1 stands for
    // no selection.
    const int row = selected.isEmpty() ? -1 : selected.first()->row();
    QTableWidgetItem* first = row >= 0 ? table_->item(row, 0) : nullptr;
    if (first == nullptr) {
        details_->clear();
        return;
    }
    details_->setPlainText(qtext(audit_details(variant_json(first->data(Qt::UserRole)))));
}

}  // namespace ravlo::gui
