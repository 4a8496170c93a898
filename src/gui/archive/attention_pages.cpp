/*
 * Drives one filing page in two modes: resolving PDFs from the Attention list, or importing and
 * filing one follow-up PDF. Selecting a row in the source table sets source_, selecting one in the
 * archive table sets target_, and evaluate() turns these and the input fields into button states
 * and the plan text. Requests go through run_busy with copied values, and their replies come back
 * to callbacks that update the page. A new source discards the chosen Set, so the source has to
 * come first. After a successful filing or deletion the page is reset and the list is loaded
 * again.
 */
#include "gui/archive/attention_pages.h"

#include <filesystem>

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSplitter>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "gui/archive/attention_rules.h"
#include "gui/archive/page_parts.h"
#include "gui/archive/manual_split_dialog.h"
#include "gui/common/busy.h"
#include "gui/common/display.h"
#include "gui/common/interaction.h"
#include "gui/common/json_value.h"
#include "gui/common/look.h"
#include "gui/common/pdf_preview.h"
#include "host/client.h"
#include "support/text.h"

namespace fs = std::filesystem;

namespace ravlo::gui {

namespace {

// Shown when no Set is chosen: at construction, after clear_set_search and after reset_page.
constexpr const char* NO_TARGET = "No archived Set selected — optional when storing separately";

std::string text(const QString& value) { return value.toStdString(); }

// The table starts without a parent; the layout it is added to gives it one, and with it an owner.
QTableWidget* make_table(const QStringList& headers, const QString& accessible_name) {
    QTableWidget* table = make_record_table(headers, nullptr);
    table->setAccessibleName(accessible_name);
    return table;
}

}  // namespace

// Any mode text other than "follow_up" builds the Attention page. follow_up_ has to be declared
// before dialog_title_ in the class, because the second initializer reads the first. Some widgets
// exist in one mode only: browse_pdf_ and source_label_ for follow-ups, split_ for Attention, so
// code shared by both modes must test the mode or the pointer before using them.
AttentionPage::AttentionPage(const PageContext& context, const QString& mode, QWidget* parent)
    : Page(context, parent), follow_up_(mode == "follow_up"), dialog_title_(follow_up_ ? "Add Follow-up" : "Attention") {
    auto* layout = new QVBoxLayout(this);

    auto* header = new QHBoxLayout;
    auto* heading_box = new QVBoxLayout;
    auto* heading = new QLabel(follow_up_ ? "Add Follow-up Document" : "Attention - Resolve and File");
    set_look(heading, "PageTitle");
    auto* subtitle = new QLabel(follow_up_ ? "Browse for one PDF, then append it to a Set or store it in a chosen "
                                             "archive folder without an AI call."
                                           : "Preview the Attention PDF, then attach it to a Set or store it in a "
                                             "chosen archive folder without an AI call.");
    subtitle->setWordWrap(true);
    heading_box->addWidget(heading);
    heading_box->addWidget(subtitle);
    header->addLayout(heading_box);
    header->addStretch();
    summary_ = new QLabel(follow_up_ ? "No follow-up selected" : "Attention: -");
    header->addWidget(summary_);
    if (!follow_up_) {
        auto* refresh_button = new QPushButton("Refresh");
        set_look(refresh_button, "Primary");
        connect(refresh_button, &QPushButton::clicked, this, &AttentionPage::refresh_and_clear);
        header->addWidget(refresh_button);
    }
    layout->addLayout(header);

    auto* splitter = new QSplitter(Qt::Horizontal);
    layout->addWidget(splitter, 1);
    auto* left = new QWidget;
    auto* left_layout = new QVBoxLayout(left);
    left_layout->setContentsMargins(0, 0, 0, 0);

    // Step 1: the source.
    auto* step1 = new QGroupBox(follow_up_ ? "1. Choose the follow-up PDF" : "1. Choose the Attention PDF");
    auto* step1_layout = new QVBoxLayout(step1);
    sources_ = make_table({"Filename", "Received", "Size"}, follow_up_ ? "Follow-up PDFs" : "Attention PDFs");
    sources_->setWordWrap(false);
    sources_->setColumnWidth(0, 200);
    sources_->setColumnWidth(1, 115);
    if (follow_up_) {
        step1->setMaximumHeight(145);
    } else {
        // The Attention list shows three rows before it scrolls (a group of at most 125 pixels
        // left room for one): the header, three rows and the frame. Long names are cut short
        // instead of scrolling sideways, which would hide the sizes.
        sources_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // With a 24-pixel header, 30-pixel rows and a 1-pixel frame this gives 24 + 90 + 2 = 116
        // pixels.
        sources_->setFixedHeight(sources_->horizontalHeader()->sizeHint().height() +
                                 3 * sources_->verticalHeader()->defaultSectionSize() + 2 * sources_->frameWidth());
    }
    if (follow_up_) {
        auto* row = new QHBoxLayout;
        row->addWidget(new QLabel("Choose one PDF to move into Ravlo and file."));
        row->addStretch();
        auto* buttons = new QVBoxLayout;
        browse_pdf_ = new QPushButton("Browse for PDF");
        auto* reset_button = new QPushButton("Reset");
        buttons->addWidget(browse_pdf_);
        buttons->addWidget(reset_button);
        row->addLayout(buttons);
        step1_layout->addLayout(row);
        source_label_ = new QLabel("No PDF selected");
        step1_layout->addWidget(source_label_);
        // The hidden table still does its work in follow-up mode: show_sources selects the
        // imported row in it, and that selection leads to choose_source as a click does in
        // Attention mode.
        sources_->hide();
        connect(browse_pdf_, &QPushButton::clicked, this, &AttentionPage::browse_for_pdf);
        connect(reset_button, &QPushButton::clicked, this, &AttentionPage::reset_page);
    }
    step1_layout->addWidget(sources_);
    left_layout->addWidget(step1);

    // Step 2: the archived Set.
    auto* step2 = new QGroupBox("2. Find the existing archived Set (required for Append only)");
    auto* step2_layout = new QVBoxLayout(step2);
    auto* search_row = new QHBoxLayout;
    search_box_ = new QLineEdit;
    search_box_->setAccessibleName("Search the archive");
    search_box_->setPlaceholderText("Customer, job number, invoice number or filename");
    search_button_ = new QPushButton("Search");
    browse_sets_ = new QPushButton("Browse Folders");
    search_row->addWidget(search_box_, 1);
    search_row->addWidget(search_button_);
    search_row->addWidget(browse_sets_);
    step2_layout->addLayout(search_row);
    targets_ = make_table({"Customer", "Job", "Invoice", "Date"}, "Archived Sets");
    targets_->setWordWrap(false);
    // At least three results show, however little height the window leaves this group.
    targets_->setMinimumHeight(targets_->horizontalHeader()->sizeHint().height() +
                               3 * targets_->verticalHeader()->defaultSectionSize() + 2 * targets_->frameWidth());
    step2_layout->addWidget(targets_, 1);
    target_label_ = new QLabel(NO_TARGET);
    step2_layout->addWidget(target_label_);
    left_layout->addWidget(step2, 1);

    // Step 3: what to do.
    auto* step3 = new QGroupBox("3. Choose what Ravlo should do");
    auto* grid = new QGridLayout(step3);
    action_box_ = new QComboBox;
    action_box_->setAccessibleName("Action");
    // The second argument is the value the code works with: action_changed compares it with
    // "append", and complete_filing sends it to the client. The visible label can change freely,
    // the value cannot. Index 0 is also the choice that reset_page returns to.
    action_box_->addItem("Store separately in a supplementary folder", "supplementary");
    action_box_->addItem("Append pages to the existing archived PDF", "append");
    grid->addWidget(new QLabel("Action"), 0, 0);
    grid->addWidget(action_box_, 0, 1, 1, 2);
    folder_label_ = new QLabel("Folder");
    folder_box_ = new QLineEdit;
    folder_box_->setAccessibleName("Folder");
    folder_box_->setPlaceholderText("Folder name or selected archive folder");
    folder_button_ = new QPushButton("Browse / Create Folder");
    grid->addWidget(folder_label_, 1, 0);
    grid->addWidget(folder_box_, 1, 1);
    grid->addWidget(folder_button_, 1, 2);
    filename_label_ = new QLabel("Filename");
    filename_box_ = new QLineEdit;
    filename_box_->setAccessibleName("Filename");
    grid->addWidget(filename_label_, 2, 0);
    grid->addWidget(filename_box_, 2, 1, 1, 2);
    page_order_label_ = new QLabel("Page order");
    page_order_box_ = new QComboBox;
    page_order_box_->setAccessibleName("Page order");
    // As with the action, "after" and "before" are the values sent on filing; "after" puts the
    // archived pages first and is the default.
    page_order_box_->addItem("Existing archived pages first", "after");
    page_order_box_->addItem(follow_up_ ? "Follow-up pages first" : "Attention pages first", "before");
    grid->addWidget(page_order_label_, 3, 0);
    grid->addWidget(page_order_box_, 3, 1, 1, 2);
    plan_label_ = new QLabel;
    plan_label_->setWordWrap(true);
    plan_label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    plan_label_->setMinimumHeight(55);
    plan_label_->setMaximumHeight(90);
    grid->addWidget(plan_label_, 4, 0, 1, 3);
    auto* action_row = new QHBoxLayout;
    complete_ = new QPushButton("Complete Filing");
    // No source is chosen yet. evaluate() governs this button from here on, while choose_source
    // enables the delete and split buttons.
    complete_->setEnabled(false);
    delete_ = new QPushButton(follow_up_ ? "Delete Loaded Document" : "Delete / Discard PDF");
    set_look(delete_, "Danger");
    delete_->setEnabled(false);
    action_row->addWidget(complete_);
    action_row->addWidget(delete_);
    action_row->addStretch();
    grid->addLayout(action_row, 5, 0, 1, 3);
    left_layout->addWidget(step3);
    splitter->addWidget(left);

    // Right: the preview.
    auto* right = new QGroupBox("Document preview");
    auto* right_layout = new QVBoxLayout(right);
    auto* view_row = new QHBoxLayout;
    auto* view_source_button = new QPushButton(follow_up_ ? "View Follow-up PDF" : "View Attention PDF");
    auto* view_target_button = new QPushButton("View Selected Archived Set");
    view_row->addWidget(view_source_button);
    view_row->addWidget(view_target_button);
    if (!follow_up_) {
        split_ = new QPushButton("Split Bundle Manually");
        split_->setEnabled(false);
        view_row->addWidget(split_);
        connect(split_, &QPushButton::clicked, this, &AttentionPage::split_manually);
    }
    view_row->addStretch();
    right_layout->addLayout(view_row);
    preview_ = new PdfPreview(client());
    right_layout->addWidget(preview_, 1);
    splitter->addWidget(right);
    splitter->setSizes({590, 710});

    // An empty selection is ignored here, so clearing the table does not clear source_. Code that
    // empties the selection has to reset source_ itself, as show_sources and reset_page do.
    connect(sources_, &QTableWidget::itemSelectionChanged, this, [this] {
        const auto rows = sources_->selectionModel()->selectedRows();
        if (!rows.isEmpty()) choose_source(rows.first().row());
    });
    connect(targets_, &QTableWidget::itemSelectionChanged, this, [this] {
        const auto rows = targets_->selectionModel()->selectedRows();
        if (!rows.isEmpty()) choose_target(rows.first().row());
    });
    connect(search_box_, &QLineEdit::returnPressed, this, &AttentionPage::search);
    // Typing alone changes no search result, but the text is one of the inputs that decide whether
    // the search button is marked as the next step.
    connect(search_box_, &QLineEdit::textChanged, this, &AttentionPage::evaluate);
    connect(search_button_, &QPushButton::clicked, this, &AttentionPage::search);
    connect(browse_sets_, &QPushButton::clicked, this, &AttentionPage::browse_folders);
    connect(folder_button_, &QPushButton::clicked, this, &AttentionPage::browse_or_create_folder);
    connect(folder_box_, &QLineEdit::textChanged, this, &AttentionPage::evaluate);
    connect(filename_box_, &QLineEdit::textChanged, this, &AttentionPage::evaluate);
    connect(action_box_, &QComboBox::currentIndexChanged, this, &AttentionPage::action_changed);
    connect(page_order_box_, &QComboBox::currentIndexChanged, this, &AttentionPage::evaluate);
    connect(complete_, &QPushButton::clicked, this, &AttentionPage::complete_filing);
    connect(delete_, &QPushButton::clicked, this, &AttentionPage::delete_source);
    connect(view_source_button, &QPushButton::clicked, this, &AttentionPage::view_source);
    connect(view_target_button, &QPushButton::clicked, this, &AttentionPage::view_target);

    // Filling the combo boxes happened before their signals were connected, so the first
    // visibility and button states are set by this call. It has to come last because it reaches
    // widgets from all three steps.
    action_changed();
}

// Shows the fields of the chosen action and hides those of the other. Hidden fields keep their
// text, and evaluate() and complete_filing still pass it on, so the action value decides what
// counts, not whether a field is empty.
void AttentionPage::action_changed() {
    const bool append = action_box_->currentData().toString() == "append";
    for (QWidget* widget : {static_cast<QWidget*>(folder_label_), static_cast<QWidget*>(folder_box_),
                            static_cast<QWidget*>(folder_button_), static_cast<QWidget*>(filename_label_),
                            static_cast<QWidget*>(filename_box_)})
        widget->setVisible(!append);
    page_order_label_->setVisible(append);
    page_order_box_->setVisible(append);
    evaluate();
}

// Collects the page's state into plain values and lets filing_readiness decide, so the rules stay
// free of widgets. Edits to the fields arrive here through signals. Setting source_ or target_
// sends no signal, so the methods that change them must call this themselves, or the filing button
// would keep its old state.
void AttentionPage::evaluate() {
    FilingInputs inputs;
    inputs.follow_up = follow_up_;
    inputs.has_source = source_.has_value();
    inputs.has_target = target_.has_value();
    inputs.action = text(action_box_->currentData().toString());
    inputs.folder = text(folder_box_->text());
    inputs.filename = text(filename_box_->text());
    inputs.search = text(search_box_->text());
    const FilingReadiness readiness = filing_readiness(inputs);
    complete_->setEnabled(readiness.ready);
    set_next_step(complete_, readiness.ready);
    set_next_step(search_button_, readiness.search_next);
    set_next_step(folder_button_, readiness.folder_next);
    // The Attention page has no such button, so the pointer is tested first.
    if (browse_pdf_) set_next_step(browse_pdf_, readiness.browse_pdf_next);
    plan_label_->setText(qtext(readiness.plan_text));
}

// ---- Listing -------------------------------------------------------------------------------

void AttentionPage::refresh() {
    // The request lambda takes the mode as a copied value along with the client pointer, so it
    // does not read the page while the request runs.
    const bool follow_up = follow_up_;
    run_busy(
        this, follow_up ? "Loading ready follow-up documents…" : "Loading Attention documents…",
        [client = &client(), follow_up] { return std::any(follow_up ? client->follow_up_sources() : client->attention()); },
        [this](const std::any& reply) {
            // std::any_cast throws unless the type matches the one stored, so the type returned by
            // the request and the type read here must be changed together.
            const Json& body = std::any_cast<const Json&>(reply);
            // A reply that is not an object, or has no "items", counts as an empty list.
            show_sources(body.is_object() && body.contains("items") ? body["items"] : Json::array());
        },
        [this](std::exception_ptr error) { interaction().warn(this, dialog_title_, error_text(error)); });
}

// The flag must be set after reset_page, which clears it. On the follow-up page it makes the next
// listing select its first document, so work left from an earlier visit is picked up again.
void AttentionPage::open_page() {
    reset_page();
    resume_follow_up_on_refresh_ = true;
    refresh();
}

// Unlike a plain refresh(), this also forgets the imported document and the path waiting to be
// selected, so the new list comes up with nothing chosen.
void AttentionPage::refresh_and_clear() {
    reset_page();
    refresh();
}

// Rebuilds the source table and then, if asked to, selects one row. Whatever was chosen before is
// dropped, together with its filename and preview, because the new list may no longer contain it.
void AttentionPage::show_sources(const Json& items) {
    const std::vector<Json> shown = shown_sources(items, imported_source_.value_or(Json()), follow_up_);
    // Both requests for a selection count once: they are copied and cleared before the table is
    // filled, so a later refresh does not select the same document again.
    const std::string pending = pending_source_path_;
    const bool resume = resume_follow_up_on_refresh_;
    pending_source_path_.clear();
    resume_follow_up_on_refresh_ = false;

    source_.reset();
    {
        // While rows are removed and added, a change of selection must not reach choose_source.
        // The block ends with this scope on purpose, since selectRow further down relies on the
        // signal.
        const QSignalBlocker blocker(sources_);
        delete_->setEnabled(false);
        sources_->clearSelection();
        sources_->setRowCount(0);
        for (const Json& item : shown) {
            const int row = sources_->rowCount();
            sources_->insertRow(row);
            auto* name = new QTableWidgetItem(qtext(member_text(item, "filename")));
            // The full record travels with the first cell, so fields without a column, such as the
            // path, remain available when the row is chosen.
            name->setData(Qt::UserRole, json_variant(item));
            sources_->setItem(row, 0, name);
            sources_->setItem(row, 1, new QTableWidgetItem(qtext(local_time_minutes(item.value("modified_at", Json())))));
            sources_->setItem(row, 2, new QTableWidgetItem(qtext(human_size(item.value("size_bytes", Json(0))))));
        }
        fit_columns(sources_, 160, {1});  // the time; the name keeps its width and is cut short
        sources_->setCurrentCell(-1, -1);
    }
    filename_box_->clear();
    preview_->unload();
    evaluate();
    summary_->setText(follow_up_ ? QString("No follow-up selected") : QString("Attention: %1").arg(shown.size()));

    // A waiting path takes precedence; if it is not listed, the resume flag falls back to row 0.
    // With paths a, b, c and b waiting, chosen becomes 1. With nothing waiting and resume set, a
    // follow-up page takes 0, while the Attention page selects nothing. If a waiting path is
    // missing and resume is not set, chosen stays -1 and no row is selected.
    if (!pending.empty() || (follow_up_ && resume && !shown.empty())) {
        int chosen = -1;
        for (std::size_t i = 0; i < shown.size(); ++i)
            if (!pending.empty() && member_text(shown[i], "path") == pending) chosen = static_cast<int>(i);
        if (chosen < 0 && resume && !shown.empty()) chosen = 0;
        // This fires itemSelectionChanged, and choose_source then sets source_, the filename and
        // the preview.
        if (chosen >= 0) sources_->selectRow(chosen);
    }
}

// Makes the record of a row the current source and starts its preview. A row without a record
// changes nothing.
void AttentionPage::choose_source(int row) {
    const Json record = row_record(sources_, row);
    if (record.is_null()) return;
    // A Set and folder picked for the previous PDF must not carry over to this one. The call has
    // to come before source_ is set only in spirit of order: it touches the target, search text
    // and folder, not the source.
    clear_set_search();
    source_ = record;
    delete_->setEnabled(true);
    filename_box_->setText(qtext(member_text(record, "filename")));
    if (follow_up_) {
        source_label_->setText(qtext("Selected PDF: " + member_text(record, "filename")));
        source_label_->setToolTip(qtext(member_text(record, "path")));
        summary_->setText("Follow-up ready to file");
        // One follow-up is handled at a time; reset_page enables browsing again.
        browse_pdf_->setEnabled(false);
    }
    show_remote(member_text(record, "path"), member_text(record, "modified_at"));
    if (split_) split_->setEnabled(true);
    evaluate();
}

// ---- Preview -------------------------------------------------------------------------------

void AttentionPage::show_remote(const std::string& path, const std::string& modified_at) {
    // Numbers each preview request so that only the latest may show its result. If A is requested
    // as 4 and B as 5, a late reply for A finds 5 in the counter and is dropped, and an error for
    // A stays silent too.
    const std::uint64_t generation = ++preview_generation_;
    run_busy(
        this, "Loading PDF preview…",
        [client = &client(), path, modified_at] {
            // The local path is stored as a QString, which is the type the success callback must
            // ask for.
            return std::any(QString::fromStdString(client->download_preview(path, modified_at).string()));
        },
        [this, generation, path](const std::any& local) {
            if (generation == preview_generation_) preview_->load_local(std::any_cast<const QString&>(local), qtext(path));
        },
        [this, generation](std::exception_ptr error) {
            if (generation == preview_generation_) interaction().warn(this, "PDF Preview", error_text(error));
        });
}

// Raising the counter makes a download still under way stale; otherwise it would fill the preview
// again after it was emptied.
void AttentionPage::unload_preview() {
    ++preview_generation_;
    preview_->unload();
}

void AttentionPage::set_preview_fullscreen_state(bool fullscreen) { preview_->set_fullscreen_state(fullscreen); }

void AttentionPage::view_source() {
    if (source_) show_remote(member_text(*source_, "path"), member_text(*source_, "modified_at"));
}

// The Set uses the same preview and the same counter as the source, so whichever of the two was
// requested last is the one displayed.
void AttentionPage::view_target() {
    if (target_) show_remote(member_text(*target_, "path"), member_text(*target_, "modified_at"));
}

// ---- Follow-up upload ----------------------------------------------------------------------

void AttentionPage::with_archive_paths(const QString& busy_message, std::function<void()> then) {
    // The paths are fetched once and reused. The continuation runs only when archive_paths_ is
    // filled, which is why callers may dereference it without a test. After a failed request it
    // does not run and nothing is stored, so the next click asks again.
    if (archive_paths_) {
        then();
        return;
    }
    run_busy(
        this, busy_message, [client = &client()] { return std::any(client->archive_paths()); },
        [this, then](const std::any& reply) {
            archive_paths_ = std::any_cast<const Json&>(reply);
            then();
        },
        [this](std::exception_ptr error) { interaction().warn(this, dialog_title_, error_text(error)); });
}

// The dialog opens in the scanned folder. Cancelling it leaves the page as it was.
void AttentionPage::browse_for_pdf() {
    with_archive_paths("Opening the document browser...", [this] {
        const auto file = interaction().open_file(this, "Choose Follow-up PDF", qtext(member_text(*archive_paths_, "scanned_path")),
                                                  "PDF documents (*.pdf)");
        if (file) upload(*file);
    });
}

void AttentionPage::upload(const QString& local_file) {
    const fs::path path = local_file.toStdString();
    // Taken before the request starts, so the lambda carries its own copy. The client is given the
    // archive folders because an original lying inside them stays in place, as the reply then
    // reports.
    const std::vector<fs::path> protected_folders = archive_folders(archive_paths_.value_or(Json()));
    run_busy(
        this, "Importing the follow-up PDF...",
        [client = &client(), path, protected_folders] { return std::any(client->upload_follow_up(path, protected_folders)); },
        [this](const std::any& result) {
            const Json& reply = std::any_cast<const Json&>(result);
            // A document that is already filed leaves nothing to work on, so the page is cleared
            // instead of selecting an import.
            if (truthy(reply.value("already_filed", Json(false)))) {
                interaction().inform(this, "Follow-up Already Filed", qtext(already_filed_text(reply)));
                imported_source_.reset();
                pending_source_path_.clear();
                refresh_and_clear();
                return;
            }
            imported_source_ = reply;
            // Has to be set before refresh(): show_sources looks for this path in the new list and
            // selects its row.
            pending_source_path_ = member_text(reply, "path");
            // Tested before the removal result, so an original kept on purpose brings a notice and
            // not a warning, even if the reply also says it was not removed. A reply without
            // original_file_removed counts as removed and shows no message.
            if (truthy(reply.value("original_kept_in_archive", Json(false)))) {
                interaction().inform(this, dialog_title_,
                                     qtext("The PDF is safely inside Ravlo. Its original stays where it is, because it "
                                        "lies inside the archive folders:\n\n" +
                                        member_text(reply, "original_path")));
            } else if (!truthy(reply.value("original_file_removed", Json(true)))) {
                interaction().warn(this, dialog_title_,
                                   qtext("The PDF is safely inside Ravlo, but its original could not be removed.\n\n" +
                                      member_text(reply, "original_removal_error")));
            }
            // A plain refresh, because refresh_and_clear would drop the imported record and the
            // path set just above.
            refresh();
        },
        [this](std::exception_ptr error) { interaction().warn(this, dialog_title_, error_text(error)); });
}

// ---- Finding the archived Set -------------------------------------------------------------

void AttentionPage::clear_set_search() {
    // Forgets the chosen Set and what came from it: the result rows, the label and the suggested
    // folder. The source, filename and action stay, so a new search does not disturb the PDF being
    // filed.
    search_box_->clear();
    target_.reset();
    {
        const QSignalBlocker blocker(targets_);
        targets_->clearSelection();
        targets_->setCurrentCell(-1, -1);
        targets_->setRowCount(0);
    }
    target_label_->setText(NO_TARGET);
    target_label_->setToolTip({});
    folder_box_->clear();
    evaluate();
}

void AttentionPage::search() {
    const QString typed = search_box_->text();
    clear_set_search();
    // clear_set_search has just emptied the box, so the typed text is put back for the user to see
    // and refine.
    search_box_->setText(typed);
    const std::string query = text(typed);
    run_busy(
        this, "Searching for the archived Set…",
        [client = &client(), query] {
            Json reply = client->archive_search(query);
            // The live search runs only if the first search found nothing and the query is more
            // than blanks. For a query of two spaces the first reply stands, even when it is
            // empty. Both requests share one busy message.
            const bool empty = !reply.is_object() || !reply.contains("items") || reply["items"].empty();
            if (empty && !trim(query).empty()) reply = client->archive_live_search(query);
            return std::any(reply);
        },
        [this](const std::any& reply) {
            const Json& body = std::any_cast<const Json&>(reply);
            fill_targets(body.is_object() && body.contains("items") ? body["items"] : Json::array());
        },
        [this](std::exception_ptr error) { interaction().warn(this, dialog_title_, error_text(error)); });
}

// Replaces the result rows without choosing one. Signals are blocked throughout, so target_ is
// unchanged until a row is selected after this method returns.
void AttentionPage::fill_targets(const Json& items) {
    const QSignalBlocker blocker(targets_);
    targets_->setRowCount(0);
    for (const Json& item : items) {
        const int row = targets_->rowCount();
        targets_->insertRow(row);
        const std::string cells[] = {member_text(item, "customer"), member_text(item, "job_number"), member_text(item, "invoice_number"),
                                     target_date_text(item)};
        for (int column = 0; column < 4; ++column) {
            auto* cell = new QTableWidgetItem(qtext(cells[column]));
            // The tooltip gives the full text where a column is too narrow for it.
            cell->setToolTip(qtext(cells[column]));
            if (column == 0) cell->setData(Qt::UserRole, json_variant(item));
            targets_->setItem(row, column, cell);
        }
    }
    fit_columns(targets_, 200);
    if (items.empty()) target_label_->setText("No matching archived Sets found");
}

// Lets the user point at an archived PDF directly instead of searching. The picked file becomes a
// one-row result, so it passes through the same selection path as a search hit.
void AttentionPage::browse_folders() {
    with_archive_paths("Opening the NAS archive…", [this] {
        const auto file = interaction().open_file(this, "Choose Existing Archived Set",
                                                  qtext(member_text(*archive_paths_, "sorted_path")), "PDF documents (*.pdf)");
        if (!file) return;
        const std::string path = text(*file);
        // Only the path and filename are known for a picked file; customer, job and invoice are
        // not filled in.
        const Json record = {{"path", path}, {"filename", host_path_name(path)}};
        fill_targets(Json::array({record}));
        // The signal block of fill_targets has ended by now, so this selection reaches
        // choose_target and sets target_.
        targets_->selectRow(0);
    });
}

// Makes the record of a row the target. The folder field is overwritten with a suggestion for this
// Set, including a name typed earlier, so a folder of the user's own has to be entered after the
// Set is chosen.
void AttentionPage::choose_target(int row) {
    const Json record = row_record(targets_, row);
    if (record.is_null()) return;
    target_ = record;
    target_label_->setText(qtext(target_label_text(record)));
    target_label_->setToolTip(qtext(member_text(record, "path")));
    folder_box_->setText(qtext(folder_suggestion(record)));
    evaluate();
}

void AttentionPage::browse_or_create_folder() {
    with_archive_paths("Opening the NAS archive…", [this] {
        QString start = qtext(member_text(*archive_paths_, "sorted_path"));
        // With a Set chosen, browsing starts beside its PDF: for /archive/Acme/1001.pdf it starts
        // in /archive/Acme. Without one it starts at the top of the sorted archive.
        if (target_) start = qtext(fs::path(member_text(*target_, "path")).parent_path().string());
        const auto folder = interaction().choose_folder(this, "Choose or Create Supplementary Folder", start);
        // Setting the text triggers evaluate() through textChanged, so no separate call is needed.
        if (folder) folder_box_->setText(*folder);
    });
}

// ---- Filing, deleting, splitting ----------------------------------------------------------

void AttentionPage::complete_filing() {
    // The enabled state of the button is the verdict of the last evaluate(), so the rules are not
    // repeated here. The test of source_ guards the dereference that follows.
    if (!complete_->isEnabled() || !source_) return;
    const std::string source_path = member_text(*source_, "path");
    // An empty path tells the client that no Set was chosen, which is allowed when storing
    // separately.
    const std::string target_path = target_ ? member_text(*target_, "path") : std::string();
    const std::string action = text(action_box_->currentData().toString());
    const std::string folder = text(folder_box_->text());
    const std::string filename = text(filename_box_->text());
    std::string order = text(page_order_box_->currentData().toString());
    // Falls back to archived pages first if the box has no current value.
    if (order.empty()) order = "after";
    const bool follow_up = follow_up_;
    run_busy(
        this, "Completing controlled filing…",
        [client = &client(), follow_up, source_path, target_path, action, folder, filename, order] {
            return std::any(follow_up ? client->file_follow_up(source_path, target_path, action, folder, filename, order)
                                      : client->resolve_attention(source_path, target_path, action, folder, filename, order));
        },
        [this](const std::any& reply) {
            interaction().inform(this, follow_up_ ? "Follow-up Filed" : "Attention Filing Complete",
                                 qtext(filing_success_text(std::any_cast<const Json&>(reply))));
            // The inputs are cleared only after success. On an error they stay as they were, so
            // the user can correct them and try again.
            reset_page();
            refresh();
        },
        [this](std::exception_ptr error) { interaction().warn(this, dialog_title_, error_text(error)); });
}

void AttentionPage::delete_source() {
    if (!source_) return;
    // A copy, so that the record confirmed by the user is the one deleted, whatever happens to
    // source_ in the meantime.
    const Json item = *source_;
    std::string filename = member_text(item, "filename");
    if (!follow_up_) {
        if (filename.empty()) filename = "the selected PDF";
        if (!interaction().ask(this, "Delete / Discard PDF",
                               qtext("Permanently delete " + filename +
                                  " from Attention?\n\nThis PDF will not be filed. This action cannot be undone."),
                               AnswerDefault::no))
            return;
        // Attention deletion sends the whole record, whereas follow-up deletion below sends just
        // the path.
        run_busy(
            this, "Deleting the selected Attention PDF…",
            [client = &client(), item] { return std::any(client->delete_attention(item)); },
            [this](const std::any&) { refresh_and_clear(); },
            [this](std::exception_ptr error) { interaction().warn(this, "Delete / Discard PDF", error_text(error)); });
        return;
    }
    if (filename.empty()) filename = "the loaded document";
    if (!interaction().ask(this, "Delete Loaded Document",
                           qtext("Permanently delete " + filename +
                              " from Ravlo?\n\nThis document will not be filed and cannot be recovered. Continue?")))
        return;
    const std::string path = member_text(item, "path");
    // The filename is captured for the closing message, which appears before the page is reset.
    // After an error the document stays loaded.
    run_busy(
        this, "Deleting the loaded follow-up document…",
        [client = &client(), path] { return std::any(client->delete_follow_up(path)); },
        [this, filename](const std::any&) {
            interaction().inform(this, "Document Deleted", qtext(filename + " was permanently deleted from Ravlo."));
            reset_page();
            refresh();
        },
        [this](std::exception_ptr error) { interaction().warn(this, "Delete Loaded Document", error_text(error)); });
}

// Works on Attention PDFs only and needs a chosen source, since the dialog is built from its
// record.
void AttentionPage::split_manually() {
    if (!source_ || follow_up_) return;
    // A window of its own (its own busy slot), modal for the whole program; disposed of when
    // it ends, and the page reloads after a completed split.
    auto* dialog = new ManualBundleSplitter(client(), *source_, this);
    dialog->setWindowFlag(Qt::Window);
    dialog->setWindowModality(Qt::ApplicationModal);
    // Deletion is left to the finished handler alone, which runs for accepted and rejected dialogs
    // alike.
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    connect(dialog, &QDialog::finished, this, [this, dialog](int result) {
        dialog->deleteLater();
        // The zero timer puts off the reload until control is back in the event loop, after the
        // dialog has finished closing. With the page as context, the call is dropped if the page
        // is gone by then.
        if (result == QDialog::Accepted) QTimer::singleShot(0, this, [this] { refresh_and_clear(); });
    });
    dialog->show();
}

// Returns the inputs to their starting state but leaves the rows of the source table in place;
// callers that need a new list call refresh() afterwards. It also clears the resume flag, so a
// caller wanting it must set it later.
void AttentionPage::reset_page() {
    source_.reset();
    target_.reset();
    imported_source_.reset();
    pending_source_path_.clear();
    resume_follow_up_on_refresh_ = false;
    {
        const QSignalBlocker blocker(sources_);
        sources_->clearSelection();
        sources_->setCurrentCell(-1, -1);
    }
    clear_set_search();
    folder_box_->clear();
    filename_box_->clear();
    // If "append" was chosen, this change runs action_changed, which brings the folder and
    // filename fields back.
    action_box_->setCurrentIndex(0);
    page_order_box_->setCurrentIndex(0);
    complete_->setEnabled(false);
    if (split_) split_->setEnabled(false);
    delete_->setEnabled(false);
    // Used instead of unloading the preview directly, so that a download in progress cannot bring
    // the old PDF back.
    unload_preview();
    if (follow_up_) {
        source_label_->setText("No PDF selected");
        source_label_->setToolTip({});
        summary_->setText("No follow-up selected");
        browse_pdf_->setEnabled(true);
    }
    target_label_->setText(NO_TARGET);
    // Earlier steps already ran evaluate() on a half-cleared page; this last run sets the buttons
    // and plan text from the final state.
    evaluate();
}

}  // namespace ravlo::gui
