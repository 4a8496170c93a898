/*
 * Keeps one open PDF with a small view state (page, zoom, rotation, fit) and redraws the current
 * page from it. load_remote downloads under a new generation number and hands the file to
 * load_local, which opens it, resets the view state and calls render_page. The toolbar handlers
 * change that state and call render_page again, which takes its sizes from the free functions at
 * the top. A non-empty local_path_ marks a document as shown, so it is set only after a successful
 * open.
 */
#include "gui/common/pdf_preview.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QPdfDocument>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTransform>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "gui/common/busy.h"
#include "gui/common/interaction.h"
#include "host/client.h"

namespace ravlo::gui {

// ---- Size rules ------------------------------------------------------------------------

QSizeF usable_page_size(QSizeF points) {
    // An empty or invalid size becomes 1 by 1, so preview_scale can divide by the sides.
    return {std::max(1.0, points.width()), std::max(1.0, points.height())};
}

double preview_scale(QSizeF page_points, int rotation, bool fit_page, double zoom, QSize viewport) {
    if (!fit_page) return PREVIEW_POINT_SCALE * zoom;
    // An A4 page of 595 by 842 points in an 800 by 600 viewport has 776 by 576 pixels to fill, so
    // the scale is min(1.30, 0.68) = 0.68. Turned by 90 degrees the sides swap and it is min(0.92,
    // 0.97) = 0.92.
    QSizeF display = usable_page_size(page_points);
    if (rotation == 90 || rotation == 270) display.transpose();
    const double available_width = viewport.width() - PREVIEW_FIT_MARGIN;
    const double available_height = viewport.height() - PREVIEW_FIT_MARGIN;
    const double scale = std::min(available_width / display.width(), available_height / display.height());
    // A viewport no larger than the margin gives a zero or negative scale, which the lower limit
    // replaces.
    return std::max(PREVIEW_MIN_FIT_SCALE, scale);
}

QSize render_pixel_size(QSizeF page_points, double scale, long long max_pixels) {
    const QSizeF page = usable_page_size(page_points);
    double width = std::max(1.0, page.width() * scale);
    double height = std::max(1.0, page.height() * scale);
    if (width * height > static_cast<double>(max_pixels)) {
        // Both sides shrink by the same factor, which keeps the proportions. A 1000 by 2000 point
        // page at scale 5.8 asks for 5800 by 11600 = 67,280,000 pixels; under the default cap it
        // becomes 3162 by 6324 = 19,996,488.
        const double shrink = std::sqrt(static_cast<double>(max_pixels) / (width * height));
        width = std::max(1.0, width * shrink);
        height = std::max(1.0, height * shrink);
        // Truncation keeps the product under the cap; a rounding error in the square root
        // is taken off the longer side.
        while (std::trunc(width) * std::trunc(height) > static_cast<double>(max_pixels)) {
            if (width >= height) width -= 1; else height -= 1;
        }
    }
    return {static_cast<int>(width), static_cast<int>(height)};
}

QImage render_on_paper(QPdfDocument& document, int page, QSize size) {
    QImage image = document.render(page, size);
    if (image.isNull()) return image;
    QPainter paper(&image);
    // DestinationOver puts the white behind what is already drawn; the default mode would paint
    // over the page.
    paper.setCompositionMode(QPainter::CompositionMode_DestinationOver);
    paper.fillRect(image.rect(), Qt::white);
    paper.end();
    return image;
}

// The two step constants are reciprocal, so a step out and a step in cancel out, except at a
// limit: from 0.25 a step out stays at 0.25 and the next step in gives 0.3125.
double stepped_zoom(double zoom, double factor) {
    return std::min(PREVIEW_MAX_ZOOM, std::max(PREVIEW_MIN_ZOOM, zoom * factor));
}

QString page_label_text(int page, int count) {
    if (count <= 0) return QStringLiteral("No document selected");
    return QStringLiteral("Page %1 of %2").arg(page + 1).arg(count);
}

bool can_go_previous(int page, int count) { return count > 0 && page > 0; }
bool can_go_next(int page, int count) { return count > 0 && page + 1 < count; }

QString host_file_name(const QString& host_path) {
    // lastIndexOf gives -1 for an absent separator, so a bare name is returned whole. A path that
    // ends in a separator gives an empty name.
    const qsizetype cut = std::max(host_path.lastIndexOf(u'/'), host_path.lastIndexOf(u'\\'));
    return host_path.mid(cut + 1);
}

// ---- DraggablePdfImage -----------------------------------------------------------------

DraggablePdfImage::DraggablePdfImage(QWidget* parent) : QLabel(QString::fromUtf8(PREVIEW_PROMPT), parent) {
    setAlignment(Qt::AlignCenter);
}

void DraggablePdfImage::set_pan_enabled(bool on) {
    pan_enabled_ = on;
    if (!on) drag_start_.reset();
    setCursor(on ? Qt::OpenHandCursor : Qt::ArrowCursor);
}

void DraggablePdfImage::mousePressEvent(QMouseEvent* event) {
    if (pan_enabled_ && event->button() == Qt::LeftButton && scroll_area_) {
        // Global coordinates are used because scrolling moves the label under the pointer;
        // positions relative to the label would shift with it.
        drag_start_ = event->globalPosition().toPoint();
        horizontal_start_ = scroll_area_->horizontalScrollBar()->value();
        vertical_start_ = scroll_area_->verticalScrollBar()->value();
        setCursor(Qt::ClosedHandCursor);
        event->accept();
        return;
    }
    QLabel::mousePressEvent(event);
}

void DraggablePdfImage::mouseMoveEvent(QMouseEvent* event) {
    if (drag_start_ && scroll_area_) {
        // The distance is taken from the press and not from the previous move, so overshooting the
        // end of a scroll bar adds no drift. A bar that stood at 200 goes to 170 when the pointer
        // moves 30 pixels right.
        const QPoint moved = event->globalPosition().toPoint() - *drag_start_;
        scroll_area_->horizontalScrollBar()->setValue(horizontal_start_ - moved.x());
        scroll_area_->verticalScrollBar()->setValue(vertical_start_ - moved.y());
        event->accept();
        return;
    }
    QLabel::mouseMoveEvent(event);
}

void DraggablePdfImage::mouseReleaseEvent(QMouseEvent* event) {
    if (drag_start_ && event->button() == Qt::LeftButton) {
        drag_start_.reset();
        setCursor(Qt::OpenHandCursor);
        event->accept();
        return;
    }
    QLabel::mouseReleaseEvent(event);
}

// ---- PdfPreview --------------------------------------------------------------------------

PdfPreview::PdfPreview(HostClient& client, bool compact, QWidget* parent)
    : QWidget(parent), client_(client), document_(new QPdfDocument(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    file_label_ = new QLabel(QString::fromUtf8(PREVIEW_NO_PDF), this);
    file_label_->setWordWrap(true);
    file_label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(file_label_);

    auto* tools = new QHBoxLayout();
    const auto button = [&](const char* caption, const char* compact_caption) {
        auto* b = new QPushButton(QString::fromUtf8(compact ? compact_caption : caption), this);
        tools->addWidget(b);
        return b;
    };
    previous_ = button("Previous", "Prev");
    next_ = button("Next", "Next");
    page_label_ = new QLabel(page_label_text(0, 0), this);
    tools->addWidget(page_label_);
    zoom_out_ = button("Zoom -", "-");
    zoom_in_ = button("Zoom +", "+");
    fit_ = button("Fit Page", "Fit");
    rotate_ = button("Rotate", "Rotate");
    fullscreen_ = button("Full Screen", "Full Screen");
    fullscreen_->setToolTip(QStringLiteral("Press Esc to exit full screen"));
    open_ = button("Open in Windows", "Open");
    tools->addStretch(1);
    layout->addLayout(tools);
    if (compact) {
        // Compact captions are symbols; assistive technology reads the full action.
        zoom_out_->setAccessibleName(QStringLiteral("Zoom out"));
        zoom_in_->setAccessibleName(QStringLiteral("Zoom in"));
    }

    scroll_area_ = new QScrollArea(this);
    scroll_area_->setWidgetResizable(true);
    scroll_area_->setAlignment(Qt::AlignCenter);
    scroll_area_->setAccessibleName(QStringLiteral("PDF page"));
    scroll_area_->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget, QLabel "
                                               "{ background: #707070; color: white; }"));
    image_ = new DraggablePdfImage();
    image_->set_scroll_area(scroll_area_);
    scroll_area_->setWidget(image_);
    layout->addWidget(scroll_area_, 1);

    connect(previous_, &QPushButton::clicked, this, [this] { change_page(-1); });
    connect(next_, &QPushButton::clicked, this, [this] { change_page(1); });
    connect(zoom_out_, &QPushButton::clicked, this, [this] { change_zoom(PREVIEW_ZOOM_OUT_STEP); });
    connect(zoom_in_, &QPushButton::clicked, this, [this] { change_zoom(PREVIEW_ZOOM_IN_STEP); });
    connect(fit_, &QPushButton::clicked, this, [this] { fit(); });
    connect(rotate_, &QPushButton::clicked, this, [this] { rotate(); });
    connect(fullscreen_, &QPushButton::clicked, this, [this] { toggle_fullscreen(); });
    connect(open_, &QPushButton::clicked, this, [this] { open_in_windows(); });
    update_controls();
}

PdfPreview::~PdfPreview() = default;

// Zero without a shown document, which makes change_page and both navigation buttons refuse every
// step.
int PdfPreview::page_count() const { return document_shown() ? document_->pageCount() : 0; }

void PdfPreview::show_message(const QString& text) {
    image_->setPixmap(QPixmap());
    image_->setText(text);
}

void PdfPreview::load_remote(const QString& host_path, const QString& modified_at, bool silent) {
    const std::uint64_t generation = next_generation();
    const std::string path = host_path.toStdString();
    const std::string time = modified_at.toStdString();
    // A load refused because the window is busy has advanced the generation already: an
    // older download still under way is dropped when it arrives, and nothing else changes.
    run_busy(
        this, QStringLiteral("Loading PDF preview…"),
        [client = &client_, path, time]() -> std::any {
            return std::any(QString::fromStdString(client->download_preview(path, time).string()));
        },
        [this, generation, host_path](const std::any& local) {
            // If load 1 finishes after load 2 was requested, 1 differs from 2 and its file is
            // dropped. unload advances the number too, so a late download cannot bring back a
            // document that was put away.
            if (generation != load_generation_) return;
            load_local(std::any_cast<const QString&>(local), host_path);
        },
        [this, generation, silent](std::exception_ptr error) {
            if (generation != load_generation_) return;
            if (silent) {
                // unload writes the prompt, so the message has to follow it.
                unload();
                show_message(QString::fromUtf8(PREVIEW_UNAVAILABLE_SILENT));
                return;
            }
            interaction().warn(this, QStringLiteral("PDF Preview"), error_text(error));
        });
}

// The old document is let go before the new one is tried, so a failed load leaves none shown,
// though the label names the file that failed. The load generation is not advanced here: a
// download still under way can replace this file later.
void PdfPreview::load_local(const QString& local_path, const QString& remote_path) {
    document_->close();
    local_path_.clear();
    remote_path_ = remote_path;
    file_label_->setText(host_file_name(remote_path));
    file_label_->setToolTip(remote_path);

    const QPdfDocument::Error error = document_->load(local_path);
    if (error != QPdfDocument::Error::None || document_->pageCount() < 1) {
        document_->close();
        show_message(QString::fromUtf8(PREVIEW_UNREADABLE));
        image_->set_pan_enabled(false);
        update_controls();
        return;
    }
    // Must be set before render_page, which returns at once while this path is empty.
    local_path_ = local_path;
    page_ = 0;
    zoom_ = 1.0;
    rotation_ = 0;
    fit_page_ = true;
    render_page();
    emit loaded(remote_path_, document_->pageCount());
}

void PdfPreview::render_page() {
    if (!document_shown()) return;
    const int count = document_->pageCount();
    // set_page stores its number unchecked, so the range is enforced here: index 7 in a document
    // of 5 pages becomes 4.
    if (page_ < 0 || page_ >= count) page_ = std::clamp(page_, 0, std::max(0, count - 1));
    const QSizeF points = usable_page_size(document_->pagePointSize(page_));
    const double scale = preview_scale(points, rotation_, fit_page_, zoom_, scroll_area_->viewport()->size());
    // The page on screen is let go first, so the old and the new image never both take
    // memory at the largest sizes.
    image_->setPixmap(QPixmap());
    QImage image = render_on_paper(*document_, page_, render_pixel_size(points, scale));
    if (image.isNull()) {
        show_message(QString::fromUtf8(PREVIEW_UNREADABLE));
        image_->set_pan_enabled(false);
        update_controls();
        return;
    }
    // The page is rendered upright and turned afterwards; in fit mode the scale already allows for
    // the swapped sides at 90 and 270 degrees.
    if (rotation_ != 0) image = image.transformed(QTransform().rotate(rotation_), Qt::SmoothTransformation);
    // The text is cleared first, because setText would also remove a pixmap set before it.
    image_->setText(QString());
    image_->setPixmap(QPixmap::fromImage(std::move(image)));
    image_->set_pan_enabled(true);
    update_controls();
}

void PdfPreview::change_page(int step) {
    const int target = page_ + step;
    if (target < 0 || target >= page_count()) return;
    page_ = target;
    render_page();
}

void PdfPreview::change_zoom(double factor) {
    if (!document_shown()) return;
    // zoom_ does not follow the fitted scale: the first step in after a load gives 1.25 times 1.45
    // = 1.8125 pixels per point, whatever size the fitted page had.
    fit_page_ = false;
    zoom_ = stepped_zoom(zoom_, factor);
    render_page();
}

void PdfPreview::fit() {
    fit_page_ = true;
    render_page();
}

void PdfPreview::rotate() {
    if (!document_shown()) return;
    // Keeps the angle to 0, 90, 180 or 270, the values preview_scale relies on; 270 goes back to
    // 0.
    rotation_ = (rotation_ + 90) % 360;
    render_page();
}

void PdfPreview::toggle_fullscreen() {
    // The window itself is asked for its state, so the toggle stays right when full screen was
    // left in another way.
    QWidget* top = window();
    if (top->isFullScreen()) {
        top->showNormal();
        set_fullscreen_state(false);
    } else {
        top->showFullScreen();
        set_fullscreen_state(true);
    }
}

void PdfPreview::set_fullscreen_state(bool active) {
    fullscreen_->setText(active ? QStringLiteral("Exit Full Screen") : QStringLiteral("Full Screen"));
}

void PdfPreview::open_in_windows() {
    if (!document_shown()) return;
    QDesktopServices::openUrl(QUrl::fromLocalFile(local_path_));
}

void PdfPreview::unload() {
    // Makes the outcome of a load still under way stale. Page, zoom and rotation keep their values
    // here, as load_local resets them.
    ++load_generation_;
    document_->close();
    local_path_.clear();
    remote_path_.clear();
    file_label_->setText(QString::fromUtf8(PREVIEW_NO_PDF));
    file_label_->setToolTip(QString());
    show_message(QString::fromUtf8(PREVIEW_PROMPT));
    image_->set_pan_enabled(false);
    update_controls();
}

// Only the navigation buttons are switched; zoom, rotate and open stay enabled, and their handlers
// return early without a document.
void PdfPreview::update_controls() {
    const int count = page_count();
    page_label_->setText(page_label_text(page_, count));
    previous_->setEnabled(can_go_previous(page_, count));
    next_->setEnabled(can_go_next(page_, count));
}

}  // namespace ravlo::gui
