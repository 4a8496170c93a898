#pragma once
// The rules every API route follows: reading JSON bodies, JSON and PDF replies, the error
// body {"error": text}, the Bearer session token, the workstation headers, the host-only
// rule and the example-PDF storage beside the database.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/errors.h"
#include "support/files.h"
#include "support/http_server.h"
#include "support/json_text.h"

namespace ravlo {

class RavloHTTPServer;

inline constexpr const char* AUTHENTICATION_REQUIRED = "Authentication required";
inline constexpr const char* NOT_FOUND = "Not found";
inline constexpr const char* INVALID_REQUEST = "Invalid request";
inline constexpr const char* BODY_NOT_OBJECT = "The request body must be a JSON object";
inline constexpr const char* INVALID_PATH_ID = "The id in the path must be a whole number";
inline constexpr std::size_t WORKSTATION_HEADER_CHARACTERS = 200;
inline constexpr const char* UPLOADS_BUSY = "The host is busy receiving other uploads; try again shortly";

// Every upload slot stayed taken for the whole wait: the route answers 503 UPLOADS_BUSY.
class UploadsBusy : public RuntimeFailure {
public:
    UploadsBusy() : RuntimeFailure(UPLOADS_BUSY) {}
};

// True for an IPv4 address in 127.0.0.0/8, ::1 and an IPv4-mapped loopback address
// (::ffff:127.x.y.z). Anything that is not an IP address is not local.
bool is_loopback_address(std::string_view address);

// The token of an Authorization header that begins with exactly "Bearer " (possibly
// empty); nullopt for any other value.
std::optional<std::string> bearer_token(std::string_view authorization);

inline constexpr const char* BODY_NOT_JSON_TYPE = "The request body must be sent as application/json";

// The body as one JSON object. Throws InputError with the parser's message for bytes that
// are not UTF-8 or not JSON, for JSON nested deeper than MAX_JSON_DEPTH (refused before
// it is parsed), and BODY_NOT_OBJECT for JSON that is not an object.
Json parse_json_body(std::string_view bytes);

// Whether a Content-Type header names JSON: the media type "application/json" in any letter
// case, parameters (a charset) allowed.
bool is_json_content_type(std::string_view content_type);

// Members of a JSON body object. Absent or null gives "" (member_text: the member as
// text, made valid UTF-8), false (member_true: the member tested for truth) or null.
std::string member_text(const Json& body, const char* name);
bool member_true(const Json& body, const char* name);
const Json& member(const Json& body, const char* name);

// A JSON reply: Content-Type "application/json; charset=utf-8", Cache-Control "no-store".
HttpServerResponse json_reply(int status, const Json& body);
// {"error": text} with the status.
HttpServerResponse error_reply(int status, std::string_view text);
// A streamed PDF reply (Content-Type "application/pdf", Cache-Control "private,
// max-age=60", 1 MiB chunks). The file is opened and its size read first: nullopt when it
// is missing, not a regular file or cannot be opened, so the route answers its own 404.
std::optional<HttpServerResponse> pdf_reply(const std::filesystem::path& path);

// The request handler: one per request, with access to the server object.
class RavloRequestHandler {
public:
    RavloRequestHandler(RavloHTTPServer& server, const HttpServerRequest& request, HttpBodyReader& body);

    RavloHTTPServer& server() const { return server_; }
    const HttpServerRequest& request() const { return request_; }
    // For routes that read a raw upload themselves.
    HttpBodyReader& body_reader() const { return body_; }

    // The JSON body: an empty object when Content-Length is absent, 0 or over
    // MAX_JSON_BODY_BYTES (then no byte is read); otherwise the Content-Type must name JSON
    // (else InputError BODY_NOT_JSON_TYPE, nothing read: a web page cannot send that type
    // without the browser asking first) and exactly that many bytes are parsed as
    // parse_json_body does. Read once; later calls give the same object.
    const Json& json_body();
    // json_body, but every failure to read or parse it is InputError "Invalid request".
    const Json& json_body_or_invalid();

    static HttpServerResponse send(int status, const Json& body) { return json_reply(status, body); }
    static HttpServerResponse send_error(int status, std::string_view text) { return error_reply(status, text); }
    static std::optional<HttpServerResponse> send_pdf(const std::filesystem::path& path) { return pdf_reply(path); }

    std::optional<std::string> token() const;
    // The user of the request's session, looked up in the store (once per request).
    std::optional<std::string> username();
    // (workstation, Windows user name) from X-Ravlo-Workstation and X-Ravlo-Windows-User,
    // each cut to its first 200 characters, empty when absent.
    std::pair<std::string, std::string> workstation() const;
    bool is_local_request() const;

    // The folder profile_samples beside the database file.
    std::filesystem::path profile_samples_root() const;
    // The requested path resolved (links followed), when it lies inside the resolved example
    // folder and ends in ".pdf" in any letter case; nullopt otherwise.
    std::optional<std::filesystem::path> safe_profile_sample_path(std::string_view requested) const;

    // A raw PDF body streamed to a new file, never held whole in memory. It first takes one
    // of the server's upload slots (waiting briefly; UploadsBusy when none frees). Once the
    // first bytes show "%PDF-", `temporary_path` is called for the new file's path; a body
    // that does not begin so is read to its end, nothing is written, and the result is
    // null. Read failures (a body that stops or arrives too slowly) throw RuntimeFailure.
    std::unique_ptr<NewFileWriter> receive_pdf_upload(const std::function<std::filesystem::path()>& temporary_path,
                                                      const std::string& failure_text);

    // The first non-empty value of a query parameter, form-decoded, made valid UTF-8 and
    // cut to max_characters (0: not cut).
    std::string query(std::string_view name, std::size_t max_characters = 0) const;
    std::vector<std::string> path_segments() const;

private:
    RavloHTTPServer& server_;
    const HttpServerRequest& request_;
    HttpBodyReader& body_;
    std::optional<Json> body_json_;
    bool username_looked_up_ = false;
    std::optional<std::string> username_;
};

}  // namespace ravlo
