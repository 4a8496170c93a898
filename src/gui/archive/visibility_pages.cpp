/*
 * Fills the Waiting and Archive pages from host replies and drives their previews. Each request
 * goes through run_busy, its reply is written into a table or tree on the GUI thread, and
 * selecting an entry hands its path and modification time to the preview. Refilling a table blocks
 * its signals, so handlers do not react to half-written rows. The archive tree loads lazily: the
 * top level once, then each folder when it is first expanded, with tree_epoch_ guarding item
 * pointers held across a request.
 */
#include "gui/archive/visibility_pages.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSplitter>
#include <QTabWidget>
#include <QTableWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "gui/archive/page_parts.h"
#include "gui/archive/visibility_rules.h"
#include "gui/common/display.h"
#include "gui/common/interaction.h"
#include "gui/common/look.h"
#include "gui/common/pdf_preview.h"
#include "host/client.h"

namespace ravlo::gui {
namespace {

// Kept apart from Qt::UserRole, which already holds the item's record; sharing the role would
// overwrite that record.
constexpr int CONTENTS_REQUESTED_ROLE = Qt::UserRole + 1;

// A null look leaves the widget with its default style; the same holds for button().
QLabel* label(const QString& text, const char* look, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    if (look != nullptr) set_look(l, look);
    return l;
}

QPushButton* button(const QString& text, const char* look, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    if (look != nullptr) set_look(b, look);
    return b;
}

QString modified_at(const Json& record) { return qtext(member_text(record, "modified_at")); }
QString path_of(const Json& record) { return qtext(member_text(record, "path")); }

}  // namespace

// ---- Waiting Documents -------------------------------------------------------------------

WaitingPage::WaitingPage(const PageContext& context, QWidget* parent) : Page(context, parent) {
    auto* layout = new QVBoxLayout(this);

    auto* header = new QHBoxLayout();
    header->addWidget(label(QStringLiteral("Documents Waiting to Process"), "PageTitle", this));
    header->addStretch(1);
    summary_ = label(QStringLiteral("Waiting: —   Ready: —"), nullptr, this);
    header->addWidget(summary_);
    refresh_button_ = button(QStringLiteral("Refresh"), "Primary", this);
    header->addWidget(refresh_button_);
    layout->addLayout(header);

    auto* actions = new QHBoxLayout();
    auto* note = label(QStringLiteral("Select a ready Bundle to preview it or move it into protected Quarantine."),
                       "Subtle", this);
    actions->addWidget(note);
    actions->addStretch(1);
    quarantine_button_ = button(QStringLiteral("Move Selected to Quarantine"), nullptr, this);
    quarantine_button_->setEnabled(false);
    actions->addWidget(quarantine_button_);
    layout->addLayout(actions);

    auto* splitter = new QSplitter(Qt::Horizontal, this);
    table_ = make_record_table({"Filename", "Scanned", "Size", "Pages", "Status"}, splitter);
    table_->setAccessibleName(QStringLiteral("Waiting Bundles"));
    preview_ = new PdfPreview(client(), false, splitter);
    splitter->addWidget(table_);
    splitter->addWidget(preview_);
    splitter->setSizes({520, 620});
    // The stretch factor gives the splitter the height that the header and action rows leave over.
    layout->addWidget(splitter, 1);

    connect(refresh_button_, &QPushButton::clicked, this, [this] { refresh(); });
    connect(quarantine_button_, &QPushButton::clicked, this, [this] { move_selected_to_quarantine(); });
    connect(table_, &QTableWidget::itemSelectionChanged, this, [this] { selection_changed(); });
    // The page count is known only once a PDF has been opened, so it reaches the table through
    // this signal and not through the listing.
    connect(preview_, &PdfPreview::loaded, this, &WaitingPage::preview_loaded);
}

void WaitingPage::unload_preview() { preview_->unload(); }
void WaitingPage::set_preview_fullscreen_state(bool fullscreen) { preview_->set_fullscreen_state(fullscreen); }

void WaitingPage::refresh() {
    // The state has to be read before the next line disables the button, or a refused load would
    // have nothing to restore.
    const bool was_enabled = quarantine_button_->isEnabled();
    quarantine_button_->setEnabled(false);
    const bool started =
        run_busy(this, QStringLiteral("Loading Waiting Documents…"), host_call([c = &client()] { return c->waiting(); }),
                 [this](const std::any& reply) { show_items(reply_of(reply)); },
                 warn_failure(this, QStringLiteral("Waiting Documents")));
    // A refused load changes nothing, the button included.
    if (!started) quarantine_button_->setEnabled(was_enabled);
}

// Rebuilds the table and puts the selection back on the PDF that was in the preview. The match is
// by path because rows can shift: a PDF at row 2 is found at row 3 when a new file is now listed
// before it.
void WaitingPage::show_items(const Json& reply) {
    const QString remembered = preview_->remote_path();
    // A reply without an "items" array is treated as an empty listing, so the table is cleared and
    // the preview unloaded.
    const Json items = reply.is_object() && reply.contains("items") && reply["items"].is_array() ? reply["items"]
                                                                                                  : Json::array();
    int selected = -1;
    {
        // Without the blocker, clearing the table would run selection_changed and unload the
        // preview before the old PDF is looked for. Its scope ends before selectRow below, whose
        // signal must get through.
        const QSignalBlocker blocker(table_);
        table_->clearSelection();
        table_->setCurrentCell(-1, -1);
        // Going through zero rows deletes the old cells together with their records, so no stale
        // record can remain in a reused row.
        table_->setRowCount(0);
        table_->setRowCount(static_cast<int>(items.size()));
        int row = 0;
        for (const Json& item : items) {
            table_->setItem(row, 0, read_only_item(qtext(member_text(item, "filename"))));
            table_->setItem(row, 1, read_only_item(qtext(local_time_minutes(item.value("modified_at", Json())))));
            table_->setItem(row, 2, read_only_item(qtext(human_size(item.value("size_bytes", Json())))));
            table_->setItem(row, 3, read_only_item(QStringLiteral("Open to view")));
            table_->setItem(row, 4, read_only_item(qtext(member_text(item, "status"))));
            // Has to follow the column 0 setItem above, since the record lives in that cell.
            set_row_record(table_, row, item);
            // The first match wins. The check for an empty remembered path keeps an entry without
            // a path from being selected when nothing was previewed.
            if (selected < 0 && !remembered.isEmpty() && path_of(item) == remembered) selected = row;
            ++row;
        }
        fit_columns(table_);
    }
    if (selected >= 0) {
        // The selection was cleared above, so this is a real change: it runs selection_changed,
        // which loads the preview again and decides the button from the new record.
        table_->selectRow(selected);
    } else {
        // The clearing happened with signals blocked, so selection_changed did not run and its
        // work for "nothing selected" is done here.
        preview_->unload();
        quarantine_button_->setEnabled(false);
    }
    summary_->setText(qtext(waiting_summary(items)));
}

Json WaitingPage::current_item() const { return row_record(table_, table_->currentRow()); }

// Keeps the preview and the button in step with the current row. Without a usable record both are
// reset; otherwise can_quarantine decides from the record whether the button works.
void WaitingPage::selection_changed() {
    const Json item = current_item();
    if (table_->currentRow() < 0 || !item.is_object()) {
        preview_->unload();
        quarantine_button_->setEnabled(false);
        return;
    }
    preview_->load_remote(path_of(item), modified_at(item));
    quarantine_button_->setEnabled(can_quarantine(item));
}

// The pages may arrive after the user has moved to another row, so the path is compared with the
// current row's before the count is written. Only column 3 is replaced, which leaves the record in
// column 0 untouched.
void WaitingPage::preview_loaded(const QString& path, int pages) {
    const int row = table_->currentRow();
    if (row < 0 || path_of(row_record(table_, row)) != path) return;
    table_->setItem(row, 3, read_only_item(QString::number(pages)));
}

// The path and the reason are fixed before the flow starts and are used for both host calls, so a
// selection that changes later cannot redirect the move.
void WaitingPage::move_selected_to_quarantine() {
    const Json item = current_item();
    if (!item.is_object()) return;
    const std::string path = member_text(item, "path");
    const QString title = QStringLiteral("Move to Quarantine");
    const std::optional<QString> typed =
        interaction().text(this, title, QStringLiteral("Why is this Bundle being moved to Quarantine?"));
    if (!typed) return;
    const std::string reason = trim(typed->toStdString());
    // A reason that trim leaves empty ends the flow just as Cancel does, before the host is
    // contacted.
    if (reason.empty()) return;

    ConfirmedChange move;
    move.failure_title = title;
    move.plan_message = QStringLiteral("Preparing Quarantine plan…");
    // The plan and the change are the same host call: here with an empty password and a final
    // true, in the change with the typed password and a final false. The lambda captures the
    // client pointer and copies of the texts, not the page, because it runs on the worker thread.
    move.plan = [c = &client(), path, reason] { return c->move_to_quarantine(path, reason, "", true); };
    move.confirm = [this](const Json& plan) {
        return interaction().ask(this, QStringLiteral("Confirm Quarantine Plan"), qtext(quarantine_plan_question(plan)));
    };
    move.password_title = QStringLiteral("Confirm Quarantine");
    move.change_message = QStringLiteral("Moving Bundle to Quarantine…");
    // The plan argument is ignored: the host receives the path and the reason again.
    move.change = [c = &client(), path, reason](const Json&, const std::string& password) {
        return c->move_to_quarantine(path, reason, password, false);
    };
    move.done = [this](const Json& reply) {
        interaction().inform(this, QStringLiteral("Moved to Quarantine"), qtext(quarantine_done_text(reply)));
        // Comes before refresh(), which remembers the button's state. If that reload is refused,
        // the remembered "disabled" is put back and the button stays off for a Bundle already
        // moved.
        quarantine_button_->setEnabled(false);
        refresh();
    };
    run_confirmed_change(this, std::move(move));
}

// ---- Archive -------------------------------------------------------------------------------

ArchivePage::ArchivePage(const PageContext& context, QWidget* parent) : Page(context, parent) {
    auto* layout = new QVBoxLayout(this);

    auto* header = new QHBoxLayout();
    header->addWidget(label(QStringLiteral("Archive"), "PageTitle", this));
    header->addStretch(1);
    search_box_ = new QLineEdit(this);
    search_box_->setPlaceholderText(QStringLiteral("Customer, job, invoice, year, month or filename"));
    search_box_->setMinimumWidth(360);
    search_box_->setAccessibleName(QStringLiteral("Search the archive"));
    header->addWidget(search_box_);
    search_button_ = button(QStringLiteral("Search"), "Primary", this);
    browse_button_ = button(QStringLiteral("Browse Folders"), nullptr, this);
    rebuild_button_ = button(QStringLiteral("Rebuild Search Index"), nullptr, this);
    header->addWidget(search_button_);
    header->addWidget(browse_button_);
    header->addWidget(rebuild_button_);
    layout->addLayout(header);

    auto* letters = new QHBoxLayout();
    letters->addWidget(label(QStringLiteral("Jump to:"), nullptr, this));
    // The buttons are stored in alphabetical order, which letter_button relies on when it turns a
    // letter into an index. The handler captures c by value, so each button keeps its own letter.
    for (char c = 'A'; c <= 'Z'; ++c) {
        auto* letter = button(QString(QChar(c)), nullptr, this);
        letter->setFixedWidth(31);
        letters->addWidget(letter);
        letters_.push_back(letter);
        connect(letter, &QPushButton::clicked, this, [this, c] { jump_to(QString(QChar(c))); });
    }
    letters->addStretch(1);
    layout->addLayout(letters);

    status_ = label(QStringLiteral("Folder view loads one directory level at a time."), "Subtle", this);
    layout->addWidget(status_);

    auto* splitter = new QSplitter(Qt::Horizontal, this);
    tabs_ = new QTabWidget(splitter);
    tree_ = new QTreeWidget(tabs_);
    tree_->setColumnCount(3);
    tree_->setHeaderLabels({"Folder or PDF", "Size", "Modified"});
    tree_->setSelectionMode(QAbstractItemView::SingleSelection);
    // With the last section's stretch off, the name column set to Stretch below takes all the
    // spare width.
    tree_->header()->setStretchLastSection(false);
    // The sized columns measure their first hundred rows, not the first thousand: a folder of
    // thousands of Sets would otherwise be measured again at every layout of the tree.
    tree_->header()->setResizeContentsPrecision(100);
    tree_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    tree_->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    tree_->header()->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    tree_->setAccessibleName(QStringLiteral("Archive folders"));
    results_ = make_record_table({"Customer", "Job", "Invoice", "Year", "Month", "Type", "Filename"}, tabs_);
    results_->setAccessibleName(QStringLiteral("Search results"));
    // The order of the tabs is fixed by use: load_root and show_root switch to index 0,
    // show_results to index 1.
    tabs_->addTab(tree_, QStringLiteral("Browse folders"));
    tabs_->addTab(results_, QStringLiteral("Search results"));
    preview_ = new PdfPreview(client(), false, splitter);
    splitter->addWidget(tabs_);
    splitter->addWidget(preview_);
    splitter->setSizes({650, 520});
    layout->addWidget(splitter, 1);

    connect(search_box_, &QLineEdit::returnPressed, this, [this] { search(); });
    connect(search_button_, &QPushButton::clicked, this, [this] { search(); });
    connect(browse_button_, &QPushButton::clicked, this, [this] { browse_folders(); });
    connect(rebuild_button_, &QPushButton::clicked, this, [this] { rebuild_index(); });
    // Expanding is what requests a folder's contents, so a folder must have a child to be
    // expandable; add_entries gives it a placeholder.
    connect(tree_, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* item) { expand_folder(item); });
    connect(tree_, &QTreeWidget::itemSelectionChanged, this, [this] { tree_selection_changed(); });
    connect(results_, &QTableWidget::itemSelectionChanged, this, [this] { result_selection_changed(); });
}

void ArchivePage::unload_preview() { preview_->unload(); }
void ArchivePage::set_preview_fullscreen_state(bool fullscreen) { preview_->set_fullscreen_state(fullscreen); }

// Either case works: 'c' becomes 'C' and gives index 2. A character outside A to Z, such as '1'
// with index -16, gives null.
QPushButton* ArchivePage::letter_button(QChar letter) const {
    const int index = letter.toUpper().unicode() - 'A';
    return index >= 0 && index < static_cast<int>(letters_.size()) ? letters_[index] : nullptr;
}

// True from the moment a listing is requested, not from its arrival; expand_folder clears the mark
// when the request fails or is refused.
bool ArchivePage::contents_requested(const QTreeWidgetItem* item) {
    return item != nullptr && item->data(0, CONTENTS_REQUESTED_ROLE).toBool();
}

// Once the top level is there, this only brings the folder tab to the front, so expanded folders
// and the selection survive. root_loaded_ is set in show_root, so after a failed load the next
// call asks again.
void ArchivePage::load_root() {
    if (root_loaded_) {
        tabs_->setCurrentIndex(0);
        return;
    }
    run_busy(this, QStringLiteral("Loading archive folders..."),
             host_call([c = &client()] { return c->archive_children(""); }),
             [this](const std::any& reply) { show_root(reply_of(reply)); }, warn_failure(this, QStringLiteral("Archive")));
}

// Adds one directory level under `parent`, or at the top of the tree when it is null. Entries of a
// type other than "pdf" or "folder" get a name and a record but neither size nor date nor
// children.
void ArchivePage::add_entries(QTreeWidgetItem* parent, const Json& entries) {
    if (!entries.is_array()) return;
    // The items join the tree in one insertion: one by one, a listing of thousands of Sets
    // would make the view lay itself out again thousands of times.
    QList<QTreeWidgetItem*> items;
    items.reserve(static_cast<qsizetype>(entries.size()));
    for (const Json& entry : entries) {
        auto* item = new QTreeWidgetItem();
        item->setText(0, qtext(member_text(entry, "name")));
        if (member_text(entry, "type") == "pdf") {
            item->setText(1, qtext(human_size(entry.value("size_bytes", Json()))));
            item->setText(2, qtext(local_time_minutes(entry.value("modified_at", Json()))));
        }
        set_item_record(item, entry);
        if (member_text(entry, "type") == "folder") {
            // The child makes the folder expandable before its contents are known. Its record has
            // a type of its own, so selecting it loads no preview and expanding code does not take
            // it for a folder.
            auto* placeholder = new QTreeWidgetItem(item);
            placeholder->setText(0, QStringLiteral("Open to load contents"));
            set_item_record(placeholder, Json{{"type", "placeholder"}});
        }
        items.append(item);
    }
    // Until this line the new items have no owner; the tree or the parent item takes them over
    // here and deletes them later.
    if (parent == nullptr) tree_->addTopLevelItems(items); else parent->addChildren(items);
}

void ArchivePage::show_root(const Json& reply) {
    // Has to change whenever the tree is cleared: the clear below deletes every item, and listings
    // still under way compare this number before using the pointer they hold.
    ++tree_epoch_;
    tree_->clear();
    add_entries(nullptr, reply.is_object() ? reply.value("items", Json::array()) : Json::array());
    // Set only after the entries are in, since jump_to takes it as the sign that the top level can
    // be searched.
    root_loaded_ = true;
    tabs_->setCurrentIndex(0);
    status_->setText(qtext(root_status(static_cast<std::size_t>(tree_->topLevelItemCount()))));
}

void ArchivePage::expand_folder(QTreeWidgetItem* item) {
    const Json entry = item_record(item);
    // Expanding a folder again while its listing is under way, or after it has arrived, stops here
    // and sends no second request.
    if (member_text(entry, "type") != "folder" || contents_requested(item)) return;
    // Marked before the request goes out, so that closing and reopening the folder meanwhile does
    // not request it twice.
    item->setData(0, CONTENTS_REQUESTED_ROLE, true);
    const std::string path = member_text(entry, "path");
    // A folder item lives until the tree is cleared (the top level is loaded once and a
    // folder's children are replaced only on its first listing), so the epoch of the tree
    // tells whether the item still exists when the reply comes.
    const std::uint64_t epoch = tree_epoch_;
    const auto find_item = [this, item, epoch]() -> QTreeWidgetItem* { return epoch == tree_epoch_ ? item : nullptr; };
    const bool started = run_busy(
        this, qtext(opening_message(entry)), host_call([c = &client(), path] { return c->archive_children(path); }),
        [this, find_item, entry](const std::any& result) {
            QTreeWidgetItem* folder = find_item();
            if (folder == nullptr) return;
            const Json& reply = reply_of(result);
            // takeChildren only detaches the placeholder, so it has to be deleted as well. It must
            // go before the real entries are added, or it would stay listed among them.
            qDeleteAll(folder->takeChildren());
            add_entries(folder, reply.is_object() ? reply.value("items", Json::array()) : Json::array());
            status_->setText(qtext(folder_status(reply, entry)));
        },
        [this, find_item](std::exception_ptr error) {
            // With the mark cleared, expanding the folder again repeats the request; its
            // placeholder is still in place, so it can still be expanded.
            if (QTreeWidgetItem* folder = find_item()) folder->setData(0, CONTENTS_REQUESTED_ROLE, false);
            interaction().warn(this, QStringLiteral("Archive"), error_text(error));
        });
    // A listing refused because the window is busy was never asked for: it may be asked again.
    if (!started) item->setData(0, CONTENTS_REQUESTED_ROLE, false);
}

// Selecting a folder or nothing leaves the current preview as it is, so the user can walk through
// the tree with a PDF open.
void ArchivePage::tree_selection_changed() {
    const QList<QTreeWidgetItem*> selected = tree_->selectedItems();
    if (selected.isEmpty()) return;
    const Json entry = item_record(selected.front());
    if (member_text(entry, "type") == "pdf") preview_->load_remote(path_of(entry), modified_at(entry));
}

void ArchivePage::jump_to(const QString& letter) {
    // There are no names to search before the top level has arrived, so the click starts that load
    // instead.
    if (!root_loaded_) {
        load_root();
        return;
    }
    std::vector<std::string> names;
    // The names are gathered in tree order, so the index that letter_jump_index returns is also
    // the top-level item's index.
    for (int i = 0; i < tree_->topLevelItemCount(); ++i) names.push_back(tree_->topLevelItem(i)->text(0).toStdString());
    const auto found = letter_jump_index(names, letter.toStdString());
    if (!found) return;
    QTreeWidgetItem* item = tree_->topLevelItem(static_cast<int>(*found));
    tree_->setCurrentItem(item);
    tree_->scrollToItem(item);
}

// A blank search box means folder view, which is also how browse_folders and rebuild_index can end
// up back at the tree.
void ArchivePage::search() {
    const std::string text = search_box_->text().toStdString();
    if (is_blank_search(text)) {
        load_root();
        return;
    }
    run_busy(this, QStringLiteral("Searching the archive…"),
             host_call([c = &client(), text] { return c->archive_search(text); }),
             [this](const std::any& reply) { show_results(reply_of(reply)); },
             warn_failure(this, QStringLiteral("Archive Search")));
}

void ArchivePage::show_results(const Json& reply) {
    const Json items = reply.is_object() && reply.contains("items") && reply["items"].is_array() ? reply["items"]
                                                                                                  : Json::array();
    {
        // With signals blocked, refilling the table does not run result_selection_changed, and the
        // preview keeps its PDF while new results come in.
        const QSignalBlocker blocker(results_);
        results_->clearSelection();
        results_->setRowCount(0);
        results_->setRowCount(static_cast<int>(items.size()));
        int row = 0;
        for (const Json& item : items) {
            int column = 0;
            // The keys must stay in the order of the column headings given to make_record_table in
            // the constructor; the column number is simply counted along.
            for (const char* key : {"customer", "job_number", "invoice_number", "year", "month", "document_type",
                                    "filename"})
                results_->setItem(row, column++, read_only_item(qtext(member_text(item, key))));
            // Written after the customer cell in column 0, which carries the record.
            set_row_record(results_, row, item);
            ++row;
        }
        // A lower limit than the default 320 pixels, as seven columns share this table. The
        // stretched Filename column is not fitted.
        fit_columns(results_, 220);
    }
    status_->setText(qtext(search_status(reply)));
    tabs_->setCurrentIndex(1);
}

// Without a current row holding a record the preview is left alone, unlike on the Waiting page,
// where it is unloaded.
void ArchivePage::result_selection_changed() {
    const int row = results_->currentRow();
    const Json item = row_record(results_, row);
    if (row < 0 || !item.is_object()) return;
    preview_->load_remote(path_of(item), modified_at(item));
}

void ArchivePage::browse_folders() {
    // Clearing the text also matters later: a search started after an index rebuild then finds a
    // blank box and stays with the folders.
    search_box_->clear();
    load_root();
}

void ArchivePage::rebuild_index() {
    status_->setText(QStringLiteral("Refreshing the read-only archive index..."));
    // Each way out has to enable the button again: the reply, the error, and the refusal tested at
    // the end, where neither handler runs.
    rebuild_button_->setEnabled(false);
    const bool started = run_busy(
        this, QStringLiteral("Refreshing the archive index…"),
        host_call([c = &client()] { return c->refresh_archive_index(); }),
        [this](const std::any& reply) {
            rebuild_button_->setEnabled(true);
            status_->setText(qtext(index_refreshed_status(reply_of(reply))));
            // Repeats the search in the box against the refreshed index. With a blank box it goes
            // to load_root, which just shows the folder tab if the top level is already loaded.
            search();
        },
        [this](std::exception_ptr error) {
            rebuild_button_->setEnabled(true);
            // A failure here replaces the progress text in the status line, where the other
            // requests of this page open a warning box.
            status_->setText(error_text(error));
        });
    if (!started) rebuild_button_->setEnabled(true);
}

}  // namespace ravlo::gui
