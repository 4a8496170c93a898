/*
 * Reads a request's body, headers, query and peer address into checked values, and builds the
 * JSON, error and PDF replies. The free functions hold the rules and keep no state, while the
 * handler applies them to one request and caches what it should not fetch twice, the parsed body
 * and the session's user. The JSON readers and the PDF upload draw on the same body reader, so a
 * route takes its body one way or the other. Bad input surfaces as InputError, while a failed
 * lookup gives an empty value or nullopt.
 */
#include "host/handler_rules.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "engine/store/database_accounts.h"
#include "host/host.h"
#include "host/routing.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/text.h"

namespace ravlo {

namespace {

constexpr std::size_t PDF_CHUNK_BYTES = 1048576;

// The parser's own message without the library's "[json.exception...] " tag.
std::string parser_message(const std::exception& error) {
    std::string text = error.what();
    if (!text.empty() && text.front() == '[') {
        if (const auto end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
    }
    return text;
}

// Closes the descriptor when the last copy of the stream goes.
struct OpenFile {
    int fd = -1;
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

bool is_loopback_address(std::string_view address) {
    const std::string text(address);
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
    }
    return false;
}

std::optional<std::string> bearer_token(std::string_view authorization) {
    constexpr std::string_view prefix = "Bearer ";
    // substr stops at the end of a shorter header, which then compares unequal. Nothing is
    // trimmed, so a second space would become part of the token.
    if (authorization.substr(0, prefix.size()) != prefix) return std::nullopt;
    return std::string(authorization.substr(prefix.size()));
}

Json parse_json_body(std::string_view bytes) {
    if (!is_valid_utf8(bytes)) throw InputError("The request body is not valid UTF-8");
    if (json_nested_deeper_than(bytes)) {
        throw InputError("The request body is nested more than " + std::to_string(MAX_JSON_DEPTH) + " levels deep");
    }
    Json value;
    try {
        value = Json::parse(bytes.begin(), bytes.end());
    } catch (const Json::exception& error) {
        throw InputError(parser_message(error));
    }
    if (!value.is_object()) throw InputError(BODY_NOT_OBJECT);
    return value;
}

bool is_json_content_type(std::string_view content_type) {
    const std::string media = trim(content_type.substr(0, content_type.find(';')));
    return equals_ignoring_ascii_case(media, "application/json");
}

std::string member_text(const Json& body, const char* name) {
    const auto found = body.find(name);
    if (found == body.end()) return {};
    return sanitize_utf8(as_text(*found));
}

bool member_true(const Json& body, const char* name) {
    const auto found = body.find(name);
    return found != body.end() && truthy(*found);
}

const Json& member(const Json& body, const char* name) {
    // Static, so the reference stays valid after the return. A member that is found lives inside
    // `body`, which must outlive the result.
    static const Json null_value;
    const auto found = body.find(name);
    return found == body.end() ? null_value : *found;
}

HttpServerResponse json_reply(int status, const Json& body) {
    HttpServerResponse response;
    response.status = status;
    response.headers = {{"Content-Type", "application/json; charset=utf-8"}, {"Cache-Control", "no-store"}};
    // With the default error handler dump throws on invalid UTF-8; replace puts U+FFFD there, so a
    // stray byte in a stored text cannot cost the whole reply.
    response.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    return response;
}

HttpServerResponse error_reply(int status, std::string_view text) {
    Json body = Json::object();
    body["error"] = sanitize_utf8(text);
    return json_reply(status, body);
}

std::optional<HttpServerResponse> pdf_reply(const std::filesystem::path& path) {
    // Shared because the stream callback can be copied: the copies use one descriptor and one read
    // position. The early returns below close it too.
    auto file = std::make_shared<OpenFile>();
    do {
        file->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (file->fd < 0 && errno == EINTR);
    if (file->fd < 0) return std::nullopt;
    struct stat info {};
    // Asking the descriptor, not the path, ties type and size to the file that will be read, even
    // if the path is replaced meanwhile. The type check is needed because opening a directory for
    // reading succeeds.
    if (::fstat(file->fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;

    HttpServerResponse response;
    response.status = 200;
    response.headers = {{"Content-Type", "application/pdf"}, {"Cache-Control", "private, max-age=60"}};
    response.stream_length = static_cast<std::uint64_t>(info.st_size);
    response.body_stream = [file](char* buffer, std::size_t capacity) -> std::size_t {
        const std::size_t want = std::min(capacity, PDF_CHUNK_BYTES);
        while (true) {
            const ssize_t n = ::read(file->fd, buffer, want);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw RuntimeFailure("The PDF could not be read");
            return static_cast<std::size_t>(n);  // 0 at an early end: the connection ends
        }
    };
    return response;
}

RavloRequestHandler::RavloRequestHandler(RavloHTTPServer& server, const HttpServerRequest& request,
                                         HttpBodyReader& body)
    : server_(server), request_(request), body_(body) {}

const Json& RavloRequestHandler::json_body() {
    if (body_json_) return *body_json_;
    const std::uint64_t length = request_.content_length.value_or(0);
    // Tested before the content type, so a request without a body needs no Content-Type header.
    if (length == 0 || length > MAX_JSON_BODY_BYTES) {
        body_json_ = Json::object();
        return *body_json_;
    }
    if (!is_json_content_type(request_.header("content-type"))) throw InputError(BODY_NOT_JSON_TYPE);
    // Assigned only once reading and parsing have succeeded, so a failure is never cached as a
    // body.
    body_json_ = parse_json_body(body_.read_all(MAX_JSON_BODY_BYTES));
    return *body_json_;
}

const Json& RavloRequestHandler::json_body_or_invalid() {
    try {
        return json_body();
    } catch (const std::exception&) {
        throw InputError(INVALID_REQUEST);
    }
}

std::unique_ptr<NewFileWriter> RavloRequestHandler::receive_pdf_upload(
    const std::function<std::filesystem::path()>& temporary_path, const std::string& failure_text) {
    // Held in a local until the function returns, so the slot covers the whole transfer.
    const auto slot = server_.take_upload_slot();
    if (!slot) throw UploadsBusy();
    constexpr std::string_view PDF_MAGIC = "%PDF-";
    std::string head;
    bool decided = false;
    std::unique_ptr<NewFileWriter> file;
    body_.read_to(MAX_UPLOAD_BODY_BYTES, [&](std::string_view chunk) {
        if (decided) {
            if (file) file->write(chunk);
            return;
        }
        // Chunks can split the signature: "%P" then "DF-1.7" leaves 2 bytes undecided, then 8 that
        // match, and all 8 are written first. A body that ends before 5 bytes never gets a file.
        head.append(chunk);
        if (head.size() < PDF_MAGIC.size()) return;
        decided = true;
        if (head.starts_with(PDF_MAGIC)) {
            file = std::make_unique<NewFileWriter>(temporary_path(), failure_text);
            file->write(head);
        }
        head.clear();
    });
    return file;
}

std::optional<std::string> RavloRequestHandler::token() const {
    return bearer_token(request_.header("authorization"));
}

std::optional<std::string> RavloRequestHandler::username() {
    // A separate flag, because nullopt is also a valid answer: a request without a session is not
    // looked up again. If the lookup throws, the flag stays false and the next call retries.
    if (!username_looked_up_) {
        if (const auto session = token()) username_ = session_username(server_.database, *session);
        username_looked_up_ = true;
    }
    return username_;
}

std::pair<std::string, std::string> RavloRequestHandler::workstation() const {
    const auto cut = [&](std::string_view name) {
        // Made valid first, so that the cut counts whole characters.
        return cut_code_points(sanitize_utf8(request_.header(name)), WORKSTATION_HEADER_CHARACTERS);
    };
    return {cut("x-ravlo-workstation"), cut("x-ravlo-windows-user")};
}

bool RavloRequestHandler::is_local_request() const {
    return is_loopback_address(server_.peer_address(request_));
}

std::filesystem::path RavloRequestHandler::profile_samples_root() const {
    return server_.database.path().parent_path() / "profile_samples";
}

std::optional<std::filesystem::path> RavloRequestHandler::safe_profile_sample_path(std::string_view requested) const {
    if (requested.empty()) return std::nullopt;
    try {
        // Both sides are resolved before they are compared, so a link inside the folder that leads
        // outside is refused. The extension is that of the link's target: a.pdf pointing to
        // notes.txt fails.
        const std::filesystem::path resolved = resolve_path(std::filesystem::path(requested));
        const std::filesystem::path root = resolve_path(profile_samples_root());
        if (to_lower(resolved.extension().string()) != ".pdf") return std::nullopt;
        if (!is_inside(resolved, root)) return std::nullopt;
        return resolved;
    } catch (const std::exception&) {
        return std::nullopt;  // a link loop or a path that cannot be resolved
    }
}

std::string RavloRequestHandler::query(std::string_view name, std::size_t max_characters) const {
    std::string value = sanitize_utf8(query_value(request_.query, name));
    return max_characters == 0 ? value : cut_code_points(value, max_characters);
}

// The qualifier is required, since the member of the same name hides the free function here.
std::vector<std::string> RavloRequestHandler::path_segments() const { return ravlo::path_segments(request_.path); }

}  // namespace ravlo
