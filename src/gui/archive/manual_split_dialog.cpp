/*
 * Lets the user cut one Bundle PDF into consecutive Sets by choosing end pages and ticking pages
 * to skip, then has the host check the split and carry it out. The constructor builds the window
 * and queues the download; open_local then opens the file, creates the model and starts the
 * thumbnails. Choices go into model_, and the page list and the Sets table are redrawn from it. A
 * checked preview is stored with the signature of the choices it was made for, and Sets are
 * created only while the two still agree. Closing goes through done(), which refuses while work is
 * running.
 */
#include "gui/archive/manual_split_dialog.h"

#include <filesystem>

#include <QHBoxLayout>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QPdfDocument>
#include <QPdfDocumentRenderOptions>
#include <QPixmap>
#include <QPushButton>
#include <QSplitter>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "gui/archive/page_parts.h"
#include "gui/common/busy.h"
#include "gui/common/display.h"
#include "gui/common/interaction.h"
#include "gui/common/look.h"
#include "gui/common/pdf_preview.h"
#include "host/client.h"
#include "support/text.h"

namespace ravlo::gui {

namespace {

constexpr const char* BOX_TITLE = "Manual Bundle Split";
// Holds the page number counted from 1, as the model counts. The preview, the PDF document and
// thumbnail_page_ count from 0, hence the - 1 and + 1 in the slots below.
constexpr int PAGE_ROLE = Qt::UserRole + 1;
const QSize THUMBNAIL_SIZE(115, 155);
const QSize PAGE_CELL(139, 199);  // a grid cell of 145 x 205 less the spacing

// A page at thumbnail size, sampled without image smoothing. With smoothing, PDFium decodes
// a scanned page's image at a far higher resolution than the thumbnail needs and resamples
// it: about 2.0 to 2.4 times the time of `mutool draw` at this size, against 1.4 times
// without. At 115 x 155 pixels text is a texture either way; headings and logos stay
// recognisable, with harder edges.
QImage render_thumbnail(QPdfDocument& document, int page) {
    QPdfDocumentRenderOptions options;
    options.setRenderFlags(QPdfDocumentRenderOptions::RenderFlag::ImageAliased);
    return document.render(page, THUMBNAIL_SIZE, options);
}

// The client calls are given 64-bit numbers, while the signature holds int; both halves of a
// signature pass through here.
std::vector<std::int64_t> wide(const std::vector<int>& numbers) { return {numbers.begin(), numbers.end()}; }

}  // namespace

// The white colours set first serve every style other than working and ready.
QString split_status_style(SplitStatusStyle style) {
    const char* background = "#ffffff";
    const char* border = "#7f9db9";
    const char* text = "#000000";
    if (style == SplitStatusStyle::working) {
        background = "#fff4cc";
        border = "#c59b20";
        text = "#5f4600";
    } else if (style == SplitStatusStyle::ready) {
        background = "#dff0d8";
        border = "#6a9f58";
        text = "#145214";
    }
    return QString("QLabel { background: %1; border: 1px solid %2; color: %3; padding: 7px; font-weight: bold; }")
        .arg(background, border, text);
}

// Only builds and connects the widgets; no file is touched until the event loop runs. The client
// is kept by reference and must outlive the dialog.
ManualBundleSplitter::ManualBundleSplitter(HostClient& client, Json source, QWidget* parent)
    : QDialog(parent), client_(client), source_(std::move(source)) {
    setWindowTitle("Ravlo - Split Bundle into Sets");
    resize(1240, 820);
    document_ = new QPdfDocument(this);

    auto* layout = new QVBoxLayout(this);
    auto* heading = new QLabel("Split Bundle - " + qtext(member_text(source_, "filename")));
    set_look(heading, "PageTitle");
    layout->addWidget(heading);
    auto* instruction = new QLabel(
        "Click the last page of each Set, then click Create Set Ending Here. Tick Skip only for unrelated pages. "
        "Consecutive skipped pages stay together in Attention.");
    instruction->setWordWrap(true);
    layout->addWidget(instruction);

    auto* splitter = new QSplitter(Qt::Horizontal);
    layout->addWidget(splitter, 1);

    auto* left = new QWidget;
    auto* left_layout = new QVBoxLayout(left);
    left_layout->setContentsMargins(0, 0, 0, 0);
    left_layout->addWidget(new QLabel("Pages - select Set endings; tick Skip for unrelated pages"));
    pages_ = new QListWidget;
    pages_->setAccessibleName("Bundle pages");
    pages_->setViewMode(QListView::IconMode);
    pages_->setResizeMode(QListView::Adjust);
    // Static movement stops the user from dragging pages about. item_of() expects page n at row n
    // - 1, so the order must not change.
    pages_->setMovement(QListView::Static);
    pages_->setSelectionMode(QAbstractItemView::SingleSelection);
    pages_->setIconSize(THUMBNAIL_SIZE);
    pages_->setGridSize(QSize(145, 205));
    pages_->setSpacing(4);
    left_layout->addWidget(pages_, 1);
    auto* set_row = new QHBoxLayout;
    create_set_ = new QPushButton("Create Set Ending Here");
    set_look(create_set_, "Primary");
    // Stays off until page_clicked() learns from the model that a Set may end on the chosen page.
    create_set_->setEnabled(false);
    undo_ = new QPushButton("Undo Last Set");
    undo_->setEnabled(false);
    set_row->addWidget(create_set_);
    set_row->addWidget(undo_);
    set_row->addStretch();
    left_layout->addLayout(set_row);
    splitter->addWidget(left);

    auto* right = new QWidget;
    auto* right_layout = new QVBoxLayout(right);
    right_layout->setContentsMargins(0, 0, 0, 0);
    right_layout->addWidget(new QLabel("Selected page preview"));
    preview_ = new PdfPreview(client_, true);
    right_layout->addWidget(preview_, 1);
    right_layout->addWidget(new QLabel("Resulting Sets"));
    sets_ = new QTableWidget(0, 3);
    sets_->setAccessibleName("Resulting Sets");
    sets_->setHorizontalHeaderLabels({"Set", "Pages", "Page count"});
    sets_->horizontalHeader()->setStretchLastSection(true);
    sets_->verticalHeader()->setVisible(false);
    sets_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    sets_->setMaximumHeight(170);
    right_layout->addWidget(sets_);
    status_ = new QLabel;
    status_->setWordWrap(true);
    status_->setMinimumHeight(48);
    right_layout->addWidget(status_);
    auto* action_row = new QHBoxLayout;
    action_row->addStretch();
    preview_split_ = new QPushButton("Preview Split");
    create_sets_ = new QPushButton("Create Sets for Processing");
    set_look(create_sets_, "Primary");
    // Turned on only by a preview that matches the current choices, and off again by
    // drop_preview().
    create_sets_->setEnabled(false);
    close_ = new QPushButton("Close");
    action_row->addWidget(preview_split_);
    action_row->addWidget(create_sets_);
    action_row->addWidget(close_);
    right_layout->addLayout(action_row);
    splitter->addWidget(right);
    splitter->setSizes({650, 590});

    // Following the current item, not mouse clicks, lets the arrow keys choose a page as well. The
    // signal can also bring a null item, which page_clicked() ignores.
    connect(pages_, &QListWidget::currentItemChanged, this,
            [this](QListWidgetItem* current, QListWidgetItem*) { page_clicked(current); });
    // Qt sends itemChanged for a new text, icon or background as well as for a tick. Code that
    // alters items therefore blocks the list's signals, and item_changed() compares the tick with
    // the model.
    connect(pages_, &QListWidget::itemChanged, this, &ManualBundleSplitter::item_changed);
    connect(create_set_, &QPushButton::clicked, this, &ManualBundleSplitter::create_set_ending_here);
    connect(undo_, &QPushButton::clicked, this, &ManualBundleSplitter::undo_last_set);
    connect(preview_split_, &QPushButton::clicked, this, &ManualBundleSplitter::preview_split);
    connect(create_sets_, &QPushButton::clicked, this, &ManualBundleSplitter::create_sets);
    connect(close_, &QPushButton::clicked, this, &ManualBundleSplitter::reject);

    set_status("Opening Bundle...", SplitStatusStyle::working);
    // The zero timer delays loading until the constructor has returned and events are processed.
    // With this as its context, the call is dropped if the dialog is destroyed first.
    QTimer::singleShot(0, this, [this] { start_loading(); });
}

ManualBundleSplitter::~ManualBundleSplitter() = default;

void ManualBundleSplitter::set_status(const QString& text, SplitStatusStyle style) {
    status_->setText(text);
    status_->setStyleSheet(split_status_style(style));
}

void ManualBundleSplitter::start_loading() {
    // The dialog may have been closed between queuing this call and running it.
    if (closing_) return;
    const std::string path = member_text(source_, "path");
    const std::string modified_at = member_text(source_, "modified_at");
    // The work step captures copies and the client pointer instead of this, so it touches no
    // widget or member of the dialog. It wraps a QString, and the success step must cast to
    // exactly that type or any_cast throws.
    run_busy(
        this, "Loading Bundle pages...",
        [client = &client_, path, modified_at] {
            return std::any(QString::fromStdString(client->download_preview(path, modified_at).string()));
        },
        [this](const std::any& local) { open_local(std::any_cast<const QString&>(local)); },
        [this](std::exception_ptr error) { load_failed(error_text(error)); });
}

void ManualBundleSplitter::open_local(const QString& local_path) {
    document_->close();
    // A file that loads but has no pages is treated like one that fails to load, so the model
    // below is created for at least one page.
    if (document_->load(local_path) != QPdfDocument::Error::None || document_->pageCount() < 1) {
        load_failed("This Bundle could not be opened.");
        return;
    }
    const int count = document_->pageCount();
    preview_->load_local(local_path, qtext(member_text(source_, "path")));
    // A new model starts without any Sets or skips, matching the unticked items made below.
    model_ = std::make_unique<ManualSplitModel>(count);
    {
        const QSignalBlocker blocker(pages_);
        pages_->clear();
        // Items are added in page order, page 1 at row 0, which item_of() counts on. Each item
        // also carries its number, for slots that receive only the item.
        for (int n = 1; n <= count; ++n) {
            auto* item = new QListWidgetItem(qtext(split_page_loading_text(n)));
            item->setData(PAGE_ROLE, n);
            item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
            item->setCheckState(Qt::Unchecked);
            item->setTextAlignment(Qt::AlignCenter);
            item->setSizeHint(PAGE_CELL);  // the whole cell: the style sheet's item height would clip the icon
            pages_->addItem(item);
        }
        pages_->setCurrentRow(0);
    }
    refresh_table();
    thumbnail_page_ = 0;
    set_status(QString("Bundle opened. Loading 0 of %1 thumbnails...").arg(count), SplitStatusStyle::working);
    // Thumbnails are drawn one per pass of the event loop, so the user can already choose pages
    // while a long Bundle is loading.
    QTimer::singleShot(0, this, [this] { render_next_thumbnail(); });
}

// Shared by a failed download and an unreadable file: with no pages to split, the dialog warns and
// ends as rejected.
void ManualBundleSplitter::load_failed(const QString& text) {
    interaction().warn(this, BOX_TITLE, text);
    done(QDialog::Rejected);
}

// Draws one page and queues itself for the next. With 3 pages, thumbnail_page_ goes 0, 1, 2; on
// reaching 3 it equals the count and the last status is shown. The first test ends the chain after
// closing, when the document is no longer open.
void ManualBundleSplitter::render_next_thumbnail() {
    if (closing_ || !model_ || thumbnail_page_ >= model_->page_count()) return;
    const int count = model_->page_count();
    const QImage image = render_thumbnail(*document_, thumbnail_page_);
    {
        const QSignalBlocker blocker(pages_);
        if (QListWidgetItem* item = item_of(thumbnail_page_ + 1)) item->setIcon(QIcon(QPixmap::fromImage(image)));
    }
    // Replaces the loading text. The look is read from the model, so a page already skipped or put
    // in a Set during loading keeps its state.
    update_item(thumbnail_page_ + 1);
    ++thumbnail_page_;
    if (thumbnail_page_ < count) {
        set_status(QString("Bundle ready. Loading %1 of %2 thumbnails... You can begin selecting pages now.")
                       .arg(thumbnail_page_)
                       .arg(count),
                   SplitStatusStyle::working);
        QTimer::singleShot(0, this, [this] { render_next_thumbnail(); });
    } else {
        set_status(QString("All %1 pages loaded. Select the last page of Set 1.").arg(count), SplitStatusStyle::normal);
    }
}

// Page 1 is row 0. Qt returns nullptr for a row outside the list, so callers test the result.
QListWidgetItem* ManualBundleSplitter::item_of(int number) const { return pages_->item(number - 1); }

// Redraws one item from the model and never writes back to it. Call it for each page whose state
// in the model has changed.
void ManualBundleSplitter::update_item(int number) {
    QListWidgetItem* item = item_of(number);
    if (!item || !model_) return;
    // Without the block, the setters below would send itemChanged and run item_changed() in the
    // middle of the update.
    const QSignalBlocker blocker(pages_);
    const SplitPage& page = model_->page(number);
    item->setText(qtext(split_page_text(page)));
    const std::string background = split_page_background(page);
    // An empty brush restores the normal background, for example when undoing a Set takes away its
    // colour.
    item->setBackground(background.empty() ? QBrush() : QBrush(QColor(qtext(background))));
    item->setCheckState(page.skipped ? Qt::Checked : Qt::Unchecked);
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    // The user can change a tick only while the page belongs to no Set, which is set_number 0, and
    // the model allows it.
    if (page.set_number == 0 && page.tick_editable) flags |= Qt::ItemIsUserCheckable;
    item->setFlags(flags);
}

// Shows the page on the right and asks the model whether a Set may end there. An empty status from
// the model leaves the previous message standing.
void ManualBundleSplitter::page_clicked(QListWidgetItem* item) {
    if (!item || !model_) return;
    const int number = item->data(PAGE_ROLE).toInt();
    preview_->set_page(number - 1);
    preview_->render_page();
    const PageClick click = model_->click(number);
    create_set_->setEnabled(click.create_enabled);
    if (!click.status.empty()) set_status(qtext(click.status), SplitStatusStyle::normal);
}

void ManualBundleSplitter::item_changed(QListWidgetItem* item) {
    if (!item || !model_) return;
    const int number = item->data(PAGE_ROLE).toInt();
    const bool ticked = item->checkState() == Qt::Checked;
    // If the tick already agrees with the model, the signal came from some other change to the
    // item and there is nothing to do.
    if (ticked == model_->page(number).skipped) return;
    if (!model_->set_skipped(number, ticked)) {
        update_item(number);  // the tick of a page inside a Set stays as it is
        return;
    }
    update_item(number);
    // A changed skip makes an earlier preview out of date, so Sets cannot be created until a new
    // preview succeeds.
    drop_preview();
    // Skipping the current page may change whether a Set can end there, so the model is asked
    // again and the button follows.
    if (pages_->currentItem() == item) page_clicked(item);
}

// Call this after every change to Sets or skips. Result, signature and button are reset together,
// so that the button is never on without a stored preview.
void ManualBundleSplitter::drop_preview() {
    preview_result_.reset();
    preview_signature_.reset();
    create_sets_->setEnabled(false);
    preview_split_->setText("Preview Split");
}

void ManualBundleSplitter::refresh_table() {
    // The table is rebuilt from nothing each time; without a model it stays empty.
    sets_->setRowCount(0);
    if (!model_) return;
    for (const SplitTableRow& row : model_->table_rows()) {
        const int r = sets_->rowCount();
        sets_->insertRow(r);
        sets_->setItem(r, 0, new QTableWidgetItem(qtext(row.set)));
        sets_->setItem(r, 1, new QTableWidgetItem(qtext(row.pages)));
        sets_->setItem(r, 2, new QTableWidgetItem(qtext(row.page_count)));
    }
}

void ManualBundleSplitter::create_set_ending_here() {
    if (!model_) return;
    QListWidgetItem* current = pages_->currentItem();
    std::optional<int> number;
    if (current) number = current->data(PAGE_ROLE).toInt();
    // Read before the Set is created, because creating it moves the next start. With a start of 4
    // and page 7 chosen, pages 4 to 7 are redrawn below.
    const int start = model_->next_start();
    // With no current page an empty number is passed on, and the model's refusal is shown. The
    // loop below dereferences the number, so a step may be done only when a page was given.
    const SplitStep step = model_->create_set_ending(number);
    if (!step.done) {
        interaction().inform(this, BOX_TITLE, qtext(step.refusal));
        return;
    }
    drop_preview();
    for (int n = start; n <= *number; ++n) update_item(n);
    refresh_table();
    undo_->setEnabled(true);
    create_set_->setEnabled(false);
    {
        const QSignalBlocker blocker(pages_);
        pages_->clearSelection();
        // With no current item, a click on any page counts as a change and reaches page_clicked().
        pages_->setCurrentItem(nullptr);
    }
    set_status(qtext(step.status), SplitStatusStyle::normal);
}

void ManualBundleSplitter::undo_last_set() {
    if (!model_ || model_->confirmed_ranges().empty()) return;
    // The pair is copied, not referenced, because undoing removes it from the model while its
    // pages still have to be redrawn.
    const auto [start, end] = model_->confirmed_ranges().back();
    const SplitStep step = model_->undo_last_set();
    for (int n = start; n <= end; ++n) update_item(n);
    drop_preview();
    create_set_->setEnabled(false);
    // Undo stays available as long as an earlier Set remains, so Sets can be taken back one by
    // one, last first.
    undo_->setEnabled(!model_->confirmed_ranges().empty());
    refresh_table();
    if (step.current_page) {
        const QSignalBlocker blocker(pages_);
        pages_->setCurrentRow(*step.current_page - 1);
    }
    set_status(qtext(step.status), SplitStatusStyle::normal);
}

void ManualBundleSplitter::preview_split() {
    if (!model_) return;
    const std::string refusal = model_->preview_refusal();
    if (!refusal.empty()) {
        interaction().inform(this, BOX_TITLE, qtext(refusal));
        return;
    }
    // One copy of the choices serves both for the request and for the test on its reply, so the
    // reply is compared with exactly what was sent.
    const SplitSignature signature = model_->signature();
    const std::string path = member_text(source_, "path");
    run_busy(
        this, "Checking the manual split...",
        [client = &client_, path, signature] {
            return std::any(client->preview_manual_split(path, wide(signature.first), wide(signature.second)));
        },
        [this, signature](const std::any& reply) {
            const Json& plan = std::any_cast<const Json&>(reply);
            if (!model_ || model_->signature() != signature) return;  // the choice changed meanwhile
            // The host's plan must also agree with the model's own view of the split; any
            // difference discards the preview and warns.
            const std::string mismatch = model_->preview_mismatch(plan);
            if (!mismatch.empty()) {
                drop_preview();
                interaction().warn(this, BOX_TITLE, qtext(mismatch));
                return;
            }
            // The plan is stored with the signature it answers. create_sets() needs both and
            // refuses once the model has moved on.
            preview_result_ = plan;
            preview_signature_ = signature;
            create_sets_->setEnabled(true);
            preview_split_->setText("Preview Complete");
            set_status(qtext(split_preview_status(plan)), SplitStatusStyle::ready);
        },
        [this](std::exception_ptr error) { interaction().warn(this, BOX_TITLE, error_text(error)); });
}

void ManualBundleSplitter::create_sets() {
    // Repeats the conditions behind the button's state, so a call by another route cannot create
    // Sets from an old preview.
    if (!preview_result_ || !preview_signature_ || !model_ || model_->signature() != *preview_signature_) return;
    const std::string path = member_text(source_, "path");
    if (!interaction().ask(this, "Confirm Manual Bundle Split", qtext(split_confirmation_text(*preview_result_, path)),
                           AnswerDefault::no))
        return;
    // The signature stored with the preview is sent, so the host receives the same choices the
    // user has just confirmed.
    const SplitSignature signature = *preview_signature_;
    run_busy(
        this, "Creating the confirmed Sets...",
        [client = &client_, path, signature] {
            return std::any(client->complete_manual_split(path, wide(signature.first), wide(signature.second)));
        },
        [this](const std::any& reply) {
            interaction().inform(this, "Manual Bundle Split Complete",
                                 qtext(split_complete_text(std::any_cast<const Json&>(reply))));
            // Accepted tells the caller that the Sets were created. After an error the dialog
            // stays open with its preview, and the user can try again.
            done(QDialog::Accepted);
        },
        [this](std::exception_ptr error) { interaction().warn(this, BOX_TITLE, error_text(error)); });
}

// QDialog routes accept() and reject() through here, so this one test covers the Close button and
// the window's own closing. While work is running, the window stays open.
void ManualBundleSplitter::done(int result) {
    if (window_busy(this)) {
        interaction().inform(this, BOX_TITLE,
                             "Ravlo is still completing the current check. Please wait before closing this window.");
        return;
    }
    // Set before anything is released, so that queued loading and thumbnail calls return without
    // using the closed document.
    closing_ = true;
    {
        // Clearing the list changes its current item; the block keeps page_clicked() from running
        // while the items are being deleted.
        const QSignalBlocker blocker(pages_);
        pages_->clear();
    }
    preview_->unload();
    document_->close();
    QDialog::done(result);
}

}  // namespace ravlo::gui
