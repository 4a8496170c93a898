/*
 * Checks the plain functions that turn a scheduled-task status in JSON into the texts and button
 * flags of a TaskView, with no window or host involved. One sample status, live_status(), feeds
 * the tests of task_view; the edge-case and role tables each change a copy of it and look at the
 * fields that depend on the change. The view shown before a status arrives, the deactivation
 * wording and the label-to-flag rule are tested from literal arguments. Expected texts are
 * compared whole, so any change of wording, separator or dash in the rules has to be repeated
 * here.
 */
#include "gui/settings/task_rules.h"

#include <gtest/gtest.h>

namespace ravlo::gui {
namespace {

// Parses a new object on each call, so a test may erase or overwrite members without affecting the
// others. The two task members differ on purpose: production_task is found and task is not, which
// makes it visible in the windows_task text which of them was used.
Json live_status() {
    return Json::parse(R"({
        "state": "Ready", "schedule": "2026-12-27T01:00:00", "last_run": "2026-12-26T01:00:04",
        "next_run": "2026-12-27T01:00:00", "provider": "Anthropic Claude",
        "waiting_count": 5, "ready_count": 3, "held_count": 2,
        "production_task": {"found": true, "task_name": "Ravlo Nightly Processor", "detail": ""},
        "task": {"found": false, "task_name": "Corvane Archive Sorter", "detail": "Task not found"},
        "ravlo_task_run_mode": "signed_in", "ravlo_task_account": "",
        "operation_lock": {"locked": false},
        "safety_message": "Ravlo is the live production processor.",
        "replacement_mode": false, "controls_enabled": true,
        "ravlo_task": {"found": true, "enabled": true}
    })");
}

// No status is passed in here, only the role and the host address, so a host shows dashes as
// placeholders. A host starts with configure and deactivate enabled although the live controls are
// locked.
TEST(TaskRules, InitialViewByRole) {
    const TaskView host = initial_task_view(true, "http://127.0.0.1:8765");
    EXPECT_EQ(host.state, "State: —");
    EXPECT_EQ(host.safety, "Ravlo production processing is not active. Live controls remain locked.");
    EXPECT_FALSE(host.live_controls_enabled);
    EXPECT_TRUE(host.configure_enabled);
    EXPECT_TRUE(host.deactivate_enabled);
    EXPECT_EQ(host.windows_task, "Windows task: —");

    // On a client the address given as the second argument is built into the safety text, and the
    // state line tells the user to refresh.
    const TaskView client = initial_task_view(false, "http://192.168.1.20:8765");
    EXPECT_EQ(client.state, "State: Managed on Ravlo Host - press Refresh Status");
    EXPECT_EQ(client.safety,
              "Managed on Ravlo Host (http://192.168.1.20:8765). This client can view the Host status but cannot "
              "create, pause, run or alter its scheduled task.");
    EXPECT_FALSE(client.live_controls_enabled);
    EXPECT_FALSE(client.configure_enabled);
}

TEST(TaskRules, StatusTexts) {
    const TaskView view = task_view(live_status(), true);
    EXPECT_EQ(view.state, "State: Ready");
    EXPECT_EQ(view.schedule, "Schedule: 2026-12-27T01:00:00");
    EXPECT_EQ(view.last_run, "Last run: 2026-12-26T01:00:04");
    EXPECT_EQ(view.next_run, "Next run: 2026-12-27T01:00:00");
    EXPECT_EQ(view.provider, "AI provider: Anthropic Claude");
    // The three numbers are waiting_count, ready_count and held_count in that order: 5, 3 and 2.
    EXPECT_EQ(view.waiting, "Waiting Bundles: 5 total · 3 ready · 2 held/not ready");
    // Three parts joined by a middle dot: task name, detection, run mode. The detection part reads
    // "Detected on this host" because found is true; the run mode "signed_in" gives the last part.
    EXPECT_EQ(view.windows_task,
              "Windows task: Ravlo Nightly Processor · Detected on this host · Runs while the Windows user is signed in");
    EXPECT_EQ(view.archive_lock, "Archive lock: Free");
    EXPECT_EQ(view.safety, "Ravlo is the live production processor.");
    // The label names the action a click would take, not the current state: the task is enabled,
    // so the button offers to disable it.
    EXPECT_EQ(view.enable_label, "Disable Task");
    EXPECT_EQ(view.deactivate_label, "Deactivate Ravlo");
}

// Each row makes one change to the sample status and names the single field it should alter.
// Absent, null and empty values have their own rows because the fallbacks differ between fields.
TEST(TaskRules, StatusEdgeTable) {
    const struct {
        const char* name;
        std::function<void(Json&)> change;
        // A pointer to member lets one loop check different fields; it can only name std::string
        // members, so the boolean flags are tested in a separate table.
        std::string TaskView::*field;
        std::string text;
    } cases[] = {
        {"missing counts", [](Json& s) { s.erase("waiting_count"); s.erase("ready_count"); s["held_count"] = nullptr; },
         &TaskView::waiting, "Waiting Bundles: 0 total · 0 ready · 0 held/not ready"},
        {"empty next run", [](Json& s) { s["next_run"] = ""; }, &TaskView::next_run,
         "Next run: Not reported on this host"},
        {"missing next run", [](Json& s) { s.erase("next_run"); }, &TaskView::next_run,
         "Next run: Not reported on this host"},
        {"empty last run", [](Json& s) { s["last_run"] = ""; }, &TaskView::last_run, "Last run: Not recorded"},
        {"unattended with no account",
         [](Json& s) {
             s["ravlo_task_run_mode"] = "unattended";
             // An account that is present but empty is printed as it is, leaving the text ending
             // in "as " with a trailing space.
             s["ravlo_task_account"] = "";
         },
         &TaskView::windows_task,
         "Windows task: Ravlo Nightly Processor · Detected on this host · Unattended as "},
        {"unattended, account key absent",
         [](Json& s) {
             s["ravlo_task_run_mode"] = "unattended";
             // Only a missing key brings in the fallback words "Windows account", unlike the empty
             // string in the row above.
             s.erase("ravlo_task_account");
         },
         &TaskView::windows_task,
         "Windows task: Ravlo Nightly Processor · Detected on this host · Unattended as Windows account"},
        {"unattended with an account",
         [](Json& s) {
             s["ravlo_task_run_mode"] = "unattended";
             s["ravlo_task_account"] = "OFFICE\\scanner";
         },
         &TaskView::windows_task,
         "Windows task: Ravlo Nightly Processor · Detected on this host · Unattended as OFFICE\\scanner"},
        {"production task not found",
         [](Json& s) { s["production_task"] = Json::parse(R"({"found": false, "task_name": "Ravlo Nightly Processor",
                                                               "detail": "Task not found"})"); },
         &TaskView::windows_task,
         "Windows task: Ravlo Nightly Processor · Task not found · Runs while the Windows user is signed in"},
        {"no production task: the task member",
         [](Json& s) { s.erase("production_task"); }, &TaskView::windows_task,
         "Windows task: Corvane Archive Sorter · Task not found · Runs while the Windows user is signed in"},
        {"no task at all",
         [](Json& s) { s.erase("production_task"); s.erase("task"); }, &TaskView::windows_task,
         "Windows task: Not configured · Not detected · Runs while the Windows user is signed in"},
        {"lock held", [](Json& s) { s["operation_lock"] = Json::parse(R"({"locked": true, "operation": "Folder merge"})"); },
         &TaskView::archive_lock, "Archive lock: In use — Folder merge"},
        {"lock held, no operation", [](Json& s) { s["operation_lock"] = Json::parse(R"({"locked": true})"); },
         &TaskView::archive_lock, "Archive lock: In use — archive operation"},
        {"task disabled", [](Json& s) { s["ravlo_task"]["enabled"] = false; }, &TaskView::enable_label, "Enable Task"},
        {"no own task", [](Json& s) { s.erase("ravlo_task"); }, &TaskView::enable_label, "Enable Task"},
        {"replacement mode", [](Json& s) { s["replacement_mode"] = true; }, &TaskView::deactivate_label,
         "Restore Previous Task"},
    };
    for (const auto& c : cases) {
        // A new status per row keeps one row's erased members from leaking into the next.
        Json status = live_status();
        c.change(status);
        EXPECT_EQ(task_view(status, true).*(c.field), c.text) << c.name;
    }
}

// Covers all four combinations of role and controls_enabled. On a host, live and deactivate follow
// controls_enabled while configure is its opposite; on a client all three stay false.
TEST(TaskRules, ControlsByRoleAndLiveState) {
    const struct {
        bool host;
        bool controls_enabled;
        bool live;
        bool configure;
        bool deactivate;
    } cases[] = {
        {true, true, true, false, true},
        {true, false, false, true, false},
        {false, true, false, false, false},  // a client never gets the controls
        {false, false, false, false, false},
    };
    for (const auto& c : cases) {
        Json status = live_status();
        status["controls_enabled"] = c.controls_enabled;
        const TaskView view = task_view(status, c.host);
        EXPECT_EQ(view.live_controls_enabled, c.live) << c.host << c.controls_enabled;
        EXPECT_EQ(view.configure_enabled, c.configure) << c.host << c.controls_enabled;
        EXPECT_EQ(view.deactivate_enabled, c.deactivate) << c.host << c.controls_enabled;
    }
}

// The flag selects the whole set of texts: false for plain deactivation, true for restoring the
// previous task.
TEST(TaskRules, DeactivationTextsAndEnableFlag) {
    EXPECT_EQ(deactivation_texts(false),
              (DeactivationTexts{"Deactivate Ravlo", "Disable Ravlo production processing?",
                                 "Ravlo production processing was disabled."}));
    EXPECT_EQ(deactivation_texts(true),
              (DeactivationTexts{"Rollback to Previous Task", "Disable Ravlo and restore the previous production task?",
                                 "Ravlo was disabled and the previous task restored."}));
    // The flag is derived from the button's label, so these strings must stay in step with the
    // enable_label texts that task_view returns. The combined label "Enable / Disable" counts as a
    // request to enable.
    EXPECT_TRUE(enable_flag_for("Enable Task"));
    EXPECT_TRUE(enable_flag_for("Enable / Disable"));
    EXPECT_FALSE(enable_flag_for("Disable Task"));
}

}  // namespace
}  // namespace ravlo::gui
