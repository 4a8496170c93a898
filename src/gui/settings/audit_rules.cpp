/*
 * Supplies the entries of the audit filter lists and turns each audit event into table cells and a
 * details text. A chosen entry goes through audit_filter before it is sent, which makes the first
 * entry of either list an empty filter. The functions keep no state apart from the two constant
 * lists.
 */
#include "gui/settings/audit_rules.h"

#include "gui/common/display.h"
#include "gui/common/format.h"
#include "support/text.h"

namespace ravlo::gui {
namespace {

// The fallback is chosen after the conversion, so a stored empty text gets it too.
std::string text_or(const Json& value, const char* fallback) {
    const std::string text = as_text(value);
    return text.empty() ? std::string(fallback) : text;
}

}  // namespace

const std::vector<std::string>& audit_categories() {
    // Built on the first call and kept for the whole run, so the returned reference stays valid.
    static const std::vector<std::string> categories = {"All categories", "attention", "archive", "follow_up",
                                                        "merge",          "quarantine", "login",  "profile",
                                                        "profile_test",   "shadow",     "ai_settings"};
    return categories;
}

const std::vector<std::string>& audit_results() {
    static const std::vector<std::string> results = {"All results", "success", "failed"};
    return results;
}

std::string audit_filter(const std::string& entry) {
    // These two texts must stay equal to the first entries of the lists above; otherwise the label
    // itself would be sent as a filter. "login" passes through unchanged.
    return entry == "All categories" || entry == "All results" ? std::string() : entry;
}

std::vector<std::string> audit_row(const Json& item) {
    // AuditTrailPage reads these cells by index, so their number and order must match its six
    // column headers.
    return {local_time(reply_member(item, "occurred_at")),
            as_text(reply_member(item, "category")),
            as_text(reply_member(item, "action")),
            as_text(reply_member(item, "result")),
            text_or(reply_member(item, "username"), EMPTY_VALUE),
            text_or(reply_member(item, "workstation"), EMPTY_VALUE)};
}

std::string audit_details(const Json& item) {
    const Json& details = reply_member(item, "details");
    std::string text;
    text += "Event #" + as_text(reply_member(item, "id")) + "\n";
    text += "Date: " + local_time(reply_member(item, "occurred_at")) + "\n";
    text += "Action: " + as_text(reply_member(item, "action")) + "\n";
    text += "Result: " + as_text(reply_member(item, "result")) + "\n";
    text += "Ravlo user: " + text_or(reply_member(item, "username"), "Not recorded") + "\n";
    text += "Windows user: " + text_or(reply_member(item, "windows_username"), "Not recorded") + "\n";
    text += "Workstation: " + text_or(reply_member(item, "workstation"), "Not recorded") + "\n";
    text += "\n";
    // An event with null details prints an empty JSON object instead of null.
    text += json_text(details.is_null() ? Json::object() : details, JsonStyle::Indented, false);
    return text;
}

std::string audit_summary(std::size_t rows) {
    return "Events shown: " + std::to_string(rows);
}

}  // namespace ravlo::gui
