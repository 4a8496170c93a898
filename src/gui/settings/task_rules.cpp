/*
 * Turns a host's JSON status reply into the finished texts and enable flags of the Scheduled Task
 * tab, without touching a widget. initial_task_view gives the placeholders used before a reply
 * exists and task_view builds a full view from one reply; both fill the same TaskView, so either
 * can be shown the same way. Nothing is kept between calls, so a result depends on the arguments
 * alone. The enable button's label is also input: enable_flag_for reads the wanted flag back out
 * of the text that task_view chose.
 */
#include "gui/settings/task_rules.h"

#include "gui/common/format.h"
#include "support/text.h"

namespace ravlo::gui {
namespace {

bool has_member(const Json& object, const char* name) {
    return object.is_object() && object.contains(name);
}

// The text of a value, or the fallback when that text is empty.
std::string text_or(const Json& value, const std::string& fallback) {
    const std::string text = as_text(value);
    return text.empty() ? fallback : text;
}

std::string count_text(const Json& value) {
    return std::to_string(count_value(value));
}

}  // namespace

TaskView initial_task_view(bool is_host, const std::string& host_url) {
    TaskView view;
    view.state = is_host ? "State: —" : "State: Managed on Ravlo Host - press Refresh Status";
    view.schedule = "Schedule: —";
    view.last_run = "Last run: —";
    view.next_run = "Next run: —";
    view.provider = "AI provider: —";
    view.archive_lock = "Archive lock: —";
    view.waiting = "Waiting Bundles: —";
    view.windows_task = "Windows task: —";
    view.safety = is_host ? "Ravlo production processing is not active. Live controls remain locked."
                          : "Managed on Ravlo Host (" + host_url +
                                "). This client can view the Host status but cannot create, pause, run or alter its "
                                "scheduled task.";
    view.deactivate_label = "Deactivate Ravlo";
    view.enable_label = "Enable / Disable";
    // Before a status is known the host may use both management actions; task_view later narrows
    // them to one.
    view.configure_enabled = is_host;
    view.deactivate_enabled = is_host;
    return view;
}

TaskView task_view(const Json& status, bool is_host) {
    TaskView view;
    view.state = "State: " + as_text(reply_member(status, "state"));
    view.schedule = "Schedule: " + as_text(reply_member(status, "schedule"));
    view.last_run = "Last run: " + text_or(reply_member(status, "last_run"), "Not recorded");
    view.next_run = "Next run: " + text_or(reply_member(status, "next_run"), "Not reported on this host");
    view.provider = "AI provider: " + as_text(reply_member(status, "provider"));
    view.waiting = "Waiting Bundles: " + count_text(reply_member(status, "waiting_count")) + " total · " +
                   count_text(reply_member(status, "ready_count")) + " ready · " +
                   count_text(reply_member(status, "held_count")) + " held/not ready";

    // The production_task member wins whenever its key is present, even with a null value, because
    // only presence is tested.
    const Json& task = has_member(status, "production_task") ? reply_member(status, "production_task") : reply_member(status, "task");
    std::string run_mode;
    // Only the exact text "unattended" selects this branch; a different mode is shown as running
    // while the user is signed in.
    if (as_text(reply_member(status, "ravlo_task_run_mode")) == "unattended") {
        run_mode = "Unattended as " + (has_member(status, "ravlo_task_account")
                                           ? as_text(reply_member(status, "ravlo_task_account"))
                                           : std::string("Windows account"));
    } else {
        run_mode = "Runs while the Windows user is signed in";
    }
    const bool found = truthy(reply_member(task, "found"));
    // The detail text appears only for a task that was not found. With empty name and detail texts
    // the line reads "Not configured · Not detected", followed by the run mode.
    view.windows_task = "Windows task: " + text_or(reply_member(task, "task_name"), "Not configured") + " · " +
                        (found ? std::string("Detected on this host") : text_or(reply_member(task, "detail"), "Not detected")) +
                        " · " + run_mode;

    const Json& lock = reply_member(status, "operation_lock");
    view.archive_lock = truthy(reply_member(lock, "locked"))
                            ? "Archive lock: In use — " + text_or(reply_member(lock, "operation"), "archive operation")
                            : "Archive lock: Free";

    view.safety = as_text(reply_member(status, "safety_message"));
    view.replacement_mode = truthy(reply_member(status, "replacement_mode"));
    view.deactivate_label = view.replacement_mode ? "Restore Previous Task" : "Deactivate Ravlo";

    // A client gets false for all three flags whatever the reply says. On the host, configure and
    // deactivate are opposites, so exactly one of them is enabled.
    const bool active = truthy(reply_member(status, "controls_enabled")) && is_host;
    view.live_controls_enabled = active;
    view.configure_enabled = is_host && !active;
    view.deactivate_enabled = is_host && active;
    // The label names what a press will do, the opposite of the current state. Its first word must
    // stay "Enable" or "Disable" for enable_flag_for to work.
    view.enable_label = truthy(reply_member(reply_member(status, "ravlo_task"), "enabled")) ? "Disable Task" : "Enable Task";
    return view;
}

DeactivationTexts deactivation_texts(bool replacement_mode) {
    if (replacement_mode) {
        return {"Rollback to Previous Task", "Disable Ravlo and restore the previous production task?",
                "Ravlo was disabled and the previous task restored."};
    }
    return {"Deactivate Ravlo", "Disable Ravlo production processing?", "Ravlo production processing was disabled."};
}

// Case matters and only the start counts: "Enable Task" gives true, "Disable Task" false.
bool enable_flag_for(const std::string& button_text) {
    return button_text.starts_with("Enable");
}

}  // namespace ravlo::gui
