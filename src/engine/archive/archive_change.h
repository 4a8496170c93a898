#pragma once
// One archive change: the way every operation that moves documents in the archive keeps
// the rule that nothing is ever lost.
//
// - FileStamp is what a plan remembers of a file (size, modification time in nanoseconds,
//   SHA-256 when the plan needs it), taken with take_file_stamp and compared with
//   matches_stamp just before the file is touched.
// - ArchiveLockHold holds the archive operation lock for its scope. release() gives it up
//   and reports a failure; a hold that goes without release() gives the lock up quietly
//   (the error already on its way is the one to report).
// - ArchiveChange is the transaction. In order:
//     1. plan_placement() for every file the change will put into the archive, and
//        optionally set_journal(): the journal gets the whole planned list once, just
//        before the first placement, so a durable record of what is about to appear can
//        be written first (a crash later can then be cleaned up from it). A journal that
//        throws stops the change before anything is placed. The caller drops that record
//        once the change is over (committed, or undone when the ArchiveChange goes); a
//        record found at the next start names the files a crashed change may have placed.
//     2. make_recovery_folder() and keep_recovery_copy(): verified copies of the originals.
//        They are kept whatever happens.
//     3. place_copy(), place_temporary(), replace_with_copy(), replace_with_temporary():
//        files go to hidden temporaries beside their destination and are renamed into
//        place; a new file never replaces anything. Each placement is recorded.
//     4. remove_original() (or commit() where the operation removes its original itself):
//        the commit point. The original is removed only while it still matches its
//        planned stamp.
//   From the commit on, nothing is undone: a later failure is the caller's to report.
//   A change that goes without a commit removes its temporaries and undoes its
//   placements newest first (new files removed, replaced files restored from their
//   backups, folders it made removed when empty), then the error goes on. An operation
//   whose contract is to keep what it placed (a file then stands in two places, never in
//   none) makes its change with FailedChange::KeepPlacements: only the temporaries go.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/archive/operation_lock.h"

namespace ravlo {

// ---- File stamps ------------------------------------------------------------------------

struct FileStamp {
    std::int64_t size = 0;
    std::int64_t modified_ns = 0;  // st_mtim in whole nanoseconds
    std::string sha256;            // empty: not taken
    bool operator==(const FileStamp&) const = default;
};

enum class LinkRule { Follow, NoFollow };

// The stamp of a regular file; nullopt when nothing readable is there or it is not a
// regular file (with NoFollow: a link is not a regular file).
std::optional<FileStamp> file_stamp(const std::filesystem::path& path, bool with_sha256 = false,
                                    LinkRule links = LinkRule::Follow) noexcept;
// The same, but throws RuntimeFailure naming the path when there is no such file.
FileStamp take_file_stamp(const std::filesystem::path& path, bool with_sha256 = false,
                          LinkRule links = LinkRule::Follow);
// True while the path is a regular file with the planned size and time and, when the
// planned stamp has a SHA-256, that content.
bool matches_stamp(const std::filesystem::path& path, const FileStamp& planned,
                   LinkRule links = LinkRule::Follow) noexcept;

// ---- The archive lock held for a scope ----------------------------------------------------

class ArchiveLockHold {
public:
    // Takes the lock or throws OperationLockBusy.
    ArchiveLockHold(ArchiveOperationLock lock, std::string_view operation, std::string_view owner);
    ArchiveLockHold(const std::map<std::string, std::string>& settings, std::string_view operation,
                    std::string_view owner);
    ~ArchiveLockHold();
    ArchiveLockHold(const ArchiveLockHold&) = delete;
    ArchiveLockHold& operator=(const ArchiveLockHold&) = delete;

    // Gives the lock up; throws when that fails (the lock file is then left as it is).
    // Nothing is held afterwards either way.
    void release();
    // Gives the lock up and returns the failure text instead of throwing ("" when none).
    std::string release_quietly() noexcept;
    bool held() const { return held_; }
    // What acquire() answered.
    const nlohmann::ordered_json& acquired() const { return acquired_; }
    const ArchiveOperationLock& lock() const { return lock_; }

private:
    ArchiveOperationLock lock_;
    nlohmann::ordered_json acquired_;
    bool held_ = false;
};

// ---- The transaction ----------------------------------------------------------------------

struct PlannedPlacement {
    std::filesystem::path destination;
    bool replaces = false;  // true: an existing file is replaced (its backup is kept first)
    bool operator==(const PlannedPlacement&) const = default;
};
using PlacementJournal = std::function<void(const std::vector<PlannedPlacement>& planned)>;

struct PlaceOptions {
    std::filesystem::path temp_path;    // the hidden temporary; empty: in_progress_path(destination)
    bool create_parents = true;         // make the destination's folder (durably) when missing
    std::string verification_message;   // empty: the verified copy's own text
    std::string expected_sha256;        // set: a copy with another checksum fails with the message
};

enum class FailedChange { Undo, KeepPlacements };

class ArchiveChange {
public:
    explicit ArchiveChange(FailedChange on_failure = FailedChange::Undo) : on_failure_(on_failure) {}
    ~ArchiveChange();
    ArchiveChange(const ArchiveChange&) = delete;
    ArchiveChange& operator=(const ArchiveChange&) = delete;

    // Planning.
    void plan_placement(std::filesystem::path destination, bool replaces = false);
    void set_journal(PlacementJournal journal);
    const std::vector<PlannedPlacement>& planned() const { return planned_; }

    // Makes a new folder for recovery copies, its parents first; fails when anything is
    // there already ("Recovery folder already exists: <path>"). With remove_if_empty, an
    // undo removes it again when nothing was kept in it.
    void make_recovery_folder(const std::filesystem::path& folder, bool remove_if_empty = false);
    // An undo removes this folder when it is empty (for folders that a copy made).
    void remove_if_empty_on_undo(const std::filesystem::path& folder);
    // A verified copy that is never undone. Returns its SHA-256.
    std::string keep_recovery_copy(const std::filesystem::path& source, const std::filesystem::path& copy,
                                   const PlaceOptions& options = {});

    // A new file at destination: a verified copy of source through a hidden temporary,
    // renamed into place without replacing anything. Returns the copy's SHA-256.
    std::string place_copy(const std::filesystem::path& source, const std::filesystem::path& destination,
                           const PlaceOptions& options = {});
    // The same for bytes in memory (a document made for this change): written to a hidden
    // temporary beside destination, fsynced, read back and checked against the bytes (or
    // options.expected_sha256, their checksum taken by the caller), renamed into place.
    std::string place_bytes(std::string_view bytes, const std::filesystem::path& destination,
                            const PlaceOptions& options = {});
    // A hidden temporary this change writes (created exclusively); removed at the end
    // unless it was renamed into place.
    void write_temporary(const std::filesystem::path& temporary, std::string_view bytes);
    // Any other hidden temporary this change uses: removed at the end in every case.
    void track_temporary(const std::filesystem::path& temporary);
    // Renames a temporary to a new file at destination, never replacing anything.
    void place_temporary(const std::filesystem::path& temporary, const std::filesystem::path& destination);
    // Replaces the existing destination by a verified copy of source; `backup` must hold a
    // verified copy of what was there (an undo copies it back).
    std::string replace_with_copy(const std::filesystem::path& source, const std::filesystem::path& destination,
                                  const std::filesystem::path& backup, const PlaceOptions& options = {});
    // Replaces the existing destination by a temporary with one rename; `backup` as above.
    void replace_with_temporary(const std::filesystem::path& temporary, const std::filesystem::path& destination,
                                const std::filesystem::path& backup);
    // Folders made for placements: an undo removes them, deepest first, when empty.
    void made_folder(const std::filesystem::path& folder);

    // The commit point: after the fault step (when given), the original is removed while
    // it still matches `planned`; otherwise `changed` is thrown and the change is undone.
    // A removal that fails throws RuntimeFailure and the change is undone as well.
    template <class Changed>
    void remove_original(const std::filesystem::path& original, const FileStamp& planned, const Changed& changed,
                         std::string_view fault_step = {}, LinkRule links = LinkRule::Follow) {
        before_removal(fault_step);
        if (!matches_stamp(original, planned, links)) throw changed;
        remove_committing(original);
    }
    // The commit point for an operation that removes its original itself.
    void commit() noexcept { committed_ = true; }
    bool committed() const { return committed_; }

    // What was placed, oldest first.
    const std::vector<std::filesystem::path>& created() const { return created_; }
    struct Replacement {
        std::filesystem::path destination;
        std::filesystem::path backup;
    };
    const std::vector<Replacement>& replaced() const { return replaced_; }

    // Undoes now (what the destructor does without a commit); nothing happens after a
    // commit, and with KeepPlacements only the temporaries are removed.
    void undo() noexcept;

private:
    void before_first_placement();
    void before_removal(std::string_view fault_step);
    void remove_committing(const std::filesystem::path& original);
    void remove_temporaries() noexcept;

    struct Step {
        enum Kind { Created, Replaced, Folder } kind;
        std::filesystem::path path;
        std::filesystem::path backup;
    };
    std::vector<PlannedPlacement> planned_;
    PlacementJournal journal_;
    bool journal_told_ = false;
    std::vector<Step> steps_;
    std::vector<std::filesystem::path> created_;
    std::vector<Replacement> replaced_;
    std::vector<std::filesystem::path> temporaries_;
    std::vector<std::filesystem::path> empty_folders_;
    FailedChange on_failure_ = FailedChange::Undo;
    bool committed_ = false;
    bool undone_ = false;
};

// ---- Operation ids ------------------------------------------------------------------------

// "%Y%m%d%H%M%S-" in local time and 8 random hex digits: the live run and the manual split.
std::string local_time_operation_id();
// 32 lower-case hex digits of a random version 4 UUID: the host's archive operations.
std::string uuid_operation_id();
// "<local %Y-%m-%d_%H%M%S>_<first 8 characters of the id>": the host's recovery folders.
std::string recovery_folder_name(std::string_view operation_id);

}  // namespace ravlo
