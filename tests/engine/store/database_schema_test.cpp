/*
 * Checks that migrating a database file yields exactly the expected schema, whatever state the
 * file starts in: absent, current, older, damaged by missing columns, or newer than supported. The
 * expected schema is written out by hand as text, and read_schema turns a real file into the same
 * text form, so the two can be compared member by member. Further tests insert rows to show that
 * constraints refuse bad values and accept the permitted ones, and that a failed run is rolled
 * back. The last test lets two processes migrate one file at the same time. A change to the schema
 * has to be entered in the expected tables, indexes, unique rules or foreign keys here, in the
 * format that read_schema produces.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/store/database.h"
#include "engine/config/version.h"
#include "support/errors.h"
#include "fixtures/temp_dir.h"
#include "fixtures/test_database.h"

namespace ravlo {
namespace {

using test::TempDir;

// Every table of schema version 5 with its columns in order, one text per column:
// name, declared type, then "notnull", "default <sql>" and "pk" as they apply.
struct TableSpec {
    const char* name;
    // The order counts, because the lists are compared as vectors: a column added at the end of a
    // table must be added at the end of its list.
    std::vector<std::string> columns;
};

// The texts follow what SQLite reports, not the wording of the CREATE statement. A primary key
// declared without NOT NULL is reported as nullable, so `id INTEGER pk` has no "notnull". Defaults
// keep their SQL form, which is why text defaults carry quotes and numbers do not.
const std::vector<TableSpec> EXPECTED_TABLES = {
    {"schema_info", {"version INTEGER notnull"}},
    {"settings", {"key TEXT pk", "value TEXT notnull", "updated_at TEXT notnull"}},
    {"users",
     {"id INTEGER pk", "username TEXT notnull", "password_salt TEXT notnull", "password_hash TEXT notnull",
      "created_at TEXT notnull"}},
    {"sessions",
     {"token_hash TEXT pk", "user_id INTEGER notnull", "created_at TEXT notnull", "expires_at TEXT notnull"}},
    {"audit_events",
     {"id INTEGER pk", "occurred_at TEXT notnull", "category TEXT notnull", "action TEXT notnull",
      "result TEXT notnull", "username TEXT", "windows_username TEXT", "workstation TEXT",
      "details_json TEXT notnull default '{}'"}},
    {"archive_documents",
     {"id INTEGER pk", "path TEXT notnull", "filename TEXT notnull", "customer TEXT", "year TEXT", "month TEXT",
      "job_number TEXT", "invoice_number TEXT", "document_type TEXT notnull", "size_bytes INTEGER notnull",
      "modified_at TEXT notnull", "accessible INTEGER notnull default 1", "indexed_at TEXT notnull"}},
    {"index_state",
     {"name TEXT pk", "completed_at TEXT", "item_count INTEGER notnull default 0", "error TEXT"}},
    {"processing_profiles",
     {"id INTEGER pk", "name TEXT notnull", "profile_type TEXT notnull", "status TEXT notnull default 'draft'",
      "created_at TEXT notnull", "updated_at TEXT notnull"}},
    {"processing_profile_versions",
     {"id INTEGER pk", "profile_id INTEGER notnull", "version_number INTEGER notnull",
      "profile_name TEXT notnull", "profile_type TEXT notnull", "state TEXT notnull default 'draft'",
      "notes TEXT notnull default ''", "created_by TEXT", "created_at TEXT notnull", "locked_at TEXT"}},
    {"profile_folder_locations",
     {"id INTEGER pk", "version_id INTEGER notnull", "purpose TEXT notnull", "path TEXT notnull",
      "required INTEGER notnull default 1", "sort_order INTEGER notnull default 0"}},
    {"profile_bundle_set_rules",
     {"version_id INTEGER pk", "allow_multiple_sets INTEGER notnull default 1", "start_document_type TEXT notnull",
      "end_document_type TEXT notnull", "visual_separator_enabled INTEGER notnull default 1",
      "ai_boundary_confirmation INTEGER notnull default 1", "merge_consecutive_end_pages INTEGER notnull default 1",
      "unclear_page_action TEXT notnull", "no_boundary_action TEXT notnull",
      "protect_original_bundle INTEGER notnull default 1"}},
    {"profile_document_types",
     {"id INTEGER pk", "version_id INTEGER notnull", "type_key TEXT notnull", "label TEXT notnull",
      "required INTEGER notnull default 0", "may_repeat INTEGER notnull default 0", "set_role TEXT notnull",
      "sort_order INTEGER notnull default 0", "settings_json TEXT notnull default '{}'"}},
    {"profile_fields",
     {"id INTEGER pk", "version_id INTEGER notnull", "field_key TEXT notnull", "label TEXT notnull",
      "value_type TEXT notnull", "required INTEGER notnull default 0", "example_value TEXT notnull default ''",
      "guidance TEXT notnull default ''", "minimum_confidence REAL notnull default 0.85",
      "validations_json TEXT notnull default '{}'", "retain_original_value INTEGER notnull default 1",
      "sort_order INTEGER notnull default 0"}},
    {"profile_field_sources",
     {"id INTEGER pk", "field_id INTEGER notnull", "document_type_key TEXT notnull", "priority INTEGER notnull"}},
    {"profile_examples",
     {"id INTEGER pk", "version_id INTEGER notnull", "name TEXT notnull", "file_path TEXT notnull",
      "page_count INTEGER notnull", "layout_name TEXT notnull default 'Standard'",
      "expected_values_json TEXT notnull default '{}'", "file_checksum TEXT"}},
    {"profile_field_zones",
     {"id INTEGER pk", "example_id INTEGER notnull", "field_key TEXT notnull", "page_number INTEGER notnull",
      "left_percent REAL notnull", "top_percent REAL notnull", "width_percent REAL notnull",
      "height_percent REAL notnull", "expected_value TEXT notnull default ''", "label TEXT notnull default ''"}},
    {"profile_output_rules",
     {"version_id INTEGER pk", "filename_pattern TEXT notnull", "folder_pattern TEXT notnull",
      "supplementary_folder_pattern TEXT notnull", "match_existing_customer INTEGER notnull default 1",
      "ambiguous_customer_action TEXT notnull default 'attention'",
      "collision_action TEXT notnull default 'attention'",
      "remove_invalid_windows_characters INTEGER notnull default 1",
      "retain_original_values INTEGER notnull default 1", "customer_aliases_json TEXT notnull default '{}'",
      "new_customer_action TEXT notnull default 'create'"}},
    {"profile_schedules",
     {"version_id INTEGER pk", "days_json TEXT notnull", "start_time TEXT notnull",
      "retry_delay_seconds INTEGER notnull default 300", "maximum_retries INTEGER notnull default 3",
      "task_host TEXT notnull default ''", "mode TEXT notnull default 'inactive'",
      "prevent_concurrent_run INTEGER notnull default 1", "task_strategy TEXT notnull default 'ravlo_disabled'",
      "task_name TEXT notnull default 'Ravlo Nightly Processor'", "automatic_rollback INTEGER notnull default 1"}},
    {"profile_test_runs",
     {"id INTEGER pk", "version_id INTEGER notnull", "started_at TEXT notnull", "completed_at TEXT",
      "test_mode TEXT notnull", "status TEXT notnull", "bundle_count INTEGER notnull default 0",
      "set_count INTEGER notnull default 0", "passed_set_count INTEGER notnull default 0",
      "attention_set_count INTEGER notnull default 0", "provider TEXT", "model TEXT",
      "result_json TEXT notnull default '{}'", "reviewed_at TEXT", "reviewed_by TEXT", "review_status TEXT"}},
    {"profile_shadow_results",
     {"id INTEGER pk", "version_id INTEGER notnull", "bundle_path TEXT notnull", "compared_at TEXT notnull",
      "predicted_json TEXT notnull", "production_json TEXT notnull default '{}'",
      "comparison_result TEXT notnull", "details_json TEXT notnull default '{}'"}},
    {"ai_usage",
     {"id INTEGER pk", "version_id INTEGER", "test_run_id INTEGER", "occurred_at TEXT notnull",
      "provider TEXT notnull", "model TEXT notnull", "purpose TEXT notnull", "result TEXT notnull",
      "input_units INTEGER", "output_units INTEGER", "estimated_cost TEXT",
      "currency TEXT notnull default 'GBP'", "price_table_version TEXT", "details_json TEXT notnull default '{}'"}},
    {"attention_resolutions",
     {"id INTEGER pk", "operation_id TEXT notnull", "occurred_at TEXT notnull", "username TEXT notnull",
      "action TEXT notnull", "source_path TEXT notnull", "target_path TEXT notnull",
      "destination_path TEXT notnull", "recovery_folder TEXT notnull", "page_order TEXT", "pages_added INTEGER",
      "details_json TEXT notnull default '{}'"}},
    {"folder_similarity_ignores",
     {"pair_key TEXT pk", "folder_a TEXT notnull", "folder_b TEXT notnull", "ignored_at TEXT notnull",
      "ignored_by TEXT notnull"}},
    {"shadow_result_reviews",
     {"id INTEGER pk", "shadow_result_id INTEGER notnull", "reviewed_at TEXT notnull",
      "reviewed_by TEXT notnull", "decision TEXT notnull", "notes TEXT notnull default ''"}},
    {"shadow_result_corrections",
     {"id INTEGER pk", "shadow_result_id INTEGER notnull", "set_number INTEGER notnull", "field_key TEXT notnull",
      "field_label TEXT notnull", "ravlo_value TEXT notnull default ''",
      "production_value TEXT notnull default ''", "corrected_value TEXT notnull", "value_source TEXT notnull",
      "notes TEXT notnull default ''", "corrected_at TEXT notnull", "corrected_by TEXT notnull"}},
};

// The named indexes: table and key columns with direction and collation.
const std::map<std::string, std::string> EXPECTED_INDEXES = {
    {"idx_archive_customer", "archive_documents(customer)"},
    {"idx_archive_job", "archive_documents(job_number)"},
    {"idx_archive_invoice", "archive_documents(invoice_number)"},
    {"idx_archive_filename", "archive_documents(filename)"},
    {"idx_archive_newest", "archive_documents(modified_at DESC, path NOCASE)"},
    {"idx_profile_versions_profile", "processing_profile_versions(profile_id, version_number DESC)"},
    {"idx_shadow_version", "profile_shadow_results(version_id, compared_at DESC)"},
    {"idx_ai_usage_occurred", "ai_usage(occurred_at DESC)"},
    {"idx_attention_resolutions_occurred", "attention_resolutions(occurred_at DESC, id DESC)"},
    {"idx_shadow_reviews_result", "shadow_result_reviews(shadow_result_id, reviewed_at DESC, id DESC)"},
    {"idx_shadow_corrections_result",
     "shadow_result_corrections(shadow_result_id, corrected_at DESC, id DESC)"},
};

// Unique constraints beyond primary keys (automatic indexes), with their columns.
const std::map<std::string, std::vector<std::string>> EXPECTED_UNIQUE = {
    {"users", {"username NOCASE"}},
    {"archive_documents", {"path"}},
    {"processing_profiles", {"name NOCASE"}},
    {"processing_profile_versions", {"profile_id, version_number"}},
    {"profile_folder_locations", {"version_id, purpose"}},
    {"profile_document_types", {"version_id, type_key"}},
    {"profile_fields", {"version_id, field_key"}},
    {"profile_field_sources", {"field_id, document_type_key"}},
    {"profile_examples", {"version_id, name"}},
    {"attention_resolutions", {"operation_id"}},
};

// Foreign keys: "table.column -> parent(column) [CASCADE]".
const std::vector<std::string> EXPECTED_FOREIGN_KEYS = {
    "ai_usage.test_run_id -> profile_test_runs(id)",
    "ai_usage.version_id -> processing_profile_versions(id)",
    "processing_profile_versions.profile_id -> processing_profiles(id) CASCADE",
    "profile_bundle_set_rules.version_id -> processing_profile_versions(id) CASCADE",
    "profile_document_types.version_id -> processing_profile_versions(id) CASCADE",
    "profile_examples.version_id -> processing_profile_versions(id) CASCADE",
    "profile_field_sources.field_id -> profile_fields(id) CASCADE",
    "profile_field_zones.example_id -> profile_examples(id) CASCADE",
    "profile_fields.version_id -> processing_profile_versions(id) CASCADE",
    "profile_folder_locations.version_id -> processing_profile_versions(id) CASCADE",
    "profile_output_rules.version_id -> processing_profile_versions(id) CASCADE",
    "profile_schedules.version_id -> processing_profile_versions(id) CASCADE",
    "profile_shadow_results.version_id -> processing_profile_versions(id)",
    "profile_test_runs.version_id -> processing_profile_versions(id)",
    "sessions.user_id -> users(id)",
    "shadow_result_corrections.shadow_result_id -> profile_shadow_results(id) CASCADE",
    "shadow_result_reviews.shadow_result_id -> profile_shadow_results(id) CASCADE",
};

// The comparable form of a schema, filled either from a file or from the expected lists.
// Everything in it is text, so two schemas are equal when these four members are.
struct Schema {
    std::map<std::string, std::vector<std::string>> tables;
    std::map<std::string, std::string> indexes;
    // Holds an entry just for tables that have a unique constraint. The reader must not create
    // empty entries for the others, or the comparison with the expected map would fail.
    std::map<std::string, std::vector<std::string>> unique;
    // Kept in sorted order on both sides, since the vector comparison depends on it.
    std::vector<std::string> foreign_keys;
    // The generated operator compares all four members, so a member added later is included
    // without further work.
    bool operator==(const Schema&) const = default;
};

// Describes the key columns of one index, joined by commas in key order. For idx_archive_newest
// the result is "modified_at DESC, path NOCASE": the direction appears when it is descending, the
// collation when it is not the default.
std::string index_columns(Connection& c, const std::string& index) {
    std::string out;
    // index_xinfo also lists the row id that SQLite appends to an index; `key = 1` leaves it out.
    // The column named desc needs quotes because DESC is an SQL keyword. Sorting by seqno gives
    // the columns in the order in which the index uses them.
    for (const Row& key : c.query("SELECT name, \"desc\" AS descending, coll FROM pragma_index_xinfo(?) "
                                  "WHERE key = 1 ORDER BY seqno",
                                  {index})) {
        if (!out.empty()) out += ", ";
        out += key.text("name");
        if (key.integer("descending") != 0) out += " DESC";
        // BINARY is SQLite's default collation, so leaving it out keeps the expected texts short.
        // A lost NOCASE would still show, because the text would then lack it.
        if (key.text("coll") != "BINARY") out += " " + key.text("coll");
    }
    return out;
}

Schema read_schema(const std::filesystem::path& file) {
    Connection c = Connection::open(file, false);
    Schema schema;
    // Names beginning with "sqlite_" belong to SQLite's internal tables and are no part of the
    // application's schema.
    for (const Row& table :
         c.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name")) {
        const std::string name = table.text("name");
        // Looking the name up creates the entry. The reference stays valid while other tables are
        // added, because a map does not move its elements.
        auto& columns = schema.tables[name];
        // cid is the position of the column in the table, so the list has the declared order,
        // which the comparison checks too.
        for (const Row& column : c.query("SELECT * FROM pragma_table_info(?) ORDER BY cid", {name})) {
            std::string text = column.text("name") + " " + column.text("type");
            if (column.integer("notnull") != 0) text += " notnull";
            // dflt_value is the SQL text of the default, for example 'draft' with its quotes. It
            // is NULL when the column has no default, which is different from a default of ''.
            if (!column.is_null("dflt_value")) text += " default " + column.text("dflt_value");
            // For a key of several columns SQLite gives each column's position, starting at 1, so
            // the test is for non-zero and not for 1.
            if (column.integer("pk") != 0) text += " pk";
            columns.push_back(text);
        }
        // Origin 'u' selects the indexes that SQLite makes for UNIQUE constraints. Those for
        // primary keys have origin 'pk', and those made by CREATE INDEX have 'c'; the latter are
        // read separately below. Sorting by name keeps the order stable if a table has several.
        for (const Row& index : c.query("SELECT name FROM pragma_index_list(?) WHERE origin = 'u' ORDER BY name",
                                        {name})) {
            // The map entry is created inside the loop, so a table without a unique constraint
            // gets none.
            schema.unique[name].push_back(index_columns(c, index.text("name")));
        }
        for (const Row& key : c.query("SELECT * FROM pragma_foreign_key_list(?)", {name})) {
            // Gives texts such as "sessions.user_id -> users(id)", the form used in the expected
            // list.
            std::string text = name + "." + key.text("from") + " -> " + key.text("table") + "(" + key.text("to") + ")";
            if (key.text("on_delete") == "CASCADE") text += " CASCADE";
            schema.foreign_keys.push_back(text);
        }
    }
    std::sort(schema.foreign_keys.begin(), schema.foreign_keys.end());
    // Automatic indexes are left out here because their names are made up by SQLite. The unique
    // ones among them are already recorded by their columns.
    for (const Row& index : c.query("SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' "
                                    "AND name NOT LIKE 'sqlite_autoindex%'")) {
        schema.indexes[index.text("name")] = index.text("tbl_name") + "(" + index_columns(c, index.text("name")) + ")";
    }
    return schema;
}

// Puts the hand-written lists into the same type as the result of read_schema. The foreign keys
// are copied without sorting, so the list itself has to be kept in sorted order.
Schema expected_schema() {
    Schema schema;
    for (const auto& table : EXPECTED_TABLES) schema.tables[table.name] = table.columns;
    schema.indexes = EXPECTED_INDEXES;
    schema.unique = EXPECTED_UNIQUE;
    schema.foreign_keys = EXPECTED_FOREIGN_KEYS;
    return schema;
}

// Gives the version recorded in the file. There must be exactly one row, so a migration that added
// a row instead of changing the existing one is noticed here too. Without a row the result is -1,
// which matches no version the tests expect, and the calling test goes on to fail on its own
// comparison.
std::int64_t file_version(const std::filesystem::path& file) {
    Connection c = Connection::open(file, false);
    auto rows = c.query("SELECT version FROM schema_info");
    EXPECT_EQ(rows.size(), 1U);
    return rows.empty() ? -1 : rows.front().integer("version");
}

TEST(DatabaseSchema, NewFileInMissingFolderGetsTheWholeSchema) {
    TempDir dir;
    const auto file = dir / "nested" / "data" / "ravlo.db";
    // The constructor makes the missing folders but not the file; the two checks below pin that
    // split. The file first appears with migrate().
    Database db(file);
    EXPECT_TRUE(std::filesystem::is_directory(file.parent_path()));
    EXPECT_FALSE(std::filesystem::exists(file));

    db.migrate();
    EXPECT_EQ(file_version(file), DATABASE_SCHEMA_VERSION);
    // Not const, because the loop below looks tables up with operator[], which may insert. A
    // missing table then shows as an empty column list under its own name.
    Schema actual = read_schema(file);
    // The loop below walks the expected tables and would not see a surplus one in the file. The
    // count closes that gap.
    EXPECT_EQ(actual.tables.size(), 25U);
    EXPECT_EQ(actual.indexes.size(), 11U);
    const Schema expected = expected_schema();
    // Compared table by table so that a failure names the table, instead of printing two whole
    // schemas.
    for (const auto& [name, columns] : expected.tables) {
        EXPECT_EQ(actual.tables[name], columns) << "table " << name;
    }
    EXPECT_EQ(actual.indexes, expected.indexes);
    EXPECT_EQ(actual.unique, expected.unique);
    EXPECT_EQ(actual.foreign_keys, expected.foreign_keys);
    // WAL mode is stored in the database file, so a newly opened connection reports it without
    // having set it.
    EXPECT_EQ(Connection::open(file).query_one("PRAGMA journal_mode")->text("journal_mode"), "wal");
}

TEST(DatabaseSchema, FolderThatCannotBeMadeIsAnError) {
    TempDir dir;
    // A regular file stands where the folder is needed, so the folder cannot be created. The error
    // already comes from the constructor, before any migration is tried.
    dir.write("blocker", "a file where a folder must go");
    EXPECT_THROW(Database(dir / "blocker" / "ravlo.db"), std::filesystem::filesystem_error);
}

TEST(DatabaseSchema, SecondMigrationChangesNothing) {
    test::TestDatabase db;
    // This connection stays open across the second migration. data_version values can be compared
    // only when they are read on the same connection, so it must not be replaced by a new one.
    Connection c = db->connect();
    c.execute("INSERT INTO settings (key, value, updated_at) VALUES ('archive_root', '/srv', 't')");
    // Has to happen before migrate(): until then the row is invisible to other connections, and
    // the open write transaction would keep them from writing.
    c.commit();
    const auto before = c.query("SELECT type, name, sql FROM sqlite_master ORDER BY name");
    // The insert above was made on this same connection and so does not move the number. Any
    // difference seen later must come from the migration.
    const auto changes_before = c.query_one("PRAGMA data_version")->integer("data_version");

    // The test database is already at the current version, as the insert into its settings table
    // shows. This is therefore a repeated migration.
    db->migrate();
    EXPECT_EQ(c.query("SELECT type, name, sql FROM sqlite_master ORDER BY name").size(), before.size());
    // The statements are compared as well as their number, since a table that was dropped and
    // rebuilt differently would leave the count as it was. Both queries sort by name, so equal
    // positions mean equal objects.
    std::vector<std::string> sql_before, sql_after;
    for (const auto& row : before) sql_before.push_back(row.text("sql"));
    for (const auto& row : c.query("SELECT type, name, sql FROM sqlite_master ORDER BY name")) {
        sql_after.push_back(row.text("sql"));
    }
    EXPECT_EQ(sql_after, sql_before);
    // data_version moves when another connection commits a change to the file.
    EXPECT_EQ(c.query_one("PRAGMA data_version")->integer("data_version"), changes_before);
    EXPECT_EQ(file_version(db.path()), 5);
    EXPECT_EQ(c.query_one("SELECT value FROM settings WHERE key = 'archive_root'")->text("value"), "/srv");
}

TEST(DatabaseSchema, NewerSchemaIsRefusedAndTheFileKeepsEveryByte) {
    TempDir dir;
    const auto file = dir / "ravlo.db";
    {
        // A file written by a later release, in the default rollback journal mode.
        sqlite3* raw = nullptr;
        // Uses the SQLite library directly, so that the file owes nothing to the settings that the
        // project's own connection class applies.
        ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(raw,
                               "CREATE TABLE schema_info (version INTEGER NOT NULL);"
                               "INSERT INTO schema_info VALUES (6);"
                               "CREATE TABLE future_table (x TEXT);",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        // Closed before the bytes are read, so that the file on disk is complete and no other
        // handle is open during the migration attempt.
        sqlite3_close(raw);
    }
    // The whole file is kept, header included. The journal mode is recorded in the header, so a
    // mere switch to WAL before the version check would already change the bytes.
    const std::string before = test::slurp(file);
    ASSERT_FALSE(before.empty());

    Database db(file);
    // Written with try and catch, since the exact message matters as well as the type. FAIL() ends
    // the test at once if no error comes.
    try {
        db.migrate();
        FAIL() << "a newer schema was accepted";
    } catch (const RuntimeFailure& error) {
        EXPECT_STREQ(error.what(), "Unsupported database schema 6; expected 5");
    }
    EXPECT_EQ(test::slurp(file), before);
    // A leftover -wal file would mean that the refused file had been opened for writing in WAL
    // mode, even with its main file unchanged.
    EXPECT_FALSE(std::filesystem::exists(dir / "ravlo.db-wal"));
}

TEST(DatabaseSchema, VersionTwoFileIsUpgradedKeepingItsRows) {
    TempDir dir;
    const auto file = dir / "ravlo.db";
    {
        // The inner block ends the connection before the migration starts, so the upgrade meets a
        // file that nobody else holds open.
        Connection c = Connection::open(file);
        // The layout of a file written by the release that had the archive index.
        c.exec_script(R"sql(
            CREATE TABLE schema_info (version INTEGER NOT NULL);
            INSERT INTO schema_info VALUES (2);
            CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at TEXT NOT NULL);
            CREATE TABLE users (id INTEGER PRIMARY KEY, username TEXT NOT NULL UNIQUE COLLATE NOCASE,
                password_salt TEXT NOT NULL, password_hash TEXT NOT NULL, created_at TEXT NOT NULL);
            CREATE TABLE sessions (token_hash TEXT PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id),
                created_at TEXT NOT NULL, expires_at TEXT NOT NULL);
            CREATE TABLE audit_events (id INTEGER PRIMARY KEY, occurred_at TEXT NOT NULL, category TEXT NOT NULL,
                action TEXT NOT NULL, result TEXT NOT NULL, username TEXT, windows_username TEXT,
                workstation TEXT, details_json TEXT NOT NULL DEFAULT '{}');
            CREATE TABLE archive_documents (id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE,
                filename TEXT NOT NULL, customer TEXT, year TEXT, month TEXT, job_number TEXT,
                invoice_number TEXT, document_type TEXT NOT NULL, size_bytes INTEGER NOT NULL,
                modified_at TEXT NOT NULL, accessible INTEGER NOT NULL DEFAULT 1, indexed_at TEXT NOT NULL);
            CREATE INDEX idx_archive_customer ON archive_documents(customer);
            CREATE INDEX idx_archive_job ON archive_documents(job_number);
            CREATE INDEX idx_archive_invoice ON archive_documents(invoice_number);
            CREATE INDEX idx_archive_filename ON archive_documents(filename);
            CREATE TABLE index_state (name TEXT PRIMARY KEY, completed_at TEXT,
                item_count INTEGER NOT NULL DEFAULT 0, error TEXT);
            INSERT INTO users VALUES (1, 'admin', 'aa', 'bb', '2026-01-01T00:00:00+00:00');
            INSERT INTO sessions VALUES ('cc', 1, '2026-01-01T00:00:00+00:00', '');
            INSERT INTO settings VALUES ('archive_root', '/srv/archive', '2026-01-01T00:00:00+00:00');
            INSERT INTO archive_documents (path, filename, document_type, size_bytes, modified_at, indexed_at)
                VALUES ('/srv/archive/sorted/a.pdf', 'a.pdf', 'Archived set', 10, 'm', 'i');
            INSERT INTO index_state (name, item_count) VALUES ('archive', 1);
        )sql");
    }
    // The temporary object lives for this statement alone. What follows is read through new
    // connections and so comes from the file.
    Database(file).migrate();

    EXPECT_EQ(file_version(file), 5);
    const Schema expected = expected_schema();
    const Schema actual = read_schema(file);
    // Tables are compared with their column order. The old file has seven tables and four indexes,
    // so this shows that all the later ones were added and that the seven old ones have the
    // current layout.
    EXPECT_EQ(actual.tables, expected.tables);
    EXPECT_EQ(actual.indexes, expected.indexes);
    Connection c = Connection::open(file);
    EXPECT_EQ(c.query_one("SELECT username FROM users")->text("username"), "admin");
    // The session row refers to user 1. Finding the id unchanged shows that the link between the
    // two tables survived the upgrade.
    EXPECT_EQ(c.query_one("SELECT user_id FROM sessions")->integer("user_id"), 1);
    EXPECT_EQ(c.query_one("SELECT value FROM settings")->text("value"), "/srv/archive");
    EXPECT_EQ(c.query_one("SELECT filename FROM archive_documents")->text("filename"), "a.pdf");
    EXPECT_EQ(c.query_one("SELECT item_count FROM index_state")->integer("item_count"), 1);
}

TEST(DatabaseSchema, MissingRepairColumnsAreAddedWithTheirDefaults) {
    test::TestDatabase db;
    {
        Connection c = db->connect();
        // One row goes into each table that is about to lose columns, with its parents first
        // because of the foreign keys. The rows are needed because a default for existing rows can
        // be checked only where rows exist. The literal id 1 used below is the first id given out
        // in an empty table.
        c.execute("INSERT INTO processing_profiles (name, profile_type, created_at, updated_at) "
                  "VALUES ('P', 'invoice', 't', 't')");
        c.execute("INSERT INTO processing_profile_versions (profile_id, version_number, profile_name, "
                  "profile_type, created_at) VALUES (1, 1, 'P', 'invoice', 't')");
        c.execute("INSERT INTO profile_output_rules (version_id, filename_pattern, folder_pattern, "
                  "supplementary_folder_pattern) VALUES (1, 'f', 'd', 's')");
        c.execute("INSERT INTO profile_schedules (version_id, days_json, start_time) VALUES (1, '[]', '01:00')");
        c.execute("INSERT INTO profile_test_runs (version_id, started_at, test_mode, status) "
                  "VALUES (1, 't', 'local', 'queued')");
        // Ends the insert transaction before the layout is changed, so the rows are in the file
        // whatever happens to the statements that follow.
        c.commit();
        // A file from before the later columns: drop them again.
        // Dropped from the end, so that adding them again restores the same column order.
        for (const char* sql : {"ALTER TABLE profile_output_rules DROP COLUMN new_customer_action",
                                "ALTER TABLE profile_output_rules DROP COLUMN customer_aliases_json",
                                "ALTER TABLE profile_schedules DROP COLUMN automatic_rollback",
                                "ALTER TABLE profile_schedules DROP COLUMN task_name",
                                "ALTER TABLE profile_schedules DROP COLUMN task_strategy",
                                "ALTER TABLE profile_test_runs DROP COLUMN review_status",
                                "ALTER TABLE profile_test_runs DROP COLUMN reviewed_by",
                                "ALTER TABLE profile_test_runs DROP COLUMN reviewed_at",
                                "DROP INDEX idx_archive_newest", "DROP TABLE shadow_result_corrections"}) {
            // The version number in the file is not touched and stays current. The repair
            // therefore cannot depend on an old version number: it has to look for what is
            // missing.
            c.exec_script(sql);
        }
    }
    // Confirms that the drops took effect. Without this check the test would also pass if there
    // had been nothing to repair.
    ASSERT_FALSE(read_schema(db.path()) == expected_schema());
    db->migrate();
    // The full comparison also covers the dropped index and the dropped table, which the value
    // checks below do not look at.
    EXPECT_TRUE(read_schema(db.path()) == expected_schema());
    Connection c = db->connect();
    auto rules = c.query_one("SELECT customer_aliases_json, new_customer_action FROM profile_output_rules");
    // The row was written before the column was dropped and added again, so its value can come
    // only from the default in the added column.
    EXPECT_EQ(rules->text("customer_aliases_json"), "{}");
    EXPECT_EQ(rules->text("new_customer_action"), "create");
    auto schedule = c.query_one("SELECT task_strategy, task_name, automatic_rollback FROM profile_schedules");
    EXPECT_EQ(schedule->text("task_strategy"), "ravlo_disabled");
    EXPECT_EQ(schedule->text("task_name"), "Ravlo Nightly Processor");
    EXPECT_EQ(schedule->integer("automatic_rollback"), 1);
    // The review columns are nullable and have no default, so an old run reads as not reviewed.
    EXPECT_TRUE(c.query_one("SELECT reviewed_by FROM profile_test_runs")->is_null("reviewed_by"));
}

TEST(DatabaseSchema, ChecksAndUniqueRulesRefuseBadRows) {
    test::TestDatabase db;
    {
        // Parent rows with fixed ids, so that the statements below can refer to id 1 and fail for
        // the rule they are aimed at, not for a missing parent.
        Connection c = db->connect();
        c.execute("INSERT INTO processing_profiles (id, name, profile_type, created_at, updated_at) "
                  "VALUES (1, 'Invoices', 'invoice', 't', 't')");
        c.execute("INSERT INTO processing_profile_versions (id, profile_id, version_number, profile_name, "
                  "profile_type, created_at) VALUES (1, 1, 1, 'Invoices', 'invoice', 't')");
        c.execute("INSERT INTO profile_shadow_results (id, version_id, bundle_path, compared_at, predicted_json, "
                  "comparison_result) VALUES (1, 1, 'b', 't', '{}', 'match')");
        // Spelled with a capital letter; a later insert of 'admin' must clash with it, because
        // user names are unique without regard to case.
        c.execute("INSERT INTO users (username, password_salt, password_hash, created_at) "
                  "VALUES ('Admin', 's', 'h', 't')");
        c.commit();
    }
    // Each statement breaks a rule of the schema: a value outside the permitted set, a repeated
    // unique value, or a reference to a missing parent. 'INVOICES' clashes with 'Invoices', and
    // version number 1 of profile 1 exists already. The references to version 99 and user 42 fail
    // only on connections that enforce foreign keys, since SQLite leaves that off by default.
    const char* refused[] = {
        "INSERT INTO processing_profiles (name, profile_type, status, created_at, updated_at) "
        "VALUES ('Other', 'x', 'archived', 't', 't')",
        "INSERT INTO processing_profiles (name, profile_type, created_at, updated_at) "
        "VALUES ('INVOICES', 'x', 't', 't')",
        "INSERT INTO processing_profile_versions (profile_id, version_number, profile_name, profile_type, state, "
        "created_at) VALUES (1, 2, 'n', 't', 'approved', 't')",
        "INSERT INTO processing_profile_versions (profile_id, version_number, profile_name, profile_type, "
        "created_at) VALUES (1, 1, 'n', 't', 't')",
        "INSERT INTO profile_schedules (version_id, days_json, start_time, mode) VALUES (1, '[]', '01:00', 'on')",
        "INSERT INTO profile_test_runs (version_id, started_at, test_mode, status) VALUES (1, 't', 'remote', 'q')",
        "INSERT INTO profile_test_runs (version_id, started_at, test_mode, status) VALUES (99, 't', 'ai', 'q')",
        "INSERT INTO attention_resolutions (operation_id, occurred_at, username, action, source_path, "
        "target_path, destination_path, recovery_folder) VALUES ('op', 't', 'u', 'replace', 's', 't', 'd', 'r')",
        "INSERT INTO shadow_result_reviews (shadow_result_id, reviewed_at, reviewed_by, decision) "
        "VALUES (1, 't', 'u', 'maybe')",
        "INSERT INTO shadow_result_corrections (shadow_result_id, set_number, field_key, field_label, "
        "corrected_value, value_source, corrected_at, corrected_by) VALUES (1, 1, 'k', 'l', 'v', 'ai', 't', 'u')",
        "INSERT INTO users (username, password_salt, password_hash, created_at) VALUES ('admin', 's', 'h', 't')",
        "INSERT INTO sessions (token_hash, user_id, created_at, expires_at) VALUES ('x', 42, 't', '')",
    };
    for (const char* sql : refused) {
        // A new connection for each statement, so that a failed one leaves no open transaction
        // behind for the next.
        Connection c = db->connect();
        try {
            c.execute(sql);
            // Records the failure and goes on, so that one accepted statement does not hide others
            // further down the list.
            ADD_FAILURE() << "accepted: " << sql;
        } catch (const SqliteError& error) {
            // A misspelled column or a syntax error would throw the same exception type. Checking
            // for a constraint error makes sure that the statement was refused by a rule and not
            // because it is malformed.
            EXPECT_TRUE(error.is_constraint()) << sql << ": " << error.what();
        }
    }
    // Every value each checked column allows is accepted.
    struct Allowed {
        const char* statement;  // one "?" for the value
        // The statement runs once for each value, so it must avoid clashes between its own rows.
        // Where a unique column is involved, ?1 is used twice to build a distinct name or
        // operation id from the value, or the next free number is computed by a subquery.
        std::vector<const char*> values;
    } allowed[] = {
        {"INSERT INTO processing_profiles (name, profile_type, status, created_at, updated_at) "
         "VALUES ('Profile ' || ?1, 'x', ?1, 't', 't')",
         {"draft", "shadow", "live", "retired"}},
        {"INSERT INTO processing_profile_versions (profile_id, version_number, profile_name, profile_type, state, "
         "created_at) VALUES (1, (SELECT max(version_number) + 1 FROM processing_profile_versions), 'n', 't', ?, 't')",
         {"draft", "locked"}},
        {"INSERT INTO profile_schedules (version_id, days_json, start_time, mode) "
         "VALUES ((SELECT count(*) + 1 FROM profile_schedules), '[]', '01:00', ?)",
         {"inactive", "shadow", "live"}},
        {"INSERT INTO profile_test_runs (version_id, started_at, test_mode, status) VALUES (1, 't', ?, 'queued')",
         {"local", "ai"}},
        {"INSERT INTO attention_resolutions (operation_id, occurred_at, username, action, source_path, "
         "target_path, destination_path, recovery_folder) VALUES ('op-' || ?1, 't', 'u', ?1, 's', 't', 'd', 'r')",
         {"supplementary", "append"}},
        {"INSERT INTO shadow_result_reviews (shadow_result_id, reviewed_at, reviewed_by, decision) "
         "VALUES (1, 't', 'u', ?)",
         {"ravlo_correct", "production_correct", "formatting_only", "needs_profile_change"}},
        {"INSERT INTO shadow_result_corrections (shadow_result_id, set_number, field_key, field_label, "
         "corrected_value, value_source, corrected_at, corrected_by) VALUES (1, 1, 'k', 'l', 'v', ?, 't', 'u')",
         {"ravlo", "production", "manual"}},
    };
    // The order of the rules matters. The schedule rule uses the row count plus one as its version
    // id and so needs versions 1, 2 and 3. Version 1 comes from the setup above; 2 and 3 are the
    // two rows that the version rule adds before it.
    for (const auto& rule : allowed) {
        for (const char* value : rule.values) {
            Connection c = db->connect();
            // The commit is part of the check, and later rounds depend on it: the computed version
            // numbers and the schedule's parent versions are read from what earlier rounds have
            // stored.
            EXPECT_NO_THROW({
                c.execute(rule.statement, {std::string(value)});
                c.commit();
            }) << rule.statement << " with " << value;
        }
    }
}

TEST(DatabaseSchema, RunCommitsOnReturnAndRollsBackOnError) {
    test::TestDatabase db;
    // Counts in a run of its own, and so sees only what an earlier run has committed.
    auto settings_count = [&] {
        return db->run([](Connection& c) { return c.query_one("SELECT count(*) AS n FROM settings")->integer("n"); });
    };
    db->run([](Connection& c) {
        c.execute("INSERT INTO settings (key, value, updated_at) VALUES ('a', '1', 't')");
    });
    EXPECT_EQ(settings_count(), 1);
    // The first insert is valid by itself and the second clashes with key 'a'. Were each statement
    // kept separately, 'b' would remain and the count would be 2; it stays 1 because the run is
    // undone as a whole.
    EXPECT_THROW(db->run([](Connection& c) {
        c.execute("INSERT INTO settings (key, value, updated_at) VALUES ('b', '2', 't')");
        c.execute("INSERT INTO settings (key, value, updated_at) VALUES ('a', '3', 't')");  // clash
    }),
                 SqliteError);
    EXPECT_EQ(settings_count(), 1);
}

TEST(DatabaseSchema, TwoProcessesMigratingOneNewFileBothSucceed) {
    // Whether the two processes really collide is a matter of timing, so the race is repeated,
    // each time with a new folder and a file that does not exist yet.
    for (int round = 0; round < 4; ++round) {
        TempDir dir;
        const auto file = dir / "ravlo.db";
        // A pipe serves as the starting gate. A read on it blocks as long as any process holds the
        // write end open, and returns at once when the last one closes it.
        int gate[2];
        ASSERT_EQ(pipe(gate), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < 2; ++i) {
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                // The child must give up its own copy of the write end. Otherwise its read would
                // wait for ever, because the child itself would be keeping the pipe open.
                close(gate[1]);
                // Never filled: no byte is sent, and the read returns 0 at the end of the pipe.
                char byte = 0;
                // Both children wait for the gate, then migrate at the same moment.
                (void)!read(gate[0], &byte, 1);
                int status = 0;
                // An exception must not leave this block, since it would unwind into the child's
                // copy of the test runner. It is reported on standard error and turned into an
                // exit status.
                try {
                    Database(file).migrate();
                } catch (const std::exception& error) {
                    (void)!write(2, error.what(), std::strlen(error.what()));
                    status = 1;
                }
                // Ends the child here and now. Returning would run the rest of the test a second
                // time and destroy the child's copy of TempDir, which could remove the folder
                // while the other processes use it. _exit also skips exit handlers and the
                // flushing of output buffers inherited from the parent.
                _exit(status);
            }
            children.push_back(pid);
        }
        // The parent has no use for the read end. Its copy of the write end stays open until both
        // children exist, so neither can start early.
        close(gate[0]);
        close(gate[1]);  // opens the gate for both
        // Waits for both before the file is inspected, and leaves no finished child process
        // behind.
        for (pid_t child : children) {
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            // The exit code is valid only after a normal exit. A child killed by a signal fails
            // the first half of the condition.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
        }
        // file_version expects a single version row, so this also shows that the two processes did
        // not each insert one.
        EXPECT_EQ(file_version(file), 5);
        EXPECT_TRUE(read_schema(file) == expected_schema());
    }
}

}  // namespace
}  // namespace ravlo
