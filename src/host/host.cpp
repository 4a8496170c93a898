/*
 * Builds and runs the HTTP server object: create_server opens the store, fills in path settings
 * and starts listening, and each request then passes through handle() to the route table. The
 * search index is refreshed on demand by ensure_search_index, which gathers the paths filed since
 * the previous check from the log and the store. Request threads share the index state, guarded by
 * search_index_lock, and a fixed number of upload slots. shutdown() stops the HTTP layer first and
 * then releases whoever waits in serve_forever.
 */
#include "host/host.h"

#include <fstream>
#include <set>
#include <system_error>
#include <thread>

#include "engine/store/database_accounts.h"
#include "engine/archive/database_index.h"
#include "engine/archive/visibility.h"
#include "host/handler_rules.h"
#include "support/errors.h"
#include "support/text.h"
#include "support/times.h"

namespace ravlo {

namespace {

// The form that begins every sorter.log line, 19 characters.
constexpr const char* LOG_STAMP_FORMAT = "%Y-%m-%d %H:%M:%S";
// Four digits for the year, ten for the other five fields and five separators make 19. Stamps are
// compared as text of this length, so a change to the format must change this number too.
constexpr std::size_t LOG_STAMP_CHARACTERS = 19;
constexpr std::string_view FILED_MARK = "Filed - ";

// The archived paths of the sorter.log lines stamped at or after `since` (local time text).
void collect_log_paths(const std::filesystem::path& log, const std::string& since, std::set<std::string>& paths) {
    std::error_code error;
    if (log.empty() || !std::filesystem::is_regular_file(log, error)) return;
    std::ifstream in(log, std::ios::binary);
    if (!in) return;
    std::string raw;
    while (std::getline(in, raw)) {
        if (!raw.empty() && raw.back() == '\r') raw.pop_back();
        // The raw bytes are searched first, so lines without the mark skip the UTF-8 cleaning. The
        // search is repeated below because cleaning may shift the position.
        const auto mark = raw.find(FILED_MARK);
        if (mark == std::string::npos) continue;
        const std::string line = sanitize_utf8(raw);
        // The fields run from year to second with fixed widths, so text order is time order; a
        // line stamped exactly at `since` is kept.
        if (cut_code_points(line, LOG_STAMP_CHARACTERS) < since) continue;
        const auto at = line.find(FILED_MARK);
        if (at == std::string::npos) continue;
        paths.insert(trim(std::string_view(line).substr(at + FILED_MARK.size())));
    }
}

// The target, destination and archived-Set paths of the filing records made at or after
// `since` (UTC text).
void collect_resolution_paths(const Database& database, const std::string& since, std::set<std::string>& paths) {
    const auto rows = database.run([&](Connection& connection) {
        return connection.query("SELECT details_json FROM attention_resolutions WHERE occurred_at >= ?", {since});
    });
    for (const Row& row : rows) {
        Json details;
        try {
            details = parse_json_text(row.text("details_json"));
        } catch (const Json::exception&) {
            continue;  // a damaged record names no path
        }
        if (!details.is_object()) continue;
        for (const char* key : {"target_path", "destination_path", "archived_set_destination"}) {
            const auto found = details.find(key);
            if (found != details.end() && found->is_string()) paths.insert(found->get<std::string>());
        }
    }
}

}  // namespace

std::optional<InProcessLockHold> try_hold(InProcessLock& lock) {
    // The hold only releases and never acquires, so it is built only after try_acquire succeeded;
    // otherwise its destructor would free a lock that another thread holds.
    if (!lock.try_acquire()) return std::nullopt;
    return InProcessLockHold(lock);
}

void to_json(Json& json, const ProcessorProgress& progress) {
    json = Json::object();
    json["running"] = progress.running;
    json["status"] = progress.status;
    json["current"] = progress.current;
    json["total"] = progress.total;
    json["events"] = progress.events;
    json["error"] = progress.error;
    json["summary"] = progress.summary;
    json["started_at"] = progress.started_at;
    json["completed_at"] = progress.completed_at;
}

void to_json(Json& json, const ShadowProgress& progress) {
    json = Json::object();
    json["running"] = progress.running;
    json["current"] = progress.current;
    json["total"] = progress.total;
    json["events"] = progress.events;
    json["error"] = progress.error;
}

std::vector<std::pair<std::string, std::string>> missing_archive_paths(const std::map<std::string, std::string>& settings) {
    std::vector<std::pair<std::string, std::string>> missing;
    const auto root = settings.find("archive_root");
    if (root == settings.end() || trim(root->second).empty()) return missing;
    const auto derived = archive_paths(root->second);
    for (const char* key : {"quarantine_path", "recovery_path"}) {
        const auto current = settings.find(key);
        // A value of spaces counts as blank: with quarantine_path set and recovery_path "  ", only
        // recovery_path can be returned.
        if (current != settings.end() && !trim(current->second).empty()) continue;
        for (const auto& [name, value] : derived) {
            if (name == key) missing.emplace_back(name, value);
        }
    }
    return missing;
}

// Member order matters here: sign_in_throttle reads the parameter before options_ takes it over by
// move, and upload_slots_ reads the member options_ afterwards. A max_uploads of 0 or less still
// gives one slot.
RavloHTTPServer::RavloHTTPServer(Database database_, RouteTable routes, ServerOptions options)
    : database(std::move(database_)),
      archive_search(database),
      sign_in_throttle(options.sign_in_rules),
      routes_(std::move(routes)),
      options_(std::move(options)),
      upload_slots_(std::max<std::ptrdiff_t>(options_.max_uploads, 1)) {}

namespace {
// Set while a request thread runs a route.
thread_local bool in_request = false;
}  // namespace

RavloHTTPServer::~RavloHTTPServer() {
    if (!http_) return;
    if (in_request) {
        // The last owner let go while this request thread runs: stopping here would wait for
        // this very request. Another thread stops the listener; the HTTP layer's state
        // outlives this object, and later requests find the server gone and are dropped.
        try {
            std::thread([http = std::move(http_)] { http->stop(); }).detach();
            return;
        } catch (const std::system_error&) {
        }
    }
    http_->stop();
}

std::optional<MonotonicClock::time_point> RavloHTTPServer::search_index_checked() const {
    // The value is atomic, so it can be read without search_index_lock. NEVER becomes nullopt here
    // because subtracting it from the current time would overflow.
    const auto ticks = search_index_checked_.load();
    if (ticks == NEVER) return std::nullopt;
    return MonotonicClock::time_point(MonotonicClock::duration(ticks));
}

std::optional<InProcessSlot> RavloHTTPServer::take_upload_slot() {
    if (!upload_slots_.try_acquire_for(options_.upload_wait)) return std::nullopt;
    return InProcessSlot(upload_slots_);
}

MonotonicClock::time_point RavloHTTPServer::monotonic_now() const {
    return options_.monotonic_clock ? options_.monotonic_clock() : MonotonicClock::now();
}

void RavloHTTPServer::ensure_search_index() {
    // With the 30-second limit, a check that ended at second 100 is still fresh at 129 and due
    // again at 130.
    const auto fresh = [&] {
        const auto checked = search_index_checked();
        return checked && monotonic_now() - *checked < SEARCH_INDEX_RECHECK;
    };
    if (fresh()) return;
    std::lock_guard lock(search_index_lock);
    // Threads that waited for the lock may find the work done by the one before them; without this
    // second test each would repeat the check.
    if (fresh()) return;
    try {
        check_search_index();
    } catch (const std::system_error& error) {
        // File-system errors reach the caller as one kind, with their text.
        throw RuntimeFailure(error.what());
    }
}

void RavloHTTPServer::check_search_index() {

    // Taken before anything is read, so that what is filed while this check runs falls into the
    // next one's range.
    const std::string started_at = utc_now_text();
    const SettingsMap settings = get_settings(database);
    const ArchiveIndexStatus status = archive_index_status(database);
    // The point in memory wins because each successful check moves it forward; the stored
    // completion time serves the first check after a start.
    std::optional<std::string> point = search_index_since ? search_index_since : status.completed_at;
    std::optional<TimePoint> point_time;
    if (point && !point->empty()) point_time = parse_iso(*point);

    if (!point_time) {
        // Never built (or no readable time of the last build): build the whole index.
        replace_archive_index(database, build_archive_index(settings), started_at);
    } else {
        std::set<std::string> paths;
        const auto log = settings.find("log_path");
        if (log != settings.end() && !log->second.empty()) {
            // Log stamps are local time and filing records UTC, so the same point is used in two
            // forms.
            collect_log_paths(log->second, local_stamp(*point_time, LOG_STAMP_FORMAT), paths);
        }
        collect_resolution_paths(database, *point, paths);
        std::vector<std::filesystem::path> changed;
        for (const std::string& path : paths) {
            if (!path.empty()) changed.emplace_back(path);
        }
        update_archive_paths(database, changed);
    }

    // Reached only when the index update succeeded. An exception above leaves both values as they
    // were, and the next call covers the same range again.
    search_index_since = started_at;
    search_index_checked_.store(monotonic_now().time_since_epoch().count());
}

void RavloHTTPServer::listen(const HttpServerOptions& http_options, const std::shared_ptr<RavloHTTPServer>& self) {
    // The server owns http_ and http_ owns the handler, so a shared pointer captured there would
    // form a cycle and the server would never be destroyed.
    std::weak_ptr<RavloHTTPServer> weak = self;
    http_ = std::make_unique<HttpServer>(http_options, [weak](const HttpServerRequest& request, HttpBodyReader& body) {
        // Marks the thread for as long as it holds the server (its reference goes first).
        struct RequestMark {
            RequestMark() { in_request = true; }
            ~RequestMark() { in_request = false; }
        } mark;
        const auto server = weak.lock();
        if (!server) {
            HttpServerResponse dropped;
            dropped.drop_connection = true;
            return dropped;
        }
        return server->handle(request, body);
    });
    http_->start();
}

HttpServerResponse RavloHTTPServer::handle(const HttpServerRequest& request, HttpBodyReader& body) {
    RavloRequestHandler handler(*this, request, body);
    return routes_.dispatch(handler);
}

std::string RavloHTTPServer::peer_address(const HttpServerRequest& request) const {
    return options_.peer_address ? options_.peer_address(request.peer_address) : request.peer_address;
}

void RavloHTTPServer::serve_forever() {
    std::unique_lock lock(serve_mutex_);
    // The predicate also covers a shutdown that came before this call, and spurious wake-ups.
    serve_stopped_.wait(lock, [&] { return shut_down_; });
}

void RavloHTTPServer::shutdown() {
    // Stopping comes before the flag is set, so serve_forever returns only after the HTTP layer's
    // stop has returned.
    if (http_) http_->stop();
    std::lock_guard lock(serve_mutex_);
    shut_down_ = true;
    serve_stopped_.notify_all();
}

void RavloHTTPServer::server_close() { shutdown(); }

std::uint16_t RavloHTTPServer::port() const { return http_ ? http_->port() : 0; }

std::string RavloHTTPServer::base_url() const { return http_ ? http_->base_url() : std::string(); }

std::shared_ptr<RavloHTTPServer> create_server(const LocalConfig& config, ServerOptions options) {
    Database database(options.database_path.empty() ? config.database_path() : options.database_path);
    database.migrate();
    if (auto missing = missing_archive_paths(get_settings(database)); !missing.empty()) {
        set_settings(database, missing);
    }

    // Checked before the cast to 16 bits, which would wrap silently: 70000 would become 4464.
    if (config.host_port < 0 || config.host_port > 65535) {
        throw RuntimeFailure("Invalid listening port: " + std::to_string(config.host_port));
    }
    HttpServerOptions http_options;
    http_options.bind_address = config.host_bind;
    http_options.port = static_cast<std::uint16_t>(config.host_port);
    http_options.stop_timeout = options.stop_timeout;
    http_options.max_connections = options.max_connections;
    http_options.request_timeout = options.request_timeout;

    RouteTable routes = options.routes ? std::move(*options.routes) : default_routes();
    // A moved-from optional still holds a value; clearing it keeps an emptied route table out of
    // the server's options.
    options.routes.reset();
    auto server = std::make_shared<RavloHTTPServer>(std::move(database), std::move(routes), std::move(options));
    // Separate from the constructor because the handler needs a weak reference, which exists only
    // once a shared_ptr owns the server.
    server->listen(http_options, server);
    return server;
}

}  // namespace ravlo
