#pragma once
// The rules of the Waiting Documents and Archive pages that need no widget: summaries,
// which Bundles may go to Quarantine, the letter jump, and the status texts.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/text.h"

namespace ravlo::gui {


// ---- Waiting Documents -------------------------------------------------------------------

// "Waiting: 3   Ready: 2   Held: 0   Processing: 0" for the listing's items.
std::string waiting_summary(const Json& items);
// Only a "Ready" Bundle may be moved to Quarantine.
bool can_quarantine(const Json& item);
std::string quarantine_plan_question(const Json& plan);
std::string quarantine_done_text(const Json& result);

// ---- Archive -----------------------------------------------------------------------------

// The first name that starts with the letter, both fully case-folded; nullopt when none does.
std::optional<std::size_t> letter_jump_index(const std::vector<std::string>& names, std::string_view letter);
std::string root_status(std::size_t top_level_count);
// The name an entry is announced by: its name, or "folder" when it has none.
std::string entry_label(const Json& entry);
std::string opening_message(const Json& entry);
std::string folder_status(const Json& reply, const Json& entry);
// "Showing first 500 results" only for exactly 500 items, then the index's count and time
// ("—" and 0 for an index never built).
std::string search_status(const Json& reply);
// A search text that is only white space browses folders instead of asking the host.
bool is_blank_search(std::string_view text);
std::string index_refreshed_status(const Json& reply);

}  // namespace ravlo::gui
