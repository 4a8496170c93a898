// Steps 7 and 8 of the Processing Profile Wizard against the in-process host: extraction tests
// (local, and AI against the fake provider), readiness, task preparation and activation with
// the emulated scheduler.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTimeEdit>

#include <gtest/gtest.h>

#include "engine/profiles/database_profiles.h"
#include "engine/store/database_accounts.h"
#include "engine/store/database_runs.h"
#include "fixtures/env_guard.h"
#include "fixtures/pdf_maker.h"
#include "gui/profiles/extraction_testing_page.h"
#include "gui/profiles/profile_wizard.h"
#include "gui/profiles/schedule_activation_page.h"
#include "gui/profiles/wizard_rules.h"
#include "gui/support/gui_host.h"
#include "gui/support/gui_test.h"
#include "gui/support/scripted_interaction.h"
#include "host/task_control.h"
#include "host/task_scheduler_emulation.h"

namespace ravlo::gui {
namespace {

using ravlo::test::GuiTestHost;
using ravlo::test::ScriptedInteraction;
using ravlo::test::wait_until;

// A missing setting becomes a visible placeholder, so a comparison with "live" works before any
// cutover has stored a state.
std::string cutover_state(const Database& database) {
    const SettingsMap settings = get_settings(database);
    const auto found = settings.find("cutover_state");
    return found == settings.end() ? "<absent>" : found->second;
}

// Whether a dialog with this title (and kind) was shown. The examples of these drafts have no
// stored file, so step 5 may warn about their previews; those warnings are not counted.
bool shown(const ScriptedInteraction& dialogs, const QString& title, const QString& kind = {}) {
    // An empty kind matches every dialog with the title, while a given kind must match as well.
    for (const test::RecordedDialog& dialog : dialogs.dialogs()) {
        if (dialog.title == title && (kind.isEmpty() || dialog.kind == kind)) return true;
    }
    return false;
}

// A Bundle and Set draft under the test archive with `examples` examples (expected values
// for every field) and all its folders present.
ProcessingProfileDraft draft_with_examples(const std::filesystem::path& root, int examples,
                                           const std::string& name = "Document Archive") {
    // The result is an unsaved draft in memory; a version exists on the host once a wizard saves
    // it.
    ProcessingProfileDraft draft = new_bundle_set_template(root.string());
    draft.name = name;
    for (int index = 1; index <= examples; ++index) {
        ExampleDocument example;
        example.name = "scan" + std::to_string(index);
        example.file_path = (root / ("scan" + std::to_string(index) + ".pdf")).string();
        // The expected value contains the field key, so values of different fields stay
        // distinguishable.
        for (const FieldRule& field : draft.fields) example.expected_values[field.key] = "value " + field.key;
        draft.examples.push_back(example);
    }
    for (const FolderLocation& folder : draft.folders) std::filesystem::create_directories(folder.path);
    return draft;
}

// Tests hold their wizard in a local variable or in a derived fixture. Both are destroyed before
// these members, so the host and the scripted dialogs outlive the wizard that uses them.
struct TestingStepFixture : ::testing::Test {
    GuiTestHost host;
    ScriptedInteraction dialogs;

    // With a profile id the wizard continues an existing profile; without one it starts from an
    // unsaved draft.
    std::unique_ptr<ProcessingProfileWizard> open(const ProcessingProfileDraft& draft,
                                                  std::optional<std::int64_t> profile_id = std::nullopt) {
        auto wizard = std::make_unique<ProcessingProfileWizard>(host.client(), draft, profile_id);
        // Rows count from 0, so row 6 is step 7. Selecting it enters the page as a user would.
        wizard->step_list()->setCurrentRow(6);
        return wizard;
    }
    static ExtractionTestingPage* page(ProcessingProfileWizard& wizard) {
        // The cast is unchecked, so the index has to follow if the wizard's steps are reordered.
        return static_cast<ExtractionTestingPage*>(wizard.step(6));
    }
    // Waits for the page's one-second poll to see the run end.
    static bool finished(ExtractionTestingPage* page) {
        // After 60 seconds this returns false instead of hanging, which is why callers assert on
        // it before reading results.
        return wait_until([&] { return !page->following(); }, std::chrono::seconds(60));
    }
    QStringList column(QTableWidget* table, int column) {
        QStringList texts;
        // QTableWidget returns null for a cell without an item, so this may be used only on
        // columns that are filled in every row.
        for (int row = 0; row < table->rowCount(); ++row) texts << table->item(row, column)->text();
        return texts;
    }
};

// Follows one local run from start through results and review to the point where changed examples
// make it obsolete.
TEST_F(TestingStepFixture, ALocalTestRunsToItsResultsAndIsAccepted) {
    auto wizard = open(draft_with_examples(host.archive_root(), 2));
    ExtractionTestingPage* step = page(*wizard);
    EXPECT_TRUE(step->local_button()->isEnabled());
    // The call limit follows the number of examples: two examples give 2, and the one-example
    // draft further down gives 1.
    EXPECT_EQ(step->disclosure_row(3)->text(), "Up to 2 call(s)");
    EXPECT_FALSE(step->accept_button()->isEnabled());

    step->local_button()->click();
    // Asserted because the id is dereferenced below for the history text.
    ASSERT_TRUE(step->test_run_id().has_value());
    EXPECT_TRUE(step->following());
    // Both start buttons are locked while a run is followed, so the page cannot start a second one
    // beside it.
    EXPECT_FALSE(step->local_button()->isEnabled());
    EXPECT_FALSE(step->ai_button()->isEnabled());
    ASSERT_TRUE(finished(step));

    EXPECT_EQ(step->run_status_label()->text(), "Complete");
    EXPECT_EQ(step->progress_bar()->value(), step->progress_bar()->maximum());
    QTableWidget* table = step->results_table();
    const std::size_t fields = wizard->draft().fields.size();
    // There is one row for each example and field, so two examples give twice the field count. The
    // assertion also protects the item() calls below from missing rows.
    ASSERT_EQ(table->rowCount(), static_cast<int>(2 * fields));
    EXPECT_EQ(table->item(0, 0)->text(), "scan1");
    EXPECT_EQ(table->item(0, 3)->text(), "Not extracted");
    // In an AI run columns 5 and 6 show the confidence and the source page. A local run has
    // neither, so fixed texts stand there.
    EXPECT_EQ(table->item(0, 5)->text(), "N/A");
    EXPECT_EQ(table->item(0, 6)->text(), "Local checks only");
    EXPECT_EQ(table->item(0, 6)->toolTip(), "Local checks only");
    EXPECT_EQ(step->summary_label()->text().split('\n').size(), 3);
    EXPECT_TRUE(step->summary_label()->text().endsWith("it does not extract values from PDFs."));
    EXPECT_TRUE(step->activity_box()->toPlainText().contains("Local checks complete"));
    ASSERT_EQ(step->history_box()->count(), 1);
    // The entry begins with the run id, which ties it to the run started above and not merely to
    // some completed run.
    EXPECT_TRUE(step->history_box()->itemText(0).startsWith(
        QString("#%1  LOCAL  Complete  ").arg(*step->test_run_id())));
    EXPECT_EQ(step->review_label()->text(), "Completed result requires explicit review.");
    EXPECT_TRUE(step->local_button()->isEnabled());

    // Accepting disables both review buttons, so the page takes one decision per run.
    step->accept_button()->click();
    EXPECT_EQ(step->review_label()->text(), QString("Reviewed: Accepted by ") + test::TEST_HOST_USERNAME);
    EXPECT_FALSE(step->accept_button()->isEnabled());
    EXPECT_FALSE(step->changes_button()->isEnabled());
    // Reading the database shows that the click reached the host and did not just change the
    // label.
    const std::vector<ProfileTestRun> runs = list_profile_test_runs(host.database(), *step->version_id());
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].review_status, "accepted");
    // The checks name their titles instead of requiring no dialogs, since preview warnings from
    // step 5 are allowed here.
    EXPECT_FALSE(shown(dialogs, "Extraction Test"));
    EXPECT_FALSE(shown(dialogs, "Extraction Test Review"));

    // Returning unchanged keeps the run; changed expected values forget it.
    wizard->step_list()->setCurrentRow(5);
    wizard->step_list()->setCurrentRow(6);
    EXPECT_EQ(step->results_table()->rowCount(), static_cast<int>(2 * fields));
    // This is a copy handed straight to enter_step, so the wizard's own draft keeps the old
    // values.
    ProcessingProfileDraft changed = wizard->draft();
    changed.examples[0].expected_values.begin()->second = "another value";
    step->enter_step(changed);
    EXPECT_EQ(step->review_label()->text(), "Examples changed - run a new test.");
    EXPECT_EQ(step->results_table()->rowCount(), 0);
    EXPECT_EQ(step->history_box()->count(), 0);
    // Runs are stored per version, so the version id is dropped along with the run made from the
    // previous examples.
    EXPECT_FALSE(step->version_id().has_value());
}

TEST_F(TestingStepFixture, WithoutExamplesNothingStartsAndAReviewNeedsARun) {
    auto wizard = open(draft_with_examples(host.archive_root(), 0));
    ExtractionTestingPage* step = page(*wizard);
    // Consent is given so that the missing examples are the sole reason left for the AI button to
    // stay disabled.
    step->consent_box()->setChecked(true);
    EXPECT_FALSE(step->local_button()->isEnabled());
    EXPECT_FALSE(step->ai_button()->isEnabled());
    // Calling review directly goes around the disabled buttons. Without a run it ends at the label
    // and opens no dialog.
    step->review("accepted");
    EXPECT_EQ(step->review_label()->text(), "Select a completed test record first.");
    EXPECT_TRUE(dialogs.dialogs().empty());
}

// Loading a draft stops the page from following the run, so no later poll would notice its end.
// The buttons therefore have to be released by the load itself.
TEST_F(TestingStepFixture, ADraftLoadedDuringARunGivesTheStartButtonsBack) {
    auto wizard = open(draft_with_examples(host.archive_root(), 2));
    ExtractionTestingPage* step = page(*wizard);
    step->local_button()->click();
    ASSERT_TRUE(step->following());
    // What the wizard does on a template switch: every step loads the new draft.
    step->load_step(draft_with_examples(host.archive_root(), 1));
    EXPECT_FALSE(step->following());
    EXPECT_TRUE(step->local_button()->isEnabled());
    EXPECT_EQ(step->review_label()->text(), "Examples changed - run a new test.");
    EXPECT_EQ(step->disclosure_row(3)->text(), "Up to 1 call(s)");
}

// ---- AI test against the fake provider --------------------------------------------------

struct AiTestingStepFixture : TestingStepFixture {
    // The wizard owns the page, and step is a plain pointer to it that is valid only as long as
    // the wizard exists.
    std::unique_ptr<ProcessingProfileWizard> wizard;
    ExtractionTestingPage* step = nullptr;

    void SetUp() override {
        // Provider and model are stored before the wizard opens, because the tests expect its
        // disclosure rows to name the provider and an estimated cost.
        set_settings(host.database(),
                     std::vector<std::pair<std::string, std::string>>{{"ai_provider", "anthropic"},
                                                                      {"ai_model", "claude-opus-4-5"}});
        ProcessingProfileDraft draft = template_for_type("custom", host.archive_root().string());
        for (const FolderLocation& folder : draft.folders) std::filesystem::create_directories(folder.path);
        // The profile has to exist before the uploads, which need its id. It is created without
        // examples; they are added to the local draft, which the wizard then receives together
        // with the id.
        const std::int64_t profile_id = host.client().create_processing_profile(draft).at("profile_id").get<std::int64_t>();
        for (int index = 1; index <= 2; ++index) {
            const std::filesystem::path file = host.data_folder() / ("upload" + std::to_string(index) + ".pdf");
            // One page is enough, and it agrees with source_page 1 in the scripted answers.
            test::make_numbered_pdf(file, 1);
            const Json uploaded = host.client().upload_profile_sample(profile_id, file);
            ExampleDocument example;
            example.name = "example" + std::to_string(index);
            // The example uses the path reported by the upload, not that of the local file just
            // made.
            example.file_path = uploaded.at("path").get<std::string>();
            example.expected_values = {{"reference", "R-1"}};
            draft.examples.push_back(example);
        }
        wizard = open(draft, profile_id);
        step = page(*wizard);
    }
    // Builds the provider's reply for the single field, with raw and cleaned text equal. The
    // reference is inserted without escaping, so a quote or backslash in it would break the JSON.
    static std::string answer(const std::string& reference) {
        return R"({"reference": {"raw": ")" + reference + R"(", "cleaned": ")" + reference +
               R"(", "confidence": 0.934, "source_page": 1}})";
    }
};

TEST_F(AiTestingStepFixture, AnAiTestShowsExtractedValuesAndCost) {
    EXPECT_EQ(step->disclosure_row(0)->text(), "Anthropic");
    EXPECT_EQ(step->disclosure_row(4)->text(), "GBP 0.02-GBP 0.06 estimated");
    EXPECT_TRUE(step->notice()->isHidden());
    EXPECT_FALSE(step->ai_button()->isEnabled()) << "consent first";
    // Consent is ticked, cleared and ticked again to show that the AI button follows the box in
    // both directions, while the local button does not depend on it.
    step->consent_box()->setChecked(true);
    ASSERT_TRUE(step->ai_button()->isEnabled());
    step->consent_box()->setChecked(false);
    EXPECT_FALSE(step->ai_button()->isEnabled());
    EXPECT_TRUE(step->local_button()->isEnabled());
    step->consent_box()->setChecked(true);

    // Replies are queued before the click and used in order, one per example, so the second row
    // receives the wrong value.
    host.ai().push_anthropic_text(answer("R-1"));
    host.ai().push_anthropic_text(answer("WRONG"));
    step->ai_button()->click();
    ASSERT_TRUE(finished(step));
    EXPECT_EQ(step->run_status_label()->text(), "Complete");
    QTableWidget* table = step->results_table();
    ASSERT_EQ(table->rowCount(), 2);
    // The second value differs from the expected R-1, yet the run is Complete: a mismatch is shown
    // for the reviewer to judge and does not fail the run.
    EXPECT_EQ(column(table, 4), (QStringList{"R-1", "WRONG"}));
    // The confidence is shown as a whole percentage, so 0.934 becomes 93%.
    EXPECT_EQ(column(table, 5), (QStringList{"93%", "93%"}));
    EXPECT_EQ(column(table, 6), (QStringList{"1", "1"}));
    const QStringList summary = step->summary_label()->text().split('\n');
    // An AI summary has two lines where the local one has three; the assertion also guards the
    // access to the first line.
    ASSERT_EQ(summary.size(), 2);
    EXPECT_TRUE(summary[0].contains("API calls: 2   |   Estimated cost: GBP ")) << summary[0].toStdString();
    EXPECT_TRUE(step->history_box()->itemText(0).contains("  AI  Complete  "));
    EXPECT_TRUE(step->accept_button()->isEnabled());

    step->changes_button()->click();
    EXPECT_EQ(step->review_label()->text(), QString("Reviewed: Needs Changes by ") + test::TEST_HOST_USERNAME);
    // The history entry shows the review the same way when it is chosen again.
    step->history_box()->setCurrentIndex(-1);
    // The selection was cleared first because a QComboBox signals no change when its current index
    // is set again, and the label would then keep its text without being rebuilt.
    step->history_box()->setCurrentIndex(0);
    EXPECT_EQ(step->review_label()->text(), QString("Reviewed: Needs Changes by ") + test::TEST_HOST_USERNAME);
}

TEST_F(AiTestingStepFixture, AProviderFailureEndsTheRunAsFailed) {
    step->consent_box()->setChecked(true);
    // One queued error is enough to end the whole run as Failed, although the draft has two
    // examples.
    host.ai().push_anthropic_error(500, "upstream exploded");
    step->ai_button()->click();
    ASSERT_TRUE(finished(step));
    EXPECT_EQ(step->run_status_label()->text(), "Failed");
    EXPECT_TRUE(step->activity_box()->toPlainText().contains("Test failed: ")) << step->activity_box()->toPlainText().toStdString();
    // A failed run offers no review, but the AI button comes back so that the user can try again.
    EXPECT_FALSE(step->accept_button()->isEnabled());
    EXPECT_FALSE(step->changes_button()->isEnabled());
    EXPECT_TRUE(step->ai_button()->isEnabled());
    EXPECT_TRUE(step->history_box()->itemText(0).contains("  AI  Failed  "));
    EXPECT_TRUE(dialogs.dialogs().empty()) << "a failed run is shown, not reported";

    // The host refuses a review of a run that is not complete.
    step->review("accepted");
    // The page passes the host's own wording on as a warning, so the rule is enforced behind the
    // disabled buttons too.
    EXPECT_EQ(dialogs.last(), (test::RecordedDialog{"warn", "Extraction Test Review",
                                                    "Only a completed extraction test can be reviewed", {}}));
}

// ---- Schedule and activation -----------------------------------------------------------

struct ActivationStepFixture : TestingStepFixture {
    // Replaces the script runner with the emulated scheduler, so the tests can read back the
    // registered task without touching the one in Windows.
    void SetUp() override {
        username.set("alice");
        set_script_runner(scheduler);
    }
    // The runner is set through a free function and would stay in place after the fixture, so it
    // is cleared for the tests that follow.
    void TearDown() override { set_script_runner(nullptr); }

    static ScheduleActivationPage* schedule(ProcessingProfileWizard& wizard) {
        return static_cast<ScheduleActivationPage*>(wizard.step(7));
    }
    // A wizard on step 8 whose profile has three examples and an accepted local test.
    std::unique_ptr<ProcessingProfileWizard> ready_wizard(const std::string& name = "Document Archive") {
        auto wizard = std::make_unique<ProcessingProfileWizard>(host.client(), draft_with_examples(host.archive_root(), 3, name));
        // value() throws if the version could not be saved, which ends the test here instead of
        // running on without a version.
        const std::int64_t version = wizard->ensure_version().value();
        const std::int64_t run = host.client().start_profile_test(version, "local").at("test_run_id").get<std::int64_t>();
        // The host refuses to review an unfinished run, so the wait has to come before the
        // acceptance. EXPECT is used because ASSERT cannot return from a function that has a
        // result.
        EXPECT_TRUE(wait_until([&] { return host.client().profile_test_run(run).at("status") == "complete"; }));
        host.client().review_profile_test_run(run, "accepted");
        wizard->step_list()->setCurrentRow(7);
        // Confirms that the wizard really arrived at step 8 and did not stay on an earlier one.
        EXPECT_EQ(wizard->current_step(), 7);
        return wizard;
    }
    // Registers the task directly through the host's code, so activation tests need not script the
    // dialogs of create_task.
    void prepare_task() { prepare_ravlo_task(host.database()); }
    std::string profile_status(const std::string& name) {
        for (const ProcessingProfileListItem& item : list_processing_profiles(host.database())) {
            if (item.name == name) return item.status;
        }
        // An unknown name gives a text that no expected status equals, so the comparison fails
        // readably.
        return "<none>";
    }
    void answer_activation(const QString& password = test::TEST_HOST_PASSWORD) {
        // Answers are used in the order the dialogs appear: first the confirmation, then the
        // shared password.
        dialogs.answer_yes();
        dialogs.answer_password(password);
    }

    test::EnvGuard username{"USERNAME"};
    // The base fixture is built first, so host is ready when its data folder is used here.
    std::shared_ptr<EmulatedTaskScheduler> scheduler =
        std::make_shared<EmulatedTaskScheduler>(host.data_folder() / "task_scheduler.json");
};

// The wizard is never moved to step 8 here, so the fields must be filled when the draft is loaded.
// The stored delay 10 appears as 30 and the 25 retries as 20, and saving writes these corrected
// values.
TEST_F(ActivationStepFixture, ScheduleShownAndSavedWithinItsRanges) {
    ProcessingProfileDraft draft = draft_with_examples(host.archive_root(), 0);
    draft.schedule.start_time = "1:00";
    draft.schedule.retry_delay_seconds = 10;
    draft.schedule.maximum_retries = 25;
    draft.schedule.days = {};
    ProcessingProfileWizard wizard(host.client(), draft);
    ScheduleActivationPage* page = schedule(wizard);
    EXPECT_EQ(page->start_field()->time().toString("HH:mm"), "01:00");
    EXPECT_EQ(page->retry_delay_field()->value(), 30);
    EXPECT_EQ(page->retry_delay_field()->text(), "30 seconds");
    EXPECT_EQ(page->retries_field()->value(), 20);
    EXPECT_EQ(page->summary_row(2)->text(), "0 example PDF(s)");
    EXPECT_EQ(page->task_summary_label()->text(), "Task status is checked only when requested.");
    EXPECT_EQ(page->activation_label()->text(), "Save the profile, then check readiness.");
    ASSERT_TRUE(wizard.save_draft());
    // The schedule is read back from the database, so the checks cover what was stored and not
    // just what the widgets show.
    const ScheduleRules saved = get_processing_profile_version(host.database(), *wizard.version_id()).draft.schedule;
    EXPECT_EQ(saved.start_time, "01:00");
    EXPECT_EQ(saved.retry_delay_seconds, 30);
    EXPECT_EQ(saved.maximum_retries, 20);
    EXPECT_TRUE(saved.days.empty());
    EXPECT_EQ(saved.mode, "shadow");
}

TEST_F(ActivationStepFixture, PreparingTheTaskRegistersItDisabled) {
    auto wizard = std::make_unique<ProcessingProfileWizard>(host.client(), draft_with_examples(host.archive_root(), 0));
    ScheduleActivationPage* page = schedule(*wizard);
    page->start_field()->setTime(QTime(2, 30));
    // The signed-in choice needs the shared password alone. The unattended choice further down
    // also asks for an account and its Windows password, before the shared one.
    dialogs.answer_choice("Run while this Windows user is signed in");
    dialogs.answer_password(test::TEST_HOST_PASSWORD);
    page->create_task();
    EXPECT_EQ(dialogs.last(), (test::RecordedDialog{"inform", "Scheduled Task Created",
                                                    "The scheduled task is ready. It will not process documents until "
                                                    "you click Activate Ravlo.",
                                                    {}}));
    const auto task = scheduler->task(RAVLO_TASK_NAME);
    ASSERT_TRUE(task);
    // The task is registered disabled, so its 02:30 trigger starts nothing until activation
    // enables it.
    EXPECT_FALSE(task->enabled);
    EXPECT_EQ(task->trigger_time, "02:30");
    // The name is read from the field because it can depend on the machine that runs the test.
    const QString host_name = page->task_host_field()->text();
    EXPECT_EQ(page->task_summary_label()->text(), "Ravlo scheduled processor is prepared on " + host_name +
                                                      " and will start when Ravlo is activated.");
    // create_task has already set this summary. Refreshing must arrive at the same sentence from
    // the state of the registered task.
    page->refresh_task();
    EXPECT_EQ(page->task_summary_label()->text(), "Ravlo scheduled processor is prepared on " + host_name +
                                                      " and will start when Ravlo is activated.");

    // A wrong shared password is the host's refusal, and the account prompt is prefilled.
    dialogs.answer_choice("Run unattended, even when nobody is signed in");
    dialogs.answer_text("OFFICE\\scanner");
    dialogs.answer_password("windows secret");
    dialogs.answer_password("wrong");
    page->create_task();
    EXPECT_EQ(dialogs.of_kind("text").back().title, "Windows Account");
    EXPECT_EQ(dialogs.last().kind, "warn");
    EXPECT_EQ(dialogs.last().title, "Scheduled Task");
}

TEST_F(ActivationStepFixture, ActivationWithPauseMakesTheProfileLiveAndPausesTheTask) {
    auto wizard = ready_wizard();
    test::show_and_expose(*wizard);
    prepare_task();
    ScheduleActivationPage* page = schedule(*wizard);
    // With every required check passed the table shrinks to one PASS row, and the label announces
    // that a password is still needed.
    page->check_readiness();
    ASSERT_EQ(page->readiness_table()->rowCount(), 1);
    EXPECT_EQ(page->readiness_table()->item(0, 0)->text(), "Profile readiness");
    EXPECT_EQ(page->readiness_table()->item(0, 1)->text(), "PASS");
    EXPECT_EQ(page->activation_label()->text(), "READY - password confirmation is required.");

    page->pause_box()->click();  // not live yet: only remembered
    answer_activation();
    page->activate_ravlo();
    // Background work has to end before the dialog, database and scheduler are read, or the checks
    // could see the state from before activation.
    ASSERT_TRUE(test::wait_for_background());
    EXPECT_EQ(dialogs.last(), (test::RecordedDialog{"inform", "Ravlo Active",
                                                    "Ravlo is now the live production processor. The scheduled task "
                                                    "is paused.",
                                                    {}}));
    // Profile status, cutover setting and scheduler are stored separately, so each is checked. The
    // task stays disabled because the pause was ticked before activation.
    EXPECT_EQ(profile_status("Document Archive"), "live");
    EXPECT_EQ(cutover_state(host.database()), "live");
    EXPECT_FALSE(scheduler->task(RAVLO_TASK_NAME)->enabled);
    EXPECT_EQ(page->task_summary_label()->text(), "Ravlo scheduled processing is active and paused.");
    EXPECT_EQ(page->activation_label()->text(), "RAVLO IS ACTIVE - scheduled production processing is enabled.");
    EXPECT_EQ(page->activate_button()->text(), "Ravlo Active");
    EXPECT_FALSE(page->activate_button()->isEnabled());
    EXPECT_EQ(page->mode_label()->text(), "Live - scheduled processing active");
    EXPECT_FALSE(page->create_button()->isEnabled()) << "preparing again would stop production";

    // The task status of a paused live task ticks the box and ends the summary so.
    page->refresh_task();
    ASSERT_TRUE(test::wait_for_background());
    EXPECT_TRUE(page->pause_box()->isChecked());
    EXPECT_TRUE(page->task_summary_label()->text().endsWith(" - paused")) << page->task_summary_label()->text().toStdString();
    // Resuming enables the task and reads the status again.
    page->pause_box()->click();
    // The box was ticked just above, so this click clears it and means resume. The wait covers the
    // change and the new status reading.
    ASSERT_TRUE(test::wait_for_background());
    EXPECT_TRUE(scheduler->task(RAVLO_TASK_NAME)->enabled);
    EXPECT_TRUE(page->task_summary_label()->text().contains(" - running daily at ")) << page->task_summary_label()->text().toStdString();
}

TEST_F(ActivationStepFixture, ACancelledPasswordLocksNothing) {
    auto wizard = ready_wizard();
    prepare_task();
    // The count is taken after ready_wizard has saved its version, so the increase below comes
    // from activation alone. Index 0 is enough because this host holds one profile.
    const std::int64_t versions = list_processing_profiles(host.database())[0].latest_version_number.value();
    dialogs.answer_yes();
    dialogs.answer_cancel();
    schedule(*wizard)->activate_ravlo();
    // Activation saves before it asks for the password, so cancelling leaves one more version.
    // Locking comes after the password, which is why that version is still a draft.
    EXPECT_EQ(list_processing_profiles(host.database())[0].latest_version_number, versions + 1) << "the save remains";
    EXPECT_EQ(profile_status("Document Archive"), "draft");
    EXPECT_EQ(get_processing_profile_version(host.database(), *wizard->version_id()).metadata.state, "draft");
    EXPECT_NE(cutover_state(host.database()), "live");
    // Cancelling is the user's own choice and is not reported as a failure.
    EXPECT_FALSE(shown(dialogs, "Activate Ravlo", "warn"));
    EXPECT_FALSE(shown(dialogs, "Ravlo Active"));
}

TEST_F(ActivationStepFixture, AFailedCutoverLeavesTheVersionLockedAndSaysSo) {
    auto wizard = ready_wizard();  // no task prepared: the cutover refuses
    answer_activation();
    ScheduleActivationPage* page = schedule(*wizard);
    page->activate_ravlo();
    EXPECT_EQ(dialogs.last(), (test::RecordedDialog{"warn", "Activate Ravlo",
                                                    "Prepare the disabled Ravlo task before cutover.", {}}));
    // Locking comes before the cutover and is not undone when the cutover refuses. The version
    // stays locked and the profile moves to shadow, while production remains untouched.
    EXPECT_EQ(get_processing_profile_version(host.database(), *wizard->version_id()).metadata.state, "locked");
    EXPECT_EQ(profile_status("Document Archive"), "shadow");
    EXPECT_NE(cutover_state(host.database()), "live");
    // The button keeps its normal text and the page does not count the task as live, so the failed
    // attempt is not shown as an activation.
    EXPECT_EQ(page->activate_button()->text(), "Activate Ravlo");
    EXPECT_FALSE(page->task_live());
}

TEST_F(ActivationStepFixture, AWrongPasswordAndANotReadyProfileChangeNothing) {
    auto wizard = ready_wizard();
    prepare_task();
    answer_activation("wrong password");
    schedule(*wizard)->activate_ravlo();
    EXPECT_EQ(dialogs.last().title, "Activate Ravlo");
    EXPECT_EQ(dialogs.last().kind, "warn");
    // A rejected password stops before the lock, so the profile is still a draft.
    EXPECT_EQ(profile_status("Document Archive"), "draft");

    // One example and no accepted test leave this profile short of the requirements that
    // ready_wizard fulfils.
    ProcessingProfileWizard unready(host.client(), draft_with_examples(host.archive_root(), 1, "Small"));
    unready.step_list()->setCurrentRow(7);
    ScheduleActivationPage* page = schedule(unready);
    // No answers are queued: activation runs the readiness checks itself and stops before the
    // confirmation or password would be asked for.
    page->activate_ravlo();
    EXPECT_EQ(dialogs.last(), (test::RecordedDialog{"inform", "Ravlo Not Ready",
                                                    "Activation is blocked. Resolve the failed readiness checks shown "
                                                    "above.",
                                                    {}}));
    EXPECT_EQ(page->activation_label()->text(), "NOT READY - resolve the failed checks above.");
    // A lower bound is used, as the point is that the failures are listed one by one and not
    // folded into the single PASS row.
    EXPECT_GE(page->readiness_table()->rowCount(), 2);
    EXPECT_EQ(page->readiness_table()->item(0, 1)->text(), "FAIL");
    EXPECT_TRUE(page->activate_button()->isEnabled());
}

TEST_F(ActivationStepFixture, ActivatingASecondProfileMakesItLiveAndRetiresTheFirst) {
    prepare_task();
    auto first = ready_wizard("First Archive");
    answer_activation();
    schedule(*first)->activate_ravlo();
    // Asserted because retiring the first profile means nothing unless it was live to begin with.
    ASSERT_EQ(profile_status("First Archive"), "live");

    auto second = ready_wizard("Second Archive");
    answer_activation();
    // The second activation uses the task prepared once at the start; it is not registered again
    // for the new profile.
    schedule(*second)->activate_ravlo();
    EXPECT_EQ(dialogs.last().title, "Ravlo Active");
    EXPECT_EQ(profile_status("Second Archive"), "live");
    // One profile is live at a time, so the former one is retired in the same step and the active
    // version moves to the second wizard's.
    EXPECT_EQ(profile_status("First Archive"), "retired");
    EXPECT_EQ(active_processing_profile_version(host.database()), second->version_id());
    // No pause was requested, so activation leaves the task enabled, although it was prepared
    // disabled.
    EXPECT_TRUE(scheduler->task(RAVLO_TASK_NAME)->enabled);
}

}  // namespace
}  // namespace ravlo::gui
