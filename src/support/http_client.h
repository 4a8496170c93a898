#pragma once
// Outgoing HTTP(S) on libcurl: one easy handle per call (safe from any thread),
// certificate checks on, no redirects, no verbose output. Plain http:// is allowed only
// to a loopback host. Headers and bodies are never logged.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/errors.h"

namespace ravlo {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HttpHeaders headers;
    std::string body;
    std::chrono::milliseconds connect_timeout{10000};  // connection and TLS handshake; 0: libcurl's
    std::chrono::milliseconds read_timeout{30000};  // longest wait for more bytes; 0: none
    std::chrono::milliseconds total_timeout{0};     // whole exchange; 0: none
    // When set, the body of a 2xx response is handed to this function chunk by chunk instead of
    // being collected in HttpResponse::body (bodies of other statuses are still collected).
    // An exception thrown by the sink ends the transfer and reaches the caller of http_send.
    std::function<void(std::string_view)> body_sink;
    // Plain http:// is refused to anything but loopback unless this is set. Only the desktop's
    // client of its own host API sets it: that API speaks plain HTTP on the local network.
    // Calls that carry secrets of outside services (AI keys) never set it.
    bool allow_plain_http_to_network = false;
    // The largest response body taken (0: no limit); a larger one ends the transfer with
    // HttpTransportError TooLarge before more of it is read into memory.
    std::size_t max_response_bytes = 0;
    // The largest body taken from a response that is not 2xx (a redirect, an error page):
    // those are always collected in HttpResponse::body, also when body_sink is set, so a
    // broken or hostile server could otherwise fill memory with one. A longer body ends the
    // transfer with HttpTransportError TooLarge. Never 0 (no limit) for such bodies.
    std::size_t max_error_body_bytes = 1024 * 1024;
    // Certificates trusted for HTTPS instead of the system's store; empty: the system's.
    std::string ca_file;
};

struct HttpResponse {
    long status = 0;
    HttpHeaders headers;  // names in lower case
    std::string body;
    std::string header(std::string_view name) const;  // "" when absent
};

// A transport failure: no connection, time-out, reset, TLS failure, refused address.
class HttpTransportError : public RuntimeFailure {
public:
    // Connect: no connection (refused or unreachable); NameNotFound: the host name does
    // not resolve; TooLarge: the response is over max_response_bytes.
    enum class Kind { Connect, NameNotFound, Timeout, Tls, Refused, TooLarge, Other };
    HttpTransportError(Kind kind, const std::string& message) : RuntimeFailure(message), kind_(kind) {}
    Kind kind() const { return kind_; }
private:
    Kind kind_;
};

// Sends the request and returns any HTTP status (4xx/5xx and 3xx are returned, not thrown;
// a redirect is never followed). Throws HttpTransportError: Refused (before any traffic) for a
// scheme other than http/https, plain http to a host that is not loopback, or a header holding
// a line break; Connect, Timeout, Tls or Other when the exchange fails.
HttpResponse http_send(const HttpRequest& request);

// http_send that follows up to max_redirects redirects (301, 302, 303, 307, 308). Every new
// address is handed to check_hop before any traffic goes to it; check_hop throws to refuse it
// (that exception reaches the caller). 303, and 301/302 after a POST, continue as GET without a
// body; Authorization, Cookie and x-api-key are dropped when the host, port or scheme changes.
// More redirects than allowed: HttpTransportError Other. final_url (when given) receives the
// address of the returned response.
HttpResponse http_send_following(HttpRequest request, int max_redirects,
                                 const std::function<void(const std::string& url)>& check_hop,
                                 std::string* final_url = nullptr);

// The absolute address of `reference` (for instance a Location header) relative to `base`;
// "" when either cannot be parsed.
std::string resolve_url(std::string_view base, std::string_view reference);

// True for http(s) URLs whose host is 127.0.0.0/8, ::1 or "localhost".
bool is_loopback_url(std::string_view url);

// Percent-encodes every byte except A-Z a-z 0-9 - . _ ~ ("/" becomes %2F).
std::string percent_encode(std::string_view text);

// percent_encode, but a blank becomes "+" (the form encoding of query values).
std::string form_encode(std::string_view text);

// Standard and URL-safe Base64 (the latter without trailing "=").
std::string base64_encode(std::string_view bytes);
// Appends the standard Base64 of bytes to out.
void base64_append(std::string& out, std::string_view bytes);
std::string base64url_encode(std::string_view bytes);
// Decodes standard Base64 up to the first "="; nullopt when a character before it is not
// of the alphabet. Bits left over at the end are dropped.
std::optional<std::string> base64_decode(std::string_view text);

// The value of the first header of that name (ASCII case ignored), "" when absent.
std::string header_value(const HttpHeaders& headers, std::string_view name);

}  // namespace ravlo
