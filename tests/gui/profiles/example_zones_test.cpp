/*
 * Drives the example and zone step of the profile wizard through its real widgets, with file
 * pickers and message boxes answered by a script. A test queues the paths for the next picker,
 * calls add_pdfs, then works the list, the buttons or the canvas and reads back the page's
 * examples, zones and labels. The answer has to be queued before the call that opens the picker.
 * Adding the first examples also creates the central profile, so two of the tests read the host
 * database to count its versions.
 */
#include "gui/profiles/example_zones_page.h"

#include <fstream>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QSpinBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "engine/profiles/database_profiles.h"
#include "fixtures/pdf_maker.h"
#include "gui/profiles/profile_wizard.h"
#include "gui/profiles/wizard_rules.h"
#include "gui/profiles/zone_canvas.h"
#include "gui/support/gui_host.h"
#include "gui/support/gui_test.h"
#include "gui/support/scripted_interaction.h"

namespace ravlo::gui {
namespace {

using ravlo::test::GuiTestHost;
using ravlo::test::ScriptedInteraction;

// Members are built in the order written and destroyed in reverse. host comes first because files
// and wizard are built from it, and so the wizard is gone before the host whose client it was
// given.
struct ExamplesFixture : ::testing::Test {
    GuiTestHost host;
    ScriptedInteraction dialogs;
    std::filesystem::path files = host.data_folder() / "chosen";
    std::unique_ptr<ProcessingProfileWizard> wizard =
        std::make_unique<ProcessingProfileWizard>(host.client(), new_bundle_set_template(host.archive_root().string()));

    ExamplesFixture() {
        std::filesystem::create_directories(files);
        // The window is shown before any test runs because the drags press at fixed canvas pixels,
        // which need a canvas that has been laid out.
        ravlo::test::show_and_expose(*wizard);
        wizard->step_list()->setCurrentRow(4);
    }
    // The cast is unchecked: step index 4 must hold the zones page. If the wizard's steps change
    // order, this index and the row selected in the constructor must change together.
    ExampleZonesPage* page() { return static_cast<ExampleZonesPage*>(wizard->step(4)); }
    // Makes a real PDF with the given number of pages and returns its path. The folder argument
    // lets two files share a name, as a/invoice.pdf and b/invoice.pdf do below.
    QString pdf(const std::string& name, int pages, const std::string& folder = "") {
        const std::filesystem::path path = files / folder / name;
        std::filesystem::create_directories(path.parent_path());
        ravlo::test::make_numbered_pdf(path, pages);
        return QString::fromStdString(path.string());
    }
    std::vector<ProcessingProfileListItem> profiles() { return list_processing_profiles(host.database()); }
    std::vector<std::string> names() {
        std::vector<std::string> result;
        for (const ExampleDocument& example : page()->examples()) result.push_back(example.name);
        return result;
    }
    // Shows the wizard on step 5 and draws one zone on the shown page by dragging.
    void draw(QPoint from, QPoint to) {
        // Drawing must be armed before each drag. Without this call the same press would act on an
        // existing zone, which is how the move and resize test works.
        page()->draw_new_zone();
        ZoneCanvas* canvas = page()->canvas();
        QTest::mousePress(canvas, Qt::LeftButton, {}, from);
        QTest::mouseMove(canvas, to);
        QTest::mouseRelease(canvas, Qt::LeftButton, {}, to);
    }
};

TEST_F(ExamplesFixture, TwelveFilesAddTenAndCreateTheProfileOnce) {
    QStringList chosen;
    // Twelve files are two over the limit of ten, so scan0 to scan9 are taken in the order chosen
    // and scan10 and scan11 are dropped.
    for (int index = 0; index < 12; ++index) chosen << pdf("scan" + std::to_string(index) + ".pdf", 1);
    dialogs.answer_files(chosen);
    page()->add_pdfs();
    EXPECT_EQ(dialogs.of_kind("inform").at(0).text, "Only the first 10 selected PDF(s) will be added.");
    ASSERT_EQ(page()->examples().size(), 10u);
    EXPECT_EQ(names().back(), "scan9");
    EXPECT_EQ(page()->examples().front().page_count, 1);
    EXPECT_TRUE(page()->examples().front().file_checksum.has_value());
    EXPECT_EQ(wizard->footer()->text(), "Central draft created - adding example PDFs");
    ASSERT_EQ(profiles().size(), 1u);
    EXPECT_EQ(profiles()[0].latest_version_number, 1);

    // With ten examples in place the page refuses the new file outright. The version number still
    // being 1 shows that the refusal saves nothing either.
    dialogs.answer_files({pdf("more.pdf", 1)});
    page()->add_pdfs();
    EXPECT_EQ(dialogs.last().text, "This profile already has 10 examples.");
    EXPECT_EQ(page()->examples().size(), 10u);
    EXPECT_EQ(profiles()[0].latest_version_number, 1);
}

TEST_F(ExamplesFixture, NamesStayUniqueAndUnreadableFilesAreSkipped) {
    const QString broken = QString::fromStdString((files / "broken.pdf").string());
    std::ofstream(broken.toStdString()) << "%PDF-1.4 not really";
    // The broken file sits between two good ones, so the test also proves that a failure does not
    // stop the files after it. The two good files share the stem invoice, and the later one
    // becomes "invoice 2".
    dialogs.answer_files({pdf("invoice.pdf", 2, "a"), broken, pdf("invoice.pdf", 3, "b")});
    page()->add_pdfs();
    EXPECT_EQ(names(), (std::vector<std::string>{"invoice", "invoice 2"}));
    EXPECT_EQ(dialogs.last().title, "Example PDF");
    EXPECT_EQ(dialogs.last().text, "broken.pdf could not be read.");
    EXPECT_EQ(page()->examples()[1].page_count, 3);
    // The example added last is the one left selected, so the page label counts the three pages of
    // b/invoice.pdf.
    EXPECT_EQ(page()->example_list()->currentRow(), 1);
    EXPECT_EQ(page()->page_label()->text(), "Page 1 of 3");
    // A page of text alone shows on white paper, not on the canvas's dark background.
    ASSERT_TRUE(page()->canvas()->has_page());
    EXPECT_EQ(page()->canvas()->grab().toImage().pixelColor(2, 2), QColor(Qt::white));
    // A second add does not save again.
    dialogs.answer_files({pdf("extra.pdf", 1)});
    page()->add_pdfs();
    EXPECT_EQ(profiles()[0].latest_version_number, 1);
}

TEST_F(ExamplesFixture, PagingZoomAndZonesPerPage) {
    dialogs.answer_files({pdf("job.pdf", 2)});
    page()->add_pdfs();
    EXPECT_FALSE(page()->previous_button()->isEnabled());
    EXPECT_TRUE(page()->next_button()->isEnabled());
    page()->turn_page(1);
    EXPECT_EQ(page()->page_label()->text(), "Page 2 of 2");
    EXPECT_FALSE(page()->next_button()->isEnabled());
    draw({10, 10}, {60, 40});
    ASSERT_EQ(page()->zones().size(), 1u);
    // Zones store one-based page numbers, while turn_page takes a step forwards or backwards. One
    // step from page 1 gives 2 here.
    EXPECT_EQ(page()->zones()[0].page_number, 2);
    EXPECT_EQ(page()->zones()[0].field_key, page()->field_box()->currentData().toString().toStdString());
    EXPECT_EQ(page()->zone_list()->count(), 1);
    page()->turn_page(-1);
    // The list follows the shown page, but the zone on page 2 still exists: zones() covers the
    // whole profile and still holds one entry at the end of this test.
    EXPECT_EQ(page()->zone_list()->count(), 0);
    page()->zoom_by(0.8);
    page()->zoom_by(0.8);
    // Zoom factors multiply: 0.8 x 0.8 = 0.64, shown as 64%.
    EXPECT_EQ(page()->zoom_label()->text(), "64%");
    page()->fit();
    EXPECT_EQ(page()->zoom_label()->text(), "Fit");

    // A 5 x 40 drag draws nothing and ends drawing.
    draw({10, 10}, {15, 50});
    EXPECT_EQ(page()->zones().size(), 1u);
    EXPECT_FALSE(page()->canvas()->drawing());
}

TEST_F(ExamplesFixture, DragsMoveZonesAndAClickInPlaceChangesNothing) {
    dialogs.answer_files({pdf("job.pdf", 1)});
    page()->add_pdfs();
    draw({20, 20}, {80, 60});
    ASSERT_EQ(page()->zones().size(), 1u);
    const FieldZone drawn = page()->zones()[0];

    ProcessingProfileDraft before = wizard->draft();
    // The page's state is written into a copy of the draft before the fingerprint is taken.
    // Comparing fingerprints checks the rules as a whole, not just the zone's coordinates.
    page()->gather_step(before);
    const std::string fingerprint = profile_rule_fingerprint(before);
    ZoneCanvas* canvas = page()->canvas();
    QTest::mouseClick(canvas, Qt::LeftButton, {}, QPoint(40, 40));
    ProcessingProfileDraft after = wizard->draft();
    page()->gather_step(after);
    EXPECT_EQ(profile_rule_fingerprint(after), fingerprint);

    // The zone spans (20, 20) to (80, 60), so a press at (40, 40) lands in its body, well away
    // from the resize corner. The drag moves it by (10, 5).
    QTest::mousePress(canvas, Qt::LeftButton, {}, QPoint(40, 40));
    QTest::mouseMove(canvas, QPoint(50, 45));
    QTest::mouseRelease(canvas, Qt::LeftButton, {}, QPoint(50, 45));
    const FieldZone moved = page()->zones()[0];
    EXPECT_GT(moved.left_percent, drawn.left_percent);
    EXPECT_GT(moved.top_percent, drawn.top_percent);
    EXPECT_DOUBLE_EQ(moved.width_percent, drawn.width_percent);

    // A press on the bottom-right corner resizes: the top-left corner stays.
    const QPoint corner(90, 65);
    // The corner was drawn at (80, 60) and moved by (10, 5), so it is now at (90, 65). Changing
    // either earlier drag means changing this point too.
    QTest::mousePress(canvas, Qt::LeftButton, {}, corner);
    QTest::mouseMove(canvas, corner + QPoint(30, 20));
    QTest::mouseRelease(canvas, Qt::LeftButton, {}, corner + QPoint(30, 20));
    const FieldZone resized = page()->zones()[0];
    // The tolerance covers floating-point rounding and no more. A corner that slipped by even one
    // pixel would be far outside it.
    EXPECT_NEAR(resized.left_percent, moved.left_percent, 1e-9);
    EXPECT_NEAR(resized.top_percent, moved.top_percent, 1e-9);
    EXPECT_GT(resized.width_percent, moved.width_percent);
    EXPECT_GT(resized.height_percent, moved.height_percent);
}

TEST_F(ExamplesFixture, ATypedValueSurvivesAClickOnAnotherZone) {
    dialogs.answer_files({pdf("job.pdf", 1)});
    page()->add_pdfs();
    draw({10, 10}, {60, 40});
    // The second zone lies from y 100 to 140, clear of the first at 10 to 40, so the later click
    // at (30, 20) can hit just the first.
    draw({10, 100}, {60, 140});
    ASSERT_EQ(page()->zone_list()->currentRow(), 1);
    QTest::keyClicks(page()->expected_field(), "INV-1001");
    // Selecting the other zone refills the same input box. The typed text must therefore be stored
    // for zone 1 before zone 0 is loaded, or it would be lost.
    QTest::mouseClick(page()->canvas(), Qt::LeftButton, {}, QPoint(30, 20));
    EXPECT_EQ(page()->zone_list()->currentRow(), 0);
    EXPECT_EQ(page()->zones()[1].expected_value, "INV-1001");
    // The value is kept twice, on the zone and in the example under the zone's field key, and the
    // two must agree.
    EXPECT_EQ(page()->examples()[0].expected_values.at(page()->zones()[1].field_key), "INV-1001");
    // Selecting back and forth without typing overwrites nothing.
    page()->zone_list()->setCurrentRow(1);
    EXPECT_EQ(page()->expected_field()->text(), "INV-1001");
    page()->zone_list()->setCurrentRow(0);
    ProcessingProfileDraft gathered = wizard->draft();
    page()->gather_step(gathered);
    EXPECT_EQ(gathered.examples[0].expected_values.at(page()->zones()[1].field_key), "INV-1001");
}

TEST_F(ExamplesFixture, RemovingAnExampleRemovesItsZonesOnEveryPage) {
    dialogs.answer_files({pdf("a.pdf", 2), pdf("b.pdf", 1)});
    page()->add_pdfs();
    // Adding leaves the last file selected, so a.pdf has to be selected again before zones can be
    // drawn on it.
    page()->example_list()->setCurrentRow(0);
    draw({10, 10}, {60, 40});
    page()->turn_page(1);
    draw({10, 10}, {60, 40});
    page()->example_list()->setCurrentRow(1);
    draw({10, 10}, {60, 40});
    // Two zones belong to a, on pages 1 and 2, and one to b. Removing a must also take the zone on
    // the page that is not showing.
    ASSERT_EQ(page()->zones().size(), 3u);
    page()->example_list()->setCurrentRow(0);
    page()->remove_example();
    EXPECT_EQ(names(), (std::vector<std::string>{"b"}));
    ASSERT_EQ(page()->zones().size(), 1u);
    EXPECT_EQ(page()->zones()[0].example_name, "b");
}

TEST_F(ExamplesFixture, AFailedDownloadShowsThePlaceholder) {
    ProcessingProfileDraft draft = new_bundle_set_template(host.archive_root().string());
    // The example is loaded directly because add_pdfs would skip a file it cannot read. Its path
    // does not exist, so showing it has to fail.
    draft.examples.push_back({"gone", "/nowhere/gone.pdf", 1, "Standard", {}, std::nullopt});
    page()->load(draft.examples, {}, draft.fields);
    EXPECT_EQ(dialogs.last().title, "Example PDF");
    EXPECT_FALSE(dialogs.last().text.isEmpty());
    EXPECT_EQ(page()->page_label()->text(), "No PDF selected");
    EXPECT_FALSE(page()->canvas()->has_page());
    EXPECT_EQ(page()->canvas()->text(), "Select an example PDF");
    // With no page showing, drawing is refused with a message instead of being armed on an empty
    // canvas.
    page()->draw_new_zone();
    EXPECT_EQ(dialogs.last().text, "Add and select an example PDF first.");
}

}  // namespace
}  // namespace ravlo::gui
