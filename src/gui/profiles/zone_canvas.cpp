/*
 * Turns mouse work on a rendered page into zone edits and reports them by signal. A press picks
 * what the drag does: with drawing armed by begin_drawing it spans a new zone, otherwise it
 * selects the zone it hits and moves or resizes it. During an edit only a preview rectangle
 * changes. The zone list is replaced solely by show_page, set_zones and clear_page, so a receiver
 * of zone_drawn or zone_changed has to hand the zones back for the result to stay visible.
 */
#include "gui/profiles/zone_canvas.h"

#include <QMouseEvent>
#include <QPainter>

namespace ravlo::gui {
namespace {

const QColor ZONE_COLOUR(0x2a, 0xa7, 0xa1);
const QColor SELECTED_COLOUR(0xf6, 0xb7, 0x3c);

QRect to_qrect(const PixelRect& rect) { return QRect(rect.left, rect.top, rect.width, rect.height); }

PixelPoint point_of(const QMouseEvent* event) {
    const QPoint point = event->position().toPoint();
    return {point.x(), point.y()};
}

}  // namespace

ZoneCanvas::ZoneCanvas(QWidget* parent) : QLabel(parent) {
    setAccessibleName("Example page");
    setAlignment(Qt::AlignCenter);
    setStyleSheet("background: #707070; color: white;");
    clear_page();
}

void ZoneCanvas::show_page(const QImage& image, const std::vector<PercentRect>& zones, int selected) {
    image_ = image;
    // Takes away the placeholder text. The fixed size on the next line makes widget and image
    // pixels the same, which mouse positions and percent conversion both rely on.
    setText({});
    setFixedSize(image.size());
    zones_ = zones;
    selected_ = selected;
    // Drops a drag still running on the previous page; its pixel positions mean nothing on the new
    // image.
    dragging_ = false;
    edit_ = ZoneEdit::none;
    update();
}

void ZoneCanvas::clear_page() {
    image_ = QImage();
    // show_page pinned both minimum and maximum to the image size, so both are released here
    // before the resize can take effect.
    setMinimumSize(360, 420);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    resize(360, 420);
    setText("Select an example PDF");
    zones_.clear();
    selected_ = -1;
    dragging_ = false;
    edit_ = ZoneEdit::none;
    update();
}

void ZoneCanvas::begin_drawing() {
    // Stays armed until a left-button drag is released, even if that drag turns out too small to
    // make a zone.
    drawing_ = true;
    setCursor(Qt::CrossCursor);
}

void ZoneCanvas::set_zones(const std::vector<PercentRect>& zones, int selected) {
    zones_ = zones;
    selected_ = selected;
    update();
}

void ZoneCanvas::set_selected(int selected) {
    // Emits nothing, so a caller can follow another selection without getting zone_selected back.
    // An index outside the list highlights no zone.
    selected_ = selected;
    update();
}

std::vector<PixelRect> ZoneCanvas::pixel_zones() const {
    std::vector<PixelRect> rects;
    // Keeps the order of zones_, so an index found in these rectangles is valid for the zones and
    // for the signals too.
    for (const PercentRect& zone : zones_) rects.push_back(pixel_rect(zone, canvas()));
    return rects;
}

void ZoneCanvas::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || image_.isNull()) return QLabel::mousePressEvent(event);
    const PixelPoint point = clamp_point(point_of(event), canvas());
    if (drawing_) {
        dragging_ = true;
        drag_start_ = drag_end_ = point;
        update();
        return;
    }
    const std::vector<PixelRect> rects = pixel_zones();
    const int hit = hit_zone(rects, point_of(event));
    // A press beside the zones keeps the current selection.
    if (hit < 0) return;
    selected_ = hit;
    emit zone_selected(hit);
    edit_ = edit_mode(rects[static_cast<std::size_t>(hit)], point_of(event));
    press_ = point_of(event);
    // rects was computed before zone_selected went out, so the index still fits it even if a
    // receiver replaced the zones.
    press_rect_ = edited_rect_ = rects[static_cast<std::size_t>(hit)];
    update();
}

void ZoneCanvas::mouseMoveEvent(QMouseEvent* event) {
    const PixelPoint point = clamp_point(point_of(event), canvas());
    if (dragging_) {
        drag_end_ = point;
        update();
        return;
    }
    if (edit_ == ZoneEdit::none) return;
    // Offsets are measured from the press and applied to the rectangle as it was then, so clamping
    // does not add up over many moves. Pressed at (50, 50) and now at (70, 45) gives dx 20 and dy
    // -5.
    const int dx = point.x - press_.x;
    const int dy = point.y - press_.y;
    edited_rect_ = edit_ == ZoneEdit::move ? moved_rect(press_rect_, dx, dy, canvas())
                                           : resized_rect(press_rect_, dx, dy, canvas());
    update();
}

void ZoneCanvas::mouseReleaseEvent(QMouseEvent* event) {
    if (dragging_ && event->button() == Qt::LeftButton) {
        drag_end_ = clamp_point(point_of(event), canvas());
        // The drag state is cleared before the signal, so a receiver already finds drawing()
        // false.
        dragging_ = false;
        drawing_ = false;
        unsetCursor();
        update();
        if (const std::optional<PercentRect> zone = drawn_zone(drag_start_, drag_end_, canvas())) {
            emit zone_drawn(zone->left, zone->top, zone->width, zone->height);
        }
        return;
    }
    if (edit_ == ZoneEdit::none) return;
    edit_ = ZoneEdit::none;
    update();
    // A plain click must not rewrite the zone through rounded pixels: on a 300 pixel wide page
    // 33.4 percent becomes 100 pixels, which would come back as 33.33 percent.
    if (edited_rect_ == press_rect_ || selected_ < 0) return;
    const PercentRect zone = percent_rect(edited_rect_, canvas());
    emit zone_changed(selected_, zone.left, zone.top, zone.width, zone.height);
}

void ZoneCanvas::paintEvent(QPaintEvent* event) {
    if (image_.isNull()) return QLabel::paintEvent(event);
    QPainter painter(this);
    painter.drawImage(0, 0, image_);
    const std::vector<PixelRect> rects = pixel_zones();
    for (std::size_t index = 0; index < rects.size(); ++index) {
        const bool selected = static_cast<int>(index) == selected_;
        // The zone being edited is painted from the preview, since zones_ still holds its old
        // place.
        const PixelRect rect = selected && edit_ != ZoneEdit::none ? edited_rect_ : rects[index];
        QColor colour = selected ? SELECTED_COLOUR : ZONE_COLOUR;
        painter.setPen(QPen(colour, selected ? 3 : 2));
        QColor fill = colour;
        fill.setAlpha(35);
        painter.setBrush(fill);
        painter.drawRect(to_qrect(rect));
        if (selected) {
            const int half = RESIZE_HANDLE_DRAWN / 2;
            painter.fillRect(QRect(rect.right() - half, rect.bottom() - half, RESIZE_HANDLE_DRAWN, RESIZE_HANDLE_DRAWN),
                             colour);
        }
    }
    if (dragging_) {
        painter.setPen(QPen(SELECTED_COLOUR, 2, Qt::DashLine));
        QColor fill = SELECTED_COLOUR;
        fill.setAlpha(35);
        painter.setBrush(fill);
        // A drag up or to the left gives a rectangle of negative size; normalized swaps the
        // corners so it is painted properly.
        painter.drawRect(QRect(QPoint(drag_start_.x, drag_start_.y), QPoint(drag_end_.x, drag_end_.y)).normalized());
    }
}

}  // namespace ravlo::gui
