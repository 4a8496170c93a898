/*
 * These tests pin the rules that turn stored schedules and host replies into the values and
 * sentences of the schedule step, without opening a widget. Stored rules go through
 * schedule_inputs to become form values and come back through schedule_values, so one set of cases
 * covers both what is shown and what is saved. The later tests feed hand-built JSON replies to
 * scheduled_task_view and readiness_view and compare the resulting view. The tests share no state
 * and can run in any order.
 */
#include "gui/profiles/schedule_rules.h"

#include <gtest/gtest.h>

namespace ravlo::gui {
namespace {

// Each case makes the full round trip, and the loaded and the saved values are compared with the
// same expectations, so correction has to happen on loading. The delay is held to 30..3600 (10
// becomes 30, 3601 becomes 3600) and the retries to 0..20 (25 becomes 20, -1 becomes 0). Times
// such as 24:00, 12:60, an empty text or one with seconds end as 01:00.
TEST(ScheduleTable, StoredValuesAsShownAndSaved) {
    struct Case {
        std::string time;
        std::int64_t delay;
        std::int64_t retries;
        std::vector<std::string> days;
        std::string shown_time;
        std::int64_t shown_delay;
        std::int64_t shown_retries;
        // Saved days come out in week order, so {sun, mon} is saved as {mon, sun}. An unknown name
        // like xyz is dropped, and an empty list stays empty instead of falling back to default
        // days.
        std::vector<std::string> saved_days;
    };
    const Case cases[] = {
        {"02:30", 300, 3, {"mon", "fri"}, "02:30", 300, 3, {"mon", "fri"}},
        {"1:00", 10, 25, {}, "01:00", 30, 20, {}},
        {"24:00", 3601, -1, {"sun", "mon"}, "01:00", 3600, 0, {"mon", "sun"}},
        {" 01:00", 30, 0, {"sat", "xyz"}, "01:00", 30, 0, {"sat"}},
        {"23:59", 3600, 20, {"mon", "tue", "wed", "thu", "fri", "sat", "sun"}, "23:59", 3600, 20,
         {"mon", "tue", "wed", "thu", "fri", "sat", "sun"}},
        {"12:60", 31, 1, {"wed"}, "01:00", 31, 1, {"wed"}},
        {"", 300, 3, {}, "01:00", 300, 3, {}},
        {"01:00:00", 300, 3, {}, "01:00", 300, 3, {}},
    };
    for (const Case& c : cases) {
        ScheduleRules stored;
        stored.start_time = c.time;
        stored.retry_delay_seconds = c.delay;
        stored.maximum_retries = c.retries;
        stored.days = c.days;
        const ScheduleInputs inputs = schedule_inputs(stored, true, "OFFICE-PC");
        EXPECT_EQ(inputs.start_time, c.shown_time) << c.time;
        EXPECT_EQ(inputs.retry_delay_seconds, c.shown_delay);
        EXPECT_EQ(inputs.maximum_retries, c.shown_retries);
        const ScheduleRules saved = schedule_values(inputs);
        EXPECT_EQ(saved.start_time, c.shown_time);
        EXPECT_EQ(saved.retry_delay_seconds, c.shown_delay);
        EXPECT_EQ(saved.maximum_retries, c.shown_retries);
        EXPECT_EQ(saved.days, c.saved_days) << c.time;
    }
}

// Whatever was stored, saving forces shadow mode and switches both protections on, because going
// live belongs to activation. The task strategy passes through unchanged, and an empty task name
// is replaced by the default one.
TEST(ScheduleTable, SavedScheduleIsShadowWithProtectionsAndCarriesTheTask) {
    ScheduleRules stored;
    stored.mode = "live";
    stored.prevent_concurrent_run = false;
    stored.automatic_rollback = false;
    stored.task_strategy = "existing";
    stored.task_name = "";
    stored.task_host = "";
    ScheduleInputs inputs = schedule_inputs(stored, true, "OFFICE-PC");
    EXPECT_EQ(inputs.task_name, "Ravlo Nightly Processor");
    EXPECT_EQ(inputs.task_host, "OFFICE-PC");
    // An empty stored host is shown as the PC name, but saving the untouched inputs gives an empty
    // host again. Otherwise opening and saving a profile would tie it to whichever PC did so.
    EXPECT_EQ(schedule_values(inputs).task_host, "") << "the filled-in name is not stored";
    // A host typed by the user is stored, with the surrounding spaces removed.
    inputs.task_host = "  NAS-HOST ";
    const ScheduleRules saved = schedule_values(inputs);
    EXPECT_EQ(saved.mode, "shadow");
    EXPECT_TRUE(saved.prevent_concurrent_run);
    EXPECT_TRUE(saved.automatic_rollback);
    EXPECT_EQ(saved.task_strategy, "existing");
    EXPECT_EQ(saved.task_name, "Ravlo Nightly Processor");
    EXPECT_EQ(saved.task_host, "NAS-HOST");
}

TEST(ScheduleTable, AStoredTaskHostIsKept) {
    ScheduleRules stored;
    stored.task_host = "NAS";
    const ScheduleInputs inputs = schedule_inputs(stored, false, "PC");
    EXPECT_EQ(inputs.task_host, "NAS");
    EXPECT_EQ(schedule_values(inputs).task_host, "NAS");
    // A default schedule must survive the round trip with its days intact, whichever days the
    // defaults hold.
    const ScheduleRules default_schedule;
    EXPECT_EQ(schedule_values(schedule_inputs(default_schedule, true, "PC")).days, default_schedule.days);
}

// A stored host wins regardless of the flag. Without one, the PC name is used if the flag is true
// and the name is present and not empty; the remaining cases get the fixed text.
TEST(ScheduleTable, TaskHost) {
    EXPECT_EQ(task_host_text("NAS", true, "PC"), "NAS");
    EXPECT_EQ(task_host_text("NAS", false, "PC"), "NAS");
    EXPECT_EQ(task_host_text("", true, "PC"), "PC");
    EXPECT_EQ(task_host_text("", true, std::nullopt), "Ravlo Host");
    EXPECT_EQ(task_host_text("", true, ""), "Ravlo Host");
    EXPECT_EQ(task_host_text("", false, "PC"), "Ravlo Host");
}

TEST(ScheduleSummary, ProfileRows) {
    ProcessingProfileDraft draft = corvane_profile_template("/a");
    draft.name = "Smith Archive";
    // The two added examples are blank, as the row reports just their number. Type and field
    // counts are read from the draft, so a changed template does not break this test.
    draft.examples.resize(2);
    EXPECT_EQ(profile_summary_rows(draft),
              (ProfileSummaryRows{"Smith Archive",
                                  std::to_string(draft.document_types.size()) + " document types, " +
                                      std::to_string(draft.fields.size()) + " fields, 0 zones",
                                  "2 example PDF(s)",
                                  "{Customer Name}\\{Year}\\{Month}  /  Job{Job Number}_Invoice{Invoice Number}.pdf"}));
}

TEST(ScheduleTaskStatus, SummaryOfEachTaskState) {
    struct Case {
        Json reply;
        ScheduledTaskView view;
    };
    // The time of day is taken from next_run as written: 02:45 with offset +01:00 is shown as
    // 02:45, and the 01:30 passed as the Start field is ignored.
    const Json running = {{"found", true}, {"enabled", true}, {"next_run", "2026-08-16T02:45:00+01:00"}};
    // A reply with no task entry reads the same as found = false. The optional value says whether
    // the task is paused and stays unset until controls are enabled, so a disabled task counts as
    // prepared before activation and as paused after it.
    const Case cases[] = {
        {{{"ravlo_task", {{"found", false}}}, {"controls_enabled", false}},
         {false, false, std::nullopt, "No Ravlo scheduled task exists on NAS."}},
        {{{"controls_enabled", false}}, {false, false, std::nullopt, "No Ravlo scheduled task exists on NAS."}},
        {{{"ravlo_task", {{"found", true}, {"enabled", false}}}, {"controls_enabled", false}},
         {true, false, std::nullopt,
          "Ravlo scheduled processor is prepared on NAS and will start when Ravlo is activated."}},
        {{{"ravlo_task", {{"found", true}, {"enabled", false}}}, {"controls_enabled", true}},
         {true, true, true, "Ravlo scheduled processor on NAS - paused"}},
        // The task's own time where the host reports it, else the Start field.
        {{{"ravlo_task", running}, {"controls_enabled", true}},
         {true, true, false, "Ravlo scheduled processor on NAS - running daily at 02:45"}},
        {{{"ravlo_task", {{"found", true}, {"enabled", true}, {"next_run", ""}}}, {"controls_enabled", true}},
         {true, true, false, "Ravlo scheduled processor on NAS - running daily at 01:30"}},
    };
    for (const Case& c : cases) EXPECT_EQ(scheduled_task_view(c.reply, "NAS", "01:30"), c.view) << c.reply.dump();
    EXPECT_EQ(task_summary_before_check(true), "Task status is checked only when requested.");
    EXPECT_EQ(task_summary_before_check(false),
              "Managed on Ravlo Host. This client can view status but cannot configure or activate the task.");
}

// The flags are set independently of the checks, so cases can combine them freely, such as an
// empty check list with ready = false.
Json checks_reply(const Json& checks, bool ready, bool can_activate, bool locked = false) {
    return {{"checks", checks}, {"ready", ready}, {"can_activate_shadow", can_activate}, {"already_locked", locked}};
}

TEST(ScheduleReadiness, RowsAndTheActivationLine) {
    const Json all_pass = {{{"name", "Activation mode"}, {"status", "pass"}, {"detail", "Shadow Mode selected"}}};
    const Json failing = {{{"name", "Activation mode"}, {"status", "pass"}, {"detail", "ok"}},
                          {{"name", "Representative examples"}, {"status", "fail"}, {"detail", "1 example"}},
                          {{"name", "Production cutover"}, {"status", "warning"}, {"detail", "later"}}};
    // Passed checks are left out of the table, and when no row remains a single PASS row takes
    // their place. The failing reply has three checks and gives two rows, with the status in
    // capitals.
    const std::vector<ReadinessRow> passed{{"Profile readiness", "PASS", "All required profile checks passed"}};
    const std::vector<ReadinessRow> failed{{"Representative examples", "FAIL", "1 example"},
                                           {"Production cutover", "WARNING", "later"}};
    struct Case {
        Json reply;
        bool live;
        std::vector<ReadinessRow> rows;
        std::string status;
        ActivateButton button;
        bool ready;
    };
    // The cases fix the order of decisions: a client that may not activate gets the host-only line
    // even when live, then live wins over failed checks, and after that readiness decides. The
    // view is ready if the reply is ready and activation is allowed, so (true, false) gives false.
    const Case cases[] = {
        {checks_reply(all_pass, true, true), false, passed, ACTIVATION_READY, ActivateButton::enabled, true},
        {checks_reply(failing, false, true), false, failed, ACTIVATION_NOT_READY, ActivateButton::unchanged, false},
        {checks_reply(all_pass, true, false), false, passed, ACTIVATION_HOST_ONLY, ActivateButton::unchanged, false},
        {checks_reply(all_pass, true, false), true, passed, ACTIVATION_HOST_ONLY, ActivateButton::unchanged, false},
        {checks_reply(all_pass, true, true), true, passed, ACTIVATION_LIVE, ActivateButton::active, true},
        {checks_reply(failing, false, true), true, failed, ACTIVATION_LIVE, ActivateButton::active, false},
        {checks_reply(Json::array(), false, true), false, passed, ACTIVATION_NOT_READY, ActivateButton::unchanged,
         false},
    };
    for (const Case& c : cases) {
        const ReadinessView view = readiness_view(c.reply, c.live);
        EXPECT_EQ(view.rows, c.rows) << c.reply.dump();
        EXPECT_EQ(view.status, c.status) << c.reply.dump();
        EXPECT_EQ(view.button, c.button) << c.reply.dump();
        EXPECT_EQ(view.ready, c.ready) << c.reply.dump();
    }
    EXPECT_TRUE(readiness_view(checks_reply(all_pass, true, true, true), false).already_locked);
}

TEST(ScheduleReadiness, ActivationTexts) {
    EXPECT_EQ(activated_task_summary(true), "Ravlo scheduled processing is active and paused.");
    EXPECT_EQ(activated_task_summary(false), "Ravlo scheduled processing is active.");
    EXPECT_EQ(activated_message(true), "Ravlo is now the live production processor. The scheduled task is paused.");
    EXPECT_EQ(activated_message(false), "Ravlo is now the live production processor.");
}

}  // namespace
}  // namespace ravlo::gui
