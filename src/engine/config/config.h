#pragma once
// Per-computer configuration: the local data folder, config.json in it, and the eight
// archive path settings derived from one archive root.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ravlo {

// The local data folder: RAVLO_DATA_DIR when set and not empty (a leading "~" expanded,
// made absolute, links resolved); else LOCALAPPDATA/Ravlo; else the XDG data folder/Ravlo.
// It is not created.
std::filesystem::path data_directory();

struct LocalConfig {
    std::string mode = "host";
    std::string host_url = "http://127.0.0.1:8765";
    std::string host_bind = "127.0.0.1";
    std::int64_t host_port = 8765;
    std::string installation_name = "Ravlo Host";
    std::string remember_username;
    bool auto_check_updates = true;

    bool operator==(const LocalConfig&) const = default;

    // config.json of the data folder; nullopt when the file does not exist. A file that is
    // not a JSON object, or a member of the wrong JSON type, throws InputError. Unknown
    // members are dropped, missing ones take their defaults.
    static std::optional<LocalConfig> load();

    // In the "host" role first sets host_url to the loopback address with host_port. Creates
    // the data folder, writes config.tmp and renames it over config.json. A failure throws
    // RuntimeFailure and leaves config.json as it was.
    void save();

    std::filesystem::path path() const;           // data folder / "config.json"
    std::filesystem::path database_path() const;  // data folder / "ravlo.db"
};

// The text of config.json for a record (indented by 2, members in field order, ASCII only).
std::string config_text(const LocalConfig& config);
// Reads a record from config.json text; throws InputError as load() does.
LocalConfig parse_config(std::string_view text);

// The archive path settings of an archive root, in their fixed order: archive_root,
// scanned_path, sorted_path, attention_path, quarantine_path, recovery_path, progress_path,
// log_path. A trailing separator on the root gives the same result. An empty root throws
// InputError (it would name the working folder).
std::vector<std::pair<std::string, std::string>> archive_paths(std::string_view archive_root);

}  // namespace ravlo
