/*
 * Drives the Attention and Follow-up pages against an in-process host with PDFs on disk. A typical
 * test places a PDF, refreshes the page, selects a source row, searches for an archived Set,
 * files, and then checks the recorded dialogs as well as the files. ScriptedInteraction stands in
 * for the user, so an answer has to be scripted before the call that asks for it. Page numbers
 * identify the PDFs: make_numbered_pdf takes a page count and an optional first number, and
 * page_numbers reads the numbers back to show what ended up where.
 */
#include "gui/archive/attention_pages.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "fixtures/pdf_maker.h"
#include "fixtures/temp_dir.h"
#include "gui/archive/manual_split_dialog.h"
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
using ravlo::test::wait_until;

// The archive of these tests: one archived Set of three pages in a customer folder.
struct FilingArchive {
    // The Set is made without a first number, so its pages are numbered 1, 2 and 3. The expected
    // page lists below build on that.
    FilingArchive() {
        root = host.archive_root();
        set = test::make_numbered_pdf(root / "sorted" / "Smith Ltd" / "2026" / "03" / "Job12_Invoice7.pdf", 3);
    }
    // Declared ahead of the paths because the constructor body reads the root from it. Tests
    // declare the archive before the page, so the page is destroyed while the host it got its
    // context from still exists.
    GuiTestHost host;
    fs::path root;
    fs::path set;
};

// Takes the base page, so FollowUpPage tests can use it too. Select the source first: choosing
// another source clears the search and the target again. A failed ASSERT leaves only this helper,
// and the calling test carries on.
void find_set(AttentionPage& page, const QString& text) {
    page.search_box()->setText(text);
    page.search();
    ASSERT_GE(page.target_table()->rowCount(), 1);
    page.target_table()->selectRow(0);
}

TEST(AttentionPage, AppendsAnAttentionPdfToTheSetFoundBySearch) {
    FilingArchive archive;
    // Two pages numbered from 4, so they are 4 and 5 and cannot be confused with the Set's 1 to 3
    // when the order is checked.
    test::make_numbered_pdf(archive.root / "attention" / "Late page.pdf", 2, 4);
    ScriptedInteraction dialogs;
    AttentionPage page(archive.host.context());
    page.refresh();
    EXPECT_EQ(page.summary_label()->text(), "Attention: 1");
    // A refresh lists the PDFs but chooses none of them.
    EXPECT_FALSE(page.has_source());
    page.source_table()->selectRow(0);
    ASSERT_TRUE(page.has_source());
    EXPECT_EQ(page.filename_box()->text(), "Late page.pdf");
    EXPECT_TRUE(page.split_button()->isEnabled());
    EXPECT_EQ(page.preview()->page_count(), 2);
    EXPECT_FALSE(page.complete_button()->isEnabled());  // supplementary with neither Set nor absolute folder

    // Selecting the Set also fills the folder box, which is what makes the default action ready.
    find_set(page, "Job12");
    EXPECT_EQ(page.target_table()->item(0, 0)->text(), "Smith Ltd");
    EXPECT_EQ(page.target_table()->item(0, 3)->text(), "03 2026");
    EXPECT_EQ(page.target_label()->text(), "Selected: Smith Ltd  |  Job 12  |  Invoice 7");
    // Derived from the Set's file name: Job12_Invoice7.pdf loses its extension and gains
    // "_Documents".
    EXPECT_EQ(page.folder_box()->text(), "Job12_Invoice7_Documents");
    EXPECT_TRUE(page.complete_button()->isEnabled());

    // Looked up by the stored key rather than the visible wording. An unknown key would give -1
    // and leave the box without a choice.
    page.action_box()->setCurrentIndex(page.action_box()->findData("append"));
    page.page_order_box()->setCurrentIndex(page.page_order_box()->findData("before"));
    // The page is never shown in this test, so isVisible() would be false for every child.
    // isVisibleTo() asks whether the widget would appear if the page did.
    EXPECT_FALSE(page.folder_box()->isVisibleTo(&page));
    EXPECT_TRUE(page.page_order_box()->isVisibleTo(&page));
    page.complete_filing();
    ASSERT_EQ(dialogs.last().title, "Attention Filing Complete") << dialogs.last().text.toStdString();
    EXPECT_TRUE(dialogs.last().text.startsWith("Filed successfully.\n\nDestination: " + QString::fromStdString(archive.set.string())));
    // "before" puts the source's 4 and 5 in front of the Set's own 1, 2, 3.
    EXPECT_EQ(test::page_numbers(archive.set), (std::vector<int>{4, 5, 1, 2, 3}));
    EXPECT_FALSE(fs::exists(archive.root / "attention" / "Late page.pdf"));
    EXPECT_FALSE(page.has_source());
    EXPECT_EQ(page.summary_label()->text(), "Attention: 0");
}

// Leaves the action at its default, which stores the PDF as a separate document. The Set does not
// stay where it was: both files end up in a new folder named after it.
TEST(AttentionPage, StoresBesideTheSetAndMovesItIntoTheNewFolder) {
    FilingArchive archive;
    test::make_numbered_pdf(archive.root / "attention" / "Delivery note.pdf", 1, 9);
    ScriptedInteraction dialogs;
    AttentionPage page(archive.host.context());
    page.refresh();
    page.source_table()->selectRow(0);
    // The search matches the customer as well as the job, which the other tests search for.
    find_set(page, "Smith");
    page.complete_filing();
    ASSERT_EQ(dialogs.last().title, "Attention Filing Complete") << dialogs.last().text.toStdString();
    const fs::path folder = archive.set.parent_path() / "Job12_Invoice7_Documents";
    // Compared only up to "Recovery: ", so the recovery folder's own path is not pinned down.
    EXPECT_TRUE(dialogs.last().text.startsWith(QString::fromStdString(
        "Filed successfully.\n\nDestination: " + (folder / "Delivery note.pdf").string() + "\n\nArchived Set: " +
        (folder / "Job12_Invoice7.pdf").string() + "\nRecovery: ")))
        << dialogs.last().text.toStdString();
    EXPECT_EQ(test::page_numbers(folder / "Job12_Invoice7.pdf"), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(test::page_numbers(folder / "Delivery note.pdf"), (std::vector<int>{9}));
    // The Set was moved, not copied, so its former path must be empty.
    EXPECT_FALSE(fs::exists(archive.set));
}

// A target belongs to the source it was chosen for. Keeping it after a change of source could file
// a PDF into the wrong Set, so the target, the result rows, the suggested folder and the search
// text all go together.
TEST(AttentionPage, ChoosingAnotherSourceOrSearchingAgainForgetsTheTarget) {
    FilingArchive archive;
    test::make_numbered_pdf(archive.root / "attention" / "a.pdf", 1);
    test::make_numbered_pdf(archive.root / "attention" / "b.pdf", 1);
    ScriptedInteraction dialogs;
    AttentionPage page(archive.host.context());
    page.refresh();
    page.source_table()->selectRow(0);
    find_set(page, "Job12");
    ASSERT_TRUE(page.target().has_value());
    page.source_table()->selectRow(1);
    EXPECT_FALSE(page.target().has_value());
    EXPECT_EQ(page.target_table()->rowCount(), 0);
    EXPECT_EQ(page.folder_box()->text(), "");
    EXPECT_EQ(page.search_box()->text(), "");
    // A target is chosen again so that the fruitless search below has something to forget.
    find_set(page, "Job12");
    page.search_box()->setText("nothing like this");
    page.search();
    EXPECT_FALSE(page.target().has_value());
    EXPECT_EQ(page.target_label()->text(), "No matching archived Sets found");

    // An absolute folder makes storing separately possible without a Set.
    page.folder_box()->setText(QString::fromStdString((archive.root / "sorted" / "Smith Ltd" / "Extra").string()));
    // The file name box still holds a name from selecting the source, so the folder was the only
    // thing lacking.
    EXPECT_TRUE(page.complete_button()->isEnabled());
    page.complete_filing();
    ASSERT_EQ(dialogs.last().title, "Attention Filing Complete") << dialogs.last().text.toStdString();
    // The Extra folder did not exist before; filing creates it.
    EXPECT_TRUE(fs::exists(archive.root / "sorted" / "Smith Ltd" / "Extra" / "b.pdf"));
}

// The listing remembers more about a PDF than its path. If the file at that path is no longer the
// one that was listed, the user would be deleting something never previewed.
TEST(AttentionPage, DeletingAPdfThatChangedSinceListingIsRefused) {
    FilingArchive archive;
    const fs::path pdf = test::make_numbered_pdf(archive.root / "attention" / "Scan.pdf", 1);
    ScriptedInteraction dialogs;
    AttentionPage page(archive.host.context());
    page.refresh();
    page.source_table()->selectRow(0);
    test::make_numbered_pdf(pdf, 3);  // replaced after the listing
    dialogs.answer_yes();
    page.delete_source();
    EXPECT_EQ(dialogs.of_kind("ask").at(0).text,
              "Permanently delete Scan.pdf from Attention?\n\nThis PDF will not be filed. This action cannot be undone.");
    EXPECT_EQ(dialogs.last().title, "Delete / Discard PDF");
    EXPECT_EQ(dialogs.last().text, "The Attention PDF changed; select and preview it again");
    EXPECT_TRUE(fs::exists(pdf));
    // A refusal keeps the selection; only a new listing picks up the changed file.
    EXPECT_TRUE(page.has_source());

    // After listing and selecting again the page knows the three-page file, so the same steps now
    // succeed.
    page.refresh();
    page.source_table()->selectRow(0);
    dialogs.answer_yes();
    page.delete_source();
    EXPECT_FALSE(fs::exists(pdf));
    EXPECT_EQ(page.summary_label()->text(), "Attention: 0");
}

TEST(AttentionPage, ManualSplitFromThePageReloadsItAfterwards) {
    FilingArchive archive;
    test::make_numbered_pdf(archive.root / "attention" / "Bundle.pdf", 3);
    ScriptedInteraction dialogs;
    AttentionPage page(archive.host.context());
    page.refresh();
    page.source_table()->selectRow(0);
    page.split_manually();
    // The splitter is a child of the page. QPointer turns null when the dialog is destroyed, which
    // the end of the test relies on.
    QPointer<ManualBundleSplitter> dialog = page.findChild<ManualBundleSplitter*>();
    ASSERT_FALSE(dialog.isNull());
    EXPECT_TRUE(dialog->isVisible());
    // Thumbnails arrive in the background, so wait until all three pages are done before using the
    // list.
    ASSERT_TRUE(wait_until([&] { return dialog->model() && dialog->thumbnails_done() == 3; }));
    // Rows count from 0, so row 2 is the third and last page and a single Set covers the whole
    // bundle.
    dialog->page_list()->setCurrentRow(2);
    dialog->create_set_ending_here();
    dialog->preview_split();
    ASSERT_TRUE(wait_until([&] { return dialog->preview_result().has_value(); }));
    // Scripted beforehand because create_sets() asks for confirmation.
    dialogs.answer_yes();
    dialog->create_sets();
    ASSERT_TRUE(wait_until([&] { return page.summary_label()->text() == "Attention: 0"; }));
    // Deferred deletion waits for the event loop, which does not run between these lines. Sending
    // the pending events for all receivers carries it out now.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(dialog.isNull());  // disposed of once it ended
    EXPECT_FALSE(page.has_source());
    EXPECT_TRUE(fs::exists(archive.root / "scanned" / "Bundle__Set01.pdf"));
}

// ---- Add Follow-up ------------------------------------------------------------------------

TEST(FollowUpPage, UploadChoosesTheImportAndRemovesTheLocalFile) {
    FilingArchive archive;
    test::TempDir local;
    // Pages 7 and 8. The two later uploads repeat these values to get the same content under other
    // names.
    const fs::path first = test::make_numbered_pdf(local.path() / "Follow up.pdf", 2, 7);
    ScriptedInteraction dialogs;
    FollowUpPage page(archive.host.context());
    page.open_page();
    EXPECT_EQ(page.summary_label()->text(), "No follow-up selected");
    // The "nextStep" property marks the button the user is expected to press next.
    EXPECT_EQ(page.browse_pdf_button()->property("nextStep").toBool(), true);

    dialogs.answer_file(QString::fromStdString(first.string()));
    page.browse_for_pdf();
    EXPECT_EQ(dialogs.of_kind("open_file").at(0).title, "Choose Follow-up PDF");
    EXPECT_FALSE(fs::exists(first));
    ASSERT_TRUE(page.has_source());
    // Copied out as a string, since the page's source is reset and replaced further down.
    const std::string intake_path = (*page.source())["path"];
    EXPECT_TRUE(fs::exists(intake_path));
    EXPECT_EQ(page.source_label()->text(), "Selected PDF: Follow up.pdf");
    EXPECT_EQ(page.summary_label()->text(), "Follow-up ready to file");
    EXPECT_FALSE(page.browse_pdf_button()->isEnabled());

    // The same content again: the existing intake copy is chosen, no second copy is stored.
    page.reset_page();
    const fs::path again = test::make_numbered_pdf(local.path() / "Copy.pdf", 2, 7);
    dialogs.answer_file(QString::fromStdString(again.string()));
    page.browse_for_pdf();
    ASSERT_TRUE(page.has_source());
    // Recognised by content: Copy.pdf has another name but leads to the same intake path.
    EXPECT_EQ((*page.source())["path"], intake_path);
    EXPECT_FALSE(fs::exists(again));
    EXPECT_EQ(page.source_table()->rowCount(), 1);

    // File it, then upload it once more: already filed, the page resets.
    find_set(page, "Job12");
    page.action_box()->setCurrentIndex(page.action_box()->findData("append"));
    page.complete_filing();
    ASSERT_EQ(dialogs.last().title, "Follow-up Filed") << dialogs.last().text.toStdString();
    // No page order is chosen here, and the follow-up pages land behind the Set's own.
    EXPECT_EQ(test::page_numbers(archive.set), (std::vector<int>{1, 2, 3, 7, 8}));
    EXPECT_EQ(page.summary_label()->text(), "No follow-up selected");
    const fs::path third = test::make_numbered_pdf(local.path() / "Third.pdf", 2, 7);
    dialogs.answer_file(QString::fromStdString(third.string()));
    page.browse_for_pdf();
    EXPECT_EQ(dialogs.last().title, "Follow-up Already Filed");
    EXPECT_TRUE(dialogs.last().text.startsWith("This exact PDF has already been filed and will not be added again."));
    EXPECT_FALSE(page.has_source());
    // The local upload is removed even though nothing new was filed.
    EXPECT_FALSE(fs::exists(third));
}

TEST(FollowUpPage, APdfChosenInsideTheWaitingFolderStaysThere) {
    FilingArchive archive;
    // The PDF lies in the archive's own scanned folder, not in a local one. Removing it after the
    // import, as is done with a local upload, would take it away from the work waiting there.
    const fs::path bundle = test::make_numbered_pdf(archive.root / "scanned" / "Bundle.pdf", 2);
    ScriptedInteraction dialogs;
    FollowUpPage page(archive.host.context());
    page.open_page();
    dialogs.answer_file(QString::fromStdString(bundle.string()));
    page.browse_for_pdf();
    EXPECT_TRUE(fs::exists(bundle));
    ASSERT_TRUE(page.has_source());
    EXPECT_NE((*page.source())["path"], bundle.string());  // the intake copy is chosen
    EXPECT_EQ(dialogs.last().kind, "inform");
    EXPECT_TRUE(dialogs.last().text.contains("Its original stays where it is"));
}

TEST(FollowUpPage, DeletingTheLoadedDocument) {
    FilingArchive archive;
    test::TempDir local;
    const fs::path file = test::make_numbered_pdf(local.path() / "x.pdf", 1);
    ScriptedInteraction dialogs;
    FollowUpPage page(archive.host.context());
    page.open_page();
    dialogs.answer_file(QString::fromStdString(file.string()));
    page.browse_for_pdf();
    ASSERT_TRUE(page.has_source());
    // Read before the deletion, because the page has no source afterwards.
    const std::string intake_path = (*page.source())["path"];
    dialogs.answer_yes();
    page.delete_source();
    EXPECT_EQ(dialogs.of_kind("ask").at(0).text,
              "Permanently delete x.pdf from Ravlo?\n\nThis document will not be filed and cannot be recovered. Continue?");
    EXPECT_EQ(dialogs.last().title, "Document Deleted");
    EXPECT_EQ(dialogs.last().text, "x.pdf was permanently deleted from Ravlo.");
    EXPECT_FALSE(fs::exists(intake_path));
    EXPECT_FALSE(page.has_source());
}

}  // namespace
}  // namespace ravlo::gui
