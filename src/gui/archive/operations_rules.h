#pragma once
// The rules of the Quarantine and Recovery page that need no widget: the table texts, the
// details, the questions of the recovery and undo flows and what enables their buttons.
#include <string>

#include "support/text.h"

namespace ravlo::gui {

inline constexpr const char* RESTORE_ORIGINAL = "restore_original";
inline constexpr const char* RETURN_TO_WAITING = "return_to_waiting";

// ---- Quarantined files -------------------------------------------------------------------

std::string quarantine_summary(const Json& listing);
std::string recoverable_text(const Json& item);
bool is_recoverable(const Json& item);
// "Restore Original Location" is hidden for a Bundle that came from Waiting.
bool shows_restore_original(const Json& item);
std::string quarantine_details(const Json& item);
std::string recovery_question(const Json& plan);
std::string recovery_done_text(const Json& result);

// ---- Folder merge recovery ---------------------------------------------------------------

std::string undo_status_text(const Json& item);
std::string merge_details(const Json& item);
bool can_start_undo(const Json& item);
// The warning of an undo plan that may not run: every blocker on its own bulleted line.
std::string undo_blocked_text(const Json& plan);
std::string undo_question(const Json& plan);
std::string undo_done_text(const Json& result);

}  // namespace ravlo::gui
