/*
 * Translates between a stored schedule and the values its widgets hold, and turns replies about
 * the task and the readiness checks into texts and button states. schedule_inputs and
 * schedule_values are the two halves of a round trip: both use the same time and range helpers,
 * and filled_task_host carries from one to the other that the host name shown was only a filler.
 * scheduled_task_view and readiness_view read parsed JSON and settle their cases in a fixed order,
 * where the first match decides. Nothing here keeps state between calls.
 */
#include "gui/profiles/schedule_rules.h"

#include <algorithm>

#include "gui/common/format.h"
#include "support/text.h"

namespace ravlo::gui {
namespace {

const Json& member(const Json& object, const char* name) { return reply_member(object, name); }

// The length is tested before the characters are indexed, and both must be digits before the sum
// is taken, so "7" and "+7" fail. The limit is inclusive: with 23, "23" passes and "24" does not.
bool two_digits(std::string_view text, int limit) {
    return text.size() == 2 && text[0] >= '0' && text[0] <= '9' && text[1] >= '0' && text[1] <= '9' &&
           (text[0] - '0') * 10 + (text[1] - '0') <= limit;
}

// The "HH:mm" of a round-trip time text ("2026-08-16T02:30:00+01:00" gives "02:30").
std::optional<std::string> time_of_day(std::string_view stamp) {
    const std::size_t t = stamp.find('T');
    // Six characters are needed from the T on: the T, two digits, a colon and two more digits.
    // "2026-08-16T02:30" has its T at 10 and exactly 16 characters, so it just passes.
    if (t == std::string_view::npos || stamp.size() < t + 6) return std::nullopt;
    const std::string_view hours = stamp.substr(t + 1, 2);
    const std::string_view minutes = stamp.substr(t + 4, 2);
    // Seconds and the UTC offset are not looked at, so the result is the clock time as written in
    // the stamp, not converted to this computer's zone.
    if (stamp[t + 3] != ':' || !two_digits(hours, 23) || !two_digits(minutes, 59)) return std::nullopt;
    return std::string(hours) + ":" + std::string(minutes);
}

}  // namespace

// Nothing is repaired: "1:30" and "02:30:00" fail on length and "24:00" on the hour, and all three
// give the fallback. Both directions of the round trip pass through here.
std::string schedule_time_text(std::string_view stored) {
    if (stored.size() == 5 && stored[2] == ':' && two_digits(stored.substr(0, 2), 23) &&
        two_digits(stored.substr(3, 2), 59)) {
        return std::string(stored);
    }
    return "01:00";
}

// Out-of-range values move to the nearest bound: 10 becomes 30 and 5000 becomes 3600.
std::int64_t clamped_retry_delay(std::int64_t seconds) { return std::clamp(seconds, MIN_RETRY_DELAY, MAX_RETRY_DELAY); }

// The explicit type is needed because the literal 0 is an int while the other arguments are
// 64-bit, and std::clamp deduces a single type. A negative count becomes 0.
std::int64_t clamped_retries(std::int64_t retries) { return std::clamp<std::int64_t>(retries, 0, MAX_RETRIES); }

// A stored name wins on host and client alike; the computer's own name is only a substitute on a
// host.
std::string task_host_text(std::string_view stored, bool is_host, const std::optional<std::string>& computer_name) {
    if (!stored.empty()) return std::string(stored);
    if (is_host && computer_name && !computer_name->empty()) return *computer_name;
    return "Ravlo Host";
}

ScheduleInputs schedule_inputs(const ScheduleRules& schedule, bool is_host,
                               const std::optional<std::string>& computer_name) {
    ScheduleInputs inputs;
    for (std::size_t index = 0; index < DAY_KEYS.size(); ++index) {
        // Days are matched by exact key, so a stored entry outside DAY_KEYS ticks no box and is
        // not given back later; a repeated day ticks its box once.
        inputs.days[index] = std::find(schedule.days.begin(), schedule.days.end(), DAY_KEYS[index]) != schedule.days.end();
    }
    inputs.start_time = schedule_time_text(schedule.start_time);
    inputs.retry_delay_seconds = clamped_retry_delay(schedule.retry_delay_seconds);
    inputs.maximum_retries = clamped_retries(schedule.maximum_retries);
    inputs.task_host = task_host_text(schedule.task_host, is_host, computer_name);
    // Set only when the shown name was substituted. For a stored name it stays empty, which tells
    // schedule_values to keep the field's text even if it equals this computer's name.
    if (schedule.task_host.empty()) inputs.filled_task_host = inputs.task_host;
    inputs.task_strategy = schedule.task_strategy;
    inputs.task_name = schedule.task_name.empty() ? std::string(DEFAULT_TASK_NAME) : schedule.task_name;
    return inputs;
}

ScheduleRules schedule_values(const ScheduleInputs& inputs) {
    ScheduleRules schedule;
    // Emptied first so that only ticked boxes count, whatever days a new ScheduleRules starts
    // with. The keys are then added in Monday to Sunday order, not in the order they were stored.
    schedule.days.clear();
    for (std::size_t index = 0; index < DAY_KEYS.size(); ++index) {
        if (inputs.days[index]) schedule.days.emplace_back(DAY_KEYS[index]);
    }
    schedule.start_time = schedule_time_text(inputs.start_time);
    schedule.retry_delay_seconds = clamped_retry_delay(inputs.retry_delay_seconds);
    schedule.maximum_retries = clamped_retries(inputs.maximum_retries);
    schedule.task_host = trim(inputs.task_host);
    // With no stored host and "PC-7" filled in, an untouched field gives back an empty host, while
    // typing "PC-8" stores "PC-8". Trimming comes first so that stray spaces around the filler do
    // not turn it into a stored name.
    if (!inputs.filled_task_host.empty() && schedule.task_host == inputs.filled_task_host) schedule.task_host.clear();
    // Fixed here, not taken from the inputs. The wizard's templates set the same mode beforehand,
    // because template_switch compares whole drafts and a differing mode would make untouched
    // pages look edited.
    schedule.mode = "shadow";
    schedule.prevent_concurrent_run = true;
    schedule.task_strategy = inputs.task_strategy;
    schedule.task_name = inputs.task_name;
    schedule.automatic_rollback = true;
    return schedule;
}

ProfileSummaryRows profile_summary_rows(const ProcessingProfileDraft& draft) {
    // The values fill the struct by position and all are strings, so a changed order here or in
    // ProfileSummaryRows would still compile and put texts in the wrong rows.
    return {draft.name,
            std::to_string(draft.document_types.size()) + " document types, " + std::to_string(draft.fields.size()) +
                " fields, " + std::to_string(draft.zones.size()) + " zones",
            std::to_string(draft.examples.size()) + " example PDF(s)",
            draft.output_rules.folder_pattern + "  /  " + draft.output_rules.filename_pattern};
}

std::string prepared_task_summary(std::string_view task_host) {
    return "Ravlo scheduled processor is prepared on " + std::string(task_host) +
           " and will start when Ravlo is activated.";
}

std::string task_summary_before_check(bool is_host) {
    return is_host ? "Task status is checked only when requested."
                   : "Managed on Ravlo Host. This client can view status but cannot configure or activate the task.";
}

// A missing task is reported first, even if the reply has controls enabled; then a task that is
// prepared but not live; only then is the paused or running state worked out. Both early returns
// leave paused unset, so a caller must test it before reading it.
ScheduledTaskView scheduled_task_view(const Json& reply, std::string_view task_host, std::string_view start_time) {
    const Json& task = member(reply, "ravlo_task");
    ScheduledTaskView view;
    view.found = truthy(member(task, "found"));
    view.live = truthy(member(reply, "controls_enabled"));
    const std::string host(task_host);
    if (!view.found) {
        view.summary = "No Ravlo scheduled task exists on " + host + ".";
        return view;
    }
    if (!view.live) {
        view.summary = prepared_task_summary(task_host);
        return view;
    }
    const bool paused = !truthy(member(task, "enabled"));
    view.paused = paused;
    std::string state = "paused";
    if (!paused) {
        const Json& next_run = member(task, "next_run");
        // The type is tested first because get<std::string>() throws on another JSON type.
        // time_of_day returns its own string, so nothing points into the temporary afterwards.
        const std::optional<std::string> own_time =
            next_run.is_string() ? time_of_day(next_run.get<std::string>()) : std::nullopt;
        state = "running daily at " + own_time.value_or(std::string(start_time));
    }
    view.summary = "Ravlo scheduled processor on " + host + " - " + state;
    return view;
}

// Rows and verdict are separate: the rows list whatever did not pass, while readiness comes from
// the reply's own flags. A WARNING row can therefore stand beside a ready result.
ReadinessView readiness_view(const Json& checks, bool task_live) {
    ReadinessView view;
    const Json& list = member(checks, "checks");
    if (list.is_array()) {
        for (const Json& check : list) {
            const std::string status = as_text(member(check, "status"));
            if (status == "pass") continue;
            view.rows.push_back({as_text(member(check, "name")), to_upper(status), as_text(member(check, "detail"))});
        }
    }
    if (view.rows.empty()) view.rows.push_back({"Profile readiness", "PASS", "All required profile checks passed"});
    view.can_activate = truthy(member(checks, "can_activate_shadow"));
    view.ready = truthy(member(checks, "ready")) && view.can_activate;
    view.already_locked = truthy(member(checks, "already_locked"));
    // The order matters: a computer that may not activate sees the host-only line even when the
    // task is live, and a live task outranks the ready flag, so failed checks do not make an
    // active profile read as not ready. The first and last cases leave the button unchanged.
    if (!view.can_activate) {
        view.status = ACTIVATION_HOST_ONLY;
    } else if (task_live) {
        view.status = ACTIVATION_LIVE;
        view.button = ActivateButton::active;
    } else if (view.ready) {
        view.status = ACTIVATION_READY;
        view.button = ActivateButton::enabled;
    } else {
        view.status = ACTIVATION_NOT_READY;
    }
    return view;
}

// Pausing does not undo the activation, so the text says both: "active and paused."
std::string activated_task_summary(bool paused) {
    return std::string("Ravlo scheduled processing is active") + (paused ? " and paused." : ".");
}

std::string activated_message(bool paused) {
    return std::string("Ravlo is now the live production processor.") + (paused ? " The scheduled task is paused." : "");
}

}  // namespace ravlo::gui
