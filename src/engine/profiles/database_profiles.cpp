/*
 * Keeps Processing Profiles in SQL tables: one row per profile with its name and status, and
 * numbered versions that hold the full rules. Creating or saving writes a new version through
 * store_version, and read_version rebuilds and validates a draft from the same tables, so the two
 * must change together. A version is locked for Shadow Mode first, and only then can its profile
 * become live. State belongs to the version and status to the profile; the functions that find the
 * active version combine both. profile_rule_fingerprint ties accepted test runs to the rules they
 * tested.
 */
#include "engine/profiles/database_profiles.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "support/errors.h"
#include "support/files.h"
#include "support/json_text.h"
#include "support/text.h"
#include "support/times.h"

namespace ravlo {

namespace {

constexpr const char* DUPLICATE_NAME = "A Processing Profile with this name already exists.";
constexpr const char* MISSING_PROFILE = "Processing profile does not exist.";
constexpr const char* RETIRED_PROFILE = "A retired processing profile cannot be changed.";
// Also thrown when the version row exists but its bundle rules, output rules or schedule row does
// not.
constexpr const char* MISSING_VERSION = "Processing profile version does not exist.";
constexpr const char* NOT_SHADOW = "Only a profile configured for Shadow Mode can be locked.";
constexpr const char* NOT_LOCKED = "Only a locked Processing Profile can become live.";

SqlValue text_value(const std::string& text) { return SqlValue(text); }
// No value is stored as NULL and so stays distinct from an empty text; optional_text reads it
// back.
SqlValue optional_text_value(const std::optional<std::string>& text) {
    return text ? SqlValue(*text) : SqlValue(nullptr);
}
// Flags are stored as 0 or 1, while flag_of takes any number other than 0 as true.
SqlValue flag_value(bool flag) { return SqlValue(static_cast<std::int64_t>(flag ? 1 : 0)); }
SqlValue int_value(std::int64_t number) { return SqlValue(number); }

// An empty map is written as an empty object and not as empty text, because read_json_map accepts
// nothing but an object.
std::string stored_json(const JsonMap& map) {
    Json object = Json::object();
    for (const auto& [key, value] : map) object[key] = value;
    return json_text(object, JsonStyle::Sorted);
}

std::string stored_json(const TextMap& map) {
    Json object = Json::object();
    for (const auto& [key, value] : map) object[key] = value;
    return json_text(object, JsonStyle::Sorted);
}

// Counterpart of stored_json for JsonMap; values keep their JSON types. Text that is no JSON
// object stops the load of the whole version.
JsonMap read_json_map(const std::string& text) {
    Json value = parse_json(text, "stored profile map");
    if (!value.is_object()) throw InputError("Stored profile map is not an object.");
    JsonMap map;
    for (auto it = value.begin(); it != value.end(); ++it) map[it.key()] = it.value();
    return map;
}

// As read_json_map, but each value passes through as_text, so a number found in the stored object
// arrives as text.
TextMap read_text_map(const std::string& text) {
    Json value = parse_json(text, "stored profile map");
    if (!value.is_object()) throw InputError("Stored profile map is not an object.");
    TextMap map;
    for (auto it = value.begin(); it != value.end(); ++it) map[it.key()] = as_text(it.value());
    return map;
}

bool flag_of(const Row& row, const char* column) { return row.integer(column) != 0; }

// Compares without regard to letter case over all profiles. Status is not looked at, so the name
// of a retired profile stays taken. except_id leaves out the profile being saved, which may thus
// keep its name or change only its case, say from "invoices" to "Invoices".
bool name_taken(Connection& connection, const std::string& name, std::optional<std::int64_t> except_id) {
    if (except_id) {
        return connection
            .query_one("SELECT id FROM processing_profiles WHERE name = ? COLLATE NOCASE AND id <> ?",
                       {text_value(name), int_value(*except_id)})
            .has_value();
    }
    return connection.query_one("SELECT id FROM processing_profiles WHERE name = ? COLLATE NOCASE", {text_value(name)})
        .has_value();
}

// Writes the version row and every row of its rules; the caller's transaction holds it.
std::int64_t store_version(Connection& c, std::int64_t profile_id, std::int64_t version_number,
                           const ProcessingProfileDraft& draft, const std::string& trimmed_name,
                           const std::optional<std::string>& username, const std::string& now) {
    // Name and type are stored with the version as well as with the profile, so an older version
    // still shows the name it was saved under after a later save renames the profile. The state
    // starts as 'draft'; only lock_processing_profile_for_shadow changes it.
    const std::int64_t version_id = c.insert(
        "INSERT INTO processing_profile_versions (profile_id, version_number, profile_name, profile_type, state, "
        "notes, created_by, created_at) VALUES (?, ?, ?, ?, 'draft', ?, ?, ?)",
        {int_value(profile_id), int_value(version_number), text_value(trimmed_name), text_value(draft.profile_type),
         text_value(draft.notes), optional_text_value(username), text_value(now)});
    for (const auto& f : draft.folders) {
        c.insert(
            "INSERT INTO profile_folder_locations (version_id, purpose, path, required, sort_order) "
            "VALUES (?, ?, ?, ?, ?)",
            {int_value(version_id), text_value(f.purpose), text_value(f.path), flag_value(f.required),
             int_value(f.sort_order)});
    }
    // Bundle rules, output rules and schedule take one row each per version. read_version refuses
    // a version that lacks one of them, so these inserts may not become conditional.
    const auto& b = draft.bundle_set_rules;
    c.insert(
        "INSERT INTO profile_bundle_set_rules (version_id, allow_multiple_sets, start_document_type, "
        "end_document_type, visual_separator_enabled, ai_boundary_confirmation, merge_consecutive_end_pages, "
        "unclear_page_action, no_boundary_action, protect_original_bundle) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {int_value(version_id), flag_value(b.allow_multiple_sets), text_value(b.start_document_type),
         text_value(b.end_document_type), flag_value(b.visual_separator_enabled),
         flag_value(b.ai_boundary_confirmation), flag_value(b.merge_consecutive_end_pages),
         text_value(b.unclear_page_action), text_value(b.no_boundary_action), flag_value(b.protect_original_bundle)});
    for (const auto& t : draft.document_types) {
        c.insert(
            "INSERT INTO profile_document_types (version_id, type_key, label, required, may_repeat, set_role, "
            "sort_order, settings_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            {int_value(version_id), text_value(t.key), text_value(t.label), flag_value(t.required),
             flag_value(t.may_repeat), text_value(t.set_role), int_value(t.sort_order), stored_json(t.settings)});
    }
    for (const auto& f : draft.fields) {
        // The new row's id is needed at once, because the sources below refer to their field and
        // not to the version.
        const std::int64_t field_id = c.insert(
            "INSERT INTO profile_fields (version_id, field_key, label, value_type, required, example_value, "
            "guidance, minimum_confidence, validations_json, retain_original_value, sort_order) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {int_value(version_id), text_value(f.key), text_value(f.label), text_value(f.value_type),
             flag_value(f.required), text_value(f.example_value), text_value(f.guidance),
             SqlValue(f.minimum_confidence), stored_json(f.validations), flag_value(f.retain_original_value),
             int_value(f.sort_order)});
        for (const auto& s : f.sources) {
            c.insert("INSERT INTO profile_field_sources (field_id, document_type_key, priority) VALUES (?, ?, ?)",
                     {int_value(field_id), text_value(s.document_type_key), int_value(s.priority)});
        }
    }
    // Zones name their example, but their table refers to it by row id. The examples must
    // therefore be inserted first, and this map turns each name into the id just created.
    std::map<std::string, std::int64_t> example_ids;
    for (const auto& e : draft.examples) {
        example_ids[e.name] = c.insert(
            "INSERT INTO profile_examples (version_id, name, file_path, page_count, layout_name, "
            "expected_values_json, file_checksum) VALUES (?, ?, ?, ?, ?, ?, ?)",
            {int_value(version_id), text_value(e.name), text_value(e.file_path), int_value(e.page_count),
             text_value(e.layout_name), stored_json(e.expected_values), optional_text_value(e.file_checksum)});
    }
    for (const auto& z : draft.zones) {
        // The lookup by at() throws for a zone whose example is not in the draft, which ends the
        // save instead of storing a zone without an example.
        c.insert(
            "INSERT INTO profile_field_zones (example_id, field_key, page_number, left_percent, top_percent, "
            "width_percent, height_percent, expected_value, label) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {int_value(example_ids.at(z.example_name)), text_value(z.field_key), int_value(z.page_number),
             SqlValue(z.left_percent), SqlValue(z.top_percent), SqlValue(z.width_percent),
             SqlValue(z.height_percent), text_value(z.expected_value), text_value(z.label)});
    }
    const auto& o = draft.output_rules;
    c.insert(
        "INSERT INTO profile_output_rules (version_id, filename_pattern, folder_pattern, "
        "supplementary_folder_pattern, match_existing_customer, ambiguous_customer_action, collision_action, "
        "remove_invalid_windows_characters, retain_original_values, customer_aliases_json, new_customer_action) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {int_value(version_id), text_value(o.filename_pattern), text_value(o.folder_pattern),
         text_value(o.supplementary_folder_pattern), flag_value(o.match_existing_customer),
         text_value(o.ambiguous_customer_action), text_value(o.collision_action),
         flag_value(o.remove_invalid_windows_characters), flag_value(o.retain_original_values),
         stored_json(o.customer_aliases), text_value(o.new_customer_action)});
    const auto& s = draft.schedule;
    // The days share one column as a JSON array, and read_version accepts no other shape there.
    c.insert(
        "INSERT INTO profile_schedules (version_id, days_json, start_time, retry_delay_seconds, maximum_retries, "
        "task_host, mode, prevent_concurrent_run, task_strategy, task_name, automatic_rollback) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {int_value(version_id), json_text(Json(s.days), JsonStyle::Sorted), text_value(s.start_time),
         int_value(s.retry_delay_seconds), int_value(s.maximum_retries), text_value(s.task_host),
         text_value(s.mode), flag_value(s.prevent_concurrent_run), text_value(s.task_strategy),
         text_value(s.task_name), flag_value(s.automatic_rollback)});
    return version_id;
}

// Reads columns by the aliases of the query in read_version, so both must change together. name
// and profile_type are those saved with the version, while status is the present status of the
// whole profile, whichever version is asked for.
ProfileVersionMetadata metadata_of(const Row& row) {
    ProfileVersionMetadata m;
    m.version_id = row.integer("version_id");
    m.profile_id = row.integer("profile_id");
    m.version_number = row.integer("version_number");
    m.state = row.text("state");
    m.created_by = row.optional_text("created_by");
    m.created_at = row.text("created_at");
    m.locked_at = row.optional_text("locked_at");
    m.name = row.text("name");
    m.profile_type = row.text("profile_type");
    m.status = row.text("status");
    return m;
}

// Reverses store_version table by table. Lists are ordered by sort_order and then by id, so
// entries with equal sort_order come back in a fixed order. An unknown id, a missing single row or
// damaged JSON ends in an exception and not in a partly filled draft.
StoredProfileVersion read_version(Connection& c, std::int64_t version_id) {
    const std::vector<SqlValue> id = {int_value(version_id)};
    auto meta_row = c.query_one(
        "SELECT v.id AS version_id, v.profile_id, v.version_number, v.state, v.created_by, v.created_at, "
        "v.locked_at, v.profile_name AS name, v.profile_type, v.notes, p.status "
        "FROM processing_profile_versions v JOIN processing_profiles p ON p.id = v.profile_id WHERE v.id = ?",
        id);
    if (!meta_row) throw InputError(MISSING_VERSION);
    StoredProfileVersion stored;
    stored.metadata = metadata_of(*meta_row);
    ProcessingProfileDraft& d = stored.draft;
    d.name = meta_row->text("name");
    d.profile_type = meta_row->text("profile_type");
    d.notes = meta_row->text("notes");

    for (const auto& r : c.query("SELECT purpose, path, required, sort_order FROM profile_folder_locations "
                                 "WHERE version_id = ? ORDER BY sort_order, id",
                                 id)) {
        d.folders.push_back({r.text("purpose"), r.text("path"), flag_of(r, "required"), r.integer("sort_order")});
    }
    auto b = c.query_one("SELECT * FROM profile_bundle_set_rules WHERE version_id = ?", id);
    if (!b) throw InputError(MISSING_VERSION);
    // Values are given by position, so they must follow the order of the members in
    // BundleSetRules. Two neighbouring flags exchanged here would still compile and load wrongly
    // without any error. The same holds for the other brace lists in this function.
    d.bundle_set_rules = BundleSetRules{flag_of(*b, "allow_multiple_sets"),
                                        b->text("start_document_type"),
                                        b->text("end_document_type"),
                                        flag_of(*b, "visual_separator_enabled"),
                                        flag_of(*b, "ai_boundary_confirmation"),
                                        flag_of(*b, "merge_consecutive_end_pages"),
                                        b->text("unclear_page_action"),
                                        b->text("no_boundary_action"),
                                        flag_of(*b, "protect_original_bundle")};
    for (const auto& r : c.query("SELECT type_key, label, required, may_repeat, set_role, sort_order, settings_json "
                                 "FROM profile_document_types WHERE version_id = ? ORDER BY sort_order, id",
                                 id)) {
        d.document_types.push_back({r.text("type_key"), r.text("label"), flag_of(r, "required"),
                                    flag_of(r, "may_repeat"), r.text("set_role"), r.integer("sort_order"),
                                    read_json_map(r.text("settings_json"))});
    }
    for (const auto& r : c.query("SELECT * FROM profile_fields WHERE version_id = ? ORDER BY sort_order, id", id)) {
        FieldRule f;
        f.key = r.text("field_key");
        f.label = r.text("label");
        f.value_type = r.text("value_type");
        f.required = flag_of(r, "required");
        f.example_value = r.text("example_value");
        f.guidance = r.text("guidance");
        f.minimum_confidence = r.real("minimum_confidence");
        // Sources hang on the field's own id, hence one query per field. They come back with the
        // lowest priority number first.
        for (const auto& s : c.query("SELECT document_type_key, priority FROM profile_field_sources "
                                     "WHERE field_id = ? ORDER BY priority, id",
                                     {int_value(r.integer("id"))})) {
            f.sources.push_back({s.text("document_type_key"), s.integer("priority")});
        }
        f.validations = read_json_map(r.text("validations_json"));
        f.retain_original_value = flag_of(r, "retain_original_value");
        f.sort_order = r.integer("sort_order");
        d.fields.push_back(std::move(f));
    }
    for (const auto& r : c.query("SELECT name, file_path, page_count, layout_name, expected_values_json, "
                                 "file_checksum FROM profile_examples WHERE version_id = ? ORDER BY id",
                                 id)) {
        d.examples.push_back({r.text("name"), r.text("file_path"), r.integer("page_count"), r.text("layout_name"),
                              read_text_map(r.text("expected_values_json")), r.optional_text("file_checksum")});
    }
    // The join turns example_id back into the example's name, which is how zones refer to examples
    // in a draft. It is also the way to the version, since the zone rows written by store_version
    // carry no version_id.
    for (const auto& r : c.query("SELECT e.name AS example_name, z.field_key, z.page_number, z.left_percent, "
                                 "z.top_percent, z.width_percent, z.height_percent, z.expected_value, z.label "
                                 "FROM profile_field_zones z JOIN profile_examples e ON e.id = z.example_id "
                                 "WHERE e.version_id = ? ORDER BY z.id",
                                 id)) {
        d.zones.push_back({r.text("example_name"), r.text("field_key"), r.integer("page_number"),
                           r.real("left_percent"), r.real("top_percent"), r.real("width_percent"),
                           r.real("height_percent"), r.text("expected_value"), r.text("label")});
    }
    auto o = c.query_one("SELECT * FROM profile_output_rules WHERE version_id = ?", id);
    if (!o) throw InputError(MISSING_VERSION);
    // By position again: the order must match the members of OutputRules, where several neighbours
    // share a type.
    d.output_rules = OutputRules{o->text("filename_pattern"),
                                 o->text("folder_pattern"),
                                 o->text("supplementary_folder_pattern"),
                                 flag_of(*o, "match_existing_customer"),
                                 o->text("ambiguous_customer_action"),
                                 o->text("collision_action"),
                                 flag_of(*o, "remove_invalid_windows_characters"),
                                 flag_of(*o, "retain_original_values"),
                                 read_text_map(o->text("customer_aliases_json")),
                                 o->text("new_customer_action")};
    auto s = c.query_one("SELECT * FROM profile_schedules WHERE version_id = ?", id);
    if (!s) throw InputError(MISSING_VERSION);
    ScheduleRules schedule;
    // Empties whatever days a new ScheduleRules starts with; otherwise the stored days would be
    // added behind them.
    schedule.days.clear();
    Json days = parse_json(s->text("days_json"), "stored schedule days");
    if (!days.is_array()) throw InputError("Stored schedule days are not a list.");
    for (const auto& day : days) schedule.days.push_back(as_text(day));
    schedule.start_time = s->text("start_time");
    schedule.retry_delay_seconds = s->integer("retry_delay_seconds");
    schedule.maximum_retries = s->integer("maximum_retries");
    schedule.task_host = s->text("task_host");
    schedule.mode = s->text("mode");
    schedule.prevent_concurrent_run = flag_of(*s, "prevent_concurrent_run");
    schedule.task_strategy = s->text("task_strategy");
    schedule.task_name = s->text("task_name");
    schedule.automatic_rollback = flag_of(*s, "automatic_rollback");
    d.schedule = std::move(schedule);

    // Stored rules must pass the same check as new ones. When validate is made stricter, versions
    // saved earlier may stop loading, and with them their activation checks.
    d.validate();
    return stored;
}

}  // namespace

// ---- Wire forms ---------------------------------------------------------------------

void to_json(Json& json, const SavedProfileVersion& v) {
    json = Json{{"profile_id", v.profile_id}, {"version_id", v.version_id}, {"version_number", v.version_number}};
}

// An absent created_by or locked_at is sent as null, so the keys are present in every case.
void to_json(Json& json, const ProfileVersionMetadata& m) {
    json = Json{{"version_id", m.version_id},         {"profile_id", m.profile_id},
                {"version_number", m.version_number}, {"state", m.state},
                {"created_by", optional_json(m.created_by)}, {"created_at", m.created_at},
                {"locked_at", optional_json(m.locked_at)},   {"name", m.name},
                {"profile_type", m.profile_type},     {"status", m.status}};
}

// The three version keys are null when there is no such version, for example locked_version_id
// before the first lock.
void to_json(Json& json, const ProcessingProfileListItem& i) {
    json = Json{{"id", i.id},
                {"name", i.name},
                {"profile_type", i.profile_type},
                {"status", i.status},
                {"created_at", i.created_at},
                {"updated_at", i.updated_at},
                {"latest_version_id", optional_json(i.latest_version_id)},
                {"latest_version_number", optional_json(i.latest_version_number)},
                {"locked_version_id", optional_json(i.locked_version_id)}};
}

void to_json(Json& json, const ReadinessCheck& c) {
    json = Json{{"name", c.name}, {"status", c.status}, {"detail", c.detail}, {"required", c.required}};
}

// Checks keep the order in which processing_profile_activation_checks lists them.
void to_json(Json& json, const ActivationCheckResult& r) {
    Json checks = Json::array();
    for (const auto& check : r.checks) checks.push_back(Json(check));
    json = Json{{"version_id", r.version_id},
                {"profile_id", r.profile_id},
                {"profile_name", r.profile_name},
                {"already_locked", r.already_locked},
                {"ready", r.ready},
                {"checks", std::move(checks)},
                {"accepted_test_run_id", optional_json(r.accepted_test_run_id)}};
}

// ---- Operations ---------------------------------------------------------------------

SavedProfileVersion create_processing_profile(const Database& database, const ProcessingProfileDraft& draft,
                                              const std::optional<std::string>& username) {
    // Validation comes before the database work, so a refused draft writes nothing.
    draft.validate();
    // One time for the whole save: the profile's created_at and updated_at and the version's
    // created_at are equal.
    const std::string now = utc_now_text();
    const std::string name = trim(draft.name);
    return database.run([&](Connection& c) {
        // The check runs in the same unit of database work as the insert that depends on it. The
        // trimmed name is both checked and stored, so "Invoices " collides with "Invoices".
        if (name_taken(c, name, std::nullopt)) throw InputError(DUPLICATE_NAME);
        const std::int64_t profile_id = c.insert(
            "INSERT INTO processing_profiles (name, profile_type, status, created_at, updated_at) "
            "VALUES (?, ?, 'draft', ?, ?)",
            {text_value(name), text_value(draft.profile_type), text_value(now), text_value(now)});
        const std::int64_t version_id = store_version(c, profile_id, 1, draft, name, username, now);
        return SavedProfileVersion{profile_id, version_id, 1};
    });
}

// Adds a version and leaves the earlier ones as they are; there is no editing in place. The status
// of the profile does not change either, so its locked version stays the one in use until another
// is locked.
SavedProfileVersion save_processing_profile_version(const Database& database, std::int64_t profile_id,
                                                    const ProcessingProfileDraft& draft,
                                                    const std::optional<std::string>& username) {
    draft.validate();
    const std::string now = utc_now_text();
    const std::string name = trim(draft.name);
    return database.run([&](Connection& c) {
        auto profile = c.query_one("SELECT status FROM processing_profiles WHERE id = ?", {int_value(profile_id)});
        if (!profile) throw InputError(MISSING_PROFILE);
        // Retirement also happens by itself, when activate_processing_profile_live makes another
        // profile live; from then on no version can be added to the retired one.
        if (profile->text("status") == "retired") throw InputError(RETIRED_PROFILE);
        if (name_taken(c, name, profile_id)) throw InputError(DUPLICATE_NAME);
        auto highest = c.query_one(
            "SELECT MAX(version_number) AS highest FROM processing_profile_versions WHERE profile_id = ?",
            {int_value(profile_id)});
        // Numbering goes on from the highest number of this profile: with versions 1 to 3 stored,
        // the new one is 4.
        const std::int64_t number = (highest ? highest->integer("highest") : 0) + 1;
        // The profile row takes the name and type of the newest version, which the list shows. The
        // new updated_at also moves the value of processing_profiles_revision.
        c.execute("UPDATE processing_profiles SET name = ?, profile_type = ?, updated_at = ? WHERE id = ?",
                  {text_value(name), text_value(draft.profile_type), text_value(now), int_value(profile_id)});
        const std::int64_t version_id = store_version(c, profile_id, number, draft, name, username, now);
        return SavedProfileVersion{profile_id, version_id, number};
    });
}

// The subqueries yield NULL where nothing is found, so a profile without a locked version is still
// listed. latest and locked may differ: with versions 1 and 2 locked and 3 a draft, latest is 3
// and locked is 2.
std::vector<ProcessingProfileListItem> list_processing_profiles(const Database& database) {
    return database.run([](Connection& c) {
        std::vector<ProcessingProfileListItem> items;
        for (const auto& r : c.query(
                 "SELECT p.id, p.name, p.profile_type, p.status, p.created_at, p.updated_at, "
                 "(SELECT v.id FROM processing_profile_versions v WHERE v.profile_id = p.id "
                 " ORDER BY v.version_number DESC LIMIT 1) AS latest_version_id, "
                 "(SELECT MAX(v.version_number) FROM processing_profile_versions v WHERE v.profile_id = p.id) "
                 " AS latest_version_number, "
                 "(SELECT v.id FROM processing_profile_versions v WHERE v.profile_id = p.id AND v.state = 'locked' "
                 " ORDER BY v.version_number DESC LIMIT 1) AS locked_version_id "
                 "FROM processing_profiles p ORDER BY p.name COLLATE NOCASE, p.id")) {
            items.push_back({r.integer("id"), r.text("name"), r.text("profile_type"), r.text("status"),
                             r.text("created_at"), r.text("updated_at"), r.optional_integer("latest_version_id"),
                             r.optional_integer("latest_version_number"), r.optional_integer("locked_version_id")});
        }
        return items;
    });
}

// A cheap way to notice changes: creating, saving, locking and activating all set updated_at on a
// profile row. The maximum is taken over texts, so it is the latest time only as long as the texts
// of utc_now_text sort by time. Code that changes a profile by another route must set updated_at
// too.
std::string processing_profiles_revision(const Database& database) {
    return database.run([](Connection& c) {
        auto row = c.query_one("SELECT MAX(updated_at) AS revision FROM processing_profiles");
        return row ? row->text("revision") : std::string();
    });
}

StoredProfileVersion get_processing_profile_version(const Database& database, std::int64_t version_id) {
    return database.run([&](Connection& c) { return read_version(c, version_id); });
}

// Locks the version and puts its profile into 'shadow' in one run. It does not consult
// processing_profile_activation_checks; a caller that wants these to pass must ask for them first.
void lock_processing_profile_for_shadow(const Database& database, std::int64_t version_id) {
    database.run([&](Connection& c) {
        auto row = c.query_one(
            "SELECT v.state, v.profile_id, s.mode FROM processing_profile_versions v "
            "JOIN profile_schedules s ON s.version_id = v.id WHERE v.id = ?",
            {int_value(version_id)});
        if (!row) throw InputError(MISSING_VERSION);
        // Comes before the mode check and the updates, so a repeated call changes nothing:
        // locked_at, which decides which version is active, keeps its first value.
        if (row->text("state") == "locked") return;
        // The mode is read from the schedule stored with this version, so choosing Shadow Mode
        // takes a newly saved version.
        if (row->text("mode") != "shadow") throw InputError(NOT_SHADOW);
        const std::string now = utc_now_text();
        c.execute("UPDATE processing_profile_versions SET state = 'locked', locked_at = ? WHERE id = ?",
                  {text_value(now), int_value(version_id)});
        // Sets 'shadow' whatever the status was before; the choice of the active version depends
        // on it.
        c.execute("UPDATE processing_profiles SET status = 'shadow', updated_at = ? WHERE id = ?",
                  {text_value(now), int_value(row->integer("profile_id"))});
    });
}

// Several versions may be locked at once, since locking one does not unlock another. The one
// locked last wins, and the higher id settles equal times. Profiles that are live are left out
// here, unlike in active_processing_profile_version.
std::optional<std::int64_t> active_shadow_profile_version(const Database& database) {
    return database.run([](Connection& c) -> std::optional<std::int64_t> {
        auto row = c.query_one(
            "SELECT v.id FROM processing_profile_versions v JOIN processing_profiles p ON p.id = v.profile_id "
            "WHERE v.state = 'locked' AND p.status = 'shadow' ORDER BY v.locked_at DESC, v.id DESC LIMIT 1");
        if (!row) return std::nullopt;
        return row->integer("id");
    });
}

// The CASE ranks live before shadow ahead of the lock time: a live profile locked yesterday is
// chosen over a shadow profile locked today. Only without a locked version of a live profile does
// a shadow one count, and without either the result is empty.
std::optional<std::int64_t> active_processing_profile_version(const Database& database) {
    return database.run([](Connection& c) -> std::optional<std::int64_t> {
        auto row = c.query_one(
            "SELECT v.id FROM processing_profile_versions v JOIN processing_profiles p ON p.id = v.profile_id "
            "WHERE v.state = 'locked' AND p.status IN ('live', 'shadow') "
            "ORDER BY CASE p.status WHEN 'live' THEN 0 ELSE 1 END, v.locked_at DESC, v.id DESC LIMIT 1");
        if (!row) return std::nullopt;
        return row->integer("id");
    });
}

// Status belongs to the profile, so version_id serves to prove that a locked version exists and to
// find its profile. Which of the profile's locked versions is then used follows from the order in
// active_processing_profile_version.
void activate_processing_profile_live(const Database& database, std::int64_t version_id) {
    database.run([&](Connection& c) {
        auto row = c.query_one("SELECT profile_id, state FROM processing_profile_versions WHERE id = ?",
                               {int_value(version_id)});
        // An unknown id and an unlocked version give the same message.
        if (!row || row->text("state") != "locked") throw InputError(NOT_LOCKED);
        const std::string now = utc_now_text();
        const std::int64_t profile_id = row->integer("profile_id");
        // Retires the other live profiles first, in the same run, so that one live profile
        // remains. The condition on id spares this profile when it is live already.
        c.execute("UPDATE processing_profiles SET status = 'retired', updated_at = ? WHERE status = 'live' AND id <> ?",
                  {text_value(now), int_value(profile_id)});
        c.execute("UPDATE processing_profiles SET status = 'live', updated_at = ? WHERE id = ?",
                  {text_value(now), int_value(profile_id)});
    });
}

// Only reports and changes nothing. It gathers four kinds of facts, namely the stored rules,
// accepted test runs, folders on disk and the number of examples, and turns them into a list of
// checks. The folders are looked up at the time of the call, so the same version can be ready now
// and not ready later.
ActivationCheckResult processing_profile_activation_checks(const Database& database, std::int64_t version_id) {
    const StoredProfileVersion stored = get_processing_profile_version(database, version_id);
    const ProcessingProfileDraft& draft = stored.draft;
    const std::string fingerprint = profile_rule_fingerprint(draft);

    // Looks through the accepted, complete runs of all versions of the profile, newest first, for
    // one made with the same rules. A test accepted for version 2 thus still counts for version 3
    // if only name, notes or schedule changed, while a changed field rule calls for a new test.
    std::optional<std::int64_t> accepted = database.run([&](Connection& c) -> std::optional<std::int64_t> {
        for (const auto& r : c.query(
                 "SELECT r.id, r.result_json FROM profile_test_runs r "
                 "JOIN processing_profile_versions v ON v.id = r.version_id "
                 "WHERE v.profile_id = ? AND r.status = 'complete' AND r.review_status = 'accepted' "
                 "ORDER BY r.id DESC",
                 {int_value(stored.metadata.profile_id)})) {
            try {
                Json result = parse_json(r.text("result_json"), "stored test result");
                // A result of another shape is passed over like an unreadable one, and the search
                // goes on with older runs.
                if (!result.is_object()) continue;
                auto it = result.find("profile_rule_fingerprint");
                if (it != result.end() && it->is_string() && it->get<std::string>() == fingerprint)
                    return r.integer("id");
            } catch (const InputError&) {
                continue;  // an unreadable stored result matches nothing
            }
        }
        return std::nullopt;
    });

    std::vector<std::string> missing;
    for (const auto& folder : draft.folders) {
        if (!folder.required) continue;
        std::error_code error;
        // The form with an error code does not throw. A missing folder, a file in its place and a
        // path that cannot be reached all count as unavailable.
        const bool present = std::filesystem::is_directory(std::filesystem::path(folder.path), error);
        if (!present || error) missing.push_back(folder.purpose);
    }

    // One row of the table below. required decides whether a failed check blocks readiness or only
    // warns.
    struct Outcome {
        const char* name;
        bool passed;
        std::string detail;
        bool required;
    };
    const auto examples = draft.examples.size();
    const std::string examples_detail = fmt::format("{} example PDF(s); at least 3 required", examples);
    // The order of these rows is the order in which the checks are reported. ready is worked out
    // from this table alone, so a new condition needs only a new row with required set to true.
    const Outcome outcomes[] = {
        {"Activation mode", draft.schedule.mode == "shadow",
         draft.schedule.mode == "shadow" ? "Shadow Mode selected" : "Select Shadow Mode", true},
        {"Representative examples", examples >= 3, examples_detail, true},
        {"Required folders", missing.empty(),
         missing.empty() ? std::string("All required folders are available") : "Unavailable: " + join(missing, ", "),
         true},
        {"Accepted no-write test", accepted.has_value(),
         accepted ? fmt::format("Accepted matching test #{}", *accepted)
                  : std::string("Run and accept a matching Screen 7 test"),
         true},
        {"Original bundle protection", draft.bundle_set_rules.protect_original_bundle,
         "Original Bundle protection is enabled", true},
        {"Concurrent-run protection", draft.schedule.prevent_concurrent_run, "Concurrent runs are blocked", true},
        {"Automatic rollback", draft.schedule.automatic_rollback,
         "Shadow errors stop Ravlo automatically; production remains unchanged", true},
        {"Production cutover", true, "Live mode remains blocked until Ravlo production activation", false},
    };

    ActivationCheckResult result;
    result.version_id = stored.metadata.version_id;
    result.profile_id = stored.metadata.profile_id;
    result.profile_name = stored.metadata.name;
    result.already_locked = stored.metadata.state == "locked";
    result.accepted_test_run_id = accepted;
    // Starts as true and is cleared by the first required check that fails; being locked already
    // has no influence on it.
    result.ready = true;
    for (const auto& outcome : outcomes) {
        // With 2 examples, "Representative examples" becomes "fail" and ready turns false. The
        // same result in a row that is not required would be "warning" and leave ready as it is.
        const std::string status = outcome.passed ? "pass" : (outcome.required ? "fail" : "warning");
        if (outcome.required && status != "pass") result.ready = false;
        result.checks.push_back({outcome.name, status, outcome.detail, outcome.required});
    }
    return result;
}

// Identifies the rules that affect a test result. Name, notes and schedule are taken out, so
// changing them keeps an accepted test valid. Everything else in the wire form counts: a key added
// to processing_profile_to_dict changes the fingerprint, and results stored before no longer match
// unless the key is erased here as well.
std::string profile_rule_fingerprint(const ProcessingProfileDraft& draft) {
    Json wire = processing_profile_to_dict(draft);
    wire.erase("name");
    wire.erase("notes");
    wire.erase("schedule");
    // The canonical form gives equal rules equal bytes, without which the hashes could not be
    // compared.
    return sha256_hex(json_text(wire, JsonStyle::Canonical));
}

}  // namespace ravlo
