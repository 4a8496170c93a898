/*
 * Lets the user gather sample PDFs, page through them and draw percent-based zones that tie a
 * field to a place on a page. Examples, zones and fields are held as in-memory copies: load fills
 * them, the slots edit them and gather_step writes examples and zones back to the draft. Showing
 * an example fetches its file through the host client, opens it in one shared document and draws
 * the page with its zones. Typed text is committed lazily, so a step that moves the shown example,
 * page or zone has to commit first, while the old position still tells where the text belongs.
 */
#include "gui/profiles/example_zones_page.h"

#include <algorithm>
#include <filesystem>

#include <QComboBox>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPdfDocument>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "gui/common/interaction.h"
#include "gui/common/look.h"
#include "gui/common/pdf_preview.h"
#include "gui/profiles/wizard_rules.h"
#include "gui/profiles/zone_canvas.h"
#include "host/client.h"

namespace ravlo::gui {
namespace {

constexpr const char* EXAMPLE_TITLE = "Example PDF";

// Builds the two-line list entry, so an example "Invoice" with 3 pages and layout "Standard" reads
// "Invoice" above "3 page(s) - Standard". commit_layout calls it again when the layout name
// changes.
QString example_entry_text(const ExampleDocument& example) {
    return QString("%1\n%2 page(s) - %3")
        .arg(QString::fromStdString(example.name))
        .arg(example.page_count)
        .arg(QString::fromStdString(example.layout_name));
}

QLabel* heading(const QString& text) {
    auto* label = new QLabel(text);
    return label;
}

}  // namespace

// Builds the three columns and wires the signals. The member widgets start without a parent and
// get one when the layouts and the scroll area take them in; the document is no widget and stays
// owned by its unique_ptr.
ExampleZonesPage::ExampleZonesPage(HostClient& client, std::function<std::optional<std::int64_t>()> ensure_profile,
                                   QWidget* parent)
    : WizardStep(parent), client_(client), ensure_profile_(std::move(ensure_profile)),
      document_(std::make_unique<QPdfDocument>()), example_list_(new QListWidget), layout_(new QLineEdit),
      previous_(new QPushButton("Previous")), page_label_(new QLabel("No PDF selected")), next_(new QPushButton("Next")),
      zoom_label_(new QLabel("Fit")), scroll_(new QScrollArea), canvas_(new ZoneCanvas), field_box_(new QComboBox),
      zone_list_(new QListWidget), expected_(new QLineEdit) {
    auto* layout = new QVBoxLayout(this);
    auto* title = new QLabel("Example Documents and Field Zones");
    set_look(title, "PageTitle");
    auto* intro = new QLabel(
        "Add 3-10 representative PDFs, choose a field, then draw where it normally appears. Zones guide extraction; "
        "they do not restrict it.");
    intro->setWordWrap(true);
    layout->addWidget(title);
    layout->addWidget(intro);

    auto* columns = new QHBoxLayout;
    auto* left = new QFrame;
    set_look(left, "Card");
    left->setFixedWidth(235);
    auto* left_layout = new QVBoxLayout(left);
    example_list_->setAccessibleName("Example PDFs");
    left_layout->addWidget(heading("Example PDFs"));
    left_layout->addWidget(example_list_, 1);
    auto* example_buttons = new QHBoxLayout;
    auto* add = new QPushButton("Add PDFs");
    auto* remove = new QPushButton("Remove");
    example_buttons->addWidget(add);
    example_buttons->addWidget(remove);
    left_layout->addLayout(example_buttons);
    left_layout->addWidget(heading("Layout name"));
    layout_->setAccessibleName("Layout name");
    left_layout->addWidget(layout_);

    auto* middle = new QFrame;
    set_look(middle, "Card");
    auto* middle_layout = new QVBoxLayout(middle);
    auto* bar = new QHBoxLayout;
    auto* zoom_out = new QPushButton(QString::fromUtf8("−"));
    zoom_out->setToolTip("Zoom out");
    zoom_out->setAccessibleName("Zoom out");
    zoom_out->setFixedWidth(34);
    auto* zoom_in = new QPushButton("+");
    zoom_in->setToolTip("Zoom in");
    zoom_in->setAccessibleName("Zoom in");
    zoom_in->setFixedWidth(34);
    auto* fit_button = new QPushButton("Fit");
    page_label_->setAlignment(Qt::AlignCenter);
    zoom_label_->setMinimumWidth(48);
    zoom_label_->setAlignment(Qt::AlignCenter);
    bar->addWidget(previous_);
    bar->addWidget(page_label_, 1);
    bar->addWidget(next_);
    bar->addWidget(zoom_out);
    bar->addWidget(zoom_label_);
    bar->addWidget(zoom_in);
    bar->addWidget(fit_button);
    middle_layout->addLayout(bar);
    scroll_->setAlignment(Qt::AlignCenter);
    // The canvas keeps its own size instead of being stretched to the viewport, so a zoomed page
    // can grow past the visible area and be scrolled.
    scroll_->setWidgetResizable(false);
    scroll_->setWidget(canvas_);
    middle_layout->addWidget(scroll_, 1);

    auto* right = new QFrame;
    set_look(right, "Card");
    right->setFixedWidth(280);
    auto* right_layout = new QVBoxLayout(right);
    right_layout->addWidget(heading("Field to locate"));
    field_box_->setAccessibleName("Field to locate");
    right_layout->addWidget(field_box_);
    auto* draw = new QPushButton("Draw New Zone");
    set_look(draw, "Primary");
    right_layout->addWidget(draw);
    right_layout->addWidget(heading("Zones on this page"));
    zone_list_->setAccessibleName("Zones on this page");
    right_layout->addWidget(zone_list_, 1);
    right_layout->addWidget(heading("Expected value in selected zone"));
    expected_->setAccessibleName("Expected value in selected zone");
    right_layout->addWidget(expected_);
    auto* delete_zone = new QPushButton("Delete Selected Zone");
    right_layout->addWidget(delete_zone);
    auto* note = new QLabel("No sample PDF is sent to an AI on this screen.");
    note->setWordWrap(true);
    set_look(note, "Good");
    right_layout->addWidget(note);

    columns->addWidget(left);
    columns->addWidget(middle, 1);
    columns->addWidget(right);
    layout->addLayout(columns, 1);

    connect(add, &QPushButton::clicked, this, &ExampleZonesPage::add_pdfs);
    connect(remove, &QPushButton::clicked, this, &ExampleZonesPage::remove_example);
    // When this signal arrives the list is already on the new row, but shown_row_ still names the
    // old one. Both commits therefore write to the example being left; after show_example the
    // typed text would be lost.
    connect(example_list_, &QListWidget::currentRowChanged, this, [this](int row) {
        commit_expected();
        commit_layout();
        show_example(row);
    });
    connect(layout_, &QLineEdit::editingFinished, this, &ExampleZonesPage::commit_layout);
    connect(previous_, &QPushButton::clicked, this, [this] { turn_page(-1); });
    connect(next_, &QPushButton::clicked, this, [this] { turn_page(1); });
    // The two zoom factors are reciprocals (0.8 x 1.25 = 1), so as plain factors one step out and
    // one step in cancel each other.
    connect(zoom_out, &QPushButton::clicked, this, [this] { zoom_by(0.8); });
    connect(zoom_in, &QPushButton::clicked, this, [this] { zoom_by(1.25); });
    connect(fit_button, &QPushButton::clicked, this, &ExampleZonesPage::fit);
    connect(draw, &QPushButton::clicked, this, &ExampleZonesPage::draw_new_zone);
    connect(delete_zone, &QPushButton::clicked, this, &ExampleZonesPage::delete_selected_zone);
    connect(zone_list_, &QListWidget::currentRowChanged, this, &ExampleZonesPage::select_zone_row);
    // textEdited fires for typing only, not for setText or clear, so filling the field from code
    // never marks it as edited.
    connect(expected_, &QLineEdit::textEdited, this, [this] { expected_edited_ = true; });
    connect(expected_, &QLineEdit::editingFinished, this, &ExampleZonesPage::commit_expected);

    // Turns a rectangle drawn on the canvas into a stored zone of the shown example, the current
    // page and the field chosen in the box. Without an example or a field key the drawing is
    // dropped.
    connect(canvas_, &ZoneCanvas::zone_drawn, this, [this](double left, double top, double width, double height) {
        const ExampleDocument* example = shown_example();
        const QString key = field_box_->currentData().toString();
        if (!example || key.isEmpty()) return;
        // render_page below empties the expected value field, so text typed for the previously
        // selected zone has to be stored first.
        commit_expected();
        // Page numbers in zones count from 1 while page_index_ counts from 0. The new zone starts
        // with an empty expected value.
        zones_.push_back({example->name, key.toStdString(), page_index_ + 1, left, top, width, height, "",
                          field_label(key.toStdString()).toStdString()});
        render_page();
        // The zone was appended to zones_, so it is also the last row of this page's list.
        // Selecting it runs select_zone_row, which leaves the expected value field ready for this
        // zone.
        zone_list_->setCurrentRow(zone_list_->count() - 1);
    });
    connect(canvas_, &ZoneCanvas::zone_selected, this, [this](int index) { zone_list_->setCurrentRow(index); });
    // Stores a zone that was altered on the canvas. The canvas index is a position among this
    // page's zones and has to be mapped to zones_ first.
    connect(canvas_, &ZoneCanvas::zone_changed, this,
            [this](int index, double left, double top, double width, double height) {
                const std::vector<std::size_t> indexes = page_zone_indexes();
                if (index < 0 || index >= static_cast<int>(indexes.size())) return;
                const PercentRect stored = stored_zone({left, top, width, height});
                FieldZone& zone = zones_[indexes[static_cast<std::size_t>(index)]];
                zone.left_percent = stored.left;
                zone.top_percent = stored.top;
                zone.width_percent = stored.width;
                zone.height_percent = stored.height;
                // The canvas gets the stored rectangles back, so what it shows matches what was
                // saved after stored_zone, and the selection is kept.
                canvas_->set_zones(page_rects(), canvas_->selected());
            });
    update_controls();
}

// Defined here, where QPdfDocument is a complete type; the header only declares it, and the
// unique_ptr needs the full type to delete it.
ExampleZonesPage::~ExampleZonesPage() = default;

void ExampleZonesPage::load_step(const ProcessingProfileDraft& draft) { load(draft.examples, draft.zones, draft.fields); }

// Commits both text fields before copying, because their text may still be pending if editing has
// not finished when the draft is collected.
void ExampleZonesPage::gather_step(ProcessingProfileDraft& draft) {
    commit_layout();
    commit_expected();
    draft.examples = examples_;
    draft.zones = zones_;
}

// Replaces the whole content and shows the first example, or the empty state when there is none.
// Text still pending in the fields is not committed; it belonged to the data being replaced.
// Fields are set before the examples, since the zone list takes its labels from them.
void ExampleZonesPage::load(const std::vector<ExampleDocument>& examples, const std::vector<FieldZone>& zones,
                            const std::vector<FieldRule>& fields) {
    unload();
    examples_ = examples;
    zones_ = zones;
    set_fields(fields);
    refill_examples(examples_.empty() ? -1 : 0);
}

// Refills the field box and keeps the choice by key, so a field that was renamed or moved stays
// selected. If its key is gone, the box stays on its first entry; with no fields there is no key
// and drawing is refused.
void ExampleZonesPage::set_fields(const std::vector<FieldRule>& fields) {
    fields_ = fields;
    const QString chosen = field_box_->currentData().toString();
    QSignalBlocker block(field_box_);
    field_box_->clear();
    for (const FieldRule& field : fields_) {
        field_box_->addItem(QString::fromStdString(field.label), QString::fromStdString(field.key));
    }
    const int index = field_box_->findData(chosen);
    if (index >= 0) field_box_->setCurrentIndex(index);
}

// Closes the PDF and empties the canvas but leaves examples, zones and shown_row_ alone, so the
// page's data can still be gathered afterwards.
void ExampleZonesPage::unload() {
    document_->close();
    canvas_->clear_page();
    page_index_ = 0;
}

// Falls back to the key itself when no field has it, so a zone whose field was removed still has a
// readable row in the list.
QString ExampleZonesPage::field_label(const std::string& key) const {
    for (const FieldRule& field : fields_) {
        if (field.key == key) return QString::fromStdString(field.label);
    }
    return QString::fromStdString(key);
}

// Returns nullptr when shown_row_ is out of range, which covers -1 for "none shown". The pointer
// goes into examples_ and must not be kept across a change of that vector.
const ExampleDocument* ExampleZonesPage::shown_example() const {
    if (shown_row_ < 0 || shown_row_ >= static_cast<int>(examples_.size())) return nullptr;
    return &examples_[static_cast<std::size_t>(shown_row_)];
}

// Rebuilds the example list and shows the given row, -1 for none. Callers commit or drop pending
// text beforehand, because show_example overwrites both fields.
void ExampleZonesPage::refill_examples(int select_row) {
    {
        // Clearing and reselecting would otherwise fire currentRowChanged, whose handler commits
        // and loads examples while the list is half built. With signals blocked, the example is
        // loaded exactly once, by the call below.
        QSignalBlocker block(example_list_);
        example_list_->clear();
        for (const ExampleDocument& example : examples_) example_list_->addItem(example_entry_text(example));
        example_list_->setCurrentRow(select_row);
    }
    show_example(select_row);
}

// Takes PDFs from a file dialog, uploads each one and appends it as an example. With 8 examples
// present and 5 files chosen, available is 2, so the user is told and only the first 2 are
// processed. A file that cannot be read or uploaded gets a warning and is skipped; the others go
// on.
void ExampleZonesPage::add_pdfs() {
    std::optional<QStringList> files = interaction().open_files(this, "Add example PDFs", {}, "PDF files (*.pdf)");
    if (!files || files->isEmpty()) return;
    const int available = MAXIMUM_EXAMPLES - static_cast<int>(examples_.size());
    if (available <= 0) {
        interaction().inform(this, "Example PDFs", "This profile already has 10 examples.");
        return;
    }
    if (files->size() > available) {
        interaction().inform(this, "Example PDFs", QString("Only the first %1 selected PDF(s) will be added.").arg(available));
        *files = files->mid(0, available);
    }
    commit_expected();
    commit_layout();
    // An upload needs the id of a stored profile. If the callback gives none, nothing is uploaded
    // and the list stays as it was.
    const std::optional<std::int64_t> profile_id = ensure_profile_();
    if (!profile_id) return;
    for (const QString& file : *files) {
        const QFileInfo info(file);
        // A separate document checks readability and counts the pages, so the PDF on show is not
        // disturbed. It is closed before the upload starts.
        QPdfDocument probe;
        if (probe.load(file) != QPdfDocument::Error::None || probe.pageCount() < 1) {
            interaction().warn(this, EXAMPLE_TITLE, QString("%1 could not be read.").arg(info.fileName()));
            continue;
        }
        const int page_count = probe.pageCount();
        probe.close();
        Json reply;
        try {
            reply = client_.upload_profile_sample(*profile_id, std::filesystem::path(file.toStdString()));
        } catch (const std::exception& error) {
            interaction().warn(this, EXAMPLE_TITLE, QString::fromStdString(error.what()));
            continue;
        }
        // Collected anew for each file, so the names given earlier in this same batch count as
        // used too. Zones refer to their example by name, which makes a clash matter.
        std::vector<std::string> used;
        for (const ExampleDocument& example : examples_) used.push_back(example.name);
        ExampleDocument example;
        example.name = example_name(info.completeBaseName().toStdString(), used);
        example.file_path = reply.value("path", std::string());
        example.page_count = page_count;
        example.layout_name = "Standard";
        const Json checksum = reply.value("checksum", Json());
        // The checksum is optional in the reply; if it is missing or not a string, the example
        // keeps its default value.
        if (checksum.is_string()) example.file_checksum = checksum.get<std::string>();
        examples_.push_back(std::move(example));
    }
    // Selects the last example, which is the newest one if at least one file was added.
    refill_examples(examples_.empty() ? -1 : static_cast<int>(examples_.size()) - 1);
}

// Removes the selected example together with its zones on every page; they are found by name,
// hence the copy taken before the erase.
void ExampleZonesPage::remove_example() {
    const int row = example_list_->currentRow();
    if (row < 0 || row >= static_cast<int>(examples_.size())) return;
    const std::string name = examples_[static_cast<std::size_t>(row)].name;
    examples_.erase(examples_.begin() + row);
    std::erase_if(zones_, [&](const FieldZone& zone) { return zone.example_name == name; });
    // After the erase the same row number means the next example. Resetting the row and the edit
    // flag keeps a late commit from writing the removed example's text into its neighbour.
    shown_row_ = -1;
    expected_edited_ = false;
    if (examples_.empty()) {
        unload();
        refill_examples(-1);
        return;
    }
    // Stays on the same row, which now holds the following example, or steps back at the end:
    // removing row 2 of 3 gives min(2, 1) = 1.
    refill_examples(std::min(row, static_cast<int>(examples_.size()) - 1));
}

// Switches to another example: resets page, zoom and selection, then fetches the PDF and renders
// its first page. An invalid row, a failed download or an unreadable file each end with an empty
// canvas and a closed document.
void ExampleZonesPage::show_example(int row) {
    document_->close();
    page_index_ = 0;
    zoom_ = 1.0;
    shown_row_ = row;
    selected_zone_ = -1;
    expected_edited_ = false;
    const ExampleDocument* example = shown_example();
    if (!example) {
        layout_->clear();
        canvas_->clear_page();
        refill_zones();
        update_controls();
        return;
    }
    // Set before the download, so the layout name can still be edited when the PDF itself is
    // unavailable.
    layout_->setText(QString::fromStdString(example->layout_name));
    std::filesystem::path local;
    try {
        local = client_.download_profile_sample(example->file_path, example->file_checksum);
    } catch (const std::exception& error) {
        interaction().warn(this, EXAMPLE_TITLE, QString::fromStdString(error.what()));
        canvas_->clear_page();
        refill_zones();
        update_controls();
        return;
    }
    if (document_->load(QString::fromStdString(local.string())) != QPdfDocument::Error::None ||
        document_->pageCount() < 1) {
        document_->close();
        interaction().warn(this, EXAMPLE_TITLE, "This example PDF could not be previewed.");
        canvas_->clear_page();
        refill_zones();
        update_controls();
        return;
    }
    render_page();
}

// Draws the current page with its zones and rebuilds the zone list. This clears the zone selection
// and the expected value field, so callers commit or discard typed text first.
void ExampleZonesPage::render_page() {
    if (document_->status() != QPdfDocument::Status::Ready || page_index_ >= document_->pageCount()) {
        canvas_->clear_page();
        refill_zones();
        update_controls();
        return;
    }
    // The fit and size rules are the preview's: the page fits the viewport less its margin,
    // and a zoomed page stays under the preview's pixel cap.
    const QSizeF points = usable_page_size(document_->pagePointSize(page_index_));
    // The scale that fits the page is computed first and zoom_ multiplies it, so 1.0 means "fits
    // the viewport", whatever the page size.
    const double scale = preview_scale(points, 0, true, 1.0, scroll_->viewport()->size()) * zoom_;
    canvas_->show_page(render_on_paper(*document_, page_index_, render_pixel_size(points, scale)), page_rects());
    refill_zones();
    update_controls();
}

// Derives the labels and buttons from the document's state. With 3 pages and page_index_ 2 the
// label reads "Page 3 of 3" and Next is off, since 2 + 1 < 3 fails; without a ready document the
// count is 0 and both buttons are off.
void ExampleZonesPage::update_controls() {
    const int count = document_->status() == QPdfDocument::Status::Ready ? document_->pageCount() : 0;
    page_label_->setText(count > 0 ? QString("Page %1 of %2").arg(page_index_ + 1).arg(count) : QString("No PDF selected"));
    // The gui:: prefix is needed because the member function zoom_label() hides the free function
    // of that name.
    zoom_label_->setText(QString::fromStdString(gui::zoom_label(zoom_)));
    previous_->setEnabled(count > 0 && page_index_ >= 1);
    next_->setEnabled(page_index_ + 1 < count);
}

// Maps rows to positions in zones_ for the shown example and page. If zones 0 and 2 lie on this
// page and zone 1 on another, the result is {0, 2} and row 1 means zones_[2]. The zone list and
// the canvas rectangles follow this same order, so one row number serves all three; the map is
// computed on each call and cannot go stale after an erase.
std::vector<std::size_t> ExampleZonesPage::page_zone_indexes() const {
    std::vector<std::size_t> indexes;
    const ExampleDocument* example = shown_example();
    if (!example) return indexes;
    for (std::size_t index = 0; index < zones_.size(); ++index) {
        if (zones_[index].example_name == example->name && zones_[index].page_number == page_index_ + 1) {
            indexes.push_back(index);
        }
    }
    return indexes;
}

std::vector<PercentRect> ExampleZonesPage::page_rects() const {
    std::vector<PercentRect> rects;
    for (std::size_t index : page_zone_indexes()) {
        const FieldZone& zone = zones_[index];
        rects.push_back({zone.left_percent, zone.top_percent, zone.width_percent, zone.height_percent});
    }
    return rects;
}

void ExampleZonesPage::refill_zones() {
    // Without the block, clearing the list could run select_zone_row in the middle of the rebuild.
    QSignalBlocker block(zone_list_);
    zone_list_->clear();
    for (std::size_t index : page_zone_indexes()) zone_list_->addItem(field_label(zones_[index].field_key));
    selected_zone_ = -1;
    expected_->clear();
    expected_edited_ = false;
}

// Runs for a choice in the list and, through the list, for a click on the canvas. It passes the
// selection to the canvas, loads the zone's expected value and moves the field box to the zone's
// field, which then also applies to the next zone drawn.
void ExampleZonesPage::select_zone_row(int row) {
    // A typed value belongs to the zone it was typed for: keep it before the selection moves.
    commit_expected();
    selected_zone_ = row;
    canvas_->set_selected(row);
    const std::vector<std::size_t> indexes = page_zone_indexes();
    if (row >= 0 && row < static_cast<int>(indexes.size())) {
        const FieldZone& zone = zones_[indexes[static_cast<std::size_t>(row)]];
        expected_->setText(QString::fromStdString(zone.expected_value));
        const int field = field_box_->findData(QString::fromStdString(zone.field_key));
        if (field >= 0) field_box_->setCurrentIndex(field);
    } else {
        expected_->clear();
    }
    expected_edited_ = false;
}

// Stores the typed text, trimmed, in the selected zone and in its example's expected values under
// the field key. An emptied field stores an empty value. If two zones of one example share a
// field, each keeps its own text, but the example's entry holds the one committed last.
void ExampleZonesPage::commit_expected() {
    if (!expected_edited_) return;  // nothing typed: a selection alone never overwrites a value
    // Cleared before the range check, so text typed while no zone is selected is dropped and
    // cannot reach a zone selected later.
    expected_edited_ = false;
    const std::vector<std::size_t> indexes = page_zone_indexes();
    if (selected_zone_ < 0 || selected_zone_ >= static_cast<int>(indexes.size())) return;
    FieldZone& zone = zones_[indexes[static_cast<std::size_t>(selected_zone_)]];
    const std::string value = expected_->text().trimmed().toStdString();
    zone.expected_value = value;
    for (ExampleDocument& example : examples_) {
        if (example.name == zone.example_name) example.expected_values[zone.field_key] = value;
    }
}

// Works on shown_row_ and not on the list's current row, which may already have moved on. Blank
// input is stored as "Standard", and an unchanged name leaves the list entry untouched.
void ExampleZonesPage::commit_layout() {
    if (shown_row_ < 0 || shown_row_ >= static_cast<int>(examples_.size())) return;
    const QString typed = layout_->text().trimmed();
    ExampleDocument& example = examples_[static_cast<std::size_t>(shown_row_)];
    const std::string layout_name = typed.isEmpty() ? std::string("Standard") : typed.toStdString();
    if (example.layout_name == layout_name) return;
    example.layout_name = layout_name;
    if (QListWidgetItem* item = example_list_->item(shown_row_)) item->setText(example_entry_text(example));
}

// Only starts drawing mode. The zone itself is created later, when the canvas reports the finished
// rectangle through zone_drawn.
void ExampleZonesPage::draw_new_zone() {
    if (!shown_example() || !canvas_->has_page()) {
        interaction().inform(this, "Draw Field Zone", "Add and select an example PDF first.");
        return;
    }
    if (field_box_->currentData().toString().isEmpty()) {
        interaction().inform(this, "Draw Field Zone", "Create a required field first.");
        return;
    }
    canvas_->begin_drawing();
}

void ExampleZonesPage::delete_selected_zone() {
    const int row = zone_list_->currentRow();
    const std::vector<std::size_t> indexes = page_zone_indexes();
    if (row < 0 || row >= static_cast<int>(indexes.size())) return;
    // The pending text belonged to the zone being deleted. Left marked as edited, it could be
    // committed to the zone that takes over its row.
    expected_edited_ = false;
    zones_.erase(zones_.begin() + static_cast<std::ptrdiff_t>(indexes[static_cast<std::size_t>(row)]));
    render_page();
}

void ExampleZonesPage::zoom_by(double factor) {
    if (document_->status() != QPdfDocument::Status::Ready) return;
    commit_expected();
    zoom_ = zoomed(zoom_, factor);
    render_page();
}

void ExampleZonesPage::fit() {
    commit_expected();
    zoom_ = 1.0;
    render_page();
}

// Ignores a step past either end before anything is changed.
void ExampleZonesPage::turn_page(int offset) {
    const int target = page_index_ + offset;
    if (document_->status() != QPdfDocument::Status::Ready || target < 0 || target >= document_->pageCount()) return;
    // Has to come before page_index_ moves: the selected row is looked up among the current page's
    // zones, so row 0 would otherwise mean the first zone of the new page.
    commit_expected();
    page_index_ = target;
    render_page();
}

}  // namespace ravlo::gui
