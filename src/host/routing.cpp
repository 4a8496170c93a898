/*
 * Keeps the routes in one ordered list and answers a request with the first entry that fits. The
 * add functions turn an exact path, a path test or a prefix into the same Route record, and
 * default_routes fills the table group by group. Dispatch finds the route, checks session and then
 * origin, and runs the handler, whose InputError becomes a 400 reply. Since the first match wins,
 * the order of registration is part of the behaviour.
 */
#include "host/routing.h"

#include "host/handler_rules.h"
#include "support/errors.h"

namespace ravlo {

bool Route::fits(std::string_view request_method, std::string_view request_path) const {
    if (request_method != method) return false;
    if (!path.empty()) return request_path == path;
    // A route with neither a path nor a test fits nothing. Calling an empty std::function would
    // throw, so it is tested first.
    return matches && matches(request_path);
}

void RouteTable::add(std::string method, std::string path, RouteHandler handler, RouteFlags flags) {
    routes_.push_back(Route{std::move(method), std::move(path), {}, flags.needs_session, std::move(flags.host_only),
                            std::move(handler)});
}

void RouteTable::add_matching(std::string method, PathTest matches, RouteHandler handler, RouteFlags flags) {
    routes_.push_back(Route{std::move(method), {}, std::move(matches), flags.needs_session,
                            std::move(flags.host_only), std::move(handler)});
}

void RouteTable::add_prefix(std::string method, std::string prefix, RouteHandler handler, RouteFlags flags) {
    // The lambda owns its copy of the prefix, because the table outlives the caller's argument.
    add_matching(
        std::move(method), [prefix = std::move(prefix)](std::string_view path) { return path.starts_with(prefix); },
        std::move(handler), std::move(flags));
}

// The pointer leads into the vector and is good only until another route is added.
const Route* RouteTable::find(std::string_view method, std::string_view path) const {
    for (const Route& route : routes_) {
        if (route.fits(method, path)) return &route;
    }
    return nullptr;
}

HttpServerResponse RouteTable::dispatch(RavloRequestHandler& handler) const {
    const HttpServerRequest& request = handler.request();
    const Route* route = find(request.method, request.path);
    if (route == nullptr) {
        // Only GET asks for a session here; an unknown POST path is 404 with or without one.
        if (request.method == "GET" && !handler.username()) return error_reply(401, AUTHENTICATION_REQUIRED);
        return error_reply(404, NOT_FOUND);
    }
    if (route->needs_session && !handler.username()) return error_reply(401, AUTHENTICATION_REQUIRED);
    if (route->host_only && !handler.is_local_request()) return error_reply(403, *route->host_only);
    try {
        return route->handler(handler);
    } catch (const InputError& error) {
        return error_reply(400, error.what());
    }
}

std::vector<std::string> path_segments(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::vector<std::string> segments;
    if (path.empty()) return segments;
    std::size_t start = 0;
    while (true) {
        const auto slash = path.find('/', start);
        // Inner double slashes are kept as empty segments: "/a//b/" gives "a", "", "b". Callers
        // that count segments must expect that.
        segments.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return segments;
}

// A new group with a broad prefix or path test belongs after the groups whose paths it would also
// accept, or it hides them.
RouteTable default_routes() {
    RouteTable table;
    register_session_routes(table);
    register_archive_read_routes(table);
    register_archive_file_routes(table);
    register_profile_routes(table);
    register_control_routes(table);
    return table;
}

}  // namespace ravlo
