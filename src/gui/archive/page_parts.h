#pragma once
// Small pieces the archive pages share: tables whose first cell keeps the host's record,
// read-only cells, and the glue between host calls and run_busy.
#include <QString>
#include <QStringList>
#include <any>
#include <string>

#include "gui/common/busy.h"
#include "gui/common/json_value.h"

class QTableWidget;
class QTableWidgetItem;
class QTreeWidgetItem;
class QWidget;

namespace ravlo::gui {

inline QString qtext(const std::string& text) { return QString::fromStdString(text); }

// A table of whole rows, one selected at a time, not editable, without row numbers; the last
// column stretches.
QTableWidget* make_record_table(const QStringList& headers, QWidget* parent);
QTableWidgetItem* read_only_item(const QString& text);
// The record kept in a row's first cell (null when the row has none).
void set_row_record(QTableWidget* table, int row, const Json& record);
Json row_record(const QTableWidget* table, int row);
void set_item_record(QTreeWidgetItem* item, const Json& record);
Json item_record(const QTreeWidgetItem* item);

// A host call for run_busy: its reply travels as Json.
template <class Call>
BusyOperation host_call(Call call) {
    return [call = std::move(call)]() -> std::any { return std::any(Json(call())); };
}
inline const Json& reply_of(const std::any& result) { return std::any_cast<const Json&>(result); }
// The failure of a page request: a warning box with the title and the error's text.
BusyFailed warn_failure(QWidget* page, const QString& title);

}  // namespace ravlo::gui
