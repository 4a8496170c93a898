// The Quarantine and Recovery page against the in-process host, with the Folder Merging page
// making the merges it undoes.
#include "gui/archive/operations_pages.h"

#include <QPlainTextEdit>
#include <QTabWidget>

#include "gui/archive/archive_page_support.h"
#include "gui/archive/folder_pages.h"
#include "gui/common/pdf_preview.h"
#include "support/json_text.h"

namespace ravlo::test {
namespace {

namespace fs = std::filesystem;
using gui::CustomerFoldersPage;
using gui::QuarantinePage;

// Holds one Quarantine and Recovery page for each test, along with helpers that put quarantined
// items and finished merges in place. The page is not refreshed here, so a test sets up its files
// first and then calls refresh().
class QuarantinePageTest : public ArchivePageTest {
protected:
    // A Bundle moved to quarantine by the host itself.
    fs::path quarantine_bundle(const std::string& name, int pages = 2) {
        // Going through the client makes the host move the file and write its record. A PDF
        // written straight into the quarantine folder has no such record, which the listing test
        // relies on.
        const fs::path bundle = place_pdf("scanned", name, pages);
        host.client().move_to_quarantine(bundle.string(), "Torn page", TEST_HOST_PASSWORD);
        return area("quarantine") / name;
    }
    // Finds a row by file name, since the position depends on the items' times. It gives -1 when
    // the file is not listed.
    int row_of(const std::string& filename) const {
        for (int row = 0; row < page.table()->rowCount(); ++row)
            if (cell(page.table(), row, 0).toStdString() == filename) return row;
        return -1;
    }
    // Merges folder `source` into `destination` through the Folder Merging page.
    void merge_on_the_merging_page(const std::string& source, const std::string& destination) {
        // A page of its own that lives only for this call. The page under test learns of the merge
        // at its next refresh.
        CustomerFoldersPage merging(host.context());
        merging.refresh();
        merging.choose_source((area("sorted") / source).string());
        merging.choose_destination((area("sorted") / destination).string());
        merging.preview_merge();
        // A failed ASSERT leaves this helper but not the test that called it, so the callers check
        // the outcome again through their own listing or files.
        ASSERT_TRUE(merging.merge_button()->isEnabled());
        dialogs.answer_yes();
        merging.complete_merge();
        ASSERT_EQ(dialogs.last().title, "Folder Merge Complete");
        // Drops the merge's dialogs, so that index 0 and last() in the tests refer to what the
        // page under test showed.
        dialogs.clear();
    }

    // The fixture's base is built before this member, so the host already exists when its context
    // is asked for.
    QuarantinePage page{host.context()};
};

TEST_F(QuarantinePageTest, ListingShowsItemsDetailsAndPreviewOfTheFirstRow) {
    // Three pages here and one in the loose file, so that the preview's page count tells which of
    // the two is loaded.
    const fs::path moved = quarantine_bundle("Bundle A.pdf", 3);
    const fs::path loose = make_numbered_pdf(area("quarantine") / "Loose.pdf", 1);
    // Without a record the file's own time places it in the list. Setting it two days back puts it
    // reliably below the bundle quarantined just now.
    fs::last_write_time(loose, fs::file_time_type::clock::now() - std::chrono::hours(48));
    page.refresh();
    ASSERT_EQ(page.table()->rowCount(), 2);
    // The size depends on the generated PDFs, so only the start of the summary is fixed.
    EXPECT_TRUE(page.summary()->text().startsWith("Items: 2   Size: "));
    const int a = row_of("Bundle A.pdf");
    EXPECT_EQ(a, 0);  // newest first, and the first row is selected
    EXPECT_EQ(page.table()->currentRow(), 0);
    EXPECT_EQ(cell(page.table(), a, 3), "Torn page");
    EXPECT_EQ(cell(page.table(), a, 4), "Yes");
    // The time is the moment of the test run, so the length is checked and not the value: ten
    // characters for the date, a space and eight for the time.
    EXPECT_EQ(cell(page.table(), a, 1).size(), 19);  // dd/mm/yyyy hh:mm:ss
    EXPECT_EQ(page.details()->toPlainText().toStdString(),
              "Current location: " + moved.string() + "\nOriginal location: " +
                  (area("scanned") / "Bundle A.pdf").string() +
                  "\nReason: Torn page\nRavlo user: Archive Admin\nWorkstation: TEST-WORKSTATION");
    // It came from Waiting: no "Restore Original Location"; "Return to Waiting" is on.
    EXPECT_TRUE(page.restore_button()->isHidden());
    EXPECT_TRUE(page.return_button()->isEnabled());
    EXPECT_EQ(page.preview()->page_count(), 3);

    // An item without a sidecar has no recorded origin: both buttons off.
    page.table()->selectRow(row_of("Loose.pdf"));
    EXPECT_EQ(cell(page.table(), row_of("Loose.pdf"), 4), "Origin not recorded");
    // With no record there is no reason to show, and this fixed text takes its place.
    EXPECT_EQ(cell(page.table(), row_of("Loose.pdf"), 3), "Existing quarantine item");
    // Restore is visible but off for an item of unknown origin, unlike the bundle from Waiting,
    // where it is hidden.
    EXPECT_FALSE(page.restore_button()->isHidden());
    EXPECT_FALSE(page.restore_button()->isEnabled());
    EXPECT_FALSE(page.return_button()->isEnabled());
    EXPECT_EQ(page.preview()->page_count(), 1);
    EXPECT_TRUE(dialogs.dialogs().empty());
}

TEST_F(QuarantinePageTest, ReturnToWaitingRunsPlanQuestionPasswordAndRecovery) {
    const fs::path moved = quarantine_bundle("Bundle B.pdf");
    page.refresh();
    // Taken after the move to quarantine, so that step's own event does not count in the
    // comparison below.
    const std::size_t events = audit_count();

    // Cancelling the password sends nothing.
    dialogs.answer_yes();
    // Answers are used in the order the page asks: first the question, then the password.
    dialogs.answer_cancel();
    page.return_button()->click();
    EXPECT_TRUE(fs::exists(moved));
    // Neither a moved file nor a new audit event, so giving up at the password has no effect on
    // the host.
    EXPECT_EQ(audit_count(), events);
    const RecordedDialog question = dialogs.of_kind("ask")[0];
    EXPECT_EQ(question.title, "Confirm Return to Waiting");
    EXPECT_EQ(question.text.toStdString(),
              "Quarantined PDF:\n" + moved.string() + "\n\nDestination:\n" + (area("scanned") / "Bundle B.pdf").string() +
                  "\n\nConflict: None\n\nReturn the PDF to Waiting so it can be processed again.\n\nContinue?");
    EXPECT_EQ(dialogs.of_kind("password")[0].title, "Return to Waiting");

    // A wrong password: the host's text, nothing moved.
    dialogs.clear();
    dialogs.answer_yes();
    dialogs.answer_password("wrong");
    page.return_button()->click();
    // The whole record is compared, so the kind, the title and the host's own text must all match.
    EXPECT_EQ(dialogs.last(), (RecordedDialog{"warn", "Return to Waiting", "Password incorrect", {}}));
    EXPECT_TRUE(fs::exists(moved));

    dialogs.clear();
    dialogs.answer_yes();
    dialogs.answer_password(TEST_HOST_PASSWORD);
    page.return_button()->click();
    // The password was accepted this time, and the notice comes after the host has moved the file.
    EXPECT_EQ(dialogs.last().title, "Recovery Complete");
    EXPECT_EQ(dialogs.last().text.toStdString(),
              "The PDF was recovered successfully.\n\n" + (area("scanned") / "Bundle B.pdf").string());
    EXPECT_FALSE(fs::exists(moved));
    // The record goes together with the PDF. Left behind, it would describe an item that is no
    // longer in quarantine.
    EXPECT_FALSE(fs::exists(moved.string() + ".ravlo.json"));
    EXPECT_EQ(page_numbers(area("scanned") / "Bundle B.pdf"), (std::vector<int>{1, 2}));
    EXPECT_EQ(page.table()->rowCount(), 0);  // the page loaded again
    // The newest audit event is at the front.
    EXPECT_EQ(audit().front().action, "Return Quarantined PDF to Waiting");
    EXPECT_EQ(audit().front().result, "success");
}

TEST_F(QuarantinePageTest, RestoreOriginalPutsTheFileBackWhereItsRecordSays) {
    // A PDF quarantined from the archive, with the record the host writes.
    const fs::path original = area("sorted") / "Acme Ltd" / "2026" / "Job5_Invoice9.pdf";
    // The test creates no folder for the original path, and the restored PDF is nevertheless
    // expected there below.
    const fs::path quarantined = make_numbered_pdf(area("quarantine") / "Job5_Invoice9.pdf", 2);
    // The record lies beside the PDF under its full name plus ".ravlo.json". The temporary stream
    // closes at the end of the statement, so the file is complete before refresh() reads it.
    std::ofstream(quarantined.string() + ".ravlo.json")
        << Json{{"original_path", original.string()}, {"quarantined_at", "2026-03-01T09:00:00+00:00"},
                {"reason", "Wrong customer"}, {"username", "Archive Admin"}, {"workstation", "FRONT"}}
               .dump();
    page.refresh();
    EXPECT_FALSE(page.restore_button()->isHidden());
    // The recorded origin lies in sorted and not in scanned, so here the restore button is both
    // shown and enabled.
    ASSERT_TRUE(page.restore_button()->isEnabled());
    dialogs.answer_yes();
    dialogs.answer_password(TEST_HOST_PASSWORD);
    page.restore_button()->click();
    EXPECT_EQ(dialogs.of_kind("ask")[0].title, "Confirm Restore Original Location");
    EXPECT_EQ(dialogs.last().title, "Recovery Complete");
    EXPECT_EQ(page_numbers(original), (std::vector<int>{1, 2}));
    EXPECT_FALSE(fs::exists(quarantined));
    EXPECT_EQ(audit().front().action, "Restore Quarantined PDF");
}

TEST_F(QuarantinePageTest, CompletedMergeFromTheMergingPageIsListedAndUndone) {
    // No path inside the two folders is the same, so the merge has no conflicts and can be
    // completed without any decisions. Giving b.pdf two pages makes it distinguishable from a.pdf
    // after the undo.
    place_pdf("sorted", "Acme Ltd./2026/01/a.pdf", 1);
    place_pdf("sorted", "Acme Ltd./2026/01/b.pdf", 2);
    place_pdf("sorted", "Acme Ltd/2026/01/c.pdf", 1);
    merge_on_the_merging_page("Acme Ltd.", "Acme Ltd");
    ASSERT_FALSE(fs::exists(area("sorted") / "Acme Ltd."));

    page.refresh();
    ASSERT_EQ(page.merge_table()->rowCount(), 1);
    EXPECT_EQ(cell(page.merge_table(), 0, 1).toStdString(), (area("sorted") / "Acme Ltd.").string());
    EXPECT_EQ(cell(page.merge_table(), 0, 3), "2");
    EXPECT_EQ(cell(page.merge_table(), 0, 4), "Recovery available");
    // The listing promises nothing about whether an undo will succeed; the check is made when the
    // button is pressed.
    EXPECT_TRUE(page.merge_details_box()->toPlainText().endsWith("Status: A safety check is required before Undo."));
    ASSERT_TRUE(page.undo_button()->isEnabled());

    // A yes is all that is queued, with no password as in the recoveries above.
    dialogs.answer_yes();
    page.undo_button()->click();
    const RecordedDialog question = dialogs.of_kind("ask")[0];
    EXPECT_EQ(question.title, "Confirm Undo Folder Merge");
    // a.pdf and b.pdf were both new to the destination, hence 2 to remove, and nothing was
    // overwritten, hence 0 to restore.
    EXPECT_TRUE(question.text.contains("Created destination files to remove: 2\n"));
    EXPECT_TRUE(question.text.contains("Replaced destination files to restore: 0\n"));
    EXPECT_EQ(dialogs.last().title, "Folder Merge Undone");
    EXPECT_EQ(page_numbers(area("sorted") / "Acme Ltd./2026/01/b.pdf"), (std::vector<int>{1, 2}));
    // The undo takes the merged copy out of the destination as well as putting the source folder
    // back.
    EXPECT_FALSE(fs::exists(area("sorted") / "Acme Ltd/2026/01/a.pdf"));
    EXPECT_EQ(audit().front().action, "Undo Customer Folder Merge");

    // Reloaded: already undone, its time in the details, no second undo.
    EXPECT_EQ(cell(page.merge_table(), 0, 4), "Already undone");
    // The test does not call refresh() after the undo, so the page must have reloaded itself to
    // show this.
    EXPECT_TRUE(page.merge_details_box()->toPlainText().contains("Status: Already undone: "));
    EXPECT_FALSE(page.undo_button()->isEnabled());
}

TEST_F(QuarantinePageTest, UndoBlockedByLaterChangesListsEveryBlockerAndSendsNoUndo) {
    place_pdf("sorted", "Zeta Foods/x.pdf", 1);
    place_pdf("sorted", "Zeta Food/y.pdf", 1);
    merge_on_the_merging_page("Zeta Foods", "Zeta Food");
    const fs::path merged = area("sorted") / "Zeta Food" / "x.pdf";
    // The merged file had one page and now has three, so its content no longer matches what the
    // merge wrote. Removing it in an undo would destroy the later change.
    make_numbered_pdf(merged, 3);  // changed after the merge
    page.refresh();
    // Counted after the merge, whose own event must not enter the comparison.
    const std::size_t events = audit_count();
    // No answer is queued, because the check must stop the undo before any question is asked.
    page.undo_button()->click();
    EXPECT_EQ(dialogs.last().kind, "warn");
    EXPECT_EQ(dialogs.last().title, "Undo Is Not Safe");
    EXPECT_TRUE(dialogs.last().text.startsWith(
        "Ravlo will not undo this merge because later archive changes could be damaged.\n\n• "));
    // Each blocker is a bullet with the full path, so the person can find the file that stands in
    // the way.
    EXPECT_TRUE(dialogs.last().text.contains(QString::fromStdString("• A merged file changed after the merge: " +
                                                                    merged.string())));
    EXPECT_TRUE(dialogs.of_kind("ask").empty());
    // The source folder has not come back, so not even a part of the undo was carried out.
    EXPECT_FALSE(fs::exists(area("sorted") / "Zeta Foods"));
    EXPECT_EQ(audit_count(), events);  // a preview writes no event
}

}  // namespace
}  // namespace ravlo::test
