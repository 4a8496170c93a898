// Pictures of the Attention page and the split dialog for docs/screenshots, taken when
// RAVLO_SCREENSHOT_DIR names a folder (scripts/screenshots sets it); skipped otherwise.
#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QPixmap>
#include <QTableWidget>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "fixtures/pdf_maker.h"
#include "gui/archive/attention_pages.h"
#include "gui/archive/manual_split_dialog.h"
#include "gui/common/busy.h"
#include "gui/support/gui_host.h"
#include "gui/support/gui_test.h"
#include "gui/support/scripted_interaction.h"

namespace fs = std::filesystem;

namespace ravlo::gui {
namespace {

using ravlo::test::GuiTestHost;
using ravlo::test::ScriptedInteraction;
using ravlo::test::show_and_expose;
using ravlo::test::wait_until;

// An unset variable gives an empty path, which the test takes as its signal to skip. A variable
// set to "" has the same effect.
fs::path screenshot_folder() {
    const char* folder = std::getenv("RAVLO_SCREENSHOT_DIR");
    return folder ? fs::path(folder) : fs::path();
}

// Pending events are handled first so that late layout and painting get into the picture. The size
// check catches a file that was written but holds next to nothing. A failed ASSERT leaves only
// this function, so the test goes on to its next picture.
void save(QWidget& widget, const fs::path& file) {
    QApplication::processEvents();
    ASSERT_TRUE(widget.grab().save(QString::fromStdString(file.string())));
    EXPECT_GT(fs::file_size(file), 1000u);
}

TEST(AttentionScreens, AttentionPageAndSplitDialog) {
    const fs::path folder = screenshot_folder();
    if (folder.empty()) GTEST_SKIP() << "RAVLO_SCREENSHOT_DIR is not set";
    fs::create_directories(folder);
    GuiTestHost host;
    const fs::path root = host.archive_root();
    fs::create_directories(root / "attention");
    // Six pages, because the split below needs two Sets of three.
    test::make_scan_pdf(root / "attention" / "Scan 2026-03-02 0815.pdf", {.pages = 6, .width_px = 620, .height_px = 877});
    test::make_numbered_pdf(root / "attention" / "Delivery note Smith.pdf", 1);
    test::make_numbered_pdf(root / "sorted" / "Smith Ltd" / "2026" / "03" / "Job12_Invoice7.pdf", 3);
    test::make_numbered_pdf(root / "sorted" / "Smith Ltd" / "2026" / "02" / "Job12_Invoice5.pdf", 2);
    ScriptedInteraction dialogs;

    AttentionPage page(host.context());
    page.resize(1300, 760);
    show_and_expose(page);
    page.refresh();
    // Wait for the page to stop being busy as well as for the rows; otherwise the picture could
    // show it in the middle of loading.
    ASSERT_TRUE(wait_until([&] { return !window_busy(&page) && page.source_table()->rowCount() == 2; }));
    page.source_table()->selectRow(0);
    ASSERT_TRUE(wait_until([&] { return !window_busy(&page); }));
    page.search_box()->setText("Job12");
    page.search();
    ASSERT_TRUE(wait_until([&] { return !window_busy(&page) && page.target_table()->rowCount() > 0; }));
    page.target_table()->selectRow(0);
    save(page, folder / "attention_page.png");

    // Row 1 has to be the six-page scan, since the wait below expects six thumbnails. A source
    // must be selected before it is dereferenced for the dialog.
    page.source_table()->selectRow(1);
    ASSERT_TRUE(wait_until([&] { return !window_busy(&page); }));
    ManualBundleSplitter dialog(host.client(), *page.source());
    show_and_expose(dialog);
    ASSERT_TRUE(wait_until([&] { return dialog.model() && dialog.thumbnails_done() == 6; }));
    // Ends the first Set at row 2, so it holds pages 1 to 3. Ending the second at row 5 gives it
    // pages 4 to 6.
    dialog.page_list()->setCurrentRow(2);
    dialog.create_set_ending_here();
    dialog.page_list()->item(4)->setCheckState(Qt::Checked);
    dialog.page_list()->setCurrentRow(5);
    dialog.create_set_ending_here();
    dialog.preview_split();
    ASSERT_TRUE(wait_until([&] { return !window_busy(&dialog) && dialog.preview_result().has_value(); }));
    save(dialog, folder / "manual_split_dialog.png");
    // Closes the dialog after the preview, without creating any Sets.
    dialog.reject();
}

}  // namespace
}  // namespace ravlo::gui
