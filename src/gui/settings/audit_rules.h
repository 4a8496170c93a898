#pragma once
// The Audit Trail tab's rules, without widgets: the filters a search sends, the cells of
// one event row and the text of one event's details.
#include <string>
#include <vector>

#include "support/json_text.h"

namespace ravlo::gui {

// The category list and the result list, in their order; the first entry of each means
// "no filter".
const std::vector<std::string>& audit_categories();
const std::vector<std::string>& audit_results();

// The filter a list entry sends: empty for the "All ..." entry, else the entry itself.
std::string audit_filter(const std::string& entry);

// The cells of one event: Date and time, Category, Action, Result, Ravlo user, Workstation.
std::vector<std::string> audit_row(const Json& item);

// One event's details: the event's own lines, an empty line, then its details as JSON
// indented by 2 in the stored order with non-ASCII characters as they are.
std::string audit_details(const Json& item);

// "Events shown: N".
std::string audit_summary(std::size_t rows);

}  // namespace ravlo::gui
