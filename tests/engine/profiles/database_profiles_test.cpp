/*
 * Exercises the profile store end to end against a test database: drafts are saved as numbered
 * versions, read back, locked for Shadow Mode, made live and retired. Tests start from a template
 * or a prepared draft, change a few fields, save, and compare what a read returns with the draft
 * or with exact error texts. A version must be locked before it can go live, and readiness also
 * needs an accepted test run whose rule fingerprint matches the version. The fixture swaps in a
 * ticking clock, so update stamps and the order of locks can be compared. The closing tests use no
 * database and check the rule fingerprint by itself.
 */
#include "engine/profiles/database_profiles.h"

#include <atomic>
#include <filesystem>

#include <gtest/gtest.h>

#include "profile_printing.h"

#include "engine/store/database_runs.h"
#include "support/errors.h"
#include "support/files.h"
#include "fixtures/checks.h"
#include "fixtures/test_database.h"
#include "support/json_text.h"
#include "support/times.h"

namespace ravlo {
namespace {

namespace fs = std::filesystem;
using test::failure_of;

// Every reading of the clock moves it on by one second, so times order the events.
class TickingClock {
public:
    // Installs a lambda that points at this object, so the object has to stay in place while the
    // hook is set. The atomic member makes the class non-copyable, which rules out a copy whose
    // destructor would clear the hook early.
    TickingClock() {
        // The counter is read before it is raised: the first reading gives 1'780'000'000 seconds,
        // the second 1'780'000'001.
        set_clock([this] { return TimePoint(std::chrono::seconds(1'780'000'000 + ticks_++)); });
    }
    // Clears the hook before ticks_ goes away; a later reading of the clock would otherwise call
    // through a dangling pointer.
    ~TickingClock() { set_clock(nullptr); }

private:
    // Atomic, so that readings from different threads still get different seconds.
    std::atomic<std::int64_t> ticks_{0};
};

// GoogleTest builds a new fixture object for each test, which is why tests can count rows from
// zero and expect the first profile to have id 1.
class ProfileStore : public ::testing::Test {
protected:
    const Database& db() const { return store_.database(); }

    // A draft in Shadow Mode whose folders exist, with three examples and a zone.
    ProcessingProfileDraft shadow_ready_draft(const std::string& name = "Shadow ready") const {
        // The folders must really exist on disk because the readiness check looks for them, so
        // they go under the test's own folder rather than a made-up path.
        const fs::path root = store_.folder() / "archive";
        ProcessingProfileDraft draft = corvane_profile_template(root.string());
        for (const auto& folder : draft.folders) fs::create_directories(folder.path);
        draft.name = name;
        draft.schedule.mode = "shadow";
        // Three is the smallest number of examples that readiness accepts; removing one is enough
        // to fail that check.
        for (int i = 1; i <= 3; ++i)
            draft.examples.push_back({"example " + std::to_string(i), "/samples/" + std::to_string(i) + ".pdf", 2,
                                      "Standard", {{"invoice_number", "INV-" + std::to_string(i)}}, std::nullopt});
        // The zone refers to its example by name and to its field by key, so both texts must match
        // the entries used above.
        draft.zones.push_back({"example 1", "invoice_number", 2, 10.0, 20.0, 30.0, 5.5, "INV-1", "Number"});
        draft.validate();
        return draft;
    }

    // A table name cannot be a bound parameter in SQL, so it is joined into the text. Pass fixed
    // table names here, as the callers do.
    std::int64_t count(const std::string& table) const {
        return db().run([&](Connection& c) { return c.query_one("SELECT COUNT(*) AS n FROM " + table)->integer("n"); });
    }

    test::TestDatabase store_;
    // Declared after store_, so it is built after the database is set up and destroyed before the
    // database is closed. The clock hook is therefore gone by the time store_ is torn down.
    TickingClock clock_;
};

// A draft with examples, zones, a null checksum, non-ASCII text and nested maps, in the
// normalised order a read gives (folders, types and fields by sort order; sources by priority).
ProcessingProfileDraft rich_draft() {
    ProcessingProfileDraft d = corvane_profile_template("/srv/Ärchiv");
    d.name = "Müller & Söhne 😀";
    d.notes = "Notes with ß and 😀";
    // Nested objects come back with their members sorted, as the store writes them.
    d.document_types[1].settings = {{"nested", Json{{"a", true}, {"z", Json::array({1, 2.5, nullptr, "é"})}}}};
    d.fields[0].validations["custom"] = Json{{"limit", 3}, {"pattern", "ä+"}};
    // One example has no checksum and the other has one of 64 characters, so a round trip covers
    // both the null and the filled column.
    d.examples = {
        ExampleDocument{"Beispiel 1", "/samples/ä.pdf", 3, "Standard", {{"customer_name", "Café"}}, std::nullopt},
        ExampleDocument{"second", "/samples/b.pdf", 1, "Wide", {}, std::string(64, 'f')},
    };
    // The zones name "second" before "Beispiel 1", the reverse of the examples above, so an equal
    // draft after a read shows that zones keep their own order. Values such as 0.0001, 1e-05 and
    // 51.842333 show that small and long fractions survive storing and the wire form.
    d.zones = {
        FieldZone{"second", "job_number", 1, 50.0, 0.0001, 12.5, 51.842333, "", ""},
        FieldZone{"Beispiel 1", "customer_name", 3, 1e-05, 10.0, 0.85, 20.0, "Café", "Kunde"},
    };
    d.output_rules.customer_aliases = {{"Müller GmbH", "Mueller"}, {"ACME", "Acme"}};
    d.schedule.days = {"sun", "wed"};
    d.validate();
    return d;
}

TEST_F(ProfileStore, DraftsSurviveSaveAndReadBack) {
    // rich_draft stays last because the alias query at the end reads the row with the highest
    // version_id, which must be the one holding its two aliases.
    const std::vector<ProcessingProfileDraft> drafts = {
        corvane_profile_template("/srv/a"), standard_invoice_profile_template("/srv/b"),
        blank_custom_profile_template(""), rich_draft()};
    for (const auto& draft : drafts) {
        const SavedProfileVersion saved = create_processing_profile(db(), draft, "anna");
        // Each draft opens a profile of its own, so numbering starts again at 1 for every pass of
        // the loop.
        EXPECT_EQ(saved.version_number, 1);
        const StoredProfileVersion stored = get_processing_profile_version(db(), saved.version_id);
        EXPECT_EQ(stored.draft, draft) << draft.name;
        // And on through the wire form and its reader.
        EXPECT_EQ(processing_profile_from_dict(processing_profile_to_dict(stored.draft)), draft) << draft.name;
        EXPECT_EQ(stored.metadata.version_id, saved.version_id);
        EXPECT_EQ(stored.metadata.profile_id, saved.profile_id);
        // The state belongs to the version and the status to the profile. Both read "draft" here,
        // but they part ways once another version of the profile has been locked.
        EXPECT_EQ(stored.metadata.state, "draft");
        EXPECT_EQ(stored.metadata.created_by, std::optional<std::string>("anna"));
        EXPECT_EQ(stored.metadata.locked_at, std::nullopt);
        EXPECT_EQ(stored.metadata.status, "draft");
        EXPECT_EQ(stored.metadata.name, draft.name);
    }
    // Maps are stored as sorted JSON texts with ASCII escapes.
    const std::string aliases = db().run([](Connection& c) {
        return c.query_one("SELECT customer_aliases_json AS j FROM profile_output_rules ORDER BY version_id DESC")
            ->text("j");
    });
    EXPECT_EQ(aliases, "{\"ACME\": \"Acme\", \"M\\u00fcller GmbH\": \"Mueller\"}");
}

// Changes sort orders without moving the entries in the draft, so the order seen after the read
// can come from the stored numbers and not from the draft's own sequence.
TEST_F(ProfileStore, ReadBackOrdersBySortOrderThenStoringOrder) {
    ProcessingProfileDraft draft = corvane_profile_template("/srv/a");
    draft.folders[0].sort_order = 9;  // incoming moves to the end
    draft.folders[3].sort_order = 2;  // quarantine ties with archive, saved after it
    // 7 puts the invoice type behind the other document types, and 0 on the next line puts the
    // description field ahead of the other fields.
    draft.document_types[0].sort_order = 7;
    draft.fields[4].sort_order = 0;
    // Listed with priority 2 before priority 1, so the read has to swap them.
    draft.fields[3].sources = {{"invoice", 2}, {"job_card", 1}};
    const auto saved = create_processing_profile(db(), draft);
    const ProcessingProfileDraft read = get_processing_profile_version(db(), saved.version_id).draft;
    std::vector<std::string> purposes;
    for (const auto& f : read.folders) purposes.push_back(f.purpose);
    EXPECT_EQ(purposes, (std::vector<std::string>{"archive", "quarantine", "attention", "recovery", "audit_backup",
                                                  "incoming"}));
    EXPECT_EQ(read.document_types.back().key, "invoice");
    EXPECT_EQ(read.fields.front().key, "description");
    // The sources were set on fields[3], but description moved from index 4 to the front and
    // pushed the earlier fields back by one, so the same field is now at index 4.
    EXPECT_EQ(read.fields[4].sources, (std::vector<FieldSource>{{"job_card", 1}, {"invoice", 2}}));
}

TEST_F(ProfileStore, NamesAreTrimmedAndUniqueIgnoringAsciiCase) {
    ProcessingProfileDraft draft = corvane_profile_template("/srv/a");
    draft.name = "  Main Archive\t";
    const auto first = create_processing_profile(db(), draft);
    EXPECT_EQ(get_processing_profile_version(db(), first.version_id).draft.name, "Main Archive");
    ASSERT_EQ(list_processing_profiles(db()).size(), 1u);
    EXPECT_EQ(list_processing_profiles(db())[0].name, "Main Archive");

    draft.name = "MAIN ARCHIVE";
    EXPECT_EQ(failure_of([&] { create_processing_profile(db(), draft); }),
              "A Processing Profile with this name already exists.");
    // The refused create must add neither a profile nor a version row.
    EXPECT_EQ(count("processing_profiles"), 1);
    EXPECT_EQ(count("processing_profile_versions"), 1);

    // A profile may take its own name in another case: the uniqueness check does not count the
    // profile being saved as a clash, and the listing then shows the new spelling.
    draft.name = "main archive";
    const auto second = save_processing_profile_version(db(), first.profile_id, draft);
    EXPECT_EQ(second.version_number, 2);
    EXPECT_EQ(list_processing_profiles(db())[0].name, "main archive");

    ProcessingProfileDraft other = standard_invoice_profile_template("/srv/b");
    const auto other_saved = create_processing_profile(db(), other);
    // Trimming comes before the comparison: " Main archive " becomes "Main archive", which equals
    // the first profile's "main archive" when case is ignored.
    other.name = " Main archive ";
    EXPECT_EQ(failure_of([&] { save_processing_profile_version(db(), other_saved.profile_id, other); }),
              "A Processing Profile with this name already exists.");
    // Two versions of the first profile, none from the refused saves, and one of the invoice
    // profile.
    EXPECT_EQ(count("processing_profile_versions"), 2 + 0 + 1);

    // Only ASCII letters are compared without case: names differing in Ä and ä are two names.
    draft.name = "Ärchiv";
    create_processing_profile(db(), draft);
    draft.name = "ärchiv";
    EXPECT_EQ(failure_of([&] { create_processing_profile(db(), draft); }), "");
    // "main archive", the invoice profile, "Ärchiv" and "ärchiv" make four, so the last create was
    // stored as a separate profile.
    EXPECT_EQ(count("processing_profiles"), 4);
}

TEST_F(ProfileStore, InvalidDraftsAndMissingProfilesStoreNothing) {
    ProcessingProfileDraft draft = corvane_profile_template("/srv/a");
    draft.fields[0].sources.push_back({"invoice", 2});  // the same type twice in one field
    EXPECT_EQ(failure_of([&] { create_processing_profile(db(), draft); }),
              "Field customer_name names document type invoice more than once.");
    EXPECT_EQ(failure_of([&] { save_processing_profile_version(db(), 99, corvane_profile_template("/a")); }),
              "Processing profile does not exist.");
    EXPECT_EQ(failure_of([&] { get_processing_profile_version(db(), 99); }),
              "Processing profile version does not exist.");
    // Child tables are counted along with the two main ones, since a refused save that had already
    // written folders or fields would leave rows there.
    for (const char* table : {"processing_profiles", "processing_profile_versions", "profile_folder_locations",
                              "profile_fields", "profile_field_sources"})
        EXPECT_EQ(count(table), 0) << table;
}

TEST_F(ProfileStore, SaveThatFailsHalfWayLeavesNothingBehind) {
    const auto first = create_processing_profile(db(), corvane_profile_template("/srv/a"));
    // Taken before the failing saves, so that the comparison at the end can show that the stamp
    // did not move.
    const std::string revision = processing_profiles_revision(db());
    // The store refuses the schedule row, the last one a save writes.
    db().connect().exec_script(
        "CREATE TRIGGER refuse_schedule BEFORE INSERT ON profile_schedules "
        "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
    // RAISE(ABORT) undoes just the statement that hit the trigger; rows written earlier in the
    // same save stay until the transaction is rolled back. The counts below therefore test the
    // rollback of the whole save. The trigger is not a TEMP one, so it also acts on other
    // connections to this database.
    ProcessingProfileDraft draft = rich_draft();
    EXPECT_THROW(create_processing_profile(db(), draft), SqliteError);
    draft.name = "Corvane Document Archive";
    EXPECT_THROW(save_processing_profile_version(db(), first.profile_id, draft), SqliteError);
    EXPECT_EQ(count("processing_profiles"), 1);
    EXPECT_EQ(count("processing_profile_versions"), 1);
    // rich_draft carries two examples, and both failed saves tried to store it. Zero rows here
    // means they were rolled back, while the single output rules row below belongs to the first
    // profile.
    EXPECT_EQ(count("profile_examples"), 0);
    EXPECT_EQ(count("profile_output_rules"), 1);
    EXPECT_EQ(processing_profiles_revision(db()), revision);
    EXPECT_EQ(list_processing_profiles(db())[0].profile_type, "corvane");
}

TEST_F(ProfileStore, VersionsAreNumberedAndKeepTheStatus) {
    ProcessingProfileDraft draft = shadow_ready_draft();
    const auto v1 = create_processing_profile(db(), draft);
    const auto v2 = save_processing_profile_version(db(), v1.profile_id, draft);
    // Locks version 2 before version 3 is saved, so that the new version is added to a profile
    // that already has Shadow status.
    lock_processing_profile_for_shadow(db(), v2.version_id);
    draft.notes = "third";
    const auto v3 = save_processing_profile_version(db(), v1.profile_id, draft, "bob");
    EXPECT_EQ(v2.version_number, 2);
    EXPECT_EQ(v3.version_number, 3);
    const auto stored = get_processing_profile_version(db(), v3.version_id);
    // A new version starts as a draft even though the profile around it keeps the status "shadow"
    // that the lock of version 2 gave it.
    EXPECT_EQ(stored.metadata.state, "draft");
    EXPECT_EQ(stored.metadata.status, "shadow");
    EXPECT_EQ(stored.draft.notes, "third");
    // Older versions keep their own rules.
    EXPECT_EQ(get_processing_profile_version(db(), v1.version_id).draft.notes,
              "Created from the approved Corvane template.");

    const auto items = list_processing_profiles(db());
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].status, "shadow");
    // The listing reports the newest version and the locked one separately: version 3 is the
    // latest but still a draft, while version 2 remains the locked one.
    EXPECT_EQ(items[0].latest_version_id, v3.version_id);
    EXPECT_EQ(items[0].latest_version_number, 3);
    EXPECT_EQ(items[0].locked_version_id, v2.version_id);
}

TEST_F(ProfileStore, StoredVersionThatNoLongerValidatesCannotBeLoaded) {
    const auto saved = create_processing_profile(db(), corvane_profile_template("/srv/a"));
    // Writes the column directly, going around the draft validation that a normal save performs.
    // The read validates what it loads, so the bad value surfaces there as an error instead of
    // reaching the caller.
    db().run([&](Connection& c) {
        c.execute("UPDATE profile_output_rules SET ambiguous_customer_action = 'create' WHERE version_id = ?",
                  {saved.version_id});
    });
    EXPECT_EQ(failure_of([&] { get_processing_profile_version(db(), saved.version_id); }),
              "Unclear customer matches must be sent to Attention.");
}

TEST_F(ProfileStore, ListingOrderAndRevisionStamp) {
    EXPECT_EQ(processing_profiles_revision(db()), "");
    EXPECT_TRUE(list_processing_profiles(db()).empty());
    ProcessingProfileDraft draft = corvane_profile_template("/srv/a");
    // The names are created out of alphabetical order, so the sorted listing below cannot simply
    // be the order of creation. One draft serves for all three, with a new name each time because
    // a repeated name is refused.
    for (const char* name : {"beta", "Alpha", "gamma"}) {
        draft.name = name;
        create_processing_profile(db(), draft);
    }
    std::vector<std::string> names;
    for (const auto& item : list_processing_profiles(db())) names.push_back(item.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "gamma"}));
    EXPECT_EQ(list_processing_profiles(db())[0].locked_version_id, std::nullopt);

    const std::string after_creates = processing_profiles_revision(db());
    // Index 2 is gamma, the profile created last, so the stamp equals the newest updated_at in the
    // list.
    EXPECT_EQ(after_creates, list_processing_profiles(db())[2].updated_at);
    // Id 1 is beta, the first profile created in this database. The draft must be in Shadow Mode
    // because the version is locked further down.
    const auto saved = save_processing_profile_version(db(), 1, shadow_ready_draft("beta"));
    const std::string after_save = processing_profiles_revision(db());
    // The stamps are compared as strings, so their text form has to sort in time order. The
    // ticking clock keeps the two events from falling into the same second.
    EXPECT_GT(after_save, after_creates);
    // Test runs do not move the stamp; a lock does.
    create_profile_test_run(db(), saved.version_id, "local");
    EXPECT_EQ(processing_profiles_revision(db()), after_save);
    lock_processing_profile_for_shadow(db(), saved.version_id);
    EXPECT_GT(processing_profiles_revision(db()), after_save);
}

TEST_F(ProfileStore, LockingForShadow) {
    const auto inactive = create_processing_profile(db(), corvane_profile_template("/srv/a"));
    EXPECT_EQ(failure_of([&] { lock_processing_profile_for_shadow(db(), inactive.version_id); }),
              "Only a profile configured for Shadow Mode can be locked.");
    EXPECT_EQ(failure_of([&] { lock_processing_profile_for_shadow(db(), 999); }),
              "Processing profile version does not exist.");
    // The two refused locks must leave nothing behind that either lookup would pick up.
    EXPECT_EQ(active_shadow_profile_version(db()), std::nullopt);
    EXPECT_EQ(active_processing_profile_version(db()), std::nullopt);

    const auto shadow = create_processing_profile(db(), shadow_ready_draft());
    lock_processing_profile_for_shadow(db(), shadow.version_id);
    const auto locked = get_processing_profile_version(db(), shadow.version_id).metadata;
    EXPECT_EQ(locked.state, "locked");
    EXPECT_EQ(locked.status, "shadow");
    ASSERT_TRUE(locked.locked_at.has_value());
    const std::string revision = processing_profiles_revision(db());

    // Locking again changes nothing, not even the stamp.
    lock_processing_profile_for_shadow(db(), shadow.version_id);
    // The clock gives a new time at every reading, so a second lock that rewrote locked_at would
    // show up here as a different value.
    EXPECT_EQ(get_processing_profile_version(db(), shadow.version_id).metadata.locked_at, locked.locked_at);
    EXPECT_EQ(processing_profiles_revision(db()), revision);
    EXPECT_EQ(active_shadow_profile_version(db()), shadow.version_id);
    // No profile is live yet, so the lookup for the production rule set falls back to the locked
    // Shadow version.
    EXPECT_EQ(active_processing_profile_version(db()), shadow.version_id);
}

// B has the higher version id but is locked first, so the expected answer A separates the time of
// locking from the order of creation.
TEST_F(ProfileStore, TwoShadowProfilesGiveTheOneLockedLast) {
    const auto a = create_processing_profile(db(), shadow_ready_draft("A"));
    const auto b = create_processing_profile(db(), shadow_ready_draft("B"));
    lock_processing_profile_for_shadow(db(), b.version_id);
    lock_processing_profile_for_shadow(db(), a.version_id);
    EXPECT_EQ(active_shadow_profile_version(db()), a.version_id);
    EXPECT_EQ(active_processing_profile_version(db()), a.version_id);
}

TEST_F(ProfileStore, LiveActivationAndRetirement) {
    const auto a = create_processing_profile(db(), shadow_ready_draft("A"));
    const auto b = create_processing_profile(db(), shadow_ready_draft("B"));
    EXPECT_EQ(failure_of([&] { activate_processing_profile_live(db(), a.version_id); }),
              "Only a locked Processing Profile can become live.");
    // An unknown id gets the same message as an unlocked version, whereas the lock call reports a
    // missing version with a message of its own.
    EXPECT_EQ(failure_of([&] { activate_processing_profile_live(db(), 12345); }),
              "Only a locked Processing Profile can become live.");

    lock_processing_profile_for_shadow(db(), a.version_id);
    activate_processing_profile_live(db(), a.version_id);
    EXPECT_EQ(get_processing_profile_version(db(), a.version_id).metadata.status, "live");
    // Going live takes the profile out of Shadow status, so this lookup has nothing left to find.
    EXPECT_EQ(active_shadow_profile_version(db()), std::nullopt);

    // B locked later is the Shadow version, but the live profile holds production.
    lock_processing_profile_for_shadow(db(), b.version_id);
    EXPECT_EQ(active_shadow_profile_version(db()), b.version_id);
    EXPECT_EQ(active_processing_profile_version(db()), a.version_id);

    // Making B live retires A in the same call, which leaves one live profile.
    activate_processing_profile_live(db(), b.version_id);
    EXPECT_EQ(get_processing_profile_version(db(), a.version_id).metadata.status, "retired");
    EXPECT_EQ(get_processing_profile_version(db(), b.version_id).metadata.status, "live");
    // Activation changes the status of the profile; the version itself stays locked.
    EXPECT_EQ(get_processing_profile_version(db(), b.version_id).metadata.state, "locked");
    EXPECT_EQ(active_processing_profile_version(db()), b.version_id);
    // Retirement closes a profile to new versions, even when the draft is valid and the name is
    // its own.
    EXPECT_EQ(failure_of([&] { save_processing_profile_version(db(), a.profile_id, shadow_ready_draft("A")); }),
              "A retired processing profile cannot be changed.");
}

TEST_F(ProfileStore, LockingAVersionOfTheLiveProfileDemotesItToShadow) {
    ProcessingProfileDraft draft = shadow_ready_draft("Live one");
    const auto v1 = create_processing_profile(db(), draft);
    lock_processing_profile_for_shadow(db(), v1.version_id);
    activate_processing_profile_live(db(), v1.version_id);
    const auto v2 = save_processing_profile_version(db(), v1.profile_id, draft);
    // The status is still the one v1 earned for the profile; v2 itself has not been locked yet.
    EXPECT_EQ(get_processing_profile_version(db(), v2.version_id).metadata.status, "live");

    lock_processing_profile_for_shadow(db(), v2.version_id);
    EXPECT_EQ(get_processing_profile_version(db(), v2.version_id).metadata.status, "shadow");
    // With no profile live, the newly locked version is the production rule set.
    EXPECT_EQ(active_processing_profile_version(db()), v2.version_id);
    EXPECT_EQ(active_shadow_profile_version(db()), v2.version_id);
}

// ---- Readiness checks -------------------------------------------------------------------

const ReadinessCheck& check_named(const ActivationCheckResult& result, const std::string& name) {
    // The result is a reference into result.checks. A caller that passes a temporary result may
    // use it within the same expression but must not keep it.
    for (const auto& check : result.checks)
        if (check.name == name) return check;
    // GoogleTest reports the exception as a failed test, so a misspelt check name cannot pass
    // unnoticed.
    throw std::runtime_error("no check " + name);
}

// Takes a run through the steps that make it count for readiness: created, completed with a
// fingerprint in its summary, then reviewed as accepted. The fingerprint comes from the caller and
// is not worked out from the version, so a test can also store one that does not match.
std::int64_t accepted_run(const Database& db, std::int64_t version_id, const std::string& fingerprint) {
    const auto run = create_profile_test_run(db, version_id, "local");
    update_profile_test_run(db, run, "complete", Json{{"profile_rule_fingerprint", fingerprint}, {"set_count", 3}});
    review_profile_test_run(db, run, "anna", "accepted");
    return run;
}

TEST_F(ProfileStore, ReadyVersionPassesEveryCheck) {
    const ProcessingProfileDraft draft = shadow_ready_draft();
    const auto saved = create_processing_profile(db(), draft);
    // The fingerprint is taken from the draft in memory. It matches the saved version because a
    // draft reads back with the same rules.
    const auto run = accepted_run(db(), saved.version_id, profile_rule_fingerprint(draft));
    const ActivationCheckResult result = processing_profile_activation_checks(db(), saved.version_id);
    EXPECT_TRUE(result.ready);
    EXPECT_FALSE(result.already_locked);
    EXPECT_EQ(result.accepted_test_run_id, run);
    EXPECT_EQ(result.profile_name, "Shadow ready");
    // The whole list is compared, so the order of the checks and their wording are part of what is
    // pinned here, along with the flag saying whether a check is required.
    const std::vector<ReadinessCheck> expected = {
        {"Activation mode", "pass", "Shadow Mode selected", true},
        {"Representative examples", "pass", "3 example PDF(s); at least 3 required", true},
        {"Required folders", "pass", "All required folders are available", true},
        {"Accepted no-write test", "pass", "Accepted matching test #" + std::to_string(run), true},
        {"Original bundle protection", "pass", "Original Bundle protection is enabled", true},
        {"Concurrent-run protection", "pass", "Concurrent runs are blocked", true},
        {"Automatic rollback", "pass", "Shadow errors stop Ravlo automatically; production remains unchanged", true},
        {"Production cutover", "pass", "Live mode remains blocked until Ravlo production activation", false},
    };
    EXPECT_EQ(result.checks, expected);
    const Json wire = result;
    // Index 7 is "Production cutover", the one entry in the list that is not required.
    EXPECT_EQ(wire["checks"][7]["required"], false);
    EXPECT_EQ(wire["accepted_test_run_id"], run);

    // The checks can run before the lock as well as after it; locking changes already_locked from
    // false to true.
    lock_processing_profile_for_shadow(db(), saved.version_id);
    EXPECT_TRUE(processing_profile_activation_checks(db(), saved.version_id).already_locked);
}

TEST_F(ProfileStore, EachBrokenConditionFailsItsCheck) {
    struct Case {
        // Names the check that should fail, the change that breaks it and the detail text expected
        // with it.
        const char* check;
        std::function<void(ProcessingProfileDraft&)> mutate;
        std::string detail;
    };
    const fs::path root = store_.folder() / "archive";
    // The last three cases expect the same detail text that a passing check shows, so for them the
    // status is what tells the two apart.
    const std::vector<Case> cases = {
        {"Activation mode", [](auto& d) { d.schedule.mode = "inactive"; }, "Select Shadow Mode"},
        {"Representative examples", [](auto& d) { d.examples.pop_back(); }, "2 example PDF(s); at least 3 required"},
        {"Required folders",
         [&](auto& d) {
             d.folders[1].path = (root / "missing").string();
             // A plain file at the folder's path counts as unavailable, just like the missing path
             // above.
             d.folders[4].path = store_.folder().write("archive/not-a-folder", "a file").string();
             // This folder is missing too, but it is made optional on the next line, so the detail
             // names archive and recovery and leaves this one out.
             d.folders[5].path = (root / "optional-missing").string();
             d.folders[5].required = false;
         },
         "Unavailable: archive, recovery"},
        {"Original bundle protection", [](auto& d) { d.bundle_set_rules.protect_original_bundle = false; },
         "Original Bundle protection is enabled"},
        {"Concurrent-run protection", [](auto& d) { d.schedule.prevent_concurrent_run = false; },
         "Concurrent runs are blocked"},
        {"Automatic rollback", [](auto& d) { d.schedule.automatic_rollback = false; },
         "Shadow errors stop Ravlo automatically; production remains unchanged"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The counter gives every case a different name, since all of them are saved to the same
        // database and a repeated name would be refused.
        ProcessingProfileDraft draft = shadow_ready_draft("case " + std::to_string(++n));
        // The change comes before both the save and the fingerprint, so the accepted run matches
        // the broken rules. Otherwise the accepted-test check would fail as well and the count of
        // one failure below would not hold.
        c.mutate(draft);
        const auto saved = create_processing_profile(db(), draft);
        accepted_run(db(), saved.version_id, profile_rule_fingerprint(draft));
        const auto result = processing_profile_activation_checks(db(), saved.version_id);
        EXPECT_FALSE(result.ready) << c.check;
        const ReadinessCheck& check = check_named(result, c.check);
        EXPECT_EQ(check.status, "fail") << c.check;
        EXPECT_EQ(check.detail, c.detail) << c.check;
        int failing = 0;
        // The comparison adds 1 for each check that did not pass, which shows that the change
        // broke its own check and no other.
        for (const auto& item : result.checks) failing += item.status != "pass";
        EXPECT_EQ(failing, 1) << c.check;
    }
}

TEST_F(ProfileStore, AcceptedTestMatchesByRuleFingerprintAcrossVersions) {
    ProcessingProfileDraft draft = shadow_ready_draft();
    const auto v1 = create_processing_profile(db(), draft);
    EXPECT_EQ(check_named(processing_profile_activation_checks(db(), v1.version_id), "Accepted no-write test").detail,
              "Run and accept a matching Screen 7 test");
    const auto v2 = save_processing_profile_version(db(), v1.profile_id, draft);
    // Runs that do not count: not accepted, not complete, another fingerprint.
    const auto needs_changes = create_profile_test_run(db(), v2.version_id, "ai", "Anthropic", "m");
    update_profile_test_run(db(), needs_changes, "complete",
                            Json{{"profile_rule_fingerprint", profile_rule_fingerprint(draft)}});
    review_profile_test_run(db(), needs_changes, "anna", "needs_changes");
    const auto failed = create_profile_test_run(db(), v2.version_id, "local");
    update_profile_test_run(db(), failed, "failed", Json{{"profile_rule_fingerprint", profile_rule_fingerprint(draft)}});
    accepted_run(db(), v2.version_id, std::string(64, '0'));
    EXPECT_EQ(processing_profile_activation_checks(db(), v2.version_id).accepted_test_run_id, std::nullopt);

    // Two runs that both qualify, so that the later check has to choose between them; the expected
    // answer is the newer one.
    const auto older = accepted_run(db(), v2.version_id, profile_rule_fingerprint(draft));
    const auto run = accepted_run(db(), v2.version_id, profile_rule_fingerprint(draft));
    ASSERT_GT(run, older);

    // Start time, name and notes lie outside the fingerprint, so version 3 still matches the run
    // that was accepted for version 2.
    draft.schedule.start_time = "03:15";
    draft.name = "Shadow ready renamed";
    draft.notes = "changed";
    const auto v3 = save_processing_profile_version(db(), v1.profile_id, draft);
    const auto result3 = processing_profile_activation_checks(db(), v3.version_id);
    EXPECT_EQ(result3.accepted_test_run_id, run);
    EXPECT_EQ(check_named(result3, "Accepted no-write test").detail, "Accepted matching test #" + std::to_string(run));
    EXPECT_TRUE(result3.ready);

    // A field's label is part of the rules. Changing it gives version 4 a new fingerprint, so the
    // earlier accepted runs no longer match and a fresh test is needed.
    draft.fields[0].label = "Client Name";
    const auto v4 = save_processing_profile_version(db(), v1.profile_id, draft);
    const auto result4 = processing_profile_activation_checks(db(), v4.version_id);
    EXPECT_EQ(result4.accepted_test_run_id, std::nullopt);
    EXPECT_EQ(check_named(result4, "Accepted no-write test").status, "fail");
    EXPECT_FALSE(result4.ready);

    // A test of another profile with the same rules does not count.
    ProcessingProfileDraft twin = draft;
    twin.name = "Twin";
    const auto other = create_processing_profile(db(), twin);
    EXPECT_EQ(processing_profile_activation_checks(db(), other.version_id).accepted_test_run_id, std::nullopt);
    EXPECT_EQ(failure_of([&] { processing_profile_activation_checks(db(), 4242); }),
              "Processing profile version does not exist.");
}

// ---- Rule fingerprint -------------------------------------------------------------------

TEST(ProfileFingerprint, MatchesGoldenTexts) {
    const Json cases = parse_json(read_file(fs::path(RAVLO_TEST_DATA_DIR) / "profile_fingerprints.json"));
    // Stops the test if the count is off, because the comparisons at the end index rows 0, 1 and 2
    // directly.
    ASSERT_EQ(cases.size(), 3u);
    for (const auto& c : cases) {
        const ProcessingProfileDraft draft = processing_profile_from_dict(c["profile"]);
        // Rebuilds the rules that the fingerprint covers: the wire form without name, notes and
        // schedule.
        Json rules = processing_profile_to_dict(draft);
        rules.erase("name");
        rules.erase("notes");
        rules.erase("schedule");
        // Comparing the canonical text as well as the fingerprint shows where a mismatch starts:
        // in the text of the rules or in the step that turns it into a fingerprint.
        EXPECT_EQ(json_text(rules, JsonStyle::Canonical), c["canonical"].get<std::string>())
            << c["label"].get<std::string>();
        EXPECT_EQ(profile_rule_fingerprint(draft), c["fingerprint"].get<std::string>()) << c["label"].get<std::string>();
    }
    // The golden rows pin what does and does not change the fingerprint.
    EXPECT_EQ(cases[0]["fingerprint"], cases[1]["fingerprint"]);
    EXPECT_NE(cases[0]["fingerprint"], cases[2]["fingerprint"]);
}

TEST(ProfileFingerprint, ChangesWithRulesOnly) {
    const ProcessingProfileDraft base = rich_draft();
    const std::string fingerprint = profile_rule_fingerprint(base);
    EXPECT_EQ(fingerprint.size(), 64u);
    // Together with the size check this pins the form: 64 characters, digits and lowercase a to f.
    EXPECT_EQ(fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);

    ProcessingProfileDraft same = base;
    same.name = "Other";
    same.notes = "";
    // Replaces the whole schedule with defaults and then changes the mode too, so no part of the
    // schedule may reach the fingerprint.
    same.schedule = ScheduleRules{};
    same.schedule.mode = "shadow";
    EXPECT_EQ(profile_rule_fingerprint(same), fingerprint);

    // Each entry makes one small change that must show. The 1e-9 step in height_percent means
    // numbers have to be written with enough digits to tell such close values apart, and clearing
    // the settings works as a change because rich_draft fills them for document type 1.
    const std::vector<std::function<void(ProcessingProfileDraft&)>> changes = {
        [](auto& d) { d.zones[0].left_percent += 0.001; },
        [](auto& d) { d.zones[1].height_percent -= 1e-9; },
        [](auto& d) { d.fields[0].minimum_confidence = 0.86; },
        [](auto& d) { d.profile_type = "imported"; },
        [](auto& d) { d.examples[0].file_checksum = std::string(64, '1'); },
        [](auto& d) { d.folders[0].path += "x"; },
        [](auto& d) { d.output_rules.customer_aliases["New"] = "N"; },
        [](auto& d) { d.document_types[1].settings.clear(); },
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        // Every change starts from a fresh copy of the base, so one change cannot hide or undo the
        // effect of another.
        ProcessingProfileDraft changed = base;
        changes[i](changed);
        EXPECT_NE(profile_rule_fingerprint(changed), fingerprint) << "change " << i;
    }
}

}  // namespace
}  // namespace ravlo
