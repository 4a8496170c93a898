/*
 * Does the program's file work on POSIX calls: hashing, finding free names, renames that refuse an
 * existing target, durable writes and path resolution. Atomic and verified writes go one way: a
 * new file is created exclusively under a temporary name, written, fsynced and closed, then
 * renamed into place, and removed if a step before that fails. The verified ones also read the
 * file back and compare size and SHA-256 before the rename. Failed system calls mostly surface as
 * RuntimeFailure with the path and the system's text. A process-wide hook, reached through
 * fault_point, can throw at named steps to exercise the clean-up.
 */
#include "support/files.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <fmt/std.h>

#include "support/errors.h"
#include "support/unique_fd.h"

namespace ravlo {

namespace {

constexpr std::size_t CHUNK_SIZE = 1024 * 1024;
// Exclusive bound: unique_path tries the numbers 2 to 9999.
constexpr int MAX_UNIQUE_NUMBER = 10000;
// Counts all links followed in one resolve_path call, not their nesting. It ends a cycle such as a
// -> b -> a, which would otherwise never run out of components.
constexpr int MAX_LINK_DEPTH = 40;

std::string errno_text(int error) { return std::strerror(error); }

// Takes the error number as a value, because the formatting below may itself change errno.
[[noreturn]] void fail_errno(std::string_view what, const fs::path& path, int error) {
    throw RuntimeFailure(fmt::format("{} {}: {}", what, path.string(), errno_text(error)));
}

// Bytes as lower-case hex digits.
std::string lower_hex(const unsigned char* data, std::size_t size) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        // High half first: byte 0xa7 becomes `a7`.
        out.push_back(DIGITS[data[i] >> 4]);
        out.push_back(DIGITS[data[i] & 0x0f]);
    }
    return out;
}

// One running SHA-256 on an OpenSSL context that the object owns. hex() finishes the context, so
// an object yields one digest; to read a digest midway, finish a copy of the context, as
// NewFileWriter::sha256 does.
class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) {
        if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
            throw RuntimeFailure("SHA-256 is unavailable");
    }
    void update(const void* data, std::size_t size) {
        // An empty view may hold a null pointer, so size 0 is not passed on; the digest is the
        // same either way.
        if (size > 0 && EVP_DigestUpdate(ctx_.get(), data, size) != 1)
            throw RuntimeFailure("SHA-256 computation failed");
    }
    EVP_MD_CTX* context() const { return ctx_.get(); }
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(ctx_.get(), digest, &length) != 1)
            throw RuntimeFailure("SHA-256 computation failed");
        return lower_hex(digest, length);
    }

private:
    struct Free {
        void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// write() may take fewer bytes than asked, so the loop goes on from the first unwritten byte. An
// interrupted call has written nothing and is repeated.
void write_all(int fd, const char* data, std::size_t size, const fs::path& path) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail_errno("Cannot write", path, errno);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Reads up to size bytes; returns the count (0 at the end).
std::size_t read_some(int fd, char* data, std::size_t size, const fs::path& path) {
    // A short read is returned as it is; callers must loop until they get 0 and not take a partly
    // filled buffer for the end.
    for (;;) {
        ssize_t n = ::read(fd, data, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) fail_errno("Cannot read", path, errno);
    }
}

// The argument counts bytes, not digits: 16 gives 32 characters.
std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1)
        throw RuntimeFailure("No random numbers are available");
    return lower_hex(raw.data(), raw.size());
}

// A function-local static is built on first use, so the hook can be reached even while other
// source files' static objects are being set up.
std::mutex& hook_mutex() {
    static std::mutex m;
    return m;
}
FaultHook& hook_slot() {
    static FaultHook hook;
    return hook;
}

// Removes a file we made, keeping the error that is already on its way.
void remove_quietly(const fs::path& path) noexcept { ::unlink(path.c_str()); }

// Both paths need at least `count` components, as the iterators are not checked against end();
// is_inside compares the counts first. Comparing whole components keeps `/data/archive2` from
// passing as part of `/data/archive`.
bool same_components(const fs::path& a, const fs::path& b, std::size_t count) {
    auto ia = a.begin();
    auto ib = b.begin();
    for (std::size_t i = 0; i < count; ++i, ++ia, ++ib)
        if (ia->native() != ib->native()) return false;
    return true;
}

// A trailing slash adds an empty last component, which is left out, so `/a/b/` and `/a/b` both
// count 3, the root included.
std::size_t component_count(const fs::path& p) {
    std::size_t n = 0;
    for (auto it = p.begin(); it != p.end(); ++it)
        if (!it->empty()) ++n;
    return n;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Checksums

std::string sha256_hex(std::string_view data) {
    Sha256 sha;
    sha.update(data.data(), data.size());
    return sha.hex();
}

// Reads in chunks, so memory use does not grow with the file.
std::string sha256_file(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) fail_errno("Cannot open", path, errno);
    std::vector<char> buffer(CHUNK_SIZE);
    Sha256 sha;
    for (;;) {
        std::size_t n = read_some(fd.get(), buffer.data(), buffer.size(), path);
        if (n == 0) break;
        sha.update(buffer.data(), n);
    }
    return sha.hex();
}

// ---------------------------------------------------------------------------------------
// Names

fs::path in_progress_path(const fs::path& target) {
    const std::string name = target.filename().string();
    // A path that ends in a slash has no file name to build the temporary name from.
    if (name.empty()) throw RuntimeFailure(fmt::format("Not a file path: {}", target.string()));
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The name lies in the target's own folder so that the later rename stays within one file
        // system, which rename() requires. `a.pdf` gives `.a.pdf.`, 32 hex digits and `.tmp`. The
        // name is not reserved here; the caller's O_EXCL create settles who gets it.
        fs::path candidate = target.parent_path() / ("." + name + "." + random_hex(16) + ".tmp");
        if (!path_exists(candidate)) return candidate;
    }
    throw RuntimeFailure(fmt::format("No temporary name is available beside {}", target.string()));
}

// The number goes before the last extension: if `scan.pdf` is taken, `scan (2).pdf` is tried next,
// and `a.tar.gz` turns into `a.tar (2).gz`. The name was free when checked but is not reserved, so
// a caller that must not replace a file still needs an exclusive create or rename_no_replace.
fs::path unique_path(const fs::path& desired) {
    if (!path_exists(desired)) return desired;
    const std::string stem = desired.stem().string();
    const std::string extension = desired.extension().string();
    const fs::path folder = desired.parent_path();
    for (int number = 2; number < MAX_UNIQUE_NUMBER; ++number) {
        fs::path candidate = folder / fmt::format("{} ({}){}", stem, number, extension);
        if (!path_exists(candidate)) return candidate;
    }
    throw RuntimeFailure(fmt::format("No safe unused filename is available for {}.",
                                     desired.filename().string()));
}

// Uses lstat, so a symbolic link counts as existing even when its target is gone: the name is
// taken. ENOTDIR means a parent is a plain file, so nothing can be there. Other errors, such as
// denied access, throw, because absence is then not known.
bool path_exists(const fs::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    fail_errno("Cannot inspect", path, errno);
}

// Unlike path_exists this does not throw: a broken link, a missing file and denied access all give
// false.
bool is_file_following_links(const fs::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_folder_following_links(const fs::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---------------------------------------------------------------------------------------
// Renames and writes

void rename_no_replace(const fs::path& from, const fs::path& to) {
    fault_point("rename_no_replace " + to.string());
    // The kernel checks and renames in one step, so a file that another process creates at the
    // last moment is not overwritten.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
    int error = errno;
    if (error == EEXIST || error == ENOTEMPTY)
        throw RuntimeFailure(fmt::format("Destination already exists: {}", to.string()));
    // These three errors can mean that the kernel or file system does not support the flag, so the
    // hard-link way is tried; other errors are final.
    if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP) fail_errno("Cannot rename to", to, error);
    rename_no_replace_by_link(from, to);
}

void rename_no_replace_by_link(const fs::path& from, const fs::path& to) {
    // For file systems that cannot rename without replacing: a hard link never replaces.
    int error = 0;
    struct stat st;
    // The entry itself is examined, so a symbolic link to a folder takes the non-folder branch
    // below.
    if (::lstat(from.c_str(), &st) != 0) fail_errno("Cannot inspect", from, errno);
    if (!S_ISDIR(st.st_mode)) {
        // Between link and unlink the file has both names. A crash there leaves two names for one
        // file, not a lost file.
        if (::link(from.c_str(), to.c_str()) != 0) {
            error = errno;
            if (error == EEXIST)
                throw RuntimeFailure(fmt::format("Destination already exists: {}", to.string()));
            fail_errno("Cannot rename to", to, error);
        }
        if (::unlink(from.c_str()) != 0) {
            // Saved first, because the unlink that follows may overwrite errno.
            error = errno;
            ::unlink(to.c_str());  // the link we just made; the source is still in place
            fail_errno("Cannot remove", from, error);
        }
        return;
    }
    // A folder cannot be hard-linked: check, then rename (the best this file system offers).
    if (path_exists(to)) throw RuntimeFailure(fmt::format("Destination already exists: {}", to.string()));
    if (::rename(from.c_str(), to.c_str()) != 0) fail_errno("Cannot rename to", to, errno);
}

// Flushing a file does not guarantee that its name survives a crash; the folder holding the entry
// must be flushed too, after the create or rename.
void fsync_directory(const fs::path& folder) {
    // The parent of a bare file name is empty and stands for the current folder.
    const fs::path target = folder.empty() ? fs::path(".") : folder;
    UniqueFd fd(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) fail_errno("Cannot open folder", target, errno);
    // Some file systems cannot flush a folder and answer EINVAL; that and a read-only file system
    // are tolerated.
    if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != EROFS)
        fail_errno("Cannot flush folder", target, errno);
}

void flush_directory_quietly(const fs::path& folder) noexcept {
    try {
        fsync_directory(folder);
    } catch (...) {
    }
}

std::string read_file(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) fail_errno("Cannot open", path, errno);
    std::string content;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        std::size_t n = read_some(fd.get(), buffer.data(), buffer.size(), path);
        if (n == 0) break;
        content.append(buffer.data(), n);
    }
    return content;
}

namespace {

void write_new_file(const fs::path& path, std::string_view content) {
    // O_EXCL refuses an existing name, even a symbolic link. The open stays outside the try block,
    // so the clean-up there removes a file this call made and not one that was already present.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.get() < 0) {
        if (errno == EEXIST) throw RuntimeFailure(fmt::format("File already exists: {}", path.string()));
        fail_errno("Cannot create", path, errno);
    }
    try {
        write_all(fd.get(), content.data(), content.size(), path);
        if (::fsync(fd.get()) != 0) fail_errno("Cannot flush", path, errno);
        // Some file systems report a failed write as late as close, so its result counts too.
        if (fd.close_checked() != 0) fail_errno("Cannot write", path, errno);
    } catch (...) {
        fd.reset();
        remove_quietly(path);
        throw;
    }
}

}  // namespace

// The missing folders are listed before anything is created, since afterwards new and old look
// alike. For `/a/b/c` with `/a` present the list is `/a/b/c`, `/a/b`; read backwards, `/a` is
// flushed for the entry `b`, then `/a/b` for `c`.
void create_directories_durable(const fs::path& folder) {
    std::vector<fs::path> missing;
    for (fs::path p = folder; !p.empty() && !path_exists(p); p = p.parent_path()) {
        missing.push_back(p);
        // The root is its own parent, so without this the walk up would not end.
        if (p == p.parent_path()) break;
    }
    if (missing.empty()) return;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw RuntimeFailure(fmt::format("Cannot create folder {}: {}", folder.string(), ec.message()));
    // Make each new folder's entry durable, from the top down.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        fsync_directory(it->has_parent_path() ? it->parent_path() : fs::path("."));
}

// Writes under the final name directly, so another process may see the file half written; an
// existing file is refused and left as it was. If the folder flush throws, the new file stays.
void write_file_exclusive(const fs::path& path, std::string_view content) {
    write_new_file(path, content);
    fsync_directory(path.parent_path());
}

// A reader sees either the old content or the new, since rename replaces in one step. The content
// is flushed before the rename; otherwise a crash could leave the final name on an incomplete
// file.
void write_file_atomic(const fs::path& path, std::string_view content) {
    const fs::path temp = in_progress_path(path);
    write_new_file(temp, content);
    try {
        fault_point("write_file_atomic " + path.string());
        if (::rename(temp.c_str(), path.c_str()) != 0) fail_errno("Cannot replace", path, errno);
    } catch (...) {
        remove_quietly(temp);
        throw;
    }
    // A failure here is thrown although the new content is already in place; the replacement is
    // not undone.
    fsync_directory(path.parent_path());
}

// ---------------------------------------------------------------------------------------
// Verified copy

namespace {

// The end of a verified copy or write: the finished in-progress file (fsynced and closed)
// is read back, its size and SHA-256 compared with what was meant to be written, and it is
// renamed into place. Returns the SHA-256 of what is on disk.
std::string verify_and_place(const fs::path& temp, const fs::path& dst, std::uint64_t size,
                             const std::string& expected_hash, const std::string& mismatch, bool replace_existing) {
    const std::string dst_text = dst.string();
    fault_point("verified_copy.verify " + dst_text);
    struct stat copy_stat;
    if (::stat(temp.c_str(), &copy_stat) != 0) fail_errno("Cannot inspect", temp, errno);
    // The cheap check comes first and spares hashing a file of the wrong length.
    if (static_cast<std::uint64_t>(copy_stat.st_size) != size) throw RuntimeFailure(mismatch);
    std::string copy_hash = sha256_file(temp);
    if (copy_hash != expected_hash) throw RuntimeFailure(mismatch);

    fault_point("verified_copy.rename " + dst_text);
    // A plain rename takes over an existing target. The other branch refuses one, even if it
    // appeared after prepare_target looked.
    if (replace_existing) {
        if (::rename(temp.c_str(), dst.c_str()) != 0) fail_errno("Cannot rename to", dst, errno);
    } else {
        rename_no_replace(temp, dst);
    }
    return copy_hash;
}

std::string verification_text(const VerifiedCopyOptions& options, const fs::path& dst) {
    return options.verification_message.empty()
               ? fmt::format("Copy verification failed for {}.", dst.filename().string())
               : options.verification_message;
}

// The in-progress file, created exclusively.
UniqueFd create_in_progress(const fs::path& temp) {
    UniqueFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (out.get() < 0) fail_errno("Cannot create", temp, errno);
    return out;
}

// The check for an existing target fails early, before a large file is copied for nothing. It does
// not bind; rename_no_replace decides at the end.
void prepare_target(const fs::path& dst, const VerifiedCopyOptions& options) {
    if (options.create_parents && !dst.parent_path().empty()) create_directories_durable(dst.parent_path());
    if (!options.replace_existing && path_exists(dst))
        throw RuntimeFailure(fmt::format("Destination already exists: {}", dst.string()));
}

}  // namespace

// The source is hashed in the same pass that copies it, so the hash belongs to the very bytes
// written. When the caller gives expected_sha256, the copy is held against that instead, and a
// source with other content fails as a mismatch.
std::string verified_copy(const fs::path& src, const fs::path& dst, VerifiedCopyOptions options) {
    const std::string mismatch = verification_text(options, dst);
    const std::string dst_text = dst.string();
    prepare_target(dst, options);

    UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) fail_errno("Cannot open", src, errno);
    struct stat source_stat;
    // Asks the open descriptor, not the path, so size, times and type belong to the file being
    // read even if the path is renamed meanwhile.
    if (::fstat(in.get(), &source_stat) != 0) fail_errno("Cannot inspect", src, errno);
    if (!S_ISREG(source_stat.st_mode))
        throw RuntimeFailure(fmt::format("Not a regular file: {}", src.string()));

    // A caller's own temp_path must be on the target's file system, or the rename fails, and must
    // not exist yet. Creation happens before the try block, so a file already there is not
    // removed.
    const fs::path temp = options.temp_path.empty() ? in_progress_path(dst) : options.temp_path;
    UniqueFd out = create_in_progress(temp);

    std::string copy_hash;
    try {
        fault_point("verified_copy.write " + dst_text);
        std::vector<char> buffer(CHUNK_SIZE);
        Sha256 source_sha;
        const bool hash_source = options.expected_sha256.empty();
        std::uint64_t copied = 0;
        for (;;) {
            std::size_t n = read_some(in.get(), buffer.data(), buffer.size(), src);
            if (n == 0) break;
            if (hash_source) source_sha.update(buffer.data(), n);
            write_all(out.get(), buffer.data(), n, temp);
            copied += n;
        }
        // Hashes are compared as text with lower-case digits, so an expected value in capitals
        // would not match.
        const std::string source_hash = hash_source ? source_sha.hex() : options.expected_sha256;
        in.reset();

        // The source's times are set after the last write, which would have changed them, and
        // before fsync, so that they are flushed with the data.
        const struct timespec times[2] = {source_stat.st_atim, source_stat.st_mtim};
        if (::futimens(out.get(), times) != 0) fail_errno("Cannot set the time of", temp, errno);
        if (::fsync(out.get()) != 0) fail_errno("Cannot flush", temp, errno);
        if (out.close_checked() != 0) fail_errno("Cannot write", temp, errno);
        // Catches a source that changed length during the copy: 5000 bytes at the fstat but 5200
        // read is a mismatch, even though the copy equals what was read.
        if (copied != static_cast<std::uint64_t>(source_stat.st_size)) throw RuntimeFailure(mismatch);
        copy_hash = verify_and_place(temp, dst, copied, source_hash, mismatch, options.replace_existing);
    } catch (...) {
        out.reset();
        remove_quietly(temp);
        throw;
    }
    // The verified copy is in place now: a failed folder flush must not report it as missing.
    flush_directory_quietly(dst.parent_path());
    return copy_hash;
}

// The same steps as verified_copy for bytes in memory, without source times to carry over. It uses
// the same step names, so a fault hook set for a copy fires here too.
std::string verified_write(std::string_view bytes, const fs::path& dst, VerifiedCopyOptions options) {
    const std::string mismatch = verification_text(options, dst);
    const std::string dst_text = dst.string();
    prepare_target(dst, options);

    const fs::path temp = options.temp_path.empty() ? in_progress_path(dst) : options.temp_path;
    UniqueFd out = create_in_progress(temp);

    std::string copy_hash;
    try {
        fault_point("verified_copy.write " + dst_text);
        const std::string expected = options.expected_sha256.empty() ? sha256_hex(bytes) : options.expected_sha256;
        write_all(out.get(), bytes.data(), bytes.size(), temp);
        if (::fsync(out.get()) != 0) fail_errno("Cannot flush", temp, errno);
        if (out.close_checked() != 0) fail_errno("Cannot write", temp, errno);
        copy_hash = verify_and_place(temp, dst, bytes.size(), expected, mismatch, options.replace_existing);
    } catch (...) {
        out.reset();
        remove_quietly(temp);
        throw;
    }
    flush_directory_quietly(dst.parent_path());
    return copy_hash;
}

// ---------------------------------------------------------------------------------------
// Paths

fs::path resolve_path(const fs::path& path) {
    // Links are followed by hand because the path need not exist: from the first component that
    // cannot be inspected, the rest is appended as text. A relative path starts at the current
    // folder.
    fs::path absolute = path.is_absolute() ? path : fs::current_path() / path;
    std::deque<fs::path> pending;
    for (const auto& part : absolute.relative_path()) pending.push_back(part);

    const fs::path root = absolute.root_path();
    fs::path result = root;
    bool existing = true;  // every component so far exists
    int links = 0;
    while (!pending.empty()) {
        fs::path part = std::move(pending.front());
        pending.pop_front();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // The links before `..` are already resolved, so this is the real parent: with
            // `/a/link` pointing to `/x/y`, `/a/link/..` gives `/x`. At the root `..` changes
            // nothing.
            if (result != root) result = result.parent_path();
            continue;
        }
        fs::path next = result / part;
        if (!existing) {
            result = std::move(next);
            continue;
        }
        struct stat st;
        if (::lstat(next.c_str(), &st) != 0) {
            existing = false;
            result = std::move(next);
            continue;
        }
        if (!S_ISLNK(st.st_mode)) {
            result = std::move(next);
            continue;
        }
        if (++links > MAX_LINK_DEPTH)
            throw RuntimeFailure(fmt::format("Too many levels of symbolic links: {}", path.string()));
        std::error_code ec;
        fs::path target = fs::read_symlink(next, ec);
        if (ec) throw RuntimeFailure(fmt::format("Cannot read link {}: {}", next.string(), ec.message()));
        // An absolute target starts again at the root. A relative one goes on from `result`, which
        // is still the folder holding the link because `next` was not taken over.
        if (target.is_absolute()) result = target.root_path();
        std::vector<fs::path> parts;
        for (const auto& p : target.relative_path()) parts.push_back(p);
        // Pushed in reverse so that the target's first part is handled next: target `x/y` with `z`
        // pending gives x, y, z.
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_front(*it);
    }
    return result;
}

// Both paths are resolved first, so links and `..` are judged by where they lead. An empty path,
// or one that cannot be resolved, counts as outside.
bool is_inside(const fs::path& path, const fs::path& root, bool allow_equal) {
    if (path.empty() || root.empty()) return false;
    fs::path resolved_path;
    fs::path resolved_root;
    try {
        resolved_path = resolve_path(path);
        resolved_root = resolve_path(root);
    } catch (const std::exception&) {
        return false;
    }
    const std::size_t root_count = component_count(resolved_root);
    const std::size_t path_count = component_count(resolved_path);
    if (path_count < root_count) return false;
    if (path_count == root_count && !allow_equal) return false;
    return same_components(resolved_path, resolved_root, root_count);
}

// Splits at both separators on any platform: `2024\03/a.pdf` adds three components. Empty segments
// are dropped, so a leading slash does not replace the root, as appending an absolute path would.
fs::path join_native(const fs::path& root, std::string_view relative) {
    fs::path result = root;
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t end = relative.find_first_of("\\/", start);
        if (end == std::string_view::npos) end = relative.size();
        std::string_view segment = relative.substr(start, end - start);
        if (!segment.empty()) result /= fs::path(std::string(segment));
        start = end + 1;
    }
    return result;
}

// Judges the form of the text without touching the disk, and knows Windows forms on any platform.
// `C:\x`, `C:/x` and `/x` are absolute; `C:x`, `C:` and `\x` are not.
bool is_absolute_archive_path(std::string_view text) {
    if (text.empty()) return false;
    auto is_separator = [](char c) { return c == '\\' || c == '/'; };
    if (text.size() >= 2 && text[0] == '\\' && text[1] == '\\') {
        // \\server\share[\...]: a server name and a share name, both non-empty.
        std::string_view rest = text.substr(2);
        std::size_t sep = rest.find_first_of("\\/");
        if (sep == 0 || sep == std::string_view::npos) return false;
        std::string_view share = rest.substr(sep + 1);
        std::size_t share_end = share.find_first_of("\\/");
        // `\\server\share` passes with or without more behind it; `\\server\` and `\\server\\x`
        // have an empty share name and fail.
        return share_end != 0 && !share.empty();
    }
    if (text[0] == '/') return true;
    const unsigned char drive = static_cast<unsigned char>(text[0]);
    return text.size() >= 3 && ((drive >= 'A' && drive <= 'Z') || (drive >= 'a' && drive <= 'z')) &&
           text[1] == ':' && is_separator(text[2]);
}

// ---------------------------------------------------------------------------------------
// Fault hook

void set_fault_hook(FaultHook hook) {
    std::lock_guard lock(hook_mutex());
    hook_slot() = std::move(hook);
}

// The hook is copied under the lock and called after it is released, so a hook may itself reach
// another fault_point or set a new hook without a deadlock. What it throws passes on to the
// caller.
void fault_point(std::string_view step) {
    FaultHook hook;
    {
        std::lock_guard lock(hook_mutex());
        hook = hook_slot();
    }
    if (hook) hook(step);
}

// ---------------------------------------------------------------------------------------
// New files written piece by piece

struct NewFileWriter::State {
    fs::path path;
    std::string failure_text;
    UniqueFd fd;
    Sha256 hash;
    std::uint64_t size = 0;
    // True while the file at `path` is this writer's to delete; the destructor goes by it.
    bool created = false;

    [[noreturn]] void fail(int error) const {
        if (failure_text.empty()) fail_errno("Cannot write", path, error);
        throw RuntimeFailure(failure_text + ": " + errno_text(error));
    }
};

NewFileWriter::NewFileWriter(fs::path path, std::string failure_text) : state_(std::make_unique<State>()) {
    state_->path = std::move(path);
    state_->failure_text = std::move(failure_text);
    int fd = -1;
    do {
        fd = ::open(state_->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    // A constructor that throws gets no destructor call, so a file that already had this name is
    // left alone.
    if (fd < 0) state_->fail(errno);
    state_->fd = UniqueFd(fd);
    state_->created = true;
}

// Without a successful rename in keep_as the file is discarded, so abandoning a writer through an
// exception leaves no partial file.
NewFileWriter::~NewFileWriter() {
    state_->fd = UniqueFd();
    if (state_->created) remove_quietly(state_->path);
}

void NewFileWriter::write(std::string_view bytes) {
    if (state_->fd.get() < 0) throw RuntimeFailure("The file " + state_->path.string() + " is already closed");
    // Hash and size move on before the bytes are written; after a failed write they no longer
    // describe the file on disk.
    state_->hash.update(bytes.data(), bytes.size());
    state_->size += bytes.size();
    while (!bytes.empty()) {
        const ssize_t n = ::write(state_->fd.get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        // A result of 0 is treated as an input/output error, so the loop cannot spin without
        // progress.
        if (n <= 0) state_->fail(n < 0 ? errno : EIO);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::uint64_t NewFileWriter::size() const { return state_->size; }

const fs::path& NewFileWriter::path() const { return state_->path; }

std::string NewFileWriter::sha256() const {
    // Finishing a copy of the running digest leaves the writer free to go on.
    Sha256 copy;
    if (EVP_MD_CTX_copy_ex(copy.context(), state_->hash.context()) != 1) throw RuntimeFailure("SHA-256 computation failed");
    return copy.hex();
}

// The first call flushes and closes the file, after which write() throws. If the rename is
// refused, keep_as can be called again with another target: the closed descriptor skips the flush
// and the file is still owned.
void NewFileWriter::keep_as(const fs::path& target, std::string_view step) {
    if (state_->fd.get() >= 0) {
        if (::fsync(state_->fd.get()) != 0) state_->fail(errno);
        state_->fd = UniqueFd();
    }
    if (!step.empty()) fault_point(step);
    rename_no_replace(state_->path, target);
    // Given up before the folder flush, so a failed flush throws but leaves the kept file at
    // `target`. path() goes on returning the old name.
    state_->created = false;
    fsync_directory(target.parent_path());
}

// mkdtemp writes the chosen letters over the six X in place, hence the modifiable string, and
// creates the folder with access for its owner alone.
TemporaryFolder::TemporaryFolder(std::string_view prefix) {
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw RuntimeFailure(std::string("Cannot create a temporary folder: ") + std::strerror(errno));
    path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
    // A destructor must not throw, so a folder that cannot be fully removed is left behind
    // silently.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

}  // namespace ravlo
