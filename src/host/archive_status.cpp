/*
 * Builds the dashboard record from the settings: it counts PDFs in three folders, counts the
 * customer folders and reads the totals of a progress file, with null counts or defaults where
 * reading fails. The customer folders are listed by read_dashboard itself or handed in by a
 * caller, for example from CustomerFolderListingCache. The cache compares the folder's present
 * stamp with the one kept from its last listing, and lists again when they differ or the listing
 * is too old. Its mutex is held for the shared state but not during disk access, so a slow share
 * does not block other readers there.
 */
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
    // A failed increment turns the iterator into the end iterator, so the loop stops as if it had
    // finished. Without this test a partial count would pass for the whole one.
    if (ec) return std::nullopt;
    return count;
}

std::optional<std::int64_t> count_pdfs(const std::string& folder) {
    return count_entries(folder, [](const fs::directory_entry& entry) {
        std::error_code ec;
        // The name is tested first, which saves a status lookup for other files. is_regular_file
        // follows links, so a link to a PDF counts, while a folder named "x.pdf" does not.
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

// A missing member keeps its zero, but a member without a length discards everything read,
// last_run included. {"processed": ["a", "b"]} gives 2 and 0; {"processed": 5, "failed": ["a"]}
// gives the fallback, because 5 is a number and not a list.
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

namespace {

// What says whether a folder changed: it is the same folder with the same times, size and
// link count (a new or removed sub-folder changes the link count on POSIX file systems).
struct FolderStamp {
    dev_t device = 0;
    ino_t inode = 0;
    nlink_t links = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    // timespec has no comparison of its own, so seconds and nanoseconds are compared one by one.
    bool operator==(const FolderStamp& other) const {
        return device == other.device && inode == other.inode && links == other.links && size == other.size &&
               modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
               changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
};

FolderStamp stamp_of(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_nlink, st.st_size, st.st_mtim, st.st_ctim};
}

// Equal stamps before and after show no change to the folder while it was being read. A stamp
// stays empty when fstat fails, and such a listing is not kept by the cache.
struct Listing {
    CustomerFolderEntries entries;
    bool looked_up = false;  // some entry was followed as a link or looked up for its type
    std::optional<FolderStamp> before;  // the folder as it was opened
    std::optional<FolderStamp> after;   // and as it was when the listing ended
};

std::optional<Listing> list_customer_folders(const std::string& folder) {
    if (folder.empty()) return std::nullopt;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return std::nullopt;
    Listing listing;
    struct stat st {};
    // The stamp is taken through the open descriptor and not the path, so it belongs to the folder
    // being listed even if the path is renamed or replaced meanwhile.
    if (::fstat(::dirfd(dir), &st) == 0) listing.before = stamp_of(st);
    CustomerFolderEntries& entries = listing.entries;
    // readdir returns null both at the end and on an error, and errno alone tells them apart. It
    // is cleared before each call because the lookups in the loop may leave it set.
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
            listing.looked_up = true;
            const std::string path = folder + "/" + std::string(name);
            struct stat own {};
            struct stat target {};
            plain = ::lstat(path.c_str(), &own) == 0 && S_ISDIR(own.st_mode);
            folder_or_link_to_one = ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
        }
        // The two results differ for links: with folders A and B and a link C to A, folder_count
        // is 3 and plain_names holds A and B.
        if (folder_or_link_to_one) ++entries.folder_count;
        if (plain) entries.plain_names.emplace_back(name);
        errno = 0;
    }
    // Saved at once, because fstat and closedir may overwrite errno.
    const int error = errno;
    if (::fstat(::dirfd(dir), &st) == 0) listing.after = stamp_of(st);
    ::closedir(dir);
    if (error != 0) return std::nullopt;
    return listing;
}

bool older_than(const timespec& time, std::chrono::system_clock::time_point limit) {
    const auto since_epoch = std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
               since_epoch)) < limit;
}

}  // namespace

std::optional<CustomerFolderEntries> read_customer_folders(const std::string& folder) {
    auto listing = list_customer_folders(folder);
    if (!listing) return std::nullopt;
    return std::move(listing->entries);
}

// A Kept is not changed once stored; a new listing replaces the pointer. A reader that copied the
// old pointer can go on using it without the lock.
struct CustomerFolderListingCache::Kept {
    std::string folder;
    FolderStamp stamp;
    std::chrono::steady_clock::time_point listed_at;
    std::shared_ptr<const CustomerFolderEntries> entries;
};

CustomerFolderListingCache::CustomerFolderListingCache(std::chrono::milliseconds settled,
                                                       std::chrono::milliseconds max_age)
    : settled_(settled), max_age_(max_age) {}

std::shared_ptr<const CustomerFolderEntries> CustomerFolderListingCache::read(const std::string& folder) {
    std::shared_ptr<const Kept> kept;
    {
        std::lock_guard lock(mutex_);
        kept = kept_;
    }
    if (kept && kept->folder == folder && std::chrono::steady_clock::now() - kept->listed_at < max_age_) {
        struct stat st {};
        // If stat fails, control falls through to a full listing, which then reports the failure
        // and drops the kept entry.
        if (::stat(folder.c_str(), &st) == 0 && stamp_of(st) == kept->stamp) return kept->entries;
    }
    // File times are wall-clock times, so the settled test needs the system clock; the age uses
    // the steady clock, which a clock adjustment cannot shift. Both are read before listing, so a
    // slow listing counts towards its own age.
    const auto started = std::chrono::system_clock::now();
    const auto listed_at = std::chrono::steady_clock::now();
    auto listing = list_customer_folders(folder);
    std::lock_guard lock(mutex_);
    ++listings_;
    if (!listing) {
        // Another thread may have stored a different folder meanwhile; that entry stays.
        if (kept_ && kept_->folder == folder) kept_.reset();
        return nullptr;
    }
    auto entries = std::make_shared<const CustomerFolderEntries>(std::move(listing->entries));
    const auto settled_before = started - settled_;
    // `before` is tested first, since two empty stamps would compare equal. With `settled` at 2 s
    // and a start at 12:00:00, a folder modified at 11:59:59 is not kept, as the limit is
    // 11:59:58. The caller still gets this listing.
    const bool keepable = !listing->looked_up && listing->before && listing->before == listing->after &&
                          older_than(listing->before->modified, settled_before) &&
                          older_than(listing->before->changed, settled_before);
    if (keepable) {
        kept_ = std::make_shared<const Kept>(Kept{folder, *listing->before, listed_at, entries});
    } else if (kept_ && kept_->folder == folder) {
        kept_.reset();
    }
    return entries;
}

std::size_t CustomerFolderListingCache::listings() const {
    std::lock_guard lock(mutex_);
    return listings_;
}

DashboardRecord read_dashboard(const TextMap& settings) {
    const auto customer_folders = read_customer_folders(trimmed_setting(settings, "sorted_path"));
    return read_dashboard(settings, customer_folders ? &*customer_folders : nullptr);
}

DashboardRecord read_dashboard(const TextMap& settings, const CustomerFolderEntries* customer_folders) {
    DashboardRecord record;
    record.waiting_count = count_pdfs(trimmed_setting(settings, "scanned_path"));
    record.attention_count = count_pdfs(trimmed_setting(settings, "attention_path"));
    if (customer_folders) record.customer_count = customer_folders->folder_count;
    record.quarantine_count = count_pdfs(trimmed_setting(settings, "quarantine_path"));
    // Quarantine is left out: an unreadable quarantine folder gives a null count but does not mark
    // the NAS as disconnected.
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
