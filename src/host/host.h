#pragma once
// The host's HTTP JSON API server: the server object shared by request threads and
// background jobs, and create_server, which opens the store, completes the archive path
// settings and starts listening.
//
// Lifetime: create_server returns shared ownership. Request threads reach the server
// through a weak reference, and background jobs hold a shared one, so the object outlives
// every thread that still uses it. shutdown() stops accepting and waits for the running
// requests (bounded by the HTTP layer's stop time-out).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <utility>
#include <vector>

#include "engine/archive/archive_search_cache.h"
#include "engine/config/config.h"
#include "engine/store/database.h"
#include "host/archive_status.h"
#include "host/folder_merge.h"
#include "host/routing.h"
#include "host/sign_in_throttle.h"
#include "support/http_server.h"
#include "support/json_text.h"

namespace ravlo {

// A lock that one thread may take and another release (a job thread releases what the
// route that started it took). Never waited for: try_acquire answers at once.
class InProcessLock {
public:
    bool try_acquire() { return semaphore_.try_acquire(); }
    void release() { semaphore_.release(); }

private:
    std::binary_semaphore semaphore_{1};
};

// Holds an InProcessLock taken with try_acquire and releases it when it goes.
class InProcessLockHold {
public:
    InProcessLockHold() = default;
    explicit InProcessLockHold(InProcessLock& lock) : lock_(&lock) {}
    InProcessLockHold(InProcessLockHold&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    InProcessLockHold& operator=(InProcessLockHold&& other) noexcept {
        if (this != &other) {
            release();
            lock_ = std::exchange(other.lock_, nullptr);
        }
        return *this;
    }
    ~InProcessLockHold() { release(); }
    void release() {
        if (lock_ != nullptr) std::exchange(lock_, nullptr)->release();
    }
    // Hands the held lock over to someone else (a job thread) without releasing it.
    InProcessLock* hand_over() { return std::exchange(lock_, nullptr); }

private:
    InProcessLock* lock_ = nullptr;
};

// One of a fixed number of places (uploads received at once), given back when it goes.
class InProcessSlot {
public:
    explicit InProcessSlot(std::counting_semaphore<>& free_slots) : slots_(&free_slots) {}
    InProcessSlot(InProcessSlot&& other) noexcept : slots_(std::exchange(other.slots_, nullptr)) {}
    InProcessSlot& operator=(InProcessSlot&&) = delete;
    ~InProcessSlot() {
        if (slots_ != nullptr) slots_->release();
    }

private:
    std::counting_semaphore<>* slots_;
};

// Takes the lock without waiting; nullopt when it is held.
std::optional<InProcessLockHold> try_hold(InProcessLock& lock);

// Progress of the current or last Run Now.
struct ProcessorProgress {
    bool running = false;
    std::string status = "idle";
    std::int64_t current = 0;
    std::int64_t total = 0;
    std::vector<std::string> events;
    std::string error;
    std::string started_at;
    std::string completed_at;
    Json summary = Json::object();
    bool operator==(const ProcessorProgress&) const = default;
};
// running, status, current, total, events, error, summary, started_at, completed_at.
void to_json(Json& json, const ProcessorProgress& progress);

// Progress of the Shadow scan.
struct ShadowProgress {
    bool running = false;
    std::int64_t current = 0;
    std::int64_t total = 0;
    std::vector<std::string> events;
    std::string error;
    bool operator==(const ShadowProgress&) const = default;
};
// running, current, total, events, error.
void to_json(Json& json, const ShadowProgress& progress);

// A progress record with its own mutex: readers get a copy, writers change it in place.
template <class Record>
class ProgressRecord {
public:
    Record copy() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void replace(Record value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }
    template <class Change>
    void update(Change&& change) {
        std::lock_guard lock(mutex_);
        std::forward<Change>(change)(value_);
    }

private:
    mutable std::mutex mutex_;
    Record value_{};
};

using MonotonicClock = std::chrono::steady_clock;

// How often the archive search index is checked for freshness at most.
inline constexpr std::chrono::seconds SEARCH_INDEX_RECHECK{30};

// What create_server needs besides the configuration; the defaults serve the real host.
struct ServerOptions {
    // The store's file; empty: the configuration's database_path().
    std::filesystem::path database_path;
    // The route table; nullopt: default_routes().
    std::optional<RouteTable> routes;
    // Turns the connection's peer address into the address the host-only rule sees; unset:
    // the address as it is. Lets tests stand in for a caller on another computer.
    std::function<std::string(const std::string& peer)> peer_address;
    // The monotonic clock of the freshness rule; unset: std::chrono::steady_clock.
    std::function<MonotonicClock::time_point()> monotonic_clock;
    // Longest wait of shutdown() for running requests.
    std::chrono::milliseconds stop_timeout{30000};
    // The back-off after failed sign-ins (timed by monotonic_clock).
    SignInThrottleRules sign_in_rules;
    // Limits of the HTTP layer: connections at once and the time a whole request may take.
    std::size_t max_connections = 256;
    std::chrono::milliseconds request_timeout{30000};
    // PDF uploads received at once, and how long a further one waits for a place.
    std::ptrdiff_t max_uploads = 4;
    std::chrono::milliseconds upload_wait{5000};
};

class RavloHTTPServer : public std::enable_shared_from_this<RavloHTTPServer> {
public:
    RavloHTTPServer(Database database, RouteTable routes, ServerOptions options);
    ~RavloHTTPServer();
    RavloHTTPServer(const RavloHTTPServer&) = delete;
    RavloHTTPServer& operator=(const RavloHTTPServer&) = delete;

    Database database;
    // The indexed search's own structure in memory, kept in step with the stored index.
    ArchiveSearchCache archive_search;
    // The folder-merge suggestions of the last customer folder listing, so the dashboard's
    // count compares the folders again only when their names or the ignored pairs changed.
    FolderSuggestionCache folder_suggestions;
    // The last listing of the archive of customer folders, reused while the folder is unchanged.
    CustomerFolderListingCache customer_folders;
    std::mutex search_index_lock;  // serialises ensure_search_index
    // Written only under search_index_lock; see ensure_search_index.
    std::optional<std::string> search_index_since;
    InProcessLock shadow_lock;          // held for the whole of a Shadow scan
    InProcessLock file_operation_lock;  // held around every archive-changing file operation
    InProcessLock processor_lock;       // held for the whole of a Run Now
    ProgressRecord<ShadowProgress> shadow_state;
    ProgressRecord<ProcessorProgress> processor_state;
    // Held (waited for) by the follow-up upload from its duplicate check to its answer and
    // by the follow-up delete from finding the item to removing it, so an upload never
    // answers with an intake copy that a delete is removing.
    std::mutex follow_up_intake_lock;
    SignInThrottle sign_in_throttle;

    // One of the few slots for receiving a PDF upload, waited for up to the options'
    // upload_wait; nullopt when every slot stayed taken.
    std::optional<InProcessSlot> take_upload_slot();

    // When the last successful freshness check ended; nullopt before the first one.
    std::optional<MonotonicClock::time_point> search_index_checked() const;

    // Brings the search index up to date when the last successful check ended 30 seconds
    // ago or more: a full build when the index was never built, else the paths filed since
    // the previous check (sorter.log lines and filing records). Errors reach the caller and
    // leave the freshness state as it was, so the next call checks again: a folder that
    // cannot be read throws RuntimeFailure (for instance "Archive folder is unavailable: "
    // and the folder); store errors (SqliteError) pass unchanged.
    void ensure_search_index();

    // Blocks until shutdown() (the listening socket accepts from create_server on).
    void serve_forever();
    // Stops accepting, waits for the running requests, ends serve_forever.
    void shutdown();
    // Releases the listening socket (after shutdown; shuts down first when needed).
    void server_close();

    std::uint16_t port() const;
    std::string base_url() const;
    const RouteTable& routes() const { return routes_; }

    // Answers one request (the HTTP layer's handler).
    HttpServerResponse handle(const HttpServerRequest& request, HttpBodyReader& body);
    // The address the host-only rule sees for a request.
    std::string peer_address(const HttpServerRequest& request) const;
    // The monotonic clock of the freshness rule and the sign-in back-off.
    MonotonicClock::time_point monotonic_now() const;

private:
    friend std::shared_ptr<RavloHTTPServer> create_server(const LocalConfig& config, ServerOptions options);
    void listen(const HttpServerOptions& http_options, const std::shared_ptr<RavloHTTPServer>& self);
    void check_search_index();  // one freshness check, under search_index_lock

    RouteTable routes_;
    ServerOptions options_;
    static constexpr MonotonicClock::rep NEVER = INT64_MIN;
    std::atomic<MonotonicClock::rep> search_index_checked_{NEVER};
    std::counting_semaphore<> upload_slots_;
    std::unique_ptr<HttpServer> http_;
    std::mutex serve_mutex_;
    std::condition_variable serve_stopped_;
    bool shut_down_ = false;
};

// Opens and migrates the store, fills blank quarantine_path and recovery_path settings from
// archive_root, and listens on host_bind:host_port. Store errors reach the caller unchanged;
// a failure to listen throws RuntimeFailure.
std::shared_ptr<RavloHTTPServer> create_server(const LocalConfig& config, ServerOptions options = {});

// The settings create_server writes: quarantine_path and recovery_path from archive_root when
// they are absent or blank and the root is not. Empty when nothing needs writing.
std::vector<std::pair<std::string, std::string>> missing_archive_paths(const std::map<std::string, std::string>& settings);

}  // namespace ravlo
