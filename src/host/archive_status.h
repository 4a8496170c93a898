#pragma once
// The dashboard counts: how many PDFs wait in the Waiting, Attention and Quarantine
// folders, how many customer folders the archive holds, whether the NAS folders can be
// read, the task status and the totals of the processor's progress file. It reads only
// the first level of four folders and one small file and never fails: an unreadable
// folder gives a null count, an unreadable progress file the fallbacks. Only the listing
// cache below keeps state.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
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

// The last listing of the archive of customer folders, given again while the folder is
// provably unchanged, so a busy host does not list thousands of folders on every dashboard
// read. A kept listing is reused only while the folder's device, inode, link count, size,
// modification and change times are those it had while it was listed, and only when:
// - those times were at least `settled` old when it was listed (a change in the same clock
//   tick as the listing could otherwise leave the times as they were);
// - no entry had to be followed as a link or looked up for its type (a link's target can
//   change without touching the folder);
// - it is younger than `max_age`, so anything a file share fails to report shows soon.
// Safe to share between threads.
class CustomerFolderListingCache {
public:
    explicit CustomerFolderListingCache(std::chrono::milliseconds settled = std::chrono::seconds(2),
                                        std::chrono::milliseconds max_age = std::chrono::seconds(10));
    // As read_customer_folders; nullptr when the folder cannot be listed.
    std::shared_ptr<const CustomerFolderEntries> read(const std::string& folder);
    // How often read() listed the folder (for tests and benchmarks).
    std::size_t listings() const;

private:
    struct Kept;
    const std::chrono::milliseconds settled_;
    const std::chrono::milliseconds max_age_;
    mutable std::mutex mutex_;  // guards kept_ and listings_
    std::shared_ptr<const Kept> kept_;
    std::size_t listings_ = 0;
};

// read_dashboard with the customer folders of the trimmed "sorted_path" already read (null
// when that folder cannot be listed), so a caller that needs them too lists it once.
DashboardRecord read_dashboard(const TextMap& settings, const CustomerFolderEntries* customer_folders);

}  // namespace ravlo
