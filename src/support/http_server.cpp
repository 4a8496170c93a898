#include "support/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "support/errors.h"
#include "support/http_client.h"
#include "support/text.h"

namespace ravlo {

namespace {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

constexpr std::size_t CHUNK_BYTES = 1024 * 1024;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

void set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
    const auto ms = std::max<std::int64_t>(timeout.count(), 1);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof(tv));
}

// One recv, retried on EINTR. Returns the count, 0 at end of stream, -1 on error or time-out.
ssize_t receive(int fd, char* buffer, std::size_t size) {
    while (true) {
        const ssize_t n = ::recv(fd, buffer, size, 0);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;  // the peer went away or stopped reading: the reply is dropped
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string peer_text(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        if (inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text)) != nullptr) return text;
    } else if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
            // An IPv4 caller on a dual-stack socket is reported by its IPv4 address.
            if (inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, sizeof(text)) != nullptr) return text;
        } else if (inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text)) != nullptr) {
            return text;
        }
    }
    return {};
}

class SocketBodyReader final : public HttpBodyReader {
public:
    SocketBodyReader(int fd, std::string pending, std::optional<std::uint64_t> length, Clock::time_point deadline,
                     std::chrono::milliseconds receive_timeout)
        : fd_(fd),
          pending_(std::move(pending)),
          length_(length),
          remaining_(length.value_or(0)),
          deadline_(deadline),
          receive_timeout_(receive_timeout) {
        if (pending_.size() > remaining_) pending_.resize(static_cast<std::size_t>(remaining_));
    }

    std::string read_all(std::uint64_t limit) override {
        check_limit(limit);
        std::string body;
        body.reserve(static_cast<std::size_t>(remaining_));
        read_chunks([&](std::string_view chunk) { body.append(chunk); });
        return body;
    }

    void read_to(std::uint64_t limit, const std::function<void(std::string_view)>& sink) override {
        check_limit(limit);
        read_chunks(sink);
    }

private:
    void check_limit(std::uint64_t limit) const {
        if (length_ && *length_ > limit) throw InputError("The request body is too large");
    }

    template <typename Sink>
    void read_chunks(Sink&& sink) {
        if (!pending_.empty()) {
            std::string chunk = std::move(pending_);
            pending_.clear();
            remaining_ -= chunk.size();
            sink(std::string_view(chunk));
        }
        if (remaining_ == 0) return;
        std::string buffer(static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, CHUNK_BYTES)), '\0');
        while (remaining_ > 0) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, buffer.size()));
            std::size_t filled = 0;
            // Gather up to one chunk before handing it on, so sinks see few large pieces.
            while (filled < want) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
                if (left.count() <= 0) throw RuntimeFailure("The request body did not arrive in time");
                set_timeout(fd_, SO_RCVTIMEO, std::min(left, receive_timeout_));
                const ssize_t n = receive(fd_, buffer.data() + filled, want - filled);
                if (n == 0) throw RuntimeFailure("The connection closed before the request body was complete");
                if (n < 0) {
                    if (errno == EAGAIN || errno == EWOULDBLOCK) {
                        throw RuntimeFailure("The request body did not arrive in time");
                    }
                    throw RuntimeFailure("The request body could not be read");
                }
                filled += static_cast<std::size_t>(n);
            }
            remaining_ -= filled;
            sink(std::string_view(buffer.data(), filled));
        }
    }

    int fd_;
    std::string pending_;
    std::optional<std::uint64_t> length_;
    std::uint64_t remaining_;
    Clock::time_point deadline_;
    std::chrono::milliseconds receive_timeout_;
};

std::string simple_reply(int status, std::string_view text) {
    std::string body(text);
    body += '\n';
    std::string out = "HTTP/1.0 " + std::to_string(status) + " " + http_reason_phrase(status) + "\r\n";
    out += "Content-Type: text/plain; charset=utf-8\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    out += body;
    return out;
}

bool is_header_text_safe(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The status line and headers of a handler's reply; nullopt when a header would break the framing.
std::optional<std::string> reply_head(const HttpServerResponse& response, std::uint64_t length) {
    std::string out =
        "HTTP/1.0 " + std::to_string(response.status) + " " + http_reason_phrase(response.status) + "\r\n";
    for (const auto& [name, value] : response.headers) {
        if (name.empty() || !is_header_text_safe(name) || name.find(':') != std::string::npos ||
            !is_header_text_safe(value)) {
            return std::nullopt;
        }
        if (equals_ignoring_ascii_case(name, "Content-Length") || equals_ignoring_ascii_case(name, "Connection") ||
            equals_ignoring_ascii_case(name, "Transfer-Encoding")) {
            continue;
        }
        out += name + ": " + value + "\r\n";
    }
    out += "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
    return out;
}

// Shared by the server object, its accept thread and every connection thread, so that a
// connection that outlives stop() (past its time limit) still finds valid state.
struct ServerState {
    HttpServerOptions options;
    HttpHandler handler;

    std::mutex mutex;  // guards the fields below
    std::condition_variable idle;
    int connections = 0;  // accepted and not yet ended (queued ones included)
    // Connection threads are kept for the next connection a while after theirs ended, so a
    // busy server does not start a thread for every request. `waiting` lists the accepted
    // connections handed to an idle thread and not yet taken.
    struct Accepted {
        int fd = -1;
        std::string peer;
        Clock::time_point accepted;
    };
    std::deque<Accepted> waiting;
    std::condition_variable work;  // a connection was queued, or stop()
    int threads = 0;               // connection threads alive
    int idle_threads = 0;          // of those, waiting for work
    bool started = false;
    bool stopped = false;
    int listen_fd = -1;
    int wake_read = -1;
    int wake_write = -1;
    std::uint16_t port = 0;
    std::thread accept_thread;

    ~ServerState() {
        if (listen_fd >= 0) ::close(listen_fd);
        if (wake_read >= 0) ::close(wake_read);
        if (wake_write >= 0) ::close(wake_write);
    }
};

void finish_connection(const HttpServerOptions& options, int fd) {
    // Our side is done: say so, then read and drop what the peer still sends (bounded), so that
    // closing with unread bytes does not reset the connection before the reply is read.
    ::shutdown(fd, SHUT_WR);
    const auto deadline = Clock::now() + options.drain_timeout;
    const auto left = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()); };
    std::size_t drained = 0;
    char buffer[16384];
    bool peer_done = false;
    while (drained < options.drain_limit_bytes) {
        if (left().count() <= 0) break;
        set_timeout(fd, SO_RCVTIMEO, left());
        const ssize_t n = receive(fd, buffer, std::min(sizeof(buffer), options.drain_limit_bytes - drained));
        if (n <= 0) {
            peer_done = true;  // its end, an error, or the deadline
            break;
        }
        drained += static_cast<std::size_t>(n);
    }
    // A peer past the bound is still sending a body the reply refused. A reset now would reach
    // it before it reads the reply whenever it is slow to run (a loaded machine): its next send
    // fails and the reply is lost. So read no more, which soon stops its sending, and give it
    // the rest of the time to read the reply and hang up.
    while (!peer_done && left().count() > 0) {
        pollfd waiting{fd, POLLRDHUP, 0};
        const int ready = ::poll(&waiting, 1, static_cast<int>(left().count()));
        if (ready < 0 && errno == EINTR) continue;
        peer_done = true;  // hung up, failed, or the time is over
    }
    ::close(fd);
}

}  // namespace

void serve_http_connection(int fd, const HttpServerOptions& options, const HttpHandler& handler, std::string peer,
                           std::chrono::steady_clock::time_point accepted) {
    set_timeout(fd, SO_SNDTIMEO, options.receive_timeout);

    // The request head, with an overall deadline so a trickling client cannot hold the thread.
    http::request_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options.max_head_bytes, UINT32_MAX)));
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // the handler sets the limit
    parser.eager(false);
    std::string buffer;
    const auto head_deadline = accepted + options.request_timeout;
    std::optional<int> refusal;
    bool complete = false;
    while (!complete) {
        boost::system::error_code ec;
        if (!buffer.empty()) {
            const std::size_t used = parser.put(boost::asio::const_buffer(buffer.data(), buffer.size()), ec);
            buffer.erase(0, used);
            if (!ec && parser.is_header_done()) {
                complete = true;
                break;
            }
            if (ec && ec != http::error::need_more) {
                refusal = ec == http::error::header_limit ? 431 : 400;
                break;
            }
        }
        if (buffer.size() >= options.max_head_bytes) {
            refusal = 431;
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(head_deadline - Clock::now());
        if (left.count() <= 0) break;
        set_timeout(fd, SO_RCVTIMEO, std::min(left, options.receive_timeout));
        char chunk[8192];
        const ssize_t n = receive(fd, chunk, std::min(sizeof(chunk), options.max_head_bytes + 1 - buffer.size()));
        if (n <= 0) break;  // closed, reset or timed out before a whole head
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    if (!complete) {
        if (refusal) {
            send_all(fd, simple_reply(*refusal, *refusal == 431 ? "Request header too large" : "Bad request"));
            finish_connection(options, fd);
        } else {
            ::close(fd);
        }
        return;
    }
    set_timeout(fd, SO_RCVTIMEO, options.receive_timeout);

    const auto& message = parser.get();
    HttpServerRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    const auto question = request.target.find('?');
    request.path = request.target.substr(0, question);
    if (question != std::string::npos) request.query = request.target.substr(question + 1);
    for (const auto& field : message) {
        std::string name(field.name_string());
        for (char& c : name) c = ascii_lower(c);
        request.headers.emplace_back(std::move(name), std::string(field.value()));
    }
    request.peer_address = std::move(peer);
    if (!parser.chunked()) {
        if (auto length = parser.content_length()) request.content_length = *length;
    }

    if (!options.allowed_methods.empty() &&
        std::find(options.allowed_methods.begin(), options.allowed_methods.end(), request.method) ==
            options.allowed_methods.end()) {
        send_all(fd, simple_reply(501, "Unsupported method"));
        finish_connection(options, fd);
        return;
    }

    // The body is given the request's time, and beyond it the time it takes at the minimum rate.
    const std::uint64_t body_bytes = request.content_length.value_or(0);
    const std::uint64_t rate = std::max<std::uint64_t>(options.min_body_rate, 1);
    const auto body_time = std::chrono::milliseconds(std::min<std::uint64_t>(body_bytes, std::uint64_t{1} << 40) * 1000 / rate);
    SocketBodyReader reader(fd, std::move(buffer), request.content_length, accepted + options.request_timeout + body_time,
                            options.receive_timeout);
    std::optional<HttpServerResponse> response;
    try {
        response = handler(request, reader);
    } catch (...) {
        // Not answered and not logged: the request may carry passwords or keys.
        response.reset();
    }
    if (response && !response->drop_connection) {
        const bool streamed = static_cast<bool>(response->body_stream);
        const std::uint64_t length = streamed ? response->stream_length : response->body.size();
        if (auto head = reply_head(*response, length)) {
            if (!streamed) {
                send_all(fd, *head + response->body);
            } else if (send_all(fd, *head)) {
                try {
                    std::string chunk(CHUNK_BYTES, '\0');
                    std::uint64_t left = length;
                    while (left > 0) {
                        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, CHUNK_BYTES));
                        const std::size_t n = std::min(response->body_stream(chunk.data(), want), want);
                        if (n == 0) break;
                        if (!send_all(fd, std::string_view(chunk.data(), n))) break;
                        left -= n;
                    }
                } catch (...) {
                    // A read failure after the status line: nothing more is sent.
                }
            }
        }
    }
    finish_connection(options, fd);
}

namespace {

// How long a connection thread waits for another connection before it ends.
constexpr auto KEEP_IDLE_THREAD = std::chrono::seconds(10);

// A connection thread: serves `first`, then the connections the accept loop hands it,
// until none comes for a while or the server stops.
void serve_connections(const std::shared_ptr<ServerState>& state, ServerState::Accepted first) {
    std::optional<ServerState::Accepted> next(std::move(first));
    while (next) {
        try {
            serve_http_connection(next->fd, state->options, state->handler, std::move(next->peer), next->accepted);
        } catch (...) {
            // Only resource exhaustion gets here, always before the socket is closed.
            ::close(next->fd);
        }
        next.reset();
        std::unique_lock lock(state->mutex);
        --state->connections;
        state->idle.notify_all();
        ++state->idle_threads;
        state->work.wait_for(lock, KEEP_IDLE_THREAD, [&] { return !state->waiting.empty() || state->stopped; });
        --state->idle_threads;
        if (!state->waiting.empty()) {
            next = std::move(state->waiting.front());
            state->waiting.pop_front();
        }
    }
    // The thread's OpenSSL state (hashing, key derivation) is freed now, before stop() can
    // see the thread end and the process exit under it.
    OPENSSL_thread_stop();
    std::lock_guard lock(state->mutex);
    --state->threads;
    state->idle.notify_all();
}

void accept_loop(const std::shared_ptr<ServerState>& state) {
    while (true) {
        pollfd fds[2] = {{state->listen_fd, POLLIN, 0}, {state->wake_read, POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        if (fds[1].revents != 0) return;  // stop()
        if ((fds[0].revents & POLLIN) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));  // an error state: no busy loop
            continue;
        }

        // All places taken: wait briefly for one to free (callers queue in the backlog).
        bool full = false;
        {
            std::unique_lock lock(state->mutex);
            full = !state->idle.wait_for(lock, state->options.connection_wait, [&] {
                return state->connections < static_cast<int>(state->options.max_connections) || state->stopped;
            });
            if (state->stopped) return;
        }

        sockaddr_storage address{};
        socklen_t length = sizeof(address);
        const int fd = ::accept4(state->listen_fd, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));  // out of resources: back off
            }
            continue;  // EAGAIN, ECONNABORTED, EINTR, ...: try the next one
        }
        if (full) {
            // Still full: answer at once without waiting for the request, and close.
            const std::string reply = simple_reply(503, "The server is busy");
            [[maybe_unused]] const ssize_t sent = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::shutdown(fd, SHUT_WR);
            ::close(fd);
            continue;
        }
        ServerState::Accepted connection{fd, peer_text(address), Clock::now()};
        {
            std::lock_guard lock(state->mutex);
            ++state->connections;
            if (state->idle_threads > static_cast<int>(state->waiting.size())) {
                state->waiting.push_back(std::move(connection));
                state->work.notify_one();
                continue;
            }
            ++state->threads;
        }
        try {
            std::thread(serve_connections, state, std::move(connection)).detach();
        } catch (const std::system_error&) {
            ::close(fd);
            std::lock_guard lock(state->mutex);
            --state->threads;
            --state->connections;
            state->idle.notify_all();
        }
    }
}

}  // namespace

struct HttpServer::State : ServerState {};

std::string HttpServerRequest::header(std::string_view name) const { return header_value(headers, name); }

HttpServer::HttpServer(HttpServerOptions options, HttpHandler handler) : state_(std::make_shared<State>()) {
    state_->options = std::move(options);
    state_->handler = std::move(handler);
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::start() {
    std::lock_guard lock(state_->mutex);
    if (state_->started) throw RuntimeFailure("The HTTP server is already started");
    const std::string& bind_address = state_->options.bind_address;

    sockaddr_storage address{};
    socklen_t address_length = 0;
    int family = AF_INET;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (inet_pton(AF_INET, bind_address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(state_->options.port);
        address_length = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, bind_address.c_str(), &v6->sin6_addr) == 1) {
        family = AF_INET6;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(state_->options.port);
        address_length = sizeof(sockaddr_in6);
    } else {
        throw RuntimeFailure("Invalid listening address: " + bind_address);
    }

    const std::string where = bind_address + ":" + std::to_string(state_->options.port);
    auto fail = [&](const std::string& what) {
        const int error = errno;
        throw RuntimeFailure("Could not " + what + " " + where + ": " + std::strerror(error));
    };
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) fail("listen on");
    struct Closer {
        int fd;
        bool keep = false;
        ~Closer() {
            if (!keep) ::close(fd);
        }
    } closer{fd};
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), address_length) != 0) fail("bind");
    if (::listen(fd, SOMAXCONN) != 0) fail("listen on");
    sockaddr_storage bound{};
    socklen_t bound_length = sizeof(bound);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0) fail("listen on");
    const std::uint16_t port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                                       : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) fail("listen on");

    state_->listen_fd = fd;
    closer.keep = true;
    state_->wake_read = wake[0];
    state_->wake_write = wake[1];
    state_->port = port;
    state_->started = true;
    state_->accept_thread = std::thread(accept_loop, std::shared_ptr<ServerState>(state_));
}

void HttpServer::stop() {
    std::thread accept_thread;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->started || state_->stopped) return;
        state_->stopped = true;
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(state_->wake_write, &byte, 1);
        accept_thread = std::move(state_->accept_thread);
    }
    state_->idle.notify_all();  // an accept loop waiting for a free place sees the stop
    state_->work.notify_all();  // idle connection threads end
    if (accept_thread.joinable()) accept_thread.join();
    std::unique_lock lock(state_->mutex);
    ::close(state_->listen_fd);  // the port is free once stop() returns
    state_->listen_fd = -1;
    state_->idle.wait_for(lock, state_->options.stop_timeout,
                          [&] { return state_->connections == 0 && state_->threads == 0; });
}

std::uint16_t HttpServer::port() const {
    std::lock_guard lock(state_->mutex);
    return state_->port;
}

std::string HttpServer::base_url() const {
    const std::string& bind = state_->options.bind_address;
    std::string host = bind;
    if (bind == "0.0.0.0" || bind.empty()) {
        host = "127.0.0.1";
    } else if (bind.find(':') != std::string::npos) {
        host = (bind == "::") ? "[::1]" : "[" + bind + "]";
    }
    return "http://" + host + ":" + std::to_string(port());
}

std::string percent_decode(std::string_view text, bool plus_as_space) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else if (c == '+' && plus_as_space) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

std::string query_value(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        const auto end = std::min(query.find('&'), query.size());
        const std::string_view pair = query.substr(0, end);
        query.remove_prefix(std::min(end + 1, query.size()));
        const auto equals = pair.find('=');
        if (equals == std::string_view::npos) continue;  // a name without a value counts as absent
        if (equals + 1 == pair.size() || percent_decode(pair.substr(0, equals), true) != name) continue;
        return percent_decode(pair.substr(equals + 1), true);  // the first value that is not empty
    }
    return {};
}

const char* http_reason_phrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 411: return "Length Required";
        case 413: return "Payload Too Large";
        case 415: return "Unsupported Media Type";
        case 422: return "Unprocessable Entity";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "Unknown";
    }
}

}  // namespace ravlo
