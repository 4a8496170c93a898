#pragma once
// Outgoing HTTP(S) on libcurl: one easy handle per call (safe from any thread),
// certificate checks on, no redirects, no verbose output. Plain http:// is allowed only
// to a loopback host. Headers and bodies are never logged.
#include <chrono>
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
    std::chrono::milliseconds connect_timeout{10000};
    std::chrono::milliseconds read_timeout{30000};  // longest wait for more bytes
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
    enum class Kind { Connect, Timeout, Tls, Refused, Other };
    HttpTransportError(Kind kind, const std::string& message) : RuntimeFailure(message), kind_(kind) {}
    Kind kind() const { return kind_; }
private:
    Kind kind_;
};

// Sends the request and returns any HTTP status (4xx/5xx are returned, not thrown).
HttpResponse http_send(const HttpRequest& request);

// True for http(s) URLs whose host is 127.0.0.0/8, ::1 or "localhost".
bool is_loopback_url(std::string_view url);

// Percent-encodes every byte except A-Z a-z 0-9 - . _ ~ ("/" becomes %2F).
std::string percent_encode(std::string_view text);

// Standard and URL-safe Base64 (the latter without trailing "=").
std::string base64_encode(std::string_view bytes);
std::string base64url_encode(std::string_view bytes);

}  // namespace ravlo
