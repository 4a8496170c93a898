/*
 * Reads folders afresh on each call and reports what they hold: waiting PDFs with their readiness,
 * a full index, a live search, a one-level listing, the last lines of a text file, and whether a
 * path may be used. The folder readers share read_entries and sort_casefolded, then query entries
 * through the open folder's descriptor, so the DirHandle has to outlive those queries.
 * archive_record turns a path and its folder names into a record, and match_archive_name decides
 * its document type. The code here keeps no state of its own between calls.
 */
#include "engine/archive/visibility.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <iterator>
#include <thread>
#include <cerrno>
#include <fstream>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/store/database_accounts.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/platform/process_table.h"
#include "support/text.h"
#include "support/times.h"
#include "support/unique_fd.h"

namespace ravlo {

namespace fs = std::filesystem;

namespace {

using OJson = nlohmann::ordered_json;

bool has_pdf_extension(std::string_view name) {
    // The length test comes first because the subtraction would wrap around for names under four
    // characters. The bare name ".pdf" passes.
    return name.size() >= 4 && equals_ignoring_ascii_case(name.substr(name.size() - 4), ".pdf");
}

std::string mtime_text(const struct stat& st) { return iso_utc(from_timespec(st.st_mtim)); }

// One directory entry, with what readdir told about its kind.
struct Entry {
    std::string name;
    // Left empty by read_entries and filled by sort_casefolded; search_archive_live also matches
    // its terms against it.
    std::string sort_key;  // case-folded name
    // Some file systems report DT_UNKNOWN for everything, so code using this needs a stat call to
    // fall back on.
    unsigned char type = DT_UNKNOWN;
};

struct DirCloser {
    // closedir also closes the descriptor that dirfd returned, so a descriptor taken from the
    // handle ends with it.
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Lists a folder; nullopt when it cannot be read.
std::optional<std::vector<Entry>> read_entries(const fs::path& folder, DirHandle* keep_open = nullptr) {
    DirHandle dir(::opendir(folder.c_str()));
    if (!dir) return std::nullopt;
    std::vector<Entry> entries;
    errno = 0;
    while (dirent* item = ::readdir(dir.get())) {
        // This view points into a buffer that the next readdir may overwrite, which is why the
        // entry gets its own copy of the name.
        std::string_view name = item->d_name;
        if (name == "." || name == "..") continue;
        entries.push_back(Entry{std::string(name), std::string(), item->d_type});
    }
    // A caller that passes keep_open can go on using the descriptor for fstatat; otherwise the
    // folder is closed on return.
    if (keep_open) *keep_open = std::move(dir);
    return entries;
}

void sort_casefolded(std::vector<Entry>& entries) {
    // The keys are computed once here rather than in each comparison.
    for (auto& entry : entries) entry.sort_key = casefold(entry.name);
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        // Names that differ only in case have equal keys, so the raw name settles their order and
        // the result does not depend on readdir's order.
        return a.sort_key != b.sort_key ? a.sort_key < b.sort_key : a.name < b.name;
    });
}

// Kind of an entry without following links: real folder, something else, or unknown.
enum class Kind { Folder, NotFolder, Unreadable };

Kind entry_kind(int dir_fd, const Entry& entry) {
    // The type from readdir usually answers without a stat call. A symbolic link is DT_LNK and so
    // counts as NotFolder even when it leads to a folder, which keeps the recursive walks from
    // following links.
    if (entry.type == DT_DIR) return Kind::Folder;
    if (entry.type != DT_UNKNOWN) return Kind::NotFolder;
    struct stat st {};
    if (::fstatat(dir_fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Kind::Unreadable;
    return S_ISDIR(st.st_mode) ? Kind::Folder : Kind::NotFolder;
}

// Size and time of a file (links followed); false when they cannot be read or it is a folder.
bool stat_file(int dir_fd, const std::string& name, struct stat& st) {
    // False covers both a failed stat and a folder; scan_folder has to ask again to tell the two
    // apart.
    if (::fstatat(dir_fd, name.c_str(), &st, 0) != 0) return false;
    return !S_ISDIR(st.st_mode);
}

std::string folder_level(const std::vector<std::string>& folders, std::size_t index) {
    // A PDF that lies higher than the month folder gets empty text for the missing levels.
    return index < folders.size() ? folders[index] : std::string();
}

// Threads that walk customer folders beside the calling one during the full scan.
constexpr std::size_t SCAN_THREADS = 3;

// The full scan, one folder at a time, depth first. With `subfolders` given, the folder's
// sub-folders are not walked but their names handed back, in walking order.
void scan_folder(const fs::path& folder, std::vector<std::string>& relative, std::vector<ArchiveRecord>& records,
                 std::vector<std::string>* subfolders = nullptr) {
    DirHandle dir;
    auto entries = read_entries(folder, &dir);
    // A folder that cannot be opened adds no records, and the scan goes on with the rest.
    if (!entries) return;
    int fd = ::dirfd(dir.get());
    sort_casefolded(*entries);
    // These point into entries, which must not be changed or re-sorted while they are in use.
    std::vector<const Entry*> folders;
    for (const auto& entry : *entries) {
        // An Unreadable entry is not dropped here: if its name ends in .pdf it goes on to be
        // recorded below.
        Kind kind = entry_kind(fd, entry);
        if (kind == Kind::Folder) {
            folders.push_back(&entry);
            continue;
        }
        if (!has_pdf_extension(entry.name)) continue;
        fs::path path = folder / entry.name;
        struct stat st {};
        if (stat_file(fd, entry.name, st)) {
            records.push_back(archive_record(path, relative, static_cast<std::int64_t>(st.st_size), mtime_text(st)));
        } else if (entry.type == DT_LNK && ::fstatat(fd, entry.name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode)) {
            continue;  // a link to a folder: not followed
        } else {
            // A PDF that cannot be examined still appears in the index, marked as inaccessible,
            // with size 0 and the time of the scan in place of its own.
            ArchiveRecord record = archive_record(path, relative, 0, utc_now_text());
            record.document_type = DOCUMENT_TYPE_UNAVAILABLE;
            record.accessible = false;
            records.push_back(std::move(record));
        }
    }
    // Closed before going deeper, so a walk holds one folder open at a time however deep the tree
    // is. The names needed below live in entries, not in the handle.
    dir.reset();
    if (subfolders) {
        for (const Entry* entry : folders) subfolders->push_back(entry->name);
        return;
    }
    for (const Entry* entry : folders) {
        // relative holds the folder names from the archive root down to the folder being scanned;
        // the push and pop around the call restore it for the next sibling.
        relative.push_back(entry->name);
        scan_folder(folder / entry->name, relative, records);
        relative.pop_back();
    }
}

// Modification time in nanoseconds; nullopt when unreadable (sorted as oldest).
std::optional<std::int64_t> folder_mtime_ns(int dir_fd, const std::string& name) {
    struct stat st {};
    // Links are not followed, so the time is that of the entry itself.
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return timespec_ns(st.st_mtim);
}

// Folder entries of a listing ordered newest first; unreadable times last.
std::vector<std::string> newest_first(int dir_fd, std::vector<const Entry*> folders) {
    // The names are copied out, so the result stays valid after the folder is closed and its
    // entries are gone. Times of 30, unreadable and 50 come out as 50, 30, unreadable.
    std::vector<std::pair<std::optional<std::int64_t>, std::string>> timed;
    for (const Entry* entry : folders) timed.emplace_back(folder_mtime_ns(dir_fd, entry->name), entry->name);
    std::stable_sort(timed.begin(), timed.end(), [](const auto& a, const auto& b) {
        if (a.first.has_value() != b.first.has_value()) return a.first.has_value();
        // Here both times are present or both are missing. Two missing ones compare as equal, and
        // the stable sort then leaves them in name order.
        return a.first.value_or(0) > b.first.value_or(0);
    });
    std::vector<std::string> names;
    for (auto& item : timed) names.push_back(std::move(item.second));
    return names;
}

// Holds one live search: the caller fills terms with case-folded words, then calls walk for each
// chosen customer folder, and hits grows in walking order. Sorting and cutting to the limit are
// left to the caller.
struct LiveSearch {
    std::vector<std::string> terms;
    std::vector<ArchiveRecord> hits;

    bool matches(const ArchiveRecord& record) const {
        // The spaces keep the end of one field from joining the start of the next and making a
        // false match. The path is included, so folder names below the month level can match too.
        std::string haystack = casefold(record.customer + " " + record.year + " " + record.month + " " +
                                        record.job_number + " " + record.invoice_number + " " + record.filename +
                                        " " + record.path);
        // Every term has to occur somewhere, though not in the same field. With no terms this
        // accepts any record, so the caller returns early in that case.
        return std::all_of(terms.begin(), terms.end(),
                           [&](const std::string& term) { return haystack.find(term) != std::string::npos; });
    }

    void walk(const fs::path& folder, std::vector<std::string>& relative) {
        DirHandle dir;
        auto entries = read_entries(folder, &dir);
        if (!entries) return;
        int fd = ::dirfd(dir.get());
        sort_casefolded(*entries);
        std::vector<const Entry*> folders;
        std::vector<const Entry*> pdfs;
        // Once a folder holds at least one PDF with an archive name, its other PDFs are left out
        // of the search. In a folder without such a name, all PDFs are candidates. This needs a
        // complete pass over the entries before any PDF is judged.
        bool any_archived = false;
        for (const auto& entry : *entries) {
            Kind kind = entry_kind(fd, entry);
            if (kind == Kind::Folder) {
                folders.push_back(&entry);
            } else if (has_pdf_extension(entry.name)) {
                pdfs.push_back(&entry);
                if (match_archive_name(entry.name)) any_archived = true;
            }
        }
        for (const Entry* entry : pdfs) {
            if (any_archived && !match_archive_name(entry->name)) continue;
            // Matching uses names alone, so the record starts with placeholder size and time, and
            // only matching files cost a stat call. A match that cannot be examined is dropped,
            // unlike in scan_folder.
            ArchiveRecord record = archive_record(folder / entry->name, relative, 0, "");
            if (!matches(record)) continue;
            struct stat st {};
            if (!stat_file(fd, entry->name, st)) continue;
            record.size_bytes = static_cast<std::int64_t>(st.st_size);
            record.modified_at = mtime_text(st);
            hits.push_back(std::move(record));
        }
        // Must run before the handle is reset, since it reads the folder times through fd.
        auto ordered = newest_first(fd, folders);
        dir.reset();
        for (const auto& name : ordered) {
            relative.push_back(name);
            walk(folder / name, relative);
            relative.pop_back();
        }
    }
};

// Both sides of the containment checks below go through this, so they are compared in the same
// form.
fs::path resolved(const fs::path& path) { return resolve_path(fs::absolute(path)); }

}  // namespace

std::optional<ArchiveName> match_archive_name(std::string_view filename) {
    static constexpr std::string_view marker = "_invoice";
    // The shortest accepted name has 17 characters: "job", one for the job, the 8 of the marker,
    // one for the invoice and the 4 of the extension.
    if (filename.size() < 3 + 1 + marker.size() + 1 + 4) return std::nullopt;
    if (!equals_ignoring_ascii_case(filename.substr(0, 3), "job")) return std::nullopt;
    if (!has_pdf_extension(filename)) return std::nullopt;
    std::size_t end = filename.size() - 4;
    // Starting at 4 leaves the job at least one character, and the strict comparison does the same
    // for the invoice. The first marker found from there splits the name: in
    // "Job123_Invoice456.pdf", end is 17 and the marker is at 6, giving job "123" and invoice
    // "456".
    for (std::size_t i = 4; i + marker.size() < end; ++i) {
        if (!equals_ignoring_ascii_case(filename.substr(i, marker.size()), marker)) continue;
        std::string_view job = filename.substr(3, i - 3);
        std::string_view invoice = filename.substr(i + marker.size(), end - i - marker.size());
        // A line break in either part rejects the whole name; later markers are not tried.
        if (job.find('\n') != std::string_view::npos || invoice.find('\n') != std::string_view::npos) {
            return std::nullopt;
        }
        return ArchiveName{std::string(job), std::string(invoice)};
    }
    return std::nullopt;
}

ArchiveRecord archive_record(const fs::path& path, const std::vector<std::string>& folders, std::int64_t size_bytes,
                             std::string modified_at) {
    // Works from the path text and the values passed in, without looking at the file. Folder names
    // after the third appear only in the path.
    ArchiveRecord record;
    record.path = path.string();
    record.filename = path.filename().string();
    record.customer = folder_level(folders, 0);
    record.year = folder_level(folders, 1);
    record.month = folder_level(folders, 2);
    if (auto name = match_archive_name(record.filename)) {
        record.job_number = name->job_number;
        record.invoice_number = name->invoice_number;
        record.document_type = DOCUMENT_TYPE_ARCHIVED_SET;
    } else {
        record.document_type = DOCUMENT_TYPE_SUPPLEMENTARY;
    }
    record.size_bytes = size_bytes;
    record.modified_at = std::move(modified_at);
    // scan_folder overrides this, along with the document type, for a PDF it could not examine.
    record.accessible = true;
    return record;
}

void to_json(OJson& json, const WaitingEntry& entry) {
    json = OJson{{"path", entry.path},
                 {"filename", entry.filename},
                 {"size_bytes", entry.size_bytes},
                 {"modified_at", entry.modified_at ? OJson(*entry.modified_at) : OJson(nullptr)},
                 {"status", entry.status}};
}

void to_json(OJson& json, const ArchiveRecord& record) {
    json = OJson{{"path", record.path},
                 {"filename", record.filename},
                 {"customer", record.customer},
                 {"year", record.year},
                 {"month", record.month},
                 {"job_number", record.job_number},
                 {"invoice_number", record.invoice_number},
                 {"document_type", record.document_type},
                 {"size_bytes", record.size_bytes},
                 {"modified_at", record.modified_at},
                 {"accessible", record.accessible}};
}

void to_json(OJson& json, const ArchiveListingItem& item) {
    json = OJson{{"name", item.name}, {"path", item.path}, {"type", item.type}};
    // Folder items carry neither value, so their JSON has just name, path and type.
    if (item.size_bytes) json["size_bytes"] = *item.size_bytes;
    if (item.modified_at) json["modified_at"] = *item.modified_at;
}

void to_json(OJson& json, const ArchiveListing& listing) {
    OJson items = OJson::array();
    for (const auto& item : listing.items) items.push_back(item);
    json = OJson{{"root", listing.root},
                 {"directory", listing.directory},
                 {"items", items},
                 {"count", listing.items.size()},
                 {"recursive_scan", listing.recursive_scan}};
}

std::vector<WaitingEntry> list_waiting(const TextMap& settings) {
    std::string scanned = trimmed_setting(settings, "scanned_path");
    if (scanned.empty()) return {};
    DirHandle dir;
    auto entries = read_entries(scanned, &dir);
    if (!entries) return {};
    int fd = ::dirfd(dir.get());
    sort_casefolded(*entries);
    std::vector<WaitingEntry> waiting;
    // Read once, so all files in this listing are aged against the same moment.
    TimePoint current = now();
    // A scanner may keep a file open and pause longer than the age rule allows (a jam, a
    // page-by-page save): a file that any process still has open for writing is not ready.
    const auto written = files_open_for_writing();
    for (const auto& entry : *entries) {
        if (!has_pdf_extension(entry.name)) continue;
        struct stat st {};
        // Links are followed, so a link to a PDF is judged by the size and time of the file it
        // leads to.
        bool readable = ::fstatat(fd, entry.name.c_str(), &st, 0) == 0;
        if (readable && !S_ISREG(st.st_mode)) continue;  // folders and other non-files
        // A file that cannot be examined is reported as an error only if it could be a regular
        // file: a link, an unknown type or a plain file. Sockets, folders and the like are
        // skipped.
        if (!readable && entry.type != DT_LNK && entry.type != DT_UNKNOWN && entry.type != DT_REG) continue;
        WaitingEntry item;
        item.path = (fs::path(scanned) / entry.name).string();
        item.filename = entry.name;
        if (!readable) {
            item.status = WAITING_ERROR;
        } else {
            TimePoint modified = from_timespec(st.st_mtim);
            // A modification time in the future, as from a scanner with a fast clock, would give a
            // negative age; it counts as zero, so the file is still being scanned.
            auto age = std::max(current - modified, TimePoint::duration::zero());
            item.size_bytes = static_cast<std::int64_t>(st.st_size);
            item.modified_at = iso_utc(modified);
            // Device and inode identify the file, so a writer that opened it under another name is
            // noticed too. When the set of open files is not available, age and size alone decide.
            const bool being_written = written && written->count(FileIdentity{st.st_dev, st.st_ino}) > 0;
            item.status = (age >= WAITING_READY_AGE && st.st_size > 0 && !being_written) ? WAITING_READY
                                                                                          : WAITING_SCANNING;
        }
        waiting.push_back(std::move(item));
    }
    // Newest first, with entries that have no time at the end. Comparing the texts relies on
    // iso_utc giving texts that sort in time order; equal times keep the name order from above.
    std::stable_sort(waiting.begin(), waiting.end(), [](const WaitingEntry& a, const WaitingEntry& b) {
        if (a.modified_at.has_value() != b.modified_at.has_value()) return a.modified_at.has_value();
        return a.modified_at.value_or("") > b.modified_at.value_or("");
    });
    return waiting;
}

std::vector<ArchiveRecord> build_archive_index(const TextMap& settings) {
    std::string sorted = trimmed_setting(settings, "sorted_path");
    // An unavailable folder is an error rather than an empty index, so a caller can tell a missing
    // archive from one without PDFs.
    if (sorted.empty() || !is_folder_following_links(sorted)) throw RuntimeFailure("Archive folder is unavailable: " + sorted);
    const fs::path root(sorted);
    std::vector<ArchiveRecord> records;
    std::vector<std::string> relative;
    // The root's own PDFs, then its folders (one per customer). Each folder is walked on
    // its own into a list of its own by a few threads (file-system metadata calls wait on
    // the disk or the network share far more than on the processor), and the lists are
    // joined in folder order: the result is the one a single walk gives.
    std::vector<std::string> folders;
    scan_folder(root, relative, records, &folders);
    // Sized before any thread starts and not resized while they run. Each index is claimed by one
    // thread, so the lists are written without a lock.
    std::vector<std::vector<ArchiveRecord>> parts(folders.size());
    std::atomic<std::size_t> next{0};
    std::mutex failure_mutex;
    std::exception_ptr failure;
    auto walk = [&] {
        try {
            // Each thread has its own vector, whose first element is the customer folder;
            // scan_folder pushes and pops the deeper levels.
            std::vector<std::string> levels(1);
            for (std::size_t i = next++; i < folders.size(); i = next++) {
                levels[0] = folders[i];
                scan_folder(root / folders[i], levels, parts[i]);
            }
        } catch (...) {
            // Moves the counter to the end so the other threads stop after their current folder.
            // The exception has to be caught here, because one that escapes a std::thread ends the
            // program; only the first is kept.
            next = folders.size();
            std::lock_guard lock(failure_mutex);
            if (!failure) failure = std::current_exception();
        }
    };
    // The calling thread walks too, so one folder starts no helper, five start two, and six or
    // more start three.
    const std::size_t helpers = std::min<std::size_t>(SCAN_THREADS, folders.size() / 2);
    std::vector<std::thread> threads;
    // With the space reserved, emplace_back cannot need to reallocate, so std::system_error from a
    // failed thread start is the failure to expect in the loop.
    threads.reserve(helpers);
    try {
        for (std::size_t t = 0; t < helpers; ++t) threads.emplace_back(walk);
    } catch (const std::system_error&) {
        // No more threads to be had: the ones that started (and this one) do the walk.
    }
    walk();
    // Joining comes before failure and parts are read, which is why neither needs the mutex from
    // here on.
    for (auto& thread : threads) thread.join();
    if (failure) std::rethrow_exception(failure);
    std::size_t total = records.size();
    for (const auto& part : parts) total += part.size();
    records.reserve(total);
    // Joined in folder order, not in the order the threads finished, so the result does not vary
    // with timing.
    for (auto& part : parts) std::move(part.begin(), part.end(), std::back_inserter(records));
    return records;
}

std::vector<ArchiveRecord> search_archive_live(const TextMap& settings, std::string_view query, std::size_t limit) {
    LiveSearch search;
    for (auto& word : split_words(casefold(query))) {
        // Words after the twelfth are ignored, which can only widen the result.
        if (search.terms.size() == 12) break;
        search.terms.push_back(std::move(word));
    }
    std::string sorted = trimmed_setting(settings, "sorted_path");
    // An unavailable archive gives an empty result here, where build_archive_index throws.
    if (search.terms.empty() || sorted.empty() || !is_folder_following_links(sorted)) return {};

    DirHandle dir;
    auto entries = read_entries(sorted, &dir);
    std::vector<const Entry*> customers;
    std::vector<const Entry*> named;
    if (entries) {
        sort_casefolded(*entries);
        for (const auto& entry : *entries) {
            if (entry_kind(::dirfd(dir.get()), entry) != Kind::Folder) continue;
            customers.push_back(&entry);
            // Both sides are case-folded: sort_key by sort_casefolded and the terms above.
            if (std::any_of(search.terms.begin(), search.terms.end(),
                            [&](const std::string& term) { return entry.sort_key.find(term) != std::string::npos; })) {
                named.push_back(&entry);
            }
        }
    }
    // If any customer folder's name contains a term, only such folders are walked; otherwise all
    // are. For "acme 123" with a folder "Acme Ltd", the walk stays among the folders whose names
    // contain "acme" or "123".
    std::vector<std::string> ordered = entries ? newest_first(::dirfd(dir.get()), named.empty() ? customers : named)
                                               : std::vector<std::string>{};
    dir.reset();
    for (const auto& name : ordered) {
        // The walk starts inside a customer folder, so PDFs lying directly in the root are not
        // searched, although the full index includes them.
        std::vector<std::string> relative{name};
        search.walk(fs::path(sorted) / name, relative);
    }
    std::stable_sort(search.hits.begin(), search.hits.end(),
                     [](const ArchiveRecord& a, const ArchiveRecord& b) { return a.modified_at > b.modified_at; });
    // Cut only after sorting, so the limit keeps the newest matches instead of the first ones
    // found.
    if (search.hits.size() > limit) search.hits.resize(limit);
    // A member of a local object is not moved on return by itself; without std::move the whole
    // list would be copied.
    return std::move(search.hits);
}

ArchiveListing list_archive_directory(const TextMap& settings, std::string_view directory) {
    std::string sorted = trimmed_setting(settings, "sorted_path");
    if (sorted.empty()) throw InputError("The selected archive folder is unavailable");
    fs::path root;
    fs::path target;
    try {
        root = resolved(fs::path(sorted));
        // A blank directory means the archive root.
        target = trim(directory).empty() ? root : resolved(fs::path(std::string(directory)));
    } catch (const std::exception&) {
        // Failures while resolving either path are turned into the same InputError as a missing
        // folder.
        throw InputError("The selected archive folder is unavailable");
    }
    // Tested on the resolved paths and before the folder is read, so a target that fails is not
    // listed.
    if (!is_inside(target, root, true)) throw InputError("The selected folder is outside the configured archive");
    if (!is_folder_following_links(target)) throw InputError("The selected archive folder is unavailable");
    DirHandle dir;
    auto entries = read_entries(target, &dir);
    if (!entries) throw InputError("The selected archive folder could not be read");
    int fd = ::dirfd(dir.get());
    sort_casefolded(*entries);
    // Directly in the root only folders are listed; PDFs appear from the first level down.
    bool below_root = target != root;
    ArchiveListing listing;
    listing.root = root.string();
    listing.directory = target.string();
    // Kept apart so that folders come first in the listing, with each group in case-folded name
    // order.
    std::vector<ArchiveListingItem> pdfs;
    for (const auto& entry : *entries) {
        struct stat st {};
        // Links are followed here, unlike in the recursive walks, so a link to a folder is listed
        // as a folder. A link that leads nowhere is left out.
        if (::fstatat(fd, entry.name.c_str(), &st, 0) != 0) continue;
        std::string path = (target / entry.name).string();
        if (S_ISDIR(st.st_mode)) {
            listing.items.push_back(ArchiveListingItem{entry.name, path, "folder", std::nullopt, std::nullopt});
        } else if (below_root && S_ISREG(st.st_mode) && has_pdf_extension(entry.name)) {
            pdfs.push_back(ArchiveListingItem{entry.name, path, "pdf", static_cast<std::int64_t>(st.st_size),
                                              mtime_text(st)});
        }
    }
    for (auto& item : pdfs) listing.items.push_back(std::move(item));
    return listing;
}

std::vector<std::string> tail_text_file(const fs::path& path, std::size_t lines) {
    if (lines == 0) return {};
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.open()) return {};
    const int fd = file.get();
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) return {};
    constexpr std::size_t BLOCK = 8192;
    // The size is taken once, so text appended during the read is not included. Blocks are then
    // read backwards: 20000 bytes are read from offset 11808, then 3616, then 0.
    off_t position = st.st_size;
    std::string collected;
    std::size_t line_feeds = 0;
    // One line feed more than the lines wanted is needed to be sure the earliest kept line is
    // whole. For two lines of a file ending in "b" and "c", the last two feeds end those lines and
    // the third shows where "b" begins.
    while (position > 0 && line_feeds <= lines) {
        std::size_t size = static_cast<std::size_t>(std::min<off_t>(position, static_cast<off_t>(BLOCK)));
        position -= static_cast<off_t>(size);
        std::string block(size, '\0');
        std::size_t done = 0;
        while (done < size) {
            // pread may return fewer bytes than asked for, so the loop continues until the block
            // is full. Zero means the file has shrunk meanwhile.
            ssize_t n = ::pread(fd, block.data() + done, size - done, position + static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return {};
            if (n == 0) break;
            done += static_cast<std::size_t>(n);
        }
        // Drops the zero bytes left over when the read came up short.
        block.resize(done);
        line_feeds += static_cast<std::size_t>(std::count(block.begin(), block.end(), '\n'));
        collected.insert(0, block);
    }
    // Cleaned after joining, not block by block, because a block border can fall inside a
    // multi-byte character.
    auto all = split_lines(sanitize_utf8(collected));
    if (all.size() > lines) all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(lines));
    return all;
}

bool path_is_allowed(const fs::path& path, const TextMap& settings) {
    try {
        if (path.empty()) return false;
        fs::path target = resolved(path);
        // The extension is checked on the resolved path, not on the one the caller gave.
        if (!has_pdf_extension(target.filename().string())) return false;
        for (const char* key : {"scanned_path", "attention_path", "sorted_path", "quarantine_path", "recovery_path"}) {
            std::string folder = trimmed_setting(settings, key);
            if (folder.empty()) continue;
            if (!is_inside(target, resolved(fs::path(folder)))) continue;
            // The first configured folder that contains the path decides; later ones are not tried
            // even if this is not a file.
            return is_file_following_links(target);
        }
        return false;
    } catch (...) {
        // Whatever goes wrong while resolving or checking counts as a refusal, so callers need not
        // handle exceptions.
        return false;
    }
}

}  // namespace ravlo
