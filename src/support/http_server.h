#pragma once
// A small HTTP/1.x server: accept loop on a listening socket, one detached thread per
// connection, a bounded request head parsed with Boost.Beast, receive time-outs,
// HTTP/1.0 replies and close. The handler decides how much of the body to read.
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

struct HttpServerRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::string path;    // target without the query
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string peer_address;
    std::optional<std::uint64_t> content_length;
    std::string header(std::string_view name) const;  // "" when absent
};

struct HttpServerResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool drop_connection = false;  // close without any reply
};

// The body reader handed to a handler: reads at most `limit` bytes of the declared body.
class HttpBodyReader {
public:
    virtual ~HttpBodyReader() = default;
    // Reads the whole body into memory; throws InputError when it exceeds limit.
    virtual std::string read_all(std::uint64_t limit) = 0;
    // Streams the body in chunks to sink; throws InputError when it exceeds limit.
    virtual void read_to(std::uint64_t limit, const std::function<void(std::string_view)>& sink) = 0;
};

using HttpHandler = std::function<HttpServerResponse(const HttpServerRequest&, HttpBodyReader&)>;

struct HttpServerOptions {
    std::string bind_address = "127.0.0.1";
    std::uint16_t port = 0;  // 0 picks a free port
    std::size_t max_head_bytes = 64 * 1024;
    std::chrono::milliseconds receive_timeout{30000};
};

class HttpServer {
public:
    HttpServer(HttpServerOptions options, HttpHandler handler);
    ~HttpServer();  // stop()
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    void start();              // binds and serves on a background thread; throws RuntimeFailure
    void stop();               // stops accepting, waits for running connections to end
    std::uint16_t port() const;
    std::string base_url() const;  // "http://127.0.0.1:PORT"

private:
    struct State;
    std::shared_ptr<State> state_;
};

const char* http_reason_phrase(int status);

}  // namespace ravlo
