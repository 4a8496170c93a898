#include "gui/archive/page_parts.h"

#include <QHeaderView>
#include <QPointer>
#include <QTableWidget>
#include <QTreeWidgetItem>

#include "gui/common/interaction.h"

namespace ravlo::gui {

QTableWidget* make_record_table(const QStringList& headers, QWidget* parent) {
    auto* table = new QTableWidget(0, static_cast<int>(headers.size()), parent);
    table->setHorizontalHeaderLabels(headers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->verticalHeader()->setVisible(false);
    table->horizontalHeader()->setStretchLastSection(true);
    return table;
}

QTableWidgetItem* read_only_item(const QString& text) {
    auto* item = new QTableWidgetItem(text);
    item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    return item;
}

void set_row_record(QTableWidget* table, int row, const Json& record) {
    QTableWidgetItem* cell = table->item(row, 0);
    if (cell == nullptr) {
        cell = read_only_item(QString());
        table->setItem(row, 0, cell);
    }
    cell->setData(Qt::UserRole, json_variant(record));
}

Json row_record(const QTableWidget* table, int row) {
    if (row < 0 || row >= table->rowCount() || table->item(row, 0) == nullptr) return Json();
    return variant_json(table->item(row, 0)->data(Qt::UserRole));
}

void set_item_record(QTreeWidgetItem* item, const Json& record) { item->setData(0, Qt::UserRole, json_variant(record)); }

Json item_record(const QTreeWidgetItem* item) {
    return item == nullptr ? Json() : variant_json(item->data(0, Qt::UserRole));
}

BusyFailed warn_failure(QWidget* page, const QString& title) {
    return [page = QPointer<QWidget>(page), title](std::exception_ptr error) {
        interaction().warn(page, title, error_text(error));
    };
}

}  // namespace ravlo::gui
