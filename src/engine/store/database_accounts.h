#pragma once
// The sign-in account, bearer sessions, the settings map and the audit trail of the store.
// Each operation runs on its own connection and commits all of its writes or none.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/store/database.h"
#include "support/json_text.h"

namespace ravlo {

using SettingsMap = std::map<std::string, std::string>;

struct AuditEvent {
    std::int64_t id = 0;
    std::string occurred_at;
    std::string category;
    std::string action;
    std::string result;
    std::optional<std::string> username;
    std::optional<std::string> windows_username;
    std::optional<std::string> workstation;
    Json details = Json::object();
    bool operator==(const AuditEvent&) const = default;
};

// id, occurred_at, category, action, result, username, windows_username, workstation
// (null when absent) and details, in that order.
void to_json(Json& json, const AuditEvent& event);

inline constexpr int AUDIT_LIST_DEFAULT_LIMIT = 500;
inline constexpr int AUDIT_LIST_MAXIMUM = 2000;

bool has_user(const Database& db);

// Throws InputError "Username is required and password must be at least 8 characters." or
// "Ravlo credentials already exist."; stores the trimmed name and a new salted hash.
void create_initial_user(const Database& db, std::string_view username, std::string_view password);

// Inserts or replaces every key of the map with one UTC time, in one transaction.
void set_settings(const Database& db, const SettingsMap& values);
void set_settings(const Database& db, const std::vector<std::pair<std::string, std::string>>& values);
SettingsMap get_settings(const Database& db);
// One setting's value, "" when it is not set; trimmed_setting trims its blanks.
std::string setting_value(const SettingsMap& settings, const std::string& key);
std::string trimmed_setting(const SettingsMap& settings, const std::string& key);

// (token, user name as stored) for a name (trimmed, ASCII case ignored) and password that
// match the account; a new session is stored under the token's fingerprint. nullopt otherwise.
std::optional<std::pair<std::string, std::string>> authenticate(const Database& db, std::string_view username,
                                                                std::string_view password);
std::optional<std::string> session_username(const Database& db, std::string_view token);
void revoke_session(const Database& db, std::string_view token);
// The name is compared as given (not trimmed), ignoring ASCII letter case.
bool verify_user_password(const Database& db, std::string_view username, std::string_view password);

// One audit event at the current UTC time; details stored with sorted keys ("{}" when absent).
void audit(const Database& db, std::string_view category, std::string_view action, std::string_view result,
           std::optional<std::string> username = std::nullopt,
           std::optional<std::string> windows_username = std::nullopt,
           std::optional<std::string> workstation = std::nullopt, const Json& details = Json::object());

// Newest first (time, then id), at most limit (clamped to 1..2000) events matching the
// search text (LIKE on action, user names, workstation and details text), category and
// result (ASCII case ignored); empty filters match everything.
std::vector<AuditEvent> list_audit_events(const Database& db, std::string_view search = {},
                                          std::string_view category = {}, std::string_view result = {},
                                          std::int64_t limit = AUDIT_LIST_DEFAULT_LIMIT);

}  // namespace ravlo
