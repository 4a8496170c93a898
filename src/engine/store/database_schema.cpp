// Schema creation and upgrade of the store.
//
// Every step runs in its own BEGIN IMMEDIATE transaction that first reads the version
// again, so two processes migrating one file at the same time take turns: the second
// finds the step done and skips it. A migration stopped part-way keeps the version of
// its last finished step, and the next start repeats only what is missing.
#include <fmt/format.h>

#include <string>
#include <string_view>

#include "engine/store/database.h"
#include "engine/config/version.h"
#include "support/errors.h"

namespace ravlo {

namespace {

// Runs on each start, not only for a new file, hence IF NOT EXISTS throughout. schema_info has no
// key that would forbid a second row; migrate keeps it to one by inserting only when none is
// found. User names are unique without regard to ASCII case, so "Anna" and "anna" cannot both
// exist.
constexpr std::string_view SCHEMA_V1 = R"sql(
CREATE TABLE IF NOT EXISTS schema_info (
    version INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS users (
    id INTEGER PRIMARY KEY,
    username TEXT NOT NULL UNIQUE COLLATE NOCASE,
    password_salt TEXT NOT NULL,
    password_hash TEXT NOT NULL,
    created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions (
    token_hash TEXT PRIMARY KEY,
    user_id INTEGER NOT NULL REFERENCES users(id),
    created_at TEXT NOT NULL,
    expires_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS audit_events (
    id INTEGER PRIMARY KEY,
    occurred_at TEXT NOT NULL,
    category TEXT NOT NULL,
    action TEXT NOT NULL,
    result TEXT NOT NULL,
    username TEXT,
    windows_username TEXT,
    workstation TEXT,
    details_json TEXT NOT NULL DEFAULT '{}'
);
)sql";

// The unique path allows one row per document, so indexing a file again has to update or replace
// its row. index_state likewise holds one row per name.
constexpr std::string_view SCHEMA_V2 = R"sql(
CREATE TABLE IF NOT EXISTS archive_documents (
    id INTEGER PRIMARY KEY,
    path TEXT NOT NULL UNIQUE,
    filename TEXT NOT NULL,
    customer TEXT,
    year TEXT,
    month TEXT,
    job_number TEXT,
    invoice_number TEXT,
    document_type TEXT NOT NULL,
    size_bytes INTEGER NOT NULL,
    modified_at TEXT NOT NULL,
    accessible INTEGER NOT NULL DEFAULT 1,
    indexed_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_archive_customer ON archive_documents(customer);
CREATE INDEX IF NOT EXISTS idx_archive_job ON archive_documents(job_number);
CREATE INDEX IF NOT EXISTS idx_archive_invoice ON archive_documents(invoice_number);
CREATE INDEX IF NOT EXISTS idx_archive_filename ON archive_documents(filename);
CREATE TABLE IF NOT EXISTS index_state (
    name TEXT PRIMARY KEY,
    completed_at TEXT,
    item_count INTEGER NOT NULL DEFAULT 0,
    error TEXT
);
)sql";

// Profile settings hang on a version and are deleted with it through ON DELETE CASCADE. Test runs,
// shadow results and AI usage refer to a version without a cascade, so with foreign keys enforced
// such evidence blocks deleting the version, and the profile above it. Editing this text reaches
// only files still below version 3; a later change to these tables needs a new step or a repair.
constexpr std::string_view SCHEMA_V3 = R"sql(
CREATE TABLE IF NOT EXISTS processing_profiles (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL UNIQUE COLLATE NOCASE,
    profile_type TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'draft' CHECK (status IN ('draft', 'shadow', 'live', 'retired')),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS processing_profile_versions (
    id INTEGER PRIMARY KEY,
    profile_id INTEGER NOT NULL REFERENCES processing_profiles(id) ON DELETE CASCADE,
    version_number INTEGER NOT NULL,
    profile_name TEXT NOT NULL,
    profile_type TEXT NOT NULL,
    state TEXT NOT NULL DEFAULT 'draft' CHECK (state IN ('draft', 'locked')),
    notes TEXT NOT NULL DEFAULT '',
    created_by TEXT,
    created_at TEXT NOT NULL,
    locked_at TEXT,
    UNIQUE (profile_id, version_number)
);
CREATE INDEX IF NOT EXISTS idx_profile_versions_profile
    ON processing_profile_versions(profile_id, version_number DESC);
CREATE TABLE IF NOT EXISTS profile_folder_locations (
    id INTEGER PRIMARY KEY,
    version_id INTEGER NOT NULL REFERENCES processing_profile_versions(id) ON DELETE CASCADE,
    purpose TEXT NOT NULL,
    path TEXT NOT NULL,
    required INTEGER NOT NULL DEFAULT 1,
    sort_order INTEGER NOT NULL DEFAULT 0,
    UNIQUE (version_id, purpose)
);
CREATE TABLE IF NOT EXISTS profile_bundle_set_rules (
    version_id INTEGER PRIMARY KEY REFERENCES processing_profile_versions(id) ON DELETE CASCADE,
    allow_multiple_sets INTEGER NOT NULL DEFAULT 1,
    start_document_type TEXT NOT NULL,
    end_document_type TEXT NOT NULL,
    visual_separator_enabled INTEGER NOT NULL DEFAULT 1,
    ai_boundary_confirmation INTEGER NOT NULL DEFAULT 1,
    merge_consecutive_end_pages INTEGER NOT NULL DEFAULT 1,
    unclear_page_action TEXT NOT NULL,
    no_boundary_action TEXT NOT NULL,
    protect_original_bundle INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS profile_document_types (
    id INTEGER PRIMARY KEY,
    version_id INTEGER NOT NULL REFERENCES processing_profile_versions(id) ON DELETE CASCADE,
    type_key TEXT NOT NULL,
    label TEXT NOT NULL,
    required INTEGER NOT NULL DEFAULT 0,
    may_repeat INTEGER NOT NULL DEFAULT 0,
    set_role TEXT NOT NULL,
    sort_order INTEGER NOT NULL DEFAULT 0,
    settings_json TEXT NOT NULL DEFAULT '{}',
    UNIQUE (version_id, type_key)
);
CREATE TABLE IF NOT EXISTS profile_fields (
    id INTEGER PRIMARY KEY,
    version_id INTEGER NOT NULL REFERENCES processing_profile_versions(id) ON DELETE CASCADE,
    field_key TEXT NOT NULL,
    label TEXT NOT NULL,
    value_type TEXT NOT NULL,
    required INTEGER NOT NULL DEFAULT 0,
    example_value TEXT NOT NULL DEFAULT '',
    guidance TEXT NOT NULL DEFAULT '',
    minimum_confidence REAL NOT NULL DEFAULT 0.85,
    validations_json TEXT NOT NULL DEFAULT '{}',
    retain_original_value INTEGER NOT NULL DEFAULT 1,
    sort_order INTEGER NOT NULL DEFAULT 0,
    UNIQUE (version_id, field_key)
);
CREATE TABLE IF NOT EXISTS profile_field_sources (
    id INTEGER PRIMARY KEY,
    field_id INTEGER NOT NULL REFERENCES profile_fields(id) ON DELETE CASCADE,
    document_type_key TEXT NOT NULL,
    priority INTEGER NOT NULL,
    UNIQUE (field_id, document_type_key)
);
CREATE TABLE IF NOT EXISTS profile_examples (
    id INTEGER PRIMARY KEY,
    version_id INTEGER NOT NULL REFERENCES processing_profile_versions(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    file_path TEXT NOT NULL,
    page_count INTEGER NOT NULL,
    layout_name TEXT NOT NULL DEFAULT 'Standard',
    expected_values_json TEXT NOT NULL DEFAULT '{}',
    file_checksum TEXT,
    UNIQUE (version_id, name)
);
CREATE TABLE IF NOT EXISTS profile_field_zones (
    id INTEGER PRIMARY KEY,
    example_id INTEGER NOT NULL REFERENCES profile_examples(id) ON DELETE CASCADE,
    field_key TEXT NOT NULL,
    page_number INTEGER NOT NULL,
    left_percent REAL NOT NULL,
    top_percent REAL NOT NULL,
    width_percent REAL NOT NULL,
    height_percent REAL NOT NULL,
    expected_value TEXT NOT NULL DEFAULT '',
    label TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS profile_output_rules (
    version_id INTEGER PRIMARY KEY REFERENCES processing_profile_versions(id) ON DELETE CASCADE,
    filename_pattern TEXT NOT NULL,
    folder_pattern TEXT NOT NULL,
    supplementary_folder_pattern TEXT NOT NULL,
    match_existing_customer INTEGER NOT NULL DEFAULT 1,
    ambiguous_customer_action TEXT NOT NULL DEFAULT 'attention',
    collision_action TEXT NOT NULL DEFAULT 'attention',
    remove_invalid_windows_characters INTEGER NOT NULL DEFAULT 1,
    retain_original_values INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS profile_schedules (
    version_id INTEGER PRIMARY KEY REFERENCES processing_profile_versions(id) ON DELETE CASCADE,
    days_json TEXT NOT NULL,
    start_time TEXT NOT NULL,
    retry_delay_seconds INTEGER NOT NULL DEFAULT 300,
    maximum_retries INTEGER NOT NULL DEFAULT 3,
    task_host TEXT NOT NULL DEFAULT '',
    mode TEXT NOT NULL DEFAULT 'inactive' CHECK (mode IN ('inactive', 'shadow', 'live')),
    prevent_concurrent_run INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS profile_test_runs (
    id INTEGER PRIMARY KEY,
    version_id INTEGER NOT NULL REFERENCES processing_profile_versions(id),
    started_at TEXT NOT NULL,
    completed_at TEXT,
    test_mode TEXT NOT NULL CHECK (test_mode IN ('local', 'ai')),
    status TEXT NOT NULL,
    bundle_count INTEGER NOT NULL DEFAULT 0,
    set_count INTEGER NOT NULL DEFAULT 0,
    passed_set_count INTEGER NOT NULL DEFAULT 0,
    attention_set_count INTEGER NOT NULL DEFAULT 0,
    provider TEXT,
    model TEXT,
    result_json TEXT NOT NULL DEFAULT '{}'
);
CREATE TABLE IF NOT EXISTS profile_shadow_results (
    id INTEGER PRIMARY KEY,
    version_id INTEGER NOT NULL REFERENCES processing_profile_versions(id),
    bundle_path TEXT NOT NULL,
    compared_at TEXT NOT NULL,
    predicted_json TEXT NOT NULL,
    production_json TEXT NOT NULL DEFAULT '{}',
    comparison_result TEXT NOT NULL,
    details_json TEXT NOT NULL DEFAULT '{}'
);
CREATE INDEX IF NOT EXISTS idx_shadow_version ON profile_shadow_results(version_id, compared_at DESC);
CREATE TABLE IF NOT EXISTS ai_usage (
    id INTEGER PRIMARY KEY,
    version_id INTEGER REFERENCES processing_profile_versions(id),
    test_run_id INTEGER REFERENCES profile_test_runs(id),
    occurred_at TEXT NOT NULL,
    provider TEXT NOT NULL,
    model TEXT NOT NULL,
    purpose TEXT NOT NULL,
    result TEXT NOT NULL,
    input_units INTEGER,
    output_units INTEGER,
    estimated_cost TEXT,
    currency TEXT NOT NULL DEFAULT 'GBP',
    price_table_version TEXT,
    details_json TEXT NOT NULL DEFAULT '{}'
);
CREATE INDEX IF NOT EXISTS idx_ai_usage_occurred ON ai_usage(occurred_at DESC);
)sql";

// The unique operation_id makes a second insert for the same operation fail, so a resolution
// cannot be stored twice. page_order and pages_added may be null.
constexpr std::string_view SCHEMA_V4 = R"sql(
CREATE TABLE IF NOT EXISTS attention_resolutions (
    id INTEGER PRIMARY KEY,
    operation_id TEXT NOT NULL UNIQUE,
    occurred_at TEXT NOT NULL,
    username TEXT NOT NULL,
    action TEXT NOT NULL CHECK (action IN ('supplementary', 'append')),
    source_path TEXT NOT NULL,
    target_path TEXT NOT NULL,
    destination_path TEXT NOT NULL,
    recovery_folder TEXT NOT NULL,
    page_order TEXT,
    pages_added INTEGER,
    details_json TEXT NOT NULL DEFAULT '{}'
);
CREATE INDEX IF NOT EXISTS idx_attention_resolutions_occurred
    ON attention_resolutions(occurred_at DESC, id DESC);
)sql";

// Uniqueness rests on pair_key alone, not on the two folder columns. A pair given in reverse order
// counts as the same only if the writer builds the same key for both orders.
constexpr std::string_view SCHEMA_V5 = R"sql(
CREATE TABLE IF NOT EXISTS folder_similarity_ignores (
    pair_key TEXT PRIMARY KEY,
    folder_a TEXT NOT NULL,
    folder_b TEXT NOT NULL,
    ignored_at TEXT NOT NULL,
    ignored_by TEXT NOT NULL
);
)sql";

// These tables belong to no numbered step, so files already at the highest version gain them
// without a version change. Both are deleted with their shadow result when foreign keys are
// enforced. The indexes end in id DESC, which gives rows with equal timestamps a fixed order with
// the higher id first.
constexpr std::string_view REPAIR_TABLES = R"sql(
CREATE TABLE IF NOT EXISTS shadow_result_reviews (
    id INTEGER PRIMARY KEY,
    shadow_result_id INTEGER NOT NULL REFERENCES profile_shadow_results(id) ON DELETE CASCADE,
    reviewed_at TEXT NOT NULL,
    reviewed_by TEXT NOT NULL,
    decision TEXT NOT NULL
        CHECK (decision IN ('ravlo_correct', 'production_correct', 'formatting_only', 'needs_profile_change')),
    notes TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_shadow_reviews_result
    ON shadow_result_reviews(shadow_result_id, reviewed_at DESC, id DESC);
CREATE TABLE IF NOT EXISTS shadow_result_corrections (
    id INTEGER PRIMARY KEY,
    shadow_result_id INTEGER NOT NULL REFERENCES profile_shadow_results(id) ON DELETE CASCADE,
    set_number INTEGER NOT NULL,
    field_key TEXT NOT NULL,
    field_label TEXT NOT NULL,
    ravlo_value TEXT NOT NULL DEFAULT '',
    production_value TEXT NOT NULL DEFAULT '',
    corrected_value TEXT NOT NULL,
    value_source TEXT NOT NULL CHECK (value_source IN ('ravlo', 'production', 'manual')),
    notes TEXT NOT NULL DEFAULT '',
    corrected_at TEXT NOT NULL,
    corrected_by TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_shadow_corrections_result
    ON shadow_result_corrections(shadow_result_id, corrected_at DESC, id DESC);
)sql";

// Matches a listing by newest modification, then by path without regard to case. SQLite can use it
// to skip the sort only if the query names the same order and the same NOCASE collation. It is
// separate from the version 2 script because files past that step need it too.
constexpr std::string_view ARCHIVE_NEWEST_INDEX =
    "CREATE INDEX IF NOT EXISTS idx_archive_newest ON archive_documents(modified_at DESC, path COLLATE NOCASE)";

// The three parts are pasted into an ALTER TABLE statement, since SQL cannot bind names or
// definitions as parameters, so they must stay constants in the code. A definition with NOT NULL
// also needs a default other than null: SQLite refuses to add such a column without one.
struct ColumnRepair {
    std::string_view table;
    std::string_view column;
    std::string_view definition;  // fixed text: type, null rule and default
};

// Columns that later releases added to existing tables, in the order they are added.
constexpr ColumnRepair COLUMN_REPAIRS[] = {
    {"profile_output_rules", "customer_aliases_json", "TEXT NOT NULL DEFAULT '{}'"},
    {"profile_output_rules", "new_customer_action", "TEXT NOT NULL DEFAULT 'create'"},
    {"profile_test_runs", "reviewed_at", "TEXT"},
    {"profile_test_runs", "reviewed_by", "TEXT"},
    {"profile_test_runs", "review_status", "TEXT"},
    {"profile_schedules", "task_strategy", "TEXT NOT NULL DEFAULT 'ravlo_disabled'"},
    {"profile_schedules", "task_name", "TEXT NOT NULL DEFAULT 'Ravlo Nightly Processor'"},
    {"profile_schedules", "automatic_rollback", "INTEGER NOT NULL DEFAULT 1"},
};

// Views and indexes do not count because of the type filter. The name is compared
// case-sensitively, so it must be spelled as in the CREATE statement.
bool table_exists(Connection& connection, std::string_view table) {
    return connection
        .query_one("SELECT 1 AS present FROM sqlite_master WHERE type = 'table' AND name = ?",
                   {std::string(table)})
        .has_value();
}

bool column_exists(Connection& connection, std::string_view table, std::string_view column) {
    return connection
        .query_one("SELECT 1 AS present FROM pragma_table_info(?) WHERE name = ?",
                   {std::string(table), std::string(column)})
        .has_value();
}

// The version in the first row of schema_info; nullopt when the table or the row is missing.
std::optional<std::int64_t> stored_version(Connection& connection) {
    // A new file has no tables yet, and selecting from a missing one is an SQL error rather than
    // an empty result.
    if (!table_exists(connection, "schema_info")) return std::nullopt;
    auto row = connection.query_one("SELECT version FROM schema_info LIMIT 1");
    if (!row) return std::nullopt;
    return row->integer("version");
}

// A missing version passes, because a new file has none. If the supported version is 5, a stored 5
// or 3 passes and a stored 6 throws. The check is repeated inside the transactions since a newer
// program may have upgraded the file after the previous look.
void refuse_newer(std::optional<std::int64_t> version) {
    if (version && *version > DATABASE_SCHEMA_VERSION) {
        throw RuntimeFailure(
            fmt::format("Unsupported database schema {}; expected {}", *version, DATABASE_SCHEMA_VERSION));
    }
}

// Runs one upgrade step when the file is below `target`, and records `target`.
void upgrade_step(Connection& connection, int target, std::string_view script) {
    // Takes the write lock before the version is read. A plain BEGIN would let two processes both
    // read the old version and collide only at their first write.
    connection.begin_immediate();
    // Falls back to 1, the version that migrate inserts, which is below the target of each step.
    std::int64_t current = stored_version(connection).value_or(1);
    refuse_newer(current);
    // With a stored version of 3, the steps to 2 and 3 do nothing, the step to 4 runs its script
    // and records 4, and the step to 5 then finds 4 and runs as well.
    if (current < target) {
        connection.exec_script(script);
        // Needs no WHERE, as the table holds one row. SQLite includes table creation in
        // transactions, so the new tables and the new number are committed together or not at all.
        connection.execute("UPDATE schema_info SET version = ?", {std::int64_t{target}});
    }
    // Reached for a skipped step too, since the write lock taken above has to be released either
    // way.
    connection.commit();
}

}  // namespace

// Const because it changes the file and not the Database object. On a file that is up to date the
// numbered steps change nothing, and what remains is guarded by IF NOT EXISTS or by a look at the
// columns, so a repeated call adds nothing twice. Each part commits on its own, so an exception in
// a later part leaves the earlier ones in place.
void Database::migrate() const {
    // A read first, on a connection that has not switched the journal mode yet, so that a
    // file of a newer schema is refused without a byte of it changing.
    Connection connection = Connection::open(path_, true, false);
    refuse_newer(stored_version(connection));
    // Has to stay outside the transactions, because SQLite cannot switch into or out of WAL mode
    // within one. The mode is stored in the file, which is why the version check comes first.
    connection.enable_wal();

    // Version 1: the account, settings and audit tables, and the version row.
    connection.begin_immediate();
    // Must come before the version is read for the insert, since on a new file this script creates
    // schema_info.
    connection.exec_script(SCHEMA_V1);
    auto version = stored_version(connection);
    // Inserted only when no row exists; otherwise a file at version 4 would gain a second row, and
    // stored_version reads just one without a set order.
    if (!version) connection.execute("INSERT INTO schema_info (version) VALUES (1)");
    // Looks at the value read under the write lock, which may be newer than the one checked before
    // the journal switch. On a new file it is still empty and passes.
    refuse_newer(version);
    connection.commit();

    // The steps must stay in rising order. Each records its own target, so running 5 before 4
    // would store 5, and the step to 4 would then be skipped on this and later starts.
    upgrade_step(connection, 2, SCHEMA_V2);
    upgrade_step(connection, 3, SCHEMA_V3);
    upgrade_step(connection, 4, SCHEMA_V4);
    upgrade_step(connection, 5, SCHEMA_V5);

    // Repairs on every start, whatever the version.
    connection.begin_immediate();
    // Comes after the numbered steps because it extends tables that step 3 creates. A file
    // upgraded from version 1 thus gets its base tables and the added columns in one call.
    for (const auto& repair : COLUMN_REPAIRS) {
        // SQLite has no IF NOT EXISTS for ADD COLUMN and fails on a duplicate, so the column is
        // looked up first. The write lock is already held, so no other process can add it between
        // the look and the change. An absent table is passed over instead of stopping the start.
        if (table_exists(connection, repair.table) && !column_exists(connection, repair.table, repair.column)) {
            // The third entry becomes ALTER TABLE profile_test_runs ADD COLUMN reviewed_at TEXT,
            // and existing rows read null there. For an entry with a default, existing rows read
            // that default, such as 'create' for new_customer_action.
            connection.exec_script(
                fmt::format("ALTER TABLE {} ADD COLUMN {} {}", repair.table, repair.column, repair.definition));
        }
    }
    connection.exec_script(REPAIR_TABLES);
    // Creating an index on a missing table is an error, even with IF NOT EXISTS, which covers only
    // the index name.
    if (table_exists(connection, "archive_documents")) connection.exec_script(ARCHIVE_NEWEST_INDEX);
    // The added columns, the two review tables and the index share this transaction, so they
    // appear together.
    connection.commit();
}

}  // namespace ravlo
