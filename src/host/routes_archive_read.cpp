// The GET routes that read the archive and its records: dashboard counts, the Waiting,
// Attention, follow-up, quarantine and merge-recovery lists, the audit trail, the archive
// lock, the customer folders, the indexed and live archive searches, the archive browser
// and the PDF preview stream. Each route reads the settings afresh, calls one read
// function and sends its result; none of them audits anything or takes a lock.
#include <filesystem>
#include <string>
#include <system_error>

#include "engine/store/database_accounts.h"
#include "engine/archive/database_index.h"
#include "engine/archive/operation_lock.h"
#include "engine/archive/visibility.h"
#include "host/archive_status.h"
#include "host/attention.h"
#include "host/folder_merge.h"
#include "host/handler_rules.h"
#include "host/host.h"
#include "host/quarantine.h"
#include "host/routing.h"
#include "support/errors.h"
#include "support/sqlite.h"

namespace ravlo {

namespace {

// These four limits go to handler.query as its second argument, one for each kind of text a client
// may send: search words, audit category, audit result and directory path.
constexpr std::size_t SEARCH_TEXT_CHARACTERS = 200;
constexpr std::size_t AUDIT_CATEGORY_CHARACTERS = 100;
constexpr std::size_t AUDIT_RESULT_CHARACTERS = 50;
constexpr std::size_t DIRECTORY_CHARACTERS = 2000;
// Shared by the indexed and the live search, so both ask for the same maximum number of rows.
constexpr std::size_t SEARCH_RESULT_LIMIT = 500;

// One text answers an empty path, a path that cannot be resolved and a path that is not allowed,
// so the reply does not tell a missing file from a forbidden one. PDF_UNAVAILABLE is used only
// after the path has passed the test.
constexpr const char* PDF_OUTSIDE_ARCHIVE = "PDF is outside the configured archive";
constexpr const char* PDF_UNAVAILABLE = "PDF is unavailable";

SettingsMap settings_of(const RavloRequestHandler& handler) { return get_settings(handler.server().database); }

// A missing key gives an empty string, the same as a setting stored empty, so callers cannot tell
// the two apart.
std::string setting_or_empty(const SettingsMap& settings, const char* key) {
    const auto found = settings.find(key);
    return found == settings.end() ? std::string() : found->second;
}

// {items, count} of a list.
template <class Items>
Json counted_list(const Items& items) {
    // The array is created before the loop, so an empty list is sent as items [] and count 0, not
    // as null.
    Json reply = Json::object();
    reply["items"] = Json::array();
    for (const auto& item : items) reply["items"].push_back(Json(item));
    reply["count"] = items.size();
    return reply;
}

HttpServerResponse dashboard(RavloRequestHandler& handler) {
    const SettingsMap settings = settings_of(handler);
    RavloHTTPServer& server = handler.server();
    // The customer count reads the trimmed setting, the inventory the setting as it stands:
    // one listing serves both when they name the same folder.
    const std::string sorted = setting_value(settings, "sorted_path");
    const std::string sorted_trimmed = trimmed_setting(settings, "sorted_path");
    // Must stay in scope to the end of the route: read_dashboard gets a raw pointer into it, and
    // names may refer to its plain_names. It can be null, which is why it is tested again before
    // plain_names is used.
    const auto customer_folders = server.customer_folders.read(sorted_trimmed);
    Json reply = read_dashboard(settings, customer_folders.get());
    // Empty unless the untrimmed setting names another folder, or the archive is unlistable.
    std::vector<std::string> other_names;
    // With a setting of "/srv/sorted " (trailing space) the two texts differ, so the folder is
    // listed a second time under the untrimmed name and listed_names is false. With "/srv/sorted"
    // they match and no second listing is made. If they match but the listing is null, the count
    // below runs over an empty list.
    if (sorted != sorted_trimmed) other_names = plain_customer_folders(sorted);
    const bool listed_names = sorted == sorted_trimmed && customer_folders;
    const std::vector<std::string>& names = listed_names ? customer_folders->plain_names : other_names;
    reply["folder_merge_attention_count"] =
        folder_similarity_count(names, folder_similarity_ignores(server.database), &server.folder_suggestions);
    return handler.send(200, reply);
}

HttpServerResponse waiting(RavloRequestHandler& handler) {
    return handler.send(200, counted_list(list_waiting(settings_of(handler))));
}

HttpServerResponse attention(RavloRequestHandler& handler) {
    return handler.send(200, counted_list(list_attention(settings_of(handler))));
}

HttpServerResponse audit_trail(RavloRequestHandler& handler) {
    // The three filters are read from the query string and handed on together; list_audit_events
    // does the filtering, so the count in the reply is that of the events it returned.
    const auto events = list_audit_events(handler.server().database, handler.query("q", SEARCH_TEXT_CHARACTERS),
                                          handler.query("category", AUDIT_CATEGORY_CHARACTERS),
                                          handler.query("result", AUDIT_RESULT_CHARACTERS));
    return handler.send(200, counted_list(events));
}

HttpServerResponse quarantine(RavloRequestHandler& handler) {
    return handler.send(200, Json(list_quarantine(settings_of(handler))));
}

HttpServerResponse operation_lock(RavloRequestHandler& handler) {
    Json status = archive_operation_lock(settings_of(handler)).status();
    // The lock's token is taken out before the status leaves the host. Erasing a key that is
    // absent does nothing, so this also holds when the status has no token.
    status.erase("token");
    return handler.send(200, status);
}

HttpServerResponse customer_folders(RavloRequestHandler& handler) {
    const SettingsMap settings = settings_of(handler);
    // Uses the same ignore list and the same folder_suggestions object as the dashboard's merge
    // count, so a change to either input has to be made in both routes.
    RavloHTTPServer& server = handler.server();
    return handler.send(200, list_customer_folders(settings, folder_similarity_ignores(server.database),
                                                   &server.folder_suggestions));
}

HttpServerResponse merge_recoveries(RavloRequestHandler& handler) {
    return handler.send(200, list_merge_recoveries(settings_of(handler)));
}

HttpServerResponse archive_search(RavloRequestHandler& handler) {
    RavloHTTPServer& server = handler.server();
    // The index has to be ready before the search runs. Only this step is turned into a 503 reply;
    // an exception from the search or from archive_index_status goes on to the caller.
    try {
        server.ensure_search_index();
    } catch (const RuntimeFailure& error) {
        return handler.send_error(503, error.what());
    } catch (const SqliteError& error) {
        return handler.send_error(503, error.what());
    }
    Json reply = Json::object();
    reply["items"] =
        Json(server.archive_search.search(handler.query("q", SEARCH_TEXT_CHARACTERS), SEARCH_RESULT_LIMIT).rows);
    reply["index"] = Json(archive_index_status(server.database));
    return handler.send(200, reply);
}

HttpServerResponse archive_paths_route(RavloRequestHandler& handler) {
    const SettingsMap settings = settings_of(handler);
    Json reply = Json::object();
    // A setting that is missing appears as "", so the reply has all three keys whatever is
    // configured.
    for (const char* key : {"archive_root", "sorted_path", "scanned_path"}) reply[key] = setting_or_empty(settings, key);
    return handler.send(200, reply);
}

HttpServerResponse follow_up_sources(RavloRequestHandler& handler) {
    const SettingsMap settings = settings_of(handler);
    const auto filed = completed_follow_up_checksums(handler.server().database);
    std::vector<FollowUpSource> items;
    for (FollowUpSource& item : list_follow_up_sources(settings, false)) {
        // A source without a checksum cannot be matched with filed work, so it stays in the list.
        // Given one source whose checksum is filed, one whose checksum is not and one with none,
        // the reply holds the last two and a count of 2.
        if (item.sha256 && filed.contains(*item.sha256)) continue;
        items.push_back(std::move(item));
    }
    return handler.send(200, counted_list(items));
}

HttpServerResponse archive_children(RavloRequestHandler& handler) {
    const ArchiveListing listing = list_archive_directory(settings_of(handler), handler.query("path", DIRECTORY_CHARACTERS));
    return handler.send(200, Json(listing));
}

HttpServerResponse archive_live_search(RavloRequestHandler& handler) {
    Json reply = Json::object();
    // Reads the archive itself and not the index, so it neither calls ensure_search_index nor
    // reports an index status as archive_search does.
    reply["items"] =
        Json(search_archive_live(settings_of(handler), handler.query("q", SEARCH_TEXT_CHARACTERS), SEARCH_RESULT_LIMIT));
    return handler.send(200, reply);
}

HttpServerResponse preview(RavloRequestHandler& handler) {
    const std::string requested = handler.query("path");
    // A NUL inside the text would end the path early when it reaches the operating system as a C
    // string, so the path opened could differ from the one requested.
    if (requested.empty() || requested.find('\0') != std::string::npos) return handler.send_error(403, PDF_OUTSIDE_ARCHIVE);
    // The test and the stream use the same resolved path, so a link changed after the test
    // cannot point the stream at another file through the path as given.
    std::error_code error;
    // canonical resolves links and ".." and needs the file to exist. This overload reports a
    // failure in error instead of throwing, and the next line then refuses before path_is_allowed
    // sees a path that was not resolved.
    const std::filesystem::path target = std::filesystem::canonical(std::filesystem::path(requested), error);
    if (error || !path_is_allowed(target, settings_of(handler))) return handler.send_error(403, PDF_OUTSIDE_ARCHIVE);
    auto reply = handler.send_pdf(target);
    if (!reply) return handler.send_error(404, PDF_UNAVAILABLE);
    return std::move(*reply);
}

}  // namespace

void register_archive_read_routes(RouteTable& table) {
    table.add("GET", "/api/v1/dashboard", dashboard);
    table.add("GET", "/api/v1/waiting", waiting);
    table.add("GET", "/api/v1/attention", attention);
    table.add("GET", "/api/v1/audit", audit_trail);
    table.add("GET", "/api/v1/quarantine", quarantine);
    table.add("GET", "/api/v1/operation-lock", operation_lock);
    table.add("GET", "/api/v1/customer-folders", customer_folders);
    table.add("GET", "/api/v1/merge-recoveries", merge_recoveries);
    table.add("GET", "/api/v1/archive/search", archive_search);
    table.add("GET", "/api/v1/archive/paths", archive_paths_route);
    table.add("GET", "/api/v1/follow-up/sources", follow_up_sources);
    table.add("GET", "/api/v1/archive/children", archive_children);
    table.add("GET", "/api/v1/archive/live-search", archive_live_search);
    table.add("GET", "/api/v1/preview", preview);
}

}  // namespace ravlo
