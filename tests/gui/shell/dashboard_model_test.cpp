/*
 * Checks how host replies and run records turn into the texts, badges and button states of the
 * dashboard, using plain function calls without a window or a host. The dashboard tests start from
 * one complete reply and change single fields, then pass it to dashboard_display together with the
 * host role and the polling state. The progress tests do the same with run records and
 * progress_display.
 */
#include "gui/shell/dashboard_model.h"

#include <gtest/gtest.h>

#include "gui/support/gui_test.h"

namespace ravlo::gui {
namespace {

// The counts all differ (3, 2, 1234, 5000, 0 and 4), so a value that lands on the wrong card or
// badge shows up.
Json full_reply() {
    return Json::parse(R"({"host_name": "ARCHIVE-PC", "nas_connected": true, "waiting_count": 3,
        "attention_count": 2, "last_run": "2026-12-24 01:00:05", "processed_total": 1234,
        "customer_count": 5000, "quarantine_count": 0, "task_status": "Ravlo live",
        "folder_merge_attention_count": 4})");
}

TEST(DashboardDisplay, ShowsEveryCardAndBadgeOfAReply) {
    const DashboardDisplay display = dashboard_display(full_reply(), true, false);
    EXPECT_EQ(display.host_label, QStringLiteral("● Host: ARCHIVE-PC"));
    EXPECT_EQ(display.nas_label, QStringLiteral("● NAS"));
    EXPECT_EQ(display.nas_look, QStringLiteral("Good"));
    // The order matters, since other tests and the window address cards by index. The processed
    // total appears in the note of the last run, and the AI usage card shows a dash because the
    // reply has no field for it.
    const std::vector<StatCardText> cards = {
        {"Waiting to process", "3", "Read directly from scanned folder"},
        {"Needs attention", "2", "Read directly from attention folder"},
        {"Last scheduled run", "2026-12-24 01:00:05", "Processed total: 1234"},
        {"Archive", "5000", "Customer folders"},
        {"AI usage this month", "—", "Usage tracking starts in v0.5.0"},
        {"Quarantine", "0", "Protected files awaiting a decision"},
    };
    EXPECT_EQ(display.cards, cards);
    EXPECT_EQ(display.task_label, QStringLiteral("● Scheduled task: Ravlo live"));
    EXPECT_TRUE(display.run_enabled);
    EXPECT_TRUE(display.run_next_step);
    EXPECT_EQ(display.run_tooltip, QStringLiteral("Start Ravlo processing now"));
    // The order is waiting, attention, folder merging, quarantine, as the reply's 3, 2, 4 and 0
    // show.
    EXPECT_EQ(display.badges, (BadgeCounts{3, 2, 4, 0}));
    EXPECT_EQ(display.system_label, QStringLiteral("● Systems available"));
}

TEST(DashboardDisplay, UnreachableNasAndNullCounts) {
    Json reply = full_reply();
    reply["nas_connected"] = false;
    // A null count means that the value is not known. The card then says so instead of showing 0,
    // while the badge falls back to 0 and so disappears.
    reply["waiting_count"] = nullptr;
    reply["attention_count"] = nullptr;
    reply["customer_count"] = nullptr;
    reply["quarantine_count"] = nullptr;
    reply["last_run"] = "";
    // Removed rather than set to null, to cover a reply that lacks the key.
    reply.erase("task_status");
    const DashboardDisplay display = dashboard_display(reply, true, false);
    EXPECT_EQ(display.nas_label, QStringLiteral("● NAS unavailable"));
    EXPECT_EQ(display.nas_look, QStringLiteral("Warning"));
    EXPECT_EQ(display.system_label, QStringLiteral("● Host connected; NAS unavailable"));
    // Index 2 is left out because an empty last run has its own text, and index 4 because AI usage
    // does not come from the reply.
    for (int index : {0, 1, 3, 5}) EXPECT_EQ(display.cards[index].value, QStringLiteral("Unavailable"));
    EXPECT_EQ(display.cards[2].value, QStringLiteral("Not recorded"));
    EXPECT_EQ(display.task_label, QStringLiteral("● Scheduled task: status unavailable"));
    // The folder merging count was not touched, so its 4 stays while the nulled counts become 0.
    EXPECT_EQ(display.badges, (BadgeCounts{0, 0, 4, 0}));
    EXPECT_FALSE(display.run_enabled);
}

TEST(DashboardDisplay, RunSorterNowMatrix) {
    struct Case {
        bool host;
        const char* task_status;
        bool polling;
        int waiting;
        bool enabled;
        bool next_step;
        const char* tooltip;
    };
    // The role decides first: a client gets the host-only tooltip whatever the task status is. On
    // the host the task must be live and no run may be polled; both failures share one tooltip.
    // The next-step mark also needs waiting documents, so with 0 waiting the button is enabled but
    // not marked.
    const Case cases[] = {
        {true, "Ravlo live", false, 3, true, true, "Start Ravlo processing now"},
        {true, "Ravlo live", false, 0, true, false, "Start Ravlo processing now"},
        {true, "Ravlo live", true, 3, false, false, "Activate scheduled processing from the Processing Profile first"},
        {true, "Ravlo prepared (disabled)", false, 3, false, false,
         "Activate scheduled processing from the Processing Profile first"},
        {false, "Ravlo live", false, 3, false, false, "Run Now is available only on the Ravlo Host"},
        {false, "Not configured", false, 0, false, false, "Run Now is available only on the Ravlo Host"},
    };
    for (const Case& c : cases) {
        // Built anew for each row, so no change carries over to the next one.
        Json reply = full_reply();
        reply["task_status"] = c.task_status;
        reply["waiting_count"] = c.waiting;
        const DashboardDisplay display = dashboard_display(reply, c.host, c.polling);
        EXPECT_EQ(display.run_enabled, c.enabled) << c.task_status << " host " << c.host;
        EXPECT_EQ(display.run_next_step, c.next_step) << c.task_status;
        EXPECT_EQ(display.run_tooltip, QString::fromUtf8(c.tooltip)) << c.task_status;
    }
}

TEST(DashboardDisplay, BadgeTexts) {
    // Zero and negative counts give the bare name; a positive count is added in brackets after
    // three spaces, as 12 shows.
    EXPECT_EQ(badge_text("Quarantine", 0), QStringLiteral("Quarantine"));
    EXPECT_EQ(badge_text("Quarantine", -1), QStringLiteral("Quarantine"));
    EXPECT_EQ(badge_text("Attention / Review", 12), QStringLiteral("Attention / Review   (12)"));
    // A null and a missing key both count as 0, and a number sent as text is still read, so "7"
    // gives 7.
    EXPECT_EQ(badge_count(Json::parse(R"({"a": null})"), "a"), 0);
    EXPECT_EQ(badge_count(Json::parse(R"({})"), "a"), 0);
    EXPECT_EQ(badge_count(Json::parse(R"({"a": "7"})"), "a"), 7);
}

TEST(ProgressDisplayTest, RunningAndFinishedRecords) {
    struct Case {
        const char* record;
        ProgressDisplay expected;
    };
    // The three numbers are the bar's minimum, maximum and value. With 9 of 4 the value is held at
    // 4 while the text keeps the 9. A running record without a total gives 0 to 0, which a Qt
    // progress bar shows as busy; a finished one gets 1 as its maximum, so the bar stands still.
    // The last row has no status, and its text comes from the summary.
    const Case cases[] = {
        {R"({"running": true, "status": "running", "current": 1, "total": 4, "events": ["a", "b"]})",
         {true, {"a", "b"}, 0, 4, 1, "Processing Waiting Bundles - 1 of 4 completed"}},
        {R"({"running": true, "status": "running", "current": 9, "total": 4, "events": []})",
         {true, {}, 0, 4, 4, "Processing Waiting Bundles - 9 of 4 completed"}},
        {R"({"running": true, "current": "", "total": null})",
         {true, {}, 0, 0, 0, "Starting Ravlo production processing..."}},
        {R"({"running": false, "status": "failed", "error": "Archive folder is unavailable", "current": 0, "total": 2})",
         {false, {}, 0, 2, 0, "Failed - Archive folder is unavailable"}},
        {R"({"running": false, "status": "failed", "error": ""})",
         {false, {}, 0, 1, 0, "Failed - see the output below"}},
        {R"({"running": false, "status": "idle"})",
         {false, {}, 0, 1, 0, "No Ravlo run has been started in this session."}},
        {R"({"running": false, "current": 2, "total": 2,
             "summary": {"completed": 2, "filed_sets": 5, "attention_sets": 1, "failed": 0}})",
         {false, {}, 0, 2, 2, "Completed - 2 Bundle(s), 5 Set(s) filed, 1 sent to Attention, 0 failed"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(progress_display(Json::parse(c.record)), c.expected) << c.record;
    }
    // These endings share one text. Its counts come from the summary, not from current and total:
    // completed gives 1, and the three missing keys count as 0.
    for (const char* status : {"stopped", "skipped", "completed_with_failures", "complete"}) {
        Json record = Json::parse(R"({"running": false, "current": 1, "total": 3, "summary": {"completed": 1}})");
        record["status"] = status;
        EXPECT_EQ(progress_display(record).status,
                  QStringLiteral("Completed - 1 Bundle(s), 0 Set(s) filed, 0 sent to Attention, 0 failed"))
            << status;
    }
}

}  // namespace
}  // namespace ravlo::gui
