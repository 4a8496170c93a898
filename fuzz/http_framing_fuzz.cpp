// The request head and body framing of the HTTP layer, end to end on a socket pair: the
// input is everything a client sends; the server parses the head, hands the body to a
// handler that reads it as the API's JSON routes do, answers and drains. Any bytes give a
// reply or a closed connection, never a crash or a hang.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "host/handler_rules.h"
#include "support/errors.h"
#include "support/http_server.h"

namespace {

ravlo::HttpServerResponse read_body(const ravlo::HttpServerRequest& request, ravlo::HttpBodyReader& body) {
    ravlo::HttpServerResponse response;
    try {
        const std::uint64_t length = request.content_length.value_or(0);
        if (length > 0 && length <= ravlo::MAX_JSON_BODY_BYTES) {
            const ravlo::Json value = ravlo::parse_json_body(body.read_all(ravlo::MAX_JSON_BODY_BYTES));
            response.body = value.dump(-1, ' ', false, ravlo::Json::error_handler_t::replace);
        }
        response.body += request.method + " " + request.path + " " + request.header("content-type");
    } catch (const ravlo::InputError& error) {
        response.status = 400;
        response.body = error.what();
    }
    return response;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The whole input must fit the socket buffer, since it is written before serving starts.
    if (size > 100000) return 0;
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return 0;
    const int buffer = 1 << 20;
    ::setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
    ::setsockopt(ends[1], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = ::send(ends[0], data + written, size - written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    ::shutdown(ends[0], SHUT_WR);

    ravlo::HttpServerOptions options;
    options.max_head_bytes = 8192;
    options.receive_timeout = std::chrono::milliseconds(50);
    options.request_timeout = std::chrono::milliseconds(200);
    options.drain_timeout = std::chrono::milliseconds(50);
    ravlo::serve_http_connection(ends[1], options, read_body, "127.0.0.1", std::chrono::steady_clock::now());

    char reply[65536];
    while (::recv(ends[0], reply, sizeof(reply), MSG_DONTWAIT) > 0) {
    }
    ::close(ends[0]);
    return 0;
}
