/*
 * Converts zones between percent and pixels and works out what a press or drag does to them,
 * without keeping any state. A press goes through hit_zone and then edit_mode; each move
 * recomputes moved_rect or resized_rect from the starting rectangle; percent_rect turns the result
 * back. Percent values do not depend on the rendered size, so a zone fits the page at another size
 * too.
 */
#include "gui/profiles/zone_geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace ravlo::gui {

PixelRect pixel_rect(const PercentRect& zone, CanvasSize canvas) {
    // Rounded rather than cut, so a zone drawn at this size comes back on the same pixels.
    const auto pixels = [](int size, double percent) { return static_cast<int>(std::lround(size * percent / 100.0)); };
    return {pixels(canvas.width, zone.left), pixels(canvas.height, zone.top), pixels(canvas.width, zone.width),
            pixels(canvas.height, zone.height)};
}

PercentRect percent_rect(const PixelRect& rect, CanvasSize canvas) {
    // At least 1, so an empty canvas does not divide by zero. 60 pixels on a width of 400 give 15
    // percent, and pixel_rect turns that back into 60.
    const double width = std::max(canvas.width, 1);
    const double height = std::max(canvas.height, 1);
    return {100.0 * rect.left / width, 100.0 * rect.top / height, 100.0 * rect.width / width,
            100.0 * rect.height / height};
}

PixelPoint clamp_point(PixelPoint point, CanvasSize canvas) {
    // The far edge is included: x may equal the width, which lets a drag reach the full 100
    // percent.
    return {std::clamp(point.x, 0, std::max(canvas.width, 0)), std::clamp(point.y, 0, std::max(canvas.height, 0))};
}

int hit_zone(const std::vector<PixelRect>& zones, PixelPoint press) {
    // Later zones are painted over earlier ones, so searching from the end picks the one on top.
    for (int index = static_cast<int>(zones.size()) - 1; index >= 0; --index) {
        const PixelRect& zone = zones[static_cast<std::size_t>(index)];
        if (press.x >= zone.left - ZONE_HIT_SLACK && press.x <= zone.right() + ZONE_HIT_SLACK &&
            press.y >= zone.top - ZONE_HIT_SLACK && press.y <= zone.bottom() + ZONE_HIT_SLACK) {
            return index;
        }
    }
    return -1;
}

ZoneEdit edit_mode(const PixelRect& zone, PixelPoint press) {
    const int half = RESIZE_HANDLE_HIT / 2;
    if (std::abs(press.x - zone.right()) <= half && std::abs(press.y - zone.bottom()) <= half) return ZoneEdit::resize;
    return ZoneEdit::move;
}

PixelRect moved_rect(const PixelRect& start, int dx, int dy, CanvasSize canvas) {
    // With left 100, width 60 and a canvas of 400, dx is held within -100 to 240, so 300 puts the
    // left edge at 340. For a zone wider than the canvas the inner max keeps the clamp bounds in
    // order and the zone goes to the left edge.
    const int x = std::clamp(dx, -start.left, std::max(-start.left, canvas.width - start.right()));
    const int y = std::clamp(dy, -start.top, std::max(-start.top, canvas.height - start.bottom()));
    return {start.left + x, start.top + y, start.width, start.height};
}

PixelRect resized_rect(const PixelRect& start, int dx, int dy, CanvasSize canvas) {
    // The top-left corner stays put. With left 100 on a canvas of 400, the right edge can go from
    // 106 to 400.
    const int right = std::clamp(start.right() + dx, start.left + MINIMUM_ZONE_PIXELS,
                                 std::max(canvas.width, start.left + MINIMUM_ZONE_PIXELS));
    const int bottom = std::clamp(start.bottom() + dy, start.top + MINIMUM_ZONE_PIXELS,
                                  std::max(canvas.height, start.top + MINIMUM_ZONE_PIXELS));
    return {start.left, start.top, right - start.left, bottom - start.top};
}

std::optional<PercentRect> drawn_zone(PixelPoint start, PixelPoint end, CanvasSize canvas) {
    const PixelRect rect{std::min(start.x, end.x), std::min(start.y, end.y), std::abs(end.x - start.x),
                         std::abs(end.y - start.y)};
    // Both sides must reach the minimum: a drag of 200 x 5 pixels draws nothing.
    if (rect.width < MINIMUM_ZONE_PIXELS || rect.height < MINIMUM_ZONE_PIXELS) return std::nullopt;
    return percent_rect(rect, canvas);
}

PercentRect stored_zone(const PercentRect& edited) {
    PercentRect zone;
    zone.left = std::clamp(edited.left, 0.0, 100.0);
    zone.top = std::clamp(edited.top, 0.0, 100.0);
    // Uses the left value clamped above, so the order matters: left 90 with width 20 is cut to
    // width 10.
    zone.width = std::min(std::max(edited.width, 0.1), 100.0 - zone.left);
    zone.height = std::min(std::max(edited.height, 0.1), 100.0 - zone.top);
    return zone;
}

}  // namespace ravlo::gui
