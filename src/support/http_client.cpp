/*
 * Sends one HTTP or HTTPS request at a time through libcurl and turns each outcome into a response
 * or a typed transport error. A request is checked first, then driven by a polling loop whose
 * callbacks collect headers, body and progress in one shared record; what stopped the transfer is
 * read from that record before curl's own result code. Redirects are followed by a loop on top, so
 * each hop passes the same checks again. Addresses go through curl's parser for loopback tests,
 * relative references and origin comparison. The rest is percent, form and Base64 coding of byte
 * strings.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>

#include "support/text.h"

namespace ravlo {

namespace {

using Clock = std::chrono::steady_clock;

// The result of the single start is kept, so after a failed start each later call throws the same
// error instead of trying again. http_send calls this before it makes its handles.
void ensure_curl_initialised() {
    // A function-local static is initialised exactly once, even with threads racing here.
    static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (result != CURLE_OK) {
        throw HttpTransportError(HttpTransportError::Kind::Other,
                                 std::string("HTTP client could not start: ") + curl_easy_strerror(result));
    }
}

// ASCII only and independent of the locale; bytes from 0x80 up pass unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string to_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

// strchr also matches the terminating NUL of its list, so a NUL byte would count as a token
// character without the second test.
bool is_token_char(char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// Used for methods and header names. Blanks, colons and line breaks are not token characters, so
// such a name cannot alter the structure of the request head. Empty text is refused.
bool is_token(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Owns a string handed out by curl_url_get, which must be released with curl_free. The pointer may
// stay null when the call fails, and curl_free accepts that.
struct CurlString {
    char* text = nullptr;
    ~CurlString() { curl_free(text); }
};

// The handle is kept beside the extracted parts because http_send passes it on to the transfer,
// and resolve_url and origin_of go on working with it.
struct ParsedUrl {
    UrlHandle handle;
    std::string scheme;  // lower case
    std::string host;    // as curl will connect to it (IPv6 in brackets)
};

// Parses with curl's own parser, so the host checked is the host curl connects to.
std::optional<ParsedUrl> parse_url(std::string_view url) {
    // c_str() below would end at an embedded NUL, and only the part before it would be parsed;
    // such text is refused instead.
    if (url.find('\0') != std::string_view::npos) return std::nullopt;
    UrlHandle handle(curl_url());
    if (!handle) return std::nullopt;
    const std::string text(url);
    // With no flags set, an address without a scheme is an error: curl neither guesses one nor
    // adds a default.
    if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
    CurlString scheme;
    CurlString host;
    if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme.text, 0) != CURLUE_OK) return std::nullopt;
    if (curl_url_get(handle.get(), CURLUPART_HOST, &host.text, 0) != CURLUE_OK) return std::nullopt;
    ParsedUrl parsed;
    parsed.scheme = to_lower(scheme.text);
    parsed.host = host.text;
    parsed.handle = std::move(handle);
    return parsed;
}

bool is_loopback_host(std::string_view host) {
    if (equals_ignoring_ascii_case(host, "localhost")) return true;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        const std::string inner(host.substr(1, host.size() - 2));
        in6_addr address{};
        return inet_pton(AF_INET6, inner.c_str(), &address) == 1 &&
               std::memcmp(&address, &in6addr_loopback, sizeof(address)) == 0;
    }
    const std::string text(host);
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1) return false;  // strict dotted quad
    return (ntohl(address.s_addr) >> 24) == 127;
}

// Groups curl's codes into the kinds a caller can act on. Transfers stopped by on_body do not get
// here, since http_send handles the sink's exception and the size limits first.
HttpTransportError::Kind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return HttpTransportError::Kind::NameNotFound;
        case CURLE_COULDNT_CONNECT:
            return HttpTransportError::Kind::Connect;
        case CURLE_OPERATION_TIMEDOUT:
            return HttpTransportError::Kind::Timeout;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_USE_SSL_FAILED:
            return HttpTransportError::Kind::Tls;
        case CURLE_UNSUPPORTED_PROTOCOL:
            return HttpTransportError::Kind::Refused;
        default:
            return HttpTransportError::Kind::Other;
    }
}

// What the callbacks of one transfer share.
struct Transfer {
    // Needed by on_body to ask for the status while the transfer is still running.
    CURL* easy = nullptr;
    const HttpRequest* request = nullptr;
    HttpResponse response;
    std::uint64_t received = 0;  // header and body bytes, for the read time-out
    // Set by on_connected; until then the read time-out in http_send is not applied.
    bool connected = false;
    bool too_large = false;
    std::size_t size_limit = 0;     // the limit the body went over
    // Stays 0 when max_response_bytes was the limit exceeded, which selects the wording of the
    // error in http_send.
    long status_too_large = 0;      // the status of a non-2xx response over its limit
    std::uint64_t body_received = 0;
    // An exception of the caller's sink, parked here until http_send can rethrow it outside
    // libcurl's C code.
    std::exception_ptr sink_error;
};

// Line ends are cut only at the back, where curl leaves the CR LF of a header line; blanks and
// tabs go on both sides.
std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// curl calls this once per complete header line. The return value must equal the length received,
// otherwise curl aborts the transfer, so lines that are ignored still return it.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t length = size * count;
    transfer->received += length;
    std::string_view line(data, length);
    if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
        // A new response head (after 100 Continue, or a proxy's CONNECT answer).
        transfer->response.headers.clear();
        return length;
    }
    // A line starting with a blank or tab continues the previous header. Its text is joined with
    // one space: "a" followed by "  b" gives "a b". With no header before it, the line is dropped.
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
        if (!transfer->response.headers.empty()) {
            auto value = trim_blanks(line);
            if (!value.empty()) {
                std::string& previous = transfer->response.headers.back().second;
                if (!previous.empty()) previous += ' ';
                previous += value;
            }
        }
        return length;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return length;  // the blank line ending the head
    // Names are stored in lower case and repeated headers stay separate entries in order of
    // arrival. Only the first colon splits, so a value may contain more of them.
    transfer->response.headers.emplace_back(to_lower(trim_blanks(line.substr(0, colon))),
                                            std::string(trim_blanks(line.substr(colon + 1))));
    return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t length = size * count;
    transfer->received += length;
    transfer->body_received += length;
    const std::size_t limit = transfer->request->max_response_bytes;
    // Here 0 means no limit. The limit for non-2xx bodies further down has no such exception: with
    // max_error_body_bytes at 0, the first byte of an error body ends the transfer.
    if (limit > 0 && transfer->body_received > limit) {
        transfer->too_large = true;
        transfer->size_limit = limit;
        return 0;  // ends the transfer with CURLE_WRITE_ERROR
    }
    long status = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
    const bool success = status >= 200 && status < 300;
    if (!success && transfer->body_received > transfer->request->max_error_body_bytes) {
        transfer->too_large = true;
        transfer->size_limit = transfer->request->max_error_body_bytes;
        transfer->status_too_large = status;
        return 0;
    }
    if (transfer->request->body_sink && success) {
        // An exception must not unwind through libcurl's C frames, so it is caught, stored and
        // turned into an aborted transfer.
        try {
            transfer->request->body_sink(std::string_view(data, length));
        } catch (...) {
            transfer->sink_error = std::current_exception();
            return 0;  // ends the transfer with CURLE_WRITE_ERROR
        }
        return length;
    }
    transfer->response.body.append(data, length);
    return length;
}

// curl calls this when the connection is ready and the request is about to be sent, which is the
// moment the read time-out takes over from the connect time-out.
int on_connected(void* user, char*, char*, int, int) {
    static_cast<Transfer*>(user)->connected = true;
    return CURL_PREREQFUNC_OK;
}

// Sockets are opened close-on-exec so that no child process inherits a connection.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    return fd < 0 ? CURL_SOCKET_BAD : fd;
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

void check_option(CURLcode code) {
    if (code != CURLE_OK) {
        throw HttpTransportError(HttpTransportError::Kind::Other,
                                 std::string("HTTP request could not be prepared: ") + curl_easy_strerror(code));
    }
}

// A failed option throws at once, so no transfer starts with a setting missing, such as
// certificate checking.
template <typename Value>
void set_option(CURL* easy, CURLoption option, Value value) {
    check_option(curl_easy_setopt(easy, option, value));
}

// Takes over the list and returns its new head. On failure curl leaves the old list alone, so it
// is freed here: the caller holds only a raw pointer until the list is complete.
curl_slist* append_header(curl_slist* list, const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) {
        curl_slist_free_all(list);
        throw HttpTransportError(HttpTransportError::Kind::Other, "HTTP request could not be prepared");
    }
    return next;
}

bool has_header(const HttpHeaders& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& header) { return equals_ignoring_ascii_case(header.first, name); });
}

// Negative durations become 0.
long to_ms(std::chrono::milliseconds value) { return static_cast<long>(std::max<std::int64_t>(value.count(), 0)); }

}  // namespace

// Returns the first match, compared without regard to ASCII case. A missing header and one with an
// empty value both give an empty string.
std::string header_value(const HttpHeaders& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (equals_ignoring_ascii_case(key, name)) return value;
    }
    return {};
}

std::string HttpResponse::header(std::string_view name) const { return header_value(headers, name); }

// False for text that does not parse and for schemes other than http and https, even when the host
// is loopback.
bool is_loopback_url(std::string_view url) {
    auto parsed = parse_url(url);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return false;
    return is_loopback_host(parsed->host);
}

// Runs one request to its end without following redirects. Any status the server sends, 404 or 500
// included, is returned as a response; exceptions stand for refused requests, transport failures,
// exceeded limits and whatever the sink threw.
HttpResponse http_send(const HttpRequest& request) {
    using Kind = HttpTransportError::Kind;

    // Everything that can refuse the request is checked before curl is given it.
    if (!is_token(request.method)) throw HttpTransportError(Kind::Refused, "Invalid HTTP method");
    auto url = parse_url(request.url);
    if (!url) throw HttpTransportError(Kind::Refused, "Invalid address");
    if (url->scheme != "http" && url->scheme != "https") {
        throw HttpTransportError(Kind::Refused, "Only http and https addresses are supported");
    }
    const bool loopback = is_loopback_host(url->host);
    // Plain http needs either a loopback host or the caller's explicit permission.
    if (url->scheme == "http" && !loopback && !request.allow_plain_http_to_network) {
        throw HttpTransportError(Kind::Refused, "Plain http is only allowed to this computer (loopback)");
    }
    for (const auto& [name, value] : request.headers) {
        if (!is_token(name)) throw HttpTransportError(Kind::Refused, "Invalid HTTP header name");
        // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the
        // view would end before it. A line break could start a further header, and a NUL would cut
        // the line short at c_str() in append_header.
        if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
            throw HttpTransportError(Kind::Refused, "HTTP header value contains a line break");
        }
    }

    ensure_curl_initialised();
    // Declared before the handles, so they outlive every use libcurl makes of them.
    Transfer transfer;
    transfer.request = &request;
    char error_text[CURL_ERROR_SIZE] = {};
    // Locals are destroyed in reverse order: the transfer is detached first, then the header list,
    // the multi handle and the easy handle go, and after them the error buffer, the shared record
    // and the parsed address. Keep this order when adding declarations, because curl holds plain
    // pointers to several of these.
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) throw HttpTransportError(Kind::Other, "HTTP client could not start");
    transfer.easy = easy.get();

    CURL* e = easy.get();
    // Gives curl the very handle whose host was checked above, so the address is not parsed a
    // second time from text. The handle must live as long as the transfer.
    set_option(e, CURLOPT_CURLU, url->handle.get());
    set_option(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for its time-outs, which would not suit a program with
    // several threads.
    set_option(e, CURLOPT_NOSIGNAL, 1L);
    set_option(e, CURLOPT_VERBOSE, 0L);
    // Redirects come back as ordinary responses, so http_send_following can check each new address
    // and drop credentials before the next request.
    set_option(e, CURLOPT_FOLLOWLOCATION, 0L);
    set_option(e, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 demands that the certificate names the host; together with the peer check it
    // ties the connection to the requested server.
    set_option(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // With a CA file given, the default certificate folder is cleared as well, so that it does not
    // add further roots beside that file.
    if (!request.ca_file.empty()) {
        set_option(e, CURLOPT_CAINFO, request.ca_file.c_str());
        set_option(e, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    set_option(e, CURLOPT_ERRORBUFFER, error_text);
    if (request.connect_timeout.count() > 0) set_option(e, CURLOPT_CONNECTTIMEOUT_MS, to_ms(request.connect_timeout));
    if (request.total_timeout.count() > 0) set_option(e, CURLOPT_TIMEOUT_MS, to_ms(request.total_timeout));
    if (loopback) set_option(e, CURLOPT_NOPROXY, "*");  // loopback traffic never goes through a proxy
    set_option(e, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    set_option(e, CURLOPT_HEADERFUNCTION, on_header);
    set_option(e, CURLOPT_HEADERDATA, &transfer);
    set_option(e, CURLOPT_WRITEFUNCTION, on_body);
    set_option(e, CURLOPT_WRITEDATA, &transfer);
    set_option(e, CURLOPT_PREREQFUNCTION, on_connected);
    set_option(e, CURLOPT_PREREQDATA, &transfer);

    // POST, PUT and PATCH count as sending a body even when it is empty, so that they go out with
    // a length of 0. Other methods do so only when they carry bytes.
    const bool sends_body = !request.body.empty() || request.method == "POST" || request.method == "PUT" ||
                            request.method == "PATCH";
    if (request.method == "GET" && !sends_body) {
        set_option(e, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        set_option(e, CURLOPT_NOBODY, 1L);
    } else {
        // Setting POSTFIELDS makes curl send a POST, so another method only replaces the word in
        // the request line. A DELETE without a body gets its word here and skips the block below.
        if (request.method != "POST") set_option(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (sends_body) {
            // The explicit size lets the body contain NUL bytes; curl would otherwise measure it
            // with strlen. POSTFIELDS does not copy, so request.body must stay unchanged until the
            // transfer ends.
            set_option(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            set_option(e, CURLOPT_POSTFIELDS, request.body.data());
        }
    }

    curl_slist* list = nullptr;
    list = append_header(list, "Expect:");  // no 100-continue round trip
    // A name with nothing after the colon removes curl's own header. Without this line, a body
    // sent with no type would be labelled as form data.
    if (sends_body && !has_header(request.headers, "Content-Type")) list = append_header(list, "Content-Type:");
    for (const auto& [name, value] : request.headers) {
        // curl reads "Name:" as a removal, while "Name;" sends the header with an empty value, so
        // an empty value needs the semicolon.
        list = append_header(list, value.empty() ? name + ";" : name + ": " + value);
    }
    std::unique_ptr<curl_slist, ListDeleter> header_list(list);
    set_option(e, CURLOPT_HTTPHEADER, header_list.get());

    if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) {
        throw HttpTransportError(Kind::Other, "HTTP client could not start");
    }
    // Takes the easy handle out of the multi handle on every way out, including the throws in the
    // loop below, before either handle is cleaned up.
    struct Detach {
        CURLM* multi;
        CURL* easy;
        ~Detach() { curl_multi_remove_handle(multi, easy); }
    } detach{multi.get(), e};

    // The transfer is driven here so that the per-read time-out has millisecond resolution:
    // any byte sent or received restarts the clock; the connection phase has its own limit.
    const auto read_timeout = request.read_timeout;
    auto last_activity = Clock::now();
    std::uint64_t seen = 0;
    bool was_connected = false;
    int running = 1;
    while (true) {
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            throw HttpTransportError(Kind::Other, "HTTP request failed");
        }
        if (running == 0) break;
        const auto now = Clock::now();
        curl_off_t uploaded = 0;
        curl_easy_getinfo(e, CURLINFO_SIZE_UPLOAD_T, &uploaded);
        // Received and uploaded bytes are added together, so a long upload counts as activity
        // although the server has not answered yet.
        const std::uint64_t progress = transfer.received + static_cast<std::uint64_t>(uploaded);
        // An upper bound for one wait; poll returns earlier when a socket becomes ready.
        int wait_ms = 50;
        if (transfer.connected) {
            // The first pass after connecting restarts the clock even if no byte has moved, so
            // time spent on connecting is not charged to the read time-out.
            if (!was_connected || progress != seen) {
                was_connected = true;
                seen = progress;
                last_activity = now;
            } else if (read_timeout.count() > 0 && now - last_activity >= read_timeout) {
                throw HttpTransportError(Kind::Timeout, "The server did not answer in time");
            }
            if (read_timeout.count() > 0) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(last_activity + read_timeout - now);
                // The cast drops fractions, so 1 is added to avoid waking just before the
                // deadline. With a 30 ms time-out and 12.4 ms gone, 17.6 ms remain, cut to 17, and
                // the wait is 18 ms. The lower bound of 1 prevents a busy loop.
                wait_ms = static_cast<int>(std::clamp<std::int64_t>(left.count() + 1, 1, 50));
            }
        }
        if (curl_multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr) != CURLM_OK) {
            throw HttpTransportError(Kind::Other, "HTTP request failed");
        }
    }

    CURLcode result = CURLE_OK;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == e) result = message->data.result;
    }
    // The order of these tests matters: a sink exception and an exceeded limit both reach curl as
    // a write error, so the recorded cause must be looked at before the result code.
    if (transfer.sink_error) std::rethrow_exception(transfer.sink_error);
    if (transfer.too_large) {
        const std::string what = transfer.status_too_large != 0
                                     ? "The body of the HTTP " + std::to_string(transfer.status_too_large) + " response"
                                     : std::string("The response");
        throw HttpTransportError(Kind::TooLarge,
                                 what + " is larger than " + std::to_string(transfer.size_limit) + " bytes");
    }
    if (result != CURLE_OK) {
        // The buffer holds the more specific text when curl wrote one; otherwise the general text
        // of the code is used.
        std::string detail = error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(result);
        throw HttpTransportError(kind_of(result), "HTTP request failed: " + detail);
    }
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &transfer.response.status);
    return std::move(transfer.response);
}

// Setting a relative reference on a handle that already holds an address makes curl resolve it
// against that address: with base path /a/b, the reference "c" gives /a/c. An absolute reference
// replaces the base. Returns an empty string on failure, which http_send_following treats as an
// invalid redirect.
std::string resolve_url(std::string_view base, std::string_view reference) {
    auto parsed = parse_url(base);
    if (!parsed || reference.find('\0') != std::string_view::npos) return {};
    const std::string text(reference);
    if (curl_url_set(parsed->handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return {};
    CurlString out;
    if (curl_url_get(parsed->handle.get(), CURLUPART_URL, &out.text, 0) != CURLUE_OK) return {};
    return out.text;
}

namespace {

// scheme://host:port of an address, for deciding whether credentials may follow a redirect.
std::string origin_of(std::string_view url) {
    auto parsed = parse_url(url);
    if (!parsed) return {};
    CurlString port;
    // The flag fills in the scheme's usual port, so an https address with port 443 written out and
    // one without a port have the same origin.
    curl_url_get(parsed->handle.get(), CURLUPART_PORT, &port.text, CURLU_DEFAULT_PORT);
    return parsed->scheme + "://" + to_lower(parsed->host) + ":" + (port.text ? port.text : "");
}

// Other 3xx statuses, such as 304, are handed to the caller as they are.
bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// Works on its own copy of the request, which is rewritten from hop to hop. check_hop sees each
// redirect target before it is requested, but not the first address, and can stop the chain by
// throwing. final_url is written only on a normal return.
HttpResponse http_send_following(HttpRequest request, int max_redirects,
                                 const std::function<void(const std::string& url)>& check_hop,
                                 std::string* final_url) {
    for (int hop = 0;; ++hop) {
        HttpResponse response = http_send(request);
        const std::string location = response.header("location");
        // A redirect status without a Location header is treated as the final response.
        if (!is_redirect(response.status) || location.empty()) {
            if (final_url != nullptr) *final_url = request.url;
            return response;
        }
        // With max_redirects at 2, up to three requests are sent and a third redirect throws; with
        // 0, the first redirect already does.
        if (hop >= max_redirects) {
            throw HttpTransportError(HttpTransportError::Kind::Other, "Too many redirects");
        }
        const std::string next = resolve_url(request.url, location);
        if (next.empty()) throw HttpTransportError(HttpTransportError::Kind::Refused, "Invalid redirect address");
        if (check_hop) check_hop(next);
        // A change of scheme, host or port counts as another origin. The headers are erased from
        // the working copy, so they stay off for later hops even if the chain returns to the first
        // origin.
        if (origin_of(next) != origin_of(request.url)) {
            std::erase_if(request.headers, [](const auto& header) {
                return equals_ignoring_ascii_case(header.first, "Authorization") ||
                       equals_ignoring_ascii_case(header.first, "Cookie") ||
                       equals_ignoring_ascii_case(header.first, "x-api-key");
            });
        }
        // The next request becomes a GET without a body after any 303, and after a 301 or 302
        // answering a POST. Otherwise, as with 307 and 308, method and body are sent again
        // unchanged.
        if (response.status == 303 || ((response.status == 301 || response.status == 302) && request.method == "POST")) {
            request.method = "GET";
            request.body.clear();
            std::erase_if(request.headers, [](const auto& header) {
                return equals_ignoring_ascii_case(header.first, "Content-Type");
            });
        }
        request.url = next;
    }
}

namespace {

// Works byte by byte, so a UTF-8 character gives one escape per byte: "é" becomes %C3%A9. A blank
// gives %20, or "+" in form coding, where a real "+" becomes %2B and so remains distinct.
std::string percent_encode_impl(std::string_view text, bool blank_as_plus) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (const char ch : text) {
        // Where char is signed, bytes from 0x80 up would be negative and index outside HEX.
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ' && blank_as_plus) {
            out += '+';
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0x0F];
        }
    }
    return out;
}

// Appends to out. The bytes must not be a view into out, because resizing it can move the storage
// they point to.
void base64_impl(std::string& out, std::string_view bytes, const char* alphabet, bool pad) {
    const std::size_t start = out.size();
    // Room for the full groups of three is made at once and filled through a pointer. The tail is
    // appended only afterwards, when that pointer is no longer used, since appending may move the
    // buffer.
    out.resize(start + bytes.size() / 3 * 4);
    char* at = out.data() + start;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes form 24 bits that are read as four 6-bit indexes: "Man" is 0x4D616E, giving
        // 19, 22, 5 and 46, hence "TWFu".
        const std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                                (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                                static_cast<unsigned char>(bytes[i + 2]);
        *at++ = alphabet[(n >> 18) & 63];
        *at++ = alphabet[(n >> 12) & 63];
        *at++ = alphabet[(n >> 6) & 63];
        *at++ = alphabet[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // One leftover byte gives two characters and two left over give three, with the missing bits
    // zero. "M" becomes "TQ==" with padding and "TQ" without.
    if (rest > 0) {
        std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        if (rest == 2) out += alphabet[(n >> 6) & 63];
        if (pad) out.append(rest == 1 ? "==" : "=");
    }
}

}  // namespace

std::string percent_encode(std::string_view text) { return percent_encode_impl(text, false); }

std::string form_encode(std::string_view text) { return percent_encode_impl(text, true); }

void base64_append(std::string& out, std::string_view bytes) {
    // Rounds up to whole groups: 5 more bytes need (5 + 2) / 3 * 4 = 8 characters.
    out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
    base64_impl(out, bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
}

std::string base64_encode(std::string_view bytes) {
    std::string out;
    base64_append(out, bytes);
    return out;
}

std::string base64url_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    base64_impl(out, bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
    return out;
}

// Accepts the standard alphabet, with or without padding, and stops at the first "=". Any other
// character before that, including blanks, line breaks and the "-" and "_" of base64url_encode,
// gives nullopt. Empty text gives an empty string.
std::optional<std::string> base64_decode(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string bytes;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const char c : text) {
        if (c == '=') break;
        const int v = value(c);
        if (v < 0) return std::nullopt;
        // Old bits shift out at the top without harm, since fewer than 8 are pending before each
        // step and only those count. For "TQ==", 19 and 16 make 1232 with 12 bits; shifting by 4
        // gives 77, "M", and the 4 bits left over are dropped.
        buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    return bytes;
}

}  // namespace ravlo
