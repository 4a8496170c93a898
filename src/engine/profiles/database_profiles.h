#pragma once
// Profile store: profiles with a status and numbered, immutable versions spread over
// the profile tables, the listing and its revision stamp, the life cycle (Shadow lock,
// live activation), the active versions, the readiness checks and the rule fingerprint.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/store/database.h"
#include "engine/profiles/processing_profiles.h"

namespace ravlo {

// Result of a create or a save.
struct SavedProfileVersion {
    std::int64_t profile_id = 0;
    std::int64_t version_id = 0;
    std::int64_t version_number = 0;

    bool operator==(const SavedProfileVersion&) const = default;
};

// The metadata of one stored version.
struct ProfileVersionMetadata {
    std::int64_t version_id = 0;
    std::int64_t profile_id = 0;
    std::int64_t version_number = 0;
    std::string state;                       // "draft" or "locked"
    std::optional<std::string> created_by;
    std::string created_at;
    std::optional<std::string> locked_at;
    std::string name;                        // the version's own (trimmed) profile name
    std::string profile_type;
    std::string status;                      // the profile's current status

    bool operator==(const ProfileVersionMetadata&) const = default;
};

// A version read back: its metadata and its validated draft.
struct StoredProfileVersion {
    ProfileVersionMetadata metadata;
    ProcessingProfileDraft draft;
};

// One profile of the listing.
struct ProcessingProfileListItem {
    std::int64_t id = 0;
    std::string name;
    std::string profile_type;
    std::string status;
    std::string created_at;
    std::string updated_at;
    std::optional<std::int64_t> latest_version_id;
    std::optional<std::int64_t> latest_version_number;
    std::optional<std::int64_t> locked_version_id;

    bool operator==(const ProcessingProfileListItem&) const = default;
};

// One readiness check: status "pass", "fail" or "warning".
struct ReadinessCheck {
    std::string name;
    std::string status;
    std::string detail;
    bool required = true;

    bool operator==(const ReadinessCheck&) const = default;
};

// The result of the Shadow readiness checks.
struct ActivationCheckResult {
    std::int64_t version_id = 0;
    std::int64_t profile_id = 0;
    std::string profile_name;
    bool already_locked = false;
    bool ready = false;
    std::vector<ReadinessCheck> checks;
    std::optional<std::int64_t> accepted_test_run_id;

    bool operator==(const ActivationCheckResult&) const = default;
};

// Wire forms (members in field order; absent values as null).
void to_json(Json& json, const SavedProfileVersion& value);
void to_json(Json& json, const ProfileVersionMetadata& value);
void to_json(Json& json, const ProcessingProfileListItem& value);
void to_json(Json& json, const ReadinessCheck& value);
void to_json(Json& json, const ActivationCheckResult& value);

// Creates the profile (status "draft") with version 1.
SavedProfileVersion create_processing_profile(const Database& database,
                                              const ProcessingProfileDraft& draft,
                                              const std::optional<std::string>& username = std::nullopt);

// Adds the next numbered version to an existing, not retired profile.
SavedProfileVersion save_processing_profile_version(const Database& database, std::int64_t profile_id,
                                                    const ProcessingProfileDraft& draft,
                                                    const std::optional<std::string>& username = std::nullopt);

// Every profile, ordered by name ignoring ASCII letter case.
std::vector<ProcessingProfileListItem> list_processing_profiles(const Database& database);

// The greatest updated_at of all profiles, or "" when there are none.
std::string processing_profiles_revision(const Database& database);

// Reads a version back and validates it (InputError when missing or no longer valid).
StoredProfileVersion get_processing_profile_version(const Database& database, std::int64_t version_id);

// Locks a version whose schedule mode is "shadow"; the profile becomes "shadow".
// Locking a locked version changes nothing.
void lock_processing_profile_for_shadow(const Database& database, std::int64_t version_id);

// The most recently locked version of a "shadow" profile.
std::optional<std::int64_t> active_shadow_profile_version(const Database& database);

// The production rule set: the most recently locked version of a live profile, else of a
// Shadow profile.
std::optional<std::int64_t> active_processing_profile_version(const Database& database);

// Makes the locked version's profile "live" and retires every other live profile.
void activate_processing_profile_live(const Database& database, std::int64_t version_id);

// The eight Shadow readiness checks of a version; reads folders, changes nothing.
ActivationCheckResult processing_profile_activation_checks(const Database& database,
                                                           std::int64_t version_id);

// SHA-256 (lower-case hex) of the canonical JSON of the draft's wire form without
// "name", "notes" and "schedule".
std::string profile_rule_fingerprint(const ProcessingProfileDraft& draft);

}  // namespace ravlo
