/*
 * Checks the account, session, settings and audit trail functions by calling them on a
 * TestDatabase and reading the stored rows back, partly through the public readers and partly with
 * direct SQL. The account tests share one database and one user, so they measure session rows
 * against a starting count and do not depend on running order. The other tests build their own
 * database, which lets them rely on empty tables and on ids that start at 1. Where a stored time
 * or the order of events matters, the clock is fixed with set_clock before the write.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/store/database_accounts.h"
#include "engine/store/security.h"
#include "support/errors.h"
#include "fixtures/guards.h"
#include "fixtures/temp_dir.h"
#include "fixtures/test_database.h"
#include "support/times.h"

namespace ravlo {
namespace {

using namespace std::string_literals;
using test::TestDatabase;

// The parse result is dereferenced unchecked, so the text must be a valid ISO time.
TimePoint at(const char* iso) { return *parse_iso(iso); }

// A table name cannot be bound as an SQL parameter, so it is joined into the statement; pass only
// fixed names. The row is dereferenced unchecked because count(*) returns one row even for an
// empty table.
std::int64_t count_rows(const Database& db, const char* table) {
    return db.run([&](Connection& c) {
        return c.query_one(std::string("SELECT count(*) AS n FROM ") + table)->integer("n");
    });
}

// ---- account and sessions --------------------------------------------------------------
// The key derivation is slow by design, so the suite creates its account once.

const char* const STORED_NAME = "Jane Admin";

class AccountTest : public ::testing::Test {
protected:
    // The blanks around both values matter to the tests below: the name must lose them and the
    // password must keep them. Changing either literal breaks the sign-in cases.
    static void SetUpTestSuite() {
        db_ = new TestDatabase();
        create_initial_user(db_->database(), "  Jane Admin \t", " pw4567 ");
    }
    static void TearDownTestSuite() {
        delete db_;
        db_ = nullptr;
    }
    const Database& db() const { return db_->database(); }
    // Static because googletest builds a new fixture object for each test, while the suite-level
    // setup runs once and has no object to store into.
    static TestDatabase* db_;
};
TestDatabase* AccountTest::db_ = nullptr;

TEST_F(AccountTest, AccountIsStoredTrimmedWithASaltedHash) {
    EXPECT_TRUE(has_user(db()));
    auto row = db().run([](Connection& c) { return *c.query_one("SELECT * FROM users"); });
    EXPECT_EQ(row.text("username"), STORED_NAME);
    EXPECT_EQ(row.text("password_salt").size(), 32U);
    EXPECT_EQ(row.text("password_hash").size(), 64U);
    EXPECT_TRUE(parse_iso(row.text("created_at")).has_value());
    // The password keeps its blanks: the hash is of " pw4567 " exactly.
    EXPECT_EQ(hash_password(" pw4567 ", row.text("password_salt")).second, row.text("password_hash"));
}

TEST_F(AccountTest, SecondAccountIsRefusedWhateverTheName) {
    // Caught by hand so that the message can be compared too. FAIL leaves the test at once, so the
    // row count below is checked only after a refusal.
    try {
        create_initial_user(db(), "someone else", "another password");
        FAIL() << "second account created";
    } catch (const InputError& error) {
        EXPECT_STREQ(error.what(), "Ravlo credentials already exist.");
    }
    EXPECT_EQ(count_rows(db(), "users"), 1);
}

TEST_F(AccountTest, SessionsFromSignInToSignOut) {
    const auto sessions_before = count_rows(db(), "sessions");
    // Sign-in trims the name and ignores its case, then returns a pair: the new session token and
    // the name as stored, not as typed.
    auto first = authenticate(db(), "  JANE ADMIN ", " pw4567 ");
    // A fatal assertion, because the following lines dereference the optional.
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->second, STORED_NAME);
    EXPECT_EQ(first->first.size(), 43U);
    auto second = authenticate(db(), "jane admin", " pw4567 ");
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(first->first, second->first);
    auto third = authenticate(db(), "Jane Admin", " pw4567 ");
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(count_rows(db(), "sessions"), sessions_before + 3);

    // A later sign-in does not end earlier ones: all three tokens are valid side by side.
    for (const auto* session : {&*first, &*second, &*third}) {
        EXPECT_EQ(session_username(db(), session->first), STORED_NAME);
    }
    // Only the fingerprint is stored, never the token.
    auto stored = db().run([&](Connection& c) {
        return c.query_one("SELECT * FROM sessions WHERE token_hash = ?", {token_fingerprint(first->first)});
    });
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->text("expires_at"), "");
    EXPECT_TRUE(parse_iso(stored->text("created_at")).has_value());
    // In write-ahead mode SQLite keeps recent commits in the "-wal" file until a checkpoint, so
    // searching the main file alone could miss a token that was written.
    const std::string file_bytes = test::slurp(db_->path()) + test::slurp(db_->path().string() + "-wal");
    EXPECT_EQ(file_bytes.find(first->first), std::string::npos);

    revoke_session(db(), first->first);
    EXPECT_FALSE(session_username(db(), first->first).has_value());
    EXPECT_EQ(session_username(db(), second->first), STORED_NAME);
    EXPECT_EQ(session_username(db(), third->first), STORED_NAME);
    revoke_session(db(), first->first);  // again: nothing happens
    revoke_session(db(), "never issued");
    // Three rows were added and one was revoked, which leaves two; the repeated and the unknown
    // revocation removed nothing.
    EXPECT_EQ(count_rows(db(), "sessions"), sessions_before + 2);
    EXPECT_FALSE(session_username(db(), "never issued").has_value());
    EXPECT_FALSE(session_username(db(), "").has_value());
}

TEST_F(AccountTest, FailedSignInsStoreNothing) {
    const auto sessions_before = count_rows(db(), "sessions");
    EXPECT_FALSE(authenticate(db(), STORED_NAME, "pw4567").has_value());  // trimmed is wrong
    EXPECT_FALSE(authenticate(db(), "nobody", " pw4567 ").has_value());
    EXPECT_FALSE(authenticate(db(), "", "").has_value());
    EXPECT_EQ(count_rows(db(), "sessions"), sessions_before);
}

// Unlike authenticate, this check refuses a name with a leading blank, though case is still
// ignored. The password must match in full: dropping just its last blank fails.
TEST_F(AccountTest, PasswordRecheckComparesTheNameUntrimmed) {
    EXPECT_TRUE(verify_user_password(db(), "JANE admin", " pw4567 "));
    EXPECT_FALSE(verify_user_password(db(), " Jane Admin", " pw4567 "));
    EXPECT_FALSE(verify_user_password(db(), "Jane Admin", " pw4567"));
    EXPECT_FALSE(verify_user_password(db(), "nobody", " pw4567 "));
}

TEST(AccountCreation, NameAndPasswordLengthAreChecked) {
    // Needs a database without a user, since an existing account is refused with a different
    // message.
    TestDatabase db;
    const char* message = "Username is required and password must be at least 8 characters.";
    // Each entry breaks one rule and keeps the other value valid. The last one shows that length
    // is counted in characters: by bytes, 14 would pass the minimum of 8.
    struct Case {
        std::string name;
        std::string password;
    } refused[] = {
        {"", "long enough"},
        {" \t\xe3\x80\x80", "long enough"},             // blanks only (one ideographic space)
        {"admin", "seven!!"},                           // 7 characters
        {"admin", "\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4"},  // 7 characters, 14 bytes
    };
    for (const auto& c : refused) {
        try {
            create_initial_user(db.database(), c.name, c.password);
            // Non-fatal, so the remaining cases still run after one is wrongly accepted.
            ADD_FAILURE() << "accepted " << c.name << " / " << c.password;
        } catch (const InputError& error) {
            EXPECT_STREQ(error.what(), message);
        }
    }
    EXPECT_FALSE(has_user(db.database()));
}

// ---- settings --------------------------------------------------------------------------

TEST(Settings, WrittenTogetherWithOneTimeAndReplacedKeyByKey) {
    TestDatabase db;
    test::ClockGuard clock;
    EXPECT_TRUE(get_settings(db.database()).empty());
    set_clock([] { return at("2026-05-01T10:00:00.250000+00:00"); });
    set_settings(db.database(), SettingsMap{{"archive_root", "/srv/archive"}, {"ai_provider", "openai"}});
    set_clock([] { return at("2026-05-02T08:00:00+00:00"); });
    // Names only one of the two keys, so archive_root must keep both its value and its time from
    // the first call.
    set_settings(db.database(), SettingsMap{{"ai_provider", "anthropic"}});
    // An empty map is accepted and changes nothing.
    set_settings(db.database(), SettingsMap{});

    EXPECT_EQ(get_settings(db.database()),
              (SettingsMap{{"archive_root", "/srv/archive"}, {"ai_provider", "anthropic"}}));
    // Read with SQL because get_settings returns the values without their times. The map is reused
    // here as key to time.
    auto times = db->run([](Connection& c) {
        SettingsMap result;
        for (const Row& row : c.query("SELECT key, updated_at FROM settings")) {
            result[row.text("key")] = row.text("updated_at");
        }
        return result;
    });
    EXPECT_EQ(times, (SettingsMap{{"archive_root", "2026-05-01T10:00:00.250000+00:00"},
                                  {"ai_provider", "2026-05-02T08:00:00+00:00"}}));
}

TEST(Settings, KeysAndValuesAreStoredExactly) {
    TestDatabase db;
    // The s suffix keeps the zero byte inside the key; as a plain C string it would end after
    // "key". The second key would break the statement if it were joined into the SQL text.
    const SettingsMap odd = {{"key\0with nul"s, "v1"}, {"quote'); DROP TABLE settings; --", "x"},
                             {"empty", ""}};
    set_settings(db.database(), odd);
    EXPECT_EQ(get_settings(db.database()), odd);
    // The ordered list form (as the archive path settings come) writes the same way.
    set_settings(db.database(), std::vector<std::pair<std::string, std::string>>{{"empty", "filled"}});
    EXPECT_EQ(get_settings(db.database()).at("empty"), "filled");
}

// ---- audit trail -----------------------------------------------------------------------

class AuditTest : public ::testing::Test {
protected:
    // Removes the fixed clock even when a test stops early, so it cannot leak into later tests.
    void TearDown() override { set_clock(nullptr); }
    const Database& db() const { return db_.database(); }
    // Keeps the list order, so one comparison checks both which events were found and how they
    // were sorted.
    std::vector<std::string> actions(const std::vector<AuditEvent>& events) {
        std::vector<std::string> result;
        for (const auto& event : events) result.push_back(event.action);
        return result;
    }
    TestDatabase db_;
};

TEST_F(AuditTest, EventIsStoredWithSortedAsciiDetailsAndNulls) {
    set_clock([] { return at("2026-05-01T10:00:00+00:00"); });
    Json details = Json::object();
    // Keys are added out of order, zeta before alpha and b before a, so the sorted text expected
    // below cannot come from insertion order.
    details["zeta"] = 1;
    details["alpha"] = Json::object({{"b", "Caf\xc3\xa9"}, {"a", true}});
    audit(db(), "quarantine", "Move Waiting Bundle to Quarantine", "success", "jane", std::nullopt, "FRONTDESK",
          details);
    // Written at the same fixed time as the first event, so only the id can decide their order.
    audit(db(), "login", "Sign in", "failed");

    auto row = db().run([](Connection& c) { return *c.query_one("SELECT * FROM audit_events WHERE id = 1"); });
    EXPECT_EQ(row.text("details_json"), R"({"alpha": {"a": true, "b": "Caf\u00e9"}, "zeta": 1})");
    EXPECT_EQ(row.text("occurred_at"), "2026-05-01T10:00:00+00:00");
    EXPECT_TRUE(row.is_null("windows_username"));
    EXPECT_EQ(row.text("workstation"), "FRONTDESK");

    auto events = list_audit_events(db());
    ASSERT_EQ(events.size(), 2U);
    AuditEvent expected;
    expected.id = 1;
    expected.occurred_at = "2026-05-01T10:00:00+00:00";
    expected.category = "quarantine";
    expected.action = "Move Waiting Bundle to Quarantine";
    expected.result = "success";
    expected.username = "jane";
    expected.workstation = "FRONTDESK";
    expected.details = Json::parse(R"({"alpha": {"a": true, "b": "Caf\u00e9"}, "zeta": 1})");
    EXPECT_EQ(events[1], expected);  // same time: the newer id comes first
    EXPECT_EQ(events[0].action, "Sign in");
    EXPECT_FALSE(events[0].username.has_value());
    EXPECT_EQ(events[0].details, Json::object());

    // The JSON form writes the missing Windows name as null and nests the details as an object,
    // with the accented letter as UTF-8 again instead of the stored escape.
    Json listed = events[1];
    EXPECT_EQ(listed.dump(),
              R"({"id":1,"occurred_at":"2026-05-01T10:00:00+00:00","category":"quarantine",)"
              R"("action":"Move Waiting Bundle to Quarantine","result":"success","username":"jane",)"
              R"("windows_username":null,"workstation":"FRONTDESK","details":{"alpha":{"a":true,"b":"Café"},"zeta":1}})");
}

TEST_F(AuditTest, FiltersSearchAndOrder) {
    // Times deliberately differ from insertion order: the events are added at 9, 11, 10 and 12
    // o'clock, so newest first gives the fourth, second, third, first. Sorting by id would swap
    // the middle two.
    struct Event {
        const char* time;
        const char* category;
        const char* action;
        const char* result;
        std::optional<std::string> username;
        Json details;
    } events[] = {
        {"2026-05-01T09:00:00+00:00", "login", "Sign in", "success", "jane", Json::object()},
        {"2026-05-01T11:00:00+00:00", "quarantine", "Move Waiting Bundle to Quarantine", "failed", "jane",
         {{"bundle", "SCAN_0042.PDF"}}},
        {"2026-05-01T10:00:00+00:00", "production", "Nightly run", "completed_with_failures", std::nullopt,
         {{"note", "100% done"}}},
        {"2026-05-01T12:00:00+00:00", "merge", "Zusammenf\xc3\xbchren", "success", "J\xc3\xb6rg",
         {{"folder", "M\xc3\xbcller"}}},
    };
    for (const auto& e : events) {
        // The clock function outlives this pass of the loop, so it captures its own copy of the
        // text.
        const std::string time = e.time;
        set_clock([time] { return at(time.c_str()); });
        audit(db(), e.category, e.action, e.result, e.username, std::nullopt, std::nullopt, e.details);
    }
    using List = std::vector<std::string>;
    const std::string merge = "Zusammenf\xc3\xbchren";
    const std::string move = "Move Waiting Bundle to Quarantine";
    EXPECT_EQ(actions(list_audit_events(db())), (List{merge, move, "Nightly run", "Sign in"}));
    EXPECT_EQ(actions(list_audit_events(db(), "scan_0042")), List{move});          // details, any case
    EXPECT_EQ(actions(list_audit_events(db(), "  JANE ")), (List{move, "Sign in"}));  // user name, trimmed
    EXPECT_EQ(actions(list_audit_events(db(), "100%")), (List{"Nightly run"}));
    EXPECT_EQ(actions(list_audit_events(db(), "Sig%n")), List{"Sign in"});  // "%" is a wildcard
    EXPECT_EQ(actions(list_audit_events(db(), "q%N")), List{move});
    // Matches all four events, including the nightly run, which has no user name.
    EXPECT_EQ(actions(list_audit_events(db(), "%")).size(), 4U);
    // An underscore stands for any one character, so the one in "scan_0042" above also matches
    // more loosely than it looks.
    EXPECT_EQ(actions(list_audit_events(db(), "S_gn")), List{"Sign in"});
    EXPECT_EQ(actions(list_audit_events(db(), "", " LOGIN ")), List{"Sign in"});
    EXPECT_EQ(actions(list_audit_events(db(), "", "", "Completed_With_Failures")), List{"Nightly run"});
    // Filters narrow each other: jane has two events, and only one of them failed.
    EXPECT_EQ(actions(list_audit_events(db(), "jane", "", "failed")), List{move});
    EXPECT_TRUE(list_audit_events(db(), "no such thing").empty());
    // Non-ASCII text matches the plain columns but not the escaped details.
    EXPECT_EQ(actions(list_audit_events(db(), "f\xc3\xbchren")), List{merge});
    EXPECT_EQ(actions(list_audit_events(db(), "J\xc3\xb6rg")), List{merge});
    EXPECT_TRUE(list_audit_events(db(), "M\xc3\xbcller").empty());
    // A quote in the search text is just text.
    EXPECT_TRUE(list_audit_events(db(), "') OR 1=1 --").empty());
}

TEST_F(AuditTest, LimitIsClampedAndBrokenDetailsListAsEmpty) {
    db().run([](Connection& c) {
        // One row more than the upper limit of 2000, so that the cut is visible. Rows go in by SQL
        // because audit takes a Json value and could not store the malformed text given to the
        // last one.
        for (int i = 0; i < 2001; ++i) {
            c.execute("INSERT INTO audit_events (occurred_at, category, action, result, details_json) "
                      "VALUES ('2026-05-01T10:00:00+00:00', 'task', ?, 'success', ?)",
                      {"event " + std::to_string(i), i == 2000 ? "{broken"s : "{}"s});
        }
    });
    EXPECT_EQ(list_audit_events(db(), "", "", "", 0).size(), 1U);
    // SQLite reads a negative LIMIT as no limit, so passing -5 through would list all 2001 rows.
    EXPECT_EQ(list_audit_events(db(), "", "", "", -5).size(), 1U);
    EXPECT_EQ(list_audit_events(db(), "", "", "", 5000).size(), 2000U);
    EXPECT_EQ(list_audit_events(db()).size(), 500U);
    // All rows share one time, so the highest id comes first: the row with the malformed details.
    // It is still listed, with an empty object in their place.
    auto newest = list_audit_events(db(), "", "", "", 1).front();
    EXPECT_EQ(newest.action, "event 2000");
    EXPECT_EQ(newest.details, Json::object());
}

}  // namespace
}  // namespace ravlo
