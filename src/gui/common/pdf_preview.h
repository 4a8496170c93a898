#pragma once
// PdfPreview: the desktop's one PDF viewer. It shows one page at a time of a PDF that lies
// on the host, downloaded through the client's preview cache, with page navigation, zoom,
// fit, rotation, full screen, drag-to-pan and hand-over to the desktop's PDF application.
//
// QPdfDocument renders the current page into a label inside a scroll area. The size rules
// are plain functions below so tables can test them.
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QSizeF>
#include <QWidget>
#include <optional>
#include <string>

class QPdfDocument;
class QPushButton;
class QScrollArea;

namespace ravlo {
class HostClient;
}

namespace ravlo::gui {

// ---- Size rules ------------------------------------------------------------------------

inline constexpr double PREVIEW_POINT_SCALE = 1.45;  // pixels per point at zoom 1.0
inline constexpr int PREVIEW_FIT_MARGIN = 24;         // pixels kept free around a fitted page
inline constexpr double PREVIEW_MIN_FIT_SCALE = 0.2;
inline constexpr double PREVIEW_MIN_ZOOM = 0.25;
inline constexpr double PREVIEW_MAX_ZOOM = 4.0;
inline constexpr double PREVIEW_ZOOM_OUT_STEP = 0.8;
inline constexpr double PREVIEW_ZOOM_IN_STEP = 1.25;
// The largest rendered page, in pixels (80 MB as 32-bit pixels). Zoom 4 on a large-format
// page would otherwise ask for an image of several gigabytes; a page over the cap is drawn
// at the largest size under it instead.
inline constexpr long long PREVIEW_MAX_RENDER_PIXELS = 20'000'000;

// A page's size in points with each side at least 1.0.
QSizeF usable_page_size(QSizeF points);
// Pixels per point: in fit mode the whole (rotated) page fits the viewport less the margin,
// at least PREVIEW_MIN_FIT_SCALE; otherwise PREVIEW_POINT_SCALE times the zoom.
double preview_scale(QSizeF page_points, int rotation, bool fit_page, double zoom, QSize viewport);
// The rendered image's size for the unrotated page: each side the page side times the
// scale, at least 1, cut to a whole number; shrunk in proportion when over the pixel cap.
QSize render_pixel_size(QSizeF page_points, double scale, long long max_pixels = PREVIEW_MAX_RENDER_PIXELS);
// The page rendered at this size on white paper. QPdfDocument leaves what a page does not
// paint transparent, so a page of text alone would show the viewer's dark background
// through it. A null image when the page cannot be rendered.
QImage render_on_paper(QPdfDocument& document, int page, QSize size);
// The zoom after one step: zoom times factor, kept within [0.25, 4].
double stepped_zoom(double zoom, double factor);
// "Page 2 of 5", or "No document selected" without pages.
QString page_label_text(int page, int count);
bool can_go_previous(int page, int count);
bool can_go_next(int page, int count);
// The last component of a host path; backslashes count as separators too.
QString host_file_name(const QString& host_path);

// ---- Widgets -----------------------------------------------------------------------------

// The label inside the viewer's scroll area: a message or the rendered page, dragged to pan.
class DraggablePdfImage : public QLabel {
    Q_OBJECT
public:
    explicit DraggablePdfImage(QWidget* parent = nullptr);
    void set_scroll_area(QScrollArea* scroll_area) { scroll_area_ = scroll_area; }
    void set_pan_enabled(bool on);
    bool pan_enabled() const { return pan_enabled_; }
    bool dragging() const { return drag_start_.has_value(); }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QScrollArea* scroll_area_ = nullptr;  // the label sits inside it
    std::optional<QPoint> drag_start_;
    int horizontal_start_ = 0;
    int vertical_start_ = 0;
    bool pan_enabled_ = false;
};

inline constexpr const char* PREVIEW_PROMPT = "Select a PDF to preview";
inline constexpr const char* PREVIEW_UNREADABLE = "This PDF could not be previewed.";
inline constexpr const char* PREVIEW_UNAVAILABLE_SILENT = "Preview unavailable — refresh Quarantine";
inline constexpr const char* PREVIEW_NO_PDF = "No PDF selected";

class PdfPreview : public QWidget {
    Q_OBJECT
public:
    // compact only shortens button captions.
    explicit PdfPreview(HostClient& client, bool compact = false, QWidget* parent = nullptr);
    ~PdfPreview() override;

    // Downloads the host's PDF through the client's preview cache (keyed on the path and the
    // modification time) on the window's busy runner and shows page 1. Only the newest load's
    // outcome is shown. A failure shows a "PDF Preview" warning and keeps what was shown; in
    // silent mode the preview is emptied and says "Preview unavailable — refresh Quarantine".
    void load_remote(const QString& host_path, const QString& modified_at = {}, bool silent = false);
    // Shows an already downloaded file at page 1 under the host path it came from.
    void load_local(const QString& local_path, const QString& remote_path);
    void render_page();
    void change_page(int step);
    void change_zoom(double factor);
    void fit();
    void rotate();
    void toggle_fullscreen();
    void set_fullscreen_state(bool active);
    void open_in_windows();
    void unload();

    // State read by owners (the split dialog sets the page and renders it itself).
    int page() const { return page_; }
    void set_page(int page) { page_ = page; }
    double zoom() const { return zoom_; }
    int rotation() const { return rotation_; }
    bool fit_page() const { return fit_page_; }
    int page_count() const;
    bool document_shown() const { return !local_path_.isEmpty(); }
    const QString& local_path() const { return local_path_; }
    const QString& remote_path() const { return remote_path_; }
    std::uint64_t load_generation() const { return load_generation_; }

    // Widgets, for owners and tests.
    QLabel* file_label() const { return file_label_; }
    QLabel* page_label() const { return page_label_; }
    DraggablePdfImage* image() const { return image_; }
    QScrollArea* scroll_area() const { return scroll_area_; }
    QPushButton* previous_button() const { return previous_; }
    QPushButton* next_button() const { return next_; }
    QPushButton* zoom_out_button() const { return zoom_out_; }
    QPushButton* zoom_in_button() const { return zoom_in_; }
    QPushButton* fit_button() const { return fit_; }
    QPushButton* rotate_button() const { return rotate_; }
    QPushButton* fullscreen_button() const { return fullscreen_; }
    QPushButton* open_button() const { return open_; }

signals:
    // After every successful load: the host path and the page count.
    void loaded(const QString& remote_path, int page_count);

protected:
    HostClient& client() const { return client_; }
    // A new load request: the generation that only its outcome may act on.
    std::uint64_t next_generation() { return ++load_generation_; }
    void show_message(const QString& text);

private:
    void update_controls();

    HostClient& client_;
    QPdfDocument* document_ = nullptr;
    QString local_path_;
    QString remote_path_;
    int page_ = 0;
    double zoom_ = 1.0;
    int rotation_ = 0;
    bool fit_page_ = true;
    std::uint64_t load_generation_ = 0;

    QLabel* file_label_ = nullptr;
    QLabel* page_label_ = nullptr;
    QPushButton* previous_ = nullptr;
    QPushButton* next_ = nullptr;
    QPushButton* zoom_out_ = nullptr;
    QPushButton* zoom_in_ = nullptr;
    QPushButton* fit_ = nullptr;
    QPushButton* rotate_ = nullptr;
    QPushButton* fullscreen_ = nullptr;
    QPushButton* open_ = nullptr;
    QScrollArea* scroll_area_ = nullptr;
    DraggablePdfImage* image_ = nullptr;
};

}  // namespace ravlo::gui
