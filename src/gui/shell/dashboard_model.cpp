/*
 * Turns the host's JSON replies into plain display values: label texts, card contents, badge
 * counts, button state and progress bar numbers. It touches no widgets and keeps no state between
 * calls, so the same reply, role and polling flag give the same result. Both display builders read
 * fields through the helpers at the top, which turn absent or null fields into a shared null, and
 * from there into zero or a fallback text. One builder handles the status reply, the other the
 * progress reply of a run.
 */
#include "gui/shell/dashboard_model.h"

#include <algorithm>

#include "support/text.h"

namespace ravlo::gui {

namespace {

QString text_of(const Json& value) { return QString::fromStdString(as_text(value)); }

// Gives a shared null when object is not a JSON object or lacks the key, so lookups can be chained
// without checks. The result is a reference into object, so it must not outlive it.
const Json& member(const Json& object, const char* key) {
    static const Json null_value;
    if (!object.is_object()) return null_value;
    const auto found = object.find(key);
    return found == object.end() ? null_value : *found;
}

std::int64_t number_or_zero(const Json& object, const char* key) {
    const Json& value = member(object, key);
    if (value.is_null()) return 0;
    // Blank text counts as zero before whole_number gets to see it.
    if (value.is_string() && trim(value.get<std::string>()).empty()) return 0;
    return whole_number(value).value_or(0);
}

}  // namespace

// dashboard_display picks captions by index, so the order here must match the order of its cards.
const QStringList& stat_card_captions() {
    static const QStringList captions = {
        QStringLiteral("Waiting to process"), QStringLiteral("Needs attention"), QStringLiteral("Last scheduled run"),
        QStringLiteral("Archive"), QStringLiteral("AI usage this month"), QStringLiteral("Quarantine"),
    };
    return captions;
}

// A missing count reads "Unavailable" rather than 0, so an unread folder does not look like an
// empty one. badge_count gives 0 for the same field, which leaves the badge without a number.
QString count_text(const Json& reply, const char* key) {
    const Json& value = member(reply, key);
    if (value.is_null()) return QStringLiteral("Unavailable");
    return text_of(value);
}

std::int64_t badge_count(const Json& reply, const char* key) {
    const Json& value = member(reply, key);
    if (value.is_null()) return 0;
    return whole_number(value).value_or(0);
}

// A count of 3 for "Quarantine" gives "Quarantine   (3)"; zero or less gives the bare name.
QString badge_text(const QString& name, std::int64_t count) {
    if (count <= 0) return name;
    return name + QStringLiteral("   (") + QString::number(count) + QStringLiteral(")");
}

// The role is tested before the task hint, so a machine that is not the host is never told to
// activate processing.
QString run_now_tooltip(bool enabled, bool host_role) {
    if (enabled) return QStringLiteral("Start Ravlo processing now");
    if (!host_role) return QStringLiteral("Run Now is available only on the Ravlo Host");
    return QStringLiteral("Activate scheduled processing from the Processing Profile first");
}

DashboardDisplay dashboard_display(const Json& reply, bool host_role, bool polling) {
    DashboardDisplay display;
    display.host_label = QStringLiteral("● Host: ") + text_of(member(reply, "host_name"));
    const bool nas = truthy(member(reply, "nas_connected"));
    display.nas_label = nas ? QStringLiteral("● NAS") : QStringLiteral("● NAS unavailable");
    display.nas_look = nas ? QStringLiteral("Good") : QStringLiteral("Warning");

    const Json& last_run = member(reply, "last_run");
    const QString last_run_text = text_of(last_run);
    const QStringList& captions = stat_card_captions();
    display.cards = {
        {captions[0], count_text(reply, "waiting_count"), QStringLiteral("Read directly from scanned folder")},
        {captions[1], count_text(reply, "attention_count"), QStringLiteral("Read directly from attention folder")},
        {captions[2], last_run_text.isEmpty() ? QStringLiteral("Not recorded") : last_run_text,
         QStringLiteral("Processed total: ") + text_of(member(reply, "processed_total"))},
        {captions[3], count_text(reply, "customer_count"), QStringLiteral("Customer folders")},
        {captions[4], QStringLiteral("—"), QStringLiteral("Usage tracking starts in v0.5.0")},
        {captions[5], count_text(reply, "quarantine_count"), QStringLiteral("Protected files awaiting a decision")},
    };

    // Tests for the key itself, not for null: only an absent key gives "status unavailable". The
    // check must come before the indexing, because a const reply cannot have the key added.
    const bool has_task = reply.is_object() && reply.contains("task_status");
    const QString task_status = has_task ? text_of(reply["task_status"]) : QStringLiteral("status unavailable");
    display.task_label = QStringLiteral("● Scheduled task: ") + task_status;

    // The match is on the exact status text, so a change of wording on the host side would leave
    // the button disabled.
    display.run_enabled = host_role && has_task && task_status == QStringLiteral("Ravlo live") && !polling;
    display.run_next_step = display.run_enabled && badge_count(reply, "waiting_count") > 0;
    display.run_tooltip = run_now_tooltip(display.run_enabled, host_role);

    // Filled by position: waiting, attention, folder merge, quarantine. The folder merge count
    // appears only here and has no card.
    display.badges = {badge_count(reply, "waiting_count"), badge_count(reply, "attention_count"),
                      badge_count(reply, "folder_merge_attention_count"), badge_count(reply, "quarantine_count")};
    display.system_label = nas ? QStringLiteral("● Systems available") : QStringLiteral("● Host connected; NAS unavailable");
    return display;
}

ProgressDisplay progress_display(const Json& progress) {
    ProgressDisplay display;
    const Json& events = member(progress, "events");
    if (events.is_array()) {
        for (const Json& event : events) display.events << text_of(event);
    }
    const std::int64_t current = number_or_zero(progress, "current");
    const std::int64_t total = number_or_zero(progress, "total");
    display.running = truthy(member(progress, "running"));
    // Counts are 64-bit but the bar takes int, so negatives become 0 and large values stop at
    // INT32_MAX.
    const auto clamp_int = [](std::int64_t value) {
        return static_cast<int>(std::clamp<std::int64_t>(value, 0, INT32_MAX));
    };
    if (total > 0) {
        display.bar_maximum = clamp_int(total);
        display.bar_value = clamp_int(std::min(current, total));
    } else if (display.running) {
        // QProgressBar shows a busy indicator when its minimum and maximum are both 0, which suits
        // a run whose total is not known yet.
        display.bar_maximum = 0;
    }
    if (display.running) {
        display.status = total > 0 ? QStringLiteral("Processing Waiting Bundles - %1 of %2 completed")
                                         .arg(QString::number(current), QString::number(total))
                                   : QStringLiteral("Starting Ravlo production processing...");
        return display;
    }

    // A missing status counts as complete, and so does any text other than "failed" or "idle".
    const Json& status_value = member(progress, "status");
    const QString status = status_value.is_null() ? QStringLiteral("complete") : text_of(status_value);
    if (status == QStringLiteral("failed")) {
        const QString error = text_of(member(progress, "error"));
        display.status = QStringLiteral("Failed - ") + (error.isEmpty() ? QStringLiteral("see the output below") : error);
    } else if (status == QStringLiteral("idle")) {
        display.status = QStringLiteral("No Ravlo run has been started in this session.");
    } else {
        // Without a summary this is null, and each number below becomes 0.
        const Json& summary = member(progress, "summary");
        display.status = QStringLiteral("Completed - %1 Bundle(s), %2 Set(s) filed, %3 sent to Attention, %4 failed")
                             .arg(QString::number(number_or_zero(summary, "completed")),
                                  QString::number(number_or_zero(summary, "filed_sets")),
                                  QString::number(number_or_zero(summary, "attention_sets")),
                                  QString::number(number_or_zero(summary, "failed")));
    }
    // At least 1, so a stopped run never gets the 0 to 0 busy range: total 0 and current 0 give an
    // empty bar from 0 to 1.
    const std::int64_t maximum = std::max<std::int64_t>(total, 1);
    display.bar_minimum = 0;
    display.bar_maximum = clamp_int(maximum);
    display.bar_value = clamp_int(std::min(current, maximum));
    return display;
}

}  // namespace ravlo::gui
