/*
 * Carries out a group of file changes as one transaction that is either committed or undone.
 * Placements and replacements record steps as they succeed, and removing the original through
 * remove_committing is the commit point. Until then undo, called directly or by the destructor,
 * walks the steps backwards, unless the change was set to keep its placements. Temporary files are
 * tracked apart from the steps and deleted in either outcome. Around this, file stamps tell
 * whether a file still matches its plan, and a scope object holds the archive lock.
 */
#include "engine/archive/archive_change.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "engine/store/security.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/times.h"

namespace ravlo {

namespace fs = std::filesystem;

// ---- File stamps ------------------------------------------------------------------------

std::optional<FileStamp> file_stamp(const fs::path& path, bool with_sha256, LinkRule links) noexcept {
    // Errors thrown while hashing are caught as well, so a missing file, a folder and an
    // unreadable file all give the same empty result.
    try {
        struct stat st;
        // Without following, lstat describes the link itself, which is not a regular file, so a
        // symbolic link gives no stamp.
        const int status = links == LinkRule::Follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
        if (status != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
        FileStamp stamp;
        stamp.size = static_cast<std::int64_t>(st.st_size);
        stamp.modified_ns = timespec_ns(st.st_mtim);
        if (with_sha256) stamp.sha256 = sha256_file(path);
        return stamp;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

FileStamp take_file_stamp(const fs::path& path, bool with_sha256, LinkRule links) {
    std::optional<FileStamp> stamp = file_stamp(path, with_sha256, links);
    if (!stamp) throw RuntimeFailure(fmt::format("Cannot read the file {}", path.string()));
    return *stamp;
}

bool matches_stamp(const fs::path& path, const FileStamp& planned, LinkRule links) noexcept {
    // The file is hashed exactly when the plan holds a checksum, so both stamps have the same
    // fields filled before they are compared.
    const std::optional<FileStamp> now_there = file_stamp(path, !planned.sha256.empty(), links);
    return now_there && *now_there == planned;
}

// ---- The archive lock held for a scope ----------------------------------------------------

ArchiveLockHold::ArchiveLockHold(ArchiveOperationLock lock, std::string_view operation, std::string_view owner)
    : lock_(std::move(lock)) {
    // If acquire throws, construction fails and the destructor does not run, so a lock that was
    // never obtained is not released.
    acquired_ = lock_.acquire(operation, owner);
    held_ = true;
}

ArchiveLockHold::ArchiveLockHold(const std::map<std::string, std::string>& settings, std::string_view operation,
                                 std::string_view owner)
    : ArchiveLockHold(archive_operation_lock(settings), operation, owner) {}

ArchiveLockHold::~ArchiveLockHold() { release_quietly(); }

void ArchiveLockHold::release() {
    if (!held_) return;
    // Cleared before the release, so if that throws, the destructor does not try a second time.
    held_ = false;
    lock_.release();
}

// Gives the error text instead of throwing, which lets the destructor use it; the text is empty on
// success or when nothing was held.
std::string ArchiveLockHold::release_quietly() noexcept {
    try {
        release();
        return {};
    } catch (const std::exception& error) {
        return error.what();
    }
}

// ---- The transaction ----------------------------------------------------------------------

ArchiveChange::~ArchiveChange() {
    // After a commit undo returns at once, so the temporaries need the separate call that follows.
    undo();
    remove_temporaries();
}

// Call this before the first placement: the journal receives the list once, at that moment, and
// later additions do not reach it.
void ArchiveChange::plan_placement(fs::path destination, bool replaces) {
    planned_.push_back(PlannedPlacement{std::move(destination), replaces});
}

void ArchiveChange::set_journal(PlacementJournal journal) { journal_ = std::move(journal); }

void ArchiveChange::before_first_placement() {
    if (journal_told_) return;
    // Set first, so the journal runs at most once. If it throws, the exception leaves the
    // placement method before that method has changed a file.
    journal_told_ = true;
    if (journal_) journal_(planned_);
}

void ArchiveChange::make_recovery_folder(const fs::path& folder, bool remove_if_empty) {
    if (folder.has_parent_path()) create_directories_durable(folder.parent_path());
    // A plain mkdir fails when the folder exists, so an operation cannot mix its recovery copies
    // with those of an earlier one. The parents may exist already.
    if (::mkdir(folder.c_str(), 0777) != 0) {
        // Saved at once, because the calls that build the message could change errno.
        const int error = errno;
        if (error == EEXIST) throw RuntimeFailure(fmt::format("Recovery folder already exists: {}", folder.string()));
        throw RuntimeFailure(fmt::format("Cannot create folder {}: {}", folder.string(), std::strerror(error)));
    }
    // Noted before the flush, so undo still removes the folder when the flush throws.
    if (remove_if_empty) empty_folders_.push_back(folder);
    fsync_directory(folder.parent_path());
}

void ArchiveChange::remove_if_empty_on_undo(const fs::path& folder) { empty_folders_.push_back(folder); }

namespace {

VerifiedCopyOptions copy_options(const PlaceOptions& options, bool replace) {
    VerifiedCopyOptions copy;
    // Whether to overwrite is decided by the calling method, not by the caller's options: placing
    // passes false and replacing passes true.
    copy.replace_existing = replace;
    copy.create_parents = options.create_parents;
    copy.temp_path = options.temp_path;
    copy.verification_message = options.verification_message;
    // With the caller's checksum the source is not hashed again while it is copied: the
    // copy read back must match that checksum.
    copy.expected_sha256 = options.expected_sha256;
    return copy;
}

void check_expected(const PlaceOptions& options, const std::string& sha256, const fs::path& destination) {
    // Without an expected checksum there is nothing to compare, and the copy passes.
    if (options.expected_sha256.empty() || sha256 == options.expected_sha256) return;
    throw RuntimeFailure(options.verification_message.empty()
                             ? "Copy verification failed for " + destination.filename().string() + "."
                             : options.verification_message);
}

}  // namespace

std::string ArchiveChange::keep_recovery_copy(const fs::path& source, const fs::path& copy,
                                              const PlaceOptions& options) {
    // No step is recorded and the journal is not told. Undo therefore leaves the copy alone, and a
    // recovery folder holding it survives because rmdir refuses a folder with content.
    const std::string sha256 = verified_copy(source, copy, copy_options(options, false));
    check_expected(options, sha256, copy);
    return sha256;
}

std::string ArchiveChange::place_copy(const fs::path& source, const fs::path& destination,
                                      const PlaceOptions& options) {
    before_first_placement();
    // Tracked before the copy starts, so a temporary left by a failed copy is deleted by undo.
    if (!options.temp_path.empty()) track_temporary(options.temp_path);
    const std::string sha256 = verified_copy(source, destination, copy_options(options, false));
    // The place of this line matters. It comes after the copy, so a destination that could not be
    // created is never deleted by undo, and before the checksum test, so a file that fails the
    // test is.
    steps_.push_back(Step{Step::Created, destination, {}});
    created_.push_back(destination);
    check_expected(options, sha256, destination);
    return sha256;
}

std::string ArchiveChange::place_bytes(std::string_view bytes, const fs::path& destination,
                                       const PlaceOptions& options) {
    before_first_placement();
    if (!options.temp_path.empty()) track_temporary(options.temp_path);
    const std::string sha256 = verified_write(bytes, destination, copy_options(options, false));
    steps_.push_back(Step{Step::Created, destination, {}});
    created_.push_back(destination);
    return sha256;
}

void ArchiveChange::write_temporary(const fs::path& temporary, std::string_view bytes) {
    // Tracked before the write, so a partly written file is cleaned up too.
    track_temporary(temporary);
    write_file_exclusive(temporary, bytes);
}

void ArchiveChange::track_temporary(const fs::path& temporary) {
    if (std::find(temporaries_.begin(), temporaries_.end(), temporary) == temporaries_.end())
        temporaries_.push_back(temporary);
}

void ArchiveChange::place_temporary(const fs::path& temporary, const fs::path& destination) {
    before_first_placement();
    rename_no_replace(temporary, destination);
    // Dropped after the rename, as the file now lives under its final name. If the rename throws,
    // the path stays tracked and is deleted later.
    std::erase(temporaries_, temporary);
    steps_.push_back(Step{Step::Created, destination, {}});
    created_.push_back(destination);
}

std::string ArchiveChange::replace_with_copy(const fs::path& source, const fs::path& destination,
                                             const fs::path& backup, const PlaceOptions& options) {
    // The backup must already hold the old content, for instance from keep_recovery_copy. This
    // method merely notes its path, and undo restores from it.
    before_first_placement();
    if (!options.temp_path.empty()) track_temporary(options.temp_path);
    const std::string sha256 = verified_copy(source, destination, copy_options(options, true));
    // Recorded before the checksum test, so a mismatch brings the old content back.
    steps_.push_back(Step{Step::Replaced, destination, backup});
    replaced_.push_back(Replacement{destination, backup});
    check_expected(options, sha256, destination);
    return sha256;
}

void ArchiveChange::replace_with_temporary(const fs::path& temporary, const fs::path& destination,
                                           const fs::path& backup) {
    before_first_placement();
    // rename swaps the file in one step, so a reader sees either the old or the new content. Both
    // paths must be on the same file system.
    if (::rename(temporary.c_str(), destination.c_str()) != 0)
        throw RuntimeFailure(fmt::format("Cannot replace {}: {}", destination.string(), std::strerror(errno)));
    std::erase(temporaries_, temporary);
    steps_.push_back(Step{Step::Replaced, destination, backup});
    replaced_.push_back(Replacement{destination, backup});
    flush_directory_quietly(destination.parent_path());
}

// For a folder the caller has created itself; undo removes it if it is empty by then.
void ArchiveChange::made_folder(const fs::path& folder) { steps_.push_back(Step{Step::Folder, folder, {}}); }

void ArchiveChange::before_removal(std::string_view fault_step) {
    if (!fault_step.empty()) fault_point(fault_step);
}

void ArchiveChange::remove_committing(const fs::path& original) {
    // Call this last. Once the original is gone, undo must not delete the placed files, so the
    // flag turns it off; if unlink fails, the flag stays false and undo still works.
    if (::unlink(original.c_str()) != 0)
        throw RuntimeFailure(fmt::format("Cannot remove {}: {}", original.string(), std::strerror(errno)));
    committed_ = true;
}

void ArchiveChange::undo() noexcept {
    if (committed_ || undone_) return;
    undone_ = true;
    // Done ahead of the next test, so temporaries go even when the placements are kept.
    remove_temporaries();
    if (on_failure_ == FailedChange::KeepPlacements) return;
    std::vector<fs::path> folders;
    // Backwards, because steps may build on each other. If a file was created and then replaced,
    // the restore runs first and the deletion second; the other way round the file would remain.
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
        switch (it->kind) {
            case Step::Created:
                ::unlink(it->path.c_str());
                break;
            case Step::Replaced:
                try {
                    VerifiedCopyOptions restore;
                    restore.replace_existing = true;
                    // Copied rather than moved, so the backup remains. A failed restore does not
                    // stop the steps still to be undone.
                    verified_copy(it->backup, it->path, restore);
                } catch (const std::exception&) {
                    // The backup stays in the recovery folder.
                }
                break;
            case Step::Folder:
                // Put aside until the files are gone, since a folder with content cannot be
                // removed.
                folders.push_back(it->path);
                break;
        }
    }
    // Deepest first, each only when empty.
    std::stable_sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
        // Depth is the number of path elements: /a/b/c has four and /a/b has three, so c is
        // removed before its parent.
        return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
    });
    for (const fs::path& folder : folders) ::rmdir(folder.c_str());
    // Newest first, so a folder registered after its parent is removed before it.
    for (auto it = empty_folders_.rbegin(); it != empty_folders_.rend(); ++it) ::rmdir(it->c_str());
}

void ArchiveChange::remove_temporaries() noexcept {
    // Errors are ignored, as a temporary may already have been renamed away. Clearing the list
    // makes a second call harmless.
    for (const fs::path& temporary : temporaries_) ::unlink(temporary.c_str());
    temporaries_.clear();
}

// ---- Operation ids ------------------------------------------------------------------------

std::string local_time_operation_id() {
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : random_bytes(4)) {
        // Each byte gives two digits, high half first: 0xA7 becomes "a7". Four bytes make an
        // eight-digit tail that tells apart ids from the same second.
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
    }
    return local_stamp(now(), "%Y%m%d%H%M%S") + "-" + hex;
}

std::string uuid_operation_id() { return version4_uuid_hex(random_bytes(16)); }

std::string recovery_folder_name(std::string_view operation_id) {
    // An id shorter than eight characters is used whole, because substr stops at its end.
    return local_stamp(now(), "%Y-%m-%d_%H%M%S") + "_" + std::string(operation_id.substr(0, 8));
}

}  // namespace ravlo
