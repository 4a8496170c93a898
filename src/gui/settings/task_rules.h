#pragma once
// The Scheduled Task tab's rules, without widgets: the texts of the status card and the
// safety line, which controls a status enables on this computer, and the questions, busy
// messages and success texts of the actions.
#include <string>

#include "support/json_text.h"

namespace ravlo::gui {

// What the tab shows for one status reply (or, from initial_task_view, before the first).
struct TaskView {
    std::string state;
    std::string schedule;
    std::string last_run;
    std::string next_run;
    std::string provider;
    std::string archive_lock;
    std::string waiting;
    std::string windows_task;
    std::string safety;
    bool replacement_mode = false;
    std::string deactivate_label;
    std::string enable_label;
    bool live_controls_enabled = false;  // Run Now, Stop After Current Bundle, Enable / Disable, Skip, Change Time
    bool configure_enabled = false;
    bool deactivate_enabled = false;
    bool operator==(const TaskView&) const = default;
};

TaskView initial_task_view(bool is_host, const std::string& host_url);
TaskView task_view(const Json& status, bool is_host);

// The deactivation button's question and success text; they follow replacement_mode.
struct DeactivationTexts {
    std::string question_title;
    std::string question;
    std::string success;
    bool operator==(const DeactivationTexts&) const = default;
};
DeactivationTexts deactivation_texts(bool replacement_mode);

// The enable flag a press of the enable button sends: true when its text begins with
// "Enable".
bool enable_flag_for(const std::string& button_text);

}  // namespace ravlo::gui
