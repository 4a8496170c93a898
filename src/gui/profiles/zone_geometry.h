#pragma once
// The geometry of the zone canvas, without widgets: zones are kept in percent of the page and
// handled in pixels of the rendered image (the canvas is always exactly the image's size).
#include <optional>
#include <vector>

namespace ravlo::gui {

struct PixelPoint {
    int x = 0;
    int y = 0;
    bool operator==(const PixelPoint&) const = default;
};

struct PixelRect {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    int right() const { return left + width; }
    int bottom() const { return top + height; }
    bool operator==(const PixelRect&) const = default;
};

struct PercentRect {
    double left = 0.0;
    double top = 0.0;
    double width = 0.0;
    double height = 0.0;
    bool operator==(const PercentRect&) const = default;
};

struct CanvasSize {
    int width = 0;
    int height = 0;
};

inline constexpr int ZONE_HIT_SLACK = 4;      // pixels around a zone that still hit it
inline constexpr int RESIZE_HANDLE_HIT = 20;  // square centred on the bottom-right corner
inline constexpr int RESIZE_HANDLE_DRAWN = 12;
inline constexpr int MINIMUM_ZONE_PIXELS = 6;

enum class ZoneEdit { none, move, resize };

// The zone's rectangle on a canvas of this size (each value rounded to a whole pixel).
PixelRect pixel_rect(const PercentRect& zone, CanvasSize canvas);
// A pixel rectangle in percent of the canvas.
PercentRect percent_rect(const PixelRect& rect, CanvasSize canvas);
// The point clamped into the canvas.
PixelPoint clamp_point(PixelPoint point, CanvasSize canvas);

// The zone a press hits: searched from the last to the first, each grown by the slack; -1 for none.
int hit_zone(const std::vector<PixelRect>& zones, PixelPoint press);
// Resize when the press lies in the handle square on the bottom-right corner, else move.
ZoneEdit edit_mode(const PixelRect& zone, PixelPoint press);

// The rectangle moved by (dx, dy), never leaving the canvas.
PixelRect moved_rect(const PixelRect& start, int dx, int dy, CanvasSize canvas);
// The rectangle with its bottom-right corner moved by (dx, dy): at least 6 pixels, within the canvas.
PixelRect resized_rect(const PixelRect& start, int dx, int dy, CanvasSize canvas);

// The zone a drag from start to end draws (normalised), or nullopt when it is smaller than
// 6 x 6 pixels.
std::optional<PercentRect> drawn_zone(PixelPoint start, PixelPoint end, CanvasSize canvas);

// The stored form of an edited zone: left and top within 0-100, width and height at least 0.1
// and at most what is left of the page.
PercentRect stored_zone(const PercentRect& edited);

}  // namespace ravlo::gui
