// The PDF preview: its size, zoom and page rules as tables, and the widget offscreen on real
// PDFs.
#include "gui/common/pdf_preview.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QUrl>
#include <gtest/gtest.h>

#include "fixtures/sized_pdf.h"
#include "host/client.h"
#include "fixtures/temp_dir.h"

namespace ravlo::gui {
namespace {

// ---- Size rules ------------------------------------------------------------------------

struct ScaleCase {
    const char* name;
    // Page size in PDF points, given before any rotation.
    QSizeF page;
    // In degrees. At 90 and 270 the page's sides trade places when it is fitted, but the expected
    // render size stays in the upright order.
    int rotation;
    bool fit;
    double zoom;
    // Rows without fit use 10 x 10 here. Their results are far larger than that, which shows that
    // the viewport plays no part once fit is off.
    QSize viewport;
    QSize pixels;  // the unrotated render size
};

// gtest finds this overload by argument lookup and prints the row's name in a failure instead of
// the raw bytes of the struct.
void PrintTo(const ScaleCase& c, std::ostream* out) { *out << c.name; }

class PreviewScale : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(PreviewScale, RenderSizeFollowsFitZoomAndRotation) {
    const ScaleCase& c = GetParam();
    // The two functions are chained as one: the first gives pixels per point, the second turns
    // that into whole pixels. For rotated_fit the height leaves 324 - 24 = 300 pixels for the 595
    // point side, so the scale is 300 / 595 and the long side is 842 * 300 / 595 = 424.5, cut to
    // 424.
    const double scale = preview_scale(c.page, c.rotation, c.fit, c.zoom, c.viewport);
    EXPECT_EQ(render_pixel_size(c.page, scale), c.pixels);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PreviewScale,
    ::testing::Values(
        // Portrait A4 fitted: the height limits (842 available of 866 - 24).
        ScaleCase{"portrait_fit", {595, 842}, 0, true, 1.0, {1000, 866}, {595, 842}},
        // The width limits: 300 / 595 px per point.
        ScaleCase{"portrait_fit_narrow", {595, 842}, 0, true, 1.0, {324, 2000}, {300, 424}},
        // Turned by 90 degrees the page's width fits the viewport's height.
        ScaleCase{"rotated_fit", {595, 842}, 90, true, 1.0, {2000, 324}, {300, 424}},
        ScaleCase{"rotated_270_fit", {595, 842}, 270, true, 1.0, {866, 619}, {595, 842}},
        ScaleCase{"upside_down_fit", {595, 842}, 180, true, 1.0, {324, 2000}, {300, 424}},
        // Zoom: 1.45 px per point times the zoom, sides cut (1078.4375 -> 1078).
        ScaleCase{"zoom_1_25", {595, 842}, 0, false, 1.25, {10, 10}, {1078, 1526}},
        ScaleCase{"zoom_1", {595, 842}, 90, false, 1.0, {10, 10}, {862, 1220}},
        // A viewport under the margin still renders, at 0.2 px per point.
        ScaleCase{"tiny_viewport", {595, 842}, 0, true, 1.0, {20, 10}, {119, 168}},
        // Sides below one point count as one point; the image is at least 1 x 1.
        ScaleCase{"degenerate_page", {0, 0.5}, 0, false, 0.25, {10, 10}, {1, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

// At zoom 4 the scale is 1.45 * 4 = 5.8 pixels per point, which would make A0 about 13827 x 19546,
// some 270 million pixels. The test shows that the cap lowers both sides by the same factor.
TEST(PreviewScale, LargePageAtHighestZoomIsCappedInPixelsKeepingItsShape) {
    const QSizeF a0(2384, 3370);
    const double scale = preview_scale(a0, 0, false, PREVIEW_MAX_ZOOM, {800, 600});
    const QSize uncapped(static_cast<int>(2384 * scale), static_cast<int>(3370 * scale));
    // Guards the test itself: if the uncapped size were already under the cap, the checks below
    // would pass without the cap having done anything.
    ASSERT_GT(static_cast<long long>(uncapped.width()) * uncapped.height(), PREVIEW_MAX_RENDER_PIXELS);

    const QSize capped = render_pixel_size(a0, scale);
    const long long pixels = static_cast<long long>(capped.width()) * capped.height();
    EXPECT_LE(pixels, PREVIEW_MAX_RENDER_PIXELS);
    // Without a lower bound a far too small image would pass too. The one percent leaves room for
    // cutting both sides to whole pixels.
    EXPECT_GT(pixels, PREVIEW_MAX_RENDER_PIXELS * 99 / 100);  // the largest size under the cap
    EXPECT_NEAR(static_cast<double>(capped.width()) / capped.height(), 2384.0 / 3370.0, 0.001);

    // A tiny cap on a very long strip still gives at least one pixel a side.
    EXPECT_EQ(render_pixel_size({100000, 1}, 1.0, 1000), QSize(1000, 1));
}

TEST(PreviewZoom, StepsMultiplyAndStopAtTheLimits) {
    double zoom = 1.0;
    std::vector<double> in;
    // The assignment inside the call both records the step and feeds it to the next round, so
    // rounding or clamping in one step would carry on into the later ones.
    for (int i = 0; i < 8; ++i) in.push_back(zoom = stepped_zoom(zoom, PREVIEW_ZOOM_IN_STEP));
    // Powers of 1.25 are exact in a double, so comparing for equality works. The seventh step
    // would be 4.768 and is held at 4.0, and the eighth stays there.
    EXPECT_EQ(in, (std::vector<double>{1.25, 1.5625, 1.953125, 2.44140625, 3.0517578125, 3.814697265625, 4.0, 4.0}));
    zoom = 1.0;
    for (int i = 0; i < 10; ++i) zoom = stepped_zoom(zoom, PREVIEW_ZOOM_OUT_STEP);
    // Ten steps are more than enough to reach the lower limit, and the value has to be exactly the
    // limit, not merely near it.
    EXPECT_EQ(zoom, 0.25);
}

TEST(PreviewControls, PageLabelAndButtons) {
    EXPECT_EQ(page_label_text(0, 0), "No document selected");
    // A page index can outlive its document, as unload() keeps the page, so a count of 0 has to
    // win over whatever index is left.
    EXPECT_EQ(page_label_text(2, 0), "No document selected");
    EXPECT_EQ(page_label_text(0, 5), "Page 1 of 5");
    EXPECT_EQ(page_label_text(4, 5), "Page 5 of 5");
    struct Case { int page, count; bool previous, next; };
    // Pages count from 0. With three pages, index 0 has no previous page, index 2 has no next one
    // and index 1 has both. A count of 0 switches both buttons off even at index 3.
    for (const Case& c : {Case{0, 0, false, false}, Case{3, 0, false, false}, Case{0, 1, false, false},
                          Case{0, 3, false, true}, Case{1, 3, true, true}, Case{2, 3, true, false}}) {
        SCOPED_TRACE(testing::Message() << c.page << " of " << c.count);
        EXPECT_EQ(can_go_previous(c.page, c.count), c.previous);
        EXPECT_EQ(can_go_next(c.page, c.count), c.next);
    }
    // The path belongs to the host, so both separators have to work whatever system the client
    // runs on. In a mixed path the last separator of either kind counts, and a path without one is
    // returned whole.
    EXPECT_EQ(host_file_name("/srv/archive/Acme/Job1.pdf"), "Job1.pdf");
    EXPECT_EQ(host_file_name("\\\\nas\\archive\\Acme\\Job2.pdf"), "Job2.pdf");
    EXPECT_EQ(host_file_name("C:\\scans/mixed\\Job3.pdf"), "Job3.pdf");
    EXPECT_EQ(host_file_name("plain.pdf"), "plain.pdf");
}

// ---- The widget --------------------------------------------------------------------------

class UrlRecorder : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    // Has to be a slot taking a QUrl: setUrlHandler() is given its name as text and calls it
    // through the meta-object.
    void open(const QUrl& url) { urls.append(url); }
};

// gtest builds a new fixture for each test, so page, zoom and rotation start from their defaults
// every time.
class PreviewWidget : public ::testing::Test {
protected:
    // The fitted scale depends on the viewport, which gets its real size from the layout. Showing
    // the widget and running the events once settles that before a test loads a page.
    void SetUp() override {
        preview.resize(900, 1000);
        preview.show();
        QApplication::processEvents();
    }
    std::filesystem::path pdf(const std::string& name, const std::vector<std::pair<double, double>>& pages) {
        return test::make_sized_pdf(folder / name, pages);
    }
    // Takes the local copy and the host's path apart: the first is what gets rendered, the second
    // is what the file label and the loaded signal carry.
    void load(const std::filesystem::path& path, const QString& remote) {
        preview.load_local(QString::fromStdString(path.string()), remote);
    }
    // The size of the pixmap as shown, so after the rotation. At 90 degrees its sides are swapped
    // against render_pixel_size().
    QSize shown() const { return preview.image()->pixmap().size(); }

    // The order of these three matters. The client keeps its data under this folder and the
    // preview is built on the client, so they are created in this order and destroyed in reverse.
    test::TempDir folder;
    HostClient client{"http://127.0.0.1:9", folder / "data"};
    PdfPreview preview{client};
};

TEST_F(PreviewWidget, LoadShowsPageOneFittedAndReportsThePageCount) {
    // The spy has to exist before the load. The count is checked right after it without running
    // events, so the signal must come from within load_local() itself.
    QSignalSpy loaded(&preview, &PdfPreview::loaded);
    load(pdf("three.pdf", {test::A4_POINTS, {300, 300}, {842, 595}}), "\\\\nas\\scanned\\Bundle 7.pdf");
    // An ASSERT, since the next lines index into the first signal and would read past the end
    // without one.
    ASSERT_EQ(loaded.count(), 1);
    EXPECT_EQ(loaded[0][0].toString(), "\\\\nas\\scanned\\Bundle 7.pdf");
    EXPECT_EQ(loaded[0][1].toInt(), 3);
    EXPECT_EQ(preview.file_label()->text(), "Bundle 7.pdf");
    EXPECT_EQ(preview.file_label()->toolTip(), "\\\\nas\\scanned\\Bundle 7.pdf");
    EXPECT_EQ(preview.page_label()->text(), "Page 1 of 3");
    EXPECT_FALSE(preview.previous_button()->isEnabled());
    EXPECT_TRUE(preview.next_button()->isEnabled());
    EXPECT_TRUE(preview.image()->pan_enabled());

    const QSize viewport = preview.scroll_area()->viewport()->size();
    // Repeats the widget's own calculation with the viewport it really got, so the test does not
    // depend on the pixel sizes of a style or a platform.
    const double scale = preview_scale({595, 842}, 0, true, 1.0, viewport);
    EXPECT_EQ(shown(), render_pixel_size({595, 842}, scale));
    // The page must leave the margin free. The extra pixel allows for rounding.
    EXPECT_LE(shown().height(), viewport.height() - PREVIEW_FIT_MARGIN + 1);
    // Inside its frame the page paints nothing: that shows as white paper, not transparent.
    const QImage page = preview.image()->pixmap().toImage();
    EXPECT_EQ(page.pixelColor(page.width() / 2, page.height() / 2), QColor(Qt::white));
}

TEST_F(PreviewWidget, ZoomRotateAndPagesKeepTheirRulesAndResetOnTheNextLoad) {
    load(pdf("two.pdf", {test::A4_POINTS, test::A4_POINTS}), "/scanned/two.pdf");
    // The first step starts from zoom 1.0 and leaves fit mode. The result is 1.45 * 1.25 = 1.8125
    // pixels per point, so 595 x 842 points become 1078 x 1526.
    preview.zoom_in_button()->click();
    EXPECT_FALSE(preview.fit_page());
    EXPECT_EQ(preview.zoom(), 1.25);
    EXPECT_EQ(shown(), QSize(1078, 1526));

    preview.rotate_button()->click();
    EXPECT_EQ(preview.rotation(), 90);
    EXPECT_EQ(shown(), QSize(1526, 1078));  // rendered upright, then turned

    // Fit, then the next zoom step starts from the last zoom, not from the fitted scale.
    preview.fit_button()->click();
    EXPECT_TRUE(preview.fit_page());
    preview.zoom_in_button()->click();
    // 1.25 * 1.25: fitting in between has left the stored zoom alone.
    EXPECT_EQ(preview.zoom(), 1.5625);

    preview.next_button()->click();
    EXPECT_EQ(preview.page(), 1);
    EXPECT_EQ(preview.page_label()->text(), "Page 2 of 2");
    // Turning the page keeps zoom and rotation, so a reader does not have to set them again on
    // each page.
    EXPECT_EQ(preview.zoom(), 1.5625);
    EXPECT_EQ(preview.rotation(), 90);
    // change_page() takes a step, not a page number. From index 1 this would lead to 2, which a
    // document of two pages does not have.
    preview.change_page(1);  // no page 3
    EXPECT_EQ(preview.page(), 1);

    load(pdf("other.pdf", {test::A4_POINTS}), "/scanned/other.pdf");
    // A new document starts on its first page with the view reset, unlike unload(), which keeps
    // these values.
    EXPECT_EQ(preview.page(), 0);
    EXPECT_EQ(preview.zoom(), 1.0);
    EXPECT_EQ(preview.rotation(), 0);
    EXPECT_TRUE(preview.fit_page());
}

TEST_F(PreviewWidget, LargeFormatPageAtZoomFourStaysUnderThePixelCap) {
    load(pdf("a0.pdf", {test::A0_POINTS}), "/sorted/Plans/a0.pdf");
    // The limit is reached at the seventh step. The remaining ones check that pressing on does no
    // harm.
    for (int i = 0; i < 10; ++i) preview.change_zoom(PREVIEW_ZOOM_IN_STEP);
    EXPECT_EQ(preview.zoom(), PREVIEW_MAX_ZOOM);
    EXPECT_FALSE(preview.image()->pixmap().isNull());
    EXPECT_LE(static_cast<long long>(shown().width()) * shown().height(), PREVIEW_MAX_RENDER_PIXELS);
    // Shows that the cap still leaves a usable, large image rather than a tiny one.
    EXPECT_GT(shown().width(), 3000);
}

TEST_F(PreviewWidget, UnreadableFilesShowTheMessageOnlyAndNoSignal) {
    QSignalSpy loaded(&preview, &PdfPreview::loaded);
    struct Case {
        const char* name;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"damaged.pdf", "%PDF-1.4\nthis is not a PDF body\n"},
        {"empty.pdf", ""},
        {"no_pages.pdf", test::sized_pdf_bytes({})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a good document on its third page, so any page count, pixmap or
        // button state left over from it would show in the checks below.
        load(pdf("good.pdf", {test::A4_POINTS, test::A4_POINTS, test::A4_POINTS}), "/att/good.pdf");
        preview.change_page(2);
        // Drops the signal of the good load, so the count below belongs to the broken file.
        loaded.clear();
        load(folder.write(c.name, c.bytes), QString("/att/") + c.name);
        EXPECT_EQ(loaded.count(), 0);
        EXPECT_EQ(preview.image()->text(), "This PDF could not be previewed.");
        EXPECT_TRUE(preview.image()->pixmap().isNull());
        EXPECT_FALSE(preview.image()->pan_enabled());
        EXPECT_FALSE(preview.document_shown());
        EXPECT_EQ(preview.file_label()->text(), c.name);
        // The labels and the path name the file that failed, not the one shown before it.
        EXPECT_EQ(preview.remote_path(), QString("/att/") + c.name);
        EXPECT_EQ(preview.page_label()->text(), "No document selected");
        EXPECT_FALSE(preview.previous_button()->isEnabled());
        EXPECT_FALSE(preview.next_button()->isEnabled());
        // Nothing reacts to the view buttons without a document.
        preview.zoom_in_button()->click();
        // A view button that rendered from the earlier document would bring a pixmap back here.
        preview.rotate_button()->click();
        EXPECT_TRUE(preview.image()->pixmap().isNull());
    }
    // A missing file is unreadable too.
    load(folder / "missing.pdf", "/att/missing.pdf");
    EXPECT_EQ(preview.image()->text(), "This PDF could not be previewed.");
}

TEST_F(PreviewWidget, UnloadOnPageThreeEmptiesTheViewAndKeepsTheViewValues) {
    load(pdf("four.pdf", {test::A4_POINTS, test::A4_POINTS, test::A4_POINTS, test::A4_POINTS}), "/s/four.pdf");
    preview.change_page(2);
    preview.change_zoom(PREVIEW_ZOOM_IN_STEP);
    // Read after paging and zooming, so the difference of one below comes from unload() alone.
    const auto generation = preview.load_generation();
    preview.unload();
    EXPECT_EQ(preview.load_generation(), generation + 1);
    EXPECT_EQ(preview.page_label()->text(), "No document selected");
    EXPECT_FALSE(preview.previous_button()->isEnabled());
    EXPECT_FALSE(preview.next_button()->isEnabled());
    EXPECT_EQ(preview.file_label()->text(), "No PDF selected");
    EXPECT_EQ(preview.file_label()->toolTip(), "");
    EXPECT_EQ(preview.image()->text(), "Select a PDF to preview");
    EXPECT_TRUE(preview.image()->pixmap().isNull());
    EXPECT_FALSE(preview.image()->pan_enabled());
    EXPECT_EQ(preview.remote_path(), "");
    // The index stays at 2 while the label says that nothing is selected, because the page count
    // is what decides.
    EXPECT_EQ(preview.page(), 2);
    EXPECT_EQ(preview.zoom(), 1.25);
}

TEST_F(PreviewWidget, OpenInWindowsHandsTheLocalCopyToTheDesktop) {
    UrlRecorder recorder;
    // This handler is set for the whole process and points at a recorder on the stack, so it has
    // to be removed before the test returns.
    QDesktopServices::setUrlHandler("file", &recorder, "open");
    preview.open_button()->click();  // nothing shown: nothing opened
    const auto path = pdf("open me.pdf", {test::A4_POINTS});
    load(path, "/s/open me.pdf");
    preview.open_button()->click();
    // Placed before the ASSERT, which leaves the function when it fails and would skip the
    // removal.
    QDesktopServices::unsetUrlHandler("file");
    // One URL for two clicks: the click before the load must add nothing. The space in the file
    // name also checks how the path is turned into a URL.
    ASSERT_EQ(recorder.urls.size(), 1);
    EXPECT_EQ(recorder.urls[0], QUrl::fromLocalFile(QString::fromStdString(path.string())));
}

TEST_F(PreviewWidget, FullScreenFollowsTheTopLevelWindowAndItsCaption) {
    EXPECT_EQ(preview.fullscreen_button()->text(), "Full Screen");
    EXPECT_EQ(preview.fullscreen_button()->toolTip(), "Press Esc to exit full screen");
    preview.fullscreen_button()->click();
    // The window state is a set of flags, so the bit is tested instead of comparing the whole
    // value. The preview has no parent here and is its own top-level window.
    EXPECT_TRUE(preview.window()->windowState() & Qt::WindowFullScreen);
    EXPECT_EQ(preview.fullscreen_button()->text(), "Exit Full Screen");
    preview.fullscreen_button()->click();
    EXPECT_FALSE(preview.window()->windowState() & Qt::WindowFullScreen);
    EXPECT_EQ(preview.fullscreen_button()->text(), "Full Screen");
    // The caption can also be set without a click, for a window whose state changes by other
    // means.
    preview.set_fullscreen_state(true);
    EXPECT_EQ(preview.fullscreen_button()->text(), "Exit Full Screen");
}

TEST_F(PreviewWidget, CompactCaptionsAreShort) {
    PdfPreview compact(client, true);
    std::vector<QString> captions;
    for (QPushButton* b : {compact.previous_button(), compact.next_button(), compact.zoom_out_button(),
                           compact.zoom_in_button(), compact.fit_button(), compact.rotate_button(),
                           compact.fullscreen_button(), compact.open_button()})
        captions.push_back(b->text());
    EXPECT_EQ(captions, (std::vector<QString>{"Prev", "Next", "-", "+", "Fit", "Rotate", "Full Screen", "Open"}));
    EXPECT_EQ(preview.previous_button()->text(), "Previous");
    EXPECT_EQ(preview.open_button()->text(), "Open in Windows");
}

TEST_F(PreviewWidget, DraggingPansBothScrollBarsWithThePointer) {
    load(pdf("big.pdf", {test::A4_POINTS}), "/s/big.pdf");
    // Four steps give zoom 2.44 and a page of about 2106 x 2980 pixels, well beyond the 900 x 1000
    // widget, so both scroll bars have room to move.
    for (int i = 0; i < 4; ++i) preview.change_zoom(PREVIEW_ZOOM_IN_STEP);
    // Lets the layout take in the larger image before the scroll ranges are read.
    QApplication::processEvents();
    QScrollBar* h = preview.scroll_area()->horizontalScrollBar();
    QScrollBar* v = preview.scroll_area()->verticalScrollBar();
    ASSERT_GT(h->maximum(), 200);
    ASSERT_GT(v->maximum(), 200);
    // Away from both ends, so a drag in either direction cannot be cut off by a limit.
    h->setValue(150);
    v->setValue(150);

    DraggablePdfImage* image = preview.image();
    // Positions are given in global coordinates because the image itself moves while it is
    // dragged. The local position is worked out anew at each call, as it would be for a real
    // pointer.
    const auto send = [&](QEvent::Type type, QPoint global, Qt::MouseButton button, Qt::MouseButtons buttons) {
        QMouseEvent event(type, QPointF(image->mapFromGlobal(global)), QPointF(global), button, buttons,
                          Qt::NoModifier);
        QApplication::sendEvent(image, &event);
        return event.isAccepted();
    };
    const QPoint start = image->mapToGlobal(QPoint(50, 50));
    EXPECT_TRUE(send(QEvent::MouseButtonPress, start, Qt::LeftButton, Qt::LeftButton));
    EXPECT_TRUE(image->dragging());
    EXPECT_EQ(image->cursor().shape(), Qt::ClosedHandCursor);
    send(QEvent::MouseMove, start + QPoint(40, -30), Qt::NoButton, Qt::LeftButton);
    // Moving 40 to the right and 30 up takes the bars from 150 to 150 - 40 = 110 and 150 + 30 =
    // 180: each bar moves against the pointer.
    EXPECT_EQ(h->value(), 110);  // the page follows the pointer
    EXPECT_EQ(v->value(), 180);
    EXPECT_TRUE(send(QEvent::MouseButtonRelease, start + QPoint(40, -30), Qt::LeftButton, Qt::NoButton));
    EXPECT_FALSE(image->dragging());
    EXPECT_EQ(image->cursor().shape(), Qt::OpenHandCursor);
    // A move after the release must not go on panning, even though it is a long one.
    send(QEvent::MouseMove, start + QPoint(100, 100), Qt::NoButton, Qt::NoButton);
    EXPECT_EQ(h->value(), 110);

    // Without panning a press is not taken.
    preview.unload();
    // Unloading switches panning off, and the hand cursor has to go with it.
    EXPECT_EQ(image->cursor().shape(), Qt::ArrowCursor);
    send(QEvent::MouseButtonPress, start, Qt::LeftButton, Qt::LeftButton);
    EXPECT_FALSE(image->dragging());
}

}  // namespace
}  // namespace ravlo::gui

#include "pdf_preview_test.moc"
