/*
 * Builds the page with two tabs, quarantined files and completed folder merges, and runs the
 * recovery actions on them. refresh() fetches both listings in one job and hands them to
 * show_quarantine and show_merges, which fill the tables and attach each JSON record to its row.
 * Selecting a row reads that record back to fill the details and set the buttons. The actions take
 * the same record through run_confirmed_change with a plan, a question and a change, and reload
 * both listings afterwards.
 */
#include "gui/archive/operations_pages.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSplitter>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include "gui/archive/operations_rules.h"
#include "gui/archive/page_parts.h"
#include "gui/archive/visibility_rules.h"
#include "gui/common/display.h"
#include "gui/common/interaction.h"
#include "gui/common/look.h"
#include "gui/common/pdf_preview.h"
#include "host/client.h"

namespace ravlo::gui {
namespace {

// The placeholder shows whenever the box is empty, so clear() is enough to bring the hint back
// when nothing is selected.
QPlainTextEdit* details_box(const QString& placeholder, const QString& name, QWidget* parent) {
    auto* box = new QPlainTextEdit(parent);
    box->setReadOnly(true);
    box->setPlaceholderText(placeholder);
    box->setAccessibleName(name);
    return box;
}

// Any reply of the wrong shape becomes an empty array, so the fill loops simply produce no rows.
// The result is a copy, independent of the listing.
Json items_of(const Json& listing) {
    return listing.is_object() && listing.contains("items") && listing["items"].is_array() ? listing["items"]
                                                                                            : Json::array();
}

}  // namespace

// Widgets are created with Qt parents, which own and delete them, so the member pointers need no
// cleanup. The signals are connected last, when every widget that the handlers touch exists.
QuarantinePage::QuarantinePage(const PageContext& context, QWidget* parent) : Page(context, parent) {
    auto* layout = new QVBoxLayout(this);

    auto* header = new QHBoxLayout();
    auto* titles = new QVBoxLayout();
    auto* title = new QLabel(QStringLiteral("Quarantine and Recovery"), this);
    set_look(title, "PageTitle");
    titles->addWidget(title);
    titles->addWidget(new QLabel(QStringLiteral("Protected holding area for files that need a recovery decision."), this));
    header->addLayout(titles);
    header->addStretch(1);
    summary_ = new QLabel(QStringLiteral("Items: —"), this);
    header->addWidget(summary_);
    refresh_button_ = new QPushButton(QStringLiteral("Refresh"), this);
    set_look(refresh_button_, "Primary");
    header->addWidget(refresh_button_);
    layout->addLayout(header);

    tabs_ = new QTabWidget(this);
    layout->addWidget(tabs_, 1);

    // Quarantined files.
    auto* files = new QSplitter(Qt::Horizontal, tabs_);
    auto* left = new QWidget(files);
    auto* left_layout = new QVBoxLayout(left);
    left_layout->setContentsMargins(0, 0, 0, 0);
    // The order of these headings has to match the column numbers used in show_quarantine, which
    // fills cells by index.
    table_ = make_record_table({"Filename", "Date", "Size", "Reason", "Recoverable"}, left);
    table_->setAccessibleName(QStringLiteral("Quarantined files"));
    // Turned off so that spare width goes to the filename column, set to stretch on the next line,
    // and not to the last column.
    table_->horizontalHeader()->setStretchLastSection(false);
    table_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    left_layout->addWidget(table_, 1);
    details_ = details_box(QStringLiteral("Select a quarantined item"), QStringLiteral("Quarantined item details"), left);
    details_->setMaximumHeight(145);
    left_layout->addWidget(details_);
    auto* buttons = new QHBoxLayout();
    restore_button_ = new QPushButton(QStringLiteral("Restore Original Location"), left);
    return_button_ = new QPushButton(QStringLiteral("Return to Waiting"), left);
    // Both buttons start disabled because no row is selected yet; quarantine_selection_changed
    // enables them for a recoverable item.
    restore_button_->setEnabled(false);
    return_button_->setEnabled(false);
    buttons->addWidget(restore_button_);
    buttons->addWidget(return_button_);
    buttons->addStretch(1);
    left_layout->addLayout(buttons);
    auto* note = new QLabel(QStringLiteral("Recovery never overwrites an existing file. Permanent deletion remains locked."),
                            left);
    set_look(note, "Subtle");
    note->setWordWrap(true);
    left_layout->addWidget(note);
    preview_ = new PdfPreview(client(), true, files);
    // The order of adding decides which size each pane gets: 560 for the list and 700 for the
    // preview.
    files->addWidget(left);
    files->addWidget(preview_);
    files->setSizes({560, 700});
    tabs_->addTab(files, QStringLiteral("Quarantined Files"));

    // Folder merge recovery.
    auto* merges = new QWidget(tabs_);
    auto* merges_layout = new QVBoxLayout(merges);
    auto* merge_note = new QLabel(
        QStringLiteral("Completed folder merges remain recoverable. Ravlo blocks Undo if later changes would be damaged."),
        merges);
    merge_note->setWordWrap(true);
    merges_layout->addWidget(merge_note);
    auto* vertical = new QSplitter(Qt::Vertical, merges);
    // As with the other table, show_merges fills these columns by index. The two path columns
    // share the spare width.
    merge_table_ = make_record_table({"Date", "Original source", "Kept destination", "Files", "Undo status"}, vertical);
    merge_table_->setAccessibleName(QStringLiteral("Completed folder merges"));
    merge_table_->horizontalHeader()->setStretchLastSection(false);
    merge_table_->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    merge_table_->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Stretch);
    auto* lower = new QWidget(vertical);
    auto* lower_layout = new QVBoxLayout(lower);
    lower_layout->setContentsMargins(0, 0, 0, 0);
    merge_details_ = details_box(QStringLiteral("Select a completed folder merge"),
                                 QStringLiteral("Folder merge details"), lower);
    lower_layout->addWidget(merge_details_, 1);
    auto* undo_row = new QHBoxLayout();
    undo_row->addStretch(1);
    undo_button_ = new QPushButton(QStringLiteral("Preview and Undo Selected Merge"), lower);
    set_look(undo_button_, "Primary");
    undo_button_->setEnabled(false);
    undo_row->addWidget(undo_button_);
    lower_layout->addLayout(undo_row);
    vertical->addWidget(merge_table_);
    vertical->addWidget(lower);
    vertical->setSizes({390, 210});
    merges_layout->addWidget(vertical, 1);
    tabs_->addTab(merges, QStringLiteral("Folder Merge Recovery"));

    connect(refresh_button_, &QPushButton::clicked, this, [this] { refresh(); });
    connect(table_, &QTableWidget::itemSelectionChanged, this, [this] { quarantine_selection_changed(); });
    connect(merge_table_, &QTableWidget::itemSelectionChanged, this, [this] { merge_selection_changed(); });
    // Both recovery buttons use one method and differ only in the action passed on.
    connect(restore_button_, &QPushButton::clicked, this, [this] { recover_selected(RESTORE_ORIGINAL); });
    connect(return_button_, &QPushButton::clicked, this, [this] { recover_selected(RETURN_TO_WAITING); });
    connect(undo_button_, &QPushButton::clicked, this, [this] { undo_selected_merge(); });
}

void QuarantinePage::unload_preview() { preview_->unload(); }
void QuarantinePage::set_preview_fullscreen_state(bool fullscreen) { preview_->set_fullscreen_state(fullscreen); }

// Reloads both tabs. The recovery buttons are disabled before the load starts, so that no recovery
// begins from a row about to be replaced; their former states are kept for the case where run_busy
// does not start.
void QuarantinePage::refresh() {
    const bool restore_enabled = restore_button_->isEnabled();
    const bool return_enabled = return_button_->isEnabled();
    restore_button_->setEnabled(false);
    return_button_->setEnabled(false);
    const bool started = run_busy(
        this, QStringLiteral("Loading Quarantine…"),
        [c = &client()]() -> std::any {
            Json both = Json::object();
            both["quarantine"] = c->quarantine();
            both["merge_recoveries"] = c->merge_recoveries();
            return both;
        },
        [this](const std::any& result) {
            const Json& both = reply_of(result);
            show_quarantine(both.value("quarantine", Json::object()));
            show_merges(both.value("merge_recoveries", Json::object()));
        },
        warn_failure(this, QStringLiteral("Quarantine")));
    // A load refused because the window is busy changes nothing: the buttons follow the
    // selection again.
    if (!started) {
        restore_button_->setEnabled(restore_enabled);
        return_button_->setEnabled(return_enabled);
    }
}

void QuarantinePage::show_quarantine(const Json& listing) {
    const Json items = items_of(listing);
    {
        // Signals are blocked while rows are removed and refilled; otherwise the selection handler
        // could run on rows that have no record yet.
        const QSignalBlocker blocker(table_);
        table_->clearSelection();
        table_->setRowCount(0);
        table_->setRowCount(static_cast<int>(items.size()));
        int row = 0;
        for (const Json& item : items) {
            table_->setItem(row, 0, read_only_item(qtext(member_text(item, "filename"))));
            table_->setItem(row, 1, read_only_item(qtext(local_time(item.value("quarantined_at", Json())))));
            table_->setItem(row, 2, read_only_item(qtext(human_size(item.value("size_bytes", Json())))));
            table_->setItem(row, 3, read_only_item(qtext(member_text(item, "reason"))));
            table_->setItem(row, 4, read_only_item(qtext(recoverable_text(item))));
            // The whole record stays with the row, so the selection handler and the recovery
            // action need no separate list that could fall out of step with the table.
            set_row_record(table_, row, item);
            ++row;
        }
        fit_columns(table_, 220, {1, 2});  // the date and the size; a long reason is cut short
    }
    summary_->setText(qtext(quarantine_summary(listing)));
    details_->clear();
    preview_->unload();
    // The previous selection may have hidden this button. With an empty listing no row is selected
    // below, so the handler would not show it again.
    restore_button_->setVisible(true);
    restore_button_->setEnabled(false);
    return_button_->setEnabled(false);
    // Has to come after the blocker's scope: the selection signal is what fills the details, loads
    // the preview and sets the buttons for the first row.
    if (table_->rowCount() > 0) table_->selectRow(0);
}

void QuarantinePage::quarantine_selection_changed() {
    const int row = table_->currentRow();
    const Json item = row_record(table_, row);
    // Without a row or a record, both actions are switched off, so they can't apply to an item no
    // longer shown.
    if (row < 0 || !item.is_object()) {
        details_->clear();
        restore_button_->setEnabled(false);
        return_button_->setEnabled(false);
        return;
    }
    const bool recoverable = is_recoverable(item);
    // Visibility and enabling follow separate rules: an item can hide the restore button and still
    // offer Return to Waiting if it is recoverable.
    restore_button_->setVisible(shows_restore_original(item));
    restore_button_->setEnabled(recoverable);
    return_button_->setEnabled(recoverable);
    details_->setPlainText(qtext(quarantine_details(item)));
    preview_->load_remote(qtext(member_text(item, "path")), qtext(member_text(item, "quarantined_at")), true);
}

void QuarantinePage::recover_selected(const QString& action) {
    const Json item = row_record(table_, table_->currentRow());
    if (!item.is_object()) return;
    // The title is taken from the pressed button's own text, so the dialogs name the action in the
    // words the person clicked.
    const QString title = action == RESTORE_ORIGINAL ? restore_button_->text() : return_button_->text();
    const std::string path = member_text(item, "path");
    const std::string chosen = action.toStdString();
    ConfirmedChange recovery;
    recovery.failure_title = title;
    recovery.plan_message = QStringLiteral("Preparing recovery plan…");
    // The plan and the change make the same host call. The plan passes an empty password and true
    // as the last argument; the change passes the password given and false. Path and action are
    // captured by value, so both calls concern the same file even if the selection has changed
    // meanwhile.
    recovery.plan = [c = &client(), path, chosen] { return c->restore_quarantine(path, chosen, "", true); };
    recovery.confirm = [this, title](const Json& plan) {
        return interaction().ask(this, QStringLiteral("Confirm ") + title, qtext(recovery_question(plan)));
    };
    recovery.password_title = title;
    recovery.change_message = QStringLiteral("Completing recovery…");
    recovery.change = [c = &client(), path, chosen](const Json&, const std::string& password) {
        return c->restore_quarantine(path, chosen, password, false);
    };
    // The result is shown first, and then both listings are loaded again, since the recovery has
    // made the rows on display out of date.
    recovery.done = [this](const Json& reply) {
        interaction().inform(this, QStringLiteral("Recovery Complete"), qtext(recovery_done_text(reply)));
        refresh();
    };
    run_confirmed_change(this, std::move(recovery));
}

// Follows the same order as show_quarantine: fill with signals blocked, reset the details and the
// button, then select the first row with signals working so that merge_selection_changed fills in
// the rest.
void QuarantinePage::show_merges(const Json& listing) {
    const Json items = items_of(listing);
    {
        const QSignalBlocker blocker(merge_table_);
        merge_table_->clearSelection();
        merge_table_->setRowCount(0);
        merge_table_->setRowCount(static_cast<int>(items.size()));
        int row = 0;
        for (const Json& item : items) {
            merge_table_->setItem(row, 0, read_only_item(qtext(local_time(item.value("completed_at", Json())))));
            merge_table_->setItem(row, 1, read_only_item(qtext(member_text(item, "source_path"))));
            merge_table_->setItem(row, 2, read_only_item(qtext(member_text(item, "destination_path"))));
            merge_table_->setItem(row, 3, read_only_item(qtext(member_text(item, "file_count"))));
            merge_table_->setItem(row, 4, read_only_item(qtext(undo_status_text(item))));
            set_row_record(merge_table_, row, item);
            ++row;
        }
        fit_columns(merge_table_);
    }
    merge_details_->clear();
    undo_button_->setEnabled(false);
    if (merge_table_->rowCount() > 0) merge_table_->selectRow(0);
}

void QuarantinePage::merge_selection_changed() {
    const int row = merge_table_->currentRow();
    const Json item = row_record(merge_table_, row);
    if (row < 0 || !item.is_object()) {
        merge_details_->clear();
        undo_button_->setEnabled(false);
        return;
    }
    merge_details_->setPlainText(qtext(merge_details(item)));
    // This decides from the listed record whether an undo may be started. The host's plan is still
    // checked in undo_selected_merge before anything is changed.
    undo_button_->setEnabled(can_start_undo(item));
}

void QuarantinePage::undo_selected_merge() {
    const Json item = row_record(merge_table_, merge_table_->currentRow());
    if (!item.is_object()) return;
    // The manifest path is how the merge is named to the host, in the plan and in the change
    // alike.
    const std::string manifest = member_text(item, "manifest_path");
    ConfirmedChange undo;
    undo.failure_title = QStringLiteral("Undo Folder Merge");
    undo.plan_message = QStringLiteral("Checking whether the merge can be safely undone…");
    undo.plan = [c = &client(), manifest] { return c->undo_customer_folder_merge(manifest, true); };
    undo.confirm = [this](const Json& plan) {
        // A plan that is no object or lacks can_undo counts as a refusal. The warning then takes
        // the place of the question, and false is returned just as for a declined question.
        if (!(plan.is_object() && plan.contains("can_undo") && truthy(plan["can_undo"]))) {
            interaction().warn(this, QStringLiteral("Undo Is Not Safe"), qtext(undo_blocked_text(plan)));
            return false;
        }
        return interaction().ask(this, QStringLiteral("Confirm Undo Folder Merge"), qtext(undo_question(plan)));
    };
    undo.change_message = QStringLiteral("Restoring the original folder structure…");
    // The password argument is ignored because this host call takes none; accordingly no password
    // title is set for the undo. The last argument is false here and true in the plan.
    undo.change = [c = &client(), manifest](const Json&, const std::string&) {
        return c->undo_customer_folder_merge(manifest, false);
    };
    undo.done = [this](const Json& reply) {
        interaction().inform(this, QStringLiteral("Folder Merge Undone"), qtext(undo_done_text(reply)));
        refresh();
    };
    run_confirmed_change(this, std::move(undo));
}

}  // namespace ravlo::gui
