#pragma once
// The archive operation lock: one file in the archive root that every process
// changing the archive (the nightly processor, the host's Run Now and its file
// operations, on any computer sharing the folder) creates exclusively before it
// works and deletes when done. A lock older than its staleness limit is taken to
// be left by a crashed holder and may be taken over once.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/errors.h"

namespace ravlo {

inline constexpr int DEFAULT_STALE_HOURS = 12;
inline constexpr const char* OPERATION_LOCK_FILE_NAME = ".ravlo-operation.lock";
// The guard file beside the lock (lock file name + this suffix): every removal of the
// lock holds an exclusive flock on it. It exists only while a removal is under way.
inline constexpr const char* OPERATION_LOCK_GUARD_SUFFIX = ".guard";

// The lock file: the trimmed setting "operation_lock_path" when it is not empty,
// else ".ravlo-operation.lock" in the folder of "archive_root". Throws InputError
// when neither is set (the lock is never put in the working folder).
std::filesystem::path operation_lock_path(const std::map<std::string, std::string>& settings);

// A refused acquisition. status() is the lock status that refused it.
class OperationLockBusy : public RuntimeFailure {
public:
    explicit OperationLockBusy(nlohmann::ordered_json status);
    const nlohmann::ordered_json& status() const { return status_; }

    // "Archive is locked by <owner>: <operation> (started <started_at>)".
    static std::string message_for(const nlohmann::ordered_json& status);

private:
    nlohmann::ordered_json status_;
};

class ArchiveOperationLock {
public:
    // stale_hours below 1 count as 1.
    explicit ArchiveOperationLock(std::filesystem::path path, int stale_hours = DEFAULT_STALE_HOURS);

    const std::filesystem::path& path() const { return path_; }
    std::chrono::hours stale_after() const { return stale_after_; }
    const std::optional<std::string>& token() const { return token_; }

    // {locked false, path} without a file; the unreadable form {locked, path, operation
    // "Unknown archive operation", owner "Unknown process", started_at null, stale} for a
    // file that is not a JSON object; else {locked, path, operation, owner, host,
    // process_id, started_at, stale, token}. Never changes the file.
    nlohmann::ordered_json status() const;

    // Takes the lock or throws OperationLockBusy. A stale lock is taken over under an
    // exclusive flock on the guard file: it is read again there and removed only when it
    // is still the very lock judged stale, and the new lock is created exclusively before
    // the guard is let go, so racing takeovers never remove each other's new lock and a
    // fresh lock is never touched. Returns {locked true, path, host,
    // operation, owner, process_id, protocol, started_at, token}.
    nlohmann::ordered_json acquire(std::string_view operation, std::string_view owner);

    // Gives the lock up, under the guard file's flock. Nothing happens without a token.
    // When the file no longer holds this handle's token, it is left in place and RuntimeFailure "Archive operation lock
    // ownership changed" is thrown. The handle holds nothing afterwards in every case.
    void release();

private:
    std::filesystem::path path_;
    std::chrono::hours stale_after_;
    std::optional<std::string> token_;
};

// A handle on the lock file named by the settings, with the default staleness.
ArchiveOperationLock archive_operation_lock(const std::map<std::string, std::string>& settings);

}  // namespace ravlo
