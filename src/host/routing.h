#pragma once
// The route table of the API: each route group registers its routes (method, path or path
// test, whether a session is needed, the refusal text for callers on another computer)
// and the table matches a request to the first route that fits, in registration order.
//
// Dispatch rules:
// - A route that needs a session answers 401 "Authentication required" without one.
// - A GET path that no route knows needs a session too (401 without one, else 404
//   "Not found"); another method's unknown path is 404 "Not found" at once.
// - A host-only route answers a caller on another computer 403 with its own text, after
//   the session check.
// - An InputError escaping a route is answered 400 with its text; any other exception
//   closes the connection without a reply (the HTTP layer), and nothing is logged.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_server.h"

namespace ravlo {

class RavloRequestHandler;

using RouteHandler = std::function<HttpServerResponse(RavloRequestHandler&)>;
using PathTest = std::function<bool(std::string_view path)>;

struct Route {
    std::string method;
    std::string path;        // exact path; empty when `matches` decides
    PathTest matches;        // used when path is empty
    bool needs_session = true;
    std::optional<std::string> host_only;  // set: the 403 text for a caller on another computer
    RouteHandler handler;
    bool fits(std::string_view method, std::string_view path) const;
};

struct RouteFlags {
    bool needs_session = true;
    std::optional<std::string> host_only;
};
// A route that any caller may use without a session.
inline RouteFlags no_session() { return RouteFlags{false, std::nullopt}; }
// A route for the host computer only: other callers get 403 with the text.
inline RouteFlags host_only(std::string refusal) { return RouteFlags{true, std::move(refusal)}; }

class RouteTable {
public:
    // An exact path (the query string plays no part).
    void add(std::string method, std::string path, RouteHandler handler, RouteFlags flags = {});
    // Every path the test accepts (numbered paths, a route group's prefix).
    void add_matching(std::string method, PathTest matches, RouteHandler handler, RouteFlags flags = {});
    // Every path that begins with the prefix.
    void add_prefix(std::string method, std::string prefix, RouteHandler handler, RouteFlags flags = {});

    const Route* find(std::string_view method, std::string_view path) const;
    const std::vector<Route>& routes() const { return routes_; }

    // Answers one request by the dispatch rules above.
    HttpServerResponse dispatch(RavloRequestHandler& handler) const;

private:
    std::vector<Route> routes_;
};

// The path without its outer slashes, split at each slash ("/api/v1/x/7" -> api, v1, x, 7).
std::vector<std::string> path_segments(std::string_view path);

// Route groups. Each registers its routes into the table; default_routes() calls them in
// the documented matching order.
void register_session_routes(RouteTable& table);
void register_archive_read_routes(RouteTable& table);
void register_archive_file_routes(RouteTable& table);
void register_profile_routes(RouteTable& table);
void register_control_routes(RouteTable& table);
RouteTable default_routes();

}  // namespace ravlo
