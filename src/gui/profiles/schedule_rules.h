#pragma once
// The widget-free rules of the schedule and activation step: what the schedule widgets show
// for a stored schedule and what they give back, the profile summary, the task summary of a
// task status reply, and how the readiness checks are listed and what they make of the
// activation line and button.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/profiles/processing_profiles.h"
#include "gui/common/run_modes.h"

namespace ravlo::gui {

inline constexpr std::array<const char*, 7> DAY_KEYS = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
inline constexpr std::array<const char*, 7> DAY_LABELS = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
inline constexpr std::int64_t MIN_RETRY_DELAY = 30;
inline constexpr std::int64_t MAX_RETRY_DELAY = 3600;
inline constexpr std::int64_t MAX_RETRIES = 20;

inline constexpr const char* MODE_LIVE = "Live - scheduled processing active";
inline constexpr const char* MODE_DRAFT = "Draft - ready for activation";
inline constexpr const char* ACTIVATION_START = "Save the profile, then check readiness.";
inline constexpr const char* ACTIVATION_HOST_ONLY = "Activation is available on the Ravlo Host computer only.";
inline constexpr const char* ACTIVATION_LIVE = "RAVLO IS ACTIVE - scheduled production processing is enabled.";
inline constexpr const char* ACTIVATION_READY = "READY - password confirmation is required.";
inline constexpr const char* ACTIVATION_NOT_READY = "NOT READY - resolve the failed checks above.";

// A stored start time as the Start field shows it: "HH:mm" exactly (hours 00-23, minutes
// 00-59), anything else "01:00".
std::string schedule_time_text(std::string_view stored);
std::int64_t clamped_retry_delay(std::int64_t seconds);
std::int64_t clamped_retries(std::int64_t retries);
// The Task host field: the stored host, else on a host computer its name (nullopt or empty:
// "Ravlo Host"), on a client "Ravlo Host".
std::string task_host_text(std::string_view stored, bool is_host, const std::optional<std::string>& computer_name);

// What the schedule widgets hold.
struct ScheduleInputs {
    std::array<bool, 7> days{};
    std::string start_time = "01:00";
    std::int64_t retry_delay_seconds = 300;
    std::int64_t maximum_retries = 3;
    std::string task_host;
    // The name shown because the schedule stored none; given back as none, so a profile does
    // not take the name of whichever computer opened it last.
    std::string filled_task_host;
    std::string task_strategy = "ravlo_disabled";
    std::string task_name = std::string(DEFAULT_TASK_NAME);
};
// The widgets filled from a stored schedule (a blank task name reads as the default one).
ScheduleInputs schedule_inputs(const ScheduleRules& schedule, bool is_host,
                               const std::optional<std::string>& computer_name);
// The schedule given back: always Shadow mode with both protections on.
ScheduleRules schedule_values(const ScheduleInputs& inputs);

// The four rows of "Profile summary".
struct ProfileSummaryRows {
    std::string profile;
    std::string rules;
    std::string examples;
    std::string output;
    bool operator==(const ProfileSummaryRows&) const = default;
};
ProfileSummaryRows profile_summary_rows(const ProcessingProfileDraft& draft);

// A task status reply as this step reads it.
struct ScheduledTaskView {
    bool found = false;
    bool live = false;
    std::optional<bool> paused;  // set when the task is live: the pause box shows it
    std::string summary;
    bool operator==(const ScheduledTaskView&) const = default;
};
// start_time is the Start field's text, shown when the reply carries no next run of the task.
ScheduledTaskView scheduled_task_view(const Json& reply, std::string_view task_host, std::string_view start_time);
std::string prepared_task_summary(std::string_view task_host);
std::string task_summary_before_check(bool is_host);

// The listed readiness rows and what the checks make of the activation line and button.
struct ReadinessRow {
    std::string name;
    std::string status;  // FAIL, WARNING, PASS
    std::string detail;
    bool operator==(const ReadinessRow&) const = default;
};
enum class ActivateButton { unchanged, enabled, active };
struct ReadinessView {
    std::vector<ReadinessRow> rows;
    bool ready = false;  // ready and allowed from this computer
    bool can_activate = false;
    bool already_locked = false;
    std::string status;
    ActivateButton button = ActivateButton::unchanged;
    bool operator==(const ReadinessView&) const = default;
};
ReadinessView readiness_view(const Json& checks, bool task_live);

// The task summary and the message after a successful activation.
std::string activated_task_summary(bool paused);
std::string activated_message(bool paused);

}  // namespace ravlo::gui
