// Step 6 of the Processing Profile Wizard: templates, token buttons, followed labels, the
// local preview and the host's check against the test archive.
#include <fstream>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>

#include <gtest/gtest.h>

#include "gui/profiles/destination_rules_page.h"
#include "gui/profiles/profile_wizard.h"
#include "gui/profiles/wizard_rules.h"
#include "gui/support/gui_host.h"
#include "gui/support/gui_test.h"
#include "gui/support/scripted_interaction.h"
#include "support/errors.h"

namespace ravlo::gui {
namespace {

using ravlo::test::GuiTestHost;
using ravlo::test::ScriptedInteraction;

// The members depend on each other in this order: the draft needs the host's archive folder, and
// the wizard needs the host's client and the draft. Moving one up would use a member before it is
// built.
struct DestinationStepFixture : ::testing::Test {
    GuiTestHost host;
    ScriptedInteraction dialogs;
    ProcessingProfileDraft draft = new_bundle_set_template(host.archive_root().string());
    ProcessingProfileWizard wizard{host.client(), draft};

    // Rows count from 0, so row 5 is step 6. Selecting it makes the wizard enter the step as a
    // user would.
    DestinationStepFixture() { wizard.step_list()->setCurrentRow(5); }
    // The cast is unchecked and relies on step 5 being the destination page. If the steps are
    // reordered, this index and the row above have to change together.
    DestinationRulesPage* page() { return static_cast<DestinationRulesPage*>(wizard.step(5)); }
    // Finds a row by its label, since the row order follows the fields. Returns null for an
    // unknown label, and the tests use the result directly, so a wrong label crashes instead of
    // failing softly.
    QTableWidgetItem* example_of(const QString& label) {
        QTableWidget* table = page()->example_table();
        for (int row = 0; row < table->rowCount(); ++row) {
            if (table->item(row, 0)->text() == label) return table->item(row, 1);
        }
        return nullptr;
    }
    // Works on a copy and leaves the draft as it was, so two calls do not add up: each starts
    // again from the original labels.
    std::vector<FieldRule> renamed(const std::string& key, const std::string& label) {
        std::vector<FieldRule> fields = draft.fields;
        for (FieldRule& field : fields) {
            if (field.key == key) field.label = label;
        }
        return fields;
    }
};

TEST_F(DestinationStepFixture, TheTemplateIsPreviewedWithItsExampleValues) {
    EXPECT_EQ(wizard.current_step(), 5);
    EXPECT_EQ(page()->archive_root_label()->text(), QString::fromStdString((host.archive_root() / "sorted").string()));
    // Until another field is used, the token buttons write into the folder pattern.
    EXPECT_EQ(page()->active_field(), page()->folder_field());
    EXPECT_EQ(example_of("Customer Name")->text(), "Example Customer Ltd");
    EXPECT_FALSE(page()->example_table()->item(0, 0)->flags() & Qt::ItemIsEditable);
    EXPECT_TRUE(example_of("Customer Name")->flags() & Qt::ItemIsEditable);
    EXPECT_EQ(page()->status_label()->text(), "Preview is valid. Host collision has not been checked.");
    // The object name carries the look of the status, so it has to change along with the text.
    EXPECT_EQ(page()->status_label()->objectName(), "Good");

    // Setting the cell is enough to refresh the preview; no button is pressed. The date supplies
    // the 2026 and August of the path.
    example_of("Invoice Date")->setText("14/08/2026");
    const QString destination = page()->destination_label()->text();
    // Compares the end of the path, as the archive root in front of it belongs to the test host.
    EXPECT_TRUE(destination.endsWith("/Example Customer Ltd/2026/August/Job1001_InvoiceINV-1001.pdf"))
        << destination.toStdString();

    example_of("Job Number")->setText("");
    EXPECT_EQ(page()->status_label()->text(), "Missing example value: Job Number");
    EXPECT_EQ(page()->status_label()->objectName(), "Warning");
    EXPECT_TRUE(page()->destination_label()->text().contains("Job[Job Number missing]"));

    // The retain box alone does not refresh the preview.
    page()->status_label()->setText("unchanged");
    // The text set above is a marker that any refresh would overwrite. Inverting the box
    // guarantees a real change whatever its state was.
    page()->retain_box()->setChecked(!page()->retain_box()->isChecked());
    EXPECT_EQ(page()->status_label()->text(), "unchanged");
    page()->clean_box()->setChecked(!page()->clean_box()->isChecked());
    // The same marker now has to be gone, since cleaning affects the path that is shown.
    EXPECT_NE(page()->status_label()->text(), "unchanged");
}

TEST_F(DestinationStepFixture, AliasesAndChoicesChangeTheCustomerResult) {
    // The second entry stands for attention, as the gathered rules at the end confirm.
    page()->new_customer_choice()->setCurrentIndex(1);
    EXPECT_EQ(page()->customer_label()->text(), "New customer - send to Attention");
    page()->alias_box()->setPlainText("Example Customer Ltd = Example Customers");
    // The choice is still on attention, so a matching alias goes before the rule for new
    // customers.
    EXPECT_EQ(page()->customer_label()->text(), "Matched customer alias");
    page()->alias_box()->setPlainText("Example Customer Ltd");
    EXPECT_EQ(page()->destination_label()->text(), "Preview unavailable");
    EXPECT_EQ(page()->status_label()->text(), "Customer aliases must use: alias = folder name");
    EXPECT_TRUE(page()->customer_label()->text().isEmpty());
    EXPECT_TRUE(dialogs.dialogs().empty()) << "the local preview never shows a box";

    // Gathering fails with the alias text, and so does leaving for step 8.
    wizard.step_list()->setCurrentRow(7);
    EXPECT_EQ(wizard.current_step(), 5);
    EXPECT_EQ(dialogs.last(), (test::RecordedDialog{"warn", "Processing Profile",
                                                    "Customer aliases must use: alias = folder name", {}}));

    page()->alias_box()->setPlainText(" Smith Bros =  Smith Brothers \n\n");
    page()->collision_choice()->setCurrentIndex(1);
    // Starts as a copy of the draft, so the checks below show what the page itself has written.
    ProcessingProfileDraft gathered = draft;
    page()->gather_step(gathered);
    EXPECT_EQ(gathered.output_rules.customer_aliases, (TextMap{{"Smith Bros", "Smith Brothers"}}));
    EXPECT_EQ(gathered.output_rules.collision_action, "unique_suffix");
    EXPECT_EQ(gathered.output_rules.new_customer_action, "attention");
    EXPECT_EQ(gathered.output_rules.ambiguous_customer_action, "attention");
}

TEST_F(DestinationStepFixture, TokenButtonsReplaceTheSelectionOfTheFieldInUse) {
    std::vector<QString> labels;
    for (QPushButton* button : page()->token_buttons()) {
        labels.push_back(button->text());
        // A button that took the focus on a click would draw it away from the field whose
        // selection it is about to replace.
        EXPECT_EQ(button->focusPolicy(), Qt::NoFocus);
    }
    // The next line counts back from the end, so too short a list has to stop the test here.
    ASSERT_GE(labels.size(), 3u);
    EXPECT_EQ(labels[labels.size() - 2], "Year");
    EXPECT_EQ(labels.back(), "Month");

    QLineEdit* filename = page()->filename_field();
    filename->setText("Job_OLD.pdf");
    // Start and length, not start and end. The field becomes the active one without being given
    // the focus.
    filename->setSelection(4, 3);  // "OLD"
    EXPECT_EQ(page()->active_field(), filename);
    page()->token_buttons().back()->click();
    EXPECT_EQ(filename->text(), "Job_{Month}.pdf");
    // The token must go into the active field alone.
    EXPECT_EQ(page()->folder_field()->text(), QString::fromStdString(draft.output_rules.folder_pattern));
}

TEST_F(DestinationStepFixture, RenamedLabelsFollowAndSpacedTokensFail) {
    page()->supplementary_field()->setText("{ Job Number }_Docs");
    // The page compares the new fields with those it held before, by key, and carries each changed
    // label into its templates and example rows.
    page()->set_context(renamed("job_number", "Job No"), draft.folders);
    EXPECT_EQ(page()->filename_field()->text(), "Job{Job No}_Invoice{Invoice Number}.pdf");
    // The token with inner spaces is not followed, but it is still read as Job Number when the
    // values are checked. That label no longer exists, so values() has to fail until the user
    // corrects it.
    EXPECT_EQ(page()->supplementary_field()->text(), "{ Job Number }_Docs");
    EXPECT_EQ(example_of("Job No")->text(), "1001") << "the value follows its field";
    try {
        page()->values();
        ADD_FAILURE() << "a token under the old label is not allowed";
    } catch (const InputError& error) {
        EXPECT_STREQ(error.what(), "Unknown filename field: Job Number");
    }
    page()->supplementary_field()->setText("{Original Filename}_Docs");
    EXPECT_EQ(page()->values().supplementary_folder_pattern, "{Original Filename}_Docs");

    // Two labels that swap names swap their tokens.
    page()->filename_field()->setText("{Customer Name}-{Invoice Number}.pdf");
    // Begins with the label the page has by now. From the draft's own fields the job label would
    // change back as well, and the step would test more than the swap.
    std::vector<FieldRule> swapped = renamed("job_number", "Job No");
    for (FieldRule& field : swapped) {
        // The choice goes by key, because during the loop two fields can briefly have the same
        // label.
        if (field.key == "customer_name") field.label = "Invoice Number";
        else if (field.key == "invoice_number") field.label = "Customer Name";
    }
    page()->set_context(swapped, draft.folders);
    // Replacing one label after the other would have ended with the same token twice.
    EXPECT_EQ(page()->filename_field()->text(), "{Invoice Number}-{Customer Name}.pdf");
}

TEST_F(DestinationStepFixture, WithoutAnArchiveFolderTheRootIsNotConfigured) {
    std::vector<FolderLocation> folders;
    for (const FolderLocation& folder : draft.folders) {
        if (folder.purpose != "archive") folders.push_back(folder);
    }
    // The fields stay as they are, so what changes below comes from the missing archive folder.
    page()->set_context(draft.fields, folders);
    EXPECT_EQ(page()->archive_root_label()->text(), "Archive folder not configured");
    // With no root the path begins with the first part of the template.
    EXPECT_TRUE(page()->destination_label()->text().startsWith("Example Customer Ltd"))
        << page()->destination_label()->text().toStdString();
}

TEST_F(DestinationStepFixture, TheHostChecksCustomersAndCollisions) {
    // The status is read straight after the click, so the host's answer has to be in place when
    // the click returns.
    page()->host_button()->click();
    EXPECT_EQ(page()->status_label()->text(), "Host check passed. No collision found.");
    EXPECT_TRUE(dialogs.dialogs().empty());

    // A customer folder of a similar name and a file already at the destination.
    const std::filesystem::path folder = host.archive_root() / "sorted" / "Example Customer Ltd" / "2026" / "August";
    // This is the folder the example values lead to: the customer's name, then year and month of
    // the invoice date 15/08/2026. The file written next has the name the template gives, and its
    // stream is closed before the host looks.
    std::filesystem::create_directories(folder);
    { std::ofstream(folder / "Job1001_InvoiceINV-1001.pdf") << "%PDF-1.4"; }
    page()->host_button()->click();
    EXPECT_EQ(page()->customer_label()->text(), "Matched existing customer folder");
    // The exact wording of the warning is left open here; what matters is that the check no longer
    // passes.
    EXPECT_NE(page()->status_label()->text(), "Host check passed. No collision found.");
    EXPECT_EQ(page()->status_label()->objectName(), "Warning");

    // A draft that does not validate is a warning; the preview lines stay.
    page()->folder_field()->blockSignals(true);
    // Signals are off during this change, so no handler can refresh the preview and alter the
    // lines that the test compares afterwards.
    page()->folder_field()->setText("");
    page()->folder_field()->blockSignals(false);
    // Taken after the pattern was emptied and before the click, so a difference could come from
    // the host check alone.
    const QString before = page()->destination_label()->text();
    const QString status = page()->status_label()->text();
    page()->host_button()->click();
    EXPECT_EQ(page()->destination_label()->text(), before);
    EXPECT_EQ(page()->status_label()->text(), status);
    // This failure goes to a box, while the lines on the page keep the last result.
    EXPECT_EQ(dialogs.last().kind, "warn");
    EXPECT_EQ(dialogs.last().title, "Destination Preview");
    EXPECT_EQ(dialogs.last().text, "A destination folder pattern is required.");
}

}  // namespace
}  // namespace ravlo::gui
