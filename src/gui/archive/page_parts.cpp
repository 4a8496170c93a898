/*
 * Keeps the host's Json inside the widgets and runs the plan-then-change flow. A record sits under
 * Qt::UserRole in a row's first cell or an item's first column, so a page reads the selected
 * record back from the widget and needs no parallel list. run_confirmed_change chains two run_busy
 * calls, the second started from the first one's result handler, and warn_failure serves both.
 */
#include "gui/archive/page_parts.h"

#include <QHeaderView>
#include <QPointer>
#include <QTableWidget>
#include <QTreeWidgetItem>
#include <algorithm>
#include <memory>
#include <optional>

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
    table->horizontalHeader()->setResizeContentsPrecision(100);
    table->setWordWrap(false);
    return table;
}

void fit_columns(QTableWidget* table, int widest, const std::vector<int>& columns) {
    QHeaderView* header = table->horizontalHeader();
    // The stretched last column is left out because the header sets its width: of five columns, 0
    // to 3 are fitted.
    const int fitted = table->columnCount() - (header->stretchLastSection() ? 1 : 0);
    for (int column = 0; column < fitted; ++column) {
        if (header->sectionResizeMode(column) != QHeaderView::Interactive) continue;
        if (!columns.empty() && std::find(columns.begin(), columns.end(), column) == columns.end()) continue;
        table->resizeColumnToContents(column);
        if (table->columnWidth(column) > widest) table->setColumnWidth(column, widest);
    }
}

QTableWidgetItem* read_only_item(const QString& text) {
    auto* item = new QTableWidgetItem(text);
    item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    return item;
}

// Call this after the row's first cell is written. A later setItem on column 0 replaces the cell
// and the record goes with it.
void set_row_record(QTableWidget* table, int row, const Json& record) {
    QTableWidgetItem* cell = table->item(row, 0);
    if (cell == nullptr) {
        cell = read_only_item(QString());
        table->setItem(row, 0, cell);
    }
    cell->setData(Qt::UserRole, json_variant(record));
}

// A table with no current cell reports row -1, which gives a null record here, so callers test
// is_object().
Json row_record(const QTableWidget* table, int row) {
    if (row < 0 || row >= table->rowCount() || table->item(row, 0) == nullptr) return Json();
    return variant_json(table->item(row, 0)->data(Qt::UserRole));
}

void set_item_record(QTreeWidgetItem* item, const Json& record) { item->setData(0, Qt::UserRole, json_variant(record)); }

Json item_record(const QTreeWidgetItem* item) {
    return item == nullptr ? Json() : variant_json(item->data(0, Qt::UserRole));
}

BusyFailed warn_failure(QWidget* page, const QString& title) {
    // The QPointer turns null when the page is destroyed, so a late failure never holds a dangling
    // page.
    return [page = QPointer<QWidget>(page), title](std::exception_ptr error) {
        interaction().warn(page, title, error_text(error));
    };
}

void run_confirmed_change(QWidget* page, ConfirmedChange steps) {
    // The handlers run after this function has returned, so they share ownership of the steps
    // instead of referring to the parameter.
    auto flow = std::make_shared<const ConfirmedChange>(std::move(steps));
    run_busy(
        page, flow->plan_message, host_call(flow->plan),
        // run_busy drops an outcome whose page has gone, so the steps may use `page`.
        [page, flow](const std::any& result) {
            const Json plan = reply_of(result);
            if (!flow->confirm(plan)) return;
            std::string password;
            if (!flow->password_title.isEmpty()) {
                const std::optional<QString> typed = interaction().password(
                    page, flow->password_title, QStringLiteral("Enter the shared Ravlo password:"));
                // Leaving here means the change is never requested; up to this point the host has
                // only been asked for its plan.
                if (!typed || typed->isEmpty()) return;
                password = typed->toStdString();
            }
            // The plan and the password are captured by value, because the change runs on the
            // worker thread after this handler's locals are gone.
            run_busy(
                page, flow->change_message,
                host_call([flow, plan, password] { return flow->change(plan, password); }),
                [flow](const std::any& done) { flow->done(reply_of(done)); },
                warn_failure(page, flow->failure_title));
        },
        warn_failure(page, flow->failure_title));
}

}  // namespace ravlo::gui
