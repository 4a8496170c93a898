/*
 * Handles sign-in, settings and the audit trail over Database::run. Signing in looks the account
 * up, derives the password key with no connection held, then stores a session under the token's
 * fingerprint; later calls find that session by deriving the same fingerprint from the token they
 * are given. Settings are read as one map, and the two lookup helpers work on that copy without
 * touching the database. Audit details are stored as JSON text and parsed again when events are
 * listed.
 */
#include "engine/store/database_accounts.h"

#include <algorithm>

#include "engine/store/security.h"
#include "support/errors.h"
#include "support/json_text.h"
#include "support/text.h"
#include "support/times.h"

namespace ravlo {

namespace {

// Counted in code points. The InputError text in create_initial_user spells the number out, so the
// two must change together.
constexpr std::size_t MINIMUM_PASSWORD_LENGTH = 8;

// An absent text is bound as SQL NULL, which optional_text reads back as absent; an empty text
// stays an empty text.
SqlValue optional_value(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    return *text;
}

// Text that fails with a JSON exception, or that holds something other than an object, such as
// [1], becomes {}. One odd row therefore does not stop list_audit_events from returning the
// others.
Json parse_details(const std::string& text) {
    try {
        Json parsed = parse_json_text(text);
        if (parsed.is_object()) return parsed;
    } catch (const Json::exception&) {
    }
    return Json::object();
}

// Serves both set_settings overloads, as a map and a vector of pairs iterate alike. In the vector
// a key may occur twice: the rows are written in order, so the later value replaces the earlier
// one.
template <class Pairs>
void write_settings(const Database& db, const Pairs& values) {
    // With nothing to write, no connection is leased and no transaction begins.
    if (values.empty()) return;
    const std::string now = utc_now_text();
    db.run([&](Connection& c) {
        for (const auto& [key, value] : values) {
            c.execute(
                "INSERT INTO settings (key, value, updated_at) VALUES (?, ?, ?) "
                "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
                {key, value, now});
        }
    });
}

struct Account {
    std::int64_t id = 0;
    std::string username;
    std::string salt;
    std::string hash;
};

// NOCASE folds the letters A to Z alone, so "Bob" finds "bob" but "É" does not find "é". The name
// comes back as stored, which may differ in case from the one asked for.
std::optional<Account> find_account(Connection& c, std::string_view username) {
    auto row = c.query_one(
        "SELECT id, username, password_salt, password_hash FROM users WHERE username = ? COLLATE NOCASE",
        {std::string(username)});
    if (!row) return std::nullopt;
    return Account{row->integer("id"), row->text("username"), row->text("password_salt"),
                   row->text("password_hash")};
}

// Whether the password is the account's. Without an account the key is derived all the
// same, against a salt and key no password gives, so that the time taken does not tell
// whether the user name exists.
bool password_verifies(const std::optional<Account>& account, std::string_view password) {
    static constexpr std::string_view NO_ACCOUNT_SALT = "00000000000000000000000000000000";
    static constexpr std::string_view NO_ACCOUNT_KEY = "not a key: never equal to a derived hex text";
    if (!account) {
        verify_password(password, NO_ACCOUNT_SALT, NO_ACCOUNT_KEY);
        return false;
    }
    return verify_password(password, account->salt, account->hash);
}

}  // namespace

void to_json(Json& json, const AuditEvent& event) {
    json = Json::object();
    json["id"] = event.id;
    json["occurred_at"] = event.occurred_at;
    json["category"] = event.category;
    json["action"] = event.action;
    json["result"] = event.result;
    json["username"] = optional_json(event.username);
    json["windows_username"] = optional_json(event.windows_username);
    json["workstation"] = optional_json(event.workstation);
    json["details"] = event.details;
}

bool has_user(const Database& db) {
    // The query stops at the first row, since existence is the whole question.
    return db.run([](Connection& c) { return c.query_one("SELECT 1 AS present FROM users LIMIT 1").has_value(); });
}

void create_initial_user(const Database& db, std::string_view username, std::string_view password) {
    const std::string name = trim(username);
    // The name is judged after trimming, so a name of blanks counts as missing. The password is
    // measured as typed, blanks included.
    if (name.empty() || code_point_length(password) < MINIMUM_PASSWORD_LENGTH) {
        throw InputError("Username is required and password must be at least 8 characters.");
    }
    // A cheap look first spares the slow key derivation when an account exists; the check
    // is repeated under the write lock before the insert.
    if (has_user(db)) throw InputError("Ravlo credentials already exist.");
    const auto salt_and_hash = hash_password(password);  // not bound to names: clang 14 lambdas cannot capture those
    db.run([&](Connection& c) {
        // The write lock first, so that two creators cannot both find no account.
        c.begin_immediate();
        if (c.query_one("SELECT 1 AS present FROM users LIMIT 1")) {
            throw InputError("Ravlo credentials already exist.");
        }
        c.insert("INSERT INTO users (username, password_salt, password_hash, created_at) VALUES (?, ?, ?, ?)",
                 {name, salt_and_hash.first, salt_and_hash.second, utc_now_text()});
    });
}

void set_settings(const Database& db, const SettingsMap& values) { write_settings(db, values); }

void set_settings(const Database& db, const std::vector<std::pair<std::string, std::string>>& values) {
    write_settings(db, values);
}

SettingsMap get_settings(const Database& db) {
    return db.run([](Connection& c) {
        SettingsMap settings;
        for (const Row& row : c.query("SELECT key, value FROM settings")) {
            // A plain copy of the table: later changes to the store do not show in a map already
            // returned.
            settings[row.text("key")] = row.text("value");
        }
        return settings;
    });
}

std::string setting_value(const SettingsMap& settings, const std::string& key) {
    const auto it = settings.find(key);
    return it == settings.end() ? std::string() : it->second;
}

std::string trimmed_setting(const SettingsMap& settings, const std::string& key) {
    const auto it = settings.find(key);
    return it == settings.end() ? std::string() : trim(it->second);
}

std::optional<std::pair<std::string, std::string>> authenticate(const Database& db, std::string_view username,
                                                                std::string_view password) {
    const std::string name = trim(username);
    // The slow key derivation runs between the lookup and the insert, holding no connection.
    const auto account = db.run([&](Connection& c) { return find_account(c, name); });
    // password_verifies returns false without an account, so past this line account holds a value
    // and may be dereferenced.
    if (!password_verifies(account, password)) return std::nullopt;
    std::string token = new_session_token();
    db.run([&](Connection& c) {
        // The row gets the token's fingerprint, not the token itself. The caller's return value is
        // thus the one place the token leaves this function, and it cannot be read back from the
        // table later.
        c.insert("INSERT INTO sessions (token_hash, user_id, created_at, expires_at) VALUES (?, ?, ?, '')",
                 {token_fingerprint(token), account->id, utc_now_text()});
    });
    return std::make_pair(std::move(token), account->username);
}

std::optional<std::string> session_username(const Database& db, std::string_view token) {
    // The inner join needs both rows: a session whose user row is gone gives nullopt, just as an
    // unknown token does.
    return db.run([&](Connection& c) -> std::optional<std::string> {
        auto row = c.query_one(
            "SELECT users.username AS username FROM sessions JOIN users ON users.id = sessions.user_id "
            "WHERE sessions.token_hash = ?",
            {token_fingerprint(token)});
        if (!row) return std::nullopt;
        return row->text("username");
    });
}

void revoke_session(const Database& db, std::string_view token) {
    db.run([&](Connection& c) {
        // An unknown token matches no row, so revoking the same session twice does no harm.
        c.execute("DELETE FROM sessions WHERE token_hash = ?", {token_fingerprint(token)});
    });
}

bool verify_user_password(const Database& db, std::string_view username, std::string_view password) {
    const auto account = db.run([&](Connection& c) { return find_account(c, username); });
    return password_verifies(account, password);
}

void audit(const Database& db, std::string_view category, std::string_view action, std::string_view result,
           std::optional<std::string> username, std::optional<std::string> windows_username,
           std::optional<std::string> workstation, const Json& details) {
    // The text is built before a connection is leased, so a failure here leaves nothing to roll
    // back. A null Json is stored as {} because parse_details expects an object.
    const std::string details_text = details.is_null() ? std::string("{}") : json_text(details, JsonStyle::Sorted);
    // The event commits in a transaction of its own, separate from any store operation the caller
    // runs before or after it.
    db.run([&](Connection& c) {
        c.insert(
            "INSERT INTO audit_events (occurred_at, category, action, result, username, windows_username, "
            "workstation, details_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            {utc_now_text(), std::string(category), std::string(action), std::string(result),
             optional_value(username), optional_value(windows_username), optional_value(workstation),
             details_text});
    });
}

// Builds the statement and its parameters side by side: each filter adds its clause and its values
// in the same step, because the question marks are matched by position. Searching "bob" with
// result "ok" binds "%bob%" five times, then "ok", then the limit, seven values in all. "WHERE 1 =
// 1" lets each filter start with AND, whichever of them are present.
std::vector<AuditEvent> list_audit_events(const Database& db, std::string_view search, std::string_view category,
                                          std::string_view result, std::int64_t limit) {
    // Only fixed clause texts are joined; every value is a bound parameter.
    std::string sql =
        "SELECT id, occurred_at, category, action, result, username, windows_username, workstation, "
        "details_json FROM audit_events WHERE 1 = 1";
    std::vector<SqlValue> params;
    if (std::string text = trim(search); !text.empty()) {
        sql += " AND (action LIKE ? OR username LIKE ? OR windows_username LIKE ? OR workstation LIKE ? "
               "OR details_json LIKE ?)";
        const std::string pattern = "%" + text + "%";
        // One value for each of the five LIKE tests above; the count must follow when a column is
        // added or removed.
        for (int i = 0; i < 5; ++i) params.emplace_back(pattern);
    }
    if (std::string text = trim(category); !text.empty()) {
        sql += " AND category = ? COLLATE NOCASE";
        params.emplace_back(text);
    }
    if (std::string text = trim(result); !text.empty()) {
        sql += " AND result = ? COLLATE NOCASE";
        params.emplace_back(text);
    }
    // The id settles the order of events that share a time, so equal times still list newest
    // first.
    sql += " ORDER BY occurred_at DESC, id DESC LIMIT ?";
    // A limit of 0 becomes 1 and 5000 becomes 2000. The lower bound matters as well, since SQLite
    // takes a negative LIMIT as no limit.
    params.emplace_back(std::clamp<std::int64_t>(limit, 1, AUDIT_LIST_MAXIMUM));

    return db.run([&](Connection& c) {
        std::vector<AuditEvent> events;
        for (const Row& row : c.query(sql, params)) {
            AuditEvent event;
            event.id = row.integer("id");
            event.occurred_at = row.text("occurred_at");
            event.category = row.text("category");
            event.action = row.text("action");
            event.result = row.text("result");
            event.username = row.optional_text("username");
            event.windows_username = row.optional_text("windows_username");
            event.workstation = row.optional_text("workstation");
            event.details = parse_details(row.text("details_json"));
            events.push_back(std::move(event));
        }
        return events;
    });
}

}  // namespace ravlo
