// The Folder Merging page against the in-process host.
#include "gui/archive/folder_pages.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QSignalSpy>

#include "gui/archive/archive_page_support.h"

namespace ravlo::test {
namespace {

namespace fs = std::filesystem;
using gui::CustomerFoldersPage;

// Gives each test the same five customer folders. ArchivePageTest supplies the host, the scripted
// dialogs and the helpers for placing files and reading the audit.
class FolderMergingTest : public ArchivePageTest {
protected:
    // Two pairs have similar names, "Acme Ltd" with "Acme Ltd." and "Zeta Foods" with "Zeta Food",
    // while Solo resembles none. The page already exists when this runs, so a test has to call
    // refresh() before it sees the folders.
    void SetUp() override {
        place_pdf("sorted", "Acme Ltd/2026/01/b.pdf", 1);
        place_pdf("sorted", "Acme Ltd./2026/01/a.pdf", 1);
        place_pdf("sorted", "Acme Ltd./2026/01/b.pdf", 2);  // differs from the destination's
        place_pdf("sorted", "Zeta Foods/z.pdf", 1);
        place_pdf("sorted", "Zeta Food/y.pdf", 1);
        place_pdf("sorted", "Solo/s.pdf", 1);
    }
    std::string sorted(const char* name) const { return (area("sorted") / name).string(); }
    // Joins the folder name and its similar names from column 2, so that one comparison covers
    // both the rows and their order.
    QStringList rows() const {
        QStringList out;
        for (int row = 0; row < page.folder_table()->rowCount(); ++row)
            out << cell(page.folder_table(), row, 0) + " / " + cell(page.folder_table(), row, 2);
        return out;
    }
    // Looks a file up by its relative path, so tests need not rely on the order of the plan.
    // Returns -1 if it is not listed.
    int file_row(const QString& relative) const {
        for (int row = 0; row < page.file_table()->rowCount(); ++row)
            if (cell(page.file_table(), row, 0) == relative) return row;
        return -1;
    }

    // Built from the host of the base class, which therefore exists before the page and outlives
    // it.
    CustomerFoldersPage page{host.context()};
};

TEST_F(FolderMergingTest, ListingFilterAndIgnoringAPair) {
    // Attached before the first refresh so that its signal is counted too.
    QSignalSpy counts(&page, &CustomerFoldersPage::attention_count_changed);
    page.refresh();
    EXPECT_EQ(page.summary()->text(), "Folders: 5   Potential matches: 2");
    ASSERT_EQ(counts.count(), 1);
    EXPECT_EQ(counts[0][0].toInt(), 2);
    // Folders naming each other give one row each pair.
    EXPECT_EQ(rows(), (QStringList{"Acme Ltd / Acme Ltd.", "Zeta Food / Zeta Foods"}));
    EXPECT_EQ(cell(page.folder_table(), 0, 1), "Calculated when previewed");
    EXPECT_EQ(gui::row_record(page.folder_table(), 0)["path"], sorted("Acme Ltd"));
    EXPECT_EQ(page.folder_table()->item(0, 0)->background().color(), QColor(0xff, 0xf1, 0xcc));
    // Five folders plus the placeholder at index 0.
    EXPECT_EQ(page.source_chooser()->count(), 6);
    EXPECT_EQ(page.source_chooser()->itemText(0), "Choose a folder");

    page.only_similar()->setChecked(false);
    EXPECT_EQ(rows(), (QStringList{"Acme Ltd / Acme Ltd.", "Zeta Food / Zeta Foods", "Solo / —"}));
    // Row 2 is Solo, which has no match to ignore and so has no tick box.
    EXPECT_EQ(page.ignore_tick(2), nullptr);
    // The filter ignores case.
    page.filter_box()->setText("ZETA");
    EXPECT_EQ(rows(), (QStringList{"Zeta Food / Zeta Foods"}));
    page.filter_box()->clear();
    page.only_similar()->setChecked(true);

    EXPECT_FALSE(page.apply_button()->isEnabled());
    // Ticking only marks the pair in row 1, the Zeta folders. Nothing is stored until Apply is
    // pressed.
    page.ignore_tick(1)->setChecked(true);
    EXPECT_TRUE(page.apply_button()->isEnabled());
    page.apply_button()->click();
    EXPECT_EQ(page.summary()->text(), "Ignored 1 folder match. Potential matches: 1");
    EXPECT_EQ(counts.last()[0].toInt(), 1);
    EXPECT_EQ(rows(), (QStringList{"Acme Ltd / Acme Ltd."}));
    EXPECT_FALSE(page.apply_button()->isEnabled());
    EXPECT_EQ(audit().front().action, "Ignore Folder Similarity");
    // Ignoring a pair touches no files, and the page neither asks nor reports through a dialog.
    EXPECT_TRUE(dialogs.dialogs().empty());
}

TEST_F(FolderMergingTest, ChoicesPreviewDecisionsAndMerge) {
    page.refresh();
    EXPECT_FALSE(page.preview_button()->isEnabled());
    // A row chooses only the SOURCE.
    page.choose_destination(sorted("Solo"));
    page.folder_table()->selectRow(0);
    EXPECT_EQ(page.source_path(), sorted("Acme Ltd"));
    EXPECT_EQ(page.destination_path(), sorted("Solo"));
    // Source and destination are now both "Acme Ltd". A folder cannot be merged into itself, so
    // the preview stays disabled.
    page.choose_destination(sorted("Acme Ltd"));  // the same folder on both sides
    EXPECT_FALSE(page.preview_button()->isEnabled());
    page.choose_source(sorted("Acme Ltd."));
    ASSERT_TRUE(page.preview_button()->isEnabled());
    EXPECT_TRUE(page.preview_button()->property("nextStep").toBool());
    EXPECT_EQ(page.source_information()->text().toStdString(),
              "File totals are calculated only when Preview Merge is pressed.\nSimilar names: Acme Ltd\n" +
                  sorted("Acme Ltd."));

    page.preview_button()->click();
    ASSERT_TRUE(page.plan().has_value());
    ASSERT_EQ(page.file_table()->rowCount(), 2);
    // Going through fs::path gives the separators of the platform.
    const int a = file_row(QString::fromStdString(fs::path("2026/01/a.pdf").string()));
    const int b = file_row(QString::fromStdString(fs::path("2026/01/b.pdf").string()));
    // a.pdf exists only in the source, so it is simply copied. b.pdf exists on both sides, with
    // two pages in the source and one in the destination, and needs a decision.
    EXPECT_EQ(cell(page.file_table(), a, 1), "No conflict");
    EXPECT_EQ(cell(page.file_table(), a, 2), "Copy into destination");
    EXPECT_EQ(cell(page.file_table(), b, 1), "Same path, different contents");
    EXPECT_EQ(page.file_table()->item(b, 0)->background().color(), QColor(0xff, 0xd9, 0xd9));
    QComboBox* decision = page.decision_chooser(b);
    ASSERT_NE(decision, nullptr);
    // The placeholder at index 0 and four decisions. The indexes used below, 3 and 4, depend on
    // this order.
    EXPECT_EQ(decision->count(), 5);
    EXPECT_EQ(decision->currentText(), "Choose what Ravlo should do");
    EXPECT_TRUE(page.plan_summary_label()->text().startsWith("2 files · "));
    EXPECT_TRUE(page.plan_summary_label()->text().endsWith(
        " · 1 conflicts · 0 AI calls. Resolve every red row before completing the merge."));
    EXPECT_FALSE(page.merge_button()->isEnabled());

    decision->setCurrentIndex(4);  // "Cancel the merge"
    // Cancelling is a choice, but it does not resolve the conflict, so the merge stays locked and
    // the preview remains the next step.
    EXPECT_FALSE(page.merge_button()->isEnabled());
    EXPECT_TRUE(page.preview_button()->property("nextStep").toBool());
    decision->setCurrentIndex(3);  // keep both
    EXPECT_TRUE(page.merge_button()->isEnabled());
    EXPECT_FALSE(page.preview_button()->property("nextStep").toBool());

    // "No" at the final question changes nothing.
    dialogs.answer_no();
    page.merge_button()->click();
    EXPECT_EQ(dialogs.last().title, "Final Folder Merge Confirmation");
    EXPECT_TRUE(dialogs.last().text.contains("\n\nFiles: 2\nConflicts resolved: 1\nAI calls: 0\n\n"));
    EXPECT_TRUE(fs::exists(area("sorted") / "Acme Ltd."));

    dialogs.answer_yes();
    page.merge_button()->click();
    EXPECT_EQ(dialogs.last().title, "Folder Merge Complete");
    EXPECT_FALSE(fs::exists(area("sorted") / "Acme Ltd."));
    // With both kept, the source's two-page file gets the name "b (2).pdf" and the destination's
    // one-page b.pdf stays as it was.
    EXPECT_EQ(page_numbers(area("sorted") / "Acme Ltd/2026/01/b (2).pdf"), (std::vector<int>{1, 2}));
    EXPECT_EQ(page_numbers(area("sorted") / "Acme Ltd/2026/01/b.pdf"), (std::vector<int>{1}));
    // Listed again: the source is gone, so its chooser falls back.
    EXPECT_EQ(page.source_path(), "");
    EXPECT_EQ(page.source_chooser()->currentText(), "Choose a folder");
    // The destination still exists after the merge, so its choice survives the new listing.
    EXPECT_EQ(page.destination_path(), sorted("Acme Ltd"));
    EXPECT_EQ(audit().front().action, "Merge Customer Folders");
    EXPECT_EQ(audit().front().result, "success");
}

// A plan holds for one source and one destination. Swapping them would leave file actions on
// screen that belong to the opposite direction, so the plan, its rows and the permission to merge
// are all dropped.
TEST_F(FolderMergingTest, ChangingAChoiceForgetsThePlan) {
    page.refresh();
    page.choose_source(sorted("Zeta Foods"));
    page.choose_destination(sorted("Zeta Food"));
    page.preview_merge();
    ASSERT_TRUE(page.plan().has_value());
    // The source has only z.pdf and the destination only y.pdf, so no path occurs twice.
    EXPECT_TRUE(page.merge_button()->isEnabled());  // no conflicts: ready at once
    page.reverse_direction();
    EXPECT_EQ(page.source_path(), sorted("Zeta Food"));
    EXPECT_EQ(page.destination_path(), sorted("Zeta Foods"));
    EXPECT_FALSE(page.plan().has_value());
    EXPECT_EQ(page.file_table()->rowCount(), 0);
    EXPECT_FALSE(page.merge_button()->isEnabled());
    EXPECT_EQ(page.plan_summary_label()->text(), "Preview the merge to see every file action and conflict.");
}

// Pressing Merge previews once more before asking anything, so a plan that went stale on screen
// cannot be carried out.
TEST_F(FolderMergingTest, FileAddedBetweenThePreviewsStopsTheMerge) {
    page.refresh();
    page.choose_source(sorted("Zeta Foods"));
    page.choose_destination(sorted("Zeta Food"));
    page.preview_merge();
    ASSERT_TRUE(page.merge_button()->isEnabled());
    // The new z.pdf has three pages and the source's has one, so the same path now has different
    // contents.
    place_pdf("sorted", "Zeta Food/z.pdf", 3);  // now z.pdf is a conflict without a decision
    page.merge_button()->click();
    EXPECT_EQ(dialogs.last(), (RecordedDialog{"warn", "Folder Merge", "Resolve every conflict first.", {}}));
    // The final question never came up; the merge stopped before it.
    EXPECT_TRUE(dialogs.of_kind("ask").empty());
    EXPECT_TRUE(fs::exists(area("sorted") / "Zeta Foods" / "z.pdf"));
    EXPECT_EQ(page.file_table()->rowCount(), 1);  // the first plan stays on screen
}

TEST_F(FolderMergingTest, HostRefusalsAreShownUnchanged) {
    page.refresh();
    page.choose_source(sorted("Solo"));
    page.choose_destination(sorted("Zeta Food"));
    // Emptied after the listing, so the page still offers the folder and the refusal comes from
    // the host.
    fs::remove(area("sorted") / "Solo" / "s.pdf");
    page.preview_merge();
    EXPECT_EQ(dialogs.last(),
              (RecordedDialog{"warn", "Folder Merge", "The source customer folder contains no files", {}}));
    // A refused preview leaves no plan behind, so there is nothing to merge.
    EXPECT_FALSE(page.plan().has_value());
}

}  // namespace
}  // namespace ravlo::test
