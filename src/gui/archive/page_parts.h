#pragma once
// Small pieces the archive pages share: tables whose first cell keeps the host's record,
// read-only cells, and the glue between host calls and run_busy.
#include <QString>
#include <QStringList>
#include <any>
#include <functional>
#include <string>
#include <vector>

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
// Gives each column that is neither stretched nor sized by its header (or only those named
// in `columns`) the width of its header and its first hundred rows, at most `widest`
// pixels, so short values are not cut while the stretched columns share what is left.
// Called after the rows are written.
void fit_columns(QTableWidget* table, int widest = 320, const std::vector<int>& columns = {});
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

// A change on the host made in four steps: ask the host for its plan, show it, ask for the
// shared password (when password_title is set), then ask the host to make the change. Both
// host calls run through run_busy on the page's window and fail into a warning box titled
// failure_title. The host computes the plan again for the change, so only the inputs travel
// twice; `change` sees the plan for what the host echoed in it. `plan` and `change` run on
// the worker thread and must not touch widgets.
struct ConfirmedChange {
    QString failure_title;
    QString plan_message;
    std::function<Json()> plan;
    // On the GUI thread with the plan; false ends the flow (after its own box, if any).
    std::function<bool(const Json& plan)> confirm;
    // Title of the masked prompt for the shared password; empty: no password is asked.
    // Cancel or an empty entry ends the flow.
    QString password_title;
    QString change_message;
    std::function<Json(const Json& plan, const std::string& password)> change;
    std::function<void(const Json& reply)> done;
};
void run_confirmed_change(QWidget* page, ConfirmedChange steps);

}  // namespace ravlo::gui
