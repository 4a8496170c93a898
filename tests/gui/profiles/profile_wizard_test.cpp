/*
 * Tests the profile wizard as a whole, several of its pages on their own, and the list page that
 * opens it. The wizard tests edit widgets, then switch steps, save or close, and compare the
 * draft, the footer, the recorded dialogs and the host database. Leaving a step or saving runs
 * that step's checks, so an edit shows its effect at that point and not when it is typed. Answers
 * to questions must be queued before the click that asks them. The page tests load a draft
 * directly and need no host.
 */
#include "gui/profiles/profile_wizard.h"

#include <algorithm>
#include <fstream>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QSpinBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QTimer>

#include <gtest/gtest.h>

#include "engine/profiles/database_profiles.h"
#include "gui/profiles/document_structure_page.h"
#include "gui/profiles/folder_locations_page.h"
#include "gui/profiles/profile_type_page.h"
#include "gui/profiles/profiles_page.h"
#include "gui/profiles/required_fields_page.h"
#include "support/errors.h"
#include "gui/profiles/wizard_rules.h"
#include "gui/support/gui_host.h"
#include "gui/support/gui_test.h"
#include "gui/support/scripted_interaction.h"

namespace ravlo::gui {
namespace {

using ravlo::test::GuiTestHost;
using ravlo::test::ScriptedInteraction;
using ravlo::test::wait_for_background;

// The wizard is not a member because the tests open it on different drafts, some with a profile
// id. Each test builds its own after the host and the scripted dialogs are in place.
struct ProfileWizardFixture : ::testing::Test {
    GuiTestHost host;
    ScriptedInteraction dialogs;

    // The step casts in this fixture are unchecked and rely on the step order: index 0 is the type
    // page and index 1 the folder page.
    ProfileTypePage* type_page(ProcessingProfileWizard& wizard) {
        return static_cast<ProfileTypePage*>(wizard.step(0));
    }
    FolderLocationsPage* folder_page(ProcessingProfileWizard& wizard) {
        return static_cast<FolderLocationsPage*>(wizard.step(1));
    }
    // In the folder table, column 1 is the path input, column 2 the access label and column 3 the
    // browse button. These are widgets set into cells, so they are read with cellWidget and not
    // with item.
    QLineEdit* folder_path(ProcessingProfileWizard& wizard, int row) {
        return static_cast<QLineEdit*>(folder_page(wizard)->table()->cellWidget(row, 1));
    }
    QString access(ProcessingProfileWizard& wizard, int row) {
        return static_cast<QLabel*>(folder_page(wizard)->table()->cellWidget(row, 2))->text();
    }
    // Reads the database directly, so a test can check what was stored without trusting the
    // wizard's own state.
    std::vector<ProcessingProfileListItem> profiles() { return list_processing_profiles(host.database()); }
};

TEST_F(ProfileWizardFixture, TheFirstSaveCreatesVersionOneAndEachLaterSaveOneMore) {
    ProcessingProfileWizard wizard(host.client(), new_bundle_set_template(host.archive_root().string()));
    int saved = 0;
    QObject::connect(&wizard, &ProcessingProfileWizard::saved, [&] { ++saved; });
    EXPECT_EQ(wizard.windowTitle(), "Ravlo - Processing Profile Wizard");
    EXPECT_EQ(wizard.step_list()->width(), 210);
    EXPECT_EQ(wizard.step_list()->item(4)->text(), "5.  Examples and zones");
    EXPECT_EQ(wizard.footer()->text(), "Draft - no document files will be changed");

    ASSERT_TRUE(wizard.save_draft());
    // This must be an ASSERT, because the ids are dereferenced just below and an empty optional
    // would be undefined behaviour.
    ASSERT_TRUE(wizard.profile_id().has_value());
    EXPECT_EQ(wizard.footer()->text(), QString::fromUtf8("Saved centrally — version 1 — no document files changed"));
    const std::int64_t profile_id = *wizard.profile_id();
    const std::int64_t first_version = *wizard.version_id();

    // The outer spaces must be trimmed on the way to the database, where the name is later read as
    // "Smith Archive".
    type_page(wizard)->set_name("  Smith Archive ");
    ASSERT_TRUE(wizard.save_draft());
    // A second save keeps the profile and adds a version, so the profile id stays while the
    // version id changes.
    EXPECT_EQ(wizard.profile_id(), profile_id);
    EXPECT_NE(wizard.version_id(), first_version);
    EXPECT_EQ(wizard.footer()->text(), QString::fromUtf8("Saved centrally — version 2 — no document files changed"));
    EXPECT_EQ(saved, 2);
    EXPECT_TRUE(dialogs.dialogs().empty());

    const auto list = profiles();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "Smith Archive");
    EXPECT_EQ(list[0].latest_version_number, 2);
}

TEST_F(ProfileWizardFixture, AFailedSaveWarnsAndKeepsTheIds) {
    ProcessingProfileWizard wizard(host.client(), new_bundle_set_template(host.archive_root().string()));
    ASSERT_TRUE(wizard.save_draft());
    // Both ids are kept as a pair so that one comparison after the failed save covers them. If
    // they were lost, a later save could no longer add to this profile.
    const auto ids = std::make_pair(wizard.profile_id(), wizard.version_id());

    folder_path(wizard, 0)->setText("");  // an empty incoming folder fails validation
    EXPECT_FALSE(wizard.save_draft());
    EXPECT_EQ(dialogs.last().kind, "warn");
    EXPECT_EQ(dialogs.last().title, "Processing Profile");
    EXPECT_EQ(dialogs.last().text, "Every folder requires a purpose and path.");
    EXPECT_EQ(std::make_pair(wizard.profile_id(), wizard.version_id()), ids);
    // The stored profile is still at version 1, so the rejected draft left nothing behind in the
    // database.
    EXPECT_EQ(profiles()[0].latest_version_number, 1);
}

TEST_F(ProfileWizardFixture, StepsChangeInAnyOrderAndTheFooterFollows) {
    ProcessingProfileWizard wizard(host.client(), new_bundle_set_template(host.archive_root().string()));
    EXPECT_FALSE(wizard.back_button()->isEnabled());
    // Rows count from zero and the footer from one, so row 4 reads "Step 5 of 8". The jump from
    // the first step also shows that steps need not be visited in order.
    wizard.step_list()->setCurrentRow(4);
    EXPECT_EQ(wizard.current_step(), 4);
    EXPECT_EQ(wizard.footer()->text(), QString::fromUtf8("Step 5 of 8 — Draft only"));
    wizard.back_button()->click();
    EXPECT_EQ(wizard.current_step(), 3);
    wizard.step_list()->setCurrentRow(7);
    EXPECT_EQ(wizard.current_step(), 7);
    EXPECT_TRUE(wizard.next_button()->isHidden());
    // Hiding a button does not stop click() from working, so this checks that the wizard stays on
    // its last step.
    wizard.next_button()->click();
    EXPECT_EQ(wizard.current_step(), 7);
    wizard.step_list()->setCurrentRow(0);
    // The same check at the other end: on the first step Back is disabled, and click() on a
    // disabled button does nothing.
    wizard.back_button()->click();
    EXPECT_EQ(wizard.current_step(), 0);
    EXPECT_FALSE(wizard.next_button()->isHidden());
    EXPECT_TRUE(dialogs.dialogs().empty());
}

TEST_F(ProfileWizardFixture, ASwitchOfAnUntouchedTemplateReplacesItWithoutAsking) {
    const std::string root = host.archive_root().string();
    ProcessingProfileWizard wizard(host.client(), new_bundle_set_template(root));
    // Picking a type changes no other step yet. The template is swapped when the step is left,
    // here by the Next button.
    type_page(wizard)->select_type("standard_invoice");
    wizard.next_button()->click();
    EXPECT_EQ(wizard.current_step(), 1);
    EXPECT_TRUE(dialogs.dialogs().empty());
    // The name was still the old template's own, so it follows the new type. A name typed by the
    // person is kept, as the next test shows.
    EXPECT_EQ(type_page(wizard)->typed_name(), "Standard Invoice Archive");
    const ProcessingProfileDraft draft = wizard.collect_all();
    EXPECT_EQ(draft.profile_type, "standard_invoice");
    EXPECT_EQ(draft.fields, standard_invoice_profile_template(root).fields);

    // Only the root changes: the steps are filled for the new root.
    wizard.step_list()->setCurrentRow(0);
    type_page(wizard)->set_root("/srv/other");
    wizard.next_button()->click();
    EXPECT_EQ(folder_path(wizard, 0)->text(), "/srv/other/scanned");
}

TEST_F(ProfileWizardFixture, ASwitchThatWouldDiscardEditsAsksFirst) {
    const std::string root = host.archive_root().string();
    ProcessingProfileWizard wizard(host.client(), new_bundle_set_template(root));
    wizard.step_list()->setCurrentRow(1);
    // This edit on the folder step is the work that a change of type would throw away, and so the
    // reason for the question.
    folder_path(wizard, 1)->setText("/mnt/finished");
    wizard.step_list()->setCurrentRow(0);
    type_page(wizard)->select_type("custom");
    type_page(wizard)->set_name("Smith Files");

    dialogs.answer_no();
    wizard.next_button()->click();
    EXPECT_EQ(dialogs.last().kind, "ask");
    EXPECT_EQ(wizard.current_step(), 0);
    EXPECT_EQ(wizard.step_list()->currentRow(), 0);
    // Answering no undoes the choice as well: the type goes back to the one the steps were filled
    // for, the wizard stays on step 1 and the edited folder stands.
    EXPECT_EQ(type_page(wizard)->selected_type(), "corvane");
    EXPECT_EQ(folder_path(wizard, 1)->text(), "/mnt/finished");

    // Save Draft on step 1 runs the same switch: nothing is saved while the person keeps their work.
    type_page(wizard)->select_type("custom");
    dialogs.answer_no();
    // The save returns false, yet no warning follows, because declining the switch is a choice and
    // not an error.
    EXPECT_FALSE(wizard.save_draft());
    EXPECT_TRUE(profiles().empty());
    EXPECT_EQ(dialogs.of_kind("warn").size(), 0u);

    type_page(wizard)->select_type("custom");
    dialogs.answer_yes();
    wizard.next_button()->click();
    EXPECT_EQ(wizard.current_step(), 1);
    // After a yes the folder comes from the blank template and the edit is gone, but the typed
    // name survives.
    EXPECT_EQ(folder_path(wizard, 1)->text(), QString::fromStdString(blank_custom_profile_template(root).folders[1].path));
    EXPECT_EQ(type_page(wizard)->typed_name(), "Smith Files");
}

TEST_F(ProfileWizardFixture, AnOpenedProfileKeepsItsFoldersWhenARootIsTypedIntoTheEmptyField) {
    ProcessingProfileDraft opened = new_bundle_set_template(host.archive_root().string());
    opened.folders[0].path = "/data/inbox";
    // The id marks the draft as an already stored profile. No such row exists in the database,
    // which is fine because this test does not save.
    ProcessingProfileWizard wizard(host.client(), opened, std::int64_t{7});
    EXPECT_EQ(type_page(wizard)->typed_root(), "");
    type_page(wizard)->set_root("/srv/archive");
    dialogs.answer_no();
    wizard.next_button()->click();
    EXPECT_EQ(dialogs.last().kind, "ask");
    EXPECT_EQ(folder_path(wizard, 0)->text(), "/data/inbox");
    // Declining also empties the root field again, so it does not show a root that the kept
    // folders were not built from.
    EXPECT_EQ(type_page(wizard)->typed_root(), "");
}

TEST_F(ProfileWizardFixture, CloseAsksOnlyWhenSomethingIsNotSaved) {
    {
        ProcessingProfileWizard wizard(host.client(), new_bundle_set_template(host.archive_root().string()));
        // Going through steps gathers them, and gathering without an edit must not count as a
        // change, or this close would ask.
        wizard.step_list()->setCurrentRow(3);
        wizard.step_list()->setCurrentRow(1);
        wizard.close_button()->click();
        EXPECT_EQ(wizard.result(), QDialog::Rejected);
        EXPECT_TRUE(dialogs.dialogs().empty());
    }
    ProcessingProfileWizard wizard(host.client(), new_bundle_set_template(host.archive_root().string()));
    // The second wizard is shown because isVisible is how the test tells whether the close went
    // through.
    wizard.show();
    folder_path(wizard, 2)->setText("/mnt/review");
    dialogs.answer_no();
    wizard.close_button()->click();
    EXPECT_TRUE(wizard.isVisible());
    EXPECT_EQ(dialogs.last().kind, "ask");

    ASSERT_TRUE(wizard.save_draft());
    // A successful save makes the draft clean again, so this close asks nothing and the count of
    // questions stays at one.
    wizard.close_button()->click();
    EXPECT_FALSE(wizard.isVisible());
    EXPECT_EQ(dialogs.of_kind("ask").size(), 1u);
}

TEST_F(ProfileWizardFixture, TheFolderTestMarksEachRowAndShowsTheHostsErrors) {
    const std::filesystem::path root = host.archive_root();
    ProcessingProfileWizard wizard(host.client(), new_bundle_set_template(root.string()));
    FolderLocationsPage* page = folder_page(wizard);
    // The lines below use rows 0 to 5 without checking them, so the count is asserted first.
    ASSERT_EQ(page->table()->rowCount(), 6);
    EXPECT_EQ(page->table()->item(0, 0)->text(), "Incoming documents");
    std::ofstream(root / "a_file") << "x";
    folder_path(wizard, 0)->setText(QString::fromStdString(root.string()));
    folder_path(wizard, 1)->setText(QString::fromStdString((root / "scanned").string()));
    folder_path(wizard, 2)->setText(QString::fromStdString((root / "missing").string()));
    folder_path(wizard, 3)->setText(QString::fromStdString((root / "a_file").string()));
    // A name of 300 characters is longer than common file systems allow, so looking it up gives an
    // error, which is not the same as a folder that does not exist yet.
    folder_path(wizard, 4)->setText(QString::fromStdString((root / std::string(300, 'n')).string()));
    // The parent is missing too, and the folder still counts as proposed and not as an error.
    folder_path(wizard, 5)->setText(QString::fromStdString((root / "missing" / "deeper").string()));
    page->test_all();
    EXPECT_EQ(access(wizard, 0), "Ready");
    EXPECT_EQ(access(wizard, 1), "Ready");
    EXPECT_EQ(access(wizard, 2), "Proposed");
    EXPECT_EQ(access(wizard, 3), "Unavailable");
    EXPECT_EQ(access(wizard, 4), "Unavailable");
    EXPECT_EQ(access(wizard, 5), "Proposed");
    const QString message = page->message()->text();
    // Just the two rows marked Ready are counted. Proposed folders do not exist yet, and the two
    // unavailable ones are left out of the number.
    EXPECT_TRUE(message.startsWith("2 existing folders are reachable. No write test was performed.")) << message.toStdString();
    // The hosts' errors follow the count, led by the folder's purpose so the person can tell which
    // row to correct.
    EXPECT_TRUE(message.contains("Recovery copies: ")) << message.toStdString();
}

TEST_F(ProfileWizardFixture, BrowseFillsTheArchiveRootAndEachFolderRow) {
    const QString root = QString::fromStdString(host.archive_root().string());
    ProcessingProfileWizard wizard(host.client(), new_bundle_set_template(root.toStdString()));
    QPushButton* root_browse = nullptr;
    // The button is found by its text, so the search is limited to the type page; the folder page
    // has Browse buttons of its own.
    for (QPushButton* button : type_page(wizard)->findChildren<QPushButton*>()) {
        if (button->text() == "Browse") root_browse = button;
    }
    ASSERT_NE(root_browse, nullptr);
    dialogs.answer_cancel();
    root_browse->click();
    // The recorded third value is the folder the chooser starts in, here the current root. The
    // cancelled choice then leaves that root as it was.
    EXPECT_EQ(dialogs.last(), (ravlo::test::RecordedDialog{"choose_folder", "Choose archive root", root, {}}));
    EXPECT_EQ(type_page(wizard)->typed_root(), root);
    dialogs.answer_file("/srv/chosen root");
    root_browse->click();
    EXPECT_EQ(type_page(wizard)->typed_root(), "/srv/chosen root");

    // Each row's button starts at that row's path and replaces only that row's path.
    const QString review = folder_path(wizard, 2)->text();
    auto* row_browse = static_cast<QPushButton*>(folder_page(wizard)->table()->cellWidget(2, 3));
    ASSERT_NE(row_browse, nullptr);
    EXPECT_EQ(row_browse->text(), "Browse");
    // A row does not grow by itself for a widget placed in a cell, so the height is checked
    // against what the button needs.
    EXPECT_GE(folder_page(wizard)->table()->rowHeight(2), row_browse->sizeHint().height());
    dialogs.answer_file("/mnt/review");
    row_browse->click();
    EXPECT_EQ(dialogs.last(), (ravlo::test::RecordedDialog{"choose_folder", "Choose folder", review, {}}));
    EXPECT_EQ(folder_path(wizard, 2)->text(), "/mnt/review");
    EXPECT_EQ(folder_path(wizard, 1)->text(), QString::fromStdString(new_bundle_set_template(root.toStdString()).folders[1].path));
    dialogs.answer_cancel();
    row_browse->click();
    // The chooser now starts at the path set a moment ago, so the button reads the row when
    // clicked and not when the table was built. Cancelling keeps that path.
    EXPECT_EQ(dialogs.last().text, "/mnt/review");
    EXPECT_EQ(folder_path(wizard, 2)->text(), "/mnt/review");
    ProcessingProfileDraft gathered = wizard.draft();
    // The input box alone does not prove much; gathering shows that the chosen path also reaches
    // the draft.
    folder_page(wizard)->gather_step(gathered);
    EXPECT_EQ(gathered.folders[2].path, "/mnt/review");
}

TEST_F(ProfileWizardFixture, ATypeWithoutItsOwnChoiceOpensAsBlankCustom) {
    ProfileTypePage page;
    ProcessingProfileDraft draft = new_bundle_set_template("/srv/archive");
    // An imported profile has a radio button that can be shown as selected but not picked by hand.
    draft.profile_type = "imported";
    page.load_step(draft);
    EXPECT_EQ(page.selected_type(), "imported");
    EXPECT_FALSE(page.radio("imported")->isEnabled());
    // This type has no radio button at all, so the page falls back to custom while still showing
    // the root.
    draft.profile_type = "legacy_scanner";
    page.load_step(draft);
    EXPECT_EQ(page.selected_type(), "custom");
    EXPECT_EQ(page.typed_root(), "/srv/archive");
}

TEST_F(ProfileWizardFixture, LoadingAndGatheringWithoutEditsChangesNoRule) {
    ProcessingProfileDraft opened = standard_invoice_profile_template(host.archive_root().string());
    // The order numbers now disagree with the positions in the list. A step that renumbered
    // folders from their rows would undo this and change the rules.
    std::swap(opened.folders[0].sort_order, opened.folders[1].sort_order);
    opened.schedule.mode = "shadow";  // the only mode the schedule step gives back
    ProcessingProfileWizard wizard(host.client(), opened, std::int64_t{3});
    // Row 0 is the starting step, so it comes last: the final move also leaves, and so gathers,
    // step 7.
    for (int row : {1, 2, 3, 4, 5, 6, 7, 0}) wizard.step_list()->setCurrentRow(row);
    EXPECT_FALSE(wizard.has_unsaved_changes());
    EXPECT_EQ(profile_rule_fingerprint(wizard.collect_all()), profile_rule_fingerprint(opened));
}

// An empty subclass reuses the wizard helpers and gives the list page tests a suite name of their
// own.
struct PageFixture : ProfileWizardFixture {};

TEST_F(PageFixture, TheListShowsEveryProfileAndOpensItsLatestVersion) {
    ProcessingProfilesPage page(host.context());
    page.refresh();
    // The list is loaded in the background, so the table and message may be read just after this
    // wait.
    ASSERT_TRUE(wait_for_background());
    EXPECT_EQ(page.table()->rowCount(), 0);
    EXPECT_EQ(page.message()->text(), "0 central profile(s). Live processing remains disabled.");

    std::optional<std::int64_t> saved_version;
    {
        ProcessingProfileWizard wizard(host.client(), standard_invoice_profile_template(host.archive_root().string()));
        ASSERT_TRUE(wizard.save_draft());
        // Nothing was edited between the saves, and the second still makes a new version. The
        // table must then show one profile at version 2.
        ASSERT_TRUE(wizard.save_draft());
        saved_version = wizard.version_id();
    }
    page.refresh();
    ASSERT_TRUE(wait_for_background());
    ASSERT_EQ(page.table()->rowCount(), 1);
    EXPECT_EQ(page.table()->item(0, 0)->text(), "Standard Invoice Archive");
    EXPECT_EQ(page.table()->item(0, 1)->text(), "Standard Invoice");
    EXPECT_EQ(page.table()->item(0, 2)->text(), "Draft");
    EXPECT_EQ(page.table()->item(0, 3)->text(), "2");
    EXPECT_EQ(page.message()->text(), "1 central profile(s). Live processing remains disabled.");
    auto* open_button = static_cast<QPushButton*>(page.table()->cellWidget(0, 5));
    EXPECT_GE(page.table()->rowHeight(0), open_button->sizeHint().height());

    std::optional<std::int64_t> opened_version;
    QString opened_name;
    QObject::connect(&page, &ProcessingProfilesPage::wizard_opened, [&](ProcessingProfileWizard* wizard) {
        opened_version = wizard->version_id();
        opened_name = static_cast<ProfileTypePage*>(wizard->step(0))->typed_name();
        // The click is queued for the wizard's event loop and not made inside the signal, while
        // the wizard is still being opened. The values are copied out first, since the wizard
        // should not be used once closed.
        QTimer::singleShot(0, wizard, [wizard] { wizard->close_button()->click(); });
    });
    static_cast<QPushButton*>(page.table()->cellWidget(0, 5))->click();
    ASSERT_TRUE(wait_for_background());
    // The opened version must be the one from the second save, not the first.
    EXPECT_EQ(opened_version, saved_version);
    EXPECT_EQ(opened_name, "Standard Invoice Archive");

    // New Profile starts on the Bundle and Set template of the host's archive root.
    QString new_root;
    // The earlier handler must go first. Otherwise both would run for the new wizard and each
    // would queue a click on its close button.
    QObject::disconnect(&page, &ProcessingProfilesPage::wizard_opened, nullptr, nullptr);
    QObject::connect(&page, &ProcessingProfilesPage::wizard_opened, [&](ProcessingProfileWizard* wizard) {
        new_root = static_cast<ProfileTypePage*>(wizard->step(0))->typed_root();
        QTimer::singleShot(0, wizard, [wizard] { wizard->close_button()->click(); });
    });
    page.new_profile();
    ASSERT_TRUE(wait_for_background());
    EXPECT_EQ(new_root, QString::fromStdString(host.archive_root().string()));
}

}  // namespace
}  // namespace ravlo::gui

namespace ravlo::gui {
namespace {

// Returns the first button with this text. ADD_FAILURE is used because the ASSERT macros work just
// in functions that return void; it records the missing name before null is returned.
QPushButton* button_named(QWidget& page, const QString& text) {
    for (QPushButton* button : page.findChildren<QPushButton*>()) {
        if (button->text() == text) return button;
    }
    ADD_FAILURE() << "no button " << text.toStdString();
    return nullptr;
}

struct StructureFixture : ::testing::Test {
    ScriptedInteraction dialogs;
    DocumentStructurePage page;
    std::optional<DocumentTypeRule> next_answer;
    StructureFixture() {
        page.load_step(corvane_profile_template("/srv/archive"));
        // The scripted editor takes the place of the real dialog and returns next_answer. It
        // stamps the order number passed in by the page, so the 0 written in the tests' rules is
        // replaced.
        page.set_type_editor([this](QWidget*, const DocumentTypeRule*, std::int64_t order) {
            std::optional<DocumentTypeRule> answer = next_answer;
            if (answer) answer->sort_order = order;
            return answer;
        });
    }
    std::vector<std::string> keys() {
        std::vector<std::string> result;
        for (const DocumentTypeRule& type : page.document_types()) result.push_back(type.key);
        return result;
    }
    // Positions in document_types() are used as table rows, so the table has to stay in that
    // order. An unknown key gives the row past the end.
    int row_of(const std::string& key) {
        const auto list = keys();
        return static_cast<int>(std::find(list.begin(), list.end(), key) - list.begin());
    }
};

TEST_F(StructureFixture, DuplicatesTakeTheFirstFreeKeyAndACopyLabel) {
    page.table()->selectRow(row_of("invoice"));
    page.duplicate_type();
    // The row is looked up again for each selection because an inserted copy shifts the rows below
    // it.
    page.table()->selectRow(row_of("invoice"));
    page.duplicate_type();
    const auto types = page.document_types();
    EXPECT_EQ(types[static_cast<std::size_t>(row_of("invoice_2"))].label, "Invoice Copy");
    // invoice_2 is taken by the first copy, so the second becomes invoice_3. Labels may repeat;
    // keys may not.
    EXPECT_EQ(types[static_cast<std::size_t>(row_of("invoice_3"))].label, "Invoice Copy");
    page.table()->selectRow(row_of("invoice_2"));
    page.duplicate_type();
    // A copy of a copy builds on the whole key, giving invoice_2_2 and not invoice_4, and its
    // label gains a second "Copy".
    EXPECT_EQ(page.document_types()[static_cast<std::size_t>(row_of("invoice_2_2"))].label, "Invoice Copy Copy");
    EXPECT_EQ(row_of("invoice_2_2"), row_of("invoice_2") + 1);
    const auto renumbered = page.document_types();
    // After an insertion the order numbers run from 1 without gaps, in list order.
    for (std::size_t index = 0; index < renumbered.size(); ++index) EXPECT_EQ(renumbered[index].sort_order, static_cast<std::int64_t>(index + 1));
}

TEST_F(StructureFixture, TheButtonsRunTheListOperations) {
    const std::vector<std::string> before = keys();
    page.table()->selectRow(0);
    // For types A, B, C the list becomes B, A, C, and then B, A, A_2, C after Duplicate. The
    // selection follows the moved type and then the copy, so Remove takes A_2 and a final Move Up
    // restores A, B, C.
    button_named(page, "Move Down")->click();
    EXPECT_EQ(keys()[1], before[0]);
    EXPECT_EQ(page.table()->currentRow(), 1);
    button_named(page, "Duplicate")->click();
    EXPECT_EQ(keys()[2], before[0] + "_2");
    button_named(page, "Remove")->click();
    EXPECT_EQ(keys()[2], before[2]);
    page.table()->selectRow(1);
    button_named(page, "Move Up")->click();
    EXPECT_EQ(keys(), before);
}

TEST_F(StructureFixture, RemovingTheStartTypeFallsBackToTheFirstAndTheLastTypeStays) {
    ASSERT_EQ(page.bundle_set_rules().start_document_type, "invoice");
    page.table()->selectRow(row_of("invoice"));
    page.remove_type();
    // The bundle rules name their start type by key, so removing that type must choose another, or
    // the rule would point at nothing.
    EXPECT_EQ(page.bundle_set_rules().start_document_type, keys().front());
    while (keys().size() > 1) {
        page.table()->selectRow(0);
        page.remove_type();
    }
    page.table()->selectRow(0);
    // Removing the last type is refused without a message, which is why no dialog has been
    // recorded.
    page.remove_type();
    EXPECT_EQ(keys().size(), 1u);
    EXPECT_TRUE(dialogs.dialogs().empty());
}

TEST_F(StructureFixture, AddAndEditRefuseAKeyInUse) {
    const std::size_t before = keys().size();
    // The label is new but the key is not, and just the key has to be unique.
    next_answer = DocumentTypeRule{"invoice", "Invoice again", false, true, "starts_set", 0, {}};
    page.add_type();
    EXPECT_EQ(dialogs.last().text, "That internal key already exists.");
    EXPECT_EQ(keys().size(), before);
    next_answer = DocumentTypeRule{"statement", "Statement", true, false, "inside_set", 0, {}};
    page.add_type();
    EXPECT_EQ(keys().back(), "statement");
    // The new type goes to the end, so its order number is the old count plus one.
    EXPECT_EQ(page.document_types().back().sort_order, static_cast<std::int64_t>(before + 1));
    EXPECT_EQ(page.table()->item(static_cast<int>(before), 3)->text(), "Inside Set");

    page.table()->selectRow(0);
    // The key belongs to the type added above, so editing the first row to it would make a
    // duplicate. This gives the second warning; the first came from the refused add.
    next_answer = DocumentTypeRule{"statement", "X", false, false, "ends_set", 0, {}};
    page.edit_type();
    EXPECT_EQ(dialogs.of_kind("warn").size(), 2u);
    EXPECT_NE(keys().front(), "statement");
}

TEST(DocumentTypeDialogTest, NormalisesTheKeyAndRefusesBlanks) {
    ScriptedInteraction dialogs;
    // A null rule opens the dialog for a new type, which may repeat and is not required by
    // default.
    DocumentTypeDialog dialog(nullptr);
    EXPECT_TRUE(dialog.repeat_box()->isChecked());
    EXPECT_FALSE(dialog.required_box()->isChecked());
    dialog.name_field()->setText("  Job Card ");
    // The name is valid here, so the refusal is due to the key, which is blank once trimmed. The
    // dialog must not be accepted.
    dialog.key_field()->setText("   ");
    dialog.save();
    EXPECT_EQ(dialogs.last().title, "Document Type");
    EXPECT_EQ(dialogs.last().text, "Enter a name and internal key.");
    EXPECT_NE(dialog.result(), QDialog::Accepted);
    dialog.key_field()->setText(" Job Card-2 ");
    dialog.save();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    const DocumentTypeRule rule = dialog.rule(4);
    // The key is trimmed and lower-cased and its inner space becomes an underscore, while the
    // hyphen stays. The label is trimmed but keeps its capitals.
    EXPECT_EQ(rule.key, "job_card-2");
    EXPECT_EQ(rule.label, "Job Card");
    EXPECT_EQ(rule.set_role, "starts_set");
    EXPECT_EQ(rule.sort_order, 4);
    EXPECT_TRUE(rule.settings.empty());

    // The role matches no choice in the box, which must then show a valid role and not an empty
    // one.
    const DocumentTypeRule odd{"x", "X", true, false, "unknown_role", 1, {{"a", 1}}};
    DocumentTypeDialog edit(&odd);
    EXPECT_EQ(edit.role_box()->currentText(), "Starts set");
    EXPECT_TRUE(edit.required_box()->isChecked());
}

}  // namespace
}  // namespace ravlo::gui

namespace ravlo::gui {
namespace {

// draft stays unedited and is the reference that the page's values are compared with.
struct FieldsFixture : ::testing::Test {
    ScriptedInteraction dialogs;
    ProcessingProfileDraft draft = corvane_profile_template("/srv/archive");
    RequiredFieldsPage page;
    FieldsFixture() { page.load_step(draft); }
    // Changing the row makes the page store the inputs of the field being left. The tests use this
    // to commit what they typed.
    void select(int row) { page.table()->setCurrentCell(row, 0); }
    // Searches the loaded draft and not the page, so the row is right just while the fields have
    // not been moved, added or removed.
    int row_of(const std::string& key) {
        for (std::size_t index = 0; index < draft.fields.size(); ++index) {
            if (draft.fields[index].key == key) return static_cast<int>(index);
        }
        return -1;
    }
};

TEST_F(FieldsFixture, VisitingFieldsWithoutEditsChangesNoRule) {
    ASSERT_GE(draft.fields.size(), 3u);
    EXPECT_EQ(page.confidence_box()->value(), 85);
    // Each visit fills the inputs from a field and stores them on leaving. The fields must come
    // back equal, so values the inputs show in another form, such as 85 for 0.85, must survive the
    // trip.
    for (int row = 0; row < static_cast<int>(draft.fields.size()); ++row) select(row);
    select(0);
    ProcessingProfileDraft gathered = draft;
    page.gather_step(gathered);
    EXPECT_EQ(gathered.fields, draft.fields);
}

TEST_F(FieldsFixture, AnEditWritesTheFlagsAndKeepsOtherValidations) {
    const int row = row_of("invoice_date");
    ASSERT_GE(row, 0);
    // The check makes sure the field has such a validation to begin with; otherwise the later
    // comparison would prove nothing.
    ASSERT_TRUE(draft.fields[static_cast<std::size_t>(row)].validations.count("valid_date"));
    select(row);
    page.example_field()->setText(" 14/08/2026 ");
    // The second source is set to the same document type as the first, which would make the field
    // look in the same place twice.
    page.second_source()->setCurrentIndex(page.second_source()->findData(page.first_source()->currentData()));
    select(0);
    const FieldRule field = page.values()[static_cast<std::size_t>(row)];
    EXPECT_EQ(field.example_value, "14/08/2026");
    EXPECT_EQ(field.validations.at("valid_date"), draft.fields[static_cast<std::size_t>(row)].validations.at("valid_date"));
    // at() throws for a missing key, so the flag has to be stored as false and not merely left
    // out.
    EXPECT_EQ(field.validations.at("keep_leading_zeros"), false);
    EXPECT_EQ(field.minimum_confidence, 0.85);
    ASSERT_EQ(field.sources.size(), 1u);  // a second source equal to the first is not stored
}

TEST_F(FieldsFixture, AddKeepsTheTypedNameAndNeverRepeatsAKey) {
    select(0);
    page.name_field()->setText("Client Name");
    // Adding moves the selection to the new field, so the name typed for field 0 must be stored
    // before the inputs are refilled.
    page.add_field();
    page.add_field();
    auto fields = page.values();
    EXPECT_EQ(fields[0].label, "Client Name");
    EXPECT_EQ(fields[fields.size() - 2].key, "field_1");
    EXPECT_EQ(fields.back().key, "field_2");
    EXPECT_EQ(fields.back().label, "New Field 2");
    EXPECT_EQ(fields.back().sources, (std::vector<FieldSource>{{"invoice", 1}}));
    select(static_cast<int>(fields.size()) - 2);
    page.remove_field();
    page.add_field();
    fields = page.values();
    // Removing field_1 frees its key, and the next field takes it although field_2 still exists.
    // The number is the lowest free one, not a count of the fields.
    EXPECT_EQ(fields.back().key, "field_1");
}

TEST_F(FieldsFixture, TheButtonsRunTheListOperations) {
    select(0);
    // Fields A, B, C become B, A, C, then B, A, A_2, C. Remove takes the selected copy, which
    // brings C back to index 2.
    button_named(page, "Move Down")->click();
    EXPECT_EQ(page.values()[1].key, draft.fields[0].key);
    button_named(page, "Duplicate")->click();
    EXPECT_EQ(page.values()[2].key, draft.fields[0].key + "_2");
    button_named(page, "Remove")->click();
    EXPECT_EQ(page.values()[2].key, draft.fields[2].key);
    select(1);
    button_named(page, "Move Up")->click();
    // Add appends at the end, wherever the selection is, so the restored order above is not
    // disturbed.
    button_named(page, "Add")->click();
    const auto fields = page.values();
    ASSERT_EQ(fields.size(), draft.fields.size() + 1);
    EXPECT_EQ(fields[0].key, draft.fields[0].key);
    EXPECT_EQ(fields.back().key, "field_1");
}

TEST_F(FieldsFixture, UpdateRefusesABlankOrRepeatedKey) {
    select(1);
    page.key_field()->setText(QString::fromStdString(draft.fields[0].key));
    page.update_selected();
    EXPECT_EQ(dialogs.last().title, "Required Field");
    EXPECT_EQ(dialogs.last().text, "Enter a unique name and internal key.");
    // The refused text stays in the box so the person can correct it.
    EXPECT_EQ(page.key_field()->text(), QString::fromStdString(draft.fields[0].key));
    page.key_field()->setText("  ");
    // values() first stores the open inputs, so it can fail. It throws instead of showing a
    // dialog, and the wizard turns such an error into its own warning, as the last test shows.
    EXPECT_THROW(page.values(), InputError);
}

TEST_F(FieldsFixture, AFieldOfARemovedTypeTakesTheTypeItShows) {
    // Dropping the first document type leaves fields whose source names a type that no longer
    // exists.
    std::vector<DocumentTypeRule> types(draft.document_types.begin() + 1, draft.document_types.end());
    page.load(draft.fields, types);
    select(0);
    EXPECT_EQ(page.first_source()->currentIndex(), 0);
    // The box shows the first remaining type, and the stored source must agree with it even though
    // nobody picked it. Otherwise the page would show one type and save another.
    EXPECT_EQ(page.values()[0].sources.front().document_type_key, types.front().key);
}

TEST_F(ProfileWizardFixture, AnEmptyFieldKeyKeepsTheWizardOnStepFour) {
    ProcessingProfileWizard wizard(host.client(), new_bundle_set_template(host.archive_root().string()));
    wizard.step_list()->setCurrentRow(3);
    auto* fields = static_cast<RequiredFieldsPage*>(wizard.step(3));
    fields->key_field()->setText("");
    // This jump leaves step 4, whose gathering fails on the empty key.
    wizard.step_list()->setCurrentRow(6);
    EXPECT_EQ(dialogs.last().title, "Processing Profile");
    EXPECT_EQ(dialogs.last().text, "Enter a unique field name and internal key.");
    EXPECT_EQ(wizard.current_step(), 3);
    // The list has already moved to row 6 by the time the step refuses, so its selection must be
    // set back along with the page and the footer.
    EXPECT_EQ(wizard.step_list()->currentRow(), 3);
    // The wizard is not shown in this test, so isVisible would be false for both pages.
    // isVisibleTo asks whether the page would be seen if the wizard were.
    EXPECT_TRUE(wizard.step(3)->isVisibleTo(&wizard));
    EXPECT_FALSE(wizard.step(6)->isVisibleTo(&wizard));
    EXPECT_EQ(wizard.footer()->text(), QString::fromUtf8("Step 4 of 8 — Draft only"));
    // Saving runs the same check, so the empty key cannot reach the database that way either.
    EXPECT_FALSE(wizard.save_draft());
}

}  // namespace
}  // namespace ravlo::gui
