#include "engine/archive/operation_lock.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include "support/files.h"
#include "support/json_text.h"
#include "support/platform/process_table.h"
#include "support/platform/system_info.h"
#include "support/text.h"
#include "support/times.h"

namespace ravlo {

namespace {

using OJson = nlohmann::ordered_json;

std::string random_token() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw RuntimeFailure("Could not make a random lock token");
    static constexpr char digits[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token.push_back(digits[b >> 4]);
        token.push_back(digits[b & 0x0f]);
    }
    return token;
}

std::string text_or_empty(const OJson& record, const char* key) {
    auto it = record.find(key);
    if (it == record.end() || !truthy(*it)) return "";
    return as_text(*it);
}

// Whether the holder named by a lock record still runs, when this computer can tell: the
// record names this computer and a process id, and that id either names no running process
// (the holder is gone) or one whose start mark is (the holder) or is not (the id was reused)
// the stored one. nullopt when it cannot tell: another computer, no process id, or a live
// process whose start cannot be compared (a record written without a mark, or an
// unreadable process table); the age rule then decides.
std::optional<bool> owner_process_alive(const OJson& record, const std::string& host) {
    if (host.empty() || host != computer_name()) return std::nullopt;
    auto it = record.find("process_id");
    if (it == record.end() || !it->is_number_integer()) return std::nullopt;
    const long long process_id = it->get<long long>();
    if (process_id <= 0) return std::nullopt;
    if (!process_is_running(process_id)) return false;
    const std::string stored_mark = text_or_empty(record, "process_started");
    if (stored_mark.empty()) return std::nullopt;
    const auto mark = process_start_mark(process_id);
    if (!mark) return std::nullopt;
    return *mark == stored_mark;
}

// What one read of the lock file found.
struct LockReading {
    enum class Kind { Absent, Unreadable, Record } kind = Kind::Absent;
    OJson status;
    std::string token;      // the stored token (record form)
    std::string content;    // the raw bytes read (unreadable form)
    bool regular_file = false;
};

LockReading read_lock(const std::filesystem::path& lock_path, const std::filesystem::path& reported_path,
                      std::chrono::hours stale_after) {
    LockReading reading;
    std::error_code ec;
    auto link_status = std::filesystem::symlink_status(lock_path, ec);
    if (ec || link_status.type() == std::filesystem::file_type::not_found) {
        reading.kind = LockReading::Kind::Absent;
        reading.status = OJson{{"locked", false}, {"path", reported_path.string()}};
        return reading;
    }
    reading.regular_file = link_status.type() == std::filesystem::file_type::regular;
    auto stale_since = [&](TimePoint started) { return now() - started > stale_after; };

    std::optional<OJson> record;
    try {
        std::string content = read_file(lock_path);
        reading.content = content;
        OJson parsed = parse_json_text(content);
        if (parsed.is_object()) record = std::move(parsed);
    } catch (...) {
        record.reset();
    }
    if (!record) {
        bool stale = false;
        try {
            stale = stale_since(file_mtime(lock_path));
        } catch (...) {
            stale = false;
        }
        reading.kind = LockReading::Kind::Unreadable;
        reading.status = OJson{{"locked", true},
                               {"path", reported_path.string()},
                               {"operation", "Unknown archive operation"},
                               {"owner", "Unknown process"},
                               {"started_at", nullptr},
                               {"stale", stale}};
        return reading;
    }

    std::string operation = text_or_empty(*record, "operation");
    std::string owner = text_or_empty(*record, "owner");
    std::string host = text_or_empty(*record, "host");
    if (owner.empty()) owner = host;
    std::string started_at = text_or_empty(*record, "started_at");
    bool stale = false;
    if (!started_at.empty()) {
        if (auto started = parse_iso(started_at)) stale = stale_since(*started);
    }
    OJson process_id = nullptr;
    if (auto it = record->find("process_id"); it != record->end()) process_id = *it;
    if (auto owner_alive = owner_process_alive(*record, host)) stale = !*owner_alive;
    reading.kind = LockReading::Kind::Record;
    reading.token = text_or_empty(*record, "token");
    reading.status = OJson{{"locked", true},
                           {"path", reported_path.string()},
                           {"operation", operation.empty() ? "Archive operation" : operation},
                           {"owner", owner.empty() ? "Unknown process" : owner},
                           {"host", host},
                           {"process_id", process_id},
                           {"started_at", started_at.empty() ? OJson(nullptr) : OJson(started_at)},
                           {"stale", stale},
                           {"token", reading.token}};
    return reading;
}

// The same lock (not a newer one that replaced it): same token for a record, same
// bytes for an unreadable file.
bool same_lock(const LockReading& a, const LockReading& b) {
    if (a.kind != b.kind) return false;
    if (a.kind == LockReading::Kind::Record) return !a.token.empty() && a.token == b.token;
    if (a.kind == LockReading::Kind::Unreadable) return a.content == b.content;
    return false;
}

bool is_stale(const LockReading& reading) {
    return reading.kind != LockReading::Kind::Absent && reading.status.value("stale", false);
}

// An exclusive flock on the guard file beside the lock, held for the lifetime of the
// object. Every removal of the lock file (a takeover or a release) happens under it, so
// the re-read that decides a removal and the removal itself can never interleave with
// another removal. The kernel drops the flock when its holder dies, so the guard can
// never be left stale. The holder removes the guard file when done, so nothing is left
// in the archive: a process that waited on the removed file (or opened it just before)
// finds that the name no longer leads to the file it locked, and starts again.
class RemovalGuard {
public:
    explicit RemovalGuard(const std::filesystem::path& lock_path)
        : path_(lock_path.parent_path() / (lock_path.filename().string() + OPERATION_LOCK_GUARD_SUFFIX)) {
        for (;;) {
            fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
            if (fd_ < 0) fail("Could not open the archive operation lock guard");
            int rc;
            while ((rc = ::flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
            }
            if (rc != 0) {
                int error = errno;
                ::close(fd_);
                errno = error;
                fail("Could not lock the archive operation lock guard");
            }
            struct stat held {}, named {};
            if (::fstat(fd_, &held) == 0 && ::lstat(path_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
                held.st_ino == named.st_ino) {
                return;
            }
            ::close(fd_);  // removed by its previous holder meanwhile: take the new one
        }
    }
    ~RemovalGuard() {
        ::unlink(path_.c_str());
        ::close(fd_);
    }
    RemovalGuard(const RemovalGuard&) = delete;
    RemovalGuard& operator=(const RemovalGuard&) = delete;

private:
    [[noreturn]] void fail(const char* what) const {
        throw std::filesystem::filesystem_error(what, path_, std::error_code(errno, std::generic_category()));
    }
    std::filesystem::path path_;
    int fd_ = -1;
};

enum class CreateResult { Created, Exists };

// The lock file appears whole: the record is written and forced to the disk under a hidden
// name beside the lock, then linked to the lock's name, which fails when a lock is there.
// A holder that dies at any point never leaves an empty or half-written lock (which would
// block everyone until it is 12 hours old). Where the file system has no hard links, the
// file is created exclusively and written in place.
CreateResult create_exclusively(const std::filesystem::path& lock_path, const std::string& content) {
    const auto fail = [&](const char* what, int error) {
        throw std::filesystem::filesystem_error(what, lock_path, std::error_code(error, std::generic_category()));
    };
    const auto write_all = [&](int fd) {
        std::size_t written = 0;
        while (written < content.size()) {
            ssize_t n = ::write(fd, content.data() + written, content.size() - written);
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            written += static_cast<std::size_t>(n);
        }
        return ::fsync(fd) != 0 ? errno : 0;
    };

    const std::filesystem::path staged = in_progress_path(lock_path);
    int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) fail("Could not create the archive operation lock", errno);
    int failure = write_all(fd);
    if (::close(fd) != 0 && !failure) failure = errno;
    if (failure) {
        ::unlink(staged.c_str());
        fail("Could not write the archive operation lock", failure);
    }
    try {
        fault_point("operation_lock.create");
    } catch (...) {
        ::unlink(staged.c_str());
        throw;
    }
    const int linked = ::link(staged.c_str(), lock_path.c_str()) == 0 ? 0 : errno;
    ::unlink(staged.c_str());
    if (linked == 0) {
        flush_directory_quietly(lock_path.parent_path().empty() ? std::filesystem::path(".") : lock_path.parent_path());
        return CreateResult::Created;
    }
    // ENOENT: the staged record was swept away by the lock's holder (it cleans up what
    // killed holders leave), so someone holds it.
    if (linked == EEXIST || linked == ENOENT) return CreateResult::Exists;
    if (linked != EPERM && linked != ENOTSUP && linked != EOPNOTSUPP && linked != EXDEV && linked != ENOSYS &&
        linked != EMLINK)
        fail("Could not create the archive operation lock", linked);

    fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == EEXIST) return CreateResult::Exists;
        fail("Could not create the archive operation lock", errno);
    }
    failure = write_all(fd);
    if (::close(fd) != 0 && !failure) failure = errno;
    if (failure) {
        std::error_code ignored;
        std::filesystem::remove(lock_path, ignored);
        fail("Could not write the archive operation lock", failure);
    }
    return CreateResult::Created;
}

}  // namespace

std::filesystem::path operation_lock_path(const std::map<std::string, std::string>& settings) {
    auto setting = [&](const char* key) {
        auto it = settings.find(key);
        return it == settings.end() ? std::string() : trim(it->second);
    };
    std::string override_path = setting("operation_lock_path");
    if (!override_path.empty()) return std::filesystem::path(override_path);
    std::string root = setting("archive_root");
    if (root.empty()) throw InputError("The archive root is not configured, so the archive cannot be locked.");
    return std::filesystem::path(root) / OPERATION_LOCK_FILE_NAME;
}

OperationLockBusy::OperationLockBusy(nlohmann::ordered_json status)
    : RuntimeFailure(message_for(status)), status_(std::move(status)) {}

std::string OperationLockBusy::message_for(const nlohmann::ordered_json& status) {
    auto member = [&](const char* key, const char* fallback) {
        auto it = status.find(key);
        std::string value = (it == status.end() || it->is_null()) ? std::string() : as_text(*it);
        return value.empty() ? std::string(fallback) : value;
    };
    return "Archive is locked by " + member("owner", "another process") + ": " +
           member("operation", "archive work") + " (started " + member("started_at", "an unknown time") + ")";
}

ArchiveOperationLock::ArchiveOperationLock(std::filesystem::path path, int stale_hours)
    : path_(std::move(path)), stale_after_(std::chrono::hours(stale_hours < 1 ? 1 : stale_hours)) {}

nlohmann::ordered_json ArchiveOperationLock::status() const {
    return read_lock(path_, path_, stale_after_).status;
}

nlohmann::ordered_json ArchiveOperationLock::acquire(std::string_view operation, std::string_view owner) {
    if (!path_.parent_path().empty()) std::filesystem::create_directories(path_.parent_path());

    std::optional<RemovalGuard> guard;  // held from a takeover's removal to its own create
    for (int attempt = 1; attempt <= 2; ++attempt) {
        std::string token = random_token();
        // Keys in sorted order; the start mark lets a later acquirer on this computer tell
        // this process from another one that is given the same id.
        OJson record{{"host", computer_name()},
                     {"operation", std::string(operation)},
                     {"owner", std::string(owner)},
                     {"process_id", static_cast<long long>(::getpid())}};
        if (auto mark = own_process_start_mark()) record["process_started"] = *mark;
        record["protocol"] = 1;
        record["started_at"] = utc_now_text();
        record["token"] = token;
        if (create_exclusively(path_, json_text(record, JsonStyle::Indented)) == CreateResult::Created) {
            token_ = token;
            OJson result{{"locked", true}, {"path", path_.string()}};
            for (auto& [key, value] : record.items()) result[key] = value;
            return result;
        }
        LockReading judged = read_lock(path_, path_, stale_after_);
        if (judged.kind == LockReading::Kind::Absent) continue;  // removed meanwhile: try again
        if (attempt == 2 || !is_stale(judged) || !judged.regular_file) throw OperationLockBusy(judged.status);

        // Take over the stale lock: under the guard, read it again and remove it only
        // when it is still the very lock that was judged stale (not a newer one that a
        // quicker process created after removing it).
        fault_point("operation_lock.take_over");
        guard.emplace(path_);
        LockReading current = read_lock(path_, path_, stale_after_);
        fault_point("operation_lock.take_over.judged");
        if (same_lock(judged, current) && is_stale(current) && current.regular_file) {
            ::unlink(path_.c_str());  // a failure shows as the file still being there
        }
    }
    throw OperationLockBusy(status());
}

void ArchiveOperationLock::release() {
    if (!token_) return;
    std::string token = *token_;
    token_.reset();

    // Without the guard (it cannot be opened) no takeover can run either, so the token
    // check alone still decides.
    std::optional<RemovalGuard> guard;
    try {
        guard.emplace(path_);
    } catch (const std::filesystem::filesystem_error&) {
    }
    LockReading current = read_lock(path_, path_, stale_after_);
    if (current.kind != LockReading::Kind::Record || current.token != token) {
        throw RuntimeFailure("Archive operation lock ownership changed");
    }
    fault_point("operation_lock.release");
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
        throw std::filesystem::filesystem_error("Could not remove the archive operation lock", path_,
                                                std::error_code(errno, std::generic_category()));
    }
}

ArchiveOperationLock archive_operation_lock(const std::map<std::string, std::string>& settings) {
    return ArchiveOperationLock(operation_lock_path(settings));
}

}  // namespace ravlo
