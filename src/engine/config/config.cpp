/*
 * Turns the per-computer settings into JSON text and back, keeps them on disk and derives the
 * archive's paths from one root. Loading reads the whole file and hands it to the parser; saving
 * goes the other way, through a flushed temporary file that then replaces the real one. The data
 * folder is worked out afresh on each call, so a changed environment variable takes effect at
 * once. Unusable content raises InputError, a failed file operation RuntimeFailure.
 */
#include "engine/config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "support/errors.h"
#include "support/json_text.h"
#include "support/platform/system_info.h"
#include "support/unique_fd.h"

namespace ravlo {

namespace fs = std::filesystem;

namespace {

constexpr const char* CONFIG_FILE = "config.json";
// Sits in the same folder as config.json, because a rename cannot cross file systems.
constexpr const char* CONFIG_TEMP = "config.tmp";
constexpr const char* DATABASE_FILE = "ravlo.db";

[[noreturn]] void wrong_type(const char* member, const char* kind) {
    throw InputError(fmt::format("config.json: \"{}\" must be {}", member, kind));
}

// An absent member leaves the field untouched, so its default survives; a JSON null is present but
// no string, and throws.
void take_text(const Json& object, const char* member, std::string& field) {
    auto found = object.find(member);
    if (found == object.end()) return;
    if (!found->is_string()) wrong_type(member, "a text");
    field = found->get<std::string>();
}

std::string system_error_text(int error) { return std::strerror(error); }

// Writes the whole content to a new file and flushes it to disk.
void write_durably(const fs::path& file, std::string_view content) {
    // O_TRUNC discards whatever an interrupted save left under this name.
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.open()) {
        throw RuntimeFailure(fmt::format("Could not write {}: {}", file.string(), system_error_text(errno)));
    }
    std::size_t written = 0;
    while (written < content.size()) {
        // A write may take fewer bytes than offered, so each round continues after those already
        // written.
        ssize_t n = ::write(fd.get(), content.data() + written, content.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Copied before the descriptor is closed, since closing may change errno.
            int error = errno;
            fd.reset();
            throw RuntimeFailure(fmt::format("Could not write {}: {}", file.string(), system_error_text(error)));
        }
        written += static_cast<std::size_t>(n);
    }
    // The file is closed even when the flush failed, and the first error is the one reported.
    int error = ::fsync(fd.get()) != 0 ? errno : 0;
    if (fd.close_checked() != 0 && error == 0) error = errno;
    if (error != 0) {
        throw RuntimeFailure(fmt::format("Could not write {}: {}", file.string(), system_error_text(error)));
    }
}

}  // namespace

fs::path data_directory() {
    if (auto value = environment_value("RAVLO_DATA_DIR"); value && !value->empty()) {
        fs::path folder = *value;
        const std::string& text = *value;
        if (text == "~" || text.rfind("~/", 0) == 0) {
            // "~/data" loses two characters and "~" one; a form such as "~name" is not expanded
            // and stays an ordinary relative path.
            folder = home_directory() / text.substr(text.size() > 1 ? 2 : 1);
        }
        // The folder need not exist yet, which weakly_canonical allows; it could leave such a path
        // relative, hence absolute first.
        return fs::weakly_canonical(fs::absolute(folder));
    }
    return local_app_data() / "Ravlo";
}

fs::path LocalConfig::path() const { return data_directory() / CONFIG_FILE; }
fs::path LocalConfig::database_path() const { return data_directory() / DATABASE_FILE; }

std::string config_text(const LocalConfig& config) {
    Json object = Json::object();
    object["mode"] = config.mode;
    object["host_url"] = config.host_url;
    object["host_bind"] = config.host_bind;
    object["host_port"] = config.host_port;
    object["installation_name"] = config.installation_name;
    object["remember_username"] = config.remember_username;
    object["auto_check_updates"] = config.auto_check_updates;
    return json_text(object, JsonStyle::Indented);
}

LocalConfig parse_config(std::string_view text) {
    const Json object = parse_json(text, CONFIG_FILE);
    if (!object.is_object()) throw InputError("config.json does not hold a JSON object");
    LocalConfig config;
    take_text(object, "mode", config.mode);
    take_text(object, "host_url", config.host_url);
    take_text(object, "host_bind", config.host_bind);
    if (auto found = object.find("host_port"); found != object.end()) {
        // A number written as 8765.0 is a float and is refused; an unsigned value above INT64_MAX
        // would not fit the signed field.
        if (!found->is_number_integer() ||
            (found->is_number_unsigned() && found->get<std::uint64_t>() > INT64_MAX)) {
            wrong_type("host_port", "a whole number");
        }
        config.host_port = found->get<std::int64_t>();
    }
    take_text(object, "installation_name", config.installation_name);
    take_text(object, "remember_username", config.remember_username);
    if (auto found = object.find("auto_check_updates"); found != object.end()) {
        if (!found->is_boolean()) wrong_type("auto_check_updates", "true or false");
        config.auto_check_updates = found->get<bool>();
    }
    return config;
}

std::optional<LocalConfig> LocalConfig::load() {
    const fs::path file = data_directory() / CONFIG_FILE;
    std::FILE* stream = std::fopen(file.c_str(), "rb");
    if (stream == nullptr) {
        // Only a missing file means "not configured yet"; one that exists but cannot be opened
        // must not pass for that.
        if (errno == ENOENT) return std::nullopt;
        throw RuntimeFailure(fmt::format("Could not read {}: {}", file.string(), system_error_text(errno)));
    }
    std::string text;
    char buffer[8192];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof(buffer), stream)) > 0) text.append(buffer, n);
    // fread returns 0 at the end and on an error alike, so the stream is asked before it is
    // closed.
    bool failed = std::ferror(stream) != 0;
    std::fclose(stream);
    if (failed) throw RuntimeFailure(fmt::format("Could not read {}", file.string()));
    return parse_config(text);
}

void LocalConfig::save() {
    // Changes the object itself before any disk work, so the new address stays even if a later
    // step throws.
    if (mode == "host") host_url = fmt::format("http://127.0.0.1:{}", host_port);
    const fs::path folder = data_directory();
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
        throw RuntimeFailure(fmt::format("Could not create the folder {}: {}", folder.string(), error.message()));
    }
    const fs::path temporary = folder / CONFIG_TEMP;
    const fs::path target = folder / CONFIG_FILE;
    // The content must reach the disk before the rename, or a crash could leave config.json
    // incomplete.
    write_durably(temporary, config_text(*this));
    if (std::rename(temporary.c_str(), target.c_str()) != 0) {
        int rename_error = errno;
        fs::remove(temporary, error);
        throw RuntimeFailure(
            fmt::format("Could not replace {}: {}", target.string(), system_error_text(rename_error)));
    }
    // Flushes the folder entry so that the rename survives a power cut; a failure is ignored
    // because the new file is already in place.
    if (UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); fd.open()) ::fsync(fd.get());
}

std::vector<std::pair<std::string, std::string>> archive_paths(std::string_view archive_root) {
    if (archive_root.empty()) throw InputError("The archive root is empty");
    // Works on the text alone without touching the disk: "/mnt/x/../archive/" becomes
    // "/mnt/archive/", and the scanned folder then "/mnt/archive/scanned".
    fs::path root = fs::path(std::string(archive_root)).lexically_normal();
    // A trailing separator leaves an empty last element; drop it (but keep a bare root "/").
    std::string text = root.string();
    while (text.size() > 1 && text.back() == fs::path::preferred_separator) text.pop_back();
    // Exactly two leading separators name a network share on some systems: keep them.
    if (archive_root.size() > 2 && archive_root.substr(0, 2) == "//" && archive_root[2] != '/' &&
        text.rfind("//", 0) != 0) {
        // If normalising shortened "//nas/share" to "/nas/share", this restores the lost
        // separator; three leading separators count as one.
        text.insert(text.begin(), '/');
    }
    root = text;
    auto join = [&](const char* name) { return (root / name).string(); };
    return {
        {"archive_root", root.string()},       {"scanned_path", join("scanned")},
        {"sorted_path", join("sorted")},       {"attention_path", join("attention")},
        {"quarantine_path", join("quarantine")}, {"recovery_path", join("recovery")},
        {"progress_path", join("progress.json")}, {"log_path", join("sorter.log")},
    };
}

}  // namespace ravlo
