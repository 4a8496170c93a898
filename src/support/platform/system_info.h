#pragma once
// Computer and user names and the per-user data folder, read the way Windows programs
// read them: COMPUTERNAME / USERNAME / USERDOMAIN when set, else the host name and the
// login name; LOCALAPPDATA when set, else the XDG data folder.
#include <filesystem>
#include <optional>
#include <string>

namespace ravlo {

std::optional<std::string> environment_value(const char* name);  // nullopt when unset
std::string computer_name();
std::string user_name();
std::string user_domain();
std::filesystem::path home_directory();
// LOCALAPPDATA when set and not empty, else $XDG_DATA_HOME, else ~/.local/share.
std::filesystem::path local_app_data();

}  // namespace ravlo
