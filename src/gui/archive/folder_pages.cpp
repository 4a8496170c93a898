/*
 * Builds the page that compares two archive folders and merges one into the other. A host listing
 * fills both choosers and the folder table, and selecting a table row sets the source. A preview
 * of the chosen pair then fills the file table, where each conflict gets a decision chooser. The
 * held plan_ belongs to one source and destination, so selection_change drops it whenever either
 * is chosen anew, and completing a merge needs a plan plus decisions that merge_ready accepts.
 * Host calls go through run_busy or run_confirmed_change, and their replies come back to
 * show_folders, show_plan or the merge's done step. The tables own their cell widgets, while
 * ignore_checks_ and conflict_choosers_ only point at them and must be emptied whenever the rows
 * are rebuilt.
 */
#include "gui/archive/folder_pages.h"

#include <QBrush>
#include <QCheckBox>
#include <QColor>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSplitter>
#include <QTableWidget>
#include <QVBoxLayout>

#include "gui/archive/page_parts.h"
#include "gui/archive/visibility_rules.h"
#include "gui/common/display.h"
#include "gui/common/interaction.h"
#include "gui/common/look.h"
#include "host/client.h"

namespace ravlo::gui {
namespace {

const QColor PAIR_ROW_COLOUR(0xff, 0xf1, 0xcc);
const QColor CONFLICT_ROW_COLOUR(0xff, 0xd9, 0xd9);
const QString FOLDER_MERGING = QStringLiteral("Folder Merging");
const QString FOLDER_MERGE = QStringLiteral("Folder Merge");

// A null look leaves the button with its default appearance.
QPushButton* push_button(const QString& text, const char* look, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    if (look != nullptr) set_look(b, look);
    return b;
}

QLabel* wrapped(const QString& text, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setWordWrap(true);
    return l;
}

// The path is the entry's data, not its visible name, so two folders with the same name stay
// distinct. The "Choose a folder" entry holds a null string and therefore gives "".
std::string chooser_path(const QComboBox* chooser) { return chooser->currentData().toString().toStdString(); }

void select_path(QComboBox* chooser, const std::string& path) {
    // An empty path goes straight to entry 0, and a path that is no longer listed (findData gives
    // -1) ends there too, so the chooser falls back to "Choose a folder" rather than to no entry.
    const int index = path.empty() ? 0 : chooser->findData(qtext(path));
    chooser->setCurrentIndex(index < 0 ? 0 : index);
}

}  // namespace

CustomerFoldersPage::CustomerFoldersPage(const PageContext& context, QWidget* parent) : Page(context, parent) {
    auto* layout = new QVBoxLayout(this);

    auto* header = new QHBoxLayout();
    auto* titles = new QVBoxLayout();
    auto* title = new QLabel(FOLDER_MERGING, this);
    set_look(title, "PageTitle");
    titles->addWidget(title);
    titles->addWidget(new QLabel(QStringLiteral("Compare and safely merge duplicate or similar folders. No AI call is used."),
                                 this));
    header->addLayout(titles);
    header->addStretch(1);
    summary_ = new QLabel(QStringLiteral("Folders: —"), this);
    header->addWidget(summary_);
    refresh_button_ = push_button(QStringLiteral("Refresh"), "Primary", this);
    header->addWidget(refresh_button_);
    layout->addLayout(header);

    auto* selector = new QFrame(this);
    set_look(selector, "Card");
    auto* grid = new QGridLayout(selector);
    grid->addWidget(new QLabel(QStringLiteral("SOURCE — this folder will be removed after verified recovery"), selector),
                    0, 0);
    grid->addWidget(new QLabel(QStringLiteral("DESTINATION — this is the folder Ravlo will keep"), selector), 0, 2);
    source_ = new QComboBox(selector);
    source_->setAccessibleName(QStringLiteral("Source folder"));
    destination_ = new QComboBox(selector);
    destination_->setAccessibleName(QStringLiteral("Destination folder"));
    auto* reverse = push_button(QStringLiteral("⇄ Reverse Direction"), nullptr, selector);
    grid->addWidget(source_, 1, 0);
    grid->addWidget(reverse, 1, 1);
    grid->addWidget(destination_, 1, 2);
    source_information_ = wrapped(QStringLiteral("Choose a source folder"), selector);
    destination_information_ = wrapped(QStringLiteral("Choose a destination folder"), selector);
    auto* arrow = new QLabel(QStringLiteral("→"), selector);
    arrow->setAlignment(Qt::AlignCenter);
    grid->addWidget(source_information_, 2, 0);
    grid->addWidget(arrow, 2, 1);
    grid->addWidget(destination_information_, 2, 2);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(2, 1);
    layout->addWidget(selector);

    auto* splitter = new QSplitter(Qt::Vertical, this);
    auto* upper = new QWidget(splitter);
    auto* upper_layout = new QVBoxLayout(upper);
    upper_layout->setContentsMargins(0, 0, 0, 0);
    auto* filter_row = new QHBoxLayout();
    filter_ = new QLineEdit(upper);
    filter_->setPlaceholderText(QStringLiteral("Filter folders by name"));
    filter_->setAccessibleName(QStringLiteral("Filter folders by name"));
    only_similar_ = new QCheckBox(QStringLiteral("Only show potential duplicate / similar names"), upper);
    only_similar_->setChecked(true);
    apply_ = push_button(QStringLiteral("Apply"), nullptr, upper);
    apply_->setEnabled(false);
    filter_row->addWidget(filter_, 1);
    filter_row->addWidget(only_similar_);
    filter_row->addWidget(apply_);
    upper_layout->addLayout(filter_row);
    folder_table_ = make_record_table({"Folder", "Contents", "Similar folder", "Path", "Ignore"}, upper);
    folder_table_->setAccessibleName(QStringLiteral("Customer folders"));
    QHeaderView* folder_header = folder_table_->horizontalHeader();
    // The last column holds only a tick box, so it is sized to its contents, and the spare width
    // goes to the two stretched columns, Similar folder and Path.
    folder_header->setStretchLastSection(false);
    folder_header->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    folder_header->setSectionResizeMode(2, QHeaderView::Stretch);
    folder_header->setSectionResizeMode(3, QHeaderView::Stretch);
    folder_header->setSectionResizeMode(4, QHeaderView::ResizeToContents);
    upper_layout->addWidget(folder_table_, 1);

    auto* lower = new QWidget(splitter);
    auto* lower_layout = new QVBoxLayout(lower);
    lower_layout->setContentsMargins(0, 0, 0, 0);
    auto* plan_row = new QHBoxLayout();
    plan_summary_ = wrapped(QStringLiteral("Preview the merge to see every file action and conflict."), lower);
    preview_ = push_button(QStringLiteral("Preview Merge"), nullptr, lower);
    preview_->setEnabled(false);
    plan_row->addWidget(plan_summary_, 1);
    plan_row->addWidget(preview_);
    lower_layout->addLayout(plan_row);
    file_table_ = make_record_table({"Source item", "Finding", "Decision / action", "Final destination", "Size"}, lower);
    file_table_->setAccessibleName(QStringLiteral("Merge plan files"));
    file_table_->setWordWrap(true);  // a long destination path takes two lines, not an ellipsis
    file_table_->setSelectionMode(QAbstractItemView::SingleSelection);
    QHeaderView* file_header = file_table_->horizontalHeader();
    file_header->setStretchLastSection(false);
    file_header->setSectionResizeMode(0, QHeaderView::Stretch);
    file_header->setSectionResizeMode(2, QHeaderView::Stretch);
    file_header->setSectionResizeMode(3, QHeaderView::Stretch);
    lower_layout->addWidget(file_table_, 1);
    auto* merge_row = new QHBoxLayout();
    auto* notice = wrapped(
        QStringLiteral("Recovery is verified before the source folder is removed. Ravlo never overwrites silently."), lower);
    set_look(notice, "Subtle");
    merge_ = push_button(QStringLiteral("Complete Folder Merge"), "Primary", lower);
    merge_->setEnabled(false);
    merge_row->addWidget(notice, 1);
    merge_row->addWidget(merge_);
    lower_layout->addLayout(merge_row);
    splitter->addWidget(upper);
    splitter->addWidget(lower);
    // Initial heights in pixels; the splitter scales them to the space it really has, in about
    // this ratio.
    splitter->setSizes({280, 390});
    layout->addWidget(splitter, 1);

    // items_ is still empty here, so each chooser receives just its "Choose a folder" entry until
    // the first listing arrives.
    fill_chooser(source_, "");
    fill_chooser(destination_, "");

    // Connected last, once every widget exists: selection_change and filter_rows touch the file
    // table, the buttons and the labels, and would reach null pointers if a signal arrived
    // earlier.
    connect(refresh_button_, &QPushButton::clicked, this, [this] { refresh(); });
    connect(reverse, &QPushButton::clicked, this, [this] { reverse_direction(); });
    connect(source_, &QComboBox::currentIndexChanged, this, [this] { selection_change(); });
    connect(destination_, &QComboBox::currentIndexChanged, this, [this] { selection_change(); });
    connect(filter_, &QLineEdit::textChanged, this, [this] { filter_rows(); });
    connect(only_similar_, &QCheckBox::toggled, this, [this] { filter_rows(); });
    connect(apply_, &QPushButton::clicked, this, [this] { apply_ignores(); });
    connect(preview_, &QPushButton::clicked, this, [this] { preview_merge(); });
    connect(merge_, &QPushButton::clicked, this, [this] { complete_merge(); });
    connect(folder_table_, &QTableWidget::itemSelectionChanged, this, [this] {
        const int row = folder_table_->currentRow();
        // The current row can be -1 when nothing is current, and it must index filtered_items_,
        // which holds the rows in table order.
        if (row < 0 || row >= static_cast<int>(filtered_items_.size())) return;
        {
            // Blocks the chooser's own signal so that selection_change runs once, from the call
            // below, instead of twice. The explicit call also runs when the clicked row already is
            // the source, which drops a held plan as well.
            const QSignalBlocker blocker(source_);
            select_path(source_, member_text(filtered_items_[static_cast<std::size_t>(row)].folder, "path"));
        }
        selection_change();
    });
}

std::string CustomerFoldersPage::source_path() const { return chooser_path(source_); }
std::string CustomerFoldersPage::destination_path() const { return chooser_path(destination_); }
// The chooser's signal is not blocked here, so a path that changes the entry also runs
// selection_change and discards the held plan.
void CustomerFoldersPage::choose_source(const std::string& path) { select_path(source_, path); }
void CustomerFoldersPage::choose_destination(const std::string& path) { select_path(destination_, path); }

QCheckBox* CustomerFoldersPage::ignore_tick(int row) const {
    // The cell holds a centring widget with the tick box as its child, hence the search below it.
    // Rows that are not a similar pair have no cell widget and give null.
    QWidget* cell = folder_table_->cellWidget(row, 4);
    return cell == nullptr ? nullptr : cell->findChild<QCheckBox*>();
}

QComboBox* CustomerFoldersPage::decision_chooser(int row) const {
    // Here the chooser is the cell widget itself. Files without a conflict have a text item in
    // column 2, so the cast receives null and returns null.
    return qobject_cast<QComboBox*>(file_table_->cellWidget(row, 2));
}

// The pointer refers into items_ and lasts only until show_folders replaces the listing; use it at
// once and do not store it.
const Json* CustomerFoldersPage::listed_folder(const std::string& path) const {
    if (path.empty()) return nullptr;
    for (const Json& folder : items_)
        if (member_text(folder, "path") == path) return &folder;
    return nullptr;
}

void CustomerFoldersPage::refresh() {
    // Remembered before the button is switched off, because the state is needed again if the
    // listing does not start. A listing that arrives goes through show_folders, which drops the
    // plan and leaves the button off until the next preview.
    const bool was_enabled = merge_->isEnabled();
    merge_->setEnabled(false);
    const bool started = run_busy(this, QStringLiteral("Reading folders…"),
                                  host_call([c = &client()] { return c->customer_folders(); }),
                                  [this](const std::any& reply) { show_folders(reply_of(reply)); },
                                  warn_failure(this, FOLDER_MERGING));
    // A listing refused because the window is busy leaves the held plan as it was.
    if (!started) merge_->setEnabled(was_enabled);
}

void CustomerFoldersPage::fill_chooser(QComboBox* chooser, const std::string& keep) {
    // Without this, clear() and the first added entry would emit index changes, and
    // selection_change would run on a half-filled chooser. Callers that need the page updated must
    // call selection_change themselves, as show_folders does.
    const QSignalBlocker blocker(chooser);
    chooser->clear();
    chooser->addItem(QStringLiteral("Choose a folder"), QString());
    for (const Json& folder : items_)
        chooser->addItem(qtext(member_text(folder, "name")), qtext(member_text(folder, "path")));
    select_path(chooser, keep);
}

void CustomerFoldersPage::show_folders(const Json& reply) {
    // Both paths are read before the choosers are refilled, so the user's choice survives a
    // refresh as long as the folders are still listed.
    const std::string source = source_path();
    const std::string destination = destination_path();
    // A reply without an "items" array empties the list instead of failing.
    items_ = reply.is_object() && reply.contains("items") && reply["items"].is_array() ? reply["items"] : Json::array();
    summary_->setText(qtext(folders_summary(reply)));
    const Json count = reply.is_object() ? reply.value("similarity_count", Json(0)) : Json(0);
    // A count that is absent or not a whole number is reported as 0.
    emit attention_count_changed(count.is_number_integer() ? count.get<int>() : 0);
    fill_chooser(source_, source);
    fill_chooser(destination_, destination);
    filter_rows();
    // The choosers were refilled with their signals blocked, so this call is what drops the old
    // plan and updates the information labels and buttons for the new listing.
    selection_change();
}

void CustomerFoldersPage::filter_rows() {
    // Always filters the full listing in items_, not the previous result, so shortening the filter
    // text brings rows back.
    filtered_items_ = filter_folder_rows(items_, filter_->text().toStdString(), only_similar_->isChecked());
    // Emptied before the rows go, since removing the rows deletes the tick boxes these entries
    // point at. Ticks are not carried over to the new rows.
    ignore_checks_.clear();
    // filtered_items_ already holds the new rows while the table still shows the old ones. An
    // unblocked selection change here could look up an old row number in the new list and choose
    // the wrong source folder.
    const QSignalBlocker blocker(folder_table_);
    folder_table_->clearSelection();
    // Going through zero removes the old cell widgets. Setting just the new count would leave old
    // tick boxes in the rows that remain, for example in the first 5 when going from 8 rows to 5.
    folder_table_->setRowCount(0);
    folder_table_->setRowCount(static_cast<int>(filtered_items_.size()));
    int row = 0;
    for (const FolderRow& entry : filtered_items_) {
        const std::string path = member_text(entry.folder, "path");
        // setItem hands these to the table, which deletes them with their rows. The Contents cell
        // is a fixed text because no contents are counted for the listing.
        QTableWidgetItem* cells[] = {
            read_only_item(qtext(member_text(entry.folder, "name"))),
            read_only_item(QStringLiteral("Calculated when previewed")),
            read_only_item(entry.is_pair() ? qtext(entry.similar) : QString::fromUtf8(EMPTY_VALUE)),
            read_only_item(qtext(path)),
        };
        for (int column = 0; column < 4; ++column) {
            if (entry.is_pair()) cells[column]->setBackground(PAIR_ROW_COLOUR);
            folder_table_->setItem(row, column, cells[column]);
        }
        set_row_record(folder_table_, row, entry.folder);
        // Kept beside the row's record, so the path can be read from the first cell alone.
        cells[0]->setData(Qt::UserRole + 1, qtext(path));
        if (entry.is_pair()) {
            auto* holder = new QWidget(folder_table_);
            auto* holder_layout = new QHBoxLayout(holder);
            holder_layout->setContentsMargins(0, 0, 0, 0);
            holder_layout->setAlignment(Qt::AlignCenter);
            auto* tick = new QCheckBox(holder);
            tick->setToolTip(QStringLiteral("Ignore this folder-name combination"));
            tick->setAccessibleName(QStringLiteral("Ignore this folder-name combination"));
            holder_layout->addWidget(tick);
            folder_table_->setCellWidget(row, 4, holder);
            // Stores the pair with its tick box, so apply_ignores does not have to work out which
            // folders a row stands for.
            ignore_checks_.emplace_back(tick, entry.pair());
            connect(tick, &QCheckBox::toggled, this, [this] { update_apply(); });
        }
        ++row;
    }
    fit_columns(folder_table_);
    // The new tick boxes all start unticked, so this switches Apply off after every rebuild.
    update_apply();
}

void CustomerFoldersPage::update_apply() {
    bool any = false;
    for (const auto& [tick, pair] : ignore_checks_) any = any || tick->isChecked();
    apply_->setEnabled(any);
}

void CustomerFoldersPage::apply_ignores() {
    // Copied out before the call, because handling the reply rebuilds the table and empties
    // ignore_checks_.
    std::vector<FolderPair> pairs;
    for (const auto& [tick, pair] : ignore_checks_)
        if (tick->isChecked()) pairs.push_back(pair);
    if (pairs.empty()) return;
    run_busy(this, QStringLiteral("Applying ignored folder matches…"),
             host_call([c = &client(), pairs] { return c->ignore_folder_similarities(pairs); }),
             [this](const std::any& result) {
                 const Json& reply = reply_of(result);
                 // The reply is read as a new listing, so it has to carry "items". The summary is
                 // set afterwards because show_folders writes its own text to the same label.
                 show_folders(reply);
                 summary_->setText(qtext(ignored_summary(reply)));
             },
             warn_failure(this, FOLDER_MERGING));
}

// Returns the page to the state before a preview. A plan describes one pair of folders, so keeping
// it after a change would offer a merge of folders that are no longer the ones chosen.
void CustomerFoldersPage::selection_change() {
    plan_.reset();
    // Must come with the row removal below, which deletes the choosers these pointers refer to.
    conflict_choosers_.clear();
    file_table_->setRowCount(0);
    merge_->setEnabled(false);
    const bool ready = preview_ready(source_path(), destination_path(), items_);
    preview_->setEnabled(ready);
    set_next_step(preview_, ready);
    source_information_->setText(qtext(folder_information(listed_folder(source_path()))));
    destination_information_->setText(qtext(folder_information(listed_folder(destination_path()))));
    plan_summary_->setText(QStringLiteral("Preview the merge to see every file action and conflict."));
}

void CustomerFoldersPage::reverse_direction() {
    // Both paths are read first; otherwise the second assignment would read the chooser already
    // changed by the first. With source A and destination B, the result is source B and
    // destination A, and an unset side simply changes places.
    const std::string source = source_path();
    const std::string destination = destination_path();
    {
        // Between the two assignments both choosers show the same folder. Blocking their signals
        // keeps selection_change from seeing that state and lets it run once, after the exchange.
        const QSignalBlocker source_blocker(source_);
        const QSignalBlocker destination_blocker(destination_);
        select_path(source_, destination);
        select_path(destination_, source);
    }
    selection_change();
}

void CustomerFoldersPage::preview_merge() {
    // The paths are copied into the call, so it works on the pair chosen at the click. The empty
    // object means no decisions are sent yet; complete_merge asks again with the chosen ones.
    const std::string source = source_path();
    const std::string destination = destination_path();
    run_busy(this, QStringLiteral("Checking every file and folder…"),
             host_call([c = &client(), source, destination] {
                 return c->preview_customer_folder_merge(source, destination, Json::object());
             }),
             [this](const std::any& reply) { show_plan(reply_of(reply)); }, warn_failure(this, FOLDER_MERGE));
}

void CustomerFoldersPage::show_plan(const Json& plan) {
    plan_ = plan;
    // The old choosers are deleted when the row count goes to zero, so their pointers are dropped
    // first. The zero step also keeps a chooser from an earlier plan out of a row that now has no
    // conflict.
    conflict_choosers_.clear();
    const Json files = plan.is_object() && plan.contains("files") && plan["files"].is_array() ? plan["files"]
                                                                                               : Json::array();
    file_table_->setRowCount(0);
    file_table_->setRowCount(static_cast<int>(files.size()));
    int row = 0;
    for (const Json& file : files) {
        const std::string conflict = member_text(file, "conflict");
        QTableWidgetItem* cells[] = {
            read_only_item(qtext(member_text(file, "relative_path"))),
            read_only_item(qtext(finding_text(conflict))),
            read_only_item(qtext(member_text(file, "result_path"))),
            read_only_item(qtext(human_size(file.value("size_bytes", Json())))),
        };
        // Maps the four cells to their columns and skips column 2, which is filled below with
        // either a text or a chooser. The third cell, result_path, thus lands in column 3.
        const int columns[] = {0, 1, 3, 4};
        for (int i = 0; i < 4; ++i) {
            // Every value other than "none" is treated as a conflict, here for the colour and
            // below for the decision chooser, so a new kind of conflict also needs a decision.
            if (conflict != "none") cells[i]->setBackground(CONFLICT_ROW_COLOUR);
            file_table_->setItem(row, columns[i], cells[i]);
        }
        set_row_record(file_table_, row, file);
        if (conflict == "none") {
            file_table_->setItem(row, 2, read_only_item(QStringLiteral("Copy into destination")));
        } else {
            auto* chooser = new QComboBox(file_table_);
            chooser->setAccessibleName(QStringLiteral("Decision for ") + qtext(member_text(file, "relative_path")));
            for (const ActionLabel& action : ACTION_LABELS)
                chooser->addItem(QString::fromUtf8(action.label), QString::fromUtf8(action.value));
            // Preselects the action the plan names for this file. It is set before the signal is
            // connected, so readiness is worked out once, after all rows are in place, and not for
            // each row being built.
            chooser->setCurrentIndex(action_index(member_text(file, "action")));
            file_table_->setCellWidget(row, 2, chooser);
            conflict_choosers_.emplace_back(member_text(file, "relative_path"), chooser);
            connect(chooser, &QComboBox::currentIndexChanged, this, [this] { evaluate_merge_readiness(); });
        }
        ++row;
    }
    fit_columns(file_table_);
    plan_summary_->setText(qtext(plan_summary(plan)));
    evaluate_merge_readiness();
}

// Maps relative path to chosen action for the conflicting files only; files that are simply copied
// do not appear. With one conflict in "a/b.pdf" the object has that single key, and without
// conflicts it is empty.
Json CustomerFoldersPage::decisions() const {
    Json out = Json::object();
    for (const auto& [relative_path, chooser] : conflict_choosers_) out[relative_path] = chooser_path(chooser);
    return out;
}

// Called after a plan is shown and after each decision. Complete Folder Merge opens only when
// merge_ready accepts the held plan and the chosen values; until then Preview Merge stays marked
// as the next step.
void CustomerFoldersPage::evaluate_merge_readiness() {
    std::vector<std::string> values;
    for (const auto& [relative_path, chooser] : conflict_choosers_) values.push_back(chooser_path(chooser));
    const bool ready = merge_ready(plan_.has_value(), values);
    merge_->setEnabled(ready);
    set_next_step(preview_, !ready);
}

void CustomerFoldersPage::complete_merge() {
    if (!plan_) return;
    // The paths come from the plan and not from the choosers, so the final check covers the
    // folders the user saw in the preview.
    const std::string source = member_text(*plan_, "source_path");
    const std::string destination = member_text(*plan_, "destination_path");
    const Json chosen = decisions();
    ConfirmedChange merge;
    merge.failure_title = FOLDER_MERGE;
    merge.plan_message = QStringLiteral("Confirming the final merge plan…");
    // Asks the host for the plan a second time, now with the decisions, so the user confirms a
    // plan that already takes them into account. Paths and decisions are captured by value because
    // this runs after complete_merge has gone on, whereas the client is held by pointer and must
    // outlive the call.
    merge.plan = [c = &client(), source, destination, chosen] {
        return c->preview_customer_folder_merge(source, destination, chosen);
    };
    merge.confirm = [this](const Json& final_plan) {
        const std::string unresolved = member_text(final_plan, "unresolved_count");
        // The count is compared as text: "2" warns and returns false, while "0" or an empty text
        // goes on to the final question.
        if (!unresolved.empty() && unresolved != "0") {
            interaction().warn(this, FOLDER_MERGE, QStringLiteral("Resolve every conflict first."));
            return false;
        }
        return interaction().ask(this, QStringLiteral("Final Folder Merge Confirmation"),
                                 qtext(final_merge_question(final_plan)));
    };
    merge.change_message = QStringLiteral("Merging and verifying folders…");
    // The change names what the final plan names, with the decisions as the host echoed them.
    merge.change = [c = &client()](const Json& final_plan, const std::string&) {
        // If the final plan has no "decisions" member, an empty object is sent.
        return c->merge_customer_folders(member_text(final_plan, "source_path"),
                                         member_text(final_plan, "destination_path"),
                                         final_plan.value("decisions", Json::object()));
    };
    merge.done = [this](const Json& reply) {
        interaction().inform(this, QStringLiteral("Folder Merge Complete"), qtext(merge_complete_text(reply)));
        // Reads the folders again after the merge. The new listing drops the finished plan, and a
        // source folder that is no longer listed falls back to "Choose a folder".
        refresh();
    };
    run_confirmed_change(this, std::move(merge));
}

}  // namespace ravlo::gui
