#pragma once
// The dashboard counts: how many PDFs wait in the Waiting, Attention and Quarantine
// folders, how many customer folders the archive holds, whether the NAS folders can be
// read, the task status and the totals of the processor's progress file. It reads only
// the first level of four folders and one small file, keeps no state and never fails:
// an unreadable folder gives a null count, an unreadable progress file the fallbacks.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/profiles/processing_profiles.h"
#include "support/text.h"

namespace ravlo {

inline constexpr const char* TASK_STATUS_LIVE = "Ravlo live";
inline constexpr const char* TASK_STATUS_NOT_ACTIVE = "Not active";
inline constexpr const char* DEFAULT_HOST_NAME = "Ravlo Host";

struct DashboardRecord {
    bool nas_connected = false;                   // Waiting, Attention and archive all listed
    std::optional<std::int64_t> waiting_count;    // PDFs directly in scanned_path
    std::optional<std::int64_t> attention_count;  // PDFs directly in attention_path
    std::optional<std::int64_t> customer_count;   // folders directly in sorted_path
    std::optional<std::int64_t> quarantine_count; // PDFs directly in quarantine_path
    std::string task_status = TASK_STATUS_NOT_ACTIVE;
    std::string host_name = DEFAULT_HOST_NAME;
    Json last_run;                                // the progress file's member as stored, or null
    std::int64_t processed_total = 0;
    std::int64_t failed_total = 0;
    bool operator==(const DashboardRecord&) const = default;
};

// Keys in the order nas_connected, waiting_count, attention_count, customer_count,
// quarantine_count, task_status, host_name, last_run, processed_total, failed_total.
void to_json(Json& json, const DashboardRecord& record);

DashboardRecord read_dashboard(const TextMap& settings);

// One reading of the folders directly in the archive of customer folders: how many there
// are (links to folders count, as the dashboard counts them) and the names of those that
// are not links (the folders the merge suggestions compare), in the listing's order.
struct CustomerFolderEntries {
    std::int64_t folder_count = 0;
    std::vector<std::string> plain_names;
};
// nullopt when the folder cannot be listed (or `folder` is empty).
std::optional<CustomerFolderEntries> read_customer_folders(const std::string& folder);

// read_dashboard with the customer folders of the trimmed "sorted_path" already read, so a
// caller that needs them too lists the folder once.
DashboardRecord read_dashboard(const TextMap& settings, const std::optional<CustomerFolderEntries>& customer_folders);

}  // namespace ravlo
