/*
 * Answers who and where this process is by trying sources in a fixed order and returning the first
 * usable one: an environment variable, then the system's password or host data, then a fixed value
 * or another answer from here. The name and folder functions give a result instead of an error.
 */
#include "support/platform/system_info.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace ravlo {

std::optional<std::string> environment_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

namespace {
// An unset variable and one set to nothing both come back empty, so callers move on to their next
// source.
std::string non_empty_env(const char* name) {
    auto value = environment_value(name);
    return value ? *value : std::string();
}

std::string login_name() {
    if (const passwd* entry = getpwuid(geteuid()); entry != nullptr && entry->pw_name != nullptr) {
        return entry->pw_name;
    }
    return non_empty_env("USER");
}
}  // namespace

std::string computer_name() {
    if (auto name = non_empty_env("COMPUTERNAME"); !name.empty()) return name;
    // One byte less than the zeroed buffer is offered, so the name ends in a NUL even if
    // gethostname() cuts it off.
    char buffer[256] = {};
    if (gethostname(buffer, sizeof(buffer) - 1) == 0) return buffer;
    return "localhost";
}

std::string user_name() {
    if (auto name = non_empty_env("USERNAME"); !name.empty()) return name;
    return login_name();
}

std::string user_domain() {
    if (auto name = non_empty_env("USERDOMAIN"); !name.empty()) return name;
    return computer_name();
}

std::filesystem::path home_directory() {
    if (auto home = non_empty_env("HOME"); !home.empty()) return home;
    if (const passwd* entry = getpwuid(geteuid()); entry != nullptr && entry->pw_dir != nullptr) {
        return entry->pw_dir;
    }
    return "/";
}

std::filesystem::path local_app_data() {
    if (auto value = non_empty_env("LOCALAPPDATA"); !value.empty()) return value;
    if (auto value = non_empty_env("XDG_DATA_HOME"); !value.empty()) return value;
    return home_directory() / ".local" / "share";
}

}  // namespace ravlo
