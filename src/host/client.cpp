/*
 * Turns method calls into HTTP requests to the host's /api/v1 endpoints and hands back the JSON
 * replies, with failed requests and refusals raised as HostError. JSON calls end in request_as,
 * which adds the caller's identity, sends, checks the status and parses the reply. login stores
 * the token that later requests carry and logout drops it; mutex_ guards that identity together
 * with the cached profiles, and is not held while a request is under way. PDF downloads stream
 * through a temporary file into a cache folder, with one download at a time for each cache file.
 * Uploads read the whole file into memory, and a follow-up's local original is removed only after
 * the host reports a matching checksum.
 */
#include "host/client.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "engine/config/config.h"
#include "host/handler_rules.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/text.h"
#include "support/json_text.h"

namespace ravlo {

namespace fs = std::filesystem;
using std::chrono::seconds;

namespace {

// Both the buffer size of ChunkWriter and the size at which it writes to disk.
constexpr std::size_t DOWNLOAD_CHUNK_BYTES = 1024 * 1024;

using Query = std::vector<std::pair<std::string, std::string>>;

// The path with every query key, each value form-encoded.
std::string with_query(std::string path, const Query& query) {
    // The first pair is joined with '?' and later ones with '&': q=a and category=b give
    // "?q=a&category=b". An empty value still sends its key, as "q=", and an empty query returns
    // the path unchanged.
    char separator = '?';
    for (const auto& [key, value] : query) {
        path += separator;
        path += form_encode(key);
        path += '=';
        path += form_encode(value);
        separator = '&';
    }
    return path;
}

std::string decimal(std::int64_t value) { return std::to_string(value); }

std::string body_text(const Json& body) {
    // A text that is not valid UTF-8 (a path from a foreign file system) is sent with
    // replacement characters rather than failing the request.
    return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Redirects count as failures too: 204 passes, 302 and 404 do not.
bool is_success(long status) { return status >= 200 && status < 300; }

// The reply's "error" text, or "" when the body is not a JSON object holding one.
std::string reply_error(const std::string& body) {
    try {
        const Json reply = parse_json_text(body);
        if (reply.is_object()) {
            const auto found = reply.find("error");
            if (found != reply.end() && found->is_string()) return found->get<std::string>();
        }
    } catch (const Json::exception&) {
    }
    // Callers take the empty text as the sign to build a message from the status code. A host that
    // sends an empty "error" ends up here in effect as well.
    return {};
}

// An empty optional means the text could not be parsed, which keeps it apart from a reply that is
// a valid JSON null.
std::optional<Json> parse_reply(const std::string& body) {
    try {
        return parse_json_text(body);
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

// Shared by the preview and the final call of both attention and follow-up filing, so the two
// steps describe a filing with the same six keys. The final calls add "confirmed" themselves.
Json filing_body(const std::string& source_path, const std::string& target_path, const std::string& action,
                 const std::string& folder_name, const std::string& filename, const std::string& page_order) {
    Json body = Json::object();
    body["source_path"] = source_path;
    body["target_path"] = target_path;
    body["action"] = action;
    body["folder_name"] = folder_name;
    body["filename"] = filename;
    body["page_order"] = page_order;
    return body;
}

// Both lists become JSON arrays, so an empty vector is sent as [] and not left out.
Json split_body(const std::string& source_path, const std::vector<std::int64_t>& dividers_after,
                const std::vector<std::int64_t>& skipped_pages) {
    Json body = Json::object();
    body["source_path"] = source_path;
    body["dividers_after"] = dividers_after;
    body["skipped_pages"] = skipped_pages;
    return body;
}

Json merge_body(const std::string& source_path, const std::string& destination_path, const Json& decisions) {
    Json body = Json::object();
    body["source_path"] = source_path;
    body["destination_path"] = destination_path;
    // A null would reach the host as "decisions": null; an empty object keeps the value's type the
    // same whether or not decisions were made.
    body["decisions"] = decisions.is_null() ? Json::object() : decisions;
    return body;
}

// The draft sits under its own "profile" key, which leaves room for sibling keys such as the
// "values" added for an output preview.
Json profile_body(const ProcessingProfileDraft& draft) {
    Json body = Json::object();
    body["profile"] = processing_profile_to_dict(draft);
    return body;
}

Json password_body(const std::string& password, bool confirmed) {
    Json body = Json::object();
    body["password"] = password;
    body["confirmed"] = confirmed;
    return body;
}

// An open file descriptor, closed when it goes.
class FileDescriptor {
public:
    // Takes ownership of the descriptor. A negative number, as a failed open returns, is accepted
    // and never closed.
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { close(); }
    // A copy would close the same number twice, and by then the number could belong to another
    // file.
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    // Returns whether closing succeeded, which the destructor cannot report, so code that must
    // know calls this itself. Closing again does nothing and returns true.
    bool close() {
        if (fd_ < 0) return true;
        // The member is set to -1 before the result is known, so a failed close is not tried again
        // by the destructor.
        const int result = ::close(std::exchange(fd_, -1));
        return result == 0;
    }

private:
    int fd_;
};

// write may accept fewer bytes than offered, so the loop drops the written part and offers the
// rest: if 4096 of 10000 bytes go out, the next call starts at byte 4096 with 5904 left.
void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            // A signal interrupted the call before anything was written, so the same bytes are
            // offered again.
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "write");
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

// Collects the streamed body and writes it to the file in chunks of 1 MiB.
class ChunkWriter {
public:
    // The descriptor is borrowed and must stay open as long as the writer is used. Reserving the
    // full chunk up front keeps the buffer from growing step by step.
    explicit ChunkWriter(int fd) : fd_(fd) { buffer_.reserve(DOWNLOAD_CHUNK_BYTES); }
    void add(std::string_view bytes) {
        while (!bytes.empty()) {
            // Takes only what still fits. With 1048000 bytes buffered and 1000 arriving, 576 fill
            // the chunk, it is written, and the other 424 start the next one. The buffer is below
            // the limit at the top of each pass, so at least one byte is taken and the loop ends.
            const std::size_t take = std::min(bytes.size(), DOWNLOAD_CHUNK_BYTES - buffer_.size());
            buffer_.append(bytes.substr(0, take));
            bytes.remove_prefix(take);
            if (buffer_.size() == DOWNLOAD_CHUNK_BYTES) flush();
        }
    }
    // Writes whatever is buffered, full or not. The owner has to call it after the last add,
    // because no destructor writes the remainder.
    void flush() {
        write_all(fd_, buffer_);
        buffer_.clear();
    }

private:
    int fd_;
    std::string buffer_;
};

// Reads a local PDF for an upload: refuses one over the limit before reading it.
std::string read_upload(const fs::path& local_file, const std::string& too_large, const std::string& failed) {
    std::error_code error;
    const auto size = fs::file_size(local_file, error);
    // A missing file or a folder has no size to report and ends here, with the caller's general
    // failure text.
    if (error) throw HostError(failed);
    // A file of exactly the limit passes; one byte more is refused.
    if (size > MAX_PDF_UPLOAD_BYTES) throw HostError(too_large);
    std::string bytes;
    try {
        bytes = read_file(local_file);
    } catch (const std::exception&) {
        // Read errors get the caller's wording, so the user sees one message for each kind of
        // upload.
        throw HostError(failed);
    }
    if (bytes.size() > MAX_PDF_UPLOAD_BYTES) throw HostError(too_large);  // grew while being read
    return bytes;
}

}  // namespace

// Hashing gives a fixed-length name free of slashes, whatever path the key contains.
// cached_download cuts the four characters of ".pdf" off again, so the ending must keep that
// length.
std::string cache_file_name(const std::string& key_text) { return sha256_hex(key_text) + ".pdf"; }

// The starting profile cache has the same four keys that sync_processing_profiles fills in, so its
// shape does not depend on whether a sync has happened.
HostClient::HostClient(std::string base_url, fs::path data_folder)
    : base_url_([&] {
          while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
          return std::move(base_url);
      }()),
      data_folder_(std::move(data_folder)) {
    profiles_cache_ = Json::object();
    profiles_cache_["revision"] = "";
    profiles_cache_["items"] = Json::array();
    profiles_cache_["versions"] = Json::object();
    profiles_cache_["can_activate_shadow"] = false;
}

std::optional<std::string> HostClient::token() const {
    // The value is copied while the lock is held, so the caller's copy is unaffected by a later
    // login or logout.
    std::lock_guard lock(mutex_);
    return token_;
}

std::string HostClient::workstation() const {
    std::lock_guard lock(mutex_);
    return workstation_;
}

std::string HostClient::windows_username() const {
    std::lock_guard lock(mutex_);
    return windows_username_;
}

// Reads all three values under one lock. Calling the three getters in turn would let a login slip
// in between and pair one session's token with another's workstation.
HostClient::Identity HostClient::identity() const {
    std::lock_guard lock(mutex_);
    return Identity{token_, workstation_, windows_username_};
}

namespace {

// Without a token the header is left out altogether, so a call made before login goes out without
// one.
void add_authorization(HttpHeaders& headers, const std::optional<std::string>& token) {
    if (token) headers.emplace_back("Authorization", "Bearer " + *token);
}

// Empty names send no header. Longer ones are cut by code points, not bytes, so that a multi-byte
// character is not split.
void add_workstation(HttpHeaders& headers, const std::string& workstation, const std::string& windows_username) {
    if (!workstation.empty()) {
        headers.emplace_back("X-Ravlo-Workstation", cut_code_points(workstation, WORKSTATION_HEADER_CHARACTERS));
    }
    if (!windows_username.empty()) {
        headers.emplace_back("X-Ravlo-Windows-User",
                             cut_code_points(windows_username, WORKSTATION_HEADER_CHARACTERS));
    }
}

// The one timeout is applied to connecting and to reading separately, so a call can take longer in
// total than the number given.
HttpRequest make_request(const std::string& method, std::string url, seconds timeout) {
    HttpRequest request;
    request.method = method;
    request.url = std::move(url);
    request.connect_timeout = timeout;
    request.read_timeout = timeout;
    request.total_timeout = std::chrono::milliseconds(0);
    request.allow_plain_http_to_network = true;  // the host API is plain HTTP on the local network
    return request;
}

}  // namespace

// Takes the identity once, at the start; a login or logout while the request runs does not change
// its headers.
Json HostClient::request(const std::string& method, const std::string& target, const std::optional<Json>& body,
                         seconds timeout) {
    return request_as(identity(), method, target, body, timeout);
}

// Takes the identity as an argument so that logout can still send a token the client has already
// given up.
Json HostClient::request_as(const Identity& who, const std::string& method, const std::string& target,
                            const std::optional<Json>& body, seconds timeout) {
    HttpRequest request = make_request(method, base_url_ + target, timeout);
    request.headers.emplace_back("Accept", "application/json");
    // No body and an empty object differ: the first sends neither content nor a Content-Type, the
    // second sends "{}" as JSON.
    if (body) {
        request.body = body_text(*body);
        request.headers.emplace_back("Content-Type", "application/json");
    }
    add_authorization(request.headers, who.token);
    add_workstation(request.headers, who.workstation, who.windows_username);

    HttpResponse response;
    try {
        response = http_send(request);
    } catch (const std::exception&) {
        // Whatever http_send throws becomes one text, so callers need to handle only HostError for
        // transport failures.
        throw HostError(HOST_UNAVAILABLE);
    }
    if (!is_success(response.status)) {
        std::string text = reply_error(response.body);
        // The host's own "error" text wins. A 503 with an HTML page holds none, so it is reported
        // as "Host returned 503".
        if (text.empty()) text = "Host returned " + std::to_string(response.status);
        throw HostError(text);
    }
    auto reply = parse_reply(response.body);
    if (!reply) throw HostError(HOST_UNAVAILABLE);  // a success reply the client cannot read
    return std::move(*reply);
}

// ---- Session ------------------------------------------------------------------------------

Json HostClient::health() { return get("/api/v1/health", seconds(5)); }

// Stores the trimmed names, signs in, and keeps the token from the reply. The names are stored
// first because the login request itself already carries them as headers; they stay stored if the
// login fails.
std::string HostClient::login(const std::string& username, const std::string& password,
                              const std::string& workstation, const std::string& windows_username) {
    {
        std::lock_guard lock(mutex_);
        workstation_ = trim(workstation);
        windows_username_ = trim(windows_username);
    }
    Json body = Json::object();
    body["username"] = username;
    body["password"] = password;
    body["workstation"] = workstation;
    body["windows_username"] = windows_username;
    const Json reply = post("/api/v1/auth/login", body, seconds(5));
    // The reply is checked in full before token_ is touched, so an unusable one leaves the earlier
    // token in place.
    if (!reply.is_object()) throw HostError(HOST_UNAVAILABLE);
    const auto token = reply.find("token");
    if (token == reply.end() || !token->is_string() || token->get<std::string>().empty()) {
        throw HostError(HOST_UNAVAILABLE);
    }
    const auto name = reply.find("username");
    {
        // The lock is taken a second time just to store the token, so other threads were not held
        // up while the host answered.
        std::lock_guard lock(mutex_);
        token_ = token->get<std::string>();
    }
    // A missing name is not an error: the login stands and the caller gets an empty string.
    return name == reply.end() ? std::string() : as_text(*name);
}

// Signs out locally and then tells the host. If the request fails, HostError reaches the caller,
// but the token is already gone.
void HostClient::logout() {
    Identity who;
    {
        std::lock_guard lock(mutex_);
        // Not signed in means nothing is sent, so a second logout is harmless. Of two threads
        // logging out together, only the one that takes the token sends a request.
        if (!token_) return;
        // Taken out first: the client is signed out whatever the request's outcome.
        who = Identity{std::exchange(token_, std::nullopt), workstation_, windows_username_};
    }
    // Goes through request_as with the saved identity, since request would read the members again
    // and find no token.
    request_as(who, "POST", "/api/v1/auth/logout", Json::object(), seconds(5));
}

// ---- Archive ------------------------------------------------------------------------------

Json HostClient::dashboard() { return get("/api/v1/dashboard", seconds(5)); }
Json HostClient::waiting() { return get("/api/v1/waiting", seconds(15)); }
Json HostClient::attention() { return get("/api/v1/attention", seconds(15)); }

// All three filters are sent even when empty, so the host sees the same keys on every call.
Json HostClient::audit_events(const std::string& query, const std::string& category, const std::string& result) {
    return get(with_query("/api/v1/audit", {{"q", query}, {"category", category}, {"result", result}}), seconds(15));
}

Json HostClient::quarantine() { return get("/api/v1/quarantine", seconds(15)); }
Json HostClient::operation_lock_status() { return get("/api/v1/operation-lock", seconds(15)); }
Json HostClient::customer_folders() { return get("/api/v1/customer-folders", seconds(120)); }

// Starting from an explicit array makes an empty vector go out as "pairs": [] and not as null.
Json HostClient::ignore_folder_similarities(const std::vector<FolderPair>& pairs) {
    Json list = Json::array();
    for (const auto& pair : pairs) {
        Json item = Json::object();
        item["folder_a"] = pair.folder_a;
        item["folder_b"] = pair.folder_b;
        list.push_back(std::move(item));
    }
    Json body = Json::object();
    body["pairs"] = std::move(list);
    return post("/api/v1/customer-folders/ignore-similarities", body, seconds(120));
}

Json HostClient::preview_customer_folder_merge(const std::string& source_path, const std::string& destination_path,
                                               const Json& decisions) {
    return post("/api/v1/customer-folders/merge-preview", merge_body(source_path, destination_path, decisions),
                seconds(120));
}

// Sends the body of the preview plus "confirmed", so passing the same arguments to both calls
// makes them describe the same merge.
Json HostClient::merge_customer_folders(const std::string& source_path, const std::string& destination_path,
                                        const Json& decisions) {
    Json body = merge_body(source_path, destination_path, decisions);
    body["confirmed"] = true;
    return post("/api/v1/customer-folders/merge", body, seconds(600));
}

Json HostClient::merge_recoveries() { return get("/api/v1/merge-recoveries", seconds(120)); }

// preview_only chooses the address and the "confirmed" flag together, so they cannot contradict
// each other: true gives undo-preview with confirmed false, false gives undo with confirmed true.
Json HostClient::undo_customer_folder_merge(const std::string& manifest_path, bool preview_only) {
    Json body = Json::object();
    body["manifest_path"] = manifest_path;
    body["confirmed"] = !preview_only;
    return post(preview_only ? "/api/v1/merge-recoveries/undo-preview" : "/api/v1/merge-recoveries/undo", body,
                seconds(600));
}

// As with undoing a merge, one flag sets both the address and "confirmed". The password goes along
// with the preview too.
Json HostClient::move_to_quarantine(const std::string& source_path, const std::string& reason,
                                    const std::string& password, bool preview_only) {
    Json body = Json::object();
    body["source_path"] = source_path;
    body["reason"] = reason;
    body["password"] = password;
    body["confirmed"] = !preview_only;
    return post(preview_only ? "/api/v1/quarantine/preview-move" : "/api/v1/quarantine/move", body, seconds(120));
}

Json HostClient::restore_quarantine(const std::string& source_path, const std::string& action,
                                    const std::string& password, bool preview_only) {
    Json body = Json::object();
    body["source_path"] = source_path;
    body["action"] = action;
    body["password"] = password;
    body["confirmed"] = !preview_only;
    return post(preview_only ? "/api/v1/quarantine/preview-restore" : "/api/v1/quarantine/restore", body,
                seconds(120));
}

Json HostClient::preview_attention_resolution(const std::string& source_path, const std::string& target_path,
                                              const std::string& action, const std::string& folder_name,
                                              const std::string& filename, const std::string& page_order) {
    return post("/api/v1/attention/preview",
                filing_body(source_path, target_path, action, folder_name, filename, page_order), seconds(30));
}

// Takes the same arguments as the preview and adds only "confirmed"; the longer timeout belongs to
// the call that does the work.
Json HostClient::resolve_attention(const std::string& source_path, const std::string& target_path,
                                   const std::string& action, const std::string& folder_name,
                                   const std::string& filename, const std::string& page_order) {
    Json body = filing_body(source_path, target_path, action, folder_name, filename, page_order);
    body["confirmed"] = true;
    return post("/api/v1/attention/resolve", body, seconds(120));
}

Json HostClient::preview_manual_split(const std::string& source_path, const std::vector<std::int64_t>& dividers_after,
                                      const std::vector<std::int64_t>& skipped_pages) {
    return post("/api/v1/attention/manual-split/preview", split_body(source_path, dividers_after, skipped_pages),
                seconds(30));
}

Json HostClient::complete_manual_split(const std::string& source_path, const std::vector<std::int64_t>& dividers_after,
                                       const std::vector<std::int64_t>& skipped_pages) {
    // Built by the same helper as the preview, so the dividers and skipped pages are encoded alike
    // in both steps.
    Json body = split_body(source_path, dividers_after, skipped_pages);
    body["confirmed"] = true;
    return post("/api/v1/attention/manual-split/complete", body, seconds(180));
}

Json HostClient::preview_follow_up(const std::string& source_path, const std::string& target_path,
                                   const std::string& action, const std::string& folder_name,
                                   const std::string& filename, const std::string& page_order) {
    return post("/api/v1/follow-up/preview",
                filing_body(source_path, target_path, action, folder_name, filename, page_order), seconds(30));
}

Json HostClient::file_follow_up(const std::string& source_path, const std::string& target_path,
                                const std::string& action, const std::string& folder_name,
                                const std::string& filename, const std::string& page_order) {
    Json body = filing_body(source_path, target_path, action, folder_name, filename, page_order);
    body["password"] = "";
    body["confirmed"] = true;
    return post("/api/v1/follow-up/file", body, seconds(120));
}

Json HostClient::archive_search(const std::string& query) {
    return get(with_query("/api/v1/archive/search", {{"q", query}}), seconds(120));
}

Json HostClient::archive_paths() { return get("/api/v1/archive/paths", seconds(15)); }
Json HostClient::follow_up_sources() { return get("/api/v1/follow-up/sources", seconds(15)); }

Json HostClient::delete_follow_up(const std::string& source_path) {
    Json body = Json::object();
    body["source_path"] = source_path;
    body["confirmed"] = true;
    return post("/api/v1/follow-up/delete", body, seconds(30));
}

// Sends back the path, time and size just as the listed item holds them, without converting their
// types.
Json HostClient::delete_attention(const Json& item) {
    const auto member = [&](const char* name) {
        // A missing member, or an item that is not an object, yields null. The three keys are
        // therefore present in the body in every case, and judging a null is left to the host.
        if (!item.is_object()) return Json();
        const auto found = item.find(name);
        return found == item.end() ? Json() : *found;
    };
    Json body = Json::object();
    body["source_path"] = member("path");
    body["modified_at"] = member("modified_at");
    body["size_bytes"] = member("size_bytes");
    body["confirmed"] = true;
    return post("/api/v1/attention/delete", body, seconds(30));
}

Json HostClient::archive_children(const std::string& path) {
    return get(with_query("/api/v1/archive/children", {{"path", path}}), seconds(30));
}

Json HostClient::archive_live_search(const std::string& query) {
    return get(with_query("/api/v1/archive/live-search", {{"q", query}}), seconds(120));
}

Json HostClient::refresh_archive_index() { return post("/api/v1/archive/refresh", Json::object(), seconds(120)); }

// ---- Scheduled task -----------------------------------------------------------------------

Json HostClient::task_status() { return get("/api/v1/task-status", seconds(45)); }
Json HostClient::task_preflight() { return get("/api/v1/task-preflight", seconds(45)); }

Json HostClient::prepare_ravlo_task(const std::string& password, bool confirmed, const TaskPreparation& task) {
    Json body = password_body(password, confirmed);
    body["start_time"] = task.start_time;
    body["run_mode"] = task.run_mode;
    body["windows_username"] = task.windows_username;
    body["windows_password"] = task.windows_password;
    return post("/api/v1/task/prepare", body, seconds(60));
}

Json HostClient::activate_ravlo_cutover(const std::string& password, bool confirmed,
                                        std::optional<std::int64_t> version_id) {
    Json body = password_body(password, confirmed);
    // The key is left out when no version was chosen, which the host can tell apart from any
    // number, 0 included.
    if (version_id) body["version_id"] = *version_id;
    return post("/api/v1/task/activate", body, seconds(60));
}

Json HostClient::rollback_ravlo_cutover(const std::string& password, bool confirmed) {
    return post("/api/v1/task/rollback", password_body(password, confirmed), seconds(60));
}

Json HostClient::run_ravlo_now() { return post("/api/v1/task/run", Json::object(), seconds(30)); }
Json HostClient::ravlo_run_progress() { return get("/api/v1/task/progress", seconds(5)); }

Json HostClient::stop_ravlo_after_current() {
    return post("/api/v1/task/stop-after-current", Json::object(), seconds(30));
}

Json HostClient::set_ravlo_task_enabled(bool enabled) {
    Json body = Json::object();
    body["enabled"] = enabled;
    return post("/api/v1/task/enabled", body, seconds(30));
}

Json HostClient::skip_next_ravlo_run() { return post("/api/v1/task/skip-next", Json::object(), seconds(30)); }

Json HostClient::change_ravlo_task_time(const std::string& start_time) {
    Json body = Json::object();
    body["start_time"] = start_time;
    return post("/api/v1/task/change-time", body, seconds(30));
}

// ---- Processing Profiles, AI and Shadow ---------------------------------------------------

Json HostClient::processing_profiles() { return get("/api/v1/profiles", seconds(15)); }

Json HostClient::processing_profile_version(std::int64_t version_id) {
    return get("/api/v1/profile-versions/" + decimal(version_id), seconds(15));
}

Json HostClient::validate_processing_profile(const ProcessingProfileDraft& draft) {
    return post("/api/v1/profiles/validate", profile_body(draft), seconds(15));
}

Json HostClient::preview_processing_profile_output(const ProcessingProfileDraft& draft, const Json& values) {
    Json body = profile_body(draft);
    // Null stands for "no values given" and is sent as an empty object.
    body["values"] = values.is_null() ? Json::object() : values;
    return post("/api/v1/profiles/preview-output", body, seconds(30));
}

Json HostClient::ai_provider_status(std::int64_t example_count) {
    return get(with_query("/api/v1/ai/provider-status", {{"examples", decimal(example_count)}}), seconds(15));
}

Json HostClient::ai_settings() { return get("/api/v1/ai/settings", seconds(15)); }

Json HostClient::save_ai_settings(const std::string& provider, const std::string& model, const std::string& password,
                                  const std::string& api_key, bool remove_key) {
    Json body = Json::object();
    body["provider"] = provider;
    body["model"] = model;
    body["password"] = password;
    body["api_key"] = api_key;
    body["remove_key"] = remove_key;
    return post("/api/v1/ai/settings", body, seconds(30));
}

Json HostClient::test_ai_connection() { return post("/api/v1/ai/test-connection", Json::object(), seconds(45)); }

Json HostClient::start_profile_test(std::int64_t version_id, const std::string& mode, bool confirmed) {
    Json body = Json::object();
    body["mode"] = mode;
    body["confirmed"] = confirmed;
    return post("/api/v1/profile-versions/" + decimal(version_id) + "/test-runs", body, seconds(15));
}

Json HostClient::profile_test_run(std::int64_t test_run_id) {
    return get("/api/v1/profile-test-runs/" + decimal(test_run_id), seconds(15));
}

Json HostClient::profile_test_runs(std::int64_t version_id) {
    return get("/api/v1/profile-versions/" + decimal(version_id) + "/test-runs", seconds(15));
}

Json HostClient::review_profile_test_run(std::int64_t test_run_id, const std::string& review_status) {
    Json body = Json::object();
    body["review_status"] = review_status;
    return post("/api/v1/profile-test-runs/" + decimal(test_run_id) + "/review", body, seconds(15));
}

Json HostClient::test_processing_profile_folders(const std::vector<ProfileFolderCheck>& folders) {
    Json list = Json::array();
    for (const auto& folder : folders) {
        Json item = Json::object();
        item["purpose"] = folder.purpose;
        item["path"] = folder.path;
        list.push_back(std::move(item));
    }
    Json body = Json::object();
    body["folders"] = std::move(list);
    return post("/api/v1/profiles/test-folders", body, seconds(30));
}

// Drops only the remembered revision, not the cached content. With nothing to compare against, the
// next sync_processing_profiles fetches the versions again even when it is not forced.
void HostClient::forget_profiles_revision() {
    std::lock_guard lock(mutex_);
    profiles_revision_.reset();
}

Json HostClient::create_processing_profile(const ProcessingProfileDraft& draft) {
    Json reply = post("/api/v1/profiles", profile_body(draft), seconds(15));
    // Reached only when the post succeeded; a refused request throws before this and leaves the
    // remembered revision valid.
    forget_profiles_revision();
    return reply;
}

Json HostClient::save_processing_profile_version(std::int64_t profile_id, const ProcessingProfileDraft& draft) {
    Json reply = post("/api/v1/profiles/" + decimal(profile_id) + "/versions", profile_body(draft), seconds(15));
    forget_profiles_revision();
    return reply;
}

Json HostClient::processing_profile_activation_checks(std::int64_t version_id) {
    return get("/api/v1/profile-versions/" + decimal(version_id) + "/activation-checks", seconds(15));
}

Json HostClient::lock_processing_profile_for_shadow(std::int64_t version_id, const std::string& password) {
    Json body = Json::object();
    body["password"] = password;
    Json reply = post("/api/v1/profile-versions/" + decimal(version_id) + "/lock-shadow", body, seconds(15));
    // Locking goes through the same step as creating and saving, so the next sync fetches the
    // profiles afresh.
    forget_profiles_revision();
    return reply;
}

Json HostClient::shadow_status() { return get("/api/v1/shadow/status", seconds(30)); }

Json HostClient::start_shadow_scan(bool confirmed) {
    Json body = Json::object();
    body["confirmed"] = confirmed;
    return post("/api/v1/shadow/scan", body, seconds(30));
}

Json HostClient::reconcile_shadow_results() { return post("/api/v1/shadow/reconcile", Json::object(), seconds(30)); }

Json HostClient::review_shadow_result(std::int64_t result_id, const std::string& decision, const std::string& notes) {
    Json body = Json::object();
    body["decision"] = decision;
    body["notes"] = notes;
    return post("/api/v1/shadow/results/" + decimal(result_id) + "/review", body, seconds(30));
}

Json HostClient::correct_shadow_result(std::int64_t result_id, const ShadowCorrectionValues& correction) {
    Json body = Json::object();
    body["set_number"] = correction.set_number;
    body["field_key"] = correction.field_key;
    body["field_label"] = correction.field_label;
    body["ravlo_value"] = correction.ravlo_value;
    body["production_value"] = correction.production_value;
    body["corrected_value"] = correction.corrected_value;
    body["value_source"] = correction.value_source;
    body["notes"] = correction.notes;
    return post("/api/v1/shadow/results/" + decimal(result_id) + "/corrections", body, seconds(30));
}

// Fetches the profile list, and when its revision differs from the remembered one, or force is
// set, also the latest version of each listed profile. The result replaces the cache and is
// returned as a copy.
Json HostClient::sync_processing_profiles(bool force) {
    // The list is requested on every call. A matching revision saves only the further requests,
    // one for each version.
    const Json listing = processing_profiles();
    const auto member = [&](const char* name) {
        if (!listing.is_object()) return Json();
        const auto found = listing.find(name);
        return found == listing.end() ? Json() : *found;
    };
    const std::string revision = as_text(member("revision"));
    // force skips the comparison, not the storing: a forced sync still updates the cache and the
    // revision.
    if (!force) {
        std::lock_guard lock(mutex_);
        if (profiles_revision_ && *profiles_revision_ == revision) return profiles_cache_;
    }
    Json items = member("items");
    // Anything but an array is treated as an empty list, which gives the loop below and the cache
    // a fixed type to work with.
    if (!items.is_array()) items = Json::array();
    // The versions are fetched without holding the lock, so other calls go on meanwhile.
    Json versions = Json::object();
    // Entries without a usable whole number are skipped but stay in "items". With three profiles
    // of which one has no version, two requests are sent.
    for (const Json& item : items) {
        if (!item.is_object()) continue;
        const auto found = item.find("latest_version_id");
        if (found == item.end()) continue;
        const auto version_id = whole_number(*found);
        if (!version_id) continue;
        // JSON object keys are strings, so version 17 is stored under "17". If one of these
        // requests throws, the function ends before storing anything, and the old cache and
        // revision remain.
        versions[decimal(*version_id)] = processing_profile_version(*version_id);
    }
    Json cache = Json::object();
    cache["revision"] = revision;
    // Moved only here, after the loop has finished reading the list.
    cache["items"] = std::move(items);
    cache["versions"] = std::move(versions);
    const Json can_activate = member("can_activate_shadow");
    // The host's value may be missing or not a boolean; the cache always holds a real true or
    // false.
    cache["can_activate_shadow"] = can_activate.is_boolean() ? can_activate.get<bool>() : truthy(can_activate);
    // Revision and content change under one lock, so a reader that matches the revision gets the
    // content belonging to it.
    std::lock_guard lock(mutex_);
    profiles_revision_ = revision;
    profiles_cache_ = cache;
    return cache;
}

// ---- PDF transfers ------------------------------------------------------------------------

fs::path HostClient::cache_folder(const char* name) const {
    // A client built without a data folder uses the program's default one.
    return (data_folder_.empty() ? data_directory() : data_folder_) / name;
}

// Returns the path of the cached PDF, downloading it when needed. The order is: claim the file
// name, look for a usable copy, stream into a temporary file, check it, then rename it into place.
// The claim is held until the function returns or throws.
fs::path HostClient::cached_download(const char* folder_name, const std::string& key_text, bool reusable,
                                     const std::string& target, const TransferTexts& texts) {
    fs::path folder;
    try {
        folder = cache_folder(folder_name);
        // An existing folder is not an error here, so no check is needed beforehand.
        fs::create_directories(folder);
    } catch (const std::exception&) {
        throw HostError(texts.failed);
    }
    const std::string name = cache_file_name(key_text);
    // Kept const because Release below refers to it: a return cannot move the path out before the
    // claim is erased from downloads_, which would leave the entry behind and later downloads
    // waiting.
    const fs::path final_path = folder / name;
    // Swaps the ending ".pdf" for ".tmp" in the same folder, which keeps the later rename within
    // one file system. The name is the same on every attempt, which works because the claim admits
    // one download at a time.
    const fs::path temporary = folder / (name.substr(0, name.size() - 4) + ".tmp");

    // Two downloads of one cache file (two windows showing one PDF) take turns: the second
    // finds the first one's file and sends nothing.
    {
        std::unique_lock lock(downloads_mutex_);
        // Only the same path waits; other files download in parallel. The check and the insert
        // below happen under one hold of the lock, so two threads cannot both claim the path.
        download_finished_.wait(lock, [&] { return downloads_.count(final_path) == 0; });
        downloads_.insert(final_path);
    }
    // Gives up the claim on every way out, by return or by exception.
    struct Release {
        HostClient& client;
        const fs::path& path;
        ~Release() {
            {
                std::lock_guard lock(client.downloads_mutex_);
                client.downloads_.erase(path);
            }
            // All waiters share one condition variable though they may want different files.
            // Waking a single one could pick a thread whose file is still busy and leave the right
            // one asleep.
            client.download_finished_.notify_all();
        }
    } release{*this, final_path};

    // A key without a modification time (or checksum) names no version of the file, so its
    // cached copy may be stale: it is downloaded again and replaced.
    std::error_code error;
    // An empty file does not count as a copy. The error check has to come last: on failure
    // file_size returns the largest possible number, which passes the "> 0" test.
    if (reusable && fs::is_regular_file(final_path, error) && fs::file_size(final_path, error) > 0 && !error)
        return final_path;

    // A failed removal is ignored so that it does not replace the error being reported. A leftover
    // file is truncated by the next attempt.
    const auto discard = [&] {
        std::error_code ignored;
        fs::remove(temporary, ignored);
    };
    HttpRequest request = make_request("GET", base_url_ + target, seconds(60));
    request.headers.emplace_back("Accept", "application/pdf");
    add_authorization(request.headers, token());
    HttpResponse response;
    try {
        // O_TRUNC clears what an earlier attempt may have left, so old bytes cannot end up behind
        // a shorter new body. O_CLOEXEC keeps the descriptor out of programs started meanwhile.
        FileDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (file.get() < 0) throw std::system_error(errno, std::generic_category(), "open");
        ChunkWriter writer(file.get());
        std::uint64_t received = 0;
        // Counts the bytes as they pass to the writer. The sink refers to variables of this try
        // block, so the request must not be sent again once the block has ended.
        request.body_sink = [&writer, &received](std::string_view bytes) {
            writer.add(bytes);
            received += bytes.size();
        };
        response = http_send(request);
        if (is_success(response.status)) {
            // A body the host ended early never takes the cache file's name.
            const std::string announced = response.header("content-length");
            // Compared as text: "5000" announced against 4096 received is a failure. Without the
            // header there is nothing to compare, and the body is taken as it came.
            if (!announced.empty() && announced != std::to_string(received))
                throw RuntimeFailure("The download ended early");
            // Writes the last partial chunk; a PDF smaller than 1 MiB reaches the disk only here.
            writer.flush();
            // The data is forced to disk before the rename, so that a crash does not leave the
            // final name on an incomplete file.
            if (::fsync(file.get()) != 0) throw std::system_error(errno, std::generic_category(), "fsync");
            // Some write errors show up only on closing, so the result is checked here instead of
            // leaving it to the destructor.
            if (!file.close()) throw std::system_error(errno, std::generic_category(), "close");
            // Replaces an older copy in one step: another reader opens either the old file or the
            // complete new one.
            fs::rename(temporary, final_path);
            return final_path;
        }
    } catch (const std::exception&) {
        discard();
        throw HostError(texts.failed);
    }
    // Reached when the host answered with a status outside 200 to 299. The status goes into the
    // message, as in "Preview unavailable (404)".
    discard();
    throw HostError(fmt::format("{} ({})", texts.unavailable, response.status));
}

// The modification time is part of the key, so a changed file gets a new cache name. Without one,
// "a.pdf" has the key "a.pdf|", and the copy under that name is downloaded again on every call.
fs::path HostClient::download_preview(const std::string& path, const std::optional<std::string>& modified_at) {
    return cached_download(PREVIEW_CACHE_FOLDER, path + "|" + modified_at.value_or(""),
                           !modified_at.value_or("").empty(),
                           with_query("/api/v1/preview", {{"path", path}}),
                           TransferTexts{"Preview unavailable", "Preview could not be downloaded"});
}

// Works like the preview, with the checksum in place of the modification time and a cache folder
// of its own.
fs::path HostClient::download_profile_sample(const std::string& path, const std::optional<std::string>& checksum) {
    return cached_download(PROFILE_SAMPLE_CACHE_FOLDER, path + "|" + checksum.value_or(""),
                           !checksum.value_or("").empty(),
                           with_query("/api/v1/profile-samples", {{"path", path}}),
                           TransferTexts{"Example PDF unavailable", "Example PDF could not be downloaded"});
}

namespace {

// The wording for one kind of upload. The pointers are not owned; both callers pass string
// literals, which live as long as the program.
struct UploadTexts {
    const char* too_large;
    const char* refused;  // the prefix of "... (status)"
    const char* failed;
};

// Sends the bytes as a raw PDF; returns the status and the reply body, or throws HostError.
HttpResponse send_upload(HttpRequest request, std::string bytes, const fs::path& local_file,
                         const UploadTexts& texts) {
    request.headers.emplace_back("Accept", "application/json");
    request.headers.emplace_back("Content-Type", "application/pdf");
    // Header values cannot safely carry every character a file name may hold, so a space, for
    // example, travels as %20. Only the last part of the path is sent.
    request.headers.emplace_back("X-Ravlo-Filename", percent_encode(local_file.filename().string()));
    // Moved, not copied, since the PDF may be close to the upload limit in size.
    request.body = std::move(bytes);
    HttpResponse response;
    try {
        response = http_send(request);
    } catch (const std::exception&) {
        throw HostError(texts.failed);
    }
    if (!is_success(response.status)) {
        std::string text = reply_error(response.body);
        // Used when the host gave no "error" text: a bare 500 becomes "Sample upload failed
        // (500)".
        if (text.empty()) text = fmt::format("{} ({})", texts.refused, response.status);
        throw HostError(text);
    }
    return response;
}

}  // namespace

Json HostClient::upload_profile_sample(std::int64_t profile_id, const fs::path& local_file) {
    const UploadTexts texts{"Example PDF must be under 100 MB", "Sample upload failed",
                            "Sample could not be uploaded"};
    // Size and readability are settled first, so a file that is too large costs no request.
    std::string bytes = read_upload(local_file, texts.too_large, texts.failed);
    HttpRequest request =
        make_request("POST", base_url_ + "/api/v1/profiles/" + decimal(profile_id) + "/samples", seconds(120));
    add_authorization(request.headers, token());
    const HttpResponse response = send_upload(std::move(request), std::move(bytes), local_file, texts);
    auto reply = parse_reply(response.body);
    if (!reply) throw HostError(texts.failed);
    return std::move(*reply);
}

// Uploads the PDF and then removes the local original, unless it lies in a protected folder. The
// host's reply is returned with added keys that tell what became of the original; a HostError
// means that it was not removed.
Json HostClient::upload_follow_up(const fs::path& local_file, const std::vector<fs::path>& protected_folders) {
    const UploadTexts texts{"Follow-up PDF must be under 100 MB", "Follow-up upload failed",
                            "Follow-up PDF could not be uploaded"};
    std::string bytes = read_upload(local_file, texts.too_large, texts.failed);
    // Has to be computed before the bytes are moved into the upload, which leaves the string
    // without its content.
    const std::string sent_checksum = sha256_hex(bytes);
    const Identity who = identity();
    HttpRequest request = make_request("POST", base_url_ + "/api/v1/follow-up/upload", seconds(120));
    add_authorization(request.headers, who.token);
    add_workstation(request.headers, who.workstation, who.windows_username);
    const HttpResponse response = send_upload(std::move(request), std::move(bytes), local_file, texts);

    // The local file goes only once the host's copy is known to hold the same bytes.
    auto reply = parse_reply(response.body);
    // A reply that is unreadable, is no object or lacks a text under "sha256" counts as
    // unverified, just like a differing checksum. The texts are compared exactly, including letter
    // case.
    const auto verified = [&] {
        if (!reply || !reply->is_object()) return false;
        const auto checksum = reply->find("sha256");
        return checksum != reply->end() && checksum->is_string() && checksum->get<std::string>() == sent_checksum;
    };
    // Thrown before any code that deletes, so the local file is still there when the caller sees
    // this message.
    if (!verified()) {
        throw HostError("The protected follow-up copy could not be verified; the original was retained");
    }
    (*reply)["original_path"] = local_file.string();
    // The first protected folder that contains the file ends the search and the file stays. Empty
    // entries are skipped and so protect nothing.
    for (const fs::path& folder : protected_folders) {
        if (!folder.empty() && is_inside(local_file, folder, true)) {
            (*reply)["original_file_removed"] = false;
            (*reply)["original_kept_in_archive"] = true;
            return std::move(*reply);
        }
    }
    std::error_code error;
    // The upload has already succeeded, so a failed removal is noted in the reply and not thrown.
    // A file that is already gone sets no error and is reported as removed.
    fs::remove(local_file, error);
    if (error) {
        (*reply)["original_file_removed"] = false;
        (*reply)["original_removal_error"] = error.message();
    } else {
        (*reply)["original_file_removed"] = true;
    }
    return std::move(*reply);
}

}  // namespace ravlo
