#pragma once
// File routines of the archive: checksums, hidden in-progress names, verified copies,
// unique names, no-replace renames, atomic rewrites and inside-root tests.
// Nothing here ever overwrites a file that must be kept; failures throw RuntimeFailure
// with a readable message naming the path.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ravlo {

namespace fs = std::filesystem;

// SHA-256 in lower-case hex; files are read in 1 MiB chunks.
std::string sha256_hex(std::string_view data);
std::string sha256_file(const fs::path& path);

// The hidden in-progress name beside a target: same folder, a leading dot, the target's
// name, a dot, 32 random hex digits and ".tmp" (".Name.pdf.3f9a...c2e.tmp").
// Never an existing file.
fs::path in_progress_path(const fs::path& target);

// Copies src to dst through the hidden in-progress name beside dst: copies the bytes
// (hashing the source while reading it) and the modification time (nanoseconds), fsyncs,
// reads the copy back and compares its size and SHA-256 with the source's, renames into
// place without replacing (fails if dst exists), fsyncs the folder. On any failure the
// in-progress file is removed and dst is untouched. Returns the SHA-256 of the copy.
// A copy that does not verify fails with `verification_message`, by default
// "Copy verification failed for " + dst's file name + ".".
// Fault points (see set_fault_hook): "verified_copy.write <dst>", "verified_copy.verify <dst>"
// (the in-progress file is complete at that moment) and "verified_copy.rename <dst>".
struct VerifiedCopyOptions {
    bool replace_existing = false;  // true only where the caller owns dst (never for archive files)
    bool create_parents = true;     // create dst's folder with its parents
    fs::path temp_path;             // in-progress name to use; empty: in_progress_path(dst)
    std::string verification_message;  // empty: the default text above
    // The SHA-256 the caller has already taken of src (lower-case hex): the source is then
    // not hashed again while it is copied, and the copy read back must match this.
    std::string expected_sha256;
};
std::string verified_copy(const fs::path& src, const fs::path& dst, VerifiedCopyOptions options = {});
// The same for bytes in memory: written to the in-progress name, fsynced, read back and
// compared (size and SHA-256) with the bytes (or with expected_sha256 when given, the
// hash the caller took of them), then renamed into place. Same fault points; the copy
// keeps the time of its writing.
std::string verified_write(std::string_view bytes, const fs::path& dst, VerifiedCopyOptions options = {});

// "Name.pdf", else "Name (2).pdf", "Name (3).pdf", ... in the same folder: the first that does
// not exist (links count as existing). Numbers stay below 10000; when all are taken:
// RuntimeFailure "No safe unused filename is available for " + name + ".".
fs::path unique_path(const fs::path& desired);

// Renames without replacing: renameat2(RENAME_NOREPLACE), else link + unlink.
// Throws RuntimeFailure when the target exists (file, folder or dangling link) or the
// rename fails; the source is then left where it was. Fault point "rename_no_replace <to>".
void rename_no_replace(const fs::path& from, const fs::path& to);
// The fallback of rename_no_replace on file systems without RENAME_NOREPLACE: link + unlink
// for a file; for a folder an existence check and a rename (the best such a system offers).
void rename_no_replace_by_link(const fs::path& from, const fs::path& to);

// True when a file, folder or link (even dangling) exists at the path.
bool path_exists(const fs::path& path);
// True when the path names a regular file (a folder), links followed.
bool is_file_following_links(const fs::path& path);
bool is_folder_following_links(const fs::path& path);

// Whole-file read and atomic rewrite (temporary beside the target, fsync, rename over it,
// fsync the folder). Fault point "write_file_atomic <path>" before the rename.
std::string read_file(const fs::path& path);
void write_file_atomic(const fs::path& path, std::string_view content);
// Creates a new file exclusively with the content and fsyncs it; fails when anything exists
// at the path.
void write_file_exclusive(const fs::path& path, std::string_view content);
void fsync_directory(const fs::path& folder);
// Flushes a folder after a step that cannot be undone (a rename into place, a removal):
// a failure here must not report the finished step as failed, so it is ignored.
void flush_directory_quietly(const fs::path& folder) noexcept;
// Creates a folder with its parents and fsyncs the folder holding each new one. Throws
// RuntimeFailure when something that is not a folder is in the way.
void create_directories_durable(const fs::path& folder);

// Inside-root test on resolved paths (links followed, missing tails resolved lexically),
// compared by whole components: "sorted-old" is not inside "sorted". A path equal to the
// root counts as inside only when allow_equal is true.
bool is_inside(const fs::path& path, const fs::path& root, bool allow_equal = false);

// Resolves as far as the path exists (links followed, dangling links too: their target
// takes their place), then appends the rest normalised. Relative paths start at the
// working folder. Throws RuntimeFailure on a link loop.
fs::path resolve_path(const fs::path& path);

// Native join of a root and a relative text that may use "\" or "/" as separators; empty
// segments are dropped (so a leading separator never makes the result absolute), "." and
// ".." are kept for the caller's inside-root test.
fs::path join_native(const fs::path& root, std::string_view relative);

// A text check of "absolute archive path": Windows forms (C:\x, \\server\share) and POSIX
// absolute paths are accepted.
bool is_absolute_archive_path(std::string_view text);

// A new file written piece by piece: created exclusively (never over anything), hashed
// as it is written, and removed when the object goes unless keep_as moved it into place.
// Write failures throw RuntimeFailure "<failure_text>: <reason>" (by default "Cannot write
// <path>: <reason>").
class NewFileWriter {
public:
    explicit NewFileWriter(fs::path path, std::string failure_text = {});
    ~NewFileWriter();
    NewFileWriter(const NewFileWriter&) = delete;
    NewFileWriter& operator=(const NewFileWriter&) = delete;

    void write(std::string_view bytes);
    std::uint64_t size() const;
    const fs::path& path() const;
    // Lower-case hex SHA-256 of everything written so far.
    std::string sha256() const;
    // Flushes and closes the file, calls fault_point(step) when a step name is given, renames
    // it to target without replacing anything and flushes target's folder.
    void keep_as(const fs::path& target, std::string_view step = {});

private:
    struct State;
    std::unique_ptr<State> state_;
};

// A new private folder in the system's temporary folder ("<prefix>XXXXXX"), removed with
// everything in it when the object goes. Throws RuntimeFailure when it cannot be made.
class TemporaryFolder {
public:
    explicit TemporaryFolder(std::string_view prefix);
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Test hook: called with a step name before each file step of a multi-step operation;
// a hook that throws makes that step fail. Empty in production.
using FaultHook = std::function<void(std::string_view step)>;
void set_fault_hook(FaultHook hook);
void fault_point(std::string_view step);

}  // namespace ravlo
