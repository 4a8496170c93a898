#pragma once
// File routines of the archive: checksums, hidden in-progress names, verified copies,
// unique names, no-replace renames, atomic rewrites and inside-root tests.
// Nothing here ever overwrites a file that must be kept; failures throw RuntimeFailure
// (or std::filesystem::filesystem_error where noted) with a readable message.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ravlo {

namespace fs = std::filesystem;

// SHA-256 in lower-case hex; files are read in 1 MiB chunks.
std::string sha256_hex(std::string_view data);
std::string sha256_file(const fs::path& path);

// The hidden in-progress name beside a target: same folder, a leading dot, the target's
// name, a random suffix and ".tmp" (".Name.pdf.3f9a1c2e.tmp"). Never an existing file.
fs::path in_progress_path(const fs::path& target);

// Copies src to dst through the hidden in-progress name beside dst: copies the bytes and
// the modification time, fsyncs, compares size and SHA-256 with the source, renames into
// place without replacing (fails if dst exists), fsyncs the folder. On any failure the
// in-progress file is removed and dst is untouched. Returns the SHA-256 of the copy.
struct VerifiedCopyOptions {
    bool replace_existing = false;  // true only where the caller owns dst (never for archive files)
};
std::string verified_copy(const fs::path& src, const fs::path& dst, VerifiedCopyOptions options = {});

// "Name.pdf", else "Name (2).pdf", "Name (3).pdf", ... in the same folder: the first that does
// not exist (links count as existing).
fs::path unique_path(const fs::path& desired);

// Renames without replacing: renameat2(RENAME_NOREPLACE), else link + unlink.
// Throws RuntimeFailure when the target exists or the rename fails.
void rename_no_replace(const fs::path& from, const fs::path& to);

// True when a file, folder or link (even dangling) exists at the path.
bool path_exists(const fs::path& path);

// Whole-file read and atomic rewrite (temporary beside the target, fsync, rename over it).
std::string read_file(const fs::path& path);
void write_file_atomic(const fs::path& path, std::string_view content);
void fsync_directory(const fs::path& folder);

// Inside-root test on resolved paths (links followed, missing tails resolved lexically),
// compared by whole components: "sorted-old" is not inside "sorted". A path equal to the
// root counts as inside only when allow_equal is true.
bool is_inside(const fs::path& path, const fs::path& root, bool allow_equal = false);

// Resolves as far as the path exists (links followed), then appends the rest normalised.
fs::path resolve_path(const fs::path& path);

// Native join of a root and a relative text that may use "\" or "/" as separators.
fs::path join_native(const fs::path& root, std::string_view relative);

// A text check of "absolute archive path": Windows forms (C:\x, \\server\share) and POSIX
// absolute paths are accepted.
bool is_absolute_archive_path(std::string_view text);

// Test hook: called with a step name before each file step of a multi-step operation;
// a hook that throws makes that step fail. Empty in production.
using FaultHook = std::function<void(std::string_view step)>;
void set_fault_hook(FaultHook hook);
void fault_point(std::string_view step);

}  // namespace ravlo
