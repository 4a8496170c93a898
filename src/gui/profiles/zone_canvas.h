#pragma once
// The drawing surface of the example step: one rendered page with its field zones, where a
// drag draws a new zone and a press on a zone selects, moves or resizes it. Zones come and go
// in percent of the page; the canvas is always exactly the size of the rendered image.
#include <vector>

#include <QImage>
#include <QLabel>

#include "gui/profiles/zone_geometry.h"

namespace ravlo::gui {

class ZoneCanvas : public QLabel {
    Q_OBJECT
public:
    explicit ZoneCanvas(QWidget* parent = nullptr);

    void show_page(const QImage& image, const std::vector<PercentRect>& zones, int selected = -1);
    void clear_page();
    void begin_drawing();
    // The zones again (after an edit), keeping the selection; repaints only.
    void set_zones(const std::vector<PercentRect>& zones, int selected);
    void set_selected(int selected);

    bool drawing() const { return drawing_; }
    bool has_page() const { return !image_.isNull(); }
    int selected() const { return selected_; }
    const std::vector<PercentRect>& zones() const { return zones_; }

signals:
    void zone_drawn(double left, double top, double width, double height);
    void zone_selected(int index);
    // Only when the zone was moved or resized: a press and release in place changes nothing.
    void zone_changed(int index, double left, double top, double width, double height);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    CanvasSize canvas() const { return {width(), height()}; }
    std::vector<PixelRect> pixel_zones() const;

    QImage image_;
    std::vector<PercentRect> zones_;
    int selected_ = -1;
    bool drawing_ = false;
    bool dragging_ = false;
    PixelPoint drag_start_;
    PixelPoint drag_end_;
    ZoneEdit edit_ = ZoneEdit::none;
    PixelPoint press_;
    PixelRect press_rect_;
    PixelRect edited_rect_;
};

}  // namespace ravlo::gui
