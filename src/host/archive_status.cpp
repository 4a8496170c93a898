#include "host/archive_status.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "engine/store/database_accounts.h"
#include "host/attention.h"
#include "support/files.h"
#include "support/json_text.h"
#include "support/platform/system_info.h"

namespace ravlo {

namespace fs = std::filesystem;

namespace {

// Counts the entries directly in a folder that pass `keep`; nullopt when the folder
// cannot be listed (an empty setting names no folder).
template <class Keep>
std::optional<std::int64_t> count_entries(const std::string& folder, Keep keep) {
    if (folder.empty()) return std::nullopt;
    std::error_code ec;
    fs::directory_iterator it(fs::path(folder), ec);
    if (ec) return std::nullopt;
    std::int64_t count = 0;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (keep(*it)) ++count;
    }
    if (ec) return std::nullopt;
    return count;
}

std::optional<std::int64_t> count_pdfs(const std::string& folder) {
    return count_entries(folder, [](const fs::directory_entry& entry) {
        std::error_code ec;
        return has_pdf_extension(entry.path().filename().string()) && entry.is_regular_file(ec);
    });
}


// The length of a progress member: entries of a list or object, characters of a text;
// nullopt for a value that has no length (a number, a flag, null).
std::optional<std::int64_t> member_length(const Json& value) {
    if (value.is_array() || value.is_object()) return static_cast<std::int64_t>(value.size());
    if (value.is_string()) return static_cast<std::int64_t>(code_point_length(value.get_ref<const std::string&>()));
    return std::nullopt;
}

struct ProgressTotals {
    Json last_run;
    std::int64_t processed = 0;
    std::int64_t failed = 0;
};

ProgressTotals read_progress_totals(const std::string& progress_path) {
    const ProgressTotals fallback;
    if (progress_path.empty()) return fallback;
    Json progress;
    try {
        progress = parse_json_text(read_file(fs::path(progress_path)));
    } catch (const std::exception&) {
        return fallback;
    }
    if (!progress.is_object()) return fallback;
    ProgressTotals totals;
    for (auto [key, total] : {std::pair{"processed", &totals.processed}, std::pair{"failed", &totals.failed}}) {
        auto it = progress.find(key);
        if (it == progress.end()) continue;
        std::optional<std::int64_t> length = member_length(*it);
        if (!length) return fallback;
        *total = *length;
    }
    if (auto it = progress.find("last_run"); it != progress.end()) totals.last_run = *it;
    return totals;
}

}  // namespace

void to_json(Json& json, const DashboardRecord& record) {
    json = Json::object();
    json["nas_connected"] = record.nas_connected;
    json["waiting_count"] = optional_json(record.waiting_count);
    json["attention_count"] = optional_json(record.attention_count);
    json["customer_count"] = optional_json(record.customer_count);
    json["quarantine_count"] = optional_json(record.quarantine_count);
    json["task_status"] = record.task_status;
    json["host_name"] = record.host_name;
    json["last_run"] = record.last_run;
    json["processed_total"] = record.processed_total;
    json["failed_total"] = record.failed_total;
}

std::optional<CustomerFolderEntries> read_customer_folders(const std::string& folder) {
    if (folder.empty()) return std::nullopt;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return std::nullopt;
    CustomerFolderEntries entries;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            errno = 0;
            continue;
        }
        // The entry's own type when the file system gives it; a link is followed for the count.
        bool plain = entry->d_type == DT_DIR;
        bool folder_or_link_to_one = plain;
        if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
            const std::string path = folder + "/" + std::string(name);
            struct stat own {};
            struct stat target {};
            plain = ::lstat(path.c_str(), &own) == 0 && S_ISDIR(own.st_mode);
            folder_or_link_to_one = ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
        }
        if (folder_or_link_to_one) ++entries.folder_count;
        if (plain) entries.plain_names.emplace_back(name);
        errno = 0;
    }
    const int error = errno;
    ::closedir(dir);
    if (error != 0) return std::nullopt;
    return entries;
}

DashboardRecord read_dashboard(const TextMap& settings) {
    return read_dashboard(settings, read_customer_folders(trimmed_setting(settings, "sorted_path")));
}

DashboardRecord read_dashboard(const TextMap& settings, const std::optional<CustomerFolderEntries>& customer_folders) {
    DashboardRecord record;
    record.waiting_count = count_pdfs(trimmed_setting(settings, "scanned_path"));
    record.attention_count = count_pdfs(trimmed_setting(settings, "attention_path"));
    if (customer_folders) record.customer_count = customer_folders->folder_count;
    record.quarantine_count = count_pdfs(trimmed_setting(settings, "quarantine_path"));
    record.nas_connected =
        record.waiting_count.has_value() && record.attention_count.has_value() && record.customer_count.has_value();

    auto cutover = settings.find("cutover_state");
    record.task_status = cutover != settings.end() && cutover->second == "live" ? TASK_STATUS_LIVE : TASK_STATUS_NOT_ACTIVE;
    record.host_name = environment_value("COMPUTERNAME").value_or(DEFAULT_HOST_NAME);

    ProgressTotals totals = read_progress_totals(trimmed_setting(settings, "progress_path"));
    record.last_run = std::move(totals.last_run);
    record.processed_total = totals.processed;
    record.failed_total = totals.failed;
    return record;
}

}  // namespace ravlo
