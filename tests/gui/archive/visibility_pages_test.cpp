// The Waiting Documents and Archive pages against the in-process host.
#include "gui/archive/visibility_pages.h"

#include <QTabWidget>
#include <QTreeWidget>
#include <atomic>
#include <thread>

#include "gui/archive/archive_page_support.h"
#include "gui/common/busy.h"
#include "gui/common/pdf_preview.h"

namespace ravlo::test {
namespace {

namespace fs = std::filesystem;
using gui::ArchivePage;
using gui::WaitingPage;

// Holds a shown window's busy slot until released, so a page's own request is refused.
class BusyWindow {
public:
    // The page must sit in a shown window. A hidden one would run the loop on the calling thread,
    // where released_ could not be set any more, and the constructor would not return. The EXPECT
    // also fails when the slot is already taken.
    explicit BusyWindow(QWidget& page) {
        EXPECT_TRUE(gui::run_busy(
            &page, "Holding the window…",
            [this]() -> std::any {
                while (!released_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                return {};
            },
            [](const std::any&) {}, [](std::exception_ptr) {}));
    }
    ~BusyWindow() { release(); }
    // The flag is set before the wait, since the worker loops until it sees it. The wait also
    // keeps this object alive until the worker has stopped reading released_, which is why the
    // destructor comes through here too.
    void release() {
        released_ = true;
        wait_for_background();
    }

private:
    // Written on the GUI thread and read on the worker, so it has to be atomic.
    std::atomic<bool> released_{false};
};

// Three files wait in the scanned area: one Ready, one too new and one unreadable. The page is a
// member and so is built before SetUp places them; the refresh at the end of SetUp is what puts
// them in the table.
class WaitingPageTest : public ArchivePageTest {
protected:
    void SetUp() override {
        ready = place_pdf("scanned", "Ready Bundle.pdf", 3);
        // An age of zero hours makes this Bundle show as "Still being scanned".
        fresh = place_pdf("scanned", "fresh.pdf", 1, std::chrono::hours(0));
        // A link to a missing target is still listed in the folder but cannot be read, which gives
        // the Error row without needing a damaged PDF.
        fs::create_symlink(area("scanned") / "gone.pdf", area("scanned") / "broken.pdf");
        page.refresh();
    }
    // Finds a row by the exact text of its first column, or gives -1. Tests look rows up by name
    // at each use, so they depend neither on the sort order nor on row numbers from before a
    // refresh.
    int row_of(const std::string& filename) const {
        for (int row = 0; row < page.table()->rowCount(); ++row)
            if (cell(page.table(), row, 0).toStdString() == filename) return row;
        return -1;
    }
    void select(const std::string& filename) { page.table()->selectRow(row_of(filename)); }

    fs::path ready, fresh;
    WaitingPage page{host.context()};
};

// Follows one page from no selection to a Ready Bundle and then to one that is too new, checking
// that the button follows the status of the selected row and not whether its preview worked.
TEST_F(WaitingPageTest, RowsShowEachBundleAndOnlyReadyOnesMayBeQuarantined) {
    ASSERT_EQ(page.table()->rowCount(), 3);
    // Waiting counts all three rows, the broken link and the new file included; Ready counts just
    // the one.
    EXPECT_EQ(page.summary()->text(), "Waiting: 3   Ready: 1   Held: 0   Processing: 0");
    const int broken = row_of("broken.pdf");
    EXPECT_EQ(cell(page.table(), broken, 1), "—");
    EXPECT_EQ(cell(page.table(), broken, 2), "0 B");
    EXPECT_EQ(cell(page.table(), broken, 4), "Error");
    EXPECT_EQ(cell(page.table(), row_of("fresh.pdf"), 4), "Still being scanned");
    // The listing carries no page count. The cell holds this text until the preview has opened the
    // PDF, and then turns into "3" below.
    EXPECT_EQ(cell(page.table(), row_of("Ready Bundle.pdf"), 3), "Open to view");
    // The row's first cell holds the host's record.
    EXPECT_EQ(gui::row_record(page.table(), row_of("Ready Bundle.pdf"))["path"], ready.string());
    EXPECT_FALSE(page.quarantine_button()->isEnabled());

    // Selecting a row loads its preview. The checks follow without a wait, so the load has to be
    // finished when the selection call returns.
    select("Ready Bundle.pdf");
    EXPECT_EQ(page.preview()->remote_path().toStdString(), ready.string());
    EXPECT_EQ(page.preview()->page_count(), 3);
    EXPECT_EQ(cell(page.table(), row_of("Ready Bundle.pdf"), 3), "3");
    EXPECT_TRUE(page.quarantine_button()->isEnabled());

    // A Bundle still being scanned previews but may not be quarantined.
    select("fresh.pdf");
    EXPECT_EQ(page.preview()->remote_path().toStdString(), fresh.string());
    EXPECT_FALSE(page.quarantine_button()->isEnabled());
    // Neither the unreadable row nor the previews may raise a box.
    EXPECT_TRUE(dialogs.dialogs().empty());
}

// A reload replaces the rows, so the selection has to be found again by path. While the path is
// still listed, the preview, the button and the page count must look as they did before.
TEST_F(WaitingPageTest, RefreshKeepsTheSelectionWhileThePathIsListed) {
    select("Ready Bundle.pdf");
    page.refresh();
    EXPECT_EQ(page.table()->currentRow(), row_of("Ready Bundle.pdf"));
    EXPECT_EQ(page.preview()->remote_path().toStdString(), ready.string());
    EXPECT_TRUE(page.quarantine_button()->isEnabled());
    EXPECT_EQ(cell(page.table(), row_of("Ready Bundle.pdf"), 3), "3");

    // With the selected file gone there is nothing to go back to. The preview and its path must be
    // emptied and the button switched off, or a move could be started for a Bundle that is no
    // longer listed.
    fs::remove(ready);
    page.refresh();
    EXPECT_EQ(page.table()->rowCount(), 2);
    EXPECT_FALSE(page.preview()->document_shown());
    EXPECT_EQ(page.preview()->remote_path(), "");
    EXPECT_FALSE(page.quarantine_button()->isEnabled());
}

// A move asks for a reason, then for a Yes to the host's plan, then for the password. Each case
// stops at one of these steps, and none may move a file, write an audit event or show a warning.
TEST_F(WaitingPageTest, EveryCancelPointLeavesTheHostUnchanged) {
    struct Case {
        const char* name;
        std::function<void(ScriptedInteraction&)> script;
        std::size_t questions;  // Yes/No questions asked
    };
    // Answers are used up in the order they are queued, so each script is one path through the
    // dialogs. A blank reason and an empty password count as cancelling. The number is 0 when the
    // path ends at the reason and 1 once the plan has been shown.
    const std::vector<Case> cases = {
        {"reason cancelled", [](ScriptedInteraction& d) { d.answer_cancel(); }, 0},
        {"reason blank", [](ScriptedInteraction& d) { d.answer_text(" \t "); }, 0},
        {"no on the plan", [](ScriptedInteraction& d) { d.answer_text("Torn"); d.answer_no(); }, 1},
        {"password cancelled",
         [](ScriptedInteraction& d) { d.answer_text("Torn"); d.answer_yes(); d.answer_cancel(); }, 1},
        {"password empty",
         [](ScriptedInteraction& d) { d.answer_text("Torn"); d.answer_yes(); d.answer_password(""); }, 1},
    };
    // Selected once for all cases, so a cancelled move must also leave the selection in place for
    // the next one.
    select("Ready Bundle.pdf");
    // Taken once, before the loop: as no case may add an event, the same count holds after each of
    // them.
    const std::size_t events = audit_count();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the dialogs of the case before, so that the counts below belong to this case
        // alone.
        dialogs.clear();
        c.script(dialogs);
        page.move_selected_to_quarantine();
        // An answer left over would mean that the page stopped earlier than the script expects.
        EXPECT_EQ(dialogs.pending_answers(), 0u);
        EXPECT_EQ(dialogs.of_kind("ask").size(), c.questions);
        EXPECT_TRUE(dialogs.of_kind("warn").empty());
        EXPECT_TRUE(fs::exists(ready));
        EXPECT_TRUE(files_in(area("quarantine")).empty());
        EXPECT_EQ(audit_count(), events);
    }
    // The plan question shows the host's plan.
    dialogs.clear();
    // The spaces around the reason are trimmed before the host sees it: the plan below reads
    // "Reason: Torn page".
    dialogs.answer_text("  Torn page  ");
    dialogs.answer_no();
    page.move_selected_to_quarantine();
    EXPECT_EQ(dialogs.of_kind("text")[0].title, "Move to Quarantine");
    EXPECT_EQ(dialogs.of_kind("text")[0].text, "Why is this Bundle being moved to Quarantine?");
    const RecordedDialog question = dialogs.of_kind("ask")[0];
    EXPECT_EQ(question.title, "Confirm Quarantine Plan");
    EXPECT_EQ(question.text.toStdString(),
              "Source:\n" + ready.string() + "\n\nQuarantine destination:\n" +
                  (area("quarantine") / "Ready Bundle.pdf").string() +
                  "\n\nReason: Torn page\nConflict: None\n\nCopy and verify the Bundle in Quarantine, then remove it "
                  "from Waiting.\n\nContinue?");
}

// Here all three dialogs are answered, so the request reaches the host and is refused there.
// Unlike a cancelled move, this one leaves an audit event, with the result "failed".
TEST_F(WaitingPageTest, WrongPasswordShowsTheHostsTextAndKeepsTheBundle) {
    select("Ready Bundle.pdf");
    dialogs.answer_text("Torn");
    dialogs.answer_yes();
    dialogs.answer_password("not the password");
    page.move_selected_to_quarantine();
    // The whole record is compared: kind, title and the host's own words, with nothing added by
    // the page.
    EXPECT_EQ(dialogs.last(), (RecordedDialog{"warn", "Move to Quarantine", "Password incorrect", {}}));
    EXPECT_EQ(dialogs.of_kind("password")[0].title, "Confirm Quarantine");
    EXPECT_EQ(dialogs.of_kind("password")[0].text, "Enter the shared Ravlo password:");
    EXPECT_TRUE(fs::exists(ready));
    EXPECT_TRUE(files_in(area("quarantine")).empty());
    // The newest event comes first in the list.
    const AuditEvent latest = audit().front();
    EXPECT_EQ(latest.action, "Move Waiting Bundle to Quarantine");
    EXPECT_EQ(latest.result, "failed");
}

// The full path with the right password: the file changes place, a sidecar is written next to it,
// the table reloads by itself and the audit names the workstation.
TEST_F(WaitingPageTest, ConfirmedMoveTakesTheBundleIntoQuarantineAndReloads) {
    select("Ready Bundle.pdf");
    dialogs.answer_text("Torn page");
    dialogs.answer_yes();
    dialogs.answer_password(TEST_HOST_PASSWORD);
    page.move_selected_to_quarantine();
    const fs::path moved = area("quarantine") / "Ready Bundle.pdf";
    EXPECT_EQ(dialogs.last().title, "Moved to Quarantine");
    EXPECT_EQ(dialogs.last().text.toStdString(), "The Bundle is protected in Quarantine.\n\n" + moved.string());
    EXPECT_FALSE(fs::exists(ready));
    // The pages are read back from the moved file, which shows that the content arrived whole and
    // in order, not merely that a file of that name exists.
    EXPECT_EQ(page_numbers(moved), (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(fs::exists(moved.string() + ".ravlo.json"));
    // No refresh is called here; the page reloads after the move, and the three rows become two.
    EXPECT_EQ(page.table()->rowCount(), 2);
    EXPECT_FALSE(page.quarantine_button()->isEnabled());
    const AuditEvent latest = audit().front();
    EXPECT_EQ(latest.action, "Move Waiting Bundle to Quarantine");
    EXPECT_EQ(latest.result, "success");
    EXPECT_EQ(latest.workstation, "TEST-WORKSTATION");
}

// Covers the two ways a refresh can come to nothing: refused because the window is busy, which
// must stay silent, and failed because the host is gone, which must be shown.
TEST_F(WaitingPageTest, RefusedRefreshRestoresTheButtonAndFailedLoadsWarn) {
    select("Ready Bundle.pdf");
    QWidget window;
    // A busy slot can only be held in a shown window, so the page is put into one for this test.
    page.setParent(&window);
    show_and_expose(window);
    {
        // The block ends the busy operation before the host is shut down, so the next refresh is
        // accepted and fails for the reason under test.
        BusyWindow busy(page);
        page.refresh();  // refused: the window is busy
        EXPECT_TRUE(page.quarantine_button()->isEnabled());
    }
    // With the host gone, the load shows the client's text in the page's box.
    host.server().shutdown();
    // The window is shown now, so the load runs in the background and its box appears only after
    // the wait.
    page.refresh();
    ASSERT_TRUE(wait_for_background());
    EXPECT_EQ(dialogs.last(), (RecordedDialog{"warn", "Waiting Documents", "Ravlo Host is unavailable", {}}));
    // The page is a member of the fixture. Left as a child, it would be deleted by the window at
    // the end of the test and then destroyed a second time with the fixture.
    page.setParent(nullptr);
}

// ---- Archive -------------------------------------------------------------------------------

class ArchivePageWidgetTest : public ArchivePageTest {
protected:
    // Only the files are placed here. The tree stays empty until a test loads it, so the tests can
    // check what the first load does.
    void SetUp() override {
        place_pdf("sorted", "Acme Ltd/2026/01/Job1_Invoice7.pdf", 2);
        place_pdf("sorted", "beta/2025/12/Job2_Invoice8.pdf", 1);
        // An empty folder whose name starts with a letter that only full case folding brings under
        // S.
        fs::create_directories(area("sorted") / "ßtudio");
    }
    QTreeWidgetItem* top(const QString& name) const {
        for (int i = 0; i < page.tree()->topLevelItemCount(); ++i)
            if (page.tree()->topLevelItem(i)->text(0) == name) return page.tree()->topLevelItem(i);
        return nullptr;
    }
    // Gives the child names in tree order. For a folder not yet opened that is the single
    // placeholder row.
    static QStringList children(const QTreeWidgetItem* item) {
        QStringList names;
        for (int i = 0; i < item->childCount(); ++i) names << item->child(i)->text(0);
        return names;
    }

    ArchivePage page{host.context()};
};

// Walks from the top level down to a PDF, one listing per folder. Folders added on disk along the
// way reveal any second request, because they would turn up in the tree.
TEST_F(ArchivePageWidgetTest, RootLoadsOnceAndEachFolderIsListedOnce) {
    page.letter_button('A')->click();  // before the first load a letter loads the top level
    ASSERT_TRUE(page.root_loaded());
    // The three are Acme Ltd, beta and ßtudio.
    EXPECT_EQ(page.tree()->topLevelItemCount(), 3);
    EXPECT_EQ(page.status()->text(), "Customer folders: 3 | No recursive scan performed");
    EXPECT_EQ(page.tree()->currentItem(), nullptr);  // that click did not jump
    QTreeWidgetItem* acme = top("Acme Ltd");
    ASSERT_NE(acme, nullptr);
    // The placeholder gives the folder a child, so it can be expanded before its contents are
    // known. The first expansion replaces it.
    EXPECT_EQ(children(acme), QStringList{"Open to load contents"});

    acme->setExpanded(true);
    EXPECT_EQ(children(acme), QStringList{"2026"});
    EXPECT_EQ(page.status()->text(), "Showing 1 item(s) in Acme Ltd");
    EXPECT_TRUE(ArchivePage::contents_requested(acme));

    // Collapsed and opened again, the folder is not asked again.
    fs::create_directories(area("sorted") / "Acme Ltd" / "2027");
    acme->setExpanded(false);
    acme->setExpanded(true);
    EXPECT_EQ(children(acme), QStringList{"2026"});

    // Down to a PDF: size and time shown; selecting it previews it.
    acme->child(0)->setExpanded(true);
    // Each level exists only after its parent has been expanded: 2026, then 01, then the PDF.
    acme->child(0)->child(0)->setExpanded(true);
    QTreeWidgetItem* pdf = acme->child(0)->child(0)->child(0);
    ASSERT_NE(pdf, nullptr);
    EXPECT_EQ(pdf->text(0), "Job1_Invoice7.pdf");
    EXPECT_TRUE(pdf->text(1).endsWith(" B") || pdf->text(1).endsWith(" KB"));
    // Only the length is checked, because the time itself depends on the file.
    EXPECT_EQ(pdf->text(2).size(), 16);  // dd/mm/yyyy hh:mm
    page.tree()->setCurrentItem(pdf);
    EXPECT_EQ(page.preview()->page_count(), 2);
    EXPECT_EQ(page.preview()->file_label()->text(), "Job1_Invoice7.pdf");

    // A second load_root only shows the folders tab.
    page.tabs()->setCurrentIndex(1);
    fs::create_directories(area("sorted") / "Delta");
    // Delta is on disk by now, yet the count stays at three: the root is not listed again.
    page.load_root();
    EXPECT_EQ(page.tabs()->currentIndex(), 0);
    EXPECT_EQ(page.tree()->topLevelItemCount(), 3);
    EXPECT_TRUE(dialogs.dialogs().empty());
}

// A failed listing must not count as done, or the folder would stay empty until the tree is built
// anew.
TEST_F(ArchivePageWidgetTest, FolderRemovedOnTheHostClearsTheMarkAndAsksAgain) {
    page.load_root();
    QTreeWidgetItem* beta = top("beta");
    // Moved out of the sorted area after the tree was loaded, so the row still points to a folder
    // the host can no longer find.
    fs::rename(area("sorted") / "beta", host.archive_root() / "beta-away");
    beta->setExpanded(true);
    EXPECT_EQ(dialogs.last(), (RecordedDialog{"warn", "Archive", "The selected archive folder is unavailable", {}}));
    EXPECT_FALSE(ArchivePage::contents_requested(beta));
    EXPECT_EQ(children(beta), QStringList{"Open to load contents"});

    fs::rename(host.archive_root() / "beta-away", area("sorted") / "beta");
    // The item stayed expanded after the failure, and expanding it again would do nothing.
    // Collapsing it first makes the next call a real expansion, which sends the request.
    beta->setExpanded(false);
    beta->setExpanded(true);
    EXPECT_EQ(children(beta), QStringList{"2025"});
    EXPECT_EQ(page.status()->text(), "Showing 1 item(s) in beta");
}

// Plain lower-casing would leave ß as it is and S would find nothing; folding turns it into "ss",
// so "ßtudio" matches.
TEST_F(ArchivePageWidgetTest, LettersJumpByFullCaseFolding) {
    page.load_root();
    page.letter_button('B')->click();
    ASSERT_NE(page.tree()->currentItem(), nullptr);
    EXPECT_EQ(page.tree()->currentItem()->text(0), "beta");  // "B" finds a small b
    page.letter_button('S')->click();
    EXPECT_EQ(page.tree()->currentItem()->text(0), "ßtudio");  // ß folds to ss
    page.letter_button('Q')->click();  // no folder: nothing changes
    EXPECT_EQ(page.tree()->currentItem()->text(0), "ßtudio");
}

// Checks both sides of the result limit. 501 matches are cut to 500 rows with the "first 500"
// text; after two are deleted, 499 rows come with the plain text.
TEST_F(ArchivePageWidgetTest, SearchShowsFirst500OnlyForExactly500AndRebuildSearchesAgain) {
    for (int i = 0; i < 501; ++i) host.host().folder().write("archive/sorted/Many/2026/02/Job" + std::to_string(i) +
                                                             "_Invoice" + std::to_string(i) + ".pdf", "%PDF-1.4\n");
    page.load_root();
    page.search_box()->setText("Many");
    page.search_button()->click();
    EXPECT_EQ(page.tabs()->currentIndex(), 1);
    EXPECT_EQ(page.results()->rowCount(), 500);
    // The index counts 503 because the two PDFs from SetUp are in it as well as the 501 written
    // here.
    EXPECT_TRUE(page.status()->text().startsWith("Showing first 500 results   |   Indexed: 503 PDFs   |   Updated: "));
    EXPECT_EQ(cell(page.results(), 0, 0), "Many");
    EXPECT_EQ(cell(page.results(), 0, 3), "2026");

    fs::remove(area("sorted") / "Many/2026/02/Job0_Invoice0.pdf");
    fs::remove(area("sorted") / "Many/2026/02/Job1_Invoice1.pdf");
    // No search is started by hand after this click. The rebuild repeats the one in the box, which
    // is why the rows drop to 499.
    page.rebuild_button()->click();
    EXPECT_TRUE(page.rebuild_button()->isEnabled());
    EXPECT_EQ(page.results()->rowCount(), 499);
    EXPECT_TRUE(page.status()->text().startsWith("Showing 499 results   |   Indexed: 501 PDFs"));
    const AuditEvent latest = audit().front();
    EXPECT_EQ(latest.action, "Refresh read-only archive index");
    // The audit records what was indexed, 503 - 2 = 501, and not the 499 rows on show.
    EXPECT_EQ(latest.details, (Json{{"item_count", 501}}));

    // Choosing a result previews its PDF; it is not a real PDF, so the preview says so.
    page.results()->selectRow(0);
    EXPECT_EQ(page.preview()->image()->text(), "This PDF could not be previewed.");
}

// The host is shut down halfway, so anything that still asks it would show up as a box or a
// changed status line.
TEST_F(ArchivePageWidgetTest, BlankSearchBrowsesFoldersWithoutAskingTheHost) {
    page.load_root();
    page.search_box()->setText("Acme");
    page.search();
    ASSERT_EQ(page.results()->rowCount(), 1);
    // Kept to show that the blank search leaves the status line as the last real search wrote it.
    const QString status = page.status()->text();
    host.server().shutdown();  // any request would now fail with a box
    page.search_box()->setText("   ");
    page.search();
    EXPECT_EQ(page.tabs()->currentIndex(), 0);
    EXPECT_EQ(page.status()->text(), status);
    // Browsing empties the search box but not the results tab.
    page.browse_button()->click();
    EXPECT_EQ(page.search_box()->text(), "");
    EXPECT_EQ(page.results()->rowCount(), 1);  // the results keep their last rows
    EXPECT_TRUE(dialogs.dialogs().empty());

    // A failed rebuild reports in the status line only.
    page.rebuild_button()->click();
    EXPECT_EQ(page.status()->text(), "Ravlo Host is unavailable");
    EXPECT_TRUE(page.rebuild_button()->isEnabled());
    EXPECT_TRUE(dialogs.dialogs().empty());
}

// A refusal calls neither callback, so the page itself has to undo what it set before asking: the
// disabled button and the folder's mark.
TEST_F(ArchivePageWidgetTest, RefusedRequestsRestoreTheRebuildButtonAndTheFolderMark) {
    page.load_root();
    QWidget window;
    page.setParent(&window);
    show_and_expose(window);
    QTreeWidgetItem* acme = top("Acme Ltd");
    {
        BusyWindow busy(page);
        acme->setExpanded(true);  // refused: not asked, so it may be asked later
        EXPECT_FALSE(ArchivePage::contents_requested(acme));
        page.rebuild_button()->click();
        EXPECT_TRUE(page.rebuild_button()->isEnabled());
    }
    // The refused expansion left the item open, so it is closed first to make the next expansion
    // count.
    acme->setExpanded(false);
    acme->setExpanded(true);
    // In a shown window the listing arrives later through the event loop, so the children have to
    // be waited for.
    ASSERT_TRUE(wait_until([&] { return children(acme) == QStringList{"2026"}; }));
    // Taken out of the window before that is destroyed, as the fixture owns the page.
    page.setParent(nullptr);
}

}  // namespace
}  // namespace ravlo::test
