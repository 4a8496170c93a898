/*
 * Finds, fetches and starts a newer installer, testing what the update site publishes at each
 * step. check_for_updates reduces the published metadata to a plain JSON reply, download_update
 * turns such a reply into a verified file, and launch_installer compares that file with the reply
 * once more before starting it. The caller carries the reply and the path from step to step,
 * because the Updater stores neither. Addresses, redirect targets included, pass through
 * validate_public_url before they are used. Rejections are thrown as UpdateError with a text for
 * the user, and lower-level failures are usually turned into one.
 */
#include "gui/settings/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include <curl/curl.h>
#include <openssl/evp.h>

#include "engine/config/config.h"
#include "engine/config/version.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/text.h"
#include "support/unique_fd.h"

#ifndef RAVLO_UPDATE_HOST
// A build may define these values itself; the defaults point at the local machine. The host here
// and the host in the metadata address must agree, or check_for_updates refuses the address before
// sending anything.
#define RAVLO_UPDATE_HOST "localhost"
#endif
#ifndef RAVLO_UPDATE_METADATA_URL
#define RAVLO_UPDATE_METADATA_URL "https://localhost/downloads/ravlo/update.json"
#endif
#ifndef RAVLO_UPDATE_CA_FILE
#define RAVLO_UPDATE_CA_FILE ""
#endif
#ifndef RAVLO_UPDATE_METADATA_WAIT_MS
#define RAVLO_UPDATE_METADATA_WAIT_MS 20000
#endif
#ifndef RAVLO_UPDATE_DOWNLOAD_WAIT_MS
#define RAVLO_UPDATE_DOWNLOAD_WAIT_MS 180000
#endif
#ifndef RAVLO_UPDATE_SIGNATURE_WAIT_MS
#define RAVLO_UPDATE_SIGNATURE_WAIT_MS 30000
#endif

namespace ravlo::gui {
namespace fs = std::filesystem;

namespace {

constexpr const char* ADDRESS_INVALID = "The published Ravlo download address is invalid";
constexpr const char* NAME_INVALID = "The published Ravlo installer name is invalid";
constexpr const char* VERSION_INVALID = "The published Ravlo version is invalid";
constexpr const char* INSTALLED_VERSION_INVALID = "The installed Ravlo version is invalid";
constexpr const char* SIZE_INVALID = "The published installer size is invalid";
constexpr const char* CHECKSUM_INVALID = "The published installer checksum is invalid";
constexpr const char* SIGNING_INVALID = "The published installer signing status is invalid";
constexpr const char* INFO_INVALID = "The published update information is invalid";
constexpr const char* INFO_TOO_LARGE = "The published update information is too large";
constexpr const char* SERVICE_UNAVAILABLE = "The Ravlo update service is currently unavailable";
constexpr const char* NOT_READY = "No Ravlo update is ready to download";
constexpr const char* DOWNLOAD_FAILED = "The Ravlo installer could not be downloaded";
constexpr const char* TOO_LARGE = "The downloaded installer is larger than expected";
constexpr const char* SIZE_MISMATCH = "The downloaded installer size does not match";
constexpr const char* CHECKSUM_MISMATCH = "The downloaded installer checksum does not match";
constexpr const char* NOT_SIGNED = "The downloaded installer does not have a valid Ravlo signature";
constexpr const char* NOT_SAFE = "The Ravlo installer is not safe to launch";
constexpr const char* NOT_LAUNCHED = "The Ravlo installer could not be launched";
constexpr const char* DEFAULT_MESSAGE = "Ravlo update available.";
constexpr std::size_t MESSAGE_LIMIT = 1000;
constexpr int MAX_REDIRECTS = 5;

struct CurlUrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
// Owns a text that curl_url_get allocated, which has to be released with curl_free. A part that
// was never fetched stays null, which curl_free accepts.
struct CurlText {
    char* text = nullptr;
    ~CurlText() { curl_free(text); }
};

// Compares characters directly, so the locale has no influence. An empty text is not a number.
bool is_ascii_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// A SHA-256 digest has 32 bytes, hence 64 hex digits. The cast is needed because isxdigit is
// undefined for negative char values.
bool is_hex64(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// A whole number as update.json may give it: a JSON integer (not a boolean, not a
// float) or a text of ASCII digits alone. Values beyond the 64-bit range give nullopt.
std::optional<std::uint64_t> published_whole_number(const Json& value) {
    // Unsigned comes first because the library also reports unsigned values as integers, and one
    // above the signed range would not survive being read as int64.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v < 0) return std::nullopt;
        return static_cast<std::uint64_t>(v);
    }
    if (!value.is_string()) return std::nullopt;
    const std::string& text = value.get_ref<const std::string&>();
    // Nineteen digits always fit: 9999999999999999999 is below the 64-bit maximum
    // 18446744073709551615, so stoull cannot overflow. Longer texts are refused even if they only
    // have leading zeros.
    if (!is_ascii_digits(text) || text.size() > 19) return std::nullopt;
    return std::stoull(text);
}

// Both bounds are themselves allowed. A value that cannot be read as a whole number gets the same
// error as one out of range.
std::uint64_t checked_size(const Json& value) {
    const auto size = published_whole_number(value);
    if (!size || *size < MIN_INSTALLER_BYTES || *size > MAX_INSTALLER_BYTES) throw UpdateError(SIZE_INVALID);
    return *size;
}

// Brings the checksum into the upper-case form that upper_hex writes, so that digests can be
// compared as plain strings.
std::string checked_checksum(const Json& value) {
    if (!value.is_string()) throw UpdateError(CHECKSUM_INVALID);
    const std::string text = to_upper(trim(value.get<std::string>()));
    if (!is_hex64(text)) throw UpdateError(CHECKSUM_INVALID);
    return text;
}

std::string text_member(const Json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// Returns a reference into the object, which must outlive it, or to one shared null value that
// lasts as long as the program.
const Json& member_or_null(const Json& object, const char* name) {
    static const Json null_value;
    const auto it = object.find(name);
    return it == object.end() ? null_value : *it;
}

// Builds the one path a version's installer may have: version 1.4.0 has to end in "1.4.0.exe".
std::string installer_path(const std::string& version) {
    return std::string(INSTALLER_PATH_PREFIX) + version + ".exe";
}

std::string upper_hex(const unsigned char* bytes, unsigned int length) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        // The high four bits come first, so the byte 0x3A becomes "3A".
        out += HEX[bytes[i] >> 4];
        out += HEX[bytes[i] & 0x0F];
    }
    return out;
}

// Computes one digest over data added in pieces, which lets a download be hashed while it is
// written. upper_hex_digest finishes the context, so it may be called once and only after the last
// add.
class Sha256 {
public:
    Sha256() : context_(EVP_MD_CTX_new()) {
        if (context_ == nullptr || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1)
            throw RuntimeFailure("SHA-256 is unavailable");
    }
    ~Sha256() { EVP_MD_CTX_free(context_); }
    // A copy would hold the same context pointer and free it a second time.
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void add(std::string_view bytes) {
        if (EVP_DigestUpdate(context_, bytes.data(), bytes.size()) != 1) throw RuntimeFailure("SHA-256 failed");
    }
    std::string upper_hex_digest() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(context_, digest, &length) != 1) throw RuntimeFailure("SHA-256 failed");
        return upper_hex(digest, length);
    }
private:
    EVP_MD_CTX* context_;
};

// The SHA-256 of a file in upper-case hex, read in 1 MiB chunks.
std::string file_sha256_upper(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw RuntimeFailure("Cannot read " + path.string());
    Sha256 sum;
    std::string buffer(1024 * 1024, '\0');
    // The last read usually comes up short and puts the stream in a failed state, so its bytes are
    // added before the loop ends. A 2.5 MiB file is added as 1, 1 and 0.5 MiB.
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto got = in.gcount();
        if (got > 0) sum.add(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    }
    // Reaching the end also stops the loop; bad() singles out a real read error, which would
    // otherwise give the digest of half a file.
    if (in.bad()) throw RuntimeFailure("Cannot read " + path.string());
    return sum.upper_hex_digest();
}

// lstat looks at the entry itself, so a symbolic link is refused even if it points to a regular
// file. The size is written only when the result is true.
bool is_regular_file_no_follow(const fs::path& path, std::uintmax_t* size = nullptr) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (size != nullptr) *size = static_cast<std::uintmax_t>(st.st_size);
    return true;
}

// Removes a file or link of that name; a missing one is fine. A folder is left alone and
// reported, so nothing the user put there is deleted.
void remove_file_entry(const fs::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        throw RuntimeFailure("Cannot remove " + path.string() + ": " + std::strerror(errno));
}

void remove_quietly(const fs::path& path) noexcept {
    ::unlink(path.c_str());
}

// The wait is given to the connect limit and the read limit separately, not to the request as a
// whole.
HttpRequest update_request(const UpdaterSettings& settings, const std::string& url, std::chrono::milliseconds wait) {
    HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.headers = {{"User-Agent", update_user_agent()}};
    request.connect_timeout = wait;
    request.read_timeout = wait;
    request.ca_file = settings.ca_file;
    return request;
}

}  // namespace

UpdaterSettings build_updater_settings() {
    UpdaterSettings settings;
    settings.accepted_host = RAVLO_UPDATE_HOST;
    settings.metadata_url = RAVLO_UPDATE_METADATA_URL;
    settings.ca_file = RAVLO_UPDATE_CA_FILE;
    settings.metadata_wait = std::chrono::milliseconds(RAVLO_UPDATE_METADATA_WAIT_MS);
    settings.download_wait = std::chrono::milliseconds(RAVLO_UPDATE_DOWNLOAD_WAIT_MS);
    settings.signature_wait = std::chrono::milliseconds(RAVLO_UPDATE_SIGNATURE_WAIT_MS);
    return settings;
}

std::string update_user_agent() {
    return std::string("Ravlo/") + APP_VERSION + " Windows Update Checker";
}

// ---- Signature status and launch ---------------------------------------------------------

ProgramSignatureChecker::ProgramSignatureChecker(std::vector<std::string> argv, std::chrono::milliseconds wait)
    : argv_(std::move(argv)), wait_(wait) {}

// The path travels in an environment variable instead of the command text, so quotes or spaces in
// it are not parsed as code. A time-out, a nonzero exit code, empty output or an exception all
// become SIGNATURE_UNAVAILABLE, so a caller sees a status and not an error.
std::string ProgramSignatureChecker::status(const fs::path& installer) {
    if (argv_.empty()) return SIGNATURE_UNAVAILABLE;
    ProcessRequest request;
    request.argv = argv_;
    request.environment = {{"RAVLO_UPDATE_INSTALLER", installer.string()}};
    request.timeout = wait_;
    request.max_output_bytes = 64 * 1024;
    try {
        const ProcessResult result = run_process(request);
        if (result.timed_out || result.exit_code != 0) return SIGNATURE_UNAVAILABLE;
        std::string status = trim(result.stdout_text);
        return status.empty() ? std::string(SIGNATURE_UNAVAILABLE) : status;
    } catch (const std::exception&) {
        return SIGNATURE_UNAVAILABLE;
    }
}

namespace {

// Stands in where the platform offers no check. With it download_update and launch_installer
// refuse every installer, unless the Updater is given another checker.
class UnavailableSignatureChecker : public SignatureChecker {
public:
    std::string status(const fs::path&) override { return SIGNATURE_UNAVAILABLE; }
};

}  // namespace

std::shared_ptr<SignatureChecker> platform_signature_checker(std::chrono::milliseconds wait) {
#ifdef _WIN32
    // -NoProfile keeps the user's startup script from adding output, and -LiteralPath keeps
    // brackets in the path from acting as wildcards. The program prints the name of the status,
    // which is "Valid" for an accepted signature.
    return std::make_shared<ProgramSignatureChecker>(
        std::vector<std::string>{"powershell.exe", "-NoProfile", "-NonInteractive", "-Command",
                                 "(Get-AuthenticodeSignature -LiteralPath $env:RAVLO_UPDATE_INSTALLER)"
                                 ".Status.ToString()"},
        wait);
#else
    (void)wait;
    return std::make_shared<UnavailableSignatureChecker>();
#endif
}

// The installer is started detached because the Updates page quits the program right after the
// launch.
void DetachedInstallerLauncher::launch(const fs::path& installer) {
    ProcessRequest request;
    request.argv = {installer.string()};
    request.working_directory = installer.parent_path().string();
    start_detached_process(request);
}

// ---- Rules -------------------------------------------------------------------------------

void validate_public_url(const UpdaterSettings& settings, std::string_view url, std::string_view required_path) {
    // curl takes the address as a C string and would stop at a zero byte, leaving the rest
    // unchecked, so such an address is refused whole.
    if (url.find('\0') != std::string_view::npos) throw UpdateError(ADDRESS_INVALID);
    std::unique_ptr<CURLU, CurlUrlDeleter> handle(curl_url());
    if (!handle) throw UpdateError(ADDRESS_INVALID);
    const std::string text(url);
    // The flags are those the HTTP client parses with, so the host checked here is the
    // host it connects to.
    if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) throw UpdateError(ADDRESS_INVALID);
    CurlText scheme;
    CurlText host;
    CurlText path;
    if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme.text, 0) != CURLUE_OK ||
        curl_url_get(handle.get(), CURLUPART_HOST, &host.text, 0) != CURLUE_OK)
        throw UpdateError(ADDRESS_INVALID);
    // Scheme and host are case-insensitive in a URL and are compared that way. An empty accepted
    // host matches nothing, so missing settings refuse every address.
    if (!equals_ignoring_ascii_case(scheme.text, "https") ||
        !equals_ignoring_ascii_case(host.text, settings.accepted_host) || settings.accepted_host.empty())
        throw UpdateError(ADDRESS_INVALID);
    // The path must match exactly, case included. An empty required_path accepts any path on the
    // host, as for the release notes.
    if (!required_path.empty()) {
        if (curl_url_get(handle.get(), CURLUPART_PATH, &path.text, 0) != CURLUE_OK ||
            std::string_view(path.text) != required_path)
            throw UpdateError(NAME_INVALID);
    }
}

// Wants exactly three groups of digits after trimming: " 1.20.3 " gives "1.20.3", while "1.20" and
// "1.20.3-beta" throw. The caller passes the error text because the rule serves both the published
// and the installed version.
std::string checked_version(std::string_view text, const char* error_text) {
    const std::string version = trim(text);
    const std::vector<std::string> groups = split(version, ".");
    if (groups.size() != 3) throw UpdateError(error_text);
    for (const std::string& group : groups) {
        if (!is_ascii_digits(group)) throw UpdateError(error_text);
    }
    return version;
}

// Compares the groups as numbers without converting them, so a long group cannot overflow. Once
// leading zeros are gone, the longer group is the larger number, and groups of equal length
// compare as text. 1.10.0 against 1.9.0 is decided in the second group, two digits against one,
// and gives 1. A missing group counts as 0, and the groups are expected to be digits, as
// checked_version ensures.
int compare_versions(std::string_view a, std::string_view b) {
    const std::vector<std::string> left = split(a, ".");
    const std::vector<std::string> right = split(b, ".");
    for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
        std::string_view x = i < left.size() ? std::string_view(left[i]) : "0";
        std::string_view y = i < right.size() ? std::string_view(right[i]) : "0";
        while (x.size() > 1 && x.front() == '0') x.remove_prefix(1);
        while (y.size() > 1 && y.front() == '0') y.remove_prefix(1);
        if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
        if (const int c = x.compare(y); c != 0) return c < 0 ? -1 : 1;
    }
    return 0;
}

// ---- Updater -----------------------------------------------------------------------------

Updater::Updater(UpdaterSettings settings, std::shared_ptr<SignatureChecker> checker,
                 std::shared_ptr<InstallerLauncher> launcher)
    : settings_(std::move(settings)), checker_(std::move(checker)), launcher_(std::move(launcher)) {
    // A null checker or launcher selects the default. The wait is read from settings_ because the
    // parameter has been moved from.
    if (!checker_) checker_ = platform_signature_checker(settings_.signature_wait);
    if (!launcher_) launcher_ = std::make_shared<DetachedInstallerLauncher>();
}

// A checker that throws counts as one without an answer, so callers need only compare the result
// with SIGNATURE_VALID.
std::string Updater::installer_signature_status(const fs::path& installer) const {
    try {
        return checker_->status(installer);
    } catch (const std::exception&) {
        return SIGNATURE_UNAVAILABLE;
    }
}

Json Updater::check_for_updates(const std::string& installed_version, const std::string& metadata_url) const {
    const std::string address = metadata_url.empty() ? settings_.metadata_url : metadata_url;
    // Checked before anything is sent; the same rule is handed to the HTTP call below for redirect
    // targets.
    validate_public_url(settings_, address, UPDATE_METADATA_PATH);

    std::string body;
    HttpResponse response;
    try {
        HttpRequest request = update_request(settings_, address, settings_.metadata_wait);
        // The limit is tested before the chunk is kept, so body cannot grow past it however much
        // the server sends.
        request.body_sink = [&body](std::string_view chunk) {
            if (body.size() + chunk.size() > UPDATE_METADATA_LIMIT) throw UpdateError(INFO_TOO_LARGE);
            body.append(chunk);
        };
        response = http_send_following(std::move(request), MAX_REDIRECTS, [this](const std::string& next) {
            validate_public_url(settings_, next, UPDATE_METADATA_PATH);
        });
    } catch (const UpdateError&) {
        // Passed on unchanged, so that a precise reason such as INFO_TOO_LARGE is not replaced by
        // the general text below.
        throw;
    } catch (const std::exception&) {
        throw UpdateError(SERVICE_UNAVAILABLE);
    }
    // A 404 is an ordinary answer here, meaning that nothing is published yet. It returns before
    // the installed version is checked, so current_version is merely trimmed.
    if (response.status == 404) {
        const std::string current = trim(installed_version);
        Json result = Json::object();
        result["status"] = "not_published";
        result["current_version"] = current;
        result["message"] = "No public Ravlo update has been published yet.";
        return result;
    }
    if (response.status < 200 || response.status > 299)
        throw UpdateError("The update service returned error " + std::to_string(response.status));

    std::string_view text(body);
    // Drops a UTF-8 byte order mark from the view only; body keeps its bytes and must outlive
    // text.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    if (!is_valid_utf8(text)) throw UpdateError(INFO_INVALID);
    Json data;
    try {
        data = Json::parse(text);
    } catch (const std::exception&) {
        throw UpdateError(INFO_INVALID);
    }
    if (!data.is_object()) throw UpdateError(INFO_INVALID);

    const std::string current = checked_version(installed_version, INSTALLED_VERSION_INVALID);
    const Json& latest_value = member_or_null(data, "latest_version");
    if (!latest_value.is_string()) throw UpdateError(VERSION_INVALID);
    const std::string latest = checked_version(latest_value.get<std::string>(), VERSION_INVALID);

    const Json& download_value = member_or_null(data, "download_url");
    if (!download_value.is_string()) throw UpdateError(ADDRESS_INVALID);
    const std::string download_url = download_value.get<std::string>();
    // Ties the address to the version: metadata that announces 2.1.0 but links to the 2.0.0
    // installer is refused.
    validate_public_url(settings_, download_url, installer_path(latest));

    const Json& notes_value = member_or_null(data, "release_notes_url");
    if (!notes_value.is_string()) throw UpdateError(ADDRESS_INVALID);
    const std::string notes_url = notes_value.get<std::string>();
    validate_public_url(settings_, notes_url);

    const std::uint64_t size = checked_size(member_or_null(data, "file_size"));
    const std::string checksum = checked_checksum(member_or_null(data, "sha256"));
    // The member may be absent, but if present it must be a boolean. Its value goes no further, so
    // true does not relax the signature check.
    if (const auto it = data.find("unsigned_early_access"); it != data.end() && !it->is_boolean())
        throw UpdateError(SIGNING_INVALID);

    std::string release_message = cut_code_points(trim(text_member(data, "message")), MESSAGE_LIMIT);
    if (release_message.empty()) release_message = DEFAULT_MESSAGE;

    // The fields above are checked first, so faulty metadata throws even when no update is due. An
    // equal or older published version gives "up_to_date".
    const bool available = compare_versions(latest, current) > 0;
    Json result = Json::object();
    result["status"] = available ? "available" : "up_to_date";
    result["current_version"] = current;
    result["latest_version"] = latest;
    result["download_url"] = download_url;
    result["release_notes_url"] = notes_url;
    result["file_size"] = size;
    result["sha256"] = checksum;
    // message follows the outcome, while release_message carries the published text, or its
    // default, in both cases.
    result["message"] = available ? release_message : "Ravlo " + current + " is up to date.";
    result["release_message"] = release_message;
    return result;
}

Json Updater::download_update(const Json& check_result, const fs::path& target_folder) const {
    // The reply comes back through the caller, so its version, address, size and checksum pass the
    // same checks again before they are used.
    if (!check_result.is_object() || text_member(check_result, "status") != "available")
        throw UpdateError(NOT_READY);
    const Json& version_value = member_or_null(check_result, "latest_version");
    if (!version_value.is_string()) throw UpdateError(VERSION_INVALID);
    const std::string version = checked_version(version_value.get<std::string>(), VERSION_INVALID);
    const Json& url_value = member_or_null(check_result, "download_url");
    if (!url_value.is_string()) throw UpdateError(ADDRESS_INVALID);
    const std::string url = url_value.get<std::string>();
    validate_public_url(settings_, url, installer_path(version));
    const std::uint64_t size = checked_size(member_or_null(check_result, "file_size"));
    const std::string checksum = checked_checksum(member_or_null(check_result, "sha256"));

    fs::path folder = target_folder;
    fs::path target;
    fs::path partial;
    try {
        if (folder.empty()) folder = data_directory() / "Updates";
        fs::create_directories(folder);
        // The version holds only digits and dots here, so it cannot lead out of the folder. The
        // partial file lies beside the target so that the final rename stays within one file
        // system.
        target = folder / ("RavloSetup-" + version + ".exe");
        partial = folder / ("RavloSetup-" + version + ".exe.part");

        // An earlier verified download of this version is used again.
        std::uintmax_t existing_size = 0;
        // The size is compared first because it is cheap, and a different size spares hashing the
        // whole file.
        if (is_regular_file_no_follow(target, &existing_size) && existing_size == size &&
            file_sha256_upper(target) == checksum) {
            if (installer_signature_status(target) == SIGNATURE_VALID) {
                Json result = Json::object();
                result["path"] = target.string();
                result["signature"] = SIGNATURE_VALID;
                result["reused"] = true;
                return result;
            }
            // Reached when the contents match but the signature is not valid; the file is then
            // downloaded anew. A target with another size or checksum stays until the rename below
            // replaces it.
            remove_file_entry(target);
        }
        // A partial file left by an interrupted run would make the exclusive open below fail.
        remove_file_entry(partial);
    } catch (const UpdateError&) {
        throw;
    } catch (const std::exception&) {
        throw UpdateError(DOWNLOAD_FAILED);
    }

    try {
        // O_EXCL: the partial file is always our own new file, never a link someone left.
        UniqueFd out(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (!out.open()) throw RuntimeFailure("Cannot create " + partial.string());
        Sha256 sum;
        std::uint64_t received = 0;
        HttpRequest request = update_request(settings_, url, settings_.download_wait);
        request.body_sink = [&](std::string_view chunk) {
            // Counted before writing, so a chunk that would exceed the published size is refused
            // and the file never grows beyond that size.
            received += chunk.size();
            if (received > size || received > MAX_INSTALLER_BYTES) throw UpdateError(TOO_LARGE);
            sum.add(chunk);
            std::size_t written = 0;
            // write may take fewer bytes than asked or be interrupted by a signal, so the loop
            // continues from where it stopped. If 10000 bytes of a 16384-byte chunk are taken, the
            // next call writes the remaining 6384.
            while (written < chunk.size()) {
                const ssize_t n = ::write(out.get(), chunk.data() + written, chunk.size() - written);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) throw RuntimeFailure("Cannot write " + partial.string());
                written += static_cast<std::size_t>(n);
            }
        };
        const HttpResponse response =
            http_send_following(std::move(request), MAX_REDIRECTS, [&](const std::string& next) {
                validate_public_url(settings_, next, installer_path(version));
            });
        if (response.status < 200 || response.status > 299)
            throw RuntimeFailure("The download returned " + std::to_string(response.status));
        // Surplus bytes were already refused while receiving, so a difference here means the
        // download ended short.
        if (received != size) throw UpdateError(SIZE_MISMATCH);
        if (sum.upper_hex_digest() != checksum) throw UpdateError(CHECKSUM_MISMATCH);
        // Contents are flushed and the file closed before it gets its final name, so that name
        // does not stand for data a crash could still lose. An error on closing counts as a failed
        // write.
        if (::fsync(out.get()) != 0 || out.close_checked() != 0)
            throw RuntimeFailure("Cannot write " + partial.string());

        // The signature is asked before the file takes the installer's name, so an
        // unsigned file never sits there; the stale target goes with it, as it would have
        // been replaced.
        if (installer_signature_status(partial) != SIGNATURE_VALID) {
            remove_quietly(partial);
            // Only a regular file is removed; a link or folder of that name is left alone.
            if (is_regular_file_no_follow(target)) remove_quietly(target);
            throw UpdateError(NOT_SIGNED);
        }
        // The rename replaces an older target in one step, so the name refers to the old file or
        // the new one, not to a mixture. The folder is synced afterwards because fsync on the file
        // does not cover its new name.
        fs::rename(partial, target);
        fsync_directory(folder);
    } catch (const UpdateError&) {
        // Both handlers remove the partial file, so the next try starts from the first byte.
        remove_quietly(partial);
        throw;
    } catch (const std::exception&) {
        remove_quietly(partial);
        throw UpdateError(DOWNLOAD_FAILED);
    }

    Json result = Json::object();
    result["path"] = target.string();
    result["signature"] = SIGNATURE_VALID;
    result["reused"] = false;
    return result;
}

void Updater::launch_installer(const fs::path& installer, const Json& check_result) const {
    std::error_code error;
    // Resolves links and relative parts first, so that the checks and the launch all use the same
    // real path. A missing file fails here.
    const fs::path path = fs::canonical(installer, error);
    if (error) throw RuntimeFailure(std::string(std::strerror(ENOENT)) + ": '" + installer.string() + "'");

    // Stays 0 when the reply has no readable size, and is then held to the lower bound and the
    // file's real size like any other value.
    std::uint64_t expected_size = 0;
    if (check_result.is_object()) {
        if (const auto value = published_whole_number(member_or_null(check_result, "file_size"))) expected_size = *value;
    }
    const std::string expected_checksum = to_upper(trim(text_member(check_result, "sha256")));

    // Each test runs only if the earlier ones passed, from cheap to costly: the extension, the
    // entry and its size, the hash of the whole file, and last the signature program. A failure in
    // any of them ends in the same NOT_SAFE error.
    bool safe = equals_ignoring_ascii_case(path.extension().string(), ".exe");
    std::uintmax_t actual_size = 0;
    safe = safe && is_regular_file_no_follow(path, &actual_size) && expected_size >= MIN_INSTALLER_BYTES &&
           expected_size == actual_size && is_hex64(expected_checksum);
    try {
        safe = safe && file_sha256_upper(path) == expected_checksum;
    } catch (const std::exception&) {
        // A file that cannot be read counts as a failed check, so the caller gets NOT_SAFE and not
        // a read error.
        safe = false;
    }
    safe = safe && installer_signature_status(path) == SIGNATURE_VALID;
    if (!safe) throw UpdateError(NOT_SAFE);
    try {
        // Returning normally means that the start was accepted, not that the installation has
        // finished.
        launcher_->launch(path);
    } catch (const std::exception&) {
        throw UpdateError(NOT_LAUNCHED);
    }
}

}  // namespace ravlo::gui
