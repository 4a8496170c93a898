#pragma once
// A small HTTP/1.x server: accept loop on a listening socket, each connection served on a
// thread of its own (threads are kept a few seconds for the next connection, and end at
// stop()), a bounded request head parsed with Boost.Beast, receive time-outs,
// HTTP/1.0 replies and close. The handler decides how much of the body to read; body bytes
// it leaves unread are drained (bounded) before the close, so the reply is not lost to a reset.
// An exception escaping the handler closes the connection without a reply. Nothing is logged.
//
// Answered by the server itself, before any handler runs: a head that cannot be parsed
// (including an invalid or repeated Content-Length) 400, a head over max_head_bytes 431, a
// method outside allowed_methods 501; a head not complete within request_timeout is closed.
// A request without Content-Length (a chunked one included) has no body for the handler.
//
// Limits, so that no caller holds threads, descriptors or memory for long:
// - The whole request (head and body) must arrive within request_timeout, plus for a body
//   the time it takes at min_body_rate; a body still arriving after that fails to read.
// - At most max_connections are served at once. When all are taken, the accept loop waits
//   up to connection_wait for one to end; if none does, the next caller is answered 503 at
//   once (without reading its request) and closed.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ravlo {

// Body limits of the API: JSON bodies and raw PDF uploads.
constexpr std::uint64_t MAX_JSON_BODY_BYTES = 1000000;
constexpr std::uint64_t MAX_UPLOAD_BODY_BYTES = 104857600;

struct HttpServerRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::string path;    // target without the query
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string peer_address;
    std::optional<std::uint64_t> content_length;  // absent without the header (or when chunked)
    std::string header(std::string_view name) const;  // "" when absent
};

struct HttpServerResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // Content-Length is always set by the server (a given one is ignored)
    bool drop_connection = false;  // close without any reply
    // A body too large for memory: when set, the reply declares Content-Length `stream_length`
    // and the body comes from `body_stream`, which fills up to `capacity` bytes (1 MiB) and
    // returns the count; 0, or an exception, ends the connection without sending more.
    std::function<std::size_t(char* buffer, std::size_t capacity)> body_stream;
    std::uint64_t stream_length = 0;
};

// The body reader handed to a handler: reads at most `limit` bytes of the declared body.
class HttpBodyReader {
public:
    virtual ~HttpBodyReader() = default;
    // Reads the rest of the body into memory; throws InputError (reading nothing) when the
    // declared length exceeds limit, RuntimeFailure when the peer stops sending or goes away.
    virtual std::string read_all(std::uint64_t limit) = 0;
    // Streams the rest of the body to sink in chunks of at most 1 MiB; same errors.
    virtual void read_to(std::uint64_t limit, const std::function<void(std::string_view)>& sink) = 0;
};

using HttpHandler = std::function<HttpServerResponse(const HttpServerRequest&, HttpBodyReader&)>;

struct HttpServerOptions {
    std::string bind_address = "127.0.0.1";
    std::uint16_t port = 0;  // 0 picks a free port
    std::size_t max_head_bytes = 64 * 1024;
    std::chrono::milliseconds receive_timeout{30000};  // each wait for bytes
    std::chrono::milliseconds request_timeout{30000};  // the whole head, and a body beyond its rate
    std::uint64_t min_body_rate = 64 * 1024;            // bytes per second a body is given time for
    std::size_t max_connections = 256;
    std::chrono::milliseconds connection_wait{1000};
    std::vector<std::string> allowed_methods{"GET", "POST"};  // empty: every method
    std::size_t drain_limit_bytes = 1024 * 1024;  // unread bytes read and dropped before closing
    std::chrono::milliseconds drain_timeout{2000};  // and the time a peer past that bound gets to read the reply
    std::chrono::milliseconds stop_timeout{30000};  // longest wait of stop() for connections
};

class HttpServer {
public:
    HttpServer(HttpServerOptions options, HttpHandler handler);
    ~HttpServer();  // stop()
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    void start();              // binds and serves on a background thread; throws RuntimeFailure
    void stop();               // stops accepting, waits (stop_timeout) for running connections
    std::uint16_t port() const;
    std::string base_url() const;  // "http://127.0.0.1:PORT" (the bind address when specific)

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Serves one request on a connected socket by the rules above (the head, the handler, the
// reply, the bounded drain) and closes the socket. The accept loop runs it on a thread per
// connection; `accepted` starts the request's deadline.
void serve_http_connection(int fd, const HttpServerOptions& options, const HttpHandler& handler, std::string peer,
                           std::chrono::steady_clock::time_point accepted);

const char* http_reason_phrase(int status);

// Decodes %XX escapes (a malformed escape stays as it is); with plus_as_space, "+" is a blank
// (the form encoding of query values). The result is the decoded bytes, not checked as UTF-8.
std::string percent_decode(std::string_view text, bool plus_as_space = false);

// The first non-empty value of the named parameter of a query string ("a=1&b=x+y"), split at
// "&" and form-decoded; "" when absent or empty. Names are compared after decoding, exactly.
std::string query_value(std::string_view query, std::string_view name);

}  // namespace ravlo
