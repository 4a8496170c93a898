/*
 * Drives the manual split window against a test host, from a Bundle in Attention to the PDFs left
 * on disk. ScriptedInteraction supplies the answers to the window's questions and records what it
 * showed, while OpenSplitter opens the window and waits until its pages are loaded. The steps have
 * a fixed order: Sets must cover the whole Bundle before a preview is accepted, and the Sets are
 * created from a preview. Replies from the host arrive through the event loop, so the tests wait
 * for the window to be idle or hidden before they read results.
 */
#include "gui/archive/manual_split_dialog.h"

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTableWidget>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "engine/archive/manual_set_marker.h"
#include "fixtures/pdf_maker.h"
#include "gui/common/busy.h"
#include "gui/common/pdf_preview.h"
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

// The Attention list item of a Bundle, as the Attention page hands it over.
Json attention_item(GuiTestHost& host, const std::string& filename) {
    // The record is taken from the host's own listing, so the PDF must be in the attention folder
    // before this is called.
    const Json listed = host.client().attention();
    for (const Json& item : listed["items"])
        if (item["filename"] == filename) return item;
    // The ASSERT macros work only in functions that return void, so the failure is added by hand
    // and an empty object lets the caller go on.
    ADD_FAILURE() << filename << " is not listed";
    return Json::object();
}

std::vector<std::string> pdf_names(const fs::path& folder) {
    std::vector<std::string> names;
    // recursive_directory_iterator throws on a missing folder, so such a folder is reported as
    // holding no PDFs.
    if (!fs::exists(folder)) return names;
    // Subfolders are searched but only the file name is kept, so a test need not know which
    // subfolder a PDF was put in. Files with another extension are left out.
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file() && entry.path().extension() == ".pdf") names.push_back(entry.path().filename().string());
    // Directory iteration has no specified order, and the tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

// Opens the window on a Bundle and offers a person's steps in page numbers that count from 1.
// Declare it after the host, so that the window is destroyed while the client it uses still
// exists.
struct OpenSplitter {
    explicit OpenSplitter(GuiTestHost& host, const std::string& filename)
        : dialog(host.client(), attention_item(host, filename)) {
        show_and_expose(dialog);
        // The model is null until the PDF has been read, so it is tested before page_count is
        // asked. Waiting for every thumbnail as well keeps late loading from changing the page
        // list while a test reads it.
        EXPECT_TRUE(wait_until([&] { return dialog.model() && dialog.thumbnails_done() == dialog.model()->page_count(); }));
    }
    // Pages count from 1 and list rows from 0, so page 3 is row 2.
    void click(int page) { dialog.page_list()->setCurrentRow(page - 1); }
    void tick(int page) { dialog.page_list()->item(page - 1)->setCheckState(Qt::Checked); }
    void end_set_on(int page) {
        click(page);
        dialog.create_set_ending_here();
    }
    // True only when the window became idle in time and also holds a result. A refused preview
    // becomes idle too but leaves no result, so it gives false.
    bool previewed() {
        dialog.preview_split();
        return wait_until([&] { return !window_busy(&dialog); }) && dialog.preview_result().has_value();
    }
    ManualBundleSplitter dialog;
};

TEST(ManualSplitDialog, SixPageBundleBecomesTwoMarkedSetsAndASkippedPage) {
    GuiTestHost host;
    const fs::path root = host.archive_root();
    // The pages carry their numbers, which lets page_numbers() show later which source pages ended
    // up in which file.
    test::make_numbered_pdf(root / "attention" / "Bundle.pdf", 6);
    ScriptedInteraction dialogs;
    OpenSplitter splitter(host, "Bundle.pdf");
    ManualBundleSplitter& dialog = splitter.dialog;
    EXPECT_EQ(dialog.status_label()->text(), "All 6 pages loaded. Select the last page of Set 1.");
    EXPECT_EQ(dialog.page_list()->item(0)->text(), "Page 1\nSkip");
    EXPECT_FALSE(dialog.page_list()->item(0)->icon().isNull());

    splitter.click(3);
    EXPECT_TRUE(dialog.create_set_button()->isEnabled());
    EXPECT_EQ(dialog.preview()->page(), 2);  // the preview counts from 0
    dialog.create_set_ending_here();
    EXPECT_EQ(dialog.status_label()->text(), "Set 1 created from pages 1-3. Now select the last page of Set 2.");
    EXPECT_EQ(dialog.page_list()->item(2)->text(), "Page 3\nSet 1");
    // The label changes from "Skip" on a free page to "SKIP" once the page is ticked.
    splitter.tick(5);
    EXPECT_EQ(dialog.page_list()->item(4)->text(), "Page 5\nSKIP");
    splitter.click(2);
    // Page 2 lies inside Set 1 (1-3), so no Set may end there and the button goes off.
    EXPECT_FALSE(dialog.create_set_button()->isEnabled());
    EXPECT_EQ(dialog.status_label()->text(), "Page 2 belongs to Set 1.");
    splitter.end_set_on(6);
    ASSERT_EQ(dialog.sets_table()->rowCount(), 2);
    // Set 2 starts right after Set 1 and runs from 4 to 6. That is three pages less the skipped
    // page 5, hence the count of 2 in the next column.
    EXPECT_EQ(dialog.sets_table()->item(1, 1)->text(), "4-6 (skip 5)");
    EXPECT_EQ(dialog.sets_table()->item(1, 2)->text(), "2");

    ASSERT_TRUE(splitter.previewed());
    // A divider is the last page of a Set that has another after it. Sets 1-3 and 4-6 give [3],
    // since the end of the Bundle closes the final Set.
    EXPECT_EQ((*dialog.preview_result())["dividers_after"], Json::array({3}));
    EXPECT_EQ((*dialog.preview_result())["skipped_pages"], Json::array({5}));
    EXPECT_TRUE(dialog.create_sets_button()->isEnabled());
    EXPECT_EQ(dialog.preview_button()->text(), "Preview Complete");
    EXPECT_EQ(dialog.status_label()->text(),
              "PREVIEW COMPLETE - 2 Sets\nSet 1: 3 page(s) from 1-3, Set 2: 2 page(s) from 4-6\n"
              "Skipped pages retained in Attention: 5\n"
              "No archive files have changed. You may now create the Sets for processing.");

    // The answer is queued first because create_sets() asks its question before it returns.
    dialogs.answer_yes();
    dialog.create_sets();
    ASSERT_TRUE(wait_until([&] { return !dialog.isVisible(); }));
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialogs.of_kind("ask").at(0).text,
              "Create 2 Sets from Bundle.pdf?\n\nThe original PDF will be kept in Recovery. "
              "Skipped pages will remain in Attention.");
    EXPECT_EQ(dialogs.last().title, "Manual Bundle Split Complete");
    // Only the start is compared, since the text goes on to name the recovery folder, which lies
    // under this host's own archive.
    EXPECT_TRUE(dialogs.last().text.startsWith(
        "Created 2 confirmed Sets in Waiting.\n\nRetained 1 skipped document(s) in Attention.\n\n"));

    const fs::path set1 = root / "scanned" / "Bundle__Set01.pdf";
    const fs::path set2 = root / "scanned" / "Bundle__Set02.pdf";
    EXPECT_EQ(test::page_numbers(set1), (std::vector<int>{1, 2, 3}));
    // Page 5 is absent from the Set and is found again in the Skipped01 file below.
    EXPECT_EQ(test::page_numbers(set2), (std::vector<int>{4, 6}));
    EXPECT_TRUE(fs::exists(manual_set_marker(set1)));
    EXPECT_TRUE(fs::exists(manual_set_marker(set2)));
    // The Bundle itself has left Attention, and only its skipped page is there now.
    EXPECT_EQ(pdf_names(root / "attention"), (std::vector<std::string>{"Bundle__Skipped01.pdf"}));
    EXPECT_EQ(test::page_numbers(root / "attention" / "Bundle__Skipped01.pdf"), (std::vector<int>{5}));
    // The original is moved into recovery under its own name, so the split can be traced back to
    // the whole PDF.
    EXPECT_EQ(pdf_names(root / "recovery" / "manual_splits"), (std::vector<std::string>{"Bundle.pdf"}));
}

TEST(ManualSplitDialog, TickedLastPageGoesBackToAttention) {
    GuiTestHost host;
    const fs::path root = host.archive_root();
    test::make_numbered_pdf(root / "attention" / "Scan.pdf", 10);
    ScriptedInteraction dialogs;
    OpenSplitter splitter(host, "Scan.pdf");
    // The tick is set before the Sets are made, because ticks inside a confirmed Set can no longer
    // be changed.
    splitter.tick(10);
    splitter.end_set_on(5);
    splitter.click(10);
    // A ticked page cannot normally end a Set. Page 10 can because it is the last of the Bundle
    // and pages 6 to 9 still give the Set something to hold.
    EXPECT_TRUE(splitter.dialog.create_set_button()->isEnabled());
    splitter.dialog.create_set_ending_here();
    EXPECT_EQ(splitter.dialog.sets_table()->item(1, 1)->text(), "6-10 (skip 10)");
    ASSERT_TRUE(splitter.previewed());
    dialogs.answer_yes();
    splitter.dialog.create_sets();
    ASSERT_TRUE(wait_until([&] { return !splitter.dialog.isVisible(); }));
    EXPECT_EQ(splitter.dialog.result(), QDialog::Accepted);
    EXPECT_EQ(test::page_numbers(root / "scanned" / "Scan__Set02.pdf"), (std::vector<int>{6, 7, 8, 9}));
    EXPECT_EQ(test::page_numbers(root / "attention" / "Scan__Skipped01.pdf"), (std::vector<int>{10}));
}

TEST(ManualSplitDialog, RefusalsSendNothingAndChangesDropThePreview) {
    GuiTestHost host;
    const fs::path root = host.archive_root();
    const fs::path bundle = test::make_numbered_pdf(root / "attention" / "Bundle.pdf", 4);
    ScriptedInteraction dialogs;
    OpenSplitter splitter(host, "Bundle.pdf");
    ManualBundleSplitter& dialog = splitter.dialog;

    splitter.end_set_on(2);
    // Pages 3 and 4 are in no Set yet, so the window refuses by itself. It is not busy afterwards,
    // which shows that nothing was sent to the host.
    dialog.preview_split();
    EXPECT_EQ(dialogs.last().kind, "inform");
    EXPECT_EQ(dialogs.last().text, "Create Sets until every Bundle page has been assigned.");
    EXPECT_FALSE(window_busy(&dialog));

    splitter.end_set_on(4);
    ASSERT_TRUE(splitter.previewed());
    dialogs.answer_no();
    dialog.create_sets();
    EXPECT_TRUE(dialog.preview_result().has_value());  // No keeps the preview
    EXPECT_TRUE(fs::exists(bundle));

    // Undo changes the split, so the earlier preview no longer describes it. The result, the
    // create button and the preview button's text must all go back together.
    dialog.undo_last_set();
    EXPECT_FALSE(dialog.preview_result().has_value());
    EXPECT_FALSE(dialog.create_sets_button()->isEnabled());
    EXPECT_EQ(dialog.preview_button()->text(), "Preview Split");
    // Row 3 is page 4, the end of the Set just removed, so a person can correct the choice from
    // there.
    EXPECT_EQ(dialog.page_list()->currentRow(), 3);
    EXPECT_EQ(dialog.status_label()->text(), "Last Set removed. Select the last page of Set 2.");

    // The host's refusal is shown unchanged and the ranges stay.
    splitter.end_set_on(4);
    // Deleting the file behind the window's back makes the host refuse a split that the window
    // itself finds complete.
    fs::remove(bundle);
    dialog.preview_split();
    ASSERT_TRUE(wait_until([&] { return !window_busy(&dialog); }));
    EXPECT_EQ(dialogs.last().kind, "warn");
    EXPECT_EQ(dialogs.last().title, "Manual Bundle Split");
    EXPECT_EQ(dialogs.last().text, "Choose a PDF from Attention.");
    // Both Sets are still confirmed after the refusal, so the work on the ranges is not lost.
    EXPECT_EQ(dialog.model()->confirmed_ranges().size(), 2u);
}

TEST(ManualSplitDialog, ClosingIsRefusedWhileACheckRuns) {
    GuiTestHost host;
    test::make_numbered_pdf(host.archive_root() / "attention" / "Bundle.pdf", 2);
    ScriptedInteraction dialogs;
    OpenSplitter splitter(host, "Bundle.pdf");
    splitter.end_set_on(2);
    splitter.dialog.preview_split();
    ASSERT_TRUE(window_busy(&splitter.dialog));  // the reply comes back through the event loop
    splitter.dialog.reject();
    EXPECT_TRUE(splitter.dialog.isVisible());
    EXPECT_EQ(dialogs.last().text,
              "Ravlo is still completing the current check. Please wait before closing this window.");
    // Once the reply has been handled the same call closes the window, so the earlier refusal was
    // due to the running check alone.
    ASSERT_TRUE(wait_until([&] { return !window_busy(&splitter.dialog); }));
    splitter.dialog.reject();
    EXPECT_FALSE(splitter.dialog.isVisible());
    EXPECT_EQ(splitter.dialog.result(), QDialog::Rejected);
    EXPECT_TRUE(splitter.dialog.closing());
}

TEST(ManualSplitDialog, UnreadableBundleClosesTheDialog) {
    GuiTestHost host;
    const fs::path bad = host.archive_root() / "attention" / "Broken.pdf";
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the host lists the folder. The header looks like a PDF but no document follows it.
    std::ofstream(bad) << "%PDF-1.4 this is not a PDF";
    ScriptedInteraction dialogs;
    // OpenSplitter is not used here because it expects loaded pages, which this file cannot give.
    // The recorder is declared first so that it catches the message shown while the window loads.
    ManualBundleSplitter dialog(host.client(), attention_item(host, "Broken.pdf"));
    show_and_expose(dialog);
    ASSERT_TRUE(wait_until([&] { return !dialog.isVisible(); }));
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    ASSERT_FALSE(dialogs.dialogs().empty());
    EXPECT_EQ(dialogs.last().title, "Manual Bundle Split");
    // The wording is left open; what matters is that the person is told something before the
    // window goes away.
    EXPECT_FALSE(dialogs.last().text.isEmpty());
    EXPECT_TRUE(fs::exists(bad));
}

}  // namespace
}  // namespace ravlo::gui
