#include "host/archive_status.h"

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

std::optional<std::int64_t> count_folders(const std::string& folder) {
    return count_entries(folder, [](const fs::directory_entry& entry) {
        std::error_code ec;
        return entry.is_directory(ec);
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

DashboardRecord read_dashboard(const TextMap& settings) {
    DashboardRecord record;
    record.waiting_count = count_pdfs(trimmed_setting(settings, "scanned_path"));
    record.attention_count = count_pdfs(trimmed_setting(settings, "attention_path"));
    record.customer_count = count_folders(trimmed_setting(settings, "sorted_path"));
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
